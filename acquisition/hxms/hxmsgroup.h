// CZqTrendHXMSGroupMFC: the trend group of the drive family (module
// ZoltraHxGroup).
//
// Items are drive parameter numbers (the item name is the number as decimal
// text); the group's access path "A:B:C[:D]" names the drive: device A
// (non-empty), network B, station selector C (0 to 15; 0 = the station the
// device and network resolve to, else the station that selector names) and
// an optional start mode D (default 1). All items share one driver.
//
// The drive tools' servers do the sampling: a station resolver turns the
// access path into a station number, and a trend data server samples the
// listed parameters and calls the group back with one value entry per item
// (interfaces/outside/moventa.h; the item list and value entries are stated in
// formats/drive_lists.h). The group has no acquisition thread of its
// own: each callback becomes one sample in the sample ring, and the consumer
// thread stores it and counts silence:
//
//   callback thread   DataCallback: one value per item, in item order; an
//                     entry without a value (status -1), or one the callback
//                     did not carry, becomes a missing sample of its own item
//                     (never shifts the values of the others). A callback
//                     without any value pushes nothing.
//   consumer thread   waits up to 500 ms for a sample; every 500 ms without
//                     one counts as silence; once the silence exceeds the
//                     update period + 3000 ms the records up to now are
//                     written as no-communication records and the count
//                     starts again.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "acquisition/base/basegroup.h"
#include "acquisition/hxms/hxms_itemlist.h"
#include "interfaces/outside/moventa.h"
#include "platform/com/comobj.h"

class CZqTrendHXMSGroupMFC : public CZoltraBaseGroup {
 public:
  // What the data server hands back with every callback.
  struct CallbackCookie {
    uint32_t magic = 0;
    CZqTrendHXMSGroupMFC* group = nullptr;
    structTrendDriver* driver = nullptr;
  };
  static constexpr uint32_t kCookieMagic = 0x534D5848;  // "HXMS"
  static constexpr int kMaxSelector = 15;
  static constexpr int kSilenceMarginMs = 3000;

  CZqTrendHXMSGroupMFC();
  ~CZqTrendHXMSGroupMFC() override;

  // The data server's callback (registered with the cookie above).
  static void DataCallback(IUnknown* sink, LONG station, LONG period_ms, LONG sequence, void* cookie, LONG count,
                           const BYTE* entries);
  // One sample of the driver's items into the sample ring: values packed at
  // each item's width, missing (per item, nonzero = no value; empty = none).
  bool PushValues(structTrendDriver* driver, double time_ms, std::span<const uint8_t> values,
                  std::span<const uint8_t> missing);

  // The item list the data server gets: one entry {station, update period,
  // 10, item count} with the parameter numbers in driver order.
  std::unique_ptr<CHXMSItemList> BuildItemList() const;

  // A parameter number as the item name carries it: decimal digits only,
  // within 0 .. 2^31 - 1.
  static bool ParseParameterNumber(std::u16string_view text, int* out);

  // ---- state (tests)
  int Station() const { return m_station; }
  int Selector() const { return m_selector; }
  int StartMode() const { return m_start_mode; }
  const CBstr& DeviceName() const { return m_device; }
  const CBstr& NetworkName() const { return m_network; }
  bool CommunicationLost() const { return m_comm_lost.load(); }

  // ---- overrides
  HRESULT OpenHXMSCommunication() override;
  HRESULT CloseHXMSCommunication() override;
  int ItemValueWidth(const structTrendItem& item) const override;

 protected:
  HRESULT GetIOILength(const CBstr& converted_name, int* length) override;
  HRESULT PreStartGroupTrend() override;
  HRESULT StopGroupTrend(int stop_threads) override;
  HRESULT GetPacketsNeeded() override;
  HRESULT GetPacketTimeMS() override { return 0; }
  HRESULT FindActualUpdateRate() override;
  HRESULT StartGroupTrend() override;
  // Refuses an item whose name is no parameter number.
  int SortItemsByName(structTrendDriver* driver, structTrendItem* item) override;
  void ConsumerRound(bool signalled) override;
  // One callback's value entries, taken at time_ms, into the sample ring
  // (on the data server's callback thread).
  void OnData(structTrendDriver* driver, double time_ms, LONG count, const BYTE* entries);

 private:
  HRESULT ParseAccessPath();
  HRESULT ResolveStation();
  void ReleaseDataServer();

  zq::ComPtr<IMoventaStationResolver> m_resolver;
  zq::ComPtr<IMoventaTrendDataServer> m_data_server;
  zq::ComPtr<IUnknown> m_sink;
  CallbackCookie m_cookie;
  CBstr m_device;   // A
  CBstr m_network;  // B
  int m_selector = -1;
  int m_station = -1;
  int m_start_mode = -1;
  int64_t m_silence_ms = 0;  // consumer thread only
  // What the callback thread uses, taken at the start for the cookie's
  // driver (whose items do not change while trending): each item's value
  // width and their sum. On cache lines of its own: the consumer writes the
  // driver and the group's ring state with every sample.
  struct alignas(64) CallbackItems {
    const structTrendDriver* driver = nullptr;  // null while not trending
    bool all_four = false;                      // every width is 4
    size_t value_bytes = 0;
    std::vector<uint8_t> widths;
  };
  CallbackItems m_callback;
};
