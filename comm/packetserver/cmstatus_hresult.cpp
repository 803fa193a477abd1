/*
 * Maps a CmStatus from the request builders and accumulators to an HRESULT: 0 to success, ranges
 * first, then single statuses, and anything unlisted to E_FAIL. The mode argument only affects the
 * item-check range.
 */
#include "comm/packetserver/cmstatus_hresult.h"

namespace {

constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);
constexpr HRESULT kInvalidParameter = static_cast<HRESULT>(0x80042518);
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80042502);
constexpr HRESULT kItemCheck = static_cast<HRESULT>(0x80042521);
constexpr HRESULT kInvalidReply = static_cast<HRESULT>(0x80042522);
constexpr HRESULT kInvalidItemValue = static_cast<HRESULT>(0x80042527);
constexpr HRESULT kTooLargeForPacket = static_cast<HRESULT>(0x80042528);
constexpr HRESULT kEmptyAttributeList = static_cast<HRESULT>(0x8004252C);
constexpr HRESULT kStatus12 = static_cast<HRESULT>(0x80042986);

}  // namespace

extern "C" HRESULT GetHRESULTforCmStatus(uint16_t status, uint8_t mode) {
  // 516 to 523 are invalid item values in every mode.
  if (status >= 516 && status <= 523) return kInvalidItemValue;
  // The item checks: never the status itself, which as a positive value
  // would read as a success.
  if (status >= 528 && status <= 547) return mode == kCmModeData ? kInvalidItemValue : kItemCheck;
  switch (status) {
    // The only success; every other status maps to a negative code.
    case 0: return 0;
    case 2:
    case 551:
    case 769: return kOutOfMemory;
    case 12: return kStatus12;
    case 34:
    case 4100: return kInvalidReply;
    case 513:
    case 514: return kInvalidParameter;
    case 515: return kNotSupported;
    case 548:
    case 549:
    case 552:  // a split write whose first part could not be built
      return kTooLargeForPacket;
    case 550: return kEmptyAttributeList;
    default: return kFail;
  }
}

HRESULT BuilderRefusalResult(CmStatus status) {
  // A request too large for the connection is E_FAIL here rather than the too-large-for-packet
  // code it maps to otherwise.
  return status == CM_REQUEST_TOO_LARGE ? kFail : GetHRESULTforCmStatus(status, kCmModeInstances);
}
