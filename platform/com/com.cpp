// COM stand-in, in-process part: initialisation, task memory, GUID texts,
// the process class table, module loading and object creation, ProgIDs.
#include "platform/com/com.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/com/comobj.h"
#include "platform/files/paths.h"
#include "platform/remote/remote_internal.h"
#include "platform/system/registry.h"
#include "platform/text/utf.h"

extern "C" {
// The three base IIDs are parsed from text at compile time by zq::guid. The others copy the iid
// constant declared on each interface struct in com.h, so the exported value and the struct's
// value cannot differ. extern "C" keeps the exported names unmangled.
const IID IID_IUnknown = zq::guid("{00000000-0000-0000-C000-000000000046}");
const IID IID_IDispatch = zq::guid("{00020400-0000-0000-C000-000000000046}");
const IID IID_IClassFactory = zq::guid("{00000001-0000-0000-C000-000000000046}");
const IID IID_IErrorInfo = IErrorInfo::iid;
const IID IID_ICreateErrorInfo = ICreateErrorInfo::iid;
const IID IID_ISupportErrorInfo = ISupportErrorInfo::iid;
const IID IID_IConnectionPoint = IConnectionPoint::iid;
const IID IID_IConnectionPointContainer = IConnectionPointContainer::iid;
const IID IID_IEnumConnections = IEnumConnections::iid;
const IID IID_IEnumConnectionPoints = IEnumConnectionPoints::iid;
}

// Releases the thread's error object (com_errorinfo.cpp).
namespace zq::detail {
// Called by CoUninitialize only when the thread's count drops to zero.
void clear_thread_error_info();
}

// ---------------------------------------------------------------------------
// Initialisation
namespace {
// Per-thread count and mode. Being thread_local, each thread counts its own CoInitialize calls
// against its own CoUninitialize calls.
struct ApartmentState {
  unsigned count = 0;
  DWORD mode = 0;
};
thread_local ApartmentState t_apartment;
}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
  // Only the apartment-threaded bit sets the mode; other bits such as COINIT_DISABLE_OLE1DDE are
  // ignored. So 0x6 and 0x2 give the same mode.
  DWORD mode = dwCoInit & COINIT_APARTMENTTHREADED;
  ApartmentState& st = t_apartment;
  if (st.count > 0) {
    // A call with the other mode fails and leaves the count unchanged. For example, CoInitialize
    // followed by COINIT_MULTITHREADED gives RPC_E_CHANGED_MODE and the count stays at 1. A repeat
    // call with the same mode returns S_FALSE but still needs its own CoUninitialize.
    if (st.mode != mode) return RPC_E_CHANGED_MODE;
    ++st.count;
    return S_FALSE;
  }
  st.mode = mode;
  st.count = 1;
  return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  ApartmentState& st = t_apartment;
  // Extra calls on a thread that is not initialised do nothing. Only the call that brings the
  // count to zero drops the thread's error object.
  if (st.count == 0) return;
  if (--st.count == 0) zq::detail::clear_thread_error_info();
}

// ---------------------------------------------------------------------------
// Task memory
LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
// A zero size is raised to one byte, so a zero-size request still yields a block rather than
// realloc's implementation-defined result for zero.
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb ? cb : 1); }
void CoTaskMemFree(LPVOID pv) { std::free(pv); }

// ---------------------------------------------------------------------------
// GUID texts
namespace zq {

bool guid_from_text(const char* text, GUID* out) {
  if (!text || !out) return false;
  GUID g{};
  // The parse writes into the local g first, so *out stays untouched when the text is malformed.
  if (!detail::parse_guid(text, std::strlen(text), g)) return false;
  *out = g;
  return true;
}

void guid_to_text(REFGUID g, char out[CHARS_IN_GUID]) {
  // The formatted text is 38 characters plus the zero, exactly CHARS_IN_GUID. snprintf therefore
  // never truncates it. %X gives upper-case hex digits.
  std::snprintf(out, CHARS_IN_GUID, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

}  // namespace zq

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  // The buffer must hold all 39 characters including the zero; otherwise the function returns 0
  // and writes nothing.
  if (!lpsz || cchMax < CHARS_IN_GUID) return 0;
  char text[CHARS_IN_GUID];
  zq::guid_to_text(rguid, text);
  // The loop also copies the terminating zero; each ASCII character widens to one char16_t.
  for (int i = 0; i < CHARS_IN_GUID; ++i) lpsz[i] = static_cast<char16_t>(text[i]);
  return CHARS_IN_GUID;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
  if (!lplpsz) return E_POINTER;
  *lplpsz = static_cast<LPOLESTR>(CoTaskMemAlloc(CHARS_IN_GUID * sizeof(OLECHAR)));
  if (!*lplpsz) return E_OUTOFMEMORY;
  StringFromGUID2(rclsid, *lplpsz, CHARS_IN_GUID);
  return S_OK;
}

HRESULT StringFromIID(REFIID riid, LPOLESTR* lplpsz) { return StringFromCLSID(riid, lplpsz); }

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (!pclsid) return E_POINTER;
  if (!lpsz) {  // a null text is the null CLSID
    *pclsid = GUID_NULL;
    return S_OK;
  }
  GUID g{};
  size_t n = zq::u16len(lpsz);
  // Only the braced form is a CLSID text.
  if (n != 38 || !zq::detail::parse_guid(lpsz, n, g)) return CO_E_CLASSSTRING;
  *pclsid = g;
  return S_OK;
}

HRESULT IIDFromString(LPCOLESTR lpsz, LPCLSID lpiid) {
  // Same parsing and results as CLSIDFromString, including GUID_NULL for a null text.
  HRESULT hr = CLSIDFromString(lpsz, lpiid);
  return hr;
}

HRESULT CoCreateGuid(GUID* pguid) {
  if (!pguid) return E_POINTER;
  static std::mutex m;
  static std::random_device rd;
  // The generator is seeded once per process from random_device and the process id. The mutex
  // serialises the draws, because mt19937_64 does not synchronise itself.
  static std::mt19937_64 gen{(static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(getpid())};
  uint64_t a, b;
  {
    std::lock_guard<std::mutex> lock(m);
    a = gen();
    b = gen();
  }
  uint8_t bytes[16];
  std::memcpy(bytes, &a, 8);
  std::memcpy(bytes + 8, &b, 8);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10xx
  GUID g{};
  // Bytes are read big-endian into Data1 to Data3. So the version nibble 4 appears as the first
  // digit of the third group ("xxxxxxxx-xxxx-4xxx-..."). The variant bits make the fourth group
  // start with 8, 9, A or B.
  g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  *pguid = g;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Registry store reading
namespace {}  // namespace

// The first query reads only type and size. The buffer gets one extra zero, so a stored text
// without a terminator still ends. The resize to strlen drops trailing zeros and anything after an
// embedded zero. Values that are not string types give false and leave out unchanged.
bool zq::detail::read_classes_text(const std::string& subkey, const char* value, std::string& out) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  bool ok = false;
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::string buf(size + 1, '\0');
    DWORD size2 = size;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size2) == ERROR_SUCCESS) {
      buf.resize(std::strlen(buf.c_str()));
      out = std::move(buf);
      ok = true;
    }
  }
  RegCloseKey(key);
  return ok;
}

namespace {

// For example "CLSID\{...}" with the upper-case GUID text, a subkey of HKEY_CLASSES_ROOT.
std::string clsid_key(REFCLSID clsid) {
  char text[CHARS_IN_GUID];
  zq::guid_to_text(clsid, text);
  return std::string("CLSID\\") + text;
}

}  // namespace

// ---------------------------------------------------------------------------
// The process class table
namespace {

// cookie is the value CoRegisterClassObject hands out and CoRevokeClassObject takes back. The
// entry holds one reference on unk until it is revoked.
struct ClassEntry {
  DWORD cookie;
  CLSID clsid;
  IUnknown* unk;
  DWORD context;
  DWORD flags;
  bool suspended;
  bool used;  // single-use class objects leave public view after their first use
};

struct ClassTable {
  std::mutex mutex;
  std::vector<ClassEntry> entries;
  // Cookies start at 1, because CoRegisterClassObject reports a failed registration as 0.
  DWORD next_cookie = 1;
};

ClassTable& class_table() {
  static ClassTable* table = new ClassTable;  // never destroyed: may be used from other destructors
  return *table;
}

// Context bits the entry serves: what it was registered for; a multiple-use
// local server also serves its own process in-process.
DWORD served_context(const ClassEntry& e) {
  DWORD ctx = e.context;
  // An entry registered for CLSCTX_LOCAL_SERVER with REGCLS_MULTIPLEUSE also answers a
  // CLSCTX_INPROC_SERVER (0x1) request. With REGCLS_SINGLEUSE it answers only requests that
  // include 0x4.
  if ((ctx & CLSCTX_LOCAL_SERVER) && (e.flags & REGCLS_MULTIPLEUSE)) ctx |= CLSCTX_INPROC_SERVER;
  return ctx;
}

// The class object registered for clsid that serves the context, AddRef'd.
IUnknown* find_class_object(REFCLSID clsid, DWORD context) {
  ClassTable& t = class_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (ClassEntry& e : t.entries) {
    // Entries are searched in registration order; the first match wins.
    if (e.clsid != clsid || e.suspended || e.used) continue;
    if ((served_context(e) & context) == 0) continue;
    // A single-use entry is marked used on its first hand-out. After that it is skipped, but it
    // stays in the table until it is revoked.
    if ((e.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) e.used = true;
    // AddRef happens under the lock, so a concurrent revoke cannot drop the last reference before
    // the caller holds its own.
    e.unk->AddRef();
    return e.unk;
  }
  return nullptr;
}

zq::LocalServerHook g_local_server_hook = nullptr;

}  // namespace

// Only entries that serve CLSCTX_LOCAL_SERVER can match here.
IUnknown* zq::detail::find_local_class_object(REFCLSID clsid) { return find_class_object(clsid, CLSCTX_LOCAL_SERVER); }

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, LPDWORD lpdwRegister) {
  if (!lpdwRegister) return E_POINTER;
  *lpdwRegister = 0;
  // *lpdwRegister is already zero on these failures.
  if (!pUnk || dwClsContext == 0) return E_INVALIDARG;
  DWORD cookie = 0;
  {
    ClassTable& t = class_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // The reference is taken before the entry becomes visible to lookups; CoRevokeClassObject
    // releases it.
    pUnk->AddRef();
    cookie = t.next_cookie++;
    // When the counter wraps, it skips 0, since 0 means no registration.
    if (t.next_cookie == 0) t.next_cookie = 1;
    // An entry registered with REGCLS_SUSPENDED stays invisible to find_class_object until
    // CoResumeClassObjects.
    t.entries.push_back(ClassEntry{cookie, rclsid, pUnk, dwClsContext, flags, (flags & REGCLS_SUSPENDED) != 0, false});
  }
  if (dwClsContext & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) {
    // Reachable from other processes through the class's socket.
    HRESULT hr = zq::detail::remote_class_registered(cookie, rclsid);
    if (FAILED(hr)) {
      // Removes the entry just added and releases its reference. The caller then sees cookie 0 and
      // the remote error.
      CoRevokeClassObject(cookie);
      return hr;
    }
  }
  *lpdwRegister = cookie;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
  // Runs before the table lookup, so it is also called for cookies that are not in the table.
  zq::detail::remote_class_revoked(dwRegister);
  IUnknown* unk = nullptr;
  {
    ClassTable& t = class_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
      if (it->cookie == dwRegister) {
        unk = it->unk;
        t.entries.erase(it);
        break;
      }
    }
  }
  if (!unk) return E_INVALIDARG;
  unk->Release();  // outside the lock: the release may run arbitrary code
  return S_OK;
}

HRESULT CoResumeClassObjects() {
  ClassTable& t = class_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Resumes every suspended entry in the process, whoever registered it.
  for (ClassEntry& e : t.entries) e.suspended = false;
  return S_OK;
}

// A null hook turns local-server creation off again.
void zq::set_local_server_hook(LocalServerHook hook) { g_local_server_hook = hook; }

// ---------------------------------------------------------------------------
// Modules loaded through InprocServer32
namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT (*)();

struct Module {
  void* handle;
  GetClassObjectFn get_class_object;
  CanUnloadNowFn can_unload_now;  // may be null: then the module stays
};

struct ModuleTable {
  std::recursive_mutex mutex;  // held while a module is asked for a class object or unloaded
  std::map<std::string, Module> modules;
};

ModuleTable& module_table() {
  static ModuleTable* table = new ModuleTable;
  return *table;
}

std::string program_folder() {
  char buf[4096];
  // readlink does not write a terminator, hence the explicit length. If the link cannot be read,
  // the current directory "." is used.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The file of a module path text from the registry store: a path in the
// system's form ("Z:\...", "C:\...") or an absolute Linux path through the
// path mapping, otherwise relative to the folder of the running program.
std::string module_file(const std::string& text) {
  // For example, "C:\x.dll" and "/opt/x.so" go through zq::resolve_path, while "lib/x.so" becomes
  // the program folder plus "/lib/x.so".
  bool drive =
      text.size() >= 2 && text[1] == ':' && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
  if (drive || (!text.empty() && (text[0] == '/' || text[0] == '\\'))) return zq::resolve_path(text);
  return program_folder() + "/" + text;
}

HRESULT get_from_module(const std::string& path, REFCLSID clsid, REFIID riid, void** ppv) {
  ModuleTable& t = module_table();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  // A path is loaded only once; later requests reuse the stored handle and entry points.
  auto it = t.modules.find(path);
  if (it == t.modules.end()) {
    // RTLD_NOW resolves every symbol at load time, so unresolved ones fail here. RTLD_LOCAL keeps
    // the module's symbols out of the global namespace.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* err = ::dlerror();
      std::fprintf(stderr, "COM: cannot load module %s: %s\n", path.c_str(), err ? err : "unknown error");
      return CO_E_DLLNOTFOUND;
    }
    auto get = reinterpret_cast<GetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
    if (!get) {
      std::fprintf(stderr, "COM: module %s has no DllGetClassObject\n", path.c_str());
      ::dlclose(handle);
      return CO_E_ERRORINDLL;
    }
    auto can = reinterpret_cast<CanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
    it = t.modules.emplace(path, Module{handle, get, can}).first;
  }
  // The call runs with the recursive mutex held. The module can therefore ask for another
  // InprocServer32 class on the same thread without blocking itself.
  return it->second.get_class_object(clsid, riid, ppv);
}

}  // namespace

size_t zq::loaded_module_count() {
  ModuleTable& t = module_table();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  return t.modules.size();
}

void CoFreeUnusedLibraries() {
  ModuleTable& t = module_table();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  for (auto it = t.modules.begin(); it != t.modules.end();) {
    // Modules without DllCanUnloadNow are never unloaded. Any answer other than S_OK, including
    // S_FALSE, keeps the module loaded.
    if (it->second.can_unload_now && it->second.can_unload_now() == S_OK) {
      ::dlclose(it->second.handle);
      it = t.modules.erase(it);
    } else {
      ++it;
    }
  }
}

// ---------------------------------------------------------------------------
// Creation
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO*, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Class objects registered in the table take precedence over the registry store.
  if (IUnknown* unk = find_class_object(rclsid, dwClsContext)) {
    HRESULT hr = unk->QueryInterface(riid, ppv);
    unk->Release();
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
  }
  HRESULT hr = REGDB_E_CLASSNOTREG;
  if (dwClsContext & CLSCTX_INPROC_SERVER) {
    std::string path;
    // Reads the default value of the InprocServer32 subkey; an empty value counts as not
    // registered. Once a path exists, its result is final: the local-server hook is not tried even
    // when loading fails.
    if (zq::detail::read_classes_text(clsid_key(rclsid) + "\\InprocServer32", nullptr, path) && !path.empty()) {
      hr = get_from_module(module_file(path), rclsid, riid, ppv);
      // A module that reports success but gives no pointer is treated as E_NOINTERFACE.
      if (SUCCEEDED(hr) && !*ppv) hr = E_NOINTERFACE;
      if (FAILED(hr)) *ppv = nullptr;
      return hr;
    }
  }
  // When nothing answered, REGDB_E_CLASSNOTREG is returned.
  if ((dwClsContext & CLSCTX_LOCAL_SERVER) && g_local_server_hook) {
    hr = g_local_server_hook(rclsid, dwClsContext, riid, ppv);
    if (SUCCEEDED(hr) && !*ppv) hr = E_NOINTERFACE;
    if (FAILED(hr)) *ppv = nullptr;
  }
  return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // With an outer object, only IUnknown may be requested. Any other IID is refused before the
  // class is looked up.
  if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  // The factory is released whatever CreateInstance returned.
  factory->Release();
  if (FAILED(hr)) {
    *ppv = nullptr;
    return hr;
  }
  // A success result with a null pointer becomes E_NOINTERFACE.
  if (!*ppv) return E_NOINTERFACE;
  return S_OK;  // success is exactly S_OK
}

// ---------------------------------------------------------------------------
// ProgIDs
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (!lpclsid) return E_POINTER;
  *lpclsid = GUID_NULL;
  // An empty ProgID is rejected the same way as a null one.
  if (!lpszProgID || !*lpszProgID) return CO_E_CLASSSTRING;
  std::string progid = zq::utf16_to_utf8(zq::u16view(lpszProgID));
  std::string text;
  // The CurVer link is followed one step only when HKCR\<ProgID>\CLSID is missing. For example,
  // "A.B" with CurVer "A.B.2" reads "A.B.2\CLSID".
  if (!zq::detail::read_classes_text(progid + "\\CLSID", nullptr, text)) {
    // A version-independent ProgID names its current version.
    std::string cur;
    if (!zq::detail::read_classes_text(progid + "\\CurVer", nullptr, cur) || cur.empty() ||
        !zq::detail::read_classes_text(cur + "\\CLSID", nullptr, text))
      return CO_E_CLASSSTRING;
  }
  GUID g{};
  // The stored CLSID text may have braces or not, because guid_from_text accepts both, unlike
  // CLSIDFromString.
  if (!zq::guid_from_text(text.c_str(), &g)) return CO_E_CLASSSTRING;
  *lpclsid = g;
  return S_OK;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (!lplpszProgID) return E_POINTER;
  *lplpszProgID = nullptr;
  std::string text;
  if (!zq::detail::read_classes_text(clsid_key(clsid) + "\\ProgID", nullptr, text) || text.empty())
    return REGDB_E_CLASSNOTREG;
  std::u16string w = zq::utf8_to_utf16(text);
  // The size includes the terminating zero, which is copied too; the caller frees the text with
  // CoTaskMemFree.
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(OLECHAR)));
  if (!out) return E_OUTOFMEMORY;
  std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(OLECHAR));
  *lplpszProgID = out;
  return S_OK;
}
