// The identity object (class 1): one instance with the device's identity.
#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "simulator/cip_router.h"

namespace zq::sim {

namespace {

constexpr uint16_t kClassRevision = 1;
constexpr uint16_t kLastAttribute = 8;

// Writes a one-byte length and then at most 255 bytes of the name, so a 300-character name goes
// out as length 255 followed by its first 255 bytes.
void write_name(bytes::Writer& w, const std::string& name) {
  const size_t n = name.size() > 0xFF ? 0xFF : name.size();
  w.write<uint8_t>(static_cast<uint8_t>(n));
  w.write_bytes(name.data(), n);
}

class IdentityObject : public CipObject {
 public:
  explicit IdentityObject(IdentityInfo info) : info_(std::move(info)) {}

  // A request without an instance counts as instance 0, the class itself. Only instances 0 and 1
  // answer; anything above 1 gets object does not exist.
  CipReply serve(const CipRequest& req, const CipContext&) override {
    const uint32_t instance = req.instance.value_or(0);
    if (instance > 1) return CipReply::status(cip::kObjectDoesNotExist);
    CipReply reply;
    bytes::Writer w(&reply.data);
    if (req.service == cip::kGetAttributeAll) {
      // At the class level, Get Attribute All answers 4 bytes: the class revision, then 1 as the
      // maximum instance.
      if (instance == 0) {
        w.write<uint16_t>(kClassRevision);
        w.write<uint16_t>(1);  // max instance
        return reply;
      }
      // The instance's Get Attribute All reuses encode_identity, which carries attributes 1 to 7
      // in order but not attribute 8, the state.
      reply.data = encode_identity(info_);
      return reply;
    }
    // Only Get Attribute All and Get Attribute Single are served. Get Attribute Single then needs
    // an attribute in the path, or it answers a path segment error.
    if (req.service != cip::kGetAttributeSingle) return CipReply::status(cip::kServiceNotSupported);
    if (!req.attribute) return CipReply::status(cip::kPathSegmentError);
    if (instance == 0) {
      switch (*req.attribute) {
        case 1: w.write<uint16_t>(kClassRevision); return reply;
        case 2:
        case 3:
          w.write<uint16_t>(1);  // max instance, number of instances
          return reply;
        default: return CipReply::status(cip::kAttributeNotSupported);
      }
    }
    // Instance attributes 1 to 8 are served. Attribute 4 is two bytes, the major revision and then
    // the minor one, and attribute 7 is a short string.
    switch (*req.attribute) {
      case 1: w.write<uint16_t>(info_.vendor); break;
      case 2: w.write<uint16_t>(info_.device_type); break;
      case 3: w.write<uint16_t>(info_.product_code); break;
      case 4:
        w.write<uint8_t>(info_.major);
        w.write<uint8_t>(info_.minor);
        break;
      case 5: w.write<uint16_t>(info_.status); break;
      case 6: w.write<uint32_t>(info_.serial); break;
      case 7: write_name(w, info_.product_name); break;
      case kLastAttribute: w.write<uint8_t>(info_.state); break;
      default: return CipReply::status(cip::kAttributeNotSupported);
    }
    return reply;
  }

 private:
  const IdentityInfo info_;
};

}  // namespace

// Fixed fields take 14 bytes (2+2+2+1+1+2+4), and the name adds its length byte and its
// characters, so a product name of 3 characters gives 18 bytes.
std::vector<uint8_t> encode_identity(const IdentityInfo& info) {
  std::vector<uint8_t> out;
  bytes::Writer w(&out);
  w.write<uint16_t>(info.vendor);
  w.write<uint16_t>(info.device_type);
  w.write<uint16_t>(info.product_code);
  w.write<uint8_t>(info.major);
  w.write<uint8_t>(info.minor);
  w.write<uint16_t>(info.status);
  w.write<uint32_t>(info.serial);
  write_name(w, info.product_name);
  return out;
}

// The object keeps its own IdentityInfo, taken when it is built, and answers only from that.
std::shared_ptr<CipObject> make_identity_object(const IdentityInfo& info) {
  return std::make_shared<IdentityObject>(info);
}

}  // namespace zq::sim
