// The history server, opening and closing: the server's state and
// settings, trend handles (open, close, the table of ids), the checks of a
// ring file's or stream file's header before a handle is made, the selected
// capture of a stream file, and what a handle tells about its file (header,
// folder, size).
#include <atomic>
#include <cstring>

#include "formats/file_names.h"
#include "formats/tbs_names.h"
#include "formats/tbt_format.h"
#include "history/hda_engine.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/classes.h"
#include "platform/com/comobj.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/formatmsg.h"
#include "platform/text/locale.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace zq::history {

namespace {

// Both open_ring and refresh_header read exactly this many bytes from offset 0, and file_header
// copies it out as kHeaderSize / 2 UTF-16 units.
constexpr size_t kHeaderSize = tbs::kTbsHeaderSize;  // the same for ring and stream files

// One counter for every server object in the module; it starts at 0x10000, so smaller ids are
// never handed out. Relaxed order is enough because only each fetch_add's own value matters.
std::atomic<int32_t> g_next_id{0x10000};

// An empty or missing resource string gives the fallback, so the registry key and value names used
// below are never empty.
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
    case tbt::Fault::size_mismatch:
    case tbt::Fault::bad_geometry: {
      const auto records = bytes::get<int32_t>(header, tbt::hdr::kRecords);
      const auto slots = bytes::get<int32_t>(header, tbt::hdr::kSlots);
      // Geometry fields are read signed, so zero or negative counts skip the size test and give
      // ERROR_INVALID_DATA.
      if (records > 0 && slots > 0 && tbt::file_size(slots, records) > real_size) return hr_of(ERROR_HANDLE_EOF);
      return hr_of(ERROR_INVALID_DATA);
    }
    default: return hr_of(ERROR_INVALID_DATA);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
int32_t next_handle_id() {
  // When the counter has run past INT32_MAX, fetch_add on the atomic wraps it to a negative value.
  // Any id of 0 or below restarts the sequence at 0x10000, and the loop tries again.
  for (;;) {
    int32_t id = g_next_id.fetch_add(1, std::memory_order_relaxed);
    if (id > 0) return id;
    g_next_id.store(0x10000);
  }
}

// How many records one stream record folds. A raw copy gives 1. A millisecond interval is divided
// by the record period: an interval of 5000 with rate_us 1000000 (period 1000) gives 5. Any other
// unit takes the interval as a count. The result is clamped to [1, INT32_MAX].
int32_t samples_per_record(tbs::TbsHeaderView header) {
  auto op = header.operation();
  if ((op.outputs() & tbs::kOutputMask) == tbs::kOutputRaw) return 1;  // a raw copy is never folded
  int64_t n = op.interval();
  if (op.interval_unit() == tbs::TbdsOperationView::kIntervalMilliseconds) {
    // Integer division: a rate of 1500 µs gives a period of 1 ms, and a rate under 1000 µs gives
    // 0, which yields 1.
    const uint32_t period = header.rate_us() / 1000;
    n = period ? n / period : 1;
  }
  if (n > INT32_MAX) n = INT32_MAX;
  return n < 1 ? 1 : static_cast<int32_t>(n);
}

// The control system is found through a server object created here and released on return, and the
// call is forwarded to its ErrorLogging. An empty name is refused before anything is created.
HRESULT log_through_control_system(const CBstr& control_system, USHORT severity, HRESULT code, int message_id,
                                   const CBstr& path, const CBstr& text) {
  if (control_system.Length() == 0) return E_INVALIDARG;
  ComPtr<IZqDuvorAravor> server;
  HRESULT hr = CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, 0x17, IID_IZqDuvorAravor, server.put_void());
  // Only S_OK goes on. A success code other than S_OK is returned as E_FAIL, so callers never take
  // it for success.
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  ComPtr<IZqTrendControlSystem> cs;
  // Lookup is by the name with the marker appended, not by the bare name the caller gives.
  CBstr marked = AppendNameMarker(control_system);
  hr = server->GetControlSystemByName(marked, cs.put());
  if (FAILED(hr)) return hr;
  if (!cs) return E_FAIL;
  return cs->ErrorLogging(severity, code, message_id, path, text, -1, 0);
}

// ---------------------------------------------------------------------------
CZqTrendHDAServerMFC::CZqTrendHDAServerMFC() : separator_(u",") {
  // Sets the thread language before the resource strings below are loaded.
  lcid_ = GetUserDefaultLCID();
  SetThreadLanguage(lcid_);
  const std::u16string key = load_text(ZQ_IDS_REGISTRY_KEY, u"Software\\Kemberlin Software\\Duvor Aravor");
  const std::u16string value = load_text(334, u"Path");
  static constexpr char16_t kDefault[] = u"C:\\ZqTrendData";
  char16_t buffer[100] = {};
  // The default is written into the buffer first, so it is what remains when the registry read
  // leaves the buffer unchanged.
  std::memcpy(buffer, kDefault, sizeof kDefault);
  ReadRegistryValueWithDefault(HKEY_LOCAL_MACHINE, key.c_str(), value.c_str(), REG_SZ, sizeof buffer, sizeof kDefault,
                               buffer);
  // Terminated at the last unit whatever the registry call left, so the copy into folder_ stops
  // inside the buffer.
  buffer[99] = 0;
  folder_ = buffer;
  if (folder_.empty()) folder_ = kDefault;
  // The result is not checked; a folder that cannot be created shows up later as a failing
  // CreateFileW.
  CreateFolderPath(folder_.c_str());
}

// Closes every trend handle and error log still open.
CZqTrendHDAServerMFC::~CZqTrendHDAServerMFC() { shutdown(); }

// An empty separator is replaced with "?" rather than kept empty.
void CZqTrendHDAServerMFC::set_separator(const CBstr& s) { separator_ = s.Length() == 0 ? CBstr(u"?") : s; }

// Only emptiness is refused. Handles already open keep the folder they resolved at open time.
HRESULT CZqTrendHDAServerMFC::set_folder(const std::u16string& f) {
  if (f.empty()) return E_INVALIDARG;
  folder_ = f;
  return S_OK;
}

// The pointer stays valid until close_trend_file or shutdown erases the id.
TrendHandle* CZqTrendHDAServerMFC::find(LONG handle) {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second.get();
}

// Afterwards every earlier id is unknown (E_INVALIDARG); a second call finds empty tables and does
// nothing.
void CZqTrendHDAServerMFC::shutdown() {
  for (auto& [id, h] : handles_) close_handle(*h);
  handles_.clear();
  for (auto& [id, l] : logs_)
    if (l->file != INVALID_HANDLE_VALUE) CloseHandle(l->file);
  logs_.clear();
}

// The ring is detached first because it refers into the view. The view is unmapped before the
// mapping and file handles close. Each released field is reset, so a partly opened handle or a
// second call is handled. Layout and place fields are left as they were.
void CZqTrendHDAServerMFC::close_handle(TrendHandle& h) {
  h.ring_file = tbt::Ring();
  if (h.view) UnmapViewOfFile(h.view);
  h.view = nullptr;
  if (h.mapping) CloseHandle(h.mapping);
  h.mapping = nullptr;
  if (h.file != INVALID_HANDLE_VALUE) CloseHandle(h.file);
  h.file = INVALID_HANDLE_VALUE;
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
  // A ring file's name is built from the control system name and the rate, so that name must be
  // usable as part of a file name. A stream file's path is tbds_name itself.
  if (file_type != tbs::kTrendFileRing && file_type != tbs::kTrendFileStream) return E_INVALIDARG;
  if (file_type == tbs::kTrendFileRing && !zq::is_file_name_part(control_system.View())) return E_INVALIDARG;
  if (file_type == tbs::kTrendFileStream && tbds_name.Length() == 0) return E_INVALIDARG;

  auto h = std::make_unique<TrendHandle>();
  h->control_system = control_system;
  // An empty data_path takes the server's folder as it is at this call. For a stream file the
  // folder is kept only for folder_of and does not enter the path.
  h->folder = data_path.Length() ? std::u16string(data_path.View()) : folder_;
  h->file_type = file_type;
  h->read_only = (mode & kModeReadOnly) != 0;
  CreateFolderPath(h->folder.c_str());

  std::u16string mapping_name;
  if (file_type == tbs::kTrendFileRing) {
    const std::u16string rate = utf8_to_utf16(std::to_string(rate_ms));
    // For control system CS1 at 500 ms: <folder>\CS1%500.TBT, with mapping name CS1%500.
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
  // kModeDenyWrite leaves out FILE_SHARE_WRITE. If another process already has the file open for
  // writing, CreateFileW then fails with a sharing violation.
  const DWORD share = FILE_SHARE_READ | ((mode & kModeDenyWrite) ? 0 : FILE_SHARE_WRITE);
  h->file = CreateFileW(h->path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h->file == INVALID_HANDLE_VALUE) return hr_of(GetLastError());

  HRESULT hr = file_type == tbs::kTrendFileRing ? open_ring(*h, mapping_name, rate_ms) : open_stream(*h, mapping_name);
  // hr_of gives Win32 codes as positive values, so positive results are failures too. A full disk
  // is logged through the control system, at most once until an open succeeds.
  if (FAILED(hr) || hr > 0) {
    close_handle(*h);
    if (hr == hr_of(ERROR_DISK_FULL)) report_disk_full(control_system, ERROR_DISK_FULL);
    return hr;
  }
  disk_full_reported_ = false;
  // Any non-zero result of reset_place abandons the handle, including success codes other than
  // S_OK.
  if (HRESULT busy = reset_place(*h)) {
    close_handle(*h);
    return busy;
  }
  select_all(*h);
  // The id is taken only once the handle is complete, so a failed open uses no id and leaves no
  // table entry.
  h->id = next_handle_id();
  *handle = h->id;
  handles_.emplace(h->id, std::move(h));
  return S_OK;
}

// The header is checked with a positioned read before anything is mapped. A file shorter than a
// header is E_INVALIDARG. The file's rate must be whole milliseconds and equal rate_ms: rate_ms
// 500 needs rate_us 500000, and 500500 is refused.
HRESULT CZqTrendHDAServerMFC::open_ring(TrendHandle& h, const std::u16string& mapping_name, int rate_ms) {
  uint8_t header[kHeaderSize];
  uint64_t size = 0;
  if (DWORD e = zq::file_size(h.file, &size)) return hr_of(e);
  DWORD err = zq::read_at(h.file, 0, header, sizeof header);
  if (err == ERROR_HANDLE_EOF) return E_INVALIDARG;
  if (err) return hr_of(err);
  if (DWORD m = tbs::check_trend_magic(tbs::kTrendFileRing, bytes::get<uint32_t>(header, tbt::hdr::kMagic)))
    return hr_of(m);
  tbt::Fault f = tbt::validate_header(header, size);
  if (f != tbt::Fault::none) return ring_fault_code(f, header, size);
  const auto rate_us = bytes::get<int32_t>(header, tbt::hdr::kRateUs);
  // Widened to 64 bits so that rate_ms * 1000 cannot overflow int.
  if (rate_us % 1000 != 0 || int64_t(rate_us) != int64_t(rate_ms) * 1000) return hr_of(ERROR_INVALID_DATA);

  HRESULT hr = map_live(h, mapping_name);
  if (hr != S_OK) return hr;
  // Geometry is checked again on the mapped bytes, which are what later live reads use, with the
  // view's size as the bound.
  f = tbt::Ring::attach(h.view, h.view_size, &h.ring_file);
  if (f != tbt::Fault::none) return ring_fault_code(f, {h.view, size_t(h.view_size)}, h.view_size);
  const tbt::Ring& ring = h.ring_file;
  h.live = true;
  h.ring = true;
  h.capture_offset = 0;
  h.capacity = static_cast<uint32_t>(ring.records());
  h.columns = static_cast<uint32_t>(ring.slots());
  h.record_offset = ring.record0_offset();
  h.record_size = ring.record_size();
  h.entries = h.columns;
  // Exact, since rate_us was checked to be a multiple of 1000.
  h.period_ms = rate_us / 1000;
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::open_stream(TrendHandle& h, const std::u16string& mapping_name) {
  uint8_t magic[sizeof(uint32_t)];
  // The magic is checked before the size, so a short file that is not a stream file reads as a
  // wrong type rather than E_INVALIDARG.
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
  // Only a writable handle on a file holding one ring-mode capture is read live. Read-only handles
  // and files with several captures use positioned reads. front() relies on a successful scan
  // yielding at least one capture.
  if (!h.read_only && first.ring_mode && h.layout.captures.size() == 1) {
    HRESULT hr = map_live(h, mapping_name);
    if (hr != S_OK) return hr;
    tbs::TbsCapture cap;
    // The capture is checked again against the mapped view, and that result replaces the scanned
    // one.
    if (DWORD e = tbs::check_tbs_capture(tbs::TbsHeaderView(h.view), 0, h.view_size, &cap)) return hr_of(e);
    h.layout.captures.front() = cap;
    h.live = true;
  }
  return select_capture(h, 1);
}

HRESULT CZqTrendHDAServerMFC::map_live(TrendHandle& h, const std::u16string& mapping_name) {
  // The writer's named mapping when there is one of this very file (asking
  // for the name again while holding it never creates it, and a name held
  // for another file is refused); otherwise the file without a name.
  HANDLE mapping = nullptr;
  // The name is opened only to learn that a writer holds it. The create call with the same name
  // then joins that mapping and does not create a new one.
  if (HANDLE existing = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mapping_name.c_str())) {
    mapping = CreateFileMappingW(h.file, nullptr, PAGE_READWRITE, 0, 0, mapping_name.c_str());
    CloseHandle(existing);
  }
  if (!mapping) mapping = CreateFileMappingW(h.file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (!mapping) return hr_of(GetLastError());
  h.mapping = mapping;
  h.view_size = zq::mapping_size(mapping);
  // A length of 0 maps the whole mapping; view_size is the bound for every live access. On failure
  // the mapping stays in h.mapping, and the caller's close_handle releases it.
  h.view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!h.view) return hr_of(GetLastError());
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::select_capture(TrendHandle& h, int n) {
  // Capture numbers count from 1. A rate must be whole milliseconds and at least 1 ms, which keeps
  // period_ms positive.
  if (n < 1 || size_t(n) > h.layout.captures.size()) return E_INVALIDARG;
  const tbs::TbsCapture& cap = h.layout.captures[size_t(n - 1)];
  if (cap.rate_us < 1000 || cap.rate_us % 1000 != 0) return hr_of(ERROR_INVALID_DATA);
  std::vector<uint8_t> copy;
  if (!h.live) {
    // record_offset is counted from the capture's header, so this copy is the header plus the name
    // area. It is checked again against the current file size before it replaces the old copy.
    copy.resize(size_t(cap.record_offset));
    uint64_t size = 0;
    if (DWORD e = zq::file_size(h.file, &size)) return hr_of(e);
    if (DWORD e = zq::read_at(h.file, cap.header_offset, copy.data(), copy.size())) return hr_of(e);
    tbs::TbsCapture again;
    if (DWORD e = tbs::check_tbs_capture(tbs::TbsHeaderView(copy.data()), cap.header_offset, size, &again))
      return hr_of(e);
    h.header_copy = std::move(copy);
  }
  // Fields change only after every check has passed; a refused selection leaves the previous
  // capture selected.
  h.capture_no = n;
  h.capture_offset = cap.header_offset;
  h.capacity = cap.capacity;
  h.columns = cap.columns;
  h.record_offset = cap.record_offset;
  h.record_size = cap.record_size;
  h.entries = static_cast<uint32_t>(tbs::tbs_record_entries(cap.record_size));
  h.ring = cap.ring_mode;
  // Example: rate_us 250000 gives 250 ms; with 4 samples per record the period is 1000 ms.
  h.period_ms = double(cap.rate_us / 1000) * samples_per_record(tbs::TbsHeaderView(h.header()));
  return S_OK;
}

// A stream file with one capture may still grow (a block capture being
// written): its header is read again, and checked, before each use.
HRESULT CZqTrendHDAServerMFC::refresh_header(TrendHandle& h) {
  if (h.live || h.file_type != tbs::kTrendFileStream || h.layout.captures.size() != 1) return S_OK;
  uint8_t header[kHeaderSize];
  uint64_t size = 0;
  if (DWORD e = zq::file_size(h.file, &size)) return hr_of(e);
  if (DWORD e = zq::read_at(h.file, 0, header, sizeof header)) return hr_of(e);
  tbs::TbsCapture cap;
  if (DWORD e = tbs::check_tbs_capture(tbs::TbsHeaderView(header), 0, size, &cap)) return hr_of(e);
  // Selection columns and record arithmetic depend on these two values, so a change to either is
  // refused instead of being taken over.
  if (cap.columns != h.columns || cap.record_size != h.record_size) return hr_of(ERROR_INVALID_DATA);
  // Only the leading kHeaderSize bytes are replaced; the name area of the copy stays as read at
  // selection.
  std::memcpy(h.header_copy.data(), header, sizeof header);
  h.layout.captures.front() = cap;
  h.capacity = cap.capacity;
  h.ring = cap.ring_mode;
  return S_OK;
}

void CZqTrendHDAServerMFC::report_disk_full(const CBstr& control_system, DWORD error) {
  // Logged once, with severity 2 and an empty path; the next successful open arms it again.
  if (error != ERROR_DISK_FULL || disk_full_reported_) return;
  disk_full_reported_ = true;
  CBstr text(load_text(ZQ_IDS_DISK_FULL, u"Your Hard Drive is about full (less than 100MB remaining).").c_str());
  log_through_control_system(control_system, 2, ZQ_E_DISKALMOSTFULL, ZQ_IDS_DISK_FULL, CBstr(u""), text);
}

// ---------------------------------------------------------------------------
// What a handle tells about its file.
HRESULT CZqTrendHDAServerMFC::file_header(LONG handle, CBstr& out) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  if (HRESULT hr = refresh_header(*h)) return hr;
  // The header bytes are packed two per UTF-16 unit, so the client receives the raw header in a
  // BSTR of kHeaderSize / 2 characters.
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

HRESULT CZqTrendHDAServerMFC::help_file(CBstr& out, int* help_id) {
  *help_id = kHelpContextTrendErrorLog;
  SetThreadLanguage(lcid_);
  const std::u16string key = load_text(ZQ_IDS_REGISTRY_KEY, u"Software\\Kemberlin Software\\Duvor Aravor");
  const std::u16string value = load_text(ZQ_IDS_HELP_PATH_VALUE, u"Help Path");
  const std::u16string def =
      load_text(ZQ_IDS_HELP_PATH_DEFAULT, u"C:\\Program Files\\Kemberlin Software\\Duvor Aravor\\Help");
  char16_t buffer[260] = {};
  // The default is cut to 259 units so that the terminator fits. The default size passed to the
  // registry call counts that terminator.
  const size_t n = std::min<size_t>(def.size(), 259);
  std::memcpy(buffer, def.data(), n * 2);
  ReadRegistryValueWithDefault(HKEY_LOCAL_MACHINE, key.c_str(), value.c_str(), REG_SZ, sizeof buffer,
                               DWORD((n + 1) * 2), buffer);
  buffer[259] = 0;
  const std::u16string file_fmt = load_text(ZQ_IDS_HELP_FILE, u"\\DuvorAravor.chm");
  const FmtArg args[] = {FmtArg(GetHelpLanguageCode(lcid_))};
  // The help file name is formatted with the language code of the server's LCID and appended to
  // the help folder read above.
  std::u16string file = format_message(file_fmt, std::span<const FmtArg>(args, 1));
  std::u16string full = std::u16string(buffer) + file;
  out = full.c_str();
  return S_OK;
}

}  // namespace zq::history
