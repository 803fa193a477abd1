// The item attribute record as it crosses an interface: a BSTR whose bytes
// are the record, read by its byte length (never by its terminator).
//
// The input is the BSTR's bytes. A record of fewer bytes than its size is
// refused; a longer one is read to its size; the fields read build the same
// fields again.
#include "formats/item_attributes.h"
#include "support/cbstr.h"
#include "tests/fuzz/fuzz.h"

namespace item_attr = zq::item_attr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CBstr bstr = CBstr::FromBytes(data, size);
  item_attr::View view;
  const HRESULT hr = item_attr::from_bstr(bstr, &view);
  ZQFUZZ_CHECK((hr == S_OK) == (size >= item_attr::kSize));
  ZQFUZZ_CHECK(view.valid() == (hr == S_OK));
  item_attr::ItemAttributes a;
  ZQFUZZ_CHECK(item_attr::from_bstr(bstr, &a) == hr);
  if (hr != S_OK) return 0;

  for (const std::u16string* t : {&a.item_name, &a.converted_name, &a.alias, &a.access_path, &a.trend_group_name})
    ZQFUZZ_CHECK(t->size() <= item_attr::kNameChars);
  ZQFUZZ_CHECK(a.expression.size() <= item_attr::kExpressionChars);
  ZQFUZZ_CHECK(a.reserved_text.size() <= item_attr::kExpressionChars);

  // Built again and carried in a new BSTR, the record reads the same.
  CBstr again;
  again.Attach(item_attr::to_bstr(a));
  ZQFUZZ_CHECK(SysStringByteLen(again) == item_attr::kSize);
  item_attr::ItemAttributes b;
  ZQFUZZ_CHECK(item_attr::from_bstr(again, &b) == S_OK);
  ZQFUZZ_CHECK(a == b);
  return 0;
}
