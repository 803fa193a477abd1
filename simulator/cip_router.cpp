#include "simulator/cip_router.h"

#include "formats/bytes.h"
#include "formats/enip_wire.h"

namespace zq::sim {

namespace {

using bytes::Reader;
using bytes::Writer;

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
      ok = r.ok() && format == 4;
      s.key.assign(key.begin(), key.end());
    } else if ((seg & cip::kSegTypeMask) == cip::kSegLogical) {
      ok = parse_logical(seg, r, &s);
    } else if (seg == cip::kSegSymbolic) {
      s.kind = PathSegment::Kind::symbol;
      const uint8_t n = r.read<uint8_t>();
      auto text = r.take(n);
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
  req.data = r.rest();
  return req;
}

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

void MessageRouter::add(uint16_t class_id, std::shared_ptr<CipObject> object) {
  std::lock_guard lock(mutex_);
  objects_[class_id] = std::move(object);
}

bool MessageRouter::has(uint16_t class_id) const {
  std::lock_guard lock(mutex_);
  return objects_.count(class_id) != 0;
}

CipReply MessageRouter::serve(const CipRequest& request, const CipContext& context) {
  if (!request.class_id) return CipReply::status(cip::kPathSegmentError);
  std::shared_ptr<CipObject> object;
  {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(static_cast<uint16_t>(*request.class_id));
    if (it != objects_.end() && *request.class_id <= 0xFFFF) object = it->second;
  }
  if (!object) return CipReply::status(cip::kServiceNotSupported);
  return object->serve(request, context);
}

std::vector<uint8_t> MessageRouter::handle(std::span<const uint8_t> request, const CipContext& context) {
  auto req = parse_request(request);
  if (!req) return encode_reply(request.empty() ? 0 : request[0], CipReply::status(cip::kPathSegmentError));
  return encode_reply(req->service, serve(*req, context));
}

}  // namespace zq::sim
