#include "control/ringfiles.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "formats/file_names.h"
#include "formats/tbt_format.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/text.h"
#include "platform/text/utf.h"
#include "support/functions.h"

namespace zq::control {

namespace {

constexpr int kMaxOpenAttempts = 8;  // open, set aside, create, adopt a larger geometry: never more than 3

std::u16string rate_path(std::u16string_view folder, std::u16string_view name, int32_t rate_us, const char16_t* ext) {
  return zq::format(std::u16string_view(u"%s\\%s%%%d%s"), folder, name, rate_us / 1000, ext);
}

bool read_header(HANDLE h, std::vector<uint8_t>* out) {
  out->assign(tbt::kHeaderSize, 0);
  return zq::read_at(h, 0, out->data(), tbt::kHeaderSize) == ERROR_SUCCESS;
}

bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// True when the ring's counters agree with its records: each of the records
// counted, from the oldest on, was written (a finite time after 0) and their
// times rise strictly in ring order. Writers move the counters only after
// the records they count are written, so a writer killed at any point never
// leaves the counters ahead of the records. A record a writer had begun in
// the oldest slots of a full ring when the run ended is not counted (as for
// any reader of the ring): the next run writes over it first.
bool counters_match_records(const tbt::RingView& ring) {
  const tbt::Counters c = ring.readable_counters();
  double previous = 0.0;
  for (int32_t k = 0; k < c.filled; ++k) {
    double t = 0.0;
    if (!ring.record_time(tbt::index_at_age(c, ring.records(), k), &t) || !std::isfinite(t) || t <= previous)
      return false;
    previous = t;
  }
  return true;
}

}  // namespace

HRESULT ring_sizing(int32_t slots, int32_t rate_us, int32_t keep_minutes, RingSizing* out) {
  if (out == nullptr || slots < 1 || !rate_acceptable(rate_us) || keep_minutes < 1) return E_INVALIDARG;
  const double period_ms = std::trunc(double(rate_us) / 1000.0);
  const double records = std::max(double(kMinRingRecords), std::trunc(double(keep_minutes) * 60000.0 / period_ms));
  // The file size in double precision, from the ring statement's sizes.
  const double record_size = double(tbt::kEntrySize) * slots + double(tbt::kRecordHeaderSize);
  const double size = records * record_size + double(tbt::kSlotAreaPerSlot) * slots + double(tbt::kHeaderSize);
  if (size > double(tbt::kMaxFileSize)) return ZQ_E_FILESIZELIMIT;
  out->slots = slots;
  out->records = int32_t(records);
  out->record_size = tbt::record_size(slots);
  out->file_size = tbt::file_size(slots, out->records);
  return S_OK;
}

HRESULT keep_minutes_acceptable(int32_t keep_minutes) {
  if (keep_minutes < 1) return E_INVALIDARG;
  RingSizing w;
  return ring_sizing(slots_for_highest(-1), kSlowestRateUs, keep_minutes, &w);
}

std::u16string ring_file_path(std::u16string_view folder, std::u16string_view name, int32_t rate_us) {
  return rate_path(folder, name, rate_us, u".TBT");
}

std::u16string set_aside_path(std::u16string_view folder, std::u16string_view name, int32_t rate_us, int n) {
  if (n <= 1) return rate_path(folder, name, rate_us, u".OLD");
  return zq::format(std::u16string_view(u"%s\\%s%%%d~%d%s"), folder, name, rate_us / 1000, n, u".OLD");
}

std::u16string ring_mapping_name(std::u16string_view name, int32_t rate_us) {
  return zq::format(std::u16string_view(u"%s%%%d"), name, rate_us / 1000);
}

HRESULT RingFiles::configure(const RingFileConfig& config) {
  if (!zq::is_file_name_part(config.name, tbt::kNameMaxUnits) || config.folder.empty() || config.keep_minutes < 1)
    return E_INVALIDARG;
  config_ = config;
  return S_OK;
}

void RingFiles::disk_full(DWORD error) {
  if (hooks_.log_disk_full) hooks_.log_disk_full(error);
}

HRESULT RingFiles::create_all() {
  if (config_.name.empty()) return E_UNEXPECTED;  // not configured
  for (size_t i = 0; i < table_.size(); ++i) {
    UpdateRateEntry& e = table_.at(i);
    RingSizing w;
    HRESULT hr = ring_sizing(e.slots_needed(), e.rate_us, config_.keep_minutes, &w);
    if (hr != S_OK) return hr;

    if (e.has_view()) {
      // Trending continues: the mapped ring must hold every index now out.
      tbt::Ring ring;
      if (tbt::Ring::attach(e.view, e.view_size, &ring) != tbt::Fault::none || ring.slots() < w.slots ||
          ring.records() < w.records)
        return ZQ_E_TRENDBUFFERTOOSMALL;
      tbt::SpinGuard guard(ring);
      ring.set_used_slots(e.used);
      continue;
    }

    CreateFolderPath(config_.folder.c_str());
    const std::u16string path = ring_file_path(config_.folder, config_.name, e.rate_us);
    // A file that was asked to go and could not is never reused.
    if (std::find(must_delete_.begin(), must_delete_.end(), path) != must_delete_.end()) {
      hr = delete_ring(path);
      if (hr != S_OK) {
        close_all();
        return hr;
      }
    }
    hr = ZQ_E_TBTINDEXRETRY;
    for (int attempt = 0; attempt < kMaxOpenAttempts && hr == ZQ_E_TBTINDEXRETRY; ++attempt) hr = open_once(e, w, path);
    if (hr == ZQ_E_TBTINDEXRETRY) hr = E_FAIL;
    if (hr != S_OK) {
      close_all();
      return hr;
    }
  }
  return S_OK;
}

HRESULT RingFiles::open_once(UpdateRateEntry& e, RingSizing& w, const std::u16string& path) {
  constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE file = CreateFileW(path.c_str(), kAccess, kShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  bool created = false;
  if (file == INVALID_HANDLE_VALUE) {
    file = CreateFileW(path.c_str(), kAccess, kShare, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      disk_full(err);
      return HRESULT(err);
    }
    created = GetLastError() != ERROR_ALREADY_EXISTS;
    if (created && hooks_.disk_full_cleared) hooks_.disk_full_cleared();
  }

  // Undoes this attempt: closes the file and deletes it when this attempt made it.
  auto give_up = [&](DWORD err) {
    CloseHandle(file);
    if (created) DeleteFileW(path.c_str());
    disk_full(err);
    return HRESULT(err);
  };

  if (!created) {
    // Check the existing file before anything maps (and so extends) it.
    LARGE_INTEGER real{};
    std::vector<uint8_t> header;
    const bool readable = GetFileSizeEx(file, &real) && read_header(file, &header);
    const tbt::Fault fault = readable ? tbt::validate_header(header, uint64_t(real.QuadPart)) : tbt::Fault::too_small;
    std::string_view why = tbt::fault_text(fault);
    if (fault == tbt::Fault::none) {
      const auto rate = bytes::get<int32_t>(header, tbt::hdr::kRateUs);
      const auto keep = bytes::get<int32_t>(header, tbt::hdr::kKeepMinutes);
      const auto slots = bytes::get<int32_t>(header, tbt::hdr::kSlots);
      const auto records = bytes::get<int32_t>(header, tbt::hdr::kRecords);
      why = rate != e.rate_us              ? "another update rate"
            : keep != config_.keep_minutes ? "another keep-minutes value"
            : slots < w.slots              ? "fewer slots than the items need"
            : records < w.records          ? "fewer records than the keep minutes need"
                                           : "";
      if (why.empty()) {
        // Reused with its own geometry (equal to or larger than needed).
        w.slots = slots;
        w.records = records;
        w.record_size = tbt::record_size(slots);
        w.file_size = tbt::file_size(slots, records);
      }
    }
    if (!why.empty()) {
      CloseHandle(file);
      return set_aside(e.rate_us, why);
    }
  }

  if (IsDiskSpaceLow(config_.folder.c_str(), double(w.file_size) / 1048576.0)) {
    const DWORD err = GetLastError();
    return give_up(err != 0 ? err : DWORD(ERROR_DISK_FULL));
  }
  const std::u16string map_name = ring_mapping_name(config_.name, e.rate_us);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, DWORD(w.file_size >> 32),
                                      DWORD(w.file_size & 0xFFFFFFFFu), map_name.c_str());
  if (mapping == nullptr) return give_up(GetLastError());
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, SIZE_T(w.file_size));
  if (view == nullptr) {
    const DWORD err = GetLastError();
    CloseHandle(mapping);
    return give_up(err);
  }
  if (hooks_.disk_full_cleared) hooks_.disk_full_cleared();
  e.file = file;
  e.mapping = mapping;
  e.view = static_cast<uint8_t*>(view);
  e.view_size = w.file_size;

  if (created) {
    tbt::Ring ring;
    const tbt::InitParams p{config_.name, config_.keep_minutes, config_.persistence_mark, w.records, w.slots, e.used,
                            e.rate_us};
    if (tbt::Ring::initialize(e.view, e.view_size, p, &ring) != tbt::Fault::none) {
      close(e);
      DeleteFileW(path.c_str());
      return E_UNEXPECTED;
    }
    return S_OK;
  }
  tbt::RingView mapped;
  if (tbt::RingView::attach(e.view, e.view_size, &mapped) != tbt::Fault::none || !counters_match_records(mapped)) {
    close(e);
    return set_aside(e.rate_us, "its counters disagree with its records' times");
  }
  if (hooks_.check_consistency && hooks_.check_consistency(e.rate_us, e.view, e.view_size) != S_OK) {
    close(e);
    return set_aside(e.rate_us, "the trend groups' items differ from its columns");
  }
  reuse(e);
  return S_OK;
}

HRESULT RingFiles::set_aside(int32_t rate_us, std::string_view reason) {
  const std::u16string path = ring_file_path(config_.folder, config_.name, rate_us);
  // The first name not taken; a name taken between the look and the rename
  // (the rename never replaces) moves on to the next.
  for (int n = 1; n <= kMaxSetAsideFiles; ++n) {
    const std::u16string old = set_aside_path(config_.folder, config_.name, rate_us, n);
    if (GetFileAttributesW(old.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    if (MoveFileW(path.c_str(), old.c_str())) {
      if (hooks_.set_aside) hooks_.set_aside(rate_us, old, reason);
      return ZQ_E_TBTINDEXRETRY;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) return ZQ_E_RENAMETRENDFILE;
  }
  return ZQ_E_RENAMETRENDFILE;
}

void RingFiles::reuse(UpdateRateEntry& e) {
  tbt::Ring ring;
  if (tbt::Ring::attach(e.view, e.view_size, &ring) != tbt::Fault::none) return;  // checked before mapping
  ring.clear_slot_texts();
  ring.set_used_slots(e.used);
  ring.reset_lock();
  // The header's keep minutes equal ours (checked before mapping); a mark
  // that no setter would take is replaced by ours, never adopted.
  if (!persistence_mark_acceptable(ring.persistence_mark())) ring.set_persistence_mark(config_.persistence_mark);
  config_.keep_minutes = ring.keep_minutes();
  config_.persistence_mark = ring.persistence_mark();

  // A ring without records, or whose newest record is past the persistence
  // mark, starts afresh with its own geometry.
  const int32_t newest = ring.newest_index();
  double newest_time = 0.0;
  const bool stale =
      newest < 0 || !ring.record_time(newest, &newest_time) ||
      over_persistence_mark(GetCurrentTimeMs() - newest_time, config_.persistence_mark, config_.keep_minutes) == S_OK;
  if (!stale) return;
  const tbt::InitParams p{
      config_.name, config_.keep_minutes, config_.persistence_mark, ring.records(), ring.slots(), e.used, e.rate_us};
  tbt::Ring::initialize(e.view, e.view_size, p, &ring);
}

void RingFiles::close(UpdateRateEntry& e) {
  if (e.view != nullptr) UnmapViewOfFile(e.view);
  if (e.mapping != nullptr) CloseHandle(e.mapping);
  if (e.file != INVALID_HANDLE_VALUE) CloseHandle(e.file);
  e.view = nullptr;
  e.view_size = 0;
  e.mapping = nullptr;
  e.file = INVALID_HANDLE_VALUE;
}

void RingFiles::close_all() {
  for (size_t i = 0; i < table_.size(); ++i) close(table_.at(i));
  table_.drop_unused();
}

HRESULT RingFiles::view_of(int32_t rate_us, uint8_t** view, uint64_t* size) const {
  const UpdateRateEntry* e = table_.find(rate_us);
  if (e == nullptr || !e->has_view()) return E_FAIL;
  if (view != nullptr) *view = e->view;
  if (size != nullptr) *size = e->view_size;
  return S_OK;
}

HRESULT RingFiles::delete_all(bool trending) {
  if (trending) return ZQ_E_TRENDINGRUNNING;
  if (config_.name.empty()) return S_OK;
  HRESULT result = S_OK;
  for (size_t i = 0; i < table_.size(); ++i) {
    CreateFolderPath(config_.folder.c_str());
    const HRESULT hr = delete_ring(ring_file_path(config_.folder, config_.name, table_.at(i).rate_us));
    if (result == S_OK) result = hr;
  }
  return result;
}

HRESULT RingFiles::delete_ring(const std::u16string& path) {
  const auto marked = std::find(must_delete_.begin(), must_delete_.end(), path);
  if (DeleteFileW(path.c_str()) || is_missing(GetLastError())) {
    if (marked != must_delete_.end()) must_delete_.erase(marked);
    return S_OK;
  }
  const DWORD err = last_error_or(ERROR_ACCESS_DENIED);
  if (marked == must_delete_.end()) must_delete_.push_back(path);
  return HRESULT(err);
}

}  // namespace zq::control
