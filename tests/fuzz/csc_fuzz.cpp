// The configuration file (.CSC) as the control system's load reads it: the
// prefix from the first bytes of the file, the counts checked against the
// file's size before anything is allocated, then the blocks.
//
// The input is the file. A configuration read whole holds what the load
// relies on without checking again (each user group's items, every
// expression index and every streamed-item entry inside its block); one
// whose counts add up is written back by the save to the same configuration.
#include <array>
#include <cstring>
#include <vector>

#include "formats/csc_format.h"
#include "platform/files/files.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"
#include "tests/fuzz/fuzz.h"

namespace {

namespace csc = zq::control::csc;

const std::u16string kPath = u"C:\\ZqTrendData\\Fz.CSC";

// The load's reading of the file (kept step for step).
HRESULT read_checked(csc::Configuration* out) {
  HANDLE f =
      CreateFileW(kPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ZQFUZZ_CHECK(f != INVALID_HANDLE_VALUE);
  uint64_t size = 0;
  ZQFUZZ_CHECK(zq::file_size(f, &size) == 0);
  std::array<uint8_t, csc::kPrefixSize> prefix{};
  const size_t got = size < prefix.size() ? size_t(size) : prefix.size();
  ZQFUZZ_CHECK(zq::read_at(f, 0, prefix.data(), got) == 0);
  csc::Header header;
  HRESULT hr = csc::decode_prefix(std::span<const uint8_t>(prefix.data(), got), &header);
  if (hr == S_OK) {
    const uint64_t body = csc::body_size(header);
    if (size - got < body) {
      hr = csc::kErrShortFile;
    } else {
      std::vector<uint8_t> bytes(static_cast<size_t>(body));
      ZQFUZZ_CHECK(zq::read_at(f, got, bytes.data(), bytes.size()) == 0);
      hr = csc::decode_body(header, bytes, out);
    }
  }
  CloseHandle(f);
  return hr;
}

bool same(const csc::Configuration& a, const csc::Configuration& b) {
  return a.name == b.name && a.drive_type == b.drive_type && a.keep_minutes == b.keep_minutes &&
         std::memcmp(&a.persistence_mark, &b.persistence_mark, sizeof(float)) == 0 && a.user_groups == b.user_groups &&
         a.items == b.items && a.expressions == b.expressions && a.streams == b.streams &&
         a.stream_items == b.stream_items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::write_file(kPath, {data, size});
  csc::Configuration c;
  const HRESULT hr = read_checked(&c);
  ZQFUZZ_CHECK(hr == S_OK || hr == csc::kErrShortFile || hr == csc::kErrWrongFile || hr == E_OUTOFMEMORY);
  if (hr == S_OK) {
    ZQFUZZ_CHECK(c.name.size() <= csc::kMaxNameChars);
    uint64_t listed_items = 0;
    for (const csc::UserGroupRecord& g : c.user_groups) {
      ZQFUZZ_CHECK(g.item_count >= 0 && g.name.size() <= csc::kMaxNameChars);
      listed_items += uint64_t(g.item_count);
    }
    ZQFUZZ_CHECK(listed_items <= c.items.size());
    for (const csc::ItemRecord& i : c.items) {
      ZQFUZZ_CHECK(i.expression_index >= -1 &&
                   (i.expression_index < 0 || size_t(i.expression_index) < c.expressions.size()));
      ZQFUZZ_CHECK(i.name.size() <= csc::kMaxItemTextChars && i.access_path.size() <= csc::kMaxItemTextChars);
    }
    for (const std::u16string& e : c.expressions) ZQFUZZ_CHECK(e.size() <= csc::kMaxExpressionChars);
    uint64_t listed_entries = 0;
    for (const csc::StreamRecord& s : c.streams) {
      ZQFUZZ_CHECK(csc::stream_item_count(s) >= 0);
      listed_entries += uint64_t(csc::stream_item_count(s));
    }
    ZQFUZZ_CHECK(listed_entries <= c.stream_items.size());
    for (int32_t e : c.stream_items) ZQFUZZ_CHECK(e >= -1 && (e < 0 || uint64_t(e) < listed_items));

    if (listed_items == c.items.size() && listed_entries == c.stream_items.size()) {
      std::vector<uint8_t> written;
      ZQFUZZ_CHECK(csc::encode(c, &written) == S_OK);
      zqfuzz::write_file(kPath, written);
      csc::Configuration again;
      ZQFUZZ_CHECK(read_checked(&again) == S_OK);
      ZQFUZZ_CHECK(same(c, again) && again.event_streams == 0);
    }
  }
  zqfuzz::remove_file(kPath);
  return 0;
}
