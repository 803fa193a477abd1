// The item class CZqTrendItem (coclass ZqTrendItem) of the ZoltraItem
// module: aggregatable, with error objects for IZqTrendItem and a
// connection point for its (method-less) event interface. Every method is
// forwarded to the embedded CZqTrendItemMFC.
#include "interfaces/IZqTrendItem.h"
#include "interfaces/classes.h"
#include "item/item_impl.h"
#include "platform/com/comreg.h"

// CZqTrendItem keeps no state of its own besides m_impl. Each IZqTrendItem method hands its
// arguments unchanged to the embedded CZqTrendItemMFC and returns that call's HRESULT as it is.
// Any checks, locking or calls out to the user group, control system or trend server therefore
// happen there.
class CZqTrendItem final : public zq::Object<CZqTrendItem, IZqTrendItem, zq::SupportErrorInfoImpl<IZqTrendItem>,
                                             zq::ConnectionPointContainerImpl> {
 public:
  // Lets the object be created inside an outer object. controlling_unknown() then yields the outer
  // object's IUnknown.
  static constexpr bool aggregatable = true;

  // The event connection point is added in the constructor, so FindConnectionPoint for
  // DIID__IZqTrendItemEvents finds it from the object's first use. Nothing in this class fires
  // events on it.
  CZqTrendItem() { add_connection_point(DIID__IZqTrendItemEvents); }
  // Passes the controlling unknown rather than this object's own interface, so an aggregated item
  // is matched in a user group's table by the outer object's identity. It always returns S_OK, so
  // construction cannot fail here.
  HRESULT final_construct() {
    m_impl.SetOwner(controlling_unknown());
    return S_OK;
  }

  HRESULT GetItemName(BSTR* p) override { return m_impl.GetItemName(p); }
  HRESULT SetItemName(BSTR v) override { return m_impl.SetItemName(v); }
  HRESULT GetAccessPath(BSTR* p) override { return m_impl.GetAccessPath(p); }
  HRESULT SetAccessPath(BSTR v) override { return m_impl.SetAccessPath(v); }
  HRESULT GetItemExpression(BSTR* p) override { return m_impl.GetItemExpression(p); }
  HRESULT SetItemExpression(BSTR v) override { return m_impl.SetItemExpression(v); }
  HRESULT GetActive(LONG* p) override { return m_impl.GetActive(p); }
  HRESULT SetActive(LONG v) override { return m_impl.SetActive(v); }
  HRESULT GetDataType(INT* p) override { return m_impl.GetDataType(p); }
  HRESULT SetDataType(INT v) override { return m_impl.SetDataType(v); }
  HRESULT GetDataSize(INT* p) override { return m_impl.GetDataSize(p); }
  HRESULT SetDataSize(INT v) override { return m_impl.SetDataSize(v); }
  HRESULT GetDataValue(LONG* p) override { return m_impl.GetDataValue(p); }
  // The BSTR code argument of the Set... methods that take one is passed through untouched;
  // whatever use is made of it happens in CZqTrendItemMFC.
  HRESULT SetDataValue(BSTR code, LONG v) override { return m_impl.SetDataValue(code, v); }
  HRESULT GetTBTIndex(INT* p) override { return m_impl.GetTBTIndex(p); }
  HRESULT SetTBTIndex(BSTR code, INT v) override { return m_impl.SetTBTIndex(code, v); }
  HRESULT GetModuleType(INT* p) override { return m_impl.GetModuleType(p); }
  HRESULT SetModuleType(BSTR code, INT v) override { return m_impl.SetModuleType(code, v); }
  HRESULT GetTrendDriver(LONG* p) override { return m_impl.GetTrendDriver(p); }
  HRESULT SetTrendDriver(BSTR code, LONG v) override { return m_impl.SetTrendDriver(code, v); }
  HRESULT GetItemAttributes(BSTR* p) override { return m_impl.GetItemAttributes(p); }
  HRESULT SetIZqTrendUserGroup(BSTR code, BSTR cs, BSTR ug) override {
    return m_impl.SetIZqTrendUserGroup(code, cs, ug);
  }
  HRESULT SetTrendGroupTypeAndName(BSTR code, INT type, BSTR name) override {
    return m_impl.SetTrendGroupTypeAndName(code, type, name);
  }
  // Shutdown and IncrementRefCount adjust the item's holder count inside m_impl; the COM reference
  // count of this object is a separate count.
  HRESULT Shutdown() override { return m_impl.Shutdown(); }
  HRESULT IncrementRefCount(BSTR code) override { return m_impl.IncrementRefCount(code); }
  HRESULT GetItemAlias(BSTR* p) override { return m_impl.GetItemAlias(p); }
  HRESULT SetItemAlias(BSTR v) override { return m_impl.SetItemAlias(v); }
  HRESULT GetDataMask(ULONG* p) override { return m_impl.GetDataMask(p); }
  HRESULT SetDataMask(ULONG v) override { return m_impl.SetDataMask(v); }
  HRESULT GetConvertedItemName(BSTR* p) override { return m_impl.GetConvertedItemName(p); }
  HRESULT SetConvertedItemName(BSTR code, BSTR v) override { return m_impl.SetConvertedItemName(code, v); }
  HRESULT RenameItem(BSTR code, BSTR old_name, BSTR path, INT module_type, BSTR new_name, BSTR new_converted) override {
    return m_impl.RenameItem(code, old_name, path, module_type, new_name, new_converted);
  }

 private:
  // Held by value, so the item state is created and destroyed together with the COM object and
  // shares its lifetime.
  CZqTrendItemMFC m_impl;
};

// Registers CZqTrendItem with the module's exports under the class identifier, class name and the
// two ProgID texts given here.
ZQ_COM_MODULE(zq::module_class<CZqTrendItem>(CLSID_ZqTrendItem, CLASSNAME_ZqTrendItem, PROGID_ZqTrendItem,
                                             VIPROGID_ZqTrendItem))
