// The metadata object (class 0x349) of a simulated controller (cip_metadata.h).
#include "simulator/cip_metadata.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "formats/bytes.h"
#include "formats/enip_wire.h"

namespace zq::sim {

namespace {

using Bytes = std::vector<uint8_t>;
using Ioi = std::array<uint8_t, kMetadataIoiSize>;
using bytes::Reader;
using bytes::Writer;

// Every read reply's fragment header starts with this version byte.
constexpr uint8_t kFragmentVersion = 1;
// 16 << 20 is 16,777,216 bytes. A first write fragment that announces a larger total is refused
// before any byte is kept.
constexpr uint32_t kMaxTransfer = 16u << 20;  // bytes one add may gather
// Record status written in place of a record when a Query With MUID names a MUID that is not
// stored.
constexpr uint8_t kRecordUnknownMuid = cip::kPathDestinationUnknown;

// Query full masks (request criteria and returned fields).
constexpr uint16_t kMaskTarget = 0x01;
// Query Full reads its criteria fields in bit order: target, qualifier, locale, mid, then muid. It
// writes the returned fields per value in the same order, with the value encoding last.
constexpr uint16_t kMaskQualifier = 0x02;
constexpr uint16_t kMaskLocale = 0x04;
constexpr uint16_t kMaskMid = 0x08;
constexpr uint16_t kMaskMuid = 0x10;
constexpr uint16_t kMaskValue = 0x20;

enum ValueType : uint16_t { kString = 1, kNumeric = 2, kObjectReference = 3, kEmpty = 4 };

// Byte size of a numeric data type; 0 outside the table.
size_t element_size(uint16_t type) {
  // A numeric value's data length is count times this size, so count 3 of a 4-byte type skips 12
  // bytes. A type that maps to 0 is refused by take_value.
  switch (type) {
    case 0xC1:
    case 0xC2:
    case 0xD1: return 1;
    case 0xC3:
    case 0xD2: return 2;
    case 0xC4:
    case 0xCA:
    case 0xD3: return 4;
    case 0xC5:
    case 0xCB: return 8;
    default: return 0;
  }
}

// encoding is the whole value as received, from the 12-byte path through its data, and queries
// write it back byte for byte.
struct Value {
  Ioi target{};
  std::string qualifier;
  uint16_t locale = 0;
  uint16_t mid = 0;
  uint32_t muid = 0;
  Bytes encoding;  // cached path, type and data
};

// Reads a u16 length and that many bytes, and leaves *out untouched when the request is cut short.
// Callers check r.ok() afterwards rather than the result.
bool take_text(Reader& r, std::string* out) {
  const uint16_t n = r.read<uint16_t>();
  auto s = r.take(n);
  if (!r.ok()) return false;
  out->assign(s.begin(), s.end());
  return true;
}

void write_text(Writer& w, const std::string& s) {
  w.write<uint16_t>(static_cast<uint16_t>(s.size()));
  w.write_bytes(s.data(), s.size());
}

bool take_ioi(Reader& r, Ioi* out) { return r.read_bytes(out->data(), out->size()); }

// One value encoding (path, type, data) from the reader; the general status
// of a failure in *status.
std::optional<Bytes> take_value(Reader& r, std::span<const uint8_t> all, uint8_t* status) {
  // The copy starts before the 12-byte path, so the stored encoding includes path, type and data.
  const size_t start = r.position();
  r.skip(kMetadataIoiSize);
  const uint16_t type = r.read<uint16_t>();
  // Each type's length comes from its own fields. A string is a u16 length and its bytes, and an
  // object reference is a u16 entry count with a name, a path and a qualifier per entry.
  switch (type) {
    case kString: r.skip(r.read<uint16_t>()); break;
    case kNumeric: {
      const uint16_t data_type = r.read<uint16_t>();
      const uint16_t count = r.read<uint16_t>();
      // Checks r.ok() first, so a request cut short inside these fields reports not enough data
      // (0x13) rather than invalid parameter.
      if (r.ok() && element_size(data_type) == 0) {
        *status = cip::kInvalidParameter;
        return std::nullopt;
      }
      // For example, 5 elements of a 2-byte type skip 10 bytes. Skipping past the end only marks
      // the reader as failed, and that is caught below.
      r.skip(size_t{count} * element_size(data_type));
      break;
    }
    case kObjectReference: {
      const uint16_t entries = r.read<uint16_t>();
      for (uint16_t i = 0; i < entries && r.ok(); ++i) {
        r.skip(r.read<uint16_t>());  // name
        r.skip(kMetadataIoiSize);
        r.skip(r.read<uint16_t>());  // qualifier
      }
      break;
    }
    case kEmpty: break;
    default:
      // An unknown type counts as invalid only when the type field itself was read whole. A
      // missing type falls through to the not-enough-data answer.
      if (r.ok()) {
        *status = cip::kInvalidParameter;
        return std::nullopt;
      }
  }
  if (!r.ok()) {
    *status = cip::kNotEnoughData;
    return std::nullopt;
  }
  // Copies from start to the reader's position, which is exactly the bytes of this one value.
  return Bytes(all.begin() + static_cast<ptrdiff_t>(start), all.begin() + static_cast<ptrdiff_t>(r.position()));
}

// total is the size announced by the first fragment, and bytes holds everything gathered so far.
struct Transfer {
  uint32_t total = 0;
  Bytes bytes;
};

}  // namespace

// serve holds mutex for the whole request, and value_count takes it too, so every member below is
// touched only under it.
struct MetadataObject::Impl {
  explicit Impl(size_t cap) : capacity(cap) {}

  size_t capacity;
  mutable std::mutex mutex;
  // New values are appended with a rising next_muid, and a replacement keeps both its place and
  // its MUID. This sorted order is what lets Query With MUID use lower_bound.
  std::vector<Value> values;  // in MUID order
  uint32_t next_muid = 1;
  // Pending writes are keyed by client and instance, and stored read replies also by service, so
  // transfers from different clients or services never mix.
  std::map<std::pair<uint64_t, uint32_t>, Transfer> writes;        // (client, instance)
  std::map<std::tuple<uint64_t, uint8_t, uint32_t>, Bytes> reads;  // (client, service, instance)

  // Returns the first match in MUID order. Without a mid, any metadata instance matches.
  Value* find(const Ioi& target, const std::string& qualifier, uint16_t locale, std::optional<uint16_t> mid) {
    for (auto& v : values)
      if (v.target == target && v.qualifier == qualifier && v.locale == locale && (!mid || v.mid == *mid)) return &v;
    return nullptr;
  }

  // Applies a whole add request; the add reply, or a general status.
  CipReply add(std::span<const uint8_t> request, uint32_t instance) {
    struct Parsed {
      uint16_t locale, mid;
      Bytes encoding;
    };
    Reader r(request);
    Ioi target{};
    std::string qualifier;
    take_ioi(r, &target);
    take_text(r, &qualifier);
    const bool single = instance != 0;
    // The single form (instance not 0) has no count and no mid field; the path instance is used as
    // the mid.
    const uint16_t count = single ? 1 : r.read<uint16_t>();
    if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
    std::vector<Parsed> parsed;
    for (uint16_t i = 0; i < count; ++i) {
      Parsed p{};
      p.locale = r.read<uint16_t>();
      p.mid = single ? static_cast<uint16_t>(instance) : r.read<uint16_t>();
      if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
      uint8_t status = 0;
      auto v = take_value(r, request, &status);
      if (!v) return CipReply::status(status);
      p.encoding = std::move(*v);
      parsed.push_back(std::move(p));
    }
    CipReply reply;
    Writer w(&reply.data);
    w.write<uint16_t>(count);
    for (auto& p : parsed) {
      uint8_t status = cip::kSuccess;
      // A replacement never hits the capacity check, so an existing value can still be replaced
      // when the store is full. A refused value does not stop the values after it.
      if (p.mid == 0) {
        status = cip::kInvalidParameter;
      } else if (Value* old = find(target, qualifier, p.locale, p.mid)) {
        old->encoding = std::move(p.encoding);
      } else if (values.size() >= capacity) {
        status = cip::kResourceUnavailable;
      } else {
        values.push_back(Value{target, qualifier, p.locale, p.mid, next_muid++, std::move(p.encoding)});
      }
      w.write<uint8_t>(status);
    }
    return reply;
  }

  // Header layout: the version byte is skipped, then the packet type, the skipped object data, and
  // a u32 that is the total on a first packet and the offset otherwise.
  CipReply write_fragment(uint64_t client, uint32_t instance, std::span<const uint8_t> data) {
    Reader r(data);
    r.skip(1);
    const uint8_t type = r.read<uint8_t>();
    r.skip(2);
    const uint32_t total_or_offset = r.read<uint32_t>();
    if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
    const auto piece = r.rest();
    const auto key = std::make_pair(client, instance);
    switch (type) {
      // A single or abort packet first discards any transfer still pending for this client and
      // instance.
      case kFragmentSingle: writes.erase(key); return add(piece, instance);
      case kFragmentAbort: writes.erase(key); return CipReply{};
      case kFragmentFirst:
        if (total_or_offset > kMaxTransfer) return CipReply::status(cip::kTooMuchData);
        // A first fragment that already carries more than its announced total is refused and
        // nothing is kept.
        if (piece.size() > total_or_offset) return CipReply::status(cip::kObjectStateConflict);
        writes[key] = Transfer{total_or_offset, Bytes(piece.begin(), piece.end())};
        return CipReply{};
      case kFragmentMiddle:
      case kFragmentLast: {
        auto it = writes.find(key);
        if (it == writes.end()) return CipReply::status(cip::kObjectStateConflict);
        Transfer& t = it->second;
        // For example, with total 100 and 40 bytes gathered, the next fragment must name offset 40
        // and carry at most 60 bytes, and a last one exactly 60. Any mismatch drops the whole
        // transfer.
        const bool fits = total_or_offset == t.bytes.size() && piece.size() <= t.total - t.bytes.size();
        const bool complete = t.bytes.size() + piece.size() == t.total;
        if (!fits || (type == kFragmentLast && !complete)) {
          writes.erase(it);
          return CipReply::status(cip::kObjectStateConflict);
        }
        t.bytes.insert(t.bytes.end(), piece.begin(), piece.end());
        if (type == kFragmentMiddle) return CipReply{};
        // The bytes are moved out before erase, because erasing destroys the Transfer that t
        // refers to.
        const Bytes whole = std::move(t.bytes);
        writes.erase(it);
        // The gathered request is applied with the instance of this last fragment, which is the
        // same as the first because it is part of the key.
        return add(whole, instance);
      }
      default: return CipReply::status(cip::kInvalidParameter);
    }
  }

  // The whole reply of a read service, or a general status.
  std::optional<Bytes> query(uint8_t service, uint32_t instance, std::span<const uint8_t> request, uint8_t* status) {
    Reader r(request);
    Bytes out;
    Writer w(&out);
    auto write_value = [&](const Value& v) { w.write_bytes(v.encoding.data(), v.encoding.size()); };
    if (service == kMetadataQueryValue) {
      Ioi target{};
      std::string qualifier;
      take_ioi(r, &target);
      take_text(r, &qualifier);
      const uint16_t locale = r.read<uint16_t>();
      if (!r.ok()) {
        *status = cip::kNotEnoughData;
        return std::nullopt;
      }
      std::optional<uint16_t> mid;
      // The mid is optional. When fewer than 2 bytes remain, the first value with the same target,
      // qualifier and locale answers, whatever its mid.
      if (r.remaining() >= 2) mid = r.read<uint16_t>();
      const Value* v = find(target, qualifier, locale, mid);
      if (!v) {
        *status = cip::kObjectDoesNotExist;
        return std::nullopt;
      }
      write_value(*v);
      return out;
    }
    if (service == kMetadataQueryWithMuid) {
      const uint16_t count = r.read<uint16_t>();
      std::vector<uint32_t> muids(count);
      for (auto& m : muids) m = r.read<uint32_t>();
      // A count of 0 is treated like a cut-short request.
      if (!r.ok() || count == 0) {
        *status = cip::kNotEnoughData;
        return std::nullopt;
      }
      w.write<uint16_t>(count);
      for (uint32_t m : muids) {
        auto it = std::lower_bound(values.begin(), values.end(), m,
                                   [](const Value& v, uint32_t muid) { return v.muid < muid; });
        // An unknown MUID writes only its status byte, with no record fields, and the next MUID
        // follows straight after.
        if (it == values.end() || it->muid != m) {
          w.write<uint8_t>(kRecordUnknownMuid);
          continue;
        }
        w.write<uint8_t>(cip::kSuccess);
        w.write_bytes(it->target.data(), it->target.size());
        write_text(w, it->qualifier);
        w.write<uint16_t>(it->locale);
        w.write<uint16_t>(it->mid);
        write_value(*it);
      }
      return out;
    }
    // Query full.
    if (instance != 0) {
      *status = cip::kObjectDoesNotExist;
      return std::nullopt;
    }
    // A request mask of 0 matches every value. A return mask of 0 writes nothing per value, so the
    // reply is empty.
    const uint16_t request_mask = r.read<uint16_t>();
    const uint16_t return_mask = r.read<uint16_t>();
    Ioi target{};
    std::string qualifier;
    uint16_t locale = 0, mid = 0;
    uint32_t muid = 0;
    if (request_mask & kMaskTarget) take_ioi(r, &target);
    if (request_mask & kMaskQualifier) take_text(r, &qualifier);
    if (request_mask & kMaskLocale) locale = r.read<uint16_t>();
    if (request_mask & kMaskMid) mid = r.read<uint16_t>();
    if (request_mask & kMaskMuid) muid = r.read<uint32_t>();
    if (!r.ok()) {
      *status = cip::kNotEnoughData;
      return std::nullopt;
    }
    for (const auto& v : values) {
      if (((request_mask & kMaskTarget) && v.target != target) ||
          ((request_mask & kMaskQualifier) && v.qualifier != qualifier) ||
          ((request_mask & kMaskLocale) && v.locale != locale) || ((request_mask & kMaskMid) && v.mid != mid) ||
          ((request_mask & kMaskMuid) && v.muid != muid))
        continue;
      if (return_mask & kMaskTarget) w.write_bytes(v.target.data(), v.target.size());
      if (return_mask & kMaskQualifier) write_text(w, v.qualifier);
      if (return_mask & kMaskLocale) w.write<uint16_t>(v.locale);
      if (return_mask & kMaskMid) w.write<uint16_t>(v.mid);
      if (return_mask & kMaskMuid) w.write<uint32_t>(v.muid);
      if (return_mask & kMaskValue) write_value(v);
    }
    return out;
  }

  // A first, single or offset-0 request recomputes the whole reply and stores it. Later requests
  // slice that stored copy, so values added in between do not show until a new first request.
  CipReply read_fragment(uint64_t client, uint8_t service, uint32_t instance, std::span<const uint8_t> data,
                         size_t limit) {
    Reader r(data);
    r.skip(1);
    const uint8_t type = r.read<uint8_t>();
    const uint16_t object_data = r.read<uint16_t>();
    const uint32_t offset = r.read<uint32_t>();
    if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
    const auto key = std::make_tuple(client, service, instance);
    if (type == kFragmentAbort) {
      reads.erase(key);
      return CipReply{};
    }
    // Offset 0 starts over even when the packet type is middle or last.
    if (type == kFragmentFirst || type == kFragmentSingle || offset == 0) {
      uint8_t status = 0;
      auto whole = query(service, instance, r.rest(), &status);
      if (!whole) {
        reads.erase(key);
        return CipReply::status(status);
      }
      reads[key] = std::move(*whole);
    }
    auto it = reads.find(key);
    // An offset equal to the stored size is accepted and answers a last packet with no bytes.
    if (it == reads.end() || offset > it->second.size()) return CipReply::status(cip::kObjectStateConflict);
    const Bytes& whole = it->second;
    // Room is the transport limit minus the reply header and the 8-byte fragment header. A limit
    // no larger than both still sends 1 byte per reply, so the transfer always moves forward.
    const size_t room = limit > cip::kReplyHeaderSize + kMetadataFragmentHeader
                            ? limit - cip::kReplyHeaderSize - kMetadataFragmentHeader
                            : 1;
    // For example, a 1000-byte reply with 400 bytes of room goes out as first (0 to 400), middle
    // (400 to 800) and last (800 to 1000).
    const size_t n = std::min(room, whole.size() - offset);
    const bool last = offset + n == whole.size();
    CipReply reply;
    Writer w(&reply.data);
    w.write<uint8_t>(kFragmentVersion);
    w.write<uint8_t>(offset == 0 ? (last ? kFragmentSingle : kFragmentFirst)
                                 : (last ? kFragmentLast : kFragmentMiddle));
    w.write<uint16_t>(object_data);
    // A first or single reply carries the total size in this field, and the others echo the offset
    // asked for.
    w.write<uint32_t>(offset == 0 ? static_cast<uint32_t>(whole.size()) : offset);
    w.write_bytes(whole.data() + offset, n);
    // A stored reply stays until its last piece is sent, an abort arrives, or a failed recompute
    // for the same key clears it.
    if (last) reads.erase(it);
    return reply;
  }
};

MetadataObject::MetadataObject(size_t capacity) : impl_(std::make_unique<Impl>(capacity)) {}
MetadataObject::~MetadataObject() = default;

size_t MetadataObject::value_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->values.size();
}

// An absent path instance counts as 0, and the transport's reply limit sets how large each read
// piece can be.
CipReply MetadataObject::serve(const CipRequest& request, const CipContext& context) {
  const uint32_t instance = request.instance.value_or(0);
  std::lock_guard lock(impl_->mutex);
  switch (request.service) {
    case kMetadataAddValues: return impl_->write_fragment(context.client, instance, request.data);
    case kMetadataQueryWithMuid:
    case kMetadataQueryValue:
    case kMetadataQueryFull:
      return impl_->read_fragment(context.client, request.service, instance, request.data, reply_limit(context));
    default: return CipReply::status(cip::kServiceNotSupported);
  }
}

}  // namespace zq::sim
