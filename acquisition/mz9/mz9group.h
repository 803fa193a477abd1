// CZqTrendMZ9GroupMFC: the trend group of the file-based controller family
// (module ZoltraMzGroup).
//
// Items are data-table addresses (N7:0, T4:1.ACC, N7:0/3, F8:2; mz9_pccc.h).
// A driver holds the items of one data file, sorted by address; each poll
// cycle reads them with typed reads of at most 230 bytes, each a PCCC
// command inside Execute PCCC, and hands one sample per driver to the
// consumer thread, four bytes per item:
//
//   poll thread       every update period: the typed reads of every driver,
//                     one cycle time for all of them; an item whose read
//                     failed, whose value the reply does not hold, or
//                     whose reply came more than one update period after
//                     the cycle time (a value of a later time), is pushed
//                     as "no value" (a missing sample keeping its previous
//                     value), never as 0 or as good. The wait after a cycle
//                     is the period less the cycle's length, corrected by
//                     the lateness of the earlier wake-ups (PollTiming), so
//                     that cycles keep to the period's grid. A cycle whose
//                     last read failed starts a reconnect: the connection
//                     is closed, the records up to now become
//                     no-communication records, and the connection is
//                     opened again on the next rounds.
//   consumer thread   the base's: stores the samples.
//
// The data-table directory (GetDataTable) lists the controller's files as
// "O0,<n>I1,<n>S2,<n>B3,<n>...", each entry followed by one 16-bit unit that
// the controller gives with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acquisition/base/basegroup.h"
#include "acquisition/mz9/mz9_pccc.h"

// The lateness compensation of the poll thread, on whole milliseconds.
class Mz9PollTiming {
 public:
  explicit Mz9PollTiming(int poll_period_ms) : m_period(poll_period_ms < 1 ? 1 : poll_period_ms), m_wait(m_period) {}
  // A cycle began at t0 (ms): the lateness of the wake-up is added.
  void Begin(double t0);
  // The cycle that began at t0 ended at end: the wait before the next one.
  int End(double t0, double end);
  int Wait() const { return m_wait; }
  int64_t Lateness() const { return m_lateness; }
  int LastCycleMs() const { return m_last_cycle; }

 private:
  int m_period;
  int m_wait;
  int64_t m_lateness = 0;
  bool m_have_end = false;
  double m_prev_end = 0.0;
  int m_last_cycle = 0;
};

class QxMsgHandle;
class QxASAInternalObjectID;

class CZqTrendMZ9GroupMFC : public CZoltraBaseGroup {
 public:
  static constexpr int kDataBudget = 490;
  static constexpr int kCycleExtraMs = 10;
  static constexpr int kReconnectMarginMs = 3000;
  static constexpr DWORD kReconnectTimeOutMs = 3000;
  static constexpr DWORD kReadGapMs = 3;  // between the typed reads of a cycle
  static constexpr size_t kReplyBufferSize = 600;
  static constexpr size_t kValueBytes = 4;  // of every item in a sample

  CZqTrendMZ9GroupMFC();
  ~CZqTrendMZ9GroupMFC() override;

  // The controller's data-table directory; S_OK, or the failure of opening
  // the communication or the connection.
  HRESULT GetDataTable(CBstr& text);
  // Stores the start flag, also where the poll thread reads it.
  HRESULT SetStartTrend(int start);
  // Every item's value takes four bytes in a sample.
  int ItemValueWidth(const structTrendItem&) const override { return int(kValueBytes); }

  // The Ethernet route of an access path "[server!]driver\address[\Backplane\slot]"
  // (address: an address alias of the communication server or a.b.c.d[:port]):
  // the driver and the route as hex text ("12 03 70 6C 63 00 01 02"); false
  // when the text is no such path.
  static bool RouteOfAccessPath(std::string_view path, std::string* driver, std::string* route);

  // ---- state (tests)
  uint16_t Tns() const { return m_tns.load(); }
  int PacketTimeMs() const { return m_packet_time_ms; }
  bool CommunicationLost() const { return m_comm_lost.load(); }
  bool Reconnecting() const { return m_reconnect_mode.load(); }
  uint64_t Cycles() const { return m_cycles.load(); }
  // The consumer has not yet made a no-communication mark the poll thread
  // asked for.
  bool CommLostMarkPending() const { return m_marks_asked.load() != m_marks_done.load(); }
  // The typed reads of a driver as the next cycle makes them.
  std::vector<zq::mz9::TypedRead> ReadsOf(int driver) const;

 protected:
  HRESULT GetIOILength(const CBstr& converted_name, int* length) override;
  HRESULT SetCommunications() override;
  HRESULT PreStartGroupTrend() override;
  HRESULT StopGroupTrend(int stop_threads) override;
  HRESULT ReadTrend() override;
  HRESULT ParseTrendData(BYTE* reply, ULONG length, structTrendDriver* driver, int first, int last,
                         ULONG* values) override;
  int CanBeInThisDriver(structTrendDriver* driver, int* length, const CBstr& name,
                        const zq::item_attr::View& attributes) override;
  int SortItemsByName(structTrendDriver* driver, structTrendItem* item) override;
  HRESULT GetPacketsNeeded() override;
  HRESULT GetPacketTimeMS() override;
  HRESULT FindActualUpdateRate() override;

  // One PCCC command inside Execute PCCC over the group's connection;
  // reply: the reply's data (requester id onwards).
  virtual HRESULT ExecutePCCC(std::span<const uint8_t> request, std::vector<uint8_t>* reply);
  // The poll thread's wait between rounds (an event wait on the platform
  // clock; signalled to stop).
  virtual void PollWait(DWORD ms);
  // Stores the samples, then the no-communication records the poll thread
  // asked for (so that they follow the samples pushed before the loss).
  void ConsumerRound(bool signalled) override;

 private:
  struct DriverPlan {
    structTrendDriver* driver = nullptr;
    std::vector<zq::mz9::Address> addresses;
    std::vector<std::u16string> names;
    std::vector<zq::mz9::TypedRead> reads;
    std::vector<uint8_t> sample;  // values, then the missing marks
  };
  static zq::mz9::Address AddressOf(const structTrendItem& item);
  HRESULT BuildPlans(std::vector<DriverPlan>* plans) const;
  HRESULT ReadDirectory(std::u16string* text);
  // One command with the cycle's or listing's single retry of a time-out.
  template <class Build>
  HRESULT Exchange(Build build, bool* retried, std::vector<uint8_t>* reply, uint16_t* tns);
  HRESULT StartThreads();
  void StopThreads();
  void PollMain();
  void LogReadFailure(HRESULT code);
  void AskCommLostMark();

  std::atomic<uint16_t> m_tns{0};
  std::mutex m_exchange_mutex;  // one exchange at a time on the handle below
  QxMsgHandle* m_handle = nullptr;
  QxASAInternalObjectID* m_pccc_object = nullptr;  // class 0x67, instance 1
  std::vector<DriverPlan> m_plans;                 // made at start, read by the poll thread
  std::thread m_poll_thread;
  HANDLE m_poll_event = nullptr;
  std::atomic<bool> m_poll_stop{false};
  std::atomic<bool> m_poll_busy{false};
  std::atomic<bool> m_start_seen{false};  // the start flag as the poll thread reads it
  std::atomic<uint64_t> m_cycles{0};
  // No-communication marks the poll thread asked for, and the ones the
  // consumer made.
  std::atomic<uint64_t> m_marks_asked{0};
  std::atomic<uint64_t> m_marks_done{0};
  uint32_t m_read_cycles = 0;  // poll thread
};
