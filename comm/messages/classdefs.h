// Class definitions: per CIP class the library handles, the byte sizes of
// its class-attribute and instance-attribute images (by class revision where
// they differ), the special format and array-size rows it installs, its
// string attributes and its description attribute; and the identity class,
// registered from the configured device's identity row.
#pragma once
#include <cstdint>

#include "comm/messages/classobj.h"
#include "comm/messages/devinfo.h"

// Identity image offsets.
constexpr uint16_t kIdentityImageSize = 90;
constexpr uint16_t kIdentityClassImageSize = 2;
constexpr uint16_t kIdentityVendorAt = 0;
constexpr uint16_t kIdentityDeviceTypeAt = 2;
constexpr uint16_t kIdentityProductCodeAt = 4;
constexpr uint16_t kIdentityMajorAt = 6;
constexpr uint16_t kIdentityMinorAt = 7;
constexpr uint16_t kIdentityStatusAt = 8;
constexpr uint16_t kIdentitySerialAt = 10;
constexpr uint16_t kIdentityNameLengthAt = 14;
constexpr uint16_t kIdentityNameAt = 15;
constexpr uint16_t kIdentityStateWordAt = 47;
constexpr uint16_t kIdentitySubNameLengthAt = 51;
constexpr uint16_t kIdentitySubNameAt = 52;
constexpr uint16_t kIdentityTailWordAt = 84;
constexpr uint16_t kIdentityTailIdAt = 86;
constexpr uint16_t kIdentityNameMax = 31;

extern "C" {
// Whether the text equals the product name of the selected device.
uint16_t isOaDeviceProductName(const char* text);
}

namespace zc {
// Registers the identity class (class 1) for the device; the first call
// keeps the device name for the identity values. The registry's result.
uint32_t register_identity(const char* deviceName);
// Forgets the selected device (library stop).
void reset_identity();
}  // namespace zc
