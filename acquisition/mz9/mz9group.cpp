// The file-based family's trend group (mz9group.h).
#include "acquisition/mz9/mz9group.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "comm/core/claparams.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/messaging/targetdata.h"
#include "comm/packetserver/packetserver.h"
#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "platform/sync/sync.h"
#include "platform/system/lasterror.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace mz9 = zq::mz9;

namespace {

constexpr HRESULT kTimedOut = kPsTimedOut;
constexpr HRESULT kReplyBufferShort = ZQ_HR(0x80042000);
// Passed as text to SetConnectionSize.
constexpr char kConnectionSize[] = "238";
constexpr char kBrowseTitle[] = "Data table";
// Route segments: a port segment with an extended link address to port 2
// (the Ethernet port), and the backplane port 1 with the slot as its link.
constexpr uint8_t kEthernetPort = 2;
constexpr uint8_t kEthernetPortSegment = zq::cip::kSegPort | zq::cip::kPortExtendedLink | kEthernetPort;
// The link address length must fit the one-byte size that follows the port segment.
constexpr size_t kMaxLinkAddress = 255;
// File numbers of the directory are one byte: files 0 .. 255 after the summary.
constexpr int kMaxDirectoryRequests = 257;

}  // namespace

// ---------------------------------------------------------------------------
// Lateness compensation.
void Mz9PollTiming::Begin(double t0) {
  // Lateness grows by how much longer the gap since the previous cycle's end was than the wait
  // that was planned: a wait of 40 ms that lasted 45 adds 5, and a shorter gap subtracts.
  if (m_have_end) m_lateness += int64_t(std::trunc(t0 - m_prev_end)) - m_wait;
}

// Plans the wait before the next cycle from this cycle's duration and returns it.
int Mz9PollTiming::End(double t0, double end) {
  const int64_t d = int64_t(std::trunc(end - t0));
  // The duration is clamped to the int range, and a negative difference counts as 0.
  m_last_cycle = int(std::clamp<int64_t>(d, 0, INT32_MAX));
  const int64_t w = int64_t(m_period) - d;
  // A cycle that overran its period waits 1 ms and adds the overrun: with period 100 and a 130 ms
  // cycle, w is -30, so lateness grows by 31.
  if (w < 1) {
    m_wait = 1;
    if (w < 0) m_lateness += 1 - w;
  } else {
    m_wait = int(w);
    // The wait is shortened by the lateness modulo the period. Period 100, cycle 20 (w 80) and
    // lateness 30 give a wait of 50 and lateness 0. Lateness 250 also waits 30, so whole periods
    // are dropped, not caught up. Lateness -20 lengthens the wait to 100. When the wait is clamped
    // to 1, the rest (lateness 90 leaves 11) is carried.
    if (w != 1 && m_lateness != 0) {
      const int64_t r = m_lateness % m_period;  // keeps the sign of the lateness
      m_wait = int(std::max<int64_t>(1, w - r));
      m_lateness = r + (m_wait - w);
    }
  }
  m_prev_end = end;
  m_have_end = true;
  return m_wait;
}

// ---------------------------------------------------------------------------
CZqTrendMZ9GroupMFC::CZqTrendMZ9GroupMFC() {
  m_new_driver_request_path_budget = kDataBudget;
  m_group_data_budget = kDataBudget;
  // The consumer waits 10 ms per round.
  m_consumer_wait_ms = 10;
}

CZqTrendMZ9GroupMFC::~CZqTrendMZ9GroupMFC() {
  // StopThreads joins the poll thread and stops the consumer, so the message handle and PCCC
  // object are freed only after no exchange can run.
  StopThreads();
  StopConsumerThread();
  if (m_handle) m_handle->Release();
  delete m_pccc_object;
}

HRESULT CZqTrendMZ9GroupMFC::SetStartTrend(int start) {
  // PollMain makes its first read only once this flag is set.
  m_start_seen = start != 0;
  return CZoltraBaseGroup::SetStartTrend(start);
}

HRESULT CZqTrendMZ9GroupMFC::GetIOILength(const CBstr&, int* length) {
  if (length) *length = 0;
  return S_OK;
}

int CZqTrendMZ9GroupMFC::CanBeInThisDriver(structTrendDriver* driver, int*, const CBstr& name,
                                           const zq::item_attr::View&) {
  // An empty driver takes any item. Otherwise the item must have the same data file as the
  // driver's first item, without case, which keeps one file per driver as PackRequest expects. An
  // item without data file text is refused.
  if (!driver || driver->items.empty()) return 1;
  const std::u16string file = mz9::DataFileText(name.View());
  if (file.empty()) return 0;
  const CBstr first(mz9::DataFileText(driver->items.front()->name.View()).c_str());
  return first.CompareNoCase(file.c_str()) == 0 ? 1 : 0;
}

mz9::Address CZqTrendMZ9GroupMFC::AddressOf(const structTrendItem& item) {
  mz9::Address a;
  // The parse result is ignored; an unparsable name gives a default Address (empty file, element
  // 0).
  mz9::ParseAddress(item.name.View(), &a);
  return a;
}

// Stores the parsed parts on the item, then moves the item in front of the first item it does not
// sort after, which keeps the driver in SortsBefore order. Each comparison parses the other item's
// name again. An item not found in the driver returns 0 after its fields have been set.
int CZqTrendMZ9GroupMFC::SortItemsByName(structTrendDriver* driver, structTrendItem* item) {
  mz9::Address a;
  if (!driver || !item || !mz9::ParseUsableAddress(item->name.View(), &a)) return 0;
  item->family_int1 = a.element;
  item->family_text1 = CBstr(a.member.c_str());
  item->family_text2 = CBstr(a.file.c_str());
  item->family_int2 = a.sub;
  item->family_int3 = a.bit;
  auto& items = driver->items;
  auto self = std::find_if(items.begin(), items.end(), [&](const auto& p) { return p.get() == item; });
  if (self == items.end()) return 0;
  std::unique_ptr<structTrendItem> owned = std::move(*self);
  items.erase(self);
  auto at =
      std::find_if(items.begin(), items.end(), [&](const auto& p) { return !mz9::SortsBefore(AddressOf(*p), a); });
  items.insert(at, std::move(owned));
  return 1;
}

// Plans every driver: the parsed addresses, the names, the packed reads, and a sample buffer of n
// values of kValueBytes followed by n missing flags. Any unusable item fails the whole build with
// E_FAIL, leaving only the plans before it.
HRESULT CZqTrendMZ9GroupMFC::BuildPlans(std::vector<DriverPlan>* plans) const {
  plans->clear();
  for (int d = 0; d < DriverCount(); ++d) {
    DriverPlan plan;
    plan.driver = Driver(d);
    for (const auto& it : plan.driver->items) {
      mz9::Address a;
      if (!mz9::ParseUsableAddress(it->name.View(), &a)) return E_FAIL;
      plan.addresses.push_back(std::move(a));
      plan.names.emplace_back(it->name.View());
    }
    if (!mz9::PackDriver(plan.addresses, plan.names, &plan.reads)) return E_FAIL;
    plan.sample.assign(plan.addresses.size() * (kValueBytes + 1), 0);
    plans->push_back(std::move(plan));
  }
  return S_OK;
}

std::vector<mz9::TypedRead> CZqTrendMZ9GroupMFC::ReadsOf(int driver) const {
  std::vector<DriverPlan> plans;
  // All drivers are planned to return one driver's reads; a failed build or a bad index gives no
  // reads.
  if (BuildPlans(&plans) != S_OK || driver < 0 || size_t(driver) >= plans.size()) return {};
  return plans[size_t(driver)].reads;
}

HRESULT CZqTrendMZ9GroupMFC::GetPacketsNeeded() {
  std::vector<DriverPlan> plans;
  if (BuildPlans(&plans) != S_OK) return E_FAIL;
  size_t n = 0;
  for (const auto& p : plans) n += p.reads.size();
  // The number of typed reads over all drivers, as a non-negative HRESULT; FindActualUpdateRate
  // takes a negative value as failure.
  return HRESULT(n);
}

HRESULT CZqTrendMZ9GroupMFC::FindActualUpdateRate() {
  const HRESULT packets = GetPacketsNeeded();
  if (packets < 0) return packets;
  // A topology path names a controller to time: the directory's listing
  // gives the time of one request (GetDataTable opens the communication).
  if (m_packet_time_ms == -1 && m_access_path.Find(u'!') >= 0) GetPacketTimeMS();
  // Per-request time times the number of reads plus two extra cycle margins: 20 ms and 3 reads
  // give 60 + 2 * kCycleExtraMs.
  if (m_packet_time_ms != -1) m_actual_period_ms = float(m_packet_time_ms * packets + 2 * kCycleExtraMs);
  return S_OK;
}

HRESULT CZqTrendMZ9GroupMFC::GetPacketTimeMS() {
  CBstr text;
  const HRESULT hr = GetDataTable(text);
  // Rounds a measured time up to a multiple of 10: 23 gives 30, and 30 stays 30.
  if (hr == S_OK && m_packet_time_ms >= 0) m_packet_time_ms = (m_packet_time_ms + 9) / 10 * 10;
  return hr;
}

// ---------------------------------------------------------------------------
// Requests.
template <class Build>
HRESULT CZqTrendMZ9GroupMFC::Exchange(Build build, bool* retried, std::vector<uint8_t>* reply, uint16_t* tns) {
  for (;;) {
    *tns = m_tns.fetch_add(1);
    const std::vector<uint8_t> request = build(*tns);
    reply->clear();
    const HRESULT hr = ExecutePCCC(request, reply);
    // The retried flag belongs to the caller and is shared by all of its exchanges, so a whole
    // poll cycle or listing retries one time-out at most once.
    if (hr == kTimedOut && !*retried) {
      *retried = true;
      continue;
    }
    return hr;
  }
}

// The values of items first .. last of a driver (as far as one typed read
// from the first reaches) from a typed read's reply whose TNS its caller
// checked: values[k] for item first + k; an item the reply does not hold
// keeps its value.
HRESULT CZqTrendMZ9GroupMFC::ParseTrendData(BYTE* reply, ULONG length, structTrendDriver* driver, int first, int last,
                                            ULONG* values) {
  if (!reply || !driver || !values || first < 0 || last < first || size_t(last) >= driver->items.size())
    return E_INVALIDARG;
  // The read is packed again from `first` over every item of the driver and then limited to
  // `last`.
  std::vector<mz9::Address> addresses;
  std::vector<std::u16string> names;
  for (const auto& it : driver->items) {
    addresses.push_back(AddressOf(*it));
    names.emplace_back(it->name.View());
  }
  mz9::TypedRead read;
  if (!mz9::PackRequest(addresses, names, size_t(first), mz9::kMaxReadBytes, &read)) return E_FAIL;
  read.last = std::min(read.last, size_t(last));
  const size_t n = read.last - read.first + 1;
  std::vector<uint32_t> v(n, 0);
  std::vector<uint8_t> missing(n, 1);
  const std::span<const uint8_t> bytes(reply, length);
  // The TNS is taken from the reply itself, so ParseTypedRead's TNS check passes. A reply too
  // short to hold it gives 0, and the size check then reports kBadPacketSize.
  const uint16_t tns = bytes.size() > 0 && bytes.size() >= size_t(bytes[0]) + mz9::kReplyMinAfterId
                           ? zq::bytes::get<uint16_t>(bytes, bytes[0] + mz9::kReplyTnsAt)
                           : 0;
  const HRESULT hr = mz9::ParseTypedRead(bytes, tns, read, addresses, v, missing);
  for (size_t k = 0; k < n; ++k)
    if (!missing[k]) values[k] = v[k];
  return hr;
}

HRESULT CZqTrendMZ9GroupMFC::ReadTrend() {
  if (m_poll_stop.load()) return S_OK;
  // Counts the cycle even when a read below fails.
  SetCycleCounter(++m_read_cycles);
  const double cycle_time = GetCurrentTimeMs();
  bool first = true;
  bool retried = false;
  HRESULT result = S_OK;
  std::vector<uint8_t> reply;
  reply.reserve(kReplyBufferSize);
  for (DriverPlan& plan : m_plans) {
    const size_t n = plan.addresses.size();
    std::vector<uint32_t> values(n, 0);
    std::vector<uint8_t> missing(n, 1);
    for (const mz9::TypedRead& read : plan.reads) {
      // A gap between consecutive requests, across drivers too, but not before the first.
      if (!first) Sleep(kReadGapMs);
      first = false;
      uint16_t tns = 0;
      // A failed exchange leaves all of this read's items missing.
      HRESULT hr = Exchange([&read](uint16_t t) { return mz9::BuildTypedRead(read, t); }, &retried, &reply, &tns);
      if (hr == S_OK)
        hr = mz9::ParseTypedRead(reply, tns, read, plan.addresses, std::span(values).subspan(read.first),
                                 std::span(missing).subspan(read.first));
      // The sample is filed under the cycle's time: a value answered more
      // than a period after it is not that time's value (a slow or retried
      // exchange), and is stored as a missing sample.
      if (hr == S_OK && GetCurrentTimeMs() - cycle_time > double(m_update_period_ms))
        std::fill(missing.begin() + std::ptrdiff_t(read.first), missing.begin() + std::ptrdiff_t(read.last + 1), 1);
      // result keeps only the status of the most recent exchange.
      result = hr;
      if (m_poll_stop.load()) return result;
    }
    const std::span<uint8_t> sample(plan.sample);
    for (size_t k = 0; k < n; ++k) zq::bytes::store(sample, k * kValueBytes, values[k]);
    std::copy(missing.begin(), missing.end(), plan.sample.begin() + std::ptrdiff_t(n * kValueBytes));
    // When the sample cannot be pushed, the cycle ends here without counting it in m_cycles or
    // flagging lost communication.
    if (!PushSample(plan.driver, cycle_time, sample.first(n * kValueBytes), sample.subspan(n * kValueBytes, n)))
      return result;
  }
  m_cycles.fetch_add(1);
  if (result != S_OK && !m_poll_stop.load()) {
    // PollMain handles the loss on its next loop: it tears the connection down and reconnects.
    m_comm_lost = true;
    LogReadFailure(result);
  }
  return result;
}

void CZqTrendMZ9GroupMFC::LogReadFailure(HRESULT code) {
  // Nothing is logged without a control system. Otherwise the text is loaded for the group's
  // locale and logged at level 2 under the access path.
  if (!m_control_system) return;
  CBstr text;
  UINT id = 0;
  LoadErrorMessage(code, text, id, m_lcid);
  m_control_system->ErrorLogging(2, code, INT(id), m_access_path, text, -1, 0);
}

// ---------------------------------------------------------------------------
// Directory.
HRESULT CZqTrendMZ9GroupMFC::ReadDirectory(std::u16string* text) {
  text->clear();
  // Starts at 1 so the summary is read first; its reply sets the real count.
  int requests = 1;
  double second_start = 0.0;
  bool retried = false;
  std::vector<uint8_t> reply;
  for (int i = 0; i < requests; ++i) {
    // Timing starts at the first file request, so the summary is not part of the average below.
    if (i == 1) second_start = GetCurrentTimeMs();
    uint16_t tns = 0;
    HRESULT hr = Exchange([i](uint16_t t) { return mz9::BuildDirectoryRead(i, t); }, &retried, &reply, &tns);
    // A time-out, after the one retry is spent, skips this request. A skipped file leaves out its
    // entry, and a skipped summary keeps the count at 1, giving an empty listing and S_OK.
    if (hr == kTimedOut) continue;
    size_t at = 0;
    if (hr == S_OK) hr = mz9::CheckPCCCReply(reply, tns, &at);
    if (hr == S_OK) {
      const std::span<const uint8_t> data = std::span<const uint8_t>(reply).subspan(at);
      const bool ok = i == 0 ? mz9::ParseDirectorySummary(data, &requests) : mz9::AppendDirectoryEntry(i, data, text);
      if (!ok) hr = mz9::kBadPacketSize;
      // At most the summary plus 256 files, because the file number is one byte.
      requests = std::min(requests, kMaxDirectoryRequests);
    }
    if (hr != S_OK) {
      text->clear();
      return hr;
    }
  }
  // The average time of one file request, skipped ones included; it needs at least one file
  // request.
  if (requests > 1) m_packet_time_ms = int(std::lround((GetCurrentTimeMs() - second_start) / double(requests - 1)));
  return S_OK;
}

HRESULT CZqTrendMZ9GroupMFC::GetDataTable(CBstr& text) {
  std::u16string listing;
  if (m_trending) {
    // The trend's connection carries the listing.
    ReadDirectory(&listing);
    text = CBstr::FromChars(listing.data(), listing.size());
    return S_OK;
  }
  // A server that could not open (no route, nothing picked) is not kept:
  // the next listing starts afresh.
  HRESULT hr = OpenCommunication();
  if (hr == S_OK) hr = ForwardOpen();
  if (hr != S_OK) {
    DeletePacketServer();
    return hr;
  }
  ReadDirectory(&listing);
  ForwardClose();
  text = CBstr::FromChars(listing.data(), listing.size());
  return S_OK;
}

// ---------------------------------------------------------------------------
// Start, stop, threads.
HRESULT CZqTrendMZ9GroupMFC::PreStartGroupTrend() {
  // Only a reconnect, which runs on the poll thread, opens the communication here; both paths open
  // the connection.
  const bool reconnect = m_reconnect_mode.load();
  HRESULT hr = S_OK;
  {
    // The packet server changes only while no exchange uses it (a listing
    // may share the trend's connection).
    std::lock_guard<std::mutex> lock(m_exchange_mutex);
    if (reconnect) hr = OpenCommunication();
    if (hr == S_OK) hr = ForwardOpen();
    if (hr != S_OK) {
      // On failure the packet server is shut down under the same lock.
      ShutdownPacketServer();
      return hr;
    }
    // A reconnect opened with a short time-out; the trend's own comes back.
    if (reconnect && PacketServer() && m_saved_timeout > 0)
      PacketServer()->SetTimeOut(std::to_string(m_saved_timeout).c_str());
  }
  // Threads start only on the first start; a reconnect already runs on the poll thread.
  if (!reconnect) {
    hr = StartThreads();
    if (hr != S_OK) {
      std::lock_guard<std::mutex> lock(m_exchange_mutex);
      ForwardClose();
      ShutdownPacketServer();
      return hr;
    }
  }
  m_trending = true;
  return S_OK;
}

HRESULT CZqTrendMZ9GroupMFC::StopGroupTrend(int stop_threads) {
  // The poll thread passes 0 when communication is lost, because it cannot join itself.
  if (stop_threads) StopThreads();
  {
    // Holding the lock means no ExecutePCCC call is using the packet server while it closes.
    std::lock_guard<std::mutex> lock(m_exchange_mutex);
    ForwardClose();
    ShutdownPacketServer();
  }
  m_trending = false;
  return S_OK;
}

HRESULT CZqTrendMZ9GroupMFC::StartThreads() {
  HRESULT hr = BuildPlans(&m_plans);
  if (hr != S_OK) return hr;
  m_record_size = int(m_ring.record_size());
  // At least 1 ms: an update period of 0.5 polls every 1 ms.
  m_poll_period_ms = std::max(1, int(std::trunc(m_update_period_ms)));
  const auto poll = uint32_t(m_poll_period_ms);
  WriteRingHeader([poll](const zq::tbt::Ring& r) { r.set_poll_period_ms(poll); });
  m_read_cycles = 0;
  m_poll_stop = false;
  m_start_seen = m_start != 0;
  // Auto-reset event that wakes PollWait early when the thread is stopped.
  m_poll_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!m_poll_event) return HRESULT(GetLastError());
  // The consumer runs before the poll thread pushes its first sample; on failure the event is
  // closed again.
  hr = StartConsumerThread();
  if (hr != S_OK) {
    CloseHandle(m_poll_event);
    m_poll_event = nullptr;
    return hr;
  }
  m_poll_thread = std::thread([this] { PollMain(); });
  return S_OK;
}

void CZqTrendMZ9GroupMFC::StopThreads() {
  if (m_poll_thread.joinable()) {
    // The flag is set before the signal, so the woken thread sees it and leaves its loop. The
    // event is closed only after the join, because the thread waits on it.
    m_poll_stop = true;
    if (m_poll_event) SetEvent(m_poll_event);
    m_poll_thread.join();
  }
  if (m_poll_event) {
    CloseHandle(m_poll_event);
    m_poll_event = nullptr;
  }
  StopConsumerThread();
}

void CZqTrendMZ9GroupMFC::PollWait(DWORD ms) {
  // Without an event this returns at once.
  if (m_poll_event) WaitForSingleObject(m_poll_event, ms);
}

void CZqTrendMZ9GroupMFC::AskCommLostMark() {
  // The consumer compares asked with done, so several requests between two of its rounds give one
  // mark.
  m_marks_asked.fetch_add(1);
  // A sample without a driver wakes the consumer behind the samples before it.
  PushSample(nullptr, GetCurrentTimeMs(), {});
}

void CZqTrendMZ9GroupMFC::ConsumerRound(bool) {
  // Samples are drained first, so a mark follows the records of every sample pushed before it was
  // asked for.
  DrainSamples();
  const uint64_t asked = m_marks_asked.load();
  if (asked != m_marks_done.load()) {
    InitializeCommLostDataSet();
    m_marks_done = asked;
  }
}

void CZqTrendMZ9GroupMFC::PollMain() {
  const int period = m_poll_period_ms;
  Mz9PollTiming timing(period);
  int wait = period;
  int64_t retry_ms = 0;
  bool seen_start = false;
  while (!m_poll_stop.load()) {
    // Handled in order: a loss tears down without joining this thread and asks for a mark; a
    // reconnect is tried every loop; the first read waits for the start flag; then one read per
    // loop.
    if (m_comm_lost.load()) {
      StopGroupTrend(0);
      wait = period;
      retry_ms = 0;
      m_comm_lost = false;
      m_reconnect_mode = true;
      AskCommLostMark();
    } else if (m_reconnect_mode.load()) {
      if (PreStartGroupTrend() == S_OK) {
        m_reconnect_mode = false;
      } else {
        // Counts waited time plus margin during reconnect attempts, and asks for another mark each
        // time it exceeds a period.
        retry_ms += wait + kReconnectMarginMs;
        if (retry_ms > period) {
          AskCommLostMark();
          retry_ms = 0;
        }
      }
    } else if (!seen_start) {
      seen_start = m_start_seen.load();
    } else if (!m_poll_busy.exchange(true)) {
      const double t0 = GetCurrentTimeMs();
      timing.Begin(t0);
      ReadTrend();
      const double end = GetCurrentTimeMs();
      wait = timing.End(t0, end);
      SetLastRead(uint32_t(timing.LastCycleMs()));
      m_poll_busy = false;
    }
    if (m_poll_stop.load()) break;
    PollWait(DWORD(wait));
  }
  // Leaves no loss or reconnect pending for the next start.
  m_comm_lost = false;
  m_reconnect_mode = false;
  m_poll_busy = false;
}

// ---------------------------------------------------------------------------
// Connection.
bool CZqTrendMZ9GroupMFC::RouteOfAccessPath(std::string_view path, std::string* driver, std::string* route) {
  // Only the part after "!" is used. It is split at backslashes into driver\address or
  // driver\address\backplane\slot (backplane without case, slot of up to three digits and at most
  // 255).
  if (const size_t bang = path.find('!'); bang != std::string_view::npos) path.remove_prefix(bang + 1);
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t next = path.find('\\', at);
    parts.push_back(path.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  if (parts.size() != 2 && parts.size() != 4) return false;
  if (parts[0].empty() || parts[1].empty() || parts[1].size() > kMaxLinkAddress) return false;
  int slot = -1;
  if (parts.size() == 4) {
    std::string backplane(parts[2]);
    for (char& c : backplane) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (backplane != "backplane" || parts[3].empty() || parts[3].size() > 3) return false;
    slot = 0;
    for (char c : parts[3]) {
      if (c < '0' || c > '9') return false;
      slot = slot * 10 + (c - '0');
    }
    if (slot > 255) return false;
  }
  // Example: "d\abc\Backplane\2" gives the port segment byte, 03, 61 62 63, a pad 00 (five bytes
  // are padded to even), the backplane byte and 02, written as space-separated hex text, with the
  // driver "d".
  std::vector<uint8_t> bytes = {kEthernetPortSegment, uint8_t(parts[1].size())};
  bytes.insert(bytes.end(), parts[1].begin(), parts[1].end());
  if (bytes.size() % 2) bytes.push_back(0);
  if (slot >= 0) {
    bytes.push_back(zq::cip::kPortBackplane);
    bytes.push_back(uint8_t(slot));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  route->clear();
  for (uint8_t b : bytes) {
    if (!route->empty()) route->push_back(' ');
    route->push_back(kHex[b >> 4]);
    route->push_back(kHex[b & 0x0F]);
  }
  driver->assign(parts[0]);
  return true;
}

HRESULT CZqTrendMZ9GroupMFC::SetCommunications() {
  QxASAAcPacketServer* server = PacketServer();
  if (!server) return E_FAIL;
  HRESULT hr = S_OK;
  if (m_access_path.Length() == 0) {
    // A group without an access path (a listing for a client) reaches the
    // controller the user picks in the communication server's browser.
    hr = server->SetCommunicationsViaOrvisk(kBrowseTitle);
  } else {
    // The access path names a topology route ("server!driver\\address...");
    // its target data carries the route to the controller.
    const std::string path = m_access_path.ToUtf8();
    uint8_t target[kTargetDataMax] = {};
    uint32_t size = 0;
    // Both the target data and its size are fetched; an error from the data comes before one from
    // the size.
    hr = ZoltraCommGetTargetData(path.c_str(), target, sizeof target);
    const HRESULT sized = ZoltraCommGetTargetSize(path.c_str(), &size);
    if (hr == S_OK) hr = sized;
    if (hr == S_OK) hr = server->SetNAVLINCommunications(target, size, nullptr);
  }
  if (hr != S_OK) return hr;
  as_SetProtocol(server->GetCLA(), "ASA");
  return server->SetConnectionSize(kConnectionSize);
}

HRESULT CZqTrendMZ9GroupMFC::ExecutePCCC(std::span<const uint8_t> request, std::vector<uint8_t>* reply) {
  // Serializes exchanges with listings and with the start and stop steps that change the packet
  // server.
  std::lock_guard<std::mutex> lock(m_exchange_mutex);
  QxASAAcPacketServer* server = PacketServer();
  if (!server) return kPsNotCommunicating;
  // The message handle is created once and reset for every later exchange.
  HRESULT hr = m_handle ? QxResetSyncMsgHandle(&m_handle) : QxCreateSyncMsgHandle(&m_handle);
  if (hr != S_OK) return hr;
  // The PCCC object id is built once, on the first exchange, and kept until the destructor; a
  // partly set-up id is deleted.
  if (!m_pccc_object) {
    QxASAInternalObjectID* id = nullptr;
    hr = QxCreateIOI(&id);
    if (hr == S_OK) hr = id->SetClass(mz9::kPcccClass);
    if (hr == S_OK) hr = id->SetInstance(mz9::kPcccInstance);
    if (hr != S_OK) {
      delete id;
      return hr;
    }
    m_pccc_object = id;
  }
  hr = server->GenericServiceCall(m_handle, mz9::kExecutePcccService, m_pccc_object, request.data(),
                                  uint32_t(request.size()));
  if (hr != S_OK) return hr;
  reply->resize(kReplyBufferSize);
  uint32_t size = uint32_t(reply->size());
  hr = m_handle->GetMsgDataRaw(reply->data(), &size, nullptr);
  // A buffer that is too short reports the size it needs in size; the reply is resized and read
  // again, then trimmed to the size read.
  if (hr == kReplyBufferShort) {
    reply->resize(size);
    hr = m_handle->GetMsgDataRaw(reply->data(), &size, nullptr);
  }
  if (hr != S_OK) return hr;
  reply->resize(size);
  return S_OK;
}
