// CZqTrendItemMFC: the state and behaviour of one trended item. The COM
// class CZqTrendItem (item_module.cpp) forwards every IZqTrendItem method
// here.
//
// Locking: the item's fields are read by the scheduler and the trend-group
// threads (attributes, TBT index, trend driver, data value) while client
// calls arrive on the host's thread. One mutex of the item guards every
// field; it is a leaf lock: never held while calling the user group, the
// control system or the trend server (which call back into the item).
#pragma once

#include <atomic>
#include <mutex>

#include "formats/item_attributes.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendItem.h"
#include "interfaces/IZqTrendUserGroup.h"
#include "platform/com/comobj.h"
#include "support/cbstr.h"

class CZqTrendItemMFC {
 public:
  CZqTrendItemMFC();
  virtual ~CZqTrendItemMFC();

  // The COM identity of the object that embeds this one (its controlling
  // unknown); used to recognise the item in a user group's table.
  void SetOwner(IUnknown* owner) { m_owner = owner; }

  HRESULT GetItemName(BSTR* pbstrItemName);
  HRESULT SetItemName(BSTR bstrItemName);
  HRESULT GetAccessPath(BSTR* pbstrAccessPath);
  HRESULT SetAccessPath(BSTR bstrAccessPath);
  HRESULT GetItemExpression(BSTR* pbstrItemExpression);
  HRESULT SetItemExpression(BSTR bstrItemExpression);
  HRESULT GetActive(LONG* pbActive);
  HRESULT SetActive(LONG bActive);
  HRESULT GetDataType(INT* pnDataType);
  HRESULT SetDataType(INT nDataType);
  HRESULT GetDataSize(INT* pnDataSize);
  HRESULT SetDataSize(INT nDataSize);
  HRESULT GetDataValue(LONG* plDataValue);
  HRESULT SetDataValue(BSTR bstrInternalUseOnly, LONG lDataValue);
  HRESULT GetTBTIndex(INT* pnTBTIndex);
  HRESULT SetTBTIndex(BSTR bstrInternalUseOnly, INT nTBTIndex);
  HRESULT GetModuleType(INT* pnModuleType);
  HRESULT SetModuleType(BSTR bstrInternalUseOnly, INT nModuleType);
  HRESULT GetTrendDriver(LONG* plTrendDriver);
  HRESULT SetTrendDriver(BSTR bstrInternalUseOnly, LONG lTrendDriver);
  HRESULT GetItemAttributes(BSTR* pbstrItemAttributes);
  HRESULT SetIZqTrendUserGroup(BSTR bstrInternalUseOnly, BSTR bstrControlSystemName, BSTR bstrUserGroupName);
  HRESULT SetTrendGroupTypeAndName(BSTR bstrInternalUseOnly, INT nTrendGroupType, BSTR bstrTrendGroupName);
  HRESULT Shutdown();
  HRESULT IncrementRefCount(BSTR bstrInternalUseOnly);
  HRESULT GetItemAlias(BSTR* pbstrItemAlias);
  HRESULT SetItemAlias(BSTR bstrItemAlias);
  HRESULT GetDataMask(ULONG* pdwMask);
  HRESULT SetDataMask(ULONG dwMask);
  HRESULT GetConvertedItemName(BSTR* pbstrConvertedItemName);
  HRESULT SetConvertedItemName(BSTR bstrInternalUseOnly, BSTR bstrConvertedItemName);
  HRESULT RenameItem(BSTR bstrInternalUseOnly, BSTR bstrOldName, BSTR bstrAccessPath, INT nModuleType, BSTR bstrNewName,
                     BSTR bstrNewConvertedName);

 private:
  struct Links {
    zq::ComPtr<IZqTrendUserGroup> user_group;
    zq::ComPtr<IZqTrendControlSystem> control_system;
    CBstr item_name;
  };
  Links CopyLinks();
  HRESULT Report(HRESULT hr);
  HRESULT CopyOut(const CBstr& field, BSTR* out);
  // Activation and deactivation with the control system (no lock held).
  HRESULT ChangeActive(LONG bActive);
  // After a holder let go while others still hold the item: makes sure the
  // bound user group is one that still holds it (rebinding to a remaining
  // holder of the control system when not).
  void CheckBinding();
  bool HeldBy(IZqTrendUserGroup* group, const CBstr& name);

  std::mutex m_lock;
  IUnknown* m_owner = nullptr;
  std::atomic<LCID> m_lcid;
  CBstr m_itemName;
  CBstr m_convertedItemName;
  CBstr m_itemAlias;
  CBstr m_accessPath;
  LONG m_active = 0;
  INT m_dataType = 1;
  INT m_dataSize = 4;
  LONG m_dataValue = 0;
  ULONG m_dataMask = 0;
  CBstr m_expression;
  CBstr m_reserved;
  INT m_tbtIndex = -1;
  INT m_moduleType = 0;
  LONG m_refCount = 0;
  LONG m_trendDriver = 0;
  INT m_trendGroupType = -1;
  CBstr m_trendGroupName;
  CBstr m_userGroupName;
  CBstr m_controlSystemName;
  zq::ComPtr<IZqTrendUserGroup> m_userGroup;
  zq::ComPtr<IZqTrendControlSystem> m_controlSystem;
  zq::ComPtr<IZqDuvorAravor> m_trendServer;
  // Set when a Shutdown left other holders: the bound user group may no
  // longer hold the item.
  bool m_bindingStale = false;
};
