// Trending start and stop, the streaming scheduler thread and the error log.
//
// Start: every rate in use gets its mapped ring file; every trend group
// (WkTO, HXMS, MZ9, table order) gets the data folder and the view of its
// rate (PreStartTrend); a start that begins trending repairs the captures
// of the control system that a host ending in their midst left unfinished
// (streaming/stream_repair.h); every streaming object gets every rate's view;
// the scheduler thread starts when streaming objects exist; the groups are
// told to sample (SetStartTrend). Stop: the groups stop writing, the scheduler
// ends (its last act stops every streaming object) and is joined, then the
// ring files are unmapped and closed. Stopping twice is harmless.
//
// The scheduler calls DoTBDS on every streaming object about every 500 ms.
// Each object keeps its own cookie across cycles. The objects are taken
// from a snapshot of the table under streams_mutex_ at every cycle, so an
// object added while trending joins at the next cycle.
#include <algorithm>

#include "control/module/control_system_impl.h"
#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "platform/system/lasterror.h"
#include "streaming/stream_repair.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace zq::control {

namespace {

const CBstr& Code() {
  static const CBstr code(kZqAccessCode);
  return code;
}

}  // namespace

// ---------------------------------------------------------------------------
// streaming-object table access from any thread

std::vector<ComPtr<IZqTrendTBDataStreaming>> CZqTrendControlSystemMFC::StreamSnapshot() const {
  std::lock_guard lock(streams_mutex_);
  return streams_.snapshot();
}

ComPtr<IZqTrendTBDataStreaming> CZqTrendControlSystemMFC::FindStream(const CBstr& name) const {
  std::lock_guard lock(streams_mutex_);
  return streams_.get(name);
}

// ---------------------------------------------------------------------------
// start and stop

HRESULT CZqTrendControlSystemMFC::StartControlSystemTrend() {
  // The ring files of every rate in use.
  RingFileConfig config;
  CBstr folder;
  {
    std::lock_guard lock(state_mutex_);
    folder = folder_;
    config.folder = std::u16string(folder_.View());
    config.name = std::u16string(name_.View());
    config.keep_minutes = keep_minutes_;
    config.persistence_mark = persistence_mark_;
  }
  HRESULT hr = (flags_ & kStateNamed) ? ring_files_.configure(config) : ZQ_E_NONAME;
  if (hr == S_OK) hr = ring_files_.create_all();
  if (hr == S_OK) {
    // A reused ring brings its own keep minutes and persistence mark.
    std::lock_guard lock(state_mutex_);
    keep_minutes_ = ring_files_.config().keep_minutes;
    persistence_mark_ = ring_files_.config().persistence_mark;
  }
  if (hr != S_OK) {
    // Too small while trending: trending goes on with the rings it has.
    if (hr != ZQ_E_TRENDBUFFERTOOSMALL || !IsTrending()) StopTrending();
    return Publish(hr);
  }

  // Every trend group: folder and the view of its rate.
  auto prestart = [&](auto& family) -> HRESULT {
    for (const auto& group : family.groups.snapshot()) {
      group->SetFolderName(folder);
      LONG rate = -1;
      group->GetRequestedUpdateRate(&rate);
      uint8_t* view = nullptr;
      if (ring_files_.view_of(rate, &view, nullptr) != S_OK) return E_FAIL;  // no ring for its rate
      const HRESULT result = group->PreStartTrend(view);
      if (result != S_OK) return result;
    }
    return S_OK;
  };
  hr = prestart(wkto_);
  if (hr == S_OK) hr = prestart(hxms_);
  if (hr == S_OK) hr = prestart(mz9_);
  if (hr != S_OK) {
    StopTrending();
    return Publish(hr);
  }

  // Captures that a host ending in their midst left unfinished are finished
  // before the scheduler can start new ones.
  if (!IsTrending()) RepairInterruptedCaptures();
  if (!StreamSnapshot().empty()) {
    SetTBTBuffersInTBDS();
    StartTBDSThread();
  }
  for (const auto& g : wkto_.groups.snapshot()) g->SetStartTrend(1);
  for (const auto& g : hxms_.groups.snapshot()) g->SetStartTrend(1);
  for (const auto& g : mz9_.groups.snapshot()) g->SetStartTrend(1);

  if (!IsTrending()) {
    if (server_) server_->IncrementDataAcquisitionState(Code());
    flags_ |= kStateTrending;
    elg_.reset_once_flags();
  }
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::StopControlSystemTrend() { return Publish(StopTrending()); }

HRESULT CZqTrendControlSystemMFC::StopTrending() {
  // The groups stop writing first, then the scheduler ends (the streaming
  // objects' last copies still read the rings), then the rings are unmapped.
  HRESULT hr = S_OK;
  for (const auto& g : wkto_.groups.snapshot()) hr = g->StopTrend();
  for (const auto& g : hxms_.groups.snapshot()) hr = g->StopTrend();
  for (const auto& g : mz9_.groups.snapshot()) hr = g->StopTrend();
  StopTBDSThread();
  ring_files_.close_all();
  if (IsTrending()) {
    if (server_) server_->DecrementDataAcquisitionState(Code());
    flags_ &= ~kStateTrending;
  }
  return hr;
}

void CZqTrendControlSystemMFC::SetTBTBuffersInTBDS(IZqTrendTBDataStreaming* only) {
  const auto streams = StreamSnapshot();
  for (size_t i = 0; i < rates_.size(); ++i) {
    const UpdateRateEntry& e = rates_.at(i);
    if (!e.has_view()) continue;
    if (only != nullptr) {
      only->SetTBTBufferInTBDS(Code(), e.rate_us, e.view);
      continue;
    }
    for (const auto& stream : streams) stream->SetTBTBufferInTBDS(Code(), e.rate_us, e.view);
  }
}

void CZqTrendControlSystemMFC::RepairInterruptedCaptures() {
  // The data folder and every streaming object's folder (their containers
  // and stream files lie there).
  std::vector<std::u16string> folders;
  std::u16string name;
  {
    std::lock_guard lock(state_mutex_);
    folders.emplace_back(folder_.View());
    name = std::u16string(name_.View());
  }
  for (const auto& stream : StreamSnapshot()) {
    CBstr folder;
    if (stream->GetFolderName(&folder) != S_OK || folder.Length() == 0) continue;
    if (std::find(folders.begin(), folders.end(), folder.View()) == folders.end()) folders.emplace_back(folder.View());
  }
  CBstr text;
  if (!text.LoadString(UINT(stream::kIdsCaptureRepaired)) || text.Length() == 0) text = stream::kCaptureRepairedText;
  for (const std::u16string& folder : folders)
    for (const stream::RepairedCapture& r : stream::repair_interrupted_captures(folder, name))
      elg_.append(elg::kSeveritySystem, S_OK, stream::kIdsCaptureRepaired, r.stream_file, text.View(), -1, 0);
}

// ---------------------------------------------------------------------------
// the scheduler thread

HRESULT CZqTrendControlSystemMFC::StartTBDSThread() {
  if (scheduler_.thread != nullptr) {
    if (scheduler_.stop_request.load() == 0) return S_OK;  // running
    StopTBDSThread();                                      // a thread that ends itself: join it first
  }
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return HRESULT(GetLastError());
  scheduler_.event = event;
  scheduler_.stop_request = 0;
  scheduler_.busy = 0;
  HANDLE thread = CreateThread(nullptr, 0, &CZqTrendControlSystemMFC::TBDSThreadProc, this, 0, nullptr);
  if (thread == nullptr) {
    const DWORD error = GetLastError();
    CloseHandle(event);
    scheduler_.event = nullptr;
    return HRESULT(error != 0 ? error : DWORD(ERROR_NOT_ENOUGH_MEMORY));
  }
  scheduler_.thread = thread;
  return S_OK;
}

bool CZqTrendControlSystemMFC::StopTBDSThread() {
  if (scheduler_.event == nullptr) return false;
  scheduler_.stop_request = 1;
  SetEvent(scheduler_.event);
  // On the scheduler thread itself (a streaming object stopping from its
  // cycle): the thread ends after this cycle; the next start or stop joins it.
  if (GetCurrentThreadId() == scheduler_.thread_id.load()) return true;
  if (scheduler_.thread != nullptr) {
    WaitForSingleObject(scheduler_.thread, INFINITE);
    CloseHandle(scheduler_.thread);
    scheduler_.thread = nullptr;
  }
  CloseHandle(scheduler_.event);
  scheduler_.event = nullptr;
  scheduler_.thread_id = 0;
  scheduler_.stop_request = 0;
  return true;
}

DWORD CZqTrendControlSystemMFC::TBDSThreadProc(LPVOID self) {
  static_cast<CZqTrendControlSystemMFC*>(self)->RunScheduler();
  return 0;
}

void CZqTrendControlSystemMFC::RunScheduler() {
  scheduler_.thread_id = GetCurrentThreadId();
  // One cookie per streaming object, kept across cycles; the entry's
  // reference keeps the pointer from naming another object later.
  struct Cookie {
    ComPtr<IZqTrendTBDataStreaming> stream;
    LONG value = 0;
  };
  std::vector<Cookie> cookies;
  HRESULT last_logged = S_OK;

  for (;;) {
    if (scheduler_.stop_request.load() != 0) {
      for (const auto& stream : StreamSnapshot()) stream->StopTBDS();
      scheduler_.busy = 0;
      return;
    }
    scheduler_.busy = 1;
    const uint64_t t0 = GetTickCount64();

    std::vector<Cookie> current;
    for (auto& stream : StreamSnapshot()) {
      LONG value = 0;
      for (const Cookie& c : cookies)
        if (c.stream.get() == stream.get()) value = c.value;
      current.push_back(Cookie{std::move(stream), value});
    }
    cookies.swap(current);
    current.clear();

    for (Cookie& c : cookies) {
      const HRESULT hr = c.stream->DoTBDS(1, &c.value);
      if (hr != S_OK && hr != last_logged) {
        // The same failure again, by this object or another, is logged once
        // until a different one comes between.
        CBstr text;
        UINT string_id = 0;
        LoadErrorMessage(hr, text, string_id, Lcid());
        ErrorLogging(elg::kSeveritySystem, hr, INT(string_id), CBstr(u""), text, -1, 0);
        last_logged = hr;
      }
    }

    const DWORD wait = scheduler_wait_ms(int64_t(GetTickCount64() - t0));
    scheduler_.busy = 0;
    if (scheduler_.stop_request.load() == 0) WaitForSingleObject(scheduler_.event, wait);
  }
}

// ---------------------------------------------------------------------------
// the error log

HRESULT CZqTrendControlSystemMFC::ErrorLogging(USHORT severity, HRESULT code, INT string_id, const CBstr& path,
                                               const CBstr& text, LONG seconds, LONG milliseconds) {
  return elg_.append(severity, code, string_id, path.View(), text.View(), seconds, milliseconds);
}

}  // namespace zq::control
