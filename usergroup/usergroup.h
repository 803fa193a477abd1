// CZqTrendUserGroup: the COM class of a user group (coclass ZqTrendUserGroup,
// module ZoltraUserGroup). It forwards every method of IZqTrendUserGroup to
// its embedded implementation object (usergroup/usergroup_impl.h), answers
// ISupportErrorInfo for IZqTrendUserGroup and offers a connection point for
// its (empty) event interface.
#pragma once

#include "interfaces/IZqTrendUserGroup.h"
#include "platform/com/comobj.h"
#include "usergroup/usergroup_impl.h"

// The COM face of a user group; it keeps no state besides its bases and m_impl, so locking,
// validation, error info and every side effect of a call come from the implementation object, and
// each method returns its result unchanged. Arguments go through in the same order they arrive.
// Callers in the same process can reach the implementation directly through Impl, skipping the
// interface.
class CZqTrendUserGroup
    : public zq::Object<CZqTrendUserGroup, IZqTrendUserGroup, zq::SupportErrorInfoImpl<IZqTrendUserGroup>,
                        zq::ConnectionPointContainerImpl> {
 public:
  CZqTrendUserGroup() = default;
  // Registers the single connection point, for the group's event interface, and returns the result
  // of that registration; nothing else is set up here.
  HRESULT final_construct() { return add_connection_point(DIID__IZqTrendUserGroupEvents); }

  // The reference is only valid while this object lives, because m_impl is a plain member. Calls
  // made through it bypass the COM interface but still go through the implementation's own lock.
  CZqTrendUserGroupMFC& Impl() { return m_impl; }

  HRESULT GetUserGroupName(BSTR* p) override { return m_impl.GetUserGroupName(p); }
  HRESULT SetUserGroupName(BSTR name) override { return m_impl.SetUserGroupName(name); }
  // The converted name comes second, and tbt_index comes before module_type. The implementation
  // validates these arguments and either creates the item or shares an existing one.
  HRESULT AddItem(BSTR name, BSTR converted, BSTR alias, BSTR path, BSTR expression, LONG active, INT type, INT size,
                  ULONG mask, INT tbt_index, INT module_type, IZqTrendItem** out) override {
    return m_impl.AddItem(name, converted, alias, path, expression, active, type, size, mask, tbt_index, module_type,
                          out);
  }
  HRESULT RemoveItem(BSTR name) override { return m_impl.RemoveItem(name); }
  HRESULT GetRequestedUpdateRate(LONG* p) override { return m_impl.GetRequestedUpdateRate(p); }
  HRESULT SetRequestedUpdateRate(LONG rate) override { return m_impl.SetRequestedUpdateRate(rate); }
  HRESULT GetActualUpdateRate(LONG* p) override { return m_impl.GetActualUpdateRate(p); }
  HRESULT SetActualUpdateRate(BSTR code, LONG rate) override { return m_impl.SetActualUpdateRate(code, rate); }
  HRESULT GetUserGroupType(INT* p) override { return m_impl.GetUserGroupType(p); }
  HRESULT SetUserGroupType(INT type) override { return m_impl.SetUserGroupType(type); }
  HRESULT GetUserGroupStatus(BSTR* p) override { return m_impl.GetUserGroupStatus(p); }
  HRESULT GetItemNameList(BSTR* p) override { return m_impl.GetItemNameList(p); }
  HRESULT GetItemByName(BSTR name, IZqTrendItem** out) override { return m_impl.GetItemByName(name, out); }
  HRESULT Shutdown() override { return m_impl.Shutdown(); }
  HRESULT GetActive(LONG* p) override { return m_impl.GetActive(p); }
  HRESULT SetActive(LONG active) override { return m_impl.SetActive(active); }
  HRESULT SetIZqTrendControlSystem(BSTR code, BSTR name) override {
    return m_impl.SetIZqTrendControlSystem(code, name);
  }
  HRESULT GetMZ9DataTable(BSTR* p) override { return m_impl.GetMZ9DataTable(p); }
  HRESULT GetItemAliasList(BSTR* p) override { return m_impl.GetItemAliasList(p); }
  HRESULT GetItemByAlias(BSTR alias, IZqTrendItem** out) override { return m_impl.GetItemByAlias(alias, out); }
  HRESULT ChangeAccessPathGroupWise(BSTR current, BSTR path) override {
    return m_impl.ChangeAccessPathGroupWise(current, path);
  }
  HRESULT GetGroupAndItemNameList(BSTR* p) override { return m_impl.GetGroupAndItemNameList(p); }
  HRESULT RenameItem(BSTR code, BSTR old_name, BSTR path, INT module_type, BSTR new_name, BSTR new_converted) override {
    return m_impl.RenameItem(code, old_name, path, module_type, new_name, new_converted);
  }

 private:
  // Built by the defaulted constructor, which is where the implementation takes the user's default
  // locale and reserves its item table.
  CZqTrendUserGroupMFC m_impl;
};
