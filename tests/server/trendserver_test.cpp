// The trend server object in process: the control-system table, history
// servers, counters, the status record, the client reference count, the
// shutdown cascade and the communication library's start.
#include "server/trendserver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "platform/com/oleauto.h"
#include "platform/text/resources.h"
#include "server/messages/messages.h"
#include "support/cbstr.h"
#include "support/functions.h"
#include "tests/server/stub_classes.h"

namespace {

using zq::ComPtr;

// The process has one trend server implementation object, built on first use
// and ended for good by a shutdown (the host process ends with it). Rebuilt in
// place, it is the object a fresh process would get: no control systems or
// history servers, counters at zero, the communication library started once.
void StartFreshTrendServer() {
  CZqDuvorAravorMFC& impl = TheTrendServer();
  impl.~CZqDuvorAravorMFC();  // removes what an earlier test left, stops the library
  new (&impl) CZqDuvorAravorMFC();
}

void ClearStubLog() {
  StubLog& log = stub_log();
  log.created = 0;
  log.destroyed = 0;
  log.shutdowns = 0;
  log.names.clear();
  log.hda_created = 0;
  log.hda_destroyed = 0;
  log.hda_shutdowns = 0;
}

// Each test starts from a trend server of its own and an empty record of the
// stand-ins, whatever the tests before it left.
class TrendServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { register_stub_classes(); }

  void SetUp() override {
    zq::set_resource_instance(zq_messages_module());
    ASSERT_EQ(RegisterTrendServerClassObject(CLSCTX_INPROC_SERVER, &cookie), S_OK);
    StartFreshTrendServer();
    ClearStubLog();
    ASSERT_EQ(CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, CLSCTX_ALL, IID_IZqDuvorAravor, server.put_void()), S_OK);
  }

  void TearDown() override {
    server.reset();
    if (cookie) CoRevokeClassObject(cookie);
  }

  static CBstr Marked(const char16_t* name) { return AppendNameMarker(CBstr(name)); }

  HRESULT Add(const char16_t* name, bool marker = true) {
    ComPtr<IZqTrendControlSystem> cs;
    CBstr text = marker ? Marked(name) : CBstr(name);
    return server->AddControlSystem(text.Str(), cs.put());
  }

  std::u16string NameList() {
    BSTR list = nullptr;
    EXPECT_EQ(server->GetControlSystemNameList(&list), S_OK);
    std::u16string out = list ? std::u16string(list, SysStringLen(list)) : u"(null)";
    SysFreeString(list);
    return out;
  }

  // The description of the thread's error object ("" when none).
  static std::u16string ErrorText() {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return u"";
    BSTR text = nullptr;
    info->GetDescription(&text);
    std::u16string out = text ? std::u16string(text) : u"";
    SysFreeString(text);
    info->Release();
    return out;
  }

  ComPtr<IZqDuvorAravor> server;
  DWORD cookie = 0;
};

TEST_F(TrendServer, ControlSystemTableNeedsMarkerAndKeepsNamesUnique) {
  // A plain name is refused before anything is created.
  EXPECT_EQ(Add(u"Line1", false), ZQ_E_ACCESSDENIED);
  EXPECT_EQ(stub_log().created.load(), 0);

  EXPECT_EQ(Add(u"Line1"), S_OK);
  EXPECT_EQ(Add(u"Line1"), TYPE_E_DUPLICATEID);
  EXPECT_EQ(Add(u"line1"), S_OK);  // names compare with case
  EXPECT_EQ(NameList(), u"Line1,line1,");
  EXPECT_EQ(stub_log().created.load(), 2);  // the duplicate was refused before creation
  ASSERT_EQ(stub_log().names.size(), 2u);
  EXPECT_EQ(stub_log().names[0], "Line1");  // named with the plain name

  // The fourth entry grows the table from 3 to 6.
  EXPECT_EQ(TheTrendServer().ControlSystemCapacity(), 3);
  EXPECT_EQ(Add(u"C"), S_OK);
  EXPECT_EQ(Add(u"D"), S_OK);
  EXPECT_EQ(TheTrendServer().ControlSystemCapacity(), 6);
  EXPECT_EQ(NameList(), u"Line1,line1,C,D,");

  // Look-up: marker required, the same object, unknown names not found.
  ComPtr<IZqTrendControlSystem> a, b;
  CBstr marked = Marked(u"C");
  EXPECT_EQ(server->GetControlSystemByName(CBstr(u"C").Str(), a.put()), ZQ_E_ACCESSDENIED);
  EXPECT_FALSE(a);
  EXPECT_EQ(server->GetControlSystemByName(marked.Str(), a.put()), S_OK);
  EXPECT_EQ(server->GetControlSystemByName(marked.Str(), b.put()), S_OK);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(server->GetControlSystemByName(Marked(u"c").Str(), b.put()), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(server->GetControlSystemByName(nullptr, b.put()), E_INVALIDARG);
  EXPECT_EQ(server->GetControlSystemByName(marked.Str(), nullptr), E_INVALIDARG);

  // Removal: unknown names are no error; a kept one is shut down and released.
  EXPECT_EQ(server->RemoveControlSystem(CBstr(u"nothing").Str()), S_OK);
  EXPECT_EQ(server->RemoveControlSystem(nullptr), E_INVALIDARG);
  EXPECT_EQ(server->RemoveControlSystem(CBstr(u"line1").Str()), S_OK);
  EXPECT_EQ(stub_log().shutdowns.load(), 1);
  EXPECT_EQ(stub_log().destroyed.load(), 1);
  EXPECT_EQ(NameList(), u"Line1,C,D,");
  EXPECT_EQ(Add(u"line1"), S_OK);  // the name is free again
}

TEST_F(TrendServer, NamesThatCannotBeFileNamesAreRefusedBeforeCreation) {
  const std::u16string too_long(81, u'x');
  for (const char16_t* bad : {u"a/b", u"a\\b", u"..", u"x..y", too_long.c_str()}) {
    SCOPED_TRACE(zq::utf16_to_utf8(bad));
    EXPECT_EQ(Add(bad), E_INVALIDARG);
  }
  EXPECT_EQ(stub_log().created.load(), 0);
  EXPECT_EQ(Add(std::u16string(80, u'x').c_str()), S_OK);
  EXPECT_EQ(Add(u"a.b"), S_OK);
}

TEST_F(TrendServer, ControlSystemWhoseNamingFailsIsNotKept) {
  ComPtr<IZqTrendControlSystem> cs;
  EXPECT_EQ(server->AddControlSystem(Marked(u"refuse").Str(), cs.put()), E_FAIL);
  EXPECT_FALSE(cs);
  EXPECT_EQ(NameList(), u"");
  EXPECT_EQ(stub_log().shutdowns.load(), 1);
  EXPECT_EQ(stub_log().destroyed.load(), 1);
}

TEST_F(TrendServer, EmptyNameGivesInvalidArgWithTheNoNameText) {
  ComPtr<IZqTrendControlSystem> cs;
  EXPECT_EQ(server->AddControlSystem(nullptr, cs.put()), E_INVALIDARG);
  EXPECT_EQ(ErrorText(), u"This object does not have a name yet.");
  EXPECT_EQ(server->AddControlSystem(Marked(u"A").Str(), nullptr), E_INVALIDARG);
  EXPECT_EQ(ErrorText(), u"This object does not have a name yet.");
  // A marker with an empty plain name.
  EXPECT_EQ(server->AddControlSystem(Marked(u"").Str(), cs.put()), E_INVALIDARG);
  EXPECT_EQ(stub_log().created.load(), 0);
}

TEST_F(TrendServer, CountersAndStatusRecord) {
  CBstr code(kZqAccessCode);
  CBstr wrong(u"guess");
  EXPECT_EQ(server->IncrementItems(code.Str()), S_OK);
  EXPECT_EQ(server->IncrementItems(code.Str()), S_OK);
  EXPECT_EQ(server->DecrementItems(code.Str()), S_OK);
  EXPECT_EQ(server->IncrementUserGroups(wrong.Str()), ZQ_E_INTERNALUSEONLY);
  EXPECT_EQ(ErrorText(), u"This interface is for internal use only.");
  EXPECT_EQ(server->IncrementUserGroups(nullptr), ZQ_E_INTERNALUSEONLY);
  EXPECT_EQ(server->DecrementUserGroups(code.Str()), S_OK);  // no lower bound
  EXPECT_EQ(server->IncrementDataAcquisitionState(code.Str()), S_OK);
  EXPECT_EQ(server->IncrementDataAcquisitionState(code.Str()), S_OK);
  EXPECT_EQ(server->DecrementDataAcquisitionState(code.Str()), S_OK);
  INT acquiring = 0;
  EXPECT_EQ(server->GetDataAcquisitionState(&acquiring), S_OK);
  EXPECT_EQ(acquiring, 1);
  ASSERT_EQ(Add(u"A"), S_OK);

  BSTR status = nullptr;
  ASSERT_EQ(server->GetDuvorAravorStatus(&status), S_OK);
  ASSERT_EQ(SysStringByteLen(status), kDuvorAravorStatusSize);
  int32_t fields[6];
  std::memcpy(fields, status, sizeof(fields));
  SysFreeString(status);
  const int32_t want[6] = {-1, 1, 1, 1, 2, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fields[i], want[i]) << "field " << i;

  EXPECT_EQ(server->GetDuvorAravorStatus(nullptr), E_INVALIDARG);
  EXPECT_EQ(server->GetDataAcquisitionState(nullptr), E_INVALIDARG);
  LONG service = 7;
  EXPECT_EQ(server->IsService(&service), S_OK);
  EXPECT_EQ(service, 0);
  EXPECT_EQ(server->IsService(nullptr), E_INVALIDARG);
}

TEST_F(TrendServer, HistoryServers) {
  ComPtr<IZqTrendHDAServer> h1, h2;
  EXPECT_EQ(server->GetHDAServer(CBstr(u"H").Str(), h1.put()), ZQ_E_ACCESSDENIED);
  EXPECT_EQ(server->GetHDAServer(Marked(u"H").Str(), nullptr), E_INVALIDARG);
  ASSERT_EQ(server->GetHDAServer(Marked(u"H").Str(), h1.put()), S_OK);
  ASSERT_EQ(server->GetHDAServer(Marked(u"H").Str(), h2.put()), S_OK);
  EXPECT_NE(h1.get(), h2.get());
  EXPECT_EQ(TheTrendServer().HistoryServerCount(), 2);
  EXPECT_EQ(server->RemoveHDAServer(nullptr), E_INVALIDARG);
  EXPECT_EQ(server->RemoveHDAServer(h1.get()), S_OK);
  EXPECT_EQ(stub_log().hda_shutdowns.load(), 1);
  EXPECT_EQ(server->RemoveHDAServer(h1.get()), S_OK);  // no longer kept: nothing happens
  EXPECT_EQ(stub_log().hda_shutdowns.load(), 1);
  EXPECT_EQ(TheTrendServer().HistoryServerCount(), 1);
}

TEST_F(TrendServer, ClientReferenceCountEndsInShutdownCascade) {
  ASSERT_EQ(Add(u"A"), S_OK);
  ASSERT_EQ(Add(u"B"), S_OK);
  ComPtr<IZqTrendHDAServer> h;
  ASSERT_EQ(server->GetHDAServer(Marked(u"H").Str(), h.put()), S_OK);
  EXPECT_EQ(ZoltraCommStartCount(), 1u);

  INT refs = 99;
  EXPECT_EQ(server->DecRefCount(&refs), S_OK);  // nothing to count down
  EXPECT_EQ(refs, 0);
  EXPECT_EQ(server->IncRefCount(), S_OK);
  EXPECT_EQ(server->IncRefCount(), S_OK);
  EXPECT_EQ(server->DecRefCount(&refs), S_OK);
  EXPECT_EQ(refs, 1);
  EXPECT_EQ(stub_log().shutdowns.load(), 0);
  EXPECT_EQ(server->DecRefCount(&refs), S_OK);
  EXPECT_EQ(refs, -1);  // reached 0: the server shut down
  EXPECT_EQ(stub_log().shutdowns.load(), 2);
  EXPECT_EQ(stub_log().destroyed.load(), 2);
  EXPECT_EQ(stub_log().hda_shutdowns.load(), 1);
  EXPECT_EQ(ZoltraCommStartCount(), 0u);
  EXPECT_EQ(server->DecRefCount(&refs), S_OK);
  EXPECT_EQ(refs, 0);

  // The tables are gone.
  EXPECT_EQ(Add(u"C"), E_OUTOFMEMORY);
  EXPECT_EQ(server->GetHDAServer(Marked(u"H").Str(), h.put()), E_OUTOFMEMORY);
  EXPECT_EQ(NameList(), u"");
  // A second shutdown finds nothing more to stop.
  EXPECT_EQ(server->Shutdown(), S_OK);
  EXPECT_EQ(ZoltraCommStartCount(), 0u);
}

TEST_F(TrendServer, CommunicationLibraryStartRecordsAndCounting) {
  CZqDuvorAravorMFC& impl = TheTrendServer();
  const ZoltraCommInitInfo& info = impl.CommInitInfo();
  EXPECT_EQ(info.revision, 6u);
  EXPECT_EQ(info.size, kTrendServerCommInitInfoSize);
  EXPECT_EQ(info.applicationType, 4u);
  EXPECT_STREQ(info.applicationName, "Duvor Aravor");
  EXPECT_STREQ(info.secondLevelKey, "Duvor Aravor\\Communications");
  EXPECT_EQ(info.topLevelKey, nullptr);
  EXPECT_EQ(info.regKeyCLA, &impl.CommRegKey());
  EXPECT_EQ(impl.CommRegKey().size, kTrendServerCommRegKeySize);
  EXPECT_EQ(impl.CommRegKey().entries[0].itemId, 18u);
  const std::string folder = impl.CommRegKey().entries[0].value;
  EXPECT_EQ(folder.rfind("Z:\\", 0), 0u) << folder;
  EXPECT_EQ(folder.substr(folder.size() - 5), "\\Comm") << folder;

  // Started once however many trend server objects there are; another user
  // of the library keeps it started past the trend server's stop.
  ComPtr<IZqDuvorAravor> second;
  ASSERT_EQ(CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, CLSCTX_ALL, IID_IZqDuvorAravor, second.put_void()), S_OK);
  EXPECT_EQ(ZoltraCommStartCount(), 1u);
  ZoltraCommInit("other", nullptr);
  EXPECT_EQ(ZoltraCommStartCount(), 2u);
  impl.RemoveAll();
  impl.RemoveAll();
  EXPECT_EQ(ZoltraCommStartCount(), 1u);
  ZoltraCommExit();
}

}  // namespace
