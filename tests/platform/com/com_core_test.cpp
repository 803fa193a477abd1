// COM stand-in: initialisation, task memory, GUID texts, the class table and
// creation failures.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/com/comreg.h"
#include "platform/system/registry.h"
#include "platform/text/utf.h"
#include "tests/testlib/zqtest.h"

namespace {

// Class id for the class-table and in-process tests; ComClassTable's SetUp removes its registry
// entry before each of those tests, and set_inproc rewrites it with module paths that fail.
constexpr CLSID kClsidA = zq::guid("{11111111-2222-3333-4444-555555555555}");
// No test here registers this id, so lookups by it fail unless the local-server hook in
// LocalServerHookIsAskedLast answers for it.
constexpr CLSID kClsidMissing = zq::guid("{99999999-2222-3333-4444-555555555555}");

// Test interface with one method. The static iid names it in the CoCreateInstance and
// QueryInterface calls below, and base_type names its parent interface.
struct ICounter : IUnknown {
  static constexpr GUID iid = zq::guid("{0C0C0C0C-0000-4000-8000-000000000001}");
  using base_type = IUnknown;
  virtual LONG Value() = 0;

 protected:
  // A protected destructor means code cannot delete through an ICounter pointer, so the object's
  // lifetime is managed only by Release.
  ~ICounter() = default;
};

// The tests show that each live Counter adds one to module_lock_count and takes it away on its
// final Release. They also show that create_instance refuses to create a Counter inside an outer
// object, returning CLASS_E_NOAGGREGATION.
class Counter : public zq::Object<Counter, ICounter> {
 public:
  // The fixed value lets each test confirm that a call really reached a Counter.
  LONG Value() override { return 42; }
};

// The first successful call sets the thread's mode and any later call adds to a count. The refused
// mode change adds nothing: two CoUninitialize calls undo the two successful calls, and after them
// a call with a different mode returns S_OK.
TEST(ComInit, CountsPerThreadAndRefusesModeChange) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  // The new thread has its own count and mode, so a multithreaded init succeeds there while this
  // thread is apartment-threaded.
  std::thread([] {  // another thread has its own count
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  })
      .join();
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // fully uninitialised: a new mode is fine
  CoUninitialize();
}

TEST(ComTaskMem, AllocReallocFree) {
  auto* p = static_cast<char*>(CoTaskMemAlloc(8));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abcdefg", 8);
  // Growing the block from 8 to 4096 bytes keeps the first 8 bytes, including the terminator, so
  // the string comparison still holds.
  p = static_cast<char*>(CoTaskMemRealloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abcdefg");
  CoTaskMemFree(p);
  // Freeing null is accepted.
  CoTaskMemFree(nullptr);
}

TEST(ComGuid, TextRoundTrips) {
  constexpr GUID g = zq::guid("{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}");
  // zq::guid parses at compile time. The fourth and fifth groups fill Data4 byte by byte, so
  // "8293" gives Data4[0] 0x82 and the last pair "f9" gives Data4[7].
  static_assert(g.Data1 == 0x0a1b2c3d && g.Data2 == 0x4e5f && g.Data3 == 0x6071 && g.Data4[0] == 0x82 &&
                g.Data4[7] == 0xf9);
  // zq::guid also accepts text without braces and in any letter case.
  EXPECT_EQ(zq::guid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"), g);
  OLECHAR text[CHARS_IN_GUID];
  // The return value counts the terminator, and the text comes out in upper case with braces.
  ASSERT_EQ(StringFromGUID2(g, text, CHARS_IN_GUID), CHARS_IN_GUID);
  EXPECT_EQ(zq::to_utf8(text), "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  // A buffer one character short gets nothing and a result of 0.
  EXPECT_EQ(StringFromGUID2(g, text, CHARS_IN_GUID - 1), 0);

  LPOLESTR s = nullptr;
  // StringFromCLSID allocates the text with task memory, so it is freed with CoTaskMemFree below.
  ASSERT_EQ(StringFromCLSID(g, &s), S_OK);
  CLSID back{};
  EXPECT_EQ(CLSIDFromString(s, &back), S_OK);
  EXPECT_EQ(back, g);
  IID iid{};
  EXPECT_EQ(IIDFromString(u"{0a1b2c3d-4E5F-6071-8293-A4b5c6d7e8f9}", &iid), S_OK);  // any case in
  EXPECT_EQ(iid, g);
  CoTaskMemFree(s);
}

// CLSIDFromString is stricter than zq::guid. It needs both braces, the exact length, hyphen
// separators and ASCII hex digits, and a non-ASCII character in the last digit place is refused.
TEST(ComGuid, MalformedTextsAreRefused) {
  const char16_t* bad[] = {
      u"",
      u"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",     // no braces
      u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F}",    // short
      u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F90}",  // long
      u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG}",   // not hex
      u"{0A1B2C3D+4E5F-6071-8293-A4B5C6D7E8F9}",   // separator
      u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9]",   // closing brace
      u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F\u0669}",
  };
  for (const char16_t* text : bad) {
    // out is filled in beforehand, but only the result code is checked.
    CLSID out = kClsidA;
    EXPECT_EQ(CLSIDFromString(text, &out), CO_E_CLASSSTRING) << zq::to_utf8(text);
  }
}

// For version 4, the top four bits of Data3 must equal 4 and the top two bits of Data4[0] must be
// binary 10. A hundred calls must also give a hundred distinct texts.
TEST(ComGuid, CreateGuidIsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    GUID g{};
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] >> 6, 2);
    char text[CHARS_IN_GUID];
    zq::guid_to_text(g, text);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Each test starts with no module registered for its class: a test before
// it in the process may have left one in the registry.
class ComClassTable : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::unregister_class(zq::ClassRegistration{kClsidA, "Test Class", nullptr, nullptr, nullptr, "Apartment"});
  }
};

// A class registered for CLSCTX_LOCAL_SERVER with REGCLS_MULTIPLEUSE answers all four contexts
// tried, including an in-process-only request. After it is revoked, its cookie is no longer valid
// and creating the class fails with a null out pointer.
TEST_F(ComClassTable, RegisteredClassAnswersWiderContextsUntilRevoked) {
  IClassFactory* factory = nullptr;
  // The test owns the factory's one reference from here and releases it at the end.
  ASSERT_EQ(zq::get_class_factory<Counter>(IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClsidA, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  // A successful registration hands out a non-zero cookie.
  EXPECT_NE(cookie, 0u);

  for (DWORD ctx : {DWORD(CLSCTX_LOCAL_SERVER), DWORD(CLSCTX_ALL), DWORD(CLSCTX_SERVER), DWORD(CLSCTX_INPROC_SERVER)}) {
    ICounter* c = nullptr;
    ASSERT_EQ(CoCreateInstance(kClsidA, nullptr, ctx, ICounter::iid, reinterpret_cast<void**>(&c)), S_OK) << ctx;
    EXPECT_EQ(c->Value(), 42);
    c->Release();
  }
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  // The out pointer is set beforehand to a non-null value, so the check below proves that failure
  // writes null.
  ICounter* c = reinterpret_cast<ICounter*>(1);
  EXPECT_EQ(CoCreateInstance(kClsidA, nullptr, CLSCTX_ALL, ICounter::iid, reinterpret_cast<void**>(&c)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(c, nullptr);
  factory->Release();
  // Once the objects and the factory are released and the registration revoked, no module lock
  // remains.
  EXPECT_EQ(zq::module_lock_count().load(), 0);
}

TEST_F(ComClassTable, SeparateUseSuspendedAndSingleUse) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(zq::get_class_factory<Counter>(IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  void* p = nullptr;
  DWORD cookie = 0;
  // A multi-separate local server does not serve in-process requests.
  ASSERT_EQ(CoRegisterClassObject(kClsidA, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTI_SEPARATE, &cookie), S_OK);
  // A REGCLS_MULTI_SEPARATE registration does not answer an in-process request.
  EXPECT_EQ(CoCreateInstance(kClsidA, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  // Suspended until resumed.
  ASSERT_EQ(
      CoRegisterClassObject(kClsidA, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
      S_OK);
  // While suspended, the registration is not used even for its own context.
  EXPECT_EQ(CoCreateInstance(kClsidA, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  // CoResumeClassObjects makes suspended registrations answer requests.
  ASSERT_EQ(CoResumeClassObjects(), S_OK);
  ASSERT_EQ(CoCreateInstance(kClsidA, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  // Single use: one connection only.
  ASSERT_EQ(CoRegisterClassObject(kClsidA, factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
  ASSERT_EQ(CoCreateInstance(kClsidA, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
  // After one creation, a single-use registration stops answering. It is still registered, though,
  // so revoking it below succeeds.
  EXPECT_EQ(CoCreateInstance(kClsidA, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  factory->Release();
}

// Writes an InprocServer32 registration for the class. A fatal assertion inside this void helper
// returns only from the helper, not from the calling test.
void set_inproc(REFCLSID clsid, const std::string& path) {
  zq::ClassRegistration reg{clsid, "Test Class", nullptr, nullptr, nullptr, "Apartment"};
  ASSERT_EQ(zq::register_inproc_class(reg, path.c_str()), S_OK);
}

// Every failure writes null through the out pointer, and a null out pointer gives E_POINTER before
// any lookup.
TEST(ComCreate, FailuresLeaveOutNull) {
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(kClsidMissing, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CoCreateInstance(kClsidMissing, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);

  // Module that does not exist.
  set_inproc(kClsidA, zqtest::temp_dir() + "/no_such_module.so");
  p = reinterpret_cast<void*>(1);
  // A registered module path that cannot be loaded gives CO_E_DLLNOTFOUND.
  EXPECT_EQ(CoCreateInstance(kClsidA, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_DLLNOTFOUND);
  EXPECT_EQ(p, nullptr);
  // A relative path is taken from the program's folder; this module exists
  // there but exports no DllGetClassObject.
  set_inproc(kClsidA, "libzqplatform.so");
  p = reinterpret_cast<void*>(1);
  // A module that loads but has no DllGetClassObject export gives CO_E_ERRORINDLL.
  EXPECT_EQ(CoCreateInstance(kClsidA, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_ERRORINDLL);
  EXPECT_EQ(p, nullptr);
  // InprocServer32 is not consulted for a local-server-only request.
  EXPECT_EQ(CoCreateInstance(kClsidA, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
}

// Installed as the local-server hook. It answers only for kClsidMissing and reports
// REGDB_E_CLASSNOTREG for every other class. For that one class it returns Counter's class factory
// for whatever interface id it is asked.
HRESULT fake_local_server(REFCLSID clsid, DWORD, REFIID riid, void** ppv) {
  if (clsid != kClsidMissing) return REGDB_E_CLASSNOTREG;
  return zq::get_class_factory<Counter>(riid, ppv);
}

// An in-process-only request for the class does not reach the hook, while a local-server request
// does and gets a working Counter.
TEST(ComCreate, LocalServerHookIsAskedLast) {
  zq::set_local_server_hook(&fake_local_server);
  ICounter* c = nullptr;
  EXPECT_EQ(CoCreateInstance(kClsidMissing, nullptr, CLSCTX_INPROC_SERVER, ICounter::iid, reinterpret_cast<void**>(&c)),
            REGDB_E_CLASSNOTREG);
  ASSERT_EQ(CoCreateInstance(kClsidMissing, nullptr, CLSCTX_LOCAL_SERVER, ICounter::iid, reinterpret_cast<void**>(&c)),
            S_OK);
  EXPECT_EQ(c->Value(), 42);
  c->Release();
  // Removes the hook so that later tests in the process do not see it.
  zq::set_local_server_hook(nullptr);
}

// Checks QueryInterface identity, the null and unknown-interface cases, the reference counts and
// the module lock.
TEST(ComObject, QueryInterfaceIdentityAndCounts) {
  ICounter* c = nullptr;
  ASSERT_EQ(zq::create_instance<Counter>(nullptr, ICounter::iid, reinterpret_cast<void**>(&c)), S_OK);
  IUnknown* u1 = nullptr;
  IUnknown* u2 = nullptr;
  ASSERT_EQ(c->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1)), S_OK);
  ASSERT_EQ(u1->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2)), S_OK);
  // Both IUnknown pointers must be equal, because COM identity is compared through IUnknown.
  EXPECT_EQ(u1, u2);
  void* d = reinterpret_cast<void*>(1);
  EXPECT_EQ(c->QueryInterface(IID_IDispatch, &d), E_NOINTERFACE);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(c->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  // One live Counter holds exactly one module lock, however many interface references it has.
  EXPECT_EQ(zq::module_lock_count().load(), 1);
  u1->Release();
  u2->Release();
  // c holds the creation reference, and u1 and u2 each added one. Once those two are released
  // first, the final Release returns 0.
  EXPECT_EQ(c->Release(), 0u);
  EXPECT_EQ(zq::module_lock_count().load(), 0);
  // Not aggregatable.
  IUnknown* outer = reinterpret_cast<IUnknown*>(&d);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(zq::create_instance<Counter>(outer, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
