// CIP message routers of the simulated plant. A router holds objects by
// class and answers message router requests with their replies; every front
// end of a simulated device (EtherNet/IP today) hands its requests to the
// same router, so each object is written once. A class the router does not
// hold answers "service not supported" (general status 8).
//
// The router is itself the message router object (class 2, instance 1): it
// answers multiple service packets (service 0x0A), every embedded request in
// order. Class-level attribute 1 (revision) answers from a table of class
// revisions (configurable per class). Requests whose path starts with a
// symbolic segment go to the router's tag database, when it has one, else
// answer "path destination unknown" (general status 5).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator/signals.h"

namespace zq::sim {

// One segment of a CIP path.
struct PathSegment {
  enum class Kind : uint8_t { port, logical, key, symbol };
  Kind kind = Kind::logical;
  uint8_t type = 0;           // logical: the segment's type bits (0x00 class, 0x04 instance, ...)
  uint32_t value = 0;         // logical value; port: the port number
  std::vector<uint8_t> link;  // port: link address bytes
  std::vector<uint8_t> key;   // electronic key: the bytes after the key format
  std::string symbol;         // symbol text
};

// Logical segment types (bits 2-4 of the segment byte).
inline constexpr uint8_t kLogicalClass = 0x00;
inline constexpr uint8_t kLogicalInstance = 0x04;
inline constexpr uint8_t kLogicalMember = 0x08;
inline constexpr uint8_t kLogicalConnectionPoint = 0x0C;
inline constexpr uint8_t kLogicalAttribute = 0x10;

// Parses a padded path of exactly `bytes`; nothing when a segment does not
// fit or is of a kind the plant does not read.
ZQSIM_API std::optional<std::vector<PathSegment>> parse_path(std::span<const uint8_t> bytes);

struct CipRequest {
  uint8_t service = 0;
  std::vector<PathSegment> path;
  std::optional<uint32_t> class_id, instance, attribute;  // the first of each in the path
  std::span<const uint8_t> data;
};

struct CipReply {
  uint8_t general_status = 0;
  std::vector<uint16_t> extended;
  std::vector<uint8_t> data;
  // An encoded reply sent as it is (a reply routed from another router).
  std::optional<std::vector<uint8_t>> raw;

  static CipReply status(uint8_t general, std::vector<uint16_t> ext = {}) {
    CipReply r;
    r.general_status = general;
    r.extended = std::move(ext);
    return r;
  }
};

// Who sent a request: the front end's client (its connections belong to it).
struct CipContext {
  uint64_t client = 0;
  int depth = 0;  // routing hops so far (unconnected sends inside unconnected sends, nested packets)
  // The longest reply the request's transport carries (0: the unconnected limit).
  size_t reply_limit = 0;
  // The number of the port the request entered its node by (0: the port TCP
  // clients reach the node through).
  uint16_t entry_port = 0;
};

// The reply limit of a context, with 0 meaning the unconnected limit.
ZQSIM_API size_t reply_limit(const CipContext& context);

class ZQSIM_API CipObject {
 public:
  virtual ~CipObject();
  virtual CipReply serve(const CipRequest& request, const CipContext& context) = 0;
};

// Class revisions a router answers unless told otherwise.
ZQSIM_API std::map<uint16_t, uint16_t> default_class_revisions();

class ZQSIM_API MessageRouter {
 public:
  MessageRouter();
  void add(uint16_t class_id, std::shared_ptr<CipObject> object);
  bool has(uint16_t class_id) const;
  // The object of a class, or null.
  std::shared_ptr<CipObject> object(uint16_t class_id) const;
  // The revision class-level attribute 1 of `class_id` answers (0: none, the
  // class's object answers for itself or the class is unknown).
  void set_class_revision(uint16_t class_id, uint16_t revision);
  // The object symbolic paths go to (a tag database), or null.
  void set_tags(std::shared_ptr<CipObject> tags);
  std::shared_ptr<CipObject> tags() const;
  // A restarting controller: until the platform clock reaches `tick` every
  // request answers general status 2 (resource unavailable).
  void set_down_until(uint64_t tick);
  bool down() const;
  // Answers one encoded request with its encoded reply; a request too short
  // for its header or path answers general status 4.
  std::vector<uint8_t> handle(std::span<const uint8_t> request, const CipContext& context);
  // The same on a parsed request.
  CipReply serve(const CipRequest& request, const CipContext& context);

 private:
  CipReply serve_router(const CipRequest& request, const CipContext& context);
  CipReply multiple_service_packet(const CipRequest& request, const CipContext& context);

  mutable std::mutex mutex_;
  std::map<uint16_t, std::shared_ptr<CipObject>> objects_;
  std::map<uint16_t, uint16_t> revisions_;
  std::shared_ptr<CipObject> tags_;
  uint64_t down_until_ = 0;
};

// Encodes a reply for `service`.
ZQSIM_API std::vector<uint8_t> encode_reply(uint8_t service, const CipReply& reply);
// Parses a request; nothing when its header or path does not fit.
ZQSIM_API std::optional<CipRequest> parse_request(std::span<const uint8_t> bytes);

// What the identity object (class 1, instance 1) answers.
struct IdentityInfo {
  uint16_t vendor = 9999;
  uint16_t device_type = 14;  // programmable logic controller
  uint16_t product_code = 1;
  uint8_t major = 1;
  uint8_t minor = 1;
  uint16_t status = 0x0060;
  uint32_t serial = 0x00C0FFEE;
  std::string product_name = "ZQ Simulated Controller";  // at most 255 bytes are answered
  uint8_t state = 3;                                     // operational
};

ZQSIM_API std::shared_ptr<CipObject> make_identity_object(const IdentityInfo& info);
// The identity's attributes 1-7 as Get_Attribute_All answers them.
ZQSIM_API std::vector<uint8_t> encode_identity(const IdentityInfo& info);

}  // namespace zq::sim
