// Path splicing through the stand-in communication server to the simulated
// network of simulator/plant_network.conf: a path that leaves the controller
// by another port, reflection merged at the controller, loopbacks that cut
// both hops (the module then lies on the workstation's path), nodes behind
// address translation or named by a host name (never cut), the answers that
// need no query, and the path to a bus.
#include "comm/packetserver/pathsplice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/packetserver/packetserver.h"
#include "simulator/enip_server.h"
#include "simulator/plant_config.h"
#include "standins/kbl32/kbl32_control.h"
#include "tests/comm/messaging/device_fixture.h"
#include "tests/comm/messaging/messaging_testlib.h"

namespace {

namespace kbl = zq::kbl;
using Bytes = std::vector<uint8_t>;

struct Hop {
  uint16_t port;
  std::string link;  // one character below '0': a one-byte link (a slot)
};

// Encodes each hop as a port segment. A one-character link gives two bytes: the port, then the
// link byte. Any other link gives 0x10 | port, the link's length, the characters, and a zero pad
// to an even size. For example {2, "plc"} gives 12 03 70 6C 63 00, and {1, '\0'} gives 01 00.
Bytes hop_bytes(const std::vector<Hop>& hops) {
  Bytes b;
  for (const auto& h : hops) {
    if (h.link.size() == 1) {
      b.push_back(static_cast<uint8_t>(h.port));
      b.push_back(static_cast<uint8_t>(h.link[0]));
      continue;
    }
    b.push_back(static_cast<uint8_t>(0x10 | h.port));
    b.push_back(static_cast<uint8_t>(h.link.size()));
    b.insert(b.end(), h.link.begin(), h.link.end());
    if (b.size() % 2) b.push_back(0);
  }
  return b;
}

// Writes lower-case two-digit hex separated by single spaces, with no trailing space. An empty
// vector gives an empty string.
std::string text_of(const Bytes& b) {
  std::string t;
  // Room for two digits and the terminator snprintf writes.
  char pair[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(pair, sizeof pair, "%02x", b[i]);
    t += (i ? " " : "") + std::string(pair);
  }
  return t;
}

// The alias "plc" names the device (the front module); hops follow.
std::string ws2ac(const std::vector<Hop>& hops) {
  // With no hops this is just the device hop, "12 03 70 6c 63 00", which the cases use for a
  // splice that cut every hop.
  Bytes b = hop_bytes({{2, "plc"}});
  const Bytes rest = hop_bytes(hops);
  b.insert(b.end(), rest.begin(), rest.end());
  return text_of(b);
}

// A binary path: u16 byte count, the segments.
Bytes binary(const std::vector<Hop>& hops) {
  const Bytes segments = hop_bytes(hops);
  // The count goes low byte first and does not include itself. {kBridge, kIo} is 2 + 14 = 16
  // bytes, so it starts 10 00.
  Bytes b = {static_cast<uint8_t>(segments.size()), static_cast<uint8_t>(segments.size() >> 8)};
  b.insert(b.end(), segments.begin(), segments.end());
  return b;
}

const Hop kPlc{2, "10.0.0.2"};
const Hop kFront{2, "10.0.0.1"};
const Hop kNat{2, "10.0.0.3"};
const Hop kNamed{2, "cellgate"};
const Hop kBridge{1, std::string(1, '\x01')};
const Hop kSlot0{1, std::string(1, '\0')};
const Hop kIo{2, "192.168.1.7"};

class PathSplice : public msgtest::DeviceTest<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(use_plant());
    started_ = std::make_unique<msgtest::Started>();
  }

  // size_ carries the room in. As the tests check, it comes back as the length of the result, or
  // of the room needed, plus the terminator. The eighth argument asks for time-outs, as the
  // time-out test shows by passing its returnTimeoutError there. An empty module path is passed as
  // null. out is written only on S_OK.
  HRESULT splice(const std::string& w, const Bytes& m, std::string* out, int* io, uint32_t room = 512) {
    // The buffer is filled with a non-zero byte, so the text read back ends only where the splice
    // wrote a terminator inside it.
    std::vector<char> text(room + 1, '\x7F');
    size_ = room;
    const HRESULT hr = QxSplicePath("ENET", kbl::kDefaultDriver, w.c_str(), m.empty() ? nullptr : m.data(), text.data(),
                                    &size_, io, 1, 0);
    if (hr == S_OK) *out = text.data();
    return hr;
  }

  // Tests clear the captured text before a call, so that has() and count() see only that call's
  // lines.
  msgtest::LogCapture log_;
  uint32_t size_ = 0;
};

TEST_F(PathSplice, AsksTheNodesAndCutsRoundTrips) {
  struct Case {
    const char* what;
    std::vector<Hop> w;
    std::vector<Hop> m;
    std::string expected;
    int io;
    const char* trace;
  };
  const Case cases[] = {
      {"the module leaves the controller by another port: W then M",
       {kPlc},
       {kBridge, kIo},
       ws2ac({kPlc, kBridge, kIo}),
       0,
       "Reflection does not exists at the Controller"},
      {"back out of the port it came in by, to a node the front reaches: merged at the controller",
       {kPlc},
       {kNat},
       ws2ac({kNat}),
       0,
       "Loopback does not exist: identities do not match"},
      {"back to the node before the controller: both hops go, the module lies on W",
       {kPlc},
       {kFront},
       ws2ac({}),
       1,
       "Loopback exists: message status was ACEXT_ADDRESS_TO_SELF_INVALID"},
      {"a loopback, then the front module sends on by its backplane",
       {kPlc},
       {kFront, kSlot0},
       ws2ac({kSlot0}),
       0,
       "Path-splicing checking for Reflection at an intermediate node"},
      {"a bridge's module back on the rack of the node before: cut at the bridge",
       {kPlc, kBridge},
       {kSlot0},
       ws2ac({kPlc}),
       1,
       "Incoming port type is 1"},
      {"a node behind address translation is kept", {kNat}, {kPlc}, ws2ac({kNat, kPlc}), 0, "NAT case exists"},
      {"a node named by a host name is kept", {kNamed}, {kPlc}, ws2ac({kNamed, kPlc}), 0, "hostname specified in path"},
  };
  // Each case runs against the same fixture, so the log is cleared here and io is preset to -1. A
  // call that never sets io then fails the check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.text().clear();
    std::string out;
    int io = -1;
    ASSERT_EQ(splice(ws2ac(c.w), binary(c.m), &out, &io), S_OK) << log_.text();
    EXPECT_EQ(out, c.expected);
    // The size given back counts the terminator.
    EXPECT_EQ(size_, c.expected.size() + 1);
    EXPECT_EQ(io, c.io);
    EXPECT_TRUE(log_.has(c.trace)) << log_.text();
    EXPECT_TRUE(log_.has("QxSplicePath() complete. Status = Success"));
  }
}

// A node that does not answer while the loopback is checked: a time-out is
// returned only when the caller asks for it; otherwise a silent first node
// toward the module counts as a loopback and a silent node before the
// controller as none.
TEST_F(PathSplice, TimeOutsWhileCheckingForLoopback) {
  // FreeLibrary only lowers the module's reference count. The pointers stay valid only while
  // another reference keeps kbl32 loaded.
  auto control = [](const char* name) {
    HMODULE m = LoadLibraryA("kbl32");
    void* fn = reinterpret_cast<void*>(GetProcAddress(m, name));
    FreeLibrary(m);
    return fn;
  };
  auto reset = reinterpret_cast<PFN_kblctl_reset>(control("kblctl_reset"));
  auto calls = reinterpret_cast<PFN_kblctl_call_count>(control("kblctl_call_count"));
  auto inject = reinterpret_cast<PFN_kblctl_inject_io_status>(control("kblctl_inject_io_status"));
  ASSERT_TRUE(reset && calls && inject);
  const std::string w = ws2ac({kPlc});
  const Bytes m = binary({kNat});
  // The messages of a whole splice; the last two read the identities of the
  // first node toward the module and of the node before the controller.
  reset();
  std::string out;
  int io = -1;
  // This first, undisturbed splice numbers the messages of a whole splice. The cases below silence
  // the last and the next to last of them.
  ASSERT_EQ(splice(w, m, &out, &io), S_OK);
  const uint32_t messages = calls("KBL_ASA_MSG_CB");
  // At least two are needed, since the cases use messages - 1 as well as messages.
  ASSERT_GE(messages, 2u);
  // Injected as the I/O status of the silent message.
  constexpr int32_t kTimeOut = 18;
  struct Case {
    const char* what;
    uint32_t silent;  // the message that times out
    int returnTimeoutError;
    HRESULT result;
    std::string expected;
    int io;
    const char* trace;
  };
  // In the first case the time-out is returned and nothing is written. In the second it is read as
  // a loopback, so both hops go and io is 1. In the third the splice gives the merged result of
  // the reflection case of the first test.
  const Case cases[] = {
      {"the first node toward the module, time-outs asked for", messages - 1, 1, kPsTimedOut, "", 0,
       "Timeout encountered while checking for Loopback"},
      {"the first node toward the module, time-outs not asked for", messages - 1, 0, S_OK, ws2ac({}), 1,
       "indicate loopback because caller doesn't want timeout returned"},
      {"the node before the controller, time-outs not asked for", messages, 0, S_OK, ws2ac({kNat}), 0,
       "Path-splicing reading identity of intermediate node toward controller."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters and injections start over, so the silent message's number counts from this
    // splice's first message.
    reset();
    inject(c.silent, kTimeOut);
    log_.text().clear();
    char text[256] = {};
    uint32_t size = sizeof text;
    io = -1;
    EXPECT_EQ(QxSplicePath("ENET", kbl::kDefaultDriver, w.c_str(), m.data(), text, &size, &io, c.returnTimeoutError),
              c.result)
        << log_.text();
    if (c.result == S_OK) {
      EXPECT_EQ(std::string(text), c.expected);
      EXPECT_EQ(io, c.io);
    } else {
      EXPECT_TRUE(log_.has("QxSplicePath() complete. Status = TimeOut"));
    }
    EXPECT_TRUE(log_.has(c.trace)) << log_.text();
  }
  // The last injection is cleared so it cannot reach later tests.
  reset();
}

// Answers that need no device, and the room checks.
TEST_F(PathSplice, AnswersWithoutQueriesAndChecksTheRoom) {
  const std::string w = ws2ac({kPlc});
  // A binary path whose count is zero, with no segments.
  const Bytes none = {0, 0};
  std::string out;
  int io = -1;
  EXPECT_EQ(splice(w, none, &out, &io), S_OK);
  EXPECT_EQ(out, w) << "a module path of no bytes: the controller itself";
  EXPECT_EQ(io, 0);
  // The WS2AC text is a single group.
  EXPECT_EQ(splice("01 ", binary({kBridge, kIo}), &out, &io), S_OK);
  EXPECT_EQ(out, text_of(hop_bytes({kBridge, kIo}))) << "a serial direct connection: the module path alone";
  EXPECT_TRUE(log_.has("WS2AC is serial direct connect"));

  // Room for the text but not its terminator is refused, and the size needed comes back.
  EXPECT_EQ(splice(w, none, &out, &io, uint32_t(w.size())), zc::kPathBufferTooSmall);
  EXPECT_EQ(size_, w.size() + 1);
  const std::string plain = ws2ac({kPlc, kBridge, kIo});
  log_.text().clear();
  // Ten bytes cannot hold even the plain W-then-M text. The refusal reports that text's size, and
  // no reflection check is logged.
  EXPECT_EQ(splice(w, binary({kBridge, kIo}), &out, &io, 10), zc::kPathBufferTooSmall);
  EXPECT_EQ(size_, plain.size() + 1) << "the plain concatenation must fit before any query";
  EXPECT_FALSE(log_.has("Path-splicing checking for Reflection"));

  char text[64];
  // A size of zero is refused as an argument error.
  uint32_t size = 0;
  EXPECT_EQ(QxSplicePath("ENET", kbl::kDefaultDriver, w.c_str(), none.data(), text, &size), E_INVALIDARG);
  // The size is restored so that each following call fails for its own null argument only.
  size = sizeof text;
  EXPECT_EQ(QxSplicePath(nullptr, kbl::kDefaultDriver, w.c_str(), none.data(), text, &size), E_INVALIDARG);
  EXPECT_EQ(QxSplicePath("ENET", nullptr, w.c_str(), none.data(), text, &size), E_INVALIDARG);
  EXPECT_EQ(QxSplicePath("ENET", kbl::kDefaultDriver, w.c_str(), none.data(), nullptr, &size), E_INVALIDARG);
  // A path text whose last group has one digit.
  const Bytes m = binary({kBridge});
  // The path texts are otherwise valid, so the refusal comes from the text's last group.
  EXPECT_EQ(QxSplicePath("ENET", kbl::kDefaultDriver, (w + " 0").c_str(), m.data(), text, &size), zc::kPathTextInvalid);

  QxASAAcPacketServer* server = nullptr;
  EXPECT_EQ(QxInitCommForSplicePath("ENET", kbl::kDefaultDriver, w.c_str(), nullptr), E_INVALIDARG);
  EXPECT_EQ(QxInitCommForSplicePath(nullptr, kbl::kDefaultDriver, w.c_str(), &server), E_INVALIDARG);
  // A failed init leaves the caller's pointer null.
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(QxReflectionExists(nullptr, nullptr, nullptr, 1), E_INVALIDARG);
}

TEST_F(PathSplice, PathToABus) {
  struct Case {
    const char* what;
    std::vector<Hop> m;  // none: no module path
    uint16_t bus;
    std::string expected;
    int reflected;
    // Checked only when reflected is 1. In the other cases it is left empty.
    Hop removed;
  };
  // The bus is appended as hop_bytes({{bus, ""}}) would encode it: 0x10 | bus, then a zero length.
  // Bus 2 gives 12 00 and bus 1 gives 11 00.
  const Case cases[] = {
      {"the bus behind a module that leaves by another port",
       {kBridge},
       2,
       ws2ac({kPlc, kBridge}) + " 12 00",
       0,
       {0, ""}},
      {"the controller's own bus, entered by the path's last hop: that hop ends on the bus",
       {},
       2,
       ws2ac({}) + " 12 00",
       1,
       kPlc},
      {"the controller's other bus", {}, 1, ws2ac({kPlc}) + " 11 00", 0, {0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string w = ws2ac({kPlc});
    // No module path is passed as null, like splice() does.
    const Bytes m = c.m.empty() ? Bytes{} : binary(c.m);
    char text[256] = {};
    uint32_t size = sizeof text;
    // reflected starts at -1, so a call that never writes it fails the check.
    int reflected = -1;
    QxPathSegment removed{};
    ASSERT_EQ(QxSplicePathToBus("ENET", kbl::kDefaultDriver, w.c_str(), m.empty() ? nullptr : m.data(), c.bus, text,
                                &size, &reflected, &removed),
              S_OK)
        << log_.text();
    EXPECT_EQ(std::string(text), c.expected);
    EXPECT_EQ(reflected, c.reflected);
    if (c.reflected) {
      // The field is copied out because EXPECT_EQ binds its arguments by reference.
      const uint16_t port = removed.port;  // a packed field
      EXPECT_EQ(port, c.removed.port);
      // The link is compared as linkLength bytes; it is not a terminated string.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(removed.link), removed.linkLength), c.removed.link);
    }
  }
  // The caller must say where the reflection goes, and give room.
  const std::string w = ws2ac({kPlc});
  char text[256];
  uint32_t size = sizeof text;
  QxPathSegment removed{};
  // Without a place for the reflection flag the call is refused.
  EXPECT_EQ(QxSplicePathToBus("ENET", kbl::kDefaultDriver, w.c_str(), nullptr, 2, text, &size, nullptr, &removed),
            E_INVALIDARG);
  int reflected = 0;
  // Four bytes are too few. The size given back is W's length plus one.
  size = 4;
  EXPECT_EQ(QxSplicePathToBus("ENET", kbl::kDefaultDriver, w.c_str(), nullptr, 2, text, &size, &reflected, &removed),
            zc::kPathBufferTooSmall);
  EXPECT_EQ(size, w.size() + 1);
}

}  // namespace
