// The control system's TBT ring files: one per update rate in use, in the
// data folder, mapped under a name that streaming and history can open.
//
//   ring file     "%s\%s%%%d%s"    folder, control-system name, rate in ms, ".TBT"
//   set aside     "%s\%s%%%d%s"    folder, control-system name, rate in ms, ".OLD"
//                 "%s\%s%%%d~%d%s" the same with 2, 3, ... while the names before are taken
//   mapping       "%s%%%d"         control-system name, rate in ms
//
// An existing file is checked before it is mapped: a foreign file, one of
// another rate or keep-minutes value, one with fewer slots or records than
// the configuration needs, or one whose header geometry disagrees with its
// real size is set aside and a new file is created. Once mapped, a ring whose
// counters disagree with its records' times (records counted that were never
// written) or that the trend groups find inconsistent is set aside too.
// Setting aside renames the file to the first free set-aside name: no file,
// earlier set-aside files included, is ever deleted or overwritten, and every
// set-aside is reported (RingHooks::set_aside). A valid larger file is reused
// with its own geometry. A reused ring whose newest record is older than the
// persistence mark (or that holds no record) is initialised afresh, keeping
// its geometry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "control/ratetable.h"
#include "platform/types.h"
#include "support/zqerrors.h"

namespace zq::control {

inline constexpr int32_t kMinRingRecords = 100;

// Sizing of one rate's ring.
struct RingSizing {
  int32_t slots = 0;
  int32_t records = 0;
  uint64_t record_size = 0;
  uint64_t file_size = 0;
};
// S = slots; R = max(100, trunc(keep x 60000.0 / trunc(rate / 1000.0)));
// file size in double precision. ZQ_E_FILESIZELIMIT above tbt::kMaxFileSize;
// E_INVALIDARG for slots < 1, a rate that is not acceptable or keep < 1.
HRESULT ring_sizing(int32_t slots, int32_t rate_us, int32_t keep_minutes, RingSizing* out);

// The slowest rate that is acceptable: the largest whole number of
// milliseconds that an int32 count of microseconds holds.
inline constexpr int32_t kSlowestRateUs = 2147483000;
// Keep minutes as they enter (SetTBTKeepMinutes, the registry, a
// configuration file): E_INVALIDARG below 1, ZQ_E_FILESIZELIMIT when even
// the smallest ring at the slowest rate would pass the file size limit (the
// start would refuse every ring with it), else S_OK.
HRESULT keep_minutes_acceptable(int32_t keep_minutes);

std::u16string ring_file_path(std::u16string_view folder, std::u16string_view name, int32_t rate_us);
// The n-th set-aside name of a rate's ring (n from 1; at most kMaxSetAsideFiles).
std::u16string set_aside_path(std::u16string_view folder, std::u16string_view name, int32_t rate_us, int n = 1);
inline constexpr int kMaxSetAsideFiles = 9999;
std::u16string ring_mapping_name(std::u16string_view name, int32_t rate_us);

struct RingFileConfig {
  std::u16string folder = u"C:\\ZqTrendData";  // data folder, system form
  std::u16string name;                         // control-system name
  int32_t keep_minutes = 30;
  float persistence_mark = 0.5f;
};

struct RingHooks {
  // Consistency of an existing ring with the trend groups' items of the rate
  // (the groups' CheckTBTBufferConsistency); non-zero = inconsistent, and the
  // file is set aside. Unset: consistent.
  std::function<HRESULT(int32_t rate_us, uint8_t* view, uint64_t size)> check_consistency;
  // The error log's disk-full record (called with the Win32 code of a failed
  // creation, disk check, mapping or view).
  std::function<void(DWORD error)> log_disk_full;
  // A file was created or mapped: the control system's disk-full flag is cleared.
  std::function<void()> disk_full_cleared;
  // A ring file was set aside: its rate, the path it has now and why.
  std::function<void(int32_t rate_us, const std::u16string& set_aside_path, std::string_view reason)> set_aside;
};

class RingFiles {
 public:
  explicit RingFiles(UpdateRateTable& table) : table_(table) {}
  ~RingFiles() { close_all(); }
  RingFiles(const RingFiles&) = delete;
  RingFiles& operator=(const RingFiles&) = delete;

  // E_INVALIDARG for a name that is no file name part (is_file_name_part), an empty folder or
  // keep minutes below 1.
  HRESULT configure(const RingFileConfig& config);
  // Keep minutes and persistence mark change when a ring is reused (the
  // control system adopts those of the ring's header).
  const RingFileConfig& config() const { return config_; }
  void set_hooks(RingHooks hooks) { hooks_ = std::move(hooks); }

  // Gives every rate of the table a mapped ring file (start of trending).
  // Rates that already have a view are only checked: ZQ_E_TRENDBUFFERTOOSMALL when
  // the mapped ring has fewer slots or records than needed now; otherwise its
  // used-slot count is updated. Results: S_OK; ZQ_E_FILESIZELIMIT and
  // ZQ_E_TRENDBUFFERTOOSMALL at once (closing left to the caller);
  // ZQ_E_RENAMETRENDFILE or a Win32 error (112 for a full disk) after closing
  // every rate's file.
  HRESULT create_all();
  // Unmaps and closes one rate's file.
  void close(UpdateRateEntry& entry);
  // Closes every rate's file, then drops entries without checked-out indexes.
  void close_all();
  // The view of a rate's ring (and its size); E_FAIL when no entry of that
  // rate has one.
  HRESULT view_of(int32_t rate_us, uint8_t** view, uint64_t* size) const;
  // Deletes the ring file of every rate in the table: S_OK when none is left;
  // else the Win32 code of the first delete that failed (32 for a file that
  // someone holds open), after trying every rate. ZQ_E_TRENDINGRUNNING while
  // trending. A file whose delete failed is never reused: the next
  // create_all deletes it before anything else and fails with the code when
  // it still cannot.
  HRESULT delete_all(bool trending);

 private:
  HRESULT open_once(UpdateRateEntry& e, RingSizing& w, const std::u16string& path);
  HRESULT set_aside(int32_t rate_us, std::string_view reason);
  // Deletes a ring file that was asked to go: S_OK when it is gone (or was
  // never there), else the Win32 code, and the file stays marked.
  HRESULT delete_ring(const std::u16string& path);
  void reuse(UpdateRateEntry& e);
  void disk_full(DWORD error);

  UpdateRateTable& table_;
  RingFileConfig config_;
  RingHooks hooks_;
  std::vector<std::u16string> must_delete_;  // ring files whose delete failed
};

}  // namespace zq::control
