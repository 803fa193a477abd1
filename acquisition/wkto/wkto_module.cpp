// The tag-based trend group class CZqTrendWkTOGroup (coclass ZqTrendWkTOGroup)
// of the ZoltraWkGroup module: checks the arguments of every method and
// forwards it to the embedded CZqTrendWkTOGroupMFC. The common group
// methods are in GroupCoclass; the drive-type switch is this family's own.
#include "acquisition/base/groupcoclass.h"
#include "acquisition/wkto/wktogroup.h"
#include "interfaces/IZqTrendWkTOGroup.h"
#include "interfaces/classes.h"
#include "platform/com/comreg.h"

class CZqTrendWkTOGroup final
    : public GroupCoclass<CZqTrendWkTOGroup, IZqTrendWkTOGroup, CZqTrendWkTOGroupMFC, DIID__IZqTrendWkTOGroupEvents> {
 public:
  HRESULT SetDriveType(LONG bUseDriveType2) override { return m_impl.SetDriveType(bUseDriveType2); }
  HRESULT GetDriveType(LONG* pbUseDriveType2) override {
    if (!pbUseDriveType2) return InvalidArg();
    return m_impl.GetDriveType(pbUseDriveType2);
  }
};

ZQ_COM_MODULE(zq::module_class<CZqTrendWkTOGroup>(CLSID_ZqTrendWkTOGroup, CLASSNAME_ZqTrendWkTOGroup,
                                                  PROGID_ZqTrendWkTOGroup, VIPROGID_ZqTrendWkTOGroup))

// The module's poll threads waiting between read cycles (tests of the
// whole system drive a test clock by it).
extern "C" __attribute__((visibility("default"))) int ZqWkPollThreadsWaiting(int unexpired_only) {
  return CZqTrendWkTOGroupMFC::PollThreadsWaiting(unexpired_only != 0);
}
