// The trend server: the COM class CZqDuvorAravor (coclass ZqDuvorAravor,
// interface IZqDuvorAravor) and the one implementation object that every
// trend server object of the process forwards to. It keeps the control
// systems by name and the history servers, counts user groups, items and
// acquiring control systems, keeps the clients' explicit reference count and
// starts and stops the communication library for the whole process.
//
// A history server belongs to the client in another process that asked for
// it: when that client's connection goes (the client ended or was killed
// without RemoveHDAServer), the history server is shut down and released with
// it. Shutdown disconnects every object clients of other processes hold,
// except the trend server objects themselves: their later calls fail with
// RPC_E_DISCONNECTED, as calls to a host that has ended do.
//
// The host program (ZoltraService) serves the class. Tests of other modules
// that need a trend server in their own process link this library (target
// zqserver) and register the class object there:
//
//   DWORD cookie = 0;
//   RegisterTrendServerClassObject(CLSCTX_INPROC_SERVER, &cookie);
//   ... CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, 0x17, IID_IZqDuvorAravor, &p) ...
//   CoRevokeClassObject(cookie);
#pragma once

#include <cstdint>
#include <vector>

#include "comm/include/zoltracomm.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/classes.h"
#include "platform/com/comobj.h"
#include "support/cbstr.h"

// The trend server program's type library id.
inline constexpr GUID LIBID_ZOLTRASERVICELib = zq::guid("{A4E1C3D7-5B62-4F1A-9C0E-7D2B8E3F6A15}");

#ifndef TYPE_E_DUPLICATEID
#define TYPE_E_DUPLICATEID ZQ_HR(0x800288C6)
#endif

// Longest plain control-system name: the name becomes part of file names.
inline constexpr int kMaxControlSystemNameLength = 80;

// Size of the status record returned by GetDuvorAravorStatus (bytes).
inline constexpr uint32_t kDuvorAravorStatusSize = 24;

// The communication library's start records as the trend server fills them.
inline constexpr uint32_t kTrendServerCommInitInfoSize = 58;
inline constexpr uint32_t kTrendServerCommRegKeySize = 192;
inline constexpr char kTrendServerCommLogName[] = "ZqTrendTestLog";

class CZqDuvorAravorMFC {
 public:
  CZqDuvorAravorMFC();
  virtual ~CZqDuvorAravorMFC();
  CZqDuvorAravorMFC(const CZqDuvorAravorMFC&) = delete;
  CZqDuvorAravorMFC& operator=(const CZqDuvorAravorMFC&) = delete;

  // IZqDuvorAravor, after the wrapper's checks. Names are plain BSTR texts
  // (the wrapper has copied them). Every method publishes its result with
  // ReportError.
  HRESULT AddControlSystem(CBstr name, IZqTrendControlSystem** out);
  HRESULT RemoveControlSystem(const CBstr& name);
  HRESULT GetControlSystemNameList(BSTR* list);
  HRESULT GetControlSystemByName(CBstr name, IZqTrendControlSystem** out);
  HRESULT GetDuvorAravorStatus(BSTR* status);
  HRESULT Shutdown();
  HRESULT IncrementUserGroups(BSTR code);
  HRESULT DecrementUserGroups(BSTR code);
  HRESULT IncrementItems(BSTR code);
  HRESULT DecrementItems(BSTR code);
  HRESULT IncrementDataAcquisitionState(BSTR code);
  HRESULT DecrementDataAcquisitionState(BSTR code);
  HRESULT GetDataAcquisitionState(int* state);
  HRESULT IncRefCount();
  HRESULT DecRefCount(int* count);
  HRESULT IsService(LONG* service);
  HRESULT GetHDAServer(CBstr name, IZqTrendHDAServer** out);
  HRESULT RemoveHDAServer(IZqTrendHDAServer* server);
  // Shuts down and releases the history servers a client of another process
  // (zq::remote::current_client) asked for; its connection is gone.
  void RemoveHDAServersOf(uint64_t client);

  // Removes every control system and history server and stops the
  // communication library once (steps of Shutdown without ending the
  // process). Safe to call again.
  void RemoveAll();

  LCID Lcid() const { return m_lcid; }
  // Table sizes (tests).
  int ControlSystemCapacity() const { return m_csCapacity; }
  int HistoryServerCount() const { return m_hdaCount; }
  // The start records as passed to ZoltraCommInit (tests).
  const ZoltraCommInitInfo& CommInitInfo() const { return m_commInfo; }
  const ZoltraCommRegKeyCLA& CommRegKey() const { return m_commRegKey; }

 private:
  HRESULT Counter(BSTR code, int32_t& counter, int delta);
  void RemoveControlSystemAt(int index);
  void RemoveHDAServerAt(int index);

  LCID m_lcid;
  int32_t m_acquiring = 0;
  int32_t m_csCount = 0;
  int32_t m_userGroups = 0;
  int32_t m_items = 0;
  int32_t m_csCapacity = 0;
  CBstr** m_names = nullptr;
  IZqTrendControlSystem** m_controlSystems = nullptr;
  int32_t m_clientRefs = 0;
  int32_t m_hdaCapacity = 0;
  int32_t m_hdaCount = 0;
  IZqTrendHDAServer** m_hdaServers = nullptr;
  std::vector<uint64_t> m_hdaOwners;  // the client of each history server, 0 for this process
  bool m_tables = false;              // false after Shutdown: the tables are gone
  bool m_commStarted = false;

  ZoltraCommInitInfo m_commInfo{};
  ZoltraCommRegKeyCLA m_commRegKey{};
  char m_commFolder[260] = {};
};

// The process's one implementation object; built (and the communication
// library started) on the first call.
CZqDuvorAravorMFC& TheTrendServer();

class CZqDuvorAravor : public zq::Object<CZqDuvorAravor, IZqDuvorAravor, zq::SupportErrorInfoImpl<IZqDuvorAravor>> {
 public:
  static constexpr bool aggregatable = true;

  HRESULT AddControlSystem(BSTR bstrControlSystemName, IZqTrendControlSystem** pIZqTrendControlSystem) override;
  HRESULT RemoveControlSystem(BSTR bstrControlSystemName) override;
  HRESULT GetControlSystemNameList(BSTR* pbstrNameList) override;
  HRESULT GetControlSystemByName(BSTR bstrControlSystemName, IZqTrendControlSystem** pIZqTrendControlSystem) override;
  HRESULT GetDuvorAravorStatus(BSTR* pbstrServerStatus) override;
  HRESULT Shutdown() override;
  HRESULT IncrementUserGroups(BSTR bstrInternalUseOnly) override;
  HRESULT DecrementUserGroups(BSTR bstrInternalUseOnly) override;
  HRESULT IncrementItems(BSTR bstrInternalUseOnly) override;
  HRESULT DecrementItems(BSTR bstrInternalUseOnly) override;
  HRESULT IncrementDataAcquisitionState(BSTR bstrInternalUseOnly) override;
  HRESULT DecrementDataAcquisitionState(BSTR bstrInternalUseOnly) override;
  HRESULT GetDataAcquisitionState(INT* pnDataAcquisitionState) override;
  HRESULT IncRefCount() override;
  HRESULT DecRefCount(INT* pnRefCount) override;
  HRESULT IsService(LONG* bService) override;
  HRESULT GetHDAServer(BSTR bstrHDAName, IZqTrendHDAServer** ppIZqTrendHDAServer) override;
  HRESULT RemoveHDAServer(IZqTrendHDAServer* pIZqTrendHDAServer) override;
};

// Registers the trend server's class object in the process's class table
// (multiple use) with the given context.
HRESULT RegisterTrendServerClassObject(DWORD context, DWORD* cookie);
