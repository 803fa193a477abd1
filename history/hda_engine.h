// The history server's state and operations (the COM class forwards here),
// declared once for its sources: hda_open.cpp (opening and closing, handles,
// header checks), hda_position.cpp (positioning and item selection),
// hda_read.cpp (reading and arrays), hda_elg.cpp (error logs),
// hda_container.cpp (containers, captures, user data) and hda_clip.cpp
// (clips).
//
// Trend handles: one per open ring file or stream file, kept in a table of
// the server under 32-bit ids (the value a client sees); an id that is not
// in the table is E_INVALIDARG. Handles never hand out pointers.
//
// Live handles (ring files, and ring-mode stream files with one capture
// opened for writing) read the mapped file while its writer keeps writing:
// the view is shared and writable, since every reader takes the header's
// spin-lock word. A ring file is read through the ring module's view
// (tbt::Ring: geometry checked at attach, counters checked at every read);
// a stream file through the stream-file views. A live handle keeps its
// place as the time of the next record to read. Other stream files are read
// with positioned reads; their handles keep their place as the age of the
// next record (0 = the oldest), so a wrapped ring capture is read in ring
// order.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "formats/tbs_clip_link.h"
#include "formats/tbs_format.h"
#include "formats/tbt_format.h"
#include "platform/com/oleauto.h"
#include "platform/types.h"
#include "support/cbstr.h"

namespace zq::history {

// Mode bits of OpenTrendDataFile.
inline constexpr DWORD kModeReadOnly = 0x1;   // the server writes nothing into the file
inline constexpr DWORD kModeDenyWrite = 0x2;  // others may not write while the handle is open

inline constexpr int kHelpContextTrendErrorLog = 358;

struct SelectedItem {
  int32_t column = 0;
  int32_t scope = 0;  // 0 value, non-zero status
  std::u16string name;
};

struct TrendHandle {
  int32_t id = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mapping = nullptr;
  uint8_t* view = nullptr;  // live: the whole file
  uint64_t view_size = 0;
  tbt::Ring ring_file;               // live ring files: the view, attached (the server only takes its lock)
  std::vector<uint8_t> header_copy;  // file handles: header + name area of the selected capture
  CBstr control_system;
  std::u16string folder;
  std::u16string path;
  int file_type = 0;
  bool live = false;
  bool read_only = false;

  // The selected capture (checked against the file or view).
  tbs::TbsFileLayout layout;  // stream files
  int capture_no = 1;
  uint64_t capture_offset = 0;
  uint32_t capacity = 0;
  uint32_t columns = 0;
  uint64_t record_offset = 0;  // from the capture's header
  uint64_t record_size = 0;
  uint32_t entries = 0;  // entries per record
  bool ring = false;     // records form a ring (oldest index moves)
  double period_ms = 0;  // spacing of the records

  // Place.
  double live_time = 0;    // live: time of the next record to read (0: from the oldest)
  int64_t position = -1;   // file: age of the next record to read (-1 none)
  int64_t end_index = -1;  // file: age of the first record past the end (-1 none)
  double end_time = 0;     // 0 none

  std::vector<SelectedItem> selection;
  int product_way = 0;
  // Live: the records a read with the spin word held copies in one hold
  // (kept from read to read, so that no page of it is first touched under
  // the word).
  std::vector<uint8_t> stage;

  const uint8_t* header() const { return live ? view : header_copy.data(); }
  size_t header_available() const { return live ? size_t(view_size) : header_copy.size(); }
  // Index in the capture of the record of age `age` (0 = the oldest) under
  // counters c.
  int64_t physical(tbt::Counters c, int64_t age) const;
  // Record `index` of a live handle's capture: the ring module's record for
  // a ring file, the mapped record for a stream file; an empty record when
  // the index lies outside the capture.
  tbs::TrendRecordView live_record(int64_t index) const;
  // The whole record area of a live handle's capture (capacity records);
  // empty when it does not lie inside the view.
  std::span<const uint8_t> live_records() const;
  // The live spin-lock word: the ring's lock for a ring file, the capture
  // header's word for a stream file. lock() is false when the word stayed
  // held past the wait (left set by a killed process): the caller answers
  // tbt::kSpinBusyError.
  [[nodiscard]] bool lock() const;
  void unlock() const;
};

// Holds a live handle's spin-lock word for a scope (from construction, or
// from take()).
class LiveLock {
 public:
  explicit LiveLock(const TrendHandle& h, bool now = true) : h_(h) {
    if (now) take();
  }
  ~LiveLock() {
    if (held_) h_.unlock();
  }
  LiveLock(const LiveLock&) = delete;
  LiveLock& operator=(const LiveLock&) = delete;
  // True once held; false when the word stayed held past the wait.
  bool take() {
    if (!held_) held_ = h_.lock();
    return held_;
  }
  // Lets the word go before the scope ends (take() holds it again).
  void release() {
    if (held_) h_.unlock();
    held_ = false;
  }
  bool held() const { return held_; }

 private:
  const TrendHandle& h_;
  bool held_ = false;
};

// An open error log (the client's handle is `id`).
struct ErrorLogHandle {
  int32_t id = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  CBstr control_system;
  std::u16string folder;
};

// The clip link state that ClipTBDSFile carries from one capture to the next
// in the caller's BSTR (its layout: formats/tbs_clip_link.h).
struct ClipLink {
  static constexpr size_t kSize = tbs::ClipLinkView::kSize;
  std::u16string path;
  int64_t offset = 0;
  int64_t previous = -1;
  int64_t further = -1;
  int64_t bytes = 0;
  int32_t captures = 1;

  void reset() {
    offset = 0;
    previous = -1;
    further = -1;
    bytes = 0;
    captures = 1;
  }
  // False when fewer than kSize bytes are given.
  bool decode(const uint8_t* p, size_t size);
  void encode(uint8_t* p) const;  // kSize bytes
};

// The data-set records of a read, built in place in the BSTR the client
// receives: sized once, filled, and handed over without another copy.
class DataSetBytes {
 public:
  DataSetBytes() = default;
  ~DataSetBytes() { SysFreeString(b_); }
  DataSetBytes(const DataSetBytes&) = delete;
  DataSetBytes& operator=(const DataSetBytes&) = delete;
  DataSetBytes(DataSetBytes&& o) noexcept : b_(o.b_), size_(o.size_) {
    o.b_ = nullptr;
    o.size_ = 0;
  }
  DataSetBytes& operator=(DataSetBytes&& o) noexcept {
    if (this != &o) {
      SysFreeString(b_);
      b_ = o.b_;
      size_ = o.size_;
      o.b_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }

  // `bytes` bytes, zero-filled, in place of what was held; false when the
  // memory is not there.
  bool allocate(size_t bytes);
  // The same, not filled: for a caller that writes every byte before the
  // BSTR is released.
  bool allocate_unfilled(size_t bytes);
  // Keeps the first `bytes` bytes (no more than are held).
  bool shorten(size_t bytes);
  void clear() { *this = DataSetBytes(); }
  uint8_t* data() const { return reinterpret_cast<uint8_t*>(b_); }
  size_t size() const { return size_; }
  // The BSTR (an empty one when nothing was allocated; null when even that
  // fails); the object is empty afterwards.
  BSTR release();

 private:
  BSTR b_ = nullptr;
  size_t size_ = 0;
};

class CZqTrendHDAServerMFC {
 public:
  CZqTrendHDAServerMFC();
  virtual ~CZqTrendHDAServerMFC();
  CZqTrendHDAServerMFC(const CZqTrendHDAServerMFC&) = delete;
  CZqTrendHDAServerMFC& operator=(const CZqTrendHDAServerMFC&) = delete;

  LCID lcid() const { return lcid_; }
  void set_lcid(LCID l) { lcid_ = l; }
  const CBstr& separator() const { return separator_; }
  void set_separator(const CBstr& s);
  const std::u16string& folder() const { return folder_; }
  HRESULT set_folder(const std::u16string& f);
  void set_csv_titles(const CBstr& a, const CBstr& b) {
    csv_title1_ = a;
    csv_title2_ = b;
  }

  // Opening and closing. `tbds_name` is the part before the name marker.
  HRESULT open_trend_file(const CBstr& control_system, const CBstr& tbds_name, const CBstr& data_path, int rate_ms,
                          int file_type, DWORD mode, LONG* handle);
  HRESULT close_trend_file(LONG handle);
  void shutdown();

  // Positioning.
  HRESULT set_file_position(LONG handle, double start_ms, double end_ms);
  HRESULT beginning_of_file(LONG handle, LONG offset_ms);
  HRESULT end_of_file(LONG handle, LONG offset_ms);
  HRESULT move_file_position(LONG handle, LONG offset_ms);
  HRESULT no_end_limit(LONG handle);
  HRESULT set_capture_no(LONG handle, int n);

  // Selection.
  HRESULT set_read_items(LONG handle, const CBstr& list, int all_same_scope, BSTR scopes, bool by_alias);

  // Reading. `count` in: the records asked for (-1 all new ones, 0 one).
  struct ReadResult {
    DataSetBytes data;  // data-set records
    int records = 0;
    int items = 0;
    double first_time = 0;
    bool more = false;
  };
  HRESULT read_data_sets(LONG handle, int count, ReadResult* out);
  HRESULT read_curvex(LONG handle, int* count, VARIANT* out, DATE* start, DWORD* start_ms, int* items, LONG* more);
  HRESULT read_historical_curvex(LONG handle, int* count, VARIANT* out, int* items, LONG* more);

  // Lists and header.
  HRESULT item_name_list(LONG handle, bool aliases, CBstr& out, int* count);
  HRESULT item_type_list(LONG handle, CBstr& out);
  HRESULT file_header(LONG handle, CBstr& out);
  HRESULT folder_of(LONG handle, CBstr& out);
  HRESULT file_size_mb(LONG handle, float* out);
  HRESULT use_product_way(LONG handle, int way);
  HRESULT help_file(CBstr& out, int* help_id);

  // Error logs.
  HRESULT open_error_log(const CBstr& control_system, const CBstr& data_path, LONG* handle);
  // `from` -1: the oldest. Count only: *count = the log's record count.
  HRESULT get_errors(LONG handle, int from, bool count_only, std::vector<uint8_t>* images, int* count, bool* more);
  HRESULT ack_error(LONG handle, std::span<const uint8_t> record);
  HRESULT close_error_log(LONG handle, bool remove);

  // Containers and captures.
  HRESULT container_info(const CBstr& container, std::vector<uint8_t>* entries, int* count);
  HRESULT container_file_names(const CBstr& container, CBstr& out, int* count);
  // Full paths of <folder>\*<ext> (the server's folder when empty).
  HRESULT file_name_list(const CBstr& folder, std::u16string_view ext, CBstr& out, int* count);
  HRESULT rename_container(const CBstr& from, const CBstr& to);
  HRESULT delete_container(const CBstr& container);
  HRESULT delete_tbs_file(const CBstr& container, const CBstr& tbs);
  HRESULT capture_info(const CBstr& tbs, std::vector<uint8_t>* records, int* count);
  HRESULT delete_capture(const CBstr& tbs, double start_ms, double end_ms, int product_way);

  // User data of a stream-file handle.
  HRESULT read_user_data(LONG handle, std::vector<uint8_t>* out);
  HRESULT write_user_data(LONG handle, const uint8_t* data, uint32_t size);

  // Clips into stream files or CSV text. `file` is the output handle given
  // by the caller (INVALID_HANDLE_VALUE: none, `new_name` is written). A new
  // file is written beside `new_name` and replaces it only when the clip
  // succeeded; a failed clip leaves an earlier file of that name as it was.
  // A new name that leads to a file the clip reads (the old stream file; the
  // container or any stream file it lists) is refused with
  // ZQ_E_PARAMETERACTIVE before anything is written.
  HRESULT clip_tbs_file(const CBstr& old_name, const CBstr& new_name, const CBstr& comments, HANDLE file,
                        double start_ms, double end_ms, ClipLink* link, int product_way);
  HRESULT clip_tbc_file(const CBstr& container, const CBstr& new_name, const CBstr& comments, double start_ms,
                        double end_ms, int product_way);

  // For tests and the bench: the handle behind an id (null when unknown).
  TrendHandle* find(LONG handle);

 private:
  HRESULT open_ring(TrendHandle& h, const std::u16string& mapping_name, int rate_ms);
  HRESULT open_stream(TrendHandle& h, const std::u16string& mapping_name);
  HRESULT map_live(TrendHandle& h, const std::u16string& mapping_name);
  HRESULT select_capture(TrendHandle& h, int n);
  HRESULT refresh_header(TrendHandle& h);
  HRESULT reset_place(TrendHandle& h);
  void select_all(TrendHandle& h);
  void close_handle(TrendHandle& h);
  // The records of the selected capture that a reader takes: a live ring's
  // leave out the oldest slots its writers have begun to overwrite (taken
  // with the live word held).
  tbt::Counters counters(const TrendHandle& h) const;
  HRESULT record_time(TrendHandle& h, tbt::Counters c, int64_t age, double* t);
  HRESULT read_live(TrendHandle& h, int count, ReadResult* out);
  HRESULT read_file(TrendHandle& h, int count, ReadResult* out);
  void log_overrun(TrendHandle& h);
  void report_disk_full(const CBstr& control_system, DWORD error);

  struct ClipRun;
  HRESULT clip_file(ClipRun& run, const std::u16string& old_name, HANDLE out, bool created, double a, double b,
                    ClipLink* link);
  HRESULT clip_capture(ClipRun& run, HANDLE src, uint64_t src_size, const tbs::TbsCapture& cap, HANDLE out, double a,
                       double b, ClipLink* link);
  ErrorLogHandle* find_log(LONG handle);

  LCID lcid_ = 0;
  std::map<int32_t, std::unique_ptr<TrendHandle>> handles_;
  std::map<int32_t, std::unique_ptr<ErrorLogHandle>> logs_;
  std::u16string folder_;
  CBstr csv_title1_;
  CBstr csv_title2_;
  bool disk_full_reported_ = false;
  CBstr separator_;
};

// Lock threshold of a live read: above this many filled records the read
// copies with the ring's spin-lock word held (in bounded stretches).
inline int64_t overrun_guard_threshold(int64_t capacity) { return capacity < 500 ? capacity / 5 * 4 : capacity - 300; }

// Records per stream record of a stream file (its sample interval), at least 1.
int32_t samples_per_record(tbs::TbsHeaderView header);

// Record and capture times come from files: arithmetic that turns them into
// a count of records first checks them finite (a non-finite time is refused
// with ERROR_INVALID_DATA), then clamps the count in floating point before
// it becomes an integer, so that no time however large wraps into a wrong
// place.
inline bool finite_times(double a, double b) { return std::isfinite(a) && std::isfinite(b); }
// `x` (whole or not) as an integer in [lo, hi]: below lo (or NaN) gives lo,
// at or above hi gives hi, else x cut toward zero. lo <= hi, both within 2^53.
inline int64_t clamped_count(double x, int64_t lo, int64_t hi) {
  if (!(x > double(lo))) return lo;
  if (x >= double(hi)) return hi;
  return static_cast<int64_t>(x);
}

// The 32-bit ids clients see (trend handles and error logs): one sequence
// for the module, so an id of one server object is never taken for another's.
int32_t next_handle_id();

// Small helpers of the server's sources. A Win32 code as the interface
// returns it (positive codes are results, not successes).
inline HRESULT hr_of(DWORD win32) { return static_cast<HRESULT>(win32); }

// Logs a record through the control system of that name (the trend server
// is created for the call and released after it).
HRESULT log_through_control_system(const CBstr& control_system, USHORT severity, HRESULT code, int message_id,
                                   const CBstr& path, const CBstr& text);

}  // namespace zq::history
