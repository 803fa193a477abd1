// The IP-server channel against the simulated soft controller (zq-sim
// softcontroller, a process of its own) over the named pipe (port option 9)
// and the shared-memory block (port option 0): finding it, the forward open
// and connected requests, PCCC error statuses, a soft controller that stops
// answering or is killed, replies that do not fit, two channels on two
// threads, and the factory's refusals.
#include "comm/messaging/ipserverchannel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/messaging/cipchannel.h"
#include "comm/messaging/completion.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/softctl.h"
#include "platform/sync/clock.h"
#include "tests/comm/messaging/channel_send.h"
#include "tests/comm/messaging/messaging_testlib.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Get Attributes All and Get Attribute Single (vendor, product name) of the identity.
const Bytes kIdentityAll{0x01, 0x02, 0x20, 0x01, 0x24, 0x01};
const Bytes kIdentityVendor{0x0E, 0x03, 0x20, 0x01, 0x24, 0x01, 0x30, 0x01};
const Bytes kIdentityName{0x0E, 0x03, 0x20, 0x01, 0x24, 0x01, 0x30, 0x07};
constexpr const char* kName = "ZQ Soft Controller";
constexpr uint32_t kTimeOutMs = 3000;

bool contains(const Bytes& b, const std::string& text) {
  return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
}

// The simulated soft controller in a process of its own.
class SoftSim : public zqtest::Child {
 public:
  SoftSim(bool pipe, bool trace) : zqtest::Child(zqtest::bin_dir() + "/zq-sim", args(pipe, trace)) {}
  bool ready() { return line() == "ready"; }
  // The next request the soft controller received, as bytes.
  Bytes request() {
    const std::string l = line();
    Bytes b;
    if (l.rfind("rx ", 0) != 0) return b;
    for (size_t i = 3; i + 1 < l.size(); i += 2) b.push_back(uint8_t(std::stoi(l.substr(i, 2), nullptr, 16)));
    return b;
  }

 private:
  static std::vector<std::string> args(bool pipe, bool trace) {
    std::vector<std::string> a{"softcontroller", pipe ? "--pipe" : "--shared"};
    if (trace) a.push_back("--trace");
    return a;
  }
};

// A packet server's send: the handle's buffers, the thread's completion
// object, a budget, a release routine that records the completion status,
// then SendReceive (no connection) or the queue, and the synchronous wait.
struct Send : msgtest::ChannelSend {
  void run(Channel* channel, const Bytes& request, uint32_t capacity = kMaxReplySize) {
    msgtest::ChannelSend::run(channel, request, kTimeOutMs, capacity);
  }
};

struct Form {
  const char* name;
  uint16_t option;
};

class IpServerChannel : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    zq::clock_use_real();
    started_ = std::make_unique<msgtest::Started>();
    params_ = as_GetDefaultCLAParams();
    set_option(GetParam().option);
    as_SetProtocol(params_, "PCCC");
    as_SetCommTypeDF1(params_);
    as_SetMsgTimeOutValue(params_, kTimeOutMs);
  }
  void TearDown() override {
    zq::clock_use_real();
    for (auto& c : channels_) delete c;
    channels_.clear();
    sim_.reset();
    EXPECT_TRUE(zqtest::eventually([] { return zc::messaging_thread_count() == 0; }));
  }
  void set_option(uint16_t option) { as_SetPushWheel(params_, std::to_string(option).c_str()); }
  bool pipe() const { return GetParam().option == kPortOptionPipe; }
  void start_sim(bool trace = false) {
    sim_ = std::make_unique<SoftSim>(pipe(), trace);
    ASSERT_TRUE(sim_->ready());
  }
  Channel* make(int open) {
    Channel* c = nullptr;
    EXPECT_EQ(QxCreateASAIPServerChannel(params_, open, &c), S_OK);
    if (c) channels_.push_back(c);
    return c;
  }
  void drop(Channel* c) {
    channels_.erase(std::find(channels_.begin(), channels_.end(), c));
    delete c;
  }

  std::unique_ptr<msgtest::Started> started_;
  CLAParams* params_ = nullptr;
  std::unique_ptr<SoftSim> sim_;
  std::vector<Channel*> channels_;
};

// The connection opens with the 47-byte forward open and identity requests
// travel on it in connected frames: connection id, then the transaction
// number as sequence count; the channel's delete sends the forward close.
TEST_P(IpServerChannel, OpensWithTheForwardOpenAndSendsConnectedIdentityRequests) {
  start_sim(true);
  Channel* c = make(1);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->GetValidId());
  uint32_t id = 0;
  ASSERT_EQ(c->GetConnectionId(&id), S_OK);

  // The transport's prefix, the frame header (the transport takes the
  // fragment word out), then the forward open: the message router path and
  // the pad byte last.
  const Bytes open = sim_->request();
  ASSERT_EQ(open.size(), 8u + zc::pccc::kForwardOpenSize);
  EXPECT_EQ(Bytes(open.begin(), open.begin() + 5), (Bytes{0, 0, 0, 0, 0x0B}));
  EXPECT_EQ(open[8], 0x54);
  EXPECT_EQ(Bytes(open.begin() + 8 + 41, open.end()), (Bytes{2, 0x20, 0x02, 0x24, 0x01, 0}));
  const uint16_t openTns = uint16_t(open[6] | open[7] << 8);

  for (uint16_t i = 1; i <= 3; ++i) {
    Send s;
    s.run(c, kIdentityAll);
    ASSERT_EQ(s.waited, S_OK);
    EXPECT_EQ(s.status, 0u);
    const Bytes reply = s.reply();
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0x81, 0, 0, 0}));
    EXPECT_TRUE(contains(reply, kName));
    const Bytes frame = sim_->request();
    ASSERT_EQ(frame.size(), 12u + kIdentityAll.size());
    EXPECT_EQ(frame[4], 0x0A);
    const uint16_t tns = uint16_t(openTns + i);
    EXPECT_EQ(frame[6] | frame[7] << 8, tns);
    EXPECT_EQ(frame[8] | frame[9] << 8, id);
    EXPECT_EQ(frame[10] | frame[11] << 8, tns);
    EXPECT_EQ(Bytes(frame.begin() + 12, frame.end()), kIdentityAll);
  }
  drop(c);
  const Bytes close = sim_->request();
  ASSERT_EQ(close.size(), 8u + zc::pccc::kForwardCloseSize);
  EXPECT_EQ(close[4], 0x0B);
  EXPECT_EQ(close[8], 0x4E);
}

// A PCCC status in the reply (here 0x10 for a frame without a CIP request)
// completes with 0x200 + status and the 4-byte reply of general status 0xFF.
TEST_P(IpServerChannel, PcccStatusGivesItsCodeAndTheFourByteReply) {
  start_sim();
  Channel* c = make(0);
  ASSERT_NE(c, nullptr);
  Send s;
  s.run(c, Bytes{0x0E});
  ASSERT_EQ(s.waited, S_OK);
  EXPECT_EQ(s.status, 0x210u);
  EXPECT_EQ(s.reply(), (Bytes{0x8E, 0, 0xFF, 0}));
}

// The reply behind the frame header is the CIP reply; one that does not fit
// the sender's buffer completes with an error and nothing of it.
TEST_P(IpServerChannel, ReplyLargerThanTheSendersBufferIsAnError) {
  start_sim();
  Channel* c = make(0);
  ASSERT_NE(c, nullptr);
  for (uint32_t capacity : {uint32_t(kMaxReplySize), 8u}) {
    Send s;
    s.run(c, kIdentityName, capacity);
    ASSERT_EQ(s.waited, S_OK);
    if (capacity == kMaxReplySize) {
      EXPECT_EQ(s.status, 0u);
      EXPECT_EQ(s.reply().size(), 4u + 1u + std::strlen(kName));
      EXPECT_TRUE(contains(s.reply(), kName));
    } else {
      EXPECT_EQ(s.status, kInvalidReplyLengths);
      EXPECT_TRUE(s.reply().empty());
    }
  }
}

// A soft controller that stops answering: the request ends with 18 after its
// time-out on the test clock (no real wait); once it answers again, the late
// reply to that request never reaches the next one, which went out meanwhile.
TEST_P(IpServerChannel, SoftControllerThatStopsAnsweringGivesTimeOutAndNoLateReply) {
  start_sim();
  Channel* c = make(0);
  ASSERT_NE(c, nullptr);
  zq::clock_set_manual();
  sim_->signal(SIGSTOP);
  Send stalled;
  std::thread t([&] { stalled.run(c, kIdentityVendor); });
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
  zq::clock_advance(kTimeOutMs);
  t.join();
  EXPECT_EQ(stalled.status, kSoftTimeOut);
  EXPECT_TRUE(stalled.reply().empty());
  // The next request goes out while the soft controller still holds the
  // first: it answers both once it runs again.
  Send next;
  std::thread t2([&] { next.run(c, kIdentityAll); });
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
  sim_->signal(SIGCONT);
  t2.join();
  ASSERT_EQ(next.waited, S_OK);
  EXPECT_EQ(next.status, 0u);
  ASSERT_GE(next.reply().size(), 4u);
  EXPECT_EQ(next.reply()[0], 0x81);
  EXPECT_TRUE(contains(next.reply(), kName));
}

// A killed soft controller: over shared memory the connected request times
// out with 18 and the connection id is cleared; over the pipe the broken
// pipe completes the message with 0x80042535 through the chain.
TEST_P(IpServerChannel, KilledSoftController) {
  start_sim();
  Channel* c = make(1);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->GetValidId());
  sim_->kill();
  zq::clock_set_manual();
  Send s;
  std::thread t([&] { s.run(c, kIdentityAll); });
  if (!pipe()) {
    // The sender's wait and the queue thread's exchange.
    ASSERT_TRUE(zq::clock_wait_for_timed_waiters(2));
    zq::clock_advance(kTimeOutMs);
  }
  t.join();
  ASSERT_EQ(s.waited, S_OK);
  EXPECT_TRUE(s.reply().empty());
  if (pipe()) {
    EXPECT_EQ(s.status, uint32_t(kQxESendFailed));
  } else {
    EXPECT_EQ(s.status, kSoftTimeOut);
    EXPECT_FALSE(c->GetValidId());
    uint32_t id = 0;
    EXPECT_EQ(c->GetConnectionId(&id), kQxENoConnection);
  }
}

// Two channels share the process's transport; requests from two threads
// each get their own reply, and deleting one channel leaves the other's
// transport working.
TEST_P(IpServerChannel, TwoChannelsOnTwoThreadsNeverCrossReplies) {
  start_sim();
  Channel* a = make(1);
  Channel* b = make(1);
  ASSERT_TRUE(a && b);
  auto work = [](Channel* c, const Bytes& request, const Bytes& head, int* wrong) {
    for (int i = 0; i < 40; ++i) {
      Send s;
      s.run(c, request);
      const Bytes r = s.reply();
      if (s.status != 0 || r.size() < head.size() || !std::equal(head.begin(), head.end(), r.begin())) ++*wrong;
    }
  };
  int wrongA = 0, wrongB = 0;
  const Bytes vendor{0x8E, 0, 0, 0, 0x0F, 0x27};  // vendor 9999
  const Bytes name{0x8E, 0, 0, 0, uint8_t(std::strlen(kName)), 'Z', 'Q', ' ', 'S', 'o', 'f', 't'};
  std::thread ta(work, a, kIdentityVendor, vendor, &wrongA);
  std::thread tb(work, b, kIdentityName, name, &wrongB);
  ta.join();
  tb.join();
  EXPECT_EQ(wrongA, 0);
  EXPECT_EQ(wrongB, 0);
  drop(a);
  Send s;
  s.run(b, kIdentityVendor);
  EXPECT_EQ(s.status, 0u);
  EXPECT_EQ(s.reply(), vendor);
}

INSTANTIATE_TEST_SUITE_P(Forms, IpServerChannel,
                         ::testing::Values(Form{"Pipe", kPortOptionPipe}, Form{"Shared", kPortOptionShared}),
                         [](const auto& p) { return std::string(p.param.name); });

// The factory without a soft controller, with a port option that selects
// none, and in test mode 2 (no soft controller needed, every request answers
// at once with an empty success).
TEST(IpServerChannelFactory, RefusesWithoutASoftControllerExceptInTestMode2) {
  struct Case {
    const char* option;
    uint32_t testMode;
    HRESULT expected;
  };
  for (const Case& k : {Case{"9", 0, kQxENoSoftController}, Case{"0", 0, kQxENoSoftController},
                        Case{"3", 0, kQxENoSoftController}, Case{"9", 2, S_OK}, Case{"0", 2, S_OK}}) {
    SCOPED_TRACE(std::string(k.option) + " mode " + std::to_string(k.testMode));
    msgtest::Started started(k.testMode);
    CLAParams* p = as_GetDefaultCLAParams();
    as_SetPushWheel(p, k.option);
    as_SetProtocol(p, "PCCC");
    as_SetCommTypeDF1(p);
    Channel* c = reinterpret_cast<Channel*>(1);
    EXPECT_EQ(QxCreateASAIPServerChannel(p, 1, &c), k.expected);
    if (k.expected != S_OK) {
      EXPECT_EQ(c, nullptr);
      EXPECT_EQ(zc::soft_shared_refs(), 0u);
      EXPECT_EQ(zc::soft_pipe_refs(), 0u);
      continue;
    }
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->GetValidId());
    Send s;
    s.run(c, kIdentityAll);
    EXPECT_EQ(s.status, 0u);
    EXPECT_EQ(s.reply(), (Bytes{0x81, 0, 0, 0}));
    delete c;
  }
  Channel* c = nullptr;
  EXPECT_EQ(QxCreateASAIPServerChannel(as_GetDefaultCLAParams(), 2, &c), E_INVALIDARG);
  EXPECT_EQ(QxCreateASAIPServerChannel(as_GetDefaultCLAParams(), 0, nullptr), E_INVALIDARG);
}

// Frames: the unconnected frame without a route, the unconnected-send
// wrapper with a DF1 route, the route spliced into a forward open's
// connection path ahead of the message router path (the pad byte stays
// last); transaction numbers run 2, 3, ... 65535, 0, 2.
TEST(IpServerChannelFrames, LayOutRequestsRoutesAndTransactionNumbers) {
  msgtest::Started started(2);
  CLAParams params{};
  CLAParams* p = &params;
  as_SetCLADefaults(p);
  as_SetPushWheel(p, "9");
  as_SetProtocol(p, "PCCC");
  as_SetCommTypeDF1(p);
  ASAIPServerChannel c;
  ASSERT_EQ(c.Create(p, 0), S_OK);
  // The fragment channel's process-wide counter, from its start.
  PcccCounters& counters = ASAPCCCChannel::counters(true);
  counters.tns = 0;
  auto frame_of = [&](const Bytes& request) {
    Bytes frame(zc::pccc::kMaxFrame);
    uint32_t length = uint32_t(frame.size());
    c.FormatPacket(frame.data(), &length, request.data(), uint32_t(request.size()));
    frame.resize(length);
    return frame;
  };
  EXPECT_EQ(counters.PeekTns(), 2);
  Bytes expected{0x0B, 0, 2, 0, 0, 0};
  expected.insert(expected.end(), kIdentityAll.begin(), kIdentityAll.end());
  EXPECT_EQ(frame_of(kIdentityAll), expected);

  as_SetDF1Path(p, "01 02 03 04");
  expected = {0x0B, 0, 3, 0, 0, 0, 0x52, 0x02, 0x20, 0x06, 0x24, 0x01, 0x08, 0x76, 6, 0};
  expected.insert(expected.end(), kIdentityAll.begin(), kIdentityAll.end());
  expected.insert(expected.end(), {2, 0, 1, 2, 3, 4});
  EXPECT_EQ(frame_of(kIdentityAll), expected);

  Bytes open(zc::pccc::kForwardOpenSize, 0);
  open[0] = 0x54;
  const uint8_t path[] = {0x02, 0x20, 0x06, 0x24, 0x01};
  std::memcpy(&open[1], path, sizeof path);
  open[41] = 2;
  const uint8_t router[] = {0x20, 0x02, 0x24, 0x01};
  std::memcpy(&open[42], router, sizeof router);
  const Bytes frame = frame_of(open);
  ASSERT_EQ(frame.size(), 6u + zc::pccc::kForwardOpenSize + 4u);
  EXPECT_EQ(frame[0], 0x0B);
  EXPECT_EQ(frame[47], 4);  // 2 + route / 2
  EXPECT_EQ(Bytes(frame.begin() + 48, frame.end()), (Bytes{1, 2, 3, 4, 0x20, 0x02, 0x24, 0x01, 0}));

  counters.tns = 65533;
  EXPECT_EQ(frame_of(kIdentityAll)[2], 0xFE);
  EXPECT_EQ(counters.PeekTns(), 65535);
  for (uint16_t tns : {65535, 0, 2}) {
    const Bytes f = frame_of(kIdentityAll);
    EXPECT_EQ(f[2] | f[3] << 8, tns);
  }
}

}  // namespace
