// Placement of items into trend groups: every active item of an active user
// group sits in exactly one trend group of its family (chosen by the item's
// module type). An item is offered to the family's groups from the last to
// the first; when none takes it a new group is created. Removing the last
// item of a group shuts the group down.
//
// Every call out (user group, item, trend group, streaming object) may call
// back into this object: the family tables are walked through snapshots and
// entries are found again by identity after such a call.
#include <string_view>
#include <type_traits>

#include "control/module/control_system_impl.h"
#include "formats/item_attributes.h"
#include "interfaces/classes.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace zq::control {

namespace {

const CBstr& Code() {
  static const CBstr code(kZqAccessCode);
  return code;
}

template <class I>
struct Family;
template <>
struct Family<IZqTrendWkTOGroup> {
  static constexpr int32_t kType = kGroupTypeWkTO;
  static constexpr const char16_t* kPrefix = u"WkTOGroup";
  static const CLSID& clsid() { return CLSID_ZqTrendWkTOGroup; }
};
template <>
struct Family<IZqTrendMZ9Group> {
  static constexpr int32_t kType = kGroupTypeMZ9;
  static constexpr const char16_t* kPrefix = u"MZ9Group";
  static const CLSID& clsid() { return CLSID_ZqTrendMZ9Group; }
};
template <>
struct Family<IZqTrendHXMSGroup> {
  static constexpr int32_t kType = kGroupTypeHXMS;
  static constexpr const char16_t* kPrefix = u"HXMSGroup";
  static const CLSID& clsid() { return CLSID_ZqTrendHXMSGroup; }
};

// The user group's rate and name, the item and its attribute record.
struct ItemContext {
  LONG rate = 0;
  ComPtr<IZqTrendItem> item;
  CBstr attributes;
  item_attr::View view;
};

HRESULT ReadItem(IZqTrendUserGroup* user_group, const CBstr& item_name, bool need_rate, ItemContext* out) {
  HRESULT hr = S_OK;
  if (need_rate) {
    hr = user_group->GetRequestedUpdateRate(&out->rate);
    if (FAILED(hr)) return hr;
  }
  hr = user_group->GetItemByName(item_name, out->item.put());
  if (FAILED(hr)) return hr;
  if (!out->item) return E_POINTER;
  hr = out->item->GetItemAttributes(&out->attributes);
  if (FAILED(hr)) return hr;
  // A record shorter than its size is refused, never read past its end.
  if (item_attr::from_bstr(out->attributes, &out->view) != S_OK) return E_INVALIDARG;
  return hr;
}

// The names of a name list: the text before each separator; text after the
// last separator is not used. The next name starts after the whole separator.
std::vector<CBstr> SplitNames(const CBstr& list, const CBstr& separator) {
  std::vector<CBstr> names;
  const std::u16string_view text = list.View();
  const std::u16string_view sep = separator.View();
  if (sep.empty()) return names;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::u16string_view::npos) break;
    const std::u16string_view name = text.substr(start, at - start);
    names.push_back(CBstr::FromChars(name.data(), UINT(name.size())));
    start = at + sep.size();
  }
  return names;
}

}  // namespace

// ---------------------------------------------------------------------------
// family insertion and removal

template <class I>
HRESULT CZqTrendControlSystemMFC::InsertIntoFamily(TrendGroupFamily<I>& family, int32_t type, BSTR attributes,
                                                   LONG rate, IZqTrendItem* item, IZqTrendUserGroup* user_group,
                                                   bool* deactivated) {
  // The existing groups, last first; the first that takes the item keeps it.
  const auto groups = family.groups.snapshot();
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    I* group = it->get();
    LONG actual = 0;
    if (group->InsertItem(Code(), attributes, rate, &actual, item) < 0) continue;
    const int i = family.groups.find(group);
    const CBstr group_name = i >= 0 ? CBstr(family.groups.name(i)) : CBstr(u"");
    HRESULT hr = item->SetTrendGroupTypeAndName(Code(), type, group_name);
    if (FAILED(hr)) return hr;
    if (type == kGroupTypeWkTO && actual == -1) {
      // The group cannot tell its packet time yet: the user group goes inactive.
      *deactivated = true;
      return user_group->SetActive(0);
    }
    hr = user_group->SetActualUpdateRate(Code(), actual);
    return rate < actual ? ZQ_E_UPDATERATETOOSMALL : hr;
  }

  // None took it: a new group of the family.
  ComPtr<I> group;
  HRESULT hr = CoCreateInstance(Family<I>::clsid(), nullptr, CLSCTX_ALL, iid_of<I>(), group.put_void());
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  CBstr group_name;
  group_name.Format(u"%ls%05d", Family<I>::kPrefix, family.counter);
  CBstr own_name;
  {
    std::lock_guard lock(state_mutex_);
    own_name = name_;
  }
  // A group that was named is bound to this object and the trend server:
  // discarding it shuts it down, so that it lets them go.
  bool inserted = false;
  auto discard = [&](HRESULT result) {
    if (inserted) {
      LONG ignored = 0;
      group->RemoveItem(Code(), &ignored, item);
    }
    group->Shutdown();
    return result;
  };
  hr = group->SetGroupName(group_name, own_name);
  if (FAILED(hr)) return discard(hr);
  if constexpr (std::is_same_v<I, IZqTrendWkTOGroup>) {
    hr = group->SetDriveType(wkto_drive_type_);
    if (FAILED(hr)) return discard(hr);
  }
  LONG actual = 0;
  hr = group->InsertItem(Code(), attributes, rate, &actual, item);
  if (FAILED(hr)) return discard(hr);
  inserted = true;
  hr = family.groups.add(group.get(), group_name);
  if (FAILED(hr)) return discard(hr);
  ++family.counter;
  // A group made while trending gets its ring view and starts sampling only
  // with the next start of trending (a start while trending maps the rings
  // of new rates and starts the groups not yet started): the error log says
  // so, under the item's access path.
  if (IsTrending()) {
    item_attr::View view;
    CBstr text;
    UINT string_id = 0;
    LoadErrorMessage(ZQ_E_TRENDINGRUNNING, text, string_id, Lcid());
    const std::u16string access_path =
        item_attr::from_bstr(attributes, &view) == S_OK ? view.access_path() : std::u16string();
    elg_.append(elg::kSeveritySystem, ZQ_E_TRENDINGRUNNING, INT(string_id), access_path, text.View(), -1, 0);
  }

  hr = item->SetTrendGroupTypeAndName(Code(), type, group_name);
  if (FAILED(hr)) return hr;
  hr = user_group->SetActualUpdateRate(Code(), actual);
  return rate < actual ? ZQ_E_UPDATERATETOOSMALL : hr;
}

template <class I>
HRESULT CZqTrendControlSystemMFC::RemoveFromFamily(TrendGroupFamily<I>& family, const CBstr& group_name,
                                                   IZqTrendItem* item, IZqTrendUserGroup* user_group) {
  ComPtr<I> group = family.groups.get(group_name);
  if (!group) return DISP_E_PARAMNOTFOUND;
  LONG actual = 0;
  HRESULT hr = group->RemoveItem(Code(), &actual, item);
  if (FAILED(hr)) return hr;
  user_group->SetActualUpdateRate(Code(), actual);
  item->SetTBTIndex(Code(), -1);
  item->SetTrendGroupTypeAndName(Code(), -1, CBstr(u""));
  INT count = 0;
  hr = group->GetItemCount(&count);
  if (SUCCEEDED(hr) && count == 0) {
    group->Shutdown();
    const int i = family.groups.find(group.get());
    if (i >= 0) family.groups.take(i);  // the table's reference goes here
  }
  return hr;
}

// ---------------------------------------------------------------------------
// one item

HRESULT CZqTrendControlSystemMFC::InsertItem(const CBstr& item_name, IZqTrendUserGroup* user_group, bool* deactivated) {
  if (user_group == nullptr) return E_INVALIDARG;
  ItemContext ctx;
  HRESULT hr = ReadItem(user_group, item_name, true, &ctx);
  if (FAILED(hr)) return hr;
  if (ctx.view.active() == 0) return hr;  // an inactive item is not placed

  BSTR attributes = ctx.attributes.Str();
  switch (ctx.view.module_type()) {
    case kGroupTypeWkTO:
      hr = InsertIntoFamily(wkto_, kGroupTypeWkTO, attributes, ctx.rate, ctx.item.get(), user_group, deactivated);
      break;
    case kGroupTypeMZ9:
      hr = InsertIntoFamily(mz9_, kGroupTypeMZ9, attributes, ctx.rate, ctx.item.get(), user_group, deactivated);
      break;
    default:
      hr = InsertIntoFamily(hxms_, kGroupTypeHXMS, attributes, ctx.rate, ctx.item.get(), user_group, deactivated);
      break;
  }
  if (SUCCEEDED(hr)) {
    // Streaming objects move a streamed item to the group of its rate.
    CBstr user_group_name;
    user_group->GetUserGroupName(&user_group_name);
    for (const auto& stream : StreamSnapshot()) stream->CheckItemInTBDSGroup(user_group_name, item_name, ctx.rate);
  }
  return hr;
}

HRESULT CZqTrendControlSystemMFC::RemoveItem(const CBstr& item_name, LONG remove_type, IZqTrendUserGroup* user_group) {
  if (user_group == nullptr) return E_INVALIDARG;
  ItemContext ctx;
  HRESULT hr = ReadItem(user_group, item_name, false, &ctx);
  if (FAILED(hr)) return hr;
  if (ctx.view.active() != 0 && remove_type != 1) return hr;

  const CBstr group_name(ctx.view.trend_group_name().c_str());
  switch (ctx.view.trend_group_type()) {
    case kGroupTypeWkTO: return RemoveFromFamily(wkto_, group_name, ctx.item.get(), user_group);
    case kGroupTypeMZ9: return RemoveFromFamily(mz9_, group_name, ctx.item.get(), user_group);
    case kGroupTypeHXMS: return RemoveFromFamily(hxms_, group_name, ctx.item.get(), user_group);
    default: return hr;  // in no group
  }
}

// ---------------------------------------------------------------------------
// the internal-use methods

HRESULT CZqTrendControlSystemMFC::InsertActiveItemIntoTrendGroup(BSTR code, const CBstr& item,
                                                                 IZqTrendUserGroup* user_group) {
  if (CheckAccessCode(code) != S_OK) return Publish(ZQ_E_INTERNALUSEONLY);
  bool deactivated = false;
  return Publish(InsertItem(item, user_group, &deactivated));
}

HRESULT CZqTrendControlSystemMFC::RemoveInactiveItemFromTrendGroup(BSTR code, const CBstr& item, LONG remove_type,
                                                                   IZqTrendUserGroup* user_group) {
  if (CheckAccessCode(code) != S_OK) return Publish(ZQ_E_INTERNALUSEONLY);
  return Publish(RemoveItem(item, remove_type, user_group));
}

// Both user-group operations: each item's result replaces the previous one,
// except that a failure is never replaced by a later success (the caller
// learns that an item was not placed, or was placed slower than asked).
HRESULT CZqTrendControlSystemMFC::InsertActiveUserGroupIntoTrendGroup(BSTR code, const CBstr& user_group) {
  if (CheckAccessCode(code) != S_OK) return Publish(ZQ_E_INTERNALUSEONLY);
  ComPtr<IZqTrendUserGroup> group = user_groups_.get(user_group);
  if (!group) return Publish(DISP_E_PARAMNOTFOUND);
  CBstr list;
  HRESULT result = group->GetItemNameList(&list);
  if (FAILED(result)) return Publish(result);
  HRESULT failure = S_OK;
  for (const CBstr& name : SplitNames(list, Separator())) {
    bool deactivated = false;
    result = InsertItem(name, group.get(), &deactivated);
    if (FAILED(result)) failure = result;
    // The user group went inactive: its items were taken out again and the
    // rest is not placed.
    if (deactivated) break;
  }
  return Publish(FAILED(failure) ? failure : result);
}

HRESULT CZqTrendControlSystemMFC::RemoveInactiveUserGroupFromTrendGroup(BSTR code, const CBstr& user_group) {
  if (CheckAccessCode(code) != S_OK) return Publish(ZQ_E_INTERNALUSEONLY);
  ComPtr<IZqTrendUserGroup> group = user_groups_.get(user_group);
  if (!group) return Publish(DISP_E_PARAMNOTFOUND);
  CBstr list;
  HRESULT result = group->GetItemNameList(&list);
  if (FAILED(result)) return Publish(result);
  HRESULT failure = S_OK;
  for (const CBstr& name : SplitNames(list, Separator())) {
    result = RemoveItem(name, 1, group.get());
    if (FAILED(result)) failure = result;
  }
  return Publish(FAILED(failure) ? failure : result);
}

// ---------------------------------------------------------------------------
// ring consistency

HRESULT CZqTrendControlSystemMFC::CheckRingConsistency(int32_t rate_us, uint8_t* view) {
  for (const auto& g : wkto_.groups.snapshot())
    if (g->CheckTBTBufferConsistency(rate_us, view) != S_OK) return E_FAIL;
  for (const auto& g : hxms_.groups.snapshot())
    if (g->CheckTBTBufferConsistency(rate_us, view) != S_OK) return E_FAIL;
  for (const auto& g : mz9_.groups.snapshot())
    if (g->CheckTBTBufferConsistency(rate_us, view) != S_OK) return E_FAIL;
  return S_OK;
}

}  // namespace zq::control
