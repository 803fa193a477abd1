// Reply post-processing: which decoder a reply reaches, reads that stay
// inside the packets, the data display's pieces and addresses, and the
// Identity reset wait on the test clock.
#include "comm/messages/postproc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/core/aslock.h"
#include "comm/core/claparams.h"
#include "comm/core/servicetable.h"
#include "platform/sync/clock.h"
#include "tests/comm/core/commlog.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The (code, class) of an internal service number: the table's row for
// the class, else its common row taken for the class.
std::pair<uint8_t, uint16_t> code_of(uint16_t internal, uint16_t classId) {
  as_BuildServiceTable();
  QxServiceEntry row{};
  for (uint16_t i = 0; zc::service_table_row(i, &row, nullptr); ++i) {
    if (row.internalNumber == internal && (row.classId == classId || row.classId == kCommonServiceClass)) {
      return {static_cast<uint8_t>(row.externalCode), classId};
    }
  }
  ADD_FAILURE() << "no service " << internal << " for class " << classId;
  return {0, 0};
}

Bytes reply_of(uint8_t code, uint8_t status, Bytes data, Bytes ext = {}) {
  Bytes r = {static_cast<uint8_t>(code | 0x80), 0, status, static_cast<uint8_t>(ext.size() / 2)};
  r.insert(r.end(), ext.begin(), ext.end());
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

Bytes request_of(uint8_t code, Bytes path, Bytes data) {
  Bytes r = {code, static_cast<uint8_t>(path.size() / 2)};
  r.insert(r.end(), path.begin(), path.end());
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// A copy on the heap of exactly n bytes (null for 0), so that a read past n
// is an error the sanitizer reports.
std::unique_ptr<uint8_t[]> exact(const Bytes& b, size_t n) {
  if (n == 0) return nullptr;
  std::unique_ptr<uint8_t[]> p(new uint8_t[n]);
  std::memcpy(p.get(), b.data(), n);
  return p;
}

using PostProcessing = commlog::Fixture;

// The display a reply alone reaches, by internal service, class, status and
// whether it carries data: a line of that display in the log, or nothing.
TEST_F(PostProcessing, ReplyReachesItsDecoder) {
  struct Case {
    uint16_t internal;
    uint16_t classId;
    uint8_t status;
    Bytes data;
    const char* shown;  // nullptr: the log stays empty
  } cases[] = {
      {10, 2, 0, {2, 0, 6, 0, 10, 0, 0x81, 0, 0, 0, 0x81, 0, 0, 0}, "Number of Services     0x0002"},
      {10, 2, 0, {}, nullptr},
      {10, 2, 0x1E, {2, 0, 6, 0, 10, 0}, "Number of Services"},
      {10, 2, 0x08, {2, 0, 6, 0, 10, 0}, nullptr},  // status not decoded
      {10, 2, 0x0C, {2, 0, 6, 0, 10, 0}, nullptr},
      {8, 0x6C, 0, {7, 0, 0, 0, 0, 0x10, 0, 0}, "Instance Number  7\r\nAddress          00001000"},
      {8, 0x6C, 0x0A, {7, 0, 0, 0}, nullptr},
      {26, 0x6C, 0, {1, 0, 0, 0, 2, 0, 0, 0}, "Instances List[2]:    1  2"},
      {282, 0x6D, 0, {1, 0, 2, 0, 0, 0, 3, 0}, "SOR Number 1   Rung UID 00000002h   Rung Offset 3"},
      {282, 0x6D, 0, {}, nullptr},
      {33, 0xA8, 0, {1, 1, 0}, "(115.2k)"},
      {446, 0x31A, 0, {0xEF, 0xBE, 0xAD, 0x2B}, "Pot Holder            0x2badbeef"},
      {446, 0x31A, 0, {}, nullptr},
      {379, 0x8E, 0, {}, nullptr},
      {379, 0x8E, 0, {0, 0x10, 0, 0}, "Memory Address 00001000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.internal << " status " << int(c.status) << " data " << c.data.size());
    clear_log();
    auto [code, cls] = code_of(c.internal, c.classId);
    ASSERT_EQ(cls, c.classId);
    const Bytes reply = reply_of(code, c.status, c.data);
    AiProcessReply32(c.classId, 1, 0, 0, reply.data(), static_cast<uint32_t>(reply.size()));
    if (!c.shown) {
      EXPECT_TRUE(log().empty()) << log();
    } else {
      EXPECT_NE(log().find(c.shown), std::string::npos) << log();
    }
  }
}

// Data reads: the start address (the context value for classes 0x72 and
// 0x8E) advances over pieces of at most 64 KiB; classes without a data
// display show nothing, unknown ones raise the checkpoint.
TEST_F(PostProcessing, DataReadPiecesAndAddresses) {
  const auto [code, cls] = code_of(59, 0x72);
  ASSERT_EQ(cls, 0x72);
  Bytes reply = reply_of(code, 0, Bytes(kDataDisplayPiece + 8, 0x11));
  AiProcessReply32(0x72, 1, 0, 0x1000, reply.data(), static_cast<uint32_t>(reply.size()));
  // The first piece is one run of 16384 words from 0x1000; the second
  // starts 64 KiB further on with its two words.
  EXPECT_NE(log().find("00001000:   Display suppressed for 16384 data values of all 0x11111111."), std::string::npos)
      << log().substr(0, 400);
  EXPECT_NE(log().find("00011000:  11111111 11111111"), std::string::npos) << log().substr(0, 400);

  clear_log();
  reply = reply_of(code, 0, Bytes(28, 0));
  AiProcessReply32(0x6E, 1, 0, 0x1000, reply.data(), static_cast<uint32_t>(reply.size()));
  // The context is an address only for 0x72 and 0x8E.
  EXPECT_NE(log().find("\r\n  Display suppressed for 7 data values of all 0."), std::string::npos) << log();
  EXPECT_EQ(log().find("00001000"), std::string::npos) << log();

  clear_log();
  AiProcessReply32(0x6D, 1, 0, 0, reply.data(), static_cast<uint32_t>(reply.size()));
  EXPECT_TRUE(log().empty()) << log();
  EXPECT_EQ(checkpoints(), 0);
  AiProcessReply32(0x7F, 1, 0, 0, reply.data(), static_cast<uint32_t>(reply.size()));
  EXPECT_TRUE(log().empty()) << log();
  EXPECT_EQ(checkpoints(), 1);
}

// Pairs: request-side displays need request data beyond the path; the
// displays of both sides run when either side has data.
TEST_F(PostProcessing, RequestSidesOfPairs) {
  struct Case {
    uint16_t internal;
    uint16_t classId;
    Bytes requestData;
    Bytes replyData;
    uint8_t status;
    const char* shown;  // nullptr: the log stays empty
  } cases[] = {
      {506, 0x31A, {}, {}, 0, nullptr},  // Find Close: request only its header
      {506, 0x31A, {1, 0, 0, 0}, {}, 0, "Pot Holder  0x00000001  Closed"},
      {506, 0x31A, {1, 0, 0, 0}, {}, 0x08, "Pot Holder  0x00000001"},  // request shown whatever the reply
      {446, 0x31A, {}, {0xEF, 0xBE, 0xAD, 0x2B}, 0, "Pot Holder"},
      {446, 0x31A, {}, {0xEF, 0xBE, 0xAD, 0x2B}, 0x08, nullptr},  // undecoded reply counts as empty
      {446, 0x31A, {1, 0, '*', 0}, {}, 0, "Search String [1] -- *"},
      {10, 2, {}, {}, 0, nullptr},
      {10, 2, {1, 0, 2, 0}, {}, 0, nullptr},  // a dump needs the reply
      {10,
       2,
       {1, 0, 4, 0, 0x01, 0x02, 0x20, 0x01, 0x24, 0x01},
       {1, 0, 4, 0, 0x81, 0, 0, 0},
       0,
       "Get Attributes All Class not Supported!Instance not Supported! Instance 1"},
  };
  const Bytes path = {0x20, 0x02, 0x24, 0x01};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.internal << " request data " << c.requestData.size() << " status "
                                    << int(c.status));
    clear_log();
    auto [code, cls] = code_of(c.internal, c.classId);
    ASSERT_EQ(cls, c.classId);
    const Bytes request = request_of(code, path, c.requestData);
    const Bytes reply = reply_of(code, c.status, c.replyData);
    AiProcessRequestReply32(c.classId, 1, 0, 0, reply.data(), static_cast<uint32_t>(reply.size()), request.data(),
                            static_cast<uint32_t>(request.size()));
    if (!c.shown) {
      EXPECT_TRUE(log().empty()) << log();
    } else {
      EXPECT_NE(log().find(c.shown), std::string::npos) << log();
    }
  }
}

// Every prefix of every sample reply (and of its request) is decoded
// without a read past it: the buffers are exactly as long as the prefix.
TEST_F(PostProcessing, EveryPrefixStaysInside) {
  struct Sample {
    uint16_t classId, instance, attribute;
    uint32_t context;
    Bytes reply;
    Bytes request;
  };
  const Bytes path = {0x20, 0x01, 0x24, 0x01};
  std::vector<Sample> samples = {
      // Identity Get Attributes All.
      {1, 1, 0, 0, reply_of(0x01, 0, {1,    0,    14,   0,    0x36, 0,   20,  11,  0x60, 0x30,
                                      0x78, 0x56, 0x34, 0x12, 5,    'Z', 'Q', '-', 'L',  '7'}),
       request_of(0x01, path, {})},
      // Message router Get Attributes All: the object list.
      {2, 1, 0, 0, reply_of(0x01, 0, {3, 0, 1, 0, 2, 0, 6, 0}), request_of(0x01, {0x20, 0x02, 0x24, 0x01}, {})},
      // Get Attribute List with a failed entry, extended status words.
      {1, 1, 0, 0, reply_of(0x03, 0x0A, {2, 0, 1, 0, 0, 0, 1, 0, 7, 0, 0x14, 0}, {0x01, 0x02}),
       request_of(0x03, path, {2, 0, 1, 0, 7, 0})},
      // Set Attribute List with a failed attribute.
      {0x6C, 1, 0, 0, reply_of(0x04, 0x0A, {1, 0, 3, 0, 0x0E, 1, 0x34, 0x12}),
       request_of(0x04, path, {1, 0, 3, 0, 9, 9, 9, 9})},
      // Get Attribute Single and Set Attribute Single.
      {1, 1, 1, 0, reply_of(0x0E, 0, {1, 0}), request_of(0x0E, path, {})},
      {1, 1, 1, 0, reply_of(0x10, 0, {}), request_of(0x10, path, {1, 0})},
      // Multiple service packet, short and long form.
      {2, 1, 0, 0, reply_of(0x0A, 0, {2, 0, 6, 0, 10, 0, 0x81, 0, 0, 0, 0x8E, 0, 0, 0}),
       request_of(0x0A, {0x20, 0x02, 0x24, 0x01}, {2, 0, 6, 0, 10, 0, 0x01, 0, 0x0E, 0})},
      {2, 1, 0, 0, reply_of(0x0A, 0, {0xFF, 0xFF, 1, 0, 0, 0, 10, 0, 0, 0, 0x81, 0, 0, 0}), {}},
      // Data-table read with its data type header; physical memory read.
      {0x6A, 1, 0, 0, reply_of(0x4C, 0, {0xC3, 0, 1, 0, 2, 0, 3, 0}), request_of(0x4C, path, {1, 0})},
      {0x72, 1, 0, 0x1000, reply_of(0x4C, 0, Bytes(30, 0)), request_of(0x4C, path, {0, 0x10, 0, 0, 4, 0})},
      // Trend start time, driver UID, direct commands.
      {0xB2, 1, 0, 0, reply_of(0x06, 0, {0, 1, 2, 3, 4, 5, 6, 7}), request_of(0x06, path, {})},
      {0xB2, 1, 0, 0, reply_of(0x4B, 0, {1, 2, 3, 4, 5, 6, 7, 8}), request_of(0x4B, path, {})},
      {0xB1, 1, 0, 0, reply_of(0x4C, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       request_of(0x4C, path, {1, 0, 2, 0})},
      // Port identity.
      {0x43, 1, 0, 0, reply_of(0x35, 0, Bytes(40, 1)), request_of(0x35, path, {})},
      // Create with values, Reset of another class, extended status only.
      {0x6C, 0, 0, 0, reply_of(0x08, 0, {5, 0, 0, 0}), request_of(0x08, path, {1, 0, 2, 0, 1, 0})},
      {0x8E, 1, 0, 0, reply_of(0x05, 0, {}), request_of(0x05, path, {})},
      {1, 1, 0, 0, reply_of(0x01, 0x1E, {1, 2}, {0xFF, 0xFF, 0xFF, 0xFF}), request_of(0x01, path, {})},
  };
  for (const Sample& s : samples) {
    for (size_t n = 0; n <= s.reply.size(); ++n) {
      auto reply = exact(s.reply, n);
      AiProcessReply32(s.classId, s.instance, s.attribute, s.context, reply.get(), static_cast<uint32_t>(n));
      AiProcessRequestReply32(s.classId, s.instance, s.attribute, s.context, reply.get(), static_cast<uint32_t>(n),
                              nullptr, 0);
      for (size_t m = 0; m <= s.request.size(); ++m) {
        auto request = exact(s.request, m);
        AiProcessRequestReply32(s.classId, s.instance, s.attribute, s.context, reply.get(), static_cast<uint32_t>(n),
                                request.get(), static_cast<uint32_t>(m));
      }
    }
  }
}

// A successful Identity Reset logs the wait and returns only after the
// delay on the platform clock; while it waits, other threads can take the
// log-file lock. Other classes and statuses return at once.
TEST_F(PostProcessing, IdentityResetWaitsWithoutTheLogLock) {
  as_CreateLogFileCS();
  as_SetWaitDelay(nullptr, "300");
  zq::clock_set_manual();
  const Bytes reply = reply_of(0x05, 0, {});
  const size_t waiting = zq::clock_timed_waiters();
  auto done = std::async(std::launch::async, [&] {
    CommLogFileCriticalSection outer;  // a caller that holds the lock already
    AiProcessReply32(1, 1, 0, 0, reply.data(), static_cast<uint32_t>(reply.size()));
    return zc::lock_owned(true);
  });
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(waiting + 1));
  // The lock is free while the caller waits.
  auto other = std::async(std::launch::async, [] {
    CommLogFileCriticalSection lock;
    LogTextNewLine("other thread");
  });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(done.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  zq::clock_advance(2999);
  EXPECT_NE(done.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  zq::clock_advance(1);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get()) << "the caller's lock level is restored";
  EXPECT_NE(log().find("Device Cleared; Connections Lost; Waiting 3 seconds..."), std::string::npos) << log();
  EXPECT_NE(log().find("other thread"), std::string::npos);

  clear_log();
  const Bytes failed = reply_of(0x05, 0x0C, {});
  AiProcessReply32(1, 1, 0, 0, failed.data(), static_cast<uint32_t>(failed.size()));
  AiProcessReply32(0x8E, 1, 0, 0, reply.data(), static_cast<uint32_t>(reply.size()));
  EXPECT_TRUE(log().empty()) << log();
  zq::clock_use_real();
  as_CloseLogFileCS();
}

}  // namespace
