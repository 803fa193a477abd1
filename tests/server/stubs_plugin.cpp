// A plug-in module serving the stand-in control system and history server,
// so that a trend server in another process can create them.
#include "platform/com/comreg.h"
#include "tests/server/stub_classes.h"

ZQ_COM_MODULE(zq::module_class<StubControlSystem>(CLSID_ZqTrendControlSystem, CLASSNAME_ZqTrendControlSystem,
                                                  PROGID_ZqTrendControlSystem, VIPROGID_ZqTrendControlSystem),
              zq::module_class<StubHDAServer>(CLSID_ZqTrendHDAServer, CLASSNAME_ZqTrendHDAServer,
                                              PROGID_ZqTrendHDAServer, VIPROGID_ZqTrendHDAServer))
