// Small stand-ins for the classes the control system creates (trend server,
// user group, item, streaming object, the three trend-group families),
// registered in the process's class table. They log the calls they receive
// into one shared list, and answer with results that a test sets beforehand.
//
// The user group, trend groups and streaming objects bind to the control
// system as the real ones do: through the trend server by name with the
// name marker (the test puts the control system into TestServer::systems).
// Bound objects hold the control system until their Shutdown.
//
// The trend groups accept items of one access path and one rate up to
// World::group_capacity, refuse them while started, check TBT indexes out
// and in, write their items' names and aliases into the ring's slots in
// PreStartTrend, check a ring's columns in CheckTBTBufferConsistency, and
// write complete records into the ring when a test calls WriteRecord.
// Streaming objects count their cycles with the cookie they are given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "formats/item_attributes.h"
#include "formats/tbt_format.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendHXMSGroup.h"
#include "interfaces/IZqTrendItem.h"
#include "interfaces/IZqTrendMZ9Group.h"
#include "interfaces/IZqTrendTBDataStreaming.h"
#include "interfaces/IZqTrendUserGroup.h"
#include "interfaces/IZqTrendWkTOGroup.h"
#include "interfaces/classes.h"
#include "platform/com/comobj.h"
#include "platform/sync/clock.h"
#include "platform/text/utf.h"
#include "support/functions.h"
#include "tests/testlib/com_helpers.h"

namespace cstest {

// Every method of a described interface returning E_NOTIMPL.

ZQT_STUBS(ServerStubs, IZqDuvorAravor);
ZQT_STUBS(UserGroupStubs, IZqTrendUserGroup);
ZQT_STUBS(StreamStubs, IZqTrendTBDataStreaming);
ZQT_STUBS(ItemStubs, IZqTrendItem);
ZQT_STUBS(WkTOStubs, IZqTrendWkTOGroup);
ZQT_STUBS(MZ9Stubs, IZqTrendMZ9Group);
ZQT_STUBS(HXMSStubs, IZqTrendHXMSGroup);

inline std::string U8(BSTR b) { return b ? zq::utf16_to_utf8(std::u16string_view(b, SysStringLen(b))) : "<null>"; }
inline std::string Code(BSTR b) { return IsAccessCode(b) ? "code" : "wrong-code"; }

// The shared call log and the programmed answers. Set answers before any
// thread runs; the log is written under log_mutex() (the scheduler thread
// writes it too).
struct World {
  std::vector<std::string> log;
  // "<object name>.<method>" -> result
  std::map<std::string, HRESULT> answers;
  // Items a trend group takes; actual rates per group name (default: the rate).
  int group_capacity = 100;
  std::map<std::string, LONG> actual_rates;
  // Results of successive DoTBDS calls per streaming object (then S_OK).
  std::map<std::string, std::deque<HRESULT>> cycle_results;
  // Milliseconds a streaming object's cycle moves the manual clock.
  std::map<std::string, uint64_t> cycle_ms;
  // Streaming objects that stop streaming from their own cycle.
  std::map<std::string, bool> stop_from_cycle;
  // Live trend groups by name (not owned; a group leaves when destroyed).
  std::map<std::string, void*> groups;
  HRESULT answer(const std::string& who, const std::string& method) const {
    auto it = answers.find(who + "." + method);
    return it == answers.end() ? S_OK : it->second;
  }
};
inline World& world() {
  static World w;
  return w;
}
inline std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
inline std::condition_variable& log_changed() {
  static std::condition_variable cv;
  return cv;
}
inline void note(const std::string& s) {
  {
    std::lock_guard lock(log_mutex());
    world().log.push_back(s);
  }
  log_changed().notify_all();
}
inline std::vector<std::string> log_copy() {
  std::lock_guard lock(log_mutex());
  return world().log;
}
inline size_t count_calls(const std::vector<std::string>& log, const std::string& prefix) {
  size_t n = 0;
  for (const auto& s : log)
    if (s.rfind(prefix, 0) == 0) ++n;
  return n;
}
// Waits (real time, at most 10 s) until the log holds n entries that start
// with the prefix.
inline bool wait_for_calls(const std::string& prefix, size_t n) {
  std::unique_lock lock(log_mutex());
  return log_changed().wait_for(lock, std::chrono::seconds(10), [&] { return count_calls(world().log, prefix) >= n; });
}

// Binds to a control system as the trend modules do: the trend server's
// look-up by name with the name marker.
inline zq::ComPtr<IZqTrendControlSystem> BindControlSystem(BSTR cs_name) {
  zq::ComPtr<IZqDuvorAravor> server;
  if (CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, 0x17, IID_IZqDuvorAravor, server.put_void()) != S_OK) return {};
  CBstr marked = AppendNameMarker(CBstr::FromChars(cs_name, SysStringLen(cs_name)));
  zq::ComPtr<IZqTrendControlSystem> cs;
  server->GetControlSystemByName(marked, cs.put());
  return cs;
}

// ---------------------------------------------------------------------------
class TestServer final : public zq::Object<TestServer, ServerStubs> {
 public:
  int user_groups = 0;
  int acquisition = 0;
  LONG service = 0;
  std::map<std::u16string, IZqTrendControlSystem*> systems;  // not owned

  HRESULT GetControlSystemByName(BSTR name, IZqTrendControlSystem** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    CBstr n = CBstr::FromChars(name, SysStringLen(name));
    if (CheckNameMarker(n) != S_OK) return ZQ_E_ACCESSDENIED;
    auto it = systems.find(std::u16string(n.View()));
    if (it == systems.end()) return DISP_E_PARAMNOTFOUND;
    it->second->AddRef();
    *out = it->second;
    return S_OK;
  }
  HRESULT IncrementUserGroups(BSTR code) override {
    note("server.IncrementUserGroups " + Code(code));
    ++user_groups;
    return S_OK;
  }
  HRESULT DecrementUserGroups(BSTR code) override {
    note("server.DecrementUserGroups " + Code(code));
    --user_groups;
    return S_OK;
  }
  HRESULT IncrementDataAcquisitionState(BSTR) override {
    ++acquisition;
    return S_OK;
  }
  HRESULT DecrementDataAcquisitionState(BSTR) override {
    --acquisition;
    return S_OK;
  }
  HRESULT IsService(LONG* svc) override {
    note("server.IsService");
    *svc = service;
    return S_OK;
  }
};

// ---------------------------------------------------------------------------
class TestItem final : public zq::Object<TestItem, ItemStubs> {
 public:
  zq::item_attr::ItemAttributes attrs;

  std::string name() const { return zq::utf16_to_utf8(attrs.item_name); }
  HRESULT GetItemAttributes(BSTR* out) override {
    *out = zq::item_attr::to_bstr(attrs);
    return world().answer(name(), "GetItemAttributes");
  }
  HRESULT SetTrendGroupTypeAndName(BSTR code, INT type, BSTR group) override {
    attrs.trend_group_type = type;
    attrs.trend_group_name = std::u16string(group ? std::u16string_view(group, SysStringLen(group)) : u"");
    note(name() + ".SetTrendGroupTypeAndName " + Code(code) + " " + std::to_string(type) + " " + U8(group));
    return S_OK;
  }
  HRESULT SetTBTIndex(BSTR code, INT index) override {
    attrs.tbt_index = index;
    note(name() + ".SetTBTIndex " + Code(code) + " " + std::to_string(index));
    return S_OK;
  }
};

// ---------------------------------------------------------------------------
class TestUserGroup final : public zq::Object<TestUserGroup, UserGroupStubs> {
 public:
  std::string name = "?";
  LONG rate = 0;
  LONG actual = 0;
  LONG active = 0;
  std::vector<zq::ComPtr<TestItem>> items;
  zq::ComPtr<IZqTrendControlSystem> cs;  // bound, until Shutdown

  HRESULT SetUserGroupType(INT t) override { return step("SetUserGroupType " + std::to_string(t)); }
  HRESULT SetRequestedUpdateRate(LONG r) override {
    rate = r;
    return step("SetRequestedUpdateRate " + std::to_string(r));
  }
  HRESULT GetRequestedUpdateRate(LONG* r) override {
    *r = rate;
    return S_OK;
  }
  HRESULT SetUserGroupName(BSTR n) override {
    name = U8(n);
    return step("SetUserGroupName " + name);
  }
  HRESULT GetUserGroupName(BSTR* out) override {
    *out = SysAllocString(zq::utf8_to_utf16(name).c_str());
    return S_OK;
  }
  HRESULT SetIZqTrendControlSystem(BSTR code, BSTR cs_name) override {
    cs = BindControlSystem(cs_name);
    return step("SetIZqTrendControlSystem " + Code(code) + " " + U8(cs_name));
  }
  // Activation places the items, deactivation takes them out.
  HRESULT SetActive(LONG a) override {
    active = a;
    const HRESULT programmed = step("SetActive " + std::to_string(a));
    if (programmed != S_OK || !cs) return programmed;
    CBstr n(zq::utf8_to_utf16(name).c_str());
    CBstr code(kZqAccessCode);
    return a ? cs->InsertActiveUserGroupIntoTrendGroup(code, n) : cs->RemoveInactiveUserGroupFromTrendGroup(code, n);
  }
  HRESULT SetActualUpdateRate(BSTR code, LONG a) override {
    actual = a;
    note(name + ".SetActualUpdateRate " + Code(code) + " " + std::to_string(a));
    return S_OK;
  }
  HRESULT GetItemNameList(BSTR* out) override {
    std::u16string list;
    for (const auto& item : items) list += item->attrs.item_name + u",";
    *out = SysAllocString(list.c_str());
    return world().answer(name, "GetItemNameList");
  }
  HRESULT GetItemByName(BSTR n, IZqTrendItem** out) override {
    *out = nullptr;
    for (const auto& item : items)
      if (item->attrs.item_name == std::u16string_view(n, SysStringLen(n))) {
        item->AddRef();
        *out = item.get();
        return S_OK;
      }
    return DISP_E_PARAMNOTFOUND;
  }
  HRESULT Shutdown() override {
    cs.reset();
    return step("Shutdown");
  }
  HRESULT RenameItem(BSTR code, BSTR old_name, BSTR, INT, BSTR new_name, BSTR) override {
    return step("RenameItem " + Code(code) + " " + U8(old_name) + ">" + U8(new_name));
  }

  // A new item of this group; placed as the user group places an item added
  // while it is active. The placement's result (S_OK when not placed).
  HRESULT AddTestItem(const std::string& item_name, int32_t module_type, const std::string& access_path = "PLC1",
                      int32_t item_active = 1) {
    zq::ComPtr<TestItem> item(new TestItem);
    item->attrs.item_name = zq::utf8_to_utf16(item_name);
    item->attrs.alias = zq::utf8_to_utf16("alias_" + item_name);
    item->attrs.access_path = zq::utf8_to_utf16(access_path);
    item->attrs.module_type = module_type;
    item->attrs.active = item_active;
    items.push_back(item);
    if (!active || !cs) return S_OK;
    return cs->InsertActiveItemIntoTrendGroup(CBstr(kZqAccessCode), CBstr(item->attrs.item_name.c_str()), this);
  }
  TestItem* Item(const std::string& item_name) {
    for (const auto& item : items)
      if (item->name() == item_name) return item.get();
    return nullptr;
  }

 private:
  HRESULT step(const std::string& call) {
    const std::string method = call.substr(0, call.find(' '));
    note(name + "." + call);
    return world().answer(name, method);
  }
};

// ---------------------------------------------------------------------------
// A ring attached from a view handed over as a bare pointer: its size comes
// from the header's file-size field (a trend group knows nothing else).
inline bool AttachRing(BYTE* view, zq::tbt::Ring* ring) {
  if (!view) return false;
  uint32_t size = 0;
  std::memcpy(&size, view + zq::tbt::hdr::kFileSize, 4);
  return zq::tbt::Ring::attach(view, size, ring) == zq::tbt::Fault::none;
}

// ---------------------------------------------------------------------------
template <class Stubs>
class TestGroup final : public zq::Object<TestGroup<Stubs>, Stubs> {
 public:
  struct Member {
    zq::ComPtr<IZqTrendItem> item;
    std::u16string name;
    std::u16string alias;
    int32_t index = -1;
  };
  std::string name = "?";
  std::u16string access_path;
  LONG rate = -1;
  LONG drive_type = -1;
  bool started = false;
  std::vector<Member> members;
  zq::ComPtr<IZqTrendControlSystem> cs;
  BYTE* view = nullptr;

  ~TestGroup() override {
    auto it = world().groups.find(name);
    if (it != world().groups.end() && it->second == this) world().groups.erase(it);
  }
  HRESULT SetGroupName(BSTR group, BSTR cs_name) override {
    name = U8(group);
    world().groups[name] = this;
    cs = BindControlSystem(cs_name);
    return step("SetGroupName " + name + " " + U8(cs_name));
  }
  HRESULT SetDriveType(LONG flag) {  // WkTO groups only
    drive_type = flag;
    return step("SetDriveType " + std::to_string(flag));
  }
  HRESULT InsertItem(BSTR code, BSTR record, LONG requested, LONG* actual, IZqTrendItem* item) override {
    *actual = -1;
    if (!IsAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    zq::item_attr::ItemAttributes a;
    if (zq::item_attr::from_bstr(record, &a) != S_OK || !item) return E_INVALIDARG;
    const std::string who = zq::utf16_to_utf8(a.item_name);
    HRESULT hr = S_OK;
    if (started)
      hr = ZQ_E_TRENDINGRUNNING;
    else if (!members.empty() && (a.access_path != access_path || requested != rate))
      hr = E_FAIL;
    else if (int(members.size()) >= world().group_capacity)
      hr = ZQ_E_TRENDGROUPFULL;
    if (hr == S_OK) {
      int32_t index = a.tbt_index;
      hr = cs ? cs->CheckOutTheNextTBTIndex(code, requested, &index) : E_UNEXPECTED;
      if (hr == S_OK) {
        item->SetTBTIndex(code, index);
        members.push_back(Member{zq::ComPtr<IZqTrendItem>(item), a.item_name, a.alias, index});
        access_path = a.access_path;
        rate = requested;
        auto it = world().actual_rates.find(name);
        *actual = it == world().actual_rates.end() ? rate : it->second;
      }
    }
    note(name + ".InsertItem " + who + (hr == S_OK ? "" : " refused"));
    return hr;
  }
  HRESULT RemoveItem(BSTR code, LONG* actual, IZqTrendItem* item) override {
    if (!IsAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->item.get() != item) continue;
      note(name + ".RemoveItem " + zq::utf16_to_utf8(it->name));
      if (cs) cs->CheckInTheNextTBTIndex(code, rate, it->index);
      members.erase(it);
      *actual = members.empty() ? -1 : rate;
      return S_OK;
    }
    return DISP_E_PARAMNOTFOUND;
  }
  HRESULT GetItemCount(INT* n) override {
    *n = INT(members.size());
    return S_OK;
  }
  HRESULT GetRequestedUpdateRate(LONG* r) override {
    *r = rate;
    return S_OK;
  }
  HRESULT SetFolderName(BSTR folder) override { return step("SetFolderName " + U8(folder)); }
  // Keeps the view, writes every item's name and alias into its slot, the
  // group period and a cleared group counter.
  HRESULT PreStartTrend(BYTE* v) override {
    const HRESULT hr = step("PreStartTrend");
    if (hr != S_OK) return hr;
    zq::tbt::Ring ring;
    if (!AttachRing(v, &ring) || ring.rate_us() != rate) return E_FAIL;
    {
      zq::tbt::SpinGuard guard(ring);
      for (const Member& m : members) {
        ring.set_name_slot(m.index, m.name);
        ring.set_alias_slot(m.index, m.alias);
      }
      ring.set_group_period_ms(float(rate) / 1000.0f);
      ring.set_group_counter(0);
    }
    view = v;
    return S_OK;
  }
  HRESULT SetStartTrend(LONG s) override {
    started = s != 0;
    return step("SetStartTrend " + std::to_string(s));
  }
  HRESULT StopTrend() override {
    started = false;
    view = nullptr;
    return step("StopTrend");
  }
  // Every item's column holds its name, or starts with a blank or a zero.
  HRESULT CheckTBTBufferConsistency(LONG r, BYTE* v) override {
    if (r != rate) return S_OK;
    zq::tbt::Ring ring;
    if (!AttachRing(v, &ring)) return E_FAIL;
    for (const Member& m : members) {
      const std::u16string text = ring.name_slot(m.index);
      if (!text.empty() && text[0] != u' ' && text != m.name) {
        note(name + ".CheckTBTBufferConsistency column " + std::to_string(m.index) + " holds " +
             zq::utf16_to_utf8(text));
        return E_FAIL;
      }
    }
    return S_OK;
  }
  HRESULT Shutdown() override {
    members.clear();
    cs.reset();
    return step("Shutdown");
  }

  // The group's entries of the sample at time_ms, every one holding value:
  // into the newest record when it has that time (another group of the rate
  // began it), else into a new record. The record is complete once every
  // group of the rate wrote its entries.
  bool WriteRecord(double time_ms, float value) {
    zq::tbt::Ring ring;
    if (!started || !AttachRing(view, &ring)) return false;
    zq::tbt::SpinGuard guard(ring);
    int32_t index = ring.newest_index();
    double newest = 0;
    if (index < 0 || !ring.record_time(index, &newest) || newest != time_ms) {
      if (index >= 0 && newest > time_ms) return false;  // the grid only moves on
      index = ring.next_write_index();
      ring.begin_record(index, time_ms);
      if (ring.filled() == 0) ring.set_first_time_ms(time_ms);
      ring.commit_records(1);
    }
    for (const Member& m : members)
      ring.store_entry(index, m.index, zq::tbt::Entry::of_float(zq::tbt::kTypeFloat, 0, value));
    return true;
  }

 private:
  HRESULT step(const std::string& call) {
    const std::string method = call.substr(0, call.find(' '));
    note(name + "." + call);
    return world().answer(name, method);
  }
};
using TestWkTOGroup = TestGroup<WkTOStubs>;
using TestMZ9Group = TestGroup<MZ9Stubs>;
using TestHXMSGroup = TestGroup<HXMSStubs>;
// A live test group by name; null when there is none.
template <class G>
G* group(const std::string& name) {
  auto it = world().groups.find(name);
  return it == world().groups.end() ? nullptr : static_cast<G*>(it->second);
}

// ---------------------------------------------------------------------------
class TestStream final : public zq::Object<TestStream, StreamStubs> {
 public:
  std::string name = "?";
  zq::ComPtr<IZqTrendControlSystem> cs;
  std::map<LONG, BYTE*> views;  // set on the host thread before the cycles read it
  int32_t records_seen = -1;    // records filled in the 1 s ring at the last cycle

  HRESULT SetTBDSName(BSTR n) override {
    name = U8(n);
    return step("SetTBDSName " + name);
  }
  HRESULT SetIZqTrendControlSystem(BSTR code, BSTR cs_name) override {
    cs = BindControlSystem(cs_name);
    return step("SetIZqTrendControlSystem " + Code(code) + " " + U8(cs_name));
  }
  HRESULT SetTBDSStartEvent(BSTR e) override { return step("SetTBDSStartEvent " + bytes(e)); }
  HRESULT SetTBDSEndEvent(BSTR e) override { return step("SetTBDSEndEvent " + bytes(e)); }
  HRESULT SetTBDSOperation(BSTR o) override { return step("SetTBDSOperation " + bytes(o)); }
  HRESULT SetTBDSStartEventAction(BSTR a) override { return step("SetTBDSStartEventAction " + bytes(a)); }
  HRESULT SetTBDSEndEventAction(BSTR a) override { return step("SetTBDSEndEventAction " + bytes(a)); }
  HRESULT SetTBDSState(INT s) override { return step("SetTBDSState " + std::to_string(s)); }
  HRESULT SetTBTBufferInTBDS(BSTR code, LONG rate, BYTE* view) override {
    {
      std::lock_guard lock(log_mutex());
      views[rate] = view;
    }
    return step("SetTBTBufferInTBDS " + Code(code) + " " + std::to_string(rate));
  }
  HRESULT CheckItemInTBDSGroup(BSTR ug, BSTR item, LONG rate) override {
    return step("CheckItemInTBDSGroup " + U8(ug) + "\\" + U8(item) + " " + std::to_string(rate));
  }
  // One cycle (on the scheduler thread): notes the cookie it got and raises
  // it, reads the 1 s ring's record count.
  HRESULT DoTBDS(LONG started, LONG* cookie) override {
    HRESULT hr = S_OK;
    uint64_t advance = 0;
    bool stop_self = false;
    {
      std::lock_guard lock(log_mutex());
      auto& results = world().cycle_results[name];
      if (!results.empty()) {
        hr = results.front();
        results.pop_front();
      }
      advance = world().cycle_ms[name];
      stop_self = world().stop_from_cycle[name];
      auto it = views.find(1000000);
      zq::tbt::Ring ring;
      if (it != views.end() && AttachRing(it->second, &ring)) {
        zq::tbt::SpinGuard guard(ring);
        records_seen = ring.filled();
      }
    }
    note(name + ".DoTBDS " + std::to_string(started) + " " + std::to_string(*cookie));
    ++*cookie;
    if (advance) zq::clock_advance(advance);
    if (stop_self && cs) cs->StopTBDS(CBstr(zq::utf8_to_utf16(name).c_str()));
    return hr;
  }
  HRESULT StopTBDS() override { return step("StopTBDS"); }
  HRESULT RemoveItem(BSTR ug, BSTR item) override { return step("RemoveItem " + U8(ug) + "\\" + U8(item)); }
  HRESULT Shutdown() override {
    cs.reset();
    return step("Shutdown");
  }
  HRESULT RenameItem(BSTR code, BSTR old_name, BSTR, INT, BSTR new_name, BSTR) override {
    return step("RenameItem " + Code(code) + " " + U8(old_name) + ">" + U8(new_name));
  }

 private:
  // A record's byte length (records keep their embedded zeros).
  static std::string bytes(BSTR b) { return std::to_string(SysStringByteLen(b)) + "b"; }
  HRESULT step(const std::string& call) {
    const std::string method = call.substr(0, call.find(' '));
    note(name + "." + call);
    return world().answer(name, method);
  }
};

// ---------------------------------------------------------------------------
// A class factory handing out one existing object (the trend server's
// objects share one state, as the host's do).
using zqtest::SingletonFactory;

}  // namespace cstest
