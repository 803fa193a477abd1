// Error-log access through the history server: reading in pages of 10 along
// the chain, acknowledging with the file's own links, closing and deleting,
// and a reader that reads and acknowledges while the control system's writer
// keeps appending.
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "control/elg.h"
#include "tests/history/hda_fixture.h"

using namespace hdafix;
namespace elg = zq::elg;

namespace {

class HdaElg : public HdaTest {
 protected:
  // Every test starts without a log and leaves none behind.
  void SetUp() override {
    HdaTest::SetUp();
    remove_log();
    ASSERT_EQ(writer_.set_folder(kFolder), S_OK);
    ASSERT_EQ(writer_.set_name(u"Plant"), S_OK);
  }
  void TearDown() override {
    writer_.close();
    HdaTest::TearDown();
    remove_log();
  }
  static void remove_log() {
    std::error_code ec;
    std::filesystem::remove(zq::map_path(elg::log_path(kFolder, u"Plant")), ec);
  }
  // Record k carries the time k x 1000 and the text "rec k".
  void append(int k) {
    const std::u16string text = u"rec " + zq::utf8_to_utf16(std::to_string(k));
    ASSERT_EQ(writer_.append(1, E_FAIL, 324, u"path", text, k, 0), S_OK);
  }
  LONG open(HRESULT expect = S_OK) {
    LONG h = 0;
    EXPECT_EQ(server_->OpenRunTimeErrorFile(marker(u"Plant"), CBstr(u""), &h), expect);
    return h;
  }
  struct Page {
    HRESULT hr;
    std::vector<std::vector<uint8_t>> records;
    LONG more;
  };
  Page read(LONG h, int from) {
    BSTR b = nullptr;
    int n = -5;
    LONG more = -5;
    Page p{server_->GetRunTimeErrors(h, from, 0, &b, &n, &more), {}, more};
    if (p.hr == S_OK && n > 0) {
      EXPECT_EQ(SysStringByteLen(b), UINT(n) * elg::kRecordSize);
      const auto* bytes = reinterpret_cast<const uint8_t*>(b);
      for (int i = 0; i < n; ++i)
        p.records.emplace_back(bytes + size_t(i) * elg::kRecordSize, bytes + size_t(i + 1) * elg::kRecordSize);
    }
    SysFreeString(b);
    return p;
  }
  static int seq(const std::vector<uint8_t>& image) {
    elg::Record r;
    EXPECT_TRUE(elg::decode_record(image, &r));
    return int(r.time_ms / 1000);
  }
  static uint16_t field(const std::vector<uint8_t>& image, size_t off) {
    uint16_t v;
    std::memcpy(&v, image.data() + off, 2);
    return v;
  }
  HRESULT ack(LONG h, const std::vector<uint8_t>& image) {
    BSTR b = SysAllocStringByteLen(reinterpret_cast<const char*>(image.data()), UINT(image.size()));
    const HRESULT hr = server_->AckRunTimeError(h, b);
    SysFreeString(b);
    return hr;
  }
  // Walks the chain in the file from both ends: the sequence numbers oldest
  // first; both walks must agree with each other and with the header.
  std::vector<int> chain() {
    std::ifstream f(zq::map_path(elg::log_path(kFolder, u"Plant")), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(elg::validate_header(bytes, bytes.size()), elg::Fault::none);
    elg::Header hd;
    EXPECT_TRUE(elg::decode_header(bytes, &hd));
    auto rec = [&](uint16_t slot) {
      elg::Record r;
      EXPECT_TRUE(elg::decode_record(std::span<const uint8_t>(bytes).subspan(elg::slot_offset(slot)), &r));
      EXPECT_EQ(r.self, slot);
      EXPECT_TRUE(hd.in_use(slot));
      return r;
    };
    std::vector<int> forward, backward;
    for (uint16_t s = hd.oldest, prev = elg::kNone; s != elg::kNone && forward.size() <= 2000;) {
      elg::Record r = rec(s);
      EXPECT_EQ(r.older, prev);
      forward.push_back(int(r.time_ms / 1000));
      prev = s;
      s = r.newer;
    }
    for (uint16_t s = hd.newest; s != elg::kNone && backward.size() <= 2000;) {
      elg::Record r = rec(s);
      backward.insert(backward.begin(), int(r.time_ms / 1000));
      s = r.older;
    }
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(forward.size(), hd.count);
    int bits = 0;
    for (uint8_t b : hd.bitmap) bits += std::popcount(b);
    EXPECT_EQ(bits, hd.count);
    return forward;
  }

  elg::Writer writer_;
};

TEST_F(HdaElg, PagesOfTenAlongTheChainAndCountOnly) {
  for (int k = 0; k < 25; ++k) append(k);
  const LONG h = open();
  Page p = read(h, -1);
  ASSERT_EQ(p.hr, S_OK);
  ASSERT_EQ(p.records.size(), 10u);
  EXPECT_EQ(p.more, 1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(seq(p.records[size_t(i)]), i);
  Page q = read(h, field(p.records.back(), elg::rec::kNewer));
  ASSERT_EQ(q.records.size(), 10u);
  EXPECT_EQ(seq(q.records.front()), 10);
  Page r = read(h, field(q.records.back(), elg::rec::kNewer));
  ASSERT_EQ(r.records.size(), 5u);
  EXPECT_EQ(r.more, 0);
  EXPECT_EQ(seq(r.records.back()), 24);

  BSTR b = nullptr;
  int n = 0;
  LONG more = 0;
  EXPECT_EQ(server_->GetRunTimeErrors(h, -1, 1, &b, &n, &more), S_OK);
  EXPECT_EQ(n, 25);
  EXPECT_EQ(b, nullptr);
  // A slot out of range, a slot not in use, an unknown handle.
  for (int from : {-2, 2000, 30}) EXPECT_EQ(server_->GetRunTimeErrors(h, from, 0, &b, &n, &more), E_INVALIDARG);
  EXPECT_EQ(server_->GetRunTimeErrors(h + 1000, -1, 0, &b, &n, &more), E_INVALIDARG);
  EXPECT_EQ(server_->CloseRunTimeErrorFile(h, 0), S_OK);
  EXPECT_EQ(server_->CloseRunTimeErrorFile(h, 0), E_INVALIDARG);
}

TEST_F(HdaElg, OpenChecksNameAndFile) {
  LONG h = 7;
  EXPECT_EQ(server_->OpenRunTimeErrorFile(CBstr(u"Plant"), CBstr(u""), &h), ZQ_E_ACCESSDENIED);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(server_->OpenRunTimeErrorFile(marker(u""), CBstr(u""), &h), E_INVALIDARG);
  EXPECT_EQ(server_->OpenRunTimeErrorFile(marker(u"..\\x"), CBstr(u""), &h), E_INVALIDARG);
  EXPECT_EQ(server_->OpenRunTimeErrorFile(marker(u"Plant"), CBstr(u""), &h), HRESULT(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(server_->OpenRunTimeErrorFile(marker(u"Plant"), CBstr(u""), nullptr), E_INVALIDARG);
}

TEST_F(HdaElg, AcknowledgeUsesTheFilesLinksAndRefusesBadRecords) {
  for (int k = 0; k < 3; ++k) append(k);
  const LONG h = open();
  Page p = read(h, -1);
  ASSERT_EQ(p.records.size(), 3u);

  // The client's copy of the newest with wrong links: the file's links count.
  std::vector<uint8_t> newest = p.records[2];
  const uint16_t bogus = 1;
  std::memcpy(newest.data() + elg::rec::kOlder, &bogus, 2);
  std::memcpy(newest.data() + elg::rec::kNewer, &bogus, 2);
  EXPECT_EQ(ack(h, newest), S_OK);
  EXPECT_EQ(chain(), (std::vector<int>{0, 1}));
  EXPECT_EQ(ack(h, newest), E_INVALIDARG);  // gone

  struct Bad {
    const char* what;
    std::vector<uint8_t> image;
  };
  std::vector<uint8_t> slot2000 = p.records[0], magic = p.records[0], changed = p.records[0];
  const uint16_t s = 2000;
  std::memcpy(slot2000.data() + elg::rec::kSelf, &s, 2);
  magic[0] ^= 1;
  changed[elg::rec::kText] ^= 1;
  for (const Bad& b : {Bad{"slot 2000", slot2000}, Bad{"magic", magic}, Bad{"not the file's record", changed},
                       Bad{"short", std::vector<uint8_t>(p.records[0].begin(), p.records[0].begin() + 100)}})
    EXPECT_EQ(ack(h, b.image), E_INVALIDARG) << b.what;
  EXPECT_EQ(server_->AckRunTimeError(h, nullptr), E_INVALIDARG);
  EXPECT_EQ(chain(), (std::vector<int>{0, 1}));

  EXPECT_EQ(ack(h, p.records[0]), S_OK);
  EXPECT_EQ(ack(h, p.records[1]), S_OK);
  EXPECT_EQ(chain(), std::vector<int>{});
  elg::Header hd;
  HANDLE f = elg::open_log(elg::log_path(kFolder, u"Plant"), nullptr);
  ASSERT_EQ(elg::read_header(f, &hd), S_OK);
  CloseHandle(f);
  EXPECT_EQ(hd.oldest, elg::kNone);
  EXPECT_EQ(hd.newest, elg::kNone);
  EXPECT_EQ(hd.count, 0);
  Page empty = read(h, -1);
  EXPECT_EQ(empty.hr, S_OK);
  EXPECT_TRUE(empty.records.empty());
}

TEST_F(HdaElg, CloseWithDeleteRemovesTheLogAndShutdownKeepsIt) {
  append(0);
  const std::string path = zq::map_path(elg::log_path(kFolder, u"Plant"));
  writer_.close();
  LONG h = open();
  EXPECT_EQ(server_->Shutdown(), S_OK);
  EXPECT_EQ(server_->CloseRunTimeErrorFile(h, 1), E_INVALIDARG);
  EXPECT_TRUE(std::filesystem::exists(path));
  h = open();
  EXPECT_EQ(server_->CloseRunTimeErrorFile(h, 1), S_OK);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A writer appends 5000 records while the history server reads pages from
// the oldest and acknowledges them. Every record is read exactly once unless
// it was recycled as the oldest of a full log; none is read twice; the chain
// stays consistent from both ends.
TEST_F(HdaElg, ReaderAndWriterTogether) {
  constexpr int kFirst = 2100, kTotal = 5000;
  for (int k = 0; k < kFirst; ++k) append(k);  // fills the log: records 0..99 are recycled
  writer_.close();

  // Records the writer may have recycled: the oldest whenever it found the
  // log full just before an append (the reader only ever lowers the count).
  std::set<int> maybe_recycled;
  for (int k = 0; k < kFirst - elg::kMaxRecords; ++k) maybe_recycled.insert(k);
  // The writer ends the reader's loop however it ends (a failed assertion
  // returns early), and the reader waits for the writer however it ends.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    struct Finish {
      std::atomic<bool>& done;
      HANDLE probe;
      ~Finish() {
        if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
        done = true;
      }
    } finish{done, elg::open_log(elg::log_path(kFolder, u"Plant"), nullptr)};
    const HANDLE probe = finish.probe;
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    for (int k = kFirst; k < kTotal; ++k) {
      elg::Header hd;
      ASSERT_EQ(elg::read_header(probe, &hd), S_OK);
      if (hd.count == elg::kMaxRecords) {
        std::vector<uint8_t> img;
        uint32_t n = 0;
        bool more = false;
        if (elg::read_records(probe, -1, 1, &img, &n, &more) == S_OK && n == 1) maybe_recycled.insert(seq(img));
      }
      append(k);
      if (HasFatalFailure()) return;
    }
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{writer};

  std::map<int, int> returned;
  std::set<int> acknowledged;
  const LONG h = open();
  for (;;) {
    const bool writer_done = done.load();
    Page p = read(h, -1);
    ASSERT_EQ(p.hr, S_OK);
    if (p.records.empty() && writer_done) break;
    for (const auto& image : p.records) {
      const int k = seq(image);
      ++returned[k];
      const HRESULT hr = ack(h, image);
      if (hr == S_OK)
        acknowledged.insert(k);
      else
        EXPECT_EQ(hr, E_INVALIDARG);  // recycled between the read and the acknowledgement
    }
  }
  writer.join();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(chain(), std::vector<int>{});

  int lost = 0;
  for (int k = 0; k < kTotal; ++k) {
    EXPECT_LE(returned[k], 1) << "read twice: " << k;
    if (!acknowledged.count(k)) {
      ++lost;
      EXPECT_TRUE(maybe_recycled.count(k)) << "lost without being recycled: " << k;
    }
  }
  EXPECT_GE(lost, kFirst - elg::kMaxRecords);
  EXPECT_EQ(int(acknowledged.size()) + lost, kTotal);
  RecordProperty("recycled", lost);
}

}  // namespace
