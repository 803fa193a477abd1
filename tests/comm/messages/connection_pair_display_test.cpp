// A connection request shown together with its reply: the request's fields,
// one empty line, then the reply's fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/core/servicetable.h"
#include "comm/messages/postproc.h"
#include "tests/comm/core/commlog.h"

namespace {

using Bytes = std::vector<uint8_t>;

class ConnectionPairDisplay : public commlog::Fixture {};

// The external code of an internal service number for a class.
uint8_t code_of(uint16_t internal, uint16_t classId) {
  as_BuildServiceTable();
  QxServiceEntry row{};
  for (uint16_t i = 0; zc::service_table_row(i, &row, nullptr); ++i) {
    if (row.internalNumber == internal && (row.classId == classId || row.classId == kCommonServiceClass)) {
      return static_cast<uint8_t>(row.externalCode);
    }
  }
  ADD_FAILURE() << "no service " << internal << " for class " << classId;
  return 0;
}

TEST_F(ConnectionPairDisplay, AnEmptyLineSeparatesRequestAndReply) {
  const uint8_t code = code_of(122, 0x06);                                            // Forward Close
  const Bytes request = {code, 0x02, 0x20, 0x06, 0x24, 0x01,                          // service, path
                         0x0A, 0x0E, 0x34, 0x12, 0x01, 0x00, 0x44, 0x33, 0x22, 0x11,  // fields
                         0x03, 0x00, 0x01, 0x00, 0x20, 0x02, 0x24, 0x01};             // route path
  const Bytes reply = {
      static_cast<uint8_t>(code | 0x80), 0, 0, 0, 0x34, 0x12, 0x01, 0x00, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00};
  AiProcessRequestReply32(0x06, 1, 0, 0, reply.data(), static_cast<uint32_t>(reply.size()), request.data(),
                          static_cast<uint32_t>(request.size()));
  const std::string& log = commlog::text();
  const size_t ticks = log.find("Connection Timeout Ticks");
  ASSERT_NE(ticks, std::string::npos) << log;
  // The reply's first field is the second serial number line.
  const size_t first = log.find("Connection Serial Number");
  ASSERT_NE(first, std::string::npos) << log;
  const size_t second = log.find("Connection Serial Number", first + 1);
  ASSERT_NE(second, std::string::npos) << log;
  const size_t line = log.rfind('\n', second);
  ASSERT_NE(line, std::string::npos);
  ASSERT_GE(line, 2u);
  EXPECT_EQ(log.substr(line - 2, 3), "\n\r\n") << "no empty line before the reply:\n" << log;
  EXPECT_EQ(log.find("Reserved Byte"), log.rfind("Reserved Byte")) << "the reply is shown once";
}

}  // namespace
