// The part every trend group's coclass has in common: the methods of the
// group interfaces that all three families share, each checking its
// arguments and forwarding to the embedded group object, error objects for
// the family's interface, and a connection point for its (method-less) event
// interface.
//
//   class CZqTrendThingGroup final
//       : public GroupCoclass<CZqTrendThingGroup, IZqTrendThingGroup, CZqTrendThingGroupMFC,
//                             DIID__IZqTrendThingGroupEvents> {
//    public:
//     // the family's own methods only, on m_impl, refusing bad arguments with InvalidArg()
//   };
//
// Itf is the family's interface, Impl its group class (a CZoltraBaseGroup)
// and EventsIid the IID of its event interface.
#pragma once

#include "interfaces/IZqTrendItem.h"
#include "platform/com/comobj.h"
#include "platform/com/oleauto.h"
#include "platform/types.h"
#include "support/cbstr.h"
#include "support/errinfo.h"

template <class Derived, class Itf, class Impl, const IID& EventsIid>
class GroupCoclass : public zq::Object<Derived, Itf, zq::SupportErrorInfoImpl<Itf>, zq::ConnectionPointContainerImpl> {
 public:
  HRESULT SetGroupName(BSTR bstrGroupName, BSTR bstrControlSystemName) override {
    if (Empty(bstrGroupName) || Empty(bstrControlSystemName)) return InvalidArg();
    return m_impl.SetGroupName(Arg(bstrGroupName), Arg(bstrControlSystemName));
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

 protected:
  GroupCoclass() { this->add_connection_point(EventsIid); }

  // A BSTR argument as a text of its own: null becomes empty, embedded zeros
  // are kept.
  static CBstr Arg(BSTR b) { return b ? CBstr::FromChars(b, SysStringLen(b)) : CBstr(u""); }
  static bool Empty(BSTR b) { return b == nullptr || SysStringLen(b) == 0; }
  // Publishes the error object of E_INVALIDARG in the group's language and returns it.
  HRESULT InvalidArg() const { return ReportError(E_INVALIDARG, m_impl.Locale()); }

  Impl m_impl;
};
