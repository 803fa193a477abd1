// The simulated controller's service set: file manager, reset and power
// cycle, regions, change log, tag mapping and instance lists, spoken to in
// raw CIP on its router and read back with the communication library's
// decoders where it has them.
#include "simulator/cip_controller.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comm/core/asalloc.h"
#include "comm/messages/filemgr.h"
#include "comm/messages/resume.h"
#include "platform/sync/clock.h"
#include "simulator/enip_server.h"
#include "tests/simulator/enip_client.h"

namespace {

using enipc::Bytes;
using enipc::cip_request;
using zq::sim::CipContext;
namespace cip = zq::cip;

// One decoded reply: the general status, the extended status words in the order they were sent,
// and the data that follows them.
struct Reply {
  uint8_t status = 0;
  std::vector<uint16_t> ext;
  Bytes data;
};

// Builds a padded logical path: 0x21 and a pad byte, then the 16-bit class; 0x25 and a pad byte,
// then the instance. Only the low 16 bits of instance are written, so path2(0x31A, 1) is the eight
// bytes 21 00 1A 03 25 00 01 00.
Bytes path2(uint16_t cls, uint32_t instance) {
  Bytes p{0x21, 0, uint8_t(cls), uint8_t(cls >> 8), 0x25, 0, uint8_t(instance), uint8_t(instance >> 8)};
  return p;
}

// A 16-bit character count, then one 16-bit unit per char; this is the name form the file services
// take. counted("ab") is 6 bytes: 2, 'a', 'b'.
Bytes counted(const std::string& s) {
  Bytes out;
  zq::bytes::Writer w(&out);
  w.write<uint16_t>(uint16_t(s.size()));
  for (char c : s) w.write<uint16_t>(uint16_t(c));
  return out;
}

// Writes each value in argument order at its own type's width, so the explicit template arguments
// fix the layout: data_of<uint32_t, uint16_t>(h, 4) is 6 bytes.
template <class... T>
Bytes data_of(T... values) {
  Bytes out;
  zq::bytes::Writer w(&out);
  (w.write(values), ...);
  return out;
}

// Takes a by value and appends b to it, so cat calls can nest without touching their operands.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each test gets a fresh router with the default controller services installed on it, so files,
// handles and logs start empty.
class ControllerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The clock is manual so that restart delays move only with clock_advance. TearDown puts the
    // real clock back for the tests that follow.
    zq::clock_set_manual();
    services.install(router);
  }
  void TearDown() override { zq::clock_use_real(); }

  // Hands one request to the router and returns the raw reply bytes. limit is the room the
  // transport gives the reply, header included; a reply cut under it comes back with status 6.
  Bytes raw(uint8_t service, const Bytes& path, const Bytes& data = {}, size_t limit = 4000) {
    return router.handle(cip_request(service, path, data), CipContext{1, 0, limit});
  }
  // Splits a reply. Byte 0 echoes the service with 0x80 set, byte 2 is the general status and byte
  // 3 counts the 16-bit extended words that start at byte 4. Data starts after those words, at
  // byte 6 when one word is present.
  Reply call(uint8_t service, const Bytes& path, const Bytes& data = {}, size_t limit = 4000) {
    const Bytes r = raw(service, path, data, limit);
    Reply out;
    EXPECT_GE(r.size(), 4u);
    EXPECT_EQ(r[0], service | 0x80);
    out.status = r[2];
    for (size_t i = 0; i < r[3]; ++i) out.ext.push_back(zq::bytes::get<uint16_t>(r, 4 + 2 * i));
    out.data.assign(r.begin() + 4 + 2 * r[3], r.end());
    return out;
  }
  // Sends a service to instance 1 of class 0x31A, the object that every file-manager request in
  // these tests goes to.
  Reply fm(uint8_t service, const Bytes& data = {}, size_t limit = 4000) {
    return call(service, path2(0x31A, 1), data, limit);
  }
  // Opens or creates a file with service 0x52: the counted name, then six 32-bit words. Only the
  // fourth word, the disposition, varies between callers. The handle is the first 4 reply bytes; a
  // short reply yields 0.
  uint32_t open(const std::string& name, uint32_t disposition) {
    auto r = fm(0x52, cat(counted(name), data_of<uint32_t>(0xC0000000, 0, 128, disposition, 128, 0)));
    EXPECT_EQ(r.status, 0) << name;
    return r.data.size() >= 4 ? zq::bytes::get<uint32_t>(r.data, 0) : 0;
  }

  // Counts the calls of the restart callback passed to services.
  int restarts = 0;
  zq::sim::MessageRouter router;
  // Declared after restarts and router, so both are built before services. The callback captures
  // this and is used only while the fixture lives.
  zq::sim::ControllerServices services{zq::sim::default_controller_services(), [this] { ++restarts; }};
};

// Each case asks for counts in turn. A read that reaches the end short of its count answers 0xE1
// with whatever bytes are left. Asking for 0 bytes answers status 0 with no bytes.
TEST_F(ControllerTest, FileReadsInPiecesEndOnZeroOrEndOfFile) {
  // Each case gives the file size, the counts asked in turn, and the expected status and byte
  // count of each answer. 3920 is two full reads of 1960, so the third read asks 0; 3921 leaves
  // one byte for the third read.
  struct Case {
    size_t size;
    std::vector<uint16_t> asks;
    std::vector<std::pair<uint8_t, size_t>> answers;  // status, bytes
  };
  const Case cases[] = {
      {3920, {1960, 1960, 0}, {{0, 1960}, {0, 1960}, {0, 0}}},
      {3921, {1960, 1960, 1}, {{0, 1960}, {0, 1960}, {0, 1}}},
      {100, {1960}, {{0xE1, 100}}},
      {0, {0}, {{0, 0}}},
  };
  for (const auto& c : cases) {
    Bytes content(c.size);
    // Fills with the pattern i*7+3 so that a byte read from the wrong place shows up as a
    // mismatch.
    for (size_t i = 0; i < c.size; ++i) content[i] = uint8_t(i * 7 + 3);
    ASSERT_TRUE(services.files()->put_file("\\data\\file.bin", content));
    // Opened under a different case than it was stored with. The lookup must ignore case, or the
    // status check inside open fails.
    const uint32_t h = open("\\DATA\\File.bin", 3);
    Bytes got;
    for (size_t i = 0; i < c.asks.size(); ++i) {
      // Read is service 0x4F with a handle and a 16-bit count. The answer holds a 16-bit count of
      // the bytes returned, then the bytes.
      auto r = fm(0x4F, data_of<uint32_t, uint16_t>(h, c.asks[i]));
      EXPECT_EQ(r.status, c.answers[i].first) << c.size << " read " << i;
      ASSERT_EQ(zq::bytes::get<uint16_t>(r.data, 0), c.answers[i].second);
      // Skips the count word and keeps only the file bytes.
      got.insert(got.end(), r.data.begin() + 2, r.data.end());
    }
    EXPECT_EQ(got, content) << c.size;
    // Closing is service 0x54. A second close of the same handle answers kExtBadHandle.
    EXPECT_EQ(fm(0x54, data_of<uint32_t>(h)).status, 0);
    EXPECT_EQ(fm(0x54, data_of<uint32_t>(h)).ext, std::vector<uint16_t>{zq::sim::kExtBadHandle});
  }
}

// A transport limit of 500 cuts a read of 1200 bytes. Each answer carries what fits with status 6,
// and the loop asks again for the bytes still owed until an answer comes back with status 0.
TEST_F(ControllerTest, ReadCutByTransportAnswersPartialAndContinues) {
  Bytes content(1200, 0x5A);
  // The last byte differs from the rest, so a lost or repeated tail shows up.
  content[1199] = 1;
  services.files()->put_file("\\big", content);
  const uint32_t h = open("\\big", 3);
  Bytes got;
  uint16_t ask = 1200;
  auto r = fm(0x4F, data_of<uint32_t, uint16_t>(h, ask), 500);
  EXPECT_EQ(r.status, cip::kReplyDataTooLarge);
  while (true) {
    got.insert(got.end(), r.data.begin() + 2, r.data.end());
    // The next ask is the remainder: after a first answer of n bytes it is 1200 - n.
    ask = uint16_t(1200 - got.size());
    // Also stops when nothing is owed, so a cut answer that happens to carry the last bytes does
    // not lead to a read of 0.
    if (r.status == 0 || ask == 0) break;
    r = fm(0x4F, data_of<uint32_t, uint16_t>(h, ask), 500);
  }
  EXPECT_EQ(got, content);
}

// Write is 0x50 with a handle, a 16-bit length and the bytes. Seek is 0x53 with a handle, a 64-bit
// offset and a 32-bit word, and it answers the new 64-bit position.
TEST_F(ControllerTest, WriteSeekAndDetails) {
  const uint32_t h = open("\\new.txt", 2);
  const Bytes text{'a', 'b', 'c', 'd'};
  EXPECT_EQ(fm(0x50, cat(data_of<uint32_t, uint16_t>(h, 4), text)).status, 0);
  auto seek = fm(0x53, data_of<uint32_t, uint64_t, uint32_t>(h, 1, 0));
  ASSERT_EQ(seek.status, 0);
  EXPECT_EQ(zq::bytes::get<uint64_t>(seek.data, 0), 1u);
  // Writing 'X' at position 1 replaces one byte in place: the file stays 4 bytes long and reads
  // "aXcd".
  EXPECT_EQ(fm(0x50, cat(data_of<uint32_t, uint16_t>(h, 1), Bytes{'X'})).status, 0);
  EXPECT_EQ(services.files()->file("\\new.txt"), (Bytes{'a', 'X', 'c', 'd'}));
  // A declared length longer than the bytes sent writes nothing.
  EXPECT_EQ(fm(0x50, cat(data_of<uint32_t, uint16_t>(h, 9), text)).status, cip::kNotEnoughData);

  // File details, service 0x51, take a counted name and answer a record that oa_ParseFindData
  // decodes, returning 0 on success.
  auto details = fm(0x51, counted("\\new.txt"));
  ASSERT_EQ(details.status, 0);
  uint32_t attributes = 0;
  uint64_t c = 0, a = 0, w = 0, size = 0, version = 0;
  uint32_t crc = 0;
  EXPECT_EQ(oa_ParseFindData(details.data.data(), uint32_t(details.data.size()), &attributes, &c, &a, &w, &size,
                             &version, &crc),
            0);
  EXPECT_EQ(size, 4u);
  // The size reports the 4 bytes written, and the attributes read as a normal file.
  EXPECT_EQ(attributes, zq::sim::kFileAttrNormal);
  // An unknown name answers extended status kExtFileNotFound.
  EXPECT_EQ(fm(0x51, counted("\\none")).ext, std::vector<uint16_t>{zq::sim::kExtFileNotFound});
  // A counted name longer than the data is refused.
  EXPECT_EQ(fm(0x51, data_of<uint16_t, uint16_t>(5, 'a')).status, cip::kNotEnoughData);
}

// Find First / Next over a directory, decoded with the library's readers.
std::vector<std::string> find_all(ControllerTest& t, const std::string& pattern, uint16_t* end_ext) {
  // Holds the names in the order Find First and then Find Next returned them.
  std::vector<std::string> names;
  // Each record is kFileRecordSize bytes of fixed fields followed by the wide name. The name is
  // read into a 64-unit buffer whose capacity is given in bytes, and each unit is narrowed to char
  // for comparison.
  auto take = [&names](const Bytes& d, size_t at) {
    char16_t name[64] = {};
    uint32_t cap = sizeof name;
    EXPECT_GT(oa_ParseWideName(d.data() + at + zq::sim::kFileRecordSize,
                               uint32_t(d.size() - at - zq::sim::kFileRecordSize), name, &cap),
              1);
    std::string s;
    // Stops at the first zero unit; the buffer starts zeroed, so a name shorter than the buffer
    // always ends.
    for (char16_t* p = name; *p; ++p) s.push_back(char(*p));
    names.push_back(s);
  };
  // Find First, 0x58, takes a counted pattern. A refusal hands back its first extended word, or 0,
  // as the end reason, with no names.
  auto first = t.fm(0x58, counted(pattern));
  if (first.status != 0) {
    *end_ext = first.ext.empty() ? 0 : first.ext[0];
    return names;
  }
  // A successful first answer is a 4-byte search handle followed by the first record.
  const uint32_t h = zq::bytes::get<uint32_t>(first.data, 0);
  take(first.data, 4);
  // Calls Find Next, 0x59, on the handle until a status is non-zero; that answer's extended word
  // tells why the listing ended.
  while (true) {
    auto next = t.fm(0x59, data_of<uint32_t>(h));
    if (next.status != 0) {
      *end_ext = next.ext.empty() ? 0 : next.ext[0];
      break;
    }
    take(next.data, 0);
  }
  // Find Close, 0x5A, releases the search handle once the listing has ended.
  EXPECT_EQ(t.fm(0x5A, data_of<uint32_t>(h)).status, 0);
  return names;
}

// Builds three nested levels under \A. Listing \A gives ".", "..", the file and then directory B
// in that order. The root listing has no dot entries, and "*.txt" keeps only a.txt.
TEST_F(ControllerTest, FindListsEntriesAndTreeDeletesChildrenFirst) {
  services.files()->put_file("\\A\\B\\C\\deep.txt", Bytes{1});
  services.files()->put_file("\\A\\B\\b.txt", Bytes{2});
  services.files()->put_file("\\A\\a.txt", Bytes{3});
  uint16_t end = 0;
  EXPECT_EQ(find_all(*this, "\\A\\*", &end), (std::vector<std::string>{".", "..", "a.txt", "B"}));
  // A complete listing ends on kExtNoMoreFiles. A missing directory is refused at Find First with
  // kExtFileNotFound.
  EXPECT_EQ(end, zq::sim::kExtNoMoreFiles);
  EXPECT_EQ(find_all(*this, "\\*", &end), (std::vector<std::string>{"A"}));
  EXPECT_EQ(find_all(*this, "\\A\\*.txt", &end), (std::vector<std::string>{"a.txt"}));
  EXPECT_TRUE(find_all(*this, "\\nowhere\\*", &end).empty());
  EXPECT_EQ(end, zq::sim::kExtFileNotFound);

  // A directory that still holds directories stays; removed from the bottom up it goes with its files.
  EXPECT_EQ(fm(0x55, counted("\\A")).ext, std::vector<uint16_t>{zq::sim::kExtDirectoryNotEmpty});
  // \A\B is refused too, because it still holds C.
  EXPECT_EQ(fm(0x55, counted("\\A\\B")).ext, std::vector<uint16_t>{zq::sim::kExtDirectoryNotEmpty});
  // Deleted bottom up, C, then B, then A each go, although each one still holds a file.
  for (const char* dir : {"\\A\\B\\C", "\\A\\B", "\\A"}) EXPECT_EQ(fm(0x55, counted(dir)).status, 0) << dir;
  // \A and everything under it are gone.
  EXPECT_FALSE(services.files()->exists("\\A"));
}

// Mount, 0x5B, answers a 4-byte id, which change directory 0x5D and unmount 0x5E take first.
// Create directory, 0x56, takes a counted name and a 32-bit word; creating the same name a second
// time is refused with kExtFileExists.
TEST_F(ControllerTest, MountChangeDirectoryRenameAndCreateDirectory) {
  auto mount = fm(0x5B);
  ASSERT_EQ(mount.data.size(), 4u);
  const uint32_t id = zq::bytes::get<uint32_t>(mount.data, 0);
  EXPECT_EQ(fm(0x56, cat(counted("\\logs"), data_of<uint32_t>(0))).status, 0);
  EXPECT_EQ(fm(0x56, cat(counted("\\logs"), data_of<uint32_t>(0))).ext, std::vector<uint16_t>{zq::sim::kExtFileExists});
  // Change directory answers the new current directory as a counted absolute name, here "\logs".
  auto cd = fm(0x5D, cat(data_of<uint32_t>(id), counted("logs")));
  ASSERT_EQ(cd.status, 0);
  EXPECT_EQ(cd.data, counted("\\logs"));
  // Relative names now start in \logs.
  open("one.txt", 1);
  // The relative open with disposition 1 created the file inside \logs.
  EXPECT_TRUE(services.files()->exists("\\logs\\one.txt"));
  // Rename, 0x57, takes two counted names. The relative source resolves in \logs, and the absolute
  // target moves the file to the root.
  EXPECT_EQ(fm(0x57, cat(counted("one.txt"), counted("\\two.txt"))).status, 0);
  EXPECT_TRUE(services.files()->exists("\\two.txt"));
  // ".." climbs back to the root, which is answered as "\".
  EXPECT_EQ(fm(0x5D, cat(data_of<uint32_t>(id), counted(".."))).data, counted("\\"));
  EXPECT_EQ(fm(0x5D, cat(data_of<uint32_t>(id), counted("\\missing"))).ext,
            std::vector<uint16_t>{zq::sim::kExtFileNotFound});
  // Unmount releases the id; a second unmount of it answers kExtBadHandle.
  EXPECT_EQ(fm(0x5E, data_of<uint32_t>(id)).status, 0);
  EXPECT_EQ(fm(0x5E, data_of<uint32_t>(id)).ext, std::vector<uint16_t>{zq::sim::kExtBadHandle});
}

// Thirty long names make a listing much larger than a 200-byte reply, so 0x5C is asked again from
// the byte position reached, until it answers status 0.
TEST_F(ControllerTest, DirectoryListingContinuesOnPartialStatus) {
  for (int i = 0; i < 30; ++i) services.files()->make_directory("\\folder_with_a_long_name_" + std::to_string(i));
  std::string text;
  uint32_t position = 0;
  int partials = 0;
  while (true) {
    // The first word is 1 (0 is refused at the end of the test); the second is the byte offset
    // into the listing text.
    auto r = fm(0x5C, data_of<uint32_t, uint32_t>(1, position), 200);
    ASSERT_TRUE(r.status == 0 || r.status == cip::kReplyDataTooLarge);
    const uint16_t n = zq::bytes::get<uint16_t>(r.data, 0);
    // Each answer is a 16-bit length followed by exactly that many bytes of listing text, with
    // nothing after them.
    ASSERT_EQ(n + 2u, r.data.size());
    text.append(r.data.begin() + 2, r.data.end());
    // position counts bytes of text, so the next ask starts where this answer stopped.
    position += n;
    if (r.status == 0) break;
    ++partials;
  }
  // At least one answer was cut, so continuation was exercised.
  EXPECT_GT(partials, 0);
  std::vector<char> names(4096);
  // The joined pieces must parse as one listing holding all thirty directories.
  EXPECT_EQ(oa_ParseDirectoryListing(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()), names.data(),
                                     uint32_t(names.size())),
            30);
  EXPECT_EQ(fm(0x5C, data_of<uint32_t, uint32_t>(0, 0)).status, cip::kInvalidParameter);
}

// Region reads built and merged by the library: a read of `count` from
// `start` under a transport of `limit` bytes, continued on status 6.
struct RegionRead {
  // The general status of the last reply only.
  uint8_t status = 0;
  std::vector<uint16_t> ext;
  // The merged region data as 32-bit words, skipping the first 4 bytes of the merged buffer.
  std::vector<uint32_t> words;
  // The number of request and reply round trips; more than 1 means the read was continued.
  int packets = 0;
};

// Builds each request with cm_ReadRegionsInternal, passes it through the router under limit, and
// lets cm_AccumulateReadRegionsReply merge the reply into merged and set status. The loop
// continues while status is 6 and stops after at most 100 packets.
RegionRead read_regions(ControllerTest& t, uint16_t start, uint16_t count, size_t limit) {
  RegionRead out;
  uint16_t status = 0;
  uint8_t request[512];
  uint8_t* merged = nullptr;
  uint32_t requestLength = 0, replyLength = 0, mergedLength = 0, owned = 0;
  Bytes reply;
  // The context holds pointers to these locals, so the library's updates to status, merged and the
  // lengths are visible here after each call.
  CmMsgContext ctx{&status, request, nullptr, &merged, &requestLength, &replyLength, &mergedLength, &owned};
  do {
    // Reset to the buffer's full room before each build; the request sent is then the first
    // requestLength bytes.
    requestLength = sizeof request;
    EXPECT_EQ(cm_ReadRegionsInternal(0x68, 1, 1, start, count, &ctx), 0);
    reply = t.router.handle(Bytes(request, request + requestLength), CipContext{1, 0, limit});
    // reply is reassigned on each pass, so the context's pointer and length are refreshed from it
    // after each handle.
    ctx.reply = reply.data();
    replyLength = uint32_t(reply.size());
    EXPECT_EQ(cm_AccumulateReadRegionsReply(&ctx, 0, nullptr), 0);
    ++out.packets;
  } while (status == cip::kReplyDataTooLarge && out.packets < 100);
  // The status and extended words come from the last reply, parsed the same way as in call.
  out.status = reply[2];
  for (size_t i = 0; i < reply[3]; ++i) out.ext.push_back(zq::bytes::get<uint16_t>(reply, 4 + 2 * i));
  // Words are gathered only when the last reply succeeded.
  if (merged && out.status == 0)
    for (uint32_t at = 4; at + 4 <= mergedLength; at += 4)
      out.words.push_back(zq::bytes::get<uint32_t>(std::span<const uint8_t>(merged, mergedLength), at));
  // The merged buffer goes back through as_free only when owned says it is to be freed here.
  if (merged && owned) as_free(merged, mergedLength);
  return out;
}

// Makes 120 regions. words_of(from, to) joins the words of regions from through to - 1.
TEST_F(ControllerTest, RegionReadsContinueAndEndOnEndOfRegions) {
  const auto regions = zq::sim::make_regions(120);
  auto words_of = [&regions](size_t from, size_t to) {
    std::vector<uint32_t> w;
    for (size_t i = from; i < to; ++i) w.insert(w.end(), regions[i].begin(), regions[i].end());
    return w;
  };
  struct Case {
    uint16_t start, count;
    size_t limit;
    bool partial;
  };
  // Count 0 means from start to the last region. Limits of 120 and 96 force continued reads, while
  // 4000 fits everything in one.
  for (const Case c :
       {Case{0, 50, 4000, false}, Case{10, 50, 120, true}, Case{100, 0, 4000, false}, Case{0, 0, 96, true}}) {
    auto r = read_regions(*this, c.start, c.count, c.limit);
    EXPECT_EQ(r.status, 0) << c.start << " " << c.count;
    // For example, start 10 with count 50 expects regions 10 to 59, and start 100 with count 0
    // expects regions 100 to 119.
    EXPECT_EQ(r.words, words_of(c.start, c.count ? c.start + c.count : 120)) << c.start << " " << c.count;
    EXPECT_EQ(r.packets > 1, c.partial);
  }
  // The read that passes the last region answers extended status 0x2105; count 0 then reads the rest.
  auto past = read_regions(*this, 100, 50, 4000);
  // A read of 50 from region 100 runs past region 119, so it is refused as a whole with general
  // status 0xFF.
  EXPECT_EQ(past.status, 0xFF);
  EXPECT_EQ(past.ext, std::vector<uint16_t>{zq::sim::kExtEndOfRegions});
  // A start beyond the regions is refused the same way, even with count 0.
  EXPECT_EQ(read_regions(*this, 121, 0, 4000).ext, std::vector<uint16_t>{zq::sim::kExtEndOfRegions});
}

// Class 1 is identity, 0x8A is the power cycle object and 0x8E is the controller, all at instance
// 1.
TEST_F(ControllerTest, ResetAndPowerCycleRestartAfterDelay) {
  const Bytes identity = path2(1, 1), cycle = path2(0x8A, 1), controller = path2(0x8E, 1);
  // Service 0x06 on the controller answers 0 and leaves it running.
  EXPECT_EQ(call(0x06, controller).status, 0);
  EXPECT_TRUE(services.running());
  const uint32_t h = open("\\f", 2);
  // The second power-cycle request alone is refused; armed by the first, it restarts.
  EXPECT_EQ(call(0x4D, cycle, Bytes{0x4E, 3, 0, 0, 0}).status, cip::kObjectStateConflict);
  // The first power-cycle request, with data 0x86, arms the second one.
  EXPECT_EQ(call(0x4D, cycle, Bytes{0x86}).status, 0);
  EXPECT_EQ(call(0x4D, cycle, Bytes{0x4E, 3, 0, 0, 0}).status, 0);
  // The restart callback ran once, and the services report that they are not running.
  EXPECT_EQ(restarts, 1);
  EXPECT_FALSE(services.running());
  // While the services are down, identity answers kResourceUnavailable. At 2999 ms it still does;
  // at 3000 ms the services are back.
  EXPECT_EQ(call(0x01, identity).status, cip::kResourceUnavailable);
  zq::clock_advance(2999);
  EXPECT_EQ(call(0x01, identity).status, cip::kResourceUnavailable);
  zq::clock_advance(1);
  EXPECT_EQ(call(0x01, identity).status, cip::kServiceNotSupported);  // the bare router holds no identity
  // Open files did not survive the restart; the files did.
  EXPECT_EQ(fm(0x54, data_of<uint32_t>(h)).ext, std::vector<uint16_t>{zq::sim::kExtBadHandle});
  EXPECT_TRUE(services.files()->exists("\\f"));

  // Service 0x05 on identity restarts as well. The clock has not moved since, so the services
  // still report restarting.
  EXPECT_EQ(call(0x05, identity).status, 0);
  EXPECT_EQ(restarts, 2);
  EXPECT_TRUE(services.restarting());
}

// Uses class 0x8E for transactions and class 0xAC for the change log.
TEST_F(ControllerTest, TransactionsAndChangeLog) {
  const Bytes controller = path2(0x8E, 1), log = path2(0xAC, 1);
  // Service 0x55 opens a transaction and answers its 4-byte id. A second 0x55 while one is open is
  // refused.
  auto start = call(0x55, controller);
  ASSERT_EQ(start.data.size(), 4u);
  const uint32_t id = zq::bytes::get<uint32_t>(start.data, 0);
  EXPECT_EQ(call(0x55, controller).status, cip::kObjectStateConflict);
  // 0x59 with any id other than the open one is refused with kObjectStateConflict; with the right
  // id it answers 0.
  EXPECT_EQ(call(0x59, controller, data_of<uint32_t>(id + 1)).status, cip::kObjectStateConflict);
  EXPECT_EQ(call(0x59, controller, data_of<uint32_t>(id)).status, 0);
  // After this service 0x04 on class 0x68, the log read below answers three records.
  EXPECT_EQ(call(0x04, path2(0x68, 1), data_of<uint16_t, uint16_t, uint8_t>(1, 0x13, 1)).status, 0);
  // Read, 0x4C, from record 0 for up to 10 records. The answer is a 4-byte head whose first word
  // is the record count, then 16-byte records: here 4 + 3 * 16 = 52 bytes.
  auto read = call(0x4C, log, data_of<uint16_t, uint16_t>(0, 10));
  ASSERT_EQ(read.status, 0);
  ASSERT_EQ(read.data.size(), 4u + 3 * 16);
  EXPECT_EQ(zq::bytes::get<uint16_t>(read.data, 0), 3);
  // The third record starts at 4 + 2 * 16 = 36.
  EXPECT_EQ(zq::bytes::get<uint16_t>(read.data, 4 + 2 * 16), 15);  // RUN to PROG
  // Find, 0x4D, for word 15 starting at record 0 answers the index of the match, 2.
  auto found = call(0x4D, log, data_of<uint16_t, uint16_t>(15, 0));
  EXPECT_EQ(found.data, data_of<uint16_t>(2));
  // Reset, 0x05, empties the log, so a read then answers only the 4-byte head.
  EXPECT_EQ(call(0x05, log).status, 0);
  EXPECT_EQ(call(0x4C, log, data_of<uint16_t, uint16_t>(0, 10)).data.size(), 4u);
}

// A 3-byte tag reference: a 1 followed by the 16-bit word. A mapping is two of these, 6 bytes.
Bytes tag(uint16_t word) { return Bytes{1, uint8_t(word), uint8_t(word >> 8)}; }

// Class 0x70 holds pairs of tag references.
TEST_F(ControllerTest, TagMappingListContinuesByWholeMappings) {
  const Bytes mapping = path2(0x70, 1);
  // Adds twenty mappings, i to i + 100; adding one of them again is refused.
  for (uint16_t i = 1; i <= 20; ++i) EXPECT_EQ(call(0x56, mapping, cat(tag(i), tag(i + 100))).status, 0);
  EXPECT_EQ(call(0x56, mapping, cat(tag(1), tag(101))).status, cip::kObjectStateConflict);
  // 0x59 takes the old pair then the new one and replaces (2, 102) with (2, 202). 0x57 then
  // removes (3, 103), leaving 19 mappings.
  EXPECT_EQ(call(0x59, mapping, cat(cat(tag(2), tag(102)), cat(tag(2), tag(202)))).status, 0);
  EXPECT_EQ(call(0x57, mapping, cat(tag(3), tag(103))).status, 0);
  Bytes all;
  uint16_t start = 0;
  while (true) {
    // List, 0x58, starts from a mapping index under a 40-byte limit. After the 4-byte head, 36
    // bytes fit, which is 6 whole mappings, so the 19 mappings come in answers of 6, 6, 6 and 1.
    auto r = call(0x58, mapping, data_of<uint16_t>(start), 40);
    ASSERT_TRUE(r.status == 0 || r.status == cip::kReplyDataTooLarge);
    // No answer splits a mapping.
    ASSERT_EQ(r.data.size() % 6, 0u);
    all.insert(all.end(), r.data.begin(), r.data.end());
    // start counts mappings, not bytes.
    start = uint16_t(start + r.data.size() / 6);
    if (r.status == 0) break;
  }
  ASSERT_EQ(all.size(), 19u * 6);
  // The replaced mapping keeps its place, second in the list.
  EXPECT_EQ(Bytes(all.begin() + 6, all.begin() + 12), cat(tag(2), tag(202)));
}

// Builds a services object from its own config: 200 instance entries of {i * 2, i, status}, with
// status 5 only for i = 100, and no restart callback.
TEST_F(ControllerTest, InstanceListsContinueAndAttributeStatusIsPerInstance) {
  zq::sim::ControllerServicesConfig config;
  for (uint32_t i = 1; i <= 200; ++i) config.bif.push_back({i * 2, i, uint8_t(i == 100 ? 5 : 0)});
  zq::sim::MessageRouter r2;
  zq::sim::ControllerServices s2(config, nullptr);
  s2.install(r2);
  std::vector<uint32_t> instances;
  uint32_t at = 1;
  while (true) {
    // Instance list, 0x4B, from instance at under a 100-byte limit. Each answer is a 4-byte head
    // followed by 32-bit instance numbers, 24 per answer.
    const Bytes rep = r2.handle(cip_request(0x4B, path2(0x7F, at)), CipContext{1, 0, 100});
    const uint8_t status = rep[2];
    // A continuation repeats the instance it starts from.
    for (size_t off = 4 + (instances.empty() ? 0 : 4); off + 4 <= rep.size(); off += 4)
      instances.push_back(zq::bytes::get<uint32_t>(rep, off));
    // Status 0 marks the end of the list.
    if (status == 0) break;
    ASSERT_EQ(status, cip::kReplyDataTooLarge);
    // The next ask starts at the last instance received, which that answer then repeats first.
    at = instances.back();
  }
  ASSERT_EQ(instances.size(), 200u);
  // Instances are i * 2, so the last one is 400.
  EXPECT_EQ(instances.back(), 400u);
  // Get Attribute List, 0x03, on instance 4 for one attribute, 2. The answer is a count, then the
  // attribute id, its status and its value, so the 32-bit value sits at 4 + 6. Instance 4 is entry
  // i = 2, whose second field is 2.
  const Bytes good = r2.handle(cip_request(0x03, path2(0x7F, 4), data_of<uint16_t, uint16_t>(1, 2)), CipContext{});
  EXPECT_EQ(good[2], 0);
  EXPECT_EQ(zq::bytes::get<uint32_t>(good, 4 + 6), 2u);
  // Instance 200 is entry i = 100, whose status 5 shows in that attribute's status word at 4 + 4.
  const Bytes bad = r2.handle(cip_request(0x03, path2(0x7F, 200), data_of<uint16_t, uint16_t>(1, 2)), CipContext{});
  EXPECT_EQ(bad[4 + 4], 5);
}

// Template class 0x6C: read 0x4C and write 0x4D take a 32-bit byte offset and a 16-bit count.
// expected gives the bytes that udt_code_byte yields for an instance, starting at an offset.
TEST_F(ControllerTest, TemplateDataReadsInPartsAndKeepsWrites) {
  auto expected = [](uint32_t instance, uint32_t from, uint32_t count) {
    Bytes out;
    for (uint32_t k = 0; k < count; ++k) out.push_back(zq::sim::udt_code_byte(instance, from + k));
    return out;
  };
  // A read the transport cuts answers what fits, with status 6.
  Reply part = call(0x4C, path2(0x6C, 2), data_of<uint32_t, uint16_t>(100, 500), 200);
  // Under a 200-byte limit, 196 bytes fit after the 4-byte head, all starting from offset 100.
  EXPECT_EQ(part.status, cip::kReplyDataTooLarge);
  EXPECT_EQ(part.data, expected(2, 100, 196));
  Reply whole = call(0x4C, path2(0x6C, 2), data_of<uint32_t, uint16_t>(100, 500));
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(whole.data, expected(2, 100, 500));

  // Writes 7, 8 and 9 at offsets 10 to 12 of template 1.
  EXPECT_EQ(call(0x4D, path2(0x6C, 1), cat(data_of<uint32_t, uint16_t>(10, 3), Bytes{7, 8, 9})).status, 0);
  // A read of 7 bytes from offset 8 shows the written bytes at positions 2 to 4, with generated
  // bytes around them.
  Bytes want = expected(1, 8, 7);
  std::copy_n(Bytes{7, 8, 9}.begin(), 3, want.begin() + 2);
  EXPECT_EQ(call(0x4C, path2(0x6C, 1), data_of<uint32_t, uint16_t>(8, 7)).data, want);

  struct Case {
    const char* what;
    Bytes path;
    Bytes data;
    uint8_t status;
  };
  // In order: 65530 + 7 runs past the end; instance 9 has no template; a 2-byte request lacks its
  // count; the write claims 2 bytes but carries 1.
  const Case cases[] = {
      {"past the end", path2(0x6C, 1), data_of<uint32_t, uint16_t>(65530, 7), cip::kPathDestinationUnknown},
      {"unknown template", path2(0x6C, 9), data_of<uint32_t, uint16_t>(0, 1), cip::kPathDestinationUnknown},
      {"short request", path2(0x6C, 1), data_of<uint16_t>(1), cip::kNotEnoughData},
      {"write shorter than its count", path2(0x6C, 1), data_of<uint32_t, uint16_t, uint8_t>(0, 2, 1),
       cip::kNotEnoughData},
  };
  for (const Case& c : cases) {
    // Cases whose name starts with "write" are sent as writes, the rest as reads.
    const uint8_t service = std::string(c.what).rfind("write", 0) == 0 ? 0x4D : 0x4C;
    EXPECT_EQ(call(service, c.path, c.data).status, c.status) << c.what;
  }
}

// Only the controller slots of a rack get the service set.
TEST(ControllerInstall, OnlyControllerSlotsGetTheServices) {
  // Slot 0 holds a default identity; slot 2 holds one with device type 12.
  zq::sim::EnipDeviceConfig config;
  config.slots[0] = zq::sim::IdentityInfo{};
  zq::sim::IdentityInfo module;
  module.device_type = 12;
  config.slots[2] = module;
  zq::sim::EnipDevice device(config);
  const auto services = zq::sim::install_controller_services(device, config.slots);
  // Exactly one services object is returned, installed on slot 0 only.
  ASSERT_EQ(services.size(), 1u);
  EXPECT_TRUE(device.slot(0)->has(zq::sim::kClassFileManager));
  EXPECT_TRUE(device.slot(0)->has(zq::sim::kClassController));
  EXPECT_FALSE(device.slot(2)->has(zq::sim::kClassFileManager));
  // restart() here is counted and leaves the services reporting restarting.
  services[0]->restart();
  EXPECT_EQ(services[0]->restarts(), 1u);
  EXPECT_TRUE(services[0]->restarting());
}

}  // namespace
