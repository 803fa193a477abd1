// Status words to result codes for the plain exports.
#include "comm/core/exportstatus.h"

#include <iterator>

namespace {

// One mapping from a status word to a result code; the code is kept unsigned and cast to HRESULT
// on return.
struct Row {
  uint16_t status;
  uint32_t hr;
};

// Only these five words have their own codes here.
constexpr Row kGeneral[] = {
    {0, 0}, {0xFFFF, 0x80042517}, {0xFFFE, 0x80042518}, {0xFFFD, 0x8004252B}, {0xFFFC, 0x8004252C},
};

// Errors (0xFFF8..0xFFFF) and warnings (0xEFF4..0xEFFF) of the conversions.
constexpr Row kConversion[] = {
    {0, 0},
    {0xFFFF, 0x80042519},
    {0xEFFF, 0x80042519},
    {0xFFFE, 0x8004251A},
    {0xFFFD, 0x8004251B},
    {0xFFFC, 0x8004251C},
    {0xEFFE, 0x8004251C},
    {0xFFFB, 0x8004251D},
    {0xEFFD, 0x8004251D},
    {0xFFFA, 0x8004251E},
    {0xFFF9, 0x80042524},
    {0xFFF8, 0x80042525},
    {0xEFFC, 0x8004253A},
    {0xEFFB, 0x8004253B},
    {0xEFFA, 0x8004253C},
    {0xEFF9, 0x8004253D},
    {0xEFF8, 0x8004253E},
    {0xEFF7, 0x8004253F},
    {0xEFF6, 0x80042540},
    {0xEFF5, 0x80042541},
    {0xEFF4, 0x80042542},
};

// A linear scan where the first matching row wins. Several statuses may share a code: in
// kConversion both 0xFFFF and 0xEFFF give 0x80042519.
template <size_t N>
HRESULT look_up(const Row (&table)[N], uint16_t status) {
  for (const Row& r : table) {
    if (r.status == status) return static_cast<HRESULT>(r.hr);
  }
  // Any word missing from the table, including an unexpected error or warning, becomes E_FAIL.
  return E_FAIL;
}

}  // namespace

extern "C" HRESULT GetHresultFromStatus(uint16_t status) { return look_up(kGeneral, status); }

// Uses the same lookup as the general table, but against the conversion rows.
HRESULT zc::conversion_status_hresult(uint16_t status) { return look_up(kConversion, status); }
