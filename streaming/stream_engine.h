// The streaming engine behind one streaming object: configuration records,
// rate groups and their items, the cycle (attachment to the rings, start
// triggers), captures (stream files, copying, folding, end of capture), the
// container and its file operations.
//
// Locking. One mutex per object (mu_) serialises the cycle with stop, state
// changes, setters, item changes and shutdown. It is a leaf lock towards
// other objects: calls into the control system, user groups and items
// (look-ups, item attributes, ErrorLogging) are made with it released -
// gathered before it is taken, or queued and made after it is released -
// and the cycle's pauses between copy rounds are slept with it released -
// pauses taken only while another thread waits for it (the spin-lock words
// serve their own waiters: whoever frees a word a party waits for lets it
// in first).
// While it is held the engine takes the spin-lock words of the files it
// touches (stream-file header first, then ring), always after the mutex and
// never the other way round.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "formats/tbds_records.h"
#include "formats/tbt_format.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendItem.h"
#include "interfaces/IZqTrendTBDataStreaming.h"
#include "platform/com/comobj.h"
#include "platform/types.h"
#include "support/cbstr.h"
#include "support/veccopy.h"

namespace zq::stream {

// A value that is there but not good (status 1 or 2).
inline constexpr HRESULT kValueNotGood = ZQ_HR(0x8004F066);

inline constexpr size_t kEventSize = tbs::TbdsEventView::kSize;          // 4118
inline constexpr size_t kConditionSize = tbs::TbdsConditionView::kSize;  // 1370
inline constexpr size_t kActionSize = tbs::TbdsActionView::kSize;        // 8
inline constexpr size_t kOperationSize = tbs::TbdsOperationView::kSize;  // 536
inline constexpr size_t kInfoSize = tbs::TbdsInfoView::kSize;            // 8958

// States and phases of the object.
inline constexpr int kStateStopped = 1, kStateArmed = 2, kStateCapturing = 3;
inline constexpr int kPhaseNoViews = 0, kPhaseViews = 1, kPhaseStreaming = 2;

// Limits of the copy step.
inline constexpr int kMaxRecordsPerCall = 1000;
inline constexpr int kRecordsPerRound = 100;
inline constexpr uint32_t kPauseMs = 2;
inline constexpr uint64_t kMaxRingCaptureBytes = 0x4E8B0000ull;
inline constexpr double kBlockReserveMb = 100.0;

// The object's mutex, knowing whether a thread waits to take it.
class WaitedMutex {
 public:
  void lock() {
    if (m_.try_lock()) return;
    waiting_.fetch_add(1, std::memory_order_relaxed);
    m_.lock();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }
  // A thread waits for it (a moment's look: a thread that comes just after
  // is seen at the next look).
  bool waited_for() const { return waiting_.load(std::memory_order_relaxed) != 0; }

 private:
  std::mutex m_;
  std::atomic<int> waiting_{0};
};

// What an item look-up found (gathered with the mutex released).
struct ItemInfo {
  HRESULT hr = S_OK;
  CBstr user_group, name, alias;
  ComPtr<IZqTrendItem> item;
  int32_t rate_us = 0;
  bool have_attributes = false;
  int32_t tbt_column = -1, data_type = -1, data_size = -1;
};

struct ItemEntry {
  uint64_t serial = 0;
  CBstr user_group, name, alias;
  ComPtr<IZqTrendItem> item;
  int32_t rate_us = 0;
  int32_t tbt_column = -1;
  int32_t tbs_column = -1;
  int32_t data_type = -1, data_size = -1;
};

// Folding state of one output entry of the record being built (64-bit sums).
struct Accumulator {
  int64_t isum = 0;
  uint64_t usum = 0;
  double fsum = 0.0;
  uint32_t count = 0;
};

// One mark per capture record, 64 to a word, so that a run of equal marks
// is found a word at a time.
class RecordMarks {
 public:
  size_t size() const { return size_; }
  // n marks, none set.
  void assign(size_t n) {
    size_ = n;
    words_.assign((n + 63) / 64, 0);
  }
  bool test(size_t i) const { return (words_[i / 64] >> (i % 64) & 1) != 0; }
  // Sets the marks [from, to).
  void set(size_t from, size_t to) {
    for (size_t i = from; i < to;) {
      const size_t bit = i % 64, n = std::min<size_t>(64 - bit, to - i);
      words_[i / 64] |= (n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1)) << bit;
      i += n;
    }
  }
  // The end of the run of marks equal to mark `from`, at most `to`.
  size_t run_end(size_t from, size_t to) const {
    const uint64_t flip = test(from) ? ~uint64_t{0} : 0;
    for (size_t i = from; i < to;) {
      const size_t bit = i % 64;
      // Marks other than mark `from`, from bit `bit` of the word on.
      const uint64_t other = (words_[i / 64] ^ flip) >> bit;
      if (other != 0) return std::min(to, i + size_t(std::countr_zero(other)));
      i += 64 - bit;
    }
    return to;
  }

 private:
  std::vector<uint64_t> words_;
  size_t size_ = 0;
};

// How ring records become a capture's records, worked out from the items
// placed (each item's ring entry and capture column, in item order), the
// operation's outputs and the two record geometries; kept per group and
// worked out again whenever any of these changed.
struct CopyPlan {
  // What the plan was made from.
  std::vector<std::pair<int32_t, int32_t>> columns;  // per item: ring entry, capture column
  uint32_t outputs = 0;                              // the operation's output word
  uint64_t ring_record_size = 0;
  uint64_t record_size = 0;  // the capture's
  uint32_t entries = 0;      // entries of a capture record
  size_t accumulators = 0;

  std::vector<uint8_t> blanks;  // every entry of a capture record empty
  // Raw output: a capture record's entries as runs of bytes copied from the
  // ring record (from) or from the blanks (blank).
  using Run = vec::Run;
  std::vector<Run> runs;
  // Raw output, a whole capture record from a complete ring record: the
  // runs above with the record's head (a complete ring record's countdown
  // is the zero the capture writes, then its time) joined to the first run
  // where that run starts the entries.
  std::vector<Run> whole;
  // The whole runs as the copy makes them: runs of 32 bytes up to some
  // hundred bytes as moves of `move` bytes each (the last one of a run
  // overlapping the one before), the others as they are.
  using Move = vec::Move;
  size_t move = 0;
  std::vector<Move> moves;
  std::vector<Run> other;
  // Folded outputs: per item, the offset of its ring entry, its first
  // column and how many of the outputs fit the record; the output bits in
  // folding order.
  struct Item {
    size_t from = 0;
    uint32_t column = 0;
    uint32_t outputs = 0;
  };
  std::vector<Item> items;
  std::vector<uint32_t> bits;
  // Folded outputs in one pass over the ring view (FoldRecords): every
  // placed item is one of `items`, folds all the outputs, and no entry is
  // two items' (so an item's outputs are empty together); `from` holds the
  // items' ring offsets, padded to a multiple of 8 with the last one.
  bool fold_apart = false;
  std::vector<int32_t> from;
  // Per capture record: made under this plan, so every entry that is no
  // item's output (raw: every blank run) is still empty and only the items'
  // outputs need writing.
  RecordMarks made;
};

// The outputs of the record being built, per item of the plan (in its
// order), while FoldRecords folds; between its calls the record in the
// capture and the accumulators hold them. any: 0, or ~0 once a value was
// folded; the average's entry holds the first value until the record is
// finished.
struct FoldState {
  std::vector<uint32_t> any, count;
  std::vector<uint32_t> first_raw, first_type, min_raw, min_type, max_raw, max_type, last_raw, last_type;
  std::vector<double> fsum;
  std::vector<int64_t> isum;
  std::vector<uint64_t> usum;
};

// The column allocator of a capture's stream file.
struct StreamFile {
  int32_t rate_us = 0;
  uint32_t columns = 0;
  uint32_t high = 0;  // high-water mark
  uint32_t used = 0;
  std::vector<uint32_t> bitmap;
  HANDLE file = INVALID_HANDLE_VALUE;

  bool test(uint32_t c) const { return c / 32 < bitmap.size() && (bitmap[c / 32] >> (c % 32)) & 1u; }
  // Marks columns c .. c + n - 1.
  void mark(uint32_t c, uint32_t n);
  // Frees columns c .. c + n - 1; E_INVALIDARG beyond the bitmap.
  HRESULT free(uint32_t c, uint32_t n);
  // Lowest free run of n columns starting at a multiple of n inside the
  // columns (the name slots); -1 when there is none.
  int64_t find_run(uint32_t n) const;
};

struct RateGroup {
  int32_t rate_us = 0;
  std::unique_ptr<StreamFile> stream;
  // The ring.
  tbt::Ring ring;  // attached view (detached: no view)
  HANDLE own_tbt_file = INVALID_HANDLE_VALUE;
  HANDLE own_tbt_mapping = nullptr;
  void* own_tbt_view = nullptr;
  // The capture.
  uint8_t* tbs_view = nullptr;
  uint64_t tbs_view_size = 0;
  HANDLE tbs_mapping = nullptr;
  uint64_t tbs_record_size = 0;
  uint64_t tbs_record_offset = 0;
  uint32_t tbs_columns = 0;
  uint32_t tbs_entries = 0;
  bool capturing = false;     // from CreateCapture until every capture of the object ended
  bool capture_open = false;  // the group's own capture runs (TBS view held)
  bool counted_active = false;
  int32_t next_record = -1;
  std::vector<std::unique_ptr<ItemEntry>> items;
  int placed = 0;
  bool ring_mode = false;
  int32_t write_pos = 0;       // ring: write index; block: records in the block
  std::vector<uint8_t> block;  // block mode
  int32_t sample_counter = 0;
  int32_t capacity = 0;         // ring size N or block size B
  int64_t records_written = 0;  // block mode: records in the file
  int32_t post_records = 0;
  bool end_fired = false;
  uint64_t entry_offset = 0;
  double end_trigger_time = 0.0;
  // The header names the capture's end and the end trigger only for records
  // it counts: in ring mode as each record is completed in the mapped file,
  // in block mode once the block that holds them is in the file (FlushBlock).
  double copied_end_time = 0.0;     // the capture's end at the last ring record copied
  double completed_end_time = 0.0;  // the capture's end at the last record completed
  int64_t pending_end_index = -1;   // end-trigger index whose record the header does not count yet
  double disk_reserve_mb = 0.0;
  CBstr tbs_path;
  // Per capture, per group (each rate has its own period).
  int64_t pre_countdown = 0;
  int64_t post_wanted = 0;
  bool post_action = false;
  int32_t per_sample = 1;
  std::vector<Accumulator> acc;
  CopyPlan plan;
  FoldState fold;
  // Copy progress within one cycle.
  uint64_t copy_call = 0;
  int copied = 0;
  int32_t stop_mark = -1;
  bool copy_blocked = false;

  bool has_view() const { return ring.attached(); }
  int32_t period_ms() const { return rate_us / 1000; }
};

struct Condition {
  std::array<uint8_t, kConditionSize> bytes{};
  bool bound = false;
  ItemEntry* item1 = nullptr;
  RateGroup* group1 = nullptr;
  ItemEntry* item2 = nullptr;  // null when comparing with the constant
  RateGroup* group2 = nullptr;
  double start_fired = 0.0;
  double end_fired = 0.0;
  int32_t next = -1;
  float prev = 0.0f;
  bool prev_valid = false;

  tbs::TbdsConditionView view() const { return tbs::TbdsConditionView(bytes.data()); }
  int32_t op() const { return view().op(); }
  int32_t link() const { return view().link(); }
  bool with_constant() const { return view().constant_flag() != 0; }
};

struct Event {
  std::array<uint8_t, kEventSize> image{};  // the stored form (type, count, time or conditions)
  int32_t type = 0;
  int32_t count = 0;  // as the caller gave it
  double time = 0.0;
  int parsed = 0;  // conditions taken by the parse
  Condition cond[3];
};

// An error-log entry made after the mutex is released.
struct PendingLog {
  USHORT severity = 2;
  HRESULT code = S_OK;
  int ids = 0;
  CBstr text;
};

class CZqTrendTBDataStreamingMFC {
 public:
  CZqTrendTBDataStreamingMFC();
  virtual ~CZqTrendTBDataStreamingMFC();

  LCID Lcid() const;

  // Configuration (records have been checked for their size by the caller).
  HRESULT SetTBDSName(const CBstr& name);
  HRESULT GetTBDSName(BSTR* out);
  HRESULT SetTBDSState(int state);
  HRESULT GetTBDSState(int* out);
  HRESULT SetEvent(bool start, const uint8_t* record);
  HRESULT GetEvent(bool start, BSTR* out);
  HRESULT SetAction(bool start, const uint8_t* record);
  HRESULT GetAction(bool start, BSTR* out);
  HRESULT SetTBDSOperation(const uint8_t* record);
  HRESULT GetTBDSOperation(BSTR* out);
  HRESULT GetTBDSInfo(BSTR* out);
  HRESULT SetIZqTrendControlSystem(const CBstr& name);
  HRESULT SetFolderName(const CBstr& folder);
  HRESULT GetFolderName(BSTR* out);
  HRESULT GetTBDSContainerFile(BSTR* out);
  HRESULT Rearm(int rearms);

  // Items.
  HRESULT InsertItem(const CBstr& user_group, const CBstr& item);
  HRESULT RemoveItem(const CBstr& user_group, const CBstr& item);
  HRESULT InsertItemByAlias(const CBstr& user_group, const CBstr& alias);
  HRESULT RemoveItemByAlias(const CBstr& user_group, const CBstr& alias);
  HRESULT GetItemNameList(BSTR* out);
  HRESULT GetItemAliasList(BSTR* out);
  HRESULT GetUpdateRates(int* count, BSTR* rates);
  HRESULT CheckItemInTBDSGroup(const CBstr& user_group, const CBstr& item, LONG rate_us);
  HRESULT RenameItem(const CBstr& old_name, const CBstr& new_name);

  // Cycle and stop.
  HRESULT SetTBTBufferInTBDS(LONG rate_us, uint8_t* view);
  HRESULT DoTBDS(LONG trend_started, LONG* cookie);
  HRESULT StopTBDS();
  HRESULT Shutdown();

  // Container files.
  HRESULT RenameTBDSContainerFile(const CBstr& from, const CBstr& to);
  HRESULT DeleteTBDSContainerFile(const CBstr& name);
  HRESULT DeleteTBDSFile(const CBstr& container, const CBstr& tbs);

  // For tests: the object's cookie.
  LONG Cookie() const { return cookie_; }

 private:
  using Lock = std::unique_lock<WaitedMutex>;

  // ---- outside the mutex
  ComPtr<IZqTrendControlSystem> ControlSystem();
  HRESULT ResolveItem(const CBstr& user_group, const CBstr& item, ItemInfo* out);
  HRESULT ResolveAlias(const CBstr& user_group, const CBstr& alias, CBstr* name);
  void ReadAttributes(ItemInfo* info);
  void FlushLog();  // writes the queued error-log entries (mutex released)
  CBstr Separator();

  // ---- under the mutex
  bool Active() const { return active_captures_ != 0; }
  ItemEntry* FindItem(const CBstr& user_group, const CBstr& item, RateGroup** group);
  HRESULT AddItem(const ItemInfo& info);
  HRESULT DropItem(const CBstr& user_group, const CBstr& item);
  void Rebind();
  void BindCondition(Condition& c);
  HRESULT ParseEvent(const uint8_t* record, const std::vector<ItemInfo>& resolved, Event* out);
  void ExpandEvent(const Event& e, uint8_t* out) const;
  std::vector<std::pair<CBstr, CBstr>> MissingEventItems(const uint8_t* record);
  void ApplyAttributes(const std::vector<std::pair<uint64_t, ItemInfo>>& attrs);

  // Rings.
  DWORD AttachTBTView(RateGroup& g, bool trend_started);
  void DetachTBTView(RateGroup& g);
  void OrderRateGroups(const Event& e, bool first_operands);

  // Start triggers.
  HRESULT EvaluateStartEvent(bool trend_started);
  HRESULT StartCaptures(double t);
  void ScanConstantOrItem(Condition& c0, bool slope);
  bool CombineLinkedConditions(Event& e, bool r0, double t);
  bool ValueAtTime(ItemEntry* item, RateGroup* g, double t, float* out, HRESULT* why = nullptr);
  bool PreviousValueAtTime(Condition& c, double t);
  static bool Compare(int op, float x, float y, float prev, bool prev_valid);

  // Captures.
  HRESULT CreateCapture(RateGroup& g, double t);
  DWORD CreateCaptureOnce(RateGroup& g, double t, bool allow_ring);
  void TakePreTrigger(RateGroup& g);
  bool PlaceItem(RateGroup& g, ItemEntry& item, int64_t column);
  void ClearItem(RateGroup& g, ItemEntry& item);
  bool CopyRound(uint64_t call);
  // Copies a run of at most `max` ring records from the group's next record
  // on, stopping at the first record not complete; false when that is the
  // first one (nothing copied). *copied: the records taken.
  bool CopyRun(RateGroup& g, int max, int* copied, bool* ended);
  const CopyPlan& PlanFor(RateGroup& g);
  bool EndCheckReadsRing(const RateGroup& g) const;
  // Folds one ring record into the record being built; true when that record is complete.
  bool FoldRecord(RateGroup& g, std::span<const uint8_t> ring_record, double time);
  // Raw output, one ring record per capture record, no end check that reads
  // the ring: copies up to `max` complete ring records from the group's next
  // record on as whole runs, stopping before a record the end event fires
  // on, at the end of a block, and at the first record not complete; does
  // their bookkeeping at once (as AfterRecord would for each). Hold both
  // words. Returns the records copied; *time: the last one's time.
  int CopyWholeRecords(RateGroup& g, int max, double* time);
  // Folded outputs of a plan whose items lie apart, no end check that reads
  // the ring, end event not fired: folds up to `max` complete ring records
  // from the group's next record on straight from the ring view, stopping
  // before a record the end event's check would fire on, after a record
  // that fills the block, and at the first record not complete; does their
  // bookkeeping (as AfterRecord would for each). The record being built is
  // in the capture as the record-by-record way leaves it whenever the words
  // are released. Hold both words. Returns the records folded; *time: the
  // last one's time; *completed: whether it completed a capture record.
  int FoldRecords(RateGroup& g, int max, double* time, bool* completed);
  void StartFold(RateGroup& g, uint8_t* rec, double time);
  // Writes the items' outputs into `rec` (finished: averages as means).
  void WriteFold(RateGroup& g, uint8_t* rec, bool finished);
  void LoadFold(RateGroup& g, const uint8_t* rec);
  // Whether the end event's check of a record of this group depends on the
  // record's time alone (*fires: whether it ever fires, from *at on).
  bool EndCheckByTime(const RateGroup& g, bool* fires, double* at) const;
  // CompleteRecord `count` times. Hold the stream header's word.
  void CompleteRecords(RateGroup& g, int count);
  // The capture's bookkeeping after ring record `index`; true when the capture is done.
  bool AfterRecord(RateGroup& g, int32_t index, double time, bool completed);
  // Records were counted in the header: it takes the capture's end at the
  // last record completed, and the end trigger when its record is among them
  // (before the end trigger, the end-trigger time follows the end). Hold the
  // stream header's word.
  void PublishEnd(RateGroup& g, bool trigger_counted);
  void BeginRecord(RateGroup& g, uint8_t* rec, double time);
  void FinishRecord(RateGroup& g, uint8_t* rec);
  bool CompleteRecord(RateGroup& g);  // false: the capture must end (disk)
  uint8_t* CurrentRecord(RateGroup& g);
  bool CheckEndEvent(RateGroup& g, int32_t index, double time);
  void RememberEndPrevious(RateGroup& g, int32_t index);
  bool PostTriggerDone(const RateGroup& g) const;
  void EndCapture(RateGroup& g, bool release_view);
  DWORD FlushBlock(RateGroup& g, int32_t count);
  void ReportDiskFull(DWORD error);
  void EndAllCaptures(bool release_view);

  // Container.
  DWORD OpenContainer(const RateGroup& g);
  void CloseContainer();
  DWORD AppendEntry(RateGroup& g);
  DWORD UpdateEntry(RateGroup& g, bool deleted);
  bool InDataFolder(const CBstr& path, const char16_t* extension) const;
  void RenameInStreamFile(const std::u16string& path, const CBstr& old_name, const CBstr& new_name);

  void FreeAll();

  mutable WaitedMutex mu_;
  LCID lcid_;
  std::unique_ptr<Event> start_event_, end_event_;
  std::unique_ptr<std::array<uint8_t, kOperationSize>> operation_;
  std::unique_ptr<std::array<uint8_t, kActionSize>> start_action_, end_action_;
  int state_ = kStateStopped;
  int requested_state_ = kStateStopped;
  int phase_ = kPhaseNoViews;
  int active_captures_ = 0;
  int item_count_ = 0;
  int output_count_ = 1;
  CBstr container_name_;
  CBstr container_path_;
  HANDLE container_ = INVALID_HANDLE_VALUE;
  std::vector<std::unique_ptr<RateGroup>> groups_;
  CBstr name_;
  ComPtr<IZqDuvorAravor> server_;
  CBstr cs_name_;
  ComPtr<IZqTrendControlSystem> cs_;
  CBstr folder_;
  int64_t captures_left_ = -1;
  bool disk_full_reported_ = false;
  LONG cookie_ = 0;
  uint64_t next_serial_ = 1;
  uint64_t copy_calls_ = 0;
  bool kept_ = false;  // the ending capture was kept (not dropped)
  std::vector<PendingLog> pending_log_;
  // Stream files the open container lists: a new capture never replaces one.
  std::set<std::u16string> listed_paths_;
  HRESULT capture_error_ = S_OK;
};

}  // namespace zq::stream
