#include "control/elg.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "control/ringfiles.h"
#include "formats/bytes.h"
#include "formats/file_names.h"
#include "platform/files/files.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"
#include "platform/system/eventlog.h"
#include "platform/system/lasterror.h"
#include "platform/text/text.h"
#include "support/cbstr.h"
#include "support/functions.h"
#include "support/zqerrors.h"

namespace zq::elg {

namespace {

constexpr UINT kIdsServiceName = 100;  // "ZoltraService"
// Message 332 when the message table cannot give it.
constexpr char16_t kDiskFullText[] = u"Your Hard Drive is about full (less than 100MB remaining).";

// The last Win32 error as a positive result (never 0 for a failed call).
// The lock every reader and writer of the file takes: the byte range
// [0, kMaxFileSize), exclusive or shared.
class FileLock {
 public:
  FileLock(HANDLE h, bool exclusive) : h_(h) {
    OVERLAPPED ov{};
    if (LockFileEx(h_, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, DWORD(kMaxFileSize), DWORD(kMaxFileSize >> 32),
                   &ov)) {
      held_ = true;
    } else {
      error_ = last_error_or(ERROR_LOCK_VIOLATION);
    }
  }
  ~FileLock() {
    if (!held_) return;
    OVERLAPPED ov{};
    UnlockFileEx(h_, 0, DWORD(kMaxFileSize), DWORD(kMaxFileSize >> 32), &ov);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  HRESULT error() const { return error_; }

 private:
  HANDLE h_;
  bool held_ = false;
  HRESULT error_ = 0;
};

class SpinGuard {
 public:
  explicit SpinGuard(uint32_t* word) : word_(word) { SpinLockAcquire(word_); }
  ~SpinGuard() { SpinLockRelease(word_); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  uint32_t* word_;
};

// The header of an open log (the lock held): read, validated, decoded.
// *fresh = true for a file of 0 bytes (no header yet; *h untouched).
HRESULT load_header(HANDLE file, uint64_t* size, Header* h, bool* fresh) {
  *fresh = false;
  if (HRESULT e = HRESULT(file_size(file, size))) return e;
  if (*size == 0) {
    *fresh = true;
    return 0;
  }
  if (*size < kHeaderSize) return ERROR_HANDLE_EOF;
  std::array<uint8_t, kHeaderSize> image{};
  if (HRESULT e = HRESULT(read_at(file, 0, image.data(), kHeaderSize))) return e;
  if (HRESULT e = fault_code(validate_header(image, *size))) return e;
  decode_header(image, h);
  return 0;
}

// The chain of an open log (the lock held, its size known), over the image
// of the whole file: 0 or the fault's code. `finish` (optional) receives the
// acknowledges that stopped half-way.
HRESULT check_file_chain(HANDLE file, uint64_t size, Unfinished* finish = nullptr) {
  if (size == 0) return 0;
  std::vector<uint8_t> image(size_t(std::min<uint64_t>(size, kMaxFileSize)));
  if (HRESULT e = HRESULT(read_at(file, 0, image.data(), image.size()))) return e;
  return fault_code(check_chain(image, finish));
}

HRESULT store_header(HANDLE file, const Header& h) {
  std::array<uint8_t, kHeaderSize> image{};
  encode_header(h, image);
  return HRESULT(write_at(file, 0, image.data(), kHeaderSize));
}

// The first bytes of a record (magic, own slot, links), checked: the slot
// lies inside the file, the magic is right, the own slot is the slot, the
// links are slots or kNone.
HRESULT read_links(HANDLE file, uint64_t size, uint16_t slot, Links* out) {
  if (!slot_ok(slot)) return ERROR_ACCESS_DENIED;
  if (slot_offset(slot) + kRecordSize > size) return ERROR_HANDLE_EOF;
  std::array<uint8_t, rec::kLinksEnd> b{};
  if (HRESULT e = HRESULT(read_at(file, slot_offset(slot), b.data(), rec::kLinksEnd))) return e;
  return decode_links(b, slot, out) ? 0 : ERROR_ACCESS_DENIED;
}

// Writes one link field of the record at `slot` (never at or past 2000).
HRESULT write_link(HANDLE file, uint16_t slot, size_t field, uint16_t value) {
  if (!slot_ok(slot)) return ERROR_ACCESS_DENIED;
  std::array<uint8_t, sizeof value> b{};
  bytes::store(std::span<uint8_t>(b), 0, value);
  return HRESULT(write_at(file, slot_offset(slot) + field, b.data(), b.size()));
}

HRESULT write_record(HANDLE file, uint16_t slot, std::span<const uint8_t, kRecordSize> image) {
  if (!slot_ok(slot)) return ERROR_ACCESS_DENIED;
  return HRESULT(write_at(file, slot_offset(slot), image.data(), kRecordSize));
}

// The host's log (the event log), for the disk-full line when the error log
// cannot take it: its text and the error log's path, as a warning of the
// service under the disk-full code.
void report_to_event_log(std::u16string_view text, std::u16string_view log) {
  CBstr source;
  if (!source.LoadString(UINT(kIdsServiceName)) || source.Length() == 0) source = u"ZoltraService";
  HANDLE events = RegisterEventSourceW(nullptr, source.Str());
  if (!events) return;
  const std::u16string line(text), where(log);
  LPCWSTR strings[2] = {line.c_str(), where.c_str()};
  ReportEventW(events, EVENTLOG_WARNING_TYPE, 0, static_cast<DWORD>(ZQ_E_DISKALMOSTFULL), nullptr, 2, 0, strings,
               nullptr);
  DeregisterEventSource(events);
}

}  // namespace

// ---------------------------------------------------------------------------
// Names.

std::u16string log_extension() {
  CBstr ext;
  if (ext.LoadString(UINT(kIdsExtension)) && ext.Length() > 0) return std::u16string(ext.View());
  return u".ELG";
}

std::u16string log_path(std::u16string_view folder, std::u16string_view name) {
  return zq::format(std::u16string_view(u"%s\\%s%s"), folder, name, log_extension());
}

// ---------------------------------------------------------------------------
// Reader primitives.

HANDLE open_log(std::u16string_view path, DWORD* error) {
  const std::u16string p(path);
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  HRESULT code = h == INVALID_HANDLE_VALUE ? HRESULT(last_error_or(ERROR_OPEN_FAILED)) : 0;
  if (code == 0) {
    // The whole chain, once, under the shared lock.
    try {
      FileLock lock(h, false);
      uint64_t size = 0;
      code = lock.error();
      if (code == 0) code = HRESULT(file_size(h, &size));
      if (code == 0) code = check_file_chain(h, size);
    } catch (const std::bad_alloc&) {
      code = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (code != 0) {
      CloseHandle(h);
      h = INVALID_HANDLE_VALUE;
    }
  }
  if (error) *error = DWORD(code);
  return h;
}

HRESULT read_header(HANDLE file, Header* out) {
  if (out == nullptr) return E_INVALIDARG;
  FileLock lock(file, false);
  if (lock.error()) return lock.error();
  uint64_t size = 0;
  bool fresh = false;
  Header h;
  if (HRESULT e = load_header(file, &size, &h, &fresh)) return e;
  *out = fresh ? Header{} : h;
  return S_OK;
}

HRESULT read_records(HANDLE file, int32_t from, uint32_t max, std::vector<uint8_t>* images, uint32_t* read,
                     bool* more) {
  if (images == nullptr || read == nullptr || more == nullptr) return E_INVALIDARG;
  images->clear();
  *read = 0;
  *more = false;
  if (from < -1 || from >= int32_t(kMaxRecords)) return E_INVALIDARG;
  try {
    FileLock lock(file, false);
    if (lock.error()) return lock.error();
    uint64_t size = 0;
    bool fresh = false;
    Header h;
    if (HRESULT e = load_header(file, &size, &h, &fresh)) return e;
    if (fresh || h.empty()) return from == -1 ? S_OK : E_INVALIDARG;
    uint16_t slot = from == -1 ? h.oldest : uint16_t(from);
    if (!h.in_use(slot)) return E_INVALIDARG;
    const uint32_t limit = std::min<uint32_t>(h.count, max);
    std::vector<uint8_t> out;
    out.reserve(size_t(limit) * kRecordSize);
    uint32_t n = 0;
    for (; n < limit && slot != kNone; ++n) {
      if (!slot_ok(slot)) return ERROR_ACCESS_DENIED;
      if (slot_offset(slot) + kRecordSize > size) return ERROR_HANDLE_EOF;
      const size_t at = out.size();
      out.resize(at + kRecordSize);
      if (HRESULT e = HRESULT(read_at(file, slot_offset(slot), out.data() + at, kRecordSize))) return e;
      const std::span<const uint8_t> r(out.data() + at, kRecordSize);
      if (bytes::get<uint32_t>(r, rec::kMagic) != kMagic || bytes::get<uint16_t>(r, rec::kSelf) != slot)
        return ERROR_ACCESS_DENIED;
      const uint16_t newer = bytes::get<uint16_t>(r, rec::kNewer);
      if (!link_ok(newer) || !h.in_use(slot)) return ERROR_ACCESS_DENIED;
      slot = slot == h.newest ? kNone : newer;  // the chain ends at the header's newest
    }
    *images = std::move(out);
    *read = n;
    *more = slot != kNone;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT acknowledge(HANDLE file, std::span<const uint8_t> client) {
  if (client.size() < kRecordSize || bytes::get<uint32_t>(client, rec::kMagic) != kMagic) return E_INVALIDARG;
  const uint16_t slot = bytes::get<uint16_t>(client, rec::kSelf);
  if (!slot_ok(slot)) return E_INVALIDARG;

  FileLock lock(file, true);
  if (lock.error()) return lock.error();
  uint64_t size = 0;
  bool fresh = false;
  Header h;
  if (HRESULT e = load_header(file, &size, &h, &fresh)) return e;
  if (fresh || h.empty() || !h.in_use(slot)) return E_INVALIDARG;

  // The record in the file: the same record as the client's (links aside).
  if (slot_offset(slot) + kRecordSize > size) return ERROR_HANDLE_EOF;
  std::array<uint8_t, kRecordSize> stored{};
  if (HRESULT e = HRESULT(read_at(file, slot_offset(slot), stored.data(), kRecordSize))) return e;
  const std::span<const uint8_t> f(stored);
  if (bytes::get<uint32_t>(f, rec::kMagic) != kMagic || bytes::get<uint16_t>(f, rec::kSelf) != slot)
    return ERROR_ACCESS_DENIED;
  if (std::memcmp(stored.data() + rec::kLinksEnd, client.data() + rec::kLinksEnd, kRecordSize - rec::kLinksEnd) != 0)
    return E_INVALIDARG;

  // Links from the file; the header's ends win over stale links.
  uint16_t older = slot == h.oldest ? kNone : bytes::get<uint16_t>(f, rec::kOlder);
  const uint16_t newer = slot == h.newest ? kNone : bytes::get<uint16_t>(f, rec::kNewer);
  if (!link_ok(older) || !link_ok(newer) || older == slot || newer == slot) return ERROR_ACCESS_DENIED;
  // An older neighbour whose own acknowledging stopped after the chain was
  // pointed past it still names this record as its newer: the record's
  // neighbour on the chain is the one before it.
  if (older != kNone && older != h.oldest) {
    Links o;
    if (HRESULT e = read_links(file, size, older, &o)) return e;
    if (o.newer == slot && o.older != kNone && o.older != slot) {
      Links before;
      if (HRESULT e = read_links(file, size, o.older, &before)) return e;
      if (before.newer == slot) older = o.older;
    }
  }
  if ((older == kNone) != (slot == h.oldest) || (newer == kNone) != (slot == h.newest)) return ERROR_ACCESS_DENIED;
  // The neighbours must point back at the record (or already past it, when
  // an earlier acknowledge of it stopped half-way).
  if (older != kNone) {
    Links l;
    if (HRESULT e = read_links(file, size, older, &l)) return e;
    if (l.newer != slot && l.newer != newer) return ERROR_ACCESS_DENIED;
  }
  if (newer != kNone) {
    Links l;
    if (HRESULT e = read_links(file, size, newer, &l)) return e;
    if (l.older != slot && l.older != older) return ERROR_ACCESS_DENIED;
  }

  if (older != kNone) {
    if (HRESULT e = write_link(file, older, rec::kNewer, newer)) return e;
  }
  if (newer != kNone) {
    if (HRESULT e = write_link(file, newer, rec::kOlder, older)) return e;
  }
  h.set_in_use(slot, false);
  if (h.oldest == slot) h.oldest = newer;
  if (h.newest == slot) h.newest = older;
  h.count = uint16_t(h.count - 1);
  return store_header(file, h);
}

namespace {

// Finishes the acknowledges a checked chain reports as stopped half-way, in
// an order that leaves a chain check_chain passes after any write: the older
// links along the chain first, then the header (bits, count, newest).
HRESULT finish_acknowledges(HANDLE file, const Unfinished& finish, Header* h) {
  for (size_t i = 0; i < finish.stale_older.size(); ++i) {
    if (HRESULT e = write_link(file, finish.stale_older[i], rec::kOlder, finish.older_value[i])) return e;
  }
  if (finish.off_chain.empty()) return 0;
  for (uint16_t x : finish.off_chain) {
    h->set_in_use(x, false);
    if (h->newest == x) h->newest = finish.chain_end;
  }
  h->count = uint16_t(h->count - finish.off_chain.size());
  return store_header(file, *h);
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer.

Writer::~Writer() { close(); }

HRESULT Writer::set_folder(std::u16string_view folder) {
  if (folder.empty()) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(config_mutex_);
  folder_ = std::u16string(folder);
  return S_OK;
}

HRESULT Writer::set_name(std::u16string_view name) {
  if (!zq::is_file_name_part(name, kNameMaxUnits)) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(config_mutex_);
  name_ = std::u16string(name);
  return S_OK;
}

std::u16string Writer::path() const {
  std::lock_guard<std::mutex> g(config_mutex_);
  return log_path(folder_, name_);
}

void Writer::close() {
  SpinGuard g(&spin_);
  if (file_ != nullptr && file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = nullptr;
  open_path_.clear();
  chain_checked_ = false;
}

bool Writer::is_open() const {
  SpinGuard g(&spin_);
  return file_ != nullptr && file_ != INVALID_HANDLE_VALUE;
}

void Writer::reset_once_flags() {
  once_missing_samples_.store(0);
  once_duplicate_timestamps_.store(0);
}

void Writer::log_disk_full(DWORD code) {
  if (code != ERROR_DISK_FULL) return;
  int32_t expected = 0;
  if (!disk_full_reported_.compare_exchange_strong(expected, 1)) return;
  CBstr text;
  if (!text.LoadString(UINT(kIdsDiskFull)) || text.Length() == 0) text = kDiskFullText;
  append(kSeveritySystem, ZQ_E_DISKALMOSTFULL, kIdsDiskFull, u"", text.View(), -1, 0);
}

HRESULT Writer::append(uint16_t severity, HRESULT code, int32_t string_id, std::u16string_view path,
                       std::u16string_view text, int32_t seconds, int32_t milliseconds) {
  // The disk-full line (the control system's own, or a capture's) may use
  // the free space kept back from the other records; when even that fails
  // it goes to the host's log, so that the condition is recorded somewhere.
  const bool disk_full_line = code == ZQ_E_DISKALMOSTFULL;
  const HRESULT hr = write(severity, code, string_id, path, text, seconds, milliseconds, disk_full_line);
  if (disk_full_line && hr != 0)
    report_to_event_log(text.empty() ? std::u16string_view(kDiskFullText) : text, this->path());
  return hr;
}

HRESULT Writer::write(uint16_t severity, HRESULT code, int32_t string_id, std::u16string_view path,
                      std::u16string_view text, int32_t seconds, int32_t milliseconds, bool disk_full_line) {
  if (seconds < -1 || milliseconds < 0 || milliseconds > 999) return E_INVALIDARG;
  try {
    std::u16string folder, name;
    {
      std::lock_guard<std::mutex> g(config_mutex_);
      folder = folder_;
      name = name_;
    }
    if (name.empty()) return ERROR_INVALID_NAME;
    if (!disk_full_line && IsDiskSpaceLow(folder.c_str(), kDiskLowLimitMb)) return ERROR_DISK_FULL;
    if (code == ZQ_E_MISSINGSAMPLES && once_missing_samples_.exchange(1) > 0) return 0;
    if (code == ZQ_E_DUPLICATETIMESTAMPS && once_duplicate_timestamps_.exchange(1) > 0) return 0;

    Record r;
    r.severity = severity;
    r.code = code;
    r.string_id = string_id;
    r.time_ms = seconds == -1 ? GetCurrentTimeMs() : double(seconds) * 1000.0 + double(milliseconds);
    r.path = std::u16string(bytes::cut_text(path, kTextMaxUnits));
    r.text = std::u16string(bytes::cut_text(text, kTextMaxUnits));

    const std::u16string file_path = log_path(folder, name);
    SpinGuard g(&spin_);
    if (file_ != nullptr && open_path_ != file_path) {
      CloseHandle(file_);
      file_ = nullptr;
      open_path_.clear();
    }
    if (file_ == nullptr) {
      CreateFolderPath(folder.c_str());
      HANDLE h = CreateFileW(file_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) return last_error_or(ERROR_OPEN_FAILED);
      file_ = h;
      open_path_ = file_path;
      chain_checked_ = false;
    }
    return append_locked(r, name);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Under the spin word. Order of the writes, so that a failure or a crash
// between any two leaves a chain every reader can follow:
//   recycling (all 2000 slots in use): the header drops the oldest record
//     (oldest = its newer neighbour, bit cleared, count - 1), then that
//     neighbour's older link is cleared;
//   appending into a free slot: the record (linked to the newest), then the
//     newest's newer link, then the header (bit, newest, count + 1).
// A failed record write links nothing and leaves the header as it was. An
// acknowledge of the newest that stopped before its header write is finished
// first (the header drops that record).
HRESULT Writer::append_locked(const Record& fields, const std::u16string& name) {
  FileLock lock(file_, true);
  if (lock.error()) return lock.error();
  uint64_t size = 0;
  bool fresh = false;
  Header h;
  if (HRESULT e = load_header(file_, &size, &h, &fresh)) return e;
  if (!chain_checked_) {
    // The whole chain when the file is opened: an inconsistent log is never
    // changed. Acknowledges that stopped half-way are finished first, so that
    // every counted record is on the chain again.
    Unfinished finish;
    if (HRESULT e = check_file_chain(file_, size, &finish)) return e;
    if (!fresh && !finish.empty()) {
      if (HRESULT e = finish_acknowledges(file_, finish, &h)) return e;
    }
    chain_checked_ = true;
  }
  if (fresh) {
    h = new_header(name);
    if (HRESULT e = store_header(file_, h)) return e;
    size = kHeaderSize;
  }
  if (h.newest != kNone && h.newest != h.oldest) {
    // The newest record's acknowledging stopped after its older neighbour
    // became the end of the chain: finish it (the header drops the record),
    // or a new record linked to it would be out of reach.
    // (An older link of none is the oldest's acknowledging, stopped.)
    Links n, o;
    if (HRESULT e = read_links(file_, size, h.newest, &n)) return e;
    if (n.older != kNone) {
      if (HRESULT e = read_links(file_, size, n.older, &o)) return e;
      if (o.newer == kNone) {
        h.set_in_use(h.newest, false);
        h.newest = n.older;
        h.count = uint16_t(h.count - 1);
        if (HRESULT e = store_header(file_, h)) return e;
      } else if (o.newer != h.newest) {
        return ERROR_ACCESS_DENIED;
      }
    }
  }

  int32_t free_slot = h.first_free();
  if (free_slot < 0) {
    // Recycle the oldest record's slot.
    const uint16_t victim = h.oldest;
    if (victim == kNone) return ERROR_ACCESS_DENIED;  // every bit set, yet no chain
    Links v;
    if (HRESULT e = read_links(file_, size, victim, &v)) return e;
    const uint16_t next = victim == h.newest ? kNone : v.newer;
    if (next == victim || (next == kNone && victim != h.newest)) return ERROR_ACCESS_DENIED;
    if (next != kNone) {
      Links n;
      if (HRESULT e = read_links(file_, size, next, &n)) return e;
    }
    h.set_in_use(victim, false);
    if (next == kNone) {
      h.oldest = h.newest = kNone;
      h.count = 0;
    } else {
      h.oldest = next;
      h.count = uint16_t(h.count - 1);
    }
    if (HRESULT e = store_header(file_, h)) return e;
    if (next != kNone) {
      if (HRESULT e = write_link(file_, next, rec::kOlder, kNone)) return e;
    }
    free_slot = victim;
  }

  const uint16_t slot = uint16_t(free_slot);
  if (!slot_ok(slot) || h.count >= kMaxRecords) return ERROR_ACCESS_DENIED;
  const uint16_t newest = h.newest;
  if (newest == slot) return ERROR_ACCESS_DENIED;  // the newest's bit is clear: not our chain
  if (newest != kNone) {
    Links l;
    if (HRESULT e = read_links(file_, size, newest, &l)) return e;
  }

  Record r = fields;
  r.self = slot;
  r.older = newest;
  r.newer = kNone;
  std::array<uint8_t, kRecordSize> image{};
  encode_record(r, image);
  if (HRESULT e = write_record(file_, slot, image)) return e;
  if (newest != kNone) {
    if (HRESULT e = write_link(file_, newest, rec::kNewer, slot)) return e;
  }
  h.set_in_use(slot, true);
  h.newest = slot;
  if (h.oldest == kNone) h.oldest = slot;
  h.count = uint16_t(h.count + 1);
  return store_header(file_, h);
}

}  // namespace zq::elg
