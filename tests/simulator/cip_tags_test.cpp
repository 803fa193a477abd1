// The tag database and the message router object without sockets: tag reads
// and writes of every type, element and member addressing, fragments cut to
// the transport's limit, the tag services' errors, multiple service packets,
// class revisions, and malformed requests (each handed over in a buffer of
// exactly its bytes, so the sanitizers see any read past it).
#include "simulator/cip_tags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/sync/clock.h"
#include "tests/simulator/enip_client.h"

namespace {

using namespace enipc;
using zq::sim::CipContext;
using zq::sim::MessageRouter;
using zq::sim::Signal;
using zq::sim::SignalKind;
using zq::sim::StructMember;
using zq::sim::StructType;
using zq::sim::TagDatabase;
using zq::sim::TagDef;
using zq::sim::TagSource;
using zq::sim::TagTable;
using zq::sim::TagType;

// Fills a TagSource: the signal's kind, range and period, plus spread_ms and scale, which default
// to 0 and 1.
TagSource source(SignalKind kind, int32_t low, int32_t high, int64_t period, int64_t spread = 0, double scale = 1) {
  TagSource s;
  s.signal.kind = kind;
  s.signal.low = low;
  s.signal.high = high;
  s.signal.period_ms = period;
  s.spread_ms = spread;
  s.scale = scale;
  return s;
}

// elements 0 makes a scalar with one element and array false; any other count makes an array of
// that many elements.
TagDef atomic(const std::string& name, TagType type, TagSource s, uint32_t elements = 0) {
  TagDef t;
  t.name = name;
  t.type = type;
  t.source = s;
  t.array = elements > 0;
  t.elements = elements > 0 ? elements : 1;
  return t;
}

// The structure handle that follows type code 0x02A0 in Drive's type bytes.
constexpr uint16_t kDriveHandle = 0x0D71;

// Four atomic members, each driven by its own signal. Member order sets their offsets in the
// structure image.
StructType drive_type() {
  return StructType{"Drive",
                    kDriveHandle,
                    {StructMember{"Speed", TagType::real, source(SignalKind::sine, 0, 15000, 30000, 1000, 0.1)},
                     StructMember{"Current", TagType::int_, source(SignalKind::ramp, -400, 400, 5000, 250)},
                     StructMember{"Enabled", TagType::boolean, source(SignalKind::counter, 0, 1, 700)},
                     StructMember{"Hours", TagType::lint, source(SignalKind::counter, 0, 2000000000, 10, 3)}}};
}

// Tests refer to tags by position (1 Small, 3 Count, 5 Temp, 6 Profile, 7 Bytes, 8 Drive1), so the
// order here matters.
TagTable table() {
  TagTable t;
  t.structures.push_back(drive_type());
  t.tags = {
      atomic("Flag", TagType::boolean, source(SignalKind::counter, 0, 1, 300)),
      atomic("Small", TagType::sint, source(SignalKind::ramp, -100, 100, 7000)),
      atomic("Level", TagType::int_, source(SignalKind::sine, -30000, 30000, 9000)),
      atomic("Count", TagType::dint, source(SignalKind::counter, 0, 999999, 10)),
      atomic("Total", TagType::lint, source(SignalKind::noise, -2000000000, 2000000000, 100)),
      atomic("Temp", TagType::real, source(SignalKind::sine, 150, 850, 120000, 0, 0.1)),
      atomic("Profile", TagType::dint, source(SignalKind::ramp, 0, 100000, 60000, 30), 2000),
      atomic("Bytes", TagType::sint, source(SignalKind::counter, -128, 127, 1000, 1000), 50),
  };
  TagDef d;
  d.name = "Drive1";
  d.type = TagType::structure;
  d.structure = "drive";  // names compare without case
  t.tags.push_back(d);
  // d is reused, so Line keeps the structure type and the name "drive" and only becomes a
  // 3-element array.
  d.name = "Line";
  d.array = true;
  d.elements = 3;
  t.tags.push_back(d);
  return t;
}

// The encoded value of an atomic source for one element at time t.
Bytes encoded(TagType type, const TagSource& s, uint32_t element, int64_t t) {
  // Takes the element's signal from the source, evaluates it at t, and stores it at the type's
  // width. REAL multiplies by scale first, so Temp's range of 150 to 850 reads as 15 to 85. The
  // structure case leaves the buffer as allocated.
  const int32_t v = zq::sim::signal_value(zq::sim::element_signal(s, element), t);
  Bytes out(zq::sim::atomic_type_size(type));
  switch (type) {
    case TagType::boolean: out[0] = v != 0; break;
    case TagType::sint: zq::bytes::store<int8_t>(out, 0, static_cast<int8_t>(v)); break;
    case TagType::int_: zq::bytes::store<int16_t>(out, 0, static_cast<int16_t>(v)); break;
    case TagType::dint: zq::bytes::store<int32_t>(out, 0, v); break;
    case TagType::lint: zq::bytes::store<int64_t>(out, 0, v); break;
    case TagType::real: zq::bytes::store<float>(out, 0, static_cast<float>(v * s.scale)); break;
    case TagType::structure: break;
  }
  return out;
}

// Places each member's encoding for this element at that member's offset; any bytes between
// members stay 0.
Bytes drive_image(uint32_t element, int64_t t) {
  const StructType st = drive_type();
  Bytes out(zq::sim::structure_size(st));
  const auto offsets = zq::sim::member_offsets(st);
  for (size_t m = 0; m < st.members.size(); ++m) {
    auto v = encoded(st.members[m].type, st.members[m].source, element, t);
    std::copy(v.begin(), v.end(), out.begin() + offsets[m]);
  }
  return out;
}

// Two bytes of type code, plus the structure handle when one is given: 0xC4 alone is 2 bytes, and
// 0x02A0 with kDriveHandle is 4.
Bytes type_bytes(uint16_t code, std::optional<uint16_t> handle = std::nullopt) {
  Bytes b;
  zq::bytes::Writer w(&b);
  w.write<uint16_t>(code);
  if (handle) w.write<uint16_t>(*handle);
  return b;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every test gets a fresh database from table() under a manual clock, so the values it answers
// stay fixed until clock_advance.
class TagServices : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_set_manual();
    // check_tag_table answers an empty string for a table it accepts; every test here relies on
    // this table being accepted.
    ASSERT_EQ(zq::sim::check_tag_table(table()), "");
    db_ = std::make_shared<TagDatabase>(table());
    // The router answers symbolic paths from db_.
    router_.set_tags(db_);
  }
  void TearDown() override { zq::clock_use_real(); }

  // The answer to one request, from a heap buffer of exactly its bytes.
  CipAnswer ask(const Bytes& request, size_t limit = 0) {
    // One spare byte keeps the allocation non-empty for an empty request, while the span still
    // covers only request.size() bytes.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[request.size() + 1]);
    if (!request.empty()) std::memcpy(exact.get(), request.data(), request.size());
    // limit 0 is the default room, and a Read Tag of all 2000 Profile DINTs does not fit under it.
    auto reply = router_.handle(std::span<const uint8_t>(exact.get(), request.size()), CipContext{1, 0, limit});
    auto a = decode_cip(reply);
    // A reply that does not decode fails the test and yields an empty answer, so the caller can
    // carry on.
    EXPECT_TRUE(a);
    return a.value_or(CipAnswer{});
  }
  // The manual clock's time in ms, which is the time the database evaluates signals at.
  static int64_t now() { return zq::clock_unix_ms(); }

  MessageRouter router_;
  std::shared_ptr<TagDatabase> db_;
};

// ---------------------------------------------------------------------------
// Reads: every type, elements and members, at the controller time of the read.

TEST_F(TagServices, ReadTagAnswersTheGeneratorAtTheTimeOfTheRead) {
  // src looks up a source by exact name; a name that is not found gives a default TagSource.
  const TagTable tt = table();
  auto src = [&](const char* name) {
    for (const auto& t : tt.tags)
      if (t.name == name) return t.source;
    return TagSource{};
  };
  const StructType st = drive_type();
  struct Case {
    const char* what;
    Bytes path;
    uint16_t count;
    std::function<Bytes(int64_t)> expect;  // type and data
  };
  // The answer expected for a scalar: its type code, then its value at time t.
  auto scalar = [&](const char* name, TagType type) {
    return
        [=](int64_t t) { return concat(type_bytes(zq::sim::atomic_type_code(type)), encoded(type, src(name), 0, t)); };
  };
  // tag_path with an index of 7 or 1500 uses 8-bit and 16-bit element segments. The 32-bit case is
  // written out by hand: 0x2A, a pad byte, then 1999 as 32 bits.
  const Case cases[] = {
      {"BOOL", tag_path("Flag"), 1, scalar("Flag", TagType::boolean)},
      {"SINT", tag_path("Small"), 1, scalar("Small", TagType::sint)},
      {"INT", tag_path("Level"), 1, scalar("Level", TagType::int_)},
      {"DINT", tag_path("Count"), 1, scalar("Count", TagType::dint)},
      {"LINT", tag_path("Total"), 1, scalar("Total", TagType::lint)},
      {"REAL", tag_path("Temp"), 1, scalar("Temp", TagType::real)},
      {"name without case", tag_path("cOUNT"), 1, scalar("Count", TagType::dint)},
      {"array element by 8-bit index", tag_path("Profile", 7), 1,
       [&](int64_t t) { return concat(type_bytes(0xC4), encoded(TagType::dint, src("Profile"), 7, t)); }},
      {"array elements from a 16-bit index", tag_path("Profile", 1500), 3,
       [&](int64_t t) {
         Bytes b = type_bytes(0xC4);
         for (uint32_t e = 1500; e < 1503; ++e) b = concat(b, encoded(TagType::dint, src("Profile"), e, t));
         return b;
       }},
      {"last element by 32-bit index", concat(tag_path("Profile"), Bytes{0x2A, 0, 0xCF, 0x07, 0, 0}), 1,
       [&](int64_t t) { return concat(type_bytes(0xC4), encoded(TagType::dint, src("Profile"), 1999, t)); }},
      {"structure", tag_path("Drive1"), 1,
       [&](int64_t t) { return concat(type_bytes(0x02A0, kDriveHandle), drive_image(0, t)); }},
      {"structure array elements", tag_path("Line", 1), 2,
       [&](int64_t t) {
         return concat(concat(type_bytes(0x02A0, kDriveHandle), drive_image(1, t)), drive_image(2, t));
       }},
      {"member", tag_path("Drive1", std::nullopt, "speed"), 1,
       [&](int64_t t) { return concat(type_bytes(0xCA), encoded(TagType::real, st.members[0].source, 0, t)); }},
      {"member of an element", tag_path("Line", 2, "Hours"), 1,
       [&](int64_t t) { return concat(type_bytes(0xC5), encoded(TagType::lint, st.members[3].source, 2, t)); }},
  };
  // Runs three rounds at 0, 777 and 1554 ms, so the values change between rounds. Within a round,
  // each read and its expectation share the same now().
  for (int step = 0; step < 3; ++step) {
    zq::clock_advance(step == 0 ? 0 : 777);
    for (const auto& k : cases) {
      SCOPED_TRACE(k.what);
      auto a = ask(read_tag_request(k.path, k.count));
      EXPECT_EQ(a.service, cip::kReadTag | 0x80);
      ASSERT_EQ(a.status, 0) << a.extended.size();
      EXPECT_EQ(a.data, k.expect(now()));
    }
  }
  // The database's image agrees with what the wire answers.
  auto image = db_->image("Profile", now());
  ASSERT_TRUE(image);
  ASSERT_EQ(image->size(), 8000u);
  EXPECT_EQ(Bytes(image->begin() + 4 * 1500, image->begin() + 4 * 1501),
            encoded(TagType::dint, src("Profile"), 1500, now()));
}

// Each case reads its whole span with Read Tag Fragmented from offset 0, appending each answer's
// bytes until status 0.
TEST_F(TagServices, FragmentsAreCutToTheLimitOnWholeElements) {
  // unit is the size of one element in bytes; type_size is the number of type bytes at the head of
  // each answer, 2 for atomic types and 4 for the structure with its handle.
  struct Case {
    const char* what;
    const char* tag;
    std::optional<uint32_t> first;
    uint16_t count;
    size_t unit;
    size_t limit;
    size_t type_size;
  };
  const size_t drive = zq::sim::structure_size(drive_type());
  const Case cases[] = {
      {"DINT array, unconnected", "Profile", {}, 2000, 4, 500, 2},
      {"DINT array, a 4002-byte connection", "Profile", {}, 2000, 4, 4000, 2},
      {"DINT array from an element", "Profile", 1000, 1000, 4, 498, 2},
      {"SINT array, odd room", "Bytes", {}, 50, 1, 17, 2},
      {"structure array", "Line", {}, 3, drive, 40, 4},
      {"room for less than one element", "Line", {}, 3, drive, 15, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const Bytes path = tag_path(k.tag, k.first);
    const size_t total = k.count * k.unit;
    Bytes whole;
    size_t offset = 0;
    int fragments = 0;
    // offset is the byte offset into the read, sent with each request.
    for (;;) {
      auto a = ask(read_fragment_request(path, k.count, static_cast<uint32_t>(offset)), k.limit);
      ASSERT_TRUE(a.status == 0 || a.status == cip::kReplyDataTooLarge) << int(a.status);
      ASSERT_GT(a.data.size(), k.type_size);
      // No answer exceeds the limit once its 4-byte head is counted.
      EXPECT_LE(4 + a.data.size(), k.limit);
      const size_t n = a.data.size() - k.type_size;
      // When one element fits in the room left (limit - 4 - type_size), answers end on element
      // boundaries. Under 500, 494 bytes of room hold 123 DINTs, 492 bytes. With a limit of 15,
      // Line has 7 bytes of room, less than one Drive, so pieces may split an element and the
      // check is skipped.
      if (a.status != 0 && k.unit <= k.limit - 4 - k.type_size) {
        EXPECT_EQ((offset + n) % k.unit, 0u) << offset;
      }
      whole.insert(whole.end(), a.data.begin() + static_cast<std::ptrdiff_t>(k.type_size), a.data.end());
      offset += n;
      ++fragments;
      if (a.status == 0) break;
      // A cut answer always leaves some bytes still owed.
      ASSERT_LT(offset, total);
    }
    EXPECT_EQ(offset, total);
    // Every case needed more than one fragment.
    EXPECT_GT(fragments, 1);
    // The fragments put together equal the image (the clock stands still).
    auto image = db_->image(k.tag, now());
    ASSERT_TRUE(image);
    // The read starts at element first, so for Profile from element 1000 the image slice starts at
    // byte 4000.
    const size_t base = k.first.value_or(0) * k.unit;
    EXPECT_EQ(whole, Bytes(image->begin() + static_cast<std::ptrdiff_t>(base),
                           image->begin() + static_cast<std::ptrdiff_t>(base + total)));
  }
  // Read Tag of more than fits answers 6 without data; the same read fits a larger limit.
  auto big = ask(read_tag_request(tag_path("Profile"), 2000));
  EXPECT_EQ(big.status, cip::kReplyDataTooLarge);
  EXPECT_TRUE(big.data.empty());
  // A limit of 4 + 2 + 400 holds the head, the type code and exactly 100 DINTs.
  auto fits = ask(read_tag_request(tag_path("Profile"), 100), 4 + 2 + 400);
  EXPECT_EQ(fits.status, 0);
  EXPECT_EQ(fits.data.size(), 402u);
}

// ---------------------------------------------------------------------------
// Writes.

TEST_F(TagServices, WrittenValuesHoldUntilTheNextWrite) {
  // Each case gives a path, the type code and handle sent, a count and the bytes written. A read
  // must answer with the same type bytes followed by those bytes.
  struct Case {
    const char* what;
    Bytes path;
    uint16_t code;
    std::optional<uint16_t> handle;
    uint16_t count;
    Bytes values;
  };
  // Prepares a Drive image of all 0x11, a REAL of 21.5 and a negative LINT.
  Bytes real(4), lint(8), drive(zq::sim::structure_size(drive_type()), 0x11);
  zq::bytes::store<float>(real, 0, 21.5f);
  zq::bytes::store<int64_t>(lint, 0, -1234567890123);
  const Case cases[] = {
      {"BOOL", tag_path("Flag"), 0xC1, {}, 1, {1}},
      {"SINT", tag_path("Small"), 0xC2, {}, 1, {0x9C}},
      {"INT", tag_path("Level"), 0xC3, {}, 1, {0x34, 0x12}},
      {"DINT", tag_path("Count"), 0xC4, {}, 1, {1, 2, 3, 4}},
      {"LINT", tag_path("Total"), 0xC5, {}, 1, lint},
      {"REAL", tag_path("Temp"), 0xCA, {}, 1, real},
      {"array elements", tag_path("Profile", 300), 0xC4, {}, 2, {9, 0, 0, 0, 8, 0, 0, 0}},
      {"structure", tag_path("Drive1"), 0x02A0, kDriveHandle, 1, drive},
      {"member of an element", tag_path("Line", 1, "Current"), 0xC3, {}, 1, {0xFE, 0xFF}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto w = ask(write_tag_request(k.path, k.code, k.handle, k.count, k.values));
    EXPECT_EQ(w.service, cip::kWriteTag | 0x80);
    ASSERT_EQ(w.status, 0);
    EXPECT_TRUE(w.data.empty());
    // After three advances of 12345 ms each the value is unchanged, because a written value no
    // longer follows the signal.
    for (int i = 0; i < 3; ++i) {
      zq::clock_advance(12345);
      auto r = ask(read_tag_request(k.path, k.count));
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.data, concat(type_bytes(k.code, k.handle), k.values)) << "after " << i + 1 << " advances";
    }
  }
  // The elements around the written ones still follow their signal.
  auto around = ask(read_tag_request(tag_path("Profile", 299), 4));
  ASSERT_EQ(around.status, 0);
  // tags[6] is Profile.
  const TagSource profile = table().tags[6].source;
  EXPECT_EQ(Bytes(around.data.begin() + 2, around.data.begin() + 6), encoded(TagType::dint, profile, 299, now()));
  EXPECT_EQ(Bytes(around.data.begin() + 6, around.data.begin() + 14), (Bytes{9, 0, 0, 0, 8, 0, 0, 0}));
  EXPECT_EQ(Bytes(around.data.begin() + 14, around.data.end()), encoded(TagType::dint, profile, 302, now()));
  // A second write replaces the first.
  ASSERT_EQ(ask(write_tag_request(tag_path("Count"), 0xC4, {}, 1, Bytes{5, 0, 0, 0})).status, 0);
  EXPECT_EQ(ask(read_tag_request(tag_path("Count"))).data, (Bytes{0xC4, 0, 5, 0, 0, 0}));
  // The member written in element 1 left element 1's other members and element 2 alone.
  auto line = ask(read_tag_request(tag_path("Line", 1, "Speed")));
  EXPECT_EQ(line.data, concat(type_bytes(0xCA), encoded(TagType::real, drive_type().members[0].source, 1, now())));
}

// Clients pad odd write data to an even length: one byte after data of odd
// length is a pad, taken and never written.
TEST_F(TagServices, OddWritesTakeOnePadByte) {
  // request is sent as built; path and count describe the read that checks what was stored.
  struct Case {
    const char* what;
    Bytes request;
    Bytes path;
    uint16_t count;
    Bytes stored;  // as read back
  };
  // Each data block is the values plus one pad byte: BOOL and SINT are 1 + 1, three SINTs are 3 +
  // 1. The last case writes a fragment at byte offset 2 of a 5-SINT write, covering elements 2 to
  // 4, with its pad.
  const Case cases[] = {
      {"BOOL", write_tag_request(tag_path("Flag"), 0xC1, {}, 1, Bytes{1, 0}), tag_path("Flag"), 1, {1}},
      {"SINT", write_tag_request(tag_path("Small"), 0xC2, {}, 1, Bytes{0x9C, 0x55}), tag_path("Small"), 1, {0x9C}},
      {"three SINTs",
       write_tag_request(tag_path("Bytes", 10), 0xC2, {}, 3, Bytes{7, 8, 9, 0}),
       tag_path("Bytes", 10),
       3,
       {7, 8, 9}},
      {"the last fragment of SINTs",
       write_tag_request(tag_path("Bytes"), 0xC2, {}, 5, Bytes{4, 5, 6, 0}, 2),
       tag_path("Bytes", 2),
       3,
       {4, 5, 6}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(ask(k.request).status, 0);
    zq::clock_advance(4321);
    auto r = ask(read_tag_request(k.path, k.count));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(Bytes(r.data.begin() + 2, r.data.end()), k.stored);
  }
  // The byte after a padded SINT still follows its signal.
  const TagSource bytes = table().tags[7].source;
  EXPECT_EQ(ask(read_tag_request(tag_path("Bytes", 13))).data,
            concat(type_bytes(0xC2), encoded(TagType::sint, bytes, 13, now())));
}

TEST_F(TagServices, FragmentedWritesAssembleAndKeepTheRestOfAnElement) {
  // 2000 DINTs written in fragments of 400 bytes, one fragment not on an element boundary.
  Bytes values(8000);
  // Fills the values with the byte pattern i*7.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i * 7);
  for (size_t off = 0; off < values.size();) {
    // Fragments are 400 bytes, except a 398-byte one at offset 400. Every later fragment therefore
    // starts 2 bytes into an element (798, 1198 and so on), and the last is cut to what remains.
    const size_t n = std::min<size_t>(off == 400 ? 398 : 400, values.size() - off);
    auto a = ask(write_tag_request(
        tag_path("Profile"), 0xC4, {}, 2000,
        Bytes(values.begin() + static_cast<std::ptrdiff_t>(off), values.begin() + static_cast<std::ptrdiff_t>(off + n)),
        static_cast<uint32_t>(off)));
    ASSERT_EQ(a.status, 0) << off;
    // A write with an offset is sent as Write Tag Fragmented and is answered as such.
    EXPECT_EQ(a.service, cip::kWriteTagFragmented | 0x80);
    off += n;
  }
  // The clock moves so the signal would now give other values, yet the image still equals the
  // written bytes.
  zq::clock_advance(60000 / 7);
  EXPECT_EQ(db_->image("Profile", now()), values);

  // Two bytes into an element that follows its signal: the other two keep its value at the time of the write.
  const TagSource count = table().tags[3].source;
  const Bytes before = encoded(TagType::dint, count, 0, now());
  // Writes 2 bytes at byte offset 2 of a 1-DINT write.
  ASSERT_EQ(ask(write_tag_request(tag_path("Count"), 0xC4, {}, 1, Bytes{0xAA, 0xBB}, 2)).status, 0);
  zq::clock_advance(333);
  // Bytes 0 and 1 keep the value from the time of the write even after the clock moves; bytes 2
  // and 3 are the written ones.
  EXPECT_EQ(ask(read_tag_request(tag_path("Count"))).data, (Bytes{0xC4, 0, before[0], before[1], 0xAA, 0xBB}));
}

// ---------------------------------------------------------------------------
// Errors.

TEST_F(TagServices, RequestsTheTagsRefuse) {
  // Each case pairs a request with the general status and extended words it must get back.
  struct Case {
    const char* what;
    Bytes request;
    uint8_t status;
    std::vector<uint16_t> ext;
  };
  const Bytes dint{1, 0, 0, 0};
  // Builds a request with arbitrary data, for shapes that the request builders would not produce.
  auto with_data = [](uint8_t service, const Bytes& path, Bytes data) { return cip_request(service, path, data); };
  // Extended status 0x2105 marks a count or write that passes the tag's end, e.g. 1990 + 11 = 2001
  // of 2000 elements. 0x2104 marks a fragment offset at or past the span, e.g. 40 for 10 DINTs.
  // 0x2107 marks a type code or handle that is not the tag's. Only one pad byte after odd-length
  // data is accepted, so two pad bytes, or a pad after even-length data, are too much. A fragment
  // at offset 4 with 6 bytes reaches 10 of 8 bytes.
  const Case cases[] = {
      {"unknown tag", read_tag_request(tag_path("Nothing")), cip::kPathDestinationUnknown, {}},
      {"unknown member",
       read_tag_request(tag_path("Drive1", std::nullopt, "Torque")),
       cip::kPathDestinationUnknown,
       {}},
      {"member of an atomic tag",
       read_tag_request(tag_path("Count", std::nullopt, "Speed")),
       cip::kPathDestinationUnknown,
       {}},
      {"member of a whole array",
       read_tag_request(tag_path("Line", std::nullopt, "Speed")),
       cip::kPathDestinationUnknown,
       {}},
      {"index past the end", read_tag_request(tag_path("Profile", 2000)), cip::kPathDestinationUnknown, {}},
      {"32-bit index past the end", read_tag_request(tag_path("Profile", 0x10000)), cip::kPathDestinationUnknown, {}},
      {"index into a scalar", read_tag_request(tag_path("Count", 0)), cip::kPathDestinationUnknown, {}},
      {"second index",
       read_tag_request(concat(tag_path("Profile", 1), Bytes{0x28, 1})),
       cip::kPathDestinationUnknown,
       {}},
      {"index after a member",
       read_tag_request(concat(tag_path("Line", 0, "Speed"), Bytes{0x28, 0})),
       cip::kPathSegmentError,
       {}},
      {"class segment after the name",
       read_tag_request(concat(tag_path("Count"), Bytes{0x20, 1})),
       cip::kPathSegmentError,
       {}},
      {"count past the end", read_tag_request(tag_path("Profile", 1990), 11), cip::kGeneralError, {0x2105}},
      {"count of two members",
       read_tag_request(tag_path("Drive1", std::nullopt, "Speed"), 2),
       cip::kGeneralError,
       {0x2105}},
      {"count zero", read_tag_request(tag_path("Count"), 0), cip::kInvalidParameter, {}},
      {"read without a count", with_data(cip::kReadTag, tag_path("Count"), {1}), cip::kNotEnoughData, {}},
      {"read with extra bytes", with_data(cip::kReadTag, tag_path("Count"), {1, 0, 0}), cip::kTooMuchData, {}},
      {"fragment without an offset",
       with_data(cip::kReadTagFragmented, tag_path("Count"), {1, 0, 0, 0}),
       cip::kNotEnoughData,
       {}},
      {"fragment offset at the end", read_fragment_request(tag_path("Profile"), 10, 40), cip::kGeneralError, {0x2104}},
      {"fragment offset far past the end",
       read_fragment_request(tag_path("Profile"), 10, 0xFFFFFFFF),
       cip::kGeneralError,
       {0x2104}},
      {"write as INT to a DINT",
       write_tag_request(tag_path("Count"), 0xC3, {}, 1, Bytes{1, 0}),
       cip::kGeneralError,
       {0x2107}},
      {"write as DINT to a REAL", write_tag_request(tag_path("Temp"), 0xC4, {}, 1, dint), cip::kGeneralError, {0x2107}},
      {"write with another structure's handle",
       write_tag_request(tag_path("Drive1"), 0x02A0, 0x0D72, 1, Bytes(zq::sim::structure_size(drive_type()))),
       cip::kGeneralError,
       {0x2107}},
      {"write an atomic type to a structure",
       write_tag_request(tag_path("Drive1"), 0xC4, {}, 1, dint),
       cip::kGeneralError,
       {0x2107}},
      {"write short of its count", write_tag_request(tag_path("Profile"), 0xC4, {}, 2, dint), cip::kNotEnoughData, {}},
      {"write past its count",
       write_tag_request(tag_path("Count"), 0xC4, {}, 1, Bytes{1, 2, 3, 4, 5}),
       cip::kTooMuchData,
       {}},
      {"BOOL with two pad bytes",
       write_tag_request(tag_path("Flag"), 0xC1, {}, 1, Bytes{1, 0, 0}),
       cip::kTooMuchData,
       {}},
      {"SINT with two pad bytes",
       write_tag_request(tag_path("Small"), 0xC2, {}, 1, Bytes{1, 0, 0}),
       cip::kTooMuchData,
       {}},
      {"INT with a pad byte", write_tag_request(tag_path("Level"), 0xC3, {}, 1, Bytes{1, 0, 0}), cip::kTooMuchData, {}},
      {"two SINTs with a pad byte",
       write_tag_request(tag_path("Bytes"), 0xC2, {}, 2, Bytes{1, 2, 0}),
       cip::kTooMuchData,
       {}},
      {"write past the tag",
       write_tag_request(tag_path("Profile", 1999), 0xC4, {}, 2, Bytes(8)),
       cip::kGeneralError,
       {0x2105}},
      {"write without a count", with_data(cip::kWriteTag, tag_path("Count"), {0xC4, 0, 1}), cip::kNotEnoughData, {}},
      {"structure type cut",
       with_data(cip::kWriteTag, tag_path("Drive1"), {0xA0, 0x02, 0x71}),
       cip::kNotEnoughData,
       {}},
      {"fragment write beyond its count",
       write_tag_request(tag_path("Profile"), 0xC4, {}, 2, Bytes(6), 4),
       cip::kTooMuchData,
       {}},
      {"fragment write at the end",
       write_tag_request(tag_path("Profile"), 0xC4, {}, 2, dint, 8),
       cip::kGeneralError,
       {0x2104}},
      {"fragment write without data",
       write_tag_request(tag_path("Profile"), 0xC4, {}, 2, {}, 0),
       cip::kNotEnoughData,
       {}},
      {"other service on a tag", cip_request(cip::kGetAttributeAll, tag_path("Count")), cip::kServiceNotSupported, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto a = ask(k.request);
    // Every refusal echoes the service with 0x80 set and carries no data.
    EXPECT_EQ(a.service, k.request[0] | 0x80);
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.extended, k.ext);
    EXPECT_TRUE(a.data.empty());
  }
  // Nothing was written by the refused writes.
  EXPECT_EQ(ask(read_tag_request(tag_path("Count"))).data,
            concat(type_bytes(0xC4), encoded(TagType::dint, table().tags[3].source, 0, now())));
  EXPECT_EQ(ask(read_tag_request(tag_path("Small"))).data,
            concat(type_bytes(0xC2), encoded(TagType::sint, table().tags[1].source, 0, now())));
  // A router without tags answers 5 for a symbolic path.
  MessageRouter bare;
  // A router with no tag database answers kPathDestinationUnknown to a symbolic path.
  auto r = bare.handle(read_tag_request(tag_path("Count")), CipContext{});
  EXPECT_EQ(decode_cip(r)->status, cip::kPathDestinationUnknown);
}

// Each case breaks one rule in table() and expects check_tag_table's message to contain the given
// word.
TEST(TagTableCheck, RefusesTablesItCannotServe) {
  struct Case {
    const char* what;
    std::function<void(TagTable&)> change;
    const char* says;
  };
  // The name cases refuse a dot, 41 characters and a leading digit; FLAG matches Flag when case is
  // ignored. 0 and 65536 elements are refused, as are 2 elements on a scalar. Flag gets a low of
  // 5, above its high of 1; Temp gets an infinite scale; Drive1 names a structure that is not in
  // the table.
  const Case cases[] = {
      {"a name with a dot", [](TagTable& t) { t.tags[0].name = "a.b"; }, "not a name"},
      {"a name too long", [](TagTable& t) { t.tags[0].name = std::string(41, 'a'); }, "not a name"},
      {"a name starting with a digit", [](TagTable& t) { t.tags[0].name = "1a"; }, "not a name"},
      {"a tag twice, names without case", [](TagTable& t) { t.tags[1].name = "FLAG"; }, "twice"},
      {"no elements", [](TagTable& t) { t.tags[6].elements = 0; }, "elements"},
      {"too many elements", [](TagTable& t) { t.tags[6].elements = 65536; }, "elements"},
      {"a scalar with elements", [](TagTable& t) { t.tags[0].elements = 2; }, "elements"},
      {"low above high", [](TagTable& t) { t.tags[0].source.signal.low = 5; }, "signal"},
      {"zero period", [](TagTable& t) { t.tags[0].source.signal.period_ms = 0; }, "signal"},
      {"infinite scale", [](TagTable& t) { t.tags[5].source.scale = INFINITY; }, "signal"},
      {"unknown structure", [](TagTable& t) { t.tags[8].structure = "Pump"; }, "structure"},
      {"structure without members", [](TagTable& t) { t.structures[0].members.clear(); }, "members"},
      {"structure member of a structure", [](TagTable& t) { t.structures[0].members[0].type = TagType::structure; },
       "atomic"},
      {"member twice", [](TagTable& t) { t.structures[0].members[1].name = "speed"; }, "twice"},
      {"too many bytes",
       [](TagTable& t) {
         // Adds seventy copies of Profile as LINT arrays of 65535 elements. Each is 524280 bytes,
         // about 36.7 million bytes in all.
         for (int i = 0; i < 70; ++i) {
           TagDef d = t.tags[6];
           d.name = "Big" + std::to_string(i);
           d.type = TagType::lint;
           d.elements = 65535;
           t.tags.push_back(d);
         }
       },
       "bytes"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TagTable t = table();
    k.change(t);
    const std::string problem = zq::sim::check_tag_table(t);
    EXPECT_NE(problem.find(k.says), std::string::npos) << problem;
    // A database built from it serves nothing.
    TagDatabase db(t);
    EXPECT_FALSE(db.image("Flag", 0));
  }
}

// ---------------------------------------------------------------------------
// The message router object: multiple service packets and class revisions.

TEST_F(TagServices, MultipleServicePacketAnswersEveryRequestInOrder) {
  // Ten reads cycling through the six scalars, with the eighth replaced by a read of two Profile
  // elements.
  std::vector<Bytes> reads;
  const char* names[] = {"Flag", "Small", "Level", "Count", "Total", "Temp"};
  for (int i = 0; i < 10; ++i) reads.push_back(read_tag_request(tag_path(names[i % 6])));
  reads[7] = read_tag_request(tag_path("Profile", 123), 2);
  auto a = ask(multiple_request(reads));
  EXPECT_EQ(a.service, cip::kMultipleServicePacket | 0x80);
  ASSERT_EQ(a.status, 0);
  auto replies = decode_multiple(a.data);
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*replies)[i].service, cip::kReadTag | 0x80);
    EXPECT_EQ((*replies)[i].status, 0);
    // The clock stands still, so each embedded answer must match the same request sent on its own.
    EXPECT_EQ((*replies)[i].data, ask(reads[i]).data) << "the same answer as on its own";
  }

  // A mix of services and failures: the packet says an embedded one failed, each says its own status.
  const std::vector<Bytes> mixed = {
      read_tag_request(tag_path("Nothing")), write_tag_request(tag_path("Count"), 0xC4, {}, 1, Bytes{7, 0, 0, 0}),
      read_tag_request(tag_path("Count")),   cip_request(cip::kGetAttributeSingle, path_of(1, 0, 1)),
      cip_request(0x4B, path_of(0x6B, 1)),
  };
  // Requests run in order, so the write of 7 lands before the read that follows it. One failed
  // embedded request sets the packet status to kEmbeddedServiceError, while the others still
  // answer with their own status.
  auto m = ask(multiple_request(mixed));
  EXPECT_EQ(m.status, cip::kEmbeddedServiceError);
  auto mr = decode_multiple(m.data);
  ASSERT_TRUE(mr);
  ASSERT_EQ(mr->size(), 5u);
  EXPECT_EQ((*mr)[0].status, cip::kPathDestinationUnknown);
  EXPECT_EQ((*mr)[1].status, 0);
  EXPECT_EQ((*mr)[2].data, (Bytes{0xC4, 0, 7, 0, 0, 0})) << "in order: the write before the read";
  EXPECT_EQ((*mr)[3].data, (Bytes{1, 0}));
  EXPECT_EQ((*mr)[4].status, cip::kServiceNotSupported);

  // Replies share the transport's limit: a fragment inside a packet is cut to what is left.
  auto f =
      ask(multiple_request({read_tag_request(tag_path("Count")), read_fragment_request(tag_path("Profile"), 2000, 0)}),
          500);
  // Under a 500-byte limit, the Count read takes its share and the fragment read is cut to what is
  // left with status 6. The whole packet stays within the limit.
  EXPECT_EQ(f.status, cip::kEmbeddedServiceError);
  auto fr = decode_multiple(f.data);
  ASSERT_TRUE(fr);
  ASSERT_EQ(fr->size(), 2u);
  EXPECT_EQ((*fr)[1].status, cip::kReplyDataTooLarge);
  EXPECT_LE(4 + f.data.size(), 500u);
  EXPECT_GT((*fr)[1].data.size(), 400u);
}

TEST_F(TagServices, MalformedMultipleServicePackets) {
  // One valid embedded request, reused in every case.
  const Bytes read = read_tag_request(tag_path("Count"));
  auto packet = [](Bytes data) { return cip_request(cip::kMultipleServicePacket, path_of(2, 1), data); };
  // good_data is the packet's data after its first 6 bytes: a 16-bit count, one 16-bit offset per
  // request, then the requests themselves.
  Bytes good = multiple_request({read, read});
  Bytes good_data(good.begin() + 6, good.end());
  // Replaces the 16-bit word at off: 0 is the count, 2 the first offset and 4 the second.
  auto patched = [&](size_t off, uint16_t v) {
    Bytes d = good_data;
    zq::bytes::store<uint16_t>(d, off, v);
    return packet(d);
  };
  // Wraps one read in six levels of packets.
  Bytes nested = read;
  for (int i = 0; i < 6; ++i) nested = multiple_request({nested});
  struct Case {
    const char* what;
    Bytes request;
    uint8_t status;
  };
  // A count of 0x7FFF asks for a table longer than the data. Offset 3 points inside the 6-byte
  // table. The backwards case moves the first offset past the second, which is 6 + read.size().
  // 130 copies of the read give more replies than the default room holds, so the packet answers
  // status 6.
  const Case cases[] = {
      {"no data", packet({}), cip::kNotEnoughData},
      {"count cut", packet({2}), cip::kNotEnoughData},
      {"count zero", packet({0, 0}), cip::kNotEnoughData},
      {"table past the data", patched(0, 0x7FFF), cip::kNotEnoughData},
      {"offset into the table", patched(2, 3), cip::kInvalidParameter},
      {"offset past the data", patched(4, 0xFFFF), cip::kInvalidParameter},
      {"offsets backwards", patched(2, static_cast<uint16_t>(6 + read.size() + 2)), cip::kInvalidParameter},
      {"nested too deep", nested, cip::kEmbeddedServiceError},
      {"instance 2", cip_request(cip::kMultipleServicePacket, path_of(2, 2), good_data), cip::kPathDestinationUnknown},
      {"other service", cip_request(cip::kGetAttributeAll, path_of(2, 1)), cip::kServiceNotSupported},
      {"more replies than room", multiple_request(std::vector<Bytes>(130, read)), cip::kReplyDataTooLarge},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(ask(k.request).status, k.status);
  }
  // Embedded requests of any length, empty ones too, are answered on their own.
  Bytes odd_data{3, 0, 8, 0, 8, 0, static_cast<uint8_t>(8 + read.size()), 0};
  odd_data.insert(odd_data.end(), read.begin(), read.end());
  odd_data.push_back(cip::kReadTag);
  auto a = ask(packet(odd_data));
  auto r = decode_multiple(a.data);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  // The empty request and the one-byte request each answer kPathSegmentError, while the read
  // between them still answers 0.
  EXPECT_EQ((*r)[0].status, cip::kPathSegmentError);
  EXPECT_EQ((*r)[1].status, 0);
  EXPECT_EQ((*r)[2].status, cip::kPathSegmentError);
}

// Class revisions come from set_class_revision, per class. Revision 0 leaves a class without one,
// so it is refused like the unset 0x6C; the router's own class answers 1 without being set.
TEST(ClassRevisions, AnswerFromTheTablePerClass) {
  MessageRouter router;
  router.add(cip::kClassIdentity, zq::sim::make_identity_object(zq::sim::IdentityInfo{}));
  router.set_class_revision(0x6B, 3);
  router.set_class_revision(cip::kClassIdentity, 2);
  router.set_class_revision(cip::kClassConnectionManager, 0);  // none
  struct Case {
    uint16_t cls;
    uint8_t status;
    Bytes data;
  };
  const Case cases[] = {
      {cip::kClassIdentity, 0, {2, 0}},
      {cip::kClassMessageRouter, 0, {1, 0}},
      {0x6B, 0, {3, 0}},
      {cip::kClassConnectionManager, cip::kServiceNotSupported, {}},
      {0x6C, cip::kServiceNotSupported, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cls);
    // The class as a 16-bit segment, instance 0 as an 8-bit segment, then attribute 1.
    Bytes path{0x21, 0, static_cast<uint8_t>(k.cls), static_cast<uint8_t>(k.cls >> 8), 0x24, 0, 0x30, 1};
    auto a = decode_cip(router.handle(cip_request(cip::kGetAttributeSingle, path), CipContext{}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, k.status);
    EXPECT_EQ(a->data, k.data);
  }
  // Another class attribute of the router itself is not there.
  auto a = decode_cip(router.handle(cip_request(cip::kGetAttributeSingle, path_of(2, 0, 2)), CipContext{}));
  // Attribute 2 of the router's class is refused with kAttributeNotSupported.
  EXPECT_EQ(a->status, cip::kAttributeNotSupported);
}

TEST_F(TagServices, MalformedTagRequestsStopInsideTheirBytes) {
  // Every prefix of a few valid requests, and paths whose segments claim more than there is.
  const Bytes requests[] = {
      read_tag_request(tag_path("Profile", 1500), 3),
      read_fragment_request(tag_path("Line", 2, "Hours"), 1, 0),
      write_tag_request(tag_path("Drive1"), 0x02A0, kDriveHandle, 1, Bytes(zq::sim::structure_size(drive_type()))),
      write_tag_request(tag_path("Profile"), 0xC4, {}, 2, Bytes{1, 2, 3, 4}, 4),
      multiple_request({read_tag_request(tag_path("Count")), read_tag_request(tag_path("Flag"))}),
  };
  for (const auto& r : requests) {
    // Covers every prefix, from 0 bytes up to one byte short of the whole request.
    for (size_t n = 0; n < r.size(); ++n) {
      Bytes cut(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
      // Byte 1 is the path size in words. It is capped at the words the prefix holds after its
      // 2-byte head (e.g. 2 for a 7-byte prefix), so the header claims no more path than the
      // prefix has. The replies are not checked beyond the decode inside ask.
      if (n >= 2) cut[1] = std::min<uint8_t>(cut[1], static_cast<uint8_t>((n - 2) / 2));
      (void)ask(cut);
    }
  }
  // Symbolic segments 0x91 whose lengths or following segments run past the path: a length of 255
  // with only 2 characters, "Count" without its pad byte, an element segment 0x29 with nothing
  // after it, a 32-bit element segment with 1 byte of value, and an empty name.
  const Bytes paths[] = {
      {0x91, 0xFF, 'C', 'o'},
      {0x91, 5, 'C', 'o', 'u', 'n', 't'},
      {0x91, 5, 'C', 'o', 'u', 'n', 't', 0, 0x29},
      {0x91, 7, 'P', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0x2A, 0, 1},
      {0x91, 0},
  };
  for (const auto& p : paths) {
    // The path size rounds the byte count up to whole words, so an odd-length path claims one byte
    // more than it has.
    Bytes req{cip::kReadTag, static_cast<uint8_t>((p.size() + 1) / 2)};
    req.insert(req.end(), p.begin(), p.end());
    EXPECT_EQ(ask(req).status, cip::kPathSegmentError);
  }
}

}  // namespace
