// The trend object (class 0xB2) of a tag-based simulated controller: a
// client creates an instance with a buffer of the allocation size, sets its
// sample period, adds trend drivers (lists of symbolic paths to tags of the
// slot's tag database) and starts it; the instance then samples every driver
// once per period of controller time (the platform clock, the clock of the
// signal generators) and buffers one record per driver and sample time,
// which Read hands out, oldest first.
//
// Sampling is done on demand: every service call first takes the samples
// whose times have passed since the last call, so the test clock drives the
// object without a thread. Sample times are start + k x period; a record
// stamps its time as a tick of 0.128 ms counted from the tick start (a
// setting of the class, so that tests reach the 32-bit wrap).
//
// Services:
//   class: Create 0x08 (attribute list of settable attributes, the
//          allocation size and the type among them; reply u32 instance), Get_Attribute_Single 0x0E
//   instance: Get_Attributes_All 0x01, Get/Set_Attribute_List 0x03/0x04,
//          Get/Set_Attribute_Single 0x0E/0x10, Delete 0x09, Clear 0x05,
//          Start 0x06, Stop 0x07, Read 0x4C, Trigger 0x4D, Add trend
//          driver 0x4E, Remove trend driver 0x4F, Read trend driver 0x50,
//          Read trigger 0x52.
// Choices the clients see:
//   - a Read answers whole records, as many as fit the transport, with
//     general status 6 while more stay buffered and 0 with the last ones;
//     a transport too small for the oldest record answers 0x11 (it stays);
//   - a record that does not fit the buffer is lost; the next record of that
//     driver that is stored carries the complement of the driver id (bit 15
//     set), the overflow mark;
//   - type-1 values are 4 bytes: the tag's value (integers sign-extended,
//     REAL as its bits) ANDed with the entry's mask; type-2 values are the
//     entry's data length of bytes of the tag from the path on;
//   - drivers can be added or removed only while stopped (general status
//     0x0C otherwise), a start without drivers or a period answers 0x0C.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "simulator/cip_router.h"
#include "simulator/cip_tags.h"

namespace zq::sim {

// How an attribute may be changed.
enum class TrendAccess : uint8_t { get, set_once, set };

struct TrendAttribute {
  uint16_t id;
  uint8_t size;  // bytes on the wire
  TrendAccess access;
  uint16_t get_all_position;  // 1-based order of Get_Attributes_All
  const char* name;
};

// The attribute tables (instance and class), in attribute order.
ZQSIM_API std::span<const TrendAttribute> trend_instance_attributes();
ZQSIM_API std::span<const TrendAttribute> trend_class_attributes();

// Instance attribute numbers, in the order of the instance structure that
// the communication library lays out (29 bytes: 1 at offset 0, 5 at 12).
enum TrendAttributeId : uint16_t {
  kTrendPeriod = 1,          // sample period, microseconds (1000 or more, whole milliseconds)
  kTrendReserved2 = 2,       // 6 bytes, answered as zeros
  kTrendType = 3,            // the type given at create (stored, not used)
  kTrendDriverCount = 4,     // drivers
  kTrendTriggerMode = 5,     // 0 free running
  kTrendStatus = 6,          // bit 0 running, bit 1 samples were lost since the last Clear
  kTrendReserved7 = 7,       // answered as 0
  kTrendAllocationSize = 8,  // bytes of buffered records
  kTrendStartTime = 9,       // Unix microseconds of the last start
  kTrendReserved10 = 10,     // answered as 0
};

inline constexpr uint16_t kTrendRevision = 3;
inline constexpr uint16_t kTrendMaxInstances = 32;
inline constexpr uint16_t kTrendMaxDrivers = 32;
inline constexpr uint32_t kTrendMinBuffer = 64;
inline constexpr uint32_t kTrendMaxBuffer = 1u << 20;
inline constexpr uint32_t kTrendDefaultBuffer = 4096;
inline constexpr uint8_t kTrendMaxEntries = 100;

class ZQSIM_API TrendClass : public CipObject {
 public:
  // Drivers read the tags of `tags` (null: every add answers "path unknown").
  explicit TrendClass(std::shared_ptr<TagDatabase> tags);
  ~TrendClass() override;
  TrendClass(const TrendClass&) = delete;
  TrendClass& operator=(const TrendClass&) = delete;

  CipReply serve(const CipRequest& request, const CipContext& context) override;

  // The tick a start stamps at its start time (applies to later starts).
  void set_tick_start(uint32_t tick);
  // Bytes per unit of the allocation size of later creates (default 1: the
  // size counts bytes). A controller that allocates 32-bit words is 4.
  void set_allocation_unit(uint32_t bytes);
  size_t instance_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zq::sim
