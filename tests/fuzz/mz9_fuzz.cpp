// The file-based group's parsers: item names as data-table addresses, the
// packing of a driver's items into typed reads, and the PCCC replies of
// typed reads and directory reads as they come from a controller.
//
// The input: a count byte (1 to 4 names), the names (each up to a newline),
// a u16 TNS, then the reply's bytes.
#include <algorithm>
#include <string>
#include <vector>

#include "acquisition/mz9/mz9_pccc.h"
#include "tests/fuzz/fuzz.h"

namespace mz9 = zq::mz9;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const int count = in.u8() % 4 + 1;
  std::vector<mz9::Address> addresses;
  std::vector<std::u16string> names;
  for (int i = 0; i < count; ++i) {
    const std::span<const uint8_t> text = in.until('\n');
    const std::u16string name(text.begin(), text.end());
    mz9::Address a;
    const bool parsed = mz9::ParseAddress(name, &a);
    mz9::Address u;
    const bool usable = mz9::ParseUsableAddress(name, &u);
    ZQFUZZ_CHECK(!usable || parsed);
    if (!usable) continue;
    ZQFUZZ_CHECK(u.file_type >= 0 && u.file_type < kMZ9FileTypeCount);
    ZQFUZZ_CHECK(u.bit == -1 || u.bit == mz9::kNoBit || (u.bit >= 0 && u.bit < mz9::kBitLimit));
    ZQFUZZ_CHECK(u.element >= 0);
    addresses.push_back(u);
    names.push_back(name);
  }
  // A driver's items sorted as the group keeps them.
  std::vector<size_t> order(addresses.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return mz9::SortsBefore(addresses[x], addresses[y]); });
  std::vector<mz9::Address> sorted;
  std::vector<std::u16string> sorted_names;
  for (size_t i : order) {
    sorted.push_back(addresses[i]);
    sorted_names.push_back(names[i]);
  }

  const uint16_t tns = in.u16();
  const std::span<const uint8_t> reply = in.rest();
  std::vector<mz9::TypedRead> reads;
  if (mz9::PackDriver(sorted, sorted_names, &reads)) {
    size_t next = 0;
    for (const mz9::TypedRead& r : reads) {
      ZQFUZZ_CHECK(r.first == next && r.last >= r.first && r.last < sorted.size());
      ZQFUZZ_CHECK(r.count >= 1);
      next = r.last + 1;
      const std::vector<uint8_t> request = mz9::BuildTypedRead(r, tns);
      ZQFUZZ_CHECK(request.size() > r.address.size());
      std::vector<uint32_t> values(sorted.size(), 0xA5A5A5A5u);
      std::vector<uint8_t> missing(sorted.size(), 7);
      const HRESULT hr = mz9::ParseTypedRead(reply, tns, r, sorted, std::span(values).subspan(r.first),
                                             std::span(missing).subspan(r.first));
      for (size_t k = r.first; k <= r.last; ++k) {
        ZQFUZZ_CHECK(missing[k] == 0 || missing[k] == 1);
        // A value is only ever written for an item that has one.
        if (missing[k]) ZQFUZZ_CHECK(values[k] == 0xA5A5A5A5u);
        if (hr != S_OK) ZQFUZZ_CHECK(missing[k] == 1);
      }
    }
    ZQFUZZ_CHECK(next == sorted.size());
  }

  size_t at = 0;
  if (mz9::CheckPCCCReply(reply, tns, &at) == S_OK) {
    ZQFUZZ_CHECK(at <= reply.size());
    const std::span<const uint8_t> rest = reply.subspan(at);
    int requests = 0;
    if (mz9::ParseDirectorySummary(rest, &requests)) ZQFUZZ_CHECK(requests >= 1 && requests <= 65536);
    std::u16string text;
    for (int index = 1; index <= 40; ++index) {
      const size_t before = text.size();
      if (!mz9::AppendDirectoryEntry(index, rest, &text)) ZQFUZZ_CHECK(text.size() == before);
    }
  }
  return 0;
}
