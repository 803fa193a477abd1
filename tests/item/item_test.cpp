// The item module: loaded from the bin folder, registered, created through
// CoCreateInstance like the user group does. The trend server, the control
// system and the user groups are small stand-ins in the class table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "formats/item_attributes.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendItem.h"
#include "interfaces/IZqTrendUserGroup.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/system/registry.h"
#include "platform/text/resources.h"
#include "server/messages/messages.h"
#include "support/cbstr.h"
#include "support/functions.h"
#include "support/zqerrors.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace {

using zq::ComPtr;

// Stub bodies for every member of a described interface (E_NOTIMPL).

ZQT_STUBS(StubServer, IZqDuvorAravor);
ZQT_STUBS(StubControlSystem, IZqTrendControlSystem);
ZQT_STUBS(StubUserGroup, IZqTrendUserGroup);

// The access code as a BSTR, passed to every internal-use method that the tests expect to succeed.
const CBstr kCode(kZqAccessCode);

// ---------------------------------------------------------------------------
// A user group: a table of held items and an active flag.
class FakeUserGroup final : public zq::Object<FakeUserGroup, StubUserGroup> {
 public:
  // Reported by GetActive. Tests set it to 1 to make an activated item ask the control system for
  // placement.
  LONG active = 0;
  // Items this group holds by name. Placement reads the item back through GetItemByName, so
  // created_by and shared_by must fill this table.
  std::map<std::u16string, ComPtr<IZqTrendItem>> items;

  HRESULT GetActive(LONG* p) override {
    *p = active;
    return S_OK;
  }
  // A null name is looked up as empty. When the name is missing, the out pointer is left null and
  // the result is DISP_E_PARAMNOTFOUND.
  HRESULT GetItemByName(BSTR name, IZqTrendItem** out) override {
    *out = nullptr;
    auto it = items.find(std::u16string(name ? name : u""));
    if (it == items.end()) return DISP_E_PARAMNOTFOUND;
    *out = ComPtr<IZqTrendItem>(it->second).detach();
    return S_OK;
  }
  // Adding one reference and then dropping it returns the count as it was, which lets a test check
  // that the item released its links to the group.
  ULONG refs() {
    AddRef();
    return Release();
  }
};

// One placement request seen by the control system. insert is true for
// InsertActiveItemIntoTrendGroup and false for RemoveInactiveItemFromTrendGroup.
struct PlacementCall {
  std::u16string item;
  // A raw pointer kept only for comparison with &group(i), never for calls.
  IZqTrendUserGroup* group;
  bool insert;
};

// A control system: user groups by name, placement that reads the item back
// through its user group (as the real placement does) and records the calls.
class FakeControlSystem final : public zq::Object<FakeControlSystem, StubControlSystem> {
 public:
  // Ordered, so group(i) picks a fixed group. SetUp adds "A" and then "B".
  std::vector<std::pair<std::u16string, ComPtr<FakeUserGroup>>> groups;
  std::vector<PlacementCall> calls;
  // Returned only after the insertion has done all of its work, so a test can make placement fail
  // after the item was changed.
  HRESULT insert_result = S_OK;
  // Stays -1 until a placement has decoded the item's attributes.
  LONG active_seen_by_placement = -1;

  // Names are joined with a trailing comma each, so groups "A" and "B" give "A,B,".
  HRESULT GetUserGroupNameList(BSTR* out) override {
    std::u16string list;
    for (auto& g : groups) list += g.first + u",";
    *out = SysAllocString(list.c_str());
    return S_OK;
  }
  // Exact, case-sensitive match. The returned pointer carries its own reference for the caller.
  HRESULT GetUserGroupByName(BSTR name, IZqTrendUserGroup** out) override {
    *out = nullptr;
    for (auto& g : groups)
      if (g.first == name) {
        *out = ComPtr<IZqTrendUserGroup>(g.second.get()).detach();
        return S_OK;
      }
    return DISP_E_PARAMNOTFOUND;
  }
  HRESULT GetLocale(ULONG* lcid) override {
    *lcid = 1031;
    return S_OK;
  }
  // A wrong code is refused before anything is recorded. The call is recorded before the item is
  // read back, so even failing placements appear in calls.
  HRESULT InsertActiveItemIntoTrendGroup(BSTR code, BSTR name, IZqTrendUserGroup* group) override {
    if (CheckAccessCode(code) != S_OK) return ZQ_E_INTERNALUSEONLY;
    calls.push_back({name, group, true});
    ComPtr<IZqTrendItem> item;
    // Reads the item back through the user group by name, so the item must be in that group's
    // table before it asks for placement.
    if (group->GetItemByName(name, item.put()) != S_OK) return DISP_E_PARAMNOTFOUND;
    CBstr attributes;
    if (item->GetItemAttributes(&attributes) != S_OK) return E_FAIL;
    zq::item_attr::View v;
    if (zq::item_attr::from_bstr(attributes, &v) != S_OK) return E_FAIL;
    // Records the active flag seen while placement runs, showing whether the item stored it before
    // calling.
    active_seen_by_placement = v.active();
    // The index 5 and group "WK00001" set here are what the activation test reads back from the
    // item.
    item->SetTBTIndex(code, 5);
    item->SetTrendGroupTypeAndName(code, 1, CBstr(u"WK00001"));
    return insert_result;
  }
  // Removal only checks the code and records the call.
  HRESULT RemoveInactiveItemFromTrendGroup(BSTR code, BSTR name, LONG, IZqTrendUserGroup* group) override {
    if (CheckAccessCode(code) != S_OK) return ZQ_E_INTERNALUSEONLY;
    calls.push_back({name, group, false});
    return S_OK;
  }
};

// Lets FakeServer, which the module creates through the class factory, reach the fixture's control
// system. TearDown clears it before the control system is released.
FakeControlSystem* g_cs = nullptr;

// The trend server: knows one control system "CS1" and wants the name marker.
class FakeServer final : public zq::Object<FakeServer, StubServer> {
 public:
  // Names that fail CheckNameMarker are refused with ZQ_E_ACCESSDENIED before the name is
  // compared. Only "CS1" is known, and only while g_cs is set.
  HRESULT GetControlSystemByName(BSTR name, IZqTrendControlSystem** out) override {
    *out = nullptr;
    CBstr n(name);
    if (CheckNameMarker(n) != S_OK) return ZQ_E_ACCESSDENIED;
    if (!(n == u"CS1") || !g_cs) return DISP_E_PARAMNOTFOUND;
    *out = ComPtr<IZqTrendControlSystem>(g_cs).detach();
    return S_OK;
  }
};

// Each test loads the item module afresh and gives it a fake trend server, a control system "CS1",
// and groups "A" and "B".
class Item : public ::testing::Test {
 protected:
  void SetUp() override {
    // Error descriptions published by the item are read from this resource module.
    zq::set_resource_instance(zq_messages_module());
    std::string why;
    module_ = zqtest::load_and_register("ZoltraItem", &why);
    ASSERT_NE(module_, nullptr) << why;
    // Resolved so tests can check that the module has no objects left once every reference is
    // gone.
    can_unload_ = reinterpret_cast<HRESULT (*)()>(dlsym(module_, "DllCanUnloadNow"));
    ASSERT_TRUE(can_unload_);

    ComPtr<IClassFactory> factory;
    // Registering FakeServer as CLSID_ZqDuvorAravor makes the module's own creation of the trend
    // server get the fake. Multiple use lets every item create it.
    ASSERT_EQ(zq::get_class_factory<FakeServer>(IID_IClassFactory, factory.put_void()), S_OK);
    ASSERT_EQ(
        CoRegisterClassObject(CLSID_ZqDuvorAravor, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
        S_OK);
    // The fixture keeps one reference, and g_cs borrows it without adding one.
    cs_ = ComPtr<FakeControlSystem>(new FakeControlSystem);
    g_cs = cs_.get();
    for (const char16_t* name : {u"A", u"B"}) cs_->groups.emplace_back(name, ComPtr<FakeUserGroup>(new FakeUserGroup));
  }
  // Reverse of SetUp: class object revoked, borrowed pointer cleared, control system and groups
  // released, and the module closed last, after its objects can be gone.
  void TearDown() override {
    if (cookie_) CoRevokeClassObject(cookie_);
    g_cs = nullptr;
    cs_.reset();
    if (module_) dlclose(module_);
  }

  // EXPECT rather than ASSERT because the helper returns a value. On failure the returned pointer
  // is null.
  ComPtr<IZqTrendItem> create() {
    ComPtr<IZqTrendItem> item;
    EXPECT_EQ(CoCreateInstance(CLSID_ZqTrendItem, nullptr, 0x17, IID_IZqTrendItem, item.put_void()), S_OK);
    return item;
  }
  // Indexes groups without a bounds check, so only 0 and 1 are valid here.
  FakeUserGroup& group(int i) { return *cs_->groups[size_t(i)].second.get(); }

  // What a user group does when it creates an item and binds it.
  ComPtr<IZqTrendItem> created_by(int g, const char16_t* name) {
    // Order of a user group's setup: texts and module type first, then the holder count, then the
    // binding to "CS1" and the group's name.
    ComPtr<IZqTrendItem> item = create();
    EXPECT_EQ(item->SetItemName(CBstr(name)), S_OK);
    EXPECT_EQ(item->SetConvertedItemName(kCode, CBstr(u"N7:0")), S_OK);
    EXPECT_EQ(item->SetAccessPath(CBstr(u"PLC_A")), S_OK);
    EXPECT_EQ(item->SetModuleType(kCode, 1), S_OK);
    // Counts the creating group as a holder. Each counted holder needs its own Shutdown.
    EXPECT_EQ(item->IncrementRefCount(kCode), S_OK);
    EXPECT_EQ(item->SetIZqTrendUserGroup(kCode, CBstr(u"CS1"), CBstr(cs_->groups[size_t(g)].first.c_str())), S_OK);
    // Stored last, so placement can find the item through its group by name.
    group(g).items[name] = item;
    return item;
  }
  // What another user group does when it shares the item.
  void shared_by(int g, const char16_t* name, const ComPtr<IZqTrendItem>& item) {
    // A second holder is counted and listed, but the item stays bound to the group that created
    // it.
    EXPECT_EQ(item->IncrementRefCount(kCode), S_OK);
    group(g).items[name] = item;
  }

  // Calls the getter through the member pointer and copies the text before the CBstr frees it.
  static std::u16string text(HRESULT (IZqTrendItem::*get)(BSTR*), IZqTrendItem* item) {
    CBstr s;
    EXPECT_EQ((item->*get)(&s), S_OK);
    return std::u16string(s.View());
  }
  // The -1 seed shows when GetActive did not write its result.
  static LONG active_of(IZqTrendItem* item) {
    LONG a = -1;
    EXPECT_EQ(item->GetActive(&a), S_OK);
    return a;
  }
  static std::u16string error_description() {
    ComPtr<IErrorInfo> info;
    // GetErrorInfo hands over the thread's error object and clears it, so each call sees only what
    // was published since the last one.
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return u"<none>";
    CBstr d;
    info->GetDescription(&d);
    return std::u16string(d.View());
  }

  void* module_ = nullptr;
  HRESULT (*can_unload_)() = nullptr;
  DWORD cookie_ = 0;
  ComPtr<FakeControlSystem> cs_;
};

// ---------------------------------------------------------------------------

TEST_F(Item, RegistersItselfAndAnswersItsInterfaces) {
  // CHARS_IN_GUID has room for the braced text form and its terminator.
  char clsid[CHARS_IN_GUID];
  zq::guid_to_text(CLSID_ZqTrendItem, clsid);
  HKEY k = nullptr;
  // The InprocServer32 key under the CLSID exists only after in-process registration. It is opened
  // to prove that and closed at once.
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + clsid + "\\InprocServer32").c_str(), 0, KEY_READ, &k),
      0);
  RegCloseKey(k);
  CLSID by_progid{};
  EXPECT_EQ(CLSIDFromProgID(u"ZoltraItem.ZqTrendItem", &by_progid), S_OK);
  EXPECT_EQ(by_progid, CLSID_ZqTrendItem);

  ComPtr<IZqTrendItem> item = create();
  ComPtr<ISupportErrorInfo> sei;
  ASSERT_EQ(item.as(sei), S_OK);
  // Rich error information is declared for the item's own interface only, and another interface
  // gets S_FALSE.
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IZqTrendItem), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IZqTrendUserGroup), S_FALSE);
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(item.as(cpc), S_OK);
  ComPtr<IConnectionPoint> cp;
  // The container offers the item's event interface.
  EXPECT_EQ(cpc->FindConnectionPoint(DIID__IZqTrendItemEvents, cp.put()), S_OK);

  // Every reference is dropped before asking the module whether it can unload, which needs all of
  // its objects to be gone.
  cp.reset();
  cpc.reset();
  sei.reset();
  item.reset();
  EXPECT_EQ(can_unload_(), S_OK);
}

// A freshly created item's record decodes to default-constructed attributes.
TEST_F(Item, NewItemAttributes) {
  ComPtr<IZqTrendItem> item = create();
  CBstr a;
  ASSERT_EQ(item->GetItemAttributes(&a), S_OK);
  // Pins the byte length of a new item's attribute record.
  EXPECT_EQ(SysStringByteLen(a), 4596u);
  zq::item_attr::ItemAttributes fields;
  ASSERT_EQ(zq::item_attr::from_bstr(a, &fields), S_OK);
  EXPECT_EQ(fields, zq::item_attr::ItemAttributes{});
  // Null out pointers are refused with E_INVALIDARG instead of being written through.
  EXPECT_EQ(item->GetItemAttributes(nullptr), E_INVALIDARG);
  EXPECT_EQ(item->GetTBTIndex(nullptr), E_INVALIDARG);
}

TEST_F(Item, SetOnceTextsAndLengthLimits) {
  using Set = std::function<HRESULT(IZqTrendItem*, BSTR)>;
  // limit is in UTF-16 units. too_long is the refusal for limit + 1 units, and set_once tells
  // whether a second set is refused.
  struct Case {
    const char* what;
    Set set;
    HRESULT (IZqTrendItem::*get)(BSTR*);
    UINT limit;
    HRESULT too_long;
    bool set_once;
  };
  const Case cases[] = {
      {"name", [](IZqTrendItem* i, BSTR v) { return i->SetItemName(v); }, &IZqTrendItem::GetItemName, 255,
       ZQ_E_NAMETOOLONG, true},
      {"converted", [](IZqTrendItem* i, BSTR v) { return i->SetConvertedItemName(kCode, v); },
       &IZqTrendItem::GetConvertedItemName, 255, ZQ_E_NAMETOOLONG, true},
      {"alias", [](IZqTrendItem* i, BSTR v) { return i->SetItemAlias(v); }, &IZqTrendItem::GetItemAlias, 255,
       ZQ_E_NAMETOOLONG, true},
      {"access path", [](IZqTrendItem* i, BSTR v) { return i->SetAccessPath(v); }, &IZqTrendItem::GetAccessPath, 255,
       ZQ_E_ACCESSPATHTOOLONG, false},
      {"expression", [](IZqTrendItem* i, BSTR v) { return i->SetItemExpression(v); }, &IZqTrendItem::GetItemExpression,
       500, ZQ_E_EXPRESSIONTOOLONG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IZqTrendItem> item = create();
    // One unit over the limit, 256 for the names, must be refused and leave the text empty.
    const std::u16string over(c.limit + 1, u'x');
    EXPECT_EQ(c.set(item.get(), CBstr(over.c_str())), c.too_long);
    EXPECT_EQ(text(c.get, item.get()), u"");
    // Path characters are accepted: these texts never become file names.
    std::u16string at_limit(c.limit, u'y');
    // The first 16 units become the 15-unit text, so for a limit of 255 the value is 254 units
    // long and within the limit.
    at_limit.replace(0, 16, u"a/b:c[1].d\\e..f");
    EXPECT_EQ(c.set(item.get(), CBstr(at_limit.c_str())), S_OK);
    EXPECT_EQ(text(c.get, item.get()), at_limit);
    // Set-once texts keep their first value and refuse with ZQ_E_NAMEALREADYSET. The access path
    // and the expression simply take the new value.
    const HRESULT again = c.set(item.get(), CBstr(u"other"));
    if (c.set_once) {
      EXPECT_EQ(again, ZQ_E_NAMEALREADYSET);
      EXPECT_EQ(text(c.get, item.get()), at_limit);
    } else {
      EXPECT_EQ(again, S_OK);
      EXPECT_EQ(text(c.get, item.get()), u"other");
    }
  }

  // Null and empty inputs on a fresh item, field by field.
  ComPtr<IZqTrendItem> item = create();
  EXPECT_EQ(item->SetItemName(nullptr), E_INVALIDARG);
  EXPECT_EQ(item->SetItemName(CBstr(u"")), E_INVALIDARG);
  EXPECT_EQ(item->SetAccessPath(CBstr(u"")), E_INVALIDARG);
  EXPECT_EQ(item->SetItemAlias(nullptr), E_INVALIDARG);
  // An empty alias is accepted without counting as set, so the set-once alias can still be set
  // afterwards.
  EXPECT_EQ(item->SetItemAlias(CBstr(u"")), S_OK);  // leaves it unset
  EXPECT_EQ(item->SetItemAlias(CBstr(u"later")), S_OK);
  EXPECT_EQ(item->SetItemExpression(CBstr(u"")), S_OK);
}

// Texts that the attribute record and the configuration file could not give
// back: a zero unit anywhere (the fields end at their first one), other
// control characters and lone surrogates in the names, alias and access
// path. Refused when they are set, and nothing of them is kept.
TEST_F(Item, TextsThatCouldNotBeStoredAreRefusedAndNothingIsKept) {
  using Set = std::function<HRESULT(IZqTrendItem*, BSTR)>;
  // One text field: its setter and getter, the error it gives for a value it cannot keep, and
  // whether control characters and lone surrogates count as such values.
  struct Field {
    const char* what;
    Set set;
    HRESULT (IZqTrendItem::*get)(BSTR*);
    HRESULT refused;
    bool name;  // control characters and lone surrogates refused too
  };
  const Field fields[] = {
      {"name", [](IZqTrendItem* i, BSTR v) { return i->SetItemName(v); }, &IZqTrendItem::GetItemName,
       ZQ_E_INVALIDITEMNAME, true},
      {"converted", [](IZqTrendItem* i, BSTR v) { return i->SetConvertedItemName(kCode, v); },
       &IZqTrendItem::GetConvertedItemName, ZQ_E_INVALIDITEMNAME, true},
      {"alias", [](IZqTrendItem* i, BSTR v) { return i->SetItemAlias(v); }, &IZqTrendItem::GetItemAlias, E_INVALIDARG,
       true},
      {"access path", [](IZqTrendItem* i, BSTR v) { return i->SetAccessPath(v); }, &IZqTrendItem::GetAccessPath,
       E_INVALIDARG, true},
      {"expression", [](IZqTrendItem* i, BSTR v) { return i->SetItemExpression(v); }, &IZqTrendItem::GetItemExpression,
       E_INVALIDARG, false},
  };
  // A hard-to-store text, with zero marking texts that contain a zero unit.
  struct Value {
    const char* what;
    std::u16string text;
    bool zero;
  };
  const Value values[] = {
      {"zero unit first", std::u16string(u"\0A", 2), true},
      {"zero unit inside", std::u16string(u"A\0B", 3), true},
      {"zero unit last", std::u16string(u"A\0", 2), true},
      {"tab", u"A\tB", false},
      {"escape", u"A\x1B[2J", false},
      {"delete", u"A\x7F", false},
      {"C1 next line", std::u16string{u'A', char16_t(0x85)}, false},
      {"lone high surrogate", std::u16string{u'A', char16_t(0xD83D)}, false},
      {"lone low surrogate", std::u16string{char16_t(0xDE00), u'A'}, false},
      {"pair reversed", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, false},
  };
  for (const Field& f : fields) {
    for (const Value& v : values) {
      SCOPED_TRACE(std::string(f.what) + ": " + v.what);
      ComPtr<IZqTrendItem> item = create();
      // Built with an explicit length, so embedded zero units reach the setter.
      const CBstr given = CBstr::FromChars(v.text.data(), UINT(v.text.size()));
      // A zero unit is refused in every field. The other values are refused in the four name-like
      // fields only.
      if (v.zero || f.name) {
        EXPECT_EQ(f.set(item.get(), given), f.refused);
        EXPECT_EQ(text(f.get, item.get()), u"");
        // A set-once text can still be set after the refusal.
        EXPECT_EQ(f.set(item.get(), CBstr(u"T\u00DC\U0001F600")), S_OK);
        EXPECT_EQ(text(f.get, item.get()), u"T\u00DC\U0001F600");
      } else {
        // An expression is no name: only the zero unit cannot be kept.
        EXPECT_EQ(f.set(item.get(), given), S_OK);
        EXPECT_EQ(text(f.get, item.get()), v.text);
      }
    }
  }
  ComPtr<IZqTrendItem> item = create();
  // The refusal also publishes an English description through the error info.
  ASSERT_EQ(item->SetItemName(CBstr::FromChars(u"\0A", 2)), ZQ_E_INVALIDITEMNAME);
  EXPECT_EQ(error_description(), u"The specified item Name is invalid.");

  // Renaming takes the same names only.
  item = created_by(0, u"Old");
  for (const Value& v : values) {
    SCOPED_TRACE(v.what);
    const CBstr bad = CBstr::FromChars(v.text.data(), UINT(v.text.size()));
    // Both the new name and the new converted name are checked, each with the other argument
    // valid.
    EXPECT_EQ(item->RenameItem(kCode, CBstr(u"Old"), CBstr(u"PLC_A"), 1, bad, CBstr(u"N9")), ZQ_E_INVALIDITEMNAME);
    EXPECT_EQ(item->RenameItem(kCode, CBstr(u"Old"), CBstr(u"PLC_A"), 1, CBstr(u"New"), bad), ZQ_E_INVALIDITEMNAME);
  }
  // After all the refusals, neither text was changed.
  EXPECT_EQ(text(&IZqTrendItem::GetItemName, item.get()), u"Old");
  EXPECT_EQ(text(&IZqTrendItem::GetConvertedItemName, item.get()), u"N7:0");
  // Only one holder was counted, so this Shutdown releases the item.
  EXPECT_EQ(item->Shutdown(), ZQ_E_ITEMRELEASED);
  group(0).items.clear();
}

// Error info is published from the message resources set up in SetUp.
TEST_F(Item, FailuresArePublishedInTheItemsLanguage) {
  ComPtr<IZqTrendItem> item = create();
  ASSERT_EQ(item->SetItemName(CBstr(u"T1")), S_OK);
  EXPECT_EQ(item->SetItemName(CBstr(u"T2")), ZQ_E_NAMEALREADYSET);
  EXPECT_EQ(error_description(), u"This object already has a name specified.");
  // The converted name's refusals are returned unpublished.
  SetErrorInfo(0, nullptr);
  // Both refusals, the wrong code and the empty text, return their code without publishing a
  // description.
  EXPECT_EQ(item->SetConvertedItemName(CBstr(u"wrong"), CBstr(u"N7:0")), ZQ_E_INTERNALUSEONLY);
  EXPECT_EQ(item->SetConvertedItemName(kCode, CBstr(u"")), E_INVALIDARG);
  EXPECT_EQ(error_description(), u"<none>");
}

// Type 0 and type 5 are refused. Type 2 forces the size to 4, overriding the size 2 set before it.
TEST_F(Item, DataTypeSizeAndModuleTypeRules) {
  ComPtr<IZqTrendItem> item = create();
  INT v = 0;
  EXPECT_EQ(item->SetDataType(0), E_INVALIDARG);
  EXPECT_EQ(item->SetDataType(5), E_INVALIDARG);
  EXPECT_EQ(item->SetDataSize(2), S_OK);
  EXPECT_EQ(item->SetDataType(2), S_OK);  // float: the size becomes 4
  EXPECT_EQ(item->GetDataSize(&v), S_OK);
  EXPECT_EQ(v, 4);
  // While the type is 2, sizes 1 and 3 are refused. After switching to type 3, size 1 is accepted.
  EXPECT_EQ(item->SetDataSize(1), E_INVALIDARG);
  EXPECT_EQ(item->SetDataSize(3), E_INVALIDARG);
  EXPECT_EQ(item->SetDataType(3), S_OK);
  EXPECT_EQ(item->SetDataSize(1), S_OK);
  EXPECT_EQ(item->GetDataSize(&v), S_OK);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(item->SetModuleType(kCode, 0), E_INVALIDARG);
  EXPECT_EQ(item->SetModuleType(kCode, 4), E_INVALIDARG);
  EXPECT_EQ(item->SetModuleType(kCode, 3), S_OK);
  // Group type 2 needs a name, while type -1 is accepted with an empty one.
  EXPECT_EQ(item->SetTrendGroupTypeAndName(kCode, 2, CBstr(u"")), E_INVALIDARG);
  EXPECT_EQ(item->SetTrendGroupTypeAndName(kCode, -1, CBstr(u"")), S_OK);
  // An empty access code gives E_INVALIDARG here, not ZQ_E_INTERNALUSEONLY.
  EXPECT_EQ(item->SetTrendDriver(CBstr(u""), 7), E_INVALIDARG);
}

// Every internal-use method refuses each of three wrong codes of different lengths, and the
// attributes afterwards show that nothing was applied.
TEST_F(Item, InternalUseMethodsRefuseAWrongAccessCode) {
  ComPtr<IZqTrendItem> item = create();
  ASSERT_EQ(item->SetItemName(CBstr(u"T1")), S_OK);
  for (const char16_t* wrong : {u"x", u"MoazBwzEkyoMsqmiTwoxM", u"MoazBwzEkyoMsqmiTwoxMr "}) {
    const CBstr w(wrong);
    EXPECT_EQ(item->SetDataValue(w, 1), ZQ_E_INTERNALUSEONLY);
    EXPECT_EQ(item->SetTBTIndex(w, 1), ZQ_E_INTERNALUSEONLY);
    EXPECT_EQ(item->SetModuleType(w, 1), ZQ_E_INTERNALUSEONLY);
    EXPECT_EQ(item->SetTrendDriver(w, 1), ZQ_E_INTERNALUSEONLY);
    EXPECT_EQ(item->SetIZqTrendUserGroup(w, CBstr(u"CS1"), CBstr(u"A")), ZQ_E_INTERNALUSEONLY);
    EXPECT_EQ(item->SetTrendGroupTypeAndName(w, 1, CBstr(u"G")), ZQ_E_INTERNALUSEONLY);
    EXPECT_EQ(item->IncrementRefCount(w), ZQ_E_INTERNALUSEONLY);
    EXPECT_EQ(item->SetConvertedItemName(w, CBstr(u"N")), ZQ_E_INTERNALUSEONLY);
    EXPECT_EQ(item->RenameItem(w, CBstr(u"T1"), CBstr(u"P"), 1, CBstr(u"T2"), CBstr(u"N2")), ZQ_E_INTERNALUSEONLY);
  }
  // A null code is refused like a wrong one.
  EXPECT_EQ(item->SetDataValue(nullptr, 1), ZQ_E_INTERNALUSEONLY);
  // Nothing changed.
  CBstr a;
  ASSERT_EQ(item->GetItemAttributes(&a), S_OK);
  zq::item_attr::ItemAttributes f;
  ASSERT_EQ(zq::item_attr::from_bstr(a, &f), S_OK);
  EXPECT_EQ(f.item_name, u"T1");
  // tbt_index and trend_group_type stay -1 and module_type and data_value stay 0, the values of a
  // new item.
  EXPECT_EQ(f.tbt_index, -1);
  EXPECT_EQ(f.module_type, 0);
  EXPECT_EQ(f.data_value, 0);
  EXPECT_EQ(f.trend_group_type, -1);
  EXPECT_EQ(item->Shutdown(), ZQ_E_ITEMRELEASED);  // never counted a holder
}

// Placement happens only when the holding group is active. While placed, the acquisition settings
// are frozen.
TEST_F(Item, ActivationPlacesTheItemAndFreezesItsAcquisitionSettings) {
  ComPtr<IZqTrendItem> item = created_by(0, u"Tank[1].Level");
  // The user group is inactive: the flag is set, nothing is placed.
  EXPECT_EQ(item->SetActive(1), S_OK);
  EXPECT_EQ(active_of(item.get()), 1);
  EXPECT_TRUE(cs_->calls.empty());
  // Deactivation still asks for removal once, even though nothing was placed.
  EXPECT_EQ(item->SetActive(0), S_OK);
  ASSERT_EQ(cs_->calls.size(), 1u);
  EXPECT_FALSE(cs_->calls[0].insert);
  cs_->calls.clear();

  // With the group active, activation inserts into the creating group, and placement writes index
  // 5 back into the item.
  group(0).active = 1;
  EXPECT_EQ(item->SetActive(1), S_OK);
  ASSERT_EQ(cs_->calls.size(), 1u);
  EXPECT_TRUE(cs_->calls[0].insert);
  EXPECT_EQ(cs_->calls[0].group, &group(0));
  EXPECT_EQ(cs_->active_seen_by_placement, 1);  // stored before the placement reads it
  INT tbt = 0;
  EXPECT_EQ(item->GetTBTIndex(&tbt), S_OK);
  EXPECT_EQ(tbt, 5);
  EXPECT_EQ(item->SetActive(1), S_OK);  // already active: no second placement
  EXPECT_EQ(cs_->calls.size(), 1u);

  // Access path, data type, data size and data mask are refused with ZQ_E_PARAMETERACTIVE while
  // active, and the old access path stays.
  EXPECT_EQ(item->SetAccessPath(CBstr(u"PLC_B")), ZQ_E_PARAMETERACTIVE);
  EXPECT_EQ(item->SetDataType(3), ZQ_E_PARAMETERACTIVE);
  EXPECT_EQ(item->SetDataSize(4), ZQ_E_PARAMETERACTIVE);
  EXPECT_EQ(item->SetDataMask(3), ZQ_E_PARAMETERACTIVE);
  EXPECT_EQ(text(&IZqTrendItem::GetAccessPath, item.get()), u"PLC_A");
  // Values that the trend side keeps changing are not frozen.
  EXPECT_EQ(item->SetItemExpression(CBstr(u"x+1")), S_OK);
  EXPECT_EQ(item->SetTrendDriver(kCode, 42), S_OK);

  // After deactivation the access path can be changed again.
  EXPECT_EQ(item->SetActive(0), S_OK);
  EXPECT_EQ(item->SetAccessPath(CBstr(u"PLC_B")), S_OK);
  EXPECT_EQ(item->Shutdown(), ZQ_E_ITEMRELEASED);
  group(0).items.clear();
}

// If placement fails, the item reports the failure, clears its flag and asks for removal to undo
// the insertion.
TEST_F(Item, FailedPlacementRestoresTheFlagAndUndoes) {
  ComPtr<IZqTrendItem> item = created_by(0, u"T1");
  group(0).active = 1;
  cs_->insert_result = E_FAIL;
  // The control system's own result is passed back unchanged.
  EXPECT_EQ(item->SetActive(1), E_FAIL);
  EXPECT_EQ(active_of(item.get()), 0);
  // Insert, then the undoing removal, in that order.
  ASSERT_EQ(cs_->calls.size(), 2u);
  EXPECT_TRUE(cs_->calls[0].insert);
  EXPECT_FALSE(cs_->calls[1].insert);
  EXPECT_EQ(item->Shutdown(), ZQ_E_ITEMRELEASED);
  group(0).items.clear();
}

// An item without a bound control system and group refuses activation with E_UNEXPECTED, but
// deactivation succeeds.
TEST_F(Item, UnboundItemAnswersWithAnErrorNeverThroughAMissingLink) {
  ComPtr<IZqTrendItem> item = create();
  ASSERT_EQ(item->SetItemName(CBstr(u"T1")), S_OK);
  EXPECT_EQ(item->SetActive(1), E_UNEXPECTED);
  EXPECT_EQ(active_of(item.get()), 0);
  EXPECT_EQ(item->SetActive(0), S_OK);
  // Binding failures: unknown control system, unknown user group.
  EXPECT_EQ(item->SetIZqTrendUserGroup(kCode, CBstr(u"CS9"), CBstr(u"A")), DISP_E_PARAMNOTFOUND);
  // After a failed binding the item is still unbound, so activation is refused again.
  EXPECT_EQ(item->SetActive(1), E_UNEXPECTED);
  EXPECT_EQ(item->SetIZqTrendUserGroup(kCode, CBstr(u"CS1"), CBstr(u"Z")), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(item->SetActive(1), E_UNEXPECTED);
  // An empty control system name is refused before the server is asked.
  EXPECT_EQ(item->SetIZqTrendUserGroup(kCode, CBstr(u""), CBstr(u"A")), E_INVALIDARG);
  // No binding ever succeeded, so the control system was never called.
  EXPECT_TRUE(cs_->calls.empty());
  EXPECT_EQ(item->Shutdown(), ZQ_E_ITEMRELEASED);
}

// Each counted holder needs one Shutdown. Only the last one removes the item from trending and
// releases its links.
TEST_F(Item, SharedItemSurvivesOneHolderAndShutsDownWithTheLast) {
  // Baseline reference count of group A before the item binds. Group B is expected to end at the
  // same count.
  const ULONG a_refs = group(0).refs();
  ComPtr<IZqTrendItem> item = created_by(0, u"Tank[1].Level");
  shared_by(1, u"Tank[1].Level", item);
  group(0).active = 1;
  ASSERT_EQ(item->SetActive(1), S_OK);
  cs_->calls.clear();

  // A lets go: the item stays placed, B still trends it.
  EXPECT_EQ(item->Shutdown(), S_OK);
  // Group A also drops its table entry, as a real group would after Shutdown.
  group(0).items.clear();
  EXPECT_TRUE(cs_->calls.empty());
  EXPECT_EQ(active_of(item.get()), 1);

  // Control-system calls now go with B, the holder that is left.
  EXPECT_EQ(item->SetActive(0), S_OK);
  // With A gone, removal goes to B, the holder that is left.
  ASSERT_EQ(cs_->calls.size(), 1u);
  EXPECT_EQ(cs_->calls[0].group, &group(1));
  // Group B must be active for reactivation to place the item there.
  group(1).active = 1;
  EXPECT_EQ(item->SetActive(1), S_OK);
  ASSERT_EQ(cs_->calls.size(), 2u);
  EXPECT_TRUE(cs_->calls[1].insert);
  EXPECT_EQ(cs_->calls[1].group, &group(1));

  // B, the last holder: taken out of trending, links let go.
  EXPECT_EQ(item->Shutdown(), ZQ_E_ITEMRELEASED);
  // The last Shutdown asks for removal and clears the flag.
  ASSERT_EQ(cs_->calls.size(), 3u);
  EXPECT_FALSE(cs_->calls[2].insert);
  EXPECT_EQ(active_of(item.get()), 0);
  group(1).items.clear();
  // Both groups are back at their baseline, so the item kept no reference to either.
  EXPECT_EQ(group(0).refs(), a_refs);
  EXPECT_EQ(group(1).refs(), a_refs);
  // With its links gone, the item is unbound again and refuses activation.
  EXPECT_EQ(item->SetActive(1), E_UNEXPECTED);

  item.reset();
  EXPECT_EQ(can_unload_(), S_OK);  // the last reference destroyed it
}

// The trend side reads attributes and sets values from its own threads
// while the host's thread activates the item (placement calls back into it).
TEST_F(Item, TrendThreadsReadWhileTheHostThreadChangesTheItem) {
  // Each activation calls into placement, which reads the item's attributes on the host thread
  // while the reader thread does the same.
  ComPtr<IZqTrendItem> item = created_by(0, u"T1");
  group(0).active = 1;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  // Captures item by reference. The thread is joined before the item goes out of scope.
  std::thread reader([&] {
    for (LONG n = 0; !stop; ++n) {
      CBstr a;
      zq::item_attr::View v;
      // A failed read, an undecodable record, or a changed name counts as a bad read.
      if (item->GetItemAttributes(&a) != S_OK || zq::item_attr::from_bstr(a, &v) != S_OK || v.item_name() != u"T1")
        ++bad;
      item->SetDataValue(kCode, n);
      item->SetTrendDriver(kCode, n);
    }
  });
  // 200 steps switch the item on and off; even steps activate it. The expression alternates
  // between lengths 1 and 2.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(item->SetActive(i % 2 == 0), S_OK);
    item->SetItemExpression(CBstr(i % 2 ? u"a" : u"bb"));
  }
  stop = true;
  reader.join();
  // No read saw a torn or wrong record while the item was changing.
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(item->Shutdown(), ZQ_E_ITEMRELEASED);
  group(0).items.clear();
}

// A rename applies only when the old name, the access path and the module family all match the
// item.
TEST_F(Item, RenameNeedsNameAccessPathAndFamilyToMatch) {
  ComPtr<IZqTrendItem> item = created_by(0, u"Old");
  EXPECT_EQ(item->RenameItem(kCode, CBstr(u"Old"), CBstr(u"PLC_B"), 1, CBstr(u"New"), CBstr(u"N9")), ZQ_E_DATANOTFOUND);
  EXPECT_EQ(item->RenameItem(kCode, CBstr(u"Old"), CBstr(u"PLC_A"), 2, CBstr(u"New"), CBstr(u"N9")), ZQ_E_DATANOTFOUND);
  // The old name is compared case-sensitively, so "old" does not match "Old".
  EXPECT_EQ(item->RenameItem(kCode, CBstr(u"old"), CBstr(u"PLC_A"), 1, CBstr(u"New"), CBstr(u"N9")), ZQ_E_DATANOTFOUND);
  EXPECT_EQ(text(&IZqTrendItem::GetItemName, item.get()), u"Old");
  // Family 0 and an empty new name are refused as invalid arguments, not as a mismatch.
  EXPECT_EQ(item->RenameItem(kCode, CBstr(u"Old"), CBstr(u"PLC_A"), 0, CBstr(u"New"), CBstr(u"N9")), E_INVALIDARG);
  EXPECT_EQ(item->RenameItem(kCode, CBstr(u"Old"), CBstr(u"PLC_A"), 1, CBstr(u""), CBstr(u"N9")), E_INVALIDARG);
  // 256 units, one over the 255 limit for names.
  const std::u16string too_long(256, u'n');
  EXPECT_EQ(item->RenameItem(kCode, CBstr(u"Old"), CBstr(u"PLC_A"), 1, CBstr(too_long.c_str()), CBstr(u"N9")),
            ZQ_E_NAMETOOLONG);
  // A matching rename replaces both the item name and the converted name.
  EXPECT_EQ(item->RenameItem(kCode, CBstr(u"Old"), CBstr(u"PLC_A"), 1, CBstr(u"New"), CBstr(u"N9")), S_OK);
  EXPECT_EQ(text(&IZqTrendItem::GetItemName, item.get()), u"New");
  EXPECT_EQ(text(&IZqTrendItem::GetConvertedItemName, item.get()), u"N9");
  EXPECT_EQ(item->Shutdown(), ZQ_E_ITEMRELEASED);
  group(0).items.clear();
}

}  // namespace
