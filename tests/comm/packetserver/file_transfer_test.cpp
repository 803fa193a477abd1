// Whole-file and part-file transfers between a simulated controller's file
// manager and local files or buffers: the bytes travel through the offset
// reads and writes of the file manager, every request naming the open file
// by its handle; the end of the file and the controller's failures end a
// read as the controller says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/messaging/globals.h"
#include "simulator/cip_files.h"
#include "tests/comm/packetserver/psdata_fixture.h"
#include "tests/testlib/zqtest.h"

namespace {

using namespace psdata;
using zq::sim::CipContext;
using zq::sim::CipReply;
using zq::sim::CipRequest;

constexpr uint8_t kReadFile = 0x4F, kWriteFile = 0x50;

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  for (size_t k = 0; k < size; ++k) out[k] = uint8_t(k * 13 + seed + (k >> 8));
  return out;
}

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::vector<uint8_t> local_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return out;
}

void put_local(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// The requests of one service, and the lengths the reads asked for: a
// continuation of a read the transport cut short (general status 6) counts
// with the read it continues.
std::vector<Seen> of_service(const std::vector<Seen>& seen, uint8_t service) {
  std::vector<Seen> out;
  for (const Seen& s : seen) {
    if (s.service == service) out.push_back(s);
  }
  return out;
}
std::vector<uint16_t> reads_asked(const std::vector<Seen>& seen) {
  std::vector<uint16_t> out;
  bool continuing = false;
  for (const Seen& s : of_service(seen, kReadFile)) {
    if (!continuing) out.push_back(s.u16(4));
    continuing = s.status == 6;
  }
  return out;
}

// The controller's file manager, answering every complete read with more
// bytes than it was asked for.
class Overfilling : public zq::sim::CipObject {
 public:
  explicit Overfilling(std::shared_ptr<zq::sim::FileManager> files) : files_(std::move(files)) {}
  CipReply serve(const CipRequest& request, const CipContext& context) override {
    CipReply reply = files_->serve(request, context);
    if (request.service == kReadFile && reply.general_status == 0 && reply.data.size() >= 2) {
      reply.data.insert(reply.data.end(), 8, 0xAB);
      zq::bytes::Writer(&reply.data).patch<uint16_t>(0, uint16_t(reply.data.size() - 2));
    }
    return reply;
  }

 private:
  std::shared_ptr<zq::sim::FileManager> files_;
};

class FileTransfers : public DataServices {
 protected:
  zq::sim::FileManager& files() { return *services_->files(); }
  void* open(QxASAAcPacketServer* s, const char16_t* name) {
    HandlePtr h = sync_handle();
    void* file = nullptr;
    int64_t size = 0;
    EXPECT_EQ(s->FileManagerCreateFile(h.get(), name, 0xC0000000, 0, 3, 128, 0, &file, &size), S_OK);
    return file;
  }
  static uint32_t id_of(void* file) { return uint32_t(reinterpret_cast<uintptr_t>(file)); }
};

// Each transfer's reads and writes are the offset services' (with the
// verbose switch on, an offset read dumps its handle for every packet, a
// write of several pieces the caller's handle at the end), and every one of
// them names the open file by its handle, which never moves.
TEST_F(FileTransfers, EveryTransferGoesThroughTheOffsetServices) {
  const std::vector<uint8_t> content = pattern(40000, 1);
  ASSERT_TRUE(files().put_file("\\T\\SRC.BIN", content));
  ASSERT_TRUE(files().put_file("\\T\\DST.BIN", {}));
  // Unconnected: the transport cuts every read short, the offset read continues it.
  QxASAAcPacketServer* s = started_server();
  auto seen = record(zq::sim::kClassFileManager);
  void* src = open(s, u"\\T\\SRC.BIN");
  void* dst = open(s, u"\\T\\DST.BIN");
  const std::string local = zqtest::temp_dir() + "/transfer_src.bin";
  const std::vector<uint8_t> patch = pattern(20000, 7);
  std::vector<uint8_t> buffer(3000 + 8, 0xEE);
  uint32_t length = 3000;
  int64_t written = -1;
  HandlePtr h = sync_handle();
  const std::string dump = "Dump of MsgHandle Structure:";
  struct Case {
    const char* what;
    std::function<HRESULT()> run;
    uint8_t service;
    void* file;  // null: opened by the method itself
    bool dumpPerPacket;
  };
  const Case cases[] = {
      {"controller file into a local file",
       [&] { return s->FileManagerReadFile(h.get(), src, int64_t(content.size()), wide(local).c_str()); }, kReadFile,
       src, true},
      {"local file into a controller file", [&] { return s->FileManagerWriteFile(h.get(), dst, wide(local).c_str()); },
       kWriteFile, dst, false},
      {"part of a controller file into a buffer",
       [&] { return s->FileManagerReadFile(h.get(), u"\\T\\SRC.BIN", 300, &length, buffer.data()); }, kReadFile,
       nullptr, true},
      {"buffer into a controller file",
       [&] { return s->FileManagerWriteFile(h.get(), dst, 5000, int64_t(patch.size()), patch.data(), &written); },
       kWriteFile, dst, false},
  };
  as_SetVerbose(s->GetCLA(), "40");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen->clear();
    log_.text().clear();
    ASSERT_EQ(c.run(), S_OK);
    const std::vector<Seen> transfers = of_service(seen->seen(), c.service);
    ASSERT_GT(transfers.size(), 1u);
    const uint32_t id = c.file ? id_of(c.file) : transfers[0].u32(0);
    for (const Seen& x : transfers) EXPECT_EQ(x.u32(0), id) << "the file handle, never moved";
    EXPECT_EQ(log_.count(dump), c.dumpPerPacket ? transfers.size() : 1u) << log_.text();
  }
  as_SetVerbose(s->GetCLA(), "0");
  EXPECT_EQ(local_bytes(local), content);
  EXPECT_EQ(length, 3000u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 3000, content.begin() + 300));
  EXPECT_EQ(buffer[3000], 0xEE);
  EXPECT_EQ(written, int64_t(patch.size()));
  std::vector<uint8_t> want = content;
  std::copy(patch.begin(), patch.end(), want.begin() + 5000);
  EXPECT_EQ(files().file("\\T\\DST.BIN"), want);
}

// A read ends at the end of the file with the data that came with it, and at
// the controller's failure with the reply that explains it in the caller's
// handle; a controller that sends more than was asked is refused before a
// byte lands past what was asked.
TEST_F(FileTransfers, ReadsEndAsTheControllerSays) {
  const std::vector<uint8_t> content = pattern(3000, 4);
  ASSERT_TRUE(files().put_file("\\F.BIN", content));
  QxASAAcPacketServer* s = started_server();
  auto seen = record(zq::sim::kClassFileManager);
  const std::string local = zqtest::temp_dir() + "/transfer_end.bin";

  void* file = open(s, u"\\F.BIN");
  HandlePtr h = sync_handle();
  seen->clear();
  ASSERT_EQ(s->FileManagerReadFile(h.get(), file, 5000, wide(local).c_str()), S_OK);
  EXPECT_EQ(reads_asked(seen->seen()), (std::vector<uint16_t>{1960, 1960}));
  EXPECT_EQ(local_bytes(local), content);
  EXPECT_EQ(h->record()->status, zq::sim::kStatusEndOfFile) << "the last read's reply, in the caller's handle";

  HandlePtr failed = sync_handle();
  void* unknown = reinterpret_cast<void*>(uintptr_t{0x7777});
  put_local(local, {1, 2, 3});
  EXPECT_EQ(s->FileManagerReadFile(failed.get(), unknown, 5000, wide(local).c_str()), kPsCipError);
  EXPECT_EQ(failed->GetGeneralStatus(), 0xFF);
  uint8_t extended[4] = {};
  uint32_t size = sizeof extended;
  ASSERT_EQ(failed->GetExtendedStatus(extended, &size), S_OK);
  ASSERT_GE(size, 2u);
  EXPECT_EQ(zq::bytes::get<uint16_t>(std::span<const uint8_t>(extended, 2), 0), zq::sim::kExtBadHandle);
  EXPECT_TRUE(local_bytes(local).empty()) << "the local file is made anew";
  put_local(local, {1, 2, 3});
  EXPECT_EQ(s->FileManagerWriteFile(failed.get(), unknown, wide(local).c_str()), kPsCipError);

  device_->device().slot(0)->add(zq::sim::kClassFileManager, std::make_shared<Overfilling>(services_->files()));
  struct Case {
    const char* what;
    std::function<HRESULT(QxMsgHandle*, uint8_t*)> run;
  };
  const Case cases[] = {
      {"into a local file",
       [&](QxMsgHandle* handle, uint8_t*) {
         return s->FileManagerReadFile(handle, open(s, u"\\F.BIN"), 3000, wide(local).c_str());
       }},
      {"into a buffer",
       [&](QxMsgHandle* handle, uint8_t* buffer) {
         uint32_t length = 2000;
         return s->FileManagerReadFile(handle, u"\\F.BIN", 0, &length, buffer);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandlePtr handle = sync_handle();
    std::vector<uint8_t> buffer(2000 + 16, 0xEE);
    EXPECT_EQ(c.run(handle.get(), buffer.data()), kQxEBufferTooSmall);
    EXPECT_TRUE(std::all_of(buffer.begin() + 2000, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

}  // namespace
