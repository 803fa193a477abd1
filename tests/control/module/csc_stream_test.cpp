// The configuration file with the real modules: the trend server served in
// this process, a control system (ZoltraControl) with user groups
// (ZoltraUserGroup) of drive parameters (ZoltraItem, placed into drive groups
// of ZoltraHxGroup over the drive tools' stand-in) and streaming objects
// (ZoltraStream) created through the control system. A save, a shut-down and
// a load into a fresh control system of the same name give back every
// streaming record and item list as they were set. Every name the entry
// checks accept comes back from the file as it was given, every name they
// refuse is refused where it enters with nothing stored, and a file the save
// wrote always loads and saves to the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "formats/csc_format.h"
#include "formats/file_names.h"
#include "formats/tbds_records.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendControlSystem2.h"
#include "interfaces/IZqTrendItem.h"
#include "interfaces/IZqTrendTBDataStreaming.h"
#include "interfaces/IZqTrendUserGroup.h"
#include "interfaces/classes.h"
#include "platform/files/paths.h"
#include "platform/system/dynload.h"
#include "platform/text/resources.h"
#include "platform/text/utf.h"
#include "server/messages/messages.h"
#include "server/trendserver.h"
#include "support/cbstr.h"
#include "support/functions.h"
#include "support/zqerrors.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace {

namespace csc = zq::control::csc;
namespace tbs = zq::tbs;
using zq::ComPtr;
using Bytes = std::vector<uint8_t>;

constexpr char16_t kFile[] = u"C:\\Trend\\Line1.CSC";

Bytes BstrBytes(BSTR b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b);
  return Bytes(p, p + SysStringByteLen(b));
}
CBstr RecordBstr(const Bytes& b) {
  CBstr s;
  s.Attach(SysAllocStringByteLen(reinterpret_cast<const char*>(b.data()), UINT(b.size())));
  return s;
}
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
std::vector<std::u16string> Split(std::u16string_view list, std::u16string_view sep) {
  std::vector<std::u16string> out;
  size_t from = 0;
  for (size_t at; (at = list.find(sep, from)) != std::u16string_view::npos; from = at + sep.size())
    out.emplace_back(list.substr(from, at - from));
  return out;
}

// ---------------------------------------------------------------------------
// The streaming records as the test sets them.

void Condition(tbs::TbdsConditionRef c, int32_t op, const char16_t* group, const char16_t* item, int32_t link) {
  c.set_op(op);
  c.set_user_group(group);
  c.set_item(item);
  c.set_link(link);
}

// Three conditions linked AND and OR: an item against a float constant, an
// item against an item of the other user group, a bit mask against an
// int32 constant; the bytes kept unchanged hold a pattern in each.
Bytes TagStartEvent() {
  Bytes b(tbs::TbdsEventView::kSize, 0);
  tbs::TbdsEventRef e(b.data());
  e.set_type(tbs::TbdsEventView::kTagTrigger);
  e.set_count(3);
  auto c0 = *e.condition(0);
  Condition(c0, 4, u"Drives", u"1", tbs::TbdsConditionView::kLinkAnd);
  c0.set_constant_flag(1);
  c0.set_constant_type(tbs::TbdsConditionView::kConstFloat);
  c0.set_constant_float(5.5f);
  auto c1 = *e.condition(1);
  Condition(c1, 3, u"Drives", u"2", tbs::TbdsConditionView::kLinkOr);
  c1.set_constant_flag(0);
  c1.set_user_group2(u"Slow");
  c1.set_item2(u"7");
  auto c2 = *e.condition(2);
  Condition(c2, 12, u"Drives", u"3", tbs::TbdsConditionView::kLinkNone);
  c2.set_constant_flag(1);
  c2.set_constant_type(tbs::TbdsConditionView::kConstInt32);
  c2.set_constant_raw(0x10);
  for (int k = 0; k < 3; ++k)
    std::memset(b.data() + tbs::TbdsEventView::kConditions + size_t(k) * tbs::TbdsConditionView::kSize +
                    tbs::TbdsConditionView::kReserved,
                0xA5 + k, 4);
  return b;
}
// One condition: an item that fell, against an unsigned constant.
Bytes TagEndEvent() {
  Bytes b(tbs::TbdsEventView::kSize, 0);
  tbs::TbdsEventRef e(b.data());
  e.set_type(tbs::TbdsEventView::kTagTrigger);
  e.set_count(1);
  auto c0 = *e.condition(0);
  Condition(c0, 8, u"Slow", u"8", tbs::TbdsConditionView::kLinkNone);
  c0.set_constant_flag(1);
  c0.set_constant_raw(7);
  return b;
}
Bytes TimeEvent(int32_t type, double time) {
  Bytes b(tbs::TbdsEventView::kSize, 0);
  tbs::TbdsEventRef e(b.data());
  e.set_type(type);
  e.set_count(0);
  e.set_time(time);
  return b;
}
Bytes Action(int32_t unit, int32_t value) {
  Bytes b(tbs::TbdsActionView::kSize, 0);
  tbs::TbdsActionRef(b.data()).set_unit(unit);
  tbs::TbdsActionRef(b.data()).set_value(value);
  return b;
}
Bytes Operation(int32_t size_unit, int32_t size, uint32_t outputs, int32_t interval_unit, int32_t interval,
                int32_t rearms, const char16_t* container) {
  Bytes b(tbs::TbdsOperationView::kSize, 0);
  tbs::TbdsOperationRef o(b.data());
  o.set_size_unit(size_unit);
  o.set_capture_size(size);
  o.set_outputs(outputs);
  o.set_interval_unit(interval_unit);
  o.set_interval(interval);
  o.set_rearm_count(rearms);
  o.set_container_name(container);
  return b;
}

// What a streaming object was configured with, and what it streams.
struct StreamSetting {
  std::u16string name;
  int32_t state = 1;
  Bytes start, end, start_action, end_action, operation;
  std::vector<std::u16string> items;  // "group\item", in list order
  std::vector<int32_t> rates_ms;

  // The info record these settings give.
  Bytes Info() const {
    Bytes b(tbs::TbdsInfoView::kSize, 0);
    tbs::TbdsInfoRef info(b.data());
    info.set_name(name);
    std::memcpy(b.data() + info.kStartEvent, start.data(), start.size());
    std::memcpy(b.data() + info.kEndEvent, end.data(), end.size());
    std::memcpy(b.data() + info.kStartAction, start_action.data(), start_action.size());
    std::memcpy(b.data() + info.kEndAction, end_action.data(), end_action.size());
    std::memcpy(b.data() + info.kOperation, operation.data(), operation.size());
    info.set_state(state);
    info.set_item_count(int32_t(items.size()));
    return b;
  }
};

// ---------------------------------------------------------------------------

class CscStream : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::set_resource_instance(zq_messages_module());
    for (const char* m :
         {"ZoltraControl", "ZoltraUserGroup", "ZoltraItem", "ZoltraStream", "ZoltraHxGroup", "ZqDrives"}) {
      std::string why;
      ASSERT_NE(zqtest::load_and_register(m, &why), nullptr) << why;
    }
    ASSERT_EQ(RegisterTrendServerClassObject(CLSCTX_INPROC_SERVER, &cookie_), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, 0x17, IID_IZqDuvorAravor, server_.put_void()), S_OK);
    path_ = zq::resolve_path(std::u16string_view(kFile));
  }
  void TearDown() override {
    Retire();
    server_.reset();
    if (cookie_) CoRevokeClassObject(cookie_);
  }

  // A new control system "Line1" of the trend server, in the folder C:\Trend.
  void Fresh() {
    ASSERT_EQ(server_->AddControlSystem(AppendNameMarker(CBstr(u"Line1")), cs_.put()), S_OK);
    ASSERT_EQ(cs_->SetFolderName(CBstr(u"C:\\Trend")), S_OK);
    ComPtr<IZqTrendControlSystem2> cs2;
    ASSERT_EQ(cs_->QueryInterface(IID_IZqTrendControlSystem2, cs2.put_void()), S_OK);
    CBstr sep;
    ASSERT_EQ(cs2->GetNameSeparator(&sep), S_OK);
    separator_ = sep.View();
  }
  // The control system shut down and removed from the trend server.
  void Retire() {
    if (!cs_) return;
    cs_.reset();
    server_->RemoveControlSystem(CBstr(u"Line1"));
  }

  // Drive parameters: the item name is the parameter number.
  void Items(IZqTrendUserGroup* ug, std::initializer_list<int> params, LONG active = 1) {
    for (int p : params) {
      const std::u16string n = zq::utf8_to_utf16(std::to_string(p));
      const std::u16string alias = u"drive 5 parameter " + n;
      const std::u16string expression = p == 5 ? u"[5] * 0.5 + 2" : u"";
      ComPtr<IZqTrendItem> item;
      ASSERT_EQ(ug->AddItem(CBstr(n.c_str()), CBstr(n.c_str()), CBstr(alias.c_str()), CBstr(u"Dev:Net:0"),
                            CBstr(expression.c_str()), active, 1, 4, 0xFFFFFFFF, -1, 3, item.put()),
                S_OK)
          << p;
    }
  }
  ComPtr<IZqTrendTBDataStreaming> AddStream(const StreamSetting& s) {
    ComPtr<IZqTrendTBDataStreaming> t;
    EXPECT_EQ(
        cs_->AddTBDataStreaming(CBstr(s.name.c_str()), s.state, RecordBstr(s.start), RecordBstr(s.end),
                                RecordBstr(s.operation), RecordBstr(s.start_action), RecordBstr(s.end_action), t.put()),
        S_OK);
    return t;
  }

  // The streaming object of that name reads back every record of the
  // setting, byte for byte, and streams its items in its rate groups.
  void ExpectStream(const StreamSetting& s) {
    SCOPED_TRACE(zq::utf16_to_utf8(s.name));
    ComPtr<IZqTrendTBDataStreaming> t;
    ASSERT_EQ(cs_->GetTBDataStreamingByName(CBstr(s.name.c_str()), t.put()), S_OK);
    CBstr name, start, end, start_action, end_action, operation, info, items;
    INT state = 0;
    EXPECT_EQ(t->GetTBDSName(&name), S_OK);
    EXPECT_EQ(std::u16string(name.View()), s.name);
    EXPECT_EQ(t->GetTBDSState(&state), S_OK);
    EXPECT_EQ(state, s.state);
    EXPECT_EQ(t->GetTBDSStartEvent(&start), S_OK);
    EXPECT_EQ(BstrBytes(start), s.start);
    EXPECT_EQ(t->GetTBDSEndEvent(&end), S_OK);
    EXPECT_EQ(BstrBytes(end), s.end);
    EXPECT_EQ(t->GetTBDSStartEventAction(&start_action), S_OK);
    EXPECT_EQ(BstrBytes(start_action), s.start_action);
    EXPECT_EQ(t->GetTBDSEndEventAction(&end_action), S_OK);
    EXPECT_EQ(BstrBytes(end_action), s.end_action);
    EXPECT_EQ(t->GetTBDSOperation(&operation), S_OK);
    EXPECT_EQ(BstrBytes(operation), s.operation);
    EXPECT_EQ(t->GetTBDSInfo(&info), S_OK);
    EXPECT_EQ(BstrBytes(info), s.Info());

    EXPECT_EQ(t->GetItemNameList(&items), S_OK);
    EXPECT_EQ(Split(items.View(), separator_), s.items);
    INT rates = 0;
    CBstr rate_list;
    EXPECT_EQ(t->GetUpdateRates(&rates, &rate_list), S_OK);
    ASSERT_EQ(size_t(rates), s.rates_ms.size());
    const Bytes r = BstrBytes(rate_list);
    ASSERT_EQ(r.size(), s.rates_ms.size() * 4);
    EXPECT_EQ(std::vector<int32_t>(reinterpret_cast<const int32_t*>(r.data()),
                                   reinterpret_cast<const int32_t*>(r.data()) + rates),
              s.rates_ms);
    // The aliases come from the items the object streams.
    CBstr aliases;
    EXPECT_EQ(t->GetItemAliasList(&aliases), S_OK);
    std::vector<std::u16string> want;
    for (const std::u16string& it : s.items) {
      const size_t cut = it.find(u'\\');
      want.push_back(it.substr(0, cut) + u"\\drive 5 parameter " + it.substr(cut + 1));
    }
    EXPECT_EQ(Split(aliases.View(), separator_), want);
  }

  // The user groups' status records and the attribute records of their items.
  std::vector<Bytes> GroupsAndItems() {
    std::vector<Bytes> out;
    CBstr groups;
    EXPECT_EQ(cs_->GetUserGroupNameList(&groups), S_OK);
    for (const auto& g : Split(groups.View(), separator_)) {
      ComPtr<IZqTrendUserGroup> ug;
      EXPECT_EQ(cs_->GetUserGroupByName(CBstr(g.c_str()), ug.put()), S_OK);
      CBstr status, items;
      EXPECT_EQ(ug->GetUserGroupStatus(&status), S_OK);
      out.push_back(BstrBytes(status));
      EXPECT_EQ(ug->GetItemNameList(&items), S_OK);
      for (const auto& i : Split(items.View(), separator_)) {
        ComPtr<IZqTrendItem> item;
        EXPECT_EQ(ug->GetItemByName(CBstr(i.c_str()), item.put()), S_OK);
        CBstr attributes;
        EXPECT_EQ(item->GetItemAttributes(&attributes), S_OK);
        out.push_back(BstrBytes(attributes));
      }
    }
    return out;
  }

  // Two user groups of drive parameters (Drives 1..6 at 100 ms, Slow 7, 8
  // and the inactive 9 at 1 s) and two streaming objects:
  // "Batch": the start event's conditions bring in Drives\1, 2, 3 and Slow\7,
  // the end event's Slow\8; then two items by name and by alias, one of them
  // inactive, and a rearm count changed on the object itself.
  // "Shift": an immediate start, a time end, a raw copy written in blocks
  // into the unnamed container (the raw copy takes every record).
  void Populate() {
    Fresh();
    ASSERT_EQ(cs_->SetTBTKeepMinutes(45), S_OK);
    ASSERT_EQ(cs_->SetTBTPersistenceMark(0.25f), S_OK);
    ComPtr<IZqTrendUserGroup> drives, slow;
    ASSERT_EQ(cs_->AddUserGroup(CBstr(u"Drives"), 1, 1, 100000, drives.put()), S_OK);
    Items(drives.get(), {1, 2, 3, 4, 5, 6});
    ASSERT_EQ(cs_->AddUserGroup(CBstr(u"Slow"), 1, 1, 1000000, slow.put()), S_OK);
    Items(slow.get(), {7, 8});
    Items(slow.get(), {9}, 0);

    batch = {u"Batch",
             2,
             TagStartEvent(),
             TagEndEvent(),
             Action(2, 1500),
             Action(1, 40),
             Operation(1, 600, 0x3E, 2, 500, 3, u"Batches")};
    ComPtr<IZqTrendTBDataStreaming> b = AddStream(batch);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->InsertItem(CBstr(u"Drives"), CBstr(u"5")), S_OK);
    ASSERT_EQ(b->InsertItemByAlias(CBstr(u"Slow"), CBstr(u"drive 5 parameter 9")), S_OK);
    ASSERT_EQ(b->Rearm(5), S_OK);
    tbs::TbdsOperationRef(batch.operation.data()).set_rearm_count(5);
    batch.items = {u"Drives\\1", u"Drives\\2", u"Drives\\3", u"Drives\\5", u"Slow\\7", u"Slow\\8", u"Slow\\9"};
    batch.rates_ms = {100, 1000};

    shift = {u"Shift",
             1,
             TimeEvent(3, 0.0),
             TimeEvent(1, 1.7e12 + 0.25),
             Action(1, 0),
             Action(2, 250),
             Operation(2, 0, 0x01, 2, 900, 0, u"")};
    ComPtr<IZqTrendTBDataStreaming> s = AddStream(shift);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->InsertItem(CBstr(u"Drives"), CBstr(u"4")), S_OK);
    ASSERT_EQ(s->InsertItem(CBstr(u"Slow"), CBstr(u"8")), S_OK);
    tbs::TbdsOperationRef(shift.operation.data()).set_interval_unit(1);
    tbs::TbdsOperationRef(shift.operation.data()).set_interval(1);
    shift.items = {u"Drives\\4", u"Slow\\8"};
    shift.rates_ms = {100, 1000};
  }
  // Saves, shuts the control system down and loads the file into a fresh one.
  HRESULT SaveAndReload(const std::function<void(Bytes&)>& change = nullptr) {
    EXPECT_EQ(cs_->SaveControlSystemConfiguration(), S_OK);
    if (change) {
      Bytes file = ReadAll(path_);
      change(file);
      std::ofstream(path_, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    Retire();
    Fresh();
    return cs_->LoadControlSystemConfiguration();
  }
  // Where the streaming records start in a file of these counts.
  static size_t StreamsAt(const Bytes& file) {
    uint32_t items = 0, expressions = 0;
    uint16_t groups = 0;
    std::memcpy(&groups, file.data() + csc::kHeaderAt + csc::hdr::kUserGroups, 2);
    std::memcpy(&items, file.data() + csc::kHeaderAt + csc::hdr::kItems, 4);
    std::memcpy(&expressions, file.data() + csc::kHeaderAt + csc::hdr::kExpressions, 4);
    return csc::kPrefixSize + groups * csc::kUserGroupSize + items * csc::kItemSize +
           expressions * csc::kExpressionSize;
  }
  std::vector<std::u16string> List(HRESULT (IZqTrendControlSystem::*get)(BSTR*)) {
    CBstr list;
    EXPECT_EQ((cs_.get()->*get)(&list), S_OK);
    return Split(list.View(), separator_);
  }
  int32_t Flags() {
    CBstr status;
    EXPECT_EQ(cs_->GetControlSystemStatus(&status), S_OK);
    int32_t flags = 0;
    std::memcpy(&flags, BstrBytes(status).data() + 24, 4);
    return flags;
  }

  DWORD cookie_ = 0;
  StreamSetting batch, shift;
  ComPtr<IZqDuvorAravor> server_;
  ComPtr<IZqTrendControlSystem> cs_;
  std::u16string separator_;
  std::string path_;
};

TEST_F(CscStream, TheStreamingObjectsComeBackFromTheFileAsTheyWereSet) {
  Populate();
  {
    SCOPED_TRACE("as set");
    ExpectStream(batch);
    ExpectStream(shift);
  }
  const std::vector<Bytes> groups = GroupsAndItems();
  ASSERT_EQ(groups.size(), 2u + 9u);
  CBstr status_before;
  ASSERT_EQ(cs_->GetControlSystemStatus(&status_before), S_OK);
  const Bytes status_saved = BstrBytes(status_before);

  ASSERT_EQ(cs_->SaveControlSystemConfiguration(), S_OK);
  // The streaming records of the file are the objects' info records, and
  // the entries point at the item records of their user groups (Drives
  // 0..5, Slow 6..8).
  const Bytes file = ReadAll(path_);
  uint32_t streams = 0, entries = 0;
  std::memcpy(&streams, file.data() + csc::kHeaderAt + csc::hdr::kStreams, 4);
  std::memcpy(&entries, file.data() + csc::kHeaderAt + csc::hdr::kStreamItems, 4);
  ASSERT_EQ(streams, 2u);
  ASSERT_EQ(entries, 9u);
  const size_t at = StreamsAt(file);
  ASSERT_EQ(at, csc::kPrefixSize + 2 * csc::kUserGroupSize + 9 * csc::kItemSize + 1 * csc::kExpressionSize);
  ASSERT_EQ(file.size(), at + streams * csc::kStreamSize + entries * csc::kStreamItemSize);
  auto record = [&](size_t k) {
    return Bytes(file.begin() + std::ptrdiff_t(at + k * csc::kStreamSize),
                 file.begin() + std::ptrdiff_t(at + (k + 1) * csc::kStreamSize));
  };
  EXPECT_EQ(record(0), batch.Info());
  EXPECT_EQ(record(1), shift.Info());
  std::vector<int32_t> index(entries);
  std::memcpy(index.data(), file.data() + at + 2 * csc::kStreamSize, entries * 4);
  EXPECT_EQ(index, (std::vector<int32_t>{0, 1, 2, 4, 6, 7, 8, 3, 7}));

  // Shut down; a fresh control system of the same name loads the file.
  Retire();
  Fresh();
  ASSERT_EQ(cs_->LoadControlSystemConfiguration(), S_OK);
  {
    SCOPED_TRACE("loaded");
    ExpectStream(batch);
    ExpectStream(shift);
  }
  EXPECT_EQ(GroupsAndItems(), groups);
  EXPECT_EQ(List(&IZqTrendControlSystem::GetTBDataStreamingNameList),
            (std::vector<std::u16string>{u"Batch", u"Shift"}));
  CBstr status_after;
  ASSERT_EQ(cs_->GetControlSystemStatus(&status_after), S_OK);
  Bytes status_loaded = BstrBytes(status_after);
  ASSERT_EQ(status_loaded.size(), status_saved.size());
  EXPECT_EQ(status_loaded[24] & 0x4, 0x4);  // configuration loaded
  status_loaded[24] &= uint8_t(~0x4);
  EXPECT_EQ(status_loaded, status_saved);

  // Saved again, the file is the same.
  ASSERT_EQ(cs_->SaveControlSystemConfiguration(), S_OK);
  EXPECT_EQ(ReadAll(path_), file);
}

// A drive parameter that a trigger names is removed from its user group: the
// object keeps its trigger (unbound) and saves it, and cannot be rebuilt from
// it. The load still rebuilds the user groups and the other object, and
// reports the one it could not rebuild.
TEST_F(CscStream, AnObjectWhoseTriggerItemWasRemovedDoesNotCostTheRestOfTheConfiguration) {
  Populate();
  {
    ComPtr<IZqTrendUserGroup> drives;
    ASSERT_EQ(cs_->GetUserGroupByName(CBstr(u"Drives"), drives.put()), S_OK);
    ASSERT_EQ(drives->RemoveItem(CBstr(u"1")), S_OK);
  }
  const std::vector<Bytes> groups = GroupsAndItems();

  EXPECT_EQ(SaveAndReload(), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(GroupsAndItems(), groups);
  EXPECT_EQ(List(&IZqTrendControlSystem::GetTBDataStreamingNameList), (std::vector<std::u16string>{u"Shift"}));
  ExpectStream(shift);
  EXPECT_EQ(Flags() & 0x4, 0);  // not loaded in full
}

// An object saved while it captures carries state 3 in its record; it comes
// back armed (a state the object cannot be set to would leave it stopped).
TEST_F(CscStream, AnObjectSavedWhileCapturingComesBackArmed) {
  Populate();
  ASSERT_EQ(SaveAndReload([](Bytes& file) {
              tbs::TbdsInfoRef(file.data() + StreamsAt(file)).set_state(3);
              tbs::TbdsInfoRef(file.data() + StreamsAt(file) + csc::kStreamSize).set_state(3);
            }),
            S_OK);
  shift.state = 2;
  ExpectStream(batch);
  ExpectStream(shift);
}

// ---------------------------------------------------------------------------
// Names at the edges of what the entry checks accept.

CBstr B(std::u16string_view s) { return CBstr::FromChars(s.empty() ? u"" : s.data(), s.size()); }
std::string Shown(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    char hex[8];
    std::snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7F ? "%c" : "<%04X>", unsigned(c));
    out += hex;
  }
  return out.size() > 60 ? out.substr(0, 60) + "..." : out;
}

const std::u16string kPair{char16_t(0xD83D), char16_t(0xDE00)};  // one character beyond the BMP
// `units` units: the letter repeated, then `end`.
std::u16string Fill(size_t units, char16_t letter, const std::u16string& end = u"") {
  return std::u16string(units - end.size(), letter) + end;
}

// A configuration as the test builds it.
struct NamedItem {
  std::u16string name, converted, alias, path, expression;
};
struct NamedGroup {
  std::u16string name;
  std::vector<NamedItem> items;
};
struct NamedStream {
  std::u16string name;
  std::vector<std::pair<size_t, size_t>> items;  // group, item
};
struct Named {
  std::vector<NamedGroup> groups;
  std::vector<NamedStream> streams;
};

// Everything the control system shows of a configuration, read by the names
// the test gave (never by cutting a list: the names hold the separator).
struct Visible {
  std::string groups;  // UTF-8, for the failure messages
  Bytes status;
  std::vector<std::string> lists;
  std::vector<Bytes> records;
};
std::string U8(std::u16string_view s) { return zq::utf16_to_utf8(s); }
// Where two files first differ (their common length when one ends first), or
// -1 when they are equal.
ptrdiff_t FirstDifference(const Bytes& a, const Bytes& b) {
  if (a == b) return -1;
  const auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return m.first - a.begin();
}

class CscNames : public CscStream {
 protected:
  // A streaming object of time events without conditions.
  StreamSetting Plain(const std::u16string& name) {
    return {name,
            1,
            TimeEvent(3, 0.0),
            TimeEvent(1, 1.7e12),
            Action(1, 0),
            Action(2, 250),
            Operation(2, 0, 0x01, 2, 900, 0, u"")};
  }
  // Builds the configuration: inactive user groups at rates of their own (no
  // item is shared or placed), items, streaming objects with their items.
  void Build(const Named& n) {
    for (size_t g = 0; g < n.groups.size(); ++g) {
      ComPtr<IZqTrendUserGroup> ug;
      ASSERT_EQ(cs_->AddUserGroup(B(n.groups[g].name), 0, 1, LONG(100000 * (g + 1)), ug.put()), S_OK)
          << Shown(n.groups[g].name);
      for (const NamedItem& i : n.groups[g].items) {
        ComPtr<IZqTrendItem> item;
        ASSERT_EQ(ug->AddItem(B(i.name), B(i.converted), B(i.alias), B(i.path), B(i.expression), 1, 1, 4, 0xFFFF, -1, 1,
                              item.put()),
                  S_OK)
            << Shown(i.name);
      }
    }
    for (const NamedStream& t : n.streams) {
      ComPtr<IZqTrendTBDataStreaming> stream = AddStream(Plain(t.name));
      ASSERT_TRUE(stream) << Shown(t.name);
      for (auto [g, i] : t.items)
        ASSERT_EQ(stream->InsertItem(B(n.groups[g].name), B(n.groups[g].items[i].name)), S_OK);
    }
  }
  Visible Show(const Named& n) {
    Visible s;
    CBstr list, status;
    EXPECT_EQ(cs_->GetUserGroupNameList(&list), S_OK);
    s.groups = U8(list.View());
    EXPECT_EQ(cs_->GetControlSystemStatus(&status), S_OK);
    s.status = BstrBytes(status);
    s.status[24] &= uint8_t(~0x4);  // the loaded flag
    for (const NamedGroup& g : n.groups) {
      ComPtr<IZqTrendUserGroup> ug;
      EXPECT_EQ(cs_->GetUserGroupByName(B(g.name), ug.put()), S_OK) << Shown(g.name);
      if (!ug) continue;
      CBstr own, names, aliases, st;
      EXPECT_EQ(ug->GetUserGroupName(&own), S_OK);
      s.lists.push_back(U8(own.View()));
      EXPECT_EQ(ug->GetItemNameList(&names), S_OK);
      EXPECT_EQ(ug->GetItemAliasList(&aliases), S_OK);
      EXPECT_EQ(ug->GetUserGroupStatus(&st), S_OK);
      s.lists.push_back(U8(names.View()));
      s.lists.push_back(U8(aliases.View()));
      s.records.push_back(BstrBytes(st));
      for (const NamedItem& i : g.items) {
        ComPtr<IZqTrendItem> item;
        EXPECT_EQ(ug->GetItemByName(B(i.name), item.put()), S_OK) << Shown(i.name);
        if (!item) continue;
        CBstr attributes, expression;
        EXPECT_EQ(item->GetItemAttributes(&attributes), S_OK);
        EXPECT_EQ(item->GetItemExpression(&expression), S_OK);
        s.records.push_back(BstrBytes(attributes));
        s.lists.push_back(U8(expression.View()));
      }
    }
    for (const NamedStream& t : n.streams) {
      ComPtr<IZqTrendTBDataStreaming> stream;
      EXPECT_EQ(cs_->GetTBDataStreamingByName(B(t.name), stream.put()), S_OK) << Shown(t.name);
      if (!stream) continue;
      CBstr info, items;
      EXPECT_EQ(stream->GetTBDSInfo(&info), S_OK);
      EXPECT_EQ(stream->GetItemNameList(&items), S_OK);
      s.records.push_back(BstrBytes(info));
      s.lists.push_back(U8(items.View()));
    }
    return s;
  }
  static void ExpectSame(const Visible& a, const Visible& b) {
    EXPECT_EQ(a.groups, b.groups);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.lists, b.lists);
    ASSERT_EQ(a.records.size(), b.records.size());
    for (size_t k = 0; k < a.records.size(); ++k)
      EXPECT_EQ(FirstDifference(a.records[k], b.records[k]), -1) << "record " << k;
  }
  // Saves, loads the file into a fresh control system, and saves again: the
  // load succeeds, shows the configuration as it was, and the second file is
  // the first.
  void ExpectRoundTrip(const Named& n) {
    const Visible before = Show(n);
    ASSERT_EQ(cs_->SaveControlSystemConfiguration(), S_OK);
    const Bytes file = ReadAll(path_);
    Retire();
    Fresh();
    ASSERT_EQ(cs_->LoadControlSystemConfiguration(), S_OK);
    EXPECT_EQ(Flags() & 0x4, 0x4);
    ExpectSame(Show(n), before);
    ASSERT_EQ(cs_->SaveControlSystemConfiguration(), S_OK);
    EXPECT_EQ(FirstDifference(ReadAll(path_), file), -1);
  }
};

// User-group names of 80 units (the last two a pair), item texts of 255
// units and expressions of 500, letters beyond ASCII and beyond the BMP,
// path characters, and names that hold the list separator or "\" (an item
// "Tag[1,2]" in a list cut at ","; a user group "A\B" whose streamed items
// are listed as "A\B\<item>").
TEST_F(CscNames, EveryNameTheEntryChecksAcceptComesBackFromTheFile) {
  Fresh();
  Named n;
  n.groups = {
      {Fill(80, u'g'),
       {{Fill(255, u'n'), Fill(255, u'c'), Fill(255, u'a'), Fill(255, u'p'), Fill(500, u'e')},
        {Fill(255, u'n', kPair), Fill(255, u'c', kPair), Fill(255, u'a', kPair), Fill(255, u'p', kPair),
         Fill(500, u'e', kPair)}}},
      {Fill(80, u'h', kPair),
       {{u"Tank \u00DC \u00E9 \u6F22", u"N7:0/1", u"F\u00FCllstand " + kPair, u"Str\u00F6m\u00A0Line",
         u"[Tank \u00DC] * 0.5\t+ 1\n"},
        {kPair + kPair, u"B3:0", u"", u"PLC", u""}}},
      {u"Linie \u00DC \u00E9 \u6F22 \u00A0 \uFFFD \uFFFF",
       {{u"a/b\\c..d:*?\"<>|%", u"a\\b", u"a/b", u"\\\\Dev\\1", u"..\\x"}}},
      // "Tag[1,2].DN,,,Tag[1,2].DN,Tag[1,2].DN,,": the one list text of
      // more than one order of these names, given in the order that takes
      // the shortest names first (the order that comes back).
      {u"Ovens,Line 2",
       {{u"Tag[1", u"Tag[1", u"", u"PLC", u""},
        {u"2].DN", u"2].DN", u"", u"PLC", u""},
        {u",", u",", u",,", u",", u","},
        {u"Tag[1,2].DN", u"Tag[1,2]", u"Alias,1", u"PLC,2", u"[Tag[1,2]] + 1"},
        {u"Tag[1,2].DN,", u"x", u"", u"PLC", u""}}},
      {u"A\\B", {{u"x", u"x", u"", u"PLC", u""}}},
      {u"A", {{u"B\\y", u"y", u"", u"PLC", u""}}},
      // Empty pieces in the list of user groups.
      {u",Front,,", {{u"F", u"F", u"", u"PLC", u""}}},
      // "a,b,c,a,b,": taking "a" and "b" first leaves no item for the rest.
      {u"K", {{u"a,b,c", u"abc", u"", u"PLC", u""}, {u"a", u"a", u"", u"PLC", u""}, {u"b", u"b", u"", u"PLC", u""}}},
  };
  n.streams = {
      {Fill(80, u's', kPair), {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}}},
      {u"Strom \u00DC \u6F22 " + kPair,
       {{3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {7, 1}, {7, 2}}},
  };
  Build(n);
  ASSERT_FALSE(HasFatalFailure());
  ExpectRoundTrip(n);
}

// Items whose names hold the separator can give one list text in two
// orders ("Tag[1,2].DN" and "," or "Tag[1", "2].DN" and ","): every item
// comes back with its attributes, in the order that takes the shortest names
// first, and the file saved after the load is the file loaded.
TEST_F(CscNames, ItemsOfAListTwoOrdersGiveAllComeBack) {
  Fresh();
  Named n;
  n.groups = {{u"G",
               {{u"Tag[1,2].DN", u"T", u"Alias,1", u"PLC", u""},
                {u",", u",", u"", u"PLC", u""},
                {u"Tag[1", u"T1", u"One", u"PLC", u"[x]"},
                {u"2].DN", u"T2", u"", u"PLC", u""},
                {u"Tag[1,2].DN,", u"T3", u"", u"PLC", u""}}}};
  n.streams = {{u"S", {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}}};
  Build(n);
  ASSERT_FALSE(HasFatalFailure());
  const Visible before = Show(n);
  ASSERT_EQ(cs_->SaveControlSystemConfiguration(), S_OK);
  const Bytes file = ReadAll(path_);
  Retire();
  Fresh();
  ASSERT_EQ(cs_->LoadControlSystemConfiguration(), S_OK);
  const Visible after = Show(n);
  // The records of every item (found by name) and of the object are the
  // same; the lists are the same texts but for the aliases' order.
  EXPECT_EQ(after.records, before.records);
  EXPECT_EQ(after.lists[1], before.lists[1]);
  EXPECT_EQ(after.lists[2], "One,Alias,1,");
  EXPECT_EQ(before.lists[2], "Alias,1,One,");
  EXPECT_EQ(after.lists.back(), before.lists.back());
  ASSERT_EQ(cs_->SaveControlSystemConfiguration(), S_OK);
  EXPECT_EQ(FirstDifference(ReadAll(path_), file), -1);
}

// Names the file could not give back are refused where they enter, with a
// code that says why, and nothing of them is stored: a save afterwards
// writes the file it wrote before.
TEST_F(CscNames, NamesTheFileCouldNotGiveBackAreRefusedWhereTheyEnter) {
  Fresh();
  Named n;
  n.groups = {{u"Ovens", {{u"T1", u"N7:1", u"Temp 1", u"PLC", u"[T1] + 1"}}}};
  n.streams = {{u"Batch", {{0, 0}}}};
  Build(n);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(cs_->SaveControlSystemConfiguration(), S_OK);
  const Bytes file = ReadAll(path_);
  const Visible before = Show(n);

  const std::u16string refused[] = {
      std::u16string(u"\0A", 2),
      std::u16string(u"A\0B", 3),
      std::u16string(u"A\0", 2),
      u"A\tB",
      u"A\r\n",
      u"A\x1B[2J",
      u"A\x7F",
      std::u16string{u'A', char16_t(0x85)},
      std::u16string{u'A', char16_t(0xD83D)},
      std::u16string{char16_t(0xDBFF), u'A'},
      std::u16string{u'A', char16_t(0xDE00)},
      std::u16string{char16_t(0xDE00), char16_t(0xD83D)},
  };
  ComPtr<IZqTrendUserGroup> ovens;
  ASSERT_EQ(cs_->GetUserGroupByName(B(u"Ovens"), ovens.put()), S_OK);
  auto add_item = [&](const NamedItem& i) {
    ComPtr<IZqTrendItem> item;
    const HRESULT hr = ovens->AddItem(B(i.name), B(i.converted), B(i.alias), B(i.path), B(i.expression), 1, 1, 4, 0, -1,
                                      1, item.put());
    EXPECT_FALSE(item);
    return hr;
  };
  auto add_group = [&](const std::u16string& name) {
    ComPtr<IZqTrendUserGroup> ug;
    const HRESULT hr = cs_->AddUserGroup(B(name), 0, 1, 1000000, ug.put());
    EXPECT_FALSE(ug);
    return hr;
  };
  auto add_stream = [&](const std::u16string& name) {
    const StreamSetting s = Plain(name);
    ComPtr<IZqTrendTBDataStreaming> t;
    const HRESULT hr =
        cs_->AddTBDataStreaming(B(name), 1, RecordBstr(s.start), RecordBstr(s.end), RecordBstr(s.operation),
                                RecordBstr(s.start_action), RecordBstr(s.end_action), t.put());
    EXPECT_FALSE(t);
    return hr;
  };
  for (const std::u16string& bad : refused) {
    SCOPED_TRACE(Shown(bad));
    const bool zero = bad.find(u'\0') != std::u16string::npos;
    EXPECT_EQ(add_group(bad), E_INVALIDARG);
    EXPECT_EQ(add_group(u"Ovens " + bad), E_INVALIDARG);
    EXPECT_EQ(add_stream(bad), E_INVALIDARG);
    EXPECT_EQ(add_item({bad, u"c", u"", u"PLC", u""}), ZQ_E_INVALIDITEMNAME);
    EXPECT_EQ(add_item({u"T2", bad, u"", u"PLC", u""}), ZQ_E_INVALIDITEMNAME);
    EXPECT_EQ(add_item({u"T2", u"c", bad, u"PLC", u""}), E_INVALIDARG);
    EXPECT_EQ(add_item({u"T2", u"c", u"", bad, u""}), E_INVALIDARG);
    // An expression is no name: only a zero unit cannot be kept in it.
    if (zero) {
      EXPECT_EQ(add_item({u"T2", u"c", u"", u"PLC", bad}), E_INVALIDARG);
    }
    EXPECT_EQ(cs_->SetFolderName(B(u"C:\\Trend" + bad)), E_INVALIDARG);
  }
  // Too long for their fields.
  EXPECT_EQ(add_group(Fill(81, u'g')), ZQ_E_NAMETOOLONG);
  EXPECT_EQ(add_group(Fill(81, u'g', kPair)), ZQ_E_NAMETOOLONG);
  EXPECT_EQ(add_stream(Fill(81, u's')), E_INVALIDARG);
  EXPECT_EQ(add_item({Fill(256, u'n'), u"c", u"", u"PLC", u""}), ZQ_E_NAMETOOLONG);
  EXPECT_EQ(add_item({u"T2", Fill(256, u'c'), u"", u"PLC", u""}), ZQ_E_NAMETOOLONG);
  EXPECT_EQ(add_item({u"T2", u"c", Fill(256, u'a'), u"PLC", u""}), ZQ_E_NAMETOOLONG);
  EXPECT_EQ(add_item({u"T2", u"c", u"", Fill(256, u'p'), u""}), ZQ_E_ACCESSPATHTOOLONG);
  EXPECT_EQ(add_item({u"T2", u"c", u"", u"PLC", Fill(501, u'e')}), ZQ_E_EXPRESSIONTOOLONG);
  // A data folder that no configuration file could be written into.
  const HRESULT kTooLong = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(cs_->SetFolderName(B(u"C:\\" + std::u16string(99997, u'f'))), kTooLong);
  EXPECT_EQ(cs_->SetFolderName(B(u"C:\\" + std::u16string(172, u'f'))), kTooLong);
  CBstr folder;
  ASSERT_EQ(cs_->GetFolderName(&folder), S_OK);
  EXPECT_EQ(folder.View(), u"C:\\Trend");

  ExpectSame(Show(n), before);
  CBstr streams;
  ASSERT_EQ(cs_->GetTBDataStreamingNameList(&streams), S_OK);
  EXPECT_EQ(streams.View(), u"Batch,");
  ASSERT_EQ(cs_->SaveControlSystemConfiguration(), S_OK);
  EXPECT_EQ(FirstDifference(ReadAll(path_), file), -1);
}

// Random configurations whose names are drawn from letters of every kind,
// path characters, the separator, pairs and, now and then, a unit that no
// stored name may hold or one unit too many: each name is refused at entry
// exactly when the one name check refuses it, and a file the save wrote from
// what was accepted always loads and saves to the same bytes.
TEST_F(CscNames, AFileTheSaveWroteAlwaysLoadsAndSavesToTheSameBytes) {
  std::mt19937 random(20240611);
  auto pick = [&](size_t n) { return size_t(std::uniform_int_distribution<size_t>(0, n - 1)(random)); };
  const std::vector<std::u16string> good = {
      u"A",
      u"z",
      u"7",
      u" ",
      u",",
      u"\\",
      u"/",
      u":",
      u".",
      u"[",
      u"]",
      u"%",
      u"*",
      u"\u00A0",
      u"\u00DC",
      u"\u00E9",
      u"\u03A9",
      u"\u0416",
      u"\u6F22",
      u"\uFFFD",
      u"\uFFFF",
      kPair,
      std::u16string{char16_t(0xDBFF), char16_t(0xDFFF)},
  };
  const std::vector<std::u16string> bad = {
      std::u16string(1, u'\0'),
      u"\x01",
      u"\t",
      u"\x1F",
      u"\x7F",
      u"\x85",
      u"\x9F",
      std::u16string(1, char16_t(0xD800)),
      std::u16string(1, char16_t(0xDFFF)),
  };
  // A text of up to `max` units, now and then exactly `max` or one unit more,
  // and now and then with a unit no name may hold.
  auto text = [&](size_t max, bool may_be_bad) {
    const size_t roll = pick(10);
    const size_t target = roll == 0 ? max : roll == 1 ? max + 1 : 1 + pick(12);
    std::u16string t;
    while (t.size() < target) t += good[pick(good.size())];
    if (t.size() > target) t.resize(target - 1), t += u'x';
    if (may_be_bad && pick(6) == 0) t.replace(pick(t.size()), 1, bad[pick(bad.size())]);
    return t;
  };
  auto item_code = [](const NamedItem& i) {
    // The item's answer: the characters first, then the lengths in the
    // order the user group sets the texts.
    auto chars = [](const std::u16string& t) { return zq::name_characters_valid(t); };
    if (!chars(i.name) || !chars(i.converted)) return ZQ_E_INVALIDITEMNAME;
    if (!chars(i.alias) || !chars(i.path) || i.expression.find(u'\0') != std::u16string::npos) return E_INVALIDARG;
    if (i.name.size() > 255 || i.converted.size() > 255 || i.alias.size() > 255) return ZQ_E_NAMETOOLONG;
    if (i.path.size() > 255) return ZQ_E_ACCESSPATHTOOLONG;
    if (i.expression.size() > 500) return ZQ_E_EXPRESSIONTOOLONG;
    return S_OK;
  };

  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Fresh();
    Named n;
    for (size_t k = 1 + pick(3); k > 0; --k) {
      const std::u16string name = text(80, true);
      bool taken = false;
      for (const NamedGroup& g : n.groups) taken |= g.name == name;
      if (taken) continue;
      const bool ok = zq::is_stored_name(name, 80);
      ComPtr<IZqTrendUserGroup> ug;
      const HRESULT hr = cs_->AddUserGroup(B(name), 0, 1, LONG(100000 * (n.groups.size() + 1)), ug.put());
      EXPECT_EQ(hr, ok ? S_OK : name.size() > 80 ? ZQ_E_NAMETOOLONG : E_INVALIDARG) << Shown(name);
      if (hr != S_OK) continue;
      NamedGroup g{name, {}};
      for (size_t tries = 1 + pick(4); tries > 0; --tries) {
        NamedItem i{text(255, true), text(255, true), pick(2) ? text(255, true) : u"", text(255, true),
                    pick(2) ? text(500, false) : u""};
        if (pick(8) == 0) i.expression += std::u16string(1, u'\0');
        bool clash = false;
        for (const NamedItem& o : g.items) clash |= o.name == i.name || (!i.alias.empty() && o.alias == i.alias);
        if (clash) continue;
        ComPtr<IZqTrendItem> item;
        const HRESULT item_hr = ug->AddItem(B(i.name), B(i.converted), B(i.alias), B(i.path), B(i.expression), 1, 1, 4,
                                            0, -1, 1, item.put());
        EXPECT_EQ(item_hr, item_code(i)) << Shown(i.name) << " / " << Shown(i.converted) << " / " << Shown(i.alias)
                                         << " / " << Shown(i.path) << " / " << Shown(i.expression) << " in "
                                         << Shown(name);
        if (item_hr == S_OK) g.items.push_back(i);
      }
      n.groups.push_back(std::move(g));
    }
    for (size_t k = pick(3); k > 0; --k) {
      const std::u16string name = text(80, true);
      bool taken = false;
      for (const NamedStream& t : n.streams) taken |= t.name == name;
      if (taken) continue;
      const StreamSetting setting = Plain(name);
      ComPtr<IZqTrendTBDataStreaming> stream;
      const HRESULT hr = cs_->AddTBDataStreaming(B(name), 1, RecordBstr(setting.start), RecordBstr(setting.end),
                                                 RecordBstr(setting.operation), RecordBstr(setting.start_action),
                                                 RecordBstr(setting.end_action), stream.put());
      EXPECT_EQ(hr, zq::is_file_name_part(name) ? S_OK : E_INVALIDARG) << Shown(name);
      if (hr != S_OK) continue;
      NamedStream t{name, {}};
      for (size_t g = 0; g < n.groups.size(); ++g)
        for (size_t i = 0; i < n.groups[g].items.size(); ++i)
          if (pick(2)) {
            ASSERT_EQ(stream->InsertItem(B(n.groups[g].name), B(n.groups[g].items[i].name)), S_OK);
            t.items.push_back({g, i});
          }
      n.streams.push_back(std::move(t));
    }
    ExpectRoundTrip(n);
    Retire();
  }
}

}  // namespace
