// The configuration file with the real modules: the trend server served in
// this process, a control system (ZoltraControl) with user groups
// (ZoltraUserGroup) of drive parameters (ZoltraItem, placed into drive groups
// of ZoltraHxGroup over the drive tools' stand-in) and streaming objects
// (ZoltraStream) created through the control system. A save, a shut-down and
// a load into a fresh control system of the same name give back every
// streaming record and item list as they were set.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "formats/csc_format.h"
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
#include "server/messages/messages.h"
#include "server/trendserver.h"
#include "support/cbstr.h"
#include "support/functions.h"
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

}  // namespace
