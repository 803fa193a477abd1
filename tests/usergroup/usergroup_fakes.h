// Test stand-ins for the classes a user group talks to: the trend server,
// the control system (with and without its name-separator interface), the
// item and the file-based trend group. They are registered in the process's
// class table, so CoCreateInstance with context 0x17 finds them first.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "formats/item_attributes.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendControlSystem2.h"
#include "interfaces/IZqTrendItem.h"
#include "interfaces/IZqTrendMZ9Group.h"
#include "interfaces/IZqTrendUserGroup.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/text/utf.h"
#include "support/cbstr.h"
#include "support/functions.h"
#include "support/zqerrors.h"
#include "tests/testlib/com_helpers.h"

namespace ugtest {

using zq::ComPtr;

// Every method of a described interface answering E_NOTIMPL; fakes override
// the ones they serve.

ZQT_STUBS(StubServer, IZqDuvorAravor);
ZQT_STUBS(StubControlSystem, IZqTrendControlSystem);
ZQT_STUBS(StubControlSystem2, IZqTrendControlSystem2);
ZQT_STUBS(StubItem, IZqTrendItem);
ZQT_STUBS(StubMZ9, IZqTrendMZ9Group);

// Null maps to an empty string, and the length comes from SysStringLen rather than a terminator,
// so the embedded zero units that several tests send survive the conversion.
inline std::u16string S(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }
inline std::string U8(BSTR b) { return zq::utf16_to_utf8(S(b)); }
// An empty view passes the literal u"" instead of its data(), which may be null, so FromChars
// always gets a real pointer; the result is an owned BSTR that callers either pass on as a
// temporary or Detach.
inline CBstr B(std::u16string_view s) { return CBstr::FromChars(s.empty() ? u"" : s.data(), s.size()); }
// A fresh BSTR holding the current access code; every internal method of the fakes refuses the
// call with ZQ_E_INTERNALUSEONLY when CheckAccessCode answers nonzero for what it receives.
inline CBstr Code() { return CBstr(GetAccessCode()); }

using zqtest::SingletonFactory;

// Registers factory as an in-process, multiple-use class object for clsid and returns the cookie
// for CoRevokeClassObject; a failed registration is only an expectation failure, so the test goes
// on with cookie 0.
template <class T>
DWORD RegisterFactory(const CLSID& clsid, IClassFactory* factory) {
  DWORD cookie = 0;
  EXPECT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  return cookie;
}
template <class T>
DWORD RegisterClass(const CLSID& clsid) {
  ComPtr<IClassFactory> f;
  EXPECT_EQ(zq::create_instance<zq::ClassFactory<T>>(nullptr, IID_IClassFactory, f.put_void()), S_OK);
  return RegisterFactory<T>(clsid, f.get());
}
// Wraps object in a SingletonFactory for clsid; the tests register their FakeServer this way, so
// an item's CoCreateInstance of the trend server class reaches the server whose control_systems
// list the test filled.
inline DWORD RegisterSingleton(const CLSID& clsid, IUnknown* object) {
  ComPtr<IClassFactory> f;
  EXPECT_EQ(zq::create_instance<SingletonFactory>(nullptr, IID_IClassFactory, f.put_void(), object), S_OK);
  return RegisterFactory<SingletonFactory>(clsid, f.get());
}

// ---------------------------------------------------------------------------
// Control system: keeps user groups by name (creating them as the real one
// does), lists them with its separator, and logs the calls it receives.
class FakeControlSystem : public zq::Object<FakeControlSystem, StubControlSystem, StubControlSystem2> {
 public:
  // GetControlSystemByName on FakeServer matches on this name, and AddUserGroup binds each new
  // group under it.
  std::u16string name = u"CS1";
  std::u16string separator = u",";
  bool offer_separator = true;  // answers IZqTrendControlSystem2
  INT trending_state = 1;       // bit 0 named, bit 1 trending
  LONG drive_type = 1;
  ULONG lcid = 1033;
  // Raised by IncrementItems and lowered by DecrementItems; tests expect it back at 0 once every
  // item has left.
  int items = 0;
  // These three results are injected by tests and returned in place of success;
  // increment_items_result is checked only after the access code.
  HRESULT increment_items_result = S_OK;
  HRESULT insert_group_result = S_OK;
  HRESULT insert_item_result = S_OK;
  // One "kind:argument" entry per call, such as "insert-group:G" or "tbds-remove:G/A", in call
  // order; tests clear it to check an exact sequence.
  std::vector<std::string> log;
  // Insertion order here is the order of GetUserGroupNameList, and the pointers keep each real
  // user group alive until it is removed or shut down.
  std::vector<std::pair<std::u16string, ComPtr<IZqTrendUserGroup>>> groups;
  // The actual rates a placement reports to the user group, in turn: while
  // it places the group's items, and while it takes them out again.
  std::vector<LONG> insert_group_rates, remove_group_rates;

  // Calls SetActualUpdateRate on every group with that name, once per rate and in order, while the
  // control-system call is still running. The user group therefore sees the rates inside its own
  // activation or deactivation call.
  void ReportRates(BSTR group, const std::vector<LONG>& rates) {
    for (auto& g : groups)
      if (g.first == S(group))
        for (LONG r : rates) g.second->SetActualUpdateRate(Code(), r);
  }

  // Hiding IZqTrendControlSystem2 when offer_separator is false lets a test check what the user
  // group does when the control system has no separator interface. Every other interface goes to
  // the base QueryInterface.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IZqTrendControlSystem2 && !offer_separator) {
      if (ppv) *ppv = nullptr;
      return E_NOINTERFACE;
    }
    return zq::Object<FakeControlSystem, StubControlSystem, StubControlSystem2>::QueryInterface(riid, ppv);
  }

  // 3 sets both bits (named and trending); 1 keeps only the named bit.
  void SetTrending(bool on) { trending_state = on ? 3 : 1; }
  bool Logged(const std::string& entry) const { return std::count(log.begin(), log.end(), entry) > 0; }

  // Creates the real user group through the class table and configures it in order: type, rate,
  // name, then binding to this control system by name. Any non-S_OK answer, S_FALSE included,
  // shuts the group down and returns that answer. The group is recorded before SetActive so that
  // ReportRates can find it while activation runs. It is kept and handed out even when SetActive
  // fails, with that failure returned.
  HRESULT AddUserGroup(BSTR group_name, LONG active, INT type, INT rate, IZqTrendUserGroup** out) override {
    *out = nullptr;
    ComPtr<IZqTrendUserGroup> g;
    HRESULT hr = CoCreateInstance(CLSID_ZqTrendUserGroup, nullptr, 0x17, IID_IZqTrendUserGroup, g.put_void());
    if (hr != S_OK) return hr;
    if ((hr = g->SetUserGroupType(type)) || (hr = g->SetRequestedUpdateRate(rate)) ||
        (hr = g->SetUserGroupName(group_name)) || (hr = g->SetIZqTrendControlSystem(Code(), B(name)))) {
      g->Shutdown();
      return hr;
    }
    groups.emplace_back(S(group_name), g);
    hr = g->SetActive(active);
    *out = g.detach();
    return hr;
  }
  // The local ComPtr keeps the group alive after its entry is erased, so Shutdown runs on a group
  // that is no longer listed; an unknown name still answers S_OK.
  HRESULT RemoveUserGroup(BSTR group_name) override {
    for (auto it = groups.begin(); it != groups.end(); ++it)
      if (it->first == S(group_name)) {
        ComPtr<IZqTrendUserGroup> g = it->second;
        groups.erase(it);
        return g->Shutdown();
      }
    return S_OK;
  }
  // Each name is followed by the separator, so groups "G1" and "G2" give "G1,G2," and no groups
  // give an empty string.
  HRESULT GetUserGroupNameList(BSTR* out) override {
    std::u16string text;
    for (auto& g : groups) text += g.first + separator;
    *out = B(text).Detach();
    return S_OK;
  }
  // An empty name is refused before the search. A match hands out its own reference by copying the
  // ComPtr and detaching the copy.
  HRESULT GetUserGroupByName(BSTR group_name, IZqTrendUserGroup** out) override {
    *out = nullptr;
    if (S(group_name).empty()) return E_INVALIDARG;  // as the control system refuses it
    for (auto& g : groups)
      if (g.first == S(group_name)) {
        *out = ComPtr<IZqTrendUserGroup>(g.second).detach();
        return S_OK;
      }
    return DISP_E_PARAMNOTFOUND;
  }
  HRESULT GetTrendingState(INT* out) override {
    *out = trending_state;
    return S_OK;
  }
  HRESULT GetDriveType(LONG* out) override {
    *out = drive_type;
    return S_OK;
  }
  HRESULT GetLocale(ULONG* out) override {
    *out = lcid;
    return S_OK;
  }
  HRESULT IncrementItems(BSTR code) override {
    if (CheckAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    if (FAILED(increment_items_result)) return increment_items_result;
    ++items;
    return S_OK;
  }
  HRESULT DecrementItems(BSTR code) override {
    if (CheckAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    --items;
    return S_OK;
  }
  // This method takes no access code and only logs, so tests can see which group let go of which
  // item.
  HRESULT RemoveTBDSItem(BSTR group, BSTR item) override {
    log.push_back("tbds-remove:" + U8(group) + "/" + U8(item));
    return S_OK;
  }
  // The rates are reported before the injected result is returned, so a refused insertion still
  // delivers its rates to the group.
  HRESULT InsertActiveUserGroupIntoTrendGroup(BSTR code, BSTR group) override {
    if (CheckAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    log.push_back("insert-group:" + U8(group));
    ReportRates(group, insert_group_rates);
    return insert_group_result;
  }
  HRESULT RemoveInactiveUserGroupFromTrendGroup(BSTR code, BSTR group) override {
    if (CheckAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    log.push_back("remove-group:" + U8(group));
    ReportRates(group, remove_group_rates);
    return S_OK;
  }
  HRESULT InsertActiveItemIntoTrendGroup(BSTR code, BSTR item, IZqTrendUserGroup*) override {
    if (CheckAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    log.push_back("insert-item:" + U8(item));
    return insert_item_result;
  }
  HRESULT RemoveInactiveItemFromTrendGroup(BSTR code, BSTR item, LONG, IZqTrendUserGroup*) override {
    if (CheckAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    log.push_back("remove-item:" + U8(item));
    return S_OK;
  }
  // Each group leaves the list before its Shutdown runs, and the loop rereads the front each time.
  // Any calls a group makes back during its shutdown therefore no longer find it.
  HRESULT Shutdown() override {
    while (!groups.empty()) {
      ComPtr<IZqTrendUserGroup> g = groups.front().second;
      groups.erase(groups.begin());
      g->Shutdown();
    }
    return S_OK;
  }
  // IZqTrendControlSystem2
  HRESULT SetNameSeparator(BSTR sep) override {
    // An empty or null separator is stored as "?".
    separator = S(sep).empty() ? u"?" : S(sep);
    return S_OK;
  }
  HRESULT GetNameSeparator(BSTR* out) override {
    *out = B(separator).Detach();
    return S_OK;
  }
};

// ---------------------------------------------------------------------------
// Trend server: control systems by marked name, item counter, service flag.
class FakeServer : public zq::Object<FakeServer, StubServer> {
 public:
  std::vector<ComPtr<FakeControlSystem>> control_systems;
  int items = 0;
  // Answered by IsService; tests set it to 1 to see user-group shutdown in service mode.
  LONG service = 0;

  // CheckNameMarker runs on a copy of marked, and that copy is what is compared with each control
  // system's name afterwards. A name it does not accept is refused with ZQ_E_ACCESSDENIED, and an
  // unknown name gives DISP_E_PARAMNOTFOUND. The AddRef gives the caller its own reference to the
  // raw pointer.
  HRESULT GetControlSystemByName(BSTR marked, IZqTrendControlSystem** out) override {
    *out = nullptr;
    CBstr plain(marked);
    if (CheckNameMarker(plain) != S_OK) return ZQ_E_ACCESSDENIED;
    for (auto& cs : control_systems)
      if (cs->name == S(plain)) {
        cs->AddRef();
        *out = cs.get();
        return S_OK;
      }
    return DISP_E_PARAMNOTFOUND;
  }
  HRESULT IncrementItems(BSTR code) override {
    if (CheckAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    ++items;
    return S_OK;
  }
  HRESULT DecrementItems(BSTR code) override {
    if (CheckAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    --items;
    return S_OK;
  }
  HRESULT IsService(LONG* out) override {
    *out = service;
    return S_OK;
  }
};

// ---------------------------------------------------------------------------
// Item: the behaviour a user group relies on (set-once names and alias,
// frozen fields while active, the holder count, the attribute record,
// binding and activation through the control system, rename).
class FakeItem : public zq::Object<FakeItem, StubItem> {
 public:
  static inline std::string fail_method;  // this setter fails with E_FAIL
  // Counts live FakeItem objects, so tests can check that a refused or released item was
  // destroyed.
  static inline int alive = 0;

  FakeItem() { ++alive; }
  ~FakeItem() override { --alive; }

  HRESULT GetItemName(BSTR* out) override { return Out(a_.item_name, out); }
  // The checks run in this order: injected failure, empty, already named, longer than 255 units. A
  // 256-unit name on an unnamed item therefore gets ZQ_E_NAMETOOLONG.
  HRESULT SetItemName(BSTR v) override {
    if (Fails("SetItemName")) return E_FAIL;
    if (S(v).empty()) return E_INVALIDARG;
    if (!a_.item_name.empty()) return ZQ_E_NAMEALREADYSET;
    if (S(v).size() > 255) return ZQ_E_NAMETOOLONG;
    a_.item_name = S(v);
    return S_OK;
  }
  HRESULT GetAccessPath(BSTR* out) override { return Out(a_.access_path, out); }
  // Refused while the item is active, so a path change must first take an active item out of its
  // trend group.
  HRESULT SetAccessPath(BSTR v) override {
    if (S(v).empty()) return E_INVALIDARG;
    if (S(v).size() > 255) return ZQ_E_ACCESSPATHTOOLONG;
    if (a_.active) return ZQ_E_PARAMETERACTIVE;
    a_.access_path = S(v);
    return S_OK;
  }
  HRESULT GetItemExpression(BSTR* out) override { return Out(a_.expression, out); }
  // Empty is accepted; only more than 500 units is refused.
  HRESULT SetItemExpression(BSTR v) override {
    if (S(v).size() > 500) return ZQ_E_EXPRESSIONTOOLONG;
    a_.expression = S(v);
    return S_OK;
  }
  HRESULT GetActive(LONG* out) override {
    *out = a_.active;
    return S_OK;
  }
  // The new state is stored first. An unchanged state, or an item with no control system bound
  // yet, answers S_OK without calling anything. Turning on asks the control system to place the
  // item only when its group is active, so an item activated in an inactive group just records the
  // flag. A failed placement or removal restores the old state.
  HRESULT SetActive(LONG on) override {
    const LONG old = a_.active;
    a_.active = on ? 1 : 0;
    if ((old != 0) == (on != 0)) return S_OK;
    if (!cs_) return S_OK;
    HRESULT hr = S_OK;
    if (on) {
      LONG group_active = 0;
      group_->GetActive(&group_active);
      if (group_active) hr = cs_->InsertActiveItemIntoTrendGroup(Code(), B(a_.item_name), group_.get());
    } else {
      hr = cs_->RemoveInactiveItemFromTrendGroup(Code(), B(a_.item_name), 0, group_.get());
    }
    if (FAILED(hr)) a_.active = old;
    return hr;
  }
  HRESULT GetDataType(INT* out) override {
    *out = a_.data_type;
    return S_OK;
  }
  // Only types 1 to 4 are accepted, and type 2 also forces the data size to 4.
  HRESULT SetDataType(INT v) override {
    if (Fails("SetDataType")) return E_FAIL;
    if (v < 1 || v > 4) return E_INVALIDARG;
    a_.data_type = v;
    if (v == 2) a_.data_size = 4;
    return S_OK;
  }
  HRESULT SetDataSize(INT v) override {
    if (v != 1 && v != 2 && v != 4) return E_INVALIDARG;
    a_.data_size = v;
    return S_OK;
  }
  HRESULT SetTBTIndex(BSTR code, INT v) override {
    if (CheckAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    a_.tbt_index = v;
    return S_OK;
  }
  HRESULT GetModuleType(INT* out) override {
    *out = a_.module_type;
    return S_OK;
  }
  HRESULT SetModuleType(BSTR code, INT v) override {
    if (CheckAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    a_.module_type = v;
    return S_OK;
  }
  HRESULT GetItemAttributes(BSTR* out) override {
    *out = zq::item_attr::to_bstr(a_);
    return S_OK;
  }
  // Binds the item in three dependent steps: create the trend server through the class table, look
  // up the control system by its marked name, then look up the group by name. Each step runs only
  // after the one before it answered S_OK. The cs_ and group_ kept here are what SetActive later
  // uses.
  HRESULT SetIZqTrendUserGroup(BSTR code, BSTR cs_name, BSTR group_name) override {
    if (CheckAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    if (Fails("SetIZqTrendUserGroup")) return E_FAIL;
    HRESULT hr = CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, 0x17, IID_IZqDuvorAravor, server_.put_void());
    if (hr == S_OK) hr = server_->GetControlSystemByName(AppendNameMarker(CBstr(cs_name)), cs_.put());
    if (hr == S_OK) hr = cs_->GetUserGroupByName(group_name, group_.put());
    return hr;
  }
  // Deactivates first. Then one holder is dropped, and the item answers S_OK while holders remain.
  // The call that drops the last holder, or a call on an item never counted up, releases the bound
  // objects and answers ZQ_E_ITEMRELEASED.
  HRESULT Shutdown() override {
    if (a_.active) SetActive(0);
    if (refs_ > 0) --refs_;
    if (refs_ > 0) return S_OK;
    group_.reset();
    cs_.reset();
    server_.reset();
    return ZQ_E_ITEMRELEASED;
  }
  HRESULT IncrementRefCount(BSTR code) override {
    if (CheckAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    ++refs_;
    return S_OK;
  }
  HRESULT GetItemAlias(BSTR* out) override { return Out(a_.alias, out); }
  // Null is refused and empty is accepted without change, so a second call with an empty alias
  // never gives ZQ_E_NAMEALREADYSET.
  HRESULT SetItemAlias(BSTR v) override {
    if (!v) return E_INVALIDARG;
    if (S(v).empty()) return S_OK;
    if (!a_.alias.empty()) return ZQ_E_NAMEALREADYSET;
    a_.alias = S(v);
    return S_OK;
  }
  HRESULT SetDataMask(ULONG v) override {
    a_.data_mask = v;
    return S_OK;
  }
  HRESULT GetConvertedItemName(BSTR* out) override { return Out(a_.converted_name, out); }
  HRESULT GetDataSize(INT* out) override {
    *out = a_.data_size;
    return S_OK;
  }
  HRESULT GetDataMask(ULONG* out) override {
    *out = a_.data_mask;
    return S_OK;
  }
  HRESULT GetTBTIndex(INT* out) override {
    *out = a_.tbt_index;
    return S_OK;
  }
  HRESULT SetConvertedItemName(BSTR code, BSTR v) override {
    if (CheckAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    a_.converted_name = S(v);
    return S_OK;
  }
  // The item matches only when name, access path and module type all equal its own; otherwise it
  // answers ZQ_E_DATANOTFOUND. The alias is left unchanged.
  HRESULT RenameItem(BSTR code, BSTR old_name, BSTR path, INT module_type, BSTR new_name, BSTR new_converted) override {
    if (CheckAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    if (a_.item_name != S(old_name) || a_.access_path != S(path) || a_.module_type != module_type)
      return ZQ_E_DATANOTFOUND;
    a_.item_name = S(new_name);
    a_.converted_name = S(new_converted);
    return S_OK;
  }

 private:
  static bool Fails(const char* method) { return fail_method == method; }
  static HRESULT Out(const std::u16string& s, BSTR* out) {
    *out = B(s).Detach();
    return S_OK;
  }
  // The whole state of the item, returned encoded by GetItemAttributes through item_attr::to_bstr.
  zq::item_attr::ItemAttributes a_;
  int refs_ = 0;
  ComPtr<IZqDuvorAravor> server_;
  ComPtr<IZqTrendControlSystem> cs_;
  ComPtr<IZqTrendUserGroup> group_;
};

// ---------------------------------------------------------------------------
// File-based trend group: answers a fixed data-table directory.
class FakeMZ9Group : public zq::Object<FakeMZ9Group, StubMZ9> {
 public:
  // The statics are shared by every instance and are reset by the fixture's SetUp between tests.
  static inline int shutdowns = 0;
  static inline int alive = 0;
  static inline HRESULT result = S_OK;
  FakeMZ9Group() { ++alive; }
  ~FakeMZ9Group() override { --alive; }
  // The table text is filled in even when the injected result is a failure, so tests can see
  // whether the user group passes it on or drops it.
  HRESULT GetDataTable(BSTR* out) override {
    if (!out) return E_INVALIDARG;
    *out = B(u"O0,I1,S2,B3,T4,C5,R6,N7,F8,").Detach();
    return result;
  }
  HRESULT Shutdown() override {
    ++shutdowns;
    return S_OK;
  }
};

}  // namespace ugtest
