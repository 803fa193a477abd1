/*
 * Keeps one trend item's settings (names, access path, expression, data type, size, mask and
 * value, ring-file column, module type, driver, trend group) under the single mutex m_lock, and
 * binds the item to a control system and user group through the trend server. Getters copy out
 * under the lock, and setters check their input before storing it. Many setters refuse while the
 * item is active, and the internal ones first need CheckAccessCode to pass. SetIZqTrendUserGroup
 * fills the links that ChangeActive uses to insert the item into, or remove it from, a trend
 * group. IncrementRefCount and Shutdown count holders, and Shutdown marks the binding stale so
 * that CheckBinding looks for the user group again at the next activation change.
 */
#include "item/item_impl.h"

#include <string>
#include <string_view>
#include <vector>

#include "formats/file_names.h"
#include "interfaces/IZqTrendControlSystem2.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/text/locale.h"
#include "support/errinfo.h"
#include "support/functions.h"
#include "support/zqerrors.h"

namespace {

// Class context handed to CoCreateInstance when the trend server is created in
// SetIZqTrendUserGroup.
constexpr DWORD kCreateContext = 0x17;
// Limits count UTF-16 units as returned by SysStringLen, not characters: a surrogate pair counts
// as two.
constexpr UINT kMaxNameChars = 255;  // names, converted names, aliases, access paths
constexpr UINT kMaxExpressionChars = 500;

// A null BSTR has length 0, so every length and emptiness test treats null and empty text alike.
UINT Chars(BSTR b) { return b ? SysStringLen(b) : 0; }
bool Empty(BSTR b) { return Chars(b) == 0; }
// The text as given (embedded zeros kept); a null BSTR is the empty text.
CBstr Keep(BSTR b) { return CBstr::FromChars(b ? b : u"", Chars(b)); }
// The item's texts are stored names (formats/file_names.h): no control
// character and no lone surrogate, checked after their length.
bool NameCharacters(BSTR b) { return zq::name_characters_valid(std::u16string_view(b ? b : u"", Chars(b))); }
// Compares every unit, embedded zeros included; a null argument matches only an empty stored text.
bool Same(const CBstr& a, BSTR b) { return a.View() == std::u16string_view(b ? b : u"", Chars(b)); }
std::u16string Text(const CBstr& s) { return std::u16string(s.View()); }

}  // namespace

// Error reports start in the user's default locale until SetIZqTrendUserGroup adopts the control
// system's locale.
CZqTrendItemMFC::CZqTrendItemMFC() : m_lcid(GetUserDefaultLCID()) {}

CZqTrendItemMFC::~CZqTrendItemMFC() = default;

// Every result routed here goes to ReportError with the item's current locale, and ReportError's
// return becomes the method's result.
HRESULT CZqTrendItemMFC::Report(HRESULT hr) { return ReportError(hr, m_lcid.load()); }

// The copy is made under m_lock so a concurrent setter cannot replace the field midway. An empty
// view may have a null data pointer, so u"" is passed instead. On allocation failure *out receives
// the null result and E_OUTOFMEMORY is reported.
HRESULT CZqTrendItemMFC::CopyOut(const CBstr& field, BSTR* out) {
  if (!out) return Report(E_INVALIDARG);
  BSTR copy;
  {
    std::lock_guard<std::mutex> g(m_lock);
    const std::u16string_view v = field.View();
    copy = SysAllocStringLen(v.data() ? v.data() : u"", UINT(v.size()));
  }
  *out = copy;
  return Report(copy ? S_OK : E_OUTOFMEMORY);
}

// Returns its own references, so callers can make COM calls on the links after the lock is
// released.
CZqTrendItemMFC::Links CZqTrendItemMFC::CopyLinks() {
  std::lock_guard<std::mutex> g(m_lock);
  return Links{m_userGroup, m_controlSystem, m_itemName};
}

// ---------------------------------------------------------------------------
// Names, path, expression.

HRESULT CZqTrendItemMFC::GetItemName(BSTR* pbstrItemName) { return CopyOut(m_itemName, pbstrItemName); }

// The name can be set only once. The tests run in a fixed order: a 300-unit name on an already
// named item gets ZQ_E_NAMEALREADYSET, not ZQ_E_NAMETOOLONG. The lock is released before Report,
// so reporting never runs under m_lock.
HRESULT CZqTrendItemMFC::SetItemName(BSTR bstrItemName) {
  if (Empty(bstrItemName)) return Report(E_INVALIDARG);
  std::unique_lock<std::mutex> g(m_lock);
  if (m_itemName.Length() > 0) return g.unlock(), Report(ZQ_E_NAMEALREADYSET);
  if (Chars(bstrItemName) > kMaxNameChars) return g.unlock(), Report(ZQ_E_NAMETOOLONG);
  if (!NameCharacters(bstrItemName)) return g.unlock(), Report(ZQ_E_INVALIDITEMNAME);
  m_itemName = Keep(bstrItemName);
  g.unlock();
  return Report(S_OK);
}

HRESULT CZqTrendItemMFC::GetConvertedItemName(BSTR* pbstrConvertedItemName) {
  return CopyOut(m_convertedItemName, pbstrConvertedItemName);
}

// The results of the access-code and name tests are returned unpublished.
HRESULT CZqTrendItemMFC::SetConvertedItemName(BSTR bstrInternalUseOnly, BSTR bstrConvertedItemName) {
  // The access code is tested first, so a caller without it learns nothing about the name.
  if (CheckAccessCode(bstrInternalUseOnly) != S_OK) return ZQ_E_INTERNALUSEONLY;
  if (Empty(bstrConvertedItemName)) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(m_lock);
  if (m_convertedItemName.Length() > 0) return ZQ_E_NAMEALREADYSET;
  if (Chars(bstrConvertedItemName) > kMaxNameChars) return ZQ_E_NAMETOOLONG;
  if (!NameCharacters(bstrConvertedItemName)) return ZQ_E_INVALIDITEMNAME;
  m_convertedItemName = Keep(bstrConvertedItemName);
  return S_OK;
}

HRESULT CZqTrendItemMFC::GetItemAlias(BSTR* pbstrItemAlias) { return CopyOut(m_itemAlias, pbstrItemAlias); }

// A null alias is refused, but an empty one succeeds and leaves the alias unset, so it may be set
// later. Once set, every further call, an empty one included, gets ZQ_E_NAMEALREADYSET.
HRESULT CZqTrendItemMFC::SetItemAlias(BSTR bstrItemAlias) {
  if (!bstrItemAlias) return Report(E_INVALIDARG);
  std::unique_lock<std::mutex> g(m_lock);
  if (m_itemAlias.Length() > 0) return g.unlock(), Report(ZQ_E_NAMEALREADYSET);
  if (Chars(bstrItemAlias) > kMaxNameChars) return g.unlock(), Report(ZQ_E_NAMETOOLONG);
  if (!NameCharacters(bstrItemAlias)) return g.unlock(), Report(E_INVALIDARG);
  if (Chars(bstrItemAlias) > 0) m_itemAlias = Keep(bstrItemAlias);  // an empty alias leaves it unset
  g.unlock();
  return Report(S_OK);
}

HRESULT CZqTrendItemMFC::GetAccessPath(BSTR* pbstrAccessPath) { return CopyOut(m_accessPath, pbstrAccessPath); }

// Unlike the names, the access path may be replaced any number of times, but only while the item
// is inactive. The text is checked before the lock is taken.
HRESULT CZqTrendItemMFC::SetAccessPath(BSTR bstrAccessPath) {
  if (Empty(bstrAccessPath)) return Report(E_INVALIDARG);
  if (Chars(bstrAccessPath) > kMaxNameChars) return Report(ZQ_E_ACCESSPATHTOOLONG);
  if (!NameCharacters(bstrAccessPath)) return Report(E_INVALIDARG);
  std::unique_lock<std::mutex> g(m_lock);
  if (m_active) return g.unlock(), Report(ZQ_E_PARAMETERACTIVE);
  m_accessPath = Keep(bstrAccessPath);
  g.unlock();
  return Report(S_OK);
}

HRESULT CZqTrendItemMFC::GetItemExpression(BSTR* pbstrItemExpression) {
  return CopyOut(m_expression, pbstrItemExpression);
}

// A null or empty expression is accepted and clears the stored one. There is no active-state test
// here, so the expression can change while trending. For example, 501 units gets
// ZQ_E_EXPRESSIONTOOLONG.
HRESULT CZqTrendItemMFC::SetItemExpression(BSTR bstrItemExpression) {
  if (Chars(bstrItemExpression) > kMaxExpressionChars) return Report(ZQ_E_EXPRESSIONTOOLONG);
  // The attribute record and the configuration file end the text at its
  // first zero unit: an expression holding one would come back cut.
  if (std::u16string_view(bstrItemExpression ? bstrItemExpression : u"", Chars(bstrItemExpression)).find(u'\0') !=
      std::u16string_view::npos)
    return Report(E_INVALIDARG);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_expression = Keep(bstrItemExpression);
  }
  return Report(S_OK);
}

// ---------------------------------------------------------------------------
// Data type, size, mask, value.

HRESULT CZqTrendItemMFC::GetDataType(INT* pnDataType) {
  if (!pnDataType) return Report(E_INVALIDARG);
  std::lock_guard<std::mutex> g(m_lock);
  *pnDataType = m_dataType;
  return S_OK;
}

HRESULT CZqTrendItemMFC::SetDataType(INT nDataType) {
  // Types outside 1..4 are refused before the active state is looked at.
  if (nDataType < 1 || nDataType > 4) return Report(E_INVALIDARG);
  std::unique_lock<std::mutex> g(m_lock);
  if (m_active) return g.unlock(), Report(ZQ_E_PARAMETERACTIVE);
  m_dataType = nDataType;
  // Type 2 allows only size 4 in SetDataSize, so the size is forced to match. Leaving type 2 keeps
  // size 4.
  if (nDataType == 2) m_dataSize = 4;
  g.unlock();
  return Report(S_OK);
}

HRESULT CZqTrendItemMFC::GetDataSize(INT* pnDataSize) {
  if (!pnDataSize) return Report(E_INVALIDARG);
  std::lock_guard<std::mutex> g(m_lock);
  *pnDataSize = m_dataSize;
  return S_OK;
}

HRESULT CZqTrendItemMFC::SetDataSize(INT nDataSize) {
  std::unique_lock<std::mutex> g(m_lock);
  HRESULT hr = S_OK;
  // Size 4 is always allowed; sizes 1 and 2 only when the type is not 2. For example, type 2 with
  // size 2 gives E_INVALIDARG, and type 1 with size 2 is stored if the item is inactive. The type
  // is read under the same lock as the store, so it cannot change between the test and the store.
  if (nDataSize != 4 && !((nDataSize == 1 || nDataSize == 2) && m_dataType != 2))
    hr = E_INVALIDARG;
  else if (m_active)
    hr = ZQ_E_PARAMETERACTIVE;
  else
    m_dataSize = nDataSize;
  g.unlock();
  return Report(hr);
}

HRESULT CZqTrendItemMFC::GetDataMask(ULONG* pdwMask) {
  if (!pdwMask) return Report(E_INVALIDARG);
  std::lock_guard<std::mutex> g(m_lock);
  *pdwMask = m_dataMask;
  return S_OK;
}

HRESULT CZqTrendItemMFC::SetDataMask(ULONG dwMask) {
  std::unique_lock<std::mutex> g(m_lock);
  // Any mask value is taken, but only while the item is inactive.
  if (m_active) return g.unlock(), Report(ZQ_E_PARAMETERACTIVE);
  m_dataMask = dwMask;
  g.unlock();
  return Report(S_OK);
}

HRESULT CZqTrendItemMFC::GetDataValue(LONG* plDataValue) {
  if (!plDataValue) return Report(E_INVALIDARG);
  std::lock_guard<std::mutex> g(m_lock);
  *plDataValue = m_dataValue;
  return S_OK;
}

HRESULT CZqTrendItemMFC::SetDataValue(BSTR bstrInternalUseOnly, LONG lDataValue) {
  // No active-state test: the value may be written while the item trends.
  if (CheckAccessCode(bstrInternalUseOnly) != S_OK) return Report(ZQ_E_INTERNALUSEONLY);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_dataValue = lDataValue;
  }
  return Report(S_OK);
}

// ---------------------------------------------------------------------------
// Ring-file column, family, driver, trend group.

HRESULT CZqTrendItemMFC::GetTBTIndex(INT* pnTBTIndex) {
  if (!pnTBTIndex) return Report(E_INVALIDARG);
  std::lock_guard<std::mutex> g(m_lock);
  *pnTBTIndex = m_tbtIndex;
  return S_OK;
}

// The column index is stored without a range test.
HRESULT CZqTrendItemMFC::SetTBTIndex(BSTR bstrInternalUseOnly, INT nTBTIndex) {
  if (CheckAccessCode(bstrInternalUseOnly) != S_OK) return Report(ZQ_E_INTERNALUSEONLY);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_tbtIndex = nTBTIndex;
  }
  return Report(S_OK);
}

HRESULT CZqTrendItemMFC::GetModuleType(INT* pnModuleType) {
  if (!pnModuleType) return Report(E_INVALIDARG);
  std::lock_guard<std::mutex> g(m_lock);
  *pnModuleType = m_moduleType;
  return S_OK;
}

HRESULT CZqTrendItemMFC::SetModuleType(BSTR bstrInternalUseOnly, INT nModuleType) {
  if (CheckAccessCode(bstrInternalUseOnly) != S_OK) return Report(ZQ_E_INTERNALUSEONLY);
  // The range is tested after the access code, so an unauthorised caller gets ZQ_E_INTERNALUSEONLY
  // whatever the type.
  if (nModuleType < 1 || nModuleType > 3) return Report(E_INVALIDARG);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_moduleType = nModuleType;
  }
  return Report(S_OK);
}

HRESULT CZqTrendItemMFC::GetTrendDriver(LONG* plTrendDriver) {
  if (!plTrendDriver) return Report(E_INVALIDARG);
  std::lock_guard<std::mutex> g(m_lock);
  *plTrendDriver = m_trendDriver;
  return S_OK;
}

HRESULT CZqTrendItemMFC::SetTrendDriver(BSTR bstrInternalUseOnly, LONG lTrendDriver) {
  // An empty or null code gives E_INVALIDARG here, before the access-code test, whereas the other
  // guarded setters answer ZQ_E_INTERNALUSEONLY.
  if (Empty(bstrInternalUseOnly)) return Report(E_INVALIDARG);
  if (CheckAccessCode(bstrInternalUseOnly) != S_OK) return Report(ZQ_E_INTERNALUSEONLY);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_trendDriver = lTrendDriver;
  }
  return Report(S_OK);
}

HRESULT CZqTrendItemMFC::SetTrendGroupTypeAndName(BSTR bstrInternalUseOnly, INT nTrendGroupType,
                                                  BSTR bstrTrendGroupName) {
  if (CheckAccessCode(bstrInternalUseOnly) != S_OK) return Report(ZQ_E_INTERNALUSEONLY);
  // Type -1 is the only type that may come without a name; its null name is stored as empty text.
  // Other types are not range-tested.
  if (nTrendGroupType != -1 && Empty(bstrTrendGroupName)) return Report(E_INVALIDARG);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_trendGroupType = nTrendGroupType;
    m_trendGroupName = Keep(bstrTrendGroupName);
  }
  return Report(S_OK);
}

HRESULT CZqTrendItemMFC::GetItemAttributes(BSTR* pbstrItemAttributes) {
  if (!pbstrItemAttributes) return Report(E_INVALIDARG);
  zq::item_attr::ItemAttributes a;
  {
    std::lock_guard<std::mutex> g(m_lock);
    a.item_name = Text(m_itemName);
    a.converted_name = Text(m_convertedItemName);
    a.alias = Text(m_itemAlias);
    a.access_path = Text(m_accessPath);
    a.active = m_active;
    a.data_type = m_dataType;
    a.data_size = m_dataSize;
    a.data_value = m_dataValue;
    a.data_mask = m_dataMask;
    a.expression = Text(m_expression);
    a.reserved_text = Text(m_reserved);
    a.tbt_index = m_tbtIndex;
    a.trend_group_type = m_trendGroupType;
    a.trend_group_name = Text(m_trendGroupName);
    a.module_type = m_moduleType;
  }
  *pbstrItemAttributes = zq::item_attr::to_bstr(a);
  // A null result from to_bstr is reported as an allocation failure.
  return Report(*pbstrItemAttributes ? S_OK : E_OUTOFMEMORY);
}

// ---------------------------------------------------------------------------
// Binding, activation, holders.

HRESULT CZqTrendItemMFC::SetIZqTrendUserGroup(BSTR bstrInternalUseOnly, BSTR bstrControlSystemName,
                                              BSTR bstrUserGroupName) {
  // Binding proceeds in three stages, each stored as soon as it succeeds. First, the new server
  // replaces the old one and the old control system and user group are dropped. Next, the control
  // system is looked up by name. Finally, the user group is looked up in it. A failure at a later
  // stage leaves the earlier stages in place.
  if (CheckAccessCode(bstrInternalUseOnly) != S_OK) return Report(ZQ_E_INTERNALUSEONLY);
  if (Empty(bstrControlSystemName) || Empty(bstrUserGroupName)) return Report(E_INVALIDARG);

  zq::ComPtr<IZqDuvorAravor> server;
  HRESULT hr = CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, kCreateContext, IID_IZqDuvorAravor, server.put_void());
  // A success code other than S_OK, or a null pointer, is turned into E_FAIL.
  if (hr != S_OK || !server) return Report(FAILED(hr) ? hr : E_FAIL);

  // Earlier links are let go outside the lock.
  Links old;
  zq::ComPtr<IZqDuvorAravor> old_server;
  {
    std::lock_guard<std::mutex> g(m_lock);
    old_server = std::move(m_trendServer);
    m_trendServer = server;
    old.control_system = std::move(m_controlSystem);
    old.user_group = std::move(m_userGroup);
    m_controlSystemName = Keep(bstrControlSystemName);
    // The user group name stays empty until the control system is found, so a failed look-up
    // leaves no name without a group.
    m_userGroupName.Empty();
    m_bindingStale = false;
  }

  zq::ComPtr<IZqTrendControlSystem> cs;
  // Only the control system name goes through AppendNameMarker; the user group name is passed to
  // the next look-up as given.
  hr = server->GetControlSystemByName(AppendNameMarker(Keep(bstrControlSystemName)), cs.put());
  if (FAILED(hr) || !cs) return Report(FAILED(hr) ? hr : E_FAIL);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_controlSystem = cs;
    m_userGroupName = Keep(bstrUserGroupName);
  }

  zq::ComPtr<IZqTrendUserGroup> group;
  hr = cs->GetUserGroupByName(bstrUserGroupName, group.put());
  if (SUCCEEDED(hr) && !group) hr = E_FAIL;
  // A failed group look-up keeps the control system bound but leaves m_userGroup null.
  // ChangeActive then refuses activation with E_UNEXPECTED until a new binding succeeds.
  if (FAILED(hr)) group.reset();
  ULONG lcid = 0;
  const HRESULT hr_locale = cs->GetLocale(&lcid);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_userGroup = group;
  }
  // The control system's locale is adopted even when the group look-up failed; the result is still
  // that look-up's result.
  if (hr_locale == S_OK) m_lcid = lcid;
  return Report(hr);
}

// Tells whether the group's item of that name is this very object. COM identity is compared
// through the IUnknown pointers of the found item and m_owner. A null group, a missing owner, an
// empty name or any failed call gives false.
bool CZqTrendItemMFC::HeldBy(IZqTrendUserGroup* group, const CBstr& name) {
  if (!group || !m_owner || name.Length() == 0) return false;
  zq::ComPtr<IZqTrendItem> found;
  if (group->GetItemByName(name, found.put()) != S_OK || !found) return false;
  zq::ComPtr<IUnknown> a, b;
  if (found->QueryInterface(IID_IUnknown, a.put_void()) != S_OK) return false;
  if (m_owner->QueryInterface(IID_IUnknown, b.put_void()) != S_OK) return false;
  return a.get() == b.get();
}

// Does work only after Shutdown has marked the binding stale. If the bound group no longer holds
// the item, every group of the control system is asked, and the first one that holds it becomes
// the bound group. If none does, the binding stays stale and the next call tries again.
void CZqTrendItemMFC::CheckBinding() {
  Links links;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_bindingStale) return;
    links = Links{m_userGroup, m_controlSystem, m_itemName};
  }
  // Without a control system there is nothing to search, and the binding stays stale.
  if (!links.control_system) return;
  bool held = HeldBy(links.user_group.get(), links.item_name);
  if (!held) {
    // Look for a user group of the control system that still holds the item.
    CBstr list;
    CBstr separator(u",");
    zq::ComPtr<IZqTrendControlSystem2> cs2;
    if (links.control_system.as(cs2) == S_OK && cs2) {
      CBstr s;
      if (cs2->GetNameSeparator(&s) == S_OK && s.Length() > 0) separator = s;
    }
    if (links.control_system->GetUserGroupNameList(&list) == S_OK) {
      const std::u16string_view text = list.View();
      const std::u16string_view sep = separator.View();
      size_t pos = 0;
      // Names between separators are tried in order, and empty pieces are skipped: for "A,,B," the
      // groups A and then B are asked.
      for (size_t at; !held && (at = text.find(sep, pos)) != std::u16string_view::npos; pos = at + sep.size()) {
        if (at == pos) continue;
        const CBstr name = CBstr::FromChars(text.data() + pos, at - pos);
        zq::ComPtr<IZqTrendUserGroup> group;
        if (links.control_system->GetUserGroupByName(name, group.put()) != S_OK || !group) continue;
        if (HeldBy(group.get(), links.item_name)) {
          held = true;
          // Declared before the guard, so the replaced group is released after the lock is freed.
          zq::ComPtr<IZqTrendUserGroup> old;
          std::lock_guard<std::mutex> g(m_lock);
          old = std::move(m_userGroup);
          m_userGroup = group;
          m_userGroupName = name;
        }
      }
    }
  }
  // The look-ups may have left error objects of misses on the thread.
  SetErrorInfo(0, nullptr);
  if (held) {
    std::lock_guard<std::mutex> g(m_lock);
    m_bindingStale = false;
  }
}

HRESULT CZqTrendItemMFC::GetActive(LONG* pbActive) {
  if (!pbActive) return Report(E_INVALIDARG);
  std::lock_guard<std::mutex> g(m_lock);
  *pbActive = m_active;
  return S_OK;
}

HRESULT CZqTrendItemMFC::SetActive(LONG bActive) { return Report(ChangeActive(bActive)); }

HRESULT CZqTrendItemMFC::ChangeActive(LONG bActive) {
  // Any non-zero input means active and is stored as 1.
  const LONG want = bActive ? 1 : 0;
  LONG old;
  {
    std::lock_guard<std::mutex> g(m_lock);
    old = m_active;
    m_active = want;  // stored first: the placement reads it from the attributes
  }
  // An unchanged state returns S_OK without touching the trend group.
  if ((old != 0) == (want != 0)) return S_OK;

  CheckBinding();
  const Links links = CopyLinks();
  if (!links.control_system || !links.user_group) {
    // Never bound, or its links were let go: an inactive item may leave
    // nothing; an item cannot enter a trend group without its user group.
    if (!want) return S_OK;
    std::lock_guard<std::mutex> g(m_lock);
    m_active = old;
    return E_UNEXPECTED;
  }

  const CBstr code(GetAccessCode());
  HRESULT hr;
  if (want) {
    LONG group_active = 0;
    hr = links.user_group->GetActive(&group_active);
    // An inactive user group gives S_OK with the item marked active but not inserted. A failing
    // GetActive rolls the flag back below.
    if (SUCCEEDED(hr) && group_active)
      hr = links.control_system->InsertActiveItemIntoTrendGroup(code, links.item_name, links.user_group.get());
  } else {
    hr = links.control_system->RemoveInactiveItemFromTrendGroup(code, links.item_name, 0, links.user_group.get());
  }
  if (FAILED(hr)) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_active = old;
    }
    // A failed placement may have gone half way: take the item out again.
    // (A failed removal leaves the item where it is, still active.)
    if (want) links.control_system->RemoveInactiveItemFromTrendGroup(code, links.item_name, 0, links.user_group.get());
  }
  return hr;
}

HRESULT CZqTrendItemMFC::IncrementRefCount(BSTR bstrInternalUseOnly) {
  if (CheckAccessCode(bstrInternalUseOnly) != S_OK) return Report(ZQ_E_INTERNALUSEONLY);
  {
    std::lock_guard<std::mutex> g(m_lock);
    ++m_refCount;
  }
  return Report(S_OK);
}

// Publishes nothing.
HRESULT CZqTrendItemMFC::Shutdown() {
  bool active_last;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // A count of 0 is treated like the last holder.
    active_last = m_active && m_refCount <= 1;
  }
  // Only the last holder takes the item out of trending: the others still
  // trend it.
  if (active_last) ChangeActive(0);

  zq::ComPtr<IZqTrendUserGroup> group;
  zq::ComPtr<IZqTrendControlSystem> cs;
  zq::ComPtr<IZqDuvorAravor> server;
  bool last;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_refCount > 0) --m_refCount;
    last = m_refCount == 0;
    if (last) {
      group = std::move(m_userGroup);
      cs = std::move(m_controlSystem);
      server = std::move(m_trendServer);
      m_bindingStale = false;
    } else {
      // Other holders may have moved the item, so the next activation change checks the user group
      // again through CheckBinding.
      m_bindingStale = true;
    }
  }
  // The links are released here, outside the lock.
  return last ? ZQ_E_ITEMRELEASED : S_OK;
}

// The arguments are tested before the access code, the reverse of the other guarded methods.
// Renaming happens only when the old name, access path and module type all match exactly;
// otherwise the result is ZQ_E_DATANOTFOUND. The converted name is replaced even when already set,
// and the active state is not tested.
HRESULT CZqTrendItemMFC::RenameItem(BSTR bstrInternalUseOnly, BSTR bstrOldName, BSTR bstrAccessPath, INT nModuleType,
                                    BSTR bstrNewName, BSTR bstrNewConvertedName) {
  if (Empty(bstrOldName) || Empty(bstrAccessPath) || Empty(bstrNewName) || Empty(bstrNewConvertedName) ||
      nModuleType < 1 || nModuleType > 3)
    return Report(E_INVALIDARG);
  if (CheckAccessCode(bstrInternalUseOnly) != S_OK) return Report(ZQ_E_INTERNALUSEONLY);
  // The new names keep the length rule of the names they replace.
  if (Chars(bstrNewName) > kMaxNameChars || Chars(bstrNewConvertedName) > kMaxNameChars)
    return Report(ZQ_E_NAMETOOLONG);
  if (!NameCharacters(bstrNewName) || !NameCharacters(bstrNewConvertedName)) return Report(ZQ_E_INVALIDITEMNAME);
  HRESULT hr = ZQ_E_DATANOTFOUND;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (Same(m_itemName, bstrOldName) && Same(m_accessPath, bstrAccessPath) && m_moduleType == nModuleType) {
      m_itemName = Keep(bstrNewName);
      m_convertedItemName = Keep(bstrNewConvertedName);
      hr = S_OK;
    }
  }
  return Report(hr);
}
