// Block-mode captures while the writer keeps writing, the disk running full,
// item removal during captures, container and stream-file operations.
#include <atomic>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/files/positioned.h"
#include "streaming/stream_repair.h"
#include "tests/streaming/stream_fixture.h"

namespace {

using namespace sttest;

class StreamBlock : public StreamTest {
 protected:
  void TearDown() override {
    unsetenv("ZQ_FAKE_FREE_MB");
    StreamTest::TearDown();
  }
  // Stream files in the data folder.
  size_t StreamFiles() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(zq::resolve_path(std::u16string_view(kFolder))))
      if (e.path().extension() == ".TBS") ++n;
    return n;
  }
  std::u16string InFolder(std::u16string_view name) { return std::u16string(kFolder) + u"\\" + std::u16string(name); }
};

// A 1 ms ring, a block-mode capture, the writer writing on its own thread
// during every cycle: every record arrives, in order, across ring wraps.
TEST_F(StreamBlock, BlockModeLosesNoRecordWhileTheWriterWrites) {
  cs_->Add(u"G", 1000, u"A", 0);
  cs_->Add(u"G", 1000, u"B", 1, 1);
  RingWriter w(kFolder, kCs, 1000, 12, 20000, 2);
  IZqTrendTBDataStreaming* s = NewStream();
  ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr(u"A")), S_OK);
  ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr(u"B")), S_OK);
  Configure(s, TimeEvent(w.Time(0)), TimeEvent(w.Time(100000000)), Operation(1, 0, 1, 1));
  auto write = [&](int64_t from, int64_t to) {
    for (int64_t n = from; n < to; ++n) w.Write(n, {F(float(n % 1000)), I(int32_t(n))});
  };
  write(0, 500);
  LONG cookie = 0;
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  constexpr int64_t kTotal = 30000;
  for (int64_t at = 500; at < kTotal; at += 500) {
    std::thread writer(write, at, at + 500);
    ASSERT_EQ(Cycle(s, &cookie), S_OK);
    writer.join();
  }
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Cycle(s, &cookie), S_OK);
  ASSERT_EQ(s->StopTBDS(), S_OK);

  const auto caps = ReadContainer(Container(s));
  ASSERT_EQ(caps.size(), 1u);
  const auto h = caps[0].header();
  EXPECT_FALSE(h.ring_mode());
  EXPECT_EQ(h.operation().capture_size(), 0);
  EXPECT_EQ(h.filled(), uint32_t(kTotal));
  EXPECT_EQ(h.capacity(), uint32_t(kTotal));
  EXPECT_EQ(caps[0].entry_filled, uint32_t(kTotal));
  const auto recs = caps[0].Records();
  ASSERT_EQ(recs.size(), size_t(kTotal));
  for (int64_t n = 0; n < kTotal; ++n) {
    ASSERT_EQ(RecTime(recs[n]), w.Time(n)) << n;
    ASSERT_EQ(RecMissing(recs[n]), 0);
    ASSERT_EQ(int32_t(RecEntry(recs[n], 1).raw()), int32_t(n));
  }
}

// A block-mode capture that ends on a part-filled block (100 ms: blocks of
// 4 records): the last records reach the file before the container entry is
// updated, so the entry counts exactly what the file holds.
TEST_F(StreamBlock, CaptureEndingInAPartBlockFlushesBeforeTheEntry) {
  struct Case {
    const char* what;
    int64_t end;  // end-event record (-1: stopped instead)
    uint32_t outputs;
    int32_t interval;
    uint32_t records;     // stream records expected
    int64_t last_copied;  // the last ring record copied
  } cases[] = {
      {"end event, 3 of 4", 10, 1, 1, 11, 10},
      {"stopped, 2 of 4", -1, 1, 1, 50, 49},
      {"folded, half-built last record, 1 of 4", 13, 0x02, 3, 5, 13},
  };
  cs_->Add(u"G", 100000, u"A", 0);
  RingWriter w(kFolder, kCs, 100000, 12, 1000, 1);
  for (int64_t n = 0; n < 50; ++n) w.Write(n, {F(float(n))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IZqTrendTBDataStreaming* s = NewStream(zq::utf8_to_utf16(std::string("B") + std::to_string(&c - cases)));
    ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr(u"A")), S_OK);
    Configure(s, TimeEvent(w.Time(0)), TimeEvent(w.Time(c.end >= 0 ? c.end : 100000)),
              Operation(c.outputs, 0, c.interval, 1));
    LONG cookie = 0;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Cycle(s, &cookie), S_OK);
    if (c.end < 0) {
      ASSERT_EQ(State(s), 3);
      ASSERT_EQ(s->StopTBDS(), S_OK);
    }
    EXPECT_NE(State(s), 3);

    const auto caps = ReadContainer(Container(s));
    ASSERT_EQ(caps.size(), 1u);
    const Capture& cap = caps[0];
    const auto h = cap.header();
    EXPECT_FALSE(h.ring_mode());
    EXPECT_EQ(h.filled(), c.records);
    EXPECT_EQ(h.capacity(), c.records);
    // The entry against the file: records, size, times.
    EXPECT_EQ(cap.entry_filled, c.records);
    EXPECT_EQ(cap.bytes.size(), h.record_offset() + c.records * h.record_size());
    EXPECT_EQ(cap.entry_size_mb, double(cap.bytes.size()) / 1048576.0);
    EXPECT_EQ(cap.entry_start, w.Time(0));
    EXPECT_EQ(cap.entry_end, w.Time(c.last_copied));
    EXPECT_EQ(h.capture_end(), w.Time(c.last_copied));
    const auto recs = cap.Records();
    ASSERT_EQ(recs.size(), c.records);
    for (uint32_t k = 0; k < c.records; ++k) {
      const int64_t first = int64_t(k) * c.interval;
      const int64_t last = std::min<int64_t>(first + c.interval - 1, c.last_copied);
      ASSERT_EQ(RecTime(recs[k]), w.Time(first)) << k;
      ASSERT_EQ(RecMissing(recs[k]), 0) << k;
      ASSERT_EQ(RecEntry(recs[k], 0).as_float(), float(first + last) / 2) << k;  // the raw value, or the mean
    }
  }
}

// The disk running full during a block-mode capture: one error-log entry,
// the capture ends cleanly with what reached the file, later attempts are
// not reported again and leave no files behind.
TEST_F(StreamBlock, DiskRunningFullGivesOneLogEntryAndACleanEnd) {
  setenv("ZQ_FAKE_FREE_MB", "100000", 1);
  cs_->Add(u"G", 100000, u"A", 0);
  RingWriter w(kFolder, kCs, 100000, 12, 1000, 1);
  auto write = [&](int64_t from, int64_t to) {
    for (int64_t n = from; n < to; ++n) w.Write(n, {F(float(n % 100))});
  };
  IZqTrendTBDataStreaming* s = NewStream();
  // Block mode at 100 ms: blocks of 4 records.
  Configure(s, TagEvent({{u"G", u"A", 4, 50.0f}}), TimeEvent(w.Time(100000)), Operation(1, 0, 1, 3));
  write(0, 10);
  LONG cookie = 0;
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  write(10, 100);
  ASSERT_EQ(Cycle(s, &cookie), S_OK);  // the capture starts at 51; 12 blocks reach the file
  EXPECT_EQ(State(s), 3);
  setenv("ZQ_FAKE_FREE_MB", "50", 1);
  write(100, 300);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Cycle(s, &cookie), S_OK);  // later triggers fail quietly

  ASSERT_EQ(cs_->log.size(), 1u);
  EXPECT_EQ(cs_->log[0].code, ZQ_E_DISKALMOSTFULL);
  EXPECT_EQ(cs_->log[0].ids, 332);
  EXPECT_EQ(cs_->log[0].severity, 2);
  EXPECT_EQ(cs_->log[0].text, "Your Hard Drive is about full (less than 100MB remaining).");
  const auto caps = ReadContainer(Container(s));
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].header().filled(), 48u);
  EXPECT_EQ(caps[0].entry_filled, 48u);
  const auto recs = caps[0].Records();
  ASSERT_EQ(recs.size(), 48u);
  for (int64_t k = 0; k < 48; ++k) {
    ASSERT_EQ(RecTime(recs[k]), w.Time(51 + k));
    ASSERT_EQ(RecEntry(recs[k], 0).as_float(), float(51 + k));
  }
  EXPECT_EQ(StreamFiles(), 1u);
  EXPECT_NE(State(s), 3);
}

// The disk filling up in the middle of a block write (the write stops after
// part of the block): one error-log entry, the capture ends with the blocks
// that reached the file whole, nothing of the cut block stays in the file,
// and the history server reads and clips exactly those records, the
// capture's end being the last of them.
TEST_F(StreamBlock, FullDiskInTheMiddleOfABlockWriteKeepsOnlyWholeBlocks) {
  setenv("ZQ_FAKE_FREE_MB", "100000", 1);
  cs_->Add(u"G", 100000, u"A", 0);
  RingWriter w(kFolder, kCs, 100000, 12, 1000, 1);
  auto write = [&](int64_t from, int64_t to) {
    for (int64_t n = from; n < to; ++n) w.Write(n, {F(float(n))});
  };
  IZqTrendTBDataStreaming* s = NewStream();
  ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr(u"A")), S_OK);
  // Block mode at 100 ms: blocks of 4 records.
  Configure(s, TimeEvent(w.Time(0)), TimeEvent(w.Time(100000)), Operation(1, 0, 1, 1));
  write(0, 21);
  LONG cookie = 0;
  ASSERT_EQ(Cycle(s, &cookie), S_OK);  // five blocks reach the file; record 20 waits in the next
  ASSERT_EQ(State(s), 3);

  std::atomic<int> cut{0};
  zq::set_io_hook([&](const zq::IoCall& c) -> zq::IoVerdict {
    if (c.kind != zq::IoCall::kWrite || !c.path.ends_with(".TBS")) return {};
    ++cut;
    return {c.size / 2 + 1, ERROR_DISK_FULL};
  });
  struct Unhook {
    ~Unhook() { zq::set_io_hook({}); }
  } unhook;
  write(21, 40);
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  zq::set_io_hook({});
  EXPECT_GE(cut.load(), 1);
  EXPECT_NE(State(s), 3);

  ASSERT_EQ(cs_->log.size(), 1u);
  EXPECT_EQ(cs_->log[0].code, ZQ_E_DISKALMOSTFULL);
  EXPECT_EQ(cs_->log[0].ids, 332);
  const auto caps = ReadContainer(Container(s));
  ASSERT_EQ(caps.size(), 1u);
  const Capture& cap = caps[0];
  const auto h = cap.header();
  constexpr uint32_t kWhole = 20;
  EXPECT_EQ(h.filled(), kWhole);
  EXPECT_EQ(h.capacity(), kWhole);
  EXPECT_EQ(cap.entry_filled, kWhole);
  EXPECT_EQ(cap.bytes.size(), h.record_offset() + kWhole * h.record_size());
  EXPECT_EQ(h.capture_end(), w.Time(kWhole - 1));
  EXPECT_EQ(cap.entry_end, w.Time(kWhole - 1));

  History history;
  const HistoryFile f = history.Read(cap.path);
  ASSERT_EQ(f.sets.size(), kWhole);
  for (uint32_t k = 0; k < kWhole; ++k) {
    EXPECT_EQ(f.sets[k].time, w.Time(k)) << k;
    EXPECT_EQ(f.sets[k].missing, 0) << k;
    ASSERT_EQ(f.sets[k].values.size(), 1u);
    EXPECT_EQ(std::bit_cast<float>(f.sets[k].values[0].raw), float(k)) << k;
  }
  const std::u16string clipped = InFolder(u"clipped.TBS");
  ASSERT_EQ(history.Clip(cap.path, clipped, w.Time(0), w.Time(kWhole - 1)), S_OK);
  EXPECT_EQ(history.Read(clipped).sets.size(), kWhole);
}

// A capture's writes one by one: its container's head and entry, every
// block, the last block and the entry's update at its end. At each of them
// the files are read as a host killed right then would leave them; and each
// write fails in turn, with nothing written or cut short by a full disk. The
// container and the stream file never claim what the stream file lacks, and
// the start-up repair leaves no listed capture unfinished.
TEST_F(StreamBlock, EveryWriteOfACaptureLeavesFilesThatClaimOnlyWhatTheyHold) {
  struct Case {
    const char* what;
    uint32_t outputs;
    int32_t capture_size;  // > 0: ring mode of that many records
    int32_t interval;
    int64_t end;   // the end event's record
    int32_t post;  // records after the end trigger (0: no end action)
  } cases[] = {
      {"blocks, raw", 1, 0, 1, 30, 0},
      {"blocks, folded over 3, trigger in a half-built record, post-trigger records", 0x02, 0, 3, 31, 4},
      {"ring, folded over 3, trigger in a half-built record, post-trigger records", 0x02, 20, 3, 31, 4},
  };
  struct Failure {
    const char* what;
    zq::IoVerdict verdict;  // size: bytes written of the failing call
    bool cut;
  } failures[] = {{"nothing written", {0, ERROR_WRITE_FAULT}, false},
                  {"cut by a full disk", {0, ERROR_DISK_FULL}, true}};
  cs_->Add(u"G", 100000, u"A", 0);
  RingWriter w(kFolder, kCs, 100000, 12, 1000, 1);
  for (int64_t n = 0; n < 60; ++n) w.Write(n, {F(float(n))});
  const std::string folder = zq::resolve_path(std::u16string_view(kFolder));
  auto ours = [&](const std::string& path) {
    return path.starts_with(folder) && (path.ends_with(".TBS") || path.ends_with(".TBC"));
  };
  int serial = 0;
  // One capture with the k-th write failing (0: none); the writes it made.
  auto capture = [&](const Case& c, int k, const Failure* f) -> int {
    const std::u16string name = u"W" + zq::utf8_to_utf16(std::to_string(serial++));
    IZqTrendTBDataStreaming* s = NewStream(name);
    EXPECT_EQ(s->InsertItem(CBstr(u"G"), CBstr(u"A")), S_OK);
    const std::vector<uint8_t> post = Action(c.post);
    Configure(s, TimeEvent(w.Time(0)), TimeEvent(w.Time(c.end)), Operation(c.outputs, c.capture_size, c.interval, 1),
              nullptr, c.post ? &post : nullptr);
    const std::u16string marker = u"%" + name + u"%";
    auto containers = [&] {
      std::vector<std::u16string> out;
      for (auto& e : std::filesystem::directory_iterator(folder)) {
        const std::u16string file = zq::utf8_to_utf16(e.path().filename().string());
        if (file.ends_with(u".TBC") && file.find(marker) != file.npos) out.push_back(InFolder(file));
      }
      return out;
    };
    std::vector<std::string> broken;
    int writes = 0;
    zq::set_io_hook([&](const zq::IoCall& call) -> zq::IoVerdict {
      if (call.kind != zq::IoCall::kWrite || !ours(call.path)) return {};
      for (const auto& container : containers())
        if (const std::string b = ClaimsBroken(container); !b.empty())
          broken.push_back("before write " + std::to_string(writes + 1) + ": " + b);
      if (++writes != k) return {};
      zq::IoVerdict v = f->verdict;
      if (f->cut) v.size = call.size / 2;
      return v;
    });
    struct Unhook {
      ~Unhook() { zq::set_io_hook({}); }
    } unhook;
    LONG cookie = 0;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Cycle(s, &cookie), S_OK);
    if (State(s) == 3) {
      EXPECT_EQ(s->StopTBDS(), S_OK);
    }
    zq::set_io_hook({});
    EXPECT_EQ(broken, std::vector<std::string>{});
    for (const auto& container : containers()) EXPECT_EQ(ClaimsBroken(container), "");
    // The start-up repair finishes what the failure left unfinished, and only that.
    for (const auto& r : zq::stream::repair_interrupted_captures(kFolder, kCs)) {
      EXPECT_NE(r.container.find(marker), r.container.npos);
      EXPECT_FALSE(r.dropped);
    }
    for (const auto& container : containers()) {
      EXPECT_EQ(ClaimsBroken(container), "");
      if (ReadFileBytes(container).size() < zq::tbs::kTbcHeadSize) continue;  // its head never made it
      for (const Capture& cap : ReadContainer(container)) EXPECT_TRUE(cap.deleted || cap.entry_size_mb > 0.0);
    }
    EXPECT_TRUE(zq::stream::repair_interrupted_captures(kFolder, kCs).empty());
    return writes;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int writes = capture(c, 0, nullptr);
    EXPECT_GE(writes, c.capture_size > 0 ? 3 : 7);  // head, entry, (4 blocks or more,) update
    for (const Failure& f : failures) {
      SCOPED_TRACE(f.what);
      for (int k = 1; k <= writes; ++k) {
        SCOPED_TRACE("write " + std::to_string(k));
        capture(c, k, &f);
      }
    }
  }
}

TEST_F(StreamBlock, RemovingTriggerItemUnbindsTheCondition) {
  cs_->Add(u"G", 100000, u"A", 0);
  cs_->Add(u"G", 100000, u"B", 1);
  RingWriter w(kFolder, kCs, 100000, 12, 1000, 2);
  IZqTrendTBDataStreaming* s = NewStream();
  ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr(u"B")), S_OK);
  Configure(s, TagEvent({{u"G", u"A", 4, 50.0f}}), TimeEvent(w.Time(1000)), Operation(1, 100, 1, 1));
  for (int64_t n = 0; n < 10; ++n) w.Write(n, {F(float(n)), F(0)});
  LONG cookie = 0;
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  ASSERT_EQ(s->RemoveItem(CBstr(u"G"), CBstr(u"A")), S_OK);
  for (int64_t n = 10; n < 100; ++n) w.Write(n, {F(float(n)), F(0)});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Cycle(s, &cookie), S_OK);
  EXPECT_TRUE(Container(s).empty());
  CBstr names;
  ASSERT_EQ(s->GetItemNameList(&names), S_OK);
  EXPECT_EQ(std::u16string(names.View()), u"G\\B;");
}

TEST_F(StreamBlock, RemovingTheLastItemOfACapturingGroupEndsItsCaptureFirst) {
  cs_->Add(u"G", 100000, u"A", 0);
  RingWriter w(kFolder, kCs, 100000, 12, 1000, 1);
  IZqTrendTBDataStreaming* s = NewStream();
  ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr(u"A")), S_OK);
  Configure(s, TimeEvent(w.Time(0)), TimeEvent(w.Time(100000)), Operation(1, 200, 1, 1));
  for (int64_t n = 0; n < 50; ++n) w.Write(n, {F(float(n))});
  LONG cookie = 0;
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  ASSERT_EQ(State(s), 3);
  ASSERT_EQ(s->RemoveItem(CBstr(u"G"), CBstr(u"A")), S_OK);
  EXPECT_EQ(State(s), 2);
  INT rates = -1;
  CBstr list;
  ASSERT_EQ(s->GetUpdateRates(&rates, &list), S_OK);
  EXPECT_EQ(rates, 0);
  const auto caps = ReadContainer(Container(s));
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].entry_filled, 50u);
  EXPECT_EQ(caps[0].header().filled(), 50u);
  ASSERT_EQ(Cycle(s, &cookie), S_OK);  // nothing left to stream, nothing breaks
}

TEST_F(StreamBlock, ContainerRenameDeleteAndItemRename) {
  cs_->Add(u"G", 100000, u"A", 0);
  RingWriter w(kFolder, kCs, 100000, 12, 1000, 1);
  IZqTrendTBDataStreaming* s = NewStream();
  // A > 50 on a ramp, ending at record 70: captures 51..70, then 71 alone.
  Configure(s, TagEvent({{u"G", u"A", 4, 50.0f}}), TimeEvent(w.Time(70)), Operation(1, 100, 1, 5, u"Cont"));
  for (int64_t n = 0; n < 10; ++n) w.Write(n, {F(float(n))});
  LONG cookie = 0;
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  for (int64_t n = 10; n < 100; ++n) w.Write(n, {F(float(n))});
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  const std::u16string cont = Container(s);
  EXPECT_EQ(cont, InFolder(u"Cont.TBC"));
  // While a capture runs, the current container is not touched.
  ASSERT_EQ(s->SetTBDSEndEvent(RecordBstr(TimeEvent(w.Time(100000)))), S_OK);
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  ASSERT_EQ(State(s), 3);
  EXPECT_EQ(s->RenameTBDSContainerFile(CBstr(cont.c_str()), CBstr(InFolder(u"X.TBC").c_str())), ZQ_E_TBDSSTARTED);
  EXPECT_EQ(s->DeleteTBDSContainerFile(CBstr(u"")), ZQ_E_TBDSSTARTED);
  // Item renames reach the running capture and the files of the container.
  ASSERT_EQ(s->RenameItem(CBstr(kZqAccessCode), CBstr(u"A"), CBstr(u"path"), 1, CBstr(u"A2"), CBstr(u"A2")), S_OK);
  ASSERT_EQ(s->StopTBDS(), S_OK);
  auto caps = ReadContainer(cont);
  ASSERT_EQ(caps.size(), 3u);
  EXPECT_EQ(caps[0].header().filled(), 20u);
  EXPECT_EQ(caps[1].header().filled(), 1u);
  EXPECT_EQ(caps[2].header().first_record_time(), w.Time(72));
  for (auto& c : caps) EXPECT_EQ(zq::tbs::tbs_item_name(c.bytes.data(), c.bytes.size(), 0), u"A2");

  // Paths outside the data folder, other extensions: refused, and nothing
  // is touched. Where the path can hold a file, a copy of the container
  // (listing the object's stream files) lies there.
  const std::u16string linux_folder = zq::utf8_to_utf16(zq::resolve_path(std::u16string_view(kFolder)));
  const std::vector<uint8_t> cont_bytes = ReadFileBytes(cont);
  struct Bad {
    std::u16string path;
    bool planted;
  } bads[] = {{u"C:\\Other\\Bad.TBC", true},  // outside the data folder
              {InFolder(u"..\\Bad.TBC"), true},
              {InFolder(u"Sub\\Bad.TBC"), true},
              {InFolder(u"Bad.tbc"), true},
              {InFolder(u"Bad.TBS"), true},  // not a container
              {caps[1].path, false},         // a stream file of the container
              {u"Bad.TBC", false}};          // relative
  for (const Bad& bad : bads) {
    SCOPED_TRACE(zq::utf16_to_utf8(bad.path));
    const std::string file = zq::resolve_path(bad.path);
    if (bad.planted) {
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(cont_bytes.data()), std::streamsize(cont_bytes.size()));
    }
    const CBstr b(bad.path.c_str());
    EXPECT_EQ(s->RenameTBDSContainerFile(CBstr(cont.c_str()), b), E_INVALIDARG);
    EXPECT_EQ(s->RenameTBDSContainerFile(b, CBstr(InFolder(u"Y.TBC").c_str())), E_INVALIDARG);
    EXPECT_EQ(s->DeleteTBDSContainerFile(b), E_INVALIDARG);
    EXPECT_EQ(s->DeleteTBDSFile(b, CBstr(caps[1].path.c_str())), E_INVALIDARG);
    if (bad.planted) {
      EXPECT_EQ(ReadFileBytes(bad.path), cont_bytes);
      std::filesystem::remove(file);
    }
    EXPECT_EQ(ReadFileBytes(cont), cont_bytes);
    EXPECT_EQ(StreamFiles(), 3u);
  }
  std::filesystem::remove_all(zq::resolve_path(u"C:\\Other"));
  EXPECT_EQ(s->DeleteTBDSFile(CBstr(cont.c_str()), CBstr(u"C:\\Other\\a.TBS")), E_INVALIDARG);
  EXPECT_FALSE(std::filesystem::exists(zq::resolve_path(InFolder(u"Y.TBC"))));

  // Rename over an existing file: replaced in one step; the full Linux form
  // of the data folder is the same folder.
  { std::ofstream(zq::resolve_path(InFolder(u"Old.TBC"))) << "old"; }
  const std::u16string target = linux_folder + u"/Old.TBC";
  ASSERT_EQ(s->RenameTBDSContainerFile(CBstr(cont.c_str()), CBstr(target.c_str())), S_OK);
  EXPECT_EQ(Container(s), target);
  EXPECT_FALSE(std::filesystem::exists(zq::resolve_path(cont)));
  ASSERT_EQ(ReadContainer(target).size(), 3u);

  // Deleting one stream file marks its entry.
  ASSERT_EQ(s->DeleteTBDSFile(CBstr(target.c_str()), CBstr(caps[0].path.c_str())), S_OK);
  EXPECT_FALSE(std::filesystem::exists(zq::resolve_path(caps[0].path)));
  auto after = ReadContainer(target);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].deleted, 1u);
  EXPECT_EQ(after[1].deleted, 0u);
  // Deleting the container deletes the files it lists.
  ASSERT_EQ(s->DeleteTBDSContainerFile(CBstr(u"")), S_OK);
  EXPECT_FALSE(std::filesystem::exists(zq::resolve_path(target)));
  EXPECT_EQ(StreamFiles(), 0u);
  EXPECT_TRUE(Container(s).empty());
}

}  // namespace
