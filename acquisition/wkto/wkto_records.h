// The byte-level pieces of the tag-based family group, free of COM and
// threads so that tests and the fuzz target reach them directly:
//   - the controller records inside a trend object read packet (driver word,
//     tick, the driver's values) walked within the packet's length;
//   - the tick of 0.128 ms units turned into milliseconds across its 32-bit
//     wrap (and ticks a controller started just below the wrap);
//   - the sizing of the trend object (samples per buffer, allocation size,
//     poll period) and the budgets of a group;
//   - the CIP general and extended status of a reply turned into a result;
//   - the attribute-list replies of the trend object, parsed in sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "formats/enip_wire.h"
#include "platform/types.h"

namespace zq::wkto {

// A controller record: u16 driver word, u32 tick, then the driver's values.
inline constexpr size_t kRecordHeaderSize = cip::kTrendRecordHeader;
inline constexpr uint16_t kLostDataBit = cip::kTrendLostBit;
// One tick in ms, and the jump between two ticks that means a wrap.
inline constexpr double kTickMs = 0.128;
inline constexpr double kTickWrapMs = 549755813.888;  // 2^32 ticks
inline constexpr double kTickJumpMs = 547608330.24;   // 2^32 - 2^24 ticks
inline constexpr uint32_t kOverflowMessageId = 328;   // "Trend Buffer is Overflowed."

struct RecordHeader {
  uint16_t driver_id = 0;  // the id (the complement of the word when lost is set)
  bool lost = false;       // the controller lost data before this record
  uint32_t tick = 0;
};

// How a packet walk ended.
enum class WalkEnd {
  complete,        // every byte belonged to a whole record
  unknown_driver,  // a record of a driver the group does not know: the rest is dropped
  truncated,       // a record header or its values run past the packet
};

// Walks the records of a packet in order. data_size(id) gives the bytes of
// one record's values for driver `id`, or -1 for a driver the group does not
// know. on_record gets each whole record's header and values; its false
// stops the walk (complete is then reported for what was walked). records,
// when given, counts the records handed over.
WalkEnd WalkTrendRecords(std::span<const uint8_t> packet, const std::function<int(uint16_t)>& data_size,
                         const std::function<bool(const RecordHeader&, std::span<const uint8_t>)>& on_record,
                         size_t* records = nullptr);

// Ticks to milliseconds since the controller's time base; the base grows by
// a whole tick range at each wrap, so that times keep increasing.
class TickClock {
 public:
  // The time of the tick in ms, relative to the start time (base() included).
  double Convert(uint32_t tick);
  double base() const { return base_; }
  void set_base(double b) { base_ = b; }
  bool signed_ticks() const { return signed_; }
  void Reset() {
    base_ = 0.0;
    signed_ = false;
    previous_ = 0.0;
  }

 private:
  double base_ = 0.0;
  bool signed_ = false;
  double previous_ = 0.0;
};

// The trend object's size for samples of sample_bytes (S) at period_ms.
struct TrendSizing {
  uint32_t samples = 0;          // n: samples the buffer holds
  uint32_t allocation_size = 0;  // the create's allocation size
  int poll_period_ms = 0;        // before the connection time-out cap
};
// allocation 4096 when S divides 8192, else trunc((n + 1) x S / 2) with n =
// trunc(8192 / S); poll = trunc(n x period) up to 300 ms, else max(period,
// 300). S must be positive.
TrendSizing SizeTrendObject(uint32_t sample_bytes, double period_ms);
// The longest poll period that leaves the trend object's buffer half its
// room for a poll that comes late (a busy machine): the allocation size
// taken as bytes (the smallest unit a controller allocates in) holds `held`
// whole samples of record_bytes (each driver's record header and values),
// and the poll comes after held / 2 periods. Where that half is less than
// kLatePollMs, the poll comes sooner, so that kLatePollMs of the buffer is
// left for a late poll where it can be, down to one period and no sooner
// than kSoonestPollMs (never later than the half). At least one period; 0
// without a sample size.
inline constexpr double kLatePollMs = 300.0;
inline constexpr double kSoonestPollMs = 100.0;
int PollWithinBuffer(uint32_t allocation_size, uint32_t record_bytes, double period_ms);
// The poll-period cap of a connection: k x trunc(2 x trunc(rpi_us / 1000) /
// 3) with k = 4, 8, 16 for multiplier 0, 1, 2, else 1000.
int PollCap(uint32_t rpi_us, uint32_t multiplier);

struct TagBudgets {
  int items = 0;
  int bytes = 0;
};
// The item and byte budgets of a tag-based group at period_ms.
TagBudgets BudgetsForPeriod(double period_ms);

// A reply's general and extended status as a result (S_OK for 0).
HRESULT MapCIPStatus(uint8_t general, uint16_t extended);

// Attribute replies of the trend object: u16 count, then per attribute u16
// id, u16 status and (status 0) the value, whose size the id gives
// (AttributeSize; 0 = unknown). Each attribute is taken in sequence within
// the reply's length; a value of an attribute with a non-zero status is not
// there. on_value gets each id and value; false when the reply ends inside
// an attribute, names an unknown id with status 0, or an attribute's status
// is not 0 (*bad_status set when given).
int AttributeSize(uint16_t id);
bool ParseAttributeReply(std::span<const uint8_t> reply,
                         const std::function<void(uint16_t, std::span<const uint8_t>)>& on_value,
                         uint16_t* bad_status = nullptr);
// The reply of a set: u16 count, then per attribute u16 id and u16 status.
// False when it is shorter than its count says, answers another count than
// expected, or an attribute's status is not 0 (*bad_status set when given).
bool CheckSetAttributeReply(std::span<const uint8_t> reply, uint16_t expected_count, uint16_t* bad_status = nullptr);

}  // namespace zq::wkto
