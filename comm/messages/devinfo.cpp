#include "comm/messages/devinfo.h"

#include <array>
#include <span>

#include "comm/core/aslock.h"
#include "formats/bytes.h"

namespace {

namespace bytes = zq::bytes;

using Block = std::array<uint8_t, kDeviceInfoSize>;

Block initial_block() {
  Block b{};
  bytes::store<uint16_t>(b, kDeviceInfoVendorAt, 1);
  bytes::store<uint16_t>(b, kDeviceInfoTypeAt, 0x0E);
  bytes::store<uint16_t>(b, kDeviceInfoProductCodeAt, 3);
  bytes::store<uint8_t>(b, kDeviceInfoMajorAt, 0);
  bytes::store<uint8_t>(b, kDeviceInfoMinorAt, 7);
  bytes::store<uint32_t>(b, kDeviceInfoSerialAt, 0xBAD);
  return b;
}

Block g_block = initial_block();

// The fields that tell one device from another; the status word is not one.
bool same_identity(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  auto same = [&](auto type, size_t at) {
    using T = decltype(type);
    return bytes::get<T>(a, at) == bytes::get<T>(b, at);
  };
  return same(uint16_t{}, kDeviceInfoVendorAt) && same(uint16_t{}, kDeviceInfoTypeAt) &&
         same(uint16_t{}, kDeviceInfoProductCodeAt) && same(uint8_t{}, kDeviceInfoMajorAt) &&
         same(uint8_t{}, kDeviceInfoMinorAt) && same(uint32_t{}, kDeviceInfoSerialAt) &&
         same(uint8_t{}, kDeviceInfoNameLengthAt);
}

}  // namespace

extern "C" {

uint8_t oa_GetLocalMajorRevision() {
  zc::ASLibLock lock;
  return g_block[kDeviceInfoMajorAt];
}

uint8_t oa_GetLocalMinorRevision() {
  zc::ASLibLock lock;
  return g_block[kDeviceInfoMinorAt];
}

void oa_SetLocalMajorRevision(uint8_t revision) {
  zc::ASLibLock lock;
  if (g_block[kDeviceInfoMajorAt] != revision) g_block[kDeviceInfoMajorAt] = revision;
}

void oa_SetLocalMinorRevision(uint8_t revision) {
  zc::ASLibLock lock;
  if (g_block[kDeviceInfoMinorAt] != revision) g_block[kDeviceInfoMinorAt] = revision;
}

uint16_t oa_GetOnlineDeviceInfo(uint8_t* record, uint32_t size) {
  if (!record || size < kDeviceInfoSize) return 1;
  zc::ASLibLock lock;
  bytes::store_bytes(std::span<uint8_t>(record, size), 0, g_block.data(), g_block.size());
  return 0;
}

uint16_t oa_SetOnlineDeviceInfo(const uint8_t* record, uint32_t size) {
  if (!record || size < kDeviceInfoSize) return kOnlineDeviceRefused;
  const std::span<const uint8_t> in(record, kDeviceInfoSize);
  zc::ASLibLock lock;
  if (same_identity(in, g_block)) return kOnlineDeviceKept;
  bytes::store_bytes(std::span<uint8_t>(g_block), 0, record, kDeviceInfoSize);
  bytes::store<uint16_t>(g_block, kDeviceInfoStatusAt, 0);
  return kOnlineDeviceStored;
}

uint16_t oa_isOnlineDeviceInfo(const uint8_t* record, uint32_t size) {
  if (!record || size < kDeviceInfoSize) return 0;
  zc::ASLibLock lock;
  return same_identity(std::span<const uint8_t>(record, kDeviceInfoSize), g_block);
}

}  // extern "C"

namespace zc {
void reset_online_device() {
  zc::ASLibLock lock;
  g_block = initial_block();
}
}  // namespace zc
