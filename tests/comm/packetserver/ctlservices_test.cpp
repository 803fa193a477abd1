// The controller service set of the controller packet server against a
// simulated controller: file manager services with their counted texts and
// file records, the directory listing merged over several replies, command
// and state requests as the controller receives them, and restarts with the
// power-up wait on the test clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/packetserver.h"
#include "formats/bytes.h"
#include "platform/sync/clock.h"
#include "simulator/cip_controller.h"
#include "simulator/enip_server.h"
#include "tests/comm/messaging/messaging_testlib.h"
#include "tests/testlib/packetserver_handles.h"
#include "tests/testlib/zqtest.h"

namespace {

namespace kbl = zq::kbl;
// Route "plc" to the front module, and on to the controller in slot 0.
constexpr const char* kModuleRoute = "12 03 70 6C 63 00";
// The module route with two more bytes on its end. Tests that pass kModuleRoute to started() stop
// at the module, and there a power cycle returns S_FALSE and the controller is not restarted.
constexpr const char* kControllerRoute = "12 03 70 6C 63 00 01 00";
// The result the server gives when a text, a request or a reply does not fit the room it has. A
// 512-character name, a 507-entry program list, an 85-character log text and a five-byte shared
// block address reply all give it.
constexpr HRESULT kTooSmall = static_cast<HRESULT>(0x80042000);

using zqtest::ServerPtr;
using HandlePtr = MsgHandlePtr;

using zqtest::sync_handle;

// Records the requests of one class and answers them with success.
class Recorder : public zq::sim::CipObject {
 public:
  // Records each request under the lock, so the test thread can read seen_ while the device
  // serves. The reply comes from answer, or is an empty success when answer is unset. answer is
  // called while the lock is held, so it must not call take().
  zq::sim::CipReply serve(const zq::sim::CipRequest& request, const zq::sim::CipContext&) override {
    std::lock_guard lock(mutex_);
    Seen s;
    s.service = request.service;
    for (const auto& seg : request.path) {
      // Only logical segments are kept, so path reads class, instance, class, instance, with the
      // route segments left out. For example {0xB0, 9, 0x74, 1} for the axis group semaphore.
      if (seg.kind == zq::sim::PathSegment::Kind::logical) s.path.push_back(seg.value);
    }
    s.data.assign(request.data.begin(), request.data.end());
    seen_.push_back(s);
    // The index passed to answer is the request's position since the last take(), because take()
    // empties seen_. Tests call take() before a case so that index 0 is that case's first request.
    return answer ? answer(seen_.size() - 1, request) : zq::sim::CipReply{};
  }
  // The reply to the index-th request (success with no data when not set).
  std::function<zq::sim::CipReply(size_t, const zq::sim::CipRequest&)> answer;
  // One recorded request: its service, the logical values of its path, and its request data as
  // sent.
  struct Seen {
    uint8_t service = 0;
    std::vector<uint32_t> path;  // class, instance, ...
    std::vector<uint8_t> data;
  };
  // Hands back every request since the last call and clears the list, which also resets the index
  // that answer sees.
  std::vector<Seen> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Each test gets its own simulated EtherNet/IP device, its controller services and a registry
// alias that points the "plc" route at the device. The alias is written only after the device has
// started, because its port is known only then.
class ControllerServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the clock back to real first, since a test may leave it manual or auto-advancing.
    zq::clock_use_real();
    device_ = std::make_unique<zq::sim::EnipServer>(zq::sim::EnipDeviceConfig{});
    // Port 0 is passed in, and the port actually served is read back from device_->port() when the
    // alias is written below.
    ASSERT_TRUE(device_->start(0));
    auto config = zq::sim::default_controller_services();
    // One service set is installed per controller slot. The test expects exactly one, and files()
    // and services_[0] rely on that.
    services_ = zq::sim::install_controller_services(device_->device(), zq::sim::EnipDeviceConfig{}.slots, config);
    ASSERT_EQ(services_.size(), 1u);
    HKEY k = nullptr;
    const std::string key = std::string(kbl::kConfigKey) + "\\Aliases";
    // RegCreateKeyExA returns 0 on success, and only then is the alias value written.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    const std::string endpoint = "127.0.0.1:" + std::to_string(device_->port());
    // The length passed includes the terminating NUL, as a REG_SZ value expects.
    RegSetValueExA(k, "plc", 0, REG_SZ, reinterpret_cast<const BYTE*>(endpoint.c_str()), DWORD(endpoint.size() + 1));
    RegCloseKey(k);
    ASSERT_TRUE(standin_.loaded());
    started_ = std::make_unique<msgtest::Started>();
  }
  // The server is destroyed before anything else, so its outstanding requests can end. The check
  // then waits until no request context is left, which catches requests that outlive their server.
  void TearDown() override {
    server_.reset();
    zq::clock_use_real();
    // Polls until the library's count of live request contexts drops to zero, and fails if it
    // never does.
    EXPECT_TRUE(zqtest::eventually([] { return zc::request_context_count() == 0; }));
  }
  // connection: the size of the connection opened after the start, or null for none.
  QxASAAcPacketServer* started(const char* route = kControllerRoute, const char* connection = "4000") {
    QxASAAcPacketServer* s = nullptr;
    EXPECT_EQ(QxCreateASAAcPacketServer(&s), S_OK);
    server_.reset(s);
    EXPECT_EQ(s->SetCommParams("ENET", route, kbl::kDefaultDriver), S_OK);
    // The protocol is set on the server's CLA before StartCommunicating.
    as_SetProtocol(s->GetCLA(), "ASA");
    EXPECT_EQ(s->StartCommunicating(nullptr), S_OK);
    if (connection) {
      EXPECT_EQ(s->SetConnectionSize(connection), S_OK);
      HandlePtr h = sync_handle();
      // A fresh handle is used for the Forward Open, so it never shares a handle with the test's
      // own requests.
      EXPECT_EQ(s->ForwardOpen(h.get()), S_OK);
    }
    return s;
  }
  // The first controller's simulated file manager. Tests seed files through it and check the
  // effects of server calls against it directly.
  zq::sim::FileManager& files() { return *services_[0]->files(); }
  // The controller's services again, from another configuration.
  void use_services(const zq::sim::ControllerServicesConfig& config) {
    services_ = zq::sim::install_controller_services(device_->device(), zq::sim::EnipDeviceConfig{}.slots, config);
  }
  // Puts a Recorder in slot 0 for this class, in place of the object that served it. Requests to
  // the class then no longer reach the simulated services. The Recorder only sees requests sent
  // after this call.
  std::shared_ptr<Recorder> record(uint16_t classId) {
    auto r = std::make_shared<Recorder>();
    device_->device().slot(0)->add(classId, r);
    return r;
  }

  // Captures the library's log text, which the verbose region read test counts dumps in.
  msgtest::LogCapture log_;
  msgtest::StandIn standin_;
  // Declared before server_, so members are destroyed in reverse order and the server always goes
  // before the device it talks to.
  std::unique_ptr<zq::sim::EnipServer> device_;
  std::vector<std::unique_ptr<zq::sim::ControllerServices>> services_;
  std::unique_ptr<msgtest::Started> started_;
  ServerPtr server_;
};

// Widens each byte by value, so it gives the right text only for plain ASCII, such as the
// temporary paths used here.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A request path of one or two levels.
QxASAInternalObjectID* object_path_of(uint16_t class1, uint32_t instance1, uint16_t class2 = 0,
                                      uint32_t instance2 = 0) {
  // The caller owns the returned path, so tests wrap it in a unique_ptr.
  QxASAInternalObjectID* p = nullptr;
  EXPECT_EQ(QxCreateIOI(&p), S_OK);
  EXPECT_EQ(p->SetClass(class1), S_OK);
  EXPECT_EQ(p->SetInstance(instance1), S_OK);
  // A second class and instance level is added only when class2 is nonzero.
  if (class2) {
    EXPECT_EQ(p->SetClass(class2), S_OK);
    EXPECT_EQ(p->SetInstance(instance2), S_OK);
  }
  return p;
}
// True when no send buffer was ever attached to the handle. The tests use it to show that a call
// was refused before any request was built or sent.
bool sent_nothing(QxMsgHandle* h) { return h->record()->SendBuf == nullptr; }

// The name has 10 characters. A capacity of 11 is refused and 12 is accepted, and in both cases
// the capacity comes back as 11. A find handle is returned even on refusal, so FindClose is still
// needed.
TEST_F(ControllerServicesTest, FindNamesFitTheCallersBufferOrAreRefused) {
  ASSERT_TRUE(files().put_file("\\DIR\\ABCDEFGHIJ", std::vector<uint8_t>(77, 1)));
  QxASAAcPacketServer* s = started();
  HandlePtr h = sync_handle();
  const std::u16string pattern = u"\\DIR\\ABC*";
  struct Case {
    uint16_t capacity;
    HRESULT result;
  };
  // Each case is copied by value, which costs nothing for two small fields.
  for (const Case c : {Case{11, kTooSmall}, Case{12, S_OK}}) {
    SCOPED_TRACE(c.capacity);
    uint32_t find = 0;
    uint16_t capacity = c.capacity;
    char16_t name[32] = {};
    QxFileInfo info;
    ASSERT_EQ(s->FileManagerFindFirstFile(h.get(), 1, pattern.c_str(), &find, &capacity, name, &info), c.result)
        << std::string(name, name + capacity) << capacity;
    EXPECT_EQ(capacity, 11) << "the capacity word is the name's length + 1 in both cases";
    EXPECT_NE(find, 0u);
    if (c.result == S_OK) {
      EXPECT_EQ(std::u16string(name), u"ABCDEFGHIJ");
      EXPECT_EQ(info.fileSize, 77u);
      EXPECT_EQ(info.attributes & kFileAttributeDirectory, 0u);
    } else {
      EXPECT_EQ(name[0], 0) << "nothing copied into a buffer that is too small";
    }
    capacity = 32;
    // The pattern matched only one file, which FindFirst already returned, so FindNext fails with
    // a CIP error and general status 0xFF.
    EXPECT_EQ(s->FileManagerFindNextFile(h.get(), 1, find, &capacity, name, &info), kPsCipError);
    EXPECT_EQ(h->GetGeneralStatus(), 0xFF);
    // The find is closed whether or not the name fit, so no find handle stays open in the
    // simulated file manager.
    EXPECT_EQ(s->FileManagerFindClose(h.get(), 1, find), S_OK);
  }
}

// Each case makes one call, gives the expected result and says whether a send buffer was attached.
// Length limits are refused before sending: 511 characters are sent, 512 are not; 506 program
// entries are sent, 507 are not. Bad arguments, such as a tab in a name or a zero instance or
// handle, never reach the wire either.
TEST_F(ControllerServicesTest, RequestsThatDoNotFitTheirAreaAreNotSent) {
  QxASAAcPacketServer* s = started();
  const std::u16string n511(511, u'a'), n512(512, u'a');
  const std::vector<uint16_t> list(507, 7);
  QxFileInfo info;
  void* file = nullptr;
  int64_t size = 0;
  struct Case {
    const char* what;
    std::function<HRESULT(QxMsgHandle*)> call;
    HRESULT result;
    bool sent;
  };
  const Case cases[] = {
      {"details, 511 characters", [&](QxMsgHandle* h) { return s->FileManagerGetFileDetails(h, n511.c_str(), &info); },
       kPsCipError, true},
      {"details, 512 characters", [&](QxMsgHandle* h) { return s->FileManagerGetFileDetails(h, n512.c_str(), &info); },
       kTooSmall, false},
      {"create, name and values over the area",
       [&](QxMsgHandle* h) {
         // The same 511-character name that fits the details request no longer fits once the
         // create request's values are added to it.
         return s->FileManagerCreateFile(h, n511.c_str(), 0x80000000, 1, 3, 128, 0, &file, &size);
       },
       kTooSmall, false},
      {"create, a tab in the name",
       [&](QxMsgHandle* h) { return s->FileManagerCreateFile(h, u"a\tb", 0x80000000, 1, 3, 128, 0, &file, &size); },
       E_INVALIDARG, false},
      {"save program, 506 entries",
       [&](QxMsgHandle* h) { return s->SaveUserProgram(h, 1, 0, nullptr, 506, list.data()); }, S_OK, true},
      {"save program, 507 entries",
       [&](QxMsgHandle* h) { return s->SaveUserProgram(h, 1, 0, nullptr, 507, list.data()); }, kTooSmall, false},
      {"find next, no find handle",
       [&](QxMsgHandle* h) { return s->FileManagerFindNextFile(h, 1, 0, nullptr, nullptr, nullptr); }, E_INVALIDARG,
       false},
      {"directory, no identifier", [&](QxMsgHandle* h) { return s->FileManagerDirectory(h, 1, 0, 0, 1); }, E_INVALIDARG,
       false},
      {"instance 0", [&](QxMsgHandle* h) { return s->FileManagerRemoveFile(h, 0, u"x"); }, E_INVALIDARG, false},
      {"locked state, 126 bytes", [&](QxMsgHandle* h) { return s->EnterLockedState(h, nullptr, 126); }, E_INVALIDARG,
       false},
      {"snapshot, 254 bytes",
       [&](QxMsgHandle* h) { return s->SaveSnapshot(h, reinterpret_cast<const uint8_t*>(list.data()), 254); },
       E_INVALIDARG, false},
      {"clock description, 79 bytes",
       [&](QxMsgHandle* h) {
         // A 79-byte clock description is refused outright, while the two-byte one in the command
         // test is sent.
         return s->RequestClockDescription(h, reinterpret_cast<const uint8_t*>(list.data()), 79, 0);
       },
       E_INVALIDARG, false},
  };
  // A new handle for each case, so sent_nothing reflects only that case's call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandlePtr h = sync_handle();
    EXPECT_EQ(c.call(h.get()), c.result);
    // A sent request leaves a send buffer on the handle, and a refused one leaves none.
    EXPECT_EQ(!sent_nothing(h.get()), c.sent);
  }
}

// The mount id is kept across calls. The relative "LOGS" resolves to "\LOGS", and the relative
// "NEW" is created under that directory, so the current directory carries over to later calls on
// instance 1.
TEST_F(ControllerServicesTest, MountChangeDirectoryAndUnmount) {
  ASSERT_TRUE(files().make_directory("\\LOGS\\OLD"));
  QxASAAcPacketServer* s = started();
  HandlePtr h = sync_handle();
  uint32_t mount = 0;
  ASSERT_EQ(s->FileManagerMount(h.get(), 1, &mount), S_OK);
  ASSERT_NE(mount, 0u);
  char16_t path[64] = {};
  uint16_t capacity = 64;
  ASSERT_EQ(s->FileManagerChangeDirectory(h.get(), 1, mount, u"LOGS", &capacity, path), S_OK);
  EXPECT_EQ(std::u16string(path), u"\\LOGS");
  // "\LOGS" is five characters, and the capacity comes back as the length plus one, the same rule
  // as for find names.
  EXPECT_EQ(capacity, 6);
  // A buffer without its capacity is refused.
  EXPECT_EQ(s->FileManagerChangeDirectory(h.get(), 1, mount, u".", nullptr, path), E_INVALIDARG);
  // A relative name is created in the current directory set just above, so it lands at
  // "\LOGS\NEW".
  EXPECT_EQ(s->FileManagerCreateDirectory(h.get(), 1, u"NEW", 0), S_OK);
  EXPECT_TRUE(files().exists("\\LOGS\\NEW"));
  // The relative source "NEW" is found in the current directory, and the absolute target moves it
  // to the root.
  EXPECT_EQ(s->FileManagerMoveRenameFile(h.get(), 1, u"NEW", u"\\RENAMED"), S_OK);
  EXPECT_TRUE(files().exists("\\RENAMED"));
  EXPECT_EQ(s->FileManagerUnMount(h.get(), 1, mount), S_OK);
}

// The listing of a card that does not fit one reply.
TEST_F(ControllerServicesTest, DirectoryListingContinuesOnStatusSix) {
  // 120 long names give a listing far larger than one unconnected reply can carry.
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(files().put_file("\\DATA\\LONG_FILE_NAME_NUMBER_" + std::to_string(i) + ".DAT", {1, 2, 3}));
  }
  // No connection is opened, so the replies are short and the listing spans many of them.
  QxASAAcPacketServer* s = started(kControllerRoute, nullptr);
  // The listing bytes: after the status block and the u16 of the first reply.
  auto listing = [](QxMsgHandle* h) {
    std::vector<uint8_t> data(1 << 16);
    uint32_t size = static_cast<uint32_t>(data.size());
    EXPECT_EQ(h->GetReplyRaw(data.data(), &size), S_OK);
    // The status block is four bytes plus two for each extended status word, counted at byte 3,
    // and the first reply's u16 follows it. With no extended words, the text starts at byte 6.
    const size_t at = 4u + 2u * data[3] + 2u;
    // A reply shorter than that offset gives an empty listing, not a read past its end.
    return size >= at ? std::string(data.begin() + at, data.begin() + size) : std::string();
  };
  HandlePtr all = sync_handle();
  // The last argument bounds the number of requests. 100 is enough for the whole listing, which
  // ends with general status 0.
  ASSERT_EQ(s->FileManagerDirectory(all.get(), 1, 1, 0, 100), S_OK);
  EXPECT_EQ(all->GetGeneralStatus(), 0);
  const std::string text = listing(all.get());
  // rfind with position 0 matches only at the start, so this checks that the text begins with the
  // opening tag.
  EXPECT_EQ(text.rfind("<Directory>\n", 0), 0u);
  EXPECT_NE(text.find("LONG_FILE_NAME_NUMBER_119.DAT 3\n"), std::string::npos);
  // "</Directory>\n" is 13 characters, so the last 13 characters must be the closing tag.
  EXPECT_EQ(text.substr(text.size() - 13), "</Directory>\n");

  // Two requests that both answer "more": the caller sees that more remain
  // and the listing holds both pieces, in order.
  HandlePtr part = sync_handle();
  ASSERT_EQ(s->FileManagerDirectory(part.get(), 1, 1, 0, 2), S_OK);
  // Status 6 is kept on the caller's handle, which is how the caller learns that the listing did
  // not end.
  EXPECT_EQ(part->GetGeneralStatus(), 6);
  const std::string head = listing(part.get());
  ASSERT_LT(head.size(), text.size());
  EXPECT_EQ(head, text.substr(0, head.size()));

  // From a position on.
  HandlePtr rest = sync_handle();
  // The position is a byte offset into the listing text. Starting at head.size() resumes where the
  // two-request listing stopped, so the two pieces joined give the full text.
  ASSERT_EQ(s->FileManagerDirectory(rest.get(), 1, 1, static_cast<uint32_t>(head.size()), 100), S_OK);
  EXPECT_EQ(head + listing(rest.get()), text);
}

TEST_F(ControllerServicesTest, CreateSeekAndCloseAFile) {
  ASSERT_TRUE(files().put_file("\\A.BIN", std::vector<uint8_t>(300, 9)));
  QxASAAcPacketServer* s = started();
  HandlePtr h = sync_handle();
  void* file = nullptr;
  int64_t size = -1;
  // Opening an existing file reports its size, here the 300 bytes put in above.
  ASSERT_EQ(s->FileManagerCreateFile(h.get(), u"\\A.BIN", 0x80000000, 1, 3, 128, 0, &file, &size), S_OK);
  EXPECT_NE(file, nullptr);
  EXPECT_EQ(size, 300);
  int64_t at = 0;
  // Seeking 100 from origin 0 reports the new position of 100.
  EXPECT_EQ(s->FileManagerSeekFile(h.get(), file, 100, 0, &at), S_OK);
  EXPECT_EQ(at, 100);
  EXPECT_EQ(s->FileManagerCloseFile(h.get(), file), S_OK);
  // The close releases the simulated file handle, so no handle is left open.
  EXPECT_EQ(files().open_handles(), 0u);
  QxFileInfo info;
  // A missing file is answered by the device, so the result is a CIP error and not a refusal
  // before sending.
  EXPECT_EQ(s->FileManagerGetFileDetails(h.get(), u"\\NOPE", &info), kPsCipError);
  EXPECT_EQ(s->FileManagerRemoveFile(h.get(), 1, u"\\A.BIN"), S_OK);
  EXPECT_FALSE(files().exists("\\A.BIN"));
}

// Each command as the controller receives it: class, instance (and the
// levels below), service and data.
TEST_F(ControllerServicesTest, CommandsReachTheirObjectsWithTheirData) {
  // The Recorders are installed before the server starts, so every request to these classes in a
  // case reaches them. The take() in each case collects only that call's requests.
  QxASAAcPacketServer* s = nullptr;
  std::map<uint16_t, std::shared_ptr<Recorder>> recorders;
  for (uint16_t c : {0x69, 0x73, 0x71, 0x334, 0x72, 0x43, 0xB0, 0x338, 0x6B}) recorders[c] = record(c);
  s = started();
  const uint8_t block[3] = {0xA1, 0xA2, 0xA3};
  struct Case {
    const char* what;
    std::function<HRESULT(QxMsgHandle*)> call;
    uint16_t classId;
    std::vector<uint32_t> path;
    uint8_t service;
    std::vector<uint8_t> data;
  };
  // Each case names the class whose Recorder sees the request, the path it arrives on, its service
  // and its data. Numbers go little-endian, so 0x11223344 arrives as 44 33 22 11, and
  // ClearFaultLog keeps only the low byte, 0x34, of 0x1234. A counted block leads with a u16
  // count. A null locked-state block goes as count 0, whatever length is passed.
  const std::vector<Case> cases = {
      {"apply attributes", [&](QxMsgHandle* h) { return s->ApplyAttributes(h, 0x6B); }, 0x6B, {0x6B, 1}, 0x0D, {}},
      {"disable forces", [&](QxMsgHandle* h) { return s->DisableAllForces(h); }, 0x69, {0x69, 0}, 0x4E, {}},
      {"clear fault log", [&](QxMsgHandle* h) { return s->ClearFaultLog(h, 0x1234); }, 0x73, {0x73, 1}, 0x05, {0x34}},
      {"modify fault bits",
       [&](QxMsgHandle* h) { return s->ModifyFaultLogBits(h, 1, 0x02000000); },
       0x73,
       {0x73, 1},
       0x4B,
       {1, 0, 0, 0, 0, 0, 0, 2}},
      {"clear alarm log", [&](QxMsgHandle* h) { return s->ClearAlarmLog(h); }, 0x71, {0x71, 2}, 0x53, {}},
      {"reconfigure initiate",
       [&](QxMsgHandle* h) { return s->IOMapReconfigureInitiate(h, 4, 0x0A0B0C0D, 7); },
       0x69,
       {0x69, 4},
       0x50,
       {0x0D, 0x0C, 0x0B, 0x0A, 7}},
      {"axis group semaphore",
       [&](QxMsgHandle* h) { return s->GetAxisGroupSemaphore(h, 9, 2); },
       0xB0,
       {0xB0, 9, 0x74, 1},
       0x4B,
       {2}},
      {"release UDI semaphore",
       [&](QxMsgHandle* h) { return s->ReleaseUDISemaphore(h, 3); },
       0x338,
       {0x338, 3, 0x74, 1},
       0x4C,
       {}},
      {"enter locked state, no data",
       [&](QxMsgHandle* h) { return s->EnterLockedState(h, nullptr, 10); },
       0x334,
       {0x334, 1},
       0x4C,
       {0, 0}},
      {"exit locked state",
       [&](QxMsgHandle* h) { return s->ExitLockedState(h, block, 3); },
       0x334,
       {0x334, 1},
       0x4D,
       {3, 0, 0xA1, 0xA2, 0xA3}},
      {"snapshot download",
       [&](QxMsgHandle* h) { return s->BeginSnapshotDownload(h, 0x11223344); },
       0x72,
       {0x72, 1},
       0x51,
       {0x44, 0x33, 0x22, 0x11}},
      {"clock description",
       [&](QxMsgHandle* h) { return s->RequestClockDescription(h, block, 2, 0x0102); },
       0x43,
       {0x43, 1},
       0x35,
       {0xA1, 0xA2, 0x02, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandlePtr h = sync_handle();
    ASSERT_EQ(c.call(h.get()), S_OK);
    // at() throws when a case names a class without a Recorder, so the table cannot point at an
    // unrecorded class by mistake.
    auto seen = recorders.at(c.classId)->take();
    // Exactly one request per command: none is split or repeated.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].service, c.service);
    EXPECT_EQ(seen[0].data, c.data);
  }
  HandlePtr h = sync_handle();
  // This call returns E_NOTIMPL even with a null handle, and the two after it refuse a zero
  // argument before sending.
  EXPECT_EQ(s->ReleaseExecutableSemaphore(nullptr, 0), E_NOTIMPL);
  EXPECT_EQ(s->GetProgramSemaphore(h.get(), 0, 1), E_INVALIDARG);
  EXPECT_EQ(s->EquipmentPhaseCommand(h.get(), 1, 0, 5), E_INVALIDARG);
}

// running() is the simulated controller's own state, so the start and stop are checked at the
// device and not by their replies alone.
TEST_F(ControllerServicesTest, ControllerStartsAndStopsAndAnswersItsQuestions) {
  QxASAAcPacketServer* s = started();
  HandlePtr h = sync_handle();
  ASSERT_EQ(s->StartController(h.get()), S_OK);
  EXPECT_TRUE(services_[0]->running());
  ASSERT_EQ(s->StopController(h.get()), S_OK);
  EXPECT_FALSE(services_[0]->running());
  uint32_t address = 0;
  EXPECT_EQ(s->GetSharedBlockAddress(h.get(), 1, &address), S_OK);
  EXPECT_NE(address, 0u);
  EXPECT_EQ(s->ChangeKeySwitch(h.get(), 2), S_OK);
}

// The auto-advancing clock lets the restart wait pass without waiting in real time. The elapsed
// text must come to at least the 3 s restart delay and to less than 7.5 s.
TEST_F(ControllerServicesTest, PowerCycleRestartsTheControllerAndTheWaitTimesIt) {
  QxASAAcPacketServer* s = started();
  zqtest::clock_auto_advance_with_peers();
  HandlePtr h = sync_handle();
  std::string elapsed = "unset";
  ASSERT_EQ(s->PowerCycleController(h.get(), &elapsed), S_OK);
  EXPECT_EQ(services_[0]->restarts(), 1u);
  // The controller answers again once its restart delay (3 s) has passed on the test clock.
  unsigned seconds = 0, millis = 0;
  char tail[16] = {};
  // %3u takes at most three digits, and the result is 3 only when seconds, milliseconds and a
  // trailing word were all parsed.
  ASSERT_EQ(std::sscanf(elapsed.c_str(), "%u.%3u %15s", &seconds, &millis, tail), 3) << elapsed;
  EXPECT_STREQ(tail, "seconds");
  // For example, "3.250 seconds" gives 3 * 1000 + 250 = 3250 ms.
  const unsigned ms = seconds * 1000 + millis;
  EXPECT_GE(ms, 3000);
  EXPECT_LT(ms, 3000 + 2 * 2000 + 500);
  // The controller serves again.
  EXPECT_EQ(s->StartController(h.get()), S_OK);
}

// With the clock manual, time does not move. A wait with no tries therefore returns at once with
// "0.000 seconds", and an empty name is refused.
TEST_F(ControllerServicesTest, PowerUpWaitWithoutTriesAndOnAModule) {
  QxASAAcPacketServer* s = started();
  zq::clock_set_manual();
  HandlePtr h = sync_handle();
  __timeb64 start{};
  _ftime64(&start);
  std::string elapsed;
  EXPECT_EQ(s->WaitOnControllerPowerUp(h.get(), &elapsed, "Test", start, 500, 2000, 0), S_OK);
  EXPECT_EQ(elapsed, "0.000 seconds");
  EXPECT_EQ(s->WaitOnControllerPowerUp(h.get(), &elapsed, "", start, 500, 2000, 0), E_INVALIDARG);
  zq::clock_use_real();
  // This replaces server_, so s points at a destroyed server from here on and is not used again.
  QxASAAcPacketServer* module = started(kModuleRoute, nullptr);
  elapsed = "unset";
  // A power cycle through the module route returns S_FALSE, resets the elapsed text and restarts
  // nothing.
  EXPECT_EQ(module->PowerCycleController(h.get(), &elapsed), S_FALSE);
  EXPECT_EQ(elapsed, "0.000 seconds");
  EXPECT_EQ(services_[0]->restarts(), 0u);
}

// Forwards to the controller's file manager and records the length each
// file read asks for; the continuations of a read the transport cut short
// (general status 6) count with the read they continue.
class ReadCounter : public zq::sim::CipObject {
 public:
  // The file manager serves every request first, and only service 0x4F requests are counted.
  explicit ReadCounter(std::shared_ptr<zq::sim::FileManager> files) : files_(std::move(files)) {}
  zq::sim::CipReply serve(const zq::sim::CipRequest& request, const zq::sim::CipContext& context) override {
    zq::sim::CipReply reply = files_->serve(request, context);
    if (request.service == 0x4F && request.data.size() >= 6) {
      std::lock_guard lock(mutex_);
      // The u16 at data offset 4 is the length the read asks for. A read that follows a status-6
      // reply is a continuation and is not counted again.
      if (!continuing_) reads_.push_back(zq::bytes::get<uint16_t>(request.data, 4));
      // Each counted read's reply decides whether the next 0x4F request is taken as its
      // continuation.
      continuing_ = reply.general_status == 6;
    }
    return reply;
  }
  // Hands back the lengths since the last call and clears them, so each case sees only its own
  // reads.
  std::vector<uint16_t> reads() {
    std::lock_guard lock(mutex_);
    return std::exchange(reads_, {});
  }

 private:
  std::shared_ptr<zq::sim::FileManager> files_;
  std::mutex mutex_;
  std::vector<uint16_t> reads_;
  bool continuing_ = false;
};

// The i / 251 term shifts the sequence every 251 bytes. Bytes 256 apart therefore differ, and a
// chunk copied to an offset off by a multiple of 256 does not match.
std::vector<uint8_t> pattern_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  // For example, i = 3 gives 21, and i = 251 gives (1757 + 1) mod 256 = 222.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

// Returns an empty vector when the file cannot be opened, and otherwise every byte of the file in
// order.
std::vector<uint8_t> local_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return out;
}

// The counter stands in front of the file manager class from the start, so every file read of the
// upload passes through it.
TEST_F(ControllerServicesTest, ControllerFileUploadsToALocalFileAndWritesBack) {
  auto counter = std::make_shared<ReadCounter>(services_[0]->files());
  device_->device().slot(0)->add(zq::sim::kClassFileManager, counter);
  // Unconnected: the replies the transport carries are shorter than a read.
  QxASAAcPacketServer* s = started(kControllerRoute, nullptr);
  const std::string dir = zqtest::temp_dir();
  struct Case {
    size_t size;
    std::vector<uint16_t> reads;
  };
  // The upload asks 1960 bytes a read and ends with a read of what is left: for 3920 bytes that is
  // 1960, 1960 and then 0; for 3921 bytes, 1960, 1960 and 1. An empty file is uploaded without any
  // read.
  for (const Case& c : {Case{3920, {1960, 1960, 0}}, Case{3921, {1960, 1960, 1}}, Case{0, {}}}) {
    SCOPED_TRACE(c.size);
    const std::vector<uint8_t> content = pattern_bytes(c.size);
    ASSERT_TRUE(files().put_file("\\LOGS\\TREND.DAT", content));
    const std::string local = dir + "/upload_" + std::to_string(c.size) + ".dat";
    ASSERT_EQ(s->UploadRemoteFileFromFileSystem(1, u"\\LOGS", u"TREND.DAT", wide(local).c_str()), S_OK);
    EXPECT_EQ(counter->reads(), c.reads);
    EXPECT_EQ(local_bytes(local), content);
    // The upload closes its remote file whether or not it read anything.
    EXPECT_EQ(files().open_handles(), 0u);
    // The empty file is not written back; the upload case alone covers it.
    if (c.size == 0) continue;

    // And back into a new controller file, byte for byte.
    HandlePtr h = sync_handle();
    void* file = nullptr;
    int64_t size = 0;
    // The file is opened with different arguments than the read opens, so that it can be written.
    ASSERT_EQ(s->FileManagerCreateFile(h.get(), u"\\LOGS\\BACK.DAT", 0xC0000000, 0, 2, 128, 0, &file, &size), S_OK);
    // This WriteFile overload takes a local path and writes that file's bytes into the open remote
    // file.
    ASSERT_EQ(s->FileManagerWriteFile(h.get(), file, wide(local).c_str()), S_OK);
    ASSERT_EQ(s->FileManagerCloseFile(h.get(), file), S_OK);
    EXPECT_EQ(files().file("\\LOGS\\BACK.DAT"), content);
  }
  // A local path that cannot be created, and remote paths beyond their buffer.
  EXPECT_EQ(s->UploadRemoteFileFromFileSystem(1, u"\\LOGS", u"TREND.DAT", wide(dir + "/no/such/dir/x").c_str()),
            kPsLocalFileFailed);
  const std::u16string longName(260, u'n');
  // A 260-character remote name is refused as too long before sending, and instance 0 is refused
  // as an argument.
  EXPECT_EQ(s->UploadRemoteFileFromFileSystem(1, u"", longName.c_str(), u"x"), kTooSmall);
  EXPECT_EQ(s->UploadRemoteFileFromFileSystem(0, u"", u"a", u"x"), E_INVALIDARG);
}

// Files three levels deep, one level up and in a separate tree show that a recursive delete takes
// the whole subtree of "\A" and nothing outside it.
TEST_F(ControllerServicesTest, TreeIsDeleted) {
  ASSERT_TRUE(files().put_file("\\A\\B\\C\\deep.txt", {1}));
  ASSERT_TRUE(files().put_file("\\A\\B\\mid.txt", {2}));
  ASSERT_TRUE(files().put_file("\\A\\top.txt", {3}));
  ASSERT_TRUE(files().put_file("\\KEEP\\k.txt", {4}));
  QxASAAcPacketServer* s = started();
  HandlePtr h = sync_handle();
  // A directory needs the flag, a file must not have it, the root needs it.
  EXPECT_EQ(s->FileManagerDeleteFile(h.get(), 1, u"\\A", 0), E_INVALIDARG);
  EXPECT_EQ(s->FileManagerDeleteFile(h.get(), 1, u"\\A\\top.txt", 1), E_INVALIDARG);
  // A fresh handle, so sent_nothing shows that the root delete was refused before building any
  // request.
  HandlePtr fresh = sync_handle();
  EXPECT_EQ(s->FileManagerDeleteFile(fresh.get(), 1, u"\\", 0), E_INVALIDARG);
  EXPECT_TRUE(sent_nothing(fresh.get()));
  EXPECT_TRUE(files().exists("\\A\\top.txt"));

  // With the flag set to 1, the directory and all it holds are removed, down to "\A\B\C".
  ASSERT_EQ(s->FileManagerDeleteFile(h.get(), 1, u"\\A", 1), S_OK);
  EXPECT_FALSE(files().exists("\\A"));
  EXPECT_FALSE(files().exists("\\A\\B\\C"));
  EXPECT_TRUE(files().exists("\\KEEP\\k.txt"));
  // A plain file is deleted with the flag 0.
  ASSERT_EQ(s->FileManagerDeleteFile(h.get(), 1, u"\\KEEP\\k.txt", 0), S_OK);
  EXPECT_FALSE(files().exists("\\KEEP\\k.txt"));
}

// One registration fragment as the controller receives it: the total length, this fragment's
// offset and the number of bytes it carries.
struct Piece {
  uint32_t total, offset, size;
  bool operator==(const Piece&) const = default;
};

// Each fragment's data leads with the u32 total and the u32 offset, and its size is what follows
// these eight bytes. For example, {1000, 480, 480} is the second fragment.
std::vector<Piece> pieces_of(const std::vector<Recorder::Seen>& seen) {
  std::vector<Piece> out;
  for (const auto& r : seen) {
    out.push_back({zq::bytes::get<uint32_t>(r.data, 0), zq::bytes::get<uint32_t>(r.data, 4),
                   static_cast<uint32_t>(r.data.size() - 8)});
  }
  return out;
}

// With a 500-byte connection, each fragment carries 480 bytes. The 1,000 bytes go as 480, 480 and
// 40, each at its running offset.
TEST_F(ControllerServicesTest, RegistrationGoesInPiecesAndStopsAtTheFirstFailure) {
  auto controller = record(0x8E);
  QxASAAcPacketServer* s = started(kControllerRoute, "500");
  // 6 + 2 * (200 + 200 + 97) = 1,000 bytes.
  const std::u16string a(200, u'a'), b(200, u'b'), c(97, u'c');
  HandlePtr h = sync_handle();
  ASSERT_EQ(s->RegisterConnection(h.get(), a.c_str(), b.c_str(), c.c_str()), S_OK);
  const auto seen = controller->take();
  EXPECT_EQ(pieces_of(seen), (std::vector<Piece>{{1000, 0, 480}, {1000, 480, 480}, {1000, 960, 40}}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].service, 0x5C);
  // The u16 at offset 8, right after the fragment header, is the first text's count of 200
  // characters.
  EXPECT_EQ(zq::bytes::get<uint16_t>(seen[0].data, 8), 200) << "the first text's count leads the buffer";

  // Three null texts still send the six bytes of the empty registration, in a single fragment.
  ASSERT_EQ(s->RegisterConnection(h.get(), nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(pieces_of(controller->take()), (std::vector<Piece>{{6, 0, 6}}));

  // The first failing piece ends the transfer and is the result.
  controller->answer = [](size_t index, const zq::sim::CipRequest&) {
    return index == 1 ? zq::sim::CipReply::status(0x0C) : zq::sim::CipReply{};
  };
  EXPECT_EQ(s->RegisterConnection(h.get(), a.c_str(), b.c_str(), c.c_str()), kPsCipError);
  // Only the first two fragments went; the third was never sent after the failure.
  EXPECT_EQ(controller->take().size(), 2u);
  EXPECT_EQ(h->GetGeneralStatus(), 0x0C);

  // A connection that leaves no room for the registration bytes.
  controller->answer = nullptr;
  // The size changes on the running server with no new Forward Open, and 20 bytes leave no room
  // for fragment data.
  ASSERT_EQ(s->SetConnectionSize("20"), S_OK);
  EXPECT_EQ(s->RegisterConnection(h.get(), a.c_str(), b.c_str(), c.c_str()), E_INVALIDARG);
  EXPECT_TRUE(controller->take().empty());
}

// The entry is 176 bytes: a u32 count at 0 with 84 bytes of text at 4, then a u32 count at 88 with
// 84 bytes of text at 92. 4 + 84 + 4 + 84 = 176.
TEST_F(ControllerServicesTest, ControllerLogEntriesAndTheirLimits) {
  auto controller = record(0x8E);
  QxASAAcPacketServer* s = started();
  HandlePtr h = sync_handle();
  ASSERT_EQ(s->CreateControllerLogEntry(h.get(), "A", nullptr), S_OK);
  auto seen = controller->take();
  ASSERT_EQ(seen.size(), 1u);
  std::vector<uint8_t> want(176, 0);
  want[0] = 1;
  want[4] = 'A';
  EXPECT_EQ(seen[0].data, want);
  EXPECT_EQ(seen[0].service, 0x5E);

  // 84 characters fill a text field exactly, and 85 do not fit.
  const std::string full(84, 'x'), over(85, 'x');
  EXPECT_EQ(s->CreateControllerLogEntry(h.get(), full.c_str(), full.c_str()), S_OK);
  seen = controller->take();
  ASSERT_EQ(seen.size(), 1u);
  // The second text's count sits at offset 88 and its last character at 92 + 83.
  EXPECT_EQ(zq::bytes::get<uint32_t>(seen[0].data, 88), 84u);
  EXPECT_EQ(seen[0].data[92 + 83], 'x');
  EXPECT_EQ(s->CreateControllerLogEntry(h.get(), over.c_str(), nullptr), kTooSmall);
  EXPECT_EQ(s->CreateControllerLogEntry(h.get(), "A", over.c_str()), kTooSmall);
  // An empty first text or an empty force text is refused, and none of these refused calls reach
  // the controller.
  EXPECT_EQ(s->CreateControllerLogEntry(h.get(), "", nullptr), E_INVALIDARG);
  EXPECT_EQ(s->AddControllerLogForce(h.get(), u""), E_INVALIDARG);
  EXPECT_TRUE(controller->take().empty());
  ASSERT_EQ(s->AddControllerLogForce(h.get(), u"Forced"), S_OK);
  seen = controller->take();
  ASSERT_EQ(seen.size(), 1u);
  // 14 bytes: a u16, then the six characters of "Forced" at two bytes each.
  EXPECT_EQ(seen[0].data.size(), 2u + 12u);

  // Without waiting only the store request goes.
  EXPECT_EQ(s->StoreControllerLog(h.get(), 0), S_OK);
  seen = controller->take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].service, 0x5D);
}

// These calls go to the simulated services themselves, with no Recorder in front.
TEST_F(ControllerServicesTest, ControllerAttributesAndTransactions) {
  QxASAAcPacketServer* s = started();
  HandlePtr h = sync_handle();
  EXPECT_EQ(s->StoreControllerLog(h.get(), 1), S_OK);
  uint32_t code = 99;
  EXPECT_EQ(s->GetControllerSecurityCodeAttribute(code), S_OK);
  int aborted = 7;
  EXPECT_EQ(s->IsControllerDownloadStateAborted(aborted), S_OK);
  EXPECT_EQ(aborted, 0);
  uint32_t id = 0;
  ASSERT_EQ(s->TransactionStart(h.get(), &id), S_OK);
  EXPECT_NE(id, 0u);
  // A commit with an id other than the one started fails at the controller with general status
  // 0x0C.
  EXPECT_EQ(s->TransactionCommit(h.get(), id + 1), kPsCipError);
  EXPECT_EQ(h->GetGeneralStatus(), 0x0C);
  EXPECT_EQ(s->TransactionCommit(h.get(), id), S_OK);
  EXPECT_EQ(s->TransactionStart(h.get(), nullptr), E_INVALIDARG);
}

// A status-5 reply means the object does not exist. The call then succeeds and clears both
// outputs, which were set to "old" first.
TEST_F(ControllerServicesTest, SecurityAuthorityAttributes) {
  auto authority = record(0x36A);
  QxASAAcPacketServer* s = started();
  // No such object: success with both outputs empty.
  authority->answer = [](size_t, const zq::sim::CipRequest&) { return zq::sim::CipReply::status(5); };
  std::u16string identifier = u"old";
  std::string name = "old";
  EXPECT_EQ(s->GetSecurityAuthorityAttributes(1, identifier, name), S_OK);
  EXPECT_TRUE(identifier.empty());
  EXPECT_TRUE(name.empty());

  // A two-attribute list reply. Attribute 1 holds an identifier as a u32, two u16 and eight bytes.
  // Attribute 2 holds a u16 length of 4 and the text "Plnt".
  authority->answer = [](size_t, const zq::sim::CipRequest&) {
    zq::sim::CipReply r;
    zq::bytes::Writer w(&r.data);
    w.write<uint16_t>(2);
    w.write<uint16_t>(1);
    w.write<uint16_t>(0);
    w.write<uint32_t>(0x01234567);
    w.write<uint16_t>(0x89AB);
    w.write<uint16_t>(0xCDEF);
    for (uint8_t b : {0, 1, 2, 3, 4, 5, 6, 7}) w.write(b);
    w.write<uint16_t>(2);
    w.write<uint16_t>(0);
    w.write<uint16_t>(4);
    w.write_bytes("Plnt", 4);
    return r;
  };
  EXPECT_EQ(s->GetSecurityAuthorityAttributes(1, identifier, name), S_OK);
  // The first three fields are printed in hex as stored, and the eight bytes are split two and
  // six, giving "0001" and "020304050607".
  EXPECT_EQ(identifier, u"{01234567-89AB-CDEF-0001-020304050607}");
  EXPECT_EQ(name, "Plnt");
  // Instance 0 is refused before any request is sent.
  EXPECT_EQ(s->GetSecurityAuthorityAttributes(0, identifier, name), E_INVALIDARG);
}

// The (instance, value) pairs of a collected reply.
std::vector<std::pair<uint32_t, uint32_t>> collected_pairs(QxMsgHandle* h) {
  // The collected reply holds (instance, value) pairs of two u32 each after its 4-byte status
  // block, and a trailing partial pair is ignored.
  const QxMSGHANDLE* r = h->record();
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t at = 4; at + 8 <= r->ReplySize; at += 8) {
    const std::span<const uint8_t> b(r->ReplyBuf, r->ReplySize);
    out.emplace_back(zq::bytes::get<uint32_t>(b, at), zq::bytes::get<uint32_t>(b, at + 4));
  }
  return out;
}

// Each instance is given as {instance, value, status}. A failing instance in the middle is left
// out of the collected reply. A failing last instance makes the whole call fail with its reply. An
// empty list succeeds with no pairs.
TEST_F(ControllerServicesTest, BifListSurvivesAFailingMiddleInstance) {
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char* what;
    std::vector<zq::sim::ListedInstance> bif;
    HRESULT result;
    Pairs pairs;
  };
  const Case cases[] = {
      {"middle fails", {{4, 40, 0}, {5, 50, 5}, {6, 60, 0}}, S_OK, {{4, 40}, {6, 60}}},
      {"last fails", {{4, 40, 0}, {5, 50, 0}, {6, 60, 5}}, static_cast<HRESULT>(0x80042529), {}},
      {"none", {}, S_OK, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zq::sim::ControllerServicesConfig config;
    config.bif = c.bif;
    // The services are reinstalled before started(), so each case's new server talks to the new
    // configuration.
    use_services(config);
    QxASAAcPacketServer* s = started();
    HandlePtr h = sync_handle();
    ASSERT_EQ(s->GetBifList(h.get()), c.result);
    if (c.result == S_OK) {
      // 0xFF is the service byte of the collected reply, written in place of the device's own
      // reply service.
      EXPECT_EQ(h->record()->ReplyBuf[0], 0xFF);
      EXPECT_EQ(collected_pairs(h.get()), c.pairs);
    } else {
      // The failing instance's reply: its attribute status is there.
      std::vector<uint8_t> data(64);
      uint32_t size = 64;
      ASSERT_EQ(h->GetMsgDataRaw(data.data(), &size, nullptr), S_OK);
      ASSERT_GE(size, 6u);
      // Byte 4 is the failing attribute's status in that instance's reply, here the 5 from the
      // table.
      EXPECT_EQ(data[4], 5);
    }
  }
  // A new server from started(), since the last one in the loop has the last case's configuration.
  QxASAAcPacketServer* s = started();
  HandlePtr h = sync_handle();
  EXPECT_EQ(s->GetBifSingle(h.get(), 0), E_INVALIDARG);
}

// Each reply is a one-attribute list: the count, attribute 2, status 0 and a u32 value. Only the
// ten-byte reply carries all four value bytes, and only then is the value 0x1234 collected.
TEST_F(ControllerServicesTest, AttributeValueReadOnlyWhenTheWholeEntryCame) {
  auto bif = record(0x7F);
  QxASAAcPacketServer* s = started();
  struct Case {
    std::vector<uint8_t> data;
    HRESULT result;
  };
  const Case cases[] = {
      {{1, 0, 2, 0, 0, 0, 0x34, 0x12, 0, 0}, S_OK},
      {{1, 0, 2, 0, 0, 0, 0x34, 0x12}, kQxENoReply},
      {{1, 0, 2, 0}, kQxENoReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    // The answer is set anew for each case, so each request gets that case's data.
    bif->answer = [&](size_t, const zq::sim::CipRequest&) {
      zq::sim::CipReply r;
      r.data = c.data;
      return r;
    };
    HandlePtr h = sync_handle();
    EXPECT_EQ(s->GetBifSingle(h.get(), 3), c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(collected_pairs(h.get()), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 0x1234}}));
    }
  }
}

// Each address entry is given as {instance, address, status}, and the reply comes out in the
// collected form of (instance, value) pairs.
TEST_F(ControllerServicesTest, UdtAddressListIsAnInstancesListReply) {
  zq::sim::ControllerServicesConfig config;
  config.udt_code = {{2, 0x1000, 0}, {9, 0x2000, 0}};
  use_services(config);
  QxASAAcPacketServer* s = started();
  HandlePtr h = sync_handle();
  ASSERT_EQ(s->GetUDTMultiplyCodePhysicalAddressList(h.get(), 0), S_OK);
  EXPECT_EQ(h->record()->ReplyBuf[0], 0xCB);
  EXPECT_EQ(collected_pairs(h.get()), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 0x1000}, {9, 0x2000}}));
  // With no entries, the reply is the 4-byte status block alone, still with service byte 0xCB.
  config.udt_code = {};
  use_services(config);
  ASSERT_EQ(s->GetUDTMultiplyCodePhysicalAddressList(h.get(), 1), S_OK);
  EXPECT_EQ(h->record()->ReplySize, 4u);
  EXPECT_EQ(h->record()->ReplyBuf[0], 0xCB);
}

// Seventy mappings are added one by one. Tag 1 is then remapped from 1001 to 999 and tag 2
// removed, so the list starts 1, 999, 3, 1003 and continues in pairs.
TEST_F(ControllerServicesTest, TagMappingsAddedListedAndRemoved) {
  // Unconnected: a long list takes several replies.
  QxASAAcPacketServer* s = started(kControllerRoute, nullptr);
  HandlePtr h = sync_handle();
  constexpr uint32_t kMappings = 70;
  for (uint32_t i = 1; i <= kMappings; ++i) ASSERT_EQ(s->AddTagMapping(h.get(), 1, i, 1000 + i), S_OK) << i;
  // Tag 0 is refused when adding, and a new value of 0 is refused when modifying.
  EXPECT_EQ(s->AddTagMapping(h.get(), 1, 0, 5), E_INVALIDARG);
  EXPECT_EQ(s->ModifyTagMapping(h.get(), 1, 1, 1001, 1, 0), E_INVALIDARG);
  ASSERT_EQ(s->ModifyTagMapping(h.get(), 1, 1, 1001, 1, 999), S_OK);
  ASSERT_EQ(s->DeleteTagMapping(h.get(), 1, 2, 1002), S_OK);

  ASSERT_EQ(s->GetTagMappingList(h.get(), 1, 0), S_OK);
  EXPECT_EQ(h->GetGeneralStatus(), 0);
  // The tag numbers of the paths in the list, in order.
  std::vector<uint32_t> tags;
  const QxMSGHANDLE* r = h->record();
  const std::span<const uint8_t> b(r->ReplyBuf, r->ReplySize);
  // Each entry is a path whose first byte counts its 16-bit words, so it takes 1 + 2 * words
  // bytes. The walk starts after the status block and its extended words.
  for (uint32_t at = 4u + 2u * r->ReplyBuf[3]; at < r->ReplySize;) {
    const uint8_t words = b[at];
    uint32_t tag = 0;
    EXPECT_EQ(QxDecodeTagEPATH(&tag, r->ReplyBuf + at, 1u + 2u * words), S_OK);
    tags.push_back(tag);
    at += 1u + 2u * words;
  }
  std::vector<uint32_t> want = {1, 999};
  for (uint32_t i = 3; i <= kMappings; ++i) {
    want.push_back(i);
    want.push_back(1000 + i);
  }
  EXPECT_EQ(tags, want);
}

// Forwards to another object and records the region reads it passes on:
// (start, count) of each read that is not a continuation, and the general
// and first extended status of its answers.
class RegionReads : public zq::sim::CipObject {
 public:
  // The inner object serves each request first, and the wrapper only looks at the request and its
  // reply.
  explicit RegionReads(std::shared_ptr<zq::sim::CipObject> inner) : inner_(std::move(inner)) {}
  zq::sim::CipReply serve(const zq::sim::CipRequest& request, const zq::sim::CipContext& context) override {
    zq::sim::CipReply reply = inner_->serve(request, context);
    // Only region reads (service 0x4C) at offset word 0 are recorded. Continuations carry a
    // nonzero offset at data offset 4 and are left out.
    if (request.service == 0x4C && request.data.size() >= 6 && zq::bytes::get<uint16_t>(request.data, 4) == 0) {
      std::lock_guard lock(mutex_);
      // The start and count are the request's first two u16, and extended is the reply's first
      // extended status word, or 0 if it has none.
      reads.push_back({zq::bytes::get<uint16_t>(request.data, 0), zq::bytes::get<uint16_t>(request.data, 2),
                       reply.extended.empty() ? uint16_t{0} : reply.extended[0]});
    }
    return reply;
  }
  struct Read {
    uint16_t start, count, extended;
    bool operator==(const Read&) const = default;
  };
  // Written under the lock while the device serves, and read by the test only after each call has
  // returned.
  std::vector<Read> reads;

 private:
  std::shared_ptr<zq::sim::CipObject> inner_;
  std::mutex mutex_;
};

// Joins the words of every region from index from to the last, in order, which is what a read from
// that region to the end returns.
std::vector<uint32_t> region_words(const std::vector<std::vector<uint32_t>>& regions, size_t from) {
  std::vector<uint32_t> out;
  for (size_t i = from; i < regions.size(); ++i) out.insert(out.end(), regions[i].begin(), regions[i].end());
  return out;
}

// The code words of a region read: after the status block (the merge took
// the address words out).
std::vector<uint32_t> words_read(QxMsgHandle* h) {
  const QxMSGHANDLE* r = h->record();
  std::vector<uint32_t> out;
  const std::span<const uint8_t> b(r->ReplyBuf, r->ReplySize);
  // Code words start after the status block and any extended words, and a trailing partial word is
  // ignored.
  for (uint32_t at = 4u + 2u * r->ReplyBuf[3]; at + 4 <= r->ReplySize; at += 4) {
    out.push_back(zq::bytes::get<uint32_t>(b, at));
  }
  return out;
}

// The real program object stays behind the wrapper, so the reads are served by the 120 simulated
// regions.
TEST_F(ControllerServicesTest, RegionsReadInThresholdStepsUntilTheControllerEndsThem) {
  auto router = device_->device().slot(0);
  auto reads = std::make_shared<RegionReads>(router->object(zq::sim::kClassProgram));
  router->add(zq::sim::kClassProgram, reads);
  // Unconnected: 50 regions take several replies each.
  QxASAAcPacketServer* s = started(kControllerRoute, nullptr);
  // Regions are read 50 at a time. Reading all of them goes 0, 50 and 100, and at 100 the
  // controller answers extended status 0x2105. A count-0 request from 100 then brings the rest.
  const auto regions = zq::sim::make_regions(120);
  std::unique_ptr<QxASAInternalObjectID> routine(object_path_of(0x68, 1, 0x6D, 1));
  using Read = RegionReads::Read;
  struct Case {
    uint32_t start, count;
    std::vector<Read> reads;
  };
  const Case cases[] = {
      // All: 50 at a time until the controller answers the end of regions, then the rest.
      {0, 0, {{0, 50, 0}, {50, 50, 0}, {100, 50, 0x2105}, {100, 0, 0}}},
      {10, 120, {{10, 50, 0}, {60, 50, 0}, {110, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    HandlePtr h = sync_handle();
    reads->reads.clear();
    ASSERT_EQ(s->ReadRegions(h.get(), routine.get(), c.start, c.count), S_OK);
    EXPECT_EQ(reads->reads, c.reads);
    EXPECT_EQ(h->GetGeneralStatus(), 0);
    EXPECT_EQ(words_read(h.get()), region_words(regions, c.start));
  }
  // With the verbose switch both handles are dumped once the read is done,
  // the caller's first.
  {
    HandlePtr h = sync_handle();
    // Verbose level "40" makes the read dump both handles once it is done. The level is set back
    // to "0" before the second read, which then dumps nothing.
    as_SetVerbose(s->GetCLA(), "40");
    log_.text().clear();
    ASSERT_EQ(s->ReadRegions(h.get(), routine.get(), 10, 120), S_OK);
    as_SetVerbose(s->GetCLA(), "0");
    EXPECT_EQ(log_.count("Dump of MsgHandle Structure:"), 2u) << log_.text();
    char caller[96];
    // The caller's dump is found by the handle record's address, printed as 0x with 16 hex digits,
    // as the log writes it.
    std::snprintf(caller, sizeof caller, "Dump of MsgHandle Structure:\r\npHandle               = 0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h->record())));
    EXPECT_TRUE(log_.has(caller)) << log_.text();
    EXPECT_EQ(words_read(h.get()), region_words(regions, 10));
    log_.text().clear();
    ASSERT_EQ(s->ReadRegions(h.get(), routine.get(), 10, 120), S_OK);
    EXPECT_EQ(log_.count("Dump of MsgHandle Structure:"), 0u);
  }
  HandlePtr h = sync_handle();
  reads->reads.clear();
  // A single step may ask at most 50 regions, so 51 is refused, as is 0xFFFFF for the whole read.
  // Neither sends a request.
  EXPECT_EQ(s->ReadRegionsInternal(h.get(), routine.get(), 0, 51), E_INVALIDARG);
  EXPECT_EQ(s->ReadRegions(h.get(), routine.get(), 0, 0xFFFFF), E_INVALIDARG);
  EXPECT_TRUE(reads->reads.empty());
  uint32_t cls = 9, instance = 9, number = 9;
  std::unique_ptr<QxASAInternalObjectID> one(object_path_of(0x68, 1));
  // A one-level path names no routine, so the lookup fails and sets all three outputs to 0; they
  // were 9 before.
  EXPECT_NE(s->GetTargetExecutableObject(one.get(), &cls, &instance, &number), S_OK);
  EXPECT_EQ(cls + instance + number, 0u);
}

// A region read cut short is continued in the last region it holds a mark
// of, counted in the words of the data: a partial reply that carries an
// extended status word neither shifts the words counted nor stays in the
// merged reply.
TEST_F(ControllerServicesTest, RegionReadContinuesInTheLastRegionBegun) {
  auto program = record(0x68);
  QxASAAcPacketServer* s = started();
  std::unique_ptr<QxASAInternalObjectID> routine(object_path_of(0x68, 1, 0x6D, 1));
  auto words = [](std::vector<uint32_t> w) {
    std::vector<uint8_t> out;
    zq::bytes::Writer writer(&out);
    // Every reply leads with an address word. The merge drops it, so only code words reach the
    // caller.
    writer.write<uint32_t>(0x00101000);  // the address word
    for (uint32_t v : w) writer.write<uint32_t>(v);
    return out;
  };
  program->answer = [&](size_t index, const zq::sim::CipRequest&) {
    zq::sim::CipReply r;
    if (index == 0) {
      // Two regions whole, the first word of a third.
      r.general_status = 6;
      r.extended = {0x7D01};
      r.data = words({0x11, 0x7D000000, 0x22, 0x7D000001, 0x33});
    } else {
      r.data = words({0x44, 0x7D000002});
    }
    return r;
  };
  HandlePtr h = sync_handle();
  ASSERT_EQ(s->ReadRegionsInternal(h.get(), routine.get(), 10, 5), S_OK);
  const auto seen = program->take();
  ASSERT_EQ(seen.size(), 2u);
  // The request as three u16 values: start 10, count 5 and offset 0.
  EXPECT_EQ(seen[0].data, (std::vector<uint8_t>{10, 0, 5, 0, 0, 0}));
  // From region 11 (the last one finished), four regions, the one word of
  // region 12 already held behind its mark.
  EXPECT_EQ(seen[1].data, (std::vector<uint8_t>{11, 0, 4, 0, 2, 0}));
  EXPECT_EQ(h->GetGeneralStatus(), 0);
  // All seven code words come back once, in order. Neither address word and no extended status
  // word is among them.
  EXPECT_EQ(words_read(h.get()), (std::vector<uint32_t>{0x11, 0x7D000000, 0x22, 0x7D000001, 0x33, 0x44, 0x7D000002}));
}

TEST_F(ControllerServicesTest, EditsChangeTheRoutineAndTheProgram) {
  QxASAAcPacketServer* s = started();
  std::unique_ptr<QxASAInternalObjectID> routine(object_path_of(0x68, 1, 0x6D, 1));
  HandlePtr h = sync_handle();
  const uint32_t first[1] = {0x11111111}, second[1] = {0x7D000001};
  // A region is inserted at 0 with one code word and one mark word, and the read of region 0
  // returns exactly those two words.
  ASSERT_EQ(s->InsertRegion(h.get(), routine.get(), 0, 0, 0, 0, 1, first, second), S_OK);
  ASSERT_EQ(s->ReadRegions(h.get(), routine.get(), 0, 1), S_OK);
  EXPECT_EQ(words_read(h.get()), (std::vector<uint32_t>{0x11111111, 0x7D000001}));
  EXPECT_EQ(s->DeleteRegions(h.get(), routine.get(), 0, 1, 0, 0), S_OK);
  ASSERT_EQ(s->ReadRegions(h.get(), routine.get(), 0, 1), S_OK);
  // After the delete, region 0 reads as the first simulated region again.
  EXPECT_EQ(words_read(h.get()), region_words({zq::sim::make_regions(1)[0]}, 0));
  EXPECT_EQ(s->TestEdits(h.get(), 1), S_OK);
  EXPECT_EQ(s->UnTestEdits(h.get(), 1), S_OK);
  EXPECT_EQ(s->AcceptEdits(h.get(), 1, 1, 0), S_OK);
  // The first argument 0 is refused, while AcceptEdits above with 1 succeeds.
  EXPECT_EQ(s->CancelEdits(h.get(), 0, 1, 0), E_INVALIDARG);
  EXPECT_EQ(s->StartProgram(h.get(), 1), S_OK);
  EXPECT_EQ(s->StopProgram(h.get(), 1), S_OK);
}

// The counter records the length each read asks for: 1000 bytes a read, up to the length the
// caller asks.
TEST_F(ControllerServicesTest, FileBytesReadIntoABufferAndWrittenAtAnOffset) {
  auto counter = std::make_shared<ReadCounter>(services_[0]->files());
  device_->device().slot(0)->add(zq::sim::kClassFileManager, counter);
  QxASAAcPacketServer* s = started(kControllerRoute, nullptr);
  const std::vector<uint8_t> content = pattern_bytes(2500);
  ASSERT_TRUE(files().put_file("\\F.BIN", content));
  struct Case {
    uint32_t offset, asked, got;
    std::vector<uint16_t> reads;
  };
  // 2400 bytes from 100 go as 1000, 1000 and 400. 2000 from 0 ends with a read of 0. From 2000 the
  // file holds only 500 bytes, so one read returns them. At the end of the file, nothing is read.
  const Case cases[] = {
      {100, 2400, 2400, {1000, 1000, 400}},
      {0, 2000, 2000, {1000, 1000, 0}},
      {2000, 1000, 500, {1000}},  // the end of the file comes first
      {2500, 10, 0, {}},          // at the end: nothing read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    HandlePtr h = sync_handle();
    // The buffer is 16 bytes longer than asked and filled with 0xEE, so any write past the length
    // asked shows.
    std::vector<uint8_t> buffer(c.asked + 16, 0xEE);
    uint32_t length = c.asked;
    ASSERT_EQ(s->FileManagerReadFile(h.get(), u"\\F.BIN", c.offset, &length, buffer.data()), S_OK);
    EXPECT_EQ(length, c.got);
    EXPECT_EQ(counter->reads(), c.reads);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.got, content.begin() + c.offset));
    EXPECT_EQ(buffer[c.asked], 0xEE) << "nothing written past the length asked";
    // Each read opens and closes its own remote file, so no handle stays open.
    EXPECT_EQ(files().open_handles(), 0u);
  }

  HandlePtr h = sync_handle();
  void* file = nullptr;
  int64_t size = 0;
  ASSERT_EQ(s->FileManagerCreateFile(h.get(), u"\\F.BIN", 0xC0000000, 0, 4, 128, 0, &file, &size), S_OK);
  const std::vector<uint8_t> patch(700, 0x5A);
  int64_t written = -1;
  // 700 bytes are written at offset 1000, and the count written comes back.
  ASSERT_EQ(s->FileManagerWriteFile(h.get(), file, 1000, 700, patch.data(), &written), S_OK);
  EXPECT_EQ(written, 700);
  ASSERT_EQ(s->FileManagerCloseFile(h.get(), file), S_OK);
  std::vector<uint8_t> want = content;
  std::copy(patch.begin(), patch.end(), want.begin() + 1000);
  // The file is the original with bytes 1000 to 1699 replaced; nothing else changes and its size
  // stays the same.
  EXPECT_EQ(files().file("\\F.BIN"), want);
}

TEST_F(ControllerServicesTest, DirectoryChangesAndTheProjectImageSize) {
  ASSERT_TRUE(files().make_directory("\\LOGS"));
  QxASAAcPacketServer* s = started();
  HandlePtr h = sync_handle();
  uint32_t mount = 0;
  ASSERT_EQ(s->FileManagerMount(h.get(), 1, &mount), S_OK);
  char16_t path[32] = {};
  uint16_t capacity = 32;
  // This call takes no message handle from the caller and reports the resolved path through the
  // caller's buffer.
  EXPECT_EQ(s->ChangeDirectoryPathOnFileSystem(1, mount, u"\\LOGS", &capacity, path), S_OK);
  EXPECT_EQ(std::u16string(path), u"\\LOGS");
  capacity = 32;
  // A directory that does not exist gives kPsNoSuchDirectory, and mount 0 is refused.
  EXPECT_EQ(s->ChangeDirectoryPathOnFileSystem(1, mount, u"\\NOWHERE", &capacity, path), kPsNoSuchDirectory);
  EXPECT_EQ(s->ChangeDirectoryPathOnFileSystem(1, 0, u"\\LOGS", &capacity, path), E_INVALIDARG);

  // The size given at create is what the later size read returns: four bytes, 123456.
  ASSERT_EQ(s->CreateACDFile(h.get(), 123456), S_OK);
  ASSERT_EQ(s->ReadACDFileSize(h.get()), S_OK);
  uint8_t data[8] = {};
  uint32_t size = sizeof data;
  ASSERT_EQ(h->GetMsgDataRaw(data, &size, nullptr), S_OK);
  ASSERT_EQ(size, 4u);
  EXPECT_EQ(zq::bytes::get<uint32_t>(std::span<const uint8_t>(data, 4), 0), 123456u);
}

TEST_F(ControllerServicesTest, ProjectImageWrittenAndRead) {
  // Unconnected: the image's reads are cut short by the transport and continued.
  QxASAAcPacketServer* s = started(kControllerRoute, nullptr);
  const std::string dir = zqtest::temp_dir();
  // 10001 and 8000 bytes both take several reads over the unconnected transport, and 3 bytes take
  // one.
  for (size_t size : {size_t{10001}, size_t{8000}, size_t{3}}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> content = pattern_bytes(size);
    const std::string source = dir + "/image_" + std::to_string(size) + ".in";
    const std::string back = dir + "/image_" + std::to_string(size) + ".out";
    // The source image is written locally with the pattern, then written to the controller and
    // read back into another local file.
    if (FILE* f = std::fopen(source.c_str(), "wb")) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    HandlePtr h = sync_handle();
    ASSERT_EQ(s->WriteACDFile(h.get(), wide(source).c_str()), S_OK);
    ASSERT_EQ(s->ReadACDFile(h.get(), wide(back).c_str()), S_OK);
    EXPECT_EQ(local_bytes(back), content);
  }
  HandlePtr h = sync_handle();
  // A missing local source gives E_FAIL.
  EXPECT_EQ(s->WriteACDFile(h.get(), wide(dir + "/no_such_image").c_str()), E_FAIL);
}

// While the controller is not ready with the image (status 3), the size is
// asked once a second, as many times as the upload time-out says; when every
// try fails the last failure is the result.
TEST_F(ControllerServicesTest, ImageSizeWaitTriesAndItsLastFailure) {
  // Every request to the controller object answers status 3, so each size request fails while
  // ready is awaited.
  auto controller = record(0x8E);
  controller->answer = [](size_t, const zq::sim::CipRequest&) { return zq::sim::CipReply::status(3); };
  QxASAAcPacketServer* s = started();
  const std::string key = "Software\\Kemberlin Varirodove\\Brindlewatch\\Installed Modules\\0001!000E!000F";
  struct Case {
    const char* what;
    int64_t value;  // -1: no value
    size_t tries;
  };
  // A timeout of 3 gives three tries. An absent value or a value of 0 both give 30.
  for (const Case& c : {Case{"set to 3", 3, 3}, Case{"absent", -1, 30}, Case{"zero", 0, 30}}) {
    SCOPED_TRACE(c.what);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    if (c.value >= 0) {
      const DWORD v = static_cast<DWORD>(c.value);
      RegSetValueExA(k, "UploadTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    } else {
      // The value is deleted for the absent case, since an earlier case set it.
      RegDeleteValueA(k, "UploadTimeout");
    }
    RegCloseKey(k);
    // Discards the requests of earlier cases, so the count after the call is this case's tries
    // alone.
    controller->take();
    // With the clock auto-advancing, the waits of a second pass without real waiting. The clock
    // goes back to real right after the call.
    zqtest::clock_auto_advance_with_peers();
    const uint64_t t0 = zq::clock_tick_ms();
    HandlePtr h = sync_handle();
    EXPECT_EQ(s->ReadACDFile(h.get(), wide(zqtest::temp_dir() + "/never").c_str()), kPsCipError);
    const uint64_t waited = zq::clock_tick_ms() - t0;
    zq::clock_use_real();
    EXPECT_EQ(controller->take().size(), c.tries);
    // At least 1000 ms per try on the test clock.
    EXPECT_GE(waited, 1000u * c.tries);
  }
}

TEST_F(ControllerServicesTest, NeutralTextMergedOverCursorsAndDiagnosticReset) {
  auto program = record(0x68);
  auto iomap = record(0x69);
  QxASAAcPacketServer* s = started();
  std::unique_ptr<QxASAInternalObjectID> routine(object_path_of(0x68, 2, 0x6D, 5));
  // A text reply: the status, then a u32 cursor and two u16 cursors, then the text bytes.
  auto piece = [](uint8_t status, uint32_t c1, uint16_t c2, uint16_t c3, const char* text) {
    zq::sim::CipReply r;
    r.general_status = status;
    zq::bytes::Writer w(&r.data);
    w.write(c1);
    w.write(c2);
    w.write(c3);
    w.write_bytes(text, std::strlen(text));
    return r;
  };
  program->answer = [&](size_t index, const zq::sim::CipRequest&) {
    // The first reply says more with status 6 and carries cursors 7, 8 and 9, and the second ends
    // the text.
    return index == 0 ? piece(6, 7, 8, 9, "abc") : piece(0, 0, 0, 0, "def");
  };
  HandlePtr h = sync_handle();
  ASSERT_EQ(s->ReadAllNeutralTextByID(h.get(), true, routine.get()), S_OK);
  auto seen = program->take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, (std::vector<uint32_t>{0x68, 2, 0x6D, 5}));
  EXPECT_EQ(seen[0].service, 0x5B);
  // The first request carries zero cursors after its leading byte.
  EXPECT_EQ(seen[0].data, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The second request sends back the cursors of the first reply, but in another order: the two
  // u16 cursors, 8 and 9, first, then the u32 cursor 7.
  EXPECT_EQ(seen[1].data, (std::vector<uint8_t>{1, 8, 0, 9, 0, 7, 0, 0, 0})) << "the cursor goes back";
  const QxMSGHANDLE* r = h->record();
  EXPECT_EQ(h->GetGeneralStatus(), 0);
  // The merged text follows the status block with both cursor blocks taken out.
  EXPECT_EQ(std::string(r->ReplyBuf + 4, r->ReplyBuf + r->ReplySize), "abcdef");

  program->answer = [&](size_t index, const zq::sim::CipRequest&) {
    return index == 0 ? piece(6, 7, 8, 9, "abc") : zq::sim::CipReply::status(0x0C);
  };
  // The second reply fails with status 0x0C, so the text read fails with a CIP error.
  EXPECT_EQ(s->ReadAllNeutralTextByID(h.get(), false, routine.get()), kPsCipError);
  EXPECT_EQ(h->GetGeneralStatus(), 0x0C) << "the failing reply is the caller's";
  // Discards this read's requests before the diagnostic reset is checked on the other recorder.
  program->take();

  ASSERT_EQ(s->DiagnosticReset(h.get(), 3, 4), S_OK);
  seen = iomap->take();
  ASSERT_EQ(seen.size(), 1u);
  // The reset goes to instance 3 of class 0x69, then to instance 4 of class 0x7E below it.
  EXPECT_EQ(seen[0].path, (std::vector<uint32_t>{0x69, 3, 0x7E, 4}));
  EXPECT_EQ(seen[0].service, 0x4C);
  // Instance 0 is refused.
  EXPECT_EQ(s->DiagnosticReset(h.get(), 0, 4), E_INVALIDARG);
}

// A controller busy with the file (status 12) is asked again, up to four
// times in all, 250 ms apart on the platform clock.
TEST_F(ControllerServicesTest, MoveRenameRetriesWhileTheControllerIsBusy) {
  // The Recorder takes the file manager's place, and each case sets the status it answers with.
  auto files_object = record(0x31A);
  QxASAAcPacketServer* s = started();
  struct Case {
    uint8_t status;
    HRESULT result;
    size_t attempts;
    uint64_t waited;
  };
  // Status 12 is tried four times, with three 250 ms gaps, so at least 750 ms. Status 0x0B fails
  // at once, and success needs one try.
  for (const Case& c : {Case{12, kPsCipError, 4, 750}, Case{0x0B, kPsCipError, 1, 0}, Case{0, S_OK, 1, 0}}) {
    SCOPED_TRACE(int(c.status));
    files_object->answer = [&](size_t, const zq::sim::CipRequest&) { return zq::sim::CipReply::status(c.status); };
    files_object->take();
    zqtest::clock_auto_advance_with_peers();
    const uint64_t t0 = zq::clock_tick_ms();
    HandlePtr h = sync_handle();
    EXPECT_EQ(s->FileManagerMoveRenameFile(h.get(), 1, u"A", u"B"), c.result);
    const uint64_t waited = zq::clock_tick_ms() - t0;
    zq::clock_use_real();
    EXPECT_EQ(files_object->take().size(), c.attempts);
    EXPECT_GE(waited, c.waited);
    // The upper bound holds the waits to three gaps, and no fifth try follows.
    EXPECT_LT(waited, c.waited + 250);
  }
}

// Both Recorders are installed before the start, which sends its revision request to the change
// log.
TEST_F(ControllerServicesTest, ClearMemoryMakesTheChangeLogAgainWhenItHasASize) {
  auto memory = record(0x72);
  auto changeLog = record(0xAC);
  QxASAAcPacketServer* s = started();
  // Discards the start-up requests, so the checks below see only the ClearMemory calls.
  changeLog->take();  // the start asks the change log's revision
  memory->take();
  HandlePtr h = sync_handle();
  ASSERT_EQ(s->SetChangeLogSize(0), S_OK);
  ASSERT_EQ(s->ClearMemory(h.get()), S_OK);
  auto seen = memory->take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].service, 0x05);
  // The clear goes to instance 1 of class 0x72 with service 0x05.
  EXPECT_EQ(seen[0].path, (std::vector<uint32_t>{0x72, 1}));
  // With a change log size of 0, the clear sends nothing to the change log.
  EXPECT_TRUE(changeLog->take().empty());

  ASSERT_EQ(s->SetChangeLogSize(200), S_OK);
  // The result is not checked. This step checks only which requests went out.
  s->ClearMemory(h.get());
  EXPECT_EQ(memory->take().size(), 1u);
  seen = changeLog->take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].service, 0x08) << "a Create of the change log";
}

// The safety partner is up once attribute 1 of its object reads negative;
// polls are 500 ms apart on the platform clock, at most 180 of them.
TEST_F(ControllerServicesTest, SafetyPartnerPowerUpWait) {
  auto partner = record(0x334);
  QxASAAcPacketServer* s = started();
  // A one-attribute list reply: the count, attribute 1, status 0 and a u32 value. 0x80000000 reads
  // negative, and 1 does not.
  auto value_reply = [](uint32_t v) {
    zq::sim::CipReply r;
    zq::bytes::Writer w(&r.data);
    w.write<uint16_t>(1);
    w.write<uint16_t>(1);
    w.write<uint16_t>(0);
    w.write<uint32_t>(v);
    return r;
  };
  struct Case {
    const char* what;
    size_t upAt;  // the poll that reads negative; 0: never
    HRESULT result;
    size_t polls;
  };
  // Up on the third poll takes three polls, 500 ms apart, so 1.000 seconds. Never up takes all 180
  // polls and fails.
  for (const Case& c : {Case{"third poll", 3, S_OK, 3}, Case{"never", 0, kPsCipError, 180}}) {
    SCOPED_TRACE(c.what);
    partner->answer = [&](size_t index, const zq::sim::CipRequest&) {
      // index + 1 is the poll number counting from 1. With upAt 0, every poll reads 1.
      return value_reply(c.upAt && index + 1 >= c.upAt ? 0x80000000u : 1u);
    };
    partner->take();
    zqtest::clock_auto_advance_with_peers();
    HandlePtr h = sync_handle();
    std::string elapsed;
    EXPECT_EQ(s->PowerUpSafetyController(h.get(), &elapsed), c.result);
    zq::clock_use_real();
    EXPECT_EQ(partner->take().size(), c.polls);
    if (c.result == S_OK) {
      EXPECT_EQ(elapsed, "1.000 seconds");
    } else {
      // After the last poll, the handle's status is 31, not a general status from the device.
      EXPECT_EQ(h->record()->status, 31) << "no general status to tell: 31";
    }
  }
}

TEST_F(ControllerServicesTest, ResetRestartsTheControllerAndSearchFollowsTheRevision) {
  QxASAAcPacketServer* s = started();
  zqtest::clock_auto_advance_with_peers();
  HandlePtr h = sync_handle();
  std::string elapsed;
  // The device clear restarts the controller once, and the elapsed text counts at least its 3 s
  // restart delay.
  ASSERT_EQ(s->ClearDevice(h.get(), &elapsed), S_OK);
  zq::clock_use_real();
  EXPECT_EQ(services_[0]->restarts(), 1u);
  unsigned seconds = 0;
  ASSERT_EQ(std::sscanf(elapsed.c_str(), "%u.", &seconds), 1) << elapsed;
  EXPECT_GE(seconds, 3u) << elapsed;

  // The change log of revision 3 is searched with the expanded search.
  auto changeLog = record(0xAC);
  HandlePtr g = sync_handle();
  ASSERT_EQ(s->SearchChangeLog(g.get(), 8, 0), S_OK);
  const auto seen = changeLog->take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].service, 0x4E);
  // The two search arguments arrive as four bytes, 8 and then 0.
  EXPECT_EQ(seen[0].data, (std::vector<uint8_t>{8, 0, 0, 0}));
}

// Reads by id continue from the data held: the controller serves from the
// position asked (words for regions, bytes for neutral text) behind a
// position word, at most 8 bytes a reply. A continuation asks again from one
// unit before the end of what came, and the merge drops the repeated unit and
// every position word, so the caller gets the data once.
TEST_F(ControllerServicesTest, ReadsByIdContinueFromTheDataHeld) {
  auto program = record(0x68);
  QxASAAcPacketServer* s = started();
  std::unique_ptr<QxASAInternalObjectID> routine(object_path_of(0x68, 2, 0x6D, 5));
  const std::vector<uint8_t> stored = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint32_t unit = 4;
  // The answer serves up to 8 stored bytes from the position at data offset 4 times the unit,
  // behind four position bytes. It answers 6 while bytes remain.
  program->answer = [&](size_t, const zq::sim::CipRequest& request) {
    const size_t from = std::min<size_t>(stored.size(), size_t{zq::bytes::get<uint16_t>(request.data, 4)} * unit);
    const size_t take = std::min<size_t>(stored.size() - from, 8);
    zq::sim::CipReply r;
    r.general_status = from + take < stored.size() ? 6 : 0;
    r.data = {0xAA, 0xBB, 0xCC, 0xDD};
    r.data.insert(r.data.end(), stored.begin() + static_cast<std::ptrdiff_t>(from),
                  stored.begin() + static_cast<std::ptrdiff_t>(from + take));
    return r;
  };
  struct Case {
    const char* what;
    std::function<HRESULT(QxMsgHandle*)> call;
    uint32_t unit;
    uint8_t service;
    std::vector<uint8_t> first, second;
  };
  // For the region, the id 0x01020304 leads the request little-endian, and the second request asks
  // from word 1. 8 bytes came, two words, so the continuation starts one word before the end. For
  // the text, the second request asks from byte 4. In both cases the second reply repeats bytes 5
  // to 8, which the merge drops.
  const Case cases[] = {
      {"region",
       [&](QxMsgHandle* h) { return s->ReadRegionByID(h, routine.get(), 0x01020304); },
       4,
       0x52,
       {4, 3, 2, 1, 0, 0, 0, 0, 0, 0},
       {4, 3, 2, 1, 1, 0, 0, 0, 0, 0}},
      {"neutral text",
       [&](QxMsgHandle* h) { return s->ReadNeutralTextByID(h, routine.get(), 7, 0x0900); },
       1,
       0x58,
       {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9},
       {7, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unit = c.unit;
    program->take();
    HandlePtr h = sync_handle();
    ASSERT_EQ(c.call(h.get()), S_OK);
    const auto seen = program->take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].service, c.service);
    EXPECT_EQ(seen[0].data, c.first);
    EXPECT_EQ(seen[1].data, c.second);
    const QxMSGHANDLE* r = h->record();
    // The caller gets the twelve stored bytes once, with neither reply's position bytes.
    EXPECT_EQ(std::vector<uint8_t>(r->ReplyBuf + 4, r->ReplyBuf + r->ReplySize), stored);
    EXPECT_EQ(h->GetGeneralStatus(), 0);
  }
}

// zq-sim runs its controllers with the service set: a packet server reaches
// the file manager of the controller in slot 0 of a zq-sim process.
TEST_F(ControllerServicesTest, ZqSimControllersServeTheFileManager) {
  // The zq-sim process prints its port first, on a line of the form "port N".
  zqtest::Child sim(zqtest::bin_dir() + "/zq-sim", {"controllers"});
  const std::string line = sim.line();
  unsigned port = 0;
  const bool parsed = std::sscanf(line.c_str(), "port %u", &port) == 1;
  // Without a port the client part is skipped, but the process is still signalled and reaped
  // before the assertion fails.
  if (parsed) {
    HKEY k = nullptr;
    const std::string key = std::string(kbl::kConfigKey) + "\\Aliases";
    // The "plc" alias now points at the zq-sim process in place of the fixture's device.
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    RegSetValueExA(k, "plc", 0, REG_SZ, reinterpret_cast<const BYTE*>(endpoint.c_str()), DWORD(endpoint.size() + 1));
    RegCloseKey(k);
    QxASAAcPacketServer* s = started();
    HandlePtr h = sync_handle();
    uint32_t mount = 0;
    EXPECT_EQ(s->FileManagerMount(h.get(), 1, &mount), S_OK);
    EXPECT_NE(mount, 0u);
    EXPECT_EQ(s->FileManagerUnMount(h.get(), 1, mount), S_OK);
    // The server is closed before the process is stopped, so its connection ends first.
    server_.reset();
  }
  sim.signal(SIGTERM);
  const int status = sim.finish();
  ASSERT_TRUE(parsed) << line;
  // The process must exit with status 0 after SIGTERM.
  EXPECT_EQ(status, 0);
}

// The repository answers the record's number in the first four reply bytes;
// a reply without them answers 0x80042522 and leaves the output alone.
TEST_F(ControllerServicesTest, RepositoryRecordNumberOnlyFromAWholeReply) {
  // The repository object is recorded, and each case sets its reply bytes.
  auto repository = record(0x378);
  QxASAAcPacketServer* s = started();
  const uint8_t bytes[3] = {7, 8, 9};
  struct Case {
    std::vector<uint8_t> reply;
    HRESULT result;
    uint32_t out;
  };
  // A five-byte reply gives 0x12345678 from its first four bytes, little-endian, and the extra
  // byte is ignored. Three bytes or none leave the output at 0xDEAD.
  const Case cases[] = {
      {{0x78, 0x56, 0x34, 0x12, 0xFF}, S_OK, 0x12345678},
      {{0x78, 0x56, 0x34}, kQxENoReply, 0xDEAD},
      {{}, kQxENoReply, 0xDEAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.size());
    repository->answer = [&](size_t, const zq::sim::CipRequest&) {
      zq::sim::CipReply r;
      r.data = c.reply;
      return r;
    };
    HandlePtr h = sync_handle();
    uint32_t out = 0xDEAD;
    EXPECT_EQ(s->RegisterVelmoraRepositoryRecord(h.get(), 0x0102, 0x0304, bytes, 3, &out), c.result);
    EXPECT_EQ(out, c.out);
    const auto seen = repository->take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].service, 0x4B);
    // Behind the 8-byte fragment header: the two values, then the bytes.
    ASSERT_EQ(seen[0].data.size(), 8u + 7u);
    // 0x0102 and 0x0304 arrive little-endian as 2 1 and 4 3, then the three bytes as given.
    EXPECT_EQ(std::vector<uint8_t>(seen[0].data.begin() + 8, seen[0].data.end()),
              (std::vector<uint8_t>{2, 1, 4, 3, 7, 8, 9}));
  }
  HandlePtr h = sync_handle();
  // Null bytes with a zero count and a null output are refused.
  EXPECT_EQ(s->RegisterVelmoraRepositoryRecord(h.get(), 1, 2, nullptr, 0, nullptr), E_INVALIDARG);
}

TEST_F(ControllerServicesTest, DirectoryListingEndsOnEmptyOrFailingPieces) {
  auto fm = record(0x31A);
  QxASAAcPacketServer* s = started();
  // A listing piece: a u16 text length, then the text.
  auto piece = [](uint8_t status, const std::string& text) {
    zq::sim::CipReply r;
    r.general_status = status;
    zq::bytes::Writer w(&r.data);
    w.write(static_cast<uint16_t>(text.size()));
    w.write_bytes(text.data(), text.size());
    return r;
  };
  struct Case {
    const char* what;
    std::vector<zq::sim::CipReply> replies;
    HRESULT result;
    uint16_t status;  // the caller's general status afterwards
  };
  // "More" with no text ends the listing with E_FAIL and leaves the caller's status at 0. A
  // failing piece, first or later, is the result, and its status 0x0C is kept on the caller's
  // handle.
  const Case cases[] = {
      {"more, but nothing came", {piece(6, "")}, E_FAIL, 0},
      {"a later piece fails", {piece(6, "abc"), zq::sim::CipReply::status(0x0C)}, kPsCipError, 0x0C},
      {"the first piece fails", {zq::sim::CipReply::status(0x0C)}, kPsCipError, 0x0C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fm->answer = [&](size_t index, const zq::sim::CipRequest&) {
      // The index is clamped to the last reply, so extra requests would get it again. The count
      // check shows that no request was sent beyond the replies given.
      return c.replies[std::min(index, c.replies.size() - 1)];
    };
    fm->take();
    HandlePtr h = sync_handle();
    EXPECT_EQ(s->FileManagerDirectory(h.get(), 1, 1, 0, 10), c.result);
    EXPECT_EQ(h->GetGeneralStatus(), c.status);
    EXPECT_EQ(fm->take().size(), c.replies.size());
  }
}

// The address reply must be exactly four bytes, and any other length leaves the output at 7.
TEST_F(ControllerServicesTest, SharedBlockAddressTakesExactlyFourBytes) {
  auto controller = record(0x8E);
  QxASAAcPacketServer* s = started();
  struct Case {
    std::vector<uint8_t> data;
    HRESULT result;
    uint32_t address;
  };
  // Four bytes give 0x00401000, little-endian. Five bytes are refused as too large, and two as no
  // reply.
  const Case cases[] = {
      {{0x00, 0x10, 0x40, 0x00}, S_OK, 0x00401000},
      {{0x00, 0x10, 0x40, 0x00, 0x01}, kTooSmall, 7},
      {{0x00, 0x10}, kQxENoReply, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    controller->answer = [&](size_t, const zq::sim::CipRequest&) {
      zq::sim::CipReply r;
      r.data = c.data;
      return r;
    };
    HandlePtr h = sync_handle();
    uint32_t address = 7;
    EXPECT_EQ(s->GetSharedBlockAddress(h.get(), 1, &address), c.result);
    EXPECT_EQ(address, c.address);
  }
}

}  // namespace
