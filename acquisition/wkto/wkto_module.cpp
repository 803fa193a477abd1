// The tag-based trend group class CZqTrendWkTOGroup (coclass ZqTrendWkTOGroup)
// of the ZoltraWkGroup module: checks the arguments of every method and
// forwards it to the embedded CZqTrendWkTOGroupMFC. Error objects for
// IZqTrendWkTOGroup, and a connection point for its (method-less) event
// interface.
#include "acquisition/wkto/wktogroup.h"
#include "interfaces/IZqTrendWkTOGroup.h"
#include "interfaces/classes.h"
#include "platform/com/comreg.h"
#include "support/errinfo.h"

namespace {

// A BSTR argument as a text of its own: null becomes empty, embedded zeros
// are kept.
CBstr Arg(BSTR b) { return b ? CBstr::FromChars(b, SysStringLen(b)) : CBstr(u""); }

bool Empty(BSTR b) { return b == nullptr || SysStringLen(b) == 0; }

}  // namespace

class CZqTrendWkTOGroup final
    : public zq::Object<CZqTrendWkTOGroup, IZqTrendWkTOGroup, zq::SupportErrorInfoImpl<IZqTrendWkTOGroup>,
                        zq::ConnectionPointContainerImpl> {
 public:
  CZqTrendWkTOGroup() { add_connection_point(DIID__IZqTrendWkTOGroupEvents); }

  HRESULT SetGroupName(BSTR bstrWkTOGroupName, BSTR bstrControlSystemName) override {
    if (Empty(bstrWkTOGroupName) || Empty(bstrControlSystemName)) return InvalidArg();
    return m_impl.SetGroupName(Arg(bstrWkTOGroupName), Arg(bstrControlSystemName));
  }
  HRESULT InsertItem(BSTR bstrInternalUseOnly, BSTR bstrAccessPath, LONG lRequestedUpdateRate, LONG* plActualUpdateRate,
                     IZqTrendItem* pIZqTrendItem) override {
    if (Empty(bstrAccessPath) || !plActualUpdateRate || !pIZqTrendItem) return InvalidArg();
    return m_impl.InsertItem(bstrInternalUseOnly, bstrAccessPath, lRequestedUpdateRate, plActualUpdateRate,
                             pIZqTrendItem);
  }
  HRESULT RemoveItem(BSTR bstrInternalUseOnly, LONG* plActualUpdateRate, IZqTrendItem* pIZqTrendItem) override {
    if (!plActualUpdateRate || !pIZqTrendItem) return InvalidArg();
    return m_impl.RemoveItem(bstrInternalUseOnly, plActualUpdateRate, pIZqTrendItem);
  }
  HRESULT PreStartTrend(BYTE* pbyteTBTBuffer) override {
    if (!pbyteTBTBuffer) return InvalidArg();
    return m_impl.PreStartTrend(pbyteTBTBuffer);
  }
  HRESULT StopTrend() override { return m_impl.StopTrend(); }
  HRESULT GetItemCount(INT* pnItems) override {
    if (!pnItems) return InvalidArg();
    return m_impl.GetItemCount(pnItems);
  }
  HRESULT Shutdown() override { return m_impl.Shutdown(); }
  HRESULT GetRequestedUpdateRate(LONG* plUpdateRate) override {
    if (!plUpdateRate) return InvalidArg();
    return m_impl.GetRequestedUpdateRate(plUpdateRate);
  }
  HRESULT SetStartTrend(LONG bStartTrend) override { return m_impl.SetStartTrend(bStartTrend); }
  HRESULT CheckTBTBufferConsistency(LONG lUpdateRate, BYTE* pbyteTBTBuffer) override {
    return m_impl.CheckTBTBufferConsistency(lUpdateRate, pbyteTBTBuffer);
  }
  HRESULT SetFolderName(BSTR bstrFolderName) override {
    if (Empty(bstrFolderName)) return InvalidArg();
    const CBstr folder = Arg(bstrFolderName);
    return m_impl.SetFolderName(folder.Str());
  }
  HRESULT SetDriveType(LONG bUseDriveType2) override { return m_impl.SetDriveType(bUseDriveType2); }
  HRESULT GetDriveType(LONG* pbUseDriveType2) override {
    if (!pbUseDriveType2) return InvalidArg();
    return m_impl.GetDriveType(pbUseDriveType2);
  }
  HRESULT RenameItem(BSTR bstrInternalUseOnly, BSTR bstrOldName, BSTR bstrAccessPath, INT nModuleType, BSTR bstrNewName,
                     BSTR bstrNewConvertedName) override {
    if (Empty(bstrOldName) || Empty(bstrAccessPath) || Empty(bstrNewName) || Empty(bstrNewConvertedName) ||
        nModuleType < 1 || nModuleType > 3)
      return InvalidArg();
    return m_impl.RenameItem(bstrInternalUseOnly, Arg(bstrOldName), Arg(bstrAccessPath), nModuleType, Arg(bstrNewName),
                             Arg(bstrNewConvertedName));
  }

 private:
  HRESULT InvalidArg() const { return ReportError(E_INVALIDARG, m_impl.Locale()); }

  CZqTrendWkTOGroupMFC m_impl;
};

ZQ_COM_MODULE(zq::module_class<CZqTrendWkTOGroup>(CLSID_ZqTrendWkTOGroup, CLASSNAME_ZqTrendWkTOGroup,
                                                  PROGID_ZqTrendWkTOGroup, VIPROGID_ZqTrendWkTOGroup))

// The module's poll threads waiting between read cycles (tests of the
// whole system drive a test clock by it).
extern "C" __attribute__((visibility("default"))) int ZqWkPollThreadsWaiting(int unexpired_only) {
  return CZqTrendWkTOGroupMFC::PollThreadsWaiting(unexpired_only != 0);
}
