// The ELG error log of a control system: one file per control system in the
// data folder, "<folder>\<name>.ELG" (the extension is message 329). Its
// byte image, the header and record codecs and the header validation are
// stated in formats/elg_format.h; here are the names, the primitives the
// history server reads and acknowledges with, and the control system's
// writer. Every file access goes through platform/files/positioned.h.
//
// Locking. Every access to the file's header and records happens under an
// advisory lock on the byte range [0, kMaxFileSize) of the file (LockFileEx,
// open-file-description locks): exclusive for the writer and for
// acknowledging, shared for reading. Two handles of one process exclude each
// other as two processes do, so a history server in the writer's process is
// excluded from an append exactly like one in another process. Threads that
// share one handle are not excluded by the file lock: the writer serialises
// its own threads with its spin word; a reader that shares a handle between
// threads serialises them itself.
//
// Validation. The whole chain (links, count, slot bits) is checked when a
// log is opened for reading (open_log) or by the writer (its first record
// after opening the file); the header is checked against the file's real
// size before any field is used, and every record reached through a link
// before it is used or changed (formats/elg_format.h); a read that comes back
// short gives ERROR_HANDLE_EOF (38) like a file that is too short. Nothing is
// ever written at or past slot 2000. A file that fails these checks gives its
// code and nothing is changed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/elg_format.h"
#include "platform/types.h"

namespace zq::elg {

// Free space below which no record is written (IsDiskSpaceLow limit, MB),
// except the disk-full line, for which this space is kept.
inline constexpr double kDiskLowLimitMb = 0.1;

// Message ids of the message table that belong to the error log: the words
// callers pass as message ids, the file extension and the disk-full text.
inline constexpr int32_t kIdsStartup = 321;         // "STARTUP"
inline constexpr int32_t kIdsCommunication = 322;   // "COMMUNICATION"
inline constexpr int32_t kIdsShutdown = 323;        // "SHUTDOWN"
inline constexpr int32_t kIdsError = 324;           // "ERROR"
inline constexpr int32_t kIdsInformation = 327;     // "INFORMATION"
inline constexpr int32_t kIdsBufferOverflow = 328;  // "Trend Buffer is Overflowed."
inline constexpr int32_t kIdsExtension = 329;       // ".ELG"
inline constexpr int32_t kIdsDataMissing = 330;     // "Data Missing"
inline constexpr int32_t kIdsMemory = 331;          // "MEMORY"
inline constexpr int32_t kIdsDiskFull = 332;        // "Your Hard Drive is about full ..."
// Severities the system's callers use.
inline constexpr uint16_t kSeverityGroup = 1;   // trend groups
inline constexpr uint16_t kSeveritySystem = 2;  // scheduler, disk-full record

// ---------------------------------------------------------------------------
// Names.
//
// The extension: message 329 of the message table in the calling thread's
// language, ".ELG" when the table cannot give it.
std::u16string log_extension();
// "%s\%s%s": folder, control-system name, extension.
std::u16string log_path(std::u16string_view folder, std::u16string_view name);

// ---------------------------------------------------------------------------
// Primitives on an open log (the history server's side). Results: S_OK,
// E_INVALIDARG for a bad argument or a record the caller passed, a fault code
// of the file, or the Win32 code of a failed file call (positive).

// Opens an existing log for reading and writing, shared for reading and
// writing, and checks its whole chain under the shared lock
// (check_chain): INVALID_HANDLE_VALUE with *error = the Win32 code (2 when
// missing, 5 for an inconsistent or foreign log, 38 for a truncated one).
HANDLE open_log(std::u16string_view path, DWORD* error);

// The header, under the shared lock, validated. A file of 0 bytes (just
// created, its header not yet written) reads as an empty log.
HRESULT read_header(HANDLE file, Header* out);

// Up to `max` records (at most min(count, max)) under the shared lock,
// starting at slot `from` (-1: the oldest) and following the newer links;
// the chain ends at the header's newest. `images` receives the records as
// stored (kRecordSize bytes each), `*read` their number, `*more` whether the
// chain goes on after the last one. An empty log gives S_OK with nothing.
// E_INVALIDARG: `from` below -1 or at or past 2000, or a slot not in use.
HRESULT read_records(HANDLE file, int32_t from, uint32_t max, std::vector<uint8_t>* images, uint32_t* read, bool* more);

// Acknowledges (removes) one record, under the exclusive lock. `client` is
// the record as the caller got it from read_records; only its magic and own
// slot are taken from it. The record at that slot in the file must be in
// use and hold the same record (every byte but the two links), else
// E_INVALIDARG; its links are taken from the file: the older and newer
// neighbours are joined (an older neighbour that a stopped acknowledge left
// off the chain is passed over), the bit is cleared, oldest/newest move, the
// count falls. E_INVALIDARG also for fewer than kRecordSize bytes, a wrong magic or
// an own slot at or past 2000.
HRESULT acknowledge(HANDLE file, std::span<const uint8_t> client);

// ---------------------------------------------------------------------------
// The writer behind the control system's ErrorLogging. One per control
// system; safe to call from any thread.
class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Data folder (system form) and control-system name; the log is
  // log_path(folder, name). A change of either takes effect with the next
  // record (the file open under the old name is closed then).
  // set_name: E_INVALIDARG for an empty name, more than 80 units, or "/",
  // "\", ".." or U+0000 in it. set_folder: E_INVALIDARG for an empty folder.
  HRESULT set_folder(std::u16string_view folder);
  HRESULT set_name(std::u16string_view name);
  std::u16string path() const;

  // ErrorLogging (severity, code, message id, path, text, seconds,
  // milliseconds): appends one record. Time = now (GetCurrentTimeMs) when
  // seconds is -1, else seconds x 1000 + milliseconds; seconds below -1 and
  // milliseconds outside 0 .. 999 are refused (E_INVALIDARG, nothing
  // written). Texts are cut to 255 units. Codes ZQ_E_MISSINGSAMPLES and
  // ZQ_E_DUPLICATETIMESTAMPS are written once each between two
  // reset_once_flags calls.
  // A record with code ZQ_E_DISKALMOSTFULL (the disk-full line, also a
  // capture's) is not held to kDiskLowLimitMb: it is written whenever the
  // disk still takes one record, and when the log cannot take it (no room,
  // no name, a failed file call) it goes to the host's event log instead: a
  // warning of the service (message 100) with event id ZQ_E_DISKALMOSTFULL,
  // the text (message 332 when empty) and the log's path.
  // Results (Win32 codes, positive): 0 written or skipped; 112 the disk is
  // nearly full (nothing created or touched); 123 no name set yet; 38 a short
  // read or a truncated file; 5 a foreign or inconsistent file (left as it
  // is); another Win32 code of a failed file call; E_OUTOFMEMORY.
  // A failed open leaves the log closed (the next call tries again). When
  // all 2000 slots are in use the oldest record's slot is recycled.
  HRESULT append(uint16_t severity, HRESULT code, int32_t string_id, std::u16string_view path, std::u16string_view text,
                 int32_t seconds, int32_t milliseconds);

  // LogDiskFull: for code 112, once until clear_disk_full, appends
  // (2, ZQ_E_DISKALMOSTFULL, 332, "", text of message 332, -1, 0): into the
  // log, or into the event log when the log cannot take it (see append).
  void log_disk_full(DWORD code);
  // A ring file was opened or mapped, or the configuration file written.
  void clear_disk_full() { disk_full_reported_.store(0); }
  bool disk_full_reported() const { return disk_full_reported_.load() != 0; }
  // Start of trending: both once-flags are cleared.
  void reset_once_flags();

  // Closes the file (it is opened again by the next record).
  void close();
  bool is_open() const;

 private:
  // append's file work; the disk-full line is not held to the free-space limit.
  HRESULT write(uint16_t severity, HRESULT code, int32_t string_id, std::u16string_view path, std::u16string_view text,
                int32_t seconds, int32_t milliseconds, bool disk_full_line);
  HRESULT append_locked(const Record& r, const std::u16string& name);

  mutable std::mutex config_mutex_;  // leaf: folder_ and name_ only
  std::u16string folder_ = u"C:\\ZqTrendData";
  std::u16string name_;

  // The writer's spin word: serialises its threads around the file handle
  // and every file access (the file lock then excludes other handles).
  mutable uint32_t spin_ = 0;
  HANDLE file_ = nullptr;  // INVALID_HANDLE_VALUE or null while closed
  std::u16string open_path_;
  bool chain_checked_ = false;  // the whole chain passed since the file was opened

  std::atomic<int32_t> once_missing_samples_{0};
  std::atomic<int32_t> once_duplicate_timestamps_{0};
  std::atomic<int32_t> disk_full_reported_{0};
};

}  // namespace zq::elg
