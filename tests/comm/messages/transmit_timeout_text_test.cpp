// The request line of a failed transmission names the time-out the request
// waited on when it is not the message time-out: the clear-memory time-out
// for Clear Memory of the user memory object, the transaction time-out for
// the controller's transaction services.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/messages/diagnostics.h"
#include "tests/comm/core/commlog.h"

namespace {

using Bytes = std::vector<uint8_t>;

class TransmitTimeOutText : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    diag_ = std::make_unique<QxASADiagnostics>();
    ASSERT_EQ(diag_->Enable(), kDiagOk);
    as_SetCLADefaults(&params_);
    as_SetClearMemoryMessageTimeOut(&params_, "12345");
    as_SetTransactionMessageTimeOut(&params_, "23456");
  }
  void TearDown() override {
    diag_.reset();
    commlog::Fixture::TearDown();
  }
  std::unique_ptr<QxASADiagnostics> diag_;
  CLAParams params_{};
};

TEST_F(TransmitTimeOutText, NamesTheTimeOutOfClearMemoryAndTransactions) {
  struct Case {
    const char* what;
    Bytes request;
    const char* timeOut;  // expected text, or null for none
  };
  const Case cases[] = {
      {"clear memory", {0x05, 0x02, 0x20, 0x72, 0x24, 0x01}, "  TimeOut:12345"},
      {"transaction 0x57", {0x57, 0x02, 0x20, 0x8E, 0x24, 0x01}, "  TimeOut:23456"},
      {"transaction 0x59", {0x59, 0x02, 0x20, 0x8E, 0x24, 0x01}, "  TimeOut:23456"},
      {"reset of the user memory object", {0x06, 0x02, 0x20, 0x72, 0x24, 0x01}, nullptr},
      {"controller service 0x58", {0x58, 0x02, 0x20, 0x8E, 0x24, 0x01}, nullptr},
      {"clear of another object", {0x05, 0x02, 0x20, 0x01, 0x24, 0x01}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_log();
    ASSERT_EQ(diag_->LogTransmitBufferError(&params_, c.request.data(), uint16_t(c.request.size()), 0, 0), kDiagOk);
    if (c.timeOut) {
      EXPECT_NE(log().find(c.timeOut), std::string::npos) << log();
    } else {
      EXPECT_EQ(log().find("TimeOut:"), std::string::npos) << log();
    }
  }
}

}  // namespace
