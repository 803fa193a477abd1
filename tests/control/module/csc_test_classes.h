// Working stand-ins for the user group, item and streaming object, enough for
// the configuration file to be saved from and rebuilt into: they keep what
// they are given and answer it back in the records the control system reads
// (user-group status, item attributes, streaming info record, name lists).
// They reach the control system under test through model().cs.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "formats/item_attributes.h"
#include "formats/tbds_records.h"
#include "interfaces/IZqTrendControlSystem2.h"
#include "interfaces/IZqTrendItem.h"
#include "tests/control/module/cs_test_classes.h"
#include "tests/testlib/com_helpers.h"

namespace csctest {

// Base for ModelItem; ModelItem itself overrides only GetItemName and GetItemAttributes.
ZQT_STUBS(ItemStubs, IZqTrendItem);

// State shared by every model object. Constructors raise the counters and Shutdown lowers them, so
// a nonzero count after a test means some group or stream was never shut down.
struct Model {
  // Groups and streams read this when they are constructed, so it must be set before they are
  // created.
  IZqTrendControlSystem* cs = nullptr;  // not owned
  int live_groups = 0;                  // created and not shut down
  int live_streams = 0;
};
// A function-local static, so the whole process shares one Model, built on the first call.
inline Model& model() {
  static Model m;
  return m;
}

// A null BSTR gives an empty string. The length comes from SysStringLen, so embedded null
// characters are kept.
inline std::u16string U16(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// Uses the control system's own name separator when it offers IZqTrendControlSystem2. It falls
// back to a comma when cs is null, the interface is missing, or either call returns anything but
// S_OK.
inline std::u16string Separator(IZqTrendControlSystem* cs) {
  zq::ComPtr<IZqTrendControlSystem2> cs2;
  CBstr sep;
  if (cs && cs->QueryInterface(IID_IZqTrendControlSystem2, cs2.put_void()) == S_OK &&
      cs2->GetNameSeparator(&sep) == S_OK)
    return std::u16string(sep.View());
  return u",";
}

// ---------------------------------------------------------------------------
class ModelItem final : public zq::Object<ModelItem, ItemStubs> {
 public:
  // Filled in by AddItem and read back by both getters.
  zq::item_attr::ItemAttributes a;
  HRESULT GetItemName(BSTR* out) override {
    *out = SysAllocStringLen(a.item_name.data(), UINT(a.item_name.size()));
    return S_OK;
  }
  HRESULT GetItemAttributes(BSTR* out) override {
    *out = zq::item_attr::to_bstr(a);
    // A null result from to_bstr is reported as an allocation failure.
    return *out ? S_OK : E_OUTOFMEMORY;
  }
};

// ---------------------------------------------------------------------------
class ModelUserGroup final : public zq::Object<ModelUserGroup, cstest::UserGroupStubs> {
 public:
  ModelUserGroup() { ++model().live_groups; }

  // Captured at construction, so a later change to model().cs does not redirect this group.
  IZqTrendControlSystem* cs = model().cs;  // the control system that created it
  std::u16string name;
  LONG active = 0;
  INT type = 1;
  // Both rates start at 10000. Setting the requested rate also sets the actual one, so
  // SetRequestedUpdateRate(500000) makes the status record report 500000 for each.
  LONG requested = 10000, actual = 10000;
  std::vector<zq::ComPtr<ModelItem>> items;

  HRESULT SetUserGroupType(INT t) override {
    if (t != 1 && t != 3) return E_INVALIDARG;
    type = t;
    return S_OK;
  }
  HRESULT SetRequestedUpdateRate(LONG r) override {
    requested = actual = r;
    return S_OK;
  }
  HRESULT SetUserGroupName(BSTR n) override {
    name = U16(n);
    return S_OK;
  }
  HRESULT SetIZqTrendControlSystem(BSTR, BSTR) override { return S_OK; }
  HRESULT SetActive(LONG a) override {
    active = a;
    return S_OK;
  }
  HRESULT Shutdown() override {
    // One DecrementItems call per held item matches the one IncrementItems call made in AddItem.
    // Three items give three calls, which returns the control system's count to where it was.
    for (size_t i = 0; i < items.size(); ++i) cs->DecrementItems(CBstr(kZqAccessCode));
    items.clear();
    --model().live_groups;
    return S_OK;
  }
  HRESULT GetUserGroupStatus(BSTR* out) override {
    // The status record is five int32 values in this order: item count, active, requested rate,
    // actual rate, type. They are returned as 20 raw bytes inside the BSTR.
    const int32_t rec[5] = {int32_t(items.size()), active, requested, actual, type};
    *out = SysAllocStringByteLen(reinterpret_cast<const char*>(rec), sizeof rec);
    return S_OK;
  }
  HRESULT GetItemNameList(BSTR* out) override {
    const std::u16string sep = Separator(cs);
    std::u16string list;
    // Every name is followed by the separator, the last one included. Items a and b give "a,b,",
    // and an empty group gives an empty string.
    for (const auto& i : items) list += i->a.item_name + sep;
    *out = SysAllocStringLen(list.data(), UINT(list.size()));
    return S_OK;
  }
  HRESULT GetItemByName(BSTR n, IZqTrendItem** out) override {
    *out = nullptr;
    // Names must match exactly and the first match wins. AddRef gives the caller a reference of
    // its own.
    for (const auto& i : items)
      if (i->a.item_name == U16(n)) {
        i->AddRef();
        *out = i.get();
        return S_OK;
      }
    return DISP_E_PARAMNOTFOUND;
  }
  // Refuses what the real group refuses of the values a file can carry.
  HRESULT AddItem(BSTR n, BSTR converted, BSTR alias, BSTR path, BSTR expression, LONG act, INT data_type,
                  INT data_size, ULONG mask, INT tbt_index, INT module_type, IZqTrendItem** out) override {
    *out = nullptr;
    // Input is checked before any item exists, so a refused call changes neither the item list nor
    // the control system's count.
    if (U16(n).empty() || data_type < 1 || data_type > 4 || module_type < 1 || module_type > 3) return E_INVALIDARG;
    zq::ComPtr<ModelItem> item;
    zq::create_instance<ModelItem>(nullptr, IID_IZqTrendItem, item.put_void());
    item->a.item_name = U16(n);
    item->a.converted_name = U16(converted);
    item->a.alias = U16(alias);
    item->a.access_path = U16(path);
    item->a.expression = U16(expression);
    item->a.active = act;
    item->a.data_type = data_type;
    item->a.data_size = data_size;
    item->a.data_mask = mask;
    item->a.tbt_index = tbt_index;
    item->a.module_type = module_type;
    items.push_back(item);
    cs->IncrementItems(CBstr(kZqAccessCode));
    *out = item.detach();
    return S_OK;
  }
};

// ---------------------------------------------------------------------------
class ModelStream final : public zq::Object<ModelStream, cstest::StreamStubs> {
 public:
  ModelStream() { ++model().live_streams; }

  IZqTrendControlSystem* cs = model().cs;
  // The streaming info record, zero-filled at first. The setters write fields at fixed offsets,
  // and GetTBDSInfo returns the whole buffer.
  std::array<uint8_t, zq::tbs::TbdsInfoView::kSize> info{};
  // Kept in insertion order. Duplicate pairs are allowed.
  std::vector<std::pair<std::u16string, std::u16string>> items;  // user group, item

  HRESULT SetTBDSName(BSTR n) override {
    zq::tbs::TbdsInfoRef(info.data()).set_name(U16(n));
    return S_OK;
  }
  HRESULT SetIZqTrendControlSystem(BSTR, BSTR) override { return S_OK; }
  // Events copy 4118 bytes, actions 8 and the operation 536. A shorter BSTR is refused, and a
  // longer one is cut to that size.
  HRESULT SetTBDSStartEvent(BSTR e) override { return Copy(e, zq::tbs::TbdsInfoView::kStartEvent, 4118); }
  HRESULT SetTBDSEndEvent(BSTR e) override { return Copy(e, zq::tbs::TbdsInfoView::kEndEvent, 4118); }
  HRESULT SetTBDSStartEventAction(BSTR a) override { return Copy(a, zq::tbs::TbdsInfoView::kStartAction, 8); }
  HRESULT SetTBDSEndEventAction(BSTR a) override { return Copy(a, zq::tbs::TbdsInfoView::kEndAction, 8); }
  // The operation needs an output bit, as the real object's does.
  HRESULT SetTBDSOperation(BSTR o) override {
    // The length is checked first, so reading the operation view stays inside the string.
    if (SysStringByteLen(o) < 536) return E_INVALIDARG;
    // At least one of the low six output bits must be set. Outputs of 0x40 are refused and 0x01 is
    // accepted.
    if ((zq::tbs::TbdsOperationView(reinterpret_cast<const uint8_t*>(o)).outputs() & 0x3F) == 0) return E_INVALIDARG;
    return Copy(o, zq::tbs::TbdsInfoView::kOperation, 536);
  }
  HRESULT SetTBDSState(INT s) override {
    // Any state other than 1 or 2 is ignored, yet S_OK is still returned.
    if (s == 1 || s == 2) zq::tbs::TbdsInfoRef(info.data()).set_state(s);
    return S_OK;
  }
  HRESULT InsertItem(BSTR ug, BSTR item) override {
    items.emplace_back(U16(ug), U16(item));
    return S_OK;
  }
  HRESULT RemoveItem(BSTR ug, BSTR item) override {
    // Only the first matching pair is removed. A pair that is not found still returns S_OK.
    for (auto it = items.begin(); it != items.end(); ++it)
      if (it->first == U16(ug) && it->second == U16(item)) {
        items.erase(it);
        return S_OK;
      }
    return S_OK;
  }
  HRESULT Shutdown() override {
    --model().live_streams;
    return S_OK;
  }
  HRESULT GetTBDSInfo(BSTR* out) override {
    // The item count is refreshed on every read, so the record follows the current list.
    zq::tbs::TbdsInfoRef(info.data()).set_item_count(int32_t(items.size()));
    *out = SysAllocStringByteLen(reinterpret_cast<const char*>(info.data()), UINT(info.size()));
    return S_OK;
  }
  HRESULT GetItemNameList(BSTR* out) override {
    const std::u16string sep = Separator(cs);
    std::u16string list;
    // Each entry is written as user group, backslash, item, then the separator, for example
    // "UG\a,".
    for (const auto& [ug, item] : items) list += ug + u"\\" + item + sep;
    *out = SysAllocStringLen(list.data(), UINT(list.size()));
    return S_OK;
  }

 private:
  // The BSTR must hold at least size bytes. Exactly size bytes are copied to offset at in info.
  HRESULT Copy(BSTR b, size_t at, size_t size) {
    if (SysStringByteLen(b) < size) return E_INVALIDARG;
    std::memcpy(info.data() + at, b, size);
    return S_OK;
  }
};

}  // namespace csctest
