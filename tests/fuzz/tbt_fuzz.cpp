// The ring file (.TBT) as the system meets one on disk: the control system's
// start finds it in the data folder (checked, set aside or reused), and a
// reader maps the file and reads it through the ring module while a writer
// adds records and rewrites slot texts.
//
// The input is the file. Its spin-lock word is cleared first: a set word
// makes every reader wait for the writer it stands for (a fault of its own,
// mended in the ring module's waits), and would only stall this run.
#include <cstring>
#include <filesystem>
#include <vector>

#include "control/ratetable.h"
#include "control/ringfiles.h"
#include "formats/bytes.h"
#include "formats/tbt_format.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/files/paths.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"
#include "tests/fuzz/fuzz.h"

namespace {

namespace tbt = zq::tbt;
using zq::control::RingFiles;
using zq::control::UpdateRateTable;

const std::u16string kFolder = u"C:\\ZqTrendData";
const std::u16string kName = u"Fz";
constexpr int32_t kRateUs = 1000000;
constexpr int32_t kMaxWalk = 256;  // records and slots looked at each way

// Reads the ring through a read-only attach, as streaming and the history
// server do, and checks that whatever it answers lies inside the geometry.
void read_ring(const tbt::RingView& r) {
  const int32_t records = r.records(), slots = r.slots();
  ZQFUZZ_CHECK(records > 0 && slots > 0);
  ZQFUZZ_CHECK(r.record0_offset() + uint64_t(records) * r.record_size() <= r.size());
  const tbt::Counters c = r.counters();
  ZQFUZZ_CHECK(tbt::counters_fit(c, records));
  const int32_t newest = r.newest_index();
  ZQFUZZ_CHECK(newest >= -1 && newest < records);
  ZQFUZZ_CHECK(r.next_write_index() >= 0 && r.next_write_index() < records);
  // What a live reader takes: the newest counted records, the newest kept.
  const tbt::Counters readable = r.readable_counters();
  ZQFUZZ_CHECK(tbt::counters_fit(readable, records) && readable.filled <= c.filled);
  ZQFUZZ_CHECK(c.filled == 0 || readable.filled >= 1);
  ZQFUZZ_CHECK(tbt::newest_index(readable, records) == newest);
  ZQFUZZ_CHECK(tbt::next_write_index(readable, records) == r.next_write_index());
  for (int32_t k = 0; k < std::min(c.filled, kMaxWalk); ++k) {
    const int32_t i = r.index_at_age(k);
    ZQFUZZ_CHECK(i >= 0 && i < records);
    int32_t countdown = 0;
    double t = 0;
    ZQFUZZ_CHECK(r.countdown(i, &countdown) && r.record_time(i, &t));
    ZQFUZZ_CHECK(r.record_bytes(i).size() == r.record_size());
    for (int32_t s = 0; s < std::min(slots, 8); ++s) {
      tbt::Entry e;
      ZQFUZZ_CHECK(r.entry(i, s, &e));
    }
  }
  tbt::Entry e;
  ZQFUZZ_CHECK(!r.entry(records, 0, &e) && !r.entry(0, slots, &e) && !r.entry(-1, 0, &e));
  // A copy in ring order into a buffer of at most kMaxWalk records.
  const int32_t want = std::min(c.filled, kMaxWalk);
  std::vector<uint8_t> copy(size_t(want) * r.record_size());
  ZQFUZZ_CHECK(r.copy_in_order(0, want, copy) == want);
  for (int32_t s = 0; s < std::min(slots, kMaxWalk); ++s) {
    ZQFUZZ_CHECK(r.name_slot(s).size() <= tbt::kSlotTextUnits);
    ZQFUZZ_CHECK(r.alias_slot(s).size() <= tbt::kSlotTextUnits);
    (void)r.slot_in_use(s);
  }
  ZQFUZZ_CHECK(r.name().size() <= tbt::kNameFieldBytes / 2);
}

// Adds a record and rewrites slot texts as a trend group does, under the
// header's lock; clearing the texts never touches the record area.
void write_ring(const tbt::Ring& r) {
  tbt::SpinGuard guard(r);
  const int32_t at = r.next_write_index();
  ZQFUZZ_CHECK(r.begin_record(at, 1.0e12));
  for (int32_t s = 0; s < std::min(r.slots(), 8); ++s)
    ZQFUZZ_CHECK(r.store_entry(at, s, tbt::Entry::of_int(1, tbt::kStatusGood, s)));
  r.commit_records(1);
  ZQFUZZ_CHECK(tbt::counters_fit(r.counters(), r.records()));
  ZQFUZZ_CHECK(r.newest_index() == at);
  ZQFUZZ_CHECK(r.set_name_slot(0, u"Item") == tbt::index_usable(r.slots(), 0));
  ZQFUZZ_CHECK(!r.set_alias_slot(r.slots() - 1, u"Alias"));
  const uint8_t* records = r.base() + r.record0_offset();
  const std::vector<uint8_t> before(records, records + size_t(r.records()) * r.record_size());
  r.clear_slot_texts();
  ZQFUZZ_CHECK(std::memcmp(before.data(), records, before.size()) == 0);
}

// The file mapped as a reader maps it (without a name), attached when its
// header is valid: the header checked on the file and the attach of the view
// agree.
void map_and_read(const std::u16string& path, tbt::Fault on_file) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ZQFUZZ_CHECK(file != INVALID_HANDLE_VALUE);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (mapping) {
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ZQFUZZ_CHECK(view != nullptr);
    tbt::Ring ring;
    const tbt::Fault f = tbt::Ring::attach(view, zq::mapping_size(mapping), &ring);
    ZQFUZZ_CHECK(f == on_file);
    if (f == tbt::Fault::none) {
      read_ring(ring);
      write_ring(ring);
      read_ring(ring);
    } else {
      ZQFUZZ_CHECK(!ring.attached());
    }
    UnmapViewOfFile(view);
    CloseHandle(mapping);
  }
  CloseHandle(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  zq::bytes::store(std::span<uint8_t>(image), tbt::hdr::kSpinLock, uint32_t{0});

  // A reader: the header read from the file and validated against the file's
  // size, then the mapped file.
  const std::u16string reader_path = kFolder + u"\\Reader.TBT";
  zqfuzz::write_file(reader_path, image);
  std::vector<uint8_t> header(std::min<size_t>(size, tbt::kHeaderSize));
  if (!header.empty()) std::memcpy(header.data(), image.data(), header.size());
  const tbt::Fault on_file = tbt::validate_header(header, size);
  ZQFUZZ_CHECK(tbt::fault_text(on_file) != nullptr);
  if (size > 0) map_and_read(reader_path, on_file);
  zqfuzz::remove_file(reader_path);

  // The control system's start with this file as the ring of its one rate:
  // whatever the file holds, it ends with a valid ring in place.
  const std::u16string path = zq::control::ring_file_path(kFolder, kName, kRateUs);
  zqfuzz::write_file(path, image);
  {
    UpdateRateTable table;
    int32_t index = -1;
    ZQFUZZ_CHECK(table.check_out(kRateUs, &index) == S_OK);
    RingFiles rings(table);
    ZQFUZZ_CHECK(rings.configure({kFolder, kName, 1, 0.5f}) == S_OK);
    if (rings.create_all() == S_OK) {
      uint8_t* view = nullptr;
      uint64_t view_size = 0;
      ZQFUZZ_CHECK(rings.view_of(kRateUs, &view, &view_size) == S_OK);
      tbt::RingView ring;
      ZQFUZZ_CHECK(tbt::RingView::attach(view, view_size, &ring) == tbt::Fault::none);
      read_ring(ring);
    }
    rings.close_all();
  }
  // Whatever the start left (the ring, files set aside) goes with the folder.
  std::error_code ec;
  std::filesystem::remove_all(zq::map_path(kFolder), ec);
  return 0;
}
