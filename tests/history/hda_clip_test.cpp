// Containers, capture lists, user data, clips into stream files and CSV text,
// and capture deletion.
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <csignal>

#include "formats/tbc_format.h"
#include "history/hda_csv.h"
#include "platform/files/positioned.h"
#include "platform/text/text.h"
#include "tests/history/hda_fixture.h"

using namespace hdafix;

namespace {

std::vector<uint8_t> file_bytes(const std::u16string& path) {
  std::ifstream f(zq::map_path(path), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}
std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}
bool exists(const std::u16string& path) { return std::filesystem::exists(zq::map_path(path)); }
// Files of the data folder that a writer left beside its target.
size_t leftovers() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(zq::map_path(kFolder)))
    if (e.path().filename().string().find(".tmp") != std::string::npos) ++n;
  return n;
}

// A capture of stream `stream` with `filled` records from `first`.
uint64_t capture(std::vector<uint8_t>& file, const std::u16string& stream, double first, uint32_t filled) {
  CaptureShape s;
  s.first = first;
  s.capacity = s.filled = filled;
  const uint64_t at = append_capture(file, s);
  tbs::TbsHeaderRef h(file.data() + at);
  h.set_stream_name(stream);
  h.set_end_trigger_time(h.capture_end());
  return at;
}

std::vector<uint8_t> container(const std::vector<std::pair<std::u16string, std::pair<double, double>>>& entries,
                               const std::vector<uint32_t>& deleted = {}) {
  std::vector<uint8_t> c(tbs::kTbcHeadSize);
  tbs::init_tbc_head(c.data());
  for (size_t k = 0; k < entries.size(); ++k) {
    const size_t at = c.size();
    c.resize(at + tbs::kTbcEntrySize, 0);
    tbs::TbcEntryRef e(c.data() + at);
    e.set_path(entries[k].first);
    e.set_control_system(u"Plant");
    e.set_stream_name(u"Stream");
    e.set_start_time(entries[k].second.first);
    e.set_end_time(entries[k].second.second);
    e.set_rate_us(100000);
    for (uint32_t d : deleted)
      if (d == k) e.set_deleted(1);
  }
  return c;
}

class HdaClip : public HdaTest {
 protected:
  // Records of capture n of a stream file, read back through the server.
  std::vector<DataSet> read_capture(const std::u16string& path, int n) {
    const LONG h = open_stream(path);
    EXPECT_EQ(server_->SetCaptureNo(h, n), S_OK);
    EXPECT_EQ(server_->BeginningOfFile(h, 0), S_OK);
    std::vector<DataSet> all;
    for (;;) {
      ReadOut r = read_sets(server_.get(), h, 1000);
      if (r.hr != S_OK) break;
      all.insert(all.end(), r.sets.begin(), r.sets.end());
      if (!r.more) break;
    }
    server_->CloseTrendDataFile(h);
    return all;
  }
  HRESULT clip(const std::u16string& from, const std::u16string& to, double a, double b, BSTR* link = nullptr,
               int product_way = 0) {
    BSTR own = SysAllocStringByteLen(nullptr, zq::tbs::ClipLinkView::kSize);
    std::memset(own, 0, zq::tbs::ClipLinkView::kSize);
    CBstr old_name(from.c_str());
    old_name += u",";
    old_name += kZqNameMarker;
    const HRESULT hr =
        server_->ClipTBDSFile(old_name, CBstr(to.c_str()), CBstr(u"clip"), -1, LONG(a / 1000), INT(std::fmod(a, 1000)),
                              LONG(b / 1000), INT(std::fmod(b, 1000)), link ? link : &own, product_way);
    SysFreeString(own);
    return hr;
  }
  static CBstr marked(const std::u16string& s) {
    CBstr b(s.c_str());
    b += u",";
    b += kZqNameMarker;
    return b;
  }
};

constexpr double T0 = 1.7e12;

// ---------------------------------------------------------------------------
TEST_F(HdaClip, ContainerListsAndDeletes) {
  std::vector<uint8_t> f;
  capture(f, u"Stream", T0, 5);
  const std::u16string a = write_stream_file(u"a.TBS", f), b = write_stream_file(u"b.TBS", f),
                       c = write_stream_file(u"c.TBS", f), other = write_stream_file(u"keep.dat", f);
  // The last entry is still running (end 0); the second was dropped.
  const std::u16string tbc =
      write_stream_file(u"box.TBC", container({{a, {T0, T0 + 400}}, {b, {T0, T0 + 400}}, {c, {T0, 0}}}, {1}));
  BSTR out = nullptr;
  int n = 0;
  // A running entry ends at the whole second of the call: the clock may pass
  // a second's edge during it.
  const double before = std::trunc(GetCurrentTimeMs() / 1000) * 1000;
  ASSERT_EQ(server_->GetTBDSContainerInfo(CBstr(tbc.c_str()), &out, &n), S_OK);
  const double after = std::trunc(GetCurrentTimeMs() / 1000) * 1000;
  ASSERT_EQ(n, 2);
  ASSERT_EQ(SysStringByteLen(out), 2 * tbs::kTbcEntrySize);
  tbs::TbcEntryView e0(reinterpret_cast<const uint8_t*>(out)), e1(reinterpret_cast<const uint8_t*>(out) + 1008);
  EXPECT_EQ(e0.path(), a);
  EXPECT_EQ(e1.path(), c);
  EXPECT_TRUE(e1.end_time() == before || e1.end_time() == after) << e1.end_time();
  SysFreeString(out);

  ASSERT_EQ(server_->GetTBDSFileNameListFromContainer(CBstr(tbc.c_str()), &out, &n), S_OK);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(CBstr(out).View(), a + u"," + c + u",");
  SysFreeString(out);

  ASSERT_EQ(server_->GetTBDSFileNameList(CBstr(u""), &out, &n), S_OK);
  EXPECT_EQ(n, 3);
  SysFreeString(out);
  ASSERT_EQ(server_->GetTBDSContainerNameList(CBstr(kFolder.c_str()), &out, &n), S_OK);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(CBstr(out).View(), tbc + u",");
  SysFreeString(out);

  // Wrong magic, short file.
  const std::u16string bad = write_stream_file(u"bad.TBC", std::vector<uint8_t>(20, 7));
  const std::u16string shrt = write_stream_file(u"short.TBC", std::vector<uint8_t>(3, 0));
  EXPECT_EQ(server_->GetTBDSContainerInfo(CBstr(bad.c_str()), &out, &n), HRESULT(ERROR_ACCESS_DENIED));
  EXPECT_EQ(server_->GetTBDSContainerInfo(CBstr(shrt.c_str()), &out, &n), HRESULT(ERROR_HANDLE_EOF));

  // Rename: case of the extension, then over an existing target.
  const std::u16string tbc2 = kFolder + u"\\box2.TBC";
  EXPECT_EQ(server_->RenameTBDSContainerFile(marked(tbc), CBstr((kFolder + u"\\box2.tbc").c_str())), E_INVALIDARG);
  EXPECT_EQ(server_->RenameTBDSContainerFile(CBstr(tbc.c_str()), CBstr(tbc2.c_str())), ZQ_E_ACCESSDENIED);
  write_stream_file(u"box2.TBC", std::vector<uint8_t>(8, 0));
  EXPECT_EQ(server_->RenameTBDSContainerFile(marked(tbc), CBstr(tbc2.c_str())), S_OK);
  EXPECT_FALSE(exists(tbc));
  EXPECT_EQ(file_bytes(tbc2).size(), 8 + 3 * tbs::kTbcEntrySize);

  // Deleting one stream file marks its entry.
  EXPECT_EQ(server_->DeleteTBDSFile(marked(tbc2), CBstr(a.c_str())), S_OK);
  EXPECT_FALSE(exists(a));
  ASSERT_EQ(server_->GetTBDSContainerInfo(CBstr(tbc2.c_str()), &out, &n), S_OK);
  EXPECT_EQ(n, 1);
  SysFreeString(out);

  // Deleting the container deletes the stream files it names, never another kind of file.
  std::vector<uint8_t> cbytes = container({{b, {T0, 1}}, {c, {T0, 1}}, {other, {T0, 1}}});
  write_stream_file(u"box3.TBC", cbytes);
  EXPECT_EQ(server_->DeleteTBDSContainerFile(marked(kFolder + u"\\box3.TBC")), S_OK);
  EXPECT_FALSE(exists(b));
  EXPECT_FALSE(exists(c));
  EXPECT_TRUE(exists(other));
  EXPECT_FALSE(exists(kFolder + u"\\box3.TBC"));
}

TEST_F(HdaClip, CaptureListAndUserData) {
  std::vector<uint8_t> f;
  const uint64_t h1 = capture(f, u"Stream", T0, 10);
  const uint64_t h2 = capture(f, u"Stream", T0 + 5000, 4);
  chain(f, {h1, h2});
  const std::u16string path = write_stream_file(u"two.TBS", f);
  BSTR out = nullptr;
  int n = 0;
  ASSERT_EQ(server_->GetTBDSCaptureInfo(CBstr(path.c_str()), &out, &n), S_OK);
  ASSERT_EQ(n, 2);
  const auto* p = reinterpret_cast<const uint8_t*>(out);
  for (int k = 0; k < 2; ++k) {
    tbs::TbcEntryView e(p + 1008 * k);
    EXPECT_EQ(e.capture_number(), k);
    EXPECT_EQ(e.filled(), k == 0 ? 10u : 4u);
    EXPECT_EQ(e.start_time(), k == 0 ? T0 : T0 + 5000);
    EXPECT_EQ(e.rate_us(), 100000u);
    EXPECT_EQ(e.deleted(), 0u);
  }
  SysFreeString(out);

  const LONG h = open_stream(path, 0);
  auto write = [&](const char* bytes, UINT len, INT count) {
    BSTR b = SysAllocStringByteLen(bytes, len);
    HRESULT hr = server_->WriteUserData(h, b, count);
    SysFreeString(b);
    return hr;
  };
  ASSERT_EQ(server_->ReadUserData(h, &out, &n), S_OK);
  EXPECT_EQ(n, 0);
  SysFreeString(out);
  EXPECT_EQ(write("0123456789", 10, 10), S_OK);
  EXPECT_EQ(file_bytes(path).size(), f.size() + 14);
  EXPECT_EQ(write("abcd", 4, 4), S_OK);
  EXPECT_EQ(file_bytes(path).size(), f.size() + 8);
  EXPECT_EQ(write("abcd", 4, 5), E_INVALIDARG);  // more than the BSTR holds
  EXPECT_EQ(write("abcd", 4, -1), E_INVALIDARG);
  ASSERT_EQ(server_->ReadUserData(h, &out, &n), S_OK);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), SysStringByteLen(out)), "abcd");
  SysFreeString(out);

  // A trailer whose length does not fit the file is refused.
  std::vector<uint8_t> g = f;
  const uint32_t huge = 1000000;
  g.insert(g.end(), {1, 2, 3});
  g.insert(g.end(), reinterpret_cast<const uint8_t*>(&huge), reinterpret_cast<const uint8_t*>(&huge) + 4);
  const LONG hg = open_stream(write_stream_file(u"bad.TBS", g));
  EXPECT_EQ(server_->ReadUserData(hg, &out, &n), HRESULT(ERROR_INVALID_DATA));
  EXPECT_EQ(server_->ReadUserData(12345, &out, &n), E_INVALIDARG);
}

// ---------------------------------------------------------------------------
TEST_F(HdaClip, WindowAlignsToRecordsAndTheHeaderFollowsTheRecordsWritten) {
  std::vector<uint8_t> f;
  capture(f, u"Stream", T0, 10);
  const std::u16string src = write_stream_file(u"src.TBS", f);
  const std::u16string out = kFolder + u"\\out.TBS";
  ASSERT_EQ(clip(src, out, T0 + 250, T0 + 720), S_OK);
  // The window widens to the records around it: 2 records skipped, 200 .. 800.
  std::vector<DataSet> r = read_capture(out, 1);
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r.front().time, T0 + 200);
  EXPECT_EQ(r.back().time, T0 + 800);
  std::vector<uint8_t> o = file_bytes(out);
  tbs::TbsHeaderView h(o.data());
  EXPECT_EQ(h.filled(), 7u);
  EXPECT_EQ(h.capacity(), 7u);
  EXPECT_EQ(h.first_record_time(), T0 + 200);
  EXPECT_EQ(h.capture_start(), T0 + 200);
  EXPECT_EQ(h.capture_end(), T0 + 800);
  EXPECT_EQ(h.comments(), u"clip");
  EXPECT_EQ(o.size(), h.record_offset() + 7 * h.record_size());

  // Records that leave the grid (a gap after the fifth): the header counts
  // the records written, and the file reads back whole.
  std::vector<uint8_t> g = f;
  tbs::TbsHeaderView gh(g.data());
  for (uint32_t k = 5; k < 10; ++k) {
    tbs::TrendRecordRef rec(g.data() + gh.record_offset() + k * gh.record_size(), 1);
    rec.set_time(T0 + 100000 + k * 100);
  }
  const std::u16string gap = write_stream_file(u"gap.TBS", g);
  ASSERT_EQ(clip(gap, out, T0, T0 + 900), S_OK);
  EXPECT_EQ(read_capture(out, 1).size(), 5u);
  o = file_bytes(out);
  EXPECT_EQ(tbs::TbsHeaderView(o.data()).filled(), 5u);
  EXPECT_EQ(tbs::TbsHeaderView(o.data()).capture_end(), T0 + 400);

  // Nothing in the window: no new file, and an earlier one stays as it was.
  const std::u16string none = kFolder + u"\\none.TBS";
  EXPECT_EQ(clip(src, none, T0 + 50000, T0 + 60000), ZQ_E_DATANOTFOUND);
  EXPECT_FALSE(exists(none));
  o = file_bytes(out);
  EXPECT_EQ(clip(src, out, T0 + 50000, T0 + 60000), ZQ_E_DATANOTFOUND);
  EXPECT_EQ(file_bytes(out), o);
  EXPECT_EQ(leftovers(), 0u);
  // Bad arguments.
  EXPECT_EQ(clip(src, src, T0, T0 + 100), ZQ_E_PARAMETERACTIVE);
  EXPECT_EQ(clip(src, out, T0 + 100, T0), E_INVALIDARG);
  BSTR shortlink = SysAllocStringByteLen(nullptr, 100);
  EXPECT_EQ(clip(src, out, T0, T0 + 100, &shortlink), E_INVALIDARG);
  SysFreeString(shortlink);
  BSTR link = SysAllocStringByteLen(nullptr, zq::tbs::ClipLinkView::kSize);
  EXPECT_EQ(server_->ClipTBDSFile(marked(src), CBstr(out.c_str()), CBstr(u""), 5, 0, 0, 2000000000, 0, &link, 0),
            E_INVALIDARG);  // a new name and a file handle
  SysFreeString(link);
}

// A capture whose header or first record holds a time no arithmetic can
// place. The window is placed on the grid from these times: a non-finite one
// is refused, far ones clamp (the window then holds no record, or the copy
// runs as usual with counts that are never negative), and no clip walks to
// an offset outside the capture. Block and wrapped ring captures alike.
TEST_F(HdaClip, WindowPlacedByCaptureTimesBeyondArithmetic) {
  constexpr HRESULT kBad = HRESULT(ERROR_INVALID_DATA);
  enum Field { kStart, kEnd, kFirstTime, kFirstRecord };
  const struct Case {
    Field field;
    double time;
    HRESULT hr;
  } cases[] = {
      {kStart, kFarPast, ZQ_E_DATANOTFOUND},
      {kStart, kFarFuture, ZQ_E_DATANOTFOUND},
      {kStart, kNaN, kBad},
      {kStart, -kInf, kBad},
      {kEnd, kFarPast, ZQ_E_DATANOTFOUND},
      {kEnd, kFarFuture, ZQ_E_DATANOTFOUND},
      {kEnd, kNaN, kBad},
      {kEnd, kInf, kBad},
      {kFirstTime, kFarPast, S_OK},
      {kFirstTime, kFarFuture, S_OK},
      {kFirstTime, kNaN, kBad},
      {kFirstTime, kInf, kBad},
      {kFirstRecord, kFarPast, ZQ_E_DATANOTFOUND},
      {kFirstRecord, kFarFuture, ZQ_E_DATANOTFOUND},
      {kFirstRecord, kNaN, kBad},
      {kFirstRecord, -kInf, kBad},
  };
  const std::u16string out = kFolder + u"\\out.TBS";
  for (int32_t ring_size : {0, 10}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("ring " + std::to_string(ring_size) + ", field " + std::to_string(c.field) + " at " +
                   std::to_string(c.time));
      CaptureShape shape;
      shape.ring_size = ring_size;
      shape.oldest = ring_size ? 4 : 0;
      std::vector<uint8_t> f;
      append_capture(f, shape);
      tbs::TbsHeaderRef h(f.data());
      h.set_end_trigger_time(h.capture_end());
      switch (c.field) {
        case kStart: h.set_capture_start(c.time); break;
        case kEnd: h.set_capture_end(c.time); break;
        case kFirstTime: h.set_first_record_time(c.time); break;
        case kFirstRecord:
          tbs::TrendRecordRef(f.data() + h.record_offset() + uint32_t(shape.oldest) * h.record_size(), 0)
              .set_time(c.time);
          break;
      }
      const std::u16string src = write_stream_file(u"times.TBS", f);
      std::filesystem::remove(zq::map_path(out));
      ASSERT_EQ(clip(src, out, T0 + 250, T0 + 720), c.hr);
      if (c.hr != S_OK) {
        EXPECT_FALSE(exists(out));
        continue;
      }
      const std::vector<DataSet> r = read_capture(out, 1);
      ASSERT_EQ(r.size(), 7u);
      EXPECT_EQ(r.front().time, T0 + 200);
      const std::vector<uint8_t> o = file_bytes(out);
      EXPECT_GE(tbs::TbsHeaderView(o.data()).pre_samples(), 0);
      EXPECT_GE(tbs::TbsHeaderView(o.data()).post_samples(), 0);
    }
  }
}

// Three captures of two streams, through the container: one stream file with
// three linked captures, and the same as CSV text.
TEST_F(HdaClip, ContainerClipChainsCapturesAndWritesCsv) {
  std::vector<uint8_t> f1, f2;
  const uint64_t c1 = capture(f1, u"Mixer", T0, 4);
  const uint64_t c2 = capture(f1, u"Mixer", T0 + 10000, 3);
  chain(f1, {c1, c2});
  capture(f2, u"Oven \"2\"", T0 + 20000, 5);
  // Triggers of the first capture: a tag trigger whose item names hold '%'
  // and a quote, and a time trigger at its end.
  tbs::TbsHeaderRef h(f1.data());
  tbs::TbdsEventRef start = h.start_event();
  start.set_type(tbs::TbdsEventRef::kTagTrigger);
  start.set_count(2);
  tbs::TbdsConditionRef k0 = *start.condition(0), k1 = *start.condition(1);
  k0.set_op(3);  // <
  k0.set_item(u"Level%1!s!");
  k0.set_constant_flag(1);
  k0.set_constant_type(2);
  k0.set_constant_float(2.5f);
  k0.set_link(1);
  k1.set_op(1);  // =
  k1.set_item(u"Valve\"A\"");
  k1.set_item2(u"Valve%2");
  tbs::TbdsEventRef stop = h.end_event();
  stop.set_type(tbs::TbdsEventRef::kTimeEvent);
  stop.set_time(T0 + 300);
  // Values: a negative integer and the unsigned type in the first record.
  tbs::TrendRecordRef r0(f1.data() + h.record_offset(), 3);
  r0.entry(0)->set(tbs::kTagTypeInt32, 0, uint32_t(-5));
  r0.entry(2)->set(7, 0, 0xFFFFFFFFu);
  tbs::tbs_set_item_name(f1.data(), h.record_offset(), 2, u"Tag\"C\"");

  const std::u16string p1 = write_stream_file(u"mixer.TBS", f1), p2 = write_stream_file(u"oven.TBS", f2);
  const std::u16string tbc = write_stream_file(
      u"plant.TBC", container({{p1, {T0, T0 + 300}}, {p1, {T0 + 10000, T0 + 10200}}, {p2, {T0 + 20000, 0}}}, {1}));

  const std::u16string out = kFolder + u"\\all.TBS";
  ASSERT_EQ(server_->ClipTBCFile(marked(tbc), CBstr(out.c_str()), CBstr(u"Batch 7\nsecond \"line\"\n"), 0, 0,
                                 LONG(T0 / 1000) + 100, 0, 0),
            S_OK);
  std::vector<uint8_t> o = file_bytes(out);
  tbs::MemorySource src(o);
  tbs::TbsFileLayout layout;
  ASSERT_EQ(tbs::scan_tbs_file(src, &layout), 0u);
  ASSERT_EQ(layout.captures.size(), 3u);
  EXPECT_EQ(layout.captures_end, o.size());
  for (size_t k = 0; k < 3; ++k) {
    tbs::TbsHeaderView hk(o.data() + layout.captures[k].header_offset);
    EXPECT_EQ(hk.captures(), 3);
    EXPECT_EQ(hk.prev_header(), k == 0 ? -1 : int64_t(layout.captures[k - 1].header_offset));
    EXPECT_EQ(hk.next_header(), k == 2 ? -1 : int64_t(layout.captures[k + 1].header_offset));
  }
  const size_t sizes[] = {4, 3, 5};
  const double firsts[] = {T0, T0 + 10000, T0 + 20000};
  for (int k = 0; k < 3; ++k) {
    std::vector<DataSet> r = read_capture(out, k + 1);
    ASSERT_EQ(r.size(), sizes[k]);
    EXPECT_EQ(r.front().time, firsts[k]);
    EXPECT_EQ(r.back().values[0].raw, (sizes[k] - 1) * 10);
  }

  // The same as CSV.
  const std::u16string csv = kFolder + u"\\all.CSV";
  ASSERT_EQ(server_->ClipTBCFile(marked(tbc), CBstr(csv.c_str()), CBstr(u"Batch 7\nsecond \"line\"\n"), 0, 0,
                                 LONG(T0 / 1000) + 100, 0, 0),
            S_OK);
  const std::string expected = file_text(zqtest::source_dir() + "/tests/history/clip_expected.csv");
  EXPECT_EQ(file_text(zq::map_path(csv)), expected);

  // Titles replace the first two lines once.
  ASSERT_EQ(server_->SetCSVTitle(CBstr(u"Line %1!s!\n"), CBstr(u"Unit %1!s!\n")), S_OK);
  ASSERT_EQ(server_->ClipTBCFile(marked(tbc), CBstr(csv.c_str()), CBstr(u""), 0, 0, LONG(T0 / 1000) + 100, 0, 0), S_OK);
  EXPECT_EQ(file_text(zq::map_path(csv)).substr(0, 21), "Line Plant\nUnit Mixer");
  ASSERT_EQ(server_->ClipTBCFile(marked(tbc), CBstr(csv.c_str()), CBstr(u""), 0, 0, LONG(T0 / 1000) + 100, 0, 0), S_OK);
  EXPECT_EQ(file_text(zq::map_path(csv)).substr(0, 16), "Controller Name:");

  // Nothing in the window: the earlier file stays as it was.
  EXPECT_EQ(server_->ClipTBCFile(marked(tbc), CBstr(out.c_str()), CBstr(u""), 0, 0, 1, 0, 0), ZQ_E_DATANOTFOUND);
  EXPECT_EQ(file_bytes(out), o);
  EXPECT_EQ(leftovers(), 0u);
}

// A clip never writes over a file it reads. The new name is refused when it
// leads to the stream file read (by ClipTBDSFile and ClipTBCFile), to the
// container, or to any stream file the container lists (ClipTBCFile), however
// the name is spelled; nothing is written and every file stays as it was.
TEST_F(HdaClip, ClipIntoAFileItReadsIsRefused) {
  std::vector<uint8_t> f1, f2, f3;
  capture(f1, u"Mixer", T0, 4);
  capture(f2, u"Oven", T0 + 20000, 5);
  capture(f3, u"Press", T0 + 900000, 5);
  const std::u16string p1 = write_stream_file(u"mixer.TBS", f1), p2 = write_stream_file(u"oven.TBS", f2),
                       p3 = write_stream_file(u"press.TBS", f3);
  // The oven's entry is marked deleted; the press lies after the window.
  const std::u16string tbc = write_stream_file(
      u"plant.TBC", container({{p1, {T0, T0 + 300}}, {p2, {T0 + 20000, T0 + 20400}}, {p3, {T0 + 900000, 0}}}, {1}));
  const std::string folder = zq::map_path(kFolder);
  std::filesystem::create_hard_link(folder + "/mixer.TBS", folder + "/mixer-link.TBS");
  std::filesystem::create_hard_link(folder + "/mixer.TBS", folder + "/mixer-link.CSV");
  std::filesystem::create_hard_link(folder + "/plant.TBC", folder + "/plant-link.TBS");
  std::filesystem::create_symlink(folder + "/mixer.TBS", folder + "/mixer-symlink.TBS");
  std::filesystem::create_directory_symlink(folder, folder + "/again");
  const std::vector<uint8_t> tbc_bytes = file_bytes(tbc);

  const struct Case {
    std::u16string target;
    bool read_by_tbs_clip;  // the mixer's stream file, which ClipTBDSFile reads too
  } cases[] = {
      {p1, true},
      {kFolder + u"\\MIXER.TBS", true},                   // another case
      {u"c:\\zqtrenddata\\Mixer.TBS", true},              // another case of the drive and folder
      {kFolder + u"\\..\\ZqTrendData\\mixer.TBS", true},  // through ".."
      {zq::utf8_to_utf16(folder + "/mixer.TBS"), true},   // the Linux path
      {kFolder + u"\\again\\mixer.TBS", true},            // through a folder link
      {kFolder + u"\\mixer-link.TBS", true},              // a hard link
      {kFolder + u"\\mixer-link.CSV", true},              // a hard link, as CSV text
      {kFolder + u"\\mixer-symlink.TBS", true},           // a symbolic link
      {p2, false},                                        // an entry marked deleted
      {p3, false},                                        // an entry after the window
      {kFolder + u"\\plant-link.TBS", false},             // the container itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zq::utf16_to_utf8(c.target));
    EXPECT_EQ(server_->ClipTBCFile(marked(tbc), CBstr(c.target.c_str()), CBstr(u""), LONG(T0 / 1000), 0,
                                   LONG(T0 / 1000) + 100, 0, 0),
              ZQ_E_PARAMETERACTIVE);
    if (c.read_by_tbs_clip) {
      EXPECT_EQ(clip(p1, c.target, T0, T0 + 1000), ZQ_E_PARAMETERACTIVE);
    }
    EXPECT_EQ(file_bytes(p1), f1);
    EXPECT_EQ(file_bytes(p2), f2);
    EXPECT_EQ(file_bytes(p3), f3);
    EXPECT_EQ(file_bytes(tbc), tbc_bytes);
    EXPECT_EQ(leftovers(), 0u);
  }
  // The refusal reaches the client with its text.
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  BSTR text = nullptr;
  ASSERT_EQ(info->GetDescription(&text), S_OK);
  EXPECT_EQ(CBstr(text).View(), u"The parameter cannot be changed while it is active.");
  SysFreeString(text);

  // A name that reaches none of them is written.
  EXPECT_EQ(clip(p1, kFolder + u"\\mixer-copy.TBS", T0, T0 + 1000), S_OK);
  EXPECT_EQ(server_->ClipTBCFile(marked(tbc), CBstr((kFolder + u"\\plant.CSV").c_str()), CBstr(u""), LONG(T0 / 1000), 0,
                                 LONG(T0 / 1000) + 100, 0, 0),
            S_OK);
}

// A clip that fails half-way (the disk fills while the new file is written,
// or a later stream file of the container cannot be read) leaves an earlier
// file of the new name as it was, and nothing beside it.
TEST_F(HdaClip, ClipFailingHalfWayLeavesTheEarlierFile) {
  std::vector<uint8_t> f1, f2;
  const uint64_t c1 = capture(f1, u"Mixer", T0, 4);
  const uint64_t c2 = capture(f1, u"Mixer", T0 + 10000, 3);
  chain(f1, {c1, c2});
  capture(f2, u"Oven", T0 + 20000, 5);
  const std::u16string p1 = write_stream_file(u"mixer.TBS", f1), p2 = write_stream_file(u"oven.TBS", f2);
  const std::u16string tbc =
      write_stream_file(u"plant.TBC", container({{p1, {T0, T0 + 10200}}, {p2, {T0 + 20000, T0 + 20400}}}));
  const std::u16string lost = kFolder + u"\\lost.TBS";
  const std::u16string lost_tbc =
      write_stream_file(u"lost.TBC", container({{p1, {T0, T0 + 10200}}, {lost, {T0 + 20000, T0 + 20400}}}));
  const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

  enum Fault { kDiskFull, kLostFile };
  const struct Case {
    bool container;
    const char16_t* name;
    Fault fault;
    HRESULT hr;
  } cases[] = {
      {true, u"out.TBS", kDiskFull, HRESULT(ERROR_DISK_FULL)},
      {true, u"out.CSV", kDiskFull, HRESULT(ERROR_DISK_FULL)},
      {false, u"out.TBS", kDiskFull, HRESULT(ERROR_DISK_FULL)},
      {false, u"out.CSV", kDiskFull, HRESULT(ERROR_DISK_FULL)},
      {true, u"out.TBS", kLostFile, HRESULT(ERROR_FILE_NOT_FOUND)},
      {true, u"out.CSV", kLostFile, HRESULT(ERROR_FILE_NOT_FOUND)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zq::utf16_to_utf8(c.name) + (c.container ? " from the container" : " from the stream file") +
                 (c.fault == kDiskFull ? ", disk full" : ", stream file lost"));
    const std::u16string target = write_stream_file(c.name, earlier);
    // The third write into the new file fails after a few bytes: the first
    // capture is written whole by then.
    std::atomic<int> writes{0};
    if (c.fault == kDiskFull) {
      zq::set_io_hook([&](const zq::IoCall& call) {
        if (call.kind != zq::IoCall::kWrite || !call.path.ends_with(".tmp") || ++writes < 3) return zq::IoVerdict{};
        return zq::IoVerdict{5, ERROR_DISK_FULL};
      });
    }
    HRESULT hr;
    if (c.container) {
      hr = server_->ClipTBCFile(marked(c.fault == kLostFile ? lost_tbc : tbc), CBstr(target.c_str()), CBstr(u""), 0, 0,
                                LONG(T0 / 1000) + 100, 0, 0);
    } else {
      hr = clip(p1, target, T0, T0 + 100000);
    }
    zq::set_io_hook(nullptr);
    EXPECT_EQ(hr, c.hr);
    if (c.fault == kDiskFull) {
      EXPECT_GE(writes.load(), 3);
    }
    EXPECT_EQ(file_bytes(target), earlier);
    EXPECT_EQ(file_bytes(p1), f1);
    EXPECT_EQ(leftovers(), 0u);
  }
}

// Product way 1 cuts the controller name by the length of the trend name;
// the cut stops at the start of the name and is made before quotes are
// doubled.
TEST_F(HdaClip, ProductWayOneCutsTheControllerNameWithinIt) {
  struct Case {
    const char16_t* cs;
    const char16_t* stream;
    int way;
    const char* controller;  // the quoted text of the "Controller Name:" line
    const char* trend;
  } cases[] = {
      {u"Plant_Mixer", u"Mixer", 1, "Plant_", "Mixer"},
      {u"Plant_Mixer", u"Mixer", 0, "Plant_Mixer", "Mixer"},
      {u"Plant_Mixer", u"Mixer", 2, "Plant_Mixer", "Mixer"},
      {u"Oven", u"Oven", 1, "", "Oven"},                        // the whole name
      {u"Cs", u"LongerTrendName", 1, "", "LongerTrendName"},    // a cut longer than the name
      {u"", u"Mixer", 1, "", "Mixer"},                          // no name at all
      {u"Mixer\"\"", u"XY", 1, "Mixer", "XY"},                  // the quotes go, not half of them
      {u"A\"B\"Mix", u"Mix", 1, "A\"\"B\"\"", "Mix"},           // the quotes stay, doubled
      {u"Plant\U0001F600", u"X", 1, "Plant\xEF\xBF\xBD", "X"},  // half a character cut: a replacement mark
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> f;
    capture(f, c.stream, T0, 3);
    tbs::TbsHeaderRef(f.data()).set_control_system(c.cs);
    const std::u16string src = write_stream_file(u"way.TBS", f);
    const std::u16string csv = kFolder + u"\\way.CSV";
    ASSERT_EQ(clip(src, csv, T0, T0 + 200, nullptr, c.way), S_OK) << c.controller;
    const std::string text = file_text(zq::map_path(csv));
    EXPECT_EQ(text.substr(0, text.find("Trend Tags:")),
              std::string("Controller Name:,\"") + c.controller + "\"\nTrend Name:,\"" + c.trend + "\"\n")
        << "way " << c.way << ", trend " << c.trend;
  }
}

TEST(HdaCsv, ValuesAndTexts) {
  std::string s;
  struct Case {
    uint8_t type;
    uint32_t raw;
    const char* text;
  } cases[] = {{1, uint32_t(-7), "-7"}, {1, 42, "42"}, {3, 0xFFFFFFFFu, "4294967295"}, {0, 3000000000u, "3000000000"}};
  for (const Case& c : cases) {
    s.clear();
    zq::history::csv::append_value(s, c.type, c.raw);
    EXPECT_EQ(s, c.text);
  }
  // Floats as the formatter's "%8f".
  for (float v : {0.0f, 1.5f, -2.25f, 123456.789f, 1e-7f, -0.0f, 3.4e38f, 1.0f / 0.0f}) {
    s.clear();
    zq::history::csv::append_value(s, 2, std::bit_cast<uint32_t>(v));
    EXPECT_EQ(s, zq::format("%8f", double(v))) << v;
  }
  EXPECT_EQ(zq::history::csv::double_quotes(u"a\"b\"\""), u"a\"\"b\"\"\"\"");
}

// ---------------------------------------------------------------------------
class HdaDeleteCapture : public HdaClip {
 protected:
  void SetUp() override {
    HdaClip::SetUp();
    const uint64_t a = capture(f_, u"Stream", T0, 2000);
    const uint64_t b = capture(f_, u"Stream", T0 + 300000, 4);
    const uint64_t c = capture(f_, u"Stream", T0 + 400000, 5);
    chain(f_, {a, b, c});
    const uint32_t n = 3;
    f_.insert(f_.end(), {'u', 'd', 'x'});
    f_.insert(f_.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
    path_ = write_stream_file(u"three.TBS", f_);
  }
  HRESULT remove(double start, double end) {
    return server_->DeleteTBDSCapture(marked(path_), LONG(start / 1000), INT(std::fmod(start, 1000)), LONG(end / 1000),
                                      INT(std::fmod(end, 1000)), 0);
  }
  std::vector<uint8_t> f_;
  std::u16string path_;
};

TEST_F(HdaDeleteCapture, LeavesOutOneCaptureAndKeepsTheUserData) {
  ASSERT_EQ(remove(T0 + 300000, T0 + 300300), S_OK);
  BSTR out = nullptr;
  int n = 0;
  ASSERT_EQ(server_->GetTBDSCaptureInfo(CBstr(path_.c_str()), &out, &n), S_OK);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(tbs::TbcEntryView(reinterpret_cast<const uint8_t*>(out) + 1008).start_time(), T0 + 400000);
  SysFreeString(out);
  EXPECT_EQ(read_capture(path_, 2).size(), 5u);
  const LONG h = open_stream(path_);
  ASSERT_EQ(server_->ReadUserData(h, &out, &n), S_OK);
  EXPECT_EQ(n, 3);
  SysFreeString(out);
  server_->CloseTrendDataFile(h);
  EXPECT_EQ(leftovers(), 0u);

  // No capture with these times: the file stays as it is.
  const std::vector<uint8_t> before = file_bytes(path_);
  EXPECT_EQ(remove(T0 + 1, T0 + 2), S_OK);
  EXPECT_EQ(file_bytes(path_), before);

  // The last captures go: the file goes.
  ASSERT_EQ(remove(T0, T0 + 199900), S_OK);
  ASSERT_EQ(remove(T0 + 400000, T0 + 400400), S_OK);
  EXPECT_FALSE(exists(path_));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(HdaDeleteCapture, FileOpenThroughAnotherHandleStaysIntact) {
  const LONG h = open_stream(path_);
  EXPECT_EQ(remove(T0 + 300000, T0 + 300300), HRESULT(ERROR_SHARING_VIOLATION));
  server_->CloseTrendDataFile(h);
  EXPECT_EQ(file_bytes(path_), f_);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(HdaDeleteCapture, KilledHalfWayLeavesTheOriginal) {
  // The process is killed (SIGXFSZ) while it writes the new file.
  auto killed = [&] {
    rlimit lim{100000, 100000};
    setrlimit(RLIMIT_FSIZE, &lim);
    remove(T0 + 300000, T0 + 300300);
    std::_Exit(0);
  };
  EXPECT_EXIT(killed(), ::testing::KilledBySignal(SIGXFSZ), "");
  EXPECT_EQ(file_bytes(path_), f_);
  // A later delete is not hindered by what the killed one left.
  EXPECT_EQ(remove(T0 + 300000, T0 + 300300), S_OK);
  BSTR out = nullptr;
  int n = 0;
  ASSERT_EQ(server_->GetTBDSCaptureInfo(CBstr(path_.c_str()), &out, &n), S_OK);
  EXPECT_EQ(n, 2);
  SysFreeString(out);
}

}  // namespace
