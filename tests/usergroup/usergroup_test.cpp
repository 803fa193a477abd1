// The user group module: registration and creation, names, rates and type,
// the status record, items (adding, sharing, removing, renaming, lists),
// activation, shutdown, and the data-table directory through a temporary
// file-based trend group. The control system and the trend server are test
// stand-ins; items are the stand-in class and the real item module.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/system/registry.h"
#include "platform/text/resources.h"
#include "server/messages/messages.h"
#include "support/errinfo.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"
#include "tests/usergroup/usergroup_fakes.h"

namespace {

using namespace ugtest;

// The answer the tests expect for a duplicate item name, alias or rename target.
constexpr HRESULT kDuplicate = ZQ_HR(0x800288C6);

// The description from the thread's current error info, or an empty string when no error info is
// set.
std::string PublishedText() {
  CErrInfo info;
  return info.GetErrorInfo() == S_OK ? info.Description().ToUtf8() : std::string();
}

// Item source: the stand-in class or the real item module.
enum class Items { Fake, Module };

// Each test runs twice, once with FakeItem registered as the item class and once with the real
// item module.
class UserGroup : public ::testing::TestWithParam<Items> {
 protected:
  // Builds a fresh fake server and control system for each test. The control system is put into
  // the server's list so that items binding by name find "CS1". The server is registered as the
  // trend-server singleton, and then the chosen item source is installed.
  void SetUp() override {
    // The stand-ins' counters and answers of a test before, in the same process.
    FakeMZ9Group::shutdowns = 0;
    FakeMZ9Group::result = S_OK;
    FakeItem::fail_method.clear();
    // Points resource lookups at the messages module, so the error texts checked with
    // PublishedText can be loaded.
    zq::set_resource_instance(zq_messages_module());
    ASSERT_NE(zqtest::load_and_register("ZoltraUserGroup"), nullptr);
    IZqDuvorAravor* server = nullptr;
    ASSERT_EQ(zq::create_instance<FakeServer>(nullptr, IZqDuvorAravor::iid, reinterpret_cast<void**>(&server)), S_OK);
    // The reference from create_instance stays with the raw pointer, and TearDown releases it; the
    // cast through the stub base reaches the fake object.
    server_ = static_cast<FakeServer*>(static_cast<StubServer*>(server));
    IZqTrendControlSystem* cs = nullptr;
    ASSERT_EQ(
        zq::create_instance<FakeControlSystem>(nullptr, IZqTrendControlSystem::iid, reinterpret_cast<void**>(&cs)),
        S_OK);
    cs_ = static_cast<FakeControlSystem*>(static_cast<StubControlSystem*>(cs));
    // The ComPtr takes a reference of its own, which TearDown drops by clearing the list.
    server_->control_systems.push_back(ComPtr<FakeControlSystem>(cs_));
    cookies_.push_back(RegisterSingleton(CLSID_ZqDuvorAravor, server));
    if (GetParam() == Items::Fake) {
      cookies_.push_back(RegisterClass<FakeItem>(CLSID_ZqTrendItem));
    } else {
      // The item module is built with these tests: missing, the tests fail.
      std::string why;
      ASSERT_NE(zqtest::load_and_register("ZoltraItem", &why), nullptr) << why;
    }
  }
  // The order matters. Groups are shut down while their control system and the factories still
  // exist; then the factories are revoked and the list reference dropped, and only then are the
  // creation references released. Clearing the error info keeps one test's text from reaching the
  // next test's PublishedText.
  void TearDown() override {
    if (cs_) cs_->Shutdown();
    for (DWORD c : cookies_) CoRevokeClassObject(c);
    if (server_) server_->control_systems.clear();
    if (cs_) static_cast<IZqTrendControlSystem*>(cs_)->Release();
    if (server_) static_cast<IZqDuvorAravor*>(server_)->Release();
    ::SetErrorInfo(0, nullptr);
    FakeItem::fail_method.clear();
  }

  bool fake_items() const { return GetParam() == Items::Fake; }

  // Created through the control system, so the group is already named, typed as 1 and bound to
  // "CS1".
  ComPtr<IZqTrendUserGroup> Group(const std::u16string& name, LONG active = 0, LONG rate = 10000) {
    ComPtr<IZqTrendUserGroup> g;
    EXPECT_EQ(cs_->AddUserGroup(B(name), active, 1, rate, g.put()), S_OK);
    return g;
  }
  // Each item gets the converted name name + "_c", data type 3, size 4, mask 0xFF and TBT index
  // -1. out is assigned even on failure, when it receives a null item.
  static HRESULT Add(IZqTrendUserGroup* g, const std::u16string& name, const std::u16string& alias = u"",
                     const std::u16string& path = u"PLC1", LONG active = 0, INT module_type = 1,
                     ComPtr<IZqTrendItem>* out = nullptr) {
    ComPtr<IZqTrendItem> item;
    HRESULT hr = g->AddItem(B(name), B(name + u"_c"), B(alias), B(path), B(u""), active, 3, 4, 0xFF, -1, module_type,
                            item.put());
    if (out) *out = item;
    return hr;
  }
  static std::u16string List(IZqTrendUserGroup* g, HRESULT (IZqTrendUserGroup::*m)(BSTR*)) {
    CBstr text;
    EXPECT_EQ((g->*m)(&text), S_OK);
    return S(text);
  }
  // COM identity: two interface pointers are the same object only when their IUnknown pointers are
  // equal.
  static ComPtr<IUnknown> Identity(IUnknown* p) {
    ComPtr<IUnknown> u;
    EXPECT_EQ(p->QueryInterface(IID_IUnknown, u.put_void()), S_OK);
    return u;
  }
  // "I" followed by the decimal number, so 42 gives "I42".
  static std::u16string Num(int i) {
    std::u16string n = u"I";
    for (char ch : std::to_string(i)) n += static_cast<char16_t>(ch);
    return n;
  }

  FakeServer* server_ = nullptr;
  FakeControlSystem* cs_ = nullptr;
  std::vector<DWORD> cookies_;
};

INSTANTIATE_TEST_SUITE_P(Items, UserGroup, ::testing::Values(Items::Fake, Items::Module),
                         [](const auto& p) { return p.param == Items::Fake ? "StandIn" : "Module"; });

// ---------------------------------------------------------------------------

TEST_P(UserGroup, RegistersItselfAndIsCreatedWithContext0x17) {
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"ZoltraUserGroup.ZqTrendUserGroup", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_ZqTrendUserGroup);
  char text[CHARS_IN_GUID];
  zq::guid_to_text(CLSID_ZqTrendUserGroup, text);
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + text + "\\InprocServer32").c_str(), 0, KEY_READ, &key),
      0);
  char path[1024] = {};
  // One byte short of the buffer, so the zero-filled last byte always terminates the value.
  DWORD size = sizeof path - 1;
  EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size), 0);
  RegCloseKey(key);
  EXPECT_NE(std::string(path).find("libZoltraUserGroup.so"), std::string::npos) << path;

  ComPtr<IZqTrendUserGroup> g;
  ASSERT_EQ(CoCreateInstance(CLSID_ZqTrendUserGroup, nullptr, 0x17, IID_IZqTrendUserGroup, g.put_void()), S_OK);
  ComPtr<ISupportErrorInfo> sei;
  ASSERT_EQ(g.as(sei), S_OK);
  // Only the user-group interface reports rich error info; another IID answers S_FALSE.
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IZqTrendUserGroup), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IZqTrendItem), S_FALSE);
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(g.as(cpc), S_OK);
  ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(cpc->FindConnectionPoint(DIID__IZqTrendUserGroupEvents, cp.put()), S_OK);
  // Callable by name through IDispatch as well.
  ASSERT_EQ(g->SetUserGroupName(B(u"Disp")), S_OK);
  LPOLESTR name = const_cast<LPOLESTR>(u"GetUserGroupName");
  DISPID id = 0;
  EXPECT_EQ(g->GetIDsOfNames(IID_NULL, &name, 1, 1033, &id), S_OK);
  EXPECT_EQ(id, 1);
}

TEST_P(UserGroup, NameRules) {
  ComPtr<IZqTrendUserGroup> g;
  ASSERT_EQ(CoCreateInstance(CLSID_ZqTrendUserGroup, nullptr, 0x17, IID_IZqTrendUserGroup, g.put_void()), S_OK);
  EXPECT_EQ(g->SetUserGroupName(nullptr), E_INVALIDARG);
  EXPECT_EQ(g->SetUserGroupName(B(u"")), E_INVALIDARG);
  EXPECT_EQ(g->SetUserGroupName(B(std::u16string(81, u'n'))), ZQ_E_NAMETOOLONG);
  EXPECT_EQ(PublishedText(), "The maximum Name length is 255.");
  // Names the configuration file could not give back: a zero unit (the
  // name field ends at the first one), other control characters, lone
  // surrogates. Refused, and the group stays unnamed.
  for (const std::u16string& bad :
       {std::u16string(u"\0A", 2), std::u16string(u"A\0B", 3), std::u16string(u"A\0", 2), std::u16string(u"A\tB"),
        std::u16string(u"A\x1B[2J"), std::u16string(u"A\x7F"), std::u16string{u'A', char16_t(0x9F)},
        std::u16string{u'A', char16_t(0xD800)}, std::u16string{char16_t(0xDFFF), u'A'}}) {
    EXPECT_EQ(g->SetUserGroupName(B(bad)), E_INVALIDARG) << U8(B(bad));
    CBstr unset;
    ASSERT_EQ(g->GetUserGroupName(&unset), S_OK);
    EXPECT_EQ(S(unset), u"");
  }
  // Path characters are accepted: the name never becomes a file name.
  const std::u16string odd = u"..\\a/b:*?\"<>|," + std::u16string(66, u'x');
  // 14 path-like characters plus 66 'x' give 80 units, the length accepted here, against the 81
  // refused above.
  ASSERT_EQ(odd.size(), 80u);
  EXPECT_EQ(g->SetUserGroupName(B(odd)), S_OK);
  // A group name can be set only once, even after an odd but accepted name.
  EXPECT_EQ(g->SetUserGroupName(B(u"Other")), ZQ_E_NAMEALREADYSET);
  CBstr name;
  ASSERT_EQ(g->GetUserGroupName(&name), S_OK);
  EXPECT_EQ(S(name), odd);
}

TEST_P(UserGroup, RatesTypeAndStatusRecord) {
  ComPtr<IZqTrendUserGroup> g;
  ASSERT_EQ(CoCreateInstance(CLSID_ZqTrendUserGroup, nullptr, 0x17, IID_IZqTrendUserGroup, g.put_void()), S_OK);
  // Among the refused values are 1500 and 10001, which lie inside the range between the accepted
  // 1000 and 50000.
  for (LONG bad : {0, 999, -1000, 1500, 10001}) {
    EXPECT_EQ(g->SetRequestedUpdateRate(bad), ZQ_E_UPDATERATETOOSMALL) << bad;
  }
  LONG rate = 0;
  ASSERT_EQ(g->GetRequestedUpdateRate(&rate), S_OK);
  // An unset group starts with a requested rate of 10000.
  EXPECT_EQ(rate, 10000);
  ASSERT_EQ(g->SetRequestedUpdateRate(1000), S_OK);
  ASSERT_EQ(g->SetRequestedUpdateRate(50000), S_OK);
  ASSERT_EQ(g->GetActualUpdateRate(&rate), S_OK);
  EXPECT_EQ(rate, 50000);
  // A reported rate below the requested 50000 leaves the actual rate at 50000; 80000, above it, is
  // taken.
  EXPECT_EQ(g->SetActualUpdateRate(Code(), 20000), S_OK);
  ASSERT_EQ(g->GetActualUpdateRate(&rate), S_OK);
  EXPECT_EQ(rate, 50000);
  EXPECT_EQ(g->SetActualUpdateRate(Code(), 80000), S_OK);
  ASSERT_EQ(g->GetActualUpdateRate(&rate), S_OK);
  EXPECT_EQ(rate, 80000);

  EXPECT_EQ(g->SetUserGroupType(2), E_INVALIDARG);
  EXPECT_EQ(g->SetUserGroupType(3), S_OK);

  CBstr status;
  ASSERT_EQ(g->GetUserGroupStatus(&status), S_OK);
  // Five 32-bit fields make 20 bytes, which is 10 UTF-16 units as SysStringLen counts them.
  ASSERT_EQ(SysStringByteLen(status), 20u);
  EXPECT_EQ(SysStringLen(status), 10u);
  int32_t f[5];
  std::memcpy(f, status.Str(), 20);
  EXPECT_EQ(f[0], 0);      // items
  EXPECT_EQ(f[1], 0);      // active
  EXPECT_EQ(f[2], 50000);  // requested
  EXPECT_EQ(f[3], 80000);  // actual
  EXPECT_EQ(f[4], 3);      // type
}

TEST_P(UserGroup, ChangesRefusedWhileActiveOrTrending) {
  ComPtr<IZqTrendUserGroup> g = Group(u"G", 1);
  EXPECT_TRUE(cs_->Logged("insert-group:G"));
  EXPECT_EQ(g->SetRequestedUpdateRate(20000), ZQ_E_PARAMETERACTIVE);
  EXPECT_EQ(g->SetUserGroupType(3), ZQ_E_PARAMETERACTIVE);
  EXPECT_EQ(PublishedText(), "The parameter cannot be changed while it is active.");
  ASSERT_EQ(Add(g.get(), u"A"), S_OK);

  cs_->SetTrending(true);
  EXPECT_EQ(g->RemoveItem(B(u"A")), ZQ_E_TRENDINGRUNNING);
  // An unknown name gets the same trending refusal, so the trending check comes before any lookup.
  EXPECT_EQ(g->RemoveItem(B(u"Nope")), ZQ_E_TRENDINGRUNNING);
  // Shutdown ends while trending: it refuses and keeps the group whole.
  EXPECT_EQ(g->Shutdown(), ZQ_E_TRENDINGRUNNING);
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetItemNameList), u"A,");
  LONG active = 0;
  g->GetActive(&active);
  EXPECT_EQ(active, 1);

  cs_->SetTrending(false);
  EXPECT_EQ(g->Shutdown(), S_OK);
  // The shutdown removed the group from its trend group and the item from the TBDS, and both item
  // counters are back to 0.
  EXPECT_TRUE(cs_->Logged("remove-group:G"));
  EXPECT_TRUE(cs_->Logged("tbds-remove:G/A"));
  EXPECT_EQ(cs_->items, 0);
  EXPECT_EQ(server_->items, 0);
}

TEST_P(UserGroup, InternalMethodsRefuseAWrongAccessCode) {
  ComPtr<IZqTrendUserGroup> g = Group(u"G");
  ASSERT_EQ(Add(g.get(), u"A"), S_OK);
  // The wrong codes tried are null, empty and another text; each owned BSTR is freed at the end of
  // the iteration, and freeing the null one is harmless.
  for (BSTR code : {static_cast<BSTR>(nullptr), B(u"").Detach(), B(u"wrong").Detach()}) {
    EXPECT_EQ(g->SetActualUpdateRate(code, 90000), ZQ_E_INTERNALUSEONLY);
    EXPECT_EQ(g->SetIZqTrendControlSystem(code, B(u"CS1")), ZQ_E_INTERNALUSEONLY);
    EXPECT_EQ(g->RenameItem(code, B(u"A"), B(u"PLC1"), 1, B(u"B"), B(u"B_c")), ZQ_E_INTERNALUSEONLY);
    SysFreeString(code);
  }
  EXPECT_EQ(PublishedText(), "This interface is for internal use only.");
  LONG rate = 0;
  g->GetActualUpdateRate(&rate);
  EXPECT_EQ(rate, 10000);
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetItemNameList), u"A,");
}

TEST_P(UserGroup, UnboundGroupAnswersWithErrors) {
  ComPtr<IZqTrendUserGroup> g;
  // Created directly rather than through the control system, so this group has a name but no
  // control system.
  ASSERT_EQ(CoCreateInstance(CLSID_ZqTrendUserGroup, nullptr, 0x17, IID_IZqTrendUserGroup, g.put_void()), S_OK);
  ASSERT_EQ(g->SetUserGroupName(B(u"Loose")), S_OK);
  ComPtr<IZqTrendItem> item;
  EXPECT_TRUE(FAILED(Add(g.get(), u"A", u"", u"PLC1", 0, 1, &item)));
  EXPECT_FALSE(item);
  EXPECT_TRUE(FAILED(g->SetActive(1)));
  LONG active = 1;
  g->GetActive(&active);
  EXPECT_EQ(active, 0);
  // With no control system, removing a name the group never had answers DISP_E_UNKNOWNINTERFACE.
  EXPECT_EQ(g->RemoveItem(B(u"A")), DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetItemNameList), u"");
  // Binding to an unknown control system fails and leaves it unbound.
  EXPECT_EQ(g->SetIZqTrendControlSystem(Code(), B(u"Missing")), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(g->SetIZqTrendControlSystem(Code(), B(u"")), E_INVALIDARG);
  EXPECT_TRUE(FAILED(g->SetActive(1)));
  // Shutting down an unbound group succeeds, and so does a second shutdown.
  EXPECT_EQ(g->Shutdown(), S_OK);
  EXPECT_EQ(g->Shutdown(), S_OK);
}

TEST_P(UserGroup, AddItemChecksAndDuplicates) {
  ComPtr<IZqTrendUserGroup> g = Group(u"G");
  ComPtr<IZqTrendItem> item;
  struct Case {
    const char16_t *name, *conv, *path;
    // The rows cover an empty name, converted name or path; data type 0 or 5; data size 3; and
    // module type 0 or 4. Each must be refused with E_INVALIDARG.
    INT type, size, module;
  } bad[] = {
      {u"", u"c", u"p", 1, 4, 1},  {u"n", u"", u"p", 1, 4, 1},  {u"n", u"c", u"", 1, 4, 1},
      {u"n", u"c", u"p", 0, 4, 1}, {u"n", u"c", u"p", 5, 4, 1}, {u"n", u"c", u"p", 1, 3, 1},
      {u"n", u"c", u"p", 1, 4, 0}, {u"n", u"c", u"p", 1, 4, 4},
  };
  for (const Case& c : bad) {
    EXPECT_EQ(
        g->AddItem(B(c.name), B(c.conv), B(u""), B(c.path), B(u""), 0, c.type, c.size, 0, -1, c.module, item.put()),
        E_INVALIDARG);
  }
  // A null out pointer is refused even though every other argument is valid.
  EXPECT_EQ(g->AddItem(B(u"n"), B(u"c"), B(u""), B(u"p"), B(u""), 0, 1, 4, 0, -1, 1, nullptr), E_INVALIDARG);

  // Texts the item cannot keep are refused before anything is looked up or
  // created: control characters and lone surrogates in its names, alias and
  // access path, a zero unit in its expression.
  for (const std::u16string& odd : {std::u16string(u"\0A", 2), std::u16string(u"A\0B", 3), std::u16string(u"A\nB"),
                                    std::u16string{u'A', char16_t(0x85)}, std::u16string{u'A', char16_t(0xDBFF)},
                                    std::u16string{char16_t(0xDC00), u'A'}}) {
    // In an expression only a zero unit is refused; other control characters and lone surrogates
    // are allowed there.
    const bool zero = odd.find(u'\0') != std::u16string::npos;
    struct Texts {
      std::u16string name, conv, alias, path, expression;
      HRESULT refused;
    } texts[] = {
        {odd, u"c", u"", u"p", u"", ZQ_E_INVALIDITEMNAME},
        {u"n", odd, u"", u"p", u"", ZQ_E_INVALIDITEMNAME},
        {u"n", u"c", odd, u"p", u"", E_INVALIDARG},
        {u"n", u"c", u"", odd, u"", E_INVALIDARG},
        {u"n", u"c", u"", u"p", odd, zero ? E_INVALIDARG : S_OK},
    };
    for (const Texts& t : texts) {
      if (t.refused == S_OK) continue;  // an expression is no name
      SCOPED_TRACE(U8(B(odd)));
      EXPECT_EQ(g->AddItem(B(t.name), B(t.conv), B(t.alias), B(t.path), B(t.expression), 0, 1, 4, 0, -1, 1, item.put()),
                t.refused);
      EXPECT_FALSE(item);
    }
  }
  // None of the refused additions reached the group's list or the control system's item counter.
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetItemNameList), u"");
  EXPECT_EQ(cs_->items, 0);

  // Null alias and expression count as empty.
  ASSERT_EQ(g->AddItem(B(u"A"), B(u"A_c"), nullptr, B(u"PLC1"), nullptr, 0, 3, 2, 0x0F, 7, 2, item.put()), S_OK);
  ASSERT_TRUE(item);
  CBstr record;
  ASSERT_EQ(item->GetItemAttributes(&record), S_OK);
  zq::item_attr::ItemAttributes a;
  ASSERT_EQ(zq::item_attr::from_bstr(record, &a), S_OK);
  EXPECT_EQ(a.item_name, u"A");
  EXPECT_EQ(a.converted_name, u"A_c");
  EXPECT_EQ(a.access_path, u"PLC1");
  EXPECT_EQ(a.data_type, 3);
  EXPECT_EQ(a.data_size, 2);
  EXPECT_EQ(a.data_mask, 0x0Fu);
  EXPECT_EQ(a.tbt_index, 7);
  EXPECT_EQ(a.module_type, 2);

  EXPECT_EQ(Add(g.get(), u"B"), S_OK);  // two empty aliases are fine
  EXPECT_EQ(Add(g.get(), u"C", u"Alias"), S_OK);
  // Same name on another access path is still a duplicate within one group, and so is a reused
  // non-empty alias.
  EXPECT_EQ(Add(g.get(), u"A", u"", u"PLC2"), kDuplicate);
  EXPECT_EQ(Add(g.get(), u"D", u"Alias"), kDuplicate);
  // Three additions succeeded (A, B, C), and each was counted once by both the control system and
  // the server.
  EXPECT_EQ(cs_->items, 3);
  EXPECT_EQ(server_->items, 3);

  ComPtr<IZqTrendItem> found;
  EXPECT_EQ(g->GetItemByAlias(B(u"Alias"), found.put()), S_OK);
  EXPECT_EQ(g->GetItemByName(B(u"a"), found.put()), DISP_E_PARAMNOTFOUND);  // names compare exactly
  EXPECT_FALSE(found);
  EXPECT_EQ(g->GetItemByName(B(u""), found.put()), E_INVALIDARG);
  ASSERT_EQ(g->GetItemByName(B(u"A"), found.put()), S_OK);
  EXPECT_EQ(Identity(found.get()).get(), Identity(item.get()).get());
}

TEST_P(UserGroup, ListsEndEveryEntryWithTheSeparator) {
  ComPtr<IZqTrendUserGroup> g = Group(u"G");
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetItemNameList), u"");
  ASSERT_EQ(Add(g.get(), u"A"), S_OK);
  ASSERT_EQ(Add(g.get(), u"B"), S_OK);
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetItemAliasList), u"");
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetItemNameList), u"A,B,");
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetGroupAndItemNameList), u"G\\A,G\\B,");
  ASSERT_EQ(Add(g.get(), u"C", u"Xc"), S_OK);
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetItemAliasList), u"Xc,");

  cs_->separator = u";;";  // asked each time a list is built
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetItemNameList), u"A;;B;;C;;");
  cs_->offer_separator = false;  // no IZqTrendControlSystem2: ","
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetGroupAndItemNameList), u"G\\A,G\\B,G\\C,");
}

// Each holder counts separately: X in G1, G2 and G3 plus Y in G2 and G1 make 5 additions, although
// X in G1 and G2 is one object. Removing X from G1 and from G2 brings the count to 3.
TEST_P(UserGroup, SharedItemSurvivesOneHolderAndShutsDownWithTheLast) {
  ComPtr<IZqTrendUserGroup> g1 = Group(u"G1"), g2 = Group(u"G2"), g3 = Group(u"G3", 0, 20000);
  ComPtr<IZqTrendItem> a1, a2, a3, b2;
  ASSERT_EQ(Add(g1.get(), u"X", u"", u"PLC1", 0, 1, &a1), S_OK);
  ASSERT_EQ(Add(g2.get(), u"X", u"", u"PLC1", 0, 1, &a2), S_OK);
  EXPECT_EQ(Identity(a1.get()).get(), Identity(a2.get()).get());
  // Another rate or another access path: a separate item.
  ASSERT_EQ(Add(g3.get(), u"X", u"", u"PLC1", 0, 1, &a3), S_OK);
  EXPECT_NE(Identity(a1.get()).get(), Identity(a3.get()).get());
  ASSERT_EQ(Add(g2.get(), u"Y", u"", u"PLC1", 0, 1), S_OK);
  ASSERT_EQ(Add(g1.get(), u"Y", u"", u"PLC2", 0, 1, &b2), S_OK);
  EXPECT_EQ(List(g1.get(), &IZqTrendUserGroup::GetItemNameList), u"X,Y,");
  EXPECT_EQ(List(g2.get(), &IZqTrendUserGroup::GetItemNameList), u"X,Y,");
  EXPECT_EQ(cs_->items, 5);

  ASSERT_EQ(g1->RemoveItem(B(u"X")), S_OK);
  EXPECT_FALSE(cs_->Logged("tbds-remove:G1/X"));  // another group still holds it
  CBstr name;
  ASSERT_EQ(a2->GetItemName(&name), S_OK);
  EXPECT_EQ(S(name), u"X");
  ComPtr<IZqTrendItem> still;
  EXPECT_EQ(g2->GetItemByName(B(u"X"), still.put()), S_OK);

  ASSERT_EQ(g2->RemoveItem(B(u"X")), S_OK);
  EXPECT_TRUE(cs_->Logged("tbds-remove:G2/X"));  // the last holder let go
  // After its last holder let go, the name is gone from G2 and a second removal answers
  // DISP_E_UNKNOWNINTERFACE.
  EXPECT_EQ(g2->RemoveItem(B(u"X")), DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(cs_->items, 3);
  EXPECT_EQ(server_->items, 3);
}

TEST_P(UserGroup, SharingWithAnAliasAndAcrossGroupNamesHoldingTheSeparator) {
  ComPtr<IZqTrendUserGroup> g1 = Group(u"Line,1"), g2 = Group(u"Line,2");
  ComPtr<IZqTrendItem> a1, a2;
  ASSERT_EQ(Add(g1.get(), u"X", u"Speed", u"PLC1", 0, 1, &a1), S_OK);
  ASSERT_EQ(Add(g2.get(), u"X", u"Speed", u"PLC1", 0, 1, &a2), S_OK);
  EXPECT_EQ(Identity(a1.get()).get(), Identity(a2.get()).get());
  EXPECT_EQ(List(g2.get(), &IZqTrendUserGroup::GetItemAliasList), u"Speed,");
  // The first holder's removal keeps the item for the second.
  ASSERT_EQ(g1->RemoveItem(B(u"X")), S_OK);
  CBstr alias;
  ASSERT_EQ(a2->GetItemAlias(&alias), S_OK);
  EXPECT_EQ(S(alias), u"Speed");
  EXPECT_FALSE(cs_->Logged("tbds-remove:Line,1/X"));
  ASSERT_EQ(g2->RemoveItem(B(u"X")), S_OK);
  EXPECT_TRUE(cs_->Logged("tbds-remove:Line,2/X"));

  // Names that begin or end with the separator, or hold it twice, give the
  // list empty pieces: no group is asked for an empty name, and every group
  // can still add and share items.
  ComPtr<IZqTrendUserGroup> g3 = Group(u",Line"), g4 = Group(u"Line,,3,");
  ComPtr<IZqTrendItem> y3, y4;
  ASSERT_EQ(Add(g3.get(), u"Y", u"", u"PLC1", 0, 1, &y3), S_OK);
  ASSERT_EQ(Add(g4.get(), u"Y", u"", u"PLC1", 0, 1, &y4), S_OK);
  EXPECT_EQ(Identity(y3.get()).get(), Identity(y4.get()).get());
  EXPECT_EQ(Add(g1.get(), u"Z"), S_OK);
}

TEST_P(UserGroup, ActivationPlacesItemsAndUndoesAFailure) {
  ComPtr<IZqTrendUserGroup> g = Group(u"G");
  // Added active to an inactive group, A records the flag without being placed.
  ASSERT_EQ(Add(g.get(), u"A", u"", u"PLC1", 1), S_OK);
  EXPECT_FALSE(cs_->Logged("insert-item:A"));  // the group is inactive
  ASSERT_EQ(g->SetActive(1), S_OK);
  EXPECT_TRUE(cs_->Logged("insert-group:G"));
  ASSERT_EQ(Add(g.get(), u"B", u"", u"PLC1", 1), S_OK);
  EXPECT_TRUE(cs_->Logged("insert-item:B"));
  ASSERT_EQ(g->SetActive(0), S_OK);
  EXPECT_TRUE(cs_->Logged("remove-group:G"));

  cs_->log.clear();
  cs_->insert_group_result = ZQ_E_TRENDGROUPFULL;
  // The refused insertion is undone. The group ends inactive, and the log holds exactly the
  // insertion followed by its removal.
  EXPECT_EQ(g->SetActive(1), ZQ_E_TRENDGROUPFULL);
  LONG active = 1;
  g->GetActive(&active);
  EXPECT_EQ(active, 0);
  EXPECT_EQ(cs_->log, (std::vector<std::string>{"insert-group:G", "remove-group:G"}));

  // An item whose placement fails stays in the group, inactive, and the
  // failed call hands out no reference.
  cs_->insert_group_result = S_OK;
  ASSERT_EQ(g->SetActive(1), S_OK);
  cs_->insert_item_result = ZQ_E_TRENDGROUPFULL;
  ComPtr<IZqTrendItem> c;
  // The item stays in the group after the failed placement, but the caller gets no pointer to it;
  // it can still be found by name and is inactive.
  EXPECT_EQ(Add(g.get(), u"C", u"", u"PLC1", 1, 1, &c), ZQ_E_TRENDGROUPFULL);
  EXPECT_FALSE(c);
  ASSERT_EQ(g->GetItemByName(B(u"C"), c.put()), S_OK);
  c->GetActive(&active);
  EXPECT_EQ(active, 0);
}

// A placement refused for a too small rate tells the rate the items need as
// the actual rate, although taking them out again reports the rates of ever
// fewer items; asking for that rate then places them.
TEST_P(UserGroup, RefusedActivationTellsTheRateTheItemsNeed) {
  // Each case gives the result of placing the group, the rates reported while placing and while
  // undoing, and the expected actual rate. In the first case, with 100000 requested, placing
  // reports 120000, 250000 and 380000, and undoing reports 250000, 140000 and 20000. The actual
  // rate ends at 380000, the largest rate reported while placing; the undo rates do not lower it.
  // A refusal for another reason, or a placement whose reports stay below the request, leaves the
  // requested 100000.
  struct Case {
    const char* what;
    HRESULT result;
    std::vector<LONG> placing, undoing;
    LONG actual;
  };
  const Case cases[] = {
      {"one trend group, timed slow",
       ZQ_E_UPDATERATETOOSMALL,
       {120000, 250000, 380000},
       {250000, 140000, 20000},
       380000},
      {"two trend groups, the first the slowest", ZQ_E_UPDATERATETOOSMALL, {300000, 150000}, {200000, 20000}, 300000},
      {"refused for another reason", ZQ_E_TRENDGROUPFULL, {80000}, {20000}, 100000},
      {"placed at the rate asked", S_OK, {80000}, {20000}, 100000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh group per case, named I1 to I4 and requesting 100000.
    ComPtr<IZqTrendUserGroup> g = Group(Num(++n), 0, 100000);
    cs_->insert_group_result = c.result;
    cs_->insert_group_rates = c.placing;
    cs_->remove_group_rates = c.undoing;
    EXPECT_EQ(g->SetActive(1), c.result);
    LONG active = -1, rate = 0;
    ASSERT_EQ(g->GetActive(&active), S_OK);
    EXPECT_EQ(active, c.result == S_OK ? 1 : 0);
    ASSERT_EQ(g->GetActualUpdateRate(&rate), S_OK);
    EXPECT_EQ(rate, c.actual);
    // Only a rate refusal is retried: the group asks for the rate it was told, and placement then
    // succeeds at that rate.
    if (c.result != ZQ_E_UPDATERATETOOSMALL) continue;

    ASSERT_EQ(g->SetRequestedUpdateRate(rate), S_OK);
    cs_->insert_group_result = S_OK;
    cs_->insert_group_rates = {c.actual};
    EXPECT_EQ(g->SetActive(1), S_OK);
    ASSERT_EQ(g->GetActualUpdateRate(&rate), S_OK);
    EXPECT_EQ(rate, c.actual);
  }
}

TEST_P(UserGroup, RemovingAFamilyOneItemRegroupsAnActiveGroup) {
  ComPtr<IZqTrendUserGroup> g = Group(u"G", 1);
  ASSERT_EQ(Add(g.get(), u"A", u"", u"PLC1", 0, 1), S_OK);
  ASSERT_EQ(Add(g.get(), u"B", u"", u"PLC1", 0, 2), S_OK);
  cs_->log.clear();
  // Removing the module-type-2 item leaves the active group in its trend group; removing the
  // module-type-1 item takes the group out and puts it back, still active.
  ASSERT_EQ(g->RemoveItem(B(u"B")), S_OK);
  EXPECT_FALSE(cs_->Logged("remove-group:G"));
  ASSERT_EQ(g->RemoveItem(B(u"A")), S_OK);
  EXPECT_TRUE(cs_->Logged("remove-group:G"));
  EXPECT_TRUE(cs_->Logged("insert-group:G"));
  LONG active = 0;
  g->GetActive(&active);
  EXPECT_EQ(active, 1);
}

TEST_P(UserGroup, RenameFollowsItemsAndRefusesCollisions) {
  ComPtr<IZqTrendUserGroup> g1 = Group(u"G1"), g2 = Group(u"G2");
  ComPtr<IZqTrendItem> a;
  ASSERT_EQ(Add(g1.get(), u"A", u"", u"PLC1", 0, 1, &a), S_OK);
  ASSERT_EQ(Add(g1.get(), u"B"), S_OK);
  ASSERT_EQ(Add(g2.get(), u"A"), S_OK);  // shared with G1

  // A collision renames nothing.
  EXPECT_EQ(g1->RenameItem(Code(), B(u"A"), B(u"PLC1"), 1, B(u"B"), B(u"B_c")), kDuplicate);
  CBstr name;
  ASSERT_EQ(a->GetItemName(&name), S_OK);
  EXPECT_EQ(S(name), u"A");
  name.Empty();
  // Another access path or module type: no match.
  EXPECT_EQ(g1->RenameItem(Code(), B(u"A"), B(u"PLC9"), 1, B(u"C"), B(u"C_c")), ZQ_E_DATANOTFOUND);
  EXPECT_EQ(g1->RenameItem(Code(), B(u"A"), B(u"PLC1"), 2, B(u"C"), B(u"C_c")), ZQ_E_DATANOTFOUND);
  // An empty path and module type 4 are refused as arguments, not as a failed match.
  EXPECT_EQ(g1->RenameItem(Code(), B(u"A"), B(u""), 1, B(u"C"), B(u"C_c")), E_INVALIDARG);
  EXPECT_EQ(g1->RenameItem(Code(), B(u"A"), B(u"PLC1"), 4, B(u"C"), B(u"C_c")), E_INVALIDARG);
  // New names no item could keep.
  EXPECT_EQ(g1->RenameItem(Code(), B(u"A"), B(u"PLC1"), 1, B(std::u16string(u"\0C", 2)), B(u"C_c")),
            ZQ_E_INVALIDITEMNAME);
  EXPECT_EQ(g1->RenameItem(Code(), B(u"A"), B(u"PLC1"), 1, B(u"C"), B(std::u16string{u'C', char16_t(0xD800)})),
            ZQ_E_INVALIDITEMNAME);
  EXPECT_EQ(List(g1.get(), &IZqTrendUserGroup::GetItemNameList), u"A,B,");

  // Renaming in G1 renames the shared item object itself, so its converted name becomes C_c.
  ASSERT_EQ(g1->RenameItem(Code(), B(u"A"), B(u"PLC1"), 1, B(u"C"), B(u"C_c")), S_OK);
  EXPECT_EQ(List(g1.get(), &IZqTrendUserGroup::GetItemNameList), u"C,B,");
  // The second holder of the shared item follows its new name.
  EXPECT_EQ(g2->RenameItem(Code(), B(u"A"), B(u"PLC1"), 1, B(u"C"), B(u"C_c")), S_OK);
  EXPECT_EQ(List(g2.get(), &IZqTrendUserGroup::GetItemNameList), u"C,");
  ComPtr<IZqTrendItem> c;
  ASSERT_EQ(g2->GetItemByName(B(u"C"), c.put()), S_OK);
  EXPECT_EQ(Identity(c.get()).get(), Identity(a.get()).get());
  CBstr converted;
  ASSERT_EQ(a->GetConvertedItemName(&converted), S_OK);
  EXPECT_EQ(S(converted), u"C_c");
}

TEST_P(UserGroup, ChangeAccessPathGroupWise) {
  ComPtr<IZqTrendUserGroup> g = Group(u"G", 1);
  ComPtr<IZqTrendItem> a, b, c;
  ASSERT_EQ(Add(g.get(), u"A", u"", u"PLC1", 1, 1, &a), S_OK);
  ASSERT_EQ(Add(g.get(), u"B", u"", u"PLC1", 0, 1, &b), S_OK);
  ASSERT_EQ(Add(g.get(), u"C", u"", u"PLC2", 0, 1, &c), S_OK);
  // An empty old path is refused. A path no item has answers S_OK and changes nothing.
  EXPECT_EQ(g->ChangeAccessPathGroupWise(B(u""), B(u"X")), E_INVALIDARG);
  EXPECT_EQ(g->ChangeAccessPathGroupWise(B(u"PLC9"), B(u"X")), S_OK);
  cs_->log.clear();
  // A path no item could keep moves no item out of its trend group.
  EXPECT_EQ(g->ChangeAccessPathGroupWise(B(u"PLC1"), B(std::u16string(u"PLC\0", 4))), E_INVALIDARG);
  EXPECT_TRUE(cs_->log.empty());
  ASSERT_EQ(g->ChangeAccessPathGroupWise(B(u"PLC1"), B(u"PLC3")), S_OK);
  // Both PLC1 items move to PLC3, whatever their active state; C on PLC2 is untouched.
  for (auto& [item, want] : {std::pair{a, u"PLC3"}, {b, u"PLC3"}, {c, u"PLC2"}}) {
    CBstr path;
    ASSERT_EQ(item->GetAccessPath(&path), S_OK);
    EXPECT_EQ(S(path), want);
  }
  // The active item left its trend group for the change and came back.
  EXPECT_EQ(cs_->log, (std::vector<std::string>{"remove-item:A", "insert-item:A"}));
  LONG active = 0;
  a->GetActive(&active);
  EXPECT_EQ(active, 1);
}

// Shutdown takes every item out of the TBDS, brings both counters to 0 and deactivates the active
// item. Afterwards the group has no tables, so a new item fails with E_OUTOFMEMORY.
TEST_P(UserGroup, ShutdownReleasesItemsAndTables) {
  ComPtr<IZqTrendUserGroup> g = Group(u"G", 1);
  ComPtr<IZqTrendItem> a;
  ASSERT_EQ(Add(g.get(), u"A", u"", u"PLC1", 1, 2, &a), S_OK);
  ASSERT_EQ(Add(g.get(), u"B", u"", u"PLC1", 0, 2), S_OK);
  ASSERT_EQ(g->Shutdown(), S_OK);
  EXPECT_TRUE(cs_->Logged("tbds-remove:G/A"));
  EXPECT_TRUE(cs_->Logged("tbds-remove:G/B"));
  EXPECT_EQ(cs_->items, 0);
  EXPECT_EQ(server_->items, 0);
  LONG active = 1;
  a->GetActive(&active);
  EXPECT_EQ(active, 0);
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetItemNameList), u"");
  EXPECT_EQ(Add(g.get(), u"C"), E_OUTOFMEMORY);  // tables gone

  // As a service the tables stay, but the group is no longer bound.
  server_->service = 1;
  ComPtr<IZqTrendUserGroup> s = Group(u"S");
  ASSERT_EQ(Add(s.get(), u"A"), S_OK);
  ASSERT_EQ(s->Shutdown(), S_OK);
  const HRESULT hr = Add(s.get(), u"C");
  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(hr, E_OUTOFMEMORY);
}

// The control system refuses to count the item. The item is then taken out of the TBDS again and
// is not listed, and the server's counter is never touched. A later addition of the same name
// succeeds.
TEST_P(UserGroup, FailedCountingUndoesTheItem) {
  ComPtr<IZqTrendUserGroup> g = Group(u"G");
  cs_->increment_items_result = E_FAIL;
  ComPtr<IZqTrendItem> item;
  EXPECT_EQ(Add(g.get(), u"A", u"", u"PLC1", 0, 1, &item), E_FAIL);
  EXPECT_FALSE(item);
  EXPECT_EQ(cs_->items, 0);
  EXPECT_EQ(server_->items, 0);  // never raised, never lowered
  EXPECT_TRUE(cs_->Logged("tbds-remove:G/A"));
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetItemNameList), u"");
  cs_->increment_items_result = S_OK;
  EXPECT_EQ(Add(g.get(), u"A"), S_OK);
}

TEST_P(UserGroup, FailedItemCreationLeavesTheGroupAsBefore) {
  ComPtr<IZqTrendUserGroup> g = Group(u"G");
  ASSERT_EQ(Add(g.get(), u"A"), S_OK);
  // Refused by the item: the half-made item is shut down and released.
  ComPtr<IZqTrendItem> refused;
  // 256 units is one over the item's name limit, so the item itself refuses it while being made.
  EXPECT_EQ(Add(g.get(), std::u16string(256, u'n'), u"", u"PLC1", 0, 1, &refused), ZQ_E_NAMETOOLONG);
  EXPECT_FALSE(refused);
  EXPECT_EQ(
      g->AddItem(B(u"E"), B(u"E"), B(u""), B(u"PLC1"), B(std::u16string(501, u'e')), 0, 1, 4, 0, -1, 1, refused.put()),
      ZQ_E_EXPRESSIONTOOLONG);
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetItemNameList), u"A,");
  EXPECT_EQ(cs_->items, 1);
  EXPECT_EQ(server_->items, 1);
  if (!fake_items()) return;
  EXPECT_EQ(FakeItem::alive, 1);
  // Each step fails a different stage of making the item. After every one, only A remains alive.
  for (const char* step : {"SetItemName", "SetDataType", "SetIZqTrendUserGroup"}) {
    FakeItem::fail_method = step;
    ComPtr<IZqTrendItem> item;
    EXPECT_EQ(Add(g.get(), u"B", u"", u"PLC1", 0, 1, &item), E_FAIL) << step;
    EXPECT_FALSE(item);
    EXPECT_EQ(FakeItem::alive, 1) << step;
  }
  FakeItem::fail_method.clear();
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetItemNameList), u"A,");
  EXPECT_EQ(cs_->items, 1);
  ASSERT_EQ(g->Shutdown(), S_OK);
  EXPECT_EQ(FakeItem::alive, 0);
}

TEST_P(UserGroup, ManyItemsGrowTheTables) {
  ComPtr<IZqTrendUserGroup> g = Group(u"G");
  std::u16string want;
  // 205 items take the tables through two growth steps. The name list keeps insertion order, and
  // the first status field counts 205.
  for (int i = 0; i < 205; ++i) {
    const std::u16string n = Num(i);
    ASSERT_EQ(Add(g.get(), n), S_OK) << i;
    want += n + u",";
  }
  EXPECT_EQ(List(g.get(), &IZqTrendUserGroup::GetItemNameList), want);
  CBstr status;
  ASSERT_EQ(g->GetUserGroupStatus(&status), S_OK);
  int32_t count = 0;
  std::memcpy(&count, status.Str(), 4);
  EXPECT_EQ(count, 205);
  ComPtr<IZqTrendItem> item;
  EXPECT_EQ(g->GetItemByName(B(u"I204"), item.put()), S_OK);
}

TEST_P(UserGroup, DataTableThroughATemporaryFileBasedGroup) {
  ComPtr<IZqTrendUserGroup> g = Group(u"G");
  CBstr text;
  // With no file-based group class registered, creation fails, its answer is passed on, and the
  // text stays null.
  EXPECT_EQ(g->GetMZ9DataTable(&text), REGDB_E_CLASSNOTREG);  // no module for that group yet
  EXPECT_TRUE(text.IsNull());
  EXPECT_EQ(g->GetMZ9DataTable(nullptr), E_INVALIDARG);

  // The cookie goes into cookies_ so that TearDown revokes this class as well.
  cookies_.push_back(RegisterClass<FakeMZ9Group>(CLSID_ZqTrendMZ9Group));
  ASSERT_EQ(g->GetMZ9DataTable(&text), S_OK);
  EXPECT_EQ(S(text), u"O0,I1,S2,B3,T4,C5,R6,N7,F8,");
  // A temporary group answered the table, was shut down once and was released.
  EXPECT_EQ(FakeMZ9Group::shutdowns, 1);
  EXPECT_EQ(FakeMZ9Group::alive, 0);

  FakeMZ9Group::result = ZQ_HR(0x80042502);
  CBstr none;
  // The failure is passed on and no text is handed out, although the fake filled it in; the
  // temporary group is still shut down.
  EXPECT_EQ(g->GetMZ9DataTable(&none), ZQ_HR(0x80042502));
  EXPECT_TRUE(none.IsNull());
  EXPECT_EQ(FakeMZ9Group::shutdowns, 2);
  FakeMZ9Group::result = S_OK;
}

TEST_P(UserGroup, ReadersOnOtherThreadsSeeAConsistentGroup) {
  ComPtr<IZqTrendUserGroup> g = Group(u"G");
  std::atomic<bool> stop{false};
  // The reader ignores every answer. The test only needs the group to survive concurrent reads
  // while it is being changed, and to end with the right count.
  std::thread reader([&] {
    while (!stop.load()) {
      CBstr list, status;
      ComPtr<IZqTrendItem> item;
      LONG active;
      g->GetItemNameList(&list);
      g->GetUserGroupStatus(&status);
      g->GetItemByName(B(u"I5"), item.put());
      g->GetActive(&active);
    }
  });
  for (int i = 0; i < 150; ++i) ASSERT_EQ(Add(g.get(), Num(i)), S_OK);
  for (int i = 0; i < 150; i += 2) ASSERT_EQ(g->RemoveItem(B(Num(i))), S_OK);
  stop = true;
  reader.join();
  CBstr status;
  ASSERT_EQ(g->GetUserGroupStatus(&status), S_OK);
  int32_t count = 0;
  std::memcpy(&count, status.Str(), 4);
  // 150 items added, then the 75 even-numbered ones removed, leaves 75.
  EXPECT_EQ(count, 75);
}

}  // namespace
