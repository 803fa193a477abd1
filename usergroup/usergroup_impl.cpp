/*
 * Implements a user group: a locked table of entries (item name, alias, item reference), a binding
 * (Links) to the trend server and one control system, and the group's name, rates, type and active
 * flag. The methods copy what they need under m_lock and call other objects only after releasing
 * it, because those objects call back into the group. Adding an item works in stages: validate,
 * check room, reuse an equal item from another group of the same rate or else create one, then
 * insert the entry and raise the item counters, undoing on failure. Failures are reported through
 * Publish using the group's locale.
 */
#include "usergroup/usergroup_impl.h"

#include <new>
#include <utility>

#include "formats/file_names.h"
#include "formats/item_attributes.h"
#include "formats/item_types.h"
#include "formats/status_records.h"
#include "interfaces/IZqTrendControlSystem2.h"
#include "interfaces/IZqTrendMZ9Group.h"
#include "interfaces/classes.h"
#include "platform/text/locale.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace {

// The class context passed to each CoCreateInstance in this file.
constexpr DWORD kCreateContext = 0x17;
constexpr char16_t kDefaultSeparator[] = u",";
// Used as a mask, not as a bit position: a state of 2 or 3 counts as trending, and 1 does not.
constexpr int kTrendingBit = 2;  // bit of the control system's trending state: trending runs
// Ties the size of the local buffer in GetUserGroupStatus to the record layout. A layout change
// then fails to compile instead of writing past the buffer.
static_assert(CZqTrendUserGroupMFC::kStatusBytes == zq::status::UserGroupStatusView::kSize);

// A null BSTR becomes an empty view. The length comes from SysStringLen, so embedded zero units
// are kept, which the expression check below relies on.
std::u16string_view View(BSTR b) { return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view(); }
bool Empty(BSTR b) { return !b || SysStringLen(b) == 0; }

// Characters that the item refuses in its texts (formats/file_names.h): in
// its names, alias and access path no control character and no lone
// surrogate, in its expression no zero unit. The item's codes: an invalid
// item name, or E_INVALIDARG. Lengths are left to the item.
HRESULT ItemCharactersFault(BSTR name, BSTR converted_name, BSTR alias, BSTR access_path, BSTR expression) {
  // The two name faults are checked first. A call with both a bad name and a bad alias therefore
  // reports ZQ_E_INVALIDITEMNAME.
  if (!zq::name_characters_valid(View(name)) || !zq::name_characters_valid(View(converted_name)))
    return ZQ_E_INVALIDITEMNAME;
  if (!zq::name_characters_valid(View(alias)) || !zq::name_characters_valid(View(access_path)) ||
      View(expression).find(u'\0') != std::u16string_view::npos)
    return E_INVALIDARG;
  return S_OK;
}

// A BSTR for a call: never null (an empty text is an empty BSTR).
CBstr MakeBstr(std::u16string_view text) {
  CBstr s;
  s.Attach(SysAllocStringLen(text.empty() ? u"" : text.data(), static_cast<UINT>(text.size())));
  return s;
}

HRESULT CopyOut(std::u16string_view text, BSTR* out) {
  *out = SysAllocStringLen(text.empty() ? u"" : text.data(), static_cast<UINT>(text.size()));
  // The caller owns the returned BSTR. If allocation fails, *out is null.
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The pieces of a list text: every entry is followed by the separator; a
// last piece without one counts too.
std::vector<std::u16string> SplitList(std::u16string_view list, std::u16string_view sep) {
  std::vector<std::u16string> parts;
  // With no separator, the whole list is one piece, and an empty list gives no piece at all.
  if (sep.empty()) {
    if (!list.empty()) parts.emplace_back(list);
    return parts;
  }
  size_t pos = 0;
  // Example with ",": "A,B," gives A and B, since a trailing separator adds no piece. "A,,B" gives
  // A, an empty piece and B.
  while (pos < list.size()) {
    const size_t end = list.find(sep, pos);
    if (end == std::u16string_view::npos) {
      parts.emplace_back(list.substr(pos));
      break;
    }
    parts.emplace_back(list.substr(pos, end - pos));
    pos = end + sep.size();
  }
  return parts;
}

}  // namespace

// The locale is replaced by the control system's locale when binding succeeds. The table is
// reserved up front so that m_capacity matches the vector's real capacity, which CheckRoomLocked
// and InsertEntry depend on.
CZqTrendUserGroupMFC::CZqTrendUserGroupMFC() : m_lcid(GetUserDefaultLCID()) {
  m_entries.reserve(static_cast<size_t>(m_capacity));
}

CZqTrendUserGroupMFC::~CZqTrendUserGroupMFC() = default;

// Only failures set error info. Locale() takes m_lock, and the mutex is not recursive, so Publish
// must never be called while m_lock is held.
HRESULT CZqTrendUserGroupMFC::Publish(HRESULT hr) const {
  if (FAILED(hr)) ReportError(hr, Locale());
  return hr;
}

LCID CZqTrendUserGroupMFC::Locale() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_lcid;
}

int CZqTrendUserGroupMFC::ItemCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return static_cast<int>(m_entries.size());
}

int CZqTrendUserGroupMFC::Capacity() const {
  std::lock_guard<std::mutex> g(m_lock);
  // Reports 0 after Shutdown has freed the tables.
  return m_tables ? m_capacity : 0;
}

CZqTrendUserGroupMFC::Links CZqTrendUserGroupMFC::GetLinks() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_links;
}

// Falls back to "," when the group is unbound, when the control system lacks
// IZqTrendControlSystem2, or when the call fails or gives null. An empty separator is returned as
// it is, and SplitList then treats the whole list as one name.
std::u16string CZqTrendUserGroupMFC::Separator(const Links& links) const {
  if (!links.control_system) return kDefaultSeparator;
  zq::ComPtr<IZqTrendControlSystem2> cs2;
  if (links.control_system.as(cs2) != S_OK || !cs2) return kDefaultSeparator;
  CBstr sep;
  if (cs2->GetNameSeparator(&sep) != S_OK || sep.IsNull()) return kDefaultSeparator;
  return std::u16string(sep.View());
}

// Reports false when unbound or when the state cannot be read.
bool CZqTrendUserGroupMFC::IsTrending(const Links& links) const {
  INT state = 0;
  return links.control_system && links.control_system->GetTrendingState(&state) == S_OK && (state & kTrendingBit) != 0;
}

// ---------------------------------------------------------------------------
// Name, rates, type, status

HRESULT CZqTrendUserGroupMFC::GetUserGroupName(BSTR* out) {
  if (!out) return Publish(E_INVALIDARG);
  std::u16string name;
  {
    std::lock_guard<std::mutex> g(m_lock);
    name = m_name;
  }
  return Publish(CopyOut(name, out));
}

HRESULT CZqTrendUserGroupMFC::SetUserGroupName(BSTR name) {
  // The name never becomes a file name: "/", "\" and ".." are accepted.
  // Control characters and lone surrogates are not (a stored name): the
  // configuration file could not give the name back.
  if (Empty(name)) return Publish(E_INVALIDARG);
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // A name can be set once only. Length is tested before is_stored_name, so an overlong name
    // gives ZQ_E_NAMETOOLONG rather than E_INVALIDARG.
    if (m_named)
      hr = ZQ_E_NAMEALREADYSET;
    else if (SysStringLen(name) > static_cast<UINT>(kMaxNameLength))
      hr = ZQ_E_NAMETOOLONG;
    else if (!zq::is_stored_name(View(name), kMaxNameLength))
      hr = E_INVALIDARG;
    else {
      m_name.assign(View(name));
      m_named = true;
    }
  }
  return Publish(hr);
}

HRESULT CZqTrendUserGroupMFC::GetRequestedUpdateRate(LONG* out) {
  if (!out) return Publish(E_INVALIDARG);
  std::lock_guard<std::mutex> g(m_lock);
  *out = m_requested_rate;
  return S_OK;
}

HRESULT CZqTrendUserGroupMFC::SetRequestedUpdateRate(LONG rate) {
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Rates are in microseconds: 100000 (100 ms) is accepted, while 1500 or 500 is refused.
    // Setting the requested rate also resets the actual rate, dropping any earlier raise.
    if (m_active)
      hr = ZQ_E_PARAMETERACTIVE;
    else if (rate < 1000 || rate % 1000 != 0)  // file and mapping names use whole milliseconds
      hr = ZQ_E_UPDATERATETOOSMALL;
    else
      m_requested_rate = m_actual_rate = rate;
  }
  return Publish(hr);
}

HRESULT CZqTrendUserGroupMFC::GetActualUpdateRate(LONG* out) {
  if (!out) return Publish(E_INVALIDARG);
  std::lock_guard<std::mutex> g(m_lock);
  *out = m_actual_rate;
  return S_OK;
}

HRESULT CZqTrendUserGroupMFC::SetActualUpdateRate(BSTR code, LONG rate) {
  // The actual rate is only ever raised above the requested rate; the last report above it wins.
  // While placing, the highest report is kept as well. Example: with 100000 requested, reports of
  // 200000 then 150000 leave the actual rate at 150000 and the peak at 200000.
  if (HRESULT hr = CheckAccessCode(code); FAILED(hr)) return Publish(hr);
  std::lock_guard<std::mutex> g(m_lock);
  if (m_placing && rate > m_placing_peak) m_placing_peak = rate;
  if (rate > m_requested_rate) m_actual_rate = rate;
  return S_OK;
}

HRESULT CZqTrendUserGroupMFC::GetUserGroupType(INT* out) {
  if (!out) return Publish(E_INVALIDARG);
  std::lock_guard<std::mutex> g(m_lock);
  *out = m_type;
  return S_OK;
}

HRESULT CZqTrendUserGroupMFC::SetUserGroupType(INT type) {
  // Only types 1 and 3 are accepted, and only while the group is inactive.
  if (type != 1 && type != 3) return Publish(E_INVALIDARG);
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_active)
      hr = ZQ_E_PARAMETERACTIVE;
    else
      m_type = type;
  }
  return Publish(hr);
}

HRESULT CZqTrendUserGroupMFC::GetUserGroupStatus(BSTR* out) {
  if (!out) return Publish(E_INVALIDARG);
  // The fields are filled under one lock, so the record is a consistent snapshot. It is returned
  // as a byte-length BSTR holding binary data, so SysStringByteLen gives the record size.
  uint8_t rec[kStatusBytes] = {};
  const zq::status::UserGroupStatusRef st(rec);
  {
    std::lock_guard<std::mutex> g(m_lock);
    st.set_item_count(static_cast<int32_t>(m_entries.size()));
    st.set_active(m_active);
    st.set_requested_rate(m_requested_rate);
    st.set_actual_rate(m_actual_rate);
    st.set_type(m_type);
  }
  *out = SysAllocStringByteLen(reinterpret_cast<const char*>(rec), kStatusBytes);
  return Publish(*out ? S_OK : E_OUTOFMEMORY);
}

HRESULT CZqTrendUserGroupMFC::GetActive(LONG* out) {
  if (!out) return Publish(E_INVALIDARG);
  std::lock_guard<std::mutex> g(m_lock);
  *out = m_active;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Binding

HRESULT CZqTrendUserGroupMFC::SetIZqTrendControlSystem(BSTR code, BSTR control_system_name) {
  // Every lookup must succeed before anything is stored, so a failed rebind leaves the previous
  // binding and name in place.
  if (HRESULT hr = CheckAccessCode(code); FAILED(hr)) return Publish(hr);
  if (Empty(control_system_name)) return Publish(E_INVALIDARG);

  Links links;
  HRESULT hr =
      CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, kCreateContext, IID_IZqDuvorAravor, links.server.put_void());
  if (hr != S_OK || !links.server) return Publish(FAILED(hr) ? hr : E_FAIL);
  const CBstr lookup = AppendNameMarker(MakeBstr(View(control_system_name)));
  hr = links.server->GetControlSystemByName(lookup, links.control_system.put());
  if (hr != S_OK || !links.control_system) return Publish(FAILED(hr) ? hr : E_FAIL);
  ULONG lcid = 0;
  const bool have_lcid = links.control_system->GetLocale(&lcid) == S_OK;

  // The old binding (if any) is let go outside the lock.
  Links old;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // The old references are released when `old` is destroyed after the guard, so any calls those
    // releases cause run without m_lock.
    old = std::exchange(m_links, std::move(links));
    m_control_system_name.assign(View(control_system_name));
    if (have_lcid) m_lcid = lcid;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Activation

HRESULT CZqTrendUserGroupMFC::ChangeActive(const Links& links, LONG active) {
  // m_lock is not held across the control-system calls below, because placing the items calls back
  // into GetActive and SetActualUpdateRate, which take it.
  const LONG flag = active ? 1 : 0;
  LONG old;
  std::u16string name;
  {
    std::lock_guard<std::mutex> g(m_lock);
    old = m_active;
    m_active = flag;  // stored first: placing the items asks the group whether it is active
    name = m_name;
    if (flag && !old) {
      m_placing = true;
      m_placing_peak = 0;
    }
  }
  // Returns S_OK when there is no change; m_placing was only set for a real activation.
  if ((old != 0) == (flag != 0)) return S_OK;
  const CBstr code(GetAccessCode());
  const CBstr bname = MakeBstr(name);
  HRESULT hr = flag ? links.control_system->InsertActiveUserGroupIntoTrendGroup(code, bname)
                    : links.control_system->RemoveInactiveUserGroupFromTrendGroup(code, bname);
  LONG peak = 0;
  if (flag) {
    std::lock_guard<std::mutex> g(m_lock);
    m_placing = false;
    peak = m_placing_peak;
  }
  if (FAILED(hr)) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_active = old;
    }
    // Runs even when the insertion itself failed, so items that were partly placed do not stay in
    // the trend group.
    links.control_system->RemoveInactiveUserGroupFromTrendGroup(code, bname);  // undo a partial placement
    // Taking the items out again reports the rates of ever fewer items; the
    // actual rate stays the highest the placement found for all of them, the
    // rate the group can be activated at (a refusal for a too small rate).
    std::lock_guard<std::mutex> g(m_lock);
    // Example: if the placement reported a peak of 200000 over 100000 requested, the actual rate
    // ends at 200000 however the undo reports lowered it.
    if (peak > m_requested_rate) m_actual_rate = peak;
  }
  return hr;
}

HRESULT CZqTrendUserGroupMFC::SetActive(LONG active) {
  // Works on a snapshot of the binding; a concurrent rebind does not change the objects this call
  // uses.
  const Links links = GetLinks();
  if (!links) return ZQ_E_USERGROUPNOTBOUND;
  return ChangeActive(links, active);
}

// ---------------------------------------------------------------------------
// Items

HRESULT CZqTrendUserGroupMFC::FindSharedItem(const Links& links, const std::u16string& name,
                                             const std::u16string& alias, const std::u16string& path,
                                             const std::u16string& expression, INT data_type, INT data_size,
                                             INT module_type, zq::ComPtr<IZqTrendItem>& shared) {
  // Success with `shared` null means nothing can be shared. Only a failure to get the name list,
  // or a lookup failing with something other than DISP_E_PARAMNOTFOUND, fails the call.
  shared.reset();
  CBstr list;
  HRESULT hr = links.control_system->GetUserGroupNameList(&list);
  if (FAILED(hr)) return hr;
  const std::u16string sep = Separator(links);
  const std::vector<std::u16string> parts = SplitList(list.View(), sep);

  std::u16string own_name;
  LONG own_rate;
  {
    std::lock_guard<std::mutex> g(m_lock);
    own_name = m_name;
    own_rate = m_requested_rate;
  }
  const CBstr bname = MakeBstr(name);

  // Example: with groups "A,B" and "C", the list "A,B,C," splits into A, B, C. A is not found, so
  // "A,B" is tried and found, i becomes 2, and then C is looked up.
  for (size_t i = 0; i < parts.size();) {
    // A user-group name may hold the separator itself: when a piece names no
    // group, the following pieces are joined to it until one does. An empty
    // piece (a name that begins with the separator, or holds it twice) is no
    // name to ask for.
    std::u16string candidate = parts[i];
    zq::ComPtr<IZqTrendUserGroup> group;
    size_t j = i;
    auto look_up = [&] {
      return candidate.empty() ? DISP_E_PARAMNOTFOUND
                               : links.control_system->GetUserGroupByName(MakeBstr(candidate), group.put());
    };
    hr = look_up();
    while (hr == DISP_E_PARAMNOTFOUND && j + 1 < parts.size()) {
      ++j;
      candidate += sep;
      candidate += parts[j];
      hr = look_up();
    }
    if (hr == DISP_E_PARAMNOTFOUND) {  // no group of that name (any more): nothing to share there
      ++i;
      continue;
    }
    if (FAILED(hr)) return hr;
    i = j + 1;
    // This group is skipped by name, so its own items are never offered for sharing.
    if (!group || candidate == own_name) continue;

    zq::ComPtr<IZqTrendItem> item;
    if (group->GetItemByName(bname, item.put()) != S_OK || !item) continue;
    LONG rate = 0;
    // Sharing needs the same requested rate and the same alias, path, expression, data type, size
    // and module type. The mask and tbt_index are not compared.
    if (group->GetRequestedUpdateRate(&rate) != S_OK || rate != own_rate) continue;
    CBstr record;
    if (item->GetItemAttributes(&record) != S_OK) continue;
    zq::item_attr::View attrs;
    if (zq::item_attr::from_bstr(record, &attrs) != S_OK) continue;
    if (attrs.alias() == alias && attrs.access_path() == path && attrs.expression() == expression &&
        attrs.data_type() == data_type && attrs.data_size() == data_size && attrs.module_type() == module_type) {
      shared = std::move(item);
      return S_OK;
    }
  }
  return S_OK;
}

// The settings are applied in order, and the first failure stops them. On failure the new item is
// shut down and released, and that failure is returned. IncrementRefCount gives the item this
// group's hold before it is bound to the group.
HRESULT CZqTrendUserGroupMFC::CreateItem(BSTR name, BSTR converted_name, BSTR alias, BSTR access_path, BSTR expression,
                                         INT data_type, INT data_size, ULONG mask, INT tbt_index, INT module_type,
                                         zq::ComPtr<IZqTrendItem>& item) {
  item.reset();
  zq::ComPtr<IZqTrendItem> created;
  HRESULT hr = CoCreateInstance(CLSID_ZqTrendItem, nullptr, kCreateContext, IID_IZqTrendItem, created.put_void());
  if (hr != S_OK || !created) return FAILED(hr) ? hr : E_FAIL;

  const CBstr code(GetAccessCode());
  std::u16string group_name, cs_name;
  {
    std::lock_guard<std::mutex> g(m_lock);
    group_name = m_name;
    cs_name = m_control_system_name;
  }
  const CBstr bname = MakeBstr(View(name)), bconv = MakeBstr(View(converted_name)), balias = MakeBstr(View(alias)),
              bpath = MakeBstr(View(access_path)), bexpr = MakeBstr(View(expression));
  hr = created->SetItemName(bname);
  if (SUCCEEDED(hr)) hr = created->SetConvertedItemName(code, bconv);
  if (SUCCEEDED(hr)) hr = created->SetItemAlias(balias);
  if (SUCCEEDED(hr)) hr = created->SetAccessPath(bpath);
  if (SUCCEEDED(hr)) hr = created->SetItemExpression(bexpr);
  if (SUCCEEDED(hr)) hr = created->SetDataType(data_type);
  if (SUCCEEDED(hr)) hr = created->SetDataSize(data_size);
  if (SUCCEEDED(hr)) hr = created->SetDataMask(mask);
  if (SUCCEEDED(hr)) hr = created->SetTBTIndex(code, tbt_index);
  if (SUCCEEDED(hr)) hr = created->SetModuleType(code, module_type);
  if (SUCCEEDED(hr)) hr = created->IncrementRefCount(code);
  if (SUCCEEDED(hr)) hr = created->SetIZqTrendUserGroup(code, MakeBstr(cs_name), MakeBstr(group_name));
  if (FAILED(hr)) {
    created->Shutdown();
    return hr;  // `created` is released here
  }
  item = std::move(created);
  return S_OK;
}

// The caller holds m_lock. A duplicate name, or a duplicate non-empty alias, gives
// TYPE_E_DUPLICATEID; empty aliases may repeat. m_capacity only grows after reserve succeeds, so a
// push_back within it never reallocates. After Shutdown freed the tables the result is
// E_OUTOFMEMORY.
HRESULT CZqTrendUserGroupMFC::CheckRoomLocked(const std::u16string& name, const std::u16string& alias) {
  if (!m_tables) return E_OUTOFMEMORY;
  for (const Entry& e : m_entries)
    if (e.name == name || (!alias.empty() && e.alias == alias)) return TYPE_E_DUPLICATEID;
  if (m_entries.size() >= static_cast<size_t>(m_capacity)) {
    try {
      m_entries.reserve(static_cast<size_t>(m_capacity) + kTableStep);
      m_capacity += kTableStep;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;  // the old capacity stays
    }
  }
  return S_OK;
}

// Used by AddItem for an early answer. InsertEntry checks again under the same lock as its
// push_back, since another call may add the same name in between.
HRESULT CZqTrendUserGroupMFC::CheckRoom(const std::u16string& name, const std::u16string& alias) {
  std::lock_guard<std::mutex> g(m_lock);
  return CheckRoomLocked(name, alias);
}

HRESULT CZqTrendUserGroupMFC::InsertEntry(const Links& links, const std::u16string& name, const std::u16string& alias,
                                          const zq::ComPtr<IZqTrendItem>& item) {
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> g(m_lock);
    hr = CheckRoomLocked(name, alias);
    if (SUCCEEDED(hr)) m_entries.push_back(Entry{name, alias, item});  // room reserved: no throw
  }
  const CBstr code(GetAccessCode());
  bool cs_counted = false, server_counted = false;
  if (SUCCEEDED(hr)) {
    // Counters are raised on the control system first, then on the server. On failure only those
    // actually raised are lowered.
    hr = links.control_system->IncrementItems(code);
    cs_counted = SUCCEEDED(hr);
  }
  if (SUCCEEDED(hr)) {
    hr = links.server->IncrementItems(code);
    server_counted = SUCCEEDED(hr);
  }
  if (SUCCEEDED(hr)) return S_OK;

  // Undo: the item lets go of this group's hold, leaves the tables, and only
  // the counters that were raised are lowered again.
  std::u16string group_name;
  {
    std::lock_guard<std::mutex> g(m_lock);
    group_name = m_name;
  }
  // When Shutdown reports that the item was released, the control system's entry for this group
  // and item name is removed as well.
  if (item->Shutdown() == ZQ_E_ITEMRELEASED) links.control_system->RemoveTBDSItem(MakeBstr(group_name), MakeBstr(name));
  DropEntry(item.get());
  if (cs_counted) links.control_system->DecrementItems(code);
  if (server_counted) links.server->DecrementItems(code);
  return hr;
}

// Matches by pointer identity; an item that is not in the table changes nothing.
void CZqTrendUserGroupMFC::DropEntry(IZqTrendItem* item) {
  zq::ComPtr<IZqTrendItem> released;  // let go after the lock
  std::lock_guard<std::mutex> g(m_lock);
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->item.get() == item) {
      released = std::move(it->item);
      m_entries.erase(it);
      break;
    }
  }
  // `released` is destroyed after the guard (declared before it).
}

HRESULT CZqTrendUserGroupMFC::AddItem(BSTR name, BSTR converted_name, BSTR alias, BSTR access_path, BSTR expression,
                                      LONG active, INT data_type, INT data_size, ULONG mask, INT tbt_index,
                                      INT module_type, IZqTrendItem** out) {
  // Cleared first, so every failing path leaves *out null.
  if (out) *out = nullptr;
  if (Empty(name) || Empty(converted_name) || Empty(access_path) || !zq::data_type_valid(data_type) ||
      (data_size != 1 && data_size != 2 && data_size != 4) || !zq::module_type_valid(module_type) || !out)
    return Publish(E_INVALIDARG);
  // Characters the item would refuse are refused before anything is looked up.
  if (HRESULT hr = ItemCharactersFault(name, converted_name, alias, access_path, expression); hr != S_OK)
    return Publish(hr);

  const std::u16string sname(View(name)), salias(View(alias)), spath(View(access_path)), sexpr(View(expression));
  HRESULT hr = CheckRoom(sname, salias);
  if (FAILED(hr)) return Publish(hr);
  const Links links = GetLinks();
  if (!links) return Publish(ZQ_E_USERGROUPNOTBOUND);

  zq::ComPtr<IZqTrendItem> item;
  hr = FindSharedItem(links, sname, salias, spath, sexpr, data_type, data_size, module_type, item);
  if (FAILED(hr)) return Publish(hr);
  // A shared item keeps its own mask, tbt_index and active flag; the arguments for them, including
  // `active`, are not applied.
  if (item) {
    // Sharing: the item already carries the same alias (an item takes its
    // alias once), its binding, ring-file column and active flag.
    hr = item->IncrementRefCount(CBstr(GetAccessCode()));
    if (FAILED(hr)) return Publish(hr);
    hr = InsertEntry(links, sname, salias, item);
    if (FAILED(hr)) return Publish(hr);
    *out = item.detach();
    return S_OK;
  }

  hr = CreateItem(name, converted_name, alias, access_path, expression, data_type, data_size, mask, tbt_index,
                  module_type, item);
  if (FAILED(hr)) return Publish(hr);
  hr = InsertEntry(links, sname, salias, item);
  if (FAILED(hr)) return Publish(hr);
  // Activated only after the entry and counters are in place.
  hr = item->SetActive(active);
  if (FAILED(hr)) {
    // The item stays in the group (inactive, as the item restored its flag);
    // a failed call hands out no reference.
    return Publish(hr);
  }
  *out = item.detach();
  return hr;
}

// For a tag-based item on a control system with a non-zero drive type, an active group is taken
// out of its trend group before removal and put back afterwards. It is put back only if taking it
// out succeeded. The result is always S_OK, since the decrements are not checked.
HRESULT CZqTrendUserGroupMFC::RemoveEntry(const Links& links, const zq::ComPtr<IZqTrendItem>& item,
                                          const std::u16string& name) {
  const CBstr code(GetAccessCode());
  INT module_type = 0;
  LONG drive_type = 0;
  bool reactivate = false;
  if (item->GetModuleType(&module_type) == S_OK && module_type == zq::kFamilyTagBased &&
      links.control_system->GetDriveType(&drive_type) == S_OK && drive_type) {
    LONG active;
    {
      std::lock_guard<std::mutex> g(m_lock);
      active = m_active;
    }
    if (active && SUCCEEDED(ChangeActive(links, 0))) reactivate = true;
  }
  std::u16string group_name;
  {
    std::lock_guard<std::mutex> g(m_lock);
    group_name = m_name;
  }
  if (item->Shutdown() == ZQ_E_ITEMRELEASED) links.control_system->RemoveTBDSItem(MakeBstr(group_name), MakeBstr(name));
  DropEntry(item.get());
  links.control_system->DecrementItems(code);
  links.server->DecrementItems(code);
  if (reactivate) ChangeActive(links, 1);
  return S_OK;
}

HRESULT CZqTrendUserGroupMFC::RemoveItem(BSTR name) {
  if (Empty(name)) return Publish(E_INVALIDARG);
  const Links links = GetLinks();
  // An unbound group skips this check, so an unknown name there gives DISP_E_UNKNOWNINTERFACE
  // before ZQ_E_USERGROUPNOTBOUND.
  if (links && IsTrending(links)) return Publish(ZQ_E_TRENDINGRUNNING);
  const std::u16string sname(View(name));
  zq::ComPtr<IZqTrendItem> item;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (const Entry& e : m_entries)
      if (e.name == sname) {
        item = e.item;
        break;
      }
  }
  if (!item) return Publish(DISP_E_UNKNOWNINTERFACE);
  if (!links) return Publish(ZQ_E_USERGROUPNOTBOUND);
  return Publish(RemoveEntry(links, item, sname));
}

// Exact, case-sensitive match on the first entry found. The caller receives an added reference and
// must release it.
HRESULT CZqTrendUserGroupMFC::FindItem(BSTR text, bool by_alias, IZqTrendItem** out) {
  if (out) *out = nullptr;
  if (Empty(text) || !out) return Publish(E_INVALIDARG);
  const std::u16string_view key = View(text);
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (const Entry& e : m_entries) {
      if ((by_alias ? e.alias : e.name) == key) {
        e.item->AddRef();  // AddRef only touches the item's counter: fine under the leaf lock
        *out = e.item.get();
        return S_OK;
      }
    }
  }
  return Publish(DISP_E_PARAMNOTFOUND);
}

HRESULT CZqTrendUserGroupMFC::GetItemByName(BSTR name, IZqTrendItem** out) { return FindItem(name, false, out); }
HRESULT CZqTrendUserGroupMFC::GetItemByAlias(BSTR alias, IZqTrendItem** out) { return FindItem(alias, true, out); }

// ---------------------------------------------------------------------------
// Lists

HRESULT CZqTrendUserGroupMFC::BuildList(ListKind kind, BSTR* out) {
  // The entries are copied under the lock, and the separator is asked for afterwards because that
  // calls the control system. Every entry is followed by the separator: names X and Y with ","
  // give "X,Y,", and in group C001 the group-and-name list is "C001\X,C001\Y,". Empty aliases are
  // left out, and an empty table gives an empty BSTR.
  if (!out) return Publish(E_INVALIDARG);
  *out = nullptr;
  std::vector<std::u16string> entries;
  std::u16string group_name;
  {
    std::lock_guard<std::mutex> g(m_lock);
    group_name = m_name;
    entries.reserve(m_entries.size());
    for (const Entry& e : m_entries) {
      if (kind == ListKind::Aliases) {
        if (!e.alias.empty()) entries.push_back(e.alias);
      } else {
        entries.push_back(e.name);
      }
    }
  }
  const std::u16string sep = Separator(GetLinks());  // asked each time a list is built
  std::u16string text;
  for (const std::u16string& e : entries) {
    if (kind == ListKind::GroupAndNames) {
      text += group_name;
      text += u'\\';
    }
    text += e;
    text += sep;
  }
  return Publish(CopyOut(text, out));
}

HRESULT CZqTrendUserGroupMFC::GetItemNameList(BSTR* out) { return BuildList(ListKind::Names, out); }
HRESULT CZqTrendUserGroupMFC::GetItemAliasList(BSTR* out) { return BuildList(ListKind::Aliases, out); }
HRESULT CZqTrendUserGroupMFC::GetGroupAndItemNameList(BSTR* out) { return BuildList(ListKind::GroupAndNames, out); }

// ---------------------------------------------------------------------------
// Group-wide changes

HRESULT CZqTrendUserGroupMFC::ChangeAccessPathGroupWise(BSTR current_path, BSTR new_path) {
  // A path that no item would take changes nothing (no item is deactivated for it).
  if (Empty(current_path) || Empty(new_path) || !zq::name_characters_valid(View(new_path)))
    return Publish(E_INVALIDARG);
  // Item references are copied, so the calls to the items run without m_lock.
  std::vector<zq::ComPtr<IZqTrendItem>> items;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (const Entry& e : m_entries) items.push_back(e.item);
  }
  const std::u16string_view current = View(current_path);
  const CBstr bnew = MakeBstr(View(new_path));
  HRESULT result = S_OK;
  for (const auto& item : items) {
    CBstr path;
    // Only items whose path equals current_path exactly are changed.
    if (item->GetAccessPath(&path) != S_OK || path.View() != current) continue;
    LONG active = 0;
    item->GetActive(&active);
    if (active) {
      // An active item is deactivated around the path change and then reactivated. If deactivation
      // fails, the loop ends with that code. Otherwise the result is the code of the last matching
      // item's SetAccessPath, or S_OK when none matched.
      const HRESULT hr = item->SetActive(0);
      if (FAILED(hr)) return hr;
    }
    result = item->SetAccessPath(bnew);
    if (active) item->SetActive(1);
  }
  return result;
}

HRESULT CZqTrendUserGroupMFC::RenameItem(BSTR code, BSTR old_name, BSTR access_path, INT module_type, BSTR new_name,
                                         BSTR new_converted_name) {
  if (HRESULT hr = CheckAccessCode(code); FAILED(hr)) return Publish(hr);
  if (Empty(old_name) || Empty(access_path) || Empty(new_name) || Empty(new_converted_name) ||
      !zq::module_type_valid(module_type))
    return Publish(E_INVALIDARG);
  // New names that no item would take (an item refuses them too).
  constexpr size_t kMax = zq::item_attr::kNameChars;
  // Too long is reported if either name exceeds kMax; otherwise the name is reported as invalid.
  if (!zq::is_stored_name(View(new_name), kMax) || !zq::is_stored_name(View(new_converted_name), kMax))
    return Publish(View(new_name).size() > kMax || View(new_converted_name).size() > kMax ? ZQ_E_NAMETOOLONG
                                                                                          : ZQ_E_INVALIDITEMNAME);
  const std::u16string sold(View(old_name)), snew(View(new_name));
  const std::u16string_view path = View(access_path);

  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> g(m_lock);
    entries = m_entries;
  }
  // A new name that another item of the group already has would leave two
  // items of one name: refused before anything is renamed, but only where
  // this group's item of the old name is the one being renamed.
  if (snew != sold) {
    // The check applies only when the entry being renamed has the given path and module type,
    // since only then would its item accept the rename.
    bool new_taken = false;
    const Entry* renamed = nullptr;
    for (const Entry& e : entries) {
      if (e.name == snew) new_taken = true;
      if (e.name == sold) renamed = &e;
    }
    if (new_taken && renamed) {
      CBstr item_path;
      INT item_module = 0;
      if (renamed->item->GetAccessPath(&item_path) == S_OK && item_path.View() == path &&
          renamed->item->GetModuleType(&item_module) == S_OK && item_module == module_type)
        return Publish(TYPE_E_DUPLICATEID);
    }
  }

  // Every item is asked, because each item decides for itself whether name, path and module type
  // match. An answer other than ZQ_E_DATANOTFOUND replaces the result, so the last answering
  // item's code is returned, and each S_OK renames this table's entries of the old name.
  HRESULT result = ZQ_E_DATANOTFOUND;
  auto rename_entries = [&] {
    std::lock_guard<std::mutex> g(m_lock);
    for (Entry& e : m_entries)
      if (e.name == sold) e.name = snew;
  };
  for (const Entry& e : entries) {
    const HRESULT hr = e.item->RenameItem(code, old_name, access_path, module_type, new_name, new_converted_name);
    if (hr != ZQ_E_DATANOTFOUND) result = hr;
    if (hr == S_OK) rename_entries();
  }
  // An item shared with another group may already carry the new name (the
  // other group renamed it first): this group's table follows it.
  for (const Entry& e : entries) {
    if (e.name != sold) continue;
    CBstr current;
    if (e.item->GetItemName(&current) == S_OK && current.View() == snew) {
      rename_entries();
      if (result == ZQ_E_DATANOTFOUND) result = S_OK;
    }
  }
  return Publish(result);
}

// ---------------------------------------------------------------------------
// Data-table directory of a file-based controller

HRESULT CZqTrendUserGroupMFC::GetMZ9DataTable(BSTR* out) {
  // Errors here are returned without Publish. The helper object is shut down before returning, and
  // the text belongs to the caller on success.
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  zq::ComPtr<IZqTrendMZ9Group> group;
  HRESULT hr = CoCreateInstance(CLSID_ZqTrendMZ9Group, nullptr, kCreateContext, IID_IZqTrendMZ9Group, group.put_void());
  if (hr != S_OK || !group) return FAILED(hr) ? hr : E_FAIL;
  BSTR text = nullptr;
  hr = group->GetDataTable(&text);
  group->Shutdown();
  group.reset();
  if (FAILED(hr)) {
    SysFreeString(text);
    return hr;
  }
  *out = text;
  return hr;
}

// ---------------------------------------------------------------------------
// Shutdown

HRESULT CZqTrendUserGroupMFC::Shutdown() {
  // The order is: deactivate, remove the entries one by one from the front, free the tables, then
  // unbind. When the group is unbound, each item is only shut down and dropped, and no counters
  // are touched.
  const Links links = GetLinks();
  bool tables;
  {
    std::lock_guard<std::mutex> g(m_lock);
    tables = m_tables;
  }
  HRESULT result = S_OK;
  if (tables) {
    // While trending no item can leave: the group stays as it is (bound, with
    // its items) and the refusal is the result, so the call always ends.
    if (links && IsTrending(links)) return ZQ_E_TRENDINGRUNNING;
    LONG active;
    {
      std::lock_guard<std::mutex> g(m_lock);
      active = m_active;
    }
    if (active) {
      if (links) {
        result = ChangeActive(links, 0);
      } else {
        std::lock_guard<std::mutex> g(m_lock);
        m_active = 0;
      }
    }
    // The table is re-read under the lock on every round, and each round drops the front entry, so
    // the loop ends once the table is empty.
    for (;;) {
      Entry first;
      {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_entries.empty()) break;
        first = m_entries.front();
      }
      if (links) {
        RemoveEntry(links, first.item, first.name);
      } else {
        first.item->Shutdown();
        DropEntry(first.item.get());
      }
    }
    LONG service = 0;
    // For a service server the tables stay usable, so the group can take items again. Otherwise
    // m_tables turns false and a later AddItem fails with E_OUTOFMEMORY. `freed` is destroyed
    // after the guard, so the item references are released without m_lock.
    if (!(links && links.server->IsService(&service) == S_OK && service)) {
      std::vector<Entry> freed;
      std::lock_guard<std::mutex> g(m_lock);
      m_tables = false;
      freed.swap(m_entries);
    }
  }
  Links old;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Unbinding also happens on a repeated call when the tables are already freed; the old
    // references are released outside the lock.
    old = std::exchange(m_links, Links{});
  }
  // Only the deactivation's result is returned; the entry removals report nothing.
  return result;
}
