// The file-based trend group class CZqTrendMZ9Group (coclass ZqTrendMZ9Group)
// of the ZoltraMzGroup module: checks the arguments of every method and
// forwards it to the embedded CZqTrendMZ9GroupMFC. Error objects for
// IZqTrendMZ9Group, and a connection point for its (method-less) event
// interface.
#include "acquisition/mz9/mz9group.h"
#include "interfaces/IZqTrendMZ9Group.h"
#include "interfaces/classes.h"
#include "platform/com/comreg.h"
#include "support/errinfo.h"

namespace {

// A BSTR argument as a text of its own: null becomes empty, embedded zeros
// are kept.
CBstr Arg(BSTR b) { return b ? CBstr::FromChars(b, SysStringLen(b)) : CBstr(u""); }

bool Empty(BSTR b) { return b == nullptr || SysStringLen(b) == 0; }

}  // namespace

class CZqTrendMZ9Group final
    : public zq::Object<CZqTrendMZ9Group, IZqTrendMZ9Group, zq::SupportErrorInfoImpl<IZqTrendMZ9Group>,
                        zq::ConnectionPointContainerImpl> {
 public:
  CZqTrendMZ9Group() { add_connection_point(DIID__IZqTrendMZ9GroupEvents); }

  HRESULT SetGroupName(BSTR bstrMZ9GroupName, BSTR bstrControlSystemName) override {
    if (Empty(bstrMZ9GroupName) || Empty(bstrControlSystemName)) return InvalidArg();
    return m_impl.SetGroupName(Arg(bstrMZ9GroupName), Arg(bstrControlSystemName));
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
  HRESULT GetDataTable(BSTR* pbstrDataTable) override {
    if (!pbstrDataTable) return InvalidArg();
    CBstr text;
    const HRESULT hr = m_impl.GetDataTable(text);
    if (hr == S_OK) *pbstrDataTable = text.Copy();
    return hr;
  }
  HRESULT CheckTBTBufferConsistency(LONG lUpdateRate, BYTE* pbyteTBTBuffer) override {
    return m_impl.CheckTBTBufferConsistency(lUpdateRate, pbyteTBTBuffer);
  }
  HRESULT SetFolderName(BSTR bstrFolderName) override {
    if (Empty(bstrFolderName)) return InvalidArg();
    const CBstr folder = Arg(bstrFolderName);
    return m_impl.SetFolderName(folder.Str());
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

  CZqTrendMZ9GroupMFC m_impl;
};

ZQ_COM_MODULE(zq::module_class<CZqTrendMZ9Group>(CLSID_ZqTrendMZ9Group, CLASSNAME_ZqTrendMZ9Group,
                                                 PROGID_ZqTrendMZ9Group, VIPROGID_ZqTrendMZ9Group))
