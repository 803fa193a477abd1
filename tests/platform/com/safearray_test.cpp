#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/com/oleauto.h"

namespace {

std::u16string text_of(BSTR b) { return std::u16string(b, SysStringLen(b)); }

// A reference-counted object that records its count.
struct Counted : IUnknown {
  virtual ~Counted() = default;
  ULONG refs = 1;
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

TEST(SafeArray, TwoDimensionsAddressingAndBounds) {
  // a(1 To 3, -1 To 0): the leftmost dimension first, as callers give it.
  SAFEARRAYBOUND b[2] = {{3, 1}, {2, -1}};
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, b);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 2u);
  EXPECT_EQ(SafeArrayGetElemsize(psa), 4u);
  VARTYPE vt = 0;
  EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
  EXPECT_EQ(vt, VT_I4);
  // Stored as on the original platform: rgsabound[0] is the rightmost dimension.
  EXPECT_EQ(psa->rgsabound[0].cElements, 2u);
  EXPECT_EQ(psa->rgsabound[0].lLbound, -1);
  EXPECT_EQ(psa->rgsabound[1].cElements, 3u);

  LONG lo, hi;
  EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lo), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &hi), S_OK);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 3);
  EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lo), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(psa, 2, &hi), S_OK);
  EXPECT_EQ(lo, -1);
  EXPECT_EQ(hi, 0);
  EXPECT_EQ(SafeArrayGetLBound(psa, 0, &lo), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(psa, 3, &hi), DISP_E_BADINDEX);

  for (LONG i = 1; i <= 3; ++i)
    for (LONG j = -1; j <= 0; ++j) {
      LONG idx[2] = {i, j};
      LONG v = i * 10 + j;
      ASSERT_EQ(SafeArrayPutElement(psa, idx, &v), S_OK);
    }
  // The leftmost index varies fastest in memory.
  LONG* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
  const LONG expected[6] = {9, 19, 29, 10, 20, 30};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(data[k], expected[k]) << k;
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);

  LONG idx[2] = {2, 0};
  LONG got = 0;
  EXPECT_EQ(SafeArrayGetElement(psa, idx, &got), S_OK);
  EXPECT_EQ(got, 20);
  void* p = nullptr;
  EXPECT_EQ(SafeArrayPtrOfIndex(psa, idx, &p), S_OK);
  EXPECT_EQ(p, data + 4);

  for (auto bad : {std::pair<LONG, LONG>{0, 0}, {4, 0}, {1, -2}, {1, 1}}) {
    LONG b2[2] = {bad.first, bad.second};
    EXPECT_EQ(SafeArrayGetElement(psa, b2, &got), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayPutElement(psa, b2, &got), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayPtrOfIndex(psa, b2, &p), DISP_E_BADINDEX);
  }
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, RefusesBadTypesDimensionsAndOverflowingSizes) {
  SAFEARRAYBOUND b[3] = {{2, 0}, {2, 0}, {2, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, b), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 3, b), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, b), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_CY, 1, b), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
  // Element size times counts beyond size_t, and an upper bound beyond a LONG.
  SAFEARRAYBOUND huge[2] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 2, huge), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, INT32_MAX, 2), nullptr);
  SAFEARRAY* last = SafeArrayCreateVector(VT_I4, INT32_MAX, 1);  // upper bound exactly INT32_MAX
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(SafeArrayDestroy(last), S_OK);

  SAFEARRAY* empty = SafeArrayCreateVector(VT_R8, 0, 0);
  ASSERT_NE(empty, nullptr);
  LONG lo, hi;
  EXPECT_EQ(SafeArrayGetLBound(empty, 1, &lo), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &hi), S_OK);
  EXPECT_EQ(hi, lo - 1);
  LONG i0 = 0;
  double d;
  EXPECT_EQ(SafeArrayGetElement(empty, &i0, &d), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, LockedArrayIsNotDestroyedOrRedimensioned) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
  ASSERT_NE(psa, nullptr);
  void* data;
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  SAFEARRAYBOUND nb{4, 0};
  EXPECT_EQ(SafeArrayRedim(psa, &nb), DISP_E_ARRAYISLOCKED);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = psa;
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_BSTR);  // still owns the array
  EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
}

// Element copies: BSTRs, VARIANTs and interfaces are copied in and out and
// released with the array (ASan reports any leak or double free).
TEST(SafeArray, ResourceElementsAreCopiedAndFreed) {
  SAFEARRAY* names = SafeArrayCreateVector(VT_BSTR, 0, 3);
  ASSERT_NE(names, nullptr);
  BSTR src = SysAllocStringByteLen("\x01\0\x02", 3);
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(names, &i, src), S_OK);  // pv is the BSTR itself
  ASSERT_EQ(SafeArrayPutElement(names, &i, src), S_OK);  // replaces (frees) the first copy
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(names, &i, &out), S_OK);
  EXPECT_NE(out, src);
  EXPECT_EQ(SysStringByteLen(out), 3u);
  EXPECT_EQ(std::memcmp(out, src, 3), 0);
  SysFreeString(out);
  SysFreeString(src);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(names, &copy), S_OK);
  BSTR c = nullptr;
  ASSERT_EQ(SafeArrayGetElement(copy, &i, &c), S_OK);
  EXPECT_EQ(SysStringByteLen(c), 3u);
  SysFreeString(c);
  EXPECT_EQ(SafeArrayDestroy(names), S_OK);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);

  Counted obj;
  SAFEARRAY* units = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
  ASSERT_EQ(SafeArrayPutElement(units, &i, static_cast<IUnknown*>(&obj)), S_OK);
  EXPECT_EQ(obj.refs, 2u);
  IUnknown* got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(units, &i, &got), S_OK);
  EXPECT_EQ(got, &obj);
  EXPECT_EQ(obj.refs, 3u);
  got->Release();
  SAFEARRAY* ucopy = nullptr;
  ASSERT_EQ(SafeArrayCopy(units, &ucopy), S_OK);
  EXPECT_EQ(obj.refs, 3u);
  EXPECT_EQ(SafeArrayDestroy(units), S_OK);
  EXPECT_EQ(SafeArrayDestroy(ucopy), S_OK);
  EXPECT_EQ(obj.refs, 1u);

  SAFEARRAY* vars = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"value");
  ASSERT_EQ(SafeArrayPutElement(vars, &i, &v), S_OK);
  VariantClear(&v);
  VARIANT back;
  ASSERT_EQ(SafeArrayGetElement(vars, &i, &back), S_OK);
  EXPECT_EQ(back.vt, VT_BSTR);
  EXPECT_EQ(text_of(back.bstrVal), u"value");
  VariantClear(&back);
  EXPECT_EQ(SafeArrayDestroy(vars), S_OK);
}

TEST(SafeArray, RedimChangesTheRightmostDimensionAndKeepsElements) {
  SAFEARRAYBOUND b[2] = {{2, 0}, {2, 0}};  // a(0 To 1, 0 To 1)
  SAFEARRAY* psa = SafeArrayCreate(VT_BSTR, 2, b);
  ASSERT_NE(psa, nullptr);
  for (LONG i = 0; i < 2; ++i)
    for (LONG j = 0; j < 2; ++j) {
      LONG idx[2] = {i, j};
      std::u16string t = {static_cast<char16_t>(u'a' + i), static_cast<char16_t>(u'0' + j)};
      BSTR s = SysAllocString(t.c_str());
      ASSERT_EQ(SafeArrayPutElement(psa, idx, s), S_OK);
      SysFreeString(s);
    }
  SAFEARRAYBOUND grow{3, 0};
  ASSERT_EQ(SafeArrayRedim(psa, &grow), S_OK);
  LONG hi;
  EXPECT_EQ(SafeArrayGetUBound(psa, 2, &hi), S_OK);
  EXPECT_EQ(hi, 2);
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &hi), S_OK);
  EXPECT_EQ(hi, 1);
  for (LONG i = 0; i < 2; ++i)
    for (LONG j = 0; j < 3; ++j) {
      LONG idx[2] = {i, j};
      BSTR s = nullptr;
      ASSERT_EQ(SafeArrayGetElement(psa, idx, &s), S_OK);
      if (j < 2) {
        EXPECT_EQ(text_of(s), (std::u16string{static_cast<char16_t>(u'a' + i), static_cast<char16_t>(u'0' + j)}));
      } else {
        EXPECT_EQ(s, nullptr);
      }
      SysFreeString(s);
    }
  SAFEARRAYBOUND shrink{1, 5};  // drops column 1 (its BSTRs are freed), moves the bound
  ASSERT_EQ(SafeArrayRedim(psa, &shrink), S_OK);
  LONG idx[2] = {1, 5};
  BSTR s = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, idx, &s), S_OK);
  EXPECT_EQ(text_of(s), u"b0");
  SysFreeString(s);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

}  // namespace
