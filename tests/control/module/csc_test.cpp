// The control system's configuration file through the module's interface:
// a save and a load that rebuild an equal configuration, files that lie or
// end early refused without any change, a rebuild that fails undone, and a
// disk that fills up during a save leaving the previous file in place (a
// file-size limit, and the positioned-I/O seam part way through the file).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "control/elg.h"
#include "formats/csc_format.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendControlSystem2.h"
#include "interfaces/classes.h"
#include "platform/files/paths.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"
#include "platform/system/dynload.h"
#include "platform/text/resources.h"
#include "server/messages/messages.h"
#include "support/cbstr.h"
#include "support/errinfo.h"
#include "support/functions.h"
#include "tests/control/module/csc_test_classes.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace {

namespace csc = zq::control::csc;
using csctest::model;
using csctest::ModelStream;
using csctest::ModelUserGroup;
using zq::ComPtr;
using Bytes = std::vector<uint8_t>;

// An expected result code for duplicate names, used by the "two streams of one name" and "two
// groups of one name" cases; the test gives it no other meaning.
constexpr HRESULT kDuplicate = ZQ_HR(0x800288C6);
// The code a load returns when the control system already holds a loaded configuration; the
// round-trip test's second load expects it.
constexpr HRESULT kAlreadyConfigured = ZQ_HR(0x8004F007);
// Passed through zq::resolve_path in SetUp to get path_, the real file location; its parent folder
// is removed before every test.
constexpr char16_t kFile[] = u"C:\\ZqTrendData\\Line1.CSC";

CBstr Code() { return CBstr(kZqAccessCode); }

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector rather
// than an error.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Truncates before writing, so a shorter edited image never keeps bytes of the longer good file
// behind it.
void WriteAll(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
// memcpy keeps unaligned offsets legal and avoids aliasing problems; no bounds check, so at +
// sizeof(T) must lie within b.
template <class T>
T Get(const Bytes& b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
// Shortens a file image (never lengthens it).
void Cut(Bytes& b, size_t n) {
  // An n at or past the end leaves the image as it is, so a cut can only make the file end early.
  if (n < b.size()) b.erase(b.begin() + std::ptrdiff_t(n), b.end());
}
template <class T>
void Put(Bytes& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// A streaming record set: events of a type, an operation with outputs.
struct StreamRecords {
  CBstr start, end, op, start_action, end_action;
};
// One event buffer is used for both start and end: both are first copied with time 1000+seed, then
// the end is copied again with time 2000+seed. For seed 1 the operation's container name is
// "Box1", its interval 1 and the action value 10.
StreamRecords Records(int32_t seed) {
  // The array sizes are the byte lengths copied into the BSTRs below, and they must agree with the
  // sizes passed to b().
  uint8_t event[4118] = {}, operation[536] = {}, action[8] = {};
  zq::tbs::TbdsEventRef(event).set_type(1);
  zq::tbs::TbdsEventRef(event).set_time(1000.0 + seed);
  // Nonzero outputs; the rebuild test clears this field in the saved file to make a record that
  // the load refuses.
  zq::tbs::TbdsOperationRef(operation).set_outputs(0x6);
  zq::tbs::TbdsOperationRef(operation).set_interval(seed);
  zq::tbs::TbdsOperationRef(operation).set_container_name(u"Box" + std::u16string(1, char16_t(u'0' + seed)));
  zq::tbs::TbdsActionRef(action).set_unit(2);
  zq::tbs::TbdsActionRef(action).set_value(seed * 10);
  // SysAllocStringByteLen copies exactly n bytes, so zero bytes inside a record survive in the
  // BSTR.
  auto b = [](const uint8_t* p, size_t n) {
    CBstr s;
    s.Attach(SysAllocStringByteLen(reinterpret_cast<const char*>(p), UINT(n)));
    return s;
  };
  StreamRecords r{b(event, 4118), b(event, 4118), b(operation, 536), b(action, 8), b(action, 8)};
  zq::tbs::TbdsEventRef(event).set_time(2000.0 + seed);
  r.end = b(event, 4118);
  return r;
}

// The whole visible configuration of a control system, for comparison.
struct Snapshot {
  Bytes status;
  std::string groups, streams;
  std::vector<Bytes> group_status;
  std::vector<Bytes> item_attributes;
  std::vector<std::string> stream_items;
  std::vector<Bytes> stream_info;
  bool operator==(const Snapshot&) const = default;
};

// SysStringByteLen counts bytes, not characters, so binary records copy whole; a null BSTR gives
// an empty vector.
Bytes BstrBytes(BSTR b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b);
  return Bytes(p, p + SysStringByteLen(b));
}

// Only text ending in sep becomes an entry, and anything after the last separator is dropped.
// "Ovens;Press;" gives {"Ovens","Press"}, and an empty list gives none.
std::vector<std::u16string> Split(const std::u16string& list, char16_t sep) {
  std::vector<std::u16string> out;
  size_t from = 0;
  for (size_t at; (at = list.find(sep, from)) != std::u16string::npos; from = at + 1)
    out.push_back(list.substr(from, at - from));
  return out;
}

// Walks each group's items and each stream's info in list order, so item_attributes is one flat
// list across all groups.
Snapshot Take(IZqTrendControlSystem* cs) {
  Snapshot s;
  CBstr status, groups, streams;
  EXPECT_EQ(cs->GetControlSystemStatus(&status), S_OK);
  s.status = BstrBytes(status);
  s.status[24] &= uint8_t(~0x4);  // the loaded flag is the one expected difference
  EXPECT_EQ(cs->GetUserGroupNameList(&groups), S_OK);
  EXPECT_EQ(cs->GetTBDataStreamingNameList(&streams), S_OK);
  s.groups = groups.ToUtf8();
  s.streams = streams.ToUtf8();
  for (const auto& name : Split(std::u16string(groups.View()), u';')) {
    ComPtr<IZqTrendUserGroup> g;
    EXPECT_EQ(cs->GetUserGroupByName(CBstr(name.c_str()), g.put()), S_OK);
    CBstr st, items;
    // These return codes go unchecked; a failure shows up as an empty or mismatched record in the
    // comparison.
    g->GetUserGroupStatus(&st);
    s.group_status.push_back(BstrBytes(st));
    g->GetItemNameList(&items);
    for (const auto& item : Split(std::u16string(items.View()), u';')) {
      ComPtr<IZqTrendItem> i;
      EXPECT_EQ(g->GetItemByName(CBstr(item.c_str()), i.put()), S_OK);
      CBstr attrs;
      i->GetItemAttributes(&attrs);
      s.item_attributes.push_back(BstrBytes(attrs));
    }
  }
  for (const auto& name : Split(std::u16string(streams.View()), u';')) {
    ComPtr<IZqTrendTBDataStreaming> t;
    EXPECT_EQ(cs->GetTBDataStreamingByName(CBstr(name.c_str()), t.put()), S_OK);
    CBstr info, items;
    t->GetTBDSInfo(&info);
    s.stream_info.push_back(BstrBytes(info));
    t->GetItemNameList(&items);
    s.stream_items.push_back(items.ToUtf8());
  }
  return s;
}

class Csc : public ::testing::Test {
 protected:
  // Shared fake state (world and model) is reset first, so counts such as live_groups start from
  // zero for this test.
  void SetUp() override {
    cstest::world() = cstest::World();
    model() = csctest::Model();
    zq::set_resource_instance(zq_messages_module());
    std::string why;
    module_ = zqtest::load_and_register("ZoltraControl", &why);
    ASSERT_NE(module_, nullptr) << why;

    // The test server is offered as a singleton class object for CLSID_ZqDuvorAravor, so objects
    // the module creates under that class reach this one instance.
    IZqDuvorAravor* server = nullptr;
    ASSERT_EQ(zq::create_instance<cstest::TestServer>(nullptr, IID_IZqDuvorAravor, reinterpret_cast<void**>(&server)),
              S_OK);
    server_ = static_cast<cstest::TestServer*>(server);
    IClassFactory* f = nullptr;
    ASSERT_EQ(zq::create_instance<cstest::SingletonFactory>(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&f),
                                                            static_cast<IUnknown*>(server)),
              S_OK);
    Register(CLSID_ZqDuvorAravor, f);
    // User groups and streaming objects the module creates come from the model classes, which lets
    // the test count live ones through model().
    ASSERT_EQ(zq::get_class_factory<ModelUserGroup>(IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    Register(CLSID_ZqTrendUserGroup, f);
    ASSERT_EQ(zq::get_class_factory<ModelStream>(IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    Register(CLSID_ZqTrendTBDataStreaming, f);
    path_ = zq::resolve_path(std::u16string_view(kFile));
    // Each test starts from an empty data folder, so that an earlier test of
    // the same process (its configuration file, its error log's records)
    // counts for nothing here.
    std::filesystem::remove_all(std::filesystem::path(path_).parent_path());
  }
  // The hook is cleared first, and systems shut down before their classes are revoked. The module
  // is freed last, since objects still alive run code from it.
  void TearDown() override {
    zq::set_io_hook(nullptr);
    for (auto& cs : systems_) cs->Shutdown();
    systems_.clear();
    for (DWORD c : cookies_) CoRevokeClassObject(c);
    if (server_) server_->Release();
    if (module_) FreeLibrary(module_);
  }
  // CoRegisterClassObject keeps its own reference to f, so the creation reference is dropped here;
  // the cookie is kept for revoking in TearDown.
  void Register(REFCLSID clsid, IClassFactory* f) {
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid, f, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    cookies_.push_back(cookie);
    f->Release();
  }

  // A new control system "Line1" with ";" as separator; the models talk to it.
  IZqTrendControlSystem* Fresh(const char16_t* name = u"Line1") {
    // systems_ holds the owning reference until TearDown, so the raw pointer returned stays valid
    // for the whole test.
    ComPtr<IZqTrendControlSystem> cs;
    EXPECT_EQ(CoCreateInstance(CLSID_ZqTrendControlSystem, nullptr, 0x17, IID_IZqTrendControlSystem, cs.put_void()),
              S_OK);
    EXPECT_EQ(cs->SetControlSystemName(CBstr(name)), S_OK);
    ComPtr<IZqTrendControlSystem2> cs2;
    EXPECT_EQ(cs->QueryInterface(IID_IZqTrendControlSystem2, cs2.put_void()), S_OK);
    cs2->SetNameSeparator(CBstr(u";"));
    model().cs = cs.get();
    systems_.push_back(cs);
    return cs.get();
  }

  static ComPtr<IZqTrendUserGroup> Group(IZqTrendControlSystem* cs, const char16_t* name, LONG active, INT type,
                                         INT rate) {
    ComPtr<IZqTrendUserGroup> g;
    EXPECT_EQ(cs->AddUserGroup(CBstr(name), active, type, rate, g.put()), S_OK);
    return g;
  }
  // Each item is added as name+"~c" (A becomes "A~c"), and streams refer to it by that name. The
  // number name.size()+3 varies per item so records differ.
  static void Item(IZqTrendUserGroup* g, const std::u16string& name, const char16_t* expression = u"",
                   const char16_t* alias = u"", INT type = 2, INT module = 1) {
    ComPtr<IZqTrendItem> item;
    EXPECT_EQ(
        g->AddItem(CBstr((name + u"~c").c_str()), CBstr((u"conv." + name).c_str()), CBstr(alias), CBstr(u"PLC5\\Path"),
                   CBstr(expression), 1, type, 4, 0xF0F0u, int32_t(name.size()) + 3, module, item.put()),
        S_OK);
  }
  static ComPtr<IZqTrendTBDataStreaming> Stream(IZqTrendControlSystem* cs, const char16_t* name, int32_t seed,
                                                INT state) {
    StreamRecords r = Records(seed);
    ComPtr<IZqTrendTBDataStreaming> s;
    EXPECT_EQ(cs->AddTBDataStreaming(CBstr(name), state, r.start, r.end, r.op, r.start_action, r.end_action, s.put()),
              S_OK);
    return s;
  }

  // Two user groups (3 and 11 items, 1 and 11 expressions: the expression
  // block grows past 10), two streaming objects streaming 2 and 3 items, one
  // of which no longer exists in its group.
  IZqTrendControlSystem* Populated() {
    IZqTrendControlSystem* cs = Fresh();
    EXPECT_EQ(cs->SetDriveType(0), S_OK);
    EXPECT_EQ(cs->SetTBTKeepMinutes(45), S_OK);
    EXPECT_EQ(cs->SetTBTPersistenceMark(0.25f), S_OK);
    auto g1 = Group(cs, u"Ovens", 1, 1, 2000000);
    Item(g1.get(), u"A");
    Item(g1.get(), u"B", u"A~c * 2", u"bee");
    Item(g1.get(), u"C", u"", u"", 4, 3);
    auto g2 = Group(cs, u"Press", 0, 3, 5000);
    for (int i = 0; i < 11; ++i) {
      const std::u16string n = u"P" + std::u16string(1, char16_t(u'a' + i));
      Item(g2.get(), n, (u"x + " + n).c_str());
    }
    auto s1 = Stream(cs, u"Batch", 1, 1);
    EXPECT_EQ(s1->InsertItem(CBstr(u"Ovens"), CBstr(u"A~c")), S_OK);
    EXPECT_EQ(s1->InsertItem(CBstr(u"Press"), CBstr(u"Pc~c")), S_OK);
    auto s2 = Stream(cs, u"Shift", 2, 2);
    EXPECT_EQ(s2->InsertItem(CBstr(u"Ovens"), CBstr(u"C~c")), S_OK);
    EXPECT_EQ(s2->InsertItem(CBstr(u"Ovens"), CBstr(u"Gone")), S_OK);  // not in the group: saved as -1
    EXPECT_EQ(s2->InsertItem(CBstr(u"Press"), CBstr(u"Pk~c")), S_OK);
    return cs;
  }

  // The status record's counts and flags.
  static int32_t Status(IZqTrendControlSystem* cs, size_t at) {
    CBstr st;
    EXPECT_EQ(cs->GetControlSystemStatus(&st), S_OK);
    return Get<int32_t>(BstrBytes(st), at);
  }
  // True only for a control system showing no trace of a load: zero counts, loaded bit clear,
  // keep-minutes still 30 rather than the saved 45, and no model group or stream alive.
  static bool Untouched(IZqTrendControlSystem* cs) {
    INT minutes = 0;
    cs->GetTBTKeepMinutes(&minutes);
    return Status(cs, 0) == 0 && Status(cs, 4) == 0 && Status(cs, 8) == 0 && (Status(cs, 24) & 0x4) == 0 &&
           minutes == 30 && model().live_groups == 0 && model().live_streams == 0;
  }

  HMODULE module_ = nullptr;
  cstest::TestServer* server_ = nullptr;
  std::vector<DWORD> cookies_;
  std::vector<ComPtr<IZqTrendControlSystem>> systems_;
  std::string path_;
};

// ---------------------------------------------------------------------------
// round trip

TEST_F(Csc, SaveAndLoadRebuildAnEqualConfiguration) {
  // Populated also sets keep minutes 45 and persistence 0.25, which the header checks below read
  // back.
  IZqTrendControlSystem* before = Populated();
  ASSERT_EQ(before->SaveControlSystemConfiguration(), S_OK);
  const Snapshot saved = Take(before);
  // Groups are listed in insertion order, and each name ends with a separator.
  ASSERT_EQ(saved.groups, "Ovens;Press;");
  // 3 items in Ovens plus 11 in Press.
  ASSERT_EQ(saved.item_attributes.size(), 14u);

  // The file as laid out: 2 groups, 14 items, 12 expressions, 2 streaming
  // records, 5 entries.
  const Bytes file = ReadAll(path_);
  // 210 + 364 + 29064 + 12072 + 17916 + 20 = 59646 bytes. The 12 expressions are B's plus one per
  // Press item, since A and C have none.
  ASSERT_EQ(file.size(), 210u + 2 * 182 + 14 * 2076 + 12 * 1006 + 2 * 8958 + 5 * 4);
  EXPECT_EQ(Get<uint32_t>(file, 0), csc::kMagic);
  EXPECT_EQ(Get<uint32_t>(file, 4), 1u);
  const size_t h = csc::kHeaderAt;
  EXPECT_EQ(Get<uint16_t>(file, h + csc::hdr::kUserGroups), 2);
  EXPECT_EQ(Get<uint16_t>(file, h + csc::hdr::kDriveType), 0);
  EXPECT_EQ(Get<uint32_t>(file, h + csc::hdr::kItems), 14u);
  EXPECT_EQ(Get<uint32_t>(file, h + csc::hdr::kExpressions), 12u);
  EXPECT_EQ(Get<uint32_t>(file, h + csc::hdr::kStreamItems), 5u);
  EXPECT_EQ(Get<int32_t>(file, h + csc::hdr::kKeepMinutes), 45);
  EXPECT_EQ(Get<float>(file, h + csc::hdr::kPersistence), 0.25f);
  // Item records follow the fixed prefix and the two user-group records, in group order.
  const size_t items = csc::kPrefixSize + 2 * csc::kUserGroupSize;
  EXPECT_EQ(Get<int32_t>(file, csc::kPrefixSize + csc::ug::kItemCount), 3);
  // A has no expression and stores -1; B's is the first in the expression block, so it stores 0.
  EXPECT_EQ(Get<int32_t>(file, items + csc::it::kExpressionIndex), -1);                  // A
  EXPECT_EQ(Get<int32_t>(file, items + csc::kItemSize + csc::it::kExpressionIndex), 0);  // B
  const size_t entries = items + 14 * csc::kItemSize + 12 * csc::kExpressionSize + 2 * csc::kStreamSize;
  // Entries are item indexes across both groups in list order, with Press starting at 3. So A~c is
  // 0, Pc~c is 3+2=5, C~c is 2, Gone is -1 and Pk~c is 3+10=13.
  EXPECT_EQ((std::vector<int32_t>{Get<int32_t>(file, entries), Get<int32_t>(file, entries + 4),
                                  Get<int32_t>(file, entries + 8), Get<int32_t>(file, entries + 12),
                                  Get<int32_t>(file, entries + 16)}),
            (std::vector<int32_t>{0, 5, 2, -1, 13}));

  IZqTrendControlSystem* after = Fresh();
  ASSERT_EQ(after->LoadControlSystemConfiguration(), S_OK);
  // The loaded bit that Take masks off is set on the side that loaded.
  EXPECT_EQ(Status(after, 24) & 0x4, 0x4);
  LONG drive = 1;
  after->GetDriveType(&drive);
  EXPECT_EQ(drive, 0);

  // Equal, but for the streamed item that was gone when saving.
  Snapshot expected = saved;
  expected.stream_items[1] = "Ovens\\C~c;Press\\Pk~c;";
  // The stream's info record keeps its own item count, which drops from 3 to 2 once the -1 entry
  // is skipped on load.
  zq::tbs::TbdsInfoRef(expected.stream_info[1].data()).set_item_count(2);
  EXPECT_EQ(Take(after), expected);

  // A second load finds the configuration there.
  EXPECT_EQ(after->LoadControlSystemConfiguration(), kAlreadyConfigured);
}

TEST_F(Csc, AnEmptyControlSystemSavesTheHeaderOnlyAndLoadsBack) {
  IZqTrendControlSystem* cs = Fresh();
  ASSERT_EQ(cs->SaveControlSystemConfiguration(), S_OK);
  // With no groups, items or streams, only the fixed 210 bytes from the size formula above are
  // written.
  EXPECT_EQ(ReadAll(path_).size(), 210u);
  IZqTrendControlSystem* again = Fresh();
  EXPECT_EQ(again->LoadControlSystemConfiguration(), S_OK);
  EXPECT_EQ(Status(again, 24) & 0x4, 0x4);
}

// The item counter may disagree with the groups' lists; the records written
// follow the lists and every listed item comes back.
TEST_F(Csc, TheItemBlockFollowsTheListsNotTheItemCounter) {
  IZqTrendControlSystem* cs = Populated();
  // Ten decrements take the counter from 14 to 4 while both groups still list all their items.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(cs->DecrementItems(Code()), S_OK);
  ASSERT_EQ(Status(cs, 4), 4);
  ASSERT_EQ(cs->SaveControlSystemConfiguration(), S_OK);
  // The header's item count is 14, the number of listed records, not the counter's 4.
  EXPECT_EQ(Get<uint32_t>(ReadAll(path_), csc::kHeaderAt + csc::hdr::kItems), 14u);
  IZqTrendControlSystem* after = Fresh();
  ASSERT_EQ(after->LoadControlSystemConfiguration(), S_OK);
  // On load the counter is rebuilt from the records, so it is 14 again.
  EXPECT_EQ(Status(after, 4), 14);
}

// ---------------------------------------------------------------------------
// files that lie, end early or belong elsewhere

TEST_F(Csc, BadFilesAreRefusedWithTheirCodeAndChangeNothing) {
  // Every case edits a copy of this good image, so each one holds a single fault.
  ASSERT_EQ(Populated()->SaveControlSystemConfiguration(), S_OK);
  const Bytes good = ReadAll(path_);
  const size_t h = csc::kHeaderAt;
  const size_t groups = csc::kPrefixSize;
  const size_t items = groups + 2 * csc::kUserGroupSize;
  const size_t streams = items + 14 * csc::kItemSize + 12 * csc::kExpressionSize;
  const size_t entries = streams + 2 * csc::kStreamSize;
  auto stream_name = [&](Bytes& b, const char16_t* n) {
    zq::tbs::TbdsInfoRef(b.data() + streams + csc::kStreamSize).set_name(n);
  };

  struct Case {
    const char* what;
    HRESULT code;
    std::function<void(Bytes&)> change;
  };
  // Each case gives a description, the code the load must return, and an edit to the good image.
  // An empty edit means the file is left absent.
  const std::vector<Case> cases = {
      {"no file", 2, {}},
      {"three bytes", 38, [](Bytes& b) { Cut(b, 3); }},
      {"foreign magic", 5, [](Bytes& b) { Put<uint32_t>(b, 0, 0x00435344); }},
      {"cut in the header", 38, [](Bytes& b) { Cut(b, 100); }},
      {"another control system", 5, [&](Bytes& b) { b[h] = 'X'; }},
      {"name without terminator", 5, [&](Bytes& b) { std::memset(b.data() + h, 'A', 162); }},
      {"cut in the item block", 38, [&](Bytes& b) { Cut(b, items + 5 * csc::kItemSize + 7); }},
      {"cut in the last entry", 38, [](Bytes& b) { Cut(b, b.size() - 2); }},
      {"item count beyond the file", 38, [&](Bytes& b) { Put<uint32_t>(b, h + csc::hdr::kItems, 0xFFFFFFFFu); }},
      {"stream count beyond the file", 38, [&](Bytes& b) { Put<uint32_t>(b, h + csc::hdr::kStreams, 0x7FFFFFFFu); }},
      {"event-based records beyond the file", 38, [&](Bytes& b) { Put<uint32_t>(b, h + csc::hdr::kEventStreams, 1); }},
      {"group lists more items than there are", 5,
       [&](Bytes& b) { Put<int32_t>(b, groups + csc::kUserGroupSize + csc::ug::kItemCount, 12); }},
      {"negative group item count", 5, [&](Bytes& b) { Put<int32_t>(b, groups + csc::ug::kItemCount, -1); }},
      {"expression index out of range", 5, [&](Bytes& b) { Put<int32_t>(b, items + csc::it::kExpressionIndex, 12); }},
      {"streamed items beyond the entries", 5,
       [&](Bytes& b) { Put<int32_t>(b, streams + csc::kStreamItemCountAt, 4); }},
      {"entry beyond the items", 5, [&](Bytes& b) { Put<int32_t>(b, entries + 4, 14); }},
      {"entry below -1", 5, [&](Bytes& b) { Put<int32_t>(b, entries, -2); }},
      {"rate below 1000 us", E_INVALIDARG,
       [&](Bytes& b) { Put<int32_t>(b, groups + csc::kUserGroupSize + csc::ug::kRequestedRate, 500); }},
      {"rate not whole ms", E_INVALIDARG, [&](Bytes& b) { Put<int32_t>(b, groups + csc::ug::kRequestedRate, 2500); }},
      {"keep minutes 0", E_INVALIDARG, [&](Bytes& b) { Put<int32_t>(b, h + csc::hdr::kKeepMinutes, 0); }},
      {"keep minutes no ring can hold", ZQ_E_FILESIZELIMIT,
       [&](Bytes& b) { Put<int32_t>(b, h + csc::hdr::kKeepMinutes, 2147483647); }},
      {"persistence mark below 0", E_INVALIDARG, [&](Bytes& b) { Put<float>(b, h + csc::hdr::kPersistence, -1.5f); }},
      {"persistence mark not a number", E_INVALIDARG,
       [&](Bytes& b) { Put<float>(b, h + csc::hdr::kPersistence, std::numeric_limits<float>::quiet_NaN()); }},
      {"stream name with a backslash", E_INVALIDARG, [&](Bytes& b) { stream_name(b, u"a\\b"); }},
      {"stream name with ..", E_INVALIDARG, [&](Bytes& b) { stream_name(b, u"..x"); }},
      {"stream name with a slash", E_INVALIDARG, [&](Bytes& b) { stream_name(b, u"a/b"); }},
      {"two streams of one name", kDuplicate, [&](Bytes& b) { stream_name(b, u"Batch"); }},
      {"group name with a control character", E_INVALIDARG,
       [&](Bytes& b) { zq::bytes::store_text(b, groups, 162, u"Ov\x1B[2J"); }},
      {"group name with a lone surrogate", E_INVALIDARG,
       [&](Bytes& b) {
         // 0xDC00 is a low surrogate with no high surrogate before it, so the name is not valid
         // UTF-16.
         zq::bytes::store_text(b, groups, 162, std::u16string{u'O', char16_t(0xDC00)});
       }},
      {"two groups of one name", kDuplicate,
       [&](Bytes& b) { zq::bytes::store_text(b, groups + csc::kUserGroupSize, 162, u"Ovens"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is removed every time, so the "no file" case finds none and the other cases write a
    // fresh one.
    std::filesystem::remove(path_);
    if (c.change) {
      Bytes b = good;
      c.change(b);
      WriteAll(path_, b);
    }
    // Resetting the model lets Untouched see only groups and streams created by this load.
    model() = csctest::Model();
    IZqTrendControlSystem* cs = Fresh();
    EXPECT_EQ(cs->LoadControlSystemConfiguration(), c.code);
    // The result reaches the client as an error object too.
    ComPtr<IErrorInfo> info;
    // Reading the error object also clears it, so each case must set its own.
    EXPECT_EQ(GetErrorInfo(0, info.put()), S_OK);
    EXPECT_NE(info.get(), nullptr);
    // Each refused load must leave the control system as Fresh made it, whatever point the load
    // reached.
    EXPECT_TRUE(Untouched(cs));
  }
  // The good file still loads.
  WriteAll(path_, good);
  model() = csctest::Model();
  EXPECT_EQ(Fresh()->LoadControlSystemConfiguration(), S_OK);
}

// A user group that cannot be rebuilt undoes the whole load, and a streaming
// record of a form no streaming object gives (no outputs) refuses it, so the
// load can be tried again; an item refused by its group does not stop the
// rebuild but the load reports it.
TEST_F(Csc, ARebuildThatFailsIsUndoneAndAnItemFailureIsReported) {
  // Unlike the cases above, these files pass the checks and fail only while groups, items and
  // streams are being rebuilt.
  ASSERT_EQ(Populated()->SaveControlSystemConfiguration(), S_OK);
  const Bytes good = ReadAll(path_);
  const size_t groups = csc::kPrefixSize;
  const size_t items = groups + 2 * csc::kUserGroupSize;
  const size_t streams = items + 14 * csc::kItemSize + 12 * csc::kExpressionSize;

  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  };
  const std::vector<Case> cases = {
      {"second group of type 2", [&](Bytes& b) { Put<int32_t>(b, groups + csc::kUserGroupSize + csc::ug::kType, 2); }},
      {"second stream without outputs",
       [&](Bytes& b) {
         zq::tbs::TbdsOperationRef(b.data() + streams + csc::kStreamSize + zq::tbs::TbdsInfoView::kOperation)
             .set_outputs(0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    c.change(b);
    WriteAll(path_, b);
    model() = csctest::Model();
    IZqTrendControlSystem* cs = Fresh();
    EXPECT_EQ(cs->LoadControlSystemConfiguration(), E_INVALIDARG);
    EXPECT_TRUE(Untouched(cs));
    WriteAll(path_, good);
    // The same control system loads the good file afterwards, which shows the failed attempt left
    // nothing behind to block a retry.
    EXPECT_EQ(cs->LoadControlSystemConfiguration(), S_OK);
    EXPECT_EQ(Status(cs, 0), 2);
  }

  // The first item gets a data type its group refuses.
  Bytes b = good;
  // The first item record is A in Ovens.
  Put<int32_t>(b, items + csc::it::kDataType, 9);
  WriteAll(path_, b);
  IZqTrendControlSystem* cs = Fresh();
  // The load still reports failure, yet keeps what it rebuilt: 2 groups, 13 of 14 items and 2
  // streams. The loaded bit stays clear.
  EXPECT_EQ(cs->LoadControlSystemConfiguration(), E_INVALIDARG);
  EXPECT_EQ(Status(cs, 0), 2);
  EXPECT_EQ(Status(cs, 4), 13);
  EXPECT_EQ(Status(cs, 8), 2);
  EXPECT_EQ(Status(cs, 24) & 0x4, 0);
}

// ---------------------------------------------------------------------------
// a full disk during the save

TEST_F(Csc, AFullDiskDuringTheSaveKeepsThePreviousFile) {
  IZqTrendControlSystem* cs = Populated();
  ASSERT_EQ(cs->SaveControlSystemConfiguration(), S_OK);
  const Bytes previous = ReadAll(path_);
  // The extra group makes the new file one group record longer than the saved one.
  Group(cs, u"Extra", 0, 1, 1000);

  // The process may write no file beyond 20000 bytes: the new file's writes
  // fail as on a full disk (EFBIG, reported as 112), part way through.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // 20000 is below the 59646 bytes of the previous file, so the write fails well before the end.
  small.rlim_cur = 20000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const HRESULT hr = cs->SaveControlSystemConfiguration();
  // The limit is restored before any other check, so later writes in this test and the process are
  // not capped.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

  EXPECT_EQ(hr, 112);
  EXPECT_EQ(ReadAll(path_), previous);
  // The partly written temporary file beside the target is removed.
  EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));
  ComPtr<IErrorInfo> info;
  EXPECT_EQ(GetErrorInfo(0, info.put()), S_OK);

  // With room again the new configuration replaces the old one.
  ASSERT_EQ(cs->SaveControlSystemConfiguration(), S_OK);
  // Extra has no items, so exactly one user-group record is added.
  EXPECT_EQ(ReadAll(path_).size(), previous.size() + csc::kUserGroupSize);
}

// The disk fills part way through the new file (the positioned-I/O seam fails
// its writes with 112 after some bytes): the save returns 112 and reports it
// as the control system reports a failed save (an error object, one
// disk-full record in its error log until a save succeeds), the previous
// file stays whole and loads, and nothing of the new one is left.
TEST_F(Csc, AFullDiskPartWayThroughTheNewFileKeepsTheOldOneLoadable) {
  IZqTrendControlSystem* cs = Populated();
  ASSERT_EQ(cs->SaveControlSystemConfiguration(), S_OK);
  const Bytes previous = ReadAll(path_);
  Group(cs, u"Extra", 0, 1, 1000);
  // The hook below fails only writes to this temporary path, so the real file and the error log
  // are written normally.
  const std::string temp = path_ + ".new";
  // Counts disk-full records across the whole error log, or returns -1 when the log cannot be
  // opened, which fails the check below.
  auto disk_full_records = [] {
    DWORD err = 0;
    HANDLE h = zq::elg::open_log(zq::elg::log_path(u"C:\\ZqTrendData", u"Line1"), &err);
    if (h == INVALID_HANDLE_VALUE) return -1;
    std::vector<uint8_t> images;
    uint32_t n = 0;
    bool more = false;
    EXPECT_EQ(zq::elg::read_records(h, -1, zq::elg::kMaxRecords, &images, &n, &more), S_OK);
    CloseHandle(h);
    int found = 0;
    for (uint32_t i = 0; i < n; ++i) {
      zq::elg::Record r;
      // Record i's image starts at i * kRecordSize in the buffer filled by read_records.
      EXPECT_TRUE(zq::elg::decode_record(std::span<const uint8_t>(images).subspan(i * zq::elg::kRecordSize), &r));
      found += r.code == ZQ_E_DISKALMOSTFULL;
    }
    return found;
  };

  // The failure comes at the very first byte, just past the fixed prefix, and halfway through a
  // file the size of the previous one.
  for (size_t written : {size_t(0), csc::kPrefixSize + 7, previous.size() / 2}) {
    SCOPED_TRACE(written);
    std::atomic<int> cut{0};
    // The verdict lets the first written bytes through and then fails the call with
    // ERROR_DISK_FULL. Every other call gets the default verdict and proceeds.
    zq::set_io_hook([&](const zq::IoCall& c) {
      if (c.kind != zq::IoCall::kWrite || c.path != temp) return zq::IoVerdict{};
      // Counts hooked calls, so the check below proves a failure was actually injected.
      ++cut;
      return zq::IoVerdict{written, ERROR_DISK_FULL};
    });
    const HRESULT hr = cs->SaveControlSystemConfiguration();
    // The hook is cleared before checking, so reading the files is not affected.
    zq::set_io_hook(nullptr);
    EXPECT_EQ(hr, 112);
    EXPECT_GT(cut.load(), 0);
    ComPtr<IErrorInfo> info;
    EXPECT_EQ(GetErrorInfo(0, info.put()), S_OK);
    EXPECT_NE(info.get(), nullptr);
    EXPECT_EQ(ReadAll(path_), previous);
    EXPECT_FALSE(std::filesystem::exists(temp));
    // After three failed saves in a row the log holds one disk-full record, not one per attempt.
    EXPECT_EQ(disk_full_records(), 1);
  }

  // The previous file loads: the configuration before "Extra".
  model() = csctest::Model();
  IZqTrendControlSystem* again = Fresh();
  ASSERT_EQ(again->LoadControlSystemConfiguration(), S_OK);
  // The loaded file has the two groups and 14 items from before Extra was added.
  EXPECT_EQ(Status(again, 0), 2);
  EXPECT_EQ(Status(again, 4), 14);
}

}  // namespace
