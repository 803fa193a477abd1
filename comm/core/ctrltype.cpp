/*
 * Turns a device identity into display text. The catalogue of model suffixes is searched only when
 * the product type is the controller type; every other identity, or an unlisted code, is printed
 * as two 4-digit hex numbers. The text lives in a per-thread buffer that each call overwrites.
 */
#include "comm/core/ctrltype.h"

#include <cstdio>

namespace {

// One catalogue entry: a product code and the text shown for it.
struct Model {
  uint16_t code;
  const char* suffix;
};

// The catalogue of controller models (product codes of product type 14).
constexpr Model kModels[] = {
    {0x0001, "SIM-1"}, {0x0003, "L20"},   {0x0005, "L30"},   {0x0007, "L40"}, {0x000A, "L50"},   {0x000C, "L55"},
    {0x000F, "L60"},   {0x0011, "L61"},   {0x0013, "L62"},   {0x0015, "L63"}, {0x0017, "L64"},   {0x0019, "L65"},
    {0x001B, "L71"},   {0x001D, "L72"},   {0x001F, "L73"},   {0x0021, "L74"}, {0x0023, "L75"},   {0x0025, "L81"},
    {0x0027, "L82"},   {0x0029, "L83"},   {0x002B, "L84"},   {0x002D, "L85"}, {0x0030, "S-L71"}, {0x0032, "S-L73"},
    {0x0034, "E-L24"}, {0x0036, "E-L27"}, {0x0038, "P-L30"},
};
// Pins the entry count, so adding or dropping a row requires updating this check as well.
static_assert(sizeof kModels / sizeof kModels[0] == 27);

}  // namespace

extern "C" char* GetVelmoraControllerTypeString(uint16_t productType, uint16_t productCode) {
  // The buffer is 16 bytes per thread. The hex form "000e_0063" needs 9 characters plus the
  // terminator, so it always fits.
  thread_local char text[kControllerTypeTextSize];
  if (productType == kControllerProductType) {
    // The search is linear and the first matching code wins. A code listed here but sent under
    // another product type still falls through to the hex form.
    for (const Model& m : kModels) {
      if (m.code == productCode) {
        std::snprintf(text, sizeof text, "%s", m.suffix);
        return text;
      }
    }
  }
  std::snprintf(text, sizeof text, "%04x_%04x", productType, productCode);
  return text;
}
