// Writes the seed inputs of every fuzz target with the system's own writers
// (the ring module, the stream-file and container statements, the error
// log's writer, the configuration file's encoder, the list codecs, the
// request writer, the request path encoder, the simulated device's frames as
// its tests build them), so that the seeds follow the formats:
//   fuzz_seeds OUT-FOLDER
// writes OUT-FOLDER/<target>/<seed> (each target's folder is emptied first).
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/ioipath.h"
#include "comm/messages/motion.h"
#include "comm/messages/udt.h"
#include "control/elg.h"
#include "formats/bytes.h"
#include "formats/csc_format.h"
#include "formats/drive_lists.h"
#include "formats/item_attributes.h"
#include "formats/tbc_format.h"
#include "formats/tbds_records.h"
#include "formats/tbs_clip_link.h"
#include "formats/tbs_format.h"
#include "formats/tbt_format.h"
#include "interfaces/outside/kbl32.h"
#include "platform/com/oleauto.h"
#include "platform/remote/remote_wire.h"
#include "platform/sync/handles.h"
#include "simulator/enip_server.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/remote_request_thing.h"
#include "tests/simulator/enip_client.h"

namespace {

namespace fs = std::filesystem;
namespace tbt = zq::tbt;
namespace tbs = zq::tbs;
namespace wire = zq::remote::wire;
using Bytes = std::vector<uint8_t>;

// Output root, set by main before any seed function runs; every seed() call writes below it.
fs::path g_out;

// Writes one seed as OUT/target/name and creates the folder when it is missing. The file is
// truncated, so a rerun replaces an earlier seed of the same name. A failed write ends the program
// with status 1.
void seed(const std::string& target, const std::string& name, const Bytes& b) {
  const fs::path dir = g_out / target;
  fs::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  if (!f) {
    std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

// Little-endian pieces of an input.
struct Build {
  // The bytes built so far. Every member appends to the end and returns the builder, so calls
  // chain as in Build().u8(1).u16(2).
  Bytes b;
  Build& u8(uint8_t v) { return raw(&v, 1); }
  Build& u16(uint16_t v) { return raw(&v, 2); }
  Build& u32(uint32_t v) { return raw(&v, 4); }
  Build& i32(int32_t v) { return raw(&v, 4); }
  Build& f64(double v) { return raw(&v, 8); }
  Build& text(const std::string& s) { return raw(s.data(), s.size()); }
  Build& text(const std::u16string& s) { return raw(s.data(), s.size() * 2); }
  Build& bytes(const Bytes& v) { return raw(v.data(), v.size()); }
  // Copies n bytes as they lie in memory. Numbers therefore come out in the host's byte order,
  // which gives the little-endian pieces only on a little-endian host.
  Build& raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
    return *this;
  }
};

// Base time of every ring record, capture, event and log-free time below; later times are offsets
// from it. kT0 / 1000 (1.7e9) still fits an int32, which the clip seed relies on.
constexpr double kT0 = 1.7e12;  // ms since 1970

// ---------------------------------------------------------------------------
// Ring files, written through the ring module.
Bytes ring(int32_t slots, int32_t records, int32_t written, int32_t rate_us = 1000000, int32_t keep = 1) {
  // The module computes the file size from slots and records, so initialize gets exactly the
  // buffer it expects. Any fault from initialize aborts the program.
  Bytes b(tbt::file_size(slots, records));
  tbt::Ring r;
  tbt::InitParams p;
  p.name = u"Fz";
  p.keep_minutes = keep;
  p.persistence_mark = 0.5f;
  p.records = records;
  p.slots = slots;
  // At most three slots get names and data: the three-slot ring uses all of its slots, while the
  // 5- and 12-slot rings leave the rest unused.
  p.used_slots = std::min(3, slots);
  p.rate_us = rate_us;
  if (tbt::Ring::initialize(b.data(), b.size(), p, &r) != tbt::Fault::none) std::abort();
  // Naming stops at the first index the module reports unusable, even if fewer than used_slots
  // names were written.
  for (int32_t i = 0; i < p.used_slots && tbt::index_usable(slots, i); ++i) {
    r.set_name_slot(i, u"Tag" + std::u16string(1, char16_t(u'A' + i)));
    r.set_alias_slot(i, u"Alias" + std::u16string(1, char16_t(u'A' + i)));
  }
  // Record spacing in milliseconds: rate_us 1000000 gives 1000.0, and 2000 gives 2.0.
  const double period = rate_us / 1000.0;
  // The first-time mark is set only when records follow, so the empty ring keeps whatever
  // initialize left there.
  if (written > 0) r.set_first_time_ms(kT0);
  // Each record is begun at the ring's own next index, filled and committed one at a time. The
  // wrapped seed writes 11 records into a ring of 4, so its content depends on how
  // next_write_index reuses indexes.
  for (int32_t n = 0; n < written; ++n) {
    const int32_t at = r.next_write_index();
    r.begin_record(at, kT0 + period * n);
    // Slot 1 holds floats 0.5·n and the other slots hold ints n. Status is missing when n % 7 == 3
    // (n = 3 and n = 10), so the 10- and 11-record rings carry both statuses.
    for (int32_t s = 0; s < p.used_slots; ++s)
      r.store_entry(at, s,
                    s == 1 ? tbt::Entry::of_float(tbt::kTypeFloat, tbt::kStatusGood, 0.5f * float(n))
                           : tbt::Entry::of_int(1, n % 7 == 3 ? tbt::kStatusMissing : tbt::kStatusGood, n));
    r.commit_records(1);
  }
  return b;
}

// ---------------------------------------------------------------------------
// Stream files: captures with the stream-file statement's header writer.
struct Shape {
  // Number of items; names go to Tag<A+i>, so more than 26 items would run past the letters.
  uint32_t items = 3;
  uint32_t rate_us = 100000;
  // Zero or less selects block mode (see block_mode below). In ring mode, oldest decides where
  // record age 0 sits.
  int32_t ring_size = 0;  // > 0: ring mode
  // Records the file has room for.
  uint32_t capacity = 10;
  // Records written and counted in the header. The record loop indexes modulo capacity only in
  // ring mode.
  uint32_t filled = 10;
  // Record index of the oldest record; it is used only in ring mode.
  int32_t oldest = 0;
  uint32_t outputs = tbs::kOutputRaw;
  int32_t interval = 1;
};

// Appends one capture at the file's current end and returns that offset, so callers can chain
// captures. Header, item names and records are all placed relative to it, and own_offset records
// it in the header.
uint64_t append_capture(Bytes& file, const Shape& s, uint16_t captures = 1) {
  // Zeroed operation record, set up here and passed to the header writer by pointer along with the
  // start event.
  uint8_t op[tbs::TbdsOperationView::kSize] = {};
  const tbs::TbdsOperationRef o(op);
  o.set_outputs(s.outputs);
  o.set_capture_size(s.ring_size);
  o.set_interval_unit(1);
  o.set_interval(s.interval);
  o.set_container_name(u"Box.TBC");
  uint8_t start[tbs::TbdsEventView::kSize] = {};
  tbs::TbdsEventRef(start).set_type(tbs::TbdsEventView::kTimeEvent);
  tbs::TbdsEventRef(start).set_time(kT0);
  // The column count depends on both items and outputs per item. The record offset and record size
  // follow from it, so a change to outputs moves every record.
  const uint32_t outputs = tbs::tbds_output_count(s.outputs);
  const uint64_t columns = tbs::tbs_columns_for(s.items, outputs);
  const uint64_t ro = tbs::tbs_record_offset(columns);
  const uint64_t rs = tbs::tbs_record_size(columns, outputs);
  const uint64_t at = file.size();
  // Reserves max(capacity, filled) records after the header, zero-filled, so the record loop below
  // stays inside the buffer even if filled exceeds capacity.
  file.resize(at + ro + rs * std::max(s.capacity, s.filled), 0);
  tbs::TbsHeaderInit init;
  init.control_system = u"Fz";
  init.stream_name = u"Stream";
  init.columns = uint32_t(columns);
  init.items = s.items;
  init.rate_us = s.rate_us;
  init.operation = op;
  init.start_event = start;
  // Block mode is the opposite of ring mode; the same test on ring_size picks the record layout
  // below.
  init.block_mode = s.ring_size <= 0;
  tbs::init_tbs_header(file.data() + at, init);
  const tbs::TbsHeaderRef h(file.data() + at);
  h.set_capacity(s.capacity);
  h.set_filled(s.filled);
  h.set_oldest(s.oldest);
  // Header position inside the whole file: 0 for a first capture, and the first capture's size for
  // the second capture of two_captures.
  h.set_own_offset(int64_t(at));
  h.set_captures(captures);
  h.set_comments(u"seed");
  // Milliseconds between records. The default 100000 µs with interval 1 gives 100 ms; the folded
  // shape's interval 4 gives 400 ms.
  const double spacing = s.rate_us / 1000.0 * s.interval;
  h.set_first_record_time(kT0);
  h.set_capture_start(kT0);
  // Time of the last record: ten filled records end at kT0 + 900 ms. An empty capture ends at its
  // start rather than at a negative offset.
  h.set_capture_end(kT0 + spacing * (s.filled ? s.filled - 1 : 0));
  for (uint32_t i = 0; i < s.items; ++i) {
    const std::u16string n = u"Tag" + std::u16string(1, char16_t(u'A' + i));
    // Each item's names sit at its first column, i * outputs. With three outputs (folded), item 1
    // starts at column 3.
    tbs::tbs_set_item_name(file.data() + at, size_t(ro), i * outputs, n);
    tbs::tbs_set_item_alias(file.data() + at, size_t(ro), i * outputs, u"Alias" + n);
  }
  const uint32_t entries = uint32_t(tbs::tbs_record_entries(rs));
  for (uint32_t age = 0; age < s.filled; ++age) {
    // In ring mode the record of a given age sits at (oldest + age) % capacity. For the ring seed
    // (oldest 3, capacity 8), age 5 lands at index 0. Block mode stores records in age order.
    const uint32_t k = s.ring_size > 0 ? (uint32_t(s.oldest) + age) % s.capacity : age;
    const tbs::TrendRecordRef r(file.data() + at + ro + k * rs, entries);
    r.set_missing(0);
    r.set_time(kT0 + spacing * age);
    for (uint32_t i = 0; i < entries; ++i)
      r.entry(i)->set(i == 1 ? tbs::kTagTypeFloat : tbs::kTagTypeInt32, tbs::kTagGood, age * 10 + i);
  }
  return at;
}

// Two captures chained, the second in ring mode.
Bytes two_captures() {
  Bytes f;
  // The first header announces two captures; the second capture is appended behind it.
  append_capture(f, Shape{}, 2);
  Shape second;
  second.ring_size = 6;
  second.capacity = 6;
  second.filled = 6;
  second.oldest = 2;
  const uint64_t at = append_capture(f, second);
  // Links the headers by file offset: the first points forward to the second's offset, and the
  // second points back to offset 0.
  tbs::TbsHeaderRef(f.data()).set_next_header(int64_t(at));
  tbs::TbsHeaderRef(f.data() + at).set_prev_header(0);
  return f;
}

// Takes the file by value and returns a copy with the text appended. The text's length follows it
// as a u32, making that length the file's last four bytes.
Bytes with_user_data(Bytes f, const std::string& data) {
  f.insert(f.end(), data.begin(), data.end());
  Build tail;
  tail.u32(uint32_t(data.size()));
  f.insert(f.end(), tail.b.begin(), tail.b.end());
  return f;
}

void stream_seeds() {
  Shape ring_shape;
  ring_shape.ring_size = 8;
  ring_shape.capacity = 8;
  ring_shape.filled = 8;
  ring_shape.oldest = 3;
  Shape folded;
  folded.outputs = tbs::kOutputAverage | tbs::kOutputMinimum | tbs::kOutputMaximum;
  folded.interval = 4;
  Shape partial;
  partial.capacity = 20;
  partial.filled = 7;
  Bytes block, ringed, avg, part;
  append_capture(block, Shape{});
  append_capture(ringed, ring_shape);
  append_capture(avg, folded);
  append_capture(part, partial);
  const Bytes chain = two_captures();
  const Bytes user = with_user_data(block, "user data");
  for (const auto& [name, b] : {std::pair<std::string, Bytes>{"block", block},
                                {"ring", ringed},
                                {"folded", avg},
                                {"partial", part},
                                {"chain", chain},
                                {"user_data", user}}) {
    seed("tbs", name, b);
    // The history server: open, position, select, read; list and clip.
    Build script;
    // Script bytes for the history target, written as given and passed unchanged; their meaning
    // lies in that target's decoder.
    script.u8(4).u8(5).u8(1).i32(0).u8(4).u8(0xFF).u8(7).u8(0).u8(16).u8(1).u8(9).u8(12).u8(10).u8(2).u8(4).u8(3);
    script.u8(0).f64(45000.0).f64(47000.0).u16(0).u16(999).u8(5).u8(4).u8(6).u8(4).u8(13).u8(1).u8(15);
    Build clip;
    clip.u8(14);
    clip.bytes(Bytes(tbs::ClipLinkView::kSize, 0));
    // The clip's two times are whole seconds from kT0 (1700000000 and 1700000002), followed by two
    // u16 values and a zero byte.
    clip.i32(int32_t(kT0 / 1000)).i32(int32_t(kT0 / 1000) + 2).u16(0).u16(500).u8(0);
    for (uint8_t mode : {uint8_t(1), uint8_t(0)}) {
      Build in;
      // History input: a selector byte 1, the mode byte, a u16 length covering script and clip
      // together, then script, clip and the stream file. Mode 1 is named read_only and mode 0
      // live.
      in.u8(1).u8(mode).u16(uint16_t(script.b.size() + clip.b.size())).bytes(script.b).bytes(clip.b).bytes(b);
      seed("history", "stream_" + name + (mode ? "_read_only" : "_live"), in.b);
    }
  }

  // Containers: entries filled and updated from the captures' headers.
  Bytes box(tbs::kTbcHeadSize);
  // The container head comes first. Each entry is filled and then updated from the header at
  // offset 0 of a capture, so only a capture's first header feeds it.
  tbs::init_tbc_head(box.data());
  for (const Bytes* capture : {&block, &ringed}) {
    Bytes entry(tbs::kTbcEntrySize);
    const tbs::TbcEntryRef e(entry.data());
    tbs::fill_tbc_entry(e, tbs::TbsHeaderView(capture->data()), u"C:\\ZqTrendData\\Fz.TBS", u"01/01/2024 00:00:00",
                        u"");
    tbs::update_tbc_entry(e, tbs::TbsHeaderView(capture->data()), u"01/01/2024 00:00:00", u"01/01/2024 00:00:01");
    box.insert(box.end(), entry.begin(), entry.end());
  }
  seed("tbc", "two_entries", box);

  // Stream files as an interrupted capture leaves them: as written, the
  // header counting fewer records than the file holds, its end time past
  // them, a record cut short behind them, the spin word set.
  for (const auto& [name, b] :
       {std::pair<std::string, Bytes>{"block", block}, {"ring", ringed}, {"folded", avg}, {"partial", part}})
    seed("capture_repair", name, b);
  // The torn seed starts from the ten-record block capture. The header shrinks to six records,
  // moves its end time to 60 s after the start, gets 40 trailing 0x5A bytes, and has its spin word
  // set to all ones.
  Bytes torn = block;
  tbs::TbsHeaderRef(torn.data()).set_filled(6);
  tbs::TbsHeaderRef(torn.data()).set_capacity(6);
  tbs::TbsHeaderRef(torn.data()).set_capture_end(kT0 + 60000.0);
  torn.insert(torn.end(), 40, uint8_t(0x5A));
  std::memset(torn.data() + tbs::TbsHeaderView::kSpinWord, 0xFF, sizeof(uint32_t));
  seed("capture_repair", "torn", torn);
  Bytes trigger = ringed;
  // Trigger indexes and times are set on the ring capture, so repair sees triggers inside a
  // wrapped record range.
  tbs::TbsHeaderRef(trigger.data()).set_end_trigger_index(5);
  tbs::TbsHeaderRef(trigger.data()).set_end_trigger_time(kT0 + 200.0);
  tbs::TbsHeaderRef(trigger.data()).set_start_trigger_index(3);
  seed("capture_repair", "ring_trigger", trigger);
  Bytes cut = box;
  // Drops the last 100 bytes, so the second entry is incomplete as long as entries are larger than
  // 100 bytes.
  cut.resize(box.size() - 100);
  seed("tbc", "cut_entry", cut);
  // Only the container head, with no entries.
  seed("tbc", "head_only", Bytes(box.begin(), box.begin() + tbs::kTbcHeadSize));
  for (const auto& [name, b] : {std::pair<std::string, Bytes>{"container", box}, {"container_cut", cut}}) {
    Build in;
    // A container given to the history target: selector 2, mode 0 and an empty script, so only the
    // file follows.
    in.u8(2).u8(0).u16(0).bytes(b);
    seed("history", name, in.b);
  }
}

void ring_seeds() {
  // Ring shapes as (slots, records, written, rate, keep): 12 slots with 10 of 100 records, 11
  // records through a 4-record ring at 2 ms, and 6 empty records.
  const Bytes reused = ring(12, 100, 10);  // the control system's start reuses it
  const Bytes wrapped = ring(5, 4, 11, 2000, 30);
  const Bytes empty = ring(3, 6, 0, 1000);
  seed("tbt", "reusable", reused);
  seed("tbt", "wrapped", wrapped);
  seed("tbt", "empty", empty);
  // The ring's header alone, cut at kHeaderSize.
  seed("tbt", "header_only", Bytes(reused.begin(), reused.begin() + tbt::kHeaderSize));
  for (const auto& [name, b] :
       {std::pair<std::string, Bytes>{"reusable", reused}, {"wrapped", wrapped}, {"empty", empty}}) {
    Build script;
    script.u8(4).u8(0).u8(2).i32(3000).u8(4).u8(4).u8(8).u8(1).u8(40).u8(0).u8(9).u8(3).i32(-1000).u8(4).u8(0xFF);
    script.u8(0).f64(45000.0).f64(45000.5).u16(0).u16(0).u8(5).u8(10).u8(6).u8(10).u8(11).u8(13).u8(1).u8(4).u8(2);
    Build in;
    // A ring file given to the history target: selector 0, mode 1, and the script length before
    // the script.
    in.u8(0).u8(1).u16(uint16_t(script.b.size())).bytes(script.b).bytes(b);
    seed("history", "ring_" + name, in.b);
  }
}

// ---------------------------------------------------------------------------
// Streaming records.
Bytes tag_trigger() {
  // Builds an event holding two conditions. The first compares TagA with the float constant 12.5
  // and is joined by AND to the second, which compares TagB with TagC.
  Bytes e(tbs::TbdsEventView::kSize);
  const tbs::TbdsEventRef ev(e.data());
  ev.set_type(tbs::TbdsEventView::kTagTrigger);
  ev.set_count(2);
  auto c0 = *ev.condition(0);
  c0.set_constant_flag(1);
  c0.set_op(3);
  c0.set_constant_type(c0.kConstFloat);
  c0.set_constant_float(12.5f);
  c0.set_user_group(u"Group");
  c0.set_item(u"TagA");
  c0.set_link(c0.kLinkAnd);
  auto c1 = *ev.condition(1);
  c1.set_constant_flag(0);
  c1.set_op(1);
  c1.set_user_group(u"Group");
  c1.set_item(u"TagB");
  c1.set_user_group2(u"Group");
  c1.set_item2(u"TagC");
  return e;
}

void record_seeds() {
  Bytes time_event(tbs::TbdsEventView::kSize);
  tbs::TbdsEventRef(time_event.data()).set_type(tbs::TbdsEventView::kTimeEvent);
  tbs::TbdsEventRef(time_event.data()).set_time(kT0);
  Bytes immediate(tbs::TbdsEventView::kSize);
  tbs::TbdsEventRef(immediate.data()).set_type(tbs::TbdsEventView::kImmediate);
  Bytes op(tbs::TbdsOperationView::kSize);
  const tbs::TbdsOperationRef o(op.data());
  o.set_outputs(tbs::kOutputAverage | tbs::kOutputMaximum);
  o.set_capture_size(100);
  o.set_size_unit(1);
  o.set_interval_unit(2);
  o.set_interval(5000);
  o.set_container_name(u"Box.TBC");
  Bytes raw_op(tbs::TbdsOperationView::kSize);
  tbs::TbdsOperationRef(raw_op.data()).set_outputs(tbs::kOutputRaw);
  Bytes action(tbs::TbdsActionView::kSize);
  tbs::TbdsActionRef(action.data()).set_unit(tbs::TbdsActionView::kMilliseconds);
  tbs::TbdsActionRef(action.data()).set_value(3000);
  Bytes info(tbs::TbdsInfoView::kSize);
  const tbs::TbdsInfoRef i(info.data());
  i.set_name(u"Stream");
  std::memcpy(info.data() + i.kStartEvent, time_event.data(), time_event.size());
  // Copies from a temporary. This is valid because the vector returned by tag_trigger() lives
  // until the memcpy returns.
  std::memcpy(info.data() + i.kEndEvent, tag_trigger().data(), tbs::TbdsEventView::kSize);
  std::memcpy(info.data() + i.kOperation, op.data(), op.size());
  i.set_item_count(2);
  const struct {
    const char* name;
    uint8_t which;
    Bytes record;
  } seeds[] = {{"start_time_event", 0, time_event},
               {"end_immediate", 1, immediate},
               {"start_tag_trigger", 0, tag_trigger()},
               {"operation", 2, op},
               {"raw_operation", 2, raw_op},
               {"start_action", 3, action},
               {"end_action", 4, action},
               {"info", 5, info}};
  // Each tbds input is the selector byte of its table row followed by the record. The action
  // record goes in twice, under selectors 3 and 4.
  for (const auto& s : seeds) {
    Build in;
    in.u8(s.which).bytes(s.record);
    seed("tbds", s.name, in.b);
  }
}

// ---------------------------------------------------------------------------
// Error logs, written by the control system's writer.
void log_seeds() {
  namespace elg = zq::elg;
  const std::u16string folder = u"C:\\ZqFuzzSeeds";
  elg::Writer w;
  w.set_folder(folder);
  w.set_name(u"Fz");
  // Five records: the first argument alternates 1 and 2, the code cycles through kIdsError and the
  // two codes after it, and the times step by one second.
  for (int k = 0; k < 5; ++k)
    w.append(uint16_t(1 + k % 2), 5 + k, elg::kIdsError + (k % 3), u"C:\\ZqTrendData\\Fz%1000.TBT",
             u"record " + std::u16string(1, char16_t(u'0' + k)), 1700000000 + k, 250);
  w.close();
  const std::u16string path = elg::log_path(folder, u"Fz");
  // The writer works on a file, so each seed is the file read back from the log path after close.
  seed("elg", "five_records", zqfuzz::read_file(path));
  // The second record acknowledged: a gap in the slots.
  DWORD error = 0;
  HANDLE h = elg::open_log(path, &error);
  std::vector<uint8_t> images;
  uint32_t n = 0;
  bool more = false;
  // The second record's image (bytes kRecordSize to 2·kRecordSize of the read buffer) is
  // acknowledged only if the read succeeds and returns at least two records. Otherwise the
  // acknowledged seed equals five_records.
  if (elg::read_records(h, -1, 5, &images, &n, &more) == S_OK && n >= 2)
    elg::acknowledge(h, std::span<const uint8_t>(images).subspan(elg::kRecordSize, elg::kRecordSize));
  // The handle is closed before the file is read back for the next seed.
  CloseHandle(h);
  seed("elg", "acknowledged", zqfuzz::read_file(path));
  // A record appended into the freed slot.
  w.append(2, 112, elg::kIdsDiskFull, u"", u"again", 1700000100, 0);
  w.close();
  seed("elg", "reused_slot", zqfuzz::read_file(path));
  // Removing the file makes the next append start a new log that holds a single record.
  zqfuzz::remove_file(path);
  w.append(1, 0, elg::kIdsStartup, u"", u"one", 1700000000, 0);
  w.close();
  seed("elg", "one_record", zqfuzz::read_file(path));
  const Bytes one = zqfuzz::read_file(path);
  // The one-record file cut to its header, followed by a zero-byte seed.
  seed("elg", "header_only", Bytes(one.begin(), one.begin() + elg::kHeaderSize));
  seed("elg", "empty", {});
  zqfuzz::remove_file(path);
}

// ---------------------------------------------------------------------------
// Configuration files, by the save's encoder.
void configuration_seeds() {
  namespace csc = zq::control::csc;
  csc::Configuration c;
  c.name = u"Fz";
  c.keep_minutes = 30;
  c.persistence_mark = 0.5f;
  // Two user groups, then three items with differing fields, and one expression referring to TagA.
  c.user_groups.push_back({u"Fast", 1, 1000000, 1000000, 0, 2});
  c.user_groups.push_back({u"Slow", 0, 5000000, 5000000, 1, 1});
  c.items.push_back({u"TagA", u"N7:0", u"Alias A", u"Path", -1, 1, 1, 4, 0, 0, 0});
  c.items.push_back({u"TagB", u"F8:1", u"", u"", 0, 1, 2, 4, 0, 1, 0});
  c.items.push_back({u"TagC", u"B3:0/1", u"", u"", -1, 0, 1, 2, 0xFF, 0, 1});
  c.expressions.push_back(u"TagA * 2");
  // A zeroed stream record on which the info name, an immediate start event and raw output are set
  // in place at their view offsets.
  csc::StreamRecord s{};
  tbs::TbdsInfoRef(s.data()).set_name(u"Stream");
  tbs::TbdsEventRef(s.data() + tbs::TbdsInfoView::kStartEvent).set_type(tbs::TbdsEventView::kImmediate);
  tbs::TbdsOperationRef(s.data() + tbs::TbdsInfoView::kOperation).set_outputs(tbs::kOutputRaw);
  csc::set_stream_item_count(s, 2);
  c.streams.push_back(s);
  c.stream_items = {0, 2};
  Bytes b;
  // An encode failure aborts. The same vector b receives the second encoding below.
  if (csc::encode(c, &b) != S_OK) std::abort();
  seed("csc", "two_groups", b);
  csc::Configuration empty;
  empty.name = u"Fz";
  empty.keep_minutes = 1;
  if (csc::encode(empty, &b) != S_OK) std::abort();
  seed("csc", "empty", b);
}

// ---------------------------------------------------------------------------
void item_seeds() {
  namespace ia = zq::item_attr;
  ia::ItemAttributes a;
  a.item_name = u"TagA";
  a.converted_name = u"N7:0";
  a.alias = u"Alias";
  a.access_path = u"Plant";
  a.active = 1;
  a.expression = u"TagA + 1";
  a.tbt_index = 3;
  a.trend_group_name = u"Group";
  // One record built from the attributes. The longer seed adds three bytes, and the short seed
  // keeps the first 100, which assumes the record holds at least 100 bytes.
  const ia::Record r = ia::build(a);
  seed("item_attributes", "record", Bytes(r.begin(), r.end()));
  Bytes longer(r.begin(), r.end());
  longer.insert(longer.end(), {1, 2, 3});
  seed("item_attributes", "longer", longer);
  seed("item_attributes", "short", Bytes(r.begin(), r.begin() + 100));

  namespace dr = zq::drives;
  // Two item-list entries, the first listing three values and the second one.
  const std::vector<dr::ItemListEntry> entries = {{1, 100, 0, {10, 11, 12}}, {2, 1000, 1, {7}}};
  seed("drive_lists", "two_entries", dr::encode_item_list(entries));
  // Three value slots. The middle one has kNoValue and the others kHasValue, each with value k·100
  // and parameter 10 + k.
  Bytes values(dr::value_list_size(3));
  for (size_t k = 0; k < 3; ++k) {
    const auto v = dr::value_at(values.data(), 3, k);
    v->set_status(k == 1 ? dr::kNoValue : dr::kHasValue);
    v->set_value(int32_t(k * 100));
    v->set_parameter(int32_t(10 + k));
    v->set_time_ms(int64_t(kT0));
  }
  seed("drive_lists", "values", values);
}

// ---------------------------------------------------------------------------
// Requests to the request decoder's class (object 1 is the one it holds).
struct Request {
  wire::Writer w;
  // Every request starts with its type byte and the u32 7, after clearing whatever the writer
  // held.
  Request(wire::Type t) {
    w.buf.clear();
    w.u8(t);
    w.u32(7);
  }
};

// A call addresses object 1 through IFuzzThing::iid with a member number from the header, a kind
// byte (0 method, 1 getter, 2 setter, as the Name calls below use them), and the member's
// parameter count. That count includes out and retval parameters, which carry no bytes.
Request call(int32_t dispid, uint8_t member, uint8_t params) {
  Request r(wire::kCall);
  r.w.u64(1);
  r.w.guid(IFuzzThing::iid);
  r.w.i32(dispid);
  r.w.u8(member);
  r.w.u8(params);
  return r;
}

// A VARIANT on the wire: the u16 type tag followed by the four value bytes.
void variant_i4(wire::Writer& w, int32_t v) {
  w.u16(VT_I4);
  w.raw(&v, 4);
}

// Each request in a seed is framed by a u16 length, so a request must stay under 65536 bytes.
void requests(const std::string& name, std::vector<Request>& list) {
  Build in;
  for (Request& r : list) in.u16(uint16_t(r.w.buf.size())).bytes(r.w.buf);
  seed("remote_request", name, in.b);
}

void request_seeds() {
  // One string shared by every request that writes a BSTR; it is freed only after the last request
  // is built.
  BSTR text = SysAllocString(u"hello");
  std::vector<Request> calls;
  {
    Request r = call(1, 0, 2);  // EchoVariant(VT_I4)
    variant_i4(r.w, 42);
    calls.push_back(std::move(r));
  }
  {
    Request r = call(1, 0, 2);  // EchoVariant(VT_BSTR)
    r.w.u16(VT_BSTR);
    r.w.bstr(text);
    calls.push_back(std::move(r));
  }
  {
    Request r = call(2, 0, 1);  // SwapVariant(VT_R8)
    r.w.u16(VT_R8);
    r.w.f64(2.5);
    calls.push_back(std::move(r));
  }
  {
    Request r = call(3, 0, 3);  // Echo(BSTR)
    r.w.bstr(text);
    calls.push_back(std::move(r));
  }
  {
    // Values in the header's order of in parameters: SHORT −3 as its u16 bits, BYTE 200,
    // VARIANT_BOOL 0xFFFF, DOUBLE, FLOAT as raw bytes, DATE 45000.25, INT −7, USHORT 9, and ULONG
    // 4000000000, which is above INT32_MAX.
    Request r = call(4, 0, 10);  // Kinds
    r.w.u16(uint16_t(-3));
    r.w.u8(200);
    r.w.u16(0xFFFF);
    r.w.f64(1.5);
    const float x = 2.25f;
    r.w.raw(&x, 4);
    r.w.f64(45000.25);
    r.w.i32(-7);
    r.w.u16(9);
    r.w.u32(4000000000u);
    calls.push_back(std::move(r));
  }
  {
    // Scale's two inout values carry bytes like in values; its count of 3 has no out parameters.
    Request r = call(5, 0, 3);  // Scale(factor, inout value, inout text)
    r.w.f64(3.0);
    r.w.f64(2.0);
    r.w.bstr(text);
    calls.push_back(std::move(r));
  }
  {
    // Array layout: a 1 byte, the element type, the dimension count, a u32 element count and i32
    // lower bound for each dimension, then the elements. Here that is 3 doubles from index 0.
    Request r = call(6, 0, 2);  // SumArray: one dimension of VT_R8
    r.w.u8(1);
    r.w.u16(VT_R8);
    r.w.u8(1);
    r.w.u32(3);
    r.w.i32(0);
    for (double d : {1.0, 2.0, 3.5}) r.w.f64(d);
    calls.push_back(std::move(r));
  }
  {
    // Two dimensions of 2 and 1 elements, with lower bounds 1 and 0, make 2·1 = 2 VARIANT
    // elements: an I4 5 and the shared string.
    Request r = call(7, 0, 1);  // EchoArray: two dimensions of VARIANTs
    r.w.u8(1);
    r.w.u16(VT_VARIANT);
    r.w.u8(2);
    r.w.u32(2);
    r.w.i32(1);
    r.w.u32(1);
    r.w.i32(0);
    variant_i4(r.w, 5);
    r.w.u16(VT_BSTR);
    r.w.bstr(text);
    calls.push_back(std::move(r));
  }
  {
    // The first interface is a back reference to object 1, the object being called; the second is
    // null.
    Request r = call(8, 0, 3);  // Keep(the object itself, null)
    r.w.u8(wire::kItfBackRef);
    r.w.u64(1);
    r.w.u8(wire::kItfNull);
    calls.push_back(std::move(r));
  }
  {
    Request r = call(10, 2, 1);  // put Name
    r.w.bstr(text);
    calls.push_back(std::move(r));
  }
  calls.push_back(call(10, 1, 1));  // get Name
  requests("calls", calls);

  std::vector<Request> arrays;
  {
    // An array of two VARIANTs: the first is itself an I4 array [1, 2], and the second is a
    // dispatch back reference to object 1.
    Request r = call(1, 0, 2);  // EchoVariant(VT_ARRAY | VT_VARIANT) holding an array
    r.w.u16(VT_ARRAY | VT_VARIANT);
    r.w.u8(1);
    r.w.u16(VT_VARIANT);
    r.w.u8(1);
    r.w.u32(2);
    r.w.i32(0);
    r.w.u16(VT_ARRAY | VT_I4);
    r.w.u8(1);
    r.w.u16(VT_I4);
    r.w.u8(1);
    r.w.u32(2);
    r.w.i32(0);
    r.w.i32(1);
    r.w.i32(2);
    r.w.u16(VT_DISPATCH);
    r.w.u8(wire::kItfBackRef);
    r.w.u64(1);
    arrays.push_back(std::move(r));
  }
  {
    // A string array of two elements, whose second element is a null BSTR.
    Request r = call(1, 0, 2);  // EchoVariant(VT_ARRAY | VT_BSTR)
    r.w.u16(VT_ARRAY | VT_BSTR);
    r.w.u8(1);
    r.w.u16(VT_BSTR);
    r.w.u8(1);
    r.w.u32(2);
    r.w.i32(0);
    r.w.bstr(text);
    r.w.bstr(nullptr);
    arrays.push_back(std::move(r));
  }
  requests("arrays", arrays);

  std::vector<Request> dispatch;
  {
    // Name lookup: object 1, the interface, a name count of 2, the names, and locale 1033. The
    // names are freed as soon as they are written.
    Request r(wire::kIdsOfNames);
    r.w.u64(1);
    r.w.guid(IFuzzThing::iid);
    r.w.u32(2);
    BSTR a = SysAllocString(u"Echo"), b = SysAllocString(u"Scale");
    r.w.bstr(a);
    r.w.bstr(b);
    SysFreeString(a);
    SysFreeString(b);
    r.w.u32(1033);
    dispatch.push_back(std::move(r));
  }
  {
    // Invoke on IID_IDispatch with member number 5, locale 1033 and DISPATCH_METHOD, then the
    // argument count 3 and a 0. Each argument is a byte followed by a VARIANT, and two bytes
    // follow the arguments.
    Request r(wire::kInvoke);  // Echo by Invoke, one argument by value, one by reference
    r.w.u64(1);
    r.w.guid(IID_IDispatch);
    r.w.i32(5);
    r.w.u32(1033);
    r.w.u16(DISPATCH_METHOD);
    r.w.u32(3);
    r.w.u32(0);
    r.w.u8(1);
    r.w.u16(VT_BSTR);
    r.w.bstr(text);
    r.w.u8(1);
    r.w.u16(VT_R8);
    r.w.f64(4.0);
    r.w.u8(0);
    r.w.u16(VT_R8);
    r.w.f64(0.5);
    r.w.u8(1);
    r.w.u8(1);
    dispatch.push_back(std::move(r));
  }
  {
    Request r(wire::kQuery);
    r.w.u64(1);
    r.w.guid(IID_IDispatch);
    dispatch.push_back(std::move(r));
  }
  {
    Request r(wire::kSupportsErrorInfo);
    r.w.u64(1);
    r.w.guid(IFuzzThing::iid);
    dispatch.push_back(std::move(r));
  }
  {
    Request r(wire::kLock);
    r.w.i32(1);
    dispatch.push_back(std::move(r));
  }
  {
    // Names object 2 with a count of 1; no earlier request in this list creates an object 2.
    Request r(wire::kRelease);
    r.w.u64(2);
    r.w.u32(1);
    dispatch.push_back(std::move(r));
  }
  requests("dispatch", dispatch);
  SysFreeString(text);
}

// ---------------------------------------------------------------------------
// Texts.
void text_seeds() {
  // Each row is a format word, value size, output size, a selector byte and the text; the fields
  // are written in that order below.
  const struct {
    const char* name;
    uint16_t format;
    uint8_t value_size, out_size, which;
    const char* text;
  } values[] = {{"unsigned", 0x12, 2, 32, 0, "65535"},
                {"signed", 0x213, 4, 32, 0, "-2147483648"},
                {"u64", 0x14, 8, 64, 0, "18446744073709551615"},
                {"hex", 0x42, 2, 16, 4, "0102h"},
                {"octal", 0x32, 2, 16, 5, "10o"},
                {"binary", 0x21, 1, 16, 2, "101b"},
                {"bool", 0x17, 1, 8, 0, "1"},
                {"ascii", 0x50, 12, 16, 1, "hello world"},
                {"float", 0x63, 4, 32, 3, "3.5e+010"},
                {"double", 0x64, 8, 40, 3, "-1.#INF"},
                {"nan", 0x64, 8, 40, 0, "1.#QNAN"},
                {"datetime", 0x73, 4, 40, 9, "12/31/2023 23:59:59"},
                {"path", 0xF4, 8, 64, 0, "01 02 0a ff"},
                {"fixed", 0x1012, 2, 8, 0, "42"}};
  for (const auto& v : values) {
    Build in;
    // valueconv input: u16 format, three bytes, then the text without a terminator, so the input's
    // end marks the end of the text.
    in.u16(v.format).u8(v.value_size).u8(v.out_size).u8(v.which).text(v.text);
    seed("valueconv", v.name, in.b);
  }

  const struct {
    const char* name;
    uint8_t setter;
    const char* text;
  } params[] = {{"comm_type", 0, "ENET"},        {"protocol", 1, "PCCCNOFRAG"}, {"cnet_path", 2, "02 01 01 03"},
                {"enet_path", 5, "01 03 0a 0b"}, {"driver", 7, "Jw_VYSK-1"},    {"station", 12, "0x1F"},
                {"timeout", 21, "32000"},        {"connection", 22, "0x100"},   {"cla_file", 36, "plant.cla"},
                {"log_path", 39, "C:\\Logs\\"},  {"pipe", 40, "\\\\.\\pipe\\x"}};
  for (const auto& p : params) {
    Build in;
    // claparams input: the setter byte, then the text up to the input's end.
    in.u8(p.setter).text(p.text);
    seed("claparams", p.name, in.b);
  }

  const struct {
    const char* name;
    uint8_t flags;
    uint16_t item;
    std::string words, item_text, target;
  } loads[] = {
      {"words", 0x10, 23, "-m777\n-e01 03\n+lC:\\Logs\n-dENET\nHKEY_LOCAL_MACHINE", "0x1F", ""},
      {"command_line", 0x90, 19, "  -y123\t+l\"C:\\My Logs\\\" #Rev -pCOM3", "3", ""},
      {"target_file", 0x40, 7, "-x", "C:\\Adf", "01 02 03 00 a0 b1 c2"},
  };
  for (const auto& l : loads) {
    Build in;
    // paramload input: flags, u16 item, the words, a zero byte, the item text, a zero byte, then
    // the target text to the end.
    in.u8(l.flags).u16(l.item).text(l.words).u8(0).text(l.item_text).u8(0).text(l.target);
    seed("paramload", l.name, in.b);
  }

  const struct {
    const char* name;
    uint8_t width, which, size;
    std::string text;
  } messages[] = {{"inserts", 0, 24, 200, "Error %1!d! in %3: %4!s!%n%2!08lx! %%%0 never"},
                  {"star", 80, 22, 64, "%11!*s! and %1!I64d! %6!I64u!"},
                  {"wrap", 12, 24, 255, "a long line of words to be wrapped at twelve%r%tcolumns"},
                  {"ignore", 0xFF, 1, 16, "%1 stays\r\nas written"},
                  {"missing", 0, 4, 32, "%9 and %12!d! are beyond the arguments"}};
  for (const auto& m : messages) {
    Build in;
    in.u8(m.width).u8(m.which).u8(m.size).text(m.text);
    seed("formatmsg", m.name, in.b);
    // The texts are ASCII, so widening each char to char16_t gives the same characters. The wide
    // variant appends ä and a character outside the BMP, which takes two UTF-16 units.
    std::u16string wide(m.text.begin(), m.text.end());
    Build w;
    w.u8(m.width).u8(m.which).u8(m.size).text(wide + u"\u00e4\U0001F600");
    seed("formatmsg", std::string(m.name) + "_wide", w.b);
  }
}

// ---------------------------------------------------------------------------
// Request paths and replies: chains written by the path encoder in both size
// forms and both chain modes, requests and PCCC-framed packets around them,
// tag texts, reply status blocks.
void discard_log(const char*) {}

// Asks the encoder for the length first, then encodes into that room and trims to the count it
// reports.
Bytes encode_path(QxIOI* head, uint16_t flags) {
  Bytes out(as_EncodeIOILength(head, flags));
  out.resize(as_EncodeIOI(out.data(), head, flags));
  return out;
}

// mode: bit 0 sequential chains, bit 1 the one-byte size form.
Bytes path_input(uint8_t mode, const Bytes& bytes, uint16_t cls = 0, uint16_t service = 0) {
  Build in;
  // Path input: mode, u16 class, u16 service, a byte 80, then the bytes. Replies pass a class and
  // service, while path seeds leave both 0.
  in.u8(mode).u16(cls).u16(service).u8(80).bytes(bytes);
  return in.b;
}

void path_seeds() {
  // Log output from the path library is routed to a function that drops it.
  SetLogService(0, discard_log);
  // The six bytes are the link address the every_kind chain gives its port segment; data is the
  // bytes its data segment carries.
  const uint8_t six[6] = {10, 1, 2, 3, 4, 5};
  const uint8_t data[] = {0x02, 0x11, 0x22, 0x33, 0x44};
  struct Chain {
    const char* name;
    QxIOI* (*build)(const uint8_t*, const uint8_t*);
  };
  const Chain chains[] = {
      {"attribute",
       [](const uint8_t*, const uint8_t*) {
         QxIOI* h = as_CreateIOIWithValue(0x01, IOI_CLASS);
         as_SetIOIValue(h, 1, IOI_INSTANCE);
         as_SetIOIValue(h, 7, IOI_ATTRIBUTE);
         return h;
       }},
      {"route",
       [](const uint8_t*, const uint8_t*) {
         QxIOI* h = as_CreateIOIWithPort(1, nullptr, 0);
         as_SetIOIValue(h, 0x06, IOI_CLASS);
         as_SetIOIValue(h, 0x1234, IOI_INSTANCE);
         return h;
       }},
      {"tag", [](const uint8_t*, const uint8_t*) { return as_ParseIOITagString("Program:Main.Recipe[3,2].Temp"); }},
      {"every_kind",
       [](const uint8_t* link, const uint8_t* bytes) {
         QxIOI* h = as_CreateIOIWithElectronicKey(1, 14, 0x36, 20, 11);
         as_SetIOIPort(h, 18, link, 6);
         as_SetIOIValue(h, 0x6B, IOI_CLASS);
         as_SetIOIValue(h, 0x1FF, IOI_CONNPOINT);
         as_SetIOIValueLong(h, 70000, IOI_ELEMENT);
         as_SetIOISymbol(h, "Recipe");
         as_SetIOIData(h, bytes);
         as_SetIOIConnectionID(h, 0x101, 2, 0x304, 0x506);
         return h;
       }},
  };
  for (const Chain& c : chains) {
    for (uint8_t mode = 0; mode < 4; ++mode) {
      // The chain mode is chosen through as_SetVerbose using the same bit as the mode byte, so
      // each seed's mode matches how its path was encoded.
      as_SetVerbose(nullptr, (mode & 1) ? "2000" : "0");
      // A fresh chain is built for each of the four modes and freed after its three seeds are
      // written.
      QxIOI* head = c.build(six, data);
      const Bytes path = encode_path(head, (mode & 2) ? kIoiByteSizeForm : 0);
      const std::string name = std::string(c.name) + ((mode & 1) ? "_seq" : "_struct") + ((mode & 2) ? "_b" : "_w");
      seed("cip_path", name, path_input(mode, path));
      // The path in a request (service, path) and in a PCCC-framed packet.
      Bytes request = {0x4C};
      request.insert(request.end(), path.begin(), path.end());
      request.insert(request.end(), {0x01, 0x00});
      seed("cip_path", "request_" + name, path_input(mode, request));
      Bytes pccc = {0x0A, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00};
      pccc.insert(pccc.end(), request.begin(), request.end());
      seed("cip_path", "pccc_" + name, path_input(mode, pccc));
      as_FreeIOI(head);
    }
  }
  // Resets the verbosity so that nothing after this runs with the last mode's "2000".
  as_SetVerbose(nullptr, "0");

  const struct {
    const char* name;
    const char* text;
  } tags[] = {{"tag_program", "Program:Main.Recipe[3].Temp"}, {"tag_dims", "A[1,2,3].B"}, {"tag_plain", "Tag1"}};
  // Tag texts go as raw text with mode 2 and no class or service.
  for (const auto& t : tags) seed("cip_path", t.name, path_input(2, Build().text(t.text).b));

  const struct {
    const char* name;
    uint16_t cls, service;
    Bytes block;
  } replies[] = {
      {"status_success", 0x02, 0x0E, {0x00, 0x00, 0x11, 0x22}},
      {"status_connection", 0x06, 0x54, {0x01, 0x01, 0x07, 0x01}},
      {"status_path", 0x02, 0x0E, {0x05, 0x00}},
      {"status_words", 0x6B, 0x4C, {0x1F, 0x02, 0x34, 0x12, 0x78, 0x56, 0xAA}},
      {"pccc_reply", 0, 0, {0x4A, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0xCC, 0x00, 0x01, 0x01, 0x07, 0x01}},
      {"pccc_error", 0, 0, {0x4F, 0x10, 0x34, 0x12}},
  };
  // Reply blocks go with mode 2 and their own class and service, which are 0 for the two PCCC
  // frames.
  for (const auto& r : replies) seed("cip_path", r.name, path_input(2, r.block, r.cls, r.service));
}

// ---------------------------------------------------------------------------
// Streams of frames to the simulated device, built as its tests build them.
// A fresh device gives its first session and its first connection fixed
// handles, so later frames of a seed can name them.
void device_seeds() {
  namespace enip = zq::enip;
  namespace cip = zq::cip;
  using enipc::encode_frame;
  constexpr uint32_t kSession = 0x0A000001;
  constexpr uint32_t kConnection = 0x1F000001;
  const Bytes register_data = {1, 0, 0, 0};
  // Every stream opens with this registration, so later frames can name kSession.
  const Bytes register_frame = encode_frame(enip::kRegisterSession, 0, register_data, {1, 2, 3, 4, 5, 6, 7, 8});
  // An unconnected request travels as SendRRData under the session, with a null address item and
  // the request as unconnected data.
  auto unconnected = [&](const Bytes& request) {
    return encode_frame(enip::kSendRRData, kSession,
                        enipc::message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, request));
  };
  // A connected request travels as SendUnitData: the address item carries kConnection, and the
  // data starts with the u16 sequence count before the request.
  auto connected = [&](uint16_t sequence, const Bytes& request) {
    Bytes address(4), data(2);
    zq::bytes::store<uint32_t>(address, 0, kConnection);
    zq::bytes::store<uint16_t>(data, 0, sequence);
    data.insert(data.end(), request.begin(), request.end());
    return encode_frame(enip::kSendUnitData, kSession,
                        enipc::message_items(enip::kItemConnectedAddress, address, enip::kItemConnectedData, data));
  };
  // A stream seed is four cut-point bytes followed by the frames back to back.
  auto stream = [](std::initializer_list<Bytes> frames) {
    Build in;
    in.u32(0x12345678);  // the cut points
    for (const Bytes& f : frames) in.bytes(f);
    return in.b;
  };
  const Bytes identity = enipc::cip_request(cip::kGetAttributeAll, enipc::path_of(cip::kClassIdentity, 1));
  const Bytes attribute = enipc::cip_request(cip::kGetAttributeSingle, enipc::path_of(cip::kClassIdentity, 1, 7));
  enipc::OpenParams open;
  enipc::OpenParams large;
  large.large = true;
  large.size = 4000;
  large.path = {0x01, 0x00, 0x20, 0x02, 0x24, 0x01};  // through the backplane to slot 0

  seed("enip_device", "lists",
       stream({encode_frame(enip::kListIdentity, 0, {}), encode_frame(enip::kListServices, 0, {}),
               encode_frame(enip::kListInterfaces, 0, {}), encode_frame(enip::kNop, 0, Bytes{1, 2, 3})}));
  seed("enip_device", "session",
       stream({register_frame, register_frame, encode_frame(enip::kUnRegisterSession, kSession, {})}));
  seed("enip_device", "unconnected", stream({register_frame, unconnected(identity), unconnected(attribute)}));
  // The device's replies as the stand-in reads them: the data after each
  // reply frame's header.
  {
    zq::sim::EnipDevice device;
    const Bytes all = stream({register_frame, unconnected(identity), unconnected(attribute),
                              unconnected(enipc::cip_request(0x55, enipc::path_of(0x99, 1)))});
    // The device is fed the stream without its four-byte prefix. Its replies are decoded frame by
    // frame until decode_frame returns nothing, and each frame's data becomes a kbl32_wire seed
    // behind a byte 1.
    const Bytes replies = device.process_all(all.data() + 4, all.size() - 4);
    size_t at = 0, used = 0;
    // k counts the replies for the seed names; at moves past each frame by the size decode_frame
    // reports.
    for (int k = 0; auto f = enipc::decode_frame(std::span(replies).subspan(at), &used); ++k) {
      at += used;
      Bytes in{1};
      in.insert(in.end(), f->data.begin(), f->data.end());
      seed("kbl32_wire", "reply_" + std::to_string(k), in);
    }
  }
  seed("kbl32_wire", "route_slot",
       Bytes{0, 0x12, 15, '1', '2', '7', '.', '0', '.', '0', '.', '1', ':', '4', '4', '8', '1', '8', 0, 0x01, 0x03});
  seed("kbl32_wire", "route_alias", Bytes{0, 0x12, 4, 'p', 'l', 'c', '1'});
  // Execute PCCC replies of a station: CIP carried back, and an extended error.
  seed("kbl32_wire", "pccc_tunnel",
       Bytes{0x50, 7, 0xAD, 0x0B, 2, 1, 'L', 'K', 0x4B, 0, 1, 0, 0, 0, 0x81, 0, 0, 0, 0x0F, 0x27});
  seed("kbl32_wire", "pccc_extended", Bytes{0x50, 7, 0xAD, 0x0B, 2, 1, 'L', 'K', 0x4F, 0xF0, 2, 0, 0x07});
  // CIP in PCCC frames through the device's PCCC object (unconnected with the
  // fragment word, connected without it).
  {
    // Wraps a PCCC body in an Execute PCCC request to instance 1 of the PCCC class, behind seven
    // fixed bytes.
    auto execute = [&](const Bytes& pccc) {
      Bytes data{7, 0xAD, 0x0B, 2, 1, 'L', 'K'};
      data.insert(data.end(), pccc.begin(), pccc.end());
      return enipc::cip_request(cip::kExecutePccc, enipc::path_of(cip::kClassPccc, 1), data);
    };
    Bytes frag{0x0B, 0, 1, 0, 0, 0};
    frag.insert(frag.end(), identity.begin(), identity.end());
    Bytes conn{0x0A, 0, 2, 0, 0x34, 0x12, 2, 0};
    conn.insert(conn.end(), identity.begin(), identity.end());
    seed("enip_device", "pccc_tunnel",
         stream({register_frame, unconnected(enipc::unconnected_send_request(execute(frag), cip::kPortBackplane, 0)),
                 unconnected(execute(conn)), unconnected(execute(Bytes{0x0B, 0, 3, 0}))}));
  }
  // The controller service set of slot 0: a file opened and read, a region
  // read, a tag mapping, an instance list and a power cycle.
  {
    // A request to slot 0: the path carries the class as a 16-bit little-endian value and the
    // instance as one byte, and it is sent through the backplane to slot 0.
    auto slot0 = [&](uint8_t service, uint16_t cls, uint8_t instance, const Bytes& data) {
      const Bytes path{0x21, 0, uint8_t(cls), uint8_t(cls >> 8), 0x24, instance};
      return unconnected(
          enipc::unconnected_send_request(enipc::cip_request(service, path, data), cip::kPortBackplane, 0));
    };
    // The file name as a u16 count of 8 followed by "seed.txt" in UTF-16LE.
    Bytes name{8, 0};
    for (char c : std::string("seed.txt")) name.insert(name.end(), {uint8_t(c), 0});
    Bytes create = name;
    // The create request appends six u32 values in little-endian order behind the name.
    for (uint32_t v : {0x80000000u, 1u, 128u, 3u, 128u, 0u})
      create.insert(create.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    const Bytes routine{0x20, 0x68, 0x24, 0x01, 0x20, 0x6D, 0x24, 0x01};
    seed("enip_device", "controller",
         stream({register_frame, slot0(0x52, 0x31A, 1, create), slot0(0x4F, 0x31A, 1, Bytes{1, 1, 0, 0, 0xA8, 7}),
                 slot0(0x51, 0x31A, 1, name), slot0(0x58, 0x31A, 1, Bytes{1, 0, '*', 0}),
                 slot0(0x5C, 0x31A, 1, Bytes{1, 0, 0, 0, 0, 0, 0, 0}),
                 unconnected(enipc::unconnected_send_request(
                     enipc::cip_request(0x4C, routine, Bytes{0, 0, 50, 0, 0, 0}), cip::kPortBackplane, 0)),
                 slot0(0x56, 0x70, 1, Bytes{1, 1, 0, 1, 2, 0}), slot0(0x58, 0x70, 1, Bytes{0, 0}),
                 slot0(0x4B, 0x7F, 1, {}), slot0(0x4C, 0xAC, 1, Bytes{0, 0, 10, 0}), slot0(0x4D, 0x8A, 1, Bytes{0x86}),
                 slot0(0x4D, 0x8A, 1, Bytes{0x4E, 3, 0, 0, 0}), slot0(0x01, 0x01, 1, {})}));
  }
  seed("enip_device", "slot",
       stream({register_frame, unconnected(enipc::unconnected_send_request(identity, cip::kPortBackplane, 0))}));
  // Sequence 1 is sent twice before 2, so the stream carries a repeated sequence count.
  seed("enip_device", "connected",
       stream({register_frame, unconnected(enipc::forward_open_request(open)), connected(1, identity),
               connected(1, identity), connected(2, attribute), unconnected(enipc::forward_close_request(open))}));
  seed("enip_device", "large_open",
       stream({register_frame, unconnected(enipc::forward_open_request(large)), connected(7, attribute),
               unconnected(enipc::forward_close_request(large))}));
  // A SendRRData frame with eight item bytes, then one under session 7, which no registration
  // handed out.
  seed("enip_device", "bad_items",
       stream({register_frame, encode_frame(enip::kSendRRData, kSession, Bytes{0, 0, 0, 0, 0, 0, 9, 0}),
               encode_frame(enip::kSendRRData, 7, {})}));
  seed("enip_device", "too_long", stream({register_frame, encode_frame(enip::kListIdentity, 0, {}, {}, 0, 0xFFFF)}));

  // Tag services of the default controller in slot 0 (its tags: cip_tags.h).
  auto to_slot = [&](const Bytes& request) {
    return unconnected(enipc::unconnected_send_request(request, cip::kPortBackplane, 0));
  };
  const Bytes read_count = enipc::read_tag_request(enipc::tag_path("Count"));
  const Bytes read_element = enipc::read_tag_request(enipc::tag_path("Profile", 1500), 3);
  const Bytes read_member = enipc::read_tag_request(enipc::tag_path("Line", 2, "Speed"));
  const Bytes fragment = enipc::read_fragment_request(enipc::tag_path("Profile"), 2000, 488);
  const Bytes write_real =
      enipc::write_tag_request(enipc::tag_path("Temp"), cip::kTypeReal, {}, 1, Bytes{0, 0, 0x48, 0x41});
  const Bytes write_struct =
      enipc::write_tag_request(enipc::tag_path("Drive1"), cip::kTypeStructure, 0x0D71, 1, Bytes(16, 1));
  const Bytes write_fragment =
      enipc::write_tag_request(enipc::tag_path("Profile"), cip::kTypeDint, {}, 2000, Bytes(8, 2), 396);
  seed("enip_device", "tags",
       stream({register_frame, to_slot(read_count), to_slot(read_element), to_slot(read_member), to_slot(fragment),
               to_slot(write_real), to_slot(write_struct), to_slot(write_fragment)}));
  seed("enip_device", "multiple",
       stream({register_frame,
               to_slot(enipc::multiple_request({read_count, read_element, read_member, write_real, fragment})),
               to_slot(enipc::multiple_request({enipc::multiple_request({read_count})}))}));
  seed("enip_device", "tags_connected",
       stream({register_frame, unconnected(enipc::forward_open_request(large)), connected(1, fragment),
               connected(2, enipc::read_tag_request(enipc::tag_path("Profile"), 2000)), connected(3, write_fragment),
               connected(4, enipc::multiple_request({read_count, read_count, read_member}))}));
  seed("enip_device", "tag_errors",
       stream({register_frame, to_slot(enipc::read_tag_request(enipc::tag_path("Nothing"))),
               to_slot(enipc::write_tag_request(enipc::tag_path("Count"), cip::kTypeInt, {}, 1, Bytes{1, 0})),
               to_slot(enipc::read_fragment_request(enipc::tag_path("Profile"), 10, 0xFFFFFFFF)),
               to_slot(enipc::cip_request(cip::kMultipleServicePacket, enipc::path_of(2, 1), Bytes{9, 0, 2}))}));

  // The trend object of slot 0: create, attributes, drivers of both types,
  // start, read, trigger, remove, delete (a fresh device's first instance is 1).
  const Bytes trend_class = enipc::path_of(cip::kClassTrend, 0), trend = enipc::path_of(cip::kClassTrend, 1);
  // Prefixes a path with its length in 16-bit words: a six-byte path gets 3.
  auto entry_path = [](const Bytes& path) {
    Bytes p{static_cast<uint8_t>(path.size() / 2)};
    p.insert(p.end(), path.begin(), path.end());
    return p;
  };
  // Type 1 driver: a four-byte head, then two tag paths, each followed by 0xFF 0xFF 0 0.
  Bytes type1{1, 0, 1, 2};
  for (const Bytes& p : {entry_path(enipc::tag_path("Count")), entry_path(enipc::tag_path("Line", 1, "Current"))}) {
    type1.insert(type1.end(), p.begin(), p.end());
    type1.insert(type1.end(), {0xFF, 0xFF, 0, 0});
  }
  // Type 2 driver: a seven-byte head and one element path into Profile.
  Bytes type2{2, 0, 1, 0, 1, 12, 0};
  const Bytes profile = entry_path(enipc::tag_path("Profile", 7));
  type2.insert(type2.end(), profile.begin(), profile.end());
  seed(
      "enip_device", "trend",
      stream({register_frame, to_slot(enipc::cip_request(cip::kCreate, trend_class, Bytes{1, 0, 3, 0, 0x40, 0, 0, 0})),
              to_slot(enipc::cip_request(cip::kSetAttributeList, trend, Bytes{2, 0, 2, 0, 0x10, 0x27, 0, 0, 5, 0, 0})),
              to_slot(enipc::cip_request(cip::kAddTrendDriver, trend, type1)),
              to_slot(enipc::cip_request(cip::kAddTrendDriver, trend, type2)),
              to_slot(enipc::cip_request(cip::kStartTrend, trend)), to_slot(enipc::cip_request(cip::kReadTrend, trend)),
              to_slot(enipc::cip_request(cip::kGetAttributeList, trend, Bytes{3, 0, 1, 0, 4, 0, 9, 0})),
              to_slot(enipc::cip_request(cip::kTriggerTrend, trend)),
              to_slot(enipc::cip_request(cip::kReadTrendTrigger, trend)),
              to_slot(enipc::cip_request(cip::kReadTrendDriver, trend, Bytes{2, 0})),
              to_slot(enipc::cip_request(cip::kStopTrend, trend)),
              to_slot(enipc::cip_request(cip::kRemoveTrendDriver, trend, Bytes{1, 0})),
              to_slot(enipc::cip_request(cip::kClearTrend, trend)), to_slot(enipc::cip_request(cip::kDelete, trend))}));

  // Execute PCCC on the data tables of slot 0: typed read and write, word
  // range read, three-field read and write, directory reads.
  auto pccc = [&](uint8_t fnc, const Bytes& body) {
    // Every PCCC body gets the same twelve leading bytes, ending with the function code given.
    Bytes d{7, 1, 0, 1, 0, 0, 0, 0x0F, 0, 1, 0, fnc};
    d.insert(d.end(), body.begin(), body.end());
    return to_slot(enipc::cip_request(cip::kExecutePccc, enipc::path_of(cip::kClassPccc, 1), d));
  };
  // Addressed form: two zero bytes, the count in one byte, a zero byte, '$', then the address text
  // with a terminating zero and the tail.
  auto addressed = [](const std::string& address, uint16_t count, const Bytes& tail) {
    Bytes b{0, 0, static_cast<uint8_t>(count), 0, 0, '$'};
    b.insert(b.end(), address.begin(), address.end());
    b.push_back(0);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  seed("enip_device", "pccc",
       stream({register_frame, pccc(0x68, addressed("N7:0", 6, {6, 0})), pccc(0x68, addressed("T4:1.ACC", 1, {1, 0})),
               pccc(0x68, addressed("MG12:0.DATA[3]/4", 1, {1, 0})),
               pccc(0x67, addressed("N7:4", 2, {0x99, 0x09, 5, 0x42, 1, 2, 3, 4})),
               pccc(0x01, addressed("T4:0", 5, {5, 0})), pccc(0xA2, {6, 4, 0x86, 1, 0}),
               pccc(0xAA, {2, 7, 0x89, 0xFF, 3, 0, 0, 9, 9}), pccc(0x29, {1, 0}), pccc(0x29, {3, 0, 7})}));
  // The binary logical address form of typed reads and writes (mask byte,
  // then the levels, 0xFF before a wide one), good and bad; writes of a BOOL
  // and a SINT with the pad byte clients add.
  seed("enip_device", "pccc_binary",
       stream({register_frame, pccc(0x68, {0, 0, 6, 0, 0x07, 0, 7, 0, 6, 0}),
               pccc(0x68, {0, 0, 1, 0, 0x0F, 0, 4, 1, 2, 1, 0}), pccc(0x68, {0, 0, 1, 0, 0x06, 0xFF, 13, 0, 0, 1, 0}),
               pccc(0x67, {0, 0, 1, 0, 0x07, 0, 7, 0xFF, 3, 0, 0x42, 1, 2}),
               pccc(0x01, {0, 0, 5, 0, 0x07, 0, 4, 1, 5, 0}), pccc(0x68, {0, 0, 1, 0, 0x1F, 0, 7, 0, 0, 0, 1, 0}),
               pccc(0x68, {0, 0, 1, 0, 0x03, 0, 7, 1, 0})}));
  seed("enip_device", "padded_writes",
       stream({register_frame,
               to_slot(enipc::write_tag_request(enipc::tag_path("Flag"), cip::kTypeBool, {}, 1, Bytes{1, 0})),
               to_slot(enipc::write_tag_request(enipc::tag_path("Small"), cip::kTypeSint, {}, 1, Bytes{2, 0, 0}))}));
}

// Direct commands packed by the library's own packer (every row), and a
// template of two members.
void motion_seeds() {
  // One seed per row until the library returns no row. Rows whose packing fails are skipped, so
  // the numbers in the seed names can have gaps.
  for (uint16_t k = 0; k < kDcCommandCount; ++k) {
    const DcCommand* row = oa_GetDirectCommandRow(k);
    if (!row) break;
    uint64_t header[4] = {1, 2, 3, 4};
    uint64_t values[kDcMaxParams];
    // Parameter values 1, 2, 3… are used, so distinct parameters pack to distinct bytes.
    for (uint16_t i = 0; i < kDcMaxParams; ++i) values[i] = i + 1u;
    uint8_t data[512] = {};
    // Passed in as the room available and returned as the packed length, which is the part the
    // seed copies.
    uint16_t size = sizeof(data);
    const uint16_t count = row->send ? row->send->count : 0;
    if (oa_PackDirectCommandParameters(data, &size, header, 4, values, count, row->id, row->type) != 0) continue;
    Build in;
    in.u16(row->id).u16(row->type).raw(data, size);
    seed("motion", "command_" + std::to_string(k), in.b);
  }
  uint8_t t[256] = {};
  uint16_t size = sizeof(t);
  if (oa_PackTemplateName(t, &size, "MotorData", 2) == 0) {
    // The room is reset before each member is packed. The seed then copies all 256 bytes, not just
    // the packed length.
    uint16_t room = uint16_t(sizeof(t));
    oa_PackTemplateMember(t, &room, 0, 0xC4, 0, 0, 0, "Speed", 0, 2);
    room = uint16_t(sizeof(t));
    oa_PackTemplateMember(t, &room, 0, 0xCA, 4, 0, 0, "Torque", 1, 2);
    Build in;
    in.u16(0).u16(0).raw(t, sizeof(t));
    seed("motion", "template", in.b);
  }
}

// The shipped plant configurations, found beside the source tree (the
// seeds program runs from the build's bin folder inside it).
void plant_config_seeds() {
  // Searches upward from the running program's folder (read through /proc, as on Linux) for the
  // first one that holds simulator/plant.conf. The loop stops at the root, and if no folder
  // matches, only the small seed is written.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  for (fs::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (!fs::exists(dir / "simulator" / "plant.conf")) continue;
    for (const char* name : {"plant.conf", "plant_tags.conf", "plant_files.conf", "plant_onepiece.conf"}) {
      std::ifstream f(dir / "simulator" / name, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      seed("plant_config", name, Bytes(text.begin(), text.end()));
    }
    break;
  }
  // A minimal configuration: one device holding one slot with one counting tag.
  const std::string small = "device d port 0\n  slot 0 name C\n    tag T DINT counter low=0 high=9 period=100\n";
  seed("plant_config", "small", Bytes(small.begin(), small.end()));
}

// Driver-list entries as the communication server writes them: a basic
// and an extended entry with their names, one without terminators, one cut
// short.
void driver_list_seeds() {
  namespace k = zq::kbl;
  // A leading byte picks the form (0 basic, 1 extended), so every field offset is shifted by one.
  Bytes basic(1 + k::kDriverEntryBasicSize, 0);
  basic[1 + k::kDrvOffDriverId] = 22;
  // Nine bytes, which include the name's terminating zero; the server name below copies its eleven
  // characters plus the zero.
  std::memcpy(basic.data() + 1 + k::kDrvOffBasicName, "Jw_ETH-1", 9);
  seed("driver_list", "basic", basic);
  Bytes extended(1 + k::kDriverEntryExtendedSize, 0);
  extended[0] = 1;
  extended[1 + k::kDrvOffNetworkType] = 16;
  extended[1 + k::kDrvOffDriverId] = 22;
  std::memcpy(extended.data() + 1 + k::kDrvOffServerName, "Telvaro API", 12);
  std::memcpy(extended.data() + 1 + k::kDrvOffDriverName, "Jw_ETH-1", 9);
  seed("driver_list", "extended", extended);
  // An extended entry with every field byte set to 'N', so no name has a terminator.
  Bytes unterminated(1 + k::kDriverEntryExtendedSize, 'N');
  unterminated[0] = 1;
  seed("driver_list", "unterminated", unterminated);
  seed("driver_list", "short", Bytes(basic.begin(), basic.end() - 1));
}

// Reply post-processing: u16 class, u16 instance, u16 attribute, u32 context,
// u16 reply length, the reply, then the request.
void postproc_seeds() {
  // Layout from the comment above: the instance is always 1 and the four context bytes are zero.
  // The reply length is a u16, so replies stay under 65536 bytes.
  auto input = [](uint16_t cls, uint16_t attr, const Bytes& reply, const Bytes& request) {
    Bytes b;
    auto u16 = [&b](uint16_t v) {
      b.push_back(uint8_t(v));
      b.push_back(uint8_t(v >> 8));
    };
    u16(cls);
    u16(1);
    u16(attr);
    b.insert(b.end(), 4, 0);
    u16(uint16_t(reply.size()));
    b.insert(b.end(), reply.begin(), reply.end());
    b.insert(b.end(), request.begin(), request.end());
    return b;
  };
  const Bytes identity = {0x81, 0,    0,    0,    0x01, 0,   0x0E, 0,   0x36, 0,   0x14, 0x0B, 0x60, 0x31, 0x3C,
                          0x2A, 0x5E, 0x00, 0x0A, 'Z',  'Q', ' ',  'P', 'l',  'a', 'n',  't',  ' ',  '1'};
  seed("postproc", "identity_get_all", input(1, 0, identity, {0x01, 0x02, 0x20, 0x01, 0x24, 0x01}));
  seed("postproc", "attribute_single",
       input(1, 7, {0x8E, 0, 0, 0, 0x03, 'a', 'b', 'c'}, {0x0E, 0x03, 0x20, 0x01, 0x24, 0x01, 0x30, 0x07}));
  seed("postproc", "error_reply", input(1, 0, {0x81, 0, 0x1F, 1, 0x07, 0x21}, {0x01, 0x02, 0x20, 0x01, 0x24, 0x01}));
}

// Data-read merges: u8 mode (bit 0: read-multiple), u16 class, then packets,
// each a u16 length and its bytes.
void dataaccess_seeds() {
  // The mode byte and class start the input, then each packet follows its u16 little-endian
  // length.
  auto input = [](uint8_t mode, uint16_t cls, std::initializer_list<Bytes> packets) {
    Bytes b = {mode, uint8_t(cls), uint8_t(cls >> 8)};
    for (const Bytes& p : packets) {
      b.push_back(uint8_t(p.size()));
      b.push_back(uint8_t(p.size() >> 8));
      b.insert(b.end(), p.begin(), p.end());
    }
    return b;
  };
  // Two packets of one read, which the partial_read seed feeds in order.
  const Bytes part = {0xCC, 0, 0x06, 0, 0xC3, 0, 1, 0, 2, 0, 3, 0};
  const Bytes last = {0xCC, 0, 0x00, 0, 0xC3, 0, 4, 0, 5, 0};
  seed("dataaccess", "partial_read", input(0, 0x6B, {part, last}));
  seed("dataaccess", "whole_read", input(0, 0x6C, {last}));
  seed("dataaccess", "read_multiple", input(1, 0x6C, {{0x8A, 0, 0x1E, 0, 0x02, 0, 0x06, 0, 0x0C, 0, 0xCC, 0, 0, 0,
                                                       0xC3, 0, 1,    0, 0xCC, 0, 0x06, 0, 0xC3, 0, 2,    0}}));
}

}  // namespace

// ---------------------------------------------------------------------------
// The file-based group: names, a TNS and a PCCC reply (typed read of three
// words, a timer element, a directory summary and entry, a status error).
void mz9_seeds() {
  // The first byte holds the name count minus one, followed by the newline-separated names, the
  // u16 TNS in little-endian order, seven fixed bytes and the reply data.
  auto input = [](int names, const std::string& text, uint16_t tns, const Bytes& reply_data) {
    Bytes b{uint8_t(names - 1)};
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(uint8_t(tns));
    b.push_back(uint8_t(tns >> 8));
    const Bytes id = {0x07, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), reply_data.begin(), reply_data.end());
    return b;
  };
  seed("mz9", "three_words",
       input(3, "N7:0/3\nN7:1\nN7:2\n", 9, Bytes{0x4F, 0, 9, 0, 0x97, 0x09, 0x42, 0x0F, 0, 0xFB, 0xFF, 0x10, 0}));
  seed("mz9", "timer_members",
       input(2, "T4:1.ACC\nT4:1.DN\n", 1,
             Bytes{0x4F, 0, 1, 0, 0x99, 0x09, 0x0C, 0x59, 0x0A, 0x00, 0xE0, 0x88, 0x13, 0, 0, 0xE8, 0x03, 0, 0}));
  seed("mz9", "float_subelements",
       input(2, "F8:0\nMG9:0.DATA[3]/4\n", 4, Bytes{0x4F, 0, 4, 0, 0x97, 0x09, 0x94, 0x08, 0, 0, 0x80, 0x3F}));
  seed("mz9", "directory", input(1, "N7:0\n", 2, Bytes{0x4F, 0, 2, 0, 0x28, 0x00, 0x14, 0x00, 0x42}));
  seed("mz9", "status_error", input(1, "N7:99\n", 3, Bytes{0x4F, 0xF0, 3, 0, 0x07, 0x00}));
}

// Takes exactly one argument, the output folder.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUT-FOLDER\n");
    return 2;
  }
  g_out = argv[1];
  // Each target folder is emptied before any writing, so no seed from an earlier run survives next
  // to the new set. A target added here also needs a seed function below.
  for (const char* t : {"tbt",
                        "tbs",
                        "tbc",
                        "tbds",
                        "elg",
                        "csc",
                        "item_attributes",
                        "drive_lists",
                        "mz9",
                        "remote_request",
                        "history",
                        "valueconv",
                        "claparams",
                        "paramload",
                        "formatmsg",
                        "cip_path",
                        "enip_device",
                        "kbl32_wire",
                        "motion",
                        "plant_config",
                        "driver_list",
                        "postproc",
                        "dataaccess"}) {
    std::error_code ec;
    // The error code absorbs the case where the folder does not exist yet, but create_directories
    // throws if it cannot create it.
    fs::remove_all(g_out / t, ec);
    fs::create_directories(g_out / t);
  }
  // The functions run one after another; log_seeds leaves no log behind and path_seeds ends with
  // verbosity reset, so the order of the later calls does not depend on them.
  ring_seeds();
  stream_seeds();
  record_seeds();
  log_seeds();
  configuration_seeds();
  item_seeds();
  request_seeds();
  text_seeds();
  path_seeds();
  device_seeds();
  motion_seeds();
  plant_config_seeds();
  driver_list_seeds();
  postproc_seeds();
  dataaccess_seeds();
  mz9_seeds();
  std::printf("fuzz_seeds: seeds written to %s\n", argv[1]);
  return 0;
}
