#include "comm/messages/generic.h"

#include <cstring>
#include <span>
#include <vector>

#include "comm/core/ioipath.h"
#include "formats/bytes.h"

namespace {

namespace bytes = zq::bytes;

// A path with a one-byte size: the size and at most 255 words.
constexpr uint32_t kMaxBytePath = 1 + 2 * 255;

uint32_t data_block_size(const uint8_t* block) {
  if (!block) return 0;
  return bytes::get<uint16_t>(std::span<const uint8_t>(block, kCmDataBlockCountSize), 0);
}

}  // namespace

extern "C" CmStatus cm_GenericServiceCall(uint8_t service, QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest,
                                          uint32_t* length) {
  if (!length) return CM_MISSING_ITEM;
  if (!ioi) return CM_NO_MEMORY;
  // Encoding only reads the chain: it is written as it is. A path with a
  // one-byte size is at most 511 bytes, so the frame's buffer holds it.
  uint32_t pathSize = as_EncodeIOILength(ioi, kIoiByteSizeForm);
  if (pathSize == 0) return CM_NO_MEMORY;  // a path that cannot be written is never sent
  uint8_t path[kMaxBytePath];
  if (pathSize > sizeof path) return CM_NO_MEMORY;
  pathSize = as_EncodeIOI(path, ioi, kIoiByteSizeForm);
  if (pathSize == 0 || pathSize > sizeof path) return CM_NO_MEMORY;

  const uint32_t dataSize = data_block_size(dataBlock);
  const uint32_t total = 1 + pathSize + dataSize;  // 32 bits: never wraps past the capacity check
  const uint32_t capacity = *length;
  *length = total;
  if (total > capacity || !dest) return CM_REQUEST_TOO_LARGE;
  dest[0] = service;
  std::memcpy(dest + 1, path, pathSize);
  if (dataSize) std::memcpy(dest + 1 + pathSize, dataBlock + kCmDataBlockCountSize, dataSize);
  return CM_SUCCESS;
}

extern "C" CmStatus cm_MultipleGenericServiceCalls(const uint8_t* services, QxIOI* const* iois,
                                                   const uint8_t* const* dataBlocks, uint16_t* count, uint8_t* dest,
                                                   uint32_t* length) {
  if (!count || !length || !services || !iois) return CM_MISSING_ITEM;
  const uint32_t capacity = *length;
  const uint16_t offered = *count;
  constexpr uint8_t kHeader[kCmMultipleHeaderSize] = {kCmMultipleServicePacket, 0x02, 0x20, 0x02, 0x24, 0x01};
  constexpr uint32_t kCountOffset = kCmMultipleHeaderSize;

  std::vector<uint8_t> offsets;  // provisional offsets: request bytes packed before each
  std::vector<uint8_t> packed;
  std::vector<uint8_t> scratch(capacity);
  uint16_t k = 0;
  CmStatus result = CM_SUCCESS;
  uint32_t firstNeeded = 0;
  for (uint16_t i = 0; i < offered; ++i) {
    uint32_t size = capacity;
    const CmStatus one =
        cm_GenericServiceCall(services[i], iois[i], dataBlocks ? dataBlocks[i] : nullptr, scratch.data(), &size);
    if (one == CM_PACKET_FULL) {
      result = one;
      break;
    }
    const uint32_t header = kCountOffset + 2 + offsets.size();
    if (one == CM_REQUEST_TOO_LARGE ||
        (one == CM_SUCCESS && uint64_t(capacity) < uint64_t(header) + packed.size() + size + 2)) {
      // Does not fit beside what is packed: send what is there, offer the rest again.
      if (k == 0) firstNeeded = header + size + 2;
      result = CM_PACKET_FULL;
      break;
    }
    if (one != CM_SUCCESS) {
      *count = 0;
      *length = size;
      return one;
    }
    const uint16_t provisional = uint16_t(packed.size());
    offsets.push_back(uint8_t(provisional & 0xFF));
    offsets.push_back(uint8_t(provisional >> 8));
    packed.insert(packed.end(), scratch.begin(), scratch.begin() + size);
    ++k;
  }
  if (k == 0 && offered > 0) {
    // Not even the first request fits: an empty packet would be offered again for ever.
    *count = 0;
    *length = firstNeeded ? firstNeeded : kCountOffset + 2;
    return CM_REQUEST_TOO_LARGE;
  }
  const uint32_t total = kCountOffset + 2 + uint32_t(offsets.size()) + uint32_t(packed.size());
  if (total > capacity || !dest) {
    *count = 0;
    *length = total;
    return CM_REQUEST_TOO_LARGE;
  }
  std::span<uint8_t> out(dest, total);
  bytes::store_bytes(out, 0, kHeader, sizeof kHeader);
  bytes::store<uint16_t>(out, kCountOffset, k);
  for (uint16_t j = 0; j < k; ++j) {
    const uint16_t provisional = uint16_t(offsets[2 * j] | (offsets[2 * j + 1] << 8));
    bytes::store<uint16_t>(out, kCountOffset + 2 + 2u * j, uint16_t(provisional + 2 + 2 * k));
  }
  bytes::store_bytes(out, kCountOffset + 2 + offsets.size(), packed.data(), packed.size());
  *count = k;
  *length = total;
  return result;
}

extern "C" CmStatus cm_ClassInstanceService(uint16_t classId, uint8_t service, uint16_t instance, uint8_t* dest,
                                            uint32_t* length) {
  QxIOI* path = as_CreateIOI(nullptr);
  if (!path) return CM_NO_MEMORY;
  if (!as_SetIOIValue(path, classId, IOI_CLASS) || !as_SetIOIValue(path, instance, IOI_INSTANCE)) {
    as_FreeIOI(path);
    return CM_NO_MEMORY;
  }
  const CmStatus result = cm_GenericServiceCall(service, path, nullptr, dest, length);
  as_FreeIOI(path);
  return result;
}
