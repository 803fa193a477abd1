// Captures left before their end: the repair of stream files and container
// entries from what the files hold, a live capture left alone, and a capture
// in a child process killed mid-way, repaired when the control system next
// starts trending.
#include "streaming/stream_repair.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "control/elg.h"
#include "tests/streaming/stream_fixture.h"
#include "tests/testlib/elg_records.h"

extern char** environ;

namespace {

using namespace sttest;
namespace tbs = zq::tbs;

constexpr double kT0 = RingWriter::kStart;
double At(int64_t k) { return kT0 + 100.0 * double(k); }

void WriteFileBytes(std::u16string_view system_path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(zq::resolve_path(system_path), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A stream file of control system Plant as a capture of one item at 100 ms
// left it: the records that reached the file (time At(i) and value i for the
// i-th from the oldest), the header's claims, and what lies behind the records.
struct Torn {
  uint32_t ring = 0;  // > 0: ring mode of that many records
  uint32_t written = 0;
  uint32_t counted = 0;
  uint32_t oldest = 0;
  int32_t interval = 1;
  double end = 0.0;  // the header's end time
  int32_t start_index = 0;
  int32_t end_index = -1;
  double end_time = 0.0;
  bool spin_word = false;
  uint32_t tail = 0;  // bytes behind the records (block mode)
  bool zero_tail = false;
  // Ring mode: the oldest records replaced in place by newer ones not yet
  // counted, the last of them not whole.
  uint32_t replaced = 0;
};

std::vector<uint8_t> StreamFile(const Torn& t) {
  const std::vector<uint8_t> op = Operation(1, int32_t(t.ring), t.interval, 1);
  const uint64_t columns = tbs::tbs_columns_for(1, 1);
  const uint64_t ro = tbs::tbs_record_offset(columns), rs = tbs::tbs_record_size(columns, 1);
  std::vector<uint8_t> file(ro + rs * (t.ring ? t.ring : t.written), 0);
  tbs::TbsHeaderInit init;
  init.control_system = u"Plant";
  init.stream_name = u"S1";
  init.columns = uint32_t(columns);
  init.items = 1;
  init.rate_us = 100000;
  init.operation = op.data();
  init.block_mode = t.ring == 0;
  tbs::init_tbs_header(file.data(), init);
  const tbs::TbsHeaderRef h(file.data());
  h.set_capacity(t.ring ? t.ring : t.counted);
  h.set_filled(t.counted);
  h.set_oldest(int32_t(t.oldest));
  h.set_capture_start(At(0));
  h.set_first_record_time(At(0));
  h.set_capture_end(t.end);
  h.set_start_trigger_index(t.start_index);
  h.set_end_trigger_index(t.end_index);
  h.set_end_trigger_time(t.end_index >= 0 ? t.end_time : t.end);
  if (t.spin_word) std::memset(h.spin_word(), 0xFF, sizeof(uint32_t));
  tbs::tbs_set_item_name(file.data(), size_t(ro), 0, u"A");
  const uint32_t entries = uint32_t(tbs::tbs_record_entries(rs));
  for (uint32_t i = 0; i < t.written; ++i) {
    const uint64_t slot = t.ring ? (t.oldest + i) % t.ring : i;
    const tbs::TrendRecordRef r(file.data() + ro + slot * rs, entries);
    r.set_missing(0);
    r.set_time(At(i));
    for (uint32_t e = 0; e < entries; ++e) r.entry(e)->set_empty();
    r.entry(0)->set(tbs::kTagTypeFloat, tbs::kTagGood, std::bit_cast<uint32_t>(float(i)));
  }
  for (uint32_t j = 0; j < t.replaced; ++j) {
    const tbs::TrendRecordRef r(file.data() + ro + ((t.oldest + j) % t.ring) * rs, entries);
    r.set_missing(j + 1 == t.replaced ? 1 : 0);
    r.set_time(At(t.written + j));
  }
  for (uint32_t b = 0; b < t.tail; ++b) file.push_back(t.zero_tail ? 0 : uint8_t(0x40 + b % 7));
  return file;
}

// A container listing one capture: its entry as the capture's start wrote it
// (0 records, end 0), or as its end updated it.
std::vector<uint8_t> ContainerOf(const std::vector<uint8_t>& stream_file, std::u16string_view path, bool ended,
                                 std::u16string_view cs = u"Plant") {
  std::vector<uint8_t> box(tbs::kTbcHeadSize + tbs::kTbcEntrySize, 0);
  tbs::init_tbc_head(box.data());
  std::vector<uint8_t> header(stream_file.begin(), stream_file.begin() + tbs::kTbsHeaderSize);
  tbs::TbsHeaderRef(header.data()).set_capture_end(0.0);
  const tbs::TbcEntryRef e(box.data() + tbs::kTbcHeadSize);
  tbs::fill_tbc_entry(e, tbs::TbsHeaderView(header.data()), path, u"start", u"end");
  e.set_control_system(cs);
  if (ended) tbs::update_tbc_entry(e, tbs::TbsHeaderView(stream_file.data()), u"start", u"end");
  return box;
}

class StreamRepair : public StreamTest {
 protected:
  std::u16string InFolder(std::u16string_view name) { return std::u16string(kFolder) + u"\\" + std::u16string(name); }
  // Captures of the data folder's containers, with their stream files.
  std::vector<Capture> Captures() {
    std::vector<Capture> out;
    for (auto& e : std::filesystem::directory_iterator(zq::resolve_path(std::u16string_view(kFolder)))) {
      if (e.path().extension() != ".TBC") continue;
      for (Capture& c : ReadContainer(InFolder(zq::utf8_to_utf16(e.path().filename().string()))))
        out.push_back(std::move(c));
    }
    return out;
  }
  std::string AllClaimsBroken(bool mid_update = false) {
    std::string out;
    for (auto& e : std::filesystem::directory_iterator(zq::resolve_path(std::u16string_view(kFolder))))
      if (e.path().extension() == ".TBC")
        out += ClaimsBroken(InFolder(zq::utf8_to_utf16(e.path().filename().string())), mid_update);
    return out;
  }
};

// Torn captures of every kind the writer can leave (and the kinds an older
// writer left), each repaired from its file: the header counts the sound
// records in the file and names their times, an end trigger among them with
// its pre- and post-samples, the entry repeats the header, a block-mode tail
// that holds no whole sound record is cut. A second repair finds nothing.
TEST_F(StreamRepair, ATornCaptureIsFinishedFromWhatItsFileHolds) {
  struct Case {
    const char* what;
    Torn torn;
    uint32_t records;  // after the repair
    double end;
    int32_t end_index = -1;
    int32_t pre = 0, post = 0;
  } cases[] = {
      {"the header counts fewer records than reached the file", {.written = 10, .counted = 8, .end = At(7)}, 10, At(9)},
      {"an end time set before its block reached the file", {.written = 8, .counted = 8, .end = At(11)}, 8, At(7)},
      {"a record cut short behind the last whole one",
       {.written = 8, .counted = 8, .end = At(7), .tail = 30},
       8,
       At(7)},
      {"zeros behind the last sound record",
       {.written = 8, .counted = 6, .end = At(5), .tail = 3 * 78, .zero_tail = true},
       8,
       At(7)},
      {"an end trigger in the file and the spin word left set",
       {.written = 20,
        .counted = 20,
        .end = At(19),
        .start_index = 2,
        .end_index = 12,
        .end_time = At(12),
        .spin_word = true},
       20,
       At(19),
       12,
       2,
       7},
      {"an end trigger past the records",
       {.written = 8, .counted = 8, .end = At(7), .end_index = 12, .end_time = At(12)},
       8,
       At(7)},
      {"ring, full and wrapped, the end trigger still in it",
       {.ring = 10,
        .written = 10,
        .counted = 10,
        .oldest = 4,
        .end = At(9),
        .start_index = 4,
        .end_index = 0,
        .end_time = At(6)},
       10,
       At(9),
       0,
       0,
       3},
      // Records 2..9 left, from slot 6; record 7 in slot 1 is the 5th.
      {"ring, its oldest records replaced by ones not counted yet",
       {.ring = 10,
        .written = 10,
        .counted = 10,
        .oldest = 4,
        .end = At(9),
        .start_index = 4,
        .end_index = 1,
        .end_time = At(7),
        .replaced = 2},
       8,
       At(9),
       1,
       0,
       2},
      {"ring, counters past the records written",
       {.ring = 10, .written = 6, .counted = 9, .oldest = 0, .end = At(8)},
       6,
       At(5)},
      {"folded over 3: an end within the last record's ring records stays",
       {.written = 5, .counted = 5, .interval = 3, .end = At(4) + 200.0},
       5,
       At(4) + 200.0},
      {"folded over 3: an end past them does not",
       {.written = 5, .counted = 5, .interval = 3, .end = At(4) + 300.0},
       5,
       At(4)},
      {"nothing reached the file", {.written = 0, .counted = 0, .end = At(3)}, 0, 0.0},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string name = zq::utf8_to_utf16(std::to_string(serial++));
    const std::u16string path = InFolder(u"Plant%S1%100%240101000000" + name + u".TBS");
    const std::vector<uint8_t> file = StreamFile(c.torn);
    WriteFileBytes(path, file);
    WriteFileBytes(InFolder(u"Box" + name + u".TBC"), ContainerOf(file, path, false));

    const auto repaired = zq::stream::repair_interrupted_captures(kFolder, kCs);
    ASSERT_EQ(repaired.size(), 1u);
    EXPECT_EQ(repaired[0].stream_file, path);
    EXPECT_EQ(repaired[0].records, c.records);
    EXPECT_FALSE(repaired[0].dropped);
    EXPECT_EQ(AllClaimsBroken(), "");

    const std::vector<uint8_t> after = ReadFileBytes(path);
    const tbs::TbsHeaderView h(after.data());
    EXPECT_EQ(h.filled(), c.records);
    EXPECT_EQ(h.capacity(), c.torn.ring ? c.torn.ring : c.records);
    EXPECT_EQ(h.capture_end(), c.end);
    EXPECT_EQ(h.end_trigger_index(), c.end_index);
    EXPECT_EQ(h.pre_samples(), c.pre);
    EXPECT_EQ(h.post_samples(), c.post);
    EXPECT_EQ(zq::bytes::get<uint32_t>(std::span<const uint8_t>(after), tbs::TbsHeaderView::kSpinWord), 0u);
    if (!c.torn.ring) {
      EXPECT_EQ(after.size(), h.record_offset() + uint64_t(c.records) * h.record_size());
    } else {
      EXPECT_EQ(after.size(), file.size());
    }
    const auto caps = ReadContainer(InFolder(u"Box" + name + u".TBC"));
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].entry_filled, c.records);
    EXPECT_EQ(caps[0].entry_end, c.end);
    EXPECT_GT(caps[0].entry_size_mb, 0.0);

    // Done once: nothing is left to repair, nothing changes.
    EXPECT_TRUE(zq::stream::repair_interrupted_captures(kFolder, kCs).empty());
    EXPECT_EQ(ReadFileBytes(path), after);
  }
}

// Captures the repair is not to touch, and one whose stream file is gone.
TEST_F(StreamRepair, OnlyInterruptedCapturesOfTheControlSystemInItsFolderAreRepaired) {
  const Torn torn{.written = 10, .counted = 8, .end = At(11), .spin_word = true};
  struct Case {
    const char* what;
    std::u16string_view cs;           // of the entry
    std::u16string_view listed_path;  // as the entry names it
    bool ended;
    bool foreign_magic;
    bool file_there;
    bool dropped;  // the entry is marked deleted
  } cases[] = {
      {"an entry that its capture's end updated", u"Plant", u"C:\\Data\\P%S1%100%1.TBS", true, false, true, false},
      {"another control system's entry", u"Other", u"C:\\Data\\P%S1%100%2.TBS", false, false, true, false},
      {"a stream file outside the data folder", u"Plant", u"C:\\Elsewhere\\P%S1%100%3.TBS", false, false, true, false},
      {"a stream file that streaming did not write", u"Plant", u"C:\\Data\\P%S1%100%4.TBS", false, true, true, false},
      {"a stream file that is gone", u"Plant", u"C:\\Data\\P%S1%100%5.TBS", false, false, false, true},
  };
  CreateFolderPath(u"C:\\Elsewhere");
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string path(c.listed_path);
    std::vector<uint8_t> file = StreamFile(torn);
    if (c.foreign_magic) tbs::TbsHeaderRef(file.data()).set_magic(tbs::kTbtMagic);
    if (c.file_there) WriteFileBytes(path, file);
    const std::u16string box = InFolder(u"Box" + zq::utf8_to_utf16(std::to_string(serial++)) + u".TBC");
    const std::vector<uint8_t> container = ContainerOf(file, path, c.ended, c.cs);
    WriteFileBytes(box, container);

    const auto repaired = zq::stream::repair_interrupted_captures(kFolder, kCs);
    if (c.dropped) {
      ASSERT_EQ(repaired.size(), 1u);
      EXPECT_TRUE(repaired[0].dropped);
      const auto caps = ReadContainer(box);
      ASSERT_EQ(caps.size(), 1u);
      EXPECT_EQ(caps[0].deleted, 1u);
    } else {
      EXPECT_TRUE(repaired.empty());
      EXPECT_EQ(ReadFileBytes(box), container);
      EXPECT_EQ(ReadFileBytes(path), file);
    }
  }
}

// A capture running in this process holds its stream file: the repair
// leaves it and its entry alone; once it ends, it is not repaired either.
TEST_F(StreamRepair, ALiveCaptureIsLeftAlone) {
  cs_->Add(u"G", 100000, u"A", 0);
  RingWriter w(kFolder, kCs, 100000, 12, 1000, 1);
  IZqTrendTBDataStreaming* s = NewStream();
  ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr(u"A")), S_OK);
  Configure(s, TimeEvent(w.Time(0)), TimeEvent(w.Time(100000)), Operation(1, 0, 1, 1));
  for (int64_t n = 0; n < 30; ++n) w.Write(n, {F(float(n))});
  LONG cookie = 0;
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  ASSERT_EQ(State(s), 3);
  auto caps = ReadContainer(Container(s));
  ASSERT_EQ(caps.size(), 1u);
  const std::vector<uint8_t> file = caps[0].bytes, box = ReadFileBytes(Container(s));
  EXPECT_EQ(tbs::TbsHeaderView(file.data()).filled(), 28u);  // 7 blocks of 4; 2 records wait in the next

  EXPECT_TRUE(zq::stream::repair_interrupted_captures(kFolder, kCs).empty());
  EXPECT_EQ(ReadFileBytes(caps[0].path), file);
  EXPECT_EQ(ReadFileBytes(Container(s)), box);

  ASSERT_EQ(s->StopTBDS(), S_OK);
  caps = ReadContainer(Container(s));
  EXPECT_EQ(caps[0].entry_filled, 30u);
  EXPECT_TRUE(zq::stream::repair_interrupted_captures(kFolder, kCs).empty());
  EXPECT_EQ(AllClaimsBroken(), "");
}

// ---------------------------------------------------------------------------
// A capture killed mid-way in another process.

// The child: zqh_stream_capture_helper, its input and output on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string program = zqtest::helper_path("stream_capture_helper");
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    Kill();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  // The next line it prints (empty once it ended).
  std::string Line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // SIGKILL; its exit status.
  int Kill() {
    if (pid_ <= 0) return -2;
    ::kill(pid_, SIGKILL);
    const int status = zqtest::wait_exit(pid_, 10000);
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;
};

// The error-log records of control system Plant.
std::vector<zq::elg::Record> LogRecords() { return zqtest::elg_records(u"C:\\Data\\Plant.ELG"); }

// A capture killed with SIGKILL in its child process: the files it leaves
// claim nothing they lack (the entry no record); the control system's next
// start of trending repairs the header and the entry from the stream file,
// with one error-log line; a walk over the stream file's bytes agrees with
// them, and the history server reads as many records. Paused captures are
// killed at a known point (a block part-filled, in folded and ring modes
// after the end trigger), running ones wherever the kill lands.
TEST_F(StreamRepair, ACaptureKilledMidwayIsRepairedAtTheNextStart) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int64_t records;  // in the repaired capture (-1: wherever the kill landed)
    double first, end;
    int32_t end_index, pre, post;
  } cases[] = {
      {"blocks, raw, 1001 records copied", {"block", "1001"}, 1000, At(0), At(999), -1, 0, 0},
      // 333 records complete (ring records 0..998), 332 in the file; the end
      // trigger at ring record 300 began record 100.
      {"blocks, folded over 3, after the end trigger", {"folded", "1000"}, 332, At(0), At(995), 100, 0, 231},
      // Ring records 701..1200 in a ring of 500 whose oldest is at 201; the
      // end trigger at ring record 1000 is at index 0, the 300th.
      {"ring, wrapped, after the end trigger", {"ring", "1201"}, 500, At(701), At(1200), 0, 0, 200},
      {"blocks, raw, killed while writing", {"block", "200", "run"}, -1, At(0), 0, -1, 0, 0},
      {"ring, killed while writing", {"ring", "1201", "run"}, -1, 0, 0, 0, 0, 0},
  };
  std::string why;
  ASSERT_NE(zqtest::load_and_register("ZoltraControl", &why), nullptr) << why;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    std::filesystem::remove_all(zq::resolve_path(std::u16string_view(kFolder)), ec);
    CreateFolderPath(kFolder);

    Child child(c.args);
    ASSERT_EQ(child.Line(), "ready");
    std::vector<Capture> caps = Captures();
    ASSERT_EQ(caps.size(), 1u);
    const std::u16string path = caps[0].path;
    if (c.records < 0) {
      // Running: killed once another 200 records or more are in.
      ASSERT_EQ(child.Line(), "running");
    }
    ASSERT_EQ(child.Kill(), 128 + SIGKILL);

    // As the kill left it: nothing claimed that the file lacks (but a ring
    // written in place, whose oldest record the kill may have caught being
    // replaced before its counters moved); the entry claims no record. A
    // header the kill caught mid-update counts the records before its end
    // names them.
    if (c.args[0] != "ring" || c.records >= 0) {
      EXPECT_EQ(AllClaimsBroken(/*mid_update=*/c.records < 0), "");
    }
    caps = Captures();
    ASSERT_EQ(caps.size(), 1u);
    if (c.records < 0 && caps[0].entry_filled != 0) {
      // The capture came to its end before the kill landed (a slow machine
      // runs few cycles a second): it is whole, and nothing is to repair.
      EXPECT_EQ(AllClaimsBroken(), "");
      continue;
    }
    EXPECT_EQ(caps[0].entry_size_mb, 0.0);
    EXPECT_EQ(caps[0].entry_filled, 0u);
    const size_t log_before = LogRecords().size();

    // The next start of trending.
    zq::ComPtr<IZqTrendControlSystem> cs;
    ASSERT_EQ(CoCreateInstance(CLSID_ZqTrendControlSystem, nullptr, 0x17, IID_IZqTrendControlSystem, cs.put_void()),
              S_OK);
    ASSERT_EQ(cs->SetControlSystemName(CBstr(kCs)), S_OK);
    ASSERT_EQ(cs->SetFolderName(CBstr(kFolder)), S_OK);
    ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);
    ASSERT_EQ(cs->StopControlSystemTrend(), S_OK);

    EXPECT_EQ(AllClaimsBroken(), "");
    caps = Captures();
    ASSERT_EQ(caps.size(), 1u);
    const Capture& cap = caps[0];
    const tbs::TbsHeaderView h = cap.header();
    // The stream file walked byte by byte: its sound records in order. A
    // ring may go on with newer records that the writer had put in place of
    // its oldest ones but not counted yet (not known to be whole): the
    // repair leaves them out.
    const uint64_t ro = h.record_offset(), rs = h.record_size();
    const bool ring = h.ring_mode();
    const WalkedRecords walked =
        WalkRecords(cap.bytes, ro, rs, ring ? h.capacity() : 0, ring ? uint64_t(h.oldest()) : 0, UINT32_MAX);
    if (ring) {
      EXPECT_GE(walked.times.size(), h.filled());
    } else {
      EXPECT_EQ(walked.times.size(), h.filled());
    }
    EXPECT_EQ(cap.entry_filled, h.filled());
    EXPECT_GT(cap.entry_size_mb, 0.0);
    if (!ring) {
      EXPECT_EQ(cap.bytes.size(), ro + h.filled() * rs);
    }
    // Record n of the ring holds value n: a raw record holds its own, one
    // folded over 3 the mean of its three.
    const double folded = h.operation().outputs() == tbs::kOutputRaw ? 0.0 : 1.0;
    for (const auto& r : cap.Records())
      ASSERT_EQ(RecEntry(r, 0).as_float(), float((RecTime(r) - kT0) / 100.0 + folded)) << "record at " << RecTime(r);
    EXPECT_EQ(zq::bytes::get<uint32_t>(std::span<const uint8_t>(cap.bytes), tbs::TbsHeaderView::kSpinWord), 0u);
    if (c.records >= 0) {
      EXPECT_EQ(h.filled(), uint32_t(c.records));
      EXPECT_EQ(cap.entry_start, c.first);
      EXPECT_EQ(cap.entry_end, c.end);
      EXPECT_EQ(h.end_trigger_index(), c.end_index);
      EXPECT_EQ(h.pre_samples(), c.pre);
      EXPECT_EQ(h.post_samples(), c.post);
    } else {
      EXPECT_GT(h.filled(), 0u);
      EXPECT_EQ(cap.entry_end, walked.times.at(h.filled() - 1));
    }
    History history;
    EXPECT_EQ(history.Read(path).sets.size(), h.filled());

    // One error-log line for the repaired capture.
    const auto log = LogRecords();
    ASSERT_EQ(log.size(), log_before + 1);
    EXPECT_EQ(log.back().string_id, zq::stream::kIdsCaptureRepaired);
    EXPECT_EQ(log.back().code, S_OK);
    EXPECT_EQ(log.back().severity, zq::elg::kSeveritySystem);
    EXPECT_EQ(log.back().path, path);
    EXPECT_EQ(log.back().text, std::u16string(zq::stream::kCaptureRepairedText));

    // A later start has nothing left to repair.
    ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);
    ASSERT_EQ(cs->StopControlSystemTrend(), S_OK);
    EXPECT_EQ(LogRecords().size(), log_before + 1);
    cs->Shutdown();
  }
}

}  // namespace
