/*
 * Serves trend data from ring (.TBT) and stream trend files: it opens a file, keeps a cursor in
 * it, reads the selected item columns as packed data sets and hands them to trend displays as COM
 * variant arrays. Each open file is a TrendHandle kept in handles_ under a generated id, holding
 * the file, an optional mapped view, the selected capture's geometry, the item selection and the
 * cursor. A live handle shares its mapped view with a writer, takes the spin word through
 * LiveLock, and keeps its cursor as a time (live_time, end_time). Any other handle reads records
 * with positioned reads, keeps its cursor as a record age (position, end_index), and re-reads a
 * growing stream header first. Callers open a file, may change the selection or cursor, read, and
 * close it; shutdown closes whatever is left.
 */
#include "history/hda_engine.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

#include "formats/file_names.h"
#include "formats/tbs_names.h"
#include "formats/tbt_format.h"
#include "history/hda_time.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/classes.h"
#include "platform/com/comobj.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/files/positioned.h"
#include "platform/sync/threads.h"
#include "platform/system/lasterror.h"
#include "platform/text/formatmsg.h"
#include "platform/text/locale.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace zq::history {

namespace {

constexpr size_t kHeaderSize = tbs::kTbsHeaderSize;  // the same for ring and stream files
constexpr size_t kRecordHead = tbs::kTrendRecordHeadSize;
constexpr size_t kMaxReadChunk = 1 << 20;  // bytes read from a file at once

// Source of handle ids; next_handle_id puts it back to its start value once it yields a
// non-positive id.
std::atomic<int32_t> g_next_id{0x10000};

// Returns the resource string when it loads and is non-empty, otherwise the fallback text.
std::u16string load_text(UINT id, const char16_t* fallback) {
  CBstr s;
  if (s.LoadString(id) && s.Length() > 0) return std::u16string(s.View());
  return fallback;
}

// Result of a ring header the ring module refused.
HRESULT ring_fault_code(tbt::Fault f, std::span<const uint8_t> header, uint64_t real_size) {
  switch (f) {
    case tbt::Fault::none: return S_OK;
    case tbt::Fault::too_small: return E_INVALIDARG;
    case tbt::Fault::bad_magic: return hr_of(ERROR_ACCESS_DENIED);
    // When the header's own slot and record counts promise a larger file than exists, the file is
    // reported as cut short (ERROR_HANDLE_EOF) rather than as bad data; non-positive counts always
    // read as bad data.
    case tbt::Fault::size_mismatch:
    case tbt::Fault::bad_geometry: {
      const auto records = bytes::get<int32_t>(header, tbt::hdr::kRecords);
      const auto slots = bytes::get<int32_t>(header, tbt::hdr::kSlots);
      if (records > 0 && slots > 0 && tbt::file_size(slots, records) > real_size) return hr_of(ERROR_HANDLE_EOF);
      return hr_of(ERROR_INVALID_DATA);
    }
    default: return hr_of(ERROR_INVALID_DATA);
  }
}

// Raises the calling thread's priority while a ring's spin word is held.
class PriorityRaise {
 public:
  // Keeps the previous priority for the destructor; if it could not be read
  // (THREAD_PRIORITY_ERROR_RETURN), the destructor sets normal priority instead.
  PriorityRaise() : old_(GetThreadPriority(GetCurrentThread())) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  }
  ~PriorityRaise() {
    SetThreadPriority(GetCurrentThread(), old_ == THREAD_PRIORITY_ERROR_RETURN ? THREAD_PRIORITY_NORMAL : old_);
  }

 private:
  int old_;
};

// Truncates toward zero, so an offset of -2500 ms over a 1000 ms period gives -2 records, not -3.
int64_t trunc_div(double ms, double period) { return static_cast<int64_t>(std::trunc(ms / period)); }

// Holds a live handle's spin-lock word for a scope (from construction, or
// from take()): the ring's lock for a ring file, the capture header's word
// for a stream file.
class LiveLock {
 public:
  // With now false the lock is taken later through take(), as read_live does only when a pass must
  // hold it.
  explicit LiveLock(const TrendHandle& h, bool now = true) : h_(h) {
    if (now) take();
  }
  // Releases only what take() acquired, through the same path: the ring module for an attached
  // ring, the mapped header's spin word otherwise.
  ~LiveLock() {
    if (!held_) return;
    if (h_.ring_file.attached())
      h_.ring_file.unlock();
    else
      tbt::spin_release(tbs::TbsHeaderRef(h_.view).spin_word());
  }
  LiveLock(const LiveLock&) = delete;
  LiveLock& operator=(const LiveLock&) = delete;
  // A second take() does nothing, so one object never acquires the word twice.
  void take() {
    if (held_) return;
    if (h_.ring_file.attached())
      h_.ring_file.lock();
    else
      tbt::spin_acquire(tbs::TbsHeaderRef(h_.view).spin_word());
    held_ = true;
  }

 private:
  const TrendHandle& h_;
  bool held_ = false;
};

// A name or alias slot of the selected capture (empty outside the name area).
std::u16string item_text(const TrendHandle& h, uint32_t column, bool alias) {
  // An attached ring answers from its own name and alias slots; otherwise the text comes from the
  // header bytes, bounded by header_available().
  if (h.ring_file.attached())
    return alias ? h.ring_file.alias_slot(int32_t(column)) : h.ring_file.name_slot(int32_t(column));
  return alias ? tbs::tbs_item_alias(h.header(), h.header_available(), column)
               : tbs::tbs_item_name(h.header(), h.header_available(), column);
}

// Data set k of a read: the record head, then one entry per item read.
tbs::TrendRecordView data_set(const CZqTrendHDAServerMFC::ReadResult& r, int k) {
  // Data sets are packed back to back, each size_for(items) bytes long, so set k starts at k times
  // that size.
  const size_t size = tbs::TrendRecordView::size_for(uint32_t(r.items));
  return tbs::TrendRecordView(r.data.data() + size * size_t(k), uint32_t(r.items));
}

}  // namespace

// ---------------------------------------------------------------------------
DWORD last_error_or(DWORD fallback) {
  // Returns the thread's last error, or the fallback when that error is zero.
  const DWORD e = GetLastError();
  return e ? e : fallback;
}

namespace {
// Folds ASCII letters only; every other character is compared as it is.
char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }
}  // namespace

bool ends_with(std::u16string_view s, std::u16string_view ext, bool ignore_case) {
  if (s.size() < ext.size()) return false;
  // Keeps only the tail of s that is as long as ext, then compares character by character.
  s = s.substr(s.size() - ext.size());
  for (size_t i = 0; i < ext.size(); ++i)
    if (ignore_case ? fold(s[i]) != fold(ext[i]) : s[i] != ext[i]) return false;
  return true;
}

bool equal_nocase(std::u16string_view a, std::u16string_view b) {
  // With equal lengths the tail is the whole string, so this is a whole-string case-insensitive
  // comparison.
  return a.size() == b.size() && ends_with(a, b, true);
}

int32_t next_handle_id() {
  for (;;) {
    // The relaxed increment only has to hand out distinct numbers; when the counter wraps past
    // INT32_MAX to a non-positive value, it is reset and the loop tries again.
    int32_t id = g_next_id.fetch_add(1, std::memory_order_relaxed);
    if (id > 0) return id;
    g_next_id.store(0x10000);
  }
}

// Number of samples folded into one record, so that the record period can be derived from the
// sample rate.
int32_t samples_per_record(tbs::TbsHeaderView header) {
  auto op = header.operation();
  if ((op.outputs() & tbs::kOutputMask) == tbs::kOutputRaw) return 1;  // a raw copy is never folded
  int64_t n = op.interval();
  // A millisecond interval is divided by the sample period: an interval of 5000 ms at rate_us
  // 1000000 (period 1000 ms) gives 5. A rate under 1 ms gives period 0 and then 1; any other unit
  // uses the interval itself as the count.
  if (op.interval_unit() == tbs::TbdsOperationView::kIntervalMilliseconds) {
    const uint32_t period = header.rate_us() / 1000;
    n = period ? n / period : 1;
  }
  // Clamped to the range 1 to INT32_MAX, so a zero or negative interval still means one sample per
  // record.
  if (n > INT32_MAX) n = INT32_MAX;
  return n < 1 ? 1 : static_cast<int32_t>(n);
}

HRESULT log_through_control_system(const CBstr& control_system, USHORT severity, HRESULT code, int message_id,
                                   const CBstr& path, const CBstr& text) {
  // An unnamed control system cannot be looked up, so nothing is logged.
  if (control_system.Length() == 0) return E_INVALIDARG;
  ComPtr<IZqDuvorAravor> server;
  HRESULT hr = CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, 0x17, IID_IZqDuvorAravor, server.put_void());
  // A creation result that succeeds but is not S_OK is also reported, as E_FAIL.
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  ComPtr<IZqTrendControlSystem> cs;
  // The control system is looked up under its marked name, not the bare name.
  CBstr marked = AppendNameMarker(control_system);
  hr = server->GetControlSystemByName(marked, cs.put());
  if (FAILED(hr)) return hr;
  if (!cs) return E_FAIL;
  return cs->ErrorLogging(severity, code, message_id, path, text, -1, 0);
}

// ---------------------------------------------------------------------------
CZqTrendHDAServerMFC::CZqTrendHDAServerMFC() : separator_(u",") {
  lcid_ = GetUserDefaultLCID();
  // Sets the thread language first so that the load_text calls below pick strings in the user's
  // language.
  SetThreadLanguage(lcid_);
  const std::u16string key = load_text(ZQ_IDS_REGISTRY_KEY, u"Software\\Kemberlin Software\\Duvor Aravor");
  const std::u16string value = load_text(334, u"Path");
  static constexpr char16_t kDefault[] = u"C:\\ZqTrendData";
  // The buffer starts out holding the default folder, so it is still there when the registry value
  // is missing.
  char16_t buffer[100] = {};
  std::memcpy(buffer, kDefault, sizeof kDefault);
  ReadRegistryValueWithDefault(HKEY_LOCAL_MACHINE, key.c_str(), value.c_str(), REG_SZ, sizeof buffer, sizeof kDefault,
                               buffer);
  // Terminates the last of the 100 characters in case the registry value filled the buffer without
  // a terminator.
  buffer[99] = 0;
  folder_ = buffer;
  // An empty registry value falls back to the default folder, which is then created if needed.
  if (folder_.empty()) folder_ = kDefault;
  CreateFolderPath(folder_.c_str());
}

CZqTrendHDAServerMFC::~CZqTrendHDAServerMFC() { shutdown(); }

// An empty separator is replaced by "?", so splitting in set_read_items and joining in
// item_name_list always have a separator.
void CZqTrendHDAServerMFC::set_separator(const CBstr& s) { separator_ = s.Length() == 0 ? CBstr(u"?") : s; }

HRESULT CZqTrendHDAServerMFC::set_folder(const std::u16string& f) {
  if (f.empty()) return E_INVALIDARG;
  folder_ = f;
  return S_OK;
}

TrendHandle* CZqTrendHDAServerMFC::find(LONG handle) {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second.get();
}

void CZqTrendHDAServerMFC::shutdown() {
  // Closes every handle before clearing the map, then closes the log files; the destructor relies
  // on this.
  for (auto& [id, h] : handles_) close_handle(*h);
  handles_.clear();
  for (auto& [id, l] : logs_)
    if (l->file != INVALID_HANDLE_VALUE) CloseHandle(l->file);
  logs_.clear();
}

void CZqTrendHDAServerMFC::close_handle(TrendHandle& h) {
  // Detaches the ring module before unmapping the view it reads from, then releases view, mapping
  // and file in that order; a second call finds them already null or invalid.
  h.ring_file = tbt::Ring();
  if (h.view) UnmapViewOfFile(h.view);
  h.view = nullptr;
  if (h.mapping) CloseHandle(h.mapping);
  h.mapping = nullptr;
  if (h.file != INVALID_HANDLE_VALUE) CloseHandle(h.file);
  h.file = INVALID_HANDLE_VALUE;
  // The header copy and the selection go as well, so a closed handle holds no stale geometry or
  // names.
  h.header_copy.clear();
  h.selection.clear();
}

HRESULT CZqTrendHDAServerMFC::close_trend_file(LONG handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return E_INVALIDARG;
  close_handle(*it->second);
  handles_.erase(it);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Opening.
HRESULT CZqTrendHDAServerMFC::open_trend_file(const CBstr& control_system, const CBstr& tbds_name,
                                              const CBstr& data_path, int rate_ms, int file_type, DWORD mode,
                                              LONG* handle) {
  *handle = 0;
  // A ring file is named after its control system, which must therefore be usable as part of a
  // file name; a stream file needs its own name.
  if (file_type != tbs::kTrendFileRing && file_type != tbs::kTrendFileStream) return E_INVALIDARG;
  if (file_type == tbs::kTrendFileRing && !zq::is_file_name_part(control_system.View())) return E_INVALIDARG;
  if (file_type == tbs::kTrendFileStream && tbds_name.Length() == 0) return E_INVALIDARG;

  auto h = std::make_unique<TrendHandle>();
  h->control_system = control_system;
  // A per-call data path takes precedence over the server folder.
  h->folder = data_path.Length() ? std::u16string(data_path.View()) : folder_;
  h->file_type = file_type;
  h->read_only = (mode & kModeReadOnly) != 0;
  CreateFolderPath(h->folder.c_str());

  std::u16string mapping_name;
  if (file_type == tbs::kTrendFileRing) {
    const std::u16string rate = utf8_to_utf16(std::to_string(rate_ms));
    // For folder "D:\T", control system "CS1" and rate 500 the path is "D:\T\CS1%500.TBT" and the
    // writer's mapping name is "CS1%500".
    h->path = h->folder + u"\\" + std::u16string(control_system.View()) + u"%" + rate + u".TBT";
    mapping_name = std::u16string(control_system.View()) + u"%" + rate;
  } else {
    h->path = std::u16string(tbds_name.View());
    mapping_name = tbs::tbs_mapping_name(h->path);
  }

  // A live ring is always opened for writing: every reader takes the
  // header's spin word. The mode only keeps the server from writing records.
  const bool write_access = file_type == tbs::kTrendFileRing || !h->read_only;
  const DWORD access = GENERIC_READ | (write_access ? GENERIC_WRITE : 0);
  // Deny-write mode leaves out FILE_SHARE_WRITE, so the open fails while another process has the
  // file open for writing.
  const DWORD share = FILE_SHARE_READ | ((mode & kModeDenyWrite) ? 0 : FILE_SHARE_WRITE);
  h->file = CreateFileW(h->path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h->file == INVALID_HANDLE_VALUE) return hr_of(GetLastError());

  HRESULT hr = file_type == tbs::kTrendFileRing ? open_ring(*h, mapping_name, rate_ms) : open_stream(*h, mapping_name);
  // Success codes other than S_OK also count as failure; the handle is then closed and never
  // entered in handles_.
  if (FAILED(hr) || hr > 0) {
    close_handle(*h);
    if (hr == hr_of(ERROR_DISK_FULL)) report_disk_full(control_system, ERROR_DISK_FULL);
    return hr;
  }
  // Cleared after a successful open so that a later disk-full error is reported again.
  disk_full_reported_ = false;
  // A new handle starts at its newest record, with every named column selected, before it gets its
  // id.
  reset_place(*h);
  select_all(*h);
  h->id = next_handle_id();
  *handle = h->id;
  handles_.emplace(h->id, std::move(h));
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::open_ring(TrendHandle& h, const std::u16string& mapping_name, int rate_ms) {
  // Reads the file size and the fixed header with a positioned read; a file shorter than the
  // header gives E_INVALIDARG.
  uint8_t header[kHeaderSize];
  uint64_t size = 0;
  if (DWORD e = zq::file_size(h.file, &size)) return hr_of(e);
  DWORD err = zq::read_at(h.file, 0, header, sizeof header);
  if (err == ERROR_HANDLE_EOF) return E_INVALIDARG;
  if (err) return hr_of(err);
  if (DWORD m = tbs::check_trend_magic(tbs::kTrendFileRing, bytes::get<uint32_t>(header, tbt::hdr::kMagic)))
    return hr_of(m);
  tbt::Fault f = tbt::validate_header(header, size);
  // The header is checked against the real file size before anything is mapped.
  if (f != tbt::Fault::none) return ring_fault_code(f, header, size);
  const auto rate_us = bytes::get<int32_t>(header, tbt::hdr::kRateUs);
  // The stored rate must be whole milliseconds and equal the requested rate: rate_ms 500 needs
  // rate_us 500000.
  if (rate_us % 1000 != 0 || int64_t(rate_us) != int64_t(rate_ms) * 1000) return hr_of(ERROR_INVALID_DATA);

  HRESULT hr = map_live(h, mapping_name);
  if (hr != S_OK) return hr;
  // The ring module reads the mapped view; faults found at this point are judged against the view
  // and its size.
  f = tbt::Ring::attach(h.view, h.view_size, &h.ring_file);
  if (f != tbt::Fault::none) return ring_fault_code(f, {h.view, size_t(h.view_size)}, h.view_size);
  const tbt::Ring& ring = h.ring_file;
  h.live = true;
  h.ring = true;
  h.capture_offset = 0;
  // Ring geometry comes from the attached ring; a ring file always reads live, with one entry per
  // slot.
  h.capacity = static_cast<uint32_t>(ring.records());
  h.columns = static_cast<uint32_t>(ring.slots());
  h.record_offset = ring.record0_offset();
  h.record_size = ring.record_size();
  h.entries = h.columns;
  h.period_ms = rate_us / 1000;
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::open_stream(TrendHandle& h, const std::u16string& mapping_name) {
  uint8_t magic[sizeof(uint32_t)];
  // Only the magic word is read at first; the size check and the scan of every capture follow.
  DWORD err = zq::read_at(h.file, tbs::TbsHeaderView::kMagic, magic, sizeof magic);
  if (err == ERROR_HANDLE_EOF) return E_INVALIDARG;
  if (err) return hr_of(err);
  if (DWORD m = tbs::check_trend_magic(tbs::kTrendFileStream, bytes::get<uint32_t>(magic, 0))) return hr_of(m);
  uint64_t size = 0;
  if (DWORD e = zq::file_size(h.file, &size)) return hr_of(e);
  if (size < kHeaderSize) return E_INVALIDARG;
  tbs::HandleSource src(h.file);
  if (src.error()) return hr_of(src.error());
  if (DWORD e = tbs::scan_tbs_file(src, &h.layout)) return hr_of(e);
  const tbs::TbsCapture& first = h.layout.captures.front();
  // Only a writable handle whose file holds a single ring-mode capture is mapped live; the capture
  // is then checked again on the mapped header, so its geometry comes from the view.
  if (!h.read_only && first.ring_mode && h.layout.captures.size() == 1) {
    HRESULT hr = map_live(h, mapping_name);
    if (hr != S_OK) return hr;
    tbs::TbsCapture cap;
    if (DWORD e = tbs::check_tbs_capture(tbs::TbsHeaderView(h.view), 0, h.view_size, &cap)) return hr_of(e);
    h.layout.captures.front() = cap;
    h.live = true;
  }
  // Every stream handle starts on its first capture.
  return select_capture(h, 1);
}

HRESULT CZqTrendHDAServerMFC::map_live(TrendHandle& h, const std::u16string& mapping_name) {
  // The writer's named mapping when there is one of this very file (asking
  // for the name again while holding it never creates it, and a name held
  // for another file is refused); otherwise the file without a name.
  HANDLE mapping = nullptr;
  if (HANDLE existing = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mapping_name.c_str())) {
    mapping = CreateFileMappingW(h.file, nullptr, PAGE_READWRITE, 0, 0, mapping_name.c_str());
    CloseHandle(existing);
  }
  if (!mapping) mapping = CreateFileMappingW(h.file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  // No mapping is stored in the handle on failure, so close_handle only has the file left to
  // close.
  if (!mapping) return hr_of(GetLastError());
  h.mapping = mapping;
  // view_size comes from the mapping; every live record access is bounded by it.
  h.view_size = zq::mapping_size(mapping);
  h.view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  // The mapping is already in the handle, so close_handle releases it after a failed view.
  if (!h.view) return hr_of(GetLastError());
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::select_capture(TrendHandle& h, int n) {
  // Capture numbers start at 1.
  if (n < 1 || size_t(n) > h.layout.captures.size()) return E_INVALIDARG;
  const tbs::TbsCapture& cap = h.layout.captures[size_t(n - 1)];
  // Rates under 1 ms or not whole milliseconds cannot give a whole-millisecond record period.
  if (cap.rate_us < 1000 || cap.rate_us % 1000 != 0) return hr_of(ERROR_INVALID_DATA);
  std::vector<uint8_t> copy;
  if (!h.live) {
    // For a handle that is not live, the whole capture header, up to the capture's first record,
    // is copied and checked again against the current file size.
    copy.resize(size_t(cap.record_offset));
    uint64_t size = 0;
    if (DWORD e = zq::file_size(h.file, &size)) return hr_of(e);
    if (DWORD e = zq::read_at(h.file, cap.header_offset, copy.data(), copy.size())) return hr_of(e);
    tbs::TbsCapture again;
    if (DWORD e = tbs::check_tbs_capture(tbs::TbsHeaderView(copy.data()), cap.header_offset, size, &again))
      return hr_of(e);
    h.header_copy = std::move(copy);
  }
  h.capture_no = n;
  h.capture_offset = cap.header_offset;
  h.capacity = cap.capacity;
  h.columns = cap.columns;
  h.record_offset = cap.record_offset;
  h.record_size = cap.record_size;
  // The entry count follows from the record size, not from the column count.
  h.entries = static_cast<uint32_t>(tbs::tbs_record_entries(cap.record_size));
  h.ring = cap.ring_mode;
  // Time between records: a rate of 1000 ms with 5 samples per record gives a period_ms of 5000.
  h.period_ms = double(cap.rate_us / 1000) * samples_per_record(tbs::TbsHeaderView(h.header()));
  return S_OK;
}

// A stream file with one capture may still grow (a block capture being
// written): its header is read again, and checked, before each use.
HRESULT CZqTrendHDAServerMFC::refresh_header(TrendHandle& h) {
  // Only a non-live stream file with one capture can still be growing; every other handle returns
  // at once.
  if (h.live || h.file_type != tbs::kTrendFileStream || h.layout.captures.size() != 1) return S_OK;
  uint8_t header[kHeaderSize];
  uint64_t size = 0;
  if (DWORD e = zq::file_size(h.file, &size)) return hr_of(e);
  if (DWORD e = zq::read_at(h.file, 0, header, sizeof header)) return hr_of(e);
  tbs::TbsCapture cap;
  if (DWORD e = tbs::check_tbs_capture(tbs::TbsHeaderView(header), 0, size, &cap)) return hr_of(e);
  // A writer that changed the column count or record size no longer matches the cached geometry,
  // so the handle refuses to go on.
  if (cap.columns != h.columns || cap.record_size != h.record_size) return hr_of(ERROR_INVALID_DATA);
  // Only the first kHeaderSize bytes are replaced; the rest of the cached capture header is kept.
  std::memcpy(h.header_copy.data(), header, sizeof header);
  h.layout.captures.front() = cap;
  // Capacity and ring mode follow the writer, so more records become readable.
  h.capacity = cap.capacity;
  h.ring = cap.ring_mode;
  return S_OK;
}

// Counters that leave the checked geometry (a writer gone wrong after the
// open) read as an empty ring: the ring module's view checks a ring file's,
// the capture's own capacity a stream file's.
tbt::Counters CZqTrendHDAServerMFC::counters(const TrendHandle& h) const {
  tbt::Counters c;
  if (h.ring_file.attached()) {
    c = h.ring_file.counters();
  } else {
    const tbs::TbsHeaderView hdr(h.header());
    // A stream capture that is not ring-mode always starts at index 0.
    c = tbt::Counters{int32_t(hdr.filled()), h.ring ? hdr.oldest() : 0};
  }
  // Counters that do not fit the capacity read as an empty capture, as does a filled count of zero
  // or less.
  if (c.filled <= 0 || !tbt::counters_fit(c, h.capacity)) return tbt::Counters{0, 0};
  return c;
}

tbt::Counters CZqTrendHDAServerMFC::counters_locked(const TrendHandle& h) const {
  // A non-live handle has no writer to lock out.
  if (!h.live) return counters(h);
  LiveLock lock(h);
  return counters(h);
}

namespace {
int64_t physical(const TrendHandle& h, tbt::Counters c, int64_t age) {
  // Age 0 is the oldest record; in a ring it maps around the capacity, for example oldest 7, age
  // 5, capacity 10 gives index 2. Elsewhere age and index are the same.
  return h.ring ? (int64_t(c.oldest) + age) % int64_t(h.capacity) : age;
}
// Record `index` of a live handle's capture: the ring module's record for a
// ring file, the mapped record for a stream file; an empty record when the
// index lies outside the capture.
tbs::TrendRecordView live_record(const TrendHandle& h, int64_t index) {
  std::span<const uint8_t> bytes;
  if (index >= 0 && index < int64_t(h.capacity)) {
    if (h.ring_file.attached()) {
      bytes = h.ring_file.record_bytes(int32_t(index));
    } else {
      const uint64_t off = h.capture_offset + h.record_offset + uint64_t(index) * h.record_size;
      // A stream record is used only when it lies wholly inside the mapped view.
      if (bytes::fits(h.view_size, off, h.record_size)) bytes = {h.view + off, size_t(h.record_size)};
    }
  }
  // A record too short for its head and entries gives an empty view, not a partial one.
  if (bytes.size() < tbs::TrendRecordView::size_for(h.entries)) return tbs::TrendRecordView(nullptr, 0);
  return tbs::TrendRecordView(bytes.data(), h.entries);
}
}  // namespace

HRESULT CZqTrendHDAServerMFC::record_time(TrendHandle& h, tbt::Counters c, int64_t age, double* t) {
  const int64_t idx = physical(h, c, age);
  // A live handle reads the time from the mapping; the live callers ignore the result code.
  if (h.live) {
    *t = live_record(h, idx).time();
    return S_OK;
  }
  uint8_t head[kRecordHead];
  // Only the record head is read, since it holds the time; a read past the end of the file gives
  // E_FAIL.
  if (DWORD e =
          zq::read_at(h.file, h.capture_offset + h.record_offset + uint64_t(idx) * h.record_size, head, sizeof head))
    return e == ERROR_HANDLE_EOF ? E_FAIL : hr_of(e);
  *t = tbs::TrendRecordView(head, 0).time();
  return S_OK;
}

void CZqTrendHDAServerMFC::reset_place(TrendHandle& h) {
  // Clearing the end limits means no end is set.
  h.end_time = 0;
  h.end_index = -1;
  tbt::Counters c;
  double newest = 0;
  if (h.live) {
    LiveLock lock(h);
    c = counters(h);
    // The newest record's time is read under the same lock as the counters, so both describe the
    // same state.
    if (c.filled) record_time(h, c, c.filled - 1, &newest);
  } else {
    c = counters(h);
    // A head that cannot be read leaves the newest time at 0.
    if (c.filled && record_time(h, c, c.filled - 1, &newest) != S_OK) newest = 0;
  }
  // The cursor rests on the newest record, or on 0 when there is none.
  h.position = c.filled ? c.filled - 1 : 0;
  double capture_end = 0;
  if (h.file_type == tbs::kTrendFileStream) capture_end = tbs::TbsHeaderView(h.header()).capture_end();
  // For a stream file a recorded capture end takes precedence over the newest record's time.
  h.live_time = capture_end != 0 ? capture_end : newest;
}

void CZqTrendHDAServerMFC::select_all(TrendHandle& h) {
  h.selection.clear();
  // Only columns that also have an entry in each record are offered; names that are empty or start
  // with a space are skipped, and scope 0 is used.
  for (uint32_t c = 0; c < h.columns && c < h.entries; ++c) {
    std::u16string name = item_text(h, c, false);
    if (name.empty() || name[0] == u' ') continue;
    h.selection.push_back(SelectedItem{int32_t(c), 0, std::move(name)});
  }
}

// ---------------------------------------------------------------------------
// Positioning.
HRESULT CZqTrendHDAServerMFC::set_file_position(LONG handle, double start, double end) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  // An empty range (start equal to end) is allowed; only a reversed one is refused.
  if (start > end) return E_INVALIDARG;
  // Any non-zero result, a success code included, is returned as it is.
  if (HRESULT hr = refresh_header(*h)) return hr;
  h->end_index = -1;
  const double p = h->period_ms;
  // A live ring moves under the reader, so only times are stored; read_live turns them into
  // records at each pass.
  if (h->live) {
    double oldest = 0, newest = 0;
    {
      LiveLock lock(*h);
      tbt::Counters c = counters(*h);
      if (c.filled == 0) return hr_of(ERROR_NO_MATCH);
      record_time(*h, c, 0, &oldest);
      record_time(*h, c, c.filled - 1, &newest);
    }
    // The range must overlap the records held between oldest and newest.
    if (end < oldest || start > newest) return hr_of(ERROR_NO_MATCH);
    // At or before the oldest record: the next read starts at whatever is
    // the oldest then.
    h->live_time = oldest >= start ? 0 : start;
    h->end_time = end;
    return S_OK;
  }
  tbt::Counters c = counters(*h);
  if (c.filled == 0) return hr_of(ERROR_NO_MATCH);
  double first = 0, last = 0;
  if (HRESULT hr = record_time(*h, c, 0, &first)) return hr;
  if (HRESULT hr = record_time(*h, c, c.filled - 1, &last)) return hr;
  if (end < first || start > last) return hr_of(ERROR_NO_MATCH);
  // First record at or after the start, found on the grid and made exact
  // by the record times.
  int64_t pos = start <= first ? 0 : std::clamp<int64_t>(int64_t(std::ceil((start - first) / p - 1e-9)), 0, c.filled);
  double t = 0;
  // Each correction is bounded to 64 steps, so widely uneven record times can leave the estimate
  // unfinished.
  for (int i = 0; i < 64 && pos > 0 && record_time(*h, c, pos - 1, &t) == S_OK && t >= start; ++i) --pos;
  for (int i = 0; i < 64 && pos < c.filled && record_time(*h, c, pos, &t) == S_OK && t < start; ++i) ++pos;
  h->position = pos;
  h->end_time = end;
  // When end is at or after the last record, only end_time limits the reads.
  if (end < last) {
    // Age of the first record past the end (the end inside the first
    // period still returns the first record).
    int64_t e = std::clamp<int64_t>(int64_t(std::floor((end - first) / p + 1e-9)) + 1, 1, c.filled);
    for (int i = 0; i < 64 && e > 1 && record_time(*h, c, e - 1, &t) == S_OK && t > end; ++i) --e;
    for (int i = 0; i < 64 && e < c.filled && record_time(*h, c, e, &t) == S_OK && t <= end; ++i) ++e;
    h->end_index = e;
  }
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::beginning_of_file(LONG handle, LONG offset_ms) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  if (HRESULT hr = refresh_header(*h)) return hr;
  // Moving to the start clears any end limit.
  h->end_index = -1;
  h->end_time = 0;
  if (h->live) {
    LiveLock lock(*h);
    tbt::Counters c = counters(*h);
    // Offset in records, clamped to those filled: 2500 ms over a 1000 ms period gives 2.
    const int64_t k = std::clamp<int64_t>(trunc_div(offset_ms, h->period_ms), 0, c.filled);
    double oldest = 0;
    if (c.filled) record_time(*h, c, 0, &oldest);
    // A live_time of 0 means the next read starts at whatever is oldest then.
    h->live_time = (c.filled == 0 || k == 0) ? 0 : oldest + double(k) * h->period_ms;
    return S_OK;
  }
  tbt::Counters c = counters(*h);
  const int64_t k = std::clamp<int64_t>(trunc_div(offset_ms, h->period_ms), 0, c.filled);
  // An empty capture gives position -1, which read_file refuses with E_FAIL.
  h->position = c.filled ? k : -1;
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::end_of_file(LONG handle, LONG offset_ms) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  if (HRESULT hr = refresh_header(*h)) return hr;
  h->end_index = -1;
  h->end_time = 0;
  int64_t k = trunc_div(offset_ms, h->period_ms);
  // Positive offsets count as 0; only offsets back from the end take effect.
  if (k > 0) k = 0;
  if (h->live) {
    LiveLock lock(*h);
    tbt::Counters c = counters(*h);
    if (c.filled == 0) {
      h->live_time = 0;
      return S_OK;
    }
    // Live: offset 0 means the newest record, and the offset can reach back no further than the
    // oldest.
    k = std::max<int64_t>(k, 1 - int64_t(c.filled));
    double newest = 0;
    record_time(*h, c, c.filled - 1, &newest);
    h->live_time = newest + double(k) * h->period_ms;
    return S_OK;
  }
  tbt::Counters c = counters(*h);
  if (c.filled == 0) {
    h->position = -1;
    return S_OK;
  }
  k = std::max<int64_t>(k, -int64_t(c.filled));
  // In a file, offset 0 puts the cursor just past the newest record, so a read succeeds only once
  // more records have been added; -2 periods gives the second newest.
  h->position = c.filled + k;
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::move_file_position(LONG handle, LONG offset_ms) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  if (HRESULT hr = refresh_header(*h)) return hr;
  // The end limits are cleared even when the offset rounds to no move.
  h->end_index = -1;
  h->end_time = 0;
  const int64_t k = trunc_div(offset_ms, h->period_ms);
  if (k == 0) return S_OK;
  if (h->live) {
    LiveLock lock(*h);
    tbt::Counters c = counters(*h);
    if (c.filled == 0) return S_OK;
    double oldest = 0;
    record_time(*h, c, 0, &oldest);
    // The live cursor has no index, so one is derived from live_time relative to the oldest record
    // and rounded to the nearest period; 0 means the oldest.
    const int64_t cur = h->live_time == 0 ? 0 : int64_t(std::llround((h->live_time - oldest) / h->period_ms));
    const int64_t pos = std::clamp<int64_t>(cur + k, 0, c.filled - 1);
    // Clamped to the records filled; moving back onto the oldest stores 0, meaning the oldest at
    // read time.
    h->live_time = pos == 0 ? 0 : oldest + double(pos) * h->period_ms;
    return S_OK;
  }
  tbt::Counters c = counters(*h);
  if (c.filled == 0) {
    h->position = -1;
    return S_OK;
  }
  // An unset position (-1) counts as 0 before the move.
  h->position = std::clamp<int64_t>(std::max<int64_t>(h->position, 0) + k, 0, c.filled - 1);
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::no_end_limit(LONG handle) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  h->end_time = 0;
  h->end_index = -1;
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::set_capture_no(LONG handle, int n) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  // Only stream files have more than one capture.
  if (h->file_type != tbs::kTrendFileStream) return E_INVALIDARG;
  if (n < 1 || size_t(n) > h->layout.captures.size()) return E_INVALIDARG;
  if (HRESULT hr = select_capture(*h, n)) return hr;
  // The new capture gets a fresh cursor and a full selection.
  reset_place(*h);
  select_all(*h);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Selection.
HRESULT CZqTrendHDAServerMFC::set_read_items(LONG handle, const CBstr& list, int all_same_scope, BSTR scopes,
                                             bool by_alias) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  std::vector<std::u16string> pieces;
  const std::u16string_view text = list.View();
  const std::u16string_view sep = separator_.View();
  size_t at = 0;
  while (at < text.size()) {
    // An empty separator leaves the whole list as one piece.
    size_t next = sep.empty() ? std::u16string_view::npos : text.find(sep, at);
    // Splitting ends when no separator remains, so "a,b," gives two pieces, but "a,,b" gives an
    // empty piece, which matches no column.
    if (next == std::u16string_view::npos) {
      pieces.emplace_back(text.substr(at));
      break;
    }
    pieces.emplace_back(text.substr(at, next - at));
    at = next + sep.size();
  }
  // An empty list gives no pieces and is refused.
  if (pieces.empty()) return E_INVALIDARG;

  // One i32 scope per item; items past the end of the array read 0.
  const std::span<const uint8_t> scope_array(reinterpret_cast<const uint8_t*>(scopes),
                                             scopes ? SysStringByteLen(scopes) : 0);
  std::vector<SelectedItem> sel;
  for (size_t k = 0; k < pieces.size(); ++k) {
    int32_t scope = all_same_scope;
    // With all_same_scope -1 each item reads its own scope from the scope array; any other value
    // applies to every item.
    if (all_same_scope == -1) scope = bytes::get<int32_t>(scope_array, sizeof(int32_t) * k);
    int32_t found = -1;
    if (!pieces[k].empty()) {
      // The first column whose name (or alias, when matching by alias) equals the piece exactly,
      // case included, is chosen; one column may be selected more than once.
      for (uint32_t c = 0; c < h->columns && c < h->entries && found < 0; ++c) {
        const std::u16string slot = item_text(*h, c, by_alias);
        if (slot == pieces[k]) found = int32_t(c);
      }
    }
    if (found < 0) {
      // One unknown item clears the whole selection, so no earlier selection survives a failed
      // call.
      h->selection.clear();
      return E_INVALIDARG;
    }
    // The stored name is always the column's name, even when the item was matched by its alias.
    std::u16string name = by_alias ? item_text(*h, uint32_t(found), false) : pieces[k];
    sel.push_back(SelectedItem{found, scope, std::move(name)});
  }
  h->selection = std::move(sel);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Reading.
void CZqTrendHDAServerMFC::append_data_set(const TrendHandle& h, tbs::TrendRecordView record,
                                           std::vector<uint8_t>& out) const {
  const size_t at = out.size();
  const auto n = uint32_t(h.selection.size());
  // The set is resized with zero bytes; a selected column the record has no entry for stays zero.
  out.resize(at + tbs::TrendRecordView::size_for(n));
  const tbs::TrendRecordRef set(out.data() + at, n);
  set.set_missing(record.missing());
  set.set_time(record.time());
  for (uint32_t k = 0; k < n; ++k) {
    if (const auto e = record.entry(uint32_t(h.selection[k].column)))
      set.entry(k)->set(e->type(), e->status(), e->raw());
  }
}

HRESULT CZqTrendHDAServerMFC::read_data_sets(LONG handle, int count, ReadResult* out) {
  *out = ReadResult{};
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  HRESULT hr = h->live ? read_live(*h, count, out) : read_file(*h, count, out);
  if (hr != S_OK) {
    *out = ReadResult{};
    return hr;
  }
  // Items is set only on success; it equals the size of the selection.
  out->items = int(h->selection.size());
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::read_live(TrendHandle& h, int count, ReadResult* out) {
  // One pass over the mapped ring. Without the spin word held throughout,
  // the records copied are checked afterwards: a writer that overwrote the
  // first of them while they were copied (it overwrites oldest first) makes
  // the pass count as torn, and it is done again with the word held.
  const int64_t threshold = overrun_guard_threshold(h.capacity);
  auto pass = [&](bool hold, bool* torn, bool* overrun, double* resume) -> void {
    *torn = *overrun = false;
    out->data.clear();
    out->records = 0;
    out->more = false;
    LiveLock lock(h, false);
    std::optional<PriorityRaise> priority;
    // The counters are first read under a short lock only, for the choice below.
    tbt::Counters c = counters_locked(h);
    if (c.filled == 0) return;
    // A held pass takes the word and raises the thread priority for its whole length, then reads
    // the counters again, since they may have moved in between.
    if (hold || c.filled > threshold) {
      hold = true;
      lock.take();
      priority.emplace();
      c = counters(h);
      if (c.filled == 0) return;
    }
    double oldest = 0;
    record_time(h, c, 0, &oldest);
    int64_t off = 0;
    if (h.live_time != 0) {
      // The next record at or after the live time (0.5 ms of slack), never
      // past the records filled.
      off = int64_t(std::ceil((h.live_time - oldest - 0.5) / h.period_ms));
      // A negative offset means the records wanted have already been overwritten.
      if (off < 0) {
        if (h.control_system.Length()) {
          // Resume at the first record outside the writer's reach.
          const int64_t m = c.filled > threshold ? c.filled - threshold : 0;
          record_time(h, c, m, resume);
          *overrun = true;
          return;
        }
        // Without a control system to log to, the read simply goes on from the oldest record.
        off = 0;
      }
      if (off > c.filled) off = c.filled;
    }
    const int64_t avail = c.filled - off;
    // A negative count reads all available records, 0 reads one.
    const int64_t n_max = count < 0 ? avail : std::min<int64_t>(count == 0 ? 1 : count, avail);
    out->data.reserve(size_t(n_max) * tbs::TrendRecordView::size_for(h.selection.size()));
    double first = 0, last = 0;
    int64_t age = off;
    bool stopped = false;
    for (; age < off + n_max; ++age) {
      const tbs::TrendRecordView r = live_record(h, physical(h, c, age));
      const double t = r.time();
      // A record past end_time ends the pass; it is not returned.
      if (h.end_time != 0 && t > h.end_time) {
        stopped = true;
        break;
      }
      append_data_set(h, r, out->data);
      if (out->records++ == 0) first = t;
      last = t;
    }
    // A pass without the word compares the first record's time again under the lock; a change
    // means the writer reached it during the copy.
    if (out->records > 0 && !hold) {
      LiveLock check(h);
      const double now = live_record(h, physical(h, c, off)).time();
      if (now != first) {
        *torn = true;
        return;
      }
    }
    if (out->records > 0) {
      out->first_time = first;
      // The cursor moves one period past the last record returned, so the next read begins at the
      // record after it.
      h.live_time = last + h.period_ms;
    }
    // More is reported only when a following record exists and lies within end_time.
    if (!stopped && age < c.filled) {
      const double next = live_record(h, physical(h, c, age)).time();
      out->more = h.end_time == 0 || next <= h.end_time;
    }
  };
  bool torn = false, overrun = false;
  double resume = 0;
  pass(false, &torn, &overrun, &resume);
  // The second pass holds the word, so it does not come back torn.
  if (torn) pass(true, &torn, &overrun, &resume);
  // An overrun discards anything copied, moves the cursor to the resume point and is logged before
  // its error is returned.
  if (overrun) {
    out->data.clear();
    out->records = 0;
    out->more = false;
    h.live_time = resume;
    log_overrun(h);
    return ZQ_E_BUFFEROVERRUN;
  }
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::read_file(TrendHandle& h, int count, ReadResult* out) {
  if (HRESULT hr = refresh_header(h)) return hr;
  const tbt::Counters c = counters(h);
  // An empty capture or an unset cursor gives E_FAIL.
  if (c.filled == 0 || h.position < 0) return E_FAIL;
  int64_t want = count;
  // Count -1 asks for one second of records: a period of 250 ms gives 4, and periods over a second
  // give 1.
  if (count < 0) want = std::max<int64_t>(1, int64_t(1000.0 / h.period_ms));
  if (count == 0) want = 1;
  int64_t limit = c.filled;
  // A known end index lowers the limit below the records filled.
  if (h.end_index >= 0 && h.end_index < limit) limit = h.end_index;
  if (h.position >= limit) return E_FAIL;
  const int64_t n_max = std::min<int64_t>(want, limit - h.position);
  out->data.reserve(size_t(n_max) * tbs::TrendRecordView::size_for(h.selection.size()));

  std::vector<uint8_t> buf;
  int64_t age = h.position;
  bool stop = false;
  while (!stop && age < h.position + n_max) {
    // A run of records that lie one after the other in the file.
    const int64_t idx = physical(h, c, age);
    int64_t run = h.position + n_max - age;
    // A ring run stops at the end of the capacity, where the next record wraps to index 0.
    if (h.ring) run = std::min<int64_t>(run, int64_t(h.capacity) - idx);
    // A run holds at most kMaxReadChunk bytes of records, and at least one record: with 100-byte
    // records, up to 10485 per read.
    run = std::max<int64_t>(1, std::min<int64_t>(run, int64_t(kMaxReadChunk / h.record_size)));
    buf.resize(size_t(run * int64_t(h.record_size)));
    DWORD e =
        zq::read_at(h.file, h.capture_offset + h.record_offset + uint64_t(idx) * h.record_size, buf.data(), buf.size());
    if (e) return e == ERROR_HANDLE_EOF ? E_FAIL : hr_of(e);
    for (int64_t i = 0; i < run; ++i, ++age) {
      const tbs::TrendRecordView r(buf.data() + size_t(i) * h.record_size, h.entries);
      const double t = r.time();
      if (h.end_time != 0 && t > h.end_time) {
        // The first record past end_time becomes the end index, so later reads stop there without
        // reading it.
        h.end_index = age;
        stop = true;
        break;
      }
      append_data_set(h, r, out->data);
      if (out->records++ == 0) {
        out->first_time = t;
        // A read of "one second" that does not begin a second returns one record.
        if (count == -1 && std::fmod(t, 1000.0) >= h.period_ms) {
          ++age;
          stop = true;
          break;
        }
      }
    }
  }
  if (out->records == 0) return E_FAIL;
  // The cursor moves past the last record consumed.
  h.position = age;
  if (h.end_index >= 0 && h.end_index < limit) limit = h.end_index;
  out->more = h.position < limit;
  return S_OK;
}

void CZqTrendHDAServerMFC::log_overrun(TrendHandle& h) {
  CBstr text;
  UINT id = 0;
  LoadErrorMessage(ZQ_E_BUFFEROVERRUN, text, id, lcid_);
  CBstr folder(h.folder.c_str());
  // Logged with severity 1 and the handle's folder as the path.
  log_through_control_system(h.control_system, 1, ZQ_E_BUFFEROVERRUN, int(id), folder, text);
}

void CZqTrendHDAServerMFC::report_disk_full(const CBstr& control_system, DWORD error) {
  // Reported only once until the next successful open clears the flag.
  if (error != ERROR_DISK_FULL || disk_full_reported_) return;
  disk_full_reported_ = true;
  CBstr text(load_text(ZQ_IDS_DISK_FULL, u"Your Hard Drive is about full (less than 100MB remaining).").c_str());
  // Logged with severity 2 and an empty path.
  log_through_control_system(control_system, 2, ZQ_E_DISKALMOSTFULL, ZQ_IDS_DISK_FULL, CBstr(u""), text);
}

// ---------------------------------------------------------------------------
// Arrays for trend displays.
namespace {
void value_variant(tbs::TrendTagValueView entry, int32_t scope, VARIANT* v) {
  VariantInit(v);
  // A non-zero scope returns the entry's status instead of its value.
  if (scope != 0) {
    v->vt = VT_I4;
    v->lVal = entry.status();
  } else if (entry.type() == tbs::kTagTypeFloat) {
    v->vt = VT_R4;
    // Float entries are rebuilt from their raw bits; every other type is taken as a 32-bit
    // integer.
    v->fltVal = std::bit_cast<float>(entry.raw());
  } else {
    v->vt = VT_I4;
    v->lVal = std::bit_cast<int32_t>(entry.raw());
  }
}
}  // namespace

HRESULT CZqTrendHDAServerMFC::read_curvex(LONG handle, int* count, VARIANT* out, DATE* start, DWORD* start_ms,
                                          int* items, LONG* more) {
  VariantInit(out);
  // Reads one record, unless the caller asks for one second of records with -1.
  const int req = *count == -1 ? -1 : 1;
  ReadResult r;
  HRESULT hr = read_data_sets(handle, req, &r);
  *count = r.records;
  *items = r.items;
  *more = r.more ? 1 : 0;
  if (hr != S_OK) return hr;
  TrendHandle* h = find(handle);
  if (r.records > 0) {
    uint32_t ms = 0;
    // The first record's time is given as a local DATE plus milliseconds.
    if (local_date_from_ms(r.first_time, start, &ms)) *start_ms = ms;
  }
  SAFEARRAY* sa = nullptr;
  // One record gives a one-dimensional array of item values; several give a records by items
  // array.
  if (r.records == 1) {
    sa = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(r.items));
    if (!sa) return E_OUTOFMEMORY;
    for (LONG i = 0; i < r.items; ++i) {
      VARIANT v;
      value_variant(*data_set(r, 0).entry(uint32_t(i)), h->selection[size_t(i)].scope, &v);
      SafeArrayPutElement(sa, &i, &v);
    }
  } else {
    SAFEARRAYBOUND b[2] = {{ULONG(r.records), 0}, {ULONG(r.items), 0}};
    sa = SafeArrayCreate(VT_VARIANT, 2, b);
    if (!sa) return S_OK;  // nothing read: no array
    for (LONG rec = 0; rec < r.records; ++rec) {
      for (LONG i = 0; i < r.items; ++i) {
        VARIANT v;
        value_variant(*data_set(r, rec).entry(uint32_t(i)), h->selection[size_t(i)].scope, &v);
        LONG idx[2] = {rec, i};
        SafeArrayPutElement(sa, idx, &v);
      }
    }
    *start_ms = DWORD(h->period_ms);
  }
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = sa;
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::read_historical_curvex(LONG handle, int* count, VARIANT* out, int* items, LONG* more) {
  VariantInit(out);
  ReadResult r;
  HRESULT hr = read_data_sets(handle, *count, &r);
  *count = r.records;
  *items = r.items;
  *more = r.more ? 1 : 0;
  if (hr != S_OK) return hr;
  TrendHandle* h = find(handle);
  // Records up to the first that goes back in time.
  int records = 0;
  for (double prev = -INFINITY; records < r.records; ++records) {
    const double t = data_set(r, records).time();
    if (t < prev) break;
    prev = t;
  }
  *count = records;
  const ULONG rows = ULONG(records) * ULONG(r.items);
  if (rows == 0) return S_OK;
  // One row per record and item, with four columns: name, date, milliseconds and value.
  SAFEARRAYBOUND b[2] = {{rows, 0}, {4, 0}};
  SAFEARRAY* sa = SafeArrayCreate(VT_VARIANT, 2, b);
  if (!sa) return E_OUTOFMEMORY;
  LONG row = 0;
  for (int rec = 0; rec < records; ++rec) {
    const tbs::TrendRecordView set = data_set(r, rec);
    DATE date = 0;
    uint32_t ms = 0;
    local_date_from_ms(set.time(), &date, &ms);
    for (int i = 0; i < r.items; ++i, ++row) {
      std::u16string name = h->selection[size_t(i)].name;
      if (h->product_way == 1 && name.find(u"Program:") != std::u16string::npos)
        name.erase(0, std::min<size_t>(8, name.size()));
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocStringLen(name.data(), UINT(name.size()));
      LONG idx[2] = {row, 0};
      SafeArrayPutElement(sa, idx, &v);
      // The array keeps its own copy of the string, so the variant is cleared before it is used
      // for the date.
      VariantClear(&v);
      v.vt = VT_DATE;
      v.date = date;
      idx[1] = 1;
      SafeArrayPutElement(sa, idx, &v);
      v.vt = VT_I2;
      v.iVal = SHORT(ms);
      idx[1] = 2;
      SafeArrayPutElement(sa, idx, &v);
      value_variant(*set.entry(uint32_t(i)), h->selection[size_t(i)].scope, &v);
      idx[1] = 3;
      SafeArrayPutElement(sa, idx, &v);
    }
  }
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = sa;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Lists, header, folder, size, help.
HRESULT CZqTrendHDAServerMFC::item_name_list(LONG handle, bool aliases, CBstr& out, int* count) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  std::u16string list;
  // Every listed name is followed by the separator, the last one included.
  for (uint32_t c = 0; c < h->columns; ++c) {
    std::u16string s = item_text(*h, c, aliases);
    if (s.empty() || s[0] == u' ') continue;
    list += s;
    list += separator_.View();
  }
  out = CBstr::FromChars(list.data(), list.size());
  *count = int(h->columns);
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::item_type_list(LONG handle, CBstr& out) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  // The cursor is moved to the start to read one record, so the handle's position changes.
  if (HRESULT hr = beginning_of_file(handle, 0)) return hr;
  ReadResult r;
  if (read_data_sets(handle, 1, &r) != S_OK || r.records < 1) return E_INVALIDARG;
  // One i32 type per item.
  std::vector<uint8_t> types(size_t(r.items) * sizeof(int32_t));
  for (int i = 0; i < r.items; ++i)
    bytes::store<int32_t>(types, sizeof(int32_t) * size_t(i), data_set(r, 0).entry(uint32_t(i))->type());
  out = CBstr::FromBytes(types.data(), types.size());
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::file_header(LONG handle, CBstr& out) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  if (HRESULT hr = refresh_header(*h)) return hr;
  // The header bytes are returned as kHeaderSize / 2 UTF-16 units, without any conversion.
  std::vector<char16_t> units(kHeaderSize / 2);
  std::memcpy(units.data(), h->header(), kHeaderSize);
  out = CBstr::FromChars(units.data(), units.size());
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::folder_of(LONG handle, CBstr& out) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  out = h->folder.c_str();
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::file_size_mb(LONG handle, float* out) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  uint64_t size = 0;
  if (DWORD e = zq::file_size(h->file, &size)) return hr_of(e);
  *out = float(double(size) / 1024.0 / 1024.0);
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::use_product_way(LONG handle, int way) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  h->product_way = way;
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::help_file(CBstr& out, int* help_id) {
  *help_id = kHelpContextTrendErrorLog;
  SetThreadLanguage(lcid_);
  const std::u16string key = load_text(ZQ_IDS_REGISTRY_KEY, u"Software\\Kemberlin Software\\Duvor Aravor");
  const std::u16string value = load_text(ZQ_IDS_HELP_PATH_VALUE, u"Help Path");
  const std::u16string def =
      load_text(ZQ_IDS_HELP_PATH_DEFAULT, u"C:\\Program Files\\Kemberlin Software\\Duvor Aravor\\Help");
  char16_t buffer[260] = {};
  // The default help path fills at most 259 characters, so the buffer always keeps a terminator;
  // its byte size given below includes that terminator.
  const size_t n = std::min<size_t>(def.size(), 259);
  std::memcpy(buffer, def.data(), n * 2);
  ReadRegistryValueWithDefault(HKEY_LOCAL_MACHINE, key.c_str(), value.c_str(), REG_SZ, sizeof buffer,
                               DWORD((n + 1) * 2), buffer);
  buffer[259] = 0;
  const std::u16string file_fmt = load_text(ZQ_IDS_HELP_FILE, u"\\DuvorAravor.chm");
  // The help file name is formatted with the language code of the server's locale.
  const FmtArg args[] = {FmtArg(GetHelpLanguageCode(lcid_))};
  std::u16string file = format_message(file_fmt, std::span<const FmtArg>(args, 1));
  std::u16string full = std::u16string(buffer) + file;
  out = full.c_str();
  return S_OK;
}

}  // namespace zq::history
