// The drive tools' lists as they cross between the drive trend group and
// the drive tools' data server: the item list in a byte BSTR (read by the
// trend group's list class and by the data server's decoder), and a value
// list handed to the trend group's callback.
//
// The input is the BSTR's bytes, and the same bytes as a value list. An item
// list that reads is written back to the bytes it was read from.
#include <vector>

#include "acquisition/hxms/hxms_itemlist.h"
#include "formats/drive_lists.h"
#include "support/cbstr.h"
#include "tests/fuzz/fuzz.h"

namespace drives = zq::drives;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  std::vector<drives::ItemListEntry> entries;
  const bool decoded = drives::decode_item_list(in, &entries);
  const CBstr blob = CBstr::FromBytes(data, size);
  const std::unique_ptr<CHXMSItemList> list = CHXMSItemList::FromBstr(blob);
  ZQFUZZ_CHECK(decoded == (list != nullptr));
  if (decoded) {
    ZQFUZZ_CHECK(size_t(list->Count()) == entries.size());
    const std::vector<uint8_t> again = drives::encode_item_list(entries);
    ZQFUZZ_CHECK(again.size() <= size && std::equal(again.begin(), again.end(), data));
    ZQFUZZ_CHECK(list->Bytes() == again);
    size_t at = drives::kListHeaderSize;
    for (int i = 0; i < list->Count(); ++i) {
      const CHXMSItemEntry* e = list->Entry(i);
      ZQFUZZ_CHECK(e != nullptr && e->Count() >= 0);
      ZQFUZZ_CHECK(e->GetValue(e->Count()) == -1 && e->GetValue(-1) == -1);
      size_t used = 0;
      ZQFUZZ_CHECK(CHXMSItemEntry::FromBytes(in.subspan(at), &used) != nullptr && used == e->SerializedSize());
      at += used;
    }
  }

  // The bytes as a value list of as many whole entries as they hold.
  const size_t count = size / drives::ValueEntryView::kSize;
  for (size_t k = 0; k < count; ++k) {
    const auto v = drives::value_at(data, count, k);
    ZQFUZZ_CHECK(v.has_value());
    (void)v->has_value();
    (void)v->value();
    (void)v->parameter();
    (void)v->time_ms();
  }
  ZQFUZZ_CHECK(!drives::value_at(data, count, count).has_value());
  return 0;
}
