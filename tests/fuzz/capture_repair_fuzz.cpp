// The repair of a capture left before its end, as the control system's start
// meets it: a stream file in the data folder and a container whose entry,
// made from the file's first bytes as a capture's start makes it, lists it
// as interrupted. The repair either leaves the file as it was, or leaves a
// header that counts only records in the file and an entry that repeats it;
// a second repair finds nothing to do and changes nothing.
//
// The input is the stream file.
#include <algorithm>
#include <bit>
#include <vector>

#include "formats/tbc_format.h"
#include "formats/tbs_format.h"
#include "streaming/stream_repair.h"
#include "tests/fuzz/fuzz.h"

namespace {

namespace tbs = zq::tbs;

const std::u16string kFolder = u"C:\\Fz";
const std::u16string kStream = u"C:\\Fz\\Fz%Stream%100%240101000000.TBS";
const std::u16string kContainer = u"C:\\Fz\\Box.TBC";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::write_file(kStream, {data, size});
  std::vector<uint8_t> header(tbs::kTbsHeaderSize, 0);
  std::copy_n(data, std::min(size, header.size()), header.begin());
  std::vector<uint8_t> box(tbs::kTbcHeadSize + tbs::kTbcEntrySize, 0);
  tbs::init_tbc_head(box.data());
  const tbs::TbcEntryRef entry(box.data() + tbs::kTbcHeadSize);
  tbs::fill_tbc_entry(entry, tbs::TbsHeaderView(header.data()), kStream, u"", u"");
  entry.set_control_system(u"Fz");
  zqfuzz::write_file(kContainer, box);

  const auto repaired = zq::stream::repair_interrupted_captures(kFolder, u"Fz");
  ZQFUZZ_CHECK(repaired.size() <= 1);
  const std::vector<uint8_t> file = zqfuzz::read_file(kStream);
  const std::vector<uint8_t> container = zqfuzz::read_file(kContainer);
  if (repaired.empty()) {
    ZQFUZZ_CHECK(file == std::vector<uint8_t>(data, data + size));
    ZQFUZZ_CHECK(container == box);
  } else {
    ZQFUZZ_CHECK(!repaired[0].dropped && file.size() >= tbs::kTbsHeaderSize && file.size() <= size);
    const tbs::TbsHeaderView h(file.data());
    const uint64_t ro = h.record_offset(), rs = h.record_size(), n = h.filled();
    ZQFUZZ_CHECK(repaired[0].records == n);
    ZQFUZZ_CHECK(h.ring_mode() ? n <= h.capacity() : n == h.capacity());
    // Every counted record lies in the file.
    for (uint64_t k = 0; k < n; ++k) {
      const uint64_t slot = h.ring_mode() ? (uint64_t(h.oldest()) + k) % h.capacity() : k;
      ZQFUZZ_CHECK(ro + (slot + 1) * rs <= file.size());
    }
    const tbs::TbcEntryView e(container.data() + tbs::kTbcHeadSize);
    ZQFUZZ_CHECK(container.size() == box.size() && !tbs::tbc_entry_interrupted(e));
    ZQFUZZ_CHECK(e.filled() == n && std::bit_cast<uint64_t>(e.end_time()) == std::bit_cast<uint64_t>(h.capture_end()) &&
                 std::bit_cast<uint64_t>(e.start_time()) == std::bit_cast<uint64_t>(h.capture_start()));
    ZQFUZZ_CHECK(zq::stream::repair_interrupted_captures(kFolder, u"Fz").empty());
    ZQFUZZ_CHECK(zqfuzz::read_file(kStream) == file && zqfuzz::read_file(kContainer) == container);
  }
  zqfuzz::remove_file(kContainer);
  zqfuzz::remove_file(kStream);
  return 0;
}
