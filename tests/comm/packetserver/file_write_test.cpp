// A long write into a controller's file: every part of every piece names the
// open file by its handle, which never moves, and the file ends up holding
// the bytes in order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "simulator/cip_files.h"
#include "tests/comm/packetserver/psdata_fixture.h"

namespace {

using namespace psdata;

std::vector<uint8_t> pattern(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  for (uint32_t k = 0; k < size; ++k) out[k] = uint8_t(k * 31 + seed + (k >> 8));
  return out;
}

// Create File on the file manager for reading and writing an existing file;
// the file handle of the reply.
uint32_t open_file(QxASAAcPacketServer* s, const std::string& name) {
  std::vector<uint8_t> open;
  zq::bytes::Writer w(&open);
  w.write<uint16_t>(uint16_t(name.size()));
  for (char ch : name) w.write<uint16_t>(uint16_t(ch));
  for (uint32_t v : {0xC0000000u, 1u, 0x80u, 3u, 0x80u, 0u}) w.write<uint32_t>(v);
  PathPtr files = class_path(zq::sim::kClassFileManager, 1);
  HandlePtr h = sync_handle();
  EXPECT_EQ(s->GenericServiceCall(h.get(), 0x52, files.get(), open.data(), uint32_t(open.size())), S_OK);
  const QxMSGHANDLE* r = h->record();
  uint32_t id = 0;
  if (r->ReplyBuf && r->ReplySize >= 4u + 2u * r->ReplyBuf[3] + 4u) {
    std::memcpy(&id, r->ReplyBuf + 4 + 2 * r->ReplyBuf[3], 4);
  }
  return id;
}

class FileWrite : public DataServices {};

TEST_F(FileWrite, LongWriteKeepsTheFileHandleForEveryPart) {
  const std::string name = "\\logs\\out.bin";
  ASSERT_TRUE(services_->files()->put_file(name, {}));
  QxASAAcPacketServer* s = started_server();
  const uint32_t handleId = open_file(s, name);
  ASSERT_NE(handleId, 0u);
  auto seen = record(zq::sim::kClassFileManager);
  PathPtr files = class_path(zq::sim::kClassFileManager, 1);
  struct Case {
    const char* name;
    uint32_t length;  // one piece of parts, or several pieces
  };
  const Case cases[] = {{"one piece", 3000}, {"pieces", 40000}};
  std::vector<uint8_t> want;
  uint32_t seed = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen->clear();
    const std::vector<uint8_t> values = pattern(c.length, seed++);
    HandlePtr h = sync_handle();
    DataPtr d = descriptor();
    d->SetOffset(handleId);
    d->SetLength(c.length);
    d->SetDataAddress(const_cast<uint8_t*>(values.data()));
    ASSERT_EQ(s->OffsetWriteData(h.get(), files.get(), d.get()), S_OK);
    want.insert(want.end(), values.begin(), values.end());
    const std::vector<Seen> parts = seen->seen();
    ASSERT_GT(parts.size(), 1u) << "the write goes in parts";
    uint32_t written = 0;
    for (const Seen& x : parts) {
      EXPECT_EQ(x.service, 0x50);
      EXPECT_EQ(x.u32(0), handleId) << "the file handle, never moved";
      written += x.u16(4);
    }
    EXPECT_EQ(written, c.length);
    EXPECT_EQ(d->GetOffset(), handleId);
    EXPECT_EQ(services_->files()->file(name), want);
  }
}

}  // namespace
