// Streaming engine: configuration records, items, look-ups through the
// control system, the info record and the lists.
#include <atomic>
#include <cstring>
#include <memory>

#include "formats/file_names.h"
#include "formats/item_attributes.h"
#include "formats/tbs_names.h"
#include "interfaces/IZqTrendControlSystem2.h"
#include "interfaces/IZqTrendUserGroup.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/text/locale.h"
#include "streaming/stream_engine.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace zq::stream {

namespace {

// Cookie source shared by every engine instance. The constructor skips 0 because DoTBDS hands 0
// back to the caller when a cycle fails, so an engine's own cookie is never 0.
std::atomic<LONG> g_next_cookie{1};

// String-resource ids for the registry key and the value name. LoadText falls back to the built-in
// text when the resource is absent or empty.
constexpr UINT kIdsRegistryKey = 333;
constexpr UINT kIdsPathValue = 334;
constexpr char16_t kDefaultFolder[] = u"C:\\ZqTrendData";

CBstr LoadText(UINT id, const char16_t* fallback) {
  CBstr text;
  if (text.LoadString(id) && text.Length() > 0) return text;
  return CBstr(fallback);
}

// Copies raw bytes into a BSTR without any character conversion. Record images and the int32 rate
// array travel this way; the size is narrowed to UINT.
BSTR BytesToBstr(const void* data, size_t size) {
  return SysAllocStringByteLen(static_cast<const char*>(data), static_cast<UINT>(size));
}

// Every getter goes through this helper, so a null allocation reports E_OUTOFMEMORY in the same
// way everywhere.
HRESULT Out(BSTR* out, BSTR value) {
  *out = value;
  return value ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// ---------------------------------------------------------------------------
// StreamFile column allocator

void StreamFile::mark(uint32_t c, uint32_t n) {
  // Sets the bits for columns c through c+n-1, growing the bitmap 10 words (320 columns) at a
  // time. used counts only bits that change from clear to set, so marking a column twice counts it
  // once. high ends one past the largest column marked; mark(40, 3) on an empty map grows it to 10
  // words, gives used 3 and high 43.
  for (uint32_t k = c; k < c + n; ++k) {
    while (k / 32 >= bitmap.size()) bitmap.resize(bitmap.size() + 10, 0);
    if (!test(k)) {
      bitmap[k / 32] |= 1u << (k % 32);
      ++used;
    }
    if (high < k + 1) high = k + 1;
  }
}

// A column past the bitmap stops the loop with E_INVALIDARG, and columns before it in the range
// stay cleared. high is never lowered here.
HRESULT StreamFile::free(uint32_t c, uint32_t n) {
  for (uint32_t k = c; k < c + n; ++k) {
    if (k / 32 >= bitmap.size()) return E_INVALIDARG;
    if (test(k)) {
      bitmap[k / 32] &= ~(1u << (k % 32));
      --used;
    }
  }
  return S_OK;
}

int64_t StreamFile::find_run(uint32_t n) const {
  // Runs are searched first-fit only at multiples of n, so each item's run is aligned to its
  // width. With n 3 and columns 10 the starts tried are 0, 3 and 6; 9 is not tried because 12
  // exceeds 10. The result is -1 when nothing fits.
  if (n == 0) n = 1;
  for (uint64_t c = 0; c + n <= columns; c += n) {
    bool free_run = true;
    for (uint32_t k = 0; k < n && free_run; ++k) free_run = !test(static_cast<uint32_t>(c + k));
    if (free_run) return static_cast<int64_t>(c);
  }
  return -1;
}

// ---------------------------------------------------------------------------

CZqTrendTBDataStreamingMFC::CZqTrendTBDataStreamingMFC() : lcid_(GetUserDefaultLCID()) {
  // fetch_add returns the previous value. If the shared counter has reached 0, the next value is
  // taken instead.
  LONG c = g_next_cookie.fetch_add(1);
  if (c == 0) c = g_next_cookie.fetch_add(1);
  cookie_ = c;
  folder_ = kDefaultFolder;
  const CBstr key = LoadText(kIdsRegistryKey, u"Software\\Kemberlin Software\\Duvor Aravor");
  const CBstr value = LoadText(kIdsPathValue, u"Path");
  // The buffer is pre-filled with the default folder and is limited to 200 bytes. The last
  // character is forced to 0 so the path is terminated even when the registry value fills the
  // buffer. A result of 0 with an empty string keeps the default folder.
  char16_t path[100] = {};  // 200 bytes
  const std::u16string_view def(kDefaultFolder);
  std::memcpy(path, def.data(), def.size() * sizeof(char16_t));
  if (ReadRegistryValueWithDefault(HKEY_LOCAL_MACHINE, key.Str(), value.Str(), REG_SZ, sizeof path,
                                   DWORD(def.size() * sizeof(char16_t)), path) == 0) {
    path[std::size(path) - 1] = 0;
    if (path[0] != 0) folder_ = path;
  }
}

// Everything is released under the mutex; FreeAll ends open captures before their views go.
CZqTrendTBDataStreamingMFC::~CZqTrendTBDataStreamingMFC() {
  Lock lock(mu_);
  FreeAll();
}

LCID CZqTrendTBDataStreamingMFC::Lcid() const {
  std::lock_guard lock(mu_);
  return lcid_;
}

// Returns a counted reference so the look-ups can call the control system after the mutex is
// released.
ComPtr<IZqTrendControlSystem> CZqTrendTBDataStreamingMFC::ControlSystem() {
  std::lock_guard lock(mu_);
  return cs_;
}

// ---------------------------------------------------------------------------
// name, state, records

HRESULT CZqTrendTBDataStreamingMFC::SetTBDSName(const CBstr& name) {
  // Length and form are checked before locking. The name can be set only once, and a second call
  // fails even when it passes the same name.
  if (name.Length() > 80) return ZQ_E_NAMETOOLONG;
  if (!zq::is_file_name_part(name.View())) return E_INVALIDARG;
  std::lock_guard lock(mu_);
  if (name_.Length() > 0) return ZQ_E_NAMEALREADYSET;
  name_ = name;
  return S_OK;
}

HRESULT CZqTrendTBDataStreamingMFC::GetTBDSName(BSTR* out) {
  std::lock_guard lock(mu_);
  // A null name comes back as an empty string, not a null BSTR.
  return Out(out, name_.IsNull() ? SysAllocString(u"") : name_.Copy());
}

HRESULT CZqTrendTBDataStreamingMFC::SetTBDSState(int state) {
  // Any value other than stopped or armed is ignored with S_OK. requested_state_ moves too, and
  // SetTBTBufferInTBDS reads it.
  if (state != kStateStopped && state != kStateArmed) return S_OK;
  {
    Lock lock(mu_);
    // Arming while a capture runs is a no-op, so the running capture is not reset.
    if (state_ == kStateCapturing && state == kStateArmed) return S_OK;
    state_ = requested_state_ = state;
    // Stopping while streaming ends every capture and releases the views. The log is flushed after
    // the mutex is released because flushing calls the control system.
    if (phase_ == kPhaseStreaming && state_ == kStateStopped) EndAllCaptures(true);
  }
  FlushLog();
  return S_OK;
}

HRESULT CZqTrendTBDataStreamingMFC::GetTBDSState(int* out) {
  std::lock_guard lock(mu_);
  *out = state_;
  return S_OK;
}

// Items that an event names and the object does not stream yet.
std::vector<std::pair<CBstr, CBstr>> CZqTrendTBDataStreamingMFC::MissingEventItems(const uint8_t* record) {
  // Runs with the mutex held. Only tag-trigger events with at most 3 conditions are examined;
  // ParseEvent rejects the others later. Conditions are walked while they stay linked, and the
  // second operand counts only when the condition does not compare with a constant.
  std::vector<std::pair<CBstr, CBstr>> out;
  tbs::TbdsEventView ev(record);
  if (ev.type() != tbs::TbdsEventView::kTagTrigger || ev.count() > 3) return out;
  for (int k = 0; k < ev.count(); ++k) {
    auto c = *ev.condition(k);
    auto want = [&](const std::u16string& ug, const std::u16string& it) {
      if (ug.empty() || it.empty()) return;
      CBstr u(ug.c_str()), i(it.c_str());
      if (!FindItem(u, i, nullptr)) out.emplace_back(u, i);
    };
    want(c.user_group(), c.item());
    if (c.constant_flag() == 0) want(c.user_group2(), c.item2());
    if (c.link() == 0) break;
  }
  return out;
}

// The stored image starts zeroed, with its type and count written in. A time event keeps its time.
// An immediate event keeps 0 until EvaluateStartEvent sets the current time. A tag trigger copies
// each linked condition into both cond and the image and resets its firing state. parsed counts
// the copied conditions and can be less than count.
HRESULT CZqTrendTBDataStreamingMFC::ParseEvent(const uint8_t* record, const std::vector<ItemInfo>& resolved, Event* e) {
  tbs::TbdsEventView ev(record);
  e->type = ev.type();
  e->count = ev.count();
  e->image.fill(0);
  tbs::TbdsEventRef img(e->image.data());
  img.set_type(e->type);
  img.set_count(e->count);
  if (e->type == tbs::TbdsEventView::kTimeEvent) {
    e->time = ev.time();
    img.set_time(e->time);
    return S_OK;
  }
  if (e->type == tbs::TbdsEventView::kImmediate) {
    e->time = 0.0;
    return S_OK;
  }
  if (!tbs::tbds_event_form_valid(ev.data())) return E_INVALIDARG;
  // An item already streamed needs nothing. Otherwise the look-up gathered by SetEvent is used,
  // and its failure HRESULT is passed on. An item missing from that list gives E_FAIL. Items added
  // before a later failure stay in the lists.
  auto find_or_add = [&](const std::u16string& ug, const std::u16string& it) -> HRESULT {
    if (ug.empty() || it.empty()) return E_INVALIDARG;
    CBstr u(ug.c_str()), i(it.c_str());
    if (FindItem(u, i, nullptr)) return S_OK;
    for (const ItemInfo& info : resolved)
      if (info.user_group == u && info.name == i) {
        if (FAILED(info.hr)) return info.hr;
        return AddItem(info);
      }
    return E_FAIL;
  };
  // The condition fields are reset so a replaced event starts scanning afresh; next -1 means
  // EvaluateStartEvent chooses the first record.
  for (int k = 0; k < e->count; ++k) {
    auto c = *ev.condition(k);
    HRESULT hr = find_or_add(c.user_group(), c.item());
    if (FAILED(hr)) return hr;
    if (c.constant_flag() == 0) {
      hr = find_or_add(c.user_group2(), c.item2());
      if (FAILED(hr)) return hr;
    }
    Condition& cond = e->cond[k];
    std::memcpy(cond.bytes.data(), c.data(), kConditionSize);
    bytes::store_bytes(e->image, tbs::TbdsEventView::kConditions + size_t(k) * kConditionSize, c.data(),
                       kConditionSize);
    cond.start_fired = cond.end_fired = 0.0;
    cond.next = -1;
    cond.prev_valid = false;
    ++e->parsed;
    if (c.link() == 0) break;
  }
  return S_OK;
}

// Work proceeds in three steps. The missing items are found under the mutex, then resolved through
// the control system with the mutex released, then the mutex is retaken and Active is checked
// again because streaming may have started in between. Rebind runs on both paths because
// ParseEvent may already have added items.
HRESULT CZqTrendTBDataStreamingMFC::SetEvent(bool start, const uint8_t* record) {
  // Items the event needs are looked up first, with the mutex released.
  std::vector<std::pair<CBstr, CBstr>> missing;
  {
    std::lock_guard lock(mu_);
    if (Active()) return ZQ_E_TBDSSTARTED;
    missing = MissingEventItems(record);
  }
  std::vector<ItemInfo> resolved(missing.size());
  for (size_t i = 0; i < missing.size(); ++i) {
    resolved[i].hr = ResolveItem(missing[i].first, missing[i].second, &resolved[i]);
    resolved[i].user_group = missing[i].first;
    resolved[i].name = missing[i].second;
  }
  std::lock_guard lock(mu_);
  if (Active()) return ZQ_E_TBDSSTARTED;
  auto e = std::make_unique<Event>();
  HRESULT hr = ParseEvent(record, resolved, e.get());
  if (FAILED(hr)) {
    Rebind();
    return hr;
  }
  (start ? start_event_ : end_event_) = std::move(e);
  Rebind();
  // The order check comes after storing, so the event is kept even when the error is returned. For
  // example, a start time of 1000 followed by an end time of 500 is stored and yields
  // ZQ_E_INVALIDEVENTTIME.
  if (start_event_ && end_event_ && start_event_->type == tbs::TbdsEventView::kTimeEvent &&
      end_event_->type == tbs::TbdsEventView::kTimeEvent && end_event_->time < start_event_->time)
    return ZQ_E_INVALIDEVENTTIME;
  return S_OK;
}

void CZqTrendTBDataStreamingMFC::ExpandEvent(const Event& e, uint8_t* out) const {
  std::memcpy(out, e.image.data(), kEventSize);
  tbs::TbdsEventRef ref(out);
  // The stored time is written back for time and immediate events. An immediate event shows 0
  // until its first evaluation fixes the current time.
  if (e.type == tbs::TbdsEventView::kTimeEvent || e.type == tbs::TbdsEventView::kImmediate) ref.set_time(e.time);
}

HRESULT CZqTrendTBDataStreamingMFC::GetEvent(bool start, BSTR* out) {
  std::lock_guard lock(mu_);
  const Event* e = (start ? start_event_ : end_event_).get();
  if (!e) return Out(out, SysAllocString(u""));
  std::array<uint8_t, kEventSize> buf;
  ExpandEvent(*e, buf.data());
  return Out(out, BytesToBstr(buf.data(), buf.size()));
}

HRESULT CZqTrendTBDataStreamingMFC::SetAction(bool start, const uint8_t* record) {
  std::lock_guard lock(mu_);
  if (Active()) return ZQ_E_TBDSSTARTED;
  auto a = std::make_unique<std::array<uint8_t, kActionSize>>();
  // Exactly kActionSize bytes are copied from record unchecked. The caller supplies at least that
  // many.
  std::memcpy(a->data(), record, kActionSize);
  (start ? start_action_ : end_action_) = std::move(a);
  return S_OK;
}

HRESULT CZqTrendTBDataStreamingMFC::GetAction(bool start, BSTR* out) {
  std::lock_guard lock(mu_);
  const auto* a = (start ? start_action_ : end_action_).get();
  if (!a) return Out(out, SysAllocString(u""));
  return Out(out, BytesToBstr(a->data(), a->size()));
}

HRESULT CZqTrendTBDataStreamingMFC::SetTBDSOperation(const uint8_t* record) {
  tbs::TbdsOperationView op(record);
  const uint32_t outputs = op.outputs();
  // The checks run before locking. output_count_ is the number of output bits inside the mask and
  // becomes each item's column run width in AddItem; three such bits give each item three adjacent
  // columns.
  if (!tbs::tbds_outputs_valid(outputs)) return E_INVALIDARG;
  const std::u16string container = op.container_name();
  if (!container.empty() && !tbs::is_container_name(container)) return E_INVALIDARG;
  std::lock_guard lock(mu_);
  if (Active()) return ZQ_E_TBDSSTARTED;
  auto copy = std::make_unique<std::array<uint8_t, kOperationSize>>();
  std::memcpy(copy->data(), record, kOperationSize);
  tbs::TbdsOperationRef ref(copy->data());
  output_count_ = std::popcount(outputs & tbs::kOutputMask);
  container_name_ = container.c_str();
  // For raw output only, the stored copy's interval and its unit are forced to 1.
  if (outputs == tbs::kOutputRaw) {
    ref.set_interval_unit(1);
    ref.set_interval(1);
  }
  operation_ = std::move(copy);
  return S_OK;
}

HRESULT CZqTrendTBDataStreamingMFC::GetTBDSOperation(BSTR* out) {
  std::lock_guard lock(mu_);
  if (!operation_) return Out(out, SysAllocString(u""));
  return Out(out, BytesToBstr(operation_->data(), operation_->size()));
}

HRESULT CZqTrendTBDataStreamingMFC::GetTBDSInfo(BSTR* out) {
  std::lock_guard lock(mu_);
  // The info record is fixed-size and zero-filled, so any part not yet set stays zero.
  std::vector<uint8_t> buf(kInfoSize, 0);
  tbs::TbdsInfoRef info(buf.data());
  info.set_name(name_.View());
  if (start_event_) ExpandEvent(*start_event_, buf.data() + tbs::TbdsInfoView::kStartEvent);
  if (end_event_) ExpandEvent(*end_event_, buf.data() + tbs::TbdsInfoView::kEndEvent);
  if (start_action_) bytes::store_bytes(buf, tbs::TbdsInfoView::kStartAction, start_action_->data(), kActionSize);
  if (end_action_) bytes::store_bytes(buf, tbs::TbdsInfoView::kEndAction, end_action_->data(), kActionSize);
  if (operation_) bytes::store_bytes(buf, tbs::TbdsInfoView::kOperation, operation_->data(), kOperationSize);
  info.set_state(state_);
  info.set_item_count(item_count_);
  return Out(out, BytesToBstr(buf.data(), buf.size()));
}

HRESULT CZqTrendTBDataStreamingMFC::SetIZqTrendControlSystem(const CBstr& name) {
  ComPtr<IZqDuvorAravor> server;
  // The server is created and asked for the control system without the mutex. A success code other
  // than S_OK counts as E_FAIL.
  HRESULT hr =
      CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, 0x17, IID_IZqDuvorAravor, reinterpret_cast<void**>(server.put()));
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  ComPtr<IZqTrendControlSystem> cs;
  CBstr marked = AppendNameMarker(name);
  hr = server->GetControlSystemByName(marked, cs.put());
  if (FAILED(hr)) return hr;
  if (!cs) return E_FAIL;
  ULONG lcid = 0;
  // A failed locale read keeps the current lcid. The server, name and control system are stored
  // only once every step has succeeded.
  const bool have_lcid = SUCCEEDED(cs->GetLocale(&lcid));
  std::lock_guard lock(mu_);
  server_ = std::move(server);
  cs_name_ = name;
  cs_ = std::move(cs);
  if (have_lcid) lcid_ = lcid;
  return S_OK;
}

HRESULT CZqTrendTBDataStreamingMFC::SetFolderName(const CBstr& folder) {
  std::lock_guard lock(mu_);
  folder_ = folder;
  return S_OK;
}

HRESULT CZqTrendTBDataStreamingMFC::GetFolderName(BSTR* out) {
  std::lock_guard lock(mu_);
  return Out(out, folder_.IsNull() ? SysAllocString(u"") : folder_.Copy());
}

HRESULT CZqTrendTBDataStreamingMFC::GetTBDSContainerFile(BSTR* out) {
  std::lock_guard lock(mu_);
  return Out(out, container_path_.IsNull() ? SysAllocString(u"") : container_path_.Copy());
}

HRESULT CZqTrendTBDataStreamingMFC::Rearm(int rearms) {
  std::lock_guard lock(mu_);
  if (Active()) return ZQ_E_TBDSSTARTED;
  if (operation_) tbs::TbdsOperationRef(operation_->data()).set_rearm_count(rearms);
  // -1 tells DoTBDS to reload the counter from the operation's rearm count the next time streaming
  // starts with the trend running.
  captures_left_ = -1;
  return S_OK;
}

// ---------------------------------------------------------------------------
// look-ups (mutex released)

void CZqTrendTBDataStreamingMFC::ReadAttributes(ItemInfo* info) {
  // have_attributes is cleared first so that any failed read leaves it false. The returned string
  // is freed on every path.
  info->have_attributes = false;
  if (!info->item) return;
  BSTR raw = nullptr;
  if (SUCCEEDED(info->item->GetItemAttributes(&raw)) && raw) {
    zq::item_attr::View a;
    if (SUCCEEDED(zq::item_attr::from_bstr(raw, &a))) {
      info->have_attributes = true;
      info->tbt_column = a.tbt_index();
      info->data_type = a.data_type();
      info->data_size = a.data_size();
    }
  }
  SysFreeString(raw);
}

// Called with the mutex released; it uses its own reference to the control system.
HRESULT CZqTrendTBDataStreamingMFC::ResolveItem(const CBstr& user_group, const CBstr& item, ItemInfo* out) {
  ComPtr<IZqTrendControlSystem> cs = ControlSystem();
  if (!cs) return E_UNEXPECTED;
  ComPtr<IZqTrendUserGroup> ug;
  HRESULT hr = cs->GetUserGroupByName(user_group, ug.put());
  if (FAILED(hr)) return hr;
  if (!ug) return E_FAIL;
  LONG rate = 0;
  hr = ug->GetRequestedUpdateRate(&rate);
  if (FAILED(hr)) return hr;
  // The group's rate must be a whole multiple of 1000 and at least 1000. For example, 2000 is
  // accepted and becomes a 2 ms group, while 2500 is rejected.
  if (rate < 1000 || rate % 1000 != 0) return E_INVALIDARG;
  ComPtr<IZqTrendItem> it;
  hr = ug->GetItemByName(item, it.put());
  if (FAILED(hr)) return hr;
  if (!it) return E_FAIL;
  CBstr alias;
  hr = it->GetItemAlias(&alias);
  if (FAILED(hr)) return hr;
  out->user_group = user_group;
  out->name = item;
  // A null alias is stored as empty, and the alias list skips it.
  out->alias = alias.IsNull() ? CBstr(u"") : alias;
  out->item = it;
  out->rate_us = rate;
  ReadAttributes(out);
  return S_OK;
}

HRESULT CZqTrendTBDataStreamingMFC::ResolveAlias(const CBstr& user_group, const CBstr& alias, CBstr* name) {
  ComPtr<IZqTrendControlSystem> cs = ControlSystem();
  if (!cs) return E_UNEXPECTED;
  ComPtr<IZqTrendUserGroup> ug;
  HRESULT hr = cs->GetUserGroupByName(user_group, ug.put());
  if (FAILED(hr)) return hr;
  if (!ug) return E_FAIL;
  ComPtr<IZqTrendItem> it;
  hr = ug->GetItemByAlias(alias, it.put());
  if (FAILED(hr)) return hr;
  if (!it) return E_FAIL;
  CBstr n;
  hr = it->GetItemName(&n);
  if (FAILED(hr)) return hr;
  *name = n;
  return S_OK;
}

// The separator comes from the second control-system interface when it is offered; otherwise ","
// is used.
CBstr CZqTrendTBDataStreamingMFC::Separator() {
  ComPtr<IZqTrendControlSystem> cs = ControlSystem();
  if (cs) {
    ComPtr<IZqTrendControlSystem2> cs2;
    if (SUCCEEDED(cs->QueryInterface(IID_IZqTrendControlSystem2, reinterpret_cast<void**>(cs2.put()))) && cs2) {
      CBstr sep;
      if (SUCCEEDED(cs2->GetNameSeparator(&sep)) && !sep.IsNull()) return sep;
    }
  }
  return CBstr(u",");
}

void CZqTrendTBDataStreamingMFC::FlushLog() {
  std::vector<PendingLog> logs;
  ComPtr<IZqTrendControlSystem> cs;
  {
    std::lock_guard lock(mu_);
    // Entries are swapped out under the mutex and logged without it. With no control system they
    // are dropped, because they were already taken from the queue.
    logs.swap(pending_log_);
    cs = cs_;
  }
  if (!cs) return;
  for (PendingLog& l : logs) {
    CBstr empty(u"");
    cs->ErrorLogging(l.severity, l.code, l.ids, empty, l.text, -1, 0);
  }
}

// ---------------------------------------------------------------------------
// items (mutex held)

ItemEntry* CZqTrendTBDataStreamingMFC::FindItem(const CBstr& user_group, const CBstr& item, RateGroup** group) {
  // A linear search over every group; an item is identified by its user group plus its name. group
  // receives the owning group when one is asked for.
  for (auto& g : groups_)
    for (auto& e : g->items)
      if (e->user_group.Compare(user_group) == 0 && e->name.Compare(item) == 0) {
        if (group) *group = g.get();
        return e.get();
      }
  return nullptr;
}

HRESULT CZqTrendTBDataStreamingMFC::AddItem(const ItemInfo& info) {
  // Adding a duplicate is a no-op. The item joins the group with the same rate; AddItem creates at
  // most one group per rate.
  if (FindItem(info.user_group, info.name, nullptr)) return S_OK;
  RateGroup* g = nullptr;
  for (auto& p : groups_)
    if (p->rate_us == info.rate_us) g = p.get();
  auto e = std::make_unique<ItemEntry>();
  e->serial = next_serial_++;
  e->user_group = info.user_group;
  e->name = info.name;
  e->alias = info.alias;
  e->item = info.item;
  e->rate_us = info.rate_us;
  if (info.have_attributes) {
    e->tbt_column = info.tbt_column;
    e->data_type = info.data_type;
    e->data_size = info.data_size;
  }
  int64_t column = -1;
  // Only a group with an open capture and stream needs a free column run now. When none exists the
  // call fails before any list is changed.
  if (g && g->capture_open && g->stream) {
    column = g->stream->find_run(static_cast<uint32_t>(output_count_));
    if (column < 0) return ZQ_E_TRENDBUFFERTOOSMALL;
  }
  // A new group is created only after the column check, so a failed add leaves no empty group
  // behind.
  if (!g) {
    groups_.push_back(std::make_unique<RateGroup>());
    g = groups_.back().get();
    g->rate_us = info.rate_us;
  }
  ItemEntry* raw = e.get();
  g->items.push_back(std::move(e));
  ++item_count_;
  if (column >= 0) PlaceItem(*g, *raw, column);
  return S_OK;
}

// An unknown item is not an error. When a capturing group's last item leaves, its capture ends
// before the item's columns are cleared.
HRESULT CZqTrendTBDataStreamingMFC::DropItem(const CBstr& user_group, const CBstr& item) {
  RateGroup* g = nullptr;
  ItemEntry* e = FindItem(user_group, item, &g);
  if (!e) return S_OK;
  // The last item of a capturing group: its capture ends first.
  if (g->items.size() == 1 && g->capture_open) EndCapture(*g, false);
  if (g->capture_open) ClearItem(*g, *e);
  for (size_t i = 0; i < g->items.size(); ++i)
    if (g->items[i].get() == e) {
      g->items.erase(g->items.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  --item_count_;
  // A group is removed, and its view detached, only when it is empty and has no capture open.
  if (g->items.empty() && !g->capture_open) {
    DetachTBTView(*g);
    for (size_t i = 0; i < groups_.size(); ++i)
      if (groups_[i].get() == g) {
        groups_.erase(groups_.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
  }
  // Conditions that used the item are unbound (they never fire).
  Rebind();
  return S_OK;
}

// Conditions hold raw pointers into the item lists, so every change to the lists is followed by
// Rebind. Without it, a removed entry or group would still be referenced.
void CZqTrendTBDataStreamingMFC::BindCondition(Condition& c) {
  auto v = c.view();
  RateGroup* g1 = nullptr;
  RateGroup* g2 = nullptr;
  ItemEntry* i1 = FindItem(CBstr(v.user_group().c_str()), CBstr(v.item().c_str()), &g1);
  ItemEntry* i2 = nullptr;
  if (!c.with_constant()) i2 = FindItem(CBstr(v.user_group2().c_str()), CBstr(v.item2().c_str()), &g2);
  const bool bound = i1 && (c.with_constant() || i2);
  if (!bound) {
    c.bound = false;
    c.item1 = c.item2 = nullptr;
    c.group1 = c.group2 = nullptr;
    c.next = -1;
    c.prev_valid = false;
    return;
  }
  // A scan position is an index into the first operand's ring, so when that group changes, the
  // position and the previous value are dropped.
  if (c.group1 != g1) {
    c.next = -1;
    c.prev_valid = false;
  }
  c.bound = true;
  c.item1 = i1;
  c.group1 = g1;
  c.item2 = i2;
  c.group2 = g2;
}

// Only tag-trigger events are rebound, and only their parsed conditions.
void CZqTrendTBDataStreamingMFC::Rebind() {
  for (Event* e : {start_event_.get(), end_event_.get()}) {
    if (!e || e->type != tbs::TbdsEventView::kTagTrigger) continue;
    for (int k = 0; k < e->parsed; ++k) BindCondition(e->cond[k]);
  }
}

HRESULT CZqTrendTBDataStreamingMFC::InsertItem(const CBstr& user_group, const CBstr& item) {
  {
    std::lock_guard lock(mu_);
    // The duplicate check is repeated in AddItem under the second lock, because another thread may
    // add the item while the look-up runs unlocked.
    if (FindItem(user_group, item, nullptr)) return S_OK;
  }
  ItemInfo info;
  HRESULT hr = ResolveItem(user_group, item, &info);
  if (FAILED(hr)) return hr;
  std::lock_guard lock(mu_);
  hr = AddItem(info);
  Rebind();
  return hr;
}

HRESULT CZqTrendTBDataStreamingMFC::RemoveItem(const CBstr& user_group, const CBstr& item) {
  {
    std::lock_guard lock(mu_);
    // The result is always S_OK, whether or not the item was streamed.
    DropItem(user_group, item);
  }
  FlushLog();
  return S_OK;
}

HRESULT CZqTrendTBDataStreamingMFC::InsertItemByAlias(const CBstr& user_group, const CBstr& alias) {
  CBstr name;
  // The alias is turned into an item name through the control system; the rest is the same as the
  // by-name path.
  HRESULT hr = ResolveAlias(user_group, alias, std::addressof(name));
  if (FAILED(hr)) return hr;
  return InsertItem(user_group, name);
}

HRESULT CZqTrendTBDataStreamingMFC::RemoveItemByAlias(const CBstr& user_group, const CBstr& alias) {
  CBstr name;
  HRESULT hr = ResolveAlias(user_group, alias, std::addressof(name));
  if (FAILED(hr)) return hr;
  return RemoveItem(user_group, name);
}

HRESULT CZqTrendTBDataStreamingMFC::GetItemNameList(BSTR* out) {
  // The separator is read before locking because reading it calls the control system. Each entry
  // is "group\name" followed by the separator, the last included; two items give "G1\A,G1\B,".
  const CBstr sep = Separator();
  std::lock_guard lock(mu_);
  CBstr list(u"");
  for (auto& g : groups_)
    for (auto& e : g->items) {
      list += e->user_group;
      list += u"\\";
      list += e->name;
      list += sep;
    }
  return Out(out, list.Detach());
}

HRESULT CZqTrendTBDataStreamingMFC::GetItemAliasList(BSTR* out) {
  const CBstr sep = Separator();
  std::lock_guard lock(mu_);
  CBstr list(u"");
  for (auto& g : groups_)
    for (auto& e : g->items) {
      // Items without an alias are left out.
      if (e->alias.Length() == 0) continue;
      list += e->user_group;
      list += u"\\";
      list += e->alias;
      list += sep;
    }
  return Out(out, list.Detach());
}

HRESULT CZqTrendTBDataStreamingMFC::GetUpdateRates(int* count, BSTR* rates) {
  std::lock_guard lock(mu_);
  std::vector<int32_t> ms;
  // Rates are in ms, in group order. Groups at 1000000 and 2000 give the int32 values 1000 and 2.
  for (auto& g : groups_) ms.push_back(g->rate_us / 1000);
  *count = static_cast<int>(ms.size());
  return Out(rates, BytesToBstr(ms.data(), ms.size() * sizeof(int32_t)));
}

HRESULT CZqTrendTBDataStreamingMFC::CheckItemInTBDSGroup(const CBstr& user_group, const CBstr& item, LONG rate_us) {
  {
    std::lock_guard lock(mu_);
    RateGroup* g = nullptr;
    // Work is done only for an item streamed at a different rate. It is re-resolved, dropped and
    // added again under its new rate. A failed look-up still drops the item.
    if (!FindItem(user_group, item, &g) || g->rate_us == rate_us) return S_OK;
  }
  ItemInfo info;
  HRESULT hr = ResolveItem(user_group, item, &info);
  {
    std::lock_guard lock(mu_);
    DropItem(user_group, item);
    if (SUCCEEDED(hr)) hr = AddItem(info);
    Rebind();
  }
  FlushLog();
  return hr;
}

// ---------------------------------------------------------------------------

void CZqTrendTBDataStreamingMFC::EndAllCaptures(bool release_view) {
  // Only groups with a capture open or in progress are ended.
  for (auto& g : groups_)
    if (g->capture_open || g->capturing) EndCapture(*g, release_view);
}

HRESULT CZqTrendTBDataStreamingMFC::StopTBDS() {
  {
    std::lock_guard lock(mu_);
    // Captures end only while streaming. The container is closed in every phase.
    if (phase_ == kPhaseStreaming) {
      state_ = kStateStopped;
      EndAllCaptures(true);
      state_ = kStateStopped;
    }
    CloseContainer();
  }
  FlushLog();
  return S_OK;
}

// Runs with the mutex held. Captures end before the views are detached, because ending one still
// uses the ring. The name, folder, cookie and control system are kept.
void CZqTrendTBDataStreamingMFC::FreeAll() {
  EndAllCaptures(true);
  for (auto& g : groups_) DetachTBTView(*g);
  groups_.clear();
  item_count_ = 0;
  container_path_.Empty();
  CloseContainer();
  start_event_.reset();
  end_event_.reset();
  start_action_.reset();
  end_action_.reset();
  operation_.reset();
}

HRESULT CZqTrendTBDataStreamingMFC::Shutdown() {
  ComPtr<IZqTrendControlSystem> cs;
  ComPtr<IZqDuvorAravor> server;
  {
    std::lock_guard lock(mu_);
    FreeAll();
    // The control system is taken out of the object first, so FlushLog would find cs_ empty. The
    // entries queued by FreeAll are therefore sent here through the local reference.
    cs = std::move(cs_);
    server = std::move(server_);
  }
  // Entries queued while ending the captures go out before the control
  // system is let go.
  {
    std::vector<PendingLog> logs;
    {
      std::lock_guard lock(mu_);
      logs.swap(pending_log_);
    }
    if (cs)
      for (PendingLog& l : logs) {
        CBstr empty(u"");
        cs->ErrorLogging(l.severity, l.code, l.ids, empty, l.text, -1, 0);
      }
  }
  return S_OK;
}

}  // namespace zq::stream
