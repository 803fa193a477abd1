// The simulated EtherNet/IP device: sessions, identity reads unconnected and
// connected, the connection manager's opens, closes, refusals and time-outs,
// unconnected send to a backplane slot, several clients, faults, and
// malformed frames.
#include "simulator/enip_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/sync/clock.h"
#include "tests/simulator/enip_client.h"
#include "tests/testlib/zqtest.h"

namespace {

using namespace enipc;
using zq::sim::EnipDevice;
using zq::sim::EnipDeviceConfig;
using zq::sim::EnipServer;
using zq::sim::IdentityInfo;

// Drives the simulated EtherNet/IP device end to end: most tests start an EnipServer on an
// ephemeral loopback port and talk to it through the test Client, while the EnipFrames tests feed
// bytes straight into an EnipDevice's process calls with no sockets. The rack built here has
// controllers in slots 0 and 3 and the front module in slot 1; slot 0 is given tags and slot 3
// data tables, and expected tag values come from the simulator's own signal functions.
// Time-dependent tests switch the platform clock to manual and step it with clock_advance; the
// fixture's TearDown puts the real clock back. The capture tests write a pcap file of a session
// and check it with tshark, skipping when tshark is missing.
IdentityInfo controller(uint16_t product_code, const char* name) {
  IdentityInfo id;
  id.vendor = 77;
  id.product_code = product_code;
  id.major = 20;
  id.minor = 11;
  // The serial adds the product code to a fixed base, so the two controllers differ: 100 (0x64)
  // gives 0x01020364 and 103 (0x67) gives 0x01020367.
  id.serial = 0x01020300u + product_code;
  id.product_name = name;
  return id;
}

// The controller in slot 0 holds tags: a 2000-element DINT ramp whose
// elements are 30 ms apart, scalars, and one tag per client for the
// crossing test.
zq::sim::TagSource ramp(int64_t spread, int64_t phase = 0) {
  // A ramp from -50000 to 100000 over a 60 s period; spread_ms sets how far apart in time
  // consecutive array elements sample it, and phase shifts the whole tag.
  zq::sim::TagSource s;
  s.signal.phase_ms = phase;
  s.signal.kind = zq::sim::SignalKind::ramp;
  s.signal.low = -50000;
  s.signal.high = 100000;
  s.signal.period_ms = 60000;
  s.spread_ms = spread;
  return s;
}
zq::sim::TagTable controller_tags() {
  zq::sim::TagTable t;
  // Adds one ramp-fed tag; only tags of more than one element are marked as arrays, so the ValueN
  // and ClientN tags are scalars.
  auto tag = [&](const char* name, zq::sim::TagType type, uint32_t elements, int64_t spread, int64_t phase = 0) {
    zq::sim::TagDef d;
    d.name = name;
    d.type = type;
    d.array = elements > 1;
    d.elements = elements;
    d.source = ramp(spread, phase);
    t.tags.push_back(d);
  };
  tag("Profile", zq::sim::TagType::dint, 2000, 30);
  // Value0 to Value9 share the ramp but are phased 1000 ms apart; expected_value uses the same
  // phases, so each tag has its own expectation at any instant.
  for (int i = 0; i < 10; ++i) tag(("Value" + std::to_string(i)).c_str(), zq::sim::TagType::dint, 1, 0, 1000 * i);
  // Client0 and Client1 are each written and read back by one thread in
  // TwoClientsAtOnceNeverCrossReplies.
  tag("Client0", zq::sim::TagType::dint, 1, 0);
  tag("Client1", zq::sim::TagType::dint, 1, 0);
  return t;
}

EnipDeviceConfig rack_config() {
  EnipDeviceConfig c;
  // Controllers sit in slots 0 and 3 and the front module, the one answering on TCP, in slot 1;
  // other slots are empty, which the routing refusals rely on. The front module's identity is left
  // at the config default, which tests read back through rack_config().identity.
  c.slots = {{0, controller(100, "Controller A")}, {3, controller(103, "Controller B")}};
  c.front_slot = 1;
  // Slot 0's controller gets the tag table and slot 3's the default data tables, which the PCCC
  // requests of the capture test read.
  c.tags[0] = controller_tags();
  c.tables[3] = zq::sim::default_data_table();
  return c;
}

// The value of Profile[i] at controller time t.
int32_t expected_element(uint32_t i, int64_t t) {
  // element_signal derives Profile[i]'s own signal from the same ramp(30) the tag table uses, so
  // the expectation stays in step as long as both sides keep that spread.
  return zq::sim::signal_value(zq::sim::element_signal(ramp(30), i), t);
}
// The value of ValueN at controller time t.
int32_t expected_value(int n, int64_t t) { return zq::sim::signal_value(ramp(0, 1000 * n).signal, t); }

// Get Attribute Single of class 1, instance 1, attribute 7; the answer is the product name as a
// length-prefixed string, as name_bytes builds it.
Bytes product_name_request() { return cip_request(cip::kGetAttributeSingle, path_of(1, 1, 7)); }
Bytes name_bytes(const std::string& s) {
  // One length byte, then the characters with no terminator; the cast keeps only the low byte of
  // the size, so a name longer than 255 would not match.
  Bytes b{static_cast<uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

class EnipServerTest : public ::testing::Test {
 protected:
  // A fresh server per test on port 0, so the system picks a free port; port() returns the one
  // bound.
  void SetUp() override { start(rack_config()); }
  // Tests that switch the platform clock to manual would otherwise leave it frozen for the next
  // test.
  void TearDown() override { zq::clock_use_real(); }
  // Builds and starts a server from config; the bound port must be non-zero.
  void start(const EnipDeviceConfig& config) {
    server_ = std::make_unique<EnipServer>(config);
    ASSERT_TRUE(server_->start(0));
    ASSERT_NE(server_->port(), 0);
  }
  // Connects and registers a session; EXPECT rather than ASSERT lets it return the client even
  // when registration fails, so the caller's own checks then fail.
  std::unique_ptr<Client> session() {
    auto c = std::make_unique<Client>(server_->port());
    EXPECT_TRUE(c->connected());
    EXPECT_NE(c->register_session(), 0u);
    return c;
  }

  std::unique_ptr<EnipServer> server_;
};

// ---------------------------------------------------------------------------
// Sessions.

TEST_F(EnipServerTest, RegisterSessionEchoesAnySenderContext) {
  // Three sender contexts: all zero, all 0xFF, and a mix with zero bytes and both high-bit
  // patterns; each must come back byte for byte.
  const Context contexts[] = {{}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {'z', 'q', 0, 1, 2, 3, 0x80, 0x7F}};
  std::set<uint32_t> handles;
  for (const auto& ctx : contexts) {
    // A new TCP connection per context, because a second RegisterSession on one connection is
    // refused (see SessionErrors).
    Client c(server_->port());
    const uint8_t body[4] = {1, 0, 0, 0};
    auto f = c.request(enip::kRegisterSession, body, ctx);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->command, enip::kRegisterSession);
    EXPECT_EQ(f->status, 0u);
    EXPECT_NE(f->session, 0u);
    EXPECT_EQ(f->context, ctx);
    // The registration reply's data is the request's four-byte body, echoed.
    EXPECT_EQ(f->data, Bytes(body, body + 4));
    handles.insert(f->session);
    // A later request's context is echoed as well.
    Context other = ctx;
    // Flipping bits of the first byte makes this context differ from the registration's, so a
    // reply that kept the old context would fail the check.
    other[0] ^= 0x5A;
    auto g = c.request(enip::kListIdentity, {}, other);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->context, other);
  }
  // Three registrations on three connections must yield three distinct handles.
  EXPECT_EQ(handles.size(), 3u) << "every session has its own handle";
}

TEST_F(EnipServerTest, SessionErrors) {
  auto identity = cip_request(cip::kGetAttributeAll, path_of(1, 1));
  // One unconnected Get Attribute All on the identity object, framed as SendRRData items and
  // reused by every block below.
  auto rr = message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, identity);
  {  // messaging before registering
    Client c(server_->port());
    // This client never registered, so its frame carries handle 0 and is refused with invalid
    // session.
    auto f = c.request(enip::kSendRRData, rr);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, enip::kStatusInvalidSession);
  }
  {  // messaging under another handle
    auto c = session();
    // A registered session exists on another connection, yet handle 0 on a fresh connection is
    // still refused.
    auto f = Client(server_->port()).request(enip::kSendRRData, rr);  // a fresh client with handle 0
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, enip::kStatusInvalidSession);
    // session()+1 is a handle this connection did not register; the raw frame is sent so the
    // client cannot substitute its own handle.
    ASSERT_TRUE(c->send_bytes(encode_frame(enip::kSendRRData, c->session() + 1, rr)));
    auto g = c->receive();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, enip::kStatusInvalidSession);
  }
  {  // a second registration on one connection, a wrong version, an unknown command
    auto c = session();
    const uint8_t body[4] = {1, 0, 0, 0};
    // A second registration on the same connection is answered with invalid command, not a second
    // handle.
    auto f = c->request(enip::kRegisterSession, body);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, enip::kStatusInvalidCommand);
    const uint8_t v2[4] = {2, 0, 0, 0};
    // Version 2 is refused as an unsupported revision, tried on a fresh connection so the
    // second-registration rule cannot be the reason.
    auto g = Client(server_->port()).request(enip::kRegisterSession, v2);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, enip::kStatusUnsupportedRevision);
    // 0x0123 is not an encapsulation command the device handles.
    auto h = c->request(0x0123, {});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, enip::kStatusInvalidCommand);
    // The session still works after every refusal.
    auto a = c->unconnected(identity);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 0);
  }
}

TEST_F(EnipServerTest, UnRegisterSessionClosesTheConnectionAndItsConnections) {
  auto c = session();
  // A default forward open, so there is a CIP connection for the unregister to release.
  auto open = c->unconnected(forward_open_request(OpenParams{}));
  ASSERT_TRUE(open);
  ASSERT_EQ(open->status, 0);
  EXPECT_EQ(server_->device().connection_count(), 1u);
  // UnRegisterSession gets no reply; the server closes the TCP connection instead.
  ASSERT_TRUE(c->send_bytes(encode_frame(enip::kUnRegisterSession, c->session(), {})));
  EXPECT_TRUE(c->closed_by_peer());
  // The counts drop on the server's side after the close, not at once, hence the polling with
  // eventually.
  EXPECT_TRUE(zqtest::eventually([&] { return server_->device().connection_count() == 0; }));
  EXPECT_TRUE(zqtest::eventually([&] { return server_->device().session_count() == 0; }));
}

TEST_F(EnipServerTest, ListIdentityAnswersTheFrontModule) {
  Client c(server_->port());
  auto f = c.request(enip::kListIdentity, {});
  ASSERT_TRUE(f);
  ASSERT_EQ(f->status, 0u);
  zq::bytes::Reader r(f->data);
  // One item of the identity type whose length must cover exactly the rest of the data.
  EXPECT_EQ(r.read<uint16_t>(), 1);  // item count
  EXPECT_EQ(r.read<uint16_t>(), enip::kItemIdentity);
  const uint16_t item_length = r.read<uint16_t>();
  EXPECT_EQ(item_length, r.remaining());
  EXPECT_EQ(r.read<uint16_t>(), 1);  // protocol version
  // The socket address fields are in network byte order, unlike the rest, so they go through ntohs
  // and ntohl; the address is loopback and the port the one bound.
  EXPECT_EQ(ntohs(r.read<uint16_t>()), AF_INET);
  EXPECT_EQ(ntohs(r.read<uint16_t>()), server_->port());
  EXPECT_EQ(ntohl(r.read<uint32_t>()), INADDR_LOOPBACK);
  // Skips the eight zero bytes that pad the socket address.
  r.skip(8);
  // The fields after the address are the front module's identity, at the config's default values
  // since rack_config sets no identity.
  const IdentityInfo& id = rack_config().identity;
  EXPECT_EQ(r.read<uint16_t>(), id.vendor);
  EXPECT_EQ(r.read<uint16_t>(), id.device_type);
  EXPECT_EQ(r.read<uint16_t>(), id.product_code);
  EXPECT_EQ(r.read<uint8_t>(), id.major);
  EXPECT_EQ(r.read<uint8_t>(), id.minor);
  EXPECT_EQ(r.read<uint16_t>(), id.status);
  EXPECT_EQ(r.read<uint32_t>(), id.serial);
  // Product name as a short string: one length byte, then that many characters.
  auto name = r.take(r.read<uint8_t>());
  EXPECT_EQ(std::string(name.begin(), name.end()), id.product_name);
  EXPECT_EQ(r.read<uint8_t>(), id.state);
  // ok() shows no read ran past the data; remaining() of zero shows nothing trails the state byte.
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

// ---------------------------------------------------------------------------
// Identity and the message router, unconnected.

TEST_F(EnipServerTest, IdentityAndRouterAnswersUnconnected) {
  const IdentityInfo id = rack_config().identity;
  // encode_identity gives the bytes Get Attribute All must return, so the expectation follows the
  // encoder.
  auto all = zq::sim::encode_identity(id);
  struct Case {
    const char* what;
    Bytes request;
    uint8_t status;
    Bytes data;
  };
  // Refusals carry no data. The 16-bit segment case reads the same vendor attribute as the 8-bit
  // one. An unknown class is answered as an unsupported service, not a missing object. In the last
  // three cases the path itself is wrong: an instance with no class, a word count claiming more
  // than the two bytes that follow, and an unknown segment type.
  const Case cases[] = {
      {"all attributes", cip_request(cip::kGetAttributeAll, path_of(1, 1)), 0, all},
      {"vendor", cip_request(cip::kGetAttributeSingle, path_of(1, 1, 1)), 0, {0x0F, 0x27}},
      {"revision", cip_request(cip::kGetAttributeSingle, path_of(1, 1, 4)), 0, {id.major, id.minor}},
      {"serial", cip_request(cip::kGetAttributeSingle, path_of(1, 1, 6)), 0, {0x01, 0x00, 0x0E, 0x0E}},
      {"product name", product_name_request(), 0, name_bytes(id.product_name)},
      {"class revision", cip_request(cip::kGetAttributeSingle, path_of(1, 0, 1)), 0, {1, 0}},
      {"16-bit class and instance",
       cip_request(cip::kGetAttributeSingle, Bytes{0x21, 0, 1, 0, 0x25, 0, 1, 0, 0x30, 1}),
       0,
       {0x0F, 0x27}},
      {"unknown attribute", cip_request(cip::kGetAttributeSingle, path_of(1, 1, 99)), cip::kAttributeNotSupported, {}},
      {"no instance 2", cip_request(cip::kGetAttributeSingle, path_of(1, 2, 1)), cip::kObjectDoesNotExist, {}},
      {"unknown service", cip_request(0x4B, path_of(1, 1)), cip::kServiceNotSupported, {}},
      {"unknown class", cip_request(cip::kGetAttributeAll, path_of(0x6B, 1)), cip::kServiceNotSupported, {}},
      {"path without a class", cip_request(cip::kGetAttributeAll, Bytes{0x24, 1}), cip::kPathSegmentError, {}},
      {"path past the request", Bytes{cip::kGetAttributeAll, 3, 0x20, 1}, cip::kPathSegmentError, {}},
      {"unknown segment", cip_request(cip::kGetAttributeAll, Bytes{0x20, 1, 0xE0, 0}), cip::kPathSegmentError, {}},
  };
  auto c = session();
  // All cases share one session, so each refusal must leave the session fit for the next case.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto a = c->unconnected(k.request);
    ASSERT_TRUE(a);
    // The reply service is the request's with the high bit set, for refusals as well as successes.
    EXPECT_EQ(a->service, k.request[0] | 0x80);
    EXPECT_EQ(a->status, k.status);
    EXPECT_EQ(a->data, k.data);
  }
}

// ---------------------------------------------------------------------------
// Connected messaging.

// Counts the requests it serves (shows a repeated sequence count is not served again).
class CountingObject : public zq::sim::CipObject {
 public:
  // Ignores the request, counts one service and answers the new count as one byte, so a repeated
  // answer shows the same number; the byte wraps after 255.
  zq::sim::CipReply serve(const zq::sim::CipRequest&, const zq::sim::CipContext&) override {
    zq::sim::CipReply r;
    r.data.push_back(static_cast<uint8_t>(++count));
    return r;
  }
  // Atomic because the server's thread serves it while the test thread reads it.
  std::atomic<int> count{0};
};

TEST_F(EnipServerTest, ConnectedIdentityReadWithSequenceCounts) {
  auto counter = std::make_shared<CountingObject>();
  // Class 0x64 is added to the front module, so requests on a connection to it reach this counter.
  server_->device().front()->add(0x64, counter);
  auto c = session();
  OpenParams p;
  // An RPI of 250 ms, checked below as echoed for both directions.
  p.rpi_us = 250000;
  auto open = c->unconnected(forward_open_request(p));
  ASSERT_TRUE(open);
  ASSERT_EQ(open->status, 0);
  zq::bytes::Reader r(open->data);
  // The O→T id is the one the server chose and addresses every connected message below; the T→O
  // id, serial, vendor and originator serial echo the request.
  const uint32_t o_t = r.read<uint32_t>();
  EXPECT_NE(o_t, 0u);
  EXPECT_EQ(r.read<uint32_t>(), p.t_o_id);
  EXPECT_EQ(r.read<uint16_t>(), p.serial);
  EXPECT_EQ(r.read<uint16_t>(), p.vendor);
  EXPECT_EQ(r.read<uint32_t>(), p.originator_serial);
  EXPECT_EQ(r.read<uint32_t>(), p.rpi_us);  // the RPIs are taken as asked
  EXPECT_EQ(r.read<uint32_t>(), p.rpi_us);
  // A final zero byte ends the reply; ok() shows it was there.
  EXPECT_EQ(r.read<uint8_t>(), 0);
  EXPECT_TRUE(r.ok());

  // Counts 1, 2, 0xFFFF, 0: each differs from the one before, so every one is served, including
  // across the wrap from 0xFFFF to 0.
  for (uint16_t seq : {uint16_t{1}, uint16_t{2}, uint16_t{0xFFFF}, uint16_t{0}}) {
    auto m = c->connected(o_t, seq, product_name_request());
    ASSERT_TRUE(m);
    // Replies arrive on the T→O id the client gave and carry the request's sequence count.
    EXPECT_EQ(m->id, p.t_o_id);
    EXPECT_EQ(m->sequence, seq);
    EXPECT_EQ(m->answer.status, 0);
    EXPECT_EQ(m->answer.data, name_bytes(rack_config().identity.product_name));
  }
  // A repeated sequence count gets the same answer without a second service.
  const auto count_request = cip_request(0x4C, path_of(0x64, 1));
  auto a = c->connected(o_t, 7, count_request);
  // The same count 7 again is answered from the stored reply, so b shows 1 without a call; count 8
  // is new and served, making the count 2.
  auto b = c->connected(o_t, 7, count_request);
  auto d = c->connected(o_t, 8, count_request);
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->answer.data, Bytes{1});
  EXPECT_EQ(b->answer.data, Bytes{1});
  EXPECT_EQ(d->answer.data, Bytes{2});
  EXPECT_EQ(counter->count, 2);

  // Another client cannot use the connection.
  auto other = session();
  uint32_t status = 0;
  // Another session sending on c's connection id is refused with incorrect data; connected() fails
  // and reports the encapsulation status through the pointer.
  EXPECT_FALSE(other->connected(o_t, 9, product_name_request(), &status));
  EXPECT_EQ(status, enip::kStatusIncorrectData);

  // Close, then the connection is gone.
  auto close = c->unconnected(forward_close_request(p));
  ASSERT_TRUE(close);
  EXPECT_EQ(close->status, 0);
  // The close reply carries ten data bytes.
  EXPECT_EQ(close->data.size(), 10u);
  // After the close the id is unknown, refused the same way as another session's use.
  EXPECT_FALSE(c->connected(o_t, 10, product_name_request(), &status));
  EXPECT_EQ(status, enip::kStatusIncorrectData);
  // A second close of the same triple fails with connection-not-found in the extended status.
  auto again = c->unconnected(forward_close_request(p));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, cip::kConnectionFailure);
  EXPECT_EQ(again->extended, std::vector<uint16_t>{cip::kExtConnectionNotFound});
  EXPECT_EQ(server_->device().connection_count(), 0u);
}

TEST_F(EnipServerTest, ForwardOpenChecks) {
  // Caps the connection size at 400 bytes for this test's server.
  server_->device().set_max_connection_size(400);
  struct Case {
    const char* what;
    OpenParams p;
    uint8_t status;
    std::vector<uint16_t> ext;
  };
  // OpenParams from the defaults with a 300-byte size, the case's changes applied on top.
  auto with = [](auto f) {
    OpenParams p;
    p.size = 300;
    f(p);
    return p;
  };
  // Cases that open a connection each use a different serial (the first keeps the default);
  // refused ones may share the default because they open nothing. The last case repeats the first
  // case's triple with another size and is refused as a duplicate because that connection is still
  // open.
  const Case cases[] = {
      {"at the limit", with([](OpenParams& p) { p.size = 400; }), 0, {}},
      {"one above", with([](OpenParams& p) { p.size = 401; }), 1, {cip::kExtInvalidConnectionSize}},
      {"large form above",
       with([](OpenParams& p) { p.large = true, p.size = 4000; }),
       1,
       {cip::kExtInvalidConnectionSize}},
      {"large form at the limit", with([](OpenParams& p) { p.large = true, p.size = 400, p.serial = 2; }), 0, {}},
      {"I/O transport", with([](OpenParams& p) { p.transport = 0x01, p.serial = 3; }), 1, {0x0103}},
      {"zero RPI", with([](OpenParams& p) { p.rpi_us = 0, p.serial = 4; }), 1, {0x0111}},
      {"multiplier 8", with([](OpenParams& p) { p.multiplier = 8, p.serial = 5; }), cip::kInvalidParameter, {}},
      {"to slot 3", with([](OpenParams& p) { p.path = {0x01, 3, 0x20, 2, 0x24, 1}, p.serial = 6; }), 0, {}},
      {"with a key",
       with([](OpenParams& p) {
         // A path that starts with a key segment before the router's class and instance is
         // accepted.
         p.path = {0x34, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 2, 0x24, 1};
         p.serial = 7;
       }),
       0,
       {}},
      {"empty slot",
       with([](OpenParams& p) { p.path = {0x01, 9, 0x20, 2, 0x24, 1}, p.serial = 8; }),
       1,
       {cip::kExtInvalidLinkInRoute}},
      {"port 2",
       with([](OpenParams& p) { p.path = {0x02, 3, 0x20, 2, 0x24, 1}, p.serial = 9; }),
       1,
       {cip::kExtInvalidPortInRoute}},
      {"not the router",
       with([](OpenParams& p) {
         // A path with no port segment that names a class other than the router is refused as an
         // invalid segment.
         p.path = {0x20, 1, 0x24, 1}, p.serial = 10;
       }),
       1,
       {cip::kExtInvalidSegmentInPath}},
      {"duplicate", with([](OpenParams& p) { p.size = 100; }), 1, {cip::kExtDuplicateForwardOpen}},
  };
  auto c = session();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto a = c->unconnected(forward_open_request(k.p));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, k.status);
    EXPECT_EQ(a->extended, k.ext);
    // On a refusal the data starts with the connection serial at offset 0 and the originator
    // serial at offset 4.
    if (k.status != 0) {  // the failure names the connection triple
      ASSERT_GE(a->data.size(), 8u);
      EXPECT_EQ(zq::bytes::get<uint16_t>(a->data, 0), k.p.serial);
      EXPECT_EQ(zq::bytes::get<uint32_t>(a->data, 4), k.p.originator_serial);
    }
  }
  // Four cases open connections: at the limit, large form at the limit, to slot 3 and with a key;
  // the rest are refused.
  EXPECT_EQ(server_->device().connection_count(), 4u);
}

TEST_F(EnipServerTest, ConnectionTimesOutAfterRpiTimesMultiplier) {
  // With the manual clock, time moves only by clock_advance, so the time-out is reached on an
  // exact count.
  zq::clock_set_manual();
  OpenParams p;
  p.rpi_us = 100000;
  p.multiplier = 1;  // x8: 800 ms without a message
  auto c = session();
  auto open = c->unconnected(forward_open_request(p));
  ASSERT_TRUE(open);
  ASSERT_EQ(open->status, 0);
  // The O→T id is the first four bytes of the open's reply data.
  const uint32_t o_t = zq::bytes::get<uint32_t>(open->data, 0);
  // Each message restarts the time-out.
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    // 799 ms is 1 ms short of the 800 ms limit; after three rounds the connection has lived 2397
    // ms, which only holds because each message restarts the time-out.
    zq::clock_advance(799);
    auto m = c->connected(o_t, seq, product_name_request());
    ASSERT_TRUE(m) << "alive " << seq;
  }
  // 800 ms without a message reaches the limit; the connection is removed on the server's side,
  // hence eventually.
  zq::clock_advance(800);
  EXPECT_TRUE(zqtest::eventually([&] { return server_->device().connection_count() == 0; }));
  uint32_t status = 0;
  // The id is now unknown, so the connected request is refused with incorrect data.
  EXPECT_FALSE(c->connected(o_t, 4, product_name_request(), &status));
  EXPECT_EQ(status, enip::kStatusIncorrectData);
  // The session itself stays.
  auto a = c->unconnected(product_name_request());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0);
}

// ---------------------------------------------------------------------------
// Unconnected send to a backplane slot.

TEST_F(EnipServerTest, UnconnectedSendReachesTheSlot) {
  struct Case {
    const char* what;
    uint8_t port, slot;
    uint8_t status;
    std::vector<uint16_t> ext;
    std::string name;
  };
  // Slot 1 is the front module itself and answers with its own name; slot 5 is empty and port 2
  // does not exist, both refused by the unconnected send with an extended status.
  const Case cases[] = {
      {"slot 0", 1, 0, 0, {}, "Controller A"},
      {"slot 3", 1, 3, 0, {}, "Controller B"},
      {"the front module's slot", 1, 1, 0, {}, rack_config().identity.product_name},
      {"empty slot", 1, 5, 1, {cip::kExtInvalidLinkInRoute}, ""},
      {"port 2", 2, 3, 1, {cip::kExtInvalidPortInRoute}, ""},
  };
  auto c = session();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto a = c->unconnected(unconnected_send_request(product_name_request(), k.port, k.slot));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, k.status);
    EXPECT_EQ(a->extended, k.ext);
    // A routed success carries the target's service code; a refusal is the unconnected send's own
    // reply.
    if (k.status == 0) {
      EXPECT_EQ(a->service, cip::kGetAttributeSingle | 0x80);
      EXPECT_EQ(a->data, name_bytes(k.name));
    } else {
      EXPECT_EQ(a->service, cip::kUnconnectedSend | 0x80);
    }
  }
  // An odd-sized message is padded; an unknown class in the slot answers 8.
  auto odd = cip_request(cip::kGetAttributeAll, path_of(0x6B, 1), Bytes{0});
  auto a = c->unconnected(unconnected_send_request(odd, 1, 3));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->service, cip::kGetAttributeAll | 0x80);
  EXPECT_EQ(a->status, cip::kServiceNotSupported);

  // A connection opened through the backplane reaches the slot's router.
  OpenParams p;
  // Port 1, slot 3, then the router's class and instance: the connection ends at slot 3, so
  // connected reads answer with Controller B's name.
  p.path = {0x01, 3, 0x20, 2, 0x24, 1};
  auto open = c->unconnected(forward_open_request(p));
  ASSERT_TRUE(open);
  ASSERT_EQ(open->status, 0);
  auto m = c->connected(zq::bytes::get<uint32_t>(open->data, 0), 1, product_name_request());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->answer.data, name_bytes("Controller B"));
}

// ---------------------------------------------------------------------------
// Several clients, faults.

TEST_F(EnipServerTest, ClientsAreServedAtOnce) {
  // A client that sent half a frame holds nobody up.
  Client half(server_->port());
  auto frame = encode_frame(enip::kListIdentity, 0, {});
  // Sends only the first 10 bytes of a ListIdentity frame, leaving this connection waiting for the
  // rest.
  ASSERT_TRUE(half.send_bytes(std::span<const uint8_t>(frame).first(10)));

  // Four threads, each with its own session and connection, doing 50 reads.
  constexpr int kClients = 4, kReads = 50;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      Client c(server_->port());
      if (!c.register_session()) return;
      OpenParams p;
      // Distinct serials keep the four forward opens from being duplicates of one another.
      p.serial = static_cast<uint16_t>(100 + t);
      p.multiplier = 7;  // 51.2 s: a loaded machine's pauses do not time it out
      auto open = c.unconnected(forward_open_request(p));
      if (!open || open->status != 0) return;
      const uint32_t id = zq::bytes::get<uint32_t>(open->data, 0);
      for (int i = 0; i < kReads; ++i) {
        // Odd reads go unconnected, even ones on the connection with count i, so consecutive
        // connected reads never share a count; a failed connected read becomes a default Connected
        // whose answer has no name and so is not counted.
        auto a = (i % 2) ? c.unconnected(product_name_request())
                         : std::optional(c.connected(id, static_cast<uint16_t>(i), product_name_request())
                                             .value_or(Client::Connected{})
                                             .answer);
        if (a && a->status == 0 && a->data == name_bytes(rack_config().identity.product_name)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // All 200 reads must succeed while the half frame is pending.
  EXPECT_EQ(good, kClients * kReads);
  // The rest of the frame arrives only now and is answered, so the pending bytes were kept.
  ASSERT_TRUE(half.send_bytes(std::span<const uint8_t>(frame).subspan(10)));
  auto f = half.receive();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 0u);
}

TEST_F(EnipServerTest, HeldAndDroppedReplies) {
  zq::clock_set_manual();
  auto c = session();
  // A dropped reply: the next reply is the following request's.
  server_->device().drop_replies(1);
  const Context first{1}, second{2};
  auto rr = message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, product_name_request());
  // Both requests are sent before any read, with different contexts, so the reply that arrives can
  // be told apart.
  ASSERT_TRUE(c->send_bytes(encode_frame(enip::kSendRRData, c->session(), rr, first)));
  ASSERT_TRUE(c->send_bytes(encode_frame(enip::kSendRRData, c->session(), rr, second)));
  auto f = c->receive();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->context, second);

  // A held reply leaves once the platform clock reaches it.
  server_->device().delay_replies(5000, 1);
  ASSERT_TRUE(c->send_bytes(encode_frame(enip::kSendRRData, c->session(), rr, first)));
  std::optional<Frame> g;
  // Each pass steps the manual clock by 5000 ms and waits up to 100 ms, up to 100 passes, until
  // the server sends the held reply on seeing the clock past its due tick.
  for (int i = 0; i < 100 && !g; ++i) {
    zq::clock_advance(5000);
    g = c->receive(100);
  }
  ASSERT_TRUE(g);
  EXPECT_EQ(g->context, first);

  // The device marks the held reply with its due tick.
  EnipDevice device;
  const uint64_t client = device.open_client();
  auto reg = device.process(client, encode_frame(enip::kRegisterSession, 0, Bytes{1, 0, 0, 0}));
  ASSERT_EQ(reg.replies.size(), 1u);
  const uint32_t session = zq::bytes::get<uint32_t>(reg.replies[0].bytes, enip::kOffSession);
  // A due tick of 0 marks a reply to send at once.
  EXPECT_EQ(reg.replies[0].due_tick, 0u);
  device.delay_replies(3000, 1);
  auto held = device.process(client, encode_frame(enip::kSendRRData, session, rr));
  ASSERT_EQ(held.replies.size(), 1u);
  // The held reply is due 3000 ms after the current tick; the manual clock does not move between
  // the call and the check.
  EXPECT_EQ(held.replies[0].due_tick, zq::clock_tick_ms() + 3000);
  auto next = device.process(client, encode_frame(enip::kSendRRData, session, rr));
  // The hold covered one reply, so the following one is immediate again.
  EXPECT_EQ(next.replies.at(0).due_tick, 0u);
}

// A device answering with another sender context: the next `count` replies
// carry the chosen context, then replies echo the request's again.
TEST_F(EnipServerTest, RepliesWithAnotherSenderContext) {
  auto c = session();
  // The next two replies carry a zero context; every request sends context own.
  server_->device().answer_with_context(0, 2);
  auto rr = message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, product_name_request());
  const Context zero{}, own{5, 6, 7};
  // Expected contexts in order: zero twice, then own once the override runs out; each reply is
  // still a served answer.
  for (const Context& expected : {zero, zero, own}) {
    ASSERT_TRUE(c->send_bytes(encode_frame(enip::kSendRRData, c->session(), rr, own)));
    auto f = c->receive();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, 0u);
    EXPECT_EQ(f->context, expected);
    // Unpacks the SendRRData items and decodes the CIP answer inside to show the request was
    // served.
    auto items = reply_items(f->data);
    ASSERT_TRUE(items);
    auto answer = decode_cip(items->second);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 0);
  }
}

// One request answered with an encapsulation error, not served; the request
// after it finds the connection closed, unanswered. Other clients and new
// connections are served as before.
TEST_F(EnipServerTest, FailedRequestThenTheNextFindsTheConnectionClosed) {
  auto c = session();
  auto other = session();
  // As used here: the first request is served, the second answered with invalid command and no
  // data, and the next request on any connection finds that connection closed without a reply.
  server_->device().fail_then_close(2);
  const Context first{1}, second{2}, third{3};
  auto open = message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, forward_open_request(OpenParams{}));
  auto rr = message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, product_name_request());
  ASSERT_TRUE(c->send_bytes(encode_frame(enip::kSendRRData, c->session(), rr, first)));
  auto f = c->receive();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 0u);
  // The forward open fails at the encapsulation layer and opens nothing.
  ASSERT_TRUE(c->send_bytes(encode_frame(enip::kSendRRData, c->session(), open, second)));
  f = c->receive();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, enip::kStatusInvalidCommand);
  EXPECT_EQ(f->context, second);
  EXPECT_TRUE(f->data.empty());
  // The failed forward open created no connection.
  EXPECT_EQ(server_->device().connection_count(), 0u);
  // The next request, here another client's, is never answered: its
  // connection is closed.
  ASSERT_TRUE(other->send_bytes(encode_frame(enip::kSendRRData, other->session(), rr, third)));
  EXPECT_FALSE(other->receive());  // the peer closed without a reply
  EXPECT_TRUE(other->closed_by_peer());
  // The first client's connection stays; so does a new one.
  auto a = c->unconnected(product_name_request());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0);
  auto d = session();
  auto b = d->unconnected(product_name_request());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 0);
}

TEST_F(EnipServerTest, DroppedTcpConnectionsReleaseTheirConnections) {
  auto c = session();
  auto open = c->unconnected(forward_open_request(OpenParams{}));
  ASSERT_TRUE(open);
  ASSERT_EQ(open->status, 0);
  // Closes every server-side TCP connection; the client sees the close, and the CIP connection
  // opened on it is released with it.
  server_->close_clients();
  EXPECT_TRUE(c->closed_by_peer());
  EXPECT_TRUE(zqtest::eventually([&] { return server_->device().connection_count() == 0; }));
  EXPECT_TRUE(zqtest::eventually([&] { return server_->client_count() == 0; }));
  // New clients are served after the drop.
  auto d = session();
  auto a = d->unconnected(product_name_request());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0);
}

// ---------------------------------------------------------------------------
// Tags over TCP: the controller in slot 0, unconnected (through the backplane)
// and on connections of two sizes.

// Sends a message router request to slot 0 the way `via` says: 0 unconnected
// send, else on connection `via`.
struct SlotZero {
  Client* client;
  uint32_t via = 0;
  uint16_t sequence = 0;
  // via 0 routes the request by unconnected send to port 1, slot 0. Otherwise it goes on
  // connection via with a pre-incremented count, so the first connected request uses 1 and each
  // later one a new count, never taken as a repeat.
  std::optional<CipAnswer> ask(const Bytes& request) {
    if (via == 0) return client->unconnected(unconnected_send_request(request, 1, 0));
    auto m = client->connected(via, ++sequence, request);
    if (!m) return std::nullopt;
    return m->answer;
  }
};

TEST_F(EnipServerTest, ProfileArrayReadsBackInFragmentsAtTheControllerTime) {
  zq::clock_set_manual();
  auto c = session();
  OpenParams small;
  // Port 1, slot 0, then the router: the connections end at the controller holding Profile.
  small.path = {0x01, 0, 0x20, 2, 0x24, 1};
  small.multiplier = 7;  // 51.2 s without a message: the clock's steps below keep it open
  // A 500-byte connection; the large-form one below asks 4002 bytes under its own serial, so it is
  // not a duplicate.
  small.size = 500;
  OpenParams large = small;
  large.large = true;
  large.size = 4002;
  large.serial = 0x4321;
  uint32_t ids[2] = {};
  for (int k = 0; k < 2; ++k) {
    auto open = c->unconnected(forward_open_request(k == 0 ? small : large));
    ASSERT_TRUE(open);
    ASSERT_EQ(open->status, 0);
    ids[k] = zq::bytes::get<uint32_t>(open->data, 0);
  }
  struct Case {
    const char* what;
    uint32_t via;
    size_t limit;  // the longest reply the transport carries
  };
  // Each connection's limit is its size less two bytes, the sequence count that connected data
  // carries ahead of the reply; unconnected replies are capped at 500.
  const Case cases[] = {
      {"unconnected", 0, 500}, {"500-byte connection", ids[0], 498}, {"4002-byte connection", ids[1], 4000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Moves the controller time 4321 ms so each transport is checked at a new instant.
    zq::clock_advance(4321);  // another controller time for each transport
    SlotZero to{c.get(), k.via};
    // The whole array in one Read Tag does not fit.
    auto whole = to.ask(read_tag_request(tag_path("Profile"), 2000));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, cip::kReplyDataTooLarge);
    Bytes data;
    int fragments = 0;
    for (;;) {
      // Each request asks from a byte offset equal to the data gathered so far; status too-large
      // means more follows, 0 means this fragment ends the array.
      auto a = to.ask(read_fragment_request(tag_path("Profile"), 2000, static_cast<uint32_t>(data.size())));
      ASSERT_TRUE(a);
      ASSERT_TRUE(a->status == 0 || a->status == cip::kReplyDataTooLarge) << int(a->status);
      ASSERT_GE(a->data.size(), 2u);
      EXPECT_EQ(zq::bytes::get<uint16_t>(a->data, 0), cip::kTypeDint);
      // The data includes the 2-byte type; the 4 bytes added are the CIP reply header around it.
      EXPECT_LE(4 + a->data.size(), k.limit);
      data.insert(data.end(), a->data.begin() + 2, a->data.end());
      ++fragments;
      if (a->status == 0) break;
      // Stops a server that keeps answering too-large from looping forever once all 8000 bytes are
      // in.
      ASSERT_LT(data.size(), 8000u);
    }
    ASSERT_EQ(data.size(), 8000u);
    // Each fragment carries the largest whole number of DINTs in limit − 6 bytes, and the count is
    // 8000 over that, rounded up: for 500 and 498 that is 492 bytes and 17 fragments; for 4000 it
    // is 3992 bytes and 3 fragments.
    EXPECT_EQ(fragments, static_cast<int>((8000 + (k.limit - 6) / 4 * 4 - 1) / ((k.limit - 6) / 4 * 4)));
    // The manual clock did not move during the reads, so every fragment saw this one instant.
    const int64_t t = zq::clock_unix_ms();
    int wrong = 0;
    for (uint32_t i = 0; i < 2000; ++i) wrong += zq::bytes::get<int32_t>(data, 4 * i) != expected_element(i, t);
    EXPECT_EQ(wrong, 0);
    // The first and last elements differ, so the element check could not pass with the 30 ms
    // spread ignored on both sides.
    EXPECT_NE(expected_element(0, t), expected_element(1999, t));
  }
}

TEST_F(EnipServerTest, MultipleServicePacketOfTenReadsAnswersAllTen) {
  zq::clock_set_manual();
  auto c = session();
  std::vector<Bytes> reads;
  // Ten Read Tag requests, one per ValueN.
  for (int i = 0; i < 10; ++i) reads.push_back(read_tag_request(tag_path("Value" + std::to_string(i))));
  OpenParams p;
  p.path = {0x01, 0, 0x20, 2, 0x24, 1};
  p.multiplier = 7;
  auto open = c->unconnected(forward_open_request(p));
  ASSERT_TRUE(open);
  ASSERT_EQ(open->status, 0);
  // The same packet by unconnected send (via 0) and then on the connection, each 2500 ms later
  // than the last.
  for (uint32_t via : {0u, zq::bytes::get<uint32_t>(open->data, 0)}) {
    SCOPED_TRACE(via);
    zq::clock_advance(2500);
    SlotZero to{c.get(), via};
    auto a = to.ask(multiple_request(reads));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->service, cip::kMultipleServicePacket | 0x80);
    EXPECT_EQ(a->status, 0);
    auto replies = decode_multiple(a->data);
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 10u);
    const int64_t t = zq::clock_unix_ms();
    for (uint32_t i = 0; i < 10; ++i) {
      EXPECT_EQ((*replies)[i].status, 0) << i;
      // Each embedded reply's data is the 2-byte type then the DINT, hence offset 2.
      EXPECT_EQ(zq::bytes::get<int32_t>((*replies)[i].data, 2), expected_value(static_cast<int>(i), t)) << i;
    }
  }
}

TEST_F(EnipServerTest, TwoClientsAtOnceNeverCrossReplies) {
  constexpr int kRounds = 150;
  // One counter per client thread.
  std::atomic<int> good[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&, k] {
      Client c(server_->port());
      if (!c.register_session()) return;
      OpenParams p;
      p.path = {0x01, 0, 0x20, 2, 0x24, 1};
      p.serial = static_cast<uint16_t>(0x700 + k);
      auto open = c.unconnected(forward_open_request(p));
      if (!open || open->status != 0) return;
      // Client 0 works on its connection and client 1 by unconnected send, so both paths run at
      // once.
      SlotZero to{&c, (k == 0) ? zq::bytes::get<uint32_t>(open->data, 0) : 0};
      const std::string own = "Client" + std::to_string(k);
      for (int i = 0; i < kRounds; ++i) {
        // Each client writes its own numbers and reads them back, alone and in a packet.
        const int32_t v = (k + 1) * 1000000 + i;
        Bytes value(4);
        zq::bytes::store<int32_t>(value, 0, v);
        auto w = to.ask(write_tag_request(tag_path(own), cip::kTypeDint, {}, 1, value));
        auto r = to.ask(read_tag_request(tag_path(own)));
        auto m = to.ask(multiple_request({read_tag_request(tag_path(own)), read_tag_request(tag_path(own))}));
        // Any failed step leaves the round uncounted; both counts must reach 150.
        if (!w || !r || !m || w->status != 0 || r->status != 0) continue;
        auto replies = decode_multiple(m->data);
        // The read alone and the second read of the packet must both hold this round's value.
        if (zq::bytes::get<int32_t>(r->data, 2) == v && replies && replies->size() == 2 &&
            zq::bytes::get<int32_t>((*replies)[1].data, 2) == v)
          ++good[k];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good[0], kRounds);
  EXPECT_EQ(good[1], kRounds);
}

// Several clients at once, each on its own thread: sessions and connections
// opened and closed (in order, by unregistering, by dropping the TCP
// connection), reads that all see the signals' values at the controller's
// time, writes each client reads back, while one client that never reads its
// replies keeps its server thread blocked writing to it; then connections
// that time out while every client waits. The tables end empty.
TEST_F(EnipServerTest, ManyClientsAtOnceKeepTheTablesAndTheValuesRight) {
  zq::clock_set_manual();
  // The clock is not advanced until the time-out phase, so every read before it expects values at
  // this one time t.
  const int64_t t = zq::clock_unix_ms();
  std::mutex mutex;
  std::vector<std::string> failures;
  std::set<uint32_t> sessions;
  // Threads record failures under the mutex; they are reported together on the test thread at the
  // end.
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    failures.push_back(what);
  };

  // A client that sends requests with long replies (a 4000-byte connection,
  // one sequence count: the device answers its last reply again) and reads none.
  Client stuck(server_->port());
  ASSERT_NE(stuck.register_session(), 0u);
  OpenParams large;
  large.path = {0x01, 0, 0x20, 2, 0x24, 1};
  large.large = true;
  large.size = 4002;
  large.multiplier = 7;
  large.serial = 0x7777;
  auto opened_large = stuck.unconnected(forward_open_request(large));
  ASSERT_TRUE(opened_large && opened_large->status == 0);
  // A 4096-byte receive buffer fills after a few replies of up to 4000 bytes, so the server's
  // writes to this client soon block.
  const int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Connected data is a little-endian sequence count of 1 followed by the first Read Tag
  // Fragmented of Profile, addressed by the large connection's O→T id.
  Bytes address(4), long_read{1, 0};
  zq::bytes::store<uint32_t>(address, 0, zq::bytes::get<uint32_t>(opened_large->data, 0));
  const auto fragment = read_fragment_request(tag_path("Profile"), 2000, 0);
  long_read.insert(long_read.end(), fragment.begin(), fragment.end());
  const auto flood =
      encode_frame(enip::kSendUnitData, stuck.session(),
                   message_items(enip::kItemConnectedAddress, address, enip::kItemConnectedData, long_read));
  std::atomic<pid_t> flooder_tid{0};
  std::thread flooder([&] {
    flooder_tid = zqtest::thread_id();
    // Sends the same frame until a send fails; the shutdown near the end is what makes it fail.
    while (stuck.send_bytes(flood)) {
    }
  });
  // Its requests stop going out once the server no longer reads them.
  EXPECT_TRUE(zqtest::eventually(
      [&] { return flooder_tid != 0 && zqtest::asleep_in(flooder_tid) == zqtest::Asleep::other; }, 60000));

  std::vector<Bytes> value_reads;
  for (int i = 0; i < 10; ++i) value_reads.push_back(read_tag_request(tag_path("Value" + std::to_string(i))));
  // Six threads of twelve rounds, each round a new TCP connection and session: 72 sessions, every
  // handle checked as new through the shared set.
  constexpr int kClients = 6, kRounds = 12;
  std::vector<std::thread> threads;
  for (int k = 0; k < kClients; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string where = "client " + std::to_string(k) + " round " + std::to_string(round) + ": ";
        Client c(server_->port());
        const uint32_t session = c.register_session();
        {
          std::lock_guard lock(mutex);
          // A zero handle or one already seen records a failure and ends the thread.
          if (session == 0 || !sessions.insert(session).second) {
            failures.push_back(where + "no session of its own");
            return;
          }
        }
        OpenParams p;
        p.path = {0x01, 0, 0x20, 2, 0x24, 1};
        p.multiplier = 7;
        // k·256 + round gives each of the 72 forward opens its own serial, so none is a duplicate
        // of a connection not yet closed.
        p.serial = static_cast<uint16_t>(k * 256 + round);
        auto open = c.unconnected(forward_open_request(p));
        if (!open || open->status != 0) {
          fail(where + "forward open");
          return;
        }
        SlotZero connected{&c, zq::bytes::get<uint32_t>(open->data, 0)}, unconnected{&c, 0};
        for (SlotZero* to : {&connected, &unconnected}) {
          // All ten values in one packet, on the connection and then unconnected, each checked
          // against t.
          auto m = to->ask(multiple_request(value_reads));
          auto replies = m ? decode_multiple(m->data) : std::nullopt;
          if (!replies || replies->size() != 10) {
            fail(where + "multiple service packet");
            continue;
          }
          for (size_t i = 0; i < 10; ++i) {
            const auto& r = (*replies)[i];
            if (r.status != 0 || zq::bytes::get<int32_t>(r.data, 2) != expected_value(static_cast<int>(i), t))
              fail(where + "Value" + std::to_string(i) + (to == &connected ? " connected" : " unconnected"));
          }
        }
        // Its own element, written, then read back with the other clients'
        // elements, which hold a value one of them wrote whole (or the signal
        // before their first write); an element nobody writes keeps its signal.
        const int32_t v = (k + 1) * 100000 + round;
        Bytes value(4);
        zq::bytes::store<int32_t>(value, 0, v);
        auto w = connected.ask(
            write_tag_request(tag_path("Profile", 1000 + static_cast<uint32_t>(k)), cip::kTypeDint, {}, 1, value));
        // One unconnected Read Tag of six elements from Profile[1000] returns every client's
        // element: 2 type bytes plus 24 data bytes.
        auto r = unconnected.ask(read_tag_request(tag_path("Profile", 1000), kClients));
        if (!w || w->status != 0 || !r || r->status != 0 || r->data.size() != 2 + 4 * kClients) {
          fail(where + "own element");
        } else {
          for (int j = 0; j < kClients; ++j) {
            const int32_t got = zq::bytes::get<int32_t>(r->data, 2 + 4 * static_cast<size_t>(j));
            // A foreign element passes if it holds a value client j could have written in some
            // round, from (j+1)·100000 to (j+1)·100000 + 11, or else its untouched signal value;
            // for client 0 that range is 100000 to 100011.
            const bool written = got >= (j + 1) * 100000 && got < (j + 1) * 100000 + kRounds;
            if (j == k ? got != v : !written && got != expected_element(1000 + static_cast<uint32_t>(j), t))
              fail(where + "element of client " + std::to_string(j) + ": " + std::to_string(got));
          }
        }
        // Elements 10 to 15 are never written, so each must keep its signal value at t.
        const uint32_t other = 10 + static_cast<uint32_t>(k);
        auto e = connected.ask(read_tag_request(tag_path("Profile", other)));
        if (!e || e->status != 0 || zq::bytes::get<int32_t>(e->data, 2) != expected_element(other, t))
          fail(where + "unwritten element");
        // Three ways to leave: close the connection and unregister, unregister
        // with the connection open, drop the TCP connection.
        if (round % 3 == 0) {
          auto close = c.unconnected(forward_close_request(p));
          if (!close || close->status != 0) fail(where + "forward close");
        }
        if (round % 3 != 2) {
          // The server answers unregister by closing the TCP connection, which closed_by_peer
          // confirms.
          if (!c.send_bytes(encode_frame(enip::kUnRegisterSession, session, {})) || !c.closed_by_peer())
            fail(where + "unregister");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The blocked client goes with a dropped connection: its server thread
  // leaves the write. (The flooder, its own writes blocked too, learns it
  // late from TCP: its socket is shut here.)
  server_->close_clients();
  // Waits until the server holds no client, the blocked one included.
  EXPECT_TRUE(zqtest::eventually([&] { return server_->client_count() == 0; }));
  ::shutdown(stuck.fd(), SHUT_RDWR);
  flooder.join();
  EXPECT_EQ(server_->device().connection_count(), 0u);
  EXPECT_EQ(server_->device().session_count(), 0u);
  // 6 × 12 = 72 distinct handles.
  EXPECT_EQ(sessions.size(), size_t{kClients * kRounds});

  // Connections of 400 and 800 ms time out while every client waits.
  std::atomic<int> opened{0};
  std::atomic<bool> advanced{false};
  threads.clear();
  for (int k = 0; k < kClients; ++k) {
    threads.emplace_back([&, k] {
      const std::string where = "time-out client " + std::to_string(k) + ": ";
      Client c(server_->port());
      OpenParams p;
      p.path = {0x01, 0, 0x20, 2, 0x24, 1};
      // Multiplier 0 or 1 in turn gives the 400 ms and the 800 ms connections.
      p.multiplier = static_cast<uint8_t>(k % 2);
      p.serial = static_cast<uint16_t>(0x5000 + k);
      auto open = c.register_session() ? c.unconnected(forward_open_request(p)) : std::nullopt;
      // Counted on failure too, so the main thread's wait ends either way.
      ++opened;
      if (!open || open->status != 0) {
        fail(where + "forward open");
        return;
      }
      // Each client waits for the main thread's clock step before checking.
      if (!zqtest::eventually([&] { return advanced.load(); })) return;
      uint32_t status = 0;
      if (c.connected(zq::bytes::get<uint32_t>(open->data, 0), 1, product_name_request(), &status) ||
          status != enip::kStatusIncorrectData)
        fail(where + "the connection outlived its time-out");
      auto a = c.unconnected(product_name_request());
      if (!a || a->status != 0) fail(where + "the session went with the connection");
    });
  }
  // All six connections must exist before the clock moves.
  EXPECT_TRUE(zqtest::eventually([&] { return opened == kClients; }));
  EXPECT_EQ(server_->device().connection_count(), size_t{kClients});
  // One 800 ms step reaches both limits at once.
  zq::clock_advance(800);
  advanced = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(server_->device().connection_count(), 0u);
  EXPECT_TRUE(zqtest::eventually([&] { return server_->client_count() == 0; }));
  EXPECT_EQ(server_->device().session_count(), 0u);
  // Reports every failure the threads collected.
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// ---------------------------------------------------------------------------
// Malformed frames, on the device without sockets (each buffer is exactly the
// bytes given, so the sanitizers catch any read past them) and over TCP.

class EnipFrames : public ::testing::Test {
 protected:
  // Each test registers one session on a socketless device and keeps the handle from the reply
  // header.
  void SetUp() override {
    client_ = device_.open_client();
    auto r = device_.process(client_, encode_frame(enip::kRegisterSession, 0, Bytes{1, 0, 0, 0}));
    session_ = zq::bytes::get<uint32_t>(r.replies.at(0).bytes, enip::kOffSession);
  }
  // Status of the one reply to `frame`, or -1 without one.
  int64_t status_of(const Bytes& frame) {
    auto r = device_.process(client_, frame);
    if (r.replies.size() != 1) return -1;
    // The status field of the reply's encapsulation header.
    return zq::bytes::get<uint32_t>(r.replies[0].bytes, enip::kOffStatus);
  }
  // The CIP answer to a SendRRData frame.
  std::optional<CipAnswer> cip_of(const Bytes& request) {
    // Wraps request as an unconnected SendRRData message on the fixture's session and decodes the
    // CIP answer; nullopt if any layer fails to decode.
    auto r = device_.process(
        client_, encode_frame(enip::kSendRRData, session_,
                              message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, request)));
    if (r.replies.size() != 1) return std::nullopt;
    auto f = decode_frame(r.replies[0].bytes);
    if (!f) return std::nullopt;
    auto items = reply_items(f->data);
    return items ? decode_cip(items->second) : std::nullopt;
  }

  EnipDevice device_;
  uint64_t client_ = 0;
  uint32_t session_ = 0;
};

TEST_F(EnipFrames, ItemsThatDoNotFitAnswerIncorrectData) {
  // Offsets patched below in these items: item count at 6 after the 6-byte prefix, first item type
  // at 8 and its length at 10, second item's length at 14.
  auto good = message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, product_name_request());
  auto patched = [&](size_t off, uint16_t v) {
    Bytes b = good;
    zq::bytes::store<uint16_t>(b, off, v);
    return b;
  };
  struct Case {
    const char* what;
    Bytes data;
  };
  // Each case goes under both SendRRData and SendUnitData; both must refuse with incorrect data,
  // reading nothing past the buffer.
  const Case cases[] = {
      {"no data", {}},
      {"prefix only", Bytes(good.begin(), good.begin() + 6)},
      {"item count 9", patched(6, 9)},
      {"item count 3", patched(6, 3)},
      {"data item longer than the frame", patched(14, 0xFFFF)},
      {"address item longer than the frame", patched(10, 200)},
      {"data item cut", Bytes(good.begin(), good.end() - 1)},
      {"wrong item types", patched(8, enip::kItemConnectedAddress)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(status_of(encode_frame(enip::kSendRRData, session_, k.data)), enip::kStatusIncorrectData);
    EXPECT_EQ(status_of(encode_frame(enip::kSendUnitData, session_, k.data)), enip::kStatusIncorrectData);
  }
  // A RegisterSession body of two bytes instead of four is an invalid length.
  EXPECT_EQ(status_of(encode_frame(enip::kRegisterSession, 0, Bytes{1, 0})), enip::kStatusInvalidLength);
  // The client still works.
  auto a = cip_of(product_name_request());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0);
}

TEST_F(EnipFrames, MessagesCutShortAnswerNotEnoughData) {
  // Removes drop bytes from the end of a copy; drop must not exceed its size.
  auto cut = [](Bytes b, size_t drop) {
    b.resize(b.size() - drop);
    return b;
  };
  const Bytes open = forward_open_request(OpenParams{});
  const Bytes close = forward_close_request(OpenParams{});
  const Bytes send = unconnected_send_request(product_name_request(), 1, 0);
  struct Case {
    const char* what;
    Bytes request;
    uint8_t status;
  };
  // An empty request or a bare service byte is a path error; requests that parse but end early
  // answer not enough data; segments whose lengths run past the request are path errors.
  const Case cases[] = {
      {"empty request", {}, cip::kPathSegmentError},
      {"service only", {cip::kGetAttributeAll}, cip::kPathSegmentError},
      {"forward open without its path", cut(open, 4), cip::kNotEnoughData},
      {"forward open without its parameters", cut(open, 20), cip::kNotEnoughData},
      {"forward close cut", cut(close, 6), cip::kNotEnoughData},
      {"unconnected send without its route", cut(send, 2), cip::kNotEnoughData},
      {"unconnected send message cut", cut(send, 8), cip::kNotEnoughData},
      {"symbol past the path", cip_request(cip::kGetAttributeAll, Bytes{0x91, 9, 'a', 'b'}), cip::kPathSegmentError},
      {"16-bit class cut", cip_request(cip::kGetAttributeAll, Bytes{0x21, 0}), cip::kPathSegmentError},
      {"port with a long link cut", cip_request(cip::kGetAttributeAll, Bytes{0x11, 8, 1, 2}), cip::kPathSegmentError},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto a = cip_of(k.request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, k.status);
  }
  // Routing loops are bounded: unconnected sends nested deeper than the device routes.
  Bytes nested = product_name_request();
  // Wraps the request in eight unconnected sends to port 1, slot 1; the nesting is deeper than the
  // device routes, and the answer is connection failure.
  for (int i = 0; i < 8; ++i) nested = unconnected_send_request(nested, 1, 1);
  auto a = cip_of(nested);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, cip::kConnectionFailure);
}

TEST_F(EnipFrames, EveryPrefixOfAFrameWaitsForTheRest) {
  auto frame =
      encode_frame(enip::kSendRRData, session_,
                   message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, product_name_request()));
  // Every strict prefix, from empty to one byte short, must consume nothing, send nothing and keep
  // the connection open.
  for (size_t n = 0; n < frame.size(); ++n) {
    Bytes part(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = device_.process(client_, part);
    EXPECT_EQ(r.consumed, 0u) << n;
    EXPECT_TRUE(r.replies.empty()) << n;
    EXPECT_FALSE(r.close);
  }
  // Two frames and a half: two answered, the half left.
  Bytes stream = frame;
  stream.insert(stream.end(), frame.begin(), frame.end());
  // 30 bytes is past the 24-byte encapsulation header, so the third frame's header is whole and
  // only its data is missing.
  stream.insert(stream.end(), frame.begin(), frame.begin() + 30);
  auto r = device_.process(client_, stream);
  EXPECT_EQ(r.replies.size(), 2u);
  // consumed covers just the two whole frames; the caller keeps the trailing 30 bytes for the next
  // call.
  EXPECT_EQ(r.consumed, 2 * frame.size());
}

TEST_F(EnipFrames, ParserEntryTakesAnyBytes) {
  // The fuzzing entry: no session, arbitrary bytes, never a read past them.
  const Bytes inputs[] = {
      {},
      {0x65, 0},
      encode_frame(enip::kListIdentity, 0, {}),
      encode_frame(enip::kSendRRData, 0, Bytes{1, 2, 3}),
      encode_frame(enip::kSendRRData, 0, {}, {}, 0, 0xFFFF),
  };
  // Each input goes to process_all on its own, without the fixture's client; the last input's
  // header claims 0xFFFF data bytes it does not have.
  for (const auto& in : inputs) (void)device_.process_all(in.data(), in.size());
  // A ListIdentity input comes back as one encoded reply frame.
  auto out = device_.process_all(inputs[2].data(), inputs[2].size());
  auto f = decode_frame(out);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->command, enip::kListIdentity);
  // The session count stays at the fixture's one.
  EXPECT_EQ(device_.session_count(), 1u) << "the entry's clients are closed";
}

TEST_F(EnipServerTest, OversizedLengthClosesOnlyThatConnection) {
  auto good = session();
  Client bad(server_->port());
  // A header claiming 0xFFF0 data bytes is answered with invalid length and its connection closed;
  // the good session on its own connection is unaffected.
  ASSERT_TRUE(bad.send_bytes(encode_frame(enip::kListIdentity, 0, {}, {}, 0, 0xFFF0)));
  auto f = bad.receive();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, enip::kStatusInvalidLength);
  EXPECT_TRUE(bad.closed_by_peer());
  auto a = good->unconnected(product_name_request());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0);
}

// ---------------------------------------------------------------------------
// An independent decoder: a session's traffic, written as a capture, decodes in
// tshark with no malformed frame and the expected service codes.

void put_be16(Bytes& b, uint16_t v) { b.insert(b.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
// Big-endian, the byte order of the IP and TCP headers.
void put_be32(Bytes& b, uint32_t v) {
  put_be16(b, static_cast<uint16_t>(v >> 16));
  put_be16(b, static_cast<uint16_t>(v));
}

// Records each direction's TCP payloads as Ethernet/IPv4/TCP frames in a
// classic capture file.
class Capture {
 public:
  // Appends one pcap record holding payload as an Ethernet, IPv4 and TCP packet in the given
  // direction.
  void add(bool to_server, const Bytes& payload) {
    // Each direction keeps its own sequence number, advanced by its payload size, and acknowledges
    // the other's current one, so tshark can reassemble each stream.
    uint32_t& seq = to_server ? seq_c_ : seq_s_;
    const uint32_t ack = to_server ? seq_s_ : seq_c_;
    Bytes pkt(12, 0);  // MAC addresses
    pkt[5] = to_server ? 1 : 2;
    pkt[11] = to_server ? 2 : 1;
    put_be16(pkt, 0x0800);
    // Total IPv4 length: 20-byte IP header, 20-byte TCP header, then the payload.
    const size_t ip_len = 20 + 20 + payload.size();
    pkt.insert(pkt.end(), {0x45, 0});
    put_be16(pkt, static_cast<uint16_t>(ip_len));
    put_be32(pkt, 0x40000000);  // id 0, don't fragment
    // TTL 64, protocol 6 (TCP), and a zero header checksum.
    pkt.insert(pkt.end(), {64, 6, 0, 0});
    put_be32(pkt, 0x7F000001);
    put_be32(pkt, 0x7F000001);
    // Client port 50000 and the EtherNet/IP port on the server side, so tshark applies its
    // EtherNet/IP dissector.
    put_be16(pkt, to_server ? 50000 : enip::kDefaultPort);
    put_be16(pkt, to_server ? enip::kDefaultPort : 50000);
    put_be32(pkt, seq);
    put_be32(pkt, ack);
    // A data offset of five words (no options) with the PSH and ACK flags; then the window, a zero
    // checksum and a zero urgent pointer.
    pkt.insert(pkt.end(), {0x50, 0x18});
    put_be16(pkt, 0xFFFF);
    put_be32(pkt, 0);
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    seq += static_cast<uint32_t>(payload.size());
    zq::bytes::Writer w(&file_);
    // Record header: seconds, zero microseconds, captured and original length; time_ steps one
    // second per packet.
    w.write<uint32_t>(++time_);
    w.write<uint32_t>(0);
    w.write<uint32_t>(static_cast<uint32_t>(pkt.size()));
    w.write<uint32_t>(static_cast<uint32_t>(pkt.size()));
    w.write_bytes(pkt.data(), pkt.size());
  }
  bool write(const std::string& path) const {
    Bytes head;
    zq::bytes::Writer w(&head);
    // The classic pcap header: magic, version 2.4, zone and accuracy 0, snap length 65535, link
    // type 1; readers tell the byte order from the magic.
    w.write<uint32_t>(0xA1B2C3D4);
    w.write<uint16_t>(2);
    w.write<uint16_t>(4);
    w.write<uint32_t>(0);
    w.write<uint32_t>(0);
    w.write<uint32_t>(65535);
    w.write<uint32_t>(1);  // Ethernet
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    f.write(reinterpret_cast<const char*>(file_.data()), static_cast<std::streamsize>(file_.size()));
    // Reports whether both writes succeeded.
    return f.good();
  }

 private:
  Bytes file_;
  uint32_t seq_c_ = 1000, seq_s_ = 5000, time_ = 1700000000;
};

std::string run(const std::string& command) {
  std::string out;
  // Runs the command through the shell and returns all of its standard output; an empty string if
  // it cannot be started.
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(EnipServerTest, CaptureDecodesInTshark) {
  // Skips rather than fails when tshark is absent.
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  Capture cap;
  Client d(server_->port());
  // Records the request, sends it, and records the reply re-encoded from its decoded fields; a
  // missing reply records nothing.
  auto record = [&](const Bytes& frame) {
    cap.add(true, frame);
    EXPECT_TRUE(d.send_bytes(frame));
    auto f = d.receive();
    if (f) cap.add(false, encode_frame(f->command, f->session, f->data, f->context, f->status));
    return f;
  };
  record(encode_frame(enip::kListIdentity, 0, {}));
  // The session handle used by every later frame comes from this reply.
  auto reg = record(encode_frame(enip::kRegisterSession, 0, Bytes{1, 0, 0, 0}, Context{9, 8, 7}));
  ASSERT_TRUE(reg);
  const uint32_t handle = reg->session;
  auto rr = [&](const Bytes& cip) {
    return encode_frame(enip::kSendRRData, handle,
                        message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, cip));
  };
  record(rr(cip_request(cip::kGetAttributeAll, path_of(1, 1))));
  record(rr(unconnected_send_request(product_name_request(), 1, 3)));
  OpenParams p;
  auto opened = record(rr(forward_open_request(p)));
  ASSERT_TRUE(opened);
  auto items = reply_items(opened->data);
  ASSERT_TRUE(items);
  // items->second is the CIP reply with its header; the O→T id follows the 4 header bytes.
  const uint32_t o_t = zq::bytes::get<uint32_t>(items->second, 4);
  // Connected data: a little-endian sequence count of 1, then the request.
  Bytes address(4), data{1, 0};
  zq::bytes::store<uint32_t>(address, 0, o_t);
  auto req = product_name_request();
  data.insert(data.end(), req.begin(), req.end());
  record(encode_frame(enip::kSendUnitData, handle,
                      message_items(enip::kItemConnectedAddress, address, enip::kItemConnectedData, data)));
  record(rr(forward_close_request(p)));
  // A second forward open in the large form asking 5000 bytes, recorded whatever its answer.
  p.size = 5000;
  p.large = true;
  record(rr(forward_open_request(p)));
  // Tag services routed to the controller in slot 0.
  std::vector<Bytes> reads;
  for (int i = 0; i < 10; ++i) reads.push_back(read_tag_request(tag_path("Value" + std::to_string(i))));
  // Tag services go by unconnected send to slot 0: a packet of ten reads, a five-element read from
  // Profile[300], fragmented reads and writes.
  record(rr(unconnected_send_request(multiple_request(reads), 1, 0)));
  record(rr(unconnected_send_request(read_tag_request(tag_path("Profile", 300), 5), 1, 0)));
  record(rr(unconnected_send_request(read_fragment_request(tag_path("Profile"), 2000, 0), 1, 0)));
  record(rr(unconnected_send_request(read_fragment_request(tag_path("Profile"), 2000, 488), 1, 0)));
  record(rr(
      unconnected_send_request(write_tag_request(tag_path("Value1"), cip::kTypeDint, {}, 1, Bytes{1, 2, 3, 4}), 1, 0)));
  record(rr(unconnected_send_request(
      write_tag_request(tag_path("Profile"), cip::kTypeDint, {}, 2000, Bytes(400, 7), 400), 1, 0)));

  // The trend object of slot 0: create, period, a driver, start, read.
  const Bytes trend_class = path_of(cip::kClassTrend, 0), trend = path_of(cip::kClassTrend, 1);
  // The trend requests are recorded for tshark; here only their service codes are checked, in the
  // list at the end.
  record(rr(unconnected_send_request(cip_request(cip::kCreate, trend_class, Bytes{1, 0, 3, 0, 0, 0x10, 0, 0}), 1, 0)));
  record(rr(
      unconnected_send_request(cip_request(cip::kSetAttributeList, trend, Bytes{1, 0, 2, 0, 0x10, 0x27, 0, 0}), 1, 0)));
  Bytes driver{1, 0, 1, 1};
  const Bytes value1 = tag_path("Value1");
  driver.push_back(static_cast<uint8_t>(value1.size() / 2));
  driver.insert(driver.end(), value1.begin(), value1.end());
  driver.insert(driver.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  record(rr(unconnected_send_request(cip_request(cip::kAddTrendDriver, trend, driver), 1, 0)));
  record(rr(unconnected_send_request(cip_request(cip::kStartTrend, trend), 1, 0)));
  record(rr(unconnected_send_request(cip_request(cip::kReadTrend, trend), 1, 0)));
  record(rr(unconnected_send_request(cip_request(cip::kGetAttributeList, trend, Bytes{2, 0, 1, 0, 2, 0}), 1, 0)));
  // Execute PCCC on the data tables of slot 3: typed reads, a three-field
  // read and directory reads.
  auto pccc_request = [](uint8_t fnc, const Bytes& body) {
    // An Execute PCCC request to instance 1 of the PCCC class: a fixed leading block, the function
    // code, then the body.
    Bytes command{7, 1, 0, 1, 0, 0, 0, 0x0F, 0, 0x34, 0x12, fnc};
    command.insert(command.end(), body.begin(), body.end());
    return cip_request(cip::kExecutePccc, path_of(cip::kClassPccc, 1), command);
  };
  // Builds a typed-read body around the ASCII address text, with count placed before and after it.
  auto typed_read = [](const std::string& text, uint8_t count) {
    Bytes b{0, 0, count, 0, 0, '$'};
    b.insert(b.end(), text.begin(), text.end());
    b.insert(b.end(), {0, count, 0});
    return b;
  };
  record(rr(unconnected_send_request(pccc_request(0x68, typed_read("N7:0", 6)), 1, 3)));
  record(rr(unconnected_send_request(pccc_request(0x68, typed_read("T4:1.ACC", 1)), 1, 3)));
  record(rr(unconnected_send_request(pccc_request(0xA2, Bytes{6, 4, 0x86, 1, 0}), 1, 3)));
  record(rr(unconnected_send_request(pccc_request(0x29, Bytes{1, 0}), 1, 3)));
  record(rr(unconnected_send_request(pccc_request(0x29, Bytes{3, 0, 7}), 1, 3)));

  const std::string path = zqtest::temp_dir() + "/enip.pcap";
  ASSERT_TRUE(cap.write(path));
  // The full decode must contain no Malformed frame and must show the EtherNet/IP dissector.
  const std::string all = run("tshark -r " + path + " -V 2>&1");
  EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
  EXPECT_NE(all.find("EtherNet/IP"), std::string::npos) << all;
  // One line per frame of CIP service codes; each listed code must occur somewhere in them.
  const std::string services = run("tshark -r " + path + " -T fields -e cip.sc 2>&1");
  for (const char* sc : {"0x01", "0x52", "0x54", "0x4e", "0x5b", "0x0e", "0x0a", "0x4c", "0x4d", "0x53", "0x08", "0x06",
                         "0x04", "0x03", "0x4b"})
    EXPECT_NE(services.find(sc), std::string::npos) << sc << "\n" << services;
}

// Requests as field clients send them that neither npm client sends: Write
// Tag of a BOOL and a SINT whose data is padded to an even length (and one
// with two pad bytes, refused), and PCCC typed reads and writes in the binary
// logical address form of the PLC-5 family's clients (mask byte, data table,
// file, element, sub-element), all to a one-piece controller with no route.
// Each row is the message router request exactly as it travels; the answers
// are checked, then their capture decodes in tshark with no malformed frame,
// and tshark reads the statuses the plant meant.
TEST(EnipFieldClients, PaddedWritesAndBinaryAddressesDecodeInTshark) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  zq::clock_set_manual();
  // A single controller in slot 0 that is also the front module, with default identity, two tags
  // and the default data tables.
  EnipDeviceConfig config;
  config.identity = IdentityInfo{};
  config.slots = {{0, config.identity}};
  config.front_slot = 0;
  zq::sim::TagTable tags;
  // Flag as BOOL and Small as SINT, both fed by an unspread ramp.
  for (auto [name, type] : {std::pair{"Flag", zq::sim::TagType::boolean}, std::pair{"Small", zq::sim::TagType::sint}}) {
    zq::sim::TagDef d;
    d.name = name;
    d.type = type;
    d.source = ramp(0);
    tags.tags.push_back(d);
  }
  config.tags = {{0, tags}};
  config.tables = {{0, zq::sim::default_data_table()}};
  EnipServer server(config);
  ASSERT_TRUE(server.start(0));

  struct Row {
    const char* what;
    Bytes request;
    uint8_t status;   // CIP general status
    int sts = -1;     // PCCC STS, for Execute PCCC
    int ext = -1;     // PCCC extended status
    Bytes data = {};  // reply data, when checked
  };
  // Each request is given as raw bytes; rows with sts of 0 or more are Execute PCCC, and for them
  // an ext of 0 or more also checks the extended status.
  const Row rows[] = {
      {"BOOL write with a pad byte",
       {0x4D, 0x03, 0x91, 0x04, 'F', 'l', 'a', 'g', 0xC1, 0x00, 0x01, 0x00, 0x01, 0x00},
       0},
      {"SINT write with a pad byte",
       {0x4D, 0x04, 0x91, 0x05, 'S', 'm', 'a', 'l', 'l', 0x00, 0xC2, 0x00, 0x01, 0x00, 0xFB, 0x00},
       0},
      {"SINT write with two pad bytes",
       {0x4D, 0x04, 0x91, 0x05, 'S', 'm', 'a', 'l', 'l', 0x00, 0xC2, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00},
       cip::kTooMuchData},
      {"SINT read back",
       {0x4C, 0x04, 0x91, 0x05, 'S', 'm', 'a', 'l', 'l', 0x00, 0x01, 0x00},
       0,
       -1,
       -1,
       {0xC2, 0x00, 0xFB}},
      {"BOOL read back", {0x4C, 0x03, 0x91, 0x04, 'F', 'l', 'a', 'g', 0x01, 0x00}, 0, -1, -1, {0xC1, 0x00, 0x01}},
      {"typed write N7:1 binary",
       {0x4B, 0x02, 0x20, 0x67, 0x24, 0x01, 0x07, 0x4D, 0x00, 0x78, 0x56, 0x34, 0x12, 0x0F, 0x00,
        0x01, 0x00, 0x67, 0x00, 0x00, 0x01, 0x00, 0x07, 0x00, 0x07, 0x01, 0x42, 0x34, 0x12},
       0,
       0x00,
       -1},
      {"typed read N7:0-1 binary",
       {0x4B, 0x02, 0x20, 0x67, 0x24, 0x01, 0x07, 0x4D, 0x00, 0x78, 0x56, 0x34, 0x12, 0x0F,
        0x00, 0x02, 0x00, 0x68, 0x00, 0x00, 0x02, 0x00, 0x07, 0x00, 0x07, 0x00, 0x02, 0x00},
       0,
       0x00,
       -1},
      {"typed read T4:1.ACC binary",
       {0x4B, 0x02, 0x20, 0x67, 0x24, 0x01, 0x07, 0x4D, 0x00, 0x78, 0x56, 0x34, 0x12, 0x0F, 0x00,
        0x03, 0x00, 0x68, 0x00, 0x00, 0x01, 0x00, 0x0F, 0x00, 0x04, 0x01, 0x02, 0x01, 0x00},
       0,
       0x00,
       -1},
      {"typed read of file 20 binary",
       {0x4B, 0x02, 0x20, 0x67, 0x24, 0x01, 0x07, 0x4D, 0x00, 0x78, 0x56, 0x34, 0x12, 0x0F,
        0x00, 0x04, 0x00, 0x68, 0x00, 0x00, 0x01, 0x00, 0x07, 0x00, 0x14, 0x00, 0x01, 0x00},
       0,
       0xF0,
       0x06},
      {"typed read of two levels binary",
       {0x4B, 0x02, 0x20, 0x67, 0x24, 0x01, 0x07, 0x4D, 0x00, 0x78, 0x56, 0x34, 0x12, 0x0F,
        0x00, 0x05, 0x00, 0x68, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x07, 0x01, 0x00},
       0,
       0xF0,
       0x02},
  };
  Capture cap;
  Client d(server.port());
  ASSERT_NE(d.register_session(), 0u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Bytes frame =
        encode_frame(enip::kSendRRData, d.session(),
                     message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, row.request));
    cap.add(true, frame);
    ASSERT_TRUE(d.send_bytes(frame));
    auto f = d.receive();
    ASSERT_TRUE(f);
    cap.add(false, encode_frame(f->command, f->session, f->data, f->context, f->status));
    auto items = reply_items(f->data);
    ASSERT_TRUE(items);
    auto a = decode_cip(items->second);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->service, row.request[0] | 0x80);
    EXPECT_EQ(a->status, row.status);
    if (!row.data.empty()) {
      EXPECT_EQ(a->data, row.data);
    }
    if (row.sts < 0) continue;
    ASSERT_GE(a->data.size(), 11u);
    // For Execute PCCC the reply's first 7 bytes echo request bytes 6 to 12, and byte 8 holds STS.
    EXPECT_EQ(Bytes(a->data.begin(), a->data.begin() + 7), Bytes(row.request.begin() + 6, row.request.begin() + 13));
    EXPECT_EQ(a->data[8], row.sts);
    if (row.ext < 0) continue;
    // With an extended status the reply is exactly 12 bytes, that status in the last one.
    ASSERT_EQ(a->data.size(), 12u);
    EXPECT_EQ(a->data[11], row.ext);
  }
  const int64_t now = zq::clock_unix_ms();
  // The typed write to N7:1 is checked in the device's PCCC table directly, at the manual clock's
  // time.
  EXPECT_EQ(server.device().pccc(0)->read("N7:1", 1, now), (Bytes{0x34, 0x12}));

  const std::string path = zqtest::temp_dir() + "/fieldclients.pcap";
  ASSERT_TRUE(cap.write(path));
  const std::string all = run("tshark -r " + path + " -V 2>&1");
  EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
  const std::string fields = run("tshark -r " + path +
                                 " -T fields -e cip.genstat -e cip.pccc.fnc.code_0f -e cip.pccc.gs.status "
                                 "-e cip.pccc.es.status 2>&1");
  // tshark's reading, request and reply of each row: the general status,
  // and for Execute PCCC the function, STS and extended status.
  std::istringstream lines(fields);
  std::vector<std::string> got;
  // Lines with the "Running as" notice are not frame lines and are skipped.
  for (std::string line; std::getline(lines, line);)
    if (line.find("Running as") == std::string::npos) got.push_back(line);
  // Two hex digits of the low byte, in the form tshark prints.
  auto hex = [](int v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%02x", static_cast<unsigned>(v) & 0xFFu);
    return std::string(b);
  };
  // Two lines per row: the request's, then its reply's.
  ASSERT_EQ(got.size(), 2 * std::size(rows)) << fields;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const bool pccc = row.sts >= 0;
    // A request line has no general status; for PCCC it has the function code, byte 17 of the
    // request, and an STS of 0x00.
    EXPECT_EQ(got[2 * i], "\t" + (pccc ? hex(row.request[17]) + "\t0x00" : "\t") + "\t");
    // A reply line has the general status, no function code, and for PCCC the STS and any extended
    // status.
    EXPECT_EQ(got[2 * i + 1],
              hex(row.status) + "\t\t" + (pccc ? hex(row.sts) : "") + "\t" + (row.ext >= 0 ? hex(row.ext) : ""));
  }
  // Stopped and the clock restored by hand, since this test has no fixture TearDown.
  server.stop();
  zq::clock_use_real();
}

}  // namespace
