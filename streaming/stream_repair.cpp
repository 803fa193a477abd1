// Interrupted captures: the lock a live capture holds on its stream file, and
// the repair of captures whose writer stopped before their end.
#include "streaming/stream_repair.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <span>
#include <vector>

#include "formats/file_names.h"
#include "formats/tbc_format.h"
#include "formats/tbs_format.h"
#include "formats/trend_record.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "support/cbstr.h"
#include "support/functions.h"

namespace zq::stream {

namespace {

// The byte a live capture holds locked: far past any stream file's data
// (record offsets and record counts are 32-bit).
constexpr uint64_t kHolderOffset = uint64_t{1} << 62;
// Bytes of records read at once while walking a stream file's records.
constexpr uint64_t kWalkBytes = uint64_t{1} << 20;

class File {
 public:
  explicit File(const std::u16string& path)
      : h_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr)),
        error_(h_ == INVALID_HANDLE_VALUE ? zq::last_error_or(ERROR_OPEN_FAILED) : 0) {}
  ~File() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  HANDLE get() const { return h_; }
  bool open() const { return h_ != INVALID_HANDLE_VALUE; }
  DWORD error() const { return error_; }

 private:
  HANDLE h_;
  DWORD error_;
};

std::filesystem::path Canonical(std::u16string_view system_path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::path(zq::resolve_path(system_path)), ec);
  return ec ? std::filesystem::path() : p;
}

// What a walk over a capture's records found.
struct Walk {
  uint64_t records = 0;  // records in order from the oldest, up to the first that is not sound
  double first = 0.0, last = 0.0;
  int64_t mark = -1;  // a position (from the oldest) whose time is wanted
  double mark_time = 0.0;
  double prev = 0.0;
  // A record the file holds: complete, its time a number later than the one
  // before it (and than 0, which a record never written reads as).
  bool take(const uint8_t* p) {
    const tbs::TrendRecordView r(p, 0);
    const double t = r.time();
    if (r.missing() != 0 || !std::isfinite(t) || !(t > prev)) return false;
    if (records == 0) first = t;
    if (int64_t(records) == mark) mark_time = t;
    last = prev = t;
    ++records;
    return true;
  }
};

// Walks `count` records that lie one after the other from file offset `at`,
// `size` bytes apart; false once a record is not sound or cannot be read.
bool WalkRun(HANDLE file, uint64_t at, uint64_t size, uint64_t count, Walk* w) {
  const uint64_t per_read = std::max<uint64_t>(1, kWalkBytes / size);
  std::vector<uint8_t> buf;
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(per_read, count - done);
    buf.resize(size_t(n * size));
    if (zq::read_at(file, at + done * size, buf.data(), buf.size())) return false;
    for (uint64_t k = 0; k < n; ++k)
      if (!w->take(buf.data() + k * size)) return false;
    done += n;
  }
  return true;
}

// The head (missing count, time) of the record in `slot`; false when it
// cannot be read.
bool ReadHead(HANDLE file, uint64_t ro, uint64_t rs, uint64_t slot, int32_t* missing, double* time) {
  uint8_t head[tbs::kTrendRecordHeadSize];
  if (zq::read_at(file, ro + slot * rs, head, sizeof head)) return false;
  const tbs::TrendRecordView r(head, 0);
  *missing = r.missing();
  *time = r.time();
  return true;
}

// How many of the `claimed` records of a ring from `oldest` on were replaced
// in place by records the writer had not counted yet: the leading ones that
// are not whole or not older than the newest record counted. 0 when the
// newest record counted is not whole itself (nothing to go by).
uint64_t Overwritten(HANDLE file, uint64_t ro, uint64_t rs, uint64_t capacity, uint64_t oldest, uint64_t claimed,
                     uint64_t slots) {
  const uint64_t newest = (oldest + claimed - 1) % capacity;
  int32_t missing = 1;
  double newest_time = 0.0;
  if (newest >= slots || !ReadHead(file, ro, rs, newest, &missing, &newest_time) || missing != 0 ||
      !std::isfinite(newest_time) || !(newest_time > 0.0))
    return 0;
  uint64_t k = 0;
  for (; k + 1 < claimed; ++k) {
    const uint64_t slot = (oldest + k) % capacity;
    double t = 0.0;
    if (slot >= slots || !ReadHead(file, ro, rs, slot, &missing, &t)) break;
    if (missing == 0 && std::isfinite(t) && t > 0.0 && t < newest_time) break;
  }
  return k;
}

// Repairs the header of the capture in `file` (the only capture of a stream
// file that streaming wrote, of control system `cs`) from the records the
// file holds, writes it, and in block mode cuts a tail that holds no whole
// sound record. False, nothing written, for a file streaming did not write
// so. *header: the header as it is now.
bool RepairStreamFile(HANDLE file, std::u16string_view cs, std::vector<uint8_t>* header) {
  uint64_t size = 0;
  if (zq::file_size(file, &size) || size < tbs::kTbsHeaderSize) return false;
  std::vector<uint8_t> image(tbs::kTbsHeaderSize);
  if (zq::read_at(file, 0, image.data(), image.size())) return false;
  const std::vector<uint8_t> before = image;
  const tbs::TbsHeaderRef h(image.data());
  if (h.magic() != tbs::kTbsMagic || h.control_system() != cs || h.captures() != 1 || h.own_offset() != 0 ||
      h.next_header() != tbs::kNoCapture || h.prev_header() != tbs::kNoCapture)
    return false;
  const uint32_t rate_us = h.rate_us();
  const uint64_t ro = tbs::tbs_record_offset(h.columns());
  const uint64_t rs = h.record_size();
  if (rate_us < 1000 || rate_us % 1000 != 0 || h.record_offset() != ro || ro > size || rs < tbs::kTrendRecordHeadSize ||
      h.items() > h.columns())
    return false;
  const bool ring = h.ring_mode();
  const uint64_t slots = (size - ro) / rs;  // whole records the file has room for
  const int64_t period = rate_us / 1000;
  // The ring records folded into one record: a record's time is its first
  // one's, the capture's end (and the end trigger) may lie at its last.
  const tbs::TbdsOperationView op = h.operation();
  const int64_t per_record = std::clamp<int64_t>(
      op.interval_unit() == tbs::TbdsOperationView::kIntervalMilliseconds ? op.interval() / period : op.interval(), 1,
      INT32_MAX);
  const double span = double(per_record - 1) * double(period);

  // The records in order from the oldest.
  Walk w;
  const int32_t end_index = h.end_trigger_index();
  uint64_t capacity = 0, oldest = 0;
  if (ring) {
    capacity = h.capacity();
    if (capacity == 0) return false;
    uint64_t claimed = std::min<uint64_t>(h.filled(), capacity);
    const int32_t o = h.oldest();
    if (claimed > 0 && o >= 0 && uint64_t(o) < capacity) {
      oldest = uint64_t(o);
      // A ring's records are written in place: the oldest ones may already
      // hold records (whole or not) that the writer had not counted when it
      // stopped. They are newer than the newest record counted (completed
      // before it was counted); the records they replaced are lost.
      const uint64_t skipped = Overwritten(file, ro, rs, capacity, oldest, claimed, slots);
      if (skipped > 0) {
        const int64_t start = h.start_trigger_index();
        oldest = (oldest + skipped) % capacity;
        // The start trigger follows the oldest record, as when a record is overwritten.
        if (start >= 0 && uint64_t(start) < capacity && (uint64_t(start) + capacity - uint64_t(o)) % capacity < skipped)
          h.set_start_trigger_index(int32_t(oldest));
        claimed -= skipped;
      }
      if (end_index >= 0 && uint64_t(end_index) < capacity)
        w.mark = int64_t((uint64_t(end_index) + capacity - oldest) % capacity);
      const uint64_t first_run = std::min(claimed, capacity - oldest);
      // Only the records the file has room for.
      const uint64_t run1 = oldest < slots ? std::min(first_run, slots - oldest) : 0;
      if (WalkRun(file, ro + oldest * rs, rs, run1, &w) && run1 == first_run)
        WalkRun(file, ro, rs, std::min(claimed - first_run, slots), &w);
    }
  } else {
    if (end_index >= 0) w.mark = end_index;
    WalkRun(file, ro, rs, std::min<uint64_t>(slots, UINT32_MAX), &w);  // the header counts in 32 bits
  }
  const uint64_t n = w.records;

  h.clear_spin_word();
  h.set_filled(uint32_t(n));
  if (!ring) h.set_capacity(uint32_t(n));
  h.set_oldest(n > 0 ? int32_t(oldest) : 0);
  double end = 0.0;
  if (n > 0) {
    h.set_capture_start(w.first);
    h.set_first_record_time(w.first);
    end = h.capture_end();
    if (!(end >= w.last && end <= w.last + span)) end = w.last;
  }
  h.set_capture_end(end);

  // The end trigger: kept where its record is in the file (or, in a full
  // ring, was overwritten after it fired), with the pre- and post-samples the
  // capture's end gives; else the capture reads as one that ended without it.
  const double trigger = h.end_trigger_time();
  const bool in_file = w.mark >= 0 && uint64_t(w.mark) < n && trigger >= w.mark_time && trigger <= w.mark_time + span;
  const bool overwritten =
      ring && w.mark >= 0 && !in_file && n > 0 && std::isfinite(trigger) && trigger > 0.0 && trigger < w.first;
  if (in_file || overwritten) {
    int64_t pre = int64_t(h.start_trigger_index()) - int64_t(oldest);
    if (ring) pre = ((pre % int64_t(capacity)) + int64_t(capacity)) % int64_t(capacity);
    h.set_pre_samples(int32_t(std::clamp<int64_t>(pre, 0, int64_t(n))));
    h.set_post_samples(int32_t(in_file ? int64_t(n) - 1 - w.mark : int64_t(n)));
  } else {
    h.set_end_trigger_index(-1);
    h.set_end_trigger_time(end);
  }

  if (image != before) {
    if (zq::write_at(file, 0, image.data(), image.size())) return false;
  }
  // Block mode: nothing past the records the header counts (a cut or
  // unsound tail of an interrupted block write).
  const uint64_t records_end = ro + n * rs;
  if (!ring && size > records_end && zq::set_file_size(file, records_end)) return false;
  *header = std::move(image);
  return true;
}

// Writes entry `e` back at `offset` of the container.
bool WriteEntry(HANDLE container, uint64_t offset, const std::vector<uint8_t>& entry) {
  return zq::write_at(container, offset, entry.data(), entry.size()) == 0;
}

}  // namespace

bool hold_stream_file(HANDLE file) {
  OVERLAPPED ov{};
  ov.Offset = DWORD(kHolderOffset);
  ov.OffsetHigh = DWORD(kHolderOffset >> 32);
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) != FALSE;
}

std::vector<RepairedCapture> repair_interrupted_captures(std::u16string_view folder,
                                                         std::u16string_view control_system) {
  std::vector<RepairedCapture> out;
  if (folder.empty() || control_system.empty()) return out;
  const std::u16string dir(folder);
  std::vector<std::u16string> containers;
  WIN32_FIND_DATAW fd{};
  HANDLE find = FindFirstFileW((dir + u"\\*.TBC").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) containers.push_back(dir + u"\\" + fd.cFileName);
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  if (containers.empty()) return out;
  const std::filesystem::path canonical_dir = Canonical(dir);
  if (canonical_dir.empty()) return out;

  std::vector<uint8_t> entry(tbs::kTbcEntrySize);
  for (const std::u16string& container_path : containers) {
    File container(container_path);
    if (!container.open()) continue;
    uint8_t head[tbs::kTbcHeadSize];
    uint64_t size = 0;
    if (zq::read_at(container.get(), 0, head, sizeof head) || tbs::check_tbc_head(head, sizeof head) ||
        zq::file_size(container.get(), &size))
      continue;
    for (uint64_t k = 0; k < tbs::tbc_entry_count(size); ++k) {
      uint64_t offset = 0;
      if (tbs::tbc_entry_offset(size, k, &offset) || zq::read_at(container.get(), offset, entry.data(), entry.size()))
        break;
      const tbs::TbcEntryRef e(entry.data());
      if (!tbs::tbc_entry_interrupted(e) || e.control_system() != control_system) continue;
      // Only a stream file of this folder, whatever the entry names.
      const std::u16string path = e.path();
      if (!zq::ends_with_nocase(path, u".TBS")) continue;
      const std::filesystem::path canonical = Canonical(path);
      if (canonical.empty() || !canonical.has_filename() || canonical.parent_path() != canonical_dir) continue;

      File stream(path);
      if (!stream.open()) {
        // The file is gone: so is the capture.
        if (stream.error() != ERROR_FILE_NOT_FOUND) continue;
        e.set_deleted(1);
        if (WriteEntry(container.get(), offset, entry)) out.push_back({container_path, path, 0, true});
        continue;
      }
      if (!hold_stream_file(stream.get())) continue;  // a live capture writes it
      std::vector<uint8_t> header;
      if (!RepairStreamFile(stream.get(), control_system, &header)) continue;
      // The header on disk before the entry that repeats it.
      FlushFileBuffers(stream.get());
      const tbs::TbsHeaderView h(header.data());
      CBstr start_text, end_text;
      FormatTimeText(h.capture_start(), start_text);
      FormatTimeText(h.capture_end(), end_text);
      tbs::update_tbc_entry(e, h, start_text.View(), end_text.View());
      if (WriteEntry(container.get(), offset, entry)) out.push_back({container_path, path, h.filled(), false});
    }
  }
  return out;
}

}  // namespace zq::stream
