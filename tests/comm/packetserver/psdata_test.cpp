// Data reads and writes of the packet server against a simulated
// controller's template data (class 0x6C) and change log (class 0xAC): reads
// continued over partial replies and cut into pieces, the older read service
// of a device without the newer one, writes in parts and in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/classrev.h"
#include "comm/messages/postproc.h"
#include "standins/kbl32/kbl32_control.h"
#include "tests/comm/packetserver/psdata_fixture.h"

namespace {

using namespace psdata;

constexpr uint16_t kTemplateClass = 0x6C;
constexpr uint32_t kTemplate = 1;

// The data of the handle's reply (behind its status block).
std::vector<uint8_t> reply_data(QxMsgHandle* h) {
  QxMSGHANDLE* r = h->record();
  if (!r->ReplyBuf || r->ReplySize < 4) return {};
  const uint32_t at = 4 + 2u * r->ReplyBuf[3];
  if (at > r->ReplySize) return {};
  return std::vector<uint8_t>(r->ReplyBuf + at, r->ReplyBuf + r->ReplySize);
}

std::vector<uint8_t> template_bytes(uint32_t instance, uint32_t from, uint32_t count) {
  std::vector<uint8_t> out(count);
  for (uint32_t k = 0; k < count; ++k) out[k] = zq::sim::udt_code_byte(instance, from + k);
  return out;
}

// The first request of each piece: where the offset plus the length (the
// end the piece reads to) changes.
std::vector<std::pair<uint32_t, uint16_t>> piece_starts(const std::vector<Seen>& seen) {
  std::vector<std::pair<uint32_t, uint16_t>> out;
  uint64_t end = UINT64_MAX;
  for (const Seen& s : seen) {
    const uint64_t e = uint64_t(s.u32(0)) + s.u16(4);
    if (e != end) out.emplace_back(s.u32(0), s.u16(4));
    end = e;
  }
  return out;
}

TEST_F(DataServices, LongTemplateReadIsCutIntoPiecesAndMergedOnce) {
  auto seen = record(kTemplateClass);
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  // A leftover reply of an earlier request must not be merged in.
  ASSERT_EQ(s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1), S_OK);
  PathPtr path = class_path(kTemplateClass, kTemplate);
  DataPtr d = descriptor();
  d->SetOffset(uint32_t{0});
  d->SetLength(uint32_t{40000});
  ASSERT_EQ(s->ReadData(h.get(), path.get(), d.get()), S_OK);

  EXPECT_EQ(piece_starts(seen->seen()),
            (std::vector<std::pair<uint32_t, uint16_t>>{{0, 16384}, {16384, 16384}, {32768, 7232}}));
  EXPECT_EQ(reply_data(h.get()), template_bytes(kTemplate, 0, 40000));
  EXPECT_EQ(h->record()->status, 0);
  EXPECT_EQ(h->GetGeneralStatus(), 0);
  EXPECT_GT(h->record()->numFragments, 3) << "each piece takes several replies";
  // The caller's handle holds the last request sent; the descriptor is the caller's.
  EXPECT_EQ(h->record()->SendBuf[0], 0x4C);
  EXPECT_EQ(d->GetLength(), 40000u);
  EXPECT_EQ(d->GetOffset(), 0u);

  // One piece from an offset: continued over partial replies.
  seen->clear();
  d->SetOffset(uint32_t{1000});
  d->SetLength(uint32_t{3000});
  ASSERT_EQ(s->ReadData(h.get(), path.get(), d.get()), S_OK);
  EXPECT_EQ(reply_data(h.get()), template_bytes(kTemplate, 1000, 3000));
  EXPECT_EQ(h->record()->numFragments, seen->seen().size());
  EXPECT_GT(seen->seen().size(), 1u);
}

TEST_F(DataServices, ReadThatFailsMidwayKeepsWhatWasMerged) {
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  PathPtr path = class_path(kTemplateClass, kTemplate);
  DataPtr d = descriptor();
  // The second piece runs past the end of the template data (65,536 bytes).
  d->SetOffset(uint32_t{65536 - 20000});
  d->SetLength(uint32_t{30000});
  EXPECT_EQ(s->ReadData(h.get(), path.get(), d.get()), kPsCipError);
  EXPECT_EQ(reply_data(h.get()), template_bytes(kTemplate, 65536 - 20000, 16384));
  EXPECT_EQ(h->record()->status, 5);
}

TEST_F(DataServices, ReadArgumentsAreCheckedBeforeAnythingIsSent) {
  auto seen = record(kTemplateClass);
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  PathPtr path = class_path(kTemplateClass, kTemplate);
  PathPtr changeLog = class_path(0xAC, 1);
  QxASAInternalObjectID* empty = new QxASAInternalObjectID(nullptr);
  PathPtr noLevel(empty);
  DataPtr d = descriptor();
  d->SetLength(uint32_t{16385});
  DataPtr full = descriptor();
  full->SetLength(uint32_t{16384});
  full->SetOffset(uint32_t{0});
  DataPtr noLength = descriptor();
  noLength->SetOffset(uint32_t{0});
  DataPtr bigChangeLog = descriptor();
  bigChangeLog->SetLength(uint32_t{20000});
  bigChangeLog->SetGeneration(uint16_t{1});

  struct Case {
    const char* what;
    HRESULT result;
    HRESULT expected;
  };
  const Case cases[] = {
      {"ReadData16 above a piece", s->ReadData16(h.get(), path.get(), d.get(), 1), kPsInvalidItemValue},
      {"ReadData16 piece number 0", s->ReadData16(h.get(), path.get(), full.get(), 0), E_INVALIDARG},
      {"ReadData16 without handle", s->ReadData16(nullptr, path.get(), full.get(), 1), E_INVALIDARG},
      {"ReadData16 without path level", s->ReadData16(h.get(), noLevel.get(), full.get(), 1), kPsNoPath},
      {"ReadData without descriptor", s->ReadData(h.get(), path.get(), nullptr), E_INVALIDARG},
      {"ReadData without length", s->ReadData(h.get(), path.get(), noLength.get()), kPsInvalidItemValue},
      {"change log is never cut", s->ReadData(h.get(), changeLog.get(), bigChangeLog.get()), kPsInvalidItemValue},
      {"WriteData16 above a piece", s->WriteData16(h.get(), path.get(), d.get()), kPsInvalidItemValue},
      {"WriteData without length", s->WriteData(h.get(), path.get(), noLength.get()), kPsInvalidItemValue},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_TRUE(seen->seen().empty());

  // A full piece is one read.
  EXPECT_EQ(s->ReadData16(h.get(), path.get(), full.get(), 1), S_OK);
  EXPECT_EQ(reply_data(h.get()).size(), 16384u);
  ASSERT_EQ(s->StopCommunicating(), S_OK);
  EXPECT_EQ(s->ReadData(h.get(), path.get(), full.get()), kPsNotCommunicating);
}

TEST_F(DataServices, ChangeLogReadFallsBackToTheOlderServices) {
  struct Case {
    uint16_t revision;
    std::vector<uint8_t> services;
  };
  // The library's revision 5 asks with 0x4F first, 3 and 4 with 0x4B; the
  // device reads with 0x4C only.
  const Case cases[] = {{3, {0x4B, 0x4C}}, {5, {0x4F, 0x4B, 0x4C}}};
  for (const Case& c : cases) {
    QxASAAcPacketServer* s = started_server();
    as_SetClassRevision(0xAC, c.revision);
    auto seen = record(0xAC);
    HandlePtr h = sync_handle();
    PathPtr path = class_path(0xAC, 1);
    DataPtr d = descriptor();
    d->SetOffset(uint16_t{0});
    d->SetGeneration(uint16_t{1});
    s->ReadData(h.get(), path.get(), d.get());
    std::vector<uint8_t> services;
    for (const Seen& x : seen->seen()) services.push_back(x.service);
    EXPECT_EQ(services, c.services) << "revision " << c.revision;
    EXPECT_NE(h->record()->status, 8) << "the last answer is the 0x4C read's";
    server_.reset();
  }
}

TEST_F(DataServices, WriteInPartsAndInPiecesLandsWhole) {
  auto seen = record(kTemplateClass);
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  PathPtr path = class_path(kTemplateClass, 2);
  struct Case {
    uint32_t offset, length;
  };
  // Parts of one piece; then pieces of parts.
  const Case cases[] = {{100, 2000}, {5, 40000}};
  for (const Case& c : cases) {
    seen->clear();
    std::vector<uint8_t> values(c.length);
    for (uint32_t k = 0; k < c.length; ++k) values[k] = uint8_t(k * 13 + c.offset);
    DataPtr d = descriptor();
    d->SetOffset(c.offset);
    d->SetLength(c.length);
    d->SetDataAddress(values.data());
    if (c.length <= kDataPieceElements) {
      ASSERT_EQ(s->WriteData16(h.get(), path.get(), d.get()), S_OK);
      // The descriptor given to the one-piece write moves past every part
      // but the last (which needs no continuation).
      ASSERT_FALSE(seen->seen().empty());
      const Seen last = seen->seen().back();
      EXPECT_EQ(d->GetOffset(), last.u32(0));
      EXPECT_EQ(d->GetLength(), last.u16(4));
      EXPECT_EQ(static_cast<uint8_t*>(d->GetDataAddress()), values.data() + (last.u32(0) - c.offset));
    } else {
      ASSERT_EQ(s->WriteData(h.get(), path.get(), d.get()), S_OK);
      EXPECT_EQ(d->GetOffset(), c.offset) << "the split write works on a copy";
      EXPECT_EQ(d->GetLength(), c.length);
    }
    EXPECT_GT(seen->seen().size(), 1u);
    EXPECT_EQ(h->record()->numFragments, seen->seen().size());
    // The parts follow each other without gap or overlap.
    uint32_t next = c.offset;
    for (const Seen& x : seen->seen()) {
      EXPECT_EQ(x.service, 0x4D);
      EXPECT_EQ(x.u32(0), next);
      next += x.u16(4);
    }
    EXPECT_EQ(next, c.offset + c.length);
    DataPtr back = descriptor();
    back->SetOffset(c.offset);
    back->SetLength(c.length);
    ASSERT_EQ(s->ReadData(h.get(), path.get(), back.get()), S_OK);
    EXPECT_EQ(reply_data(h.get()), values);
  }
}

// With the verbose switch a one-piece transfer logs the addresses it starts
// from; a transfer in pieces dumps its handles: a read both of its handles at
// the end, a write its handle before each piece and after the last.
TEST_F(DataServices, VerboseSwitchLogsAddressesAndDumpsTheHandles) {
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  PathPtr path = class_path(kTemplateClass, 2);
  const std::string dump = "Dump of MsgHandle Structure:";
  std::vector<uint8_t> values(40000, 0x5A);
  char dataLine[64];
  std::snprintf(dataLine, sizeof dataLine, "0x%016llx - pDataAddress",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(values.data())));
  const struct {
    const char* what;
    uint32_t length;
    bool write;
    size_t dumps;
    bool dataLine;
  } cases[] = {
      {"read of one piece", 3000, false, 0, false},
      {"read of three pieces", 40000, false, 2, false},
      {"write of one piece", 3000, true, 0, true},
      {"write of three pieces", 40000, true, 4, false},
  };
  for (const auto& c : cases) {
    for (const bool verbose : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (verbose ? ", verbose" : ""));
      as_SetVerbose(s->GetCLA(), verbose ? "40" : "0");
      log_.text().clear();
      DataPtr d = descriptor();
      d->SetOffset(uint32_t{0});
      d->SetLength(c.length);
      if (c.write) d->SetDataAddress(values.data());
      ASSERT_EQ(c.write ? s->WriteData(h.get(), path.get(), d.get()) : s->ReadData(h.get(), path.get(), d.get()), S_OK);
      EXPECT_EQ(log_.count(dump), verbose ? c.dumps : 0u) << log_.text();
      EXPECT_EQ(log_.has(dataLine), verbose && c.dataLine) << log_.text();
      EXPECT_FALSE(log_.has("- MemoryAddress"));
    }
  }
  // A read from a controller memory address names it first; a handle's
  // first packet buffer is logged when it is made.
  PathPtr memory = class_path(0x72, 1);
  DataPtr d = descriptor();
  d->SetMemoryAddress(uint32_t{0x1000});
  d->SetLength(uint32_t{10});
  HandlePtr fresh = sync_handle();
  log_.text().clear();
  s->ReadData(fresh.get(), memory.get(), d.get());
  EXPECT_TRUE(log_.has("0x00001000 - MemoryAddress")) << log_.text();
  EXPECT_TRUE(log_.has("Allocated pHandle->tmpBuf = ")) << log_.text();
  as_SetVerbose(s->GetCLA(), "0");
}

// A read's reply is decoded into the packet log while the log is on, with
// the lines the post-processing gives for it; with the log off nothing is
// decoded: the read does not even wait for the log's lock, which another
// thread holds meanwhile.
TEST_F(DataServices, RepliesAreDecodedForThePacketLogOnlyWhileItIsOn) {
  QxASAAcPacketServer* s = started_server();
  PathPtr path = class_path(kTemplateClass, kTemplate);
  for (const uint32_t length : {200u, 40000u}) {
    SCOPED_TRACE(length == 200 ? "read of one piece" : "read of three pieces");
    DataPtr d = descriptor();
    d->SetOffset(uint32_t{0});
    d->SetLength(length);
    HandlePtr h = sync_handle();

    log_.text().clear();
    ASSERT_EQ(s->ReadData(h.get(), path.get(), d.get()), S_OK);
    const std::string logged = log_.text();
    log_.text().clear();
    QxMSGHANDLE* r = h->record();
    AiProcessReply32(kTemplateClass, kTemplate, 0, 0, r->ReplyBuf, r->ReplySize);
    const std::string decoded = log_.text();
    ASSERT_FALSE(decoded.empty());
    EXPECT_NE(logged.find(decoded), std::string::npos) << logged;

    s->DisableDebugLog();
    ASSERT_FALSE(isTextLogging());
    std::atomic<bool> held{false}, release{false}, read{false};
    std::thread holder([&] {
      CommLogFileCriticalSection lock;
      held = true;
      while (!release) std::this_thread::yield();
    });
    ASSERT_TRUE(zqtest::eventually([&] { return held.load(); }));
    HRESULT hr = E_FAIL;
    std::thread reader([&] {
      hr = s->ReadData(h.get(), path.get(), d.get());
      read = true;
    });
    EXPECT_TRUE(zqtest::eventually([&] { return read.load(); })) << "the read waits for the log's lock";
    release = true;
    holder.join();
    reader.join();
    s->EnableDebugLog();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(reply_data(h.get()), template_bytes(kTemplate, 0, length));
  }
}

TEST_F(DataServices, WriteStopsAtTheFirstRefusedPart) {
  auto seen = record(kTemplateClass);
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  PathPtr path = class_path(kTemplateClass, 1);
  std::vector<uint8_t> values(2000, 0x5A);
  DataPtr d = descriptor();
  // Only 600 bytes are left before the end of the template data.
  const uint32_t from = 65536 - 600;
  d->SetOffset(from);
  d->SetLength(uint32_t(values.size()));
  d->SetDataAddress(values.data());
  EXPECT_EQ(s->WriteData16(h.get(), path.get(), d.get()), kPsCipError);
  const std::vector<Seen> parts = seen->seen();
  ASSERT_GE(parts.size(), 2u);
  const uint32_t part = parts[0].u16(4);
  ASSERT_GT(part, 0u);
  ASSERT_LT(part, 600u) << "the connection carries less than 600 bytes per part";
  // Every part that fits is written; the one that crosses the end is refused and nothing follows it.
  EXPECT_EQ(parts.size(), 600 / part + 1);
  EXPECT_EQ(parts.back().status, 5);
  for (size_t k = 0; k + 1 < parts.size(); ++k) EXPECT_EQ(parts[k].status, 0);
  EXPECT_EQ(h->GetGeneralStatus(), 5);
  const uint32_t written = uint32_t(parts.size() - 1) * part;
  DataPtr back = descriptor();
  back->SetOffset(from);
  back->SetLength(uint32_t{600});
  ASSERT_EQ(s->ReadData(h.get(), path.get(), back.get()), S_OK);
  std::vector<uint8_t> want = template_bytes(1, from, 600);
  std::fill(want.begin(), want.begin() + written, 0x5A);
  EXPECT_EQ(reply_data(h.get()), want);
}

// A tag of 8-byte elements addressed by element (class 0x6A): Write (0x4D:
// u16 type, u16 count, the elements) from the path's element on.
class WideTag : public zq::sim::CipObject {
 public:
  explicit WideTag(uint32_t elements) : bytes_(size_t(elements) * 8) {}
  zq::sim::CipReply serve(const zq::sim::CipRequest& req, const zq::sim::CipContext&) override {
    uint32_t element = 0;
    for (const auto& seg : req.path) {
      if (seg.kind == zq::sim::PathSegment::Kind::logical && seg.type == zq::sim::kLogicalMember) element = seg.value;
    }
    zq::bytes::Reader r(req.data);
    r.read<uint16_t>();
    const uint16_t count = r.read<uint16_t>();
    auto body = r.take(size_t(count) * 8);
    if (req.service != 0x4D) return zq::sim::CipReply::status(0x08);
    if (!r.ok() || (uint64_t(element) + count) * 8 > bytes_.size()) return zq::sim::CipReply::status(0x05);
    std::lock_guard lock(mutex_);
    std::copy(body.begin(), body.end(), bytes_.begin() + size_t(element) * 8);
    starts_.push_back(element);
    return {};
  }
  std::vector<uint8_t> bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::vector<uint32_t> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  std::vector<uint32_t> starts_;
};

TEST_F(DataServices, TagWriteOfWideElementsMovesByTheElementSize) {
  auto tag = std::make_shared<WideTag>(30000);
  device_->device().slot(0)->add(0x6A, tag);
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  PathPtr path = class_path(0x6A, 5);
  constexpr uint32_t kFirst = 100, kCount = 20000;
  std::vector<uint8_t> values(size_t(kCount) * 8);
  for (size_t k = 0; k < values.size(); ++k) values[k] = uint8_t(k * 11 + (k >> 8));
  DataPtr d = descriptor();
  d->SetTypeRaw(0xC5);  // 8 bytes per element
  d->SetOffset(kFirst);
  d->SetLength(kCount);
  d->SetDataAddress(values.data());
  ASSERT_EQ(s->WriteData(h.get(), path.get(), d.get()), S_OK);
  const std::vector<uint8_t> stored = tag->bytes();
  EXPECT_TRUE(std::equal(values.begin(), values.end(), stored.begin() + kFirst * 8))
      << "the second piece's data starts 131,072 bytes on";
  const std::vector<uint32_t> starts = tag->starts();
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.front(), kFirst);
  EXPECT_NE(std::find(starts.begin(), starts.end(), kFirst + 16384), starts.end()) << "the second piece's element";
}

TEST_F(DataServices, PartAnsweredAfterTheWriterGaveUpTouchesNothingOfItsCaller) {
  QxASAAcPacketServer* s = started_server();
  s->SetTimeOut(uint32_t{500});
  HMODULE kbl = LoadLibraryA("kbl32");
  auto set_completion = reinterpret_cast<PFN_kblctl_set_completion>(GetProcAddress(kbl, "kblctl_set_completion"));
  auto release_held = reinterpret_cast<PFN_kblctl_release_held>(GetProcAddress(kbl, "kblctl_release_held"));
  FreeLibrary(kbl);
  ASSERT_TRUE(set_completion && release_held);
  set_completion(KBLCTL_MESSAGE, 1, KBLCTL_HOLD, 0);
  zq::clock_set_manual();
  std::atomic<HRESULT> result{S_OK};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The handle, the path, the descriptor and the data are gone when the
    // held reply to the first part arrives.
    HandlePtr h = sync_handle();
    PathPtr path = class_path(kTemplateClass, 1);
    std::vector<uint8_t> values(2000, 0x42);
    DataPtr d = descriptor();
    d->SetOffset(uint32_t{0});
    d->SetLength(uint32_t(values.size()));
    d->SetDataAddress(values.data());
    result = s->WriteData16(h.get(), path.get(), d.get());
    done = true;
  });
  // The test clock runs on until the writer's budget is spent.
  while (!done) {
    zq::clock_advance(100);
    std::this_thread::yield();
  }
  writer.join();
  EXPECT_EQ(result, kPsTimedOut);
  zq::clock_use_real();
  // The held reply may still be on its way from the device.
  EXPECT_TRUE(zqtest::eventually([&] { return release_held() == 1u; }));

  // The server goes on working afterwards.
  HandlePtr h = sync_handle();
  PathPtr path = class_path(kTemplateClass, 1);
  DataPtr d = descriptor();
  d->SetOffset(uint32_t{0});
  d->SetLength(uint32_t{10});
  EXPECT_EQ(s->ReadData(h.get(), path.get(), d.get()), S_OK);
}

TEST_F(DataServices, WriteOfWhichNoPartCanBeBuiltIsNotSent) {
  auto seen = record(0x6A);
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  PathPtr path = class_path(0x6A, 3);
  // Elements larger than a whole request.
  std::vector<uint8_t> values(3 * 1000);
  DataPtr d = descriptor();
  d->SetTypeRaw(0xC4);
  d->SetBytesPerElement(uint32_t{1000});
  d->SetLength(uint32_t{3});
  d->SetDataAddress(values.data());
  EXPECT_EQ(s->WriteData16(h.get(), path.get(), d.get()), kPsTooLarge);
  EXPECT_TRUE(seen->seen().empty());
  EXPECT_EQ(h->record()->numFragments, 0);
}

}  // namespace
