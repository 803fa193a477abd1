// The error log: the writer (linking, recycling past 2000 records,
// once-flags, disk check), the reader and acknowledging through the file's
// links, files that lie, reads that come back short, and the lock shared
// between the writer and readers (threads, a second handle, a second
// process). The byte image itself is tested in tests/formats/elg_format_test.cpp.
#include "control/elg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/files/positioned.h"
#include "platform/sync/clock.h"
#include "platform/sync/handles.h"
#include "support/zqerrors.h"
#include "tests/control/elg_test_text.h"
#include "tests/testlib/zqtest.h"

namespace elg = zq::elg;
namespace fs = std::filesystem;

namespace {

const std::u16string kFolder = u"C:\\ZqTrendData";
const std::u16string kName = u"Plant";

std::string linux_log_path() { return zq::map_path(elg::log_path(kFolder, kName)); }

std::vector<uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
void write_file(const std::string& p, const std::vector<uint8_t>& b) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// What `fn` writes to stderr (fd 2): the event log's lines in the foreground.
std::string stderr_of(const std::function<void()>& fn) {
  const std::string path = zqtest::temp_dir() + "/stderr.txt";
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
  const int saved = dup(2);
  dup2(fd, 2);
  fn();
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

elg::Header header_of(const std::vector<uint8_t>& file) {
  elg::Header h;
  EXPECT_TRUE(elg::decode_header(file, &h));
  return h;
}
elg::Record record_at(const std::vector<uint8_t>& file, uint32_t slot) {
  elg::Record r;
  EXPECT_LE(elg::slot_offset(slot) + elg::kRecordSize, file.size());
  if (elg::slot_offset(slot) + elg::kRecordSize <= file.size()) {
    EXPECT_TRUE(elg::decode_record(std::span(file).subspan(elg::slot_offset(slot), elg::kRecordSize), &r));
  }
  return r;
}

// Walks the chain from both ends and checks that it is one consistent list:
// the same slots both ways, own slots right, the count, the bitmap. Returns
// the slots oldest first.
std::vector<uint16_t> check_chain(const std::vector<uint8_t>& file) {
  const elg::Header h = header_of(file);
  EXPECT_EQ(elg::validate_header(file, file.size()), elg::Fault::none);
  std::vector<uint16_t> forward, backward;
  for (uint16_t s = h.oldest, prev = elg::kNone; s != elg::kNone && forward.size() <= elg::kMaxRecords;) {
    const elg::Record r = record_at(file, s);
    EXPECT_EQ(r.self, s);
    EXPECT_EQ(r.older, prev) << "slot " << s;
    forward.push_back(s);
    prev = s;
    s = r.newer;
  }
  for (uint16_t s = h.newest; s != elg::kNone && backward.size() <= elg::kMaxRecords;) {
    backward.insert(backward.begin(), s);
    s = record_at(file, s).older;
  }
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(forward.size(), h.count);
  if (!forward.empty()) {
    EXPECT_EQ(forward.front(), h.oldest);
    EXPECT_EQ(forward.back(), h.newest);
  }
  size_t bits = 0;
  for (uint32_t s = 0; s < elg::kMaxRecords; ++s) bits += h.in_use(s);
  EXPECT_EQ(bits, forward.size());
  for (uint16_t s : forward) EXPECT_TRUE(h.in_use(s)) << s;
  return forward;
}

class ElgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with no log: the files of a test before, in the same
    // process, are gone.
    std::error_code ec;
    fs::remove_all(zq::map_path(kFolder), ec);
    setenv("ZQ_FAKE_FREE_MB", "100000", 1);
    zq::clock_set_manual();
    ASSERT_EQ(w.set_folder(kFolder), S_OK);
    ASSERT_EQ(w.set_name(kName), S_OK);
  }
  void TearDown() override {
    zq::set_io_hook(nullptr);
    w.close();
    zq::clock_use_real();
  }
  // Record k: code k, seconds k (so the time tells the order).
  void append_n(int from, int n) {
    for (int k = from; k < from + n; ++k) ASSERT_EQ(w.append(1, k, 330, u"P", elg_test_text(k), k, 0), 0) << k;
  }
  HANDLE open_reader() {
    DWORD err = 0;
    HANDLE h = elg::open_log(elg::log_path(kFolder, kName), &err);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << err;
    return h;
  }
  elg::Writer w;
};

// ---------------------------------------------------------------------------
// Writer.

TEST_F(ElgTest, FirstRecordsLinkOldestToNewest) {
  ASSERT_EQ(w.append(1, int32_t(0x80004005), 330, std::u16string(300, u'a'), u"lost", -1, 0), 0);
  std::vector<uint8_t> f = read_file(linux_log_path());
  ASSERT_EQ(f.size(), elg::slot_offset(1));
  elg::Header h = header_of(f);
  EXPECT_EQ(h.magic, elg::kMagic);
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.name, kName);
  EXPECT_EQ(h.oldest, 0);
  EXPECT_EQ(h.newest, 0);
  EXPECT_EQ(h.count, 1);
  elg::Record r0 = record_at(f, 0);
  EXPECT_EQ(r0.older, elg::kNone);
  EXPECT_EQ(r0.newer, elg::kNone);
  EXPECT_EQ(r0.severity, 1);
  EXPECT_EQ(r0.code, int32_t(0x80004005));
  EXPECT_EQ(r0.string_id, 330);
  EXPECT_EQ(r0.time_ms, double(zq::kManualClockStartUnixMs));  // seconds -1: now
  EXPECT_EQ(r0.path, std::u16string(255, u'a'));
  EXPECT_EQ(r0.text, u"lost");

  ASSERT_EQ(w.append(2, 5, 328, u"", u"", 1700000000, 250), 0);
  f = read_file(linux_log_path());
  h = header_of(f);
  EXPECT_EQ(h.oldest, 0);
  EXPECT_EQ(h.newest, 1);
  EXPECT_EQ(h.count, 2);
  EXPECT_EQ(record_at(f, 0).newer, 1);
  EXPECT_EQ(record_at(f, 1).older, 0);
  EXPECT_EQ(record_at(f, 1).time_ms, 1700000000250.0);
  EXPECT_EQ(check_chain(f), (std::vector<uint16_t>{0, 1}));

  // Another folder: the next record starts a log there.
  ASSERT_EQ(w.set_folder(u"C:\\Other"), S_OK);
  ASSERT_EQ(w.append(1, 6, 330, u"", u"", 1, 0), 0);
  EXPECT_EQ(header_of(read_file(zq::map_path(elg::log_path(u"C:\\Other", kName)))).count, 1);
  EXPECT_EQ(header_of(read_file(linux_log_path())).count, 2);
}

TEST_F(ElgTest, WrapsPastTwoThousandRecyclingTheOldest) {
  append_n(0, elg::kMaxRecords);
  std::vector<uint8_t> f = read_file(linux_log_path());
  EXPECT_EQ(f.size(), elg::kMaxFileSize);
  EXPECT_EQ(header_of(f).count, elg::kMaxRecords);
  EXPECT_EQ(header_of(f).first_free(), -1);

  append_n(elg::kMaxRecords, 5);
  f = read_file(linux_log_path());
  EXPECT_EQ(f.size(), elg::kMaxFileSize);  // never a slot past 2000
  const elg::Header h = header_of(f);
  EXPECT_EQ(h.count, elg::kMaxRecords);
  EXPECT_EQ(h.oldest, 5);
  EXPECT_EQ(h.newest, 4);
  const std::vector<uint16_t> chain = check_chain(f);
  ASSERT_EQ(chain.size(), elg::kMaxRecords);
  EXPECT_EQ(record_at(f, h.oldest).older, elg::kNone);
  for (size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(record_at(f, chain[i]).time_ms, double(i + 5) * 1000.0) << i;
    if (::testing::Test::HasFailure()) break;
  }
}

TEST_F(ElgTest, OnceFlagsDiskCheckAndName) {
  // Nearly full disk: 112, nothing created.
  setenv("ZQ_FAKE_FREE_MB", "0", 1);
  EXPECT_EQ(w.append(1, 1, 330, u"", u"", -1, 0), ERROR_DISK_FULL);
  EXPECT_FALSE(fs::exists(linux_log_path()));
  setenv("ZQ_FAKE_FREE_MB", "100000", 1);

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(w.append(1, ZQ_E_DUPLICATETIMESTAMPS, 358, u"", u"", -1, 0), 0);
    EXPECT_EQ(w.append(1, ZQ_E_MISSINGSAMPLES, 355, u"", u"", -1, 0), 0);
    EXPECT_EQ(w.append(1, 7, 330, u"", u"", -1, 0), 0);
  }
  EXPECT_EQ(header_of(read_file(linux_log_path())).count, 4);
  w.reset_once_flags();
  EXPECT_EQ(w.append(1, ZQ_E_DUPLICATETIMESTAMPS, 358, u"", u"", -1, 0), 0);
  EXPECT_EQ(header_of(read_file(linux_log_path())).count, 5);

  // Disk full is logged once until cleared; other codes never.
  w.log_disk_full(5);
  w.log_disk_full(ERROR_DISK_FULL);
  w.log_disk_full(ERROR_DISK_FULL);
  std::vector<uint8_t> f = read_file(linux_log_path());
  EXPECT_EQ(header_of(f).count, 6);
  const elg::Record r = record_at(f, header_of(f).newest);
  EXPECT_EQ(r.severity, 2);
  EXPECT_EQ(r.code, ZQ_E_DISKALMOSTFULL);
  EXPECT_EQ(r.string_id, 332);
  w.clear_disk_full();
  w.log_disk_full(ERROR_DISK_FULL);
  EXPECT_EQ(header_of(read_file(linux_log_path())).count, 7);

  elg::Writer unnamed;
  EXPECT_EQ(unnamed.append(1, 1, 330, u"", u"", -1, 0), ERROR_INVALID_NAME);
  for (const std::u16string& bad : {std::u16string(), std::u16string(u"a/b"), std::u16string(u"a\\b"),
                                    std::u16string(u".."), std::u16string(81, u'n')})
    EXPECT_EQ(unnamed.set_name(bad), E_INVALIDARG);
  EXPECT_EQ(unnamed.set_name(std::u16string(80, u'n')), S_OK);
  EXPECT_EQ(unnamed.set_folder(u""), E_INVALIDARG);
}

// Below the free space the other records may use, the disk-full line still
// lands in the log; when the log cannot take it, it goes to the host's event
// log. Either way once until cleared, and never lost.
TEST_F(ElgTest, DiskFullLineIsRecordedWhenTheDiskIsNearlyFull) {
  setenv("ZQ_FOREGROUND", "1", 1);
  setenv("ZQ_FAKE_FREE_MB", "0", 1);
  const std::u16string text = u"Your Hard Drive is about full (less than 100MB remaining).";
  EXPECT_EQ(w.append(1, 1, 330, u"", u"", -1, 0), ERROR_DISK_FULL);
  EXPECT_FALSE(fs::exists(linux_log_path()));

  EXPECT_EQ(stderr_of([&] {
              w.log_disk_full(ERROR_DISK_FULL);
              w.log_disk_full(ERROR_DISK_FULL);
            }),
            "");
  std::vector<uint8_t> f = read_file(linux_log_path());
  ASSERT_EQ(check_chain(f).size(), 1u);
  const elg::Record r = record_at(f, header_of(f).newest);
  EXPECT_EQ(r.severity, elg::kSeveritySystem);
  EXPECT_EQ(r.code, ZQ_E_DISKALMOSTFULL);
  EXPECT_EQ(r.string_id, elg::kIdsDiskFull);
  EXPECT_EQ(r.text, text);
  EXPECT_EQ(w.append(1, 2, 330, u"", u"", -1, 0), ERROR_DISK_FULL) << "other records are still refused";
  // A capture's disk-full line comes through append: the same room.
  EXPECT_EQ(w.append(2, ZQ_E_DISKALMOSTFULL, 332, u"", u"capture", -1, 0), 0);
  EXPECT_EQ(check_chain(read_file(linux_log_path())).size(), 2u);

  // The disk takes no record at all: the event log gets the line, once.
  const std::string path = linux_log_path();
  zq::set_io_hook([&](const zq::IoCall& call) {
    if (call.kind != zq::IoCall::kWrite || call.path != path) return zq::IoVerdict{};
    return zq::IoVerdict{0, ERROR_DISK_FULL};
  });
  w.clear_disk_full();
  EXPECT_EQ(stderr_of([&] {
              w.log_disk_full(ERROR_DISK_FULL);
              w.log_disk_full(ERROR_DISK_FULL);
            }),
            "ZoltraService: warning 61460: Your Hard Drive is about full (less than 100MB remaining). "
            "C:\\ZqTrendData\\Plant.ELG\n");
  EXPECT_TRUE(w.disk_full_reported());
  EXPECT_EQ(
      stderr_of([&] { EXPECT_EQ(w.append(2, ZQ_E_DISKALMOSTFULL, 332, u"", u"capture", -1, 0), ERROR_DISK_FULL); }),
      "ZoltraService: warning 61460: capture C:\\ZqTrendData\\Plant.ELG\n");
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(w.append(1, 3, 330, u"", u"other", -1, 0), ERROR_DISK_FULL); }), "")
      << "only the disk-full line goes to the event log";
  zq::set_io_hook(nullptr);
  EXPECT_EQ(check_chain(read_file(linux_log_path())).size(), 2u) << "the failed writes left the log whole";
  unsetenv("ZQ_FOREGROUND");
}

// A time given as seconds and milliseconds is refused as it enters when a
// field lies outside its range (seconds -1 means now); nothing is written.
TEST_F(ElgTest, TimesOutsideTheirFieldsAreRefused) {
  struct Case {
    int32_t seconds, milliseconds;
    HRESULT want;
  } cases[] = {
      {1700000000, 999999, E_INVALIDARG},
      {1700000000, 1000, E_INVALIDARG},
      {1700000000, -1, E_INVALIDARG},
      {-2, 0, E_INVALIDARG},
      {-1, 999999, E_INVALIDARG},
      {1700000000, 999, 0},
      {0, 0, 0},
      {-1, 0, 0},
  };
  uint16_t written = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(w.append(1, 7, 330, u"", u"", c.seconds, c.milliseconds), c.want) << c.seconds << " " << c.milliseconds;
    written = uint16_t(written + (c.want == 0));
    if (fs::exists(linux_log_path())) {
      EXPECT_EQ(header_of(read_file(linux_log_path())).count, written);
    }
  }
  EXPECT_EQ(record_at(read_file(linux_log_path()), 0).time_ms, 1700000000999.0);
}

// ---------------------------------------------------------------------------
// Reading and acknowledging.

TEST_F(ElgTest, ReadsTenAtATimeFollowingTheLinks) {
  std::vector<uint8_t> images;
  uint32_t n = 99;
  bool more = true;
  // A file of 0 bytes (created, header not yet written) is an empty log.
  write_file(linux_log_path(), {});
  HANDLE h = open_reader();
  EXPECT_EQ(elg::read_records(h, -1, 10, &images, &n, &more), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(more);

  append_n(0, 25);
  std::vector<double> times;
  int32_t from = -1;
  for (uint32_t expect : {10u, 10u, 5u}) {
    ASSERT_EQ(elg::read_records(h, from, 10, &images, &n, &more), S_OK);
    ASSERT_EQ(n, expect);
    ASSERT_EQ(images.size(), n * elg::kRecordSize);
    EXPECT_EQ(more, expect == 10u);
    elg::Record r;
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_TRUE(elg::decode_record(std::span(images).subspan(i * elg::kRecordSize, elg::kRecordSize), &r));
      times.push_back(r.time_ms / 1000.0);
    }
    from = r.newer;
  }
  EXPECT_EQ(times.size(), 25u);
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], double(i));

  elg::Header hd;
  ASSERT_EQ(elg::read_header(h, &hd), S_OK);
  EXPECT_EQ(hd.count, 25);
  for (int32_t bad : {-2, 2000, 65535, 40 /* not in use */})
    EXPECT_EQ(elg::read_records(h, bad, 10, &images, &n, &more), E_INVALIDARG) << bad;
  CloseHandle(h);

  DWORD err = 0;
  EXPECT_EQ(elg::open_log(elg::log_path(kFolder, u"Missing"), &err), INVALID_HANDLE_VALUE);
  EXPECT_EQ(err, DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(ElgTest, AcknowledgeUsesTheFilesLinks) {
  append_n(0, 4);  // slots 0..3
  HANDLE h = open_reader();
  std::vector<uint8_t> images;
  uint32_t n = 0;
  bool more = false;
  ASSERT_EQ(elg::read_records(h, -1, 10, &images, &n, &more), S_OK);
  ASSERT_EQ(n, 4u);
  auto copy_of = [&](uint32_t i) {
    return std::vector<uint8_t>(images.begin() + i * elg::kRecordSize, images.begin() + (i + 1) * elg::kRecordSize);
  };

  // Refused: short, foreign, slot at or past 2000; nothing changes.
  const std::vector<uint8_t> before = read_file(linux_log_path());
  std::vector<uint8_t> c = copy_of(1);
  EXPECT_EQ(elg::acknowledge(h, std::span(c).first(elg::kRecordSize - 1)), E_INVALIDARG);
  for (uint16_t slot : {uint16_t(2000), uint16_t(0xFFFF)}) {
    c = copy_of(1);
    std::memcpy(c.data() + 4, &slot, 2);
    EXPECT_EQ(elg::acknowledge(h, c), E_INVALIDARG);
  }
  c = copy_of(1);
  c[0] ^= 1;
  EXPECT_EQ(elg::acknowledge(h, c), E_INVALIDARG);
  EXPECT_EQ(read_file(linux_log_path()), before);

  // The client's links are ignored: a copy whose links lie still unlinks
  // the middle record through the file's neighbours.
  c = copy_of(1);
  const uint16_t lie = 3;
  std::memcpy(c.data() + 6, &lie, 2);
  std::memcpy(c.data() + 8, &lie, 2);
  ASSERT_EQ(elg::acknowledge(h, c), S_OK);
  EXPECT_EQ(check_chain(read_file(linux_log_path())), (std::vector<uint16_t>{0, 2, 3}));
  EXPECT_EQ(elg::acknowledge(h, copy_of(1)), E_INVALIDARG);  // already gone

  // The freed slot is taken next and linked as the newest.
  append_n(10, 1);
  std::vector<uint8_t> f = read_file(linux_log_path());
  EXPECT_EQ(check_chain(f), (std::vector<uint16_t>{0, 2, 3, 1}));
  EXPECT_EQ(record_at(f, 1).time_ms, 10000.0);
  // The client's old copy of slot 1 names another record now.
  EXPECT_EQ(elg::acknowledge(h, copy_of(1)), E_INVALIDARG);

  // The newest: the one before becomes the newest, the oldest stays.
  ASSERT_EQ(elg::read_records(h, -1, 10, &images, &n, &more), S_OK);
  ASSERT_EQ(elg::acknowledge(h, copy_of(3)), S_OK);
  f = read_file(linux_log_path());
  EXPECT_EQ(check_chain(f), (std::vector<uint16_t>{0, 2, 3}));
  // The oldest, then the rest down to an empty log.
  ASSERT_EQ(elg::acknowledge(h, copy_of(0)), S_OK);
  EXPECT_EQ(check_chain(read_file(linux_log_path())), (std::vector<uint16_t>{2, 3}));
  ASSERT_EQ(elg::acknowledge(h, copy_of(2)), S_OK);
  ASSERT_EQ(elg::acknowledge(h, copy_of(1)), S_OK);
  f = read_file(linux_log_path());
  EXPECT_TRUE(check_chain(f).empty());
  EXPECT_EQ(header_of(f).oldest, elg::kNone);
  EXPECT_EQ(header_of(f).newest, elg::kNone);
  // The writer starts again from the first free slot.
  append_n(20, 1);
  EXPECT_EQ(check_chain(read_file(linux_log_path())), (std::vector<uint16_t>{0}));
  CloseHandle(h);
}

// ---------------------------------------------------------------------------
// Files that lie: every reader and the writer refuse them with their code and
// change nothing.

struct LyingCase {
  const char* what;
  std::function<void(std::vector<uint8_t>&)> spoil;
  HRESULT code;
};

TEST_F(ElgTest, LyingOrForeignFilesAreRefusedWithTheirCode) {
  append_n(0, 3);  // slots 0..2
  const std::vector<uint8_t> good = read_file(linux_log_path());
  // A reader that opened the log while it was good.
  HANDLE h = open_reader();
  auto put16 = [](std::vector<uint8_t>& b, size_t off, uint16_t v) { std::memcpy(b.data() + off, &v, 2); };
  const std::vector<LyingCase> cases = {
      {"foreign text", [](auto& b) { b.assign(5000, 'x'); }, ERROR_ACCESS_DENIED},
      {"shorter than a header", [](auto& b) { b.resize(100); }, ERROR_HANDLE_EOF},
      {"version 2", [](auto& b) { b[4] = 2; }, ERROR_ACCESS_DENIED},
      {"oldest 2000", [&](auto& b) { put16(b, 258, 2000); }, ERROR_ACCESS_DENIED},
      {"newest 40000", [&](auto& b) { put16(b, 260, 40000); }, ERROR_ACCESS_DENIED},
      {"count 2001", [&](auto& b) { put16(b, 262, 2001); }, ERROR_ACCESS_DENIED},
      {"empty mark with a count",
       [&](auto& b) {
         put16(b, 258, 0xFFFF);
         put16(b, 260, 0xFFFF);
       },
       ERROR_ACCESS_DENIED},
      {"count 0 with records", [&](auto& b) { put16(b, 262, 0); }, ERROR_ACCESS_DENIED},
      {"oldest = newest with three", [&](auto& b) { put16(b, 258, 2); }, ERROR_ACCESS_DENIED},
      {"newest past the end", [&](auto& b) { put16(b, 260, 10); }, ERROR_HANDLE_EOF},
      {"count past the end", [&](auto& b) { put16(b, 262, 50); }, ERROR_HANDLE_EOF},
      {"cut inside the newest", [](auto& b) { b.resize(size_t(elg::slot_offset(3) - 100)); }, ERROR_HANDLE_EOF},
      {"newest record foreign", [](auto& b) { b[elg::slot_offset(2)] = 0; }, ERROR_ACCESS_DENIED},
      {"newest record of another slot", [&](auto& b) { put16(b, elg::slot_offset(2) + 4, 7); }, ERROR_ACCESS_DENIED},
  };
  for (const LyingCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    c.spoil(bad);
    w.close();
    write_file(linux_log_path(), bad);
    EXPECT_EQ(w.append(1, 99, 330, u"", u"", 1, 0), c.code);
    DWORD err = 0;
    EXPECT_EQ(elg::open_log(elg::log_path(kFolder, kName), &err), INVALID_HANDLE_VALUE);
    EXPECT_EQ(HRESULT(err), c.code);
    std::vector<uint8_t> images;
    uint32_t n = 0;
    bool more = false;
    elg::Header hd;
    // The header alone tells the header faults; following the chain tells the rest.
    const HRESULT hr = elg::read_header(h, &hd);
    if (hr == S_OK) {
      EXPECT_EQ(elg::read_records(h, -1, 10, &images, &n, &more), c.code);
    } else {
      EXPECT_EQ(hr, c.code);
      EXPECT_EQ(elg::read_records(h, -1, 10, &images, &n, &more), c.code);
    }
    std::vector<uint8_t> rec(good.begin() + elg::slot_offset(1), good.begin() + elg::slot_offset(2));
    EXPECT_EQ(elg::acknowledge(h, rec), c.code);
    EXPECT_EQ(read_file(linux_log_path()), bad);
  }

  // A link in the chain that lies: reading stops with the code.
  std::vector<uint8_t> bad = good;
  put16(bad, elg::slot_offset(0) + 8, 2500);
  write_file(linux_log_path(), bad);
  std::vector<uint8_t> images;
  uint32_t n = 0;
  bool more = false;
  EXPECT_EQ(elg::read_records(h, -1, 10, &images, &n, &more), ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

// A header whose fields are each in range but whose chain, count or slot
// bits disagree: opening it for reading and appending to it give 5, and
// nothing is written.
TEST_F(ElgTest, AnInconsistentChainIsRefusedWhenOpenedAndNeverChanged) {
  append_n(0, 3);  // slots 0..2
  const std::vector<uint8_t> good = read_file(linux_log_path());
  auto put16 = [](std::vector<uint8_t>& b, size_t off, uint16_t v) { std::memcpy(b.data() + off, &v, 2); };
  const std::vector<LyingCase> cases = {
      {"oldest and newest swapped",
       [&](auto& b) {
         put16(b, elg::hdr::kOldest, 2);
         put16(b, elg::hdr::kNewest, 0);
       },
       ERROR_ACCESS_DENIED},
      {"count one short of the chain", [&](auto& b) { put16(b, elg::hdr::kCount, 2); }, ERROR_ACCESS_DENIED},
      {"the middle record's bit clear, counted out",
       [&](auto& b) {
         b[elg::hdr::kBitmap] = 0x05;
         put16(b, elg::hdr::kCount, 2);
       },
       ERROR_ACCESS_DENIED},
      {"a link back to the oldest", [&](auto& b) { put16(b, elg::slot_offset(1) + elg::rec::kNewer, 0); },
       ERROR_ACCESS_DENIED},
  };
  for (const LyingCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    c.spoil(bad);
    ASSERT_EQ(elg::validate_header(bad, bad.size()), elg::Fault::none);  // the header alone looks right
    w.close();
    write_file(linux_log_path(), bad);
    EXPECT_EQ(w.append(1, 99, 330, u"", u"", 1, 0), c.code);
    EXPECT_EQ(w.append(1, 99, 330, u"", u"", 1, 0), c.code);  // and again: still refused
    DWORD err = 0;
    EXPECT_EQ(elg::open_log(elg::log_path(kFolder, kName), &err), INVALID_HANDLE_VALUE);
    EXPECT_EQ(HRESULT(err), c.code);
    EXPECT_EQ(read_file(linux_log_path()), bad);
  }
}

// An acknowledge that stopped part-way (its later writes failed, as when its
// reader is killed in between) leaves a log that opens, reads the records
// still linked, and takes the next record at its end.
TEST_F(ElgTest, AnAcknowledgeStoppedPartWayLeavesALogThatStillWorks) {
  struct Case {
    const char* what;
    uint16_t slot;                       // acknowledged (record k is in slot k)
    uint64_t failed_at;                  // the write that failed: its offset
    int32_t then;                        // a record acknowledged in full afterwards, or -1
    std::vector<int32_t> before, after;  // codes read from the oldest, before and after one more record
  } cases[] = {
      {"the newest, before the header", 3, 0, -1, {0, 1, 2}, {0, 1, 2, 10}},
      {"a middle one, before the header", 1, 0, -1, {0, 2, 3}, {0, 2, 3, 10}},
      {"a middle one, before its newer neighbour's link",
       1,
       elg::slot_offset(2) + elg::rec::kOlder,
       -1,
       {0, 2, 3},
       {0, 2, 3, 10}},
      {"a middle one, then its newer neighbour", 1, elg::slot_offset(2) + elg::rec::kOlder, 2, {0, 3}, {0, 3, 10}},
      {"the oldest, before the header", 0, 0, -1, {0, 1, 2, 3}, {0, 1, 2, 3, 10}},
  };
  auto codes = [](HANDLE h) {
    std::vector<int32_t> out;
    std::vector<uint8_t> images;
    uint32_t n = 0;
    bool more = false;
    EXPECT_EQ(elg::read_records(h, -1, 100, &images, &n, &more), S_OK);
    for (uint32_t i = 0; i < n; ++i) {
      elg::Record r;
      EXPECT_TRUE(elg::decode_record(std::span(images).subspan(i * elg::kRecordSize, elg::kRecordSize), &r));
      out.push_back(r.code);
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    w.close();
    fs::remove(linux_log_path());
    append_n(0, 4);
    w.close();
    HANDLE h = open_reader();
    std::vector<uint8_t> images;
    uint32_t n = 0;
    bool more = false;
    ASSERT_EQ(elg::read_records(h, -1, 10, &images, &n, &more), S_OK);
    const std::vector<uint8_t> copy(images.begin() + c.slot * elg::kRecordSize,
                                    images.begin() + (c.slot + 1) * elg::kRecordSize);
    const std::string path = linux_log_path();
    zq::set_io_hook([&](const zq::IoCall& call) {
      if (call.kind != zq::IoCall::kWrite || call.path != path || call.offset != c.failed_at) return zq::IoVerdict{};
      return zq::IoVerdict{0, ERROR_DISK_FULL};
    });
    EXPECT_EQ(elg::acknowledge(h, copy), HRESULT(ERROR_DISK_FULL));
    zq::set_io_hook(nullptr);
    if (c.then >= 0) {
      ASSERT_EQ(elg::acknowledge(h, std::span(images).subspan(size_t(c.then) * elg::kRecordSize, elg::kRecordSize)),
                S_OK);
    }
    CloseHandle(h);

    h = open_reader();
    EXPECT_EQ(codes(h), c.before);
    ASSERT_EQ(w.append(1, 10, 330, u"P", elg_test_text(10), 10, 0), 0);
    EXPECT_EQ(codes(h), c.after);
    CloseHandle(h);
    // The writer finished the stopped acknowledge: every counted record is
    // on the chain again.
    EXPECT_EQ(header_of(read_file(path)).count, c.after.size());
    EXPECT_EQ(elg::check_chain(read_file(path)), elg::Fault::none);
  }
}

// ---------------------------------------------------------------------------
// The lock shared with readers.

// A lock taken on a second handle of the same process holds the writer off
// until it is released.
TEST_F(ElgTest, WriterWaitsForAReaderHoldingTheLockInItsOwnProcess) {
  zq::clock_set_auto_advance();
  append_n(0, 1);
  HANDLE h = open_reader();
  OVERLAPPED ov{};
  ASSERT_TRUE(LockFileEx(h, 0, 0, DWORD(elg::kMaxFileSize), 0, &ov));
  std::atomic<bool> done{false};
  std::atomic<pid_t> writer{0};
  std::thread t([&] {
    writer = zqtest::thread_id();
    EXPECT_EQ(w.append(1, 1, 330, u"", u"", 1, 0), 0);
    done = true;
  });
  // The writer has reached the file lock and waits there, not done.
  EXPECT_TRUE(zqtest::eventually([&] { return done || zqtest::asleep_in(writer) == zqtest::Asleep::file_lock; }));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(header_of(read_file(linux_log_path())).count, 1);
  ASSERT_TRUE(UnlockFileEx(h, 0, DWORD(elg::kMaxFileSize), 0, &ov));
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(header_of(read_file(linux_log_path())).count, 2);
  CloseHandle(h);
}

// Checks what a reader got: whole records (text matches code) in one chain.
void check_read(const std::vector<uint8_t>& images, uint32_t n) {
  uint16_t prev = elg::kNone;
  for (uint32_t i = 0; i < n; ++i) {
    elg::Record r;
    ASSERT_TRUE(elg::decode_record(std::span(images).subspan(i * elg::kRecordSize, elg::kRecordSize), &r));
    ASSERT_EQ(r.text, elg_test_text(r.code)) << "torn record in slot " << r.self;
    if (i > 0) {
      ASSERT_EQ(r.older, prev);
    }
    prev = r.self;
  }
}

TEST_F(ElgTest, ReadersSeeWholeRecordsWhileThreadsAppendAndAcknowledge) {
  zq::clock_set_auto_advance();
  constexpr int kWriters = 4;
  constexpr int kEach = 600;  // 2400 in all: the log wraps while read
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> acked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        const int32_t code = t * 10000 + k;
        const HRESULT hr = w.append(1, code, 330, u"", elg_test_text(code), -1, 0);
        EXPECT_EQ(hr, 0);
        if (hr != 0) break;
      }
      --writers_left;
    });
  }
  // A reader with its own handle reads from the oldest and acknowledges now
  // and then, until the writers are done and one acknowledgement took (on a
  // fast machine the writers may be done before its seventh round).
  threads.emplace_back([&] {
    HANDLE h = INVALID_HANDLE_VALUE;
    while (h == INVALID_HANDLE_VALUE && writers_left > 0) h = elg::open_log(elg::log_path(kFolder, kName), nullptr);
    if (h == INVALID_HANDLE_VALUE) h = elg::open_log(elg::log_path(kFolder, kName), nullptr);  // the writers were quicker
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (int round = 0; writers_left > 0 || round < 3 || acked == 0; ++round) {
      std::vector<uint8_t> images;
      uint32_t n = 0;
      bool more = false;
      ASSERT_EQ(elg::read_records(h, -1, 10, &images, &n, &more), S_OK);
      check_read(images, n);
      if (n > 0 && (round % 7 == 0 || acked == 0)) {
        const HRESULT hr = elg::acknowledge(h, std::span(images).first(elg::kRecordSize));
        // Between the read and the acknowledge the writer may have recycled it.
        ASSERT_TRUE(hr == S_OK || hr == E_INVALIDARG) << hr;
        acked += hr == S_OK;
      }
    }
    CloseHandle(h);
  });
  for (auto& t : threads) t.join();
  const std::vector<uint8_t> f = read_file(linux_log_path());
  const std::vector<uint16_t> chain = check_chain(f);
  EXPECT_GE(chain.size(), size_t(elg::kMaxRecords) - size_t(acked.load()));
  EXPECT_GT(acked.load(), 0);
  for (uint16_t s : chain) {
    const elg::Record r = record_at(f, s);
    ASSERT_EQ(r.text, elg_test_text(r.code));
  }
}

TEST_F(ElgTest, ReaderSeesWholeRecordsWhileAnotherProcessAppends) {
  append_n(0, 1);
  w.close();
  constexpr int kCount = 2300;
  std::atomic<int> status{-1};
  std::atomic<bool> finished{false};
  std::thread child([&] {
    status = zqtest::run_program(zqtest::helper_path("elg_writer_helper"),
                                 {"C:\\ZqTrendData", "Plant", std::to_string(kCount), "1000"});
    finished = true;
  });
  HANDLE h = open_reader();
  for (int reads = 0; !finished.load() || reads < 3; ++reads) {
    std::vector<uint8_t> images;
    uint32_t n = 0;
    bool more = false;
    const HRESULT hr = elg::read_records(h, -1, 10, &images, &n, &more);
    EXPECT_EQ(hr, S_OK);
    if (hr != S_OK || HasFailure()) break;
    check_read(images, n);
  }
  child.join();
  EXPECT_EQ(status.load(), 0);
  const std::vector<uint8_t> f = read_file(linux_log_path());
  EXPECT_EQ(check_chain(f).size(), elg::kMaxRecords);
  EXPECT_EQ(record_at(f, header_of(f).newest).code, 1000 + kCount - 1);
  CloseHandle(h);
}

// ---------------------------------------------------------------------------
// Reads that come back short (the positioned-I/O seam cuts every read of the
// log of one size): readers and the writer stop with ERROR_HANDLE_EOF and
// change nothing; the writer never writes a header it could not read whole.

enum ElgOp : unsigned { kReadHeader = 1, kReadRecords = 2, kAcknowledge = 4, kAppend = 8 };

struct ShortReadCase {
  const char* what;
  size_t read_size;  // the reads cut: those of this many bytes
  size_t cut_to;     // bytes they give
  unsigned ops;      // the calls that read such a piece
};

TEST_F(ElgTest, ShortReadsGiveEndOfFileAndChangeNothing) {
  append_n(0, 3);  // slots 0..2
  HANDLE h = open_reader();
  std::vector<uint8_t> images;
  uint32_t n = 0;
  bool more = false;
  ASSERT_EQ(elg::read_records(h, -1, 10, &images, &n, &more), S_OK);
  ASSERT_EQ(n, 3u);
  const std::vector<uint8_t> middle(images.begin() + elg::kRecordSize, images.begin() + 2 * elg::kRecordSize);
  const std::string path = linux_log_path();
  const std::vector<uint8_t> before = read_file(path);

  const ShortReadCase cases[] = {
      // Every count of the header is read; only the name is missing.
      {"header cut before the name", elg::kHeaderSize, elg::hdr::kName,
       kReadHeader | kReadRecords | kAcknowledge | kAppend},
      // Magic and own slot are read; the texts are missing.
      {"record cut before its texts", elg::kRecordSize, elg::rec::kPath, kReadRecords | kAcknowledge},
      // Magic and own slot are read; the links are missing.
      {"links cut before the links", elg::rec::kLinksEnd, elg::rec::kOlder, kAcknowledge | kAppend},
  };
  for (const ShortReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> cuts{0};
    zq::set_io_hook([&](const zq::IoCall& call) {
      if (call.kind != zq::IoCall::kRead || call.path != path || call.size != c.read_size) return zq::IoVerdict{};
      ++cuts;
      return zq::IoVerdict{c.cut_to, 0};
    });
    if (c.ops & kReadHeader) {
      elg::Header hd;
      EXPECT_EQ(elg::read_header(h, &hd), ERROR_HANDLE_EOF);
    }
    if (c.ops & kReadRecords) {
      EXPECT_EQ(elg::read_records(h, -1, 10, &images, &n, &more), ERROR_HANDLE_EOF);
      EXPECT_EQ(n, 0u);
      EXPECT_TRUE(images.empty());
    }
    if (c.ops & kAcknowledge) {
      EXPECT_EQ(elg::acknowledge(h, middle), ERROR_HANDLE_EOF);
    }
    if (c.ops & kAppend) {
      EXPECT_EQ(w.append(1, 99, 330, u"", u"", 1, 0), ERROR_HANDLE_EOF);
    }
    zq::set_io_hook(nullptr);
    EXPECT_GT(cuts.load(), 0);
    EXPECT_EQ(read_file(path), before);
  }

  // With whole reads again, the same calls go through.
  ASSERT_EQ(elg::acknowledge(h, middle), S_OK);
  ASSERT_EQ(w.append(1, 99, 330, u"", u"", 1, 0), 0);
  const std::vector<uint8_t> f = read_file(path);
  EXPECT_EQ(check_chain(f), (std::vector<uint16_t>{0, 2, 1}));
  EXPECT_EQ(header_of(f).name, kName);
  CloseHandle(h);
}

}  // namespace
