// The drive trend group class CZqTrendHXMSGroup (coclass ZqTrendHXMSGroup)
// of the ZoltraHxGroup module: checks the arguments of every method and
// forwards it to the embedded CZqTrendHXMSGroupMFC. Error objects for
// IZqTrendHXMSGroup, and a connection point for its (method-less) event
// interface.
#include "acquisition/hxms/hxmsgroup.h"
#include "interfaces/IZqTrendHXMSGroup.h"
#include "interfaces/classes.h"
#include "platform/com/comreg.h"
#include "support/errinfo.h"

namespace {

// A BSTR argument as a text of its own: null becomes empty, embedded zeros
// are kept.
CBstr Arg(BSTR b) { return b ? CBstr::FromChars(b, SysStringLen(b)) : CBstr(u""); }

bool Empty(BSTR b) { return b == nullptr || SysStringLen(b) == 0; }

}  // namespace

class CZqTrendHXMSGroup final
    : public zq::Object<CZqTrendHXMSGroup, IZqTrendHXMSGroup, zq::SupportErrorInfoImpl<IZqTrendHXMSGroup>,
                        zq::ConnectionPointContainerImpl> {
 public:
  CZqTrendHXMSGroup() { add_connection_point(DIID__IZqTrendHXMSGroupEvents); }

  HRESULT SetGroupName(BSTR bstrHXMSGroupName, BSTR bstrControlSystemName) override {
    if (Empty(bstrHXMSGroupName) || Empty(bstrControlSystemName)) return InvalidArg();
    return m_impl.SetGroupName(Arg(bstrHXMSGroupName), Arg(bstrControlSystemName));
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

  CZqTrendHXMSGroupMFC m_impl;
};

ZQ_COM_MODULE(zq::module_class<CZqTrendHXMSGroup>(CLSID_ZqTrendHXMSGroup, CLASSNAME_ZqTrendHXMSGroup,
                                                  PROGID_ZqTrendHXMSGroup, VIPROGID_ZqTrendHXMSGroup))
