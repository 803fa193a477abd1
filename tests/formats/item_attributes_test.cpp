// The item attribute record: bytes at their offsets, the BSTR carriage and
// its length rules.
#include "formats/item_attributes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ia = zq::item_attr;

namespace {

// Reads four bytes at a byte offset in host byte order; memcpy avoids casting the record's bytes
// to an int pointer.
int32_t i32_at(const ia::Record& r, size_t off) {
  int32_t v;
  std::memcpy(&v, r.data() + off, 4);
  return v;
}
char16_t unit_at(const ia::Record& r, size_t off) {
  char16_t c;
  std::memcpy(&c, r.data() + off, 2);
  return c;
}

// Every field is set away from its new-item default, so a round trip that drops, swaps or resets a
// field shows. The item name is 22 units, its 'V' at unit 21.
ia::ItemAttributes sample() {
  ia::ItemAttributes a;
  a.item_name = u"Line1:Tank[3].Level/PV";
  a.converted_name = u"N7:12";
  a.alias = u"Level";
  a.access_path = u"PLC_A";
  a.active = 1;
  a.data_type = 2;
  a.data_size = 4;
  a.data_value = -7;
  a.data_mask = 0xF00F0001u;
  a.expression = u"x * 2";
  a.tbt_index = 17;
  a.trend_group_type = 3;
  a.trend_group_name = u"HX00001";
  a.module_type = 3;
  return a;
}

}  // namespace

TEST(ItemAttributes, FieldsLieAtTheirOffsets) {
  // 4596 bytes travel as 2298 BSTR units. Texts start at 0, 512, 1024 and 1536, integers at 2048
  // to 2064, the expression at 2068, tbt index 4072, trend group type 4076, its name 4080, and the
  // module type in the last four bytes.
  static_assert(ia::kSize == 4596 && ia::kBstrUnits == 2298);
  const ia::Record r = ia::build(sample());
  ASSERT_EQ(r.size(), 4596u);
  EXPECT_EQ(unit_at(r, 0), u'L');
  EXPECT_EQ(unit_at(r, 2 * 21), u'V');
  // Byte 44 is unit 22, the terminator after the 22-unit name.
  EXPECT_EQ(unit_at(r, 2 * 22), 0);
  EXPECT_EQ(unit_at(r, 512), u'N');
  EXPECT_EQ(unit_at(r, 1024), u'L');
  EXPECT_EQ(unit_at(r, 1536), u'P');
  EXPECT_EQ(i32_at(r, 2048), 1);
  EXPECT_EQ(i32_at(r, 2052), 2);
  EXPECT_EQ(i32_at(r, 2056), 4);
  EXPECT_EQ(i32_at(r, 2060), -7);
  EXPECT_EQ(uint32_t(i32_at(r, 2064)), 0xF00F0001u);
  EXPECT_EQ(r[2064], 0x01);  // little-endian
  EXPECT_EQ(unit_at(r, 2068), u'x');
  EXPECT_EQ(unit_at(r, 3070), 0);
  EXPECT_EQ(i32_at(r, 4072), 17);
  EXPECT_EQ(i32_at(r, 4076), 3);
  EXPECT_EQ(unit_at(r, 4080), u'H');
  EXPECT_EQ(i32_at(r, 4592), 3);

  // View rebuilds every field from the bytes; equality with sample() shows none is lost.
  EXPECT_EQ(ia::View(r).fields(), sample());
}

TEST(ItemAttributes, NewItemDefaultsAndTextBounds) {
  ia::ItemAttributes a;
  a.item_name.assign(300, u'n');   // cut at 255
  a.expression.assign(600, u'e');  // cut at 500
  a.trend_group_name.assign(255, u'g');
  const ia::Record r = ia::build(a);
  EXPECT_EQ(unit_at(r, 2 * 254), u'n');
  EXPECT_EQ(unit_at(r, 2 * 255), 0);  // the terminator stays in the field
  EXPECT_EQ(unit_at(r, 2068 + 2 * 499), u'e');
  EXPECT_EQ(unit_at(r, 2068 + 2 * 500), 0);
  const ia::View v(r);
  EXPECT_EQ(v.item_name(), std::u16string(255, u'n'));
  EXPECT_EQ(v.expression(), std::u16string(500, u'e'));
  EXPECT_EQ(v.trend_group_name(), std::u16string(255, u'g'));
  // Untouched new-item fields read -1 for tbt index and trend group type, 1 for data type, 4 for
  // data size and 0 for module type.
  EXPECT_EQ(v.tbt_index(), -1);
  EXPECT_EQ(v.trend_group_type(), -1);
  EXPECT_EQ(v.data_type(), 1);
  EXPECT_EQ(v.data_size(), 4);
  EXPECT_EQ(v.module_type(), 0);

  // A foreign record whose text fills its whole field is read to the bound,
  // never into the next field.
  ia::Record full = r;
  // The converted name's 512 bytes hold no zero unit, yet reading stops after 255 units instead of
  // running into the alias at 1024.
  std::memset(full.data() + 512, 0x41, 512);
  EXPECT_EQ(ia::View(full).converted_name().size(), 255u);
}

TEST(ItemAttributes, BstrCarriageRefusesShortRecordsAndReadsLongOnesToTheirSize) {
  BSTR b = ia::to_bstr(sample());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringByteLen(b), 4596u);
  EXPECT_EQ(SysStringLen(b), 2298u);
  ia::ItemAttributes got;
  EXPECT_EQ(ia::from_bstr(b, &got), S_OK);
  EXPECT_EQ(got, sample());

  // Longer: read to the record's size, the tail ignored.
  std::vector<char> longer(4596 + 10, 'z');
  std::memcpy(longer.data(), b, 4596);
  BSTR lb = SysAllocStringByteLen(longer.data(), UINT(longer.size()));
  ia::View v;
  EXPECT_EQ(ia::from_bstr(lb, &v), S_OK);
  // The view keeps only the record's 4596 bytes, dropping the 'z' tail.
  EXPECT_EQ(v.bytes().size(), 4596u);
  EXPECT_EQ(v.module_type(), 3);

  // Shorter (also odd byte counts) and null: refused, nothing read.
  for (UINT n : {0u, 1u, 2048u, 4595u}) {
    BSTR sb = SysAllocStringByteLen(reinterpret_cast<const char*>(b), n);
    ia::ItemAttributes untouched = sample();
    EXPECT_EQ(ia::from_bstr(sb, &untouched), E_INVALIDARG) << n;
    EXPECT_EQ(untouched, sample());
    EXPECT_EQ(ia::from_bstr(sb, &v), E_INVALIDARG) << n;
    // The view, valid from the longer BSTR, becomes invalid after the refusal.
    EXPECT_FALSE(v.valid());
    SysFreeString(sb);
  }
  EXPECT_EQ(ia::from_bstr(nullptr, &got), E_INVALIDARG);
  SysFreeString(lb);
  SysFreeString(b);
}

TEST(ItemAttributes, AViewOfTooFewBytesReadsNothing) {
  const uint8_t small[6] = {1, 2, 3, 4, 5, 6};
  const ia::View short_view{std::span<const uint8_t>(small)};
  // tbt_index gives 0 here, not the -1 of a built new item.
  EXPECT_FALSE(short_view.valid());
  EXPECT_EQ(short_view.item_name(), u"");
  EXPECT_EQ(short_view.tbt_index(), 0);
  EXPECT_EQ(short_view.data_mask(), 0u);
}
