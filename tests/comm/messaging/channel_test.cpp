// The CIP channel through the stand-in communication server to a simulated
// device: unconnected and connected messages through the completion chain,
// the queue with one message in flight, the idle channel's message sent on
// its sender's thread, late replies, refused sends, test
// mode 2 and messages that never went out.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/messaging/cipchannel.h"
#include "comm/messaging/completion.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "simulator/enip_server.h"
#include "tests/comm/messaging/channel_send.h"
#include "tests/comm/messaging/device_fixture.h"
#include "tests/comm/messaging/messaging_testlib.h"
#include "tests/testlib/zqtest.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace kbl = zq::kbl;

// Get Attributes All of the identity object (class 1, instance 1).
const Bytes kIdentityRequest{0x01, 0x02, 0x20, 0x01, 0x24, 0x01};
// Route "plc": extended port segment, length 3, the alias, a pad byte.
constexpr const char* kRoute = "12 03 70 6C 63 00";

struct Completed {
  std::mutex lock;
  std::vector<int> order;
};

// What a packet server's send does: the handle's buffers, the calling
// thread's completion object, a time budget, a release routine that takes the
// status and gives the handle back, then SendReceive (no connection) or the
// queue, and the synchronous wait.
struct Send : msgtest::ChannelSend {
  int tag = 0;
  Completed* completed = nullptr;

 protected:
  void on_release(QxASYNC*) override {
    if (!completed) return;
    std::lock_guard g(completed->lock);
    completed->order.push_back(tag);
  }
};

class CipChannel : public msgtest::DeviceTest<::testing::TestWithParam<uint32_t>> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(use_device(zq::sim::EnipDeviceConfig{}));
  }
  void TearDown() override {
    channel_.reset();
    DeviceTest::TearDown();
  }

  // A channel on the default Ethernet driver with the route to the device.
  void make_channel(int open, uint32_t test_mode = 0) {
    started_ = std::make_unique<msgtest::Started>(test_mode);
    zc::set_thread_optimization(GetParam());
    as_SetCLADefaults(&params_);
    as_SetCommTypeENET(&params_);
    as_SetProtocol(&params_, "ASA");
    as_SetENETDriverName(&params_, kbl::kDefaultDriver);
    as_SetENETPath(&params_, kRoute);
    Channel* c = nullptr;
    ASSERT_EQ(QxCreateASAControlNetChannel(&params_, open, &c), S_OK);
    channel_.reset(c);
  }
  // Sends one identity request with a budget of 3 x 1000 ms that the
  // stand-in holds, on a manual clock moved until the sender gives up. The
  // channel's reply thread gives up on its own only after three default
  // time-outs: set far beyond what the clock moves here, only the sender's
  // budget can end the wait. Back on the real clock at the end.
  void send_held_until_time_out(Send* s) {
    stand_in<PFN_kblctl_set_completion>("kblctl_set_completion")(KBLCTL_MESSAGE, 1, KBLCTL_HOLD, 0);
    const uint32_t default_time_out = QxGetDefaultTimeOut();
    QxSetDefaultTimeOut(kFarDefaultTimeOutMs);
    const auto calls = stand_in<PFN_kblctl_call_count>("kblctl_call_count");
    const uint32_t before = calls("KBL_ASA_MSG_CB");
    zq::clock_set_manual();
    std::atomic<bool> done{false};
    std::thread sender([&] {
      s->run(channel_.get(), kIdentityRequest, 1000);
      done = true;
    });
    // Time moves only once the message is at the server: a sender that gives
    // up while its message still waits in the queue has it never sent.
    EXPECT_TRUE(zqtest::eventually([&] { return calls("KBL_ASA_MSG_CB") == before + 1; }));
    EXPECT_TRUE(zqtest::eventually([&] {
      if (!done) zq::clock_advance(1000);
      return zqtest::eventually([&] { return done.load(); }, 200);
    }));
    if (!done) zq::clock_use_real();  // let the sender's wait end on its own
    sender.join();
    zq::clock_use_real();
    QxSetDefaultTimeOut(default_time_out);
  }
  // Far beyond the manual clock's moves in send_held_until_time_out (1000 ms
  // each time the sender has not given up within 200 ms of real time).
  static constexpr uint32_t kFarDefaultTimeOutMs = 100000000;

  template <class Fn>
  Fn stand_in(const char* name) {
    // The stand-in stays loaded by standin_'s reference.
    HMODULE m = LoadLibraryA("kbl32");
    auto fn = reinterpret_cast<Fn>(GetProcAddress(m, name));
    FreeLibrary(m);
    return fn;
  }

  CLAParams params_{};
  std::unique_ptr<Channel> channel_;
};

TEST_P(CipChannel, UnconnectedIdentityRequest) {
  make_channel(0);
  Send s;
  s.run(channel_.get(), kIdentityRequest, 10000);
  EXPECT_EQ(s.sent, S_OK);
  EXPECT_EQ(s.waited, S_OK);
  EXPECT_EQ(s.handle->GetTelvaroStatus(), 0u);
  const Bytes reply = s.reply();
  ASSERT_GT(reply.size(), 4u);
  EXPECT_EQ(reply[0], 0x81);
  EXPECT_EQ(s.handle->GetGeneralStatus(), 0);
  uint8_t data[256];
  uint32_t size = sizeof data;
  ASSERT_EQ(s.handle->GetMsgDataRaw(data, &size, nullptr), S_OK);
  // Vendor 9999 of the simulated front module.
  EXPECT_EQ(data[0] | data[1] << 8, 9999);
  EXPECT_EQ(s.handle->ref_count(), 1u);  // the release routine gave its reference back
}

// Three connected messages: the first is held at the server, the others wait
// in the queue. Every message is held until released, so each release lets
// exactly the next one out, and they go out and complete one after another in queue order. (With thread
// optimisation off each sender runs its own completion chain once woken, so
// only holding each message until the previous one completed fixes the order
// of the release routines.)
TEST_P(CipChannel, ConnectedMessagesCompleteInQueueOrderOneInFlight) {
  make_channel(1);
  ASSERT_TRUE(channel_->GetValidId());
  auto set_completion = stand_in<PFN_kblctl_set_completion>("kblctl_set_completion");
  auto calls = stand_in<PFN_kblctl_call_count>("kblctl_call_count");
  auto release_held = stand_in<PFN_kblctl_release_held>("kblctl_release_held");
  const uint32_t before = calls("KBL_ASA_MSG_CB");
  for (uint32_t nth : {1u, 2u, 3u}) set_completion(KBLCTL_MESSAGE, nth, KBLCTL_HOLD, 0);
  Completed completed;
  Send sends[3];
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    sends[i].tag = i + 1;
    sends[i].completed = &completed;
    senders.emplace_back([&, i] { sends[i].run(channel_.get(), kIdentityRequest, 20000); });
    if (i == 0) {
      ASSERT_TRUE(zqtest::eventually([&] { return calls("KBL_ASA_MSG_CB") == before + 1; }));
    } else {
      ASSERT_TRUE(zqtest::eventually([&] { return channel_->queued_count() == size_t(i); }));
    }
  }
  const auto completed_count = [&] {
    std::lock_guard g(completed.lock);
    return completed.order.size();
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Message i + 1 is in flight, the others wait in the queue.
    ASSERT_TRUE(zqtest::eventually([&] { return calls("KBL_ASA_MSG_CB") == before + i + 1; }));
    EXPECT_EQ(channel_->queued_count(), size_t(2 - i));
    EXPECT_EQ(completed_count(), size_t(i));
    // The held reply may still be on its way from the device.
    EXPECT_TRUE(zqtest::eventually([&] { return release_held() == 1u; }));
    ASSERT_TRUE(zqtest::eventually([&] { return completed_count() == size_t(i + 1); }));
  }
  for (auto& t : senders) t.join();
  for (auto& s : sends) {
    EXPECT_EQ(s.waited, S_OK);
    EXPECT_EQ(s.handle->GetGeneralStatus(), 0);
  }
  EXPECT_EQ(completed.order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(calls("KBL_ASA_MSG_CB"), before + 3);
}

// A connected message that finds the channel idle goes out on its sender's
// thread, and a synchronous sender runs its own completion chain in its wait:
// no thread of the library stands between it and the server, whatever the
// thread optimisation. The queue goes on after each.
TEST_P(CipChannel, IdleConnectedMessagePassesNoThreadOfTheLibrary) {
  make_channel(1);
  ASSERT_TRUE(channel_->GetValidId());
  struct Observed : Send {
    std::thread::id releasedOn;

   protected:
    void on_release(QxASYNC* async) override {
      releasedOn = std::this_thread::get_id();
      Send::on_release(async);
    }
  };
  const uint32_t threads = zc::messaging_thread_count();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Observed s;
    s.run(channel_.get(), kIdentityRequest, 10000);
    EXPECT_EQ(s.waited, S_OK);
    EXPECT_EQ(s.handle->GetGeneralStatus(), 0);
    EXPECT_EQ(s.releasedOn, std::this_thread::get_id());
  }
  EXPECT_EQ(channel_->queued_count(), 0u);
  EXPECT_EQ(zc::messaging_thread_count(), threads);  // no wait thread either
}

// The reply comes after the waiter gave up and released its handle: it is
// written nowhere the sender owned, and every thread ends.
TEST_P(CipChannel, ReplyAfterTimeOutCompletesNothingIntoFreedMemory) {
  for (int open : {0, 1}) {
    SCOPED_TRACE(open);
    make_channel(open);
    auto release_held = stand_in<PFN_kblctl_release_held>("kblctl_release_held");
    auto pending = stand_in<PFN_kblctl_pending_completions>("kblctl_pending_completions");
    {
      Send s;
      send_held_until_time_out(&s);
      EXPECT_EQ(s.waited, kQxECommTimeOut);
      EXPECT_EQ(s.handle->GetTelvaroStatus(), kAbandonedTimeOut);
      EXPECT_EQ(s.handle->record()->ReplySize, 0u);
      EXPECT_EQ(s.handle->ref_count(), 1u);
    }  // handle and buffers freed
    // The held reply may still be on its way from the device.
    EXPECT_TRUE(zqtest::eventually([&] { return release_held() == 1u; }));
    ASSERT_TRUE(zqtest::eventually([&] { return pending() == 0; }));
    // The channel goes on with the next message (the stand-in may answer it
    // with a routing failure after its own time-out of the held one).
    Send next;
    next.run(channel_.get(), kIdentityRequest, 10000);
    EXPECT_EQ(next.waited, S_OK);
    channel_.reset();
    started_.reset();
    EXPECT_TRUE(zqtest::eventually([&] { return zc::messaging_thread_count() == threads_; }));
  }
}

// The channel is gone before the server completes a message its sender gave
// up on: the late completion reaches nothing of the channel (its queue's
// event was closed with it).
TEST_P(CipChannel, CompletionAfterTheChannelIsGoneReachesNothingOfIt) {
  make_channel(1);
  auto release_held = stand_in<PFN_kblctl_release_held>("kblctl_release_held");
  auto pending = stand_in<PFN_kblctl_pending_completions>("kblctl_pending_completions");
  {
    Send s;
    send_held_until_time_out(&s);
    EXPECT_EQ(s.waited, kQxECommTimeOut);
  }
  const HANDLE done = channel_->GetReplyReceived();
  channel_.reset();
  EXPECT_FALSE(SetEvent(done));  // closed with the channel
  // The held reply may still be on its way from the device.
  EXPECT_TRUE(zqtest::eventually([&] { return release_held() == 1u; }));
  ASSERT_TRUE(zqtest::eventually([&] { return pending() == 0; }));
  EXPECT_TRUE(zqtest::eventually([&] { return zc::messaging_thread_count() == threads_; }));
}

// A send the server refuses at once completes with its code, and the queue
// goes on; so does one the channel refuses (no room for a reply header).
TEST_P(CipChannel, RefusedSendsDoNotStallTheQueue) {
  make_channel(1);
  auto inject = stand_in<PFN_kblctl_inject_result>("kblctl_inject_result");
  inject("KBL_ASA_MSG_CB", 1, kbl::kSendFailed);
  Send refused;
  refused.run(channel_.get(), kIdentityRequest, 10000);
  EXPECT_EQ(refused.waited, S_OK);
  EXPECT_EQ(refused.handle->GetTelvaroStatus(), uint32_t(kbl::kSendFailed));
  EXPECT_EQ(refused.reply(), (Bytes{0x81, 0, 8, 0}));

  Send no_room;
  no_room.run(channel_.get(), kIdentityRequest, 10000, 3);
  EXPECT_EQ(no_room.sent, S_OK);  // queued
  EXPECT_EQ(no_room.waited, S_OK);
  EXPECT_EQ(no_room.handle->GetTelvaroStatus(), kAbandonedUnsent);

  Send next;
  next.run(channel_.get(), kIdentityRequest, 10000);
  EXPECT_EQ(next.waited, S_OK);
  EXPECT_EQ(next.handle->GetGeneralStatus(), 0);
}

TEST_P(CipChannel, TestModeTwoSimulates) {
  make_channel(1, kTestModeSimulation);
  uint32_t id = 0;
  ASSERT_EQ(channel_->GetConnectionId(&id), S_OK);
  EXPECT_EQ(id, kSimulatedConnectionId);
  const Bytes request{0x0E, 0x02, 0x20, 0x01, 0x24, 0x01};
  Send s;
  s.run(channel_.get(), request, 10000);
  EXPECT_EQ(s.waited, S_OK);
  EXPECT_EQ(s.reply(), (Bytes{0x8E, 0, 0, 0}));
  EXPECT_EQ(stand_in<PFN_kblctl_call_count>("kblctl_call_count")("KBL_ASA_MSG_CB"), 0u);
  EXPECT_EQ(channel_->Close(), S_OK);
  EXPECT_EQ(channel_->GetConnectionId(&id), kQxENoConnection);
}

// A message still queued when the channel closes completes at once, unsent.
TEST_P(CipChannel, MessageDeletedUnsentCompletesAtOnce) {
  make_channel(1);
  auto set_completion = stand_in<PFN_kblctl_set_completion>("kblctl_set_completion");
  auto calls = stand_in<PFN_kblctl_call_count>("kblctl_call_count");
  auto pending = stand_in<PFN_kblctl_pending_completions>("kblctl_pending_completions");
  const uint32_t before = calls("KBL_ASA_MSG_CB");
  set_completion(KBLCTL_MESSAGE, 1, KBLCTL_HOLD, 0);
  Send first, second;
  std::thread a([&] { first.run(channel_.get(), kIdentityRequest, 20000); });
  // Held at the server: a call is counted as it enters, so the count alone
  // does not say that the message got past the server's connection check
  // before the close below.
  ASSERT_TRUE(zqtest::eventually([&] { return calls("KBL_ASA_MSG_CB") == before + 1 && pending() == 1; }));
  std::thread b([&] { second.run(channel_.get(), kIdentityRequest, 20000); });
  ASSERT_TRUE(zqtest::eventually([&] { return channel_->queued_count() == 1; }));
  channel_->Close();
  b.join();
  EXPECT_EQ(second.waited, S_OK);
  EXPECT_EQ(second.handle->GetTelvaroStatus(), kAbandonedUnsent);
  stand_in<PFN_kblctl_release_held>("kblctl_release_held")();
  a.join();
  EXPECT_EQ(calls("KBL_ASA_MSG_CB"), before + 1);
}

TEST_P(CipChannel, ArgumentsAndOpenChecks) {
  make_channel(0);
  uint8_t reply[8];
  uint32_t length = 0;
  QxASYNC* a = nullptr;
  ASSERT_EQ(QxCreateASYNC(&a), S_OK);
  const Bytes bad_path{0x01, 0x05, 0x20, 0x01};  // path of 5 words in 2 bytes
  struct Case {
    const char* name;
    const Bytes* request;
    uint32_t capacity;
  };
  const Case cases[] = {{"zero capacity", &kIdentityRequest, 0},
                        {"no room for the header", &kIdentityRequest, 3},
                        {"path beyond the request", &bad_path, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    length = c.capacity;
    EXPECT_EQ(channel_->SendReceive(c.request->data(), uint32_t(c.request->size()), reply, &length, a), E_INVALIDARG);
  }
  EXPECT_EQ(zc::notify_entry_count(), 0u);  // nothing registered for a refused send
  QxDestroyASYNC(a);
  uint32_t id = 0;
  EXPECT_EQ(channel_->GetConnectionId(&id), kQxENoConnection);
  EXPECT_EQ(channel_->Open(1000, 500, 100000, 8), E_INVALIDARG);
  ASSERT_EQ(channel_->Open(1000, 500, 100000, 1), S_OK);
  EXPECT_EQ(channel_->Open(1000, 500, 100000, 1), kQxEAlreadyOpen);
  EXPECT_EQ(channel_->Close(), S_OK);
  EXPECT_EQ(channel_->Close(), kQxENotOpen);
}

TEST_P(CipChannel, MaxMessageSizes) {
  make_channel(0);
  struct Case {
    const char* name;
    uint32_t network;
    const char* connection_size;
    const char* protocol;
    uint16_t size;
  };
  as_SetCNETPath(&params_, "02 01 01 03");
  const Case cases[] = {
      {"unknown network", 6, "500", "ASA", 0},
      {"connected", kCommCNET, "500", "ASA", 500},
      {"unconnected CNET", kCommCNET, "500", "ASA", 484},
      {"unconnected CNET, PCCC", kCommCNET, "500", "PCCC", 488},
      {"route longer than the size", kCommCNET, "10", "ASA", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    as_SetConnectionSize(&params_, c.connection_size);
    as_SetProtocol(&params_, c.protocol);
    EXPECT_EQ(channel_->GetMaxMsgSize(c.network, std::string(c.name) == "connected"), c.size);
  }
  EXPECT_EQ(Channel::GetMaxMsgReplySize(3), kMaxReplySize);
}

// On an open connection the largest request is the connection size less the
// two bytes of the connection's sequence count, whatever the route or the
// connected flag; the PCCC forms still add their four bytes.
TEST_P(CipChannel, MaxMessageSizeOnAnOpenConnection) {
  make_channel(0);
  as_SetConnectionSize(&params_, "500");
  ASSERT_EQ(channel_->Open(1000, 500, 100000, 1), S_OK);
  ASSERT_TRUE(channel_->GetValidId());
  struct Case {
    const char* name;
    uint32_t network;
    int connected;
    const char* protocol;
    uint16_t size;
  };
  const Case cases[] = {
      {"unconnected request", kCommENET, 0, "ASA", 498},
      {"connected request", kCommENET, 1, "ASA", 498},
      {"other network", kCommCNET, 0, "ASA", 498},
      {"PCCC", kCommENET, 0, "PCCC", 502},
      {"unknown network", 6, 1, "ASA", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    as_SetProtocol(&params_, c.protocol);
    EXPECT_EQ(channel_->GetMaxMsgSize(c.network, c.connected), c.size);
  }
  as_SetProtocol(&params_, "ASA");
  EXPECT_EQ(channel_->Close(), S_OK);
  EXPECT_EQ(channel_->GetMaxMsgSize(kCommENET, 1), 500);
}

// The server's completion read as a reply by its I/O status and the lengths
// the server states. The server's "not reachable" (1025) has the form of
// general status 1, but a CIP connection failure always carries its extended
// status: without one it is the server's failure, never a reply.
TEST(CipReplyFromServer, ServerFailuresAreNeverReadAsReplies) {
  struct Case {
    const char* name;
    int32_t io;
    uint32_t dataLength;
    uint32_t statusLength;
    uint32_t status;
    std::vector<uint8_t> reply;
  };
  constexpr uint32_t kRoom = 16;
  const Case cases[] = {
      {"success", 0, 2, 0, 0, {0x81, 0, 0, 0, 0x01, 0x02}},
      {"connection failure with its extended status", 0x401, 0, 2, 0, {0x81, 0, 1, 1, 0x01, 0x02}},
      {"service not supported", 0x408, 0, 0, 0, {0x81, 0, 8, 0}},
      {"not reachable", 1025, 0, 0, 1025, {}},
      {"time-out", 18, 0, 0, 18, {}},
      {"reply too large", 1540, 0, 0, 1540, {}},
      {"lengths beyond the room", 0x401, kRoom, kRoom, kInvalidReplyLengths, {}},
  };
  const uint8_t received[kRoom] = {0x01, 0x02};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t reply[kRoom + 4] = {};
    uint32_t length = sizeof reply;
    EXPECT_EQ(zc::cip_reply_from_server(c.io, 0x01, received, kRoom, c.dataLength, c.statusLength, reply, &length),
              c.status);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + length), c.reply);
  }
}

// What a late completion holds of its channel sets the channel's event only
// until the channel clears it on its way out.
TEST(QueueSignal, SetsTheEventUntilCleared) {
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  auto signal = std::make_shared<zc::QueueSignal>(event);
  EXPECT_TRUE(signal->Set());
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  signal->Clear();
  EXPECT_FALSE(signal->Set());
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(ThreadOptimization, CipChannel, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) { return p.param ? "On" : "Off"; });

}  // namespace
