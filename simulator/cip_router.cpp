/*
 * Parses encoded CIP requests and routes each one to the object registered for its class, or to
 * the tag database for symbolic paths, then encodes the reply. handle calls parse_request, which
 * uses parse_path; serve picks the destination; encode_reply turns the CipReply back into bytes.
 * One mutex guards the objects, the revision table, the tag database pointer and the down-until
 * tick. serve copies what it needs under that mutex and calls objects only after releasing it,
 * because a multiple service packet re-enters handle, and so serve, on the same router.
 */
#include "simulator/cip_router.h"

#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "platform/sync/clock.h"
#include "simulator/pccc_tunnel.h"

namespace zq::sim {

namespace {

using bytes::Reader;
using bytes::Writer;

// Reads a port segment after its first byte. A port field equal to cip::kPortIdMask means a 16-bit
// port follows, and the extended-link flag means a size byte comes before the link address. The
// segment is padded to an even length: an extended link of 3 bytes uses 1 + 1 + 3 = 5 bytes, so
// one pad byte is skipped.
bool parse_port(uint8_t seg, Reader& r, PathSegment* out) {
  out->kind = PathSegment::Kind::port;
  size_t used = 1;
  size_t link_size = 1;
  if (seg & cip::kPortExtendedLink) {
    link_size = r.read<uint8_t>();
    ++used;
  }
  out->value = seg & cip::kPortIdMask;
  if (out->value == cip::kPortIdMask) {
    out->value = r.read<uint16_t>();
    used += 2;
  }
  auto link = r.take(link_size);
  if (!r.ok() || link.empty()) return false;
  out->link.assign(link.begin(), link.end());
  used += link_size;
  if (used % 2) r.skip(1);
  return r.ok();
}

// Types past the attribute type are refused. Format 0 puts an 8-bit value right after the segment
// byte. Formats 1 and 2 put a pad byte before a 16- or 32-bit value, and any other format is
// refused.
bool parse_logical(uint8_t seg, Reader& r, PathSegment* out) {
  out->kind = PathSegment::Kind::logical;
  out->type = seg & cip::kLogicalTypeMask;
  if (out->type > kLogicalAttribute) return false;
  switch (seg & cip::kLogicalFormatMask) {
    case 0: out->value = r.read<uint8_t>(); break;
    case 1:
      r.skip(1);
      out->value = r.read<uint16_t>();
      break;
    case 2:
      r.skip(1);
      out->value = r.read<uint32_t>();
      break;
    default: return false;
  }
  return r.ok();
}

}  // namespace

// Walks the segments until the bytes run out. A segment byte of no handled kind leaves ok false,
// and that or any cut read returns nothing rather than a partial path.
std::optional<std::vector<PathSegment>> parse_path(std::span<const uint8_t> bytes) {
  std::vector<PathSegment> path;
  Reader r(bytes);
  while (r.ok() && r.remaining() > 0) {
    const uint8_t seg = r.read<uint8_t>();
    PathSegment s;
    bool ok = false;
    if ((seg & cip::kSegTypeMask) == cip::kSegPort) {
      ok = parse_port(seg, r, &s);
    } else if (seg == cip::kSegElectronicKey) {
      s.kind = PathSegment::Kind::key;
      const uint8_t format = r.read<uint8_t>();
      auto key = r.take(8);
      // The key holds a format byte and eight bytes, and only format 4 is accepted.
      ok = r.ok() && format == 4;
      s.key.assign(key.begin(), key.end());
    } else if ((seg & cip::kSegTypeMask) == cip::kSegLogical) {
      ok = parse_logical(seg, r, &s);
    } else if (seg == cip::kSegSymbolic) {
      s.kind = PathSegment::Kind::symbol;
      const uint8_t n = r.read<uint8_t>();
      auto text = r.take(n);
      // An odd-length symbol is followed by a pad byte, so a 5-byte name uses 1 + 1 + 5 + 1 = 8
      // bytes. An empty symbol is refused.
      if (n % 2) r.skip(1);
      ok = r.ok() && n > 0;
      s.symbol.assign(text.begin(), text.end());
    }
    if (!ok) return std::nullopt;
    path.push_back(std::move(s));
  }
  if (!r.ok()) return std::nullopt;
  return path;
}

std::optional<CipRequest> parse_request(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  CipRequest req;
  req.service = r.read<uint8_t>();
  // The size byte counts 16-bit words, so 3 means 6 bytes of path.
  const size_t path_bytes = size_t{r.read<uint8_t>()} * 2;
  auto path_span = r.take(path_bytes);
  if (!r.ok()) return std::nullopt;
  auto path = parse_path(path_span);
  if (!path) return std::nullopt;
  req.path = std::move(*path);
  for (const auto& s : req.path) {
    if (s.kind != PathSegment::Kind::logical) continue;
    if (s.type == kLogicalClass && !req.class_id) req.class_id = s.value;
    if (s.type == kLogicalInstance && !req.instance) req.instance = s.value;
    if (s.type == kLogicalAttribute && !req.attribute) req.attribute = s.value;
  }
  // data views the caller's bytes, so the request must not outlive them.
  req.data = r.rest();
  return req;
}

// A reply is laid out as the service with the reply bit set, a zero byte, the general status, the
// count of extended words and the words themselves, then the data. The count is one byte, so more
// than 255 extended words are cut.
std::vector<uint8_t> encode_reply(uint8_t service, const CipReply& reply) {
  if (reply.raw) return *reply.raw;
  std::vector<uint8_t> out;
  Writer w(&out);
  w.write<uint8_t>(service | cip::kReplyBit);
  w.write<uint8_t>(0);
  w.write<uint8_t>(reply.general_status);
  const size_t ext = reply.extended.size() > 0xFF ? 0xFF : reply.extended.size();
  w.write<uint8_t>(static_cast<uint8_t>(ext));
  for (size_t i = 0; i < ext; ++i) w.write<uint16_t>(reply.extended[i]);
  w.write_bytes(reply.data.data(), reply.data.size());
  return out;
}

CipObject::~CipObject() = default;

size_t reply_limit(const CipContext& context) {
  return context.reply_limit == 0 ? cip::kUnconnectedReplyLimit : context.reply_limit;
}

std::map<uint16_t, uint16_t> default_class_revisions() {
  return {{cip::kClassIdentity, 1}, {cip::kClassMessageRouter, 1}, {cip::kClassConnectionManager, 1}};
}

MessageRouter::MessageRouter() : revisions_(default_class_revisions()) {}

// Revision 0 takes the class out of the table, so its class attribute 1 falls through to the
// class's object.
void MessageRouter::set_class_revision(uint16_t class_id, uint16_t revision) {
  std::lock_guard lock(mutex_);
  if (revision == 0)
    revisions_.erase(class_id);
  else
    revisions_[class_id] = revision;
}

void MessageRouter::set_tags(std::shared_ptr<CipObject> tags) {
  std::lock_guard lock(mutex_);
  tags_ = std::move(tags);
}

std::shared_ptr<CipObject> MessageRouter::tags() const {
  std::lock_guard lock(mutex_);
  return tags_;
}

void MessageRouter::add(uint16_t class_id, std::shared_ptr<CipObject> object) {
  std::lock_guard lock(mutex_);
  objects_[class_id] = std::move(object);
}

bool MessageRouter::has(uint16_t class_id) const {
  std::lock_guard lock(mutex_);
  return objects_.count(class_id) != 0;
}

std::shared_ptr<CipObject> MessageRouter::object(uint16_t class_id) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(class_id);
  return it == objects_.end() ? nullptr : it->second;
}

void MessageRouter::set_down_until(uint64_t tick) {
  std::lock_guard lock(mutex_);
  down_until_ = tick;
}

bool MessageRouter::down() const {
  std::lock_guard lock(mutex_);
  return down_until_ != 0 && clock_tick_ms() < down_until_;
}

// The order decides who answers: a down router refuses everything, then PCCC tunnelling gets its
// turn, then symbolic paths, and only then the class id. Objects are keyed by 16-bit ids, so a
// larger class id cannot match one.
CipReply MessageRouter::serve(const CipRequest& request, const CipContext& context) {
  if (down()) return CipReply::status(cip::kResourceUnavailable);
  // CIP carried in PCCC frames reaches this router's objects.
  if (auto tunnelled = serve_pccc_tunnel(*this, request, context)) return *tunnelled;
  if (!request.path.empty() && request.path.front().kind == PathSegment::Kind::symbol) {
    auto tags = this->tags();
    if (!tags) return CipReply::status(cip::kPathDestinationUnknown);
    return tags->serve(request, context);
  }
  if (!request.class_id) return CipReply::status(cip::kPathSegmentError);
  if (*request.class_id > 0xFFFF) return CipReply::status(cip::kServiceNotSupported);
  const auto class_id = static_cast<uint16_t>(*request.class_id);
  std::shared_ptr<CipObject> object;
  {
    std::lock_guard lock(mutex_);
    // Class-level attribute 1 answers from the revision table.
    if (request.service == cip::kGetAttributeSingle && request.instance.value_or(0) == 0 && request.attribute == 1u) {
      auto rev = revisions_.find(class_id);
      if (rev != revisions_.end()) {
        CipReply reply;
        bytes::Writer(&reply.data).write<uint16_t>(rev->second);
        return reply;
      }
    }
    auto it = objects_.find(class_id);
    if (it != objects_.end()) object = it->second;
  }
  if (object) return object->serve(request, context);
  if (class_id == cip::kClassMessageRouter) return serve_router(request, context);
  return CipReply::status(cip::kServiceNotSupported);
}

CipReply MessageRouter::serve_router(const CipRequest& request, const CipContext& context) {
  const uint32_t instance = request.instance.value_or(1);
  if (instance == 0) {
    return CipReply::status(request.service == cip::kGetAttributeSingle ? cip::kAttributeNotSupported
                                                                        : cip::kServiceNotSupported);
  }
  if (instance != 1) return CipReply::status(cip::kPathDestinationUnknown);
  if (request.service != cip::kMultipleServicePacket) return CipReply::status(cip::kServiceNotSupported);
  return multiple_service_packet(request, context);
}

namespace {
// Nested packets and routed requests together go at most this deep.
constexpr int kMaxNesting = 4;
}  // namespace

// The data holds a 16-bit count, then count 16-bit offsets measured from the start of the data,
// then the embedded requests. Each embedded request goes back through handle one level deeper, so
// packets may nest until kMaxNesting.
CipReply MessageRouter::multiple_service_packet(const CipRequest& request, const CipContext& context) {
  const auto data = request.data;
  const uint16_t count = bytes::get<uint16_t>(data, 0);
  const size_t table = cip::kMspCountSize + size_t{count} * cip::kMspOffsetSize;
  if (data.size() < cip::kMspCountSize || count == 0 || table > data.size())
    return CipReply::status(cip::kNotEnoughData);
  if (context.depth >= kMaxNesting) return CipReply::status(cip::kInvalidParameter);
  // Every embedded request lies between its offset and the next one (the
  // last up to the end); offsets go forward and stay inside the data.
  std::vector<std::span<const uint8_t>> requests;
  requests.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t start = bytes::get<uint16_t>(data, cip::kMspCountSize + i * cip::kMspOffsetSize);
    const size_t end =
        i + 1 < count ? bytes::get<uint16_t>(data, cip::kMspCountSize + (i + 1) * cip::kMspOffsetSize) : data.size();
    // Offsets that point into the table, go backwards or run past the end are refused. Two equal
    // offsets give an empty request, which handle answers with a path segment error.
    if (start < table || start > end || end > data.size()) return CipReply::status(cip::kInvalidParameter);
    requests.push_back(data.subspan(start, end - start));
  }
  // The replies share the room the transport leaves after the packet's own
  // header and offsets table.
  const size_t limit = reply_limit(context);
  const size_t own = cip::kReplyHeaderSize + table;
  // Every embedded reply takes at least a header, so a packet whose headers alone overflow the
  // limit is refused before any request runs.
  if (own + size_t{count} * cip::kReplyHeaderSize > limit) return CipReply::status(cip::kReplyDataTooLarge);
  CipReply reply;
  std::vector<std::vector<uint8_t>> replies;
  replies.reserve(count);
  size_t used = own;
  bool all_good = true;
  for (size_t i = 0; i < count; ++i) {
    CipContext inner = context;
    ++inner.depth;
    // Leave room for a status-only reply to each request still to come.
    const size_t later = (count - 1 - i) * cip::kReplyHeaderSize;
    if (used + later + cip::kReplyHeaderSize > limit) return CipReply::status(cip::kReplyDataTooLarge);
    inner.reply_limit = limit - used - later;
    auto r = handle(requests[i], inner);
    used += r.size();
    if (used > limit) return CipReply::status(cip::kReplyDataTooLarge);
    // Byte 2 of an encoded reply is its general status. One failure marks the whole packet, but
    // every reply is still sent.
    if (bytes::get<uint8_t>(r, 2) != cip::kSuccess) all_good = false;
    replies.push_back(std::move(r));
  }
  if (!all_good) reply.general_status = cip::kEmbeddedServiceError;
  Writer w(&reply.data);
  w.write<uint16_t>(count);
  // Reply offsets also count from the start of the data, and the reply's table is as long as the
  // request's.
  size_t offset = table;
  for (const auto& r : replies) {
    w.write<uint16_t>(static_cast<uint16_t>(offset));
    offset += r.size();
  }
  for (const auto& r : replies) w.write_bytes(r.data(), r.size());
  return reply;
}

std::vector<uint8_t> MessageRouter::handle(std::span<const uint8_t> request, const CipContext& context) {
  auto req = parse_request(request);
  // A request that does not parse is answered with its first byte as the service, or 0 when it is
  // empty.
  if (!req) return encode_reply(request.empty() ? 0 : request[0], CipReply::status(cip::kPathSegmentError));
  return encode_reply(req->service, serve(*req, context));
}

}  // namespace zq::sim
