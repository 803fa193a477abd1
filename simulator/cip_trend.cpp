// The trend object of a tag-based simulated controller (cip_trend.h).
#include "simulator/cip_trend.h"

#include <algorithm>
#include <deque>
#include <map>

#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "platform/sync/clock.h"

namespace zq::sim {

namespace {

using bytes::Reader;
using bytes::Writer;

// Each row gives id, value size in bytes, access, position in Get Attribute All (0 leaves it out)
// and name. Create accepts set and set_once attributes; the set services accept only set.
constexpr TrendAttribute kInstanceAttributes[] = {
    {kTrendPeriod, 4, TrendAccess::set, 1, "Sample Period"},
    {kTrendReserved2, 6, TrendAccess::get, 2, "Reserved 2"},
    {kTrendType, 1, TrendAccess::set_once, 3, "Type"},
    {kTrendDriverCount, 1, TrendAccess::get, 4, "Number of Drivers"},
    {kTrendTriggerMode, 1, TrendAccess::set, 5, "Trigger Mode"},
    {kTrendStatus, 2, TrendAccess::get, 6, "Status"},
    {kTrendReserved7, 1, TrendAccess::get, 7, "Reserved 7"},
    {kTrendAllocationSize, 4, TrendAccess::set_once, 8, "Allocation Size"},
    {kTrendStartTime, 8, TrendAccess::get, 9, "Start Time"},
    {kTrendReserved10, 1, TrendAccess::get, 10, "Reserved 10"},
};

// Class attribute ids 1 to 5, in this order.
enum : uint16_t { kClassRevision = 1, kClassMaxInstance, kClassInstances, kClassMaxClassAttr, kClassMaxInstanceAttr };
constexpr TrendAttribute kClassAttributes[] = {
    {kClassRevision, 2, TrendAccess::get, 0, "Revision"},
    {kClassMaxInstance, 2, TrendAccess::get, 0, "Max Instance"},
    {kClassInstances, 2, TrendAccess::get, 0, "Number of Instances"},
    {kClassMaxClassAttr, 2, TrendAccess::get, 0, "Max Class Attribute"},
    {kClassMaxInstanceAttr, 2, TrendAccess::get, 0, "Max Instance Attribute"},
};

// Linear search; null when the id is not in the table.
const TrendAttribute* find_attribute(std::span<const TrendAttribute> table, uint16_t id) {
  for (const auto& a : table)
    if (a.id == id) return &a;
  return nullptr;
}

constexpr uint16_t kStatusRunning = 0x0001;
constexpr uint16_t kStatusLost = 0x0002;
constexpr int64_t kMinPeriodUs = 1000;
// Sample periods run from 1 ms to one hour, in microseconds.
constexpr int64_t kMaxPeriodUs = int64_t{3600} * 1000 * 1000;
// A record must fit one unconnected reply: its driver's values at most this.
constexpr size_t kMaxDriverData = cip::kUnconnectedReplyLimit - cip::kReplyHeaderSize - cip::kTrendRecordHeader;
constexpr uint64_t kUsPerTickNumerator = cip::kTrendTickNs / 1000;  // 128 us per tick

// Writes the low `size` bytes of v, least significant first; higher bytes are dropped, e.g. size 2
// of 0x12345 gives 45 23.
void put_value(Writer& w, uint8_t size, uint64_t v) {
  for (uint8_t i = 0; i < size; ++i) w.write<uint8_t>(static_cast<uint8_t>(v >> (8 * i)));
}

// The inverse of put_value; fails, leaving v untouched, when fewer than `size` bytes remain.
bool get_value(Reader& r, uint8_t size, uint64_t* v) {
  auto bytes = r.take(size);
  if (!r.ok()) return false;
  *v = 0;
  for (uint8_t i = 0; i < size; ++i) *v |= uint64_t{bytes[i]} << (8 * i);
  return true;
}

struct Entry {
  TagDatabase::Location where;
  uint32_t mask = 0;    // type 1
  uint16_t length = 0;  // type 2: bytes
};

// data_size sums the value bytes of one record; lost marks a driver whose last sample did not fit
// the buffer.
struct Driver {
  uint16_t id = 0;
  uint16_t type = 0;
  std::vector<Entry> entries;
  std::vector<uint8_t> config;  // the add request's data, answered by Read trend driver
  size_t data_size = 0;
  bool lost = false;
};

struct Instance {
  uint32_t period_us = 0;
  uint32_t buffer_size = kTrendDefaultBuffer;
  uint8_t type = 0;
  uint8_t trigger_mode = 0;
  uint64_t start_time_us = 0;
  uint16_t status = 0;
  bool triggered = false;
  uint32_t trigger_tick = 0;
  std::vector<Driver> drivers;
  std::deque<std::vector<uint8_t>> records;
  size_t used = 0;
  int64_t next_sample_us = 0;  // Unix microseconds of the next sample while running
  uint32_t tick_start = 0;
  uint32_t unit = 1;  // bytes per allocation unit, taken at create

  bool running() const { return status & kStatusRunning; }
  // Bytes of records the buffer holds.
  size_t capacity() const { return size_t(buffer_size) * unit; }

  // Ticks since the trend started plus the tick base copied at start, wrapping at 32 bits: 1280 us
  // after start gives tick_start + 10.
  uint32_t tick_at(int64_t t_us) const {
    return static_cast<uint32_t>(tick_start + static_cast<uint64_t>(t_us - static_cast<int64_t>(start_time_us)) /
                                                  kUsPerTickNumerator);
  }

  // Attributes without state, such as the reserved ones, answer 0.
  uint64_t attribute(uint16_t id) const {
    switch (id) {
      case kTrendStatus: return status;
      case kTrendPeriod: return period_us;
      case kTrendType: return type;
      case kTrendDriverCount: return drivers.size();
      case kTrendTriggerMode: return trigger_mode;
      case kTrendAllocationSize: return buffer_size;
      case kTrendStartTime: return start_time_us;
      default: return 0;
    }
  }

  // A settable attribute's new value; the status to answer.
  uint8_t set(uint16_t id, uint64_t v) {
    switch (id) {
      case kTrendPeriod:
        if (static_cast<int64_t>(v) < kMinPeriodUs || static_cast<int64_t>(v) > kMaxPeriodUs)
          return cip::kInvalidAttributeValue;
        period_us = static_cast<uint32_t>(v);
        return cip::kSuccess;
      case kTrendType: type = static_cast<uint8_t>(v); return cip::kSuccess;
      case kTrendAllocationSize:
        if (v < kTrendMinBuffer || v > kTrendMaxBuffer) return cip::kInvalidAttributeValue;
        buffer_size = static_cast<uint32_t>(v);
        return cip::kSuccess;
      case kTrendTriggerMode: trigger_mode = static_cast<uint8_t>(v); return cip::kSuccess;
      default: return cip::kAttributeNotSettable;
    }
  }

  // Appends one record per driver: its id, its tick, then its entries' values. A driver whose
  // record does not fit is marked lost and skipped, while a smaller record of a later driver may
  // still fit.
  void sample(const TagDatabase& tags, int64_t t_us) {
    // Floors to milliseconds for negative times too: -1500 us gives -2 ms.
    const int64_t t_ms = t_us >= 0 ? t_us / 1000 : -((-t_us + 999) / 1000);
    for (auto& d : drivers) {
      const size_t size = cip::kTrendRecordHeader + d.data_size;
      if (used + size > capacity()) {
        d.lost = true;
        status |= kStatusLost;
        continue;
      }
      std::vector<uint8_t> record;
      record.reserve(size);
      Writer w(&record);
      // The first record after a loss carries the complement of the id, e.g. id 1 becomes 0xFFFE.
      w.write<uint16_t>(d.lost ? static_cast<uint16_t>(~d.id) : d.id);
      w.write<uint32_t>(tick_at(t_us));
      for (const auto& e : d.entries) {
        // Type 1 stores 4 bytes per entry: BOOL as 0 or 1, one- and two-byte units sign extended,
        // wider units as their first 4 bytes (REAL as raw bits), then masked. An INT of -2 gives
        // 0xFFFFFFFE & mask.
        if (d.type == cip::kTrendDriverType1) {
          uint8_t raw[8] = {};
          tags.render(e.where, std::min<size_t>(e.where.unit, sizeof raw), t_ms, raw);
          uint32_t v = 0;
          switch (e.where.unit) {
            case 1:
              v = e.where.code == cip::kTypeBool ? (raw[0] ? 1u : 0u)
                                                 : static_cast<uint32_t>(int32_t{static_cast<int8_t>(raw[0])});
              break;
            case 2: v = static_cast<uint32_t>(int32_t{static_cast<int16_t>(raw[0] | raw[1] << 8)}); break;
            default:
              v = uint32_t{raw[0]} | uint32_t{raw[1]} << 8 | uint32_t{raw[2]} << 16 | uint32_t{raw[3]} << 24;
              break;
          }
          w.write<uint32_t>(v & e.mask);
        } else {
          const size_t at = record.size();
          record.resize(at + e.length);
          tags.render(e.where, e.length, t_ms, record.data() + at);
        }
      }
      d.lost = false;
      used += record.size();
      records.push_back(std::move(record));
    }
  }

  // Takes every sample whose time is not after now_us.
  void catch_up(const TagDatabase* tags, int64_t now_us) {
    if (!running() || period_us == 0) return;
    // When even the smallest record cannot fit, or there is no tag database, sampling stops and
    // the due samples are counted lost.
    size_t smallest = SIZE_MAX;
    for (const auto& d : drivers) smallest = std::min(smallest, cip::kTrendRecordHeader + d.data_size);
    while (next_sample_us <= now_us) {
      if (!tags || used + smallest > capacity()) {
        // Nothing fits any more: every sample up to now is lost.
        for (auto& d : drivers) d.lost = true;
        status |= kStatusLost;
        // E.g. next 1000, now 3500, period 1000: 3 samples are lost and the next falls at 4000.
        const int64_t skipped = (now_us - next_sample_us) / period_us + 1;
        next_sample_us += skipped * period_us;
        break;
      }
      sample(*tags, next_sample_us);
      next_sample_us += period_us;
    }
  }
};

}  // namespace

std::span<const TrendAttribute> trend_instance_attributes() { return kInstanceAttributes; }
std::span<const TrendAttribute> trend_class_attributes() { return kClassAttributes; }

// The mutex guards all of this; TrendClass takes it for every call.
struct TrendClass::Impl {
  std::shared_ptr<TagDatabase> tags;
  mutable std::mutex mutex;
  std::map<uint32_t, Instance> instances;
  uint32_t tick_start = 0;
  uint32_t allocation_unit = 1;

  // Sample times have millisecond resolution because the clock gives milliseconds.
  static int64_t now_us() { return clock_unix_ms() * 1000; }

  uint64_t class_attribute(uint16_t id) const {
    switch (id) {
      case kClassRevision: return kTrendRevision;
      // The map is ordered, so the last key is the highest instance number.
      case kClassMaxInstance: return instances.empty() ? 0 : instances.rbegin()->first;
      case kClassInstances: return instances.size();
      case kClassMaxClassAttr: return std::size(kClassAttributes);
      // This relies on the table ending with the highest id.
      case kClassMaxInstanceAttr: return kInstanceAttributes[std::size(kInstanceAttributes) - 1].id;
      default: return 0;
    }
  }

  CipReply serve_class(const CipRequest& request) {
    if (request.service == cip::kGetAttributeSingle) {
      const auto* a =
          request.attribute ? find_attribute(kClassAttributes, static_cast<uint16_t>(*request.attribute)) : nullptr;
      if (!a) return CipReply::status(cip::kAttributeNotSupported);
      CipReply reply;
      Writer w(&reply.data);
      put_value(w, a->size, class_attribute(a->id));
      return reply;
    }
    if (request.service != cip::kCreate) return CipReply::status(cip::kServiceNotSupported);
    if (instances.size() >= kTrendMaxInstances) return CipReply::status(cip::kResourceUnavailable);
    Instance fresh;
    // The allocation unit is fixed at create; later calls to set_allocation_unit leave existing
    // instances alone.
    fresh.unit = allocation_unit;
    Reader r(request.data);
    const uint16_t count = r.read<uint16_t>();
    // Empty data is not an error here.
    if (!r.ok() && !request.data.empty()) return CipReply::status(cip::kNotEnoughData);
    for (uint16_t i = 0; i < count; ++i) {
      const uint16_t id = r.read<uint16_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      const auto* a = find_attribute(kInstanceAttributes, id);
      if (!a) return CipReply::status(cip::kAttributeNotSupported, {id});
      uint64_t v = 0;
      if (!get_value(r, a->size, &v)) return CipReply::status(cip::kNotEnoughData);
      // The value is read before the access check so that the request stays in step.
      if (a->access == TrendAccess::get) return CipReply::status(cip::kAttributeNotSettable, {id});
      const uint8_t st = fresh.set(id, v);
      if (st != cip::kSuccess) return CipReply::status(st, {id});
    }
    if (r.remaining() != 0) return CipReply::status(cip::kTooMuchData);
    // The lowest free number is reused: with instances {1, 3} the new one is 2.
    uint32_t number = 1;
    while (instances.count(number)) ++number;
    instances.emplace(number, std::move(fresh));
    CipReply reply;
    Writer w(&reply.data);
    w.write<uint32_t>(number);
    return reply;
  }

  // A list whose reply would pass the transport's limit is answered in part:
  // the attributes that fit, with status 0x06; the client asks for the rest.
  CipReply get_list(const Instance& in, std::span<const uint8_t> data, size_t limit) {
    Reader r(data);
    const uint16_t count = r.read<uint16_t>();
    if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
    // The data must hold exactly `count` ids.
    if (r.remaining() < size_t{count} * cip::kAttributeIdSize) return CipReply::status(cip::kNotEnoughData);
    if (r.remaining() > size_t{count} * cip::kAttributeIdSize) return CipReply::status(cip::kTooMuchData);
    CipReply reply;
    Writer w(&reply.data);
    w.write<uint16_t>(count);
    uint16_t answered = 0;
    for (uint16_t i = 0; i < count; ++i) {
      const uint16_t id = r.read<uint16_t>();
      const auto* a = find_attribute(kInstanceAttributes, id);
      const size_t entry = 2 * sizeof(uint16_t) + (a ? a->size : 0);
      if (cip::kReplyHeaderSize + reply.data.size() + entry > limit) {
        if (answered == 0) return CipReply::status(cip::kReplyTooLargeForTransport);
        bytes::store<uint16_t>(reply.data, 0, answered);
        reply.general_status = cip::kReplyDataTooLarge;
        break;
      }
      ++answered;
      w.write<uint16_t>(id);
      if (!a) {
        w.write<uint16_t>(cip::kAttributeNotSupported);
        reply.general_status = cip::kAttributeListError;
        continue;
      }
      w.write<uint16_t>(cip::kSuccess);
      put_value(w, a->size, in.attribute(id));
    }
    return reply;
  }

  // Items are applied in order with a status each; the trailing data check comes only after they
  // are applied.
  CipReply set_list(Instance& in, std::span<const uint8_t> data) {
    Reader r(data);
    const uint16_t count = r.read<uint16_t>();
    if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
    CipReply reply;
    Writer w(&reply.data);
    w.write<uint16_t>(count);
    for (uint16_t i = 0; i < count; ++i) {
      const uint16_t id = r.read<uint16_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      const auto* a = find_attribute(kInstanceAttributes, id);
      w.write<uint16_t>(id);
      if (!a) {
        // The value's size is unknown: nothing after it can be read.
        w.write<uint16_t>(cip::kAttributeNotSupported);
        reply.general_status = cip::kAttributeListError;
        return reply;
      }
      uint64_t v = 0;
      if (!get_value(r, a->size, &v)) return CipReply::status(cip::kNotEnoughData);
      // set_once attributes answer not settable here, as do get attributes.
      uint8_t st = a->access == TrendAccess::set ? in.set(id, v) : static_cast<uint8_t>(cip::kAttributeNotSettable);
      // A new period while running moves the next sample one period from now; samples due earlier
      // were taken by catch_up before this service.
      if (st == cip::kSuccess && id == kTrendPeriod && in.running()) in.next_sample_us = now_us() + in.period_us;
      w.write<uint16_t>(st);
      if (st != cip::kSuccess) reply.general_status = cip::kAttributeListError;
    }
    if (r.remaining() != 0) return CipReply::status(cip::kTooMuchData);
    return reply;
  }

  // Layout: type, compare flag, a time stamp flag for type 2, the entry count, then per entry a
  // length for type 2, the path's word count and path, and a mask for type 1.
  CipReply add_driver(Instance& in, std::span<const uint8_t> data) {
    if (in.running()) return CipReply::status(cip::kObjectStateConflict);
    if (in.drivers.size() >= kTrendMaxDrivers) return CipReply::status(cip::kResourceUnavailable);
    Reader r(data);
    Driver d;
    d.type = r.read<uint16_t>();
    r.read<uint8_t>();                                        // compare flag
    if (d.type == cip::kTrendDriverType2) r.read<uint8_t>();  // time stamp flag
    const uint8_t count = r.read<uint8_t>();
    if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
    if (d.type != cip::kTrendDriverType1 && d.type != cip::kTrendDriverType2)
      return CipReply::status(cip::kInvalidParameter);
    if (count == 0 || count > kTrendMaxEntries) return CipReply::status(cip::kInvalidParameter);
    for (uint8_t i = 0; i < count; ++i) {
      Entry e;
      if (d.type == cip::kTrendDriverType2) e.length = r.read<uint16_t>();
      const uint8_t words = r.read<uint8_t>();
      auto path_bytes = r.take(size_t{words} * 2);
      if (d.type == cip::kTrendDriverType1) e.mask = r.read<uint32_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      auto path = parse_path(path_bytes);
      if (!path || path->empty()) return CipReply::status(cip::kPathSegmentError);
      auto where = tags ? tags->locate(*path) : std::nullopt;
      if (!where) return CipReply::status(cip::kPathDestinationUnknown);
      if (d.type == cip::kTrendDriverType1) {
        // Type 1 needs an atomic value; type 2 may copy structure bytes.
        if (where->code == cip::kTypeStructure) return CipReply::status(cip::kInvalidParameter);
        d.data_size += cip::kTrendType1ValueSize;
      } else {
        if (e.length == 0) return CipReply::status(cip::kInvalidParameter);
        d.data_size += e.length;
      }
      // Checked after each entry, so one record always fits an unconnected reply.
      if (d.data_size > kMaxDriverData) return CipReply::status(cip::kResourceUnavailable);
      e.where = *where;
      d.entries.push_back(e);
    }
    if (r.remaining() != 0) return CipReply::status(cip::kTooMuchData);
    // A single record larger than the whole buffer could never be stored.
    if (cip::kTrendRecordHeader + d.data_size > in.capacity()) return CipReply::status(cip::kResourceUnavailable);
    // The lowest free id, so an id freed by Remove is reused.
    uint16_t id = 1;
    while (std::any_of(in.drivers.begin(), in.drivers.end(), [id](const Driver& x) { return x.id == id; })) ++id;
    d.id = id;
    // The whole request data is kept and answered as-is by Read Trend Driver.
    d.config.assign(data.begin(), data.end());
    in.drivers.push_back(std::move(d));
    CipReply reply;
    Writer w(&reply.data);
    w.write<uint16_t>(id);
    return reply;
  }

  // The data must be exactly a 2-byte id. Returns end() with *error set when it is malformed or no
  // driver has the id.
  static std::vector<Driver>::iterator driver_of(Instance& in, std::span<const uint8_t> data, CipReply* error) {
    Reader r(data);
    const uint16_t id = r.read<uint16_t>();
    if (!r.ok()) {
      *error = CipReply::status(cip::kNotEnoughData);
      return in.drivers.end();
    }
    if (r.remaining() != 0) {
      *error = CipReply::status(cip::kTooMuchData);
      return in.drivers.end();
    }
    auto it = std::find_if(in.drivers.begin(), in.drivers.end(), [id](const Driver& d) { return d.id == id; });
    if (it == in.drivers.end()) *error = CipReply::status(cip::kInvalidParameter);
    return it;
  }

  // Drains whole records, oldest first, freeing their buffer space; records that do not fit stay
  // for the next read, with the partial status.
  CipReply read(Instance& in, const CipContext& context) {
    const size_t room = reply_limit(context) > cip::kReplyHeaderSize ? reply_limit(context) - cip::kReplyHeaderSize : 0;
    CipReply reply;
    while (!in.records.empty() && reply.data.size() + in.records.front().size() <= room) {
      const auto& rec = in.records.front();
      reply.data.insert(reply.data.end(), rec.begin(), rec.end());
      in.used -= rec.size();
      in.records.pop_front();
    }
    if (!in.records.empty()) {
      // A record longer than the transport's room would never be read.
      if (reply.data.empty()) return CipReply::status(cip::kReplyTooLargeForTransport);
      reply.general_status = cip::kReplyDataTooLarge;
    }
    return reply;
  }

  CipReply serve_instance(Instance& in, uint32_t number, const CipRequest& request, const CipContext& context) {
    const int64_t now = now_us();
    // Catching up first makes records, status and lost flags cover every sample due up to now
    // before any service sees them.
    in.catch_up(tags.get(), now);
    const bool no_data = request.data.empty();
    switch (request.service) {
      case cip::kGetAttributeSingle: {
        const auto* a = request.attribute
                            ? find_attribute(kInstanceAttributes, static_cast<uint16_t>(*request.attribute))
                            : nullptr;
        if (!a) return CipReply::status(cip::kAttributeNotSupported);
        CipReply reply;
        Writer w(&reply.data);
        put_value(w, a->size, in.attribute(a->id));
        return reply;
      }
      case cip::kSetAttributeSingle: {
        const auto* a = request.attribute
                            ? find_attribute(kInstanceAttributes, static_cast<uint16_t>(*request.attribute))
                            : nullptr;
        if (!a) return CipReply::status(cip::kAttributeNotSupported);
        Reader r(request.data);
        uint64_t v = 0;
        if (!get_value(r, a->size, &v)) return CipReply::status(cip::kNotEnoughData);
        if (r.remaining() != 0) return CipReply::status(cip::kTooMuchData);
        if (a->access != TrendAccess::set) return CipReply::status(cip::kAttributeNotSettable);
        const uint8_t st = in.set(a->id, v);
        if (st == cip::kSuccess && a->id == kTrendPeriod && in.running()) in.next_sample_us = now + in.period_us;
        return CipReply::status(st);
      }
      case cip::kGetAttributeAll: {
        CipReply reply;
        Writer w(&reply.data);
        std::vector<const TrendAttribute*> order;
        for (const auto& a : kInstanceAttributes)
          if (a.get_all_position) order.push_back(&a);
        std::sort(order.begin(), order.end(), [](const TrendAttribute* x, const TrendAttribute* y) {
          return x->get_all_position < y->get_all_position;
        });
        for (const auto* a : order) put_value(w, a->size, in.attribute(a->id));
        return reply;
      }
      case cip::kGetAttributeList: return get_list(in, request.data, reply_limit(context));
      case cip::kSetAttributeList: return set_list(in, request.data);
      case cip::kDelete:
        if (!no_data) return CipReply::status(cip::kTooMuchData);
        // `in` refers to the erased entry; nothing touches it after this line.
        instances.erase(number);
        return CipReply{};
      case cip::kClearTrend:
        if (!no_data) return CipReply::status(cip::kTooMuchData);
        in.records.clear();
        in.used = 0;
        // Clearing also drops the lost marks, so the next records carry plain ids.
        for (auto& d : in.drivers) d.lost = false;
        in.status &= static_cast<uint16_t>(~kStatusLost);
        return CipReply{};
      case cip::kStartTrend:
        if (!no_data) return CipReply::status(cip::kTooMuchData);
        // A start needs a stopped trend, at least one driver and a nonzero period.
        if (in.running() || in.drivers.empty() || in.period_us == 0) return CipReply::status(cip::kObjectStateConflict);
        in.status |= kStatusRunning;
        in.start_time_us = static_cast<uint64_t>(now);
        in.tick_start = tick_start;
        // The first sample falls at the start time itself and is taken at once by the catch_up
        // below.
        in.next_sample_us = now;
        in.catch_up(tags.get(), now);
        return CipReply{};
      case cip::kStopTrend:
        if (!no_data) return CipReply::status(cip::kTooMuchData);
        // Stopping keeps the records; a later start resets the schedule and the start time.
        in.status &= static_cast<uint16_t>(~kStatusRunning);
        return CipReply{};
      case cip::kReadTrend:
        if (!no_data) return CipReply::status(cip::kTooMuchData);
        return read(in, context);
      case cip::kTriggerTrend:
        if (!no_data) return CipReply::status(cip::kTooMuchData);
        in.triggered = true;
        // A trigger while stopped records tick 0.
        in.trigger_tick = in.running() ? in.tick_at(now) : 0;
        return CipReply{};
      case cip::kReadTrendTrigger: {
        if (!no_data) return CipReply::status(cip::kTooMuchData);
        CipReply reply;
        Writer w(&reply.data);
        w.write<uint8_t>(in.trigger_mode);
        w.write<uint8_t>(in.triggered ? 1 : 0);
        w.write<uint32_t>(in.trigger_tick);
        return reply;
      }
      case cip::kAddTrendDriver: return add_driver(in, request.data);
      case cip::kRemoveTrendDriver: {
        // Drivers change only while stopped; the other drivers keep their ids.
        if (in.running()) return CipReply::status(cip::kObjectStateConflict);
        CipReply error;
        auto it = driver_of(in, request.data, &error);
        if (it == in.drivers.end()) return error;
        in.drivers.erase(it);
        return CipReply{};
      }
      case cip::kReadTrendDriver: {
        CipReply error;
        auto it = driver_of(in, request.data, &error);
        if (it == in.drivers.end()) return error;
        CipReply reply;
        reply.data = it->config;
        return reply;
      }
      default: return CipReply::status(cip::kServiceNotSupported);
    }
  }
};

TrendClass::TrendClass(std::shared_ptr<TagDatabase> tags) : impl_(std::make_unique<Impl>()) {
  impl_->tags = std::move(tags);
}

TrendClass::~TrendClass() = default;

CipReply TrendClass::serve(const CipRequest& request, const CipContext& context) {
  std::lock_guard lock(impl_->mutex);
  const uint32_t instance = request.instance.value_or(0);
  // Instance 0 addresses the class: Get Attribute Single and Create.
  if (instance == 0) return impl_->serve_class(request);
  auto it = impl_->instances.find(instance);
  if (it == impl_->instances.end()) return CipReply::status(cip::kObjectDoesNotExist);
  return impl_->serve_instance(it->second, instance, request, context);
}

void TrendClass::set_tick_start(uint32_t tick) {
  std::lock_guard lock(impl_->mutex);
  // Copied into each instance at Start, so it affects trends started afterwards.
  impl_->tick_start = tick;
}

void TrendClass::set_allocation_unit(uint32_t bytes) {
  std::lock_guard lock(impl_->mutex);
  // 0 is taken as 1, keeping capacity() nonzero.
  impl_->allocation_unit = bytes ? bytes : 1;
}

size_t TrendClass::instance_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->instances.size();
}

}  // namespace zq::sim
