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
//                   read from the device. It waits in 10 ms sleeps while the
//                   500-entry sample ring is full and gives up (false) when
//                   the consumer is being stopped. An optional mask (one byte
//                   per item, in driver item order, nonzero = no value) marks
//                   items the device gave no value for: their bytes are still
//                   there (any content), and the item is stored as a missing
//                   sample holding its value of the previous grid record.
//   consumer side   StartConsumerThread() in PreStartGroupTrend,
//                   StopConsumerThread() in StopGroupTrend. The thread waits
//                   for a pushed sample (or m_consumer_wait_ms), then calls
//                   ConsumerRound(signalled): the base drains the ring into
//                   SaveReceivedTags; a family overrides it to add its own
//                   silence or reconnect handling (and calls DrainSamples).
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
// ring file is touched under its header spin lock; the sample ring under its
// own mutex (a leaf lock).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

  int item_count() const { return int(items.size()); }
};

// One entry of the sample ring between producer and consumer.
struct ZQ_BASEGROUP_API TrendSample {
  std::vector<uint8_t> data;  // values (or a whole packet, tag-based family)
  double time_ms = 0.0;       // sample time, ms since 1970
  structTrendDriver* driver = nullptr;
  std::vector<uint8_t> missing;  // per item in driver order: nonzero = no value (empty: all given)
};

// The 500-entry ring between the acquisition side and the consumer thread.
// One producer moves the write index, one consumer the read index; the count
// changes under a mutex of its own.
class ZQ_BASEGROUP_API SampleRing {
 public:
  static constexpr int kCapacity = 500;
  SampleRing() = default;
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  // Stores the sample when there is room (false: full, nothing taken).
  bool TryPush(TrendSample& sample);
  // Takes the oldest sample (false: empty).
  bool TryPop(TrendSample* out);
  // Frees every queued sample.
  void Clear();
  int Count() const;

 private:
  mutable std::mutex mutex_;
  int count_ = 0;
  int read_ = 0;
  int write_ = 0;
  std::array<TrendSample, kCapacity> entries_;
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
  bool PushSample(structTrendDriver* driver, double time_ms, std::vector<uint8_t> data,
                  std::vector<uint8_t> missing = {});
  int DrainSamples();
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
  // Packet-server connection of the tag-based and file-based families (they
  // supply it; the drive family never calls it). The family's OpenCommunication
  // keeps the packet server's time-out in m_saved_timeout.
  virtual HRESULT OpenCommunication() { return E_NOTIMPL; }
  virtual HRESULT ForwardOpen() { return E_NOTIMPL; }
  virtual HRESULT ForwardClose() { return E_NOTIMPL; }
  virtual HRESULT GetDeviceSemaphore() { return E_NOTIMPL; }
  virtual HRESULT ReleaseDeviceSemaphore() { return E_NOTIMPL; }
  // Shutdown's connection step: true when a packet server was closed (then
  // CloseHXMSCommunication is not called).
  virtual bool ShutdownPacketServer() { return false; }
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

  // ---- fields
  // consumer thread
  std::atomic<bool> m_consumer_stop{false};
  std::atomic<bool> m_consumer_busy{false};
  HANDLE m_consumer_event = nullptr;  // auto-reset, set by PushSample
  std::mutex m_push_mutex;            // guards the event handle against StopConsumerThread
  DWORD m_consumer_wait_ms = 500;
  std::thread m_consumer_thread;
  // poll-thread block of the families that poll
  int m_poll_period_ms = 0;
  std::atomic<bool> m_comm_lost{false};
  std::atomic<bool> m_reconnect_mode{false};

  zq::tbt::Ring m_ring;  // the mapped view of the group's ring, detached while not trending
  SampleRing m_samples;

  int m_start = 0;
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

 private:
  void ConsumerMain();
  void FreeItem(structTrendItem* item);
  HRESULT CheckIn(int tbt_index);
  // The header counters after the record `record` completed.
  void CommitThrough(int record);
  void SnapshotNewest();
  double m_newest_time = 0.0;  // time of the header's newest record before the current sample's writes
  bool m_newest_known = false;
  double Period() const { return double(m_update_period_ms); }
  static HRESULT AttachView(BYTE* view, zq::tbt::Ring* out);
};
