// Target data of topology paths against the stand-in communication server:
// the two-slot cache (answers, eviction order, case), short buffers, the
// refusals before the start and of over-long path texts, and the call log
// that shows which answers came from the cache.
#include "comm/messaging/targetdata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/core/kblclient.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/calllog.h"
#include "comm/messaging/globals.h"
#include "tests/comm/messaging/messaging_testlib.h"

namespace {

namespace kbl = zq::kbl;
using Bytes = std::vector<uint8_t>;

// Paths the stand-in builds targets for without a device behind them.
const std::string kP = "Jw_ETH-1\\127.0.0.1:44818\\Backplane\\0";
const std::string kQ = "Jw_ETH-1\\127.0.0.2:44818\\Backplane\\1";
const std::string kR = "Jw_ETH-1\\127.0.0.3:44818";
constexpr uint32_t kTargetData = kbl::kTargetBlockSize;  // the stand-in's size + 4

size_t count_of(const std::string& text, const std::string& s) {
  size_t n = 0;
  for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
  return n;
}

class TargetData : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin_.loaded()); }

  void start() { started_ = std::make_unique<msgtest::Started>(); }
  uint32_t builds() { return standin_.calls("KBL_CreateTargetFromPathString"); }

  HRESULT data(const std::string& path, Bytes* out, uint32_t room = kTargetDataMax) {
    out->assign(room, 0xEE);
    return ZoltraCommGetTargetData(path.c_str(), out->data(), room);
  }

  msgtest::LogCapture log_;
  msgtest::StandIn standin_;
  std::unique_ptr<msgtest::Started> started_;
};

// The trend groups' road: data, then size of one path text; the target is
// built once and the size answers from slot 1, as the call log shows.
TEST_F(TargetData, DataThenSizeOfOnePathBuildsTheTargetOnce) {
  start();
  const std::string folder = zqtest::temp_dir() + "/calllog";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(zc::call_log_create(folder.c_str(), nullptr, kCallLogToFile), 0);
  const std::string file = zc::call_log_file_path();
  ASSERT_FALSE(file.empty());

  Bytes target;
  ASSERT_EQ(data(kP, &target), S_OK);
  uint32_t size = 0;
  ASSERT_EQ(ZoltraCommGetTargetSize(kP.c_str(), &size), S_OK);
  EXPECT_EQ(size, kTargetData);
  EXPECT_EQ(builds(), 1u);
  // The copy is the server's target: its own size word and path.
  EXPECT_EQ(target[2] | target[3] << 8, int(kTargetData - 4));
  char top[kTopPathStringSize] = "";
  ASSERT_EQ(ZoltraCommGetTopPathString(target.data(), top, sizeof top), S_OK);
  EXPECT_EQ(top, kP);
  EXPECT_TRUE(log_.has("*pSize = 0x000001d0 - from Target Data Cache #1"));

  zc::call_log_destroy();
  const std::string calls = msgtest::LogFolder::text_of(file);
  EXPECT_EQ(count_of(calls, "KBL_CreateTargetFromPathString(" + kP + ")"), 1u) << calls;
  EXPECT_EQ(count_of(calls, "ZoltraCommGetCachedTargetData("), 1u) << calls;
  EXPECT_NE(calls.find("Trivane Path: " + kP), std::string::npos) << calls;
}

// Three paths in turn use the slots in turn; asking for the evicted one
// builds it anew into the other slot. Case does not make another path. The
// cache answers alike with a log callback that takes the trace lines and
// with none (the lines' texts are then not built at all).
TEST_F(TargetData, SlotsAreUsedInTurnAndTheOlderIsEvicted) {
  start();
  for (const bool logged : {true, false}) {
    SCOPED_TRACE(logged ? "log on" : "log off");
    if (!logged) SetLogService(0, nullptr);
    ASSERT_EQ(zc::log_callback_installed(), logged);
    zc::clear_target_cache();
    const uint32_t before = builds();
    Bytes t;
    struct Step {
      std::string path;
      uint32_t builds;  // after the step
      std::string slot1, slot2;
    } steps[] = {
        {kP, 1, kP, ""}, {kQ, 2, kP, kQ}, {kR, 3, kR, kQ}, {kQ, 3, kR, kQ},  // from the cache
        {kP, 4, kR, kP},                                                     // built anew, Q evicted
    };
    for (const Step& s : steps) {
      ASSERT_EQ(data(s.path, &t), S_OK) << s.path;
      EXPECT_EQ(builds() - before, s.builds) << s.path;
      EXPECT_STREQ(zc::target_cache_path(1), s.slot1.c_str()) << s.path;
      EXPECT_STREQ(zc::target_cache_path(2), s.slot2.c_str()) << s.path;
      EXPECT_EQ(t[2] | t[3] << 8, int(kTargetData - 4)) << s.path;
    }
    std::string upper = kR;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    uint32_t size = 0;
    EXPECT_EQ(ZoltraCommGetTargetSize(upper.c_str(), &size), S_OK);
    EXPECT_EQ(size, kTargetData);
    EXPECT_EQ(builds() - before, 4u);
  }
  zc::clear_target_cache();
  EXPECT_EQ(zc::target_cache_size(1) + zc::target_cache_size(2), 0);
}

// A buffer one byte short: nothing copied, the cache as it was, both when
// the target is built and when it is cached.
TEST_F(TargetData, ShortBufferCopiesNothing) {
  start();
  Bytes t;
  EXPECT_EQ(data(kP, &t, kTargetData - 1), kQxETargetBufferTooSmall);
  EXPECT_EQ(t, Bytes(kTargetData - 1, 0xEE));
  EXPECT_STREQ(zc::target_cache_path(1), "");
  ASSERT_EQ(data(kP, &t), S_OK);
  EXPECT_EQ(data(kP, &t, kTargetData - 1), kQxETargetBufferTooSmall);
  EXPECT_EQ(t, Bytes(kTargetData - 1, 0xEE));
  EXPECT_STREQ(zc::target_cache_path(1), kP.c_str());
  EXPECT_EQ(zc::target_cache_size(1), kTargetData);
  // The library's stop empties the cache.
  started_.reset();
  EXPECT_STREQ(zc::target_cache_path(1), "");
  EXPECT_EQ(zc::target_cache_size(1), 0);
}

// A path object always has its target built; the result still goes into
// the cache under the target's path, where a path text then finds it.
TEST_F(TargetData, PathObjectsAreBuiltEveryTimeAndFillTheCache) {
  start();
  Bytes t;
  ASSERT_EQ(data(kP, &t), S_OK);  // starts the server's interface, which offers path objects
  int32_t error = -1;
  IUnknown* object = zc::kbl::CreatePathObjectFromString(kQ.c_str(), &error);
  ASSERT_NE(object, nullptr) << error;
  uint32_t size = 0;
  EXPECT_EQ(ZoltraCommGetTargetData(static_cast<void*>(object), t.data(), kTargetDataMax), S_OK);
  EXPECT_EQ(ZoltraCommGetTargetSize(static_cast<void*>(object), &size), S_OK);
  EXPECT_EQ(size, kTargetData);
  EXPECT_EQ(standin_.calls("KBL_CreateTargetFromPathObject"), 2u);
  EXPECT_STREQ(zc::target_cache_path(1), kP.c_str());
  EXPECT_STREQ(zc::target_cache_path(2), kQ.c_str());  // the second build gave the same data
  ASSERT_EQ(data(kQ, &t), S_OK);
  EXPECT_EQ(builds(), 1u);  // only P's
  zc::kbl::ReleasePathObject(object);
}

// Test mode 3: the first size asked opens the start record's driver once;
// a driver the server does not know refuses the size.
TEST_F(TargetData, TestModeThreeOpensTheStartDriverOnce) {
  struct Case {
    uint32_t driverId;
    HRESULT first;
    uint32_t opens;  // after two sizes
  } cases[] = {{1, S_OK, 1}, {77, kQxEDriverNameInvalid, 2}};
  for (const Case& c : cases) {
    msgtest::LogFolder folder;
    ZoltraCommInitInfo info;
    ZoltraCommInitInfoStruct(&info, sizeof info);
    info.testMode = kTestModeTargetSize;
    info.driverId = c.driverId;
    ZoltraCommInit("TargetDataTest", &info);
    const uint32_t before = standin_.calls("KBL_DRIVER_OPEN");
    uint32_t size = 0;
    EXPECT_EQ(ZoltraCommGetTargetSize(kP.c_str(), &size), c.first) << c.driverId;
    EXPECT_EQ(ZoltraCommGetTargetSize(kQ.c_str(), &size), c.first) << c.driverId;
    EXPECT_EQ(standin_.calls("KBL_DRIVER_OPEN") - before, c.opens) << c.driverId;
    while (ZoltraCommStartCount() > 0) ZoltraCommExit();
  }
}

TEST_F(TargetData, RefusedArguments) {
  uint8_t buffer[kTargetDataMax];
  uint32_t size = 0;
  // Before the start, every function refuses.
  EXPECT_EQ(ZoltraCommGetTargetData(kP.c_str(), buffer, sizeof buffer), kQxENotInitialized);
  EXPECT_EQ(ZoltraCommGetTargetSize(kP.c_str(), &size), kQxENotInitialized);
  EXPECT_EQ(ZoltraCommGetTopPathString(buffer, reinterpret_cast<char*>(buffer), sizeof buffer), kQxENotInitialized);
  EXPECT_EQ(ZoltraCommIsVelmoraController(buffer), 0);
  start();
  const std::string longest(kTargetPathTextMax - 1, 'a');
  const std::string too_long(kTargetPathTextMax, 'a');
  struct Case {
    const char* path;
    bool withBuffer;
    HRESULT expected;
  } cases[] = {
      {nullptr, true, E_INVALIDARG},
      {kP.c_str(), false, E_INVALIDARG},
      {too_long.c_str(), true, E_INVALIDARG},
      // Within the room: the server refuses the path instead.
      {longest.c_str(), true, kQxECommServerFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZoltraCommGetTargetData(c.path, c.withBuffer ? buffer : nullptr, sizeof buffer), c.expected);
    EXPECT_EQ(ZoltraCommGetTargetSize(c.path, c.withBuffer ? &size : nullptr), c.expected);
  }
  EXPECT_EQ(builds(), 2u);  // only the two within the room reached the server
  EXPECT_STREQ(zc::target_cache_path(1), "");
}

TEST_F(TargetData, TopPathAndFamilyOfATarget) {
  start();
  Bytes t;
  ASSERT_EQ(data(kQ, &t), S_OK);
  char small[kTopPathStringSize - 1];
  EXPECT_EQ(ZoltraCommGetTopPathString(t.data(), small, sizeof small), kQxETargetBufferTooSmall);
  EXPECT_EQ(ZoltraCommIsVelmoraController(t.data()), 1);  // the stand-in's default family
  struct Case {
    void* target;
    uint16_t size;
    uint16_t expected;
  } cases[] = {{nullptr, 460, 0}, {t.data(), 0, 0}, {t.data(), 460, 464}, {t.data(), 0xFFFE, 2}};
  for (const Case& c : cases) EXPECT_EQ(QxCalculateTargetSize(c.target, c.size), c.expected);
}

}  // namespace
