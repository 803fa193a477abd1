// CZoltraBaseGroup: the base of every trend group (library ZoltraBaseGroup).
//
// A trend group holds the items of one controller connection (one access
// path) at one update rate. It sorts its items into trend drivers (sets of
// items that the family reads together), takes a TBT index (ring column) for
// each item from the control system, and writes the samples of its items into
// the TBT ring file of its rate. The family classes (drive, tag-based,
// file-based) derive from it and supply acquisition through the virtual
// operations below.
//
// How a family feeds samples
// --------------------------
//   producer side   PushSample(driver, time_ms, bytes): one sample of every
//                   item of `driver`, the values back to back in driver item
//                   order, each `item->size` bytes wide (ItemValueWidth), as
//                   read from the device. One producer thread at a time (the
//                   family's acquisition thread or its data callback). The
//                   bytes are copied into a preallocated slot of the
//                   500-entry sample ring: no lock and no allocation per
//                   sample, and the consumer is woken only when it waits
//                   (once per batch between HoldWakes and ReleaseWakes). It
//                   waits in 10 ms sleeps while the ring is full and gives up
//                   (false) when the consumer is being stopped. An optional
//                   mask (one byte per item, in driver item order, nonzero =
//                   no value) marks items the device gave no value for: their
//                   bytes are still there (any content), and the item is
//                   stored as a missing sample holding its value of the
//                   previous grid record.
//   consumer side   StartConsumerThread() in PreStartGroupTrend,
//                   StopConsumerThread() in StopGroupTrend. The thread waits
//                   for a pushed sample (or m_consumer_wait_ms), then calls
//                   ConsumerRound(signalled): the base drains the ring into
//                   SaveReceivedTags; a family overrides it to add its own
//                   silence or reconnect handling (and calls DrainSamples).
//                   `signalled` is true when a sample was pushed since the
//                   last round began; a round follows every wait that timed
//                   out.
//   loss            InitializeCommLostDataSet() when the connection is lost:
//                   no-communication records up to now.
//
// The ring file side keeps the ring on its sample grid: record n of the grid
// lies at index n mod R with time t0 + n x period; times strictly increase;
// the header counters (filled at 190, oldest at 194) move by exactly the grid
// records written. Skipped records are filled: status 1 (missing) while the
// connection worked, 2 (no communication) after a loss or a stop, and 3 when
// the gap reaches the persistence mark. A gap of R records or more writes the
// last R - 1 grid records before the new one.
//
// Threads: the methods that change items and drivers run on the host's
// thread while the group is not trending. The consumer thread (and the
// family's acquisition thread or callbacks) read the driver table only. The
// ring file is touched under its header spin lock; the sample ring hands
// each slot over with the release and acquire of its two indexes.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include "formats/item_attributes.h"
#include "formats/tbt_format.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendItem.h"
#include "platform/types.h"
#include "support/cbstr.h"

#define ZQ_BASEGROUP_API __attribute__((visibility("default")))

class QxASAAcPacketServer;

// One item of a driver.
struct ZQ_BASEGROUP_API structTrendItem {
  CBstr name;
  CBstr converted_name;
  CBstr alias;
  int request_path_length = 0;  // what the item costs in a request
  int tbt_index = -1;           // its column in the ring file
  int data_type = 0;
  int size = 0;  // bytes: 1, 2 or 4
  DWORD mask = 0;
  IZqTrendItem* item = nullptr;  // a reference is held
  // Family fields (the file-based family keeps the parsed data-table address).
  int family_int1 = 0;
  CBstr family_text1;
  CBstr family_text2;
  int family_int2 = -1;
  int family_int3 = -1;
  // Scratch of the gap fill: the entry the fill repeats.
  zq::tbt::Entry held{};
};

// How one item's value goes into its entry, taken from the item (and the
// family's ItemValueWidth) once per change of the group's items.
struct ZQ_BASEGROUP_API TrendItemStore {
  enum Load : uint8_t { kKeep, kSigned8, kUnsigned8, kSigned16, kUnsigned16, kWhole32 };
  int32_t tbt_index = -1;
  uint32_t mask = 0;  // applied after the load (all ones for kKeep)
  int32_t width = 0;  // bytes of the value in a sample
  uint8_t type = 0;
  uint8_t load = kKeep;  // kKeep: a width other than 1, 2 or 4 keeps the entry's value
  bool boolean = false;  // stored as 0 or 1
};

// One set of items that a family reads together.
struct ZQ_BASEGROUP_API structTrendDriver {
  int32_t driver_id = -1;                               // controller-side driver id (tag-based family); -1 none
  uint32_t handle = 0;                                  // the 32-bit value the items keep (SetTrendDriver)
  int request_path_budget = 0;                          // bytes of request path still free
  int data_budget = 0;                                  // data bytes still free
  int array_element = -1;                               // last element of a run of array elements
  CBstr array_base_name;                                // tag text before "[" of that run
  int current_record = -1;                              // ring record of the driver's current sample
  int fill_count = 0;                                   // ring records this driver advanced, up to R
  int begin_record = -1;                                // the driver's view of the oldest record
  int last_record = -1;                                 // record before the current one that it completed
  std::vector<std::unique_ptr<structTrendItem>> items;  // in SortItemsByName order
  // The items' stores in item order (the consumer's; rebuilt when the
  // group's items changed since store_version).
  std::vector<TrendItemStore> stores;
  uint64_t store_version = 0;
  int store_bytes = 0;           // bytes of one sample of every item
  bool store_widths_ok = false;  // every item's width is positive
  bool store_whole32 = false;    // every item stores its four bytes unchanged, all of one type
  int store_first_slot = -1;     // with store_whole32: the first item's slot where the items' slots follow on

  int item_count() const { return int(items.size()); }
};

// Frees memory of std::aligned_alloc.
struct ZQ_BASEGROUP_API AlignedFree {
  void operator()(uint8_t* p) const;
};
using AlignedBytes = std::unique_ptr<uint8_t[], AlignedFree>;

// The head of one slot of the sample ring: a sample's driver and time and
// the sizes of its bytes, which follow the head in the slot's part of the
// ring's arena; a sample larger than that part has its bytes in a buffer of
// the slot's own (kept for the next one), and the part holds where. So a
// sample costs no allocation, and a small sample is one cache line from the
// producer to the consumer.
class ZQ_BASEGROUP_API TrendSample {
 public:
  structTrendDriver* driver = nullptr;
  double time_ms = 0.0;  // sample time, ms since 1970

  TrendSample() = default;
  TrendSample(const TrendSample&) = delete;
  TrendSample& operator=(const TrendSample&) = delete;

  // Values (or a whole packet, tag-based family); empty: a time mark.
  std::span<const uint8_t> data() const { return {bytes(), data_size_}; }
  // Per item in driver order: nonzero = no value (empty: all given).
  std::span<const uint8_t> missing() const { return {bytes() + data_size_, missing_word_ & ~kOutside}; }

 private:
  friend class SampleRing;
  const uint8_t* after() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  const uint8_t* bytes() const {
    if (!(missing_word_ & kOutside)) return after();
    const uint8_t* p = nullptr;
    std::memcpy(&p, after(), sizeof p);
    return p;
  }
  // The top bit of the missing marks' size: the bytes are in the slot's own
  // buffer. The producer writes the word whole, never reading the line.
  static constexpr uint32_t kOutside = 0x80000000u;
  uint32_t data_size_ = 0;
  uint32_t missing_word_ = 0;
};

// The 500-slot ring between the acquisition side and the consumer thread:
// one producer fills the slot at the write index and publishes it by moving
// that index (release); one consumer reads the slot at the read index and
// frees it by moving that one. Neither takes a lock. A consumer that is about
// to block says so (PrepareWait); the producer that publishes next learns it
// from TryPush and wakes it, so a burst of samples costs one wake-up.
class ZQ_BASEGROUP_API SampleRing {
 public:
  static constexpr int kCapacity = 500;
  SampleRing();
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  // Producer: copies the sample into the next free slot and publishes it.
  // False when the ring is full (nothing taken). *wake: the consumer blocks
  // or is about to, and this sample is the one to wake it for.
  bool TryPush(structTrendDriver* driver, double time_ms, std::span<const uint8_t> data,
               std::span<const uint8_t> missing = {}, bool* wake = nullptr);
  // Producer, the same in place: room for `bytes` bytes (values, then
  // missing marks) in the next free slot, null when the ring is full; then
  // Publish, which answers whether to wake the consumer. A claim that is not
  // published is given up by the next Claim.
  uint8_t* Claim(size_t bytes);
  bool Publish(structTrendDriver* driver, double time_ms, size_t data_bytes, size_t missing_bytes);
  // Consumer: looks at the write index; the samples queued now.
  int Available();
  // Consumer: the oldest sample (null when none), valid until Pop.
  const TrendSample* Front();
  // Consumer: asks for the lines of the sample `ahead` places after the
  // oldest, when it is queued.
  void PrefetchQueued(int ahead) const;
  void Pop();
  // Consumer: drops every queued sample.
  void Clear();
  // Samples queued now.
  int Count() const;
  // Samples published since the ring was made.
  uint64_t Pushed() const { return write_.load(std::memory_order_acquire); }
  // Consumer: polls a few microseconds for a sample beyond `seen` (true
  // when one came), so that a burst costs no wake-up per sample.
  bool AwaitPush(uint64_t seen) const;
  // Consumer, before it blocks: true when nothing was published beyond
  // `seen`, so it may block; from then on the next push asks for a wake-up.
  // EndWait once it runs again.
  bool PrepareWait(uint64_t seen);
  void EndWait() { waiting_.store(false, std::memory_order_relaxed); }
  // Grows every slot for samples of these sizes (while no producer runs).
  void Reserve(size_t data_bytes, size_t missing_bytes);
  // Producer: slots asked for ahead of their use, far enough that a slot the
  // consumer read a lap ago is back with the producer when a burst reaches
  // it (a line can take some hundred nanoseconds to move between processors).
  static constexpr int kPrefetchAhead = 16;
  // For a producer whose bursts come whole, the next one a pause later, so
  // that the consumer blocks after nearly every burst: the consumer blocks
  // as soon as it finds nothing, without the poll of a few microseconds
  // (AwaitPush), and both sides order their side of the wake-up handshake
  // with a full fence of their own, instead of the consumer making every
  // thread of the process pass one (membarrier) each time it blocks. Set
  // while no producer or consumer runs.
  void ForWholeBursts() { whole_bursts_ = true; }

 private:
  // The two published indexes, each on a line of its own, and each side's
  // own copies on lines the other side never reads: a side's own reads
  // cost no transfer, and only a publication moves a line.
  alignas(64) std::atomic<uint64_t> write_{0};  // moved by the producer
  alignas(64) std::atomic<uint64_t> read_{0};   // moved by the consumer
  alignas(64) uint64_t write_own_ = 0;          // the producer's copy of write_
  uint64_t read_seen_ = 0;                      // the producer's last reading of read_
  uint8_t* claimed_ = nullptr;                  // where the claimed sample's bytes go
  bool claimed_outside_ = false;                // in the slot's own buffer
  alignas(64) uint64_t read_own_ = 0;           // the consumer's copy of read_
  uint64_t write_seen_ = 0;                     // the consumer's last reading of write_
  alignas(64) std::atomic<bool> waiting_{false};
  bool whole_bursts_ = false;  // ForWholeBursts
  // kCapacity parts of stride_ bytes, slot k's at k x stride_: its head,
  // then its bytes (or where they are).
  alignas(64) AlignedBytes arena_;
  size_t stride_ = 0;
  // The slots' own buffers, for samples larger than a part (made at the
  // first one).
  struct OwnBuffer {
    AlignedBytes bytes;
    size_t capacity = 0;
  };
  std::unique_ptr<OwnBuffer[]> own_;
  uint8_t* OwnRoom(size_t k, size_t bytes);
  // Producer: asks for the first line of slot k's part for writing.
  void PrefetchForWrite(size_t k) const;
  TrendSample* slot(size_t k) const { return std::launder(reinterpret_cast<TrendSample*>(part(k))); }
  uint8_t* part(size_t k) const { return arena_.get() + k * stride_; }
};

class ZQ_BASEGROUP_API CZoltraBaseGroup {
 public:
  enum Kind { kKindUnknown = -1, kKindTagBased = 1, kKindFileBased = 2, kKindDrive = 3 };

  CZoltraBaseGroup();
  virtual ~CZoltraBaseGroup();
  // A group holds a driver table, a sample ring, a consumer thread and
  // interface references: it is never copied.
  CZoltraBaseGroup(const CZoltraBaseGroup&) = delete;
  CZoltraBaseGroup& operator=(const CZoltraBaseGroup&) = delete;

  // ---- names, items, drivers (host thread)
  // Names the group once, binds it to its control system through the trend
  // server (CoCreateInstance of the trend server class), takes its locale.
  HRESULT SetGroupName(const CBstr& group_name, const CBstr& control_system_name);
  // item_attributes: the item attribute record as the bytes of a BSTR.
  HRESULT InsertItem(BSTR access_code, BSTR item_attributes, LONG requested_rate, LONG* actual_rate,
                     IZqTrendItem* item);
  HRESULT InsertItemIntoThisDrive(int driver_index, const zq::item_attr::View& attributes, int request_path_length,
                                  IZqTrendItem* item);
  HRESULT RemoveItem(BSTR access_code, LONG* actual_rate, IZqTrendItem* item);
  HRESULT RenameItem(BSTR access_code, const CBstr& old_name, const CBstr& access_path, int module_type,
                     const CBstr& new_name, const CBstr& new_converted_name);
  HRESULT GetItemCount(int* count) const;
  HRESULT GetRequestedUpdateRate(LONG* rate) const;
  float GetUpdateRate() const { return m_update_period_ms; }
  CBstr GetAccessPath() const { return m_access_path; }
  HRESULT SetFolderName(const char16_t* folder);
  CBstr GetDataPath() const { return m_data_folder; }
  CBstr NameSeparator() const;
  HRESULT InsertIntoItemExpression(const zq::item_attr::View&, IZqTrendItem*) { return S_OK; }
  HRESULT RemoveItemExpression(IZqTrendItem*) { return S_OK; }
  HRESULT CleanupTBTBuffer() { return S_OK; }
  // Stops trending, releases every item and driver, closes communication,
  // releases the control system and the trend server. TBT indexes stay
  // checked out (the control system keeps its columns).
  HRESULT Shutdown();

  // ---- text and byte helpers for the families
  // Cuts the leading token of text; kind 1 after ".", ":", "[", "\" or at the
  // end, 2 after ",", "/" or "]" (one more character dropped after "]").
  // Returns 0 for an empty text, else 1.
  static int GetToken(CBstr& text, int* kind, CBstr& token, const CBstr& separators);
  int InTheSameDataArray(structTrendDriver* driver, const CBstr& item_name);
  static int LoadByte(int* pos, BYTE* buffer, BYTE v);
  static int LoadWord(int* pos, BYTE* buffer, uint16_t v);
  static int LoadDWord(int* pos, BYTE* buffer, uint32_t v);
  static int LoadString(int* pos, BYTE* buffer, const char* text);
  static int GetByte(int* pos, const BYTE* buffer, BYTE* v);
  static int GetWord(int* pos, const BYTE* buffer, uint16_t* v);
  static int GetDWord(int* pos, const BYTE* buffer, uint32_t* v);

  // ---- ring file (start, stop, samples)
  // Start of trending: opens the connection, keeps the view, writes the item
  // names and aliases into their slots, the group period at 234, clears 230,
  // fills the time since the newest record with no-communication records,
  // then PreStartGroupTrend. E_INVALIDARG for a view that is no valid ring.
  HRESULT PreStartTrend(BYTE* view);
  HRESULT SetStartTrend(int start);
  HRESULT StopTrend();
  // S_OK for another rate; for the group's rate E_FAIL when an item's name
  // slot holds another text (not empty and not starting with a blank).
  HRESULT CheckTBTBufferConsistency(LONG rate, BYTE* view) const;
  // Stores one sample of every item of the driver (data null: a time mark
  // without values). position: byte position in data, advanced past the
  // driver's items. missing: per item in driver order, nonzero = the device
  // gave no value (stored as a missing sample with the item's value of the
  // previous grid record). S_OK, also for a sample that was dropped as late.
  HRESULT SaveReceivedTags(structTrendDriver* driver, double time_ms, const BYTE* data, int* position,
                           size_t data_length = SIZE_MAX, std::span<const uint8_t> missing = {});
  // No-communication records for every driver up to now, after a lost
  // connection.
  HRESULT InitializeCommLostDataSet();
  // Logs code once per start after more than three events.
  HRESULT ErrorLogging(HRESULT code, double time_ms, int count);

  // ---- sample ring and consumer thread
  bool PushSample(structTrendDriver* driver, double time_ms, std::span<const uint8_t> data,
                  std::span<const uint8_t> missing = {});
  // PushSample in place: room for `bytes` bytes (values, then missing marks)
  // in the sample ring, waiting as PushSample does while it is full; null
  // when the consumer is stopped. CommitSample hands the sample over.
  uint8_t* BeginSample(size_t bytes);
  void CommitSample(structTrendDriver* driver, double time_ms, size_t data_bytes, size_t missing_bytes);
  // A batch of samples that comes at once (a read cycle's packets) wakes a
  // waiting consumer once, at its end: between HoldWakes and ReleaseWakes
  // (producer thread) a push keeps the wake-up it owes, and ReleaseWakes
  // gives it. A push that finds the ring full gives it at once.
  void HoldWakes() { m_wakes_held = true; }
  void ReleaseWakes();
  int DrainSamples();
  int QueuedSamples() const { return m_samples.Count(); }
  HRESULT StartConsumerThread();
  void StopConsumerThread();
  bool ConsumerRunning() const { return m_consumer_thread.joinable(); }
  // Bytes one item's value takes in a pushed sample.
  virtual int ItemValueWidth(const structTrendItem& item) const;

  // ---- state for families and tests
  int Kind() const { return m_kind; }
  LCID Locale() const { return m_lcid; }
  bool Started() const { return m_start != 0; }
  bool Trending() const { return m_trending; }
  const zq::tbt::Ring& View() const { return m_ring; }
  int DriverCount() const { return int(m_drivers.size()); }
  structTrendDriver* Driver(int i) const { return i >= 0 && i < DriverCount() ? m_drivers[size_t(i)].get() : nullptr; }
  int CurrentRecord() const { return m_current_record; }
  IZqTrendControlSystem* ControlSystem() const { return m_control_system; }
  QxASAAcPacketServer* PacketServer() const { return m_packet_server; }

 protected:
  // ---- virtual operations of the families (base behaviour in brackets)
  virtual HRESULT GetIOILength(const CBstr& converted_name, int* length);  // [0, length unchanged]
  virtual HRESULT SetCommunications() { return S_OK; }
  virtual HRESULT PreStartGroupTrend() { return S_OK; }
  virtual HRESULT StopGroupTrend(int /*stop_threads*/) { return S_OK; }
  virtual HRESULT ReadTrend() { return S_OK; }
  virtual HRESULT ParseTrendData(BYTE*, ULONG, structTrendDriver*, int, int, ULONG*) { return S_OK; }
  virtual int CanBeInThisDriver(structTrendDriver*, int* /*length*/, const CBstr& /*name*/,
                                const zq::item_attr::View&) {
    return 1;
  }
  // Moves the new item (appended last) to its place; 0 refuses the item.
  virtual int SortItemsByName(structTrendDriver*, structTrendItem*) { return 1; }
  virtual HRESULT GetPacketsNeeded() { return 1; }
  virtual HRESULT GetPacketTimeMS() { return 1; }
  virtual HRESULT FindActualUpdateRate() { return S_OK; }
  virtual HRESULT OpenHXMSCommunication() { return S_OK; }
  virtual HRESULT CloseHXMSCommunication() { return S_OK; }
  virtual HRESULT StartGroupTrend() { return S_OK; }
  // Packet-server connection of the tag-based and file-based families (the
  // drive family never calls these). OpenCommunication makes the packet
  // server (nothing when one exists), lets the family set its route
  // (SetCommunications), switches the packet log by the "LogFilePath" key
  // and starts communicating; outside reconnect mode it keeps the server's
  // time-out in m_saved_timeout. The other four each send on a synchronous
  // handle of their own; a CIP error status in the reply counts as S_OK.
  virtual HRESULT OpenCommunication();
  virtual HRESULT ForwardOpen();
  virtual HRESULT ForwardClose();
  virtual HRESULT GetDeviceSemaphore();
  virtual HRESULT ReleaseDeviceSemaphore();
  // Shutdown's connection step: true when a packet server was closed (then
  // CloseHXMSCommunication is not called).
  virtual bool ShutdownPacketServer();
  // Stops communicating and deletes the packet server (nothing without one).
  void DeletePacketServer();
  // One round of the consumer thread (signalled: a sample was pushed since
  // the last round). The base drains the ring.
  virtual void ConsumerRound(bool signalled);

  // ---- ring-file steps (under the view's spin lock unless stated)
  HRESULT GetTBTIndex(structTrendDriver* driver, double* time_ms, const BYTE* data);
  HRESULT InitializeDataSet(int record, double time_ms);
  HRESULT InitializeMissingDataSets(structTrendDriver* driver, const BYTE* data, double current_time);
  HRESULT InitializeNOCOMMDataSets();  // takes the spin lock itself
  // Driver bookkeeping for `records` grid records written, and the header
  // counters up to the completed record `completed_record` (-1 none).
  HRESULT UpdateDataSetsAndBeginBuffer(structTrendDriver* driver, int64_t records, int completed_record);
  HRESULT ReportAndReturn(HRESULT hr) const;
  // Writes fields of the ring's header, which every group of the rate
  // shares, under the header's spin lock. False (nothing written) without a
  // ring or when the lock stayed held past its wait.
  template <class Write>
  bool WriteRingHeader(Write&& write) {
    if (!m_ring.attached()) return false;
    zq::tbt::SpinGuard guard(m_ring);
    if (!guard.held()) return false;
    write(m_ring);
    return true;
  }
  // The poll thread's figures of its read cycles for the ring header: the
  // cycles counted and the last read's time in ms. They are written under
  // the header's spin lock too, but the poll thread never waits for it (a
  // reader's copy must not hold up a read): the lock is tried a few times,
  // and figures it could not write wait for the next try, which writes the
  // latest of each.
  void SetCycleCounter(uint32_t cycles);
  void SetLastRead(uint32_t ms);
  // The driver's item stores, rebuilt when the items changed.
  void PrepareStores(structTrendDriver* driver);

  // ---- fields
  // consumer thread
  // The two flags every push reads, on a cache line that the consumer does
  // not write while it runs.
  alignas(64) std::atomic<bool> m_consumer_stop{false};
  std::atomic<bool> m_consumer_accepts{false};  // PushSample takes samples
  alignas(64) std::atomic<bool> m_consumer_busy{false};
  HANDLE m_consumer_event = nullptr;  // auto-reset, set by PushSample when the consumer waits
  std::mutex m_push_mutex;            // guards the event handle against StopConsumerThread
  DWORD m_consumer_wait_ms = 500;
  // Bytes every slot of the sample ring holds at least: a family that pushes
  // whole reply packets sets its packet size (a larger sample costs its slot
  // an allocation).
  size_t m_sample_room = 0;
  std::thread m_consumer_thread;
  // poll-thread block of the families that poll
  int m_poll_period_ms = 0;
  std::atomic<bool> m_comm_lost{false};
  std::atomic<bool> m_reconnect_mode{false};

  zq::tbt::Ring m_ring;  // the mapped view of the group's ring, detached while not trending
  SampleRing m_samples;

  // The start flag: set by the client's thread, read by the poll threads.
  std::atomic<int> m_start{0};
  LCID m_lcid = 0;
  CBstr m_access_path;
  LONG m_requested_rate = -1;
  int m_item_count = 0;
  bool m_trending = false;  // the families set it while acquiring
  int m_kind = kKindUnknown;
  int m_record_size = 0;
  int m_current_record = -1;
  float m_update_period_ms = 0.0f;
  float m_actual_period_ms = -1.0f;
  float m_corrected_period_ms = -1.0f;
  int m_new_driver_request_path_budget = 0;
  int m_new_driver_data_budget = 480;
  int m_array_element_scratch = -1;
  std::vector<std::unique_ptr<structTrendDriver>> m_drivers;
  CBstr m_group_name;
  IZqDuvorAravor* m_server = nullptr;
  CBstr m_control_system_name;
  IZqTrendControlSystem* m_control_system = nullptr;
  int m_packet_time_ms = -1;
  bool m_group_full = false;
  int m_group_data_budget = 0;
  CBstr m_data_folder;
  int m_use_driver_type2 = 1;
  bool m_error_logged = false;
  int m_error_count = 0;
  int m_tag_item_budget = 0;
  int m_tag_byte_budget = 0;
  double m_start_time_ms = 0.0;
  int m_saved_timeout = 0;
  QxASAAcPacketServer* m_packet_server = nullptr;  // owned; null when not connected

 private:
  void ConsumerMain(uint64_t seen);
  void WakeConsumer();
  HRESULT StoreSample(structTrendDriver* driver, double time_ms, const BYTE* data, int& pos, size_t data_length,
                      std::span<const uint8_t> missing);
  void FreeItem(structTrendItem* item);
  HRESULT CheckIn(int tbt_index);
  // The header counters after the record `record` completed.
  void CommitThrough(int record);
  void SnapshotNewest();
  uint64_t m_items_version = 1;  // moves with every change of the drivers' items
  double m_newest_time = 0.0;    // time of the header's newest record before the current sample's writes
  bool m_newest_known = false;
  double Period() const { return double(m_update_period_ms); }
  void PublishCycleFigures();
  // Figures of the poll thread not yet written into the header (poll thread only).
  uint32_t m_pending_counter = 0;
  // The producer's held wake-up (HoldWakes): held, and owed to a consumer
  // that waits.
  bool m_wakes_held = false;
  bool m_wake_owed = false;
  uint32_t m_pending_last_read = 0;
  bool m_counter_pending = false;
  bool m_last_read_pending = false;
  static HRESULT AttachView(BYTE* view, zq::tbt::Ring* out);
};
