// The COM stand-in, in-process part: apartment initialisation, task memory,
// GUID texts, the process class table, object creation through the registry
// store (InprocServer32 modules loaded with dlopen), ProgIDs, the per-thread
// error object and the connection-point interfaces.
//
// C++ helpers for writing classes (reference-counted object base, class
// factory, module lock count, connection-point container) are in
// platform/com/comobj.h; module exports and registration in platform/com/comreg.h;
// interface descriptions and the generic IDispatch in platform/dispatch.h.
#pragma once

#include <string>

#include "platform/com/unknwn.h"
#include "platform/types.h"

// ---------------------------------------------------------------------------
// Constants
enum CLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_SERVER = 0x15,
  CLSCTX_ALL = 0x17,
};
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)

enum COINIT : DWORD {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
};

enum REGCLS : DWORD {
  REGCLS_SINGLEUSE = 0,
  REGCLS_MULTIPLEUSE = 1,
  REGCLS_MULTI_SEPARATE = 2,
  REGCLS_SUSPENDED = 4,
};

#define CHARS_IN_GUID 39  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and its zero

struct COSERVERINFO;

// ---------------------------------------------------------------------------
// Interfaces declared here (IIDs defined in libzqplatform).
struct IErrorInfo;
struct ICreateErrorInfo;
struct ISupportErrorInfo;
struct IConnectionPoint;
struct IConnectionPointContainer;
struct IEnumConnections;
struct IEnumConnectionPoints;

extern "C" ZQ_API const IID IID_IErrorInfo;
extern "C" ZQ_API const IID IID_ICreateErrorInfo;
extern "C" ZQ_API const IID IID_ISupportErrorInfo;
extern "C" ZQ_API const IID IID_IConnectionPoint;
extern "C" ZQ_API const IID IID_IConnectionPointContainer;
extern "C" ZQ_API const IID IID_IEnumConnections;
extern "C" ZQ_API const IID IID_IEnumConnectionPoints;

// ---------------------------------------------------------------------------
// GUID constants from text at compile time:
//   static constexpr GUID CLSID_Thing = zq::guid("{12345678-1234-1234-1234-123456789ABC}");
// The braces are optional; any case. A malformed text does not compile.
namespace zq {
namespace detail {
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Parses exactly n characters (36 bare or 38 in braces). Returns false on any fault.
template <class Ch>
constexpr bool parse_guid(const Ch* s, size_t n, GUID& g) {
  if (n == 38) {
    if (s[0] != Ch('{') || s[37] != Ch('}')) return false;
    ++s;
    n = 36;
  }
  if (n != 36) return false;
  uint8_t b[16] = {};
  size_t k = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != Ch('-')) return false;
      ++i;
      continue;
    }
    auto c1 = s[i], c2 = s[i + 1];
    if (c1 > 0x7f || c2 > 0x7f) return false;
    int h = hex_digit(static_cast<char>(c1)), l = hex_digit(static_cast<char>(c2));
    if (h < 0 || l < 0) return false;
    b[k++] = static_cast<uint8_t>(h * 16 + l);
    i += 2;
  }
  g.Data1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  g.Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g.Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return true;
}
// Reads a text value (null name = the default value) of HKEY_CLASSES_ROOT\<subkey>.
ZQ_API bool read_classes_text(const std::string& subkey, const char* value, std::string& out);
}  // namespace detail

template <size_t N>
consteval GUID guid(const char (&text)[N]) {
  GUID g{};
  if (!detail::parse_guid(text, N - 1, g)) throw "malformed GUID text";
  return g;
}
}  // namespace zq

// ---------------------------------------------------------------------------
// Initialisation (per thread, counted).
ZQ_API HRESULT CoInitialize(LPVOID pvReserved);
ZQ_API HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
ZQ_API void CoUninitialize();

// Task memory.
ZQ_API LPVOID CoTaskMemAlloc(SIZE_T cb);
ZQ_API LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
ZQ_API void CoTaskMemFree(LPVOID pv);

// GUID texts: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case out, any case in.
ZQ_API int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);  // characters with the zero, 0 = too small
ZQ_API HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);     // CoTaskMemFree the text
ZQ_API HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
ZQ_API HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);  // CO_E_CLASSSTRING when malformed
ZQ_API HRESULT IIDFromString(LPCOLESTR lpsz, LPCLSID lpiid);
ZQ_API HRESULT CoCreateGuid(GUID* pguid);  // random, version 4

// ProgIDs (HKCR\<ProgID>\CLSID, following CurVer; HKCR\CLSID\{...}\ProgID).
ZQ_API HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
ZQ_API HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);  // CoTaskMemFree the text

// The process class table.
ZQ_API HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                                     LPDWORD lpdwRegister);
ZQ_API HRESULT CoRevokeClassObject(DWORD dwRegister);
ZQ_API HRESULT CoResumeClassObjects();

// Creation. Success is exactly S_OK; on failure *ppv is null.
ZQ_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                                LPVOID* ppv);
ZQ_API HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
ZQ_API void CoFreeUnusedLibraries();

// Per-thread error object.
ZQ_API HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
ZQ_API HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);    // null clears the slot
ZQ_API HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);  // takes it; S_FALSE when none

namespace zq {
// Creation of classes served by another process (LocalServer32). A later
// module installs it; CoGetClassObject calls it when the context includes
// CLSCTX_LOCAL_SERVER and neither the class table nor an in-process module
// answered. Null (the default) means no such creation.
using LocalServerHook = HRESULT (*)(REFCLSID clsid, DWORD context, REFIID riid, void** ppv);
ZQ_API void set_local_server_hook(LocalServerHook hook);

// GUID text helpers (UTF-8).
ZQ_API bool guid_from_text(const char* text, GUID* out);  // with or without braces
ZQ_API void guid_to_text(REFGUID g, char out[CHARS_IN_GUID]);

// Number of modules loaded through InprocServer32 (tests).
ZQ_API size_t loaded_module_count();
}  // namespace zq

// ---------------------------------------------------------------------------
// Error objects
struct IErrorInfo : IUnknown {
  static constexpr GUID iid = zq::guid("{1CF2B120-547D-101B-8E65-08002B2BD119}");
  using base_type = IUnknown;
  virtual HRESULT GetGUID(GUID* pGUID) = 0;
  virtual HRESULT GetSource(BSTR* pBstrSource) = 0;
  virtual HRESULT GetDescription(BSTR* pBstrDescription) = 0;
  virtual HRESULT GetHelpFile(BSTR* pBstrHelpFile) = 0;
  virtual HRESULT GetHelpContext(DWORD* pdwHelpContext) = 0;

 protected:
  ~IErrorInfo() = default;
};

struct ICreateErrorInfo : IUnknown {
  static constexpr GUID iid = zq::guid("{22F03340-547D-101B-8E65-08002B2BD119}");
  using base_type = IUnknown;
  virtual HRESULT SetGUID(REFGUID rguid) = 0;
  virtual HRESULT SetSource(LPOLESTR szSource) = 0;
  virtual HRESULT SetDescription(LPOLESTR szDescription) = 0;
  virtual HRESULT SetHelpFile(LPOLESTR szHelpFile) = 0;
  virtual HRESULT SetHelpContext(DWORD dwHelpContext) = 0;

 protected:
  ~ICreateErrorInfo() = default;
};

struct ISupportErrorInfo : IUnknown {
  static constexpr GUID iid = zq::guid("{DF0B3D60-548F-101B-8E65-08002B2BD119}");
  using base_type = IUnknown;
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;

 protected:
  ~ISupportErrorInfo() = default;
};

// ---------------------------------------------------------------------------
// Connection points
struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
  static constexpr GUID iid = zq::guid("{B196B287-BAB4-101A-B69C-00AA00341D07}");
  using base_type = IUnknown;
  virtual HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;

 protected:
  ~IEnumConnections() = default;
};

struct IConnectionPoint : IUnknown {
  static constexpr GUID iid = zq::guid("{B196B286-BAB4-101A-B69C-00AA00341D07}");
  using base_type = IUnknown;
  virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  virtual HRESULT Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IEnumConnectionPoints : IUnknown {
  static constexpr GUID iid = zq::guid("{B196B285-BAB4-101A-B69C-00AA00341D07}");
  using base_type = IUnknown;
  virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;

 protected:
  ~IEnumConnectionPoints() = default;
};

struct IConnectionPointContainer : IUnknown {
  static constexpr GUID iid = zq::guid("{B196B284-BAB4-101A-B69C-00AA00341D07}");
  using base_type = IUnknown;
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};
