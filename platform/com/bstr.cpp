// BSTR: a block from malloc holding a 4-byte byte length, the bytes, and
// zero bytes up to the next char16_t boundary plus one zero char16_t, so that
// every BSTR, even one with an odd byte count, reads as terminated text.
// No caching: a freed BSTR goes straight back to free(), where ASan sees it.
#include "platform/com/bstr.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/com/oleauto.h"
#include "platform/text/utf.h"

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

// Allocates a BSTR of `bytes` bytes copied from `src` (null: zero-filled,
// unless `fill` is false: then left as malloc gives it). Byte counts that do
// not fit the 32-bit prefix give null.
BSTR alloc_bytes(const void* src, uint64_t bytes, bool fill = true) {
  if (bytes > UINT32_MAX) return nullptr;
  const size_t n = static_cast<size_t>(bytes);
  const size_t data = (n + 1) / 2 * 2 + sizeof(OLECHAR);  // even, plus the terminator
  if (data < n || data > SIZE_MAX - kPrefix) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + data));
  if (!block) return nullptr;
  const uint32_t len32 = static_cast<uint32_t>(n);
  std::memcpy(block, &len32, kPrefix);
  unsigned char* text = block + kPrefix;
  if (src && n)
    std::memcpy(text, src, n);
  else if (fill)
    std::memset(text, 0, n);
  std::memset(text + n, 0, data - n);
  return reinterpret_cast<BSTR>(text);
}

unsigned char* block_of(BSTR b) { return reinterpret_cast<unsigned char*>(b) - kPrefix; }

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  return alloc_bytes(psz, static_cast<uint64_t>(zq::u16len(psz)) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  return alloc_bytes(strIn, static_cast<uint64_t>(ui) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* psz, UINT len) { return alloc_bytes(psz, len); }

// The new text is built before the old one is freed, so the source may lie
// inside the old BSTR. On failure the old BSTR stays as it was.
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  BSTR fresh;
  if (psz) {
    fresh = SysAllocStringLen(psz, len);
  } else {
    // No source: keep the old text as far as it reaches, zeros after it.
    fresh = SysAllocStringLen(nullptr, len);
    if (fresh && *pbstr) {
      const uint64_t keep = std::min<uint64_t>(SysStringByteLen(*pbstr), uint64_t{len} * sizeof(OLECHAR));
      std::memcpy(fresh, *pbstr, static_cast<size_t>(keep));
    }
  }
  if (!fresh) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

// A null source frees the old BSTR and leaves null (SysAllocString(null)).
INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  if (!psz) {
    SysFreeString(*pbstr);
    *pbstr = nullptr;
    return TRUE;
  }
  const size_t n = zq::u16len(psz);
  if (n > UINT32_MAX) return FALSE;
  return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(n));
}

void SysFreeString(BSTR bstrString) {
  if (bstrString) std::free(block_of(bstrString));
}

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  uint32_t len;
  std::memcpy(&len, block_of(bstr), kPrefix);
  return len;
}

UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

BSTR zq::bstr_alloc_unfilled(size_t bytes) { return alloc_bytes(nullptr, bytes, false); }
