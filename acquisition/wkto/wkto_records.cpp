// The byte-level pieces of the tag-based family group (wkto_records.h).
#include "acquisition/wkto/wkto_records.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "formats/bytes.h"

namespace zq::wkto {

WalkEnd WalkTrendRecords(std::span<const uint8_t> packet, const std::function<int(uint16_t)>& data_size,
                         const std::function<bool(const RecordHeader&, std::span<const uint8_t>)>& on_record,
                         size_t* records) {
  // Counts only records handed to on_record, including the one whose false return stops the walk,
  // so *records tells how many the caller received.
  size_t walked = 0;
  bytes::Reader in(packet);
  WalkEnd end = WalkEnd::complete;
  // A packet that ends exactly on a record boundary leaves the loop with end still complete; an
  // empty packet walks zero records and is complete.
  while (in.remaining() > 0) {
    if (in.remaining() < kRecordHeaderSize) {
      end = WalkEnd::truncated;
      break;
    }
    RecordHeader h;
    const uint16_t word = in.read<uint16_t>();
    h.lost = (word & kLostDataBit) != 0;
    // With the lost bit set the word carries the complement of the id, so the id is recovered by
    // complementing the whole word.
    h.driver_id = h.lost ? uint16_t(~word) : word;
    h.tick = in.read<uint32_t>();
    const int size = data_size(h.driver_id);
    if (size < 0) {
      end = WalkEnd::unknown_driver;
      break;
    }
    if (in.remaining() < size_t(size)) {
      end = WalkEnd::truncated;
      break;
    }
    const std::span<const uint8_t> values = in.take(size_t(size));
    ++walked;
    // Stopping here keeps end at complete, so the caller cannot tell an early stop from a fully
    // walked packet by the result alone.
    if (!on_record(h, values)) break;
  }
  if (records) *records = walked;
  return end;
}

double TickClock::Convert(uint32_t tick) {
  // Example: from previous 0, tick 0xFFFFFFFF read unsigned gives about 549755813.76 ms; that
  // forward jump exceeds kTickJumpMs, so the tick is reread signed as -0.128 ms and signed_ stays
  // set until a later time is not negative (tick 10 then gives 1.28 ms and clears it).
  double t = signed_ ? double(int32_t(tick)) * kTickMs : double(tick) * kTickMs;
  // A drop larger than kTickJumpMs from the previous time means the counter wrapped, so base_
  // grows by one full tick range; the returned value itself is not shifted by base_ here.
  if (previous_ - t > kTickJumpMs) base_ += kTickWrapMs;
  if (t - previous_ > kTickJumpMs) {
    signed_ = true;
    t = double(int32_t(tick)) * kTickMs;
  }
  if (t >= 0.0) signed_ = false;
  previous_ = t;
  return t;
}

TrendSizing SizeTrendObject(uint32_t sample_bytes, double period_ms) {
  TrendSizing s;
  // A zero sample size returns an all-zero sizing rather than dividing by zero below.
  if (sample_bytes == 0) return s;
  constexpr uint32_t kBufferBytes = 8192;
  constexpr int kPollLimitMs = 300;
  // Equals trunc(8192 / S). Example S = 100: n = 81; 8192 % 100 is 92, so n becomes 82 and the
  // allocation is trunc(82 x 100 / 2) = 4100; S = 64 divides 8192, giving n = 128 and allocation
  // 4096.
  uint32_t n = uint32_t(16384.0 / double(sample_bytes) * 0.5);
  s.allocation_size = 4096;
  if (kBufferBytes % sample_bytes != 0) {
    n = n + 1;
    s.allocation_size = uint32_t(std::trunc(double(n) * double(sample_bytes) / 2.0));
  }
  s.samples = n;
  const double span = double(n) * period_ms;
  // Example n = 82: at 2 ms the span is 164 ms, so the poll is 164; at 10 ms the span is 820 ms,
  // so the poll is max(10, 300) = 300.
  s.poll_period_ms = span <= kPollLimitMs ? int(std::trunc(span)) : std::max(int(std::trunc(period_ms)), kPollLimitMs);
  return s;
}

int PollWithinBuffer(uint32_t allocation_size, uint32_t record_bytes, double period_ms) {
  if (record_bytes == 0 || !(period_ms > 0)) return 0;
  const uint32_t held = allocation_size / record_bytes;
  const double half = std::max(double(held) / 2.0, 1.0) * period_ms;
  // Where half the buffer is less time than a late poll may take, the poll
  // comes sooner so that the room left for it grows, down to one period but
  // not below kSoonestPollMs (a fast group's requests do not multiply).
  const double room = double(held) * period_ms;
  // Example allocation 4096, record 100 bytes, period 10 ms: held 40, half 200, room 400; room -
  // half = 200 < 300, so poll = min(200, max(100, 10, 100)) = 100.
  double poll = half;
  if (room - half < kLatePollMs) poll = std::min(half, std::max({room - kLatePollMs, period_ms, kSoonestPollMs}));
  return int(std::clamp(std::trunc(poll), 1.0, double(INT32_MAX)));
}

int PollCap(uint32_t rpi_us, uint32_t multiplier) {
  int k = 0;
  switch (multiplier) {
    case 0: k = 4; break;
    case 1: k = 8; break;
    case 2: k = 16; break;
    // An unknown multiplier skips the RPI arithmetic and returns a fixed 1000.
    default: return 1000;
  }
  const int rpi_ms = int(rpi_us / 1000);
  // Integer division at each step. Example rpi 10000 us, multiplier 1: rpi_ms 10, 2 x 10 / 3 = 6,
  // cap 8 x 6 = 48.
  return k * ((2 * rpi_ms) / 3);
}

TagBudgets BudgetsForPeriod(double period_ms) {
  const double o_d = period_ms * 50 * 0.6;
  // NaN or infinite periods give 0, and the clamp keeps the int conversion in range.
  const int o = std::isfinite(o_d) ? int(std::clamp(o_d, 0.0, 1e9)) : 0;
  if (o > 923) return {230, 920};
  // Bytes grow in steps of 220 with 55 items per step. Example period 10 ms: o = 300, one step,
  // {55, 220}; period 5 ms: o = 150, {37, 150}.
  if (o > 223) return {(o / 220) * 55, (o / 220) * 220};
  return {o / 4, o};
}

HRESULT MapCIPStatus(uint8_t general, uint16_t extended) {
  auto hr = [](uint32_t v) { return HRESULT(v); };
  switch (general) {
    case 0: return S_OK;
    case 1: return hr(0x80042980);
    case 2:
      if (extended == 0 || extended == 0x2201) return hr(0x800429A6);
      if (extended == 1) return hr(0x800429A7);
      if (extended == 0x011A) return hr(0x800429F4);
      return hr(0x80042981);
    case 4: return hr(0x80042982);
    case 5: return hr(0x80042983);
    case 8: return hr(0x80042984);
    case 9: return hr(0x80042985);
    case 10: return hr(0x8004299E);
    case 11: return hr(0x8004299F);
    case 12: return extended == 0x4009 ? hr(0x800429A5) : hr(0x80042986);
    case 13: return hr(0x800429AB);
    case 15: return hr(0x80042987);
    case 16:
      switch (extended) {
        case 0x2018: return hr(0x800429A2);
        case 0x2101: return hr(0x800429A4);
        case 0x2114: return hr(0x800429A3);
        case 0x2115: return hr(0x800429A1);
        case 0x2116: return hr(0x800429EE);
        default: return hr(0x80042989);
      }
    case 17: return hr(0x800429A0);
    case 33: return hr(0x80042998);
    case 34: return hr(0x80042999);
    case 37: return hr(0x8004299B);
    case 38: return hr(0x8004299C);
    case 255:
      if (extended == 0x2104) return hr(0x800429AC);
      if (extended == 0x210E) return hr(0x800429B3);
      if (extended == 0x3800) return hr(0x800429AF);
      if (extended >= 0x3801 && extended <= 0x3803) return hr(0x800429B0 + (extended - 0x3801));
      if (extended >= 0x3804 && extended <= 0x3806) return hr(0x800429B4 + (extended - 0x3804));
      return hr(0x8004299D);
    default:
      // General statuses 18 to 31 map to consecutive results counted from the one for 18; any
      // other unlisted status shares the 255 fallback.
      if (general >= 18 && general <= 31) return hr(0x8004298A + uint32_t(general - 18));
      return hr(0x8004299D);
  }
}

int AttributeSize(uint16_t id) {
  switch (id) {
    case 1: return 4;
    case 2: return 6;
    case 3:
    case 4:
    case 5:
    case 7:
    case 10: return 1;
    case 6: return 2;
    case 8: return 4;
    case 9: return 8;
    // 0 marks an unknown id; the parsers treat it as a failure because the value's length cannot
    // be known.
    default: return 0;
  }
}

bool ParseAttributeReply(std::span<const uint8_t> reply,
                         const std::function<void(uint16_t, std::span<const uint8_t>)>& on_value,
                         uint16_t* bad_status) {
  bytes::Reader in(reply);
  const uint16_t count = in.read<uint16_t>();
  if (!in.ok()) return false;
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t id = in.read<uint16_t>();
    const uint16_t status = in.read<uint16_t>();
    if (!in.ok()) return false;
    // Values of earlier attributes have already gone to on_value when a later status fails, so the
    // caller may have seen part of the reply.
    if (status != 0) {
      if (bad_status) *bad_status = status;
      return false;
    }
    const int size = AttributeSize(id);
    if (size <= 0) return false;
    const std::span<const uint8_t> value = in.take(size_t(size));
    if (!in.ok()) return false;
    on_value(id, value);
  }
  // Bytes after the last counted attribute are ignored.
  return true;
}

bool CheckSetAttributeReply(std::span<const uint8_t> reply, uint16_t expected_count, uint16_t* bad_status) {
  bytes::Reader in(reply);
  const uint16_t count = in.read<uint16_t>();
  if (!in.ok() || count != expected_count) return false;
  for (uint16_t i = 0; i < count; ++i) {
    // The id is read only to step over it; only the count and the statuses are checked.
    in.read<uint16_t>();
    const uint16_t status = in.read<uint16_t>();
    if (!in.ok()) return false;
    if (status != 0) {
      if (bad_status) *bad_status = status;
      return false;
    }
  }
  return true;
}

}  // namespace zq::wkto
