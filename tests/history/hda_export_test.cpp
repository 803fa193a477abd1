// zq-export: a capture through the server's clip, and a window of a live ring
// through ReadDataSets, written as the same CSV lines.
#include <atomic>
#include <sstream>

#include "history/hda_csv.h"
#include "platform/files/positioned.h"
#include "support/zqerrors.h"
#include "tests/history/hda_fixture.h"

using namespace hdafix;

namespace {

std::string text_of(const std::u16string& path) {
  std::ifstream f(zq::map_path(path), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}
// Files of the data folder that a writer left beside its target.
size_t leftovers() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(zq::map_path(kFolder)))
    if (e.path().filename().string().find(".tmp") != std::string::npos) ++n;
  return n;
}
void put(const std::u16string& path, const std::string& text) {
  std::ofstream(zq::map_path(path), std::ios::binary | std::ios::trunc) << text;
}
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class HdaExport : public HdaTest {
 protected:
  int run(std::initializer_list<std::string> args) {
    return zqtest::run_program(zqtest::bin_dir() + "/zq-export", args);
  }
};

TEST_F(HdaExport, CaptureIsTheServersClip) {
  std::vector<uint8_t> f;
  CaptureShape s;
  s.capacity = s.filled = 20;
  append_capture(f, s);
  const std::u16string src = write_stream_file(u"cap.TBS", f);
  const std::u16string mine = kFolder + u"\\mine.csv";
  ASSERT_EQ(run({"capture", zq::map_path(src), zq::map_path(mine), "--from", "1700000000500", "--comment", "x"}), 0);

  BSTR link = SysAllocStringByteLen(nullptr, zq::tbs::ClipLinkView::kSize);
  std::memset(link, 0, zq::tbs::ClipLinkView::kSize);
  CBstr old_name(src.c_str());
  old_name += u",";
  old_name += kZqNameMarker;
  const std::u16string direct = kFolder + u"\\direct.CSV";
  ASSERT_EQ(
      server_->ClipTBDSFile(old_name, CBstr(direct.c_str()), CBstr(u"x"), -1, 1700000000, 500, 2000000000, 0, &link, 0),
      S_OK);
  SysFreeString(link);
  EXPECT_EQ(text_of(mine), text_of(direct));
  EXPECT_EQ(lines_of(text_of(mine)).size(), 12u + 15u + 1u);  // header lines, records from 500 ms, the blank line

  EXPECT_EQ(run({"capture", zq::map_path(src)}), 2);
  EXPECT_EQ(run({"capture", "/nonexistent/x.TBS", zq::map_path(mine)}), 1);
}

// An export that fails (nothing in the window) leaves an earlier output as
// it was, whether the server writes the output itself (a name ending
// ".CSV") or zq-export renames it into place; an output that is the stream
// file read is refused before anything is written.
TEST_F(HdaExport, CaptureNeverDestroysAnEarlierOutputOrItsSource) {
  std::vector<uint8_t> f;
  CaptureShape s;
  s.capacity = s.filled = 20;
  append_capture(f, s);
  const std::u16string src = write_stream_file(u"cap.TBS", f);
  for (const char16_t* name : {u"\\mine.csv", u"\\mine.CSV"}) {
    const std::u16string mine = kFolder + name;
    SCOPED_TRACE(zq::utf16_to_utf8(mine));
    put(mine, "earlier");
    EXPECT_EQ(run({"capture", zq::map_path(src), zq::map_path(mine), "--from", "1800000000000"}), 1);
    EXPECT_EQ(text_of(mine), "earlier");
    ASSERT_EQ(run({"capture", zq::map_path(src), zq::map_path(mine)}), 0);
    EXPECT_EQ(text_of(mine).substr(0, 16), "Controller Name:");
    EXPECT_EQ(leftovers(), 0u);
  }
  const std::vector<uint8_t> before = [&] {
    std::ifstream in(zq::map_path(src), std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
  }();
  const std::string folder = zq::map_path(kFolder);
  for (const std::string& out : {folder + "/cap.TBS", folder + "/CAP.TBS",
                                 folder + "/../" + std::filesystem::path(folder).filename().string() + "/cap.TBS"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(run({"capture", zq::map_path(src), out}), 2);
    std::ifstream in(zq::map_path(src), std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {}), before);
    EXPECT_EQ(leftovers(), 0u);
  }
}

TEST_F(HdaExport, RingWindowThroughReadDataSets) {
  RingWriter w(u"Plant", 100, 200, 5, {u"Speed", u"Temp\"C\""});
  const double t0 = 1.7e12;
  for (int k = 0; k < 50; ++k) w.write(t0 + 100 * k, k);
  const std::u16string out = kFolder + u"\\ring.csv";
  ASSERT_EQ(run({"ring", "Plant", "100", zq::map_path(out), "--from", "1700000001000", "--to", "1700000002000"}), 0);
  std::vector<std::string> l = lines_of(text_of(out));
  ASSERT_EQ(l.size(), 7u + 11u);
  EXPECT_EQ(l[0], "Controller Name:,\"Plant\"");
  EXPECT_EQ(l[1], "Trend Name:,\"Plant%100\"");
  EXPECT_EQ(l[2], "Trend Tags:,\"2\"");
  EXPECT_EQ(l[3], "Sample Period:,\"100\" ms");
  EXPECT_EQ(l[4], "Start Time:,11/14/2023,22:13:21;000");
  EXPECT_EQ(l[5], "Stop Time:,11/14/2023,22:13:22;000");
  EXPECT_EQ(l[6], "Header:,Date,Time,\"Speed\",\"Temp\"\"C\"\"\"");
  EXPECT_EQ(l[7], "Data,11/14/2023,22:13:21;000,\"10\",\"11\"");
  EXPECT_EQ(l[17], "Data,11/14/2023,22:13:22;000,\"20\",\"21\"");

  // The same window in local time (TZ=UTC here), with and without milliseconds.
  const std::u16string local = kFolder + u"\\local.csv";
  ASSERT_EQ(run({"ring", "Plant", "100", zq::map_path(local), "--from", "2023-11-14 22:13:21.000", "--to",
                 "2023-11-14 22:13:22"}),
            0);
  EXPECT_EQ(text_of(local), text_of(out));

  EXPECT_EQ(run({"ring", "Plant", "250", zq::map_path(out)}), 1);  // no such ring
}

// A ring export that fails half-way (the disk fills while the text is
// written) leaves an earlier output as it was, and nothing beside it.
TEST_F(HdaExport, RingExportFailingHalfWayLeavesTheEarlierOutput) {
  RingWriter w(u"Plant", 100, 200, 5, {u"Speed"});
  for (int k = 0; k < 50; ++k) w.write(1.7e12 + 100 * k, k);
  const std::u16string out = kFolder + u"\\ring.csv";
  put(out, "earlier");
  std::atomic<int> cut{0};
  zq::set_io_hook([&](const zq::IoCall& c) {
    if (c.kind != zq::IoCall::kWrite || !c.path.ends_with(".tmp")) return zq::IoVerdict{};
    ++cut;
    return zq::IoVerdict{100, ERROR_DISK_FULL};
  });
  const zq::history::csv::RingExport r =
      zq::history::csv::export_ring(server_.get(), "Plant", 100, "", zq::map_path(out), 0, 1e300, {});
  zq::set_io_hook(nullptr);
  EXPECT_EQ(std::string(r.step), "write");
  EXPECT_GT(cut.load(), 0);
  EXPECT_EQ(text_of(out), "earlier");
  EXPECT_EQ(leftovers(), 0u);

  // Without the fault the new text replaces it.
  ASSERT_EQ(
      std::string(zq::history::csv::export_ring(server_.get(), "Plant", 100, "", zq::map_path(out), 0, 1e300, {}).step),
      "");
  EXPECT_EQ(lines_of(text_of(out)).size(), 7u + 50u);
  EXPECT_EQ(leftovers(), 0u);
}

// The writers overtake a ring export between two reads (the first read's
// text is being written when the ring goes round): the export fails and
// writes nothing, rather than a CSV that lacks the rest of the window.
TEST_F(HdaExport, RingExportOvertakenBetweenReadsFailsAndLeavesTheEarlierOutput) {
  std::vector<std::u16string> names;
  for (int i = 0; i < 40; ++i) names.push_back(u"Item" + zq::utf8_to_utf16(std::to_string(i)));
  const int32_t capacity = 1500;
  RingWriter w(u"Plant", 100, capacity, int32_t(names.size()) + 2, names);
  const double t0 = 1.7e12;
  int k = 0;
  for (; k < 1200; ++k) w.write(t0 + 100 * k, k);
  const std::u16string out = kFolder + u"\\ring.csv";
  put(out, "earlier");
  // The first piece of text reaches the file while the first read's records
  // are written out: the writers go once round the ring meanwhile.
  std::atomic<int> pieces{0};
  zq::set_io_hook([&](const zq::IoCall& c) {
    if (c.kind == zq::IoCall::kWrite && c.path.ends_with(".tmp") && pieces++ == 0)
      for (const int end = k + capacity; k < end; ++k) w.write(t0 + 100 * k, k);
    return zq::IoVerdict{};
  });
  const zq::history::csv::RingExport r =
      zq::history::csv::export_ring(server_.get(), "Plant", 100, "", zq::map_path(out), 0, 1e300, {});
  zq::set_io_hook(nullptr);
  ASSERT_GT(pieces.load(), 0);
  EXPECT_EQ(std::string(r.step), "read");
  EXPECT_EQ(r.hr, ZQ_E_BUFFEROVERRUN);
  EXPECT_TRUE(text_of(out) == "earlier") << "the earlier output was replaced by a part of the window";
  EXPECT_EQ(leftovers(), 0u);

  // Left alone, the export holds the whole ring.
  ASSERT_EQ(
      std::string(zq::history::csv::export_ring(server_.get(), "Plant", 100, "", zq::map_path(out), 0, 1e300, {}).step),
      "");
  EXPECT_EQ(lines_of(text_of(out)).size(), 7u + size_t(capacity));
}

// A window that ends with the last record of a full read: the export
// holds it whole, whether the writer is there or gone.
TEST_F(HdaExport, WindowEndingWithAFullReadIsWhole) {
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live ? "live" : "writer gone");
    RingWriter w(u"Plant", 100, 3000, 5, {u"Speed"});
    const double t0 = 1.7e12;
    for (int k = 0; k < 2500; ++k) w.write(t0 + 100 * k, k);
    if (!live) w.close();
    const std::u16string out = kFolder + u"\\ring.csv";
    const zq::history::csv::RingExport r =
        zq::history::csv::export_ring(server_.get(), "Plant", 100, "", zq::map_path(out), t0, t0 + 100 * 999, {});
    EXPECT_EQ(std::string(r.step), "");
    EXPECT_EQ(r.records, 1000);
    EXPECT_EQ(lines_of(text_of(out)).size(), 7u + 1000u);
  }
}

// A full ring whose writers have begun the next record in the slot the
// header still calls the oldest: the export holds every whole record.
TEST_F(HdaExport, RingWithARecordBegunInTheOldestSlotExportsItsWholeRecords) {
  RingWriter w(u"Plant", 100, 20, 5, {u"Speed", u"Temp"});
  const double t0 = 1.7e12;
  for (int k = 0; k < 25; ++k) w.write(t0 + 100 * k, k);
  w.begin(t0 + 2500, 25, 1);
  const std::u16string out = kFolder + u"\\ring.csv";
  ASSERT_EQ(run({"ring", "Plant", "100", zq::map_path(out)}), 0);
  const std::vector<std::string> l = lines_of(text_of(out));
  ASSERT_EQ(l.size(), 7u + 19u);
  EXPECT_EQ(l[4], "Start Time:,11/14/2023,22:13:20;600");
  EXPECT_EQ(l[5], "Stop Time:,11/14/2023,22:13:22;400");
  EXPECT_EQ(l[7], "Data,11/14/2023,22:13:20;600,\"6\",\"7\"");
  EXPECT_EQ(l[25], "Data,11/14/2023,22:13:22;400,\"24\",\"25\"");
}

// "No records" is the answer for a ring that holds none; a ring that holds
// some but cannot be read gives the server's failure.
TEST_F(HdaExport, OnlyARingWithoutRecordsIsEmpty) {
  const double t0 = 1.7e12;
  const struct Case {
    const char16_t* cs;
    int records;
    double oldest_time;  // 0: on the grid
    const char* step;
    HRESULT hr;
  } cases[] = {
      {u"Empty", 0, 0, "empty", S_OK},
      {u"Whole", 10, 0, "", S_OK},
      {u"FarOldest", 10, kFarFuture, "read", ZQ_E_BUFFEROVERRUN},
      {u"NaNOldest", 10, kNaN, "read", HRESULT(ERROR_INVALID_DATA)},
  };
  for (const Case& c : cases) {
    const std::string cs = CBstr(c.cs).ToUtf8();
    SCOPED_TRACE(cs);
    RingWriter w(c.cs, 100, 100, 5, {u"S0"});
    for (int k = 0; k < c.records; ++k) w.write(t0 + 100 * k, k);
    if (c.oldest_time != 0) w.store_time(0, c.oldest_time);
    const std::u16string out = kFolder + u"\\" + c.cs + u".csv";
    const zq::history::csv::RingExport r =
        zq::history::csv::export_ring(server_.get(), cs, 100, "", zq::map_path(out), 0, 1e300, {});
    EXPECT_STREQ(r.step, c.step);
    EXPECT_EQ(r.hr, c.hr);
    EXPECT_EQ(r.records, *c.step ? 0 : c.records);
    EXPECT_EQ(run({"ring", cs, "100", zq::map_path(out)}), *c.step ? 1 : 0);
  }
}

// Float entries show as the formatter's "%8f", whatever their size.
TEST_F(HdaExport, RingFloatsShowAsTheFormattersFixedText) {
  RingWriter w(u"Mill", 100, 200, 5, {u"Level", u"Count"});
  const double t0 = 1.7e12;
  const float values[] = {0.1f,  -2.5f,        1e-7f,       123456.789f, 16777215.0f, 3.4e38f,
                          -0.0f, 0.000000499f, 99.9999995f, 1.0f / 3,    -7.0e-5f};
  w.write(t0, 0);
  for (size_t k = 0; k < std::size(values); ++k)
    w.write_entry(t0 + 100.0 * double(k + 1), {tbt::Entry::of_float(tbt::kTypeFloat, tbt::kStatusGood, values[k]),
                                               tbt::Entry::of_int(1, tbt::kStatusGood, int32_t(k))});
  const std::u16string out = kFolder + u"\\mill.csv";
  ASSERT_EQ(run({"ring", "Mill", "100", zq::map_path(out)}), 0);
  const std::vector<std::string> l = lines_of(text_of(out));
  ASSERT_EQ(l.size(), 7u + 1u + std::size(values));
  for (size_t k = 0; k < std::size(values); ++k) {
    const std::string want = ",\"" + zq::format("%8f", double(values[k])) + "\",\"" + std::to_string(k) + "\"";
    EXPECT_EQ(l[8 + k].substr(l[8 + k].size() - std::min(want.size(), l[8 + k].size())), want) << values[k];
  }
}

}  // namespace
