// The request decoder's VARIANTs: a value it accepts is one VariantClear can
// free, so nothing a request brings in stays owned by nobody.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/com/oleauto.h"
#include "platform/remote/remote_wire.h"

namespace {

using namespace zq::remote::wire;

// Interface references: only null ones come in these requests.
class NullCodec final : public ItfCodec {
 public:
  HRESULT write_itf(Writer& w, IUnknown*, REFIID) override {
    w.u8(kItfNull);
    return S_OK;
  }
  HRESULT read_itf(Reader& r, REFIID, void** out) override {
    *out = nullptr;
    uint8_t tag = 0;
    return r.u8(tag) && tag == kItfNull ? S_OK : RPC_E_INVALID_DATAPACKET;
  }
};

// Type bits a VARIANT never carries here.
constexpr uint16_t kVectorBit = 0x1000;
constexpr uint16_t kReservedBit = 0x8000;

template <class T>
void put(std::vector<uint8_t>& b, T v) {
  const size_t at = b.size();
  b.resize(at + sizeof v);
  std::memcpy(b.data() + at, &v, sizeof v);
}

// A VARIANT of type vt as a request carries it: an array of `count` elements
// of the type's element type (each a BSTR "ab", a VT_I4 VARIANT or zero
// bytes), or else room for any scalar.
std::vector<uint8_t> encoded(uint16_t vt, uint32_t count) {
  std::vector<uint8_t> b;
  put<uint16_t>(b, vt);
  if (vt & VT_ARRAY) {
    const uint16_t elem = vt & VT_TYPEMASK;
    put<uint8_t>(b, 1);  // present
    put<uint16_t>(b, elem);
    put<uint8_t>(b, 1);  // one dimension
    put<uint32_t>(b, count);
    put<int32_t>(b, 0);
    for (uint32_t i = 0; i < count; ++i) {
      if (elem == VT_BSTR) {
        put<uint8_t>(b, 1);
        put<uint32_t>(b, 4);
        put<uint32_t>(b, 0x00620061);  // "ab"
      } else if (elem == VT_VARIANT) {
        put<uint16_t>(b, VT_I4);
        put<int32_t>(b, 7);
      } else {
        b.resize(b.size() + 16);
      }
    }
    return b;
  }
  if (vt == VT_BSTR) {
    put<uint8_t>(b, 1);
    put<uint32_t>(b, 4);
    put<uint32_t>(b, 0x00620061);
    return b;
  }
  b.resize(b.size() + 16);
  return b;
}

TEST(RemoteMarshal, TypesVariantClearCannotFreeAreRefused) {
  NullCodec codec;
  struct Case {
    const char* what;
    uint16_t vt;
  };
  const Case refused[] = {
      {"array with the vector bit", VT_ARRAY | kVectorBit | VT_BSTR},
      {"array with the reserved bit", VT_ARRAY | kReservedBit | VT_I4},
      {"array of currency (no array of it is cleared)", VT_ARRAY | VT_CY},
      {"array of VARIANTs with the vector bit", VT_ARRAY | kVectorBit | VT_VARIANT},
      {"scalar with the vector bit", kVectorBit | VT_I4},
      {"by reference", VT_BYREF | VT_I4},
      {"type beyond the known ones", 0x0FFF},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> b = encoded(c.vt, 3);
    Reader r(b.data(), b.size());
    VARIANT v;
    EXPECT_EQ(read_variant(r, v, codec), RPC_E_INVALID_DATAPACKET);
    EXPECT_EQ(v.vt, VT_EMPTY);  // nothing left owned
  }
}

TEST(RemoteMarshal, EveryAcceptedTypeIsClearedWhole) {
  // Whatever the decoder accepts, of every 16-bit type, VariantClear frees
  // (the leak checker of the test run sees anything left behind).
  NullCodec codec;
  for (uint32_t vt = 0; vt <= 0xFFFF; ++vt) {
    const std::vector<uint8_t> b = encoded(static_cast<uint16_t>(vt), 2);
    Reader r(b.data(), b.size());
    VARIANT v;
    if (FAILED(read_variant(r, v, codec))) {
      ASSERT_EQ(v.vt, VT_EMPTY) << vt;
      continue;
    }
    ASSERT_EQ(v.vt, vt);
    ASSERT_EQ(VariantClear(&v), S_OK) << "type " << vt << " accepted but not cleared";
  }
  // The types the calls use all get through.
  const std::vector<uint16_t> used = {
      VT_EMPTY, VT_I4, VT_R8, VT_BSTR, VT_BOOL, VT_DATE, VT_ARRAY | VT_VARIANT, VT_ARRAY | VT_BSTR, VT_ARRAY | VT_R8};
  for (uint16_t vt : used) {
    const std::vector<uint8_t> b = encoded(vt, 2);
    Reader r(b.data(), b.size());
    VARIANT v;
    EXPECT_EQ(read_variant(r, v, codec), S_OK) << vt;
    EXPECT_EQ(VariantClear(&v), S_OK);
  }
}

}  // namespace
