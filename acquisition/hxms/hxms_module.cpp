// The drive trend group class CZqTrendHXMSGroup (coclass ZqTrendHXMSGroup)
// of the ZoltraHxGroup module: checks the arguments of every method and
// forwards it to the embedded CZqTrendHXMSGroupMFC. Its interface has
// only the common group methods, all in GroupCoclass.
#include "acquisition/base/groupcoclass.h"
#include "acquisition/hxms/hxmsgroup.h"
#include "interfaces/IZqTrendHXMSGroup.h"
#include "interfaces/classes.h"
#include "platform/com/comreg.h"

class CZqTrendHXMSGroup final
    : public GroupCoclass<CZqTrendHXMSGroup, IZqTrendHXMSGroup, CZqTrendHXMSGroupMFC, DIID__IZqTrendHXMSGroupEvents> {};

ZQ_COM_MODULE(zq::module_class<CZqTrendHXMSGroup>(CLSID_ZqTrendHXMSGroup, CLASSNAME_ZqTrendHXMSGroup,
                                                  PROGID_ZqTrendHXMSGroup, VIPROGID_ZqTrendHXMSGroup))
