// A minimal moniker and bind context: what resolving a path text through a
// path object needs. IMoniker keeps the slot order of the original interface
// (IPersist, IPersistStream, then its own methods); an object implements
// what it uses and derives from zq::MonikerDefaults for the rest, which
// answer E_NOTIMPL. The bind context created by CreateBindCtx holds the
// objects registered with RegisterObjectBound until ReleaseBoundObjects or
// its last release; its other methods answer E_NOTIMPL.
#pragma once

#include "platform/com/com.h"

struct IStream;
struct IEnumMoniker;
struct IRunningObjectTable;
struct IEnumString;

extern "C" ZQ_API const IID IID_IPersist;
extern "C" ZQ_API const IID IID_IPersistStream;
extern "C" ZQ_API const IID IID_IMoniker;
extern "C" ZQ_API const IID IID_IBindCtx;

#define MK_E_SYNTAX ZQ_HR(0x800401E4)

struct BIND_OPTS {
  DWORD cbStruct;
  DWORD grfFlags;
  DWORD grfMode;
  DWORD dwTickCountDeadline;
};

struct IBindCtx : IUnknown {
  static constexpr GUID iid = zq::guid("{0000000E-0000-0000-C000-000000000046}");
  using base_type = IUnknown;
  virtual HRESULT RegisterObjectBound(IUnknown* punk) = 0;
  virtual HRESULT RevokeObjectBound(IUnknown* punk) = 0;
  virtual HRESULT ReleaseBoundObjects() = 0;
  virtual HRESULT SetBindOptions(BIND_OPTS* pbindopts) = 0;
  virtual HRESULT GetBindOptions(BIND_OPTS* pbindopts) = 0;
  virtual HRESULT GetRunningObjectTable(IRunningObjectTable** pprot) = 0;
  virtual HRESULT RegisterObjectParam(LPOLESTR pszKey, IUnknown* punk) = 0;
  virtual HRESULT GetObjectParam(LPOLESTR pszKey, IUnknown** ppunk) = 0;
  virtual HRESULT EnumObjectParam(IEnumString** ppenum) = 0;
  virtual HRESULT RevokeObjectParam(LPOLESTR pszKey) = 0;

 protected:
  ~IBindCtx() = default;
};

struct IPersist : IUnknown {
  static constexpr GUID iid = zq::guid("{0000010C-0000-0000-C000-000000000046}");
  using base_type = IUnknown;
  virtual HRESULT GetClassID(CLSID* pClassID) = 0;

 protected:
  ~IPersist() = default;
};

struct IPersistStream : IPersist {
  static constexpr GUID iid = zq::guid("{00000109-0000-0000-C000-000000000046}");
  using base_type = IPersist;
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(IStream* pStm) = 0;
  virtual HRESULT Save(IStream* pStm, BOOL fClearDirty) = 0;
  virtual HRESULT GetSizeMax(ULARGE_INTEGER* pcbSize) = 0;

 protected:
  ~IPersistStream() = default;
};

struct IMoniker : IPersistStream {
  static constexpr GUID iid = zq::guid("{0000000F-0000-0000-C000-000000000046}");
  using base_type = IPersistStream;
  virtual HRESULT BindToObject(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult, void** ppvResult) = 0;
  virtual HRESULT BindToStorage(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riid, void** ppvObj) = 0;
  virtual HRESULT Reduce(IBindCtx* pbc, DWORD dwReduceHowFar, IMoniker** ppmkToLeft, IMoniker** ppmkReduced) = 0;
  virtual HRESULT ComposeWith(IMoniker* pmkRight, BOOL fOnlyIfNotGeneric, IMoniker** ppmkComposite) = 0;
  virtual HRESULT Enum(BOOL fForward, IEnumMoniker** ppenumMoniker) = 0;
  virtual HRESULT IsEqual(IMoniker* pmkOtherMoniker) = 0;
  virtual HRESULT Hash(DWORD* pdwHash) = 0;
  virtual HRESULT IsRunning(IBindCtx* pbc, IMoniker* pmkToLeft, IMoniker* pmkNewlyRunning) = 0;
  virtual HRESULT GetTimeOfLastChange(IBindCtx* pbc, IMoniker* pmkToLeft, FILETIME* pFileTime) = 0;
  virtual HRESULT Inverse(IMoniker** ppmk) = 0;
  virtual HRESULT CommonPrefixWith(IMoniker* pmkOther, IMoniker** ppmkPrefix) = 0;
  virtual HRESULT RelativePathTo(IMoniker* pmkOther, IMoniker** ppmkRelPath) = 0;
  virtual HRESULT GetDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) = 0;
  virtual HRESULT ParseDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR pszDisplayName, ULONG* pchEaten,
                                   IMoniker** ppmkOut) = 0;
  virtual HRESULT IsSystemMoniker(DWORD* pdwMksys) = 0;

 protected:
  ~IMoniker() = default;
};

// A new bind context (reserved must be 0).
ZQ_API HRESULT CreateBindCtx(DWORD reserved, IBindCtx** ppbc);

namespace zq {
// E_NOTIMPL for every moniker method an object does not override.
struct MonikerDefaults : IMoniker {
  HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }
  HRESULT IsDirty() override { return E_NOTIMPL; }
  HRESULT Load(IStream*) override { return E_NOTIMPL; }
  HRESULT Save(IStream*, BOOL) override { return E_NOTIMPL; }
  HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
  HRESULT ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
  HRESULT Enum(BOOL, IEnumMoniker**) override { return E_NOTIMPL; }
  HRESULT IsEqual(IMoniker*) override { return E_NOTIMPL; }
  HRESULT Hash(DWORD*) override { return E_NOTIMPL; }
  HRESULT IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return E_NOTIMPL; }
  HRESULT GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
  HRESULT Inverse(IMoniker**) override { return E_NOTIMPL; }
  HRESULT CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  HRESULT RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  HRESULT GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR*) override { return E_NOTIMPL; }
  HRESULT ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override { return E_NOTIMPL; }
  HRESULT IsSystemMoniker(DWORD*) override { return E_NOTIMPL; }

 protected:
  ~MonikerDefaults() = default;
};
}  // namespace zq
