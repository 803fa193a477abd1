// Direct commands, offset reads and writes and an Execute PCCC request of
// the packet servers against a simulated controller: its PCCC data tables,
// its file manager, and offset objects of the test that answer in parts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "comm/core/aslog.h"
#include "formats/pccc_wire.h"
#include "simulator/cip_files.h"
#include "simulator/pccc_tables.h"
#include "tests/comm/packetserver/psdata_fixture.h"

namespace {

using namespace psdata;
namespace pccc = zq::pccc;
using zq::sim::CipContext;
using zq::sim::CipReply;
using zq::sim::CipRequest;

// Returns the data part of a CIP reply. It skips the 4-byte header and the 16-bit
// additional-status words counted in byte 3. For example, a byte 3 of 1 puts the data at byte 6.
// It returns an empty vector when there is no buffer, the reply is shorter than 4 bytes, or the
// status words run past the end.
std::vector<uint8_t> reply_data(QxMsgHandle* h) {
  QxMSGHANDLE* r = h->record();
  if (!r->ReplyBuf || r->ReplySize < 4) return {};
  const uint32_t at = 4 + 2u * r->ReplyBuf[3];
  if (at > r->ReplySize) return {};
  return std::vector<uint8_t>(r->ReplyBuf + at, r->ReplyBuf + r->ReplySize);
}

// Fills a buffer with bytes that depend on both position and seed, so a misplaced or shifted piece
// shows up in a compare. The k>>9 term bumps the value every 512 bytes; with seed 1, k=0 gives 1
// and k=512 gives 2, although 29*512 wraps to 0.
std::vector<uint8_t> pattern(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  for (uint32_t k = 0; k < size; ++k) out[k] = uint8_t(k * 29 + seed + (k >> 9));
  return out;
}

// Bytes addressed by offset: 0x4F Offset Read (u32 offset, u16 length) and
// 0x50 Offset Write (u32 offset, u8 change flag, u16 length, the bytes); as
// the alarm sandbox (0x60 read with a u16 continuation word behind the
// length, answered in front of the data; 0x61 write without the flag).
// Reads are cut to what the transport carries, with status 6.
class OffsetObject : public zq::sim::CipObject {
 public:
  explicit OffsetObject(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // Every request starts with a u32 offset. Only the Offset Write carries the change-flag byte
  // before the u16 length, and only the sandbox read carries a continuation word after it.
  CipReply serve(const CipRequest& req, const CipContext& ctx) override {
    // The lock guards bytes_ and words_, because the test reads them through bytes() and words()
    // while the server may still be calling in.
    std::lock_guard lock(mutex_);
    zq::bytes::Reader r(req.data);
    const uint32_t offset = r.read<uint32_t>();
    const bool sandbox = req.service == 0x60 || req.service == 0x61;
    if (req.service == 0x50) r.read<uint8_t>();
    const uint16_t length = r.read<uint16_t>();
    // A request too short for its offset and length fields gets status 0x13, whatever its service.
    if (!r.ok()) return CipReply::status(0x13);
    // The sum is widened to 64 bits so that a large offset cannot wrap past the size check. A
    // range past the end gets 0x05, and this check also comes before the unsupported-service
    // answer.
    if (uint64_t{offset} + length > bytes_.size()) return CipReply::status(0x05);
    CipReply reply;
    // Both write forms take exactly length bytes after the header. A body shorter than the length
    // gets 0x13, and nothing is written.
    if (req.service == 0x50 || req.service == 0x61) {
      auto body = r.take(length);
      if (!r.ok()) return CipReply::status(0x13);
      std::copy(body.begin(), body.end(), bytes_.begin() + offset);
      return reply;
    }
    // Only here is an unknown service refused with 0x08, so its offset and length have already
    // been checked.
    if (req.service != 0x4F && req.service != 0x60) return CipReply::status(0x08);
    // A sandbox read records the caller's continuation word. It then opens the reply with 0xC000
    // plus the low 14 bits of the offset; offset 100 gives 0xC064.
    if (sandbox) {
      const uint16_t word = r.read<uint16_t>();
      words_.push_back(word);
      zq::bytes::Writer w(&reply.data);
      w.write<uint16_t>(uint16_t(0xC000 | (offset & 0x3FFF)));
    }
    const size_t limit = zq::sim::reply_limit(ctx);
    // The room for data is the transport limit minus 4 header bytes and any continuation word
    // already in the reply, with a floor of 0. For example, a limit of 504 leaves 498 bytes of
    // room for a sandbox read and 500 for a plain one.
    const size_t room = limit > 4 + reply.data.size() ? limit - 4 - reply.data.size() : 0;
    const size_t take = std::min<size_t>(length, room);
    // A read that does not fit returns only its first take bytes, with general status 6. The
    // caller must then ask again from offset plus take.
    if (take < length) reply.general_status = 0x06;
    reply.data.insert(reply.data.end(), bytes_.begin() + offset, bytes_.begin() + offset + take);
    return reply;
  }
  // Returns a copy made under the lock, so the test can compare against it after the server is
  // done.
  std::vector<uint8_t> bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  // The continuation words the sandbox reads carried.
  std::vector<uint16_t> words() const {
    std::lock_guard lock(mutex_);
    return words_;
  }

 private:
  // This is mutable so that the const accessors can still lock it.
  mutable std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  std::vector<uint16_t> words_;
};

// Answers every request with its own data.
class Echo : public zq::sim::CipObject {
 public:
  CipReply serve(const CipRequest& req, const CipContext&) override {
    CipReply reply;
    reply.data.assign(req.data.begin(), req.data.end());
    return reply;
  }
};

// Fixture for the offset tests. It puts an OffsetObject behind a class of the simulated
// controller.
class OffsetTransfers : public DataServices {
 protected:
  // Installs the object in slot 0 under class cls and returns it shared, so the test can later
  // check the bytes written and the continuation words. The tests do this before starting the
  // server.
  std::shared_ptr<OffsetObject> offset_object(uint16_t cls, std::vector<uint8_t> bytes) {
    auto object = std::make_shared<OffsetObject>(std::move(bytes));
    device_->device().slot(0)->add(cls, object);
    return object;
  }
};

// The first request of each piece: where the offset plus the length changes.
std::vector<std::pair<uint32_t, uint16_t>> piece_starts(const std::vector<Seen>& seen, size_t lengthAt) {
  std::vector<std::pair<uint32_t, uint16_t>> out;
  // Starting from UINT64_MAX makes the first request always open a piece. A read that the
  // transport cut is asked again from where it stopped, with a shorter length but the same end.
  // For example, {3000,16384} followed by {7000,12384} both end at 19384 and count as one piece.
  uint64_t end = UINT64_MAX;
  for (const Seen& s : seen) {
    const uint64_t e = uint64_t(s.u32(0)) + s.u16(lengthAt);
    if (e != end) out.emplace_back(s.u32(0), s.u16(lengthAt));
    end = e;
  }
  return out;
}

TEST_F(DataServices, ExecutePcccTypedReadAtConnectionSize238) {
  // The clock is set by hand, so the data table read at the end is taken at the same time the
  // controller answered the request.
  zq::clock_set_manual();
  // Starts the server with a connection size of 238.
  QxASAAcPacketServer* s = started_server("238");
  EXPECT_EQ(s->GetConnectionSize(), 238u);
  HandlePtr h = sync_handle();
  // Requester id (length 7, vendor, serial), CMD 0x0F, STS, TNS, FNC typed
  // read, packet offset, total transactions, "$N7:0", 20 elements.
  std::vector<uint8_t> request = {
      7, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, pccc::kCmdTyped, 0, 0x21, 0x43, pccc::kFncTypedRead};
  // Packet offset 0, total transactions 20, then the address with a leading zero byte. The sizeof
  // also writes the terminating NUL. Then the element count.
  zq::bytes::Writer w(&request);
  w.write<uint16_t>(0);
  w.write<uint16_t>(20);
  const char address[] = "\0$N7:0";
  w.write_bytes(address, sizeof address);
  w.write<uint16_t>(20);
  // Execute PCCC goes as service 0x4B to instance 1 of the PCCC object class 0x67.
  PathPtr pcccObject = class_path(0x67, 1);
  ASSERT_EQ(s->GenericServiceCall(h.get(), 0x4B, pcccObject.get(), request.data(), uint32_t(request.size())), S_OK);
  const std::vector<uint8_t> data = reply_data(h.get());
  // The reply needs at least the 11 echoed header bytes (7 of requester id, CMD, STS and the two
  // TNS bytes) plus 40 data bytes: 20 integer elements of 2 bytes each.
  ASSERT_GT(data.size(), 11u + 40u);
  EXPECT_TRUE(std::equal(request.begin(), request.begin() + 7, data.begin())) << "requester id echoed";
  EXPECT_EQ(data[7], pccc::kCmdTyped | pccc::kReplyBit);
  EXPECT_EQ(data[8], pccc::kStsOk);
  EXPECT_EQ(data[9], 0x21);
  EXPECT_EQ(data[10], 0x43);
  auto values = device_->device().pccc(0)->read("N7:0", 20, zq::clock_unix_ms());
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 40u);
  // Only the last 40 bytes are compared, because anything between the header and the values is not
  // part of the elements.
  EXPECT_TRUE(std::equal(values->begin(), values->end(), data.end() - 40)) << "the elements of N7 at this time";
}

TEST_F(DataServices, DirectCommandsCarryThePackedBytes) {
  // The Recorder keeps every request that reaches class 0x42, while Echo answers each one with its
  // own bytes.
  auto seen = std::make_shared<Recorder>(std::make_shared<Echo>());
  device_->device().slot(0)->add(0x42, seen);
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  PathPtr axis = class_path(0x42, 3);
  const std::vector<uint8_t> command = {0x05, 0xF0, 0x01, 0x00, 0x10, 0x20, 0x30};
  using Method = HRESULT (QxASAAcPacketServer::*)(QxMsgHandle*, QxASAInternalObjectID*, uint16_t, const void*);
  const std::pair<Method, uint8_t> methods[] = {{&QxASAAcPacketServer::DirectCommandExecute, 0x4C},
                                                {&QxASAAcPacketServer::DirectCommandPoll, 0x4D}};
  for (const auto& [method, service] : methods) {
    seen->clear();
    ASSERT_EQ((s->*method)(h.get(), axis.get(), uint16_t(command.size()), command.data()), S_OK);
    ASSERT_EQ(seen->seen().size(), 1u);
    EXPECT_EQ(seen->seen()[0].service, service);
    EXPECT_EQ(seen->seen()[0].data, command);
    // Since Echo returns the request unchanged, the reply data must match the command byte for
    // byte.
    EXPECT_EQ(reply_data(h.get()), command);
  }

  seen->clear();
  // This path is built with no level, which is refused with kPsNoPath rather than E_INVALIDARG.
  PathPtr noLevel(new QxASAInternalObjectID(nullptr));
  const std::vector<uint8_t> big(300, 0x11);
  // The checkpoint count is taken first, because each case below makes its call while the array is
  // built.
  const uint16_t checkpoints = as_GetDebugCheckpointCount();
  struct Case {
    const char* what;
    HRESULT result;
    HRESULT expected;
  };
  const Case cases[] = {
      {"no handle", s->DirectCommandExecute(nullptr, axis.get(), 1, command.data()), E_INVALIDARG},
      {"no target", s->DirectCommandPoll(h.get(), nullptr, 1, command.data()), E_INVALIDARG},
      {"no data", s->DirectCommandExecute(h.get(), axis.get(), 1, nullptr), E_INVALIDARG},
      {"length 0", s->DirectCommandPoll(h.get(), axis.get(), 0, command.data()), E_INVALIDARG},
      {"target without level", s->DirectCommandExecute(h.get(), noLevel.get(), 1, command.data()), kPsNoPath},
      // Longer than a direct command may be: refused before it reaches the controller.
      {"300 bytes", s->DirectCommandExecute(h.get(), axis.get(), uint16_t(big.size()), big.data()), E_FAIL},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // Only the 300-byte case is expected to hit the debug checkpoint; the count just has to grow.
  EXPECT_GT(as_GetDebugCheckpointCount(), checkpoints) << "the oversized command calls the debug checkpoint";
  // No refused call reached the controller, not even the oversized one.
  EXPECT_TRUE(seen->seen().empty());
  ASSERT_EQ(s->StopCommunicating(), S_OK);
  // Once communication has stopped, an otherwise valid command is refused with
  // kPsNotCommunicating.
  EXPECT_EQ(s->DirectCommandExecute(h.get(), axis.get(), 1, command.data()), kPsNotCommunicating);
}

TEST_F(OffsetTransfers, LongOffsetReadAndWriteGoInPieces) {
  // 50000 bytes cover offset 3000 plus the 40000 bytes moved, with room to spare on both sides.
  const std::vector<uint8_t> start = pattern(50000, 1);
  auto object = offset_object(0x6A, start);
  auto seen = record(0x6A);
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  PathPtr path = class_path(0x6A, 4);
  const uint32_t o = 3000;
  DataPtr d = descriptor();
  d->SetOffset(o);
  d->SetLength(uint32_t{40000});
  ASSERT_EQ(s->OffsetReadData(h.get(), path.get(), d.get()), S_OK);
  // Pieces are at most 16384 bytes, and the last one is 40000 - 32768 = 7232. The length of an
  // Offset Read sits at byte 4, right after the u32 offset.
  EXPECT_EQ(piece_starts(seen->seen(), 4),
            (std::vector<std::pair<uint32_t, uint16_t>>{{o, 16384}, {o + 16384, 16384}, {o + 32768, 7232}}));
  EXPECT_EQ(reply_data(h.get()), std::vector<uint8_t>(start.begin() + o, start.begin() + o + 40000));
  // More than three packets shows that the transport also cut the pieces.
  EXPECT_GT(h->record()->numFragments, 3);

  seen->clear();
  const std::vector<uint8_t> values = pattern(40000, 77);
  DataPtr w = descriptor();
  w->SetOffset(o);
  w->SetLength(uint32_t{40000});
  // The descriptor takes a non-const address, so the const source is cast for the call.
  w->SetDataAddress(const_cast<uint8_t*>(values.data()));
  ASSERT_EQ(s->OffsetWriteData(h.get(), path.get(), w.get()), S_OK);
  std::vector<uint8_t> want = start;
  std::copy(values.begin(), values.end(), want.begin() + o);
  EXPECT_EQ(object->bytes(), want);
  // The parts follow each other without gap or overlap (offset, flag, length).
  uint32_t next = o;
  // In an Offset Write the length sits at byte 5, after the offset and the flag byte.
  for (const Seen& x : seen->seen()) {
    EXPECT_EQ(x.service, 0x50);
    EXPECT_EQ(x.u32(0), next);
    next += x.u16(5);
  }
  // The parts must add up to exactly the 40000 bytes asked for.
  EXPECT_EQ(next, o + 40000);
  EXPECT_EQ(w->GetOffset(), o) << "the plain form works on copies";
}

// The verbose switch dumps the handle of every packet an offset read
// merges, and at the end of a long transfer the handles it used: both of a
// read, the caller's of a write.
TEST_F(OffsetTransfers, VerboseSwitchDumpsTheHandles) {
  // The object only has to exist so that class 0x6A answers the reads.
  auto object = offset_object(0x6A, pattern(50000, 3));
  QxASAAcPacketServer* s = started_server();
  PathPtr path = class_path(0x6A, 4);
  const std::string dump = "Dump of MsgHandle Structure:";
  // Builds the first two lines of a dump of this caller's handle, with its record address as 16
  // hex digits. This lets has() tell the caller's dump apart from that of any inner handle.
  auto caller_dump = [](QxMsgHandle* h) {
    char text[96];
    std::snprintf(text, sizeof text, "Dump of MsgHandle Structure:\r\npHandle               = 0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h->record())));
    return std::string(text);
  };
  struct Case {
    const char* what;
    uint32_t length;
  };
  // 6000 bytes fit in one piece and 40000 need three. In both cases the transport cuts the reads
  // into packets.
  const Case cases[] = {{"one piece", 6000}, {"three pieces", 40000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandlePtr h = sync_handle();
    DataPtr d = descriptor();
    d->SetOffset(uint32_t{100});
    d->SetLength(c.length);
    // With verbose set to "0", no dump may appear at all.
    as_SetVerbose(s->GetCLA(), "0");
    log_.text().clear();
    ASSERT_EQ(s->OffsetReadData(h.get(), path.get(), d.get()), S_OK);
    EXPECT_EQ(log_.count(dump), 0u);

    as_SetVerbose(s->GetCLA(), "40");
    log_.text().clear();
    ASSERT_EQ(s->OffsetReadData(h.get(), path.get(), d.get()), S_OK);
    const uint32_t packets = h->record()->numFragments;
    ASSERT_GT(packets, 1u) << "the transport cuts the reads";
    const bool pieces = c.length > kDataPieceElements;
    // There is one dump per merged packet. A transfer in pieces adds two more at the end, one for
    // each handle of the read.
    EXPECT_EQ(log_.count(dump), packets + (pieces ? 2u : 0u)) << log_.text();
    EXPECT_TRUE(log_.has(caller_dump(h.get()))) << log_.text();

    const std::vector<uint8_t> values = pattern(c.length, 11);
    DataPtr w = descriptor();
    w->SetOffset(uint32_t{100});
    w->SetLength(c.length);
    w->SetDataAddress(const_cast<uint8_t*>(values.data()));
    log_.text().clear();
    ASSERT_EQ(s->OffsetWriteData(h.get(), path.get(), w.get()), S_OK);
    // A write dumps only at the end of a transfer in pieces, and then only once, for the caller's
    // handle.
    EXPECT_EQ(log_.count(dump), pieces ? 1u : 0u) << log_.text();
    EXPECT_EQ(log_.has(caller_dump(h.get())), pieces);
  }
  // Verbose is turned off again so it does not stay on for the rest of the server's life.
  as_SetVerbose(s->GetCLA(), "0");
}

TEST_F(OffsetTransfers, FileReadKeepsItsHandleForEveryPiece) {
  const std::vector<uint8_t> content = pattern(40000, 9);
  ASSERT_TRUE(services_->files()->put_file("\\logs\\big.bin", content));
  QxASAAcPacketServer* s = started_server();
  // Only requests to the file manager are recorded, starting after the server is up.
  auto seen = record(zq::sim::kClassFileManager);
  HandlePtr h = sync_handle();
  // Open the file: counted UTF-16 name, access, share, attributes, disposition (open existing), attributes, value.
  std::vector<uint8_t> open;
  zq::bytes::Writer w(&open);
  const std::string name = "\\logs\\big.bin";
  w.write<uint16_t>(uint16_t(name.size()));
  // Each character of the name is widened to a 16-bit unit, which works because the name is plain
  // ASCII.
  for (char ch : name) w.write<uint16_t>(uint16_t(ch));
  for (uint32_t v : {0x80000000u, 1u, 0x80u, 3u, 0x80u, 0u}) w.write<uint32_t>(v);
  PathPtr files = class_path(zq::sim::kClassFileManager, 1);
  // Service 0x52 opens the file on instance 1 of the file manager.
  ASSERT_EQ(s->GenericServiceCall(h.get(), 0x52, files.get(), open.data(), uint32_t(open.size())), S_OK);
  const std::vector<uint8_t> opened = reply_data(h.get());
  ASSERT_GE(opened.size(), 4u);
  uint32_t handleId = 0;
  // The first 4 bytes of the open reply carry the file handle.
  std::memcpy(&handleId, opened.data(), 4);
  // Cleared so that only the reads below are checked.
  seen->clear();

  DataPtr d = descriptor();
  // For the file manager, the offset field carries the file handle, not a byte position.
  d->SetOffset(handleId);
  d->SetLength(uint32_t{40000});
  ASSERT_EQ(s->OffsetReadData(h.get(), files.get(), d.get()), S_OK);
  std::vector<uint8_t> got = reply_data(h.get());
  ASSERT_GE(got.size(), 2u);
  got.erase(got.begin(), got.begin() + 2);  // the count of the first reply
  EXPECT_EQ(got, content);
  ASSERT_FALSE(seen->seen().empty());
  for (const Seen& x : seen->seen()) EXPECT_EQ(x.u32(0), handleId) << "the file handle, never moved";

  // Past the end of the file: the read ends there with what it got.
  DataPtr more = descriptor();
  more->SetOffset(handleId);
  more->SetLength(uint32_t{20000});
  // The same handle is read again after all 40000 bytes were taken. The call returns kPsCipError,
  // and the record holds the end-of-file status.
  EXPECT_EQ(s->OffsetReadData(h.get(), files.get(), more.get()), kPsCipError);
  EXPECT_EQ(h->record()->status, zq::sim::kStatusEndOfFile);
}

TEST_F(OffsetTransfers, SandboxReadHandsOnTheContinuationWord) {
  // Class 0x331 answers the sandbox services 0x60 and 0x61 through OffsetObject.
  auto object = offset_object(0x331, pattern(3000, 5));
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  PathPtr path = class_path(0x331, 1);
  DataPtr d = descriptor();
  d->SetOffset(uint32_t{100});
  d->SetLength(uint32_t{2000});
  ASSERT_EQ(s->OffsetReadData16(h.get(), path.get(), d.get()), S_OK);
  // Every reply's first word comes back in the next request; the words are
  // not part of the data.
  const std::vector<uint16_t> words = object->words();
  ASSERT_GT(words.size(), 1u);
  // The first request has no earlier reply, so it carries 0. Every later word carries the 0xC000
  // bits of the reply before it.
  EXPECT_EQ(words[0], 0);
  for (size_t k = 1; k < words.size(); ++k) EXPECT_EQ(words[k] & 0xC000, 0xC000) << k;
  std::vector<uint8_t> want = pattern(3000, 5);
  // The 2000 bytes from offset 100 arrive without the continuation words in between.
  EXPECT_EQ(reply_data(h.get()), std::vector<uint8_t>(want.begin() + 100, want.begin() + 2100));
}

TEST_F(OffsetTransfers, ArgumentsAndClassesAreCheckedBeforeSending) {
  auto seen = record(0x69);
  auto offsets = record(0x6A);
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  PathPtr other = class_path(0x69, 1);
  PathPtr path = class_path(0x6A, 1);
  // 20000 bytes exceed one 16384-byte piece, so the plain form would accept them.
  std::vector<uint8_t> values(20000);
  DataPtr big = descriptor();
  big->SetLength(uint32_t{20000});
  big->SetDataAddress(values.data());
  DataPtr over = descriptor();
  // 16385 is one byte more than a piece; the 16 forms move at most one piece.
  over->SetLength(uint32_t{16385});
  DataPtr noLength = descriptor();
  // Only the offset is set, so the length is still unset.
  noLength->SetOffset(uint32_t{0});
  struct Case {
    const char* what;
    HRESULT result;
    HRESULT expected;
  };
  const Case cases[] = {
      {"write to a class without offsets", s->OffsetWriteData(h.get(), other.get(), big.get()), kPsInvalidParameter},
      {"read from a class without offsets", s->OffsetReadData(h.get(), other.get(), big.get()), kPsInvalidParameter},
      {"16 form above a piece", s->OffsetReadData16(h.get(), path.get(), over.get()), kPsInvalidItemValue},
      {"16 form write above a piece", s->OffsetWriteData16(h.get(), path.get(), over.get()), kPsInvalidItemValue},
      {"read without length", s->OffsetReadData(h.get(), path.get(), noLength.get()), kPsInvalidItemValue},
      {"write without length", s->OffsetWriteData(h.get(), path.get(), noLength.get()), kPsInvalidItemValue},
      {"no descriptor", s->OffsetReadData(h.get(), path.get(), nullptr), E_INVALIDARG},
      {"no handle", s->OffsetWriteData(nullptr, path.get(), big.get()), E_INVALIDARG},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // None of the refused calls sent anything, whether to the class without offsets or to the offset
  // class.
  EXPECT_TRUE(seen->seen().empty());
  EXPECT_TRUE(offsets->seen().empty());
}

}  // namespace
