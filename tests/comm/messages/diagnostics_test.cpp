// Transmit diagnostics: slots, the written request/reply blocks, the
// pending blocks of the destructor and the creation with the packet log.
#include "comm/messages/diagnostics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/core/packetlog.h"
#include "comm/core/paramload.h"
#include "platform/files/files.h"
#include "platform/sync/clock.h"
#include "tests/comm/core/commlog.h"
#include "tests/testlib/zqtest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Get Attributes All of the identity object and an Unconnected Send that
// carries one (path 20 06 24 01, priority, ticks, length, the request).
const Bytes kIdentityRequest = {0x01, 0x02, 0x20, 0x01, 0x24, 0x01};
const Bytes kUnconnectedSend = {0x52, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0xF0, 0x06, 0x00,
                                0x01, 0x02, 0x20, 0x01, 0x24, 0x01, 0x01, 0x00, 0x01, 0x00};
const Bytes kOkReply = {0x81, 0x00, 0x00, 0x00, 0x01, 0x00};

class Diagnostics : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    SetLogService(1, commlog::capture);  // with the packet dumps
    zq::clock_set_manual();
    diag_ = std::make_unique<QxASADiagnostics>();
    ASSERT_EQ(diag_->Enable(), kDiagOk);
  }
  void TearDown() override {
    diag_.reset();
    zq::clock_use_real();
    commlog::Fixture::TearDown();
  }
  uint16_t transmit(const Bytes& request) {
    uint16_t slot = 0xFFFF;
    EXPECT_EQ(diag_->LogTransmitBuffer(request.data(), static_cast<uint16_t>(request.size()), &slot), kDiagOk);
    return slot;
  }
  int32_t receive(const Bytes& reply, uint16_t slot) {
    return diag_->LogReceiveBuffer(nullptr, reply.data(), static_cast<uint16_t>(reply.size()), slot);
  }
  std::unique_ptr<QxASADiagnostics> diag_;
};

TEST_F(Diagnostics, SlotsRunOutAtTheTwoHundredFiftySeventh) {
  for (uint16_t i = 0; i < kDiagnosticSlots; ++i) ASSERT_EQ(transmit(kIdentityRequest), i);
  uint16_t slot = 0xFFFF;
  EXPECT_EQ(diag_->LogTransmitBuffer(kIdentityRequest.data(), 6, &slot), kDiagNoFreeSlot);
  EXPECT_EQ(slot, 0xFFFF);
  EXPECT_EQ(receive(kOkReply, 17), kDiagOk);
  EXPECT_EQ(transmit(kIdentityRequest), 17) << "the freed slot is the next one used";
  // Every slot is written at the end; no checkpoint on the way.
  diag_.reset();
  EXPECT_EQ(commlog::count("No reply logged for this message -- "), kDiagnosticSlots);
  EXPECT_EQ(checkpoints(), 0);
}

TEST_F(Diagnostics, ArgumentSlotAndStateChecks) {
  const uint16_t slot = transmit(kIdentityRequest);
  uint16_t out = 0;
  const uint8_t* none = nullptr;
  struct Case {
    const char* what;
    int32_t got, want;
  } cases[] = {
      {"transmit without bytes", diag_->LogTransmitBuffer(none, 4, &out), kDiagInvalidArg},
      {"transmit without slot out", diag_->LogTransmitBuffer(kIdentityRequest.data(), 6, nullptr), kDiagInvalidArg},
      {"transmit of length 0", diag_->LogTransmitBuffer(kIdentityRequest.data(), 0, &out), kDiagInvalidArg},
      {"text without text", diag_->LogGenericMessage(nullptr, 1), kDiagInvalidArg},
      {"slot text to slot 256", diag_->LogGenericMessage("x", uint16_t{256}, 1), kDiagBadSlot},
      {"slot text to a free slot", diag_->LogGenericMessage("x", uint16_t(slot + 1), 1), kDiagBadSlot},
      {"receive into slot 300", diag_->LogReceiveBuffer(nullptr, kOkReply.data(), 6, 300), kDiagBadSlot},
      {"receive into a free slot", diag_->LogReceiveBuffer(nullptr, kOkReply.data(), 6, slot + 1), kDiagBadSlot},
      {"receive of length 0", diag_->LogReceiveBuffer(nullptr, kOkReply.data(), 0, slot), kDiagInvalidArg},
      {"enable twice", diag_->Enable(), kDiagAlreadyEnabled},
      {"logging function null", QxASADiagnostics::SetLoggingFunction(nullptr), kDiagInvalidArg},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  ASSERT_EQ(diag_->Disable(), kDiagOk);
  EXPECT_EQ(diag_->Disable(), kDiagAlreadyDisabled);
  EXPECT_EQ(diag_->LogTransmitBuffer(kIdentityRequest.data(), 6, &out), kDiagDisabled);
  EXPECT_EQ(diag_->LogGenericMessage("x", 1), kDiagDisabled);
  EXPECT_EQ(diag_->LogGenericMessage("x", slot, 1), kDiagDisabled);
  EXPECT_EQ(receive(kOkReply, slot), kDiagDisabled);
  EXPECT_EQ(diag_->LogTransmitBufferError(nullptr, kIdentityRequest.data(), 6, 0, 0), kDiagDisabled);
  EXPECT_EQ(diag_->IsEnabled(), 0);
  // The destructor writes the pending slot of a disabled object too.
  ASSERT_EQ(diag_->Enable(), kDiagOk);
}

TEST_F(Diagnostics, BlockHoldsTimesTextsRequestAndReply) {
  const uint16_t slot = transmit(kIdentityRequest);
  ASSERT_EQ(diag_->LogGenericMessage("first text", slot, 1), kDiagOk);
  ASSERT_EQ(diag_->LogGenericMessage(" second", slot, 0), kDiagOk);
  zq::clock_advance(1234);
  clear_log();
  ASSERT_EQ(receive(kOkReply, slot), kDiagOk);
  const std::string& text = log();
  const size_t sent = text.find("\nMessage transmitted: Mon Jan 01 00:00:00.000 2024  Thread ID 0x");
  const size_t first = text.find("first text second");
  const size_t line = text.find("Get Attributes All ");
  const size_t dumpT = text.find("T: 01 02 20 01 24 01");
  const size_t got = text.find("           received: Mon Jan 01 00:00:01.234 2024");
  const size_t dumpR = text.find("R: 81 00 00 00 01 00");
  ASSERT_NE(sent, std::string::npos) << text;
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(line, std::string::npos) << text;
  ASSERT_NE(dumpT, std::string::npos) << text;
  ASSERT_NE(got, std::string::npos) << text;
  ASSERT_NE(dumpR, std::string::npos) << text;
  EXPECT_LT(sent, first);
  EXPECT_LT(first, line);
  EXPECT_LT(line, dumpT);
  EXPECT_LT(dumpT, got);
  EXPECT_LT(got, dumpR);
  EXPECT_EQ(receive(kOkReply, slot), kDiagBadSlot) << "the slot was freed";
}

TEST_F(Diagnostics, ReplyOfZerosIsSuppressedFromTwentySixBytes) {
  struct Case {
    size_t length;
    bool suppressed;
  } cases[] = {{30, true}, {26, true}, {25, false}};
  for (const Case& c : cases) {
    Bytes reply(c.length, 0);
    reply[0] = 0x81;
    clear_log();
    ASSERT_EQ(receive(reply, transmit(kIdentityRequest)), kDiagOk);
    const std::string note = " - suppressed " + std::to_string(c.length - 4) + " bytes of all zeroes";
    EXPECT_EQ(log().find(note) != std::string::npos, c.suppressed) << c.length << log();
    EXPECT_EQ(log().find("R: 81 00 00 00 00") != std::string::npos, !c.suppressed) << c.length;
  }
}

TEST_F(Diagnostics, ShutdownMarkerAndBadRequests) {
  clear_log();
  ASSERT_EQ(receive(kOkReply, transmit({0xAD, 0xDE})), kDiagOk);
  EXPECT_NE(log().find(" 0bad - Shutdown Server"), std::string::npos);
  EXPECT_EQ(log().find("T:"), std::string::npos);
  EXPECT_EQ(log().find("R:"), std::string::npos);

  // A path size beyond the request: the error lines, the slot is freed.
  clear_log();
  const uint16_t slot = transmit({0x01, 0x05, 0x20, 0x01});
  ASSERT_EQ(receive(kOkReply, slot), kDiagOk);
  EXPECT_NE(log().find("ERROR: QxASADiagnostics::LogReceiveBuffer() - Bad Transmit Buffer!"), std::string::npos);
  EXPECT_NE(log().find("m_transmitBufs[" + std::to_string(slot) + "].m_bufLength-i = 4"), std::string::npos);
  EXPECT_EQ(transmit(kIdentityRequest), slot);
}

// The embedded request of an Unconnected Send is decoded only when it is
// there; a request cut right at it is shown as the Unconnected Send.
TEST_F(Diagnostics, EmbeddedRequestOfUnconnectedSend) {
  clear_log();
  ASSERT_EQ(receive(kOkReply, transmit(kUnconnectedSend)), kDiagOk);
  EXPECT_NE(log().find("Get Attributes All "), std::string::npos) << log();

  for (size_t n : {size_t{10}, size_t{11}, size_t{12}}) {
    clear_log();
    // A slot holds a copy of exactly n bytes.
    const Bytes cut(kUnconnectedSend.begin(), kUnconnectedSend.begin() + static_cast<ptrdiff_t>(n));
    ASSERT_EQ(receive(kOkReply, transmit(cut)), kDiagOk) << n;
    if (n == 10) {
      EXPECT_EQ(log().find("Bad Transmit Buffer"), std::string::npos) << log();
    } else {
      EXPECT_NE(log().find("m_buffer[10]"), std::string::npos) << n << log();
    }
  }
}

TEST_F(Diagnostics, PurgeAndPendingBlocks) {
  const uint16_t purged = transmit(kIdentityRequest);
  transmit(kIdentityRequest);
  transmit(kIdentityRequest);
  clear_log();
  diag_->PurgeMessage(purged);
  diag_->PurgeMessage(purged);  // no longer in use: nothing
  diag_->PurgeMessage(999);
  EXPECT_EQ(commlog::count("Purged - "), 1);
  EXPECT_NE(log().find("R: 00 00 1f 00"), std::string::npos) << log();
  clear_log();
  diag_.reset();
  EXPECT_EQ(commlog::count("No reply logged for this message -- "), 2);
  EXPECT_EQ(commlog::count("R: 00 00 ff 00"), 2) << log();
}

TEST_F(Diagnostics, TransmitErrorAndModifiedReply) {
  clear_log();
  ASSERT_EQ(diag_->LogTransmitBufferError(nullptr, kIdentityRequest.data(), 6, 1, 0x1234), kDiagOk);
  EXPECT_NE(log().find("Get Attributes All "), std::string::npos);
  EXPECT_NE(log().find("     Connection ID 1234"), std::string::npos);
  EXPECT_NE(log().find("T: 01 02 20 01 24 01"), std::string::npos);

  clear_log();
  diag_->LogModifiedReceiveBuffer(0x01, kIdentityRequest.data(), 6, kOkReply.data(), 3);  // reply too short
  diag_->LogModifiedReceiveBuffer(0x0E, kIdentityRequest.data(), 6, kOkReply.data(), 6);  // other service
  EXPECT_TRUE(log().empty()) << log();
  diag_->LogModifiedReceiveBuffer(0x01, kIdentityRequest.data(), 6, kOkReply.data(), 6);
  EXPECT_NE(log().find("Modified Reply Data - 6 bytes"), std::string::npos);
}

// The object of the library: made with the packet log; a folder that
// cannot hold a log leaves none.
TEST(DiagnosticsCreate, OpensThePacketLog) {
  as_InitCLAParams(nullptr, 0, nullptr);
  const std::string dir = zqtest::temp_dir() + "/logs";
  std::filesystem::create_directories(dir);
  as_SetLogFilePath(nullptr, dir.c_str());
  QxASADiagnostics* d = nullptr;
  EXPECT_EQ(CreateDiagnostics(nullptr, nullptr), kDiagInvalidArg);
  as_SetCLAFileName(nullptr, "DiagLog");
  ASSERT_EQ(CreateDiagnostics(nullptr, &d), kDiagOk);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->IsEnabled());
  const std::string path = zc::log_file_path();
  EXPECT_NE(path.find("DiagLog.Log"), std::string::npos) << path;
  uint16_t slot = 0;
  ASSERT_EQ(d->LogTransmitBuffer(kIdentityRequest.data(), 6, &slot), kDiagOk);
  delete d;  // writes the pending block, closes the log
  EXPECT_TRUE(zc::log_file_path().empty());
  FILE* f = zq_fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string content(4096, '\0');
  content.resize(std::fread(content.data(), 1, content.size(), f));
  std::fclose(f);
  EXPECT_NE(content.find("No reply logged for this message -- "), std::string::npos) << content;

  as_SetLogFilePath(nullptr, "NOLOGFILE");
  d = nullptr;
  EXPECT_EQ(CreateDiagnostics(nullptr, &d), kDiagLogFileNotOpened);
  EXPECT_EQ(d, nullptr);
  // The library then runs without diagnostics.
  zc::create_process_diagnostics();
  EXPECT_EQ(zc::process_diagnostics(), nullptr);
}

}  // namespace
