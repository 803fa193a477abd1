// The module ZoltraUserGroup: exports and registration of the user group class.
#include "interfaces/classes.h"
#include "platform/com/comreg.h"
#include "usergroup/usergroup.h"

ZQ_COM_MODULE(zq::module_class<CZqTrendUserGroup>(CLSID_ZqTrendUserGroup, CLASSNAME_ZqTrendUserGroup,
                                                  PROGID_ZqTrendUserGroup, VIPROGID_ZqTrendUserGroup))
