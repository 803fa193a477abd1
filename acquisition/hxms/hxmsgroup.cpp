// CZqTrendHXMSGroupMFC: access path and station, the drive tools' servers,
// the data callback and the consumer's silence count.
#include "acquisition/hxms/hxmsgroup.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "formats/drive_lists.h"
#include "platform/com/com.h"
#include "platform/com/oleauto.h"
#include "support/functions.h"

namespace {

constexpr DWORD kContextAll = 0x17;         // CLSCTX_ALL of the callers here
constexpr DWORD kContextLocalServer = 0x4;  // the callback sink
constexpr LONG kLookupByDeviceAndNetwork = 1;
constexpr LONG kFindOverEveryRoute = 3;
constexpr int kStartModeMode10 = 10;
constexpr int kStartModeMode21 = 21;

// Splits text at every ':'.
std::vector<std::u16string_view> split_colons(std::u16string_view text) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(u':', start);
    if (at == std::u16string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

CBstr to_cbstr(std::u16string_view v) { return CBstr::FromChars(v.data(), v.size()); }

}  // namespace

bool CZqTrendHXMSGroupMFC::ParseParameterNumber(std::u16string_view text, int* out) {
  if (text.empty() || text.size() > 10) return false;
  int64_t v = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
  }
  if (v > INT32_MAX) return false;
  if (out) *out = int(v);
  return true;
}

CZqTrendHXMSGroupMFC::CZqTrendHXMSGroupMFC() {
  m_new_driver_request_path_budget = 490;
  m_selector = -1;
  m_station = -1;
  m_start_mode = -1;
}

CZqTrendHXMSGroupMFC::~CZqTrendHXMSGroupMFC() {
  // No callback may reach a group that is going away.
  StopGroupTrend(1);
  m_resolver.reset();
}

// ---------------------------------------------------------------------------
// Access path and station.
HRESULT CZqTrendHXMSGroupMFC::ParseAccessPath() {
  const std::vector<std::u16string_view> parts = split_colons(m_access_path.View());
  if (parts.size() < 3 || parts.size() > 4 || parts[0].empty()) return E_FAIL;
  int selector = -1;
  if (!ParseParameterNumber(parts[2], &selector) || selector > kMaxSelector) return E_FAIL;
  int mode = 1;
  if (parts.size() == 4 && !ParseParameterNumber(parts[3], &mode)) return E_FAIL;
  m_device = to_cbstr(parts[0]);
  m_network = to_cbstr(parts[1]);
  m_selector = selector;
  m_start_mode = mode;
  return S_OK;
}

HRESULT CZqTrendHXMSGroupMFC::ResolveStation() {
  LONG n = -1;
  if (FAILED(m_resolver->LookupStation(m_device, m_network, kLookupByDeviceAndNetwork, &n))) return E_FAIL;
  if (n < 1) {
    LONG extra = 0;
    n = -1;
    if (FAILED(m_resolver->FindStation(kFindOverEveryRoute, m_device, m_network, 0, &n, &extra)) || n <= 0)
      return E_FAIL;
  }
  if (m_selector == 0) {
    m_station = n;
    return S_OK;
  }
  CBstr pairs;
  if (FAILED(m_resolver->GetStationSelectors(n, &pairs))) return E_FAIL;
  // "selector,station,selector,station...": the station of our selector.
  const std::u16string_view text = pairs.View();
  size_t start = 0;
  std::vector<int> numbers;
  while (start <= text.size()) {
    size_t at = text.find(u',', start);
    if (at == std::u16string_view::npos) at = text.size();
    const std::u16string_view token = text.substr(start, at - start);
    int v = 0;
    if (!ParseParameterNumber(token, &v)) break;  // a malformed pair ends the list
    numbers.push_back(v);
    start = at + 1;
  }
  for (size_t i = 0; i + 1 < numbers.size(); i += 2) {
    if (numbers[i] == m_selector && numbers[i + 1] > 0) {
      m_station = numbers[i + 1];
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT CZqTrendHXMSGroupMFC::OpenHXMSCommunication() {
  if (ParseAccessPath() != S_OK) return E_FAIL;
  if (!m_resolver) {
    if (CoCreateInstance(CLSID_MoventaStationResolver, nullptr, kContextAll, IMoventaStationResolver::iid,
                         m_resolver.put_void()) != S_OK ||
        !m_resolver) {
      m_resolver.reset();
      return E_FAIL;
    }
  }
  if (m_station > 0) return S_OK;
  return ResolveStation();
}

HRESULT CZqTrendHXMSGroupMFC::CloseHXMSCommunication() {
  m_resolver.reset();
  return S_OK;
}

// ---------------------------------------------------------------------------
// Items and rates.
HRESULT CZqTrendHXMSGroupMFC::GetIOILength(const CBstr&, int* length) {
  if (length) *length = 0;
  return S_OK;
}

int CZqTrendHXMSGroupMFC::SortItemsByName(structTrendDriver*, structTrendItem* item) {
  return item && ParseParameterNumber(item->name.View(), nullptr) ? 1 : 0;
}

int CZqTrendHXMSGroupMFC::ItemValueWidth(const structTrendItem& item) const {
  return item.size == 1 || item.size == 2 ? item.size : 4;
}

HRESULT CZqTrendHXMSGroupMFC::GetPacketsNeeded() { return m_item_count; }

HRESULT CZqTrendHXMSGroupMFC::FindActualUpdateRate() {
  GetPacketsNeeded();
  m_packet_time_ms = int(std::trunc(m_update_period_ms));
  return S_OK;
}

std::unique_ptr<CHXMSItemList> CZqTrendHXMSGroupMFC::BuildItemList() const {
  auto entry = std::make_unique<CHXMSItemEntry>(m_station, int(std::trunc(m_update_period_ms)), kHXMSGroupListFlags,
                                                m_item_count);
  int k = 0;
  for (const auto& d : m_drivers) {
    for (const auto& it : d->items) {
      int number = -1;
      ParseParameterNumber(it->name.View(), &number);
      entry->SetValue(k++, number);
    }
  }
  return std::make_unique<CHXMSItemList>(std::move(entry));
}

// ---------------------------------------------------------------------------
// Start and stop.
void CZqTrendHXMSGroupMFC::ReleaseDataServer() {
  if (m_data_server) {
    m_data_server->Stop();
    m_data_server->UnregisterCallback();  // returns when no callback runs
    m_data_server.reset();
  }
  m_sink.reset();
  m_cookie = CallbackCookie{};
}

HRESULT CZqTrendHXMSGroupMFC::PreStartGroupTrend() {
  m_silence_ms = 0;
  m_comm_lost = false;
  m_poll_period_ms = int(std::trunc(m_update_period_ms));
  if (m_ring.attached()) {
    zq::tbt::SpinGuard guard(m_ring);
    if (!guard.held()) return HRESULT(zq::tbt::kSpinBusyError);
    m_ring.set_poll_period_ms(uint32_t(m_poll_period_ms));
    m_ring.set_group_counter(0);
  }
  HRESULT hr = StartConsumerThread();
  if (hr != S_OK) return hr;

  auto fail = [&](HRESULT result) {
    ReleaseDataServer();
    StopConsumerThread();
    return FAILED(result) ? result : E_FAIL;
  };
  if (!m_sink) {
    hr = CoCreateInstance(CLSID_MoventaTrendSink, nullptr, kContextLocalServer, IID_IUnknown, m_sink.put_void());
    if (hr != S_OK || !m_sink) return fail(hr);
  }
  if (!m_data_server) {
    zq::ComPtr<IUnknown> unknown;
    hr = CoCreateInstance(CLSID_MoventaTrendDataServer, nullptr, kContextAll, IID_IUnknown, unknown.put_void());
    if (hr != S_OK || !unknown) return fail(hr);
    hr = unknown->QueryInterface(IMoventaTrendDataServer::iid, m_data_server.put_void());
    if (hr != S_OK || !m_data_server) return fail(hr);
  }

  std::unique_ptr<CHXMSItemList> list = BuildItemList();
  CBstr blob = list->Serialize();
  list.reset();
  m_cookie = CallbackCookie{kCookieMagic, this, Driver(0)};
  // The callback's scratch, before any callback can come.
  m_callback.driver = m_cookie.driver;
  m_callback.widths.clear();
  size_t value_bytes = 0;
  if (m_callback.driver) {
    for (const auto& it : m_callback.driver->items) {
      m_callback.widths.push_back(uint8_t(std::clamp(ItemValueWidth(*it), 0, 4)));
      value_bytes += m_callback.widths.back();
    }
  }
  m_callback.value_bytes = value_bytes;
  m_callback.all_four =
      std::all_of(m_callback.widths.begin(), m_callback.widths.end(), [](uint8_t w) { return w == 4; });
  hr = m_data_server->RegisterCallback(m_sink.get(), &m_cookie, &CZqTrendHXMSGroupMFC::DataCallback, 0);
  if (hr != S_OK) return fail(hr);
  if (m_start_mode == kStartModeMode10)
    hr = m_data_server->PrepareItemsMode10(blob);
  else if (m_start_mode == kStartModeMode21)
    hr = m_data_server->PrepareItemsMode21(blob);
  else
    hr = m_data_server->PrepareItems(blob);
  if (hr != S_OK) return fail(hr);
  m_trending = true;
  return S_OK;
}

HRESULT CZqTrendHXMSGroupMFC::StartGroupTrend() {
  if (m_data_server) m_data_server->Start();
  return S_OK;
}

HRESULT CZqTrendHXMSGroupMFC::StopGroupTrend(int stop_threads) {
  ReleaseDataServer();
  m_callback.driver = nullptr;  // no callback runs any more
  if (stop_threads) StopConsumerThread();
  m_trending = false;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Callbacks and the consumer.
void CZqTrendHXMSGroupMFC::DataCallback(IUnknown*, LONG, LONG, LONG, void* cookie, LONG count, const BYTE* entries) {
  const auto* c = static_cast<const CallbackCookie*>(cookie);
  if (!c || c->magic != kCookieMagic || !c->group) return;
  c->group->OnData(c->driver, GetCurrentTimeMs(), count, entries);
}

void CZqTrendHXMSGroupMFC::OnData(structTrendDriver* driver, double now, LONG count, const BYTE* entries) {
  if (count <= 0 || !entries || !driver) return;
  // The driver prepared at the start is the cookie's: its widths were taken
  // then, and its items are not touched (the consumer writes beside them).
  // Any other driver must still be one of this group's.
  const bool prepared = driver == m_callback.driver;
  if (!prepared && std::none_of(m_drivers.begin(), m_drivers.end(), [&](const auto& d) { return d.get() == driver; }))
    return;
  std::vector<uint8_t> own_widths;
  if (!prepared)
    for (const auto& it : driver->items) own_widths.push_back(uint8_t(std::clamp(ItemValueWidth(*it), 0, 4)));
  const uint8_t* widths = prepared ? m_callback.widths.data() : own_widths.data();
  const size_t items = prepared ? m_callback.widths.size() : own_widths.size();
  size_t value_bytes = prepared ? m_callback.value_bytes : 0;
  if (!prepared)
    for (uint8_t w : own_widths) value_bytes += w;

  // One value per item in item order; entries beyond the items are not read,
  // items beyond the entries have no value. The callback's list holds
  // `count` entries: each of the first `given` is a view inside it.
  const size_t given = std::min(items, size_t(count));
  auto entry = [&](size_t i) { return zq::drives::ValueEntryView(entries + zq::drives::value_list_size(i)); };
  // A callback without any value pushes nothing.
  bool any = false;
  for (size_t i = 0; i < given && !any; ++i) any = entry(i).has_value();
  if (!any) return;

  // The values at their widths, then a missing mark per item, written
  // straight into the sample ring.
  uint8_t* values = BeginSample(value_bytes + items);
  if (!values) return;
  uint8_t* missing = values + value_bytes;
  size_t pos = 0;
  size_t with_value = 0;
  size_t i = 0;
  if (prepared && m_callback.all_four) {
    // Four bytes for every item: each value as it comes, four values to a
    // store (the ring's lines are the consumer's until the producer writes
    // them: few wide stores keep more of them coming at once).
    using Quad = uint32_t __attribute__((vector_size(16)));
    auto value = [&](size_t k) {
      const auto e = entry(k);
      const bool has = e.has_value();
      with_value += has ? 1 : 0;
      return has ? uint32_t(e.value()) : 0u;
    };
    for (; i + 4 <= given; i += 4, pos += 16) {
      const Quad q = {value(i), value(i + 1), value(i + 2), value(i + 3)};
      std::memcpy(values + pos, &q, sizeof q);
    }
    for (; i < given; ++i, pos += 4) {
      const uint32_t u = value(i);
      std::memcpy(values + pos, &u, 4);
    }
    // The missing marks only when some item has no value.
    if (with_value < items)
      for (size_t k = 0; k < given; ++k) missing[k] = entry(k).has_value() ? 0 : 1;
  } else {
    for (; i < given; ++i) {
      const auto e = entry(i);
      const bool has = e.has_value();
      const uint32_t u = has ? uint32_t(e.value()) : 0;
      missing[i] = has ? 0 : 1;
      with_value += has ? 1 : 0;
      // The low bytes of the 32-bit value, at the item's width.
      switch (widths[i]) {
        case 4: std::memcpy(values + pos, &u, 4); break;
        case 2: std::memcpy(values + pos, &u, 2); break;
        case 1: values[pos] = uint8_t(u); break;
        default: std::memcpy(values + pos, &u, widths[i]); break;
      }
      pos += widths[i];
    }
  }
  // Items beyond the entries: no value.
  for (; i < items; ++i) {
    std::memset(values + pos, 0, widths[i]);
    pos += widths[i];
    missing[i] = 1;
  }
  CommitSample(driver, now, pos, with_value == items ? 0 : items);
}

bool CZqTrendHXMSGroupMFC::PushValues(structTrendDriver* driver, double time_ms, std::span<const uint8_t> values,
                                      std::span<const uint8_t> missing) {
  return PushSample(driver, time_ms, values, missing);
}

void CZqTrendHXMSGroupMFC::ConsumerRound(bool signalled) {
  if (signalled) {
    m_comm_lost = false;
    m_silence_ms = 0;
  } else {
    m_comm_lost = true;
    m_silence_ms += m_consumer_wait_ms;
  }
  DrainSamples();
  if (m_comm_lost.load() && double(m_silence_ms) > double(m_update_period_ms) + kSilenceMarginMs) {
    InitializeCommLostDataSet();
    m_silence_ms = 0;
  }
}
