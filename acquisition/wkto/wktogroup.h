// CZqTrendWkTOGroupMFC: the trend group of the tag-based controller family
// (module ZoltraWkGroup).
//
// Items are controller tags (the converted name is the symbolic path:
// "Tag", "Tag[3]", "Tag[2].Member"); the access path is "driver,route"
// (communication server driver and route to the controller). The group
// creates a trend object (CIP class 0xB2) in the controller, sized for its
// items, gives it one trend driver per driver of the group, starts it and
// reads the buffered records back at its poll period:
//
//   poll thread       ReadTrend once per poll period: Read of the trend
//                     object until the controller has no more buffered
//                     (general status 6 = more), each reply one packet in the
//                     sample ring (the consumer is woken once, at the
//                     cycle's end). A failed read cycle loses the connection:
//                     the trend object is stopped and deleted, the packets
//                     read before are stored, then no-communication records
//                     are written, and the group opens a new connection and
//                     a new trend object once a poll period until it
//                     succeeds.
//   consumer thread   ParseTrendRecords: the packet's records (driver word,
//                     tick, values) walked within the packet's length, each
//                     stored with SaveReceivedTags at the controller's time
//                     (ticks since the start plus the PC time of the start).
//
// Before it creates its trend object, the group deletes those of the
// controller's trend objects that it made itself and nobody reads any more:
// the one a lost connection kept it from deleting, and those an ended
// process left (same type, size and drivers as the group's, stopped or with
// samples lost). The controller's room for trend objects is not used up by
// reconnects and restarts.
//
// Consecutive elements of one array (Tag[3], Tag[4], ...) in a driver are
// read as one entry of the trend driver; runs are derived from the names
// when the driver's entries are built, so removing an item never lets its
// neighbours' values shift.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "acquisition/base/basegroup.h"
#include "acquisition/wkto/wkto_records.h"

class QxMsgHandle;
class QxASAInternalObjectID;

class CZqTrendWkTOGroupMFC : public CZoltraBaseGroup {
 public:
  static constexpr int kNewDriverRequestPathBudget = 490;
  static constexpr int kGroupDataBudget = 486;
  static constexpr int kMaxDrivers = 10;
  static constexpr uint32_t kReadReplyStart = 600;
  static constexpr uint8_t kTrendObjectType = 0x01;

  CZqTrendWkTOGroupMFC();
  ~CZqTrendWkTOGroupMFC() override;

  HRESULT SetDriveType(LONG use_type2);
  HRESULT GetDriveType(LONG* use_type2) const;
  // Type 2: the item's size; type 1: four bytes.
  int ItemValueWidth(const structTrendItem& item) const override;

  // One read packet into the ring (consumer thread). S_OK, also for a packet
  // whose tail was dropped (an unknown driver or a cut record).
  HRESULT ParseTrendRecords(const BYTE* packet, size_t length);

  // One entry of a driver's add request: the converted name of its first
  // item and the bytes it reads (type 2), or the item's mask (type 1).
  struct DriverEntry {
    CBstr name;
    uint16_t length = 0;
    uint32_t mask = 0;
  };
  std::vector<DriverEntry> BuildEntries(const structTrendDriver& driver) const;

  // Poll threads of this module in their wait between read cycles; with
  // unexpired_only, those whose wait has not reached its end (a test moves
  // its clock only while every group's poll thread waits there).
  static int PollThreadsWaiting(bool unexpired_only);

  // ---- state (tests)
  uint32_t TrendInstance() const { return m_instance; }
  uint32_t AllocationSize() const { return m_allocation_size; }
  int PollPeriodMs() const { return m_poll_period_ms; }
  uint32_t ReadCycles() const { return m_read_cycles.load(); }
  bool PollRunning() const { return m_poll_thread.joinable(); }
  bool Reconnecting() const { return m_reconnect_mode.load(); }
  int TagItemBudget() const { return m_tag_item_budget; }
  int TagByteBudget() const { return m_tag_byte_budget; }
  bool GroupFull() const { return m_group_full; }
  int PacketTime() const { return m_packet_time_ms; }
  // Trend objects left in the controller by an earlier run that this group
  // deleted before creating its own.
  int ReclaimedTrendObjects() const { return m_reclaimed; }

  HRESULT PreStartGroupTrend() override;
  HRESULT StopGroupTrend(int stop_threads) override;
  HRESULT StartGroupTrend() override;
  HRESULT ReadTrend() override;
  HRESULT GetPacketTimeMS() override;

 protected:
  HRESULT GetIOILength(const CBstr& converted_name, int* length) override;
  HRESULT SetCommunications() override;
  int CanBeInThisDriver(structTrendDriver* driver, int* length, const CBstr& name,
                        const zq::item_attr::View& attributes) override;
  HRESULT GetPacketsNeeded() override { return S_OK; }
  HRESULT FindActualUpdateRate() override;
  void ConsumerRound(bool signalled) override;

  HRESULT CreateTrendObject(bool timing_only);
  HRESULT SetTrendObjectAttributes();
  HRESULT ReadTrendObjectAttributes();
  HRESULT AddTrendDrivers();
  HRESULT RemoveTrendDrivers();
  HRESULT DeleteTrendObject();
  // Deletes the trend objects of the controller that this group's
  // configuration made and nobody reads: the type, allocation size and
  // drivers of this group, and either the one this group could not delete
  // when its connection was lost, or one that is stopped or has lost
  // samples (its buffer was not read). A controller that cannot be asked
  // is left as it is: the result is that of the last request.
  HRESULT ReclaimLeftTrendObjects();
  // The add request of a driver, as the controller answers it to a read.
  HRESULT DriverRequest(const structTrendDriver& driver, std::vector<uint8_t>* out) const;
  // The driver's entries and the tag path of each.
  HRESULT DriverEntriesAndPaths(const structTrendDriver& driver, std::vector<DriverEntry>* entries,
                                std::vector<std::unique_ptr<QxASAInternalObjectID>>* paths) const;
  HRESULT StartThreads();
  void StopThreads();
  // The request path of a symbolic name (tokens at ".[],\").
  static HRESULT MakeTagPath(const CBstr& converted_name, QxASAInternalObjectID** out);
  // kPsCipError replaced by the reply's status as a result.
  static HRESULT MapReply(HRESULT hr, QxMsgHandle* handle);
  // The code and its message text into the control system's error log.
  void LogCode(USHORT severity, HRESULT code);
  // Bytes of one record's values of the driver.
  int RecordDataSize(const structTrendDriver& driver) const;

  uint8_t m_trend_type = kTrendObjectType;
  uint32_t m_allocation_size = 4096;
  uint32_t m_instance = 0;       // the trend object's instance; 0 = none
  uint32_t m_create_second = 0;  // the second u32 of an eight-byte create reply
  // The trend object of a lost connection, left in the controller; 0 = none.
  uint32_t m_left_instance = 0;
  int m_reclaimed = 0;
  std::atomic<uint32_t> m_read_cycles{0};
  uint32_t m_reads_in_cycle = 0;
  zq::wkto::TickClock m_ticks;  // consumer thread (reset before the threads start)

 private:
  void PollMain();
  // Waits until the consumer thread has stored every packet queued now.
  // False when the poll thread is asked to stop meanwhile.
  bool AwaitQueuedPackets();

  std::thread m_poll_thread;
  std::atomic<bool> m_poll_stop{false};
  std::atomic<bool> m_poll_busy{false};
  HANDLE m_poll_event = nullptr;
  // The poll thread's wait between read cycles: whether it waits and until
  // when (PollThreadsWaiting).
  std::mutex m_wait_mutex;
  bool m_waiting = false;
  uint64_t m_wait_deadline = 0;
  // Signalled at the end of every consumer round (AwaitQueuedPackets).
  std::mutex m_round_mutex;
  std::condition_variable m_round_done;
};
