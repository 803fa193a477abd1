// The drive tools' servers, answered from the simulated drive plant.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "interfaces/outside/moventa.h"
#include "platform/com/comreg.h"
#include "platform/sync/clock.h"
#include "platform/sync/handles.h"
#include "platform/sync/sync.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"
#include "simulator/drives.h"

namespace {

using zq::ComPtr;
using zq::sim::drive_plant;
using zq::sim::DriveSample;

// A null string gives an empty string.
std::string text_of(BSTR b) { return b ? zq::to_utf8(b) : std::string(); }

// Appends server name, slot, station and result to the plant's call list and returns the result
// unchanged, so each return path is recorded in one expression.
HRESULT recorded(const char* server, int slot, int32_t station, HRESULT hr) {
  drive_plant().record_call({server, slot, station, hr});
  return hr;
}

// ---------------------------------------------------------------------------
class StationResolver final
    : public zq::Object<StationResolver, IMoventaStationResolver, zq::SupportErrorInfoImpl<IMoventaStationResolver>> {
 public:
  // Unused entries of the interface all answer E_NOTIMPL.
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  HRESULT Reserved13() override { return E_NOTIMPL; }
  HRESULT Reserved14() override { return E_NOTIMPL; }
  HRESULT Reserved15() override { return E_NOTIMPL; }

  HRESULT FindStation(LONG kind, BSTR device, BSTR network, LONG /*flags*/, LONG* station, LONG* extra) override {
    // The outputs are checked, then zeroed before the argument checks, so a call rejected for its
    // kind still leaves 0 in both.
    if (!station || !extra) return recorded("resolver", 11, -1, E_POINTER);
    *station = 0;
    *extra = 0;
    if (kind != 3) return recorded("resolver", 11, -1, E_INVALIDARG);
    *station = drive_plant().lookup(text_of(device), text_of(network), true);
    return recorded("resolver", 11, *station, S_OK);
  }

  HRESULT LookupStation(BSTR device, BSTR network, LONG mode, LONG* station) override {
    if (!station) return recorded("resolver", 16, -1, E_POINTER);
    *station = 0;
    // Only mode 1 is served; it uses the plant's lookup with false where FindStation passes true.
    if (mode != 1) return recorded("resolver", 16, -1, E_INVALIDARG);
    *station = drive_plant().lookup(text_of(device), text_of(network), false);
    return recorded("resolver", 16, *station, S_OK);
  }

  HRESULT GetStationSelectors(LONG station, BSTR* pairs) override {
    if (!pairs) return recorded("resolver", 17, station, E_POINTER);
    *pairs = nullptr;
    std::string text;
    if (!drive_plant().selector_pairs(station, &text)) return recorded("resolver", 17, station, E_INVALIDARG);
    *pairs = SysAllocString(zq::utf8_to_utf16(text).c_str());
    // A failed allocation is reported as E_OUTOFMEMORY.
    return recorded("resolver", 17, station, *pairs ? S_OK : E_OUTOFMEMORY);
  }
};

// ---------------------------------------------------------------------------
class TrendSink final : public zq::Object<TrendSink, IMoventaTrendSink> {};

// ---------------------------------------------------------------------------
struct ListEntry {
  int32_t station = 0;
  // The entry's update period in milliseconds, checked by parse_item_list to be 1 up to
  // kMoventaMaxPeriodMs.
  uint32_t period_ms = 0;
  std::vector<int32_t> parameters;
};

// The item list blob (formats/drive_lists.h, every count checked against the
// blob's byte length), then the data server's own rules: at least one entry,
// each with a parameter and a period of at most a day.
HRESULT parse_item_list(BSTR blob, std::vector<ListEntry>* out) {
  // Cleared first, so every failure leaves an empty list.
  out->clear();
  if (!blob) return E_INVALIDARG;
  std::vector<zq::drives::ItemListEntry> entries;
  // The string is read as raw bytes over its byte length, not as text.
  if (!zq::drives::decode_item_list(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(blob), SysStringByteLen(blob)), &entries))
    return E_INVALIDARG;
  if (entries.empty()) return E_INVALIDARG;
  for (zq::drives::ItemListEntry& i : entries) {
    if (i.parameters.empty()) return E_INVALIDARG;
    // The first bad entry rejects the whole list.
    if (i.period_ms == 0 || i.period_ms > kMoventaMaxPeriodMs) return E_INVALIDARG;
    ListEntry e;
    // Station numbers above 0x7FFFFFFF become -1 instead of wrapping to another negative value.
    e.station = i.station > 0x7FFFFFFFu ? -1 : static_cast<int32_t>(i.station);
    e.period_ms = i.period_ms;
    e.parameters = std::move(i.parameters);
    out->push_back(std::move(e));
  }
  return S_OK;
}

// What a started server and its callback thread share; the thread keeps it
// alive, so the server object may go while its thread finishes.
struct Run {
  std::atomic<bool> stop{false};
  HANDLE wake = nullptr;  // manual-reset event, set by a stop request
  std::vector<ListEntry> entries;
  // Handed to each callback as its first argument.
  ComPtr<IUnknown> sink;
  void* cookie = nullptr;
  MoventaDataCallback callback = nullptr;
  // Tick count of the platform clock; every entry's first call falls one period after it.
  uint64_t start_tick = 0;  // when Start was called
  ~Run() {
    if (wake) CloseHandle(wake);
  }
  // Waits on the platform clock; true when a stop was requested.
  bool wait(uint64_t ms) {
    // A stop already set returns without waiting; otherwise the wait ends on the event or the
    // timeout, and the result is the stop flag's state then.
    if (stop.load()) return true;
    WaitForSingleObject(wake, static_cast<DWORD>(std::min<uint64_t>(ms, 0x7FFFFFFF)));
    return stop.load();
  }
};

// Schedules every entry on its own grid: due[i] starts one period after Start. Each turn picks the
// earliest due entry, the lowest index on ties, and waits until it is due or a stop arrives.
void run_callbacks(std::shared_ptr<Run> run) {
  auto& plant = drive_plant();
  const size_t n = run->entries.size();
  std::vector<uint64_t> due(n);
  for (size_t i = 0; i < n; ++i) due[i] = run->start_tick + run->entries[i].period_ms;
  std::vector<DriveSample> samples;
  std::vector<BYTE> bytes;
  LONG sequence = 0;
  while (!run->stop.load()) {
    const size_t i = static_cast<size_t>(std::min_element(due.begin(), due.end()) - due.begin());
    const uint64_t now = zq::clock_tick_ms();
    if (now < due[i]) {
      run->wait(due[i] - now);
      continue;
    }
    const ListEntry& e = run->entries[i];
    // An injected delay is consumed here; a stop during it ends the thread without the callback.
    if (uint32_t delay = plant.take_delay(e.station)) {
      if (run->wait(delay)) break;
    }
    const size_t count = e.parameters.size();
    samples.assign(count, DriveSample{});
    // When the plant gives no sample (a silenced or unknown station), no callback is made, but the
    // entry's due time still advances.
    if (plant.sample(e.station, e.parameters.data(), count, zq::clock_unix_ms(), zq::clock_tick_ms(), samples.data())) {
      const int64_t t = zq::clock_unix_ms();
      // Every value of one callback carries the same time, taken after sampling.
      bytes.assign(zq::drives::value_list_size(count), 0);
      for (size_t k = 0; k < count; ++k) {
        const auto v = zq::drives::value_at(bytes.data(), count, k);
        v->set_status(samples[k].status);
        v->set_value(samples[k].value);
        v->set_parameter(e.parameters[k]);
        v->set_time_ms(t);
      }
      // The sequence number counts callbacks over all entries together, starting at 1.
      run->callback(run->sink.get(), e.station, static_cast<LONG>(e.period_ms), ++sequence, run->cookie,
                    static_cast<LONG>(count), bytes.data());
      plant.record_callback(e.station);
    }
    // The next grid point not before now: periods that a late or slow
    // callback let pass are skipped, so calls never bunch up.
    const uint64_t after = zq::clock_tick_ms();
    // Rounds the lateness up to whole periods, at least one: period 1000, due 5000, now 7300 gives
    // 3 and next due 8000; now 5000 or 5200 gives 6000.
    const uint64_t periods =
        std::max<uint64_t>(1, ((after > due[i] ? after - due[i] : 0) + e.period_ms - 1) / e.period_ms);
    due[i] += periods * e.period_ms;
  }
}

class TrendDataServer final
    : public zq::Object<TrendDataServer, IMoventaTrendDataServer, zq::SupportErrorInfoImpl<IMoventaTrendDataServer>> {
 public:
  // Destroying the server stops and joins its thread, unless the destructor runs on that thread,
  // which is then detached.
  ~TrendDataServer() override { stop_thread(); }

  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved14() override { return E_NOTIMPL; }
  HRESULT Reserved15() override { return E_NOTIMPL; }
  HRESULT Reserved17() override { return E_NOTIMPL; }
  HRESULT Reserved18() override { return E_NOTIMPL; }

  HRESULT RegisterCallback(IUnknown* sink, void* cookie, MoventaDataCallback callback, LONG options) override {
    // The sink must answer the trend sink interface; only one registration holds until
    // UnregisterCallback, and a second one gets E_UNEXPECTED.
    if (!sink || !callback || options != 0) return recorded("data", 7, -1, E_INVALIDARG);
    ComPtr<IMoventaTrendSink> ours;
    if (FAILED(sink->QueryInterface(IMoventaTrendSink::iid, ours.put_void())))
      return recorded("data", 7, -1, E_INVALIDARG);
    std::lock_guard<std::mutex> lock(m_);
    if (callback_) return recorded("data", 7, -1, E_UNEXPECTED);
    sink_ = ComPtr<IUnknown>(sink);
    cookie_ = cookie;
    callback_ = callback;
    return recorded("data", 7, -1, S_OK);
  }

  // The three prepare forms parse alike and differ only in the slot number recorded.
  HRESULT PrepareItems(BSTR list) override { return prepare(9, list); }
  HRESULT PrepareItemsMode10(BSTR list) override { return prepare(16, list); }
  HRESULT PrepareItemsMode21(BSTR list) override { return prepare(19, list); }

  HRESULT Start() override {
    std::lock_guard<std::mutex> lock(m_);
    const int32_t station = list_.empty() ? -1 : list_.front().station;
    // A Start while running succeeds without a second thread.
    if (run_) return recorded("data", 12, station, S_OK);
    if (!callback_ || list_.empty()) return recorded("data", 12, station, E_UNEXPECTED);
    auto run = std::make_shared<Run>();
    run->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!run->wake) return recorded("data", 12, station, HRESULT_FROM_WIN32(GetLastError()));
    // The thread gets copies of the list and the registration, so a later Unregister or Prepare
    // does not change a running thread.
    run->entries = list_;
    run->sink = sink_;
    run->cookie = cookie_;
    run->callback = callback_;
    run->start_tick = zq::clock_tick_ms();
    try {
      thread_ = std::thread(run_callbacks, run);
    } catch (const std::system_error&) {
      // On failure run is dropped here, and its destructor closes the event.
      return recorded("data", 12, station, E_OUTOFMEMORY);
    }
    // run_ is set only once the thread exists, so a failed Start leaves nothing to stop.
    run_ = std::move(run);
    return recorded("data", 12, station, S_OK);
  }

  HRESULT Stop() override {
    // Succeeds whether or not a thread was running.
    stop_thread();
    return recorded("data", 8, -1, S_OK);
  }

  HRESULT UnregisterCallback() override {
    // The thread is stopped first, so no callback runs with the registration being cleared.
    stop_thread();
    ComPtr<IUnknown> sink;
    {
      std::lock_guard<std::mutex> lock(m_);
      sink = std::move(sink_);
      cookie_ = nullptr;
      callback_ = nullptr;
    }
    return recorded("data", 13, -1, S_OK);  // the sink is released outside the lock
  }

 private:
  HRESULT prepare(int slot, BSTR blob) {
    std::vector<ListEntry> list;
    HRESULT hr = parse_item_list(blob, &list);
    // The station recorded is the first entry's, or -1 for an empty or unparsed list.
    const int32_t station = list.empty() ? -1 : list.front().station;
    if (FAILED(hr)) return recorded("data", slot, station, hr);
    for (const ListEntry& e : list)
      if (!drive_plant().station_known(e.station)) return recorded("data", slot, e.station, MOVENTA_E_UNKNOWNSTATION);
    std::lock_guard<std::mutex> lock(m_);
    // While running, a new list is refused and the previous list stays; a failed prepare also
    // leaves the previous list in place.
    if (run_) return recorded("data", slot, station, E_UNEXPECTED);
    list_ = std::move(list);
    return recorded("data", slot, station, S_OK);
  }

  // Ends the callback thread; returns when no callback of it is running,
  // except on the thread itself, which ends once its callback returns.
  void stop_thread() {
    std::thread thread;
    std::shared_ptr<Run> run;
    {
      std::lock_guard<std::mutex> lock(m_);
      // Taking run and thread under the lock lets one caller alone stop them; a concurrent caller
      // finds no run and returns at once.
      run = std::move(run_);
      if (run) thread = std::move(thread_);
    }
    if (!run) return;
    // Sets the flag, then the event, so a thread in Run::wait wakes and sees it.
    run->stop.store(true);
    SetEvent(run->wake);
    if (!thread.joinable()) return;
    // A stop from inside a callback cannot join its own thread, so the thread is detached; its own
    // reference keeps Run alive until it ends.
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }

  std::mutex m_;  // a leaf lock: never held while joining or calling out
  ComPtr<IUnknown> sink_;
  void* cookie_ = nullptr;
  MoventaDataCallback callback_ = nullptr;
  std::vector<ListEntry> list_;
  // Not null exactly while a started thread has not been stopped.
  std::shared_ptr<Run> run_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The sink's class object in the process class table as a local server, so
// that creation with context 4 (what the group asks for) is served in
// process while this module is loaded.
struct SinkClassObject {
  DWORD cookie = 0;
  SinkClassObject() {
    ComPtr<IClassFactory> factory;
    // When the factory cannot be had, cookie stays 0 and nothing is registered.
    if (FAILED(zq::get_class_factory<TrendSink>(IID_IClassFactory, factory.put_void()))) return;
    HRESULT hr =
        CoRegisterClassObject(CLSID_MoventaTrendSink, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr)) {
      std::fprintf(stderr, "ZqDrives: the trend sink's class object is not registered (0x%08X)\n",
                   static_cast<unsigned>(hr));
      // Zeroed after a failed registration so the destructor does not revoke anything.
      cookie = 0;
    }
  }
  ~SinkClassObject() {
    if (cookie) CoRevokeClassObject(cookie);
  }
};
// A static instance: the class object is registered when the module is loaded and revoked when it
// is unloaded.
SinkClassObject g_sink_class_object;

}  // namespace

// Exports the three classes with their class ids, display names and ProgIDs.
ZQ_COM_MODULE(zq::module_class<StationResolver>(CLSID_MoventaStationResolver, "MoventaStationResolver Class",
                                                PROGID_MoventaStationResolver, "Moventa.StationResolver"),
              zq::module_class<TrendSink>(CLSID_MoventaTrendSink, "MoventaTrendSink Class", PROGID_MoventaTrendSink,
                                          "Moventa.TrendSink"),
              zq::module_class<TrendDataServer>(CLSID_MoventaTrendDataServer, "MoventaTrendDataServer Class",
                                                PROGID_MoventaTrendDataServer, "Moventa.TrendDataServer"))
