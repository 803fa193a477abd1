// Stand-ins for the streaming object's neighbours (trend server, control
// system with its error log, user groups, items) and builders of the
// streaming records; shared by the streaming tests and the benchmark.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "formats/item_attributes.h"
#include "formats/tbds_records.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendControlSystem2.h"
#include "interfaces/IZqTrendItem.h"
#include "interfaces/IZqTrendUserGroup.h"
#include "platform/com/comobj.h"
#include "platform/text/utf.h"
#include "support/cbstr.h"
#include "support/functions.h"
#include "tests/testlib/com_helpers.h"

namespace sttest {

using zq::ComPtr;

ZQT_STUBS(ServerStubs, IZqDuvorAravor);
ZQT_STUBS(ControlStubs, IZqTrendControlSystem);
ZQT_STUBS(Control2Stubs, IZqTrendControlSystem2);
ZQT_STUBS(UserGroupStubs, IZqTrendUserGroup);
ZQT_STUBS(ItemStubs, IZqTrendItem);

// The length is passed explicitly, so embedded zeros survive and an empty view gives a zero-length
// string; a null result means allocation failed, which the getters below report as E_OUTOFMEMORY.
inline BSTR Alloc(std::u16string_view s) { return SysAllocStringLen(s.data(), UINT(s.size())); }
// A null BSTR gives an empty string, so a log entry with no text holds "".
inline std::string U8(BSTR b) { return b ? zq::utf16_to_utf8(std::u16string_view(b, SysStringLen(b))) : ""; }

class TestItem final : public zq::Object<TestItem, ItemStubs> {
 public:
  std::u16string name, alias;
  // Add overrides tbt_index and data_type but never data_size, so every item made through Add
  // reports the default size.
  int32_t tbt_index = -1, data_type = 2, data_size = 4;
  HRESULT GetItemName(BSTR* out) override { return (*out = Alloc(name)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT GetItemAlias(BSTR* out) override { return (*out = Alloc(alias)) ? S_OK : E_OUTOFMEMORY; }
  // Packs the three fields into a zero-filled record of item_attr::kSize bytes at the offsets
  // item_attr defines, so all other bytes of the record stay zero.
  HRESULT GetItemAttributes(BSTR* out) override {
    std::vector<uint8_t> rec(zq::item_attr::kSize, 0);
    zq::bytes::store<int32_t>(rec, zq::item_attr::off::kTBTIndex, tbt_index);
    zq::bytes::store<int32_t>(rec, zq::item_attr::off::kDataType, data_type);
    zq::bytes::store<int32_t>(rec, zq::item_attr::off::kDataSize, data_size);
    *out = SysAllocStringByteLen(reinterpret_cast<const char*>(rec.data()), UINT(rec.size()));
    return S_OK;
  }
};

class TestUserGroup final : public zq::Object<TestUserGroup, UserGroupStubs> {
 public:
  LONG rate_us = 100000;
  // Keyed by name; alias lookups scan the whole map.
  std::map<std::u16string, ComPtr<TestItem>> items;
  HRESULT GetRequestedUpdateRate(LONG* out) override {
    *out = rate_us;
    return S_OK;
  }
  // Exact, case-sensitive match on the name; the caller receives an added reference, and a miss
  // returns DISP_E_PARAMNOTFOUND without touching *out.
  HRESULT GetItemByName(BSTR name, IZqTrendItem** out) override {
    auto it = items.find(std::u16string(name, SysStringLen(name)));
    if (it == items.end()) return DISP_E_PARAMNOTFOUND;
    it->second->AddRef();
    *out = it->second.get();
    return S_OK;
  }
  // Returns the first item in name order whose alias matches, so an empty alias matches any item
  // that was added without one.
  HRESULT GetItemByAlias(BSTR alias, IZqTrendItem** out) override {
    for (auto& [n, item] : items)
      if (item->alias == std::u16string(alias, SysStringLen(alias))) {
        item->AddRef();
        *out = item.get();
        return S_OK;
      }
    return DISP_E_PARAMNOTFOUND;
  }
};

// One entry per ErrorLogging call, kept in call order so tests can check what the streaming object
// reported.
struct LogEntry {
  USHORT severity;
  HRESULT code;
  int ids;
  std::string text;
};

// One object serves both control-system interfaces, so either interface reaches the same groups
// and log.
class TestControlSystem final : public zq::Object<TestControlSystem, ControlStubs, Control2Stubs> {
 public:
  std::map<std::u16string, ComPtr<TestUserGroup>> groups;
  std::vector<LogEntry> log;
  std::u16string separator = u";";
  ULONG lcid = 1033;

  HRESULT GetUserGroupByName(BSTR name, IZqTrendUserGroup** out) override {
    auto it = groups.find(std::u16string(name, SysStringLen(name)));
    if (it == groups.end()) return DISP_E_PARAMNOTFOUND;
    it->second->AddRef();
    *out = it->second.get();
    return S_OK;
  }
  // The unnamed BSTR and the two trailing LONG arguments are ignored; only severity, code, ids and
  // text are recorded.
  HRESULT ErrorLogging(USHORT severity, LONG code, INT ids, BSTR, BSTR text, LONG, LONG) override {
    log.push_back({severity, code, ids, U8(text)});
    return S_OK;
  }
  HRESULT GetLocale(ULONG* out) override {
    *out = lcid;
    return S_OK;
  }
  HRESULT GetNameSeparator(BSTR* out) override { return (*out = Alloc(separator)) ? S_OK : E_OUTOFMEMORY; }

  // Adds an item (and its user group when new).
  TestItem* Add(std::u16string_view group, LONG rate_us, std::u16string_view name, int32_t index, int32_t type = 2,
                std::u16string_view alias = u"") {
    // operator[] inserts an empty pointer for a new group name, which the check below fills; the
    // rate is only applied when the group is created, so later Adds to the same group with another
    // rate leave it unchanged.
    auto& g = groups[std::u16string(group)];
    if (!g) {
      TestUserGroup* p = nullptr;
      // The new group's reference is adopted by the map entry, which then owns the group.
      zq::create_instance<TestUserGroup>(nullptr, IID_IZqTrendUserGroup, reinterpret_cast<void**>(&p));
      g = ComPtr<TestUserGroup>(p, false);
      g->rate_us = rate_us;
    }
    TestItem* item = nullptr;
    zq::create_instance<TestItem>(nullptr, IID_IZqTrendItem, reinterpret_cast<void**>(&item));
    item->name = std::u16string(name);
    item->alias = std::u16string(alias);
    item->tbt_index = index;
    item->data_type = type;
    // Adding an existing name again replaces the earlier item; the returned raw pointer stays
    // valid only while this map entry holds the item.
    g->items[std::u16string(name)] = ComPtr<TestItem>(item, false);
    return item;
  }
};

class TestServer final : public zq::Object<TestServer, ServerStubs> {
 public:
  std::map<std::u16string, ComPtr<TestControlSystem>> systems;
  HRESULT GetControlSystemByName(BSTR name, IZqTrendControlSystem** out) override {
    CBstr n = CBstr::FromChars(name, SysStringLen(name));
    // Any result of CheckNameMarker other than S_OK refuses the lookup with ZQ_E_ACCESSDENIED
    // before the map is searched.
    if (CheckNameMarker(n) != S_OK) return ZQ_E_ACCESSDENIED;
    auto it = systems.find(std::u16string(n.View()));
    if (it == systems.end()) return DISP_E_PARAMNOTFOUND;
    it->second->AddRef();
    *out = static_cast<IZqTrendControlSystem*>(it->second.get());
    return S_OK;
  }
};

using zqtest::SingletonFactory;

// ---------------------------------------------------------------------------
// Records.
inline CBstr RecordBstr(const std::vector<uint8_t>& bytes) { return CBstr::FromBytes(bytes.data(), bytes.size()); }
// Copies by byte length, so it suits byte records such as GetItemAttributes returns; a null BSTR
// gives an empty vector.
inline std::vector<uint8_t> BstrBytes(BSTR b) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(b);
  return b ? std::vector<uint8_t>(p, p + SysStringByteLen(b)) : std::vector<uint8_t>();
}

// A zero-filled event record with count 1, holding only the type and the time.
inline std::vector<uint8_t> TimeEvent(double time, int32_t type = 1) {
  std::vector<uint8_t> e(zq::tbs::TbdsEventView::kSize, 0);
  zq::tbs::TbdsEventRef r(e.data());
  r.set_type(type);
  r.set_count(1);
  r.set_time(time);
  return e;
}

struct Cond {
  std::u16string group, item;
  int32_t op = 4;
  float constant = 0;
  // An empty item2 also makes TagEvent set the constant flag to 1.
  std::u16string group2, item2;  // empty: compare with the constant
  int32_t link = 0;
};
inline std::vector<uint8_t> TagEvent(const std::vector<Cond>& conds, int32_t count = -1) {
  std::vector<uint8_t> e(zq::tbs::TbdsEventView::kSize, 0);
  zq::tbs::TbdsEventRef r(e.data());
  r.set_type(2);
  // A count of zero or more is written as given, even when it differs from the number of
  // conditions, so a record can claim more or fewer conditions than it holds.
  r.set_count(count >= 0 ? count : int32_t(conds.size()));
  for (size_t k = 0; k < conds.size(); ++k) {
    auto c = *r.condition(int(k));
    const Cond& s = conds[k];
    c.set_constant_flag(s.item2.empty() ? 1 : 0);
    c.set_op(s.op);
    // Every condition gets constant type 2 and the constant's float value, whether or not it
    // compares with a second item.
    c.set_constant_type(2);
    c.set_constant_float(s.constant);
    c.set_user_group(s.group);
    c.set_item(s.item);
    c.set_user_group2(s.group2);
    c.set_item2(s.item2);
    c.set_link(s.link);
  }
  return e;
}
inline std::vector<uint8_t> Action(int32_t value, int32_t unit = 1) {
  // An 8-byte zero-filled record holding only unit and value.
  std::vector<uint8_t> a(8, 0);
  zq::tbs::TbdsActionRef(a.data()).set_unit(unit);
  zq::tbs::TbdsActionRef(a.data()).set_value(value);
  return a;
}
inline std::vector<uint8_t> Operation(uint32_t outputs, int32_t capture_size, int32_t interval, int32_t rearms,
                                      std::u16string_view container = u"") {
  std::vector<uint8_t> o(zq::tbs::TbdsOperationView::kSize, 0);
  zq::tbs::TbdsOperationRef r(o.data());
  // Size and interval units are both fixed at 1; only the counts, the outputs mask and the
  // container name vary.
  r.set_size_unit(1);
  r.set_capture_size(capture_size);
  r.set_outputs(outputs);
  r.set_interval_unit(1);
  r.set_interval(interval);
  r.set_rearm_count(rearms);
  r.set_container_name(container);
  return o;
}

}  // namespace sttest
