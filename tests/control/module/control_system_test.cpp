// The control system module (ZoltraControl) through its interfaces: tables of
// user groups and streaming objects, name rules, configuration values in the
// registry, the status record, TBT index allocation, shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "control/module/child_table.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendControlSystem2.h"
#include "interfaces/classes.h"
#include "platform/files/files.h"
#include "platform/sync/handles.h"
#include "platform/system/dynload.h"
#include "platform/system/registry.h"
#include "platform/text/resources.h"
#include "server/messages/messages.h"
#include "support/cbstr.h"
#include "support/errinfo.h"
#include "support/functions.h"
#include "tests/control/module/cs_test_classes.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace {

using cstest::world;
using zq::ComPtr;

// Result the add calls give when the table already holds a child of that name; both the user-group
// and streaming-object duplicate checks compare against it.
constexpr HRESULT kDuplicate = ZQ_HR(0x800288C6);
// Registry key under HKEY_LOCAL_MACHINE that holds the control system's configuration values.
// SetUp deletes the whole tree, so every test starts with no stored values and sees the defaults.
constexpr char16_t kKey[] = u"Software\\Kemberlin Software\\Duvor Aravor";

// The access code that the internal-use methods require; calls made with any other string, empty
// included, return ZQ_E_INTERNALUSEONLY.
CBstr Code() { return CBstr(kZqAccessCode); }
// A BSTR of `units` zero UTF-16 units, built with FromChars so the zeros count toward its length.
// AddStream uses it for records whose size matters but whose content does not; 2059 units make
// 4118 bytes, which the doubles log as "4118b".
CBstr Record(size_t units) { return CBstr::FromChars(std::u16string(units, u'\0').data(), units); }

// Log entries that start with a prefix.
std::vector<std::string> Calls(const std::string& prefix) {
  std::vector<std::string> out;
  // rfind with position 0 can only match at the start, so this is a starts-with test over every
  // logged call.
  for (const auto& s : world().log)
    if (s.rfind(prefix, 0) == 0) out.push_back(s);
  return out;
}

// Fixture that loads the module and registers in-process class objects for the trend server, user
// group and streaming-object classes. The control system's own object creations then reach the
// test doubles, which append each call to world().log as "<name>.<method> <args>".
class ControlSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings a test before stored, in the same process.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
    // Replaces the shared log and scripted answers so nothing recorded or scripted by an earlier
    // test leaks in.
    world() = cstest::World();
    // Sets the module that resource text is looked up in; the tests that read published error
    // descriptions depend on it.
    zq::set_resource_instance(zq_messages_module());
    std::string why;
    // On failure `why` receives the reason, which the assertion below prints.
    module_ = zqtest::load_and_register("ZoltraControl", &why);
    ASSERT_NE(module_, nullptr) << why;

    // The fixture's own reference to the one trend server; server_ keeps it until TearDown
    // releases it.
    IZqDuvorAravor* server = nullptr;
    ASSERT_EQ(zq::create_instance<cstest::TestServer>(nullptr, IID_IZqDuvorAravor, reinterpret_cast<void**>(&server)),
              S_OK);
    server_ = static_cast<cstest::TestServer*>(server);
    IClassFactory* f = nullptr;
    // The singleton factory hands out this same server for every creation of CLSID_ZqDuvorAravor,
    // so tests can read server_->user_groups to see what the control system told it.
    ASSERT_EQ(zq::create_instance<cstest::SingletonFactory>(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&f),
                                                            static_cast<IUnknown*>(server)),
              S_OK);
    Register(CLSID_ZqDuvorAravor, f);
    // Plain factories for the user-group and streaming doubles: each creation gives a new object,
    // named by its first SetUserGroupName or SetTBDSName call.
    ASSERT_EQ(zq::get_class_factory<cstest::TestUserGroup>(IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    Register(CLSID_ZqTrendUserGroup, f);
    ASSERT_EQ(zq::get_class_factory<cstest::TestStream>(IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    Register(CLSID_ZqTrendTBDataStreaming, f);
  }
  void TearDown() override {
    // Revoke the factories first so no new doubles are made, then drop the server reference, and
    // unload the module last. The test body's ComPtrs are already gone by this point.
    for (DWORD c : cookies_) CoRevokeClassObject(c);
    if (server_) server_->Release();
    if (module_) FreeLibrary(module_);
  }
  // CoRegisterClassObject takes its own reference to the factory, so the caller's reference is
  // released right after; the cookie is kept for revocation in TearDown.
  void Register(REFCLSID clsid, IClassFactory* f) {
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid, f, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    cookies_.push_back(cookie);
    f->Release();
  }

  // A fresh, unnamed control system created through COM. With EXPECT rather than ASSERT, a failed
  // creation returns a null pointer that the caller then uses.
  static ComPtr<IZqTrendControlSystem> Create() {
    ComPtr<IZqTrendControlSystem> cs;
    EXPECT_EQ(CoCreateInstance(CLSID_ZqTrendControlSystem, nullptr, 0x17, IID_IZqTrendControlSystem, cs.put_void()),
              S_OK);
    return cs;
  }
  // A named control system.
  static ComPtr<IZqTrendControlSystem> Named(const char16_t* name = u"Line1") {
    // SetControlSystemName succeeds only once per object (see the naming test), so each call of
    // Named needs its own new object.
    ComPtr<IZqTrendControlSystem> cs = Create();
    EXPECT_EQ(cs->SetControlSystemName(CBstr(name)), S_OK);
    return cs;
  }
  // Adds a user group with type 1, active 1 and a rate of 1,000,000 µs, one second. Rates are in
  // microseconds and must be whole milliseconds of at least 1000 µs. The group pointer is
  // discarded; only the result counts.
  static HRESULT AddGroup(IZqTrendControlSystem* cs, const char16_t* name, INT rate = 1000000, LONG active = 1) {
    ComPtr<IZqTrendUserGroup> ug;
    return cs->AddUserGroup(CBstr(name), active, 1, rate, ug.put());
  }
  // Records passed in order: start event, end event, operation, start action, end action. 2059 and
  // 4 are the smallest accepted sizes, since 2058 and 3 are refused. The log gives the byte sizes
  // 4118b, 4118b, 536b, 8b and 8b.
  static HRESULT AddStream(IZqTrendControlSystem* cs, const char16_t* name, size_t event_units = 2059,
                           size_t action_units = 4) {
    ComPtr<IZqTrendTBDataStreaming> s;
    return cs->AddTBDataStreaming(CBstr(name), 1, Record(event_units), Record(2059), Record(268), Record(action_units),
                                  Record(4), s.put());
  }
  // The name list as UTF-8, with the separator written after every name, the last included; an
  // empty table gives "".
  static std::string List(IZqTrendControlSystem* cs, bool streams = false) {
    CBstr list;
    EXPECT_EQ(streams ? cs->GetTBDataStreamingNameList(&list) : cs->GetUserGroupNameList(&list), S_OK);
    return list.ToUtf8();
  }

  // Handle from load_and_register, freed in TearDown.
  HMODULE module_ = nullptr;
  // Raw pointer that owns one reference, taken in SetUp.
  cstest::TestServer* server_ = nullptr;
  // One cookie per Register call, each revoked in TearDown.
  std::vector<DWORD> cookies_;
};

// ---------------------------------------------------------------------------
// configuration values

DWORD RegDword(const char16_t* value) {
  // Two sentinels tell failures apart from stored values: 0xFFFFFFFF when the key cannot be
  // opened, 0xFFFFFFFE when the value is missing or not a REG_DWORD. A failed query leaves type at
  // 0, which gives the second sentinel.
  HKEY k = nullptr;
  DWORD v = 0xFFFFFFFF, size = sizeof v, type = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k) != 0) return v;
  RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(k);
  return type == REG_DWORD ? v : 0xFFFFFFFE;
}

// A void helper, so its ASSERTs may return; a failed assertion ends only this helper, and the
// calling test goes on with the registry unchanged.
void SetReg(const char16_t* value, DWORD type, const void* data, DWORD size) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  ASSERT_EQ(RegSetValueExW(k, value, 0, type, static_cast<const BYTE*>(data), size), 0);
  RegCloseKey(k);
}

// SetUp deleted the key, so the getters give the defaults and creating the object writes them
// back. Minutes and percent are stored as DWORDs and the folder as REG_SZ.
TEST_F(ControlSystem, MissingRegistryValuesAreWrittenBackWithTheirDefaults) {
  ComPtr<IZqTrendControlSystem> cs = Create();
  INT minutes = 0;
  FLOAT mark = 0;
  CBstr folder;
  ASSERT_EQ(cs->GetTBTKeepMinutes(&minutes), S_OK);
  ASSERT_EQ(cs->GetTBTPersistenceMark(&mark), S_OK);
  ASSERT_EQ(cs->GetFolderName(&folder), S_OK);
  EXPECT_EQ(minutes, 30);
  EXPECT_EQ(mark, 0.5f);
  EXPECT_EQ(folder.ToUtf8(), "C:\\ZqTrendData");

  // The mark is stored as a whole percent: 0.5 is written as 50.
  EXPECT_EQ(RegDword(u"TBTSizeByMin"), 30u);
  EXPECT_EQ(RegDword(u"TBTPersistence"), 50u);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k), 0);
  // 64 units are enough for the default folder and its terminator; size is given in bytes, as the
  // registry API expects.
  char16_t path[64] = {};
  DWORD size = sizeof path, type = 0;
  ASSERT_EQ(RegQueryValueExW(k, u"Path", nullptr, &type, reinterpret_cast<BYTE*>(path), &size), 0);
  RegCloseKey(k);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(std::u16string(path), u"C:\\ZqTrendData");
}

// Stored values are read at creation: 45 minutes, and 25 percent, which becomes the mark 0.25.
TEST_F(ControlSystem, StoredRegistryValuesAreUsedAndKeepMinutesBelowOneRefused) {
  const DWORD minutes = 45, percent = 25;
  const char16_t path[] = u"D:\\Plant\\Trends";
  SetReg(u"TBTSizeByMin", REG_DWORD, &minutes, sizeof minutes);
  SetReg(u"TBTPersistence", REG_DWORD, &percent, sizeof percent);
  // sizeof of the array includes the terminating zero unit, as REG_SZ data should.
  SetReg(u"Path", REG_SZ, path, sizeof path);
  {
    ComPtr<IZqTrendControlSystem> cs = Create();
    INT m = 0;
    FLOAT mark = 0;
    CBstr folder;
    cs->GetTBTKeepMinutes(&m);
    cs->GetTBTPersistenceMark(&mark);
    cs->GetFolderName(&folder);
    EXPECT_EQ(m, 45);
    EXPECT_EQ(mark, 0.25f);
    EXPECT_EQ(folder.ToUtf8(), "D:\\Plant\\Trends");
  }
  // Zero stored minutes is below one, so a new object ignores it and uses 30. The setter also
  // refuses 0 and keeps the value in force, while 1 is the smallest value it accepts.
  const DWORD zero = 0;
  SetReg(u"TBTSizeByMin", REG_DWORD, &zero, sizeof zero);
  ComPtr<IZqTrendControlSystem> cs = Create();
  INT m = 0;
  cs->GetTBTKeepMinutes(&m);
  EXPECT_EQ(m, 30);
  EXPECT_EQ(cs->SetTBTKeepMinutes(0), E_INVALIDARG);
  cs->GetTBTKeepMinutes(&m);
  EXPECT_EQ(m, 30);
  EXPECT_EQ(cs->SetTBTKeepMinutes(1), S_OK);
}

// Keep minutes and persistence marks that the start would refuse, or that no
// ring could use, are refused where they enter, with the start's codes; the
// values in force stay.
TEST_F(ControlSystem, KeepMinutesAndPersistenceMarkAreRefusedWhereTheyEnter) {
  // A named object, so ring sizes can be checked against the rates in use.
  ComPtr<IZqTrendControlSystem> cs = Named();
  // INT_MAX minutes is refused even with no rate in use, while 100000 still passes.
  EXPECT_EQ(cs->SetTBTKeepMinutes(2147483647), ZQ_E_FILESIZELIMIT);
  EXPECT_EQ(cs->SetTBTKeepMinutes(100000), S_OK);
  // A rate in use whose ring could not hold them.
  INT index = -1;
  // Checking out an index at 1000 µs puts that rate in use. At one sample per millisecond, 100000
  // minutes would be 6,000,000,000 samples, which the ring at that rate cannot hold, so the same
  // value is now refused.
  ASSERT_EQ(cs->CheckOutTheNextTBTIndex(Code(), 1000, &index), S_OK);
  EXPECT_EQ(cs->SetTBTKeepMinutes(100000), ZQ_E_FILESIZELIMIT);
  EXPECT_EQ(cs->SetTBTKeepMinutes(30), S_OK);
  INT minutes = 0;
  cs->GetTBTKeepMinutes(&minutes);
  EXPECT_EQ(minutes, 30);

  // Marks must lie in [0, 1]; NaN, infinity and values just outside either end are refused.
  for (float bad :
       {-1.5f, -0.01f, 1.01f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    EXPECT_EQ(cs->SetTBTPersistenceMark(bad), E_INVALIDARG) << bad;
  FLOAT mark = 0;
  cs->GetTBTPersistenceMark(&mark);
  // After every refusal the default 0.5 is still in force.
  EXPECT_EQ(mark, 0.5f);
  for (float good : {0.0f, 1.0f, 0.25f}) EXPECT_EQ(cs->SetTBTPersistenceMark(good), S_OK) << good;

  // Stored values that the setters refuse are not used.
  const DWORD huge = 2147483647, percent = 150;
  SetReg(u"TBTSizeByMin", REG_DWORD, &huge, sizeof huge);
  SetReg(u"TBTPersistence", REG_DWORD, &percent, sizeof percent);
  ComPtr<IZqTrendControlSystem> fresh = Create();
  fresh->GetTBTKeepMinutes(&minutes);
  fresh->GetTBTPersistenceMark(&mark);
  EXPECT_EQ(minutes, 30);
  EXPECT_EQ(mark, 0.5f);
}

// The data folder holds the configuration file "<folder>\<name>.CSC": a
// folder whose path would not fit MAX_PATH with the longest name, or that
// holds characters no file name can, is refused where it enters (never by
// the next save), and the folder in force stays.
TEST_F(ControlSystem, DataFolderIsRefusedWhereItEntersWhenNoFileCouldBeMadeInIt) {
  ComPtr<IZqTrendControlSystem> cs = Named();
  // The Win32 "filename too long" code as an HRESULT, the result the setter gives for folders that
  // are too long.
  const HRESULT kTooLong = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  // Reads the folder in force as a plain string, so embedded characters can be compared exactly.
  auto folder = [&] {
    CBstr f;
    EXPECT_EQ(cs->GetFolderName(&f), S_OK);
    return std::u16string(f.View());
  };
  // The largest accepted folder: "C:\" (3 units) plus 171 gives 174 units.
  const std::u16string at_bound = u"C:\\" + std::u16string(171, u'f');
  // Worked bound: MAX_PATH 260 − 1 terminator − 1 "\" − 80 for the longest name − 4 for ".CSC" =
  // 174. One more unit is refused.
  ASSERT_EQ(at_bound.size(), 174u);  // 260 - terminator - "\" - 80 - ".CSC"
  // Each case gives the folder to offer and the result SetFolderName must return for it.
  struct Case {
    const char* what;
    std::u16string folder;
    HRESULT result;
  } cases[] = {
      {"at the bound", at_bound, S_OK},
      {"one past the bound", at_bound + u"f", kTooLong},
      {"100,000 units", u"C:\\" + std::u16string(99997, u'f'), kTooLong},
      {"zero unit first", std::u16string(u"\0C:\\T", 5), E_INVALIDARG},
      {"zero unit inside", std::u16string(u"C:\\T\0x", 6), E_INVALIDARG},
      {"tab", u"C:\\T\tx", E_INVALIDARG},
      {"C1 control", std::u16string{u'C', u':', u'\\', char16_t(0x90)}, E_INVALIDARG},
      {"lone high surrogate", std::u16string{u'C', u':', u'\\', char16_t(0xD83D)}, E_INVALIDARG},
      {"lone low surrogate", std::u16string{u'C', u':', u'\\', char16_t(0xDE00), u'x'}, E_INVALIDARG},
      {"letters beyond ASCII and a pair", u"C:\\Tr\u00E9nds \u6F22\\\U0001F600", S_OK},
      {"a Linux path", u"/tmp/zq trends", S_OK},
  };
  // Tracks the expected folder: it changes only on accepted cases, so after each refused case the
  // previously accepted folder must still be in force.
  std::u16string in_force = folder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // FromChars passes the exact length, so embedded zero units reach the setter instead of ending
    // the string.
    EXPECT_EQ(cs->SetFolderName(CBstr::FromChars(c.folder.data(), c.folder.size())), c.result);
    if (c.result == S_OK) in_force = c.folder;
    EXPECT_EQ(folder(), in_force);
  }
  // An empty folder is refused as an invalid argument, not as too long.
  EXPECT_EQ(cs->SetFolderName(CBstr(u"")), E_INVALIDARG);
  // 203 units, well past the 174 bound. The refusal also publishes error info, whose description
  // is the system text for the Win32 code, with CR LF at the end.
  EXPECT_EQ(cs->SetFolderName(CBstr((u"C:\\" + std::u16string(200, u'f')).c_str())), kTooLong);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  CBstr text;
  info->GetDescription(&text);
  EXPECT_EQ(text.ToUtf8(), "The filename or extension is too long.\r\n");
  EXPECT_EQ(folder(), in_force);

  // A stored folder that SetFolderName would refuse is not used either.
  for (const std::u16string& stored : {u"C:\\" + std::u16string(180, u'r'), std::u16string(u"C:\\R\x1Bx")}) {
    // The size is in bytes, terminator included: (units + 1) × 2. The first stored value is 183
    // units, over the bound; the second holds an ESC control character.
    SetReg(u"Path", REG_SZ, stored.c_str(), DWORD((stored.size() + 1) * 2));
    CBstr f;
    // Each new object reads the stored folder, refuses it, and falls back to the default.
    ASSERT_EQ(Create()->GetFolderName(&f), S_OK);
    EXPECT_EQ(f.ToUtf8(), "C:\\ZqTrendData");
  }
}

// The threshold is keep minutes × 60,000 × mark, compared with the argument: 30 × 60000 × 0.5 =
// 900000 gives S_OK, just below gives S_FALSE. With the mark at 0.25, the threshold becomes
// 450000.
TEST_F(ControlSystem, PersistenceMarkOfHalfAndThirtyMinutes) {
  ComPtr<IZqTrendControlSystem> cs = Create();
  EXPECT_EQ(cs->OverPersistenceMark(899999.0), S_FALSE);
  EXPECT_EQ(cs->OverPersistenceMark(900000.0), S_OK);
  EXPECT_EQ(cs->SetTBTPersistenceMark(0.25f), S_OK);
  EXPECT_EQ(cs->OverPersistenceMark(450000.0), S_OK);
}

// ---------------------------------------------------------------------------
// naming

TEST_F(ControlSystem, NameIsSetOnceWithinEightyCharactersAndNeverHoldsPathParts) {
  // A new object has no name yet, and its getter says so with ZQ_E_NONAME.
  ComPtr<IZqTrendControlSystem> cs = Create();
  CBstr name;
  EXPECT_EQ(cs->GetControlSystemName(&name), ZQ_E_NONAME);
  // 81 units, one over the limit.
  EXPECT_EQ(cs->SetControlSystemName(CBstr(std::u16string(81, u'a').c_str())), ZQ_E_NAMETOOLONG);
  // Path separators, and ".." anywhere in the name, are refused, since the name becomes part of
  // file names.
  for (const char16_t* bad : {u"a/b", u"a\\b", u"..", u"x..y"})
    EXPECT_EQ(cs->SetControlSystemName(CBstr(bad)), E_INVALIDARG) << cstest::U8(CBstr(bad));
  // Terminal controls, and lone surrogates that would give two names one file.
  for (const std::u16string& bad : {std::u16string(u"Line\x1B[2J"), std::u16string{u'L', char16_t(0x9B), u'J'},
                                    std::u16string{u'L', char16_t(0xD800)}, std::u16string{u'L', char16_t(0xDC00)}})
    EXPECT_EQ(cs->SetControlSystemName(CBstr::FromChars(bad.data(), UINT(bad.size()))), E_INVALIDARG);
  // An empty name is refused too, and every refusal leaves the object unnamed.
  EXPECT_EQ(cs->SetControlSystemName(CBstr(u"")), E_INVALIDARG);
  EXPECT_EQ(cs->GetControlSystemName(&name), ZQ_E_NONAME);

  const std::u16string eighty(80, u'b');
  // Exactly 80 units is accepted. After that any second name is refused, and the first stays.
  EXPECT_EQ(cs->SetControlSystemName(CBstr(eighty.c_str())), S_OK);
  EXPECT_EQ(cs->SetControlSystemName(CBstr(u"Other")), ZQ_E_NAMEALREADYSET);
  ASSERT_EQ(cs->GetControlSystemName(&name), S_OK);
  EXPECT_EQ(name.View(), eighty);
  // A named object reports trending state 1.
  INT state = 0;
  cs->GetTrendingState(&state);
  EXPECT_EQ(state, 1);
}

// ---------------------------------------------------------------------------
// user groups

TEST_F(ControlSystem, UserGroupIsConfiguredStoredCountedAndActivatedInOrder) {
  // Type 2 and a rate of 250000 µs. The logged order shows the setup sequence: type and rate come
  // before the name (logged as "?" while unnamed), then the name and the link back with the code,
  // then the server count, and activation last.
  ComPtr<IZqTrendControlSystem> cs = Named();
  ComPtr<IZqTrendUserGroup> ug;
  ASSERT_EQ(cs->AddUserGroup(CBstr(u"Fast"), 1, 2, 250000, ug.put()), S_OK);
  ASSERT_TRUE(ug);
  EXPECT_EQ(world().log,
            (std::vector<std::string>{"?.SetUserGroupType 2", "?.SetRequestedUpdateRate 250000",
                                      "Fast.SetUserGroupName Fast", "Fast.SetIZqTrendControlSystem code Line1",
                                      "server.IncrementUserGroups code", "Fast.SetActive 1"}));
  EXPECT_EQ(server_->user_groups, 1);

  ComPtr<IZqTrendUserGroup> found;
  ASSERT_EQ(cs->GetUserGroupByName(CBstr(u"Fast"), found.put()), S_OK);
  EXPECT_EQ(found.get(), ug.get());
  // Lookup is ordinal and case-sensitive. A miss returns DISP_E_PARAMNOTFOUND and leaves the out
  // pointer null.
  EXPECT_EQ(cs->GetUserGroupByName(CBstr(u"fast"), found.put()), DISP_E_PARAMNOTFOUND);
  EXPECT_FALSE(found);

  // The activation result is the result; the group stays.
  world().answers["Slow.SetActive"] = ZQ_E_UPDATERATETOOSMALL;
  ComPtr<IZqTrendUserGroup> slow;
  // A failed activation becomes the call's result, but the group is still returned, kept in the
  // table and counted.
  EXPECT_EQ(cs->AddUserGroup(CBstr(u"Slow"), 1, 1, 1000000, slow.put()), ZQ_E_UPDATERATETOOSMALL);
  EXPECT_TRUE(slow);
  EXPECT_EQ(List(cs.get()), "Fast,Slow,");
}

// Starts from a table holding just "A" and an empty log.
TEST_F(ControlSystem, DuplicateFailedAndRefusedUserGroupsLeaveNothingBehind) {
  ComPtr<IZqTrendControlSystem> cs = Named();
  ASSERT_EQ(AddGroup(cs.get(), u"A"), S_OK);
  world().log.clear();

  ComPtr<IZqTrendUserGroup> ug;
  // The duplicate check runs before any object is made: the log stays empty and the out pointer
  // stays null.
  EXPECT_EQ(cs->AddUserGroup(CBstr(u"A"), 1, 1, 1000000, ug.put()), kDuplicate);
  EXPECT_FALSE(ug);
  EXPECT_TRUE(world().log.empty());  // nothing created

  // A failing configuration step makes the half-made group shut down; it is not stored, not
  // counted and not returned.
  world().answers["Bad.SetUserGroupName"] = E_FAIL;
  EXPECT_EQ(cs->AddUserGroup(CBstr(u"Bad"), 1, 1, 1000000, ug.put()), E_FAIL);
  EXPECT_FALSE(ug);
  EXPECT_EQ(Calls("Bad."), (std::vector<std::string>{"Bad.SetUserGroupName Bad", "Bad.Shutdown"}));

  // Rates below 1000 us or not whole milliseconds are refused where they enter.
  for (INT rate : {0, -1000, 999, 1500, 1000001}) {
    EXPECT_EQ(cs->AddUserGroup(CBstr(u"R"), 1, 1, rate, ug.put()), E_INVALIDARG) << rate;
    EXPECT_FALSE(ug);
  }
  EXPECT_EQ(cs->AddUserGroup(CBstr(u""), 1, 1, 1000000, ug.put()), E_INVALIDARG);
  // A null out pointer is refused even when the name and rate are good.
  EXPECT_EQ(cs->AddUserGroup(CBstr(u"X"), 1, 1, 1000000, nullptr), E_INVALIDARG);
  EXPECT_EQ(List(cs.get()), "A,");
  // Only "A" was ever counted by the server.
  EXPECT_EQ(server_->user_groups, 1);
}

// Removal shuts the group down before telling the server. A name not in the table is S_OK with no
// calls, so the count stays at 2.
TEST_F(ControlSystem, RemovingAUserGroupShutsItDownAndTellsTheServer) {
  ComPtr<IZqTrendControlSystem> cs = Named();
  for (const char16_t* n : {u"A", u"B", u"C"}) ASSERT_EQ(AddGroup(cs.get(), n), S_OK);
  world().log.clear();
  EXPECT_EQ(cs->RemoveUserGroup(CBstr(u"B")), S_OK);
  EXPECT_EQ(world().log, (std::vector<std::string>{"B.Shutdown", "server.DecrementUserGroups code"}));
  EXPECT_EQ(List(cs.get()), "A,C,");
  EXPECT_EQ(cs->RemoveUserGroup(CBstr(u"B")), S_OK);  // not there: nothing to do
  EXPECT_EQ(server_->user_groups, 2);
}

// Default separator is ",", written after every name.
TEST_F(ControlSystem, NameListsEndEveryNameWithTheSeparator) {
  ComPtr<IZqTrendControlSystem> cs = Named();
  EXPECT_EQ(List(cs.get()), "");
  ASSERT_EQ(AddGroup(cs.get(), u"A"), S_OK);
  ASSERT_EQ(AddGroup(cs.get(), u"B"), S_OK);
  ComPtr<IZqTrendControlSystem2> cs2;
  ASSERT_EQ(cs.as(cs2), S_OK);
  ASSERT_EQ(cs2->SetNameSeparator(CBstr(u";")), S_OK);
  EXPECT_EQ(List(cs.get()), "A;B;");
  // An empty separator is accepted but reads back as "?", which the list then uses.
  ASSERT_EQ(cs2->SetNameSeparator(CBstr(u"")), S_OK);
  CBstr sep;
  ASSERT_EQ(cs2->GetNameSeparator(&sep), S_OK);
  EXPECT_EQ(sep.ToUtf8(), "?");
  EXPECT_EQ(List(cs.get()), "A?B?");
  // A null out pointer is refused.
  EXPECT_EQ(cs2->GetNameSeparator(nullptr), E_INVALIDARG);
}

// The drive type defaults to 1 and can change only while no user groups exist; after that it is
// refused and keeps its value.
TEST_F(ControlSystem, DriveTypeIsRefusedOnceUserGroupsExist) {
  ComPtr<IZqTrendControlSystem> cs = Named();
  LONG flag = 0;
  cs->GetDriveType(&flag);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(cs->SetDriveType(0), S_OK);
  ASSERT_EQ(AddGroup(cs.get(), u"A"), S_OK);
  EXPECT_EQ(cs->SetDriveType(1), ZQ_E_ALREADYCONFIGURED);
  cs->GetDriveType(&flag);
  EXPECT_EQ(flag, 0);
}

// ---------------------------------------------------------------------------
// streaming objects

TEST_F(ControlSystem, StreamingObjectIsConfiguredWithItsRecordsAndStored) {
  // A streaming object gets its name, the link with the code, the five records and state 1, in
  // that order; unlike a user group, the server's count is not touched.
  ComPtr<IZqTrendControlSystem> cs = Named();
  ASSERT_EQ(AddStream(cs.get(), u"S1"), S_OK);
  EXPECT_EQ(world().log, (std::vector<std::string>{"S1.SetTBDSName S1", "S1.SetIZqTrendControlSystem code Line1",
                                                   "S1.SetTBDSStartEvent 4118b", "S1.SetTBDSEndEvent 4118b",
                                                   "S1.SetTBDSOperation 536b", "S1.SetTBDSStartEventAction 8b",
                                                   "S1.SetTBDSEndEventAction 8b", "S1.SetTBDSState 1"}));
  EXPECT_EQ(server_->user_groups, 0);  // the trend server is not told

  ComPtr<IZqTrendTBDataStreaming> s;
  EXPECT_EQ(cs->GetTBDataStreamingByName(CBstr(u"S1"), s.put()), S_OK);
  EXPECT_TRUE(s);
  // Same duplicate result as for user groups.
  EXPECT_EQ(AddStream(cs.get(), u"S1"), kDuplicate);

  // Short records, names that would leave the data folder, failed steps.
  EXPECT_EQ(AddStream(cs.get(), u"S2", 2058), E_INVALIDARG);
  EXPECT_EQ(AddStream(cs.get(), u"S2", 2059, 3), E_INVALIDARG);
  EXPECT_EQ(AddStream(cs.get(), u"..\\S2"), E_INVALIDARG);
  EXPECT_EQ(AddStream(cs.get(), u"a/b"), E_INVALIDARG);
  // A failing step ends with the object being shut down, and it is not stored, so the list holds
  // only S1.
  world().answers["S3.SetTBDSOperation"] = E_INVALIDARG;
  world().log.clear();
  EXPECT_EQ(AddStream(cs.get(), u"S3"), E_INVALIDARG);
  EXPECT_EQ(world().log.back(), "S3.Shutdown");
  EXPECT_EQ(List(cs.get(), true), "S1,");

  world().log.clear();
  // Removing a streaming object shuts it down; there is no server call.
  EXPECT_EQ(cs->RemoveTBDataStreaming(CBstr(u"S1")), S_OK);
  EXPECT_EQ(world().log, (std::vector<std::string>{"S1.Shutdown"}));
  EXPECT_EQ(List(cs.get(), true), "");
}

// Two objects, so removal has to reach both.
TEST_F(ControlSystem, StreamedItemRemovalGoesToEveryStreamingObject) {
  ComPtr<IZqTrendControlSystem> cs = Named();
  ASSERT_EQ(AddStream(cs.get(), u"S1"), S_OK);
  ASSERT_EQ(AddStream(cs.get(), u"S2"), S_OK);
  world().answers["S1.RemoveItem"] = E_FAIL;  // ignored
  world().log.clear();
  // An empty path and the item are joined as "\Item". Every streaming object is asked, and S1's
  // failure does not change the result.
  EXPECT_EQ(cs->RemoveTBDSItem(CBstr(u""), CBstr(u"Item")), S_OK);
  EXPECT_EQ(world().log, (std::vector<std::string>{"S1.RemoveItem \\Item", "S2.RemoveItem \\Item"}));
  // An empty item name is refused.
  EXPECT_EQ(cs->RemoveTBDSItem(CBstr(u""), CBstr(u"")), E_INVALIDARG);

  // Stopping one of two streaming objects stops it directly.
  world().log.clear();
  // StopTBDS goes only to the named object; an unknown name gives DISP_E_PARAMNOTFOUND.
  EXPECT_EQ(cs->StopTBDS(CBstr(u"S2")), S_OK);
  EXPECT_EQ(world().log, (std::vector<std::string>{"S2.StopTBDS"}));
  EXPECT_EQ(cs->StopTBDS(CBstr(u"S9")), DISP_E_PARAMNOTFOUND);
}

// ---------------------------------------------------------------------------
// renaming

TEST_F(ControlSystem, RenameItemFansOutUntilAUserGroupHoldsTheItem) {
  // Renames item "Old" under "Path" to "New"/"NEW" with the given type. Types 0 and 4 are refused,
  // while 1 and 2 are accepted.
  ComPtr<IZqTrendControlSystem> cs = Named();
  auto rename = [&](INT type) {
    return cs->RenameItem(CBstr(u"Old"), CBstr(u"Path"), type, CBstr(u"New"), CBstr(u"NEW"));
  };
  // With no user groups there is nobody to hold the item.
  EXPECT_EQ(rename(1), ZQ_E_DATANOTFOUND);  // no user group
  EXPECT_EQ(rename(0), E_INVALIDARG);
  EXPECT_EQ(rename(4), E_INVALIDARG);

  ASSERT_EQ(AddGroup(cs.get(), u"A"), S_OK);
  ASSERT_EQ(AddGroup(cs.get(), u"B"), S_OK);
  ASSERT_EQ(AddStream(cs.get(), u"S"), S_OK);
  // Both groups are scripted to report that they do not hold the item.
  world().answers["A.RenameItem"] = ZQ_E_DATANOTFOUND;
  world().answers["B.RenameItem"] = ZQ_E_DATANOTFOUND;
  world().log.clear();
  // New names that no item could keep are refused before anyone is asked.
  const std::u16string lone{u'N', char16_t(0xD800)};
  // A leading zero unit in the new name.
  EXPECT_EQ(cs->RenameItem(CBstr(u"Old"), CBstr(u"Path"), 1, CBstr::FromChars(u"\0N", 2), CBstr(u"NEW")),
            ZQ_E_INVALIDITEMNAME);
  // The second new name, two units ending in a lone high surrogate.
  EXPECT_EQ(cs->RenameItem(CBstr(u"Old"), CBstr(u"Path"), 1, CBstr(u"New"), CBstr::FromChars(lone.data(), 2)),
            ZQ_E_INVALIDITEMNAME);
  // 256 units is too long for an item name.
  EXPECT_EQ(cs->RenameItem(CBstr(u"Old"), CBstr(u"Path"), 1, CBstr(std::u16string(256, u'n').c_str()), CBstr(u"NEW")),
            ZQ_E_NAMETOOLONG);
  // All three refusals came before any child was called.
  EXPECT_TRUE(world().log.empty());
  // When every group reports not found, that is the result, and no streaming object is asked.
  EXPECT_EQ(rename(2), ZQ_E_DATANOTFOUND);
  EXPECT_TRUE(Calls("S.").empty());  // streaming objects only after a user group renamed it

  // Once A renames the item, every group is still asked, then each streaming object. S's not-found
  // does not change the S_OK.
  world().answers["A.RenameItem"] = S_OK;
  world().answers["S.RenameItem"] = ZQ_E_DATANOTFOUND;  // not streamed: keeps the result
  world().log.clear();
  EXPECT_EQ(rename(2), S_OK);
  EXPECT_EQ(world().log, (std::vector<std::string>{"A.RenameItem code Old>New", "B.RenameItem code Old>New",
                                                   "S.RenameItem code Old>New"}));
}

// ---------------------------------------------------------------------------
// status, indexes, internal calls

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Two groups, one stream, three increments less one decrement, plus a refused increment with a
// wrong code that is not counted.
TEST_F(ControlSystem, StatusRecordHoldsTheCountsValuesAndFlags) {
  ComPtr<IZqTrendControlSystem> cs = Named();
  ASSERT_EQ(AddGroup(cs.get(), u"A"), S_OK);
  ASSERT_EQ(AddGroup(cs.get(), u"B"), S_OK);
  ASSERT_EQ(AddStream(cs.get(), u"S"), S_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cs->IncrementItems(Code()), S_OK);
  ASSERT_EQ(cs->DecrementItems(Code()), S_OK);
  EXPECT_EQ(cs->IncrementItems(CBstr(u"guess")), ZQ_E_INTERNALUSEONLY);
  ASSERT_EQ(cs->SetTBTKeepMinutes(12), S_OK);
  ASSERT_EQ(cs->SetTBTPersistenceMark(0.75f), S_OK);

  CBstr status;
  ASSERT_EQ(cs->GetControlSystemStatus(&status), S_OK);
  // SysStringLen counts UTF-16 units: 14 units are 28 bytes, seven little-endian 32-bit fields at
  // offsets 0 to 24.
  ASSERT_EQ(SysStringLen(status), 14u);
  const auto* b = reinterpret_cast<const uint8_t*>(status.Str());
  EXPECT_EQ(Le32(b + 0), 2u);   // user groups
  EXPECT_EQ(Le32(b + 4), 2u);   // items
  EXPECT_EQ(Le32(b + 8), 1u);   // streaming objects
  EXPECT_EQ(Le32(b + 12), 0u);  // event-based streams
  // Keep minutes, as set above.
  EXPECT_EQ(Le32(b + 16), 12u);
  float mark = 0;
  // The mark is stored as float bits; memcpy moves them into a float without breaking aliasing
  // rules.
  const uint32_t bits = Le32(b + 20);
  std::memcpy(&mark, &bits, 4);
  EXPECT_EQ(mark, 0.75f);
  EXPECT_EQ(Le32(b + 24), 1u);  // named
}

// A wrong code is refused before the out value is written, so it stays −1.
TEST_F(ControlSystem, TbtIndexesAreCheckedOutAndInWithTheAccessCode) {
  ComPtr<IZqTrendControlSystem> cs = Named();
  INT index = -1;
  EXPECT_EQ(cs->CheckOutTheNextTBTIndex(CBstr(u"guess"), 1000000, &index), ZQ_E_INTERNALUSEONLY);
  EXPECT_EQ(index, -1);
  // Indexes for one rate start at 0 and rise by one.
  for (INT want : {0, 1, 2}) {
    index = -1;
    ASSERT_EQ(cs->CheckOutTheNextTBTIndex(Code(), 1000000, &index), S_OK);
    EXPECT_EQ(index, want);
  }
  EXPECT_EQ(cs->CheckInTheNextTBTIndex(CBstr(u""), 1000000, 1), ZQ_E_INTERNALUSEONLY);
  // Checking index 1 back in frees it, and the next check-out returns it as the lowest free index.
  ASSERT_EQ(cs->CheckInTheNextTBTIndex(Code(), 1000000, 1), S_OK);
  index = -1;
  ASSERT_EQ(cs->CheckOutTheNextTBTIndex(Code(), 1000000, &index), S_OK);
  EXPECT_EQ(index, 1);  // the lowest free index
  // A non-negative value passed in is kept and returned as it is, here at a new rate of 2000 µs.
  index = 500;
  ASSERT_EQ(cs->CheckOutTheNextTBTIndex(Code(), 2000, &index), S_OK);  // a reloaded index
  EXPECT_EQ(index, 500);

  // Checking in at a rate never checked out fails.
  EXPECT_EQ(cs->CheckInTheNextTBTIndex(Code(), 5000, 0), E_FAIL);  // no such rate
  // The same rate rules as for user groups.
  for (LONG rate : {999, 1500, 0}) {
    index = -1;
    EXPECT_EQ(cs->CheckOutTheNextTBTIndex(Code(), rate, &index), E_INVALIDARG) << rate;
  }
  // A null index pointer is refused.
  EXPECT_EQ(cs->CheckOutTheNextTBTIndex(Code(), 1000000, nullptr), E_INVALIDARG);
}

// The refusal publishes error info with a description and help context 304, which CErrInfo reads
// back.
TEST_F(ControlSystem, WrongAccessCodePublishesTheTranslatedError) {
  ComPtr<IZqTrendControlSystem> cs = Named();
  EXPECT_EQ(cs->InsertActiveUserGroupIntoTrendGroup(CBstr(u"x"), CBstr(u"A")), ZQ_E_INTERNALUSEONLY);
  CErrInfo info;
  ASSERT_EQ(info.GetErrorInfo(), S_OK);
  EXPECT_EQ(info.Description().ToUtf8(), "This interface is for internal use only.");
  EXPECT_EQ(info.HelpContext(), 304u);

  // With the code the placement calls go on to their own checks.
  EXPECT_EQ(cs->InsertActiveUserGroupIntoTrendGroup(Code(), CBstr(u"A")), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(cs->RemoveInactiveUserGroupFromTrendGroup(Code(), CBstr(u"A")), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(cs->InsertActiveItemIntoTrendGroup(Code(), CBstr(u"I"), nullptr), E_INVALIDARG);
  EXPECT_EQ(cs->RemoveInactiveItemFromTrendGroup(Code(), CBstr(u"I"), 1, nullptr), E_INVALIDARG);
  // The code is checked first, so a wrong code wins over the null pointer.
  EXPECT_EQ(cs->RemoveInactiveItemFromTrendGroup(CBstr(u"y"), CBstr(u"I"), 1, nullptr), ZQ_E_INTERNALUSEONLY);
  EXPECT_EQ(cs->InsertActiveItemIntoTrendGroup(Code(), CBstr(u""), nullptr), E_INVALIDARG);
}

// An unnamed object cannot write a log; the result is 123, compared as it stands.
TEST_F(ControlSystem, ErrorLoggingWritesTheLogOfTheNameInTheDataFolder) {
  ComPtr<IZqTrendControlSystem> cs = Create();
  EXPECT_EQ(cs->ErrorLogging(2, E_FAIL, 0, CBstr(u""), CBstr(u"text"), -1, 0), HRESULT(123));  // no name yet
  ASSERT_EQ(cs->SetControlSystemName(CBstr(u"Line1")), S_OK);
  ASSERT_EQ(cs->SetFolderName(CBstr(u"C:\\Logs")), S_OK);
  // Once named and given a folder, the log is written to "<folder>\<name>.ELG".
  EXPECT_EQ(cs->ErrorLogging(1, E_FAIL, 324, CBstr(u"PLC1"), CBstr(u"text"), 100, 5), S_OK);
  EXPECT_NE(GetFileAttributesW(u"C:\\Logs\\Line1.ELG"), INVALID_FILE_ATTRIBUTES);
  // A time outside its fields is refused as it enters.
  EXPECT_EQ(cs->ErrorLogging(1, E_FAIL, 324, CBstr(u"PLC1"), CBstr(u"text"), 100, 999999), E_INVALIDARG);
}

// Ring files are named "<name>%<rate in ms>.TBT": 1000000 µs gives "1000".
TEST_F(ControlSystem, DeleteTbtFilesRemovesTheRingsOfRatesInUse) {
  ComPtr<IZqTrendControlSystem> cs = Named();
  ASSERT_EQ(cs->SetFolderName(CBstr(u"C:\\Rings")), S_OK);
  ASSERT_TRUE(CreateFolderPath(u"C:\\Rings"));
  for (const char16_t* f : {u"C:\\Rings\\Line1%1000.TBT", u"C:\\Rings\\Line1%2000.TBT"}) {
    HANDLE h = CreateFileW(f, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
  INT index = -1;
  // Only the 1000 ms rate is in use, so only its ring is deleted, and the 2000 ms file stays.
  ASSERT_EQ(cs->CheckOutTheNextTBTIndex(Code(), 1000000, &index), S_OK);
  EXPECT_EQ(cs->DeleteTBTFiles(), S_OK);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Rings\\Line1%1000.TBT"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(u"C:\\Rings\\Line1%2000.TBT"), INVALID_FILE_ATTRIBUTES);  // no entry: kept

  // A ring someone holds open: the failed delete is the result.
  HANDLE held = CreateFileW(u"C:\\Rings\\Line1%1000.TBT", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(cs->DeleteTBTFiles(), HRESULT(ERROR_SHARING_VIOLATION));
  EXPECT_NE(GetFileAttributesW(u"C:\\Rings\\Line1%1000.TBT"), INVALID_FILE_ATTRIBUTES);
  CloseHandle(held);
  // Once the handle is closed, the same call succeeds and the ring is gone.
  EXPECT_EQ(cs->DeleteTBTFiles(), S_OK);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Rings\\Line1%1000.TBT"), INVALID_FILE_ATTRIBUTES);
}

// ---------------------------------------------------------------------------
// shutdown, object

TEST_F(ControlSystem, ShutdownReleasesEveryChildAndTheTrendServer) {
  // Two groups and two streams to shut down.
  ComPtr<IZqTrendControlSystem> cs = Named();
  ASSERT_EQ(AddGroup(cs.get(), u"A"), S_OK);
  ASSERT_EQ(AddGroup(cs.get(), u"B"), S_OK);
  ASSERT_EQ(AddStream(cs.get(), u"S1"), S_OK);
  ASSERT_EQ(AddStream(cs.get(), u"S2"), S_OK);
  world().log.clear();
  // Release returns the new count, so an AddRef/Release pair reads the current count without
  // changing it.
  server_->AddRef();
  const ULONG refs_before = server_->Release();

  ASSERT_EQ(cs->Shutdown(), S_OK);
  // Shutdown asks the server IsService first, then shuts down each group and tells the server each
  // time, then shuts down the streams, all in table order.
  EXPECT_EQ(world().log,
            (std::vector<std::string>{"server.IsService", "A.Shutdown", "server.DecrementUserGroups code", "B.Shutdown",
                                      "server.DecrementUserGroups code", "S1.Shutdown", "S2.Shutdown"}));
  EXPECT_EQ(server_->user_groups, 0);
  server_->AddRef();
  // One reference fewer than before: the control system let go of the trend server.
  EXPECT_EQ(server_->Release(), refs_before - 1);  // the control system let go of the trend server
  EXPECT_EQ(List(cs.get()), "");
  EXPECT_EQ(List(cs.get(), true), "");
  CBstr name;
  // Both tables are empty, but the name survives shutdown.
  EXPECT_EQ(cs->GetControlSystemName(&name), S_OK);  // still named
}

// Error info is supported for the first interface only, and events come through a connection
// point.
TEST_F(ControlSystem, InterfacesOfTheObject) {
  ComPtr<IZqTrendControlSystem> cs = Create();
  ComPtr<ISupportErrorInfo> sei;
  ASSERT_EQ(cs.as(sei), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IZqTrendControlSystem), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IZqTrendControlSystem2), S_FALSE);
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(cs.as(cpc), S_OK);
  ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(cpc->FindConnectionPoint(DIID__IZqTrendControlSystemEvents, cp.put()), S_OK);
  ComPtr<IDispatch> disp;
  ASSERT_EQ(cs.as(disp), S_OK);
  // IDispatch is the same pointer as the main interface.
  EXPECT_EQ(static_cast<void*>(disp.get()), static_cast<void*>(cs.get()));

  ULONG lcid = 0;
  // The locale round-trips; a null out pointer is refused.
  EXPECT_EQ(cs->SetLocale(1031), S_OK);
  EXPECT_EQ(cs->GetLocale(&lcid), S_OK);
  EXPECT_EQ(lcid, 1031u);
  EXPECT_EQ(cs->GetLocale(nullptr), E_INVALIDARG);
  // Errors are published in the object's locale.
  EXPECT_EQ(cs->GetControlSystemName(nullptr), E_INVALIDARG);
  CErrInfo info;
  ASSERT_EQ(info.GetErrorInfo(), S_OK);
  EXPECT_NE(info.HelpFile().ToUtf8().find("DEU"), std::string::npos) << info.HelpFile().ToUtf8();
}

// The reader thread checks that values the main thread rewrites 2000 times are never seen torn. An
// ASSERT inside the lambda returns only from the lambda. With the mark at 0.5 and 1 to 5 minutes,
// the threshold runs from 30000 to 150000, so 60000 can give either result.
TEST_F(ControlSystem, ValuesThatTrendThreadsReadChangeSafelyUnderThem) {
  ComPtr<IZqTrendControlSystem> cs = Named();
  ComPtr<IZqTrendControlSystem2> cs2;
  ASSERT_EQ(cs.as(cs2), S_OK);
  ASSERT_EQ(cs2->SetNameSeparator(CBstr(u";")), S_OK);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      CBstr sep;
      ULONG lcid = 0;
      ASSERT_EQ(cs2->GetNameSeparator(&sep), S_OK);
      ASSERT_TRUE(sep.ToUtf8() == ";" || sep.ToUtf8() == "|||");
      ASSERT_EQ(cs->GetLocale(&lcid), S_OK);
      const HRESULT hr = cs->OverPersistenceMark(60000.0);
      ASSERT_TRUE(hr == S_OK || hr == S_FALSE);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    cs2->SetNameSeparator(CBstr(i % 2 ? u";" : u"|||"));
    cs->SetTBTKeepMinutes(1 + i % 5);
    cs->SetLocale(i % 2 ? 1033 : 1031);
  }
  stop = true;
  reader.join();
}

// A ChildTable starts with room for 10 and grows by 10, reaching 20 at the 11th add.
TEST(ControlSystemTable, GrowsByTenAndKeepsOrderOnRemoval) {
  zq::control::ChildTable<IUnknown> table;
  EXPECT_EQ(table.capacity(), 10);
  for (int i = 0; i < 11; ++i) {
    CBstr name;
    name.Format(u"N%d", i);
    ASSERT_EQ(table.add(nullptr, name), S_OK);
  }
  EXPECT_EQ(table.capacity(), 20);
  // find returns the index, or −1; matching is ordinal and case-sensitive.
  EXPECT_EQ(table.find(CBstr(u"N10")), 10);
  EXPECT_EQ(table.find(CBstr(u"n10")), -1);  // ordinal, case-sensitive
  // take removes the entry and shifts the later ones down, keeping their order: index 3 now holds
  // "N4".
  table.take(3);
  EXPECT_EQ(table.count(), 10);
  EXPECT_EQ(table.name(3).ToUtf8(), "N4");
  EXPECT_EQ(table.find(CBstr(u"N3")), -1);
}

}  // namespace
