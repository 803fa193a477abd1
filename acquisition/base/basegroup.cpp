// CZoltraBaseGroup: names, items, drivers, insertion, removal, renaming,
// shut-down, and the text and byte helpers of the families.
#include "acquisition/base/basegroup.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/bytes.h"
#include "interfaces/IZqTrendControlSystem2.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/sync/sync.h"
#include "platform/system/registry.h"
#include "platform/text/locale.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace {

// The 32-bit values that items keep for their driver (never 0, never reused
// while the process runs long enough to matter: 2^31 drivers).
std::atomic<uint32_t> g_next_driver_handle{1};
// Hands out the next driver handle. The counter is masked to 31 bits, and a masked value of 0 is
// skipped by fetching again. So when the counter reaches 0x80000000 the masked value is 0, the
// loop takes 0x80000001, and the result is 1.
uint32_t new_driver_handle() {
  uint32_t h = g_next_driver_handle.fetch_add(1, std::memory_order_relaxed) & 0x7FFFFFFFu;
  while (h == 0) h = g_next_driver_handle.fetch_add(1, std::memory_order_relaxed) & 0x7FFFFFFFu;
  return h;
}

constexpr int kDriverGrowth = 10;  // driver and item tables grow by 10
constexpr int kDriverCost = 6;     // group data budget a new driver takes

CBstr from_u16(const std::u16string& s) { return CBstr::FromChars(s.data(), s.size()); }

}  // namespace

// Reserves room for ten drivers and starts from the user's default locale, which SetGroupName
// replaces with the control system's locale when it gets one. It then reads the data folder path
// into a 260-character buffer.
CZoltraBaseGroup::CZoltraBaseGroup() {
  m_drivers.reserve(kDriverGrowth);
  m_lcid = GetUserDefaultLCID();
  // The data folder: "Path" under the configuration key (HKLM), the default
  // (empty) written back when missing.
  CBstr key;
  if (!key.LoadString(ZQ_IDS_REGISTRY_KEY)) key = u"Software\\Kemberlin Software\\Duvor Aravor";
  char16_t folder[260] = {};
  ReadRegistryValueWithDefault(HKEY_LOCAL_MACHINE, static_cast<const char16_t*>(key.Str()), u"Path", REG_SZ,
                               sizeof(folder), sizeof(char16_t), folder);
  // Forces a terminator into the last character, so a stored path that fills the whole buffer
  // still ends inside it.
  folder[259] = 0;
  m_data_folder = folder;
}

CZoltraBaseGroup::~CZoltraBaseGroup() {
  // A family that forgot StopTrend or Shutdown must not leave a thread
  // running on a destroyed object.
  StopConsumerThread();
  DeletePacketServer();
  // Items are released before the control system and server references are. The driver records
  // themselves are freed when m_drivers is destroyed.
  for (auto& d : m_drivers)
    for (auto& it : d->items) FreeItem(it.get());
  if (m_control_system) m_control_system->Release();
  if (m_server) m_server->Release();
}

void CZoltraBaseGroup::FreeItem(structTrendItem* item) {
  if (item && item->item) {
    item->item->Release();
    item->item = nullptr;
  }
}

// Every result other than S_OK, positive codes included, is reported in the group's current locale
// and then returned unchanged.
HRESULT CZoltraBaseGroup::ReportAndReturn(HRESULT hr) const {
  if (hr != S_OK) ReportError(hr, m_lcid);
  return hr;
}

// The base version succeeds without touching *length, so InsertItem keeps the 0 it started with.
HRESULT CZoltraBaseGroup::GetIOILength(const CBstr&, int*) { return S_OK; }

// ---------------------------------------------------------------------------
HRESULT CZoltraBaseGroup::SetGroupName(const CBstr& group_name, const CBstr& control_system_name) {
  // A group is named only once: an existing non-null name refuses the call before anything else
  // changes.
  if (!m_group_name.IsNull()) return ReportAndReturn(ZQ_E_NAMEALREADYSET);
  if (group_name.Length() > 255 || control_system_name.Length() > 255) return ReportAndReturn(ZQ_E_NAMETOOLONG);
  m_group_name = group_name;
  // The kind comes from substrings of the name, tested in this order. A name that contains both
  // "WkTO" and "MZ9" is tag-based, and a name with neither is a drive group.
  if (m_group_name.Find(u"WkTO") >= 0)
    m_kind = kKindTagBased;
  else if (m_group_name.Find(u"MZ9") >= 0)
    m_kind = kKindFileBased;
  else
    m_kind = kKindDrive;

  IZqDuvorAravor* server = nullptr;
  HRESULT hr =
      CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, 0x17, IID_IZqDuvorAravor, reinterpret_cast<void**>(&server));
  if (hr != S_OK) {
    if (server) server->Release();
    return ReportAndReturn(hr == S_OK ? E_FAIL : hr);
  }
  // An earlier server reference is released only after the new server was made, so a failed
  // creation keeps the old one.
  if (m_server) m_server->Release();
  m_server = server;
  m_control_system_name = control_system_name;
  CBstr marked = AppendNameMarker(control_system_name);
  IZqTrendControlSystem* cs = nullptr;
  hr = m_server->GetControlSystemByName(marked, &cs);
  // The control system is kept only when the lookup succeeded and returned a pointer. Otherwise
  // any pointer handed back is released, and the lookup's result becomes the method's result.
  if (hr == S_OK && cs) {
    if (m_control_system) m_control_system->Release();
    m_control_system = cs;
    DWORD lcid = 0;
    // The locale changes only when the control system reports one; otherwise the user default
    // stays.
    if (m_control_system->GetLocale(&lcid) == S_OK) m_lcid = lcid;
  } else if (cs) {
    cs->Release();
  }
  return ReportAndReturn(hr);
}

// Returns "," unless the control system also offers IZqTrendControlSystem2 and that interface
// gives a non-null separator. The extra reference is released before returning.
CBstr CZoltraBaseGroup::NameSeparator() const {
  CBstr sep(u",");
  if (!m_control_system) return sep;
  IZqTrendControlSystem2* cs2 = nullptr;
  if (m_control_system->QueryInterface(IID_IZqTrendControlSystem2, reinterpret_cast<void**>(&cs2)) == S_OK && cs2) {
    CBstr s;
    if (cs2->GetNameSeparator(&s) == S_OK && !s.IsNull()) sep = s;
    cs2->Release();
  }
  return sep;
}

HRESULT CZoltraBaseGroup::GetItemCount(int* count) const {
  if (!count) return E_POINTER;
  *count = m_item_count;
  return S_OK;
}

HRESULT CZoltraBaseGroup::GetRequestedUpdateRate(LONG* rate) const {
  if (!rate) return E_POINTER;
  *rate = m_requested_rate;
  return S_OK;
}

HRESULT CZoltraBaseGroup::SetFolderName(const char16_t* folder) {
  m_data_folder = folder;
  return S_OK;
}

// ---------------------------------------------------------------------------
HRESULT CZoltraBaseGroup::InsertItem(BSTR access_code, BSTR item_attributes, LONG requested_rate, LONG* actual_rate,
                                     IZqTrendItem* item) {
  // The attribute record is parsed first. A bad record, a null item or a null actual_rate
  // therefore fails with E_INVALIDARG even when the access code is wrong.
  zq::item_attr::View attrs;
  if (zq::item_attr::from_bstr(item_attributes, &attrs) != S_OK || !item || !actual_rate)
    return ReportAndReturn(E_INVALIDARG);
  const CBstr access_path = from_u16(attrs.access_path());
  const CBstr name = from_u16(attrs.item_name());
  const CBstr converted = from_u16(attrs.converted_name());
  if (CheckAccessCode(access_code) != S_OK) return ReportAndReturn(ZQ_E_INTERNALUSEONLY);
  if (m_trending || m_start) return ReportAndReturn(ZQ_E_TRENDINGRUNNING);
  const bool has_expression = !attrs.expression().empty();
  // An item with an expression and no access path goes only to the expression handling; it never
  // takes a driver or a TBT index.
  if (access_path.Length() == 0 && has_expression) return InsertIntoItemExpression(attrs, item);
  // Once the group has an access path and a rate, every later item must match both exactly. A
  // value of -1 in m_requested_rate means no rate has been set yet.
  if (!m_access_path.IsNull() && !(m_access_path == access_path)) return ReportAndReturn(E_FAIL);
  if (m_requested_rate != -1 && m_requested_rate != requested_rate) return ReportAndReturn(E_FAIL);
  if (m_group_full) return ReportAndReturn(ZQ_E_TRENDGROUPFULL);
  // A rate the period arithmetic cannot use never enters.
  if (requested_rate < 1000 || requested_rate % 1000 != 0) return ReportAndReturn(E_INVALIDARG);

  int length = 0;
  HRESULT hr = GetIOILength(converted, &length);
  if (hr < 0) return ReportAndReturn(hr);

  // The rate handed back is the actual period rounded to whole seconds, in ms. A period of 2.5
  // gives trunc(3.0) = 3, so 3000. The rate is -1 while m_packet_time_ms is still -1.
  auto write_rate = [&]() {
    *actual_rate = m_packet_time_ms == -1 ? -1 : LONG(std::trunc(m_actual_period_ms + 0.5f)) * 1000;
  };

  // Each existing driver is offered the item in table order, and the first one that accepts it
  // gets it. A family's CanBeInThisDriver may change length, and it may set m_group_full, which
  // ends the search before a new driver is made.
  for (int i = 0; i < DriverCount(); ++i) {
    if (CanBeInThisDriver(m_drivers[size_t(i)].get(), &length, name, attrs)) {
      hr = InsertItemIntoThisDrive(i, attrs, length, item);
      if (hr == S_OK) {
        FindActualUpdateRate();
        if (has_expression) InsertIntoItemExpression(attrs, item);
      }
      write_rate();
      return ReportAndReturn(hr);
    }
    if (m_group_full) {
      write_rate();
      return ReportAndReturn(ZQ_E_TRENDGROUPFULL);
    }
  }

  // A new driver. The group state it changes is restored when the item does
  // not join, as long as the group holds no item.
  const LONG saved_rate = m_requested_rate;
  const float saved_periods[3] = {m_update_period_ms, m_actual_period_ms, m_corrected_period_ms};
  const CBstr saved_path = m_access_path;
  const int saved_budget = m_group_data_budget;

  // A new driver starts with the group's per-driver budgets, and it takes kDriverCost from the
  // group budget before the item is tried.
  auto driver = std::make_unique<structTrendDriver>();
  driver->handle = new_driver_handle();
  driver->request_path_budget = m_new_driver_request_path_budget;
  driver->data_budget = m_new_driver_data_budget;
  driver->items.reserve(kDriverGrowth);
  m_group_data_budget -= kDriverCost;
  m_requested_rate = requested_rate;
  // A rate of 2000 ms gives an update period of 2.0. The actual and corrected periods take this
  // value only while they are still -1, so values set earlier survive.
  m_update_period_ms = float(requested_rate) / 1000.0f;
  if (m_actual_period_ms == -1.0f) m_actual_period_ms = m_update_period_ms;
  if (m_corrected_period_ms == -1.0f) m_corrected_period_ms = m_update_period_ms;
  if (m_drivers.empty() && m_kind == kKindTagBased) {
    // For the first driver of a tag-based group, the tag budgets follow from o = period × 30. A 2
    // s period gives o = 60 and budgets of 15 and 60. A 10 s period gives o = 300, one step of
    // 220, so 55 and 220. A 31 s period gives o = 930, which is capped at 230 and 920.
    const int o = int(double(m_update_period_ms) * 50 * 0.6);
    if (o > 923) {
      m_tag_item_budget = 230;
      m_tag_byte_budget = 920;
    } else if (o > 223) {
      m_tag_item_budget = (o / 220) * 55;
      m_tag_byte_budget = (o / 220) * 220;
    } else {
      m_tag_item_budget = o / 4;
      m_tag_byte_budget = o;
    }
  }
  m_access_path = access_path;
  // Records the new item's name as the start of this driver's array run; the result is not used
  // here.
  if (m_use_driver_type2 && m_kind == kKindTagBased) InTheSameDataArray(driver.get(), name);
  m_drivers.push_back(std::move(driver));
  const int index = DriverCount() - 1;
  hr = InsertItemIntoThisDrive(index, attrs, length, item);
  // On failure the new driver is removed and its budget is returned. The rate, periods and access
  // path go back only when the group holds no item, because items already in other drivers rely on
  // them.
  if (hr != S_OK) {
    m_drivers.pop_back();
    m_group_data_budget = saved_budget;
    if (m_item_count == 0) {
      m_requested_rate = saved_rate;
      m_update_period_ms = saved_periods[0];
      m_actual_period_ms = saved_periods[1];
      m_corrected_period_ms = saved_periods[2];
      m_access_path = saved_path;
    }
  } else {
    FindActualUpdateRate();
    if (has_expression) InsertIntoItemExpression(attrs, item);
  }
  write_rate();
  return ReportAndReturn(hr);
}

// Gives a TBT index back to the control system for the group's rate. Fails with E_FAIL when no
// control system is bound.
HRESULT CZoltraBaseGroup::CheckIn(int tbt_index) {
  if (!m_control_system) return E_FAIL;
  CBstr code(GetAccessCode());
  return m_control_system->CheckInTheNextTBTIndex(code, m_requested_rate, tbt_index);
}

HRESULT CZoltraBaseGroup::InsertItemIntoThisDrive(int driver_index, const zq::item_attr::View& attrs,
                                                  int request_path_length, IZqTrendItem* item) {
  structTrendDriver* driver = Driver(driver_index);
  if (!driver || !item || !attrs.valid()) return E_INVALIDARG;
  if (!m_control_system) return ZQ_E_NONAME;
  CBstr code(GetAccessCode());
  INT index = attrs.tbt_index();
  // index goes in holding the attribute record's TBT index and comes back holding the one checked
  // out for this rate.
  HRESULT hr = m_control_system->CheckOutTheNextTBTIndex(code, m_requested_rate, &index);
  if (hr != S_OK) return hr;
  // A negative index refuses the item with E_FAIL after the index is handed back.
  if (index < 0) {
    CheckIn(index);
    return E_FAIL;
  }

  // If setting the index or the driver handle on the item fails, the checked-out index is handed
  // back and the record is dropped before it joins the driver.
  auto record = std::make_unique<structTrendItem>();
  hr = item->SetTBTIndex(code, index);
  if (hr == S_OK) hr = item->SetTrendDriver(code, LONG(driver->handle));
  if (hr != S_OK) {
    CheckIn(index);
    return hr;
  }
  structTrendItem* it = record.get();
  it->name = from_u16(attrs.item_name());
  it->converted_name = from_u16(attrs.converted_name());
  it->alias = from_u16(attrs.alias());
  it->request_path_length = request_path_length;
  it->tbt_index = index;
  it->data_type = attrs.data_type();
  it->size = attrs.data_size();
  it->mask = attrs.data_mask();
  it->item = item;
  // The record holds its own reference to the item. FreeItem drops it, or the refusal path below
  // does.
  item->AddRef();
  if (driver->items.size() == driver->items.capacity()) driver->items.reserve(driver->items.size() + kDriverGrowth);
  driver->items.push_back(std::move(record));
  // m_items_version moves on every change of the items, so PrepareStores knows to rebuild the
  // driver's stores.
  ++m_items_version;
  ++m_item_count;
  driver->request_path_budget -= request_path_length;

  // Data budgets.
  const bool four_each = !m_use_driver_type2 && m_kind == kKindTagBased;
  // Tag-based groups without driver type 2 charge 4 bytes per item whatever its size; all other
  // groups charge the item's size, for example 2 for a 16-bit item. The charge comes off the
  // driver budget, the group budget and, for tag-based groups, the tag byte budget.
  const int cost = four_each ? 4 : it->size;
  driver->data_budget -= cost;
  m_group_data_budget -= cost;
  const bool tag_bytes = m_kind == kKindTagBased;
  if (tag_bytes) m_tag_byte_budget -= cost;

  // The family places the new item; only a refusal runs the undo below.
  if (SortItemsByName(driver, it)) return S_OK;

  // Refused: the item leaves the driver fully (counts, budgets, its column,
  // the reference, and its own TBT index and driver value).
  auto pos = std::find_if(driver->items.begin(), driver->items.end(), [&](const auto& p) { return p.get() == it; });
  std::unique_ptr<structTrendItem> owned;
  if (pos != driver->items.end()) {
    owned = std::move(*pos);
    driver->items.erase(pos);
  }
  ++m_items_version;
  --m_item_count;
  driver->request_path_budget += request_path_length;
  driver->data_budget += cost;
  m_group_data_budget += cost;
  if (tag_bytes) m_tag_byte_budget += cost;
  // The item gets back the TBT index from its attribute record and a driver handle of 0, so it no
  // longer points into this group.
  item->SetTBTIndex(code, attrs.tbt_index());
  item->SetTrendDriver(code, 0);
  item->Release();
  // The reference was released just above, so the record's pointer is cleared before the record is
  // destroyed on return.
  if (owned) owned->item = nullptr;
  CheckIn(index);
  return ZQ_E_INVALIDITEMNAME;
}

HRESULT CZoltraBaseGroup::RemoveItem(BSTR access_code, LONG* actual_rate, IZqTrendItem* item) {
  if (CheckAccessCode(access_code) != S_OK) return ReportAndReturn(ZQ_E_INTERNALUSEONLY);
  if (m_trending || m_start) return ReportAndReturn(ZQ_E_TRENDINGRUNNING);
  // The item's driver handle locates its driver. A null item, or one without a handle, goes
  // straight to the expression removal.
  LONG handle = 0;
  if (item && item->GetTrendDriver(&handle) == S_OK && handle != 0) {
    for (size_t d = 0; d < m_drivers.size(); ++d) {
      structTrendDriver* driver = m_drivers[d].get();
      if (driver->handle != uint32_t(handle)) continue;
      for (size_t i = 0; i < driver->items.size(); ++i) {
        structTrendItem* it = driver->items[i].get();
        if (it->item != item) continue;
        // On removal only the request path budget comes back. The item's TBT index returns to the
        // control system, and a driver left with no items is removed from the table.
        driver->request_path_budget += it->request_path_length;
        CheckIn(it->tbt_index);
        FreeItem(it);
        driver->items.erase(driver->items.begin() + std::ptrdiff_t(i));
        ++m_items_version;
        --m_item_count;
        if (driver->items.empty()) m_drivers.erase(m_drivers.begin() + std::ptrdiff_t(d));
        break;
      }
      break;
    }
  }
  HRESULT hr = RemoveItemExpression(item);
  FindActualUpdateRate();
  // The rate returned here is the actual period in ms without rounding to whole seconds: 2.5 gives
  // 2500, where InsertItem would give 3000.
  if (actual_rate) *actual_rate = LONG(std::trunc(double(m_actual_period_ms) * 1000.0));
  return ReportAndReturn(hr);
}

HRESULT CZoltraBaseGroup::RenameItem(BSTR access_code, const CBstr& old_name, const CBstr& access_path, int,
                                     const CBstr& new_name, const CBstr& new_converted_name) {
  if (CheckAccessCode(access_code) != S_OK) return ReportAndReturn(ZQ_E_INTERNALUSEONLY);
  bool found = false;
  // Only items on the group's own access path are searched, and every item named old_name is
  // renamed, not just the first.
  if (access_path == m_access_path) {
    for (auto& d : m_drivers) {
      for (auto& it : d->items) {
        if (!(it->name == old_name)) continue;
        found = true;
        it->name = new_name;
        it->converted_name = new_converted_name;
        // With a ring attached, the item's ring slots are rewritten under the header spin lock. A
        // busy lock returns at once, and items renamed before that point keep their new names.
        if (m_ring.attached()) {
          zq::tbt::SpinGuard guard(m_ring);
          if (!guard.held()) return ReportAndReturn(HRESULT(zq::tbt::kSpinBusyError));
          m_ring.clear_slot(it->tbt_index);
          m_ring.set_alias_slot(it->tbt_index, it->alias.View());
          m_ring.set_name_slot(it->tbt_index, new_name.View());
        }
      }
    }
  }
  return ReportAndReturn(found ? S_OK : ZQ_E_DATANOTFOUND);
}

HRESULT CZoltraBaseGroup::Shutdown() {
  // Trending and the consumer thread stop before any items are released, because the consumer
  // reads the driver table.
  StopTrend();
  StopConsumerThread();
  for (auto& d : m_drivers)
    for (auto& it : d->items) FreeItem(it.get());
  m_drivers.clear();
  m_item_count = 0;
  // CloseHXMSCommunication runs only when no packet server was closed.
  if (!ShutdownPacketServer()) CloseHXMSCommunication();
  if (m_control_system) {
    m_control_system->Release();
    m_control_system = nullptr;
  }
  if (m_server) {
    m_server->Release();
    m_server = nullptr;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
int CZoltraBaseGroup::GetToken(CBstr& text, int* kind, CBstr& token, const CBstr& separators) {
  // A trace with separators ".,[]", starting from "X[3].Y". The first call gives token "X", kind
  // 1, and leaves "3].Y". The second gives "3", kind 2, drops the "." after "]", and leaves "Y".
  // The third gives "Y", kind 1, and leaves "". The fourth returns 0.
  if (text.Length() == 0) return 0;
  // A null separator text counts as empty, so the whole text becomes one token.
  const int at = text.FindOneOf(static_cast<const char16_t*>(separators.Str() ? separators.Str() : u""));
  if (at < 0) {
    token = text;
    if (kind) *kind = 1;
    text = u"";
    return 1;
  }
  token = text.Left(at);
  const char16_t sep = text.GetAt(at);
  int k = 1;
  int skip = 1;
  switch (sep) {
    case u',':
    case u'/': k = 2; break;
    case u']':
      k = 2;
      skip = 2;
      break;
    default: k = 1; break;
  }
  if (kind) *kind = k;
  text = at + skip >= text.Length() ? CBstr(u"") : text.Mid(at + skip);
  return 1;
}

// Returns 1 when the name's text before "[" equals the driver's last base and
// m_array_element_scratch is one past the last element: base "Arr", element 4 and scratch 5 give
// 1. Either way, the driver then remembers this base and element. A name without "[" resets the
// run and returns 0.
int CZoltraBaseGroup::InTheSameDataArray(structTrendDriver* driver, const CBstr& item_name) {
  const int bracket = item_name.Find(u'[');
  if (bracket < 0) {
    driver->array_element = -1;
    driver->array_base_name = u"";
    return 0;
  }
  const CBstr base = item_name.Left(bracket);
  const int same = (base == driver->array_base_name && driver->array_element + 1 == m_array_element_scratch) ? 1 : 0;
  driver->array_base_name = base;
  driver->array_element = m_array_element_scratch;
  return same;
}

// The buffer helpers: little-endian fields through the byte layer at the
// caller's position (the caller's buffer holds them; it names no size).
namespace {
template <class T>
int put_at(int* pos, BYTE* buffer, T v) {
  // Writes sizeof(T) bytes at *pos and advances pos by the same amount; a DWORD at pos 10 leaves
  // pos at 14. The caller must leave room for the bytes.
  zq::bytes::store(std::span<uint8_t>(buffer + *pos, sizeof(T)), 0, v);
  *pos += int(sizeof(T));
  return 0;
}
template <class T>
int get_at(int* pos, const BYTE* buffer, T* v) {
  *v = zq::bytes::get<T>(std::span<const uint8_t>(buffer + *pos, sizeof(T)), 0);
  *pos += int(sizeof(T));
  return 0;
}
}  // namespace

int CZoltraBaseGroup::LoadByte(int* pos, BYTE* buffer, BYTE v) { return put_at(pos, buffer, v); }
int CZoltraBaseGroup::LoadWord(int* pos, BYTE* buffer, uint16_t v) { return put_at(pos, buffer, v); }
int CZoltraBaseGroup::LoadDWord(int* pos, BYTE* buffer, uint32_t v) { return put_at(pos, buffer, v); }
// Copies the characters without the terminating zero and advances pos by their count. A null text
// writes nothing.
int CZoltraBaseGroup::LoadString(int* pos, BYTE* buffer, const char* text) {
  const size_t n = text ? std::strlen(text) : 0;
  if (n) std::memcpy(buffer + *pos, text, n);
  *pos += int(n);
  return 0;
}
int CZoltraBaseGroup::GetByte(int* pos, const BYTE* buffer, BYTE* v) { return get_at(pos, buffer, v); }
int CZoltraBaseGroup::GetWord(int* pos, const BYTE* buffer, uint16_t* v) { return get_at(pos, buffer, v); }
int CZoltraBaseGroup::GetDWord(int* pos, const BYTE* buffer, uint32_t* v) { return get_at(pos, buffer, v); }
