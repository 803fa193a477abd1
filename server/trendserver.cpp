// The trend server object and its one implementation object.
#include "server/trendserver.h"

#include <cstring>

#include "formats/file_names.h"
#include "formats/status_records.h"
#include "platform/com/oleauto.h"
#include "platform/files/paths.h"
#include "platform/remote/remote.h"
#include "platform/text/locale.h"
#include "server/servicemodule.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace {

// The growth step passed to every GrowArray call in this file, for the name, control-system and
// history-server tables; how capacity grows by it is up to GrowArray.
constexpr int kTableStep = 3;
// GetDuvorAravorStatus sizes its byte record by kDuvorAravorStatusSize but fills it through a
// ServerStatusRef, so the build stops if the two sizes ever differ.
static_assert(kDuvorAravorStatusSize == zq::status::ServerStatusView::kSize);

}  // namespace

// ---------------------------------------------------------------------------
CZqDuvorAravorMFC::CZqDuvorAravorMFC() : m_lcid(GetUserDefaultLCID()), m_tables(true) {
  // The communication folder: the program's folder followed by "Comm".
  char path[260] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
  // A result of 0 is a failure, and a result equal to the buffer size means the path was cut
  // short; in either case m_commFolder is not written here.
  if (n > 0 && n < sizeof(path)) {
    // Keeps the path up to and including its last backslash, so "Z:\bin\Host" becomes "Z:\bin\";
    // with no backslash the folder part is empty and m_commFolder becomes just "Comm".
    char* slash = std::strrchr(path, '\\');
    if (slash)
      slash[1] = '\0';
    else
      path[0] = '\0';
    // The 4 is the length of "Comm"; the strict comparison leaves room for the terminator, so a
    // 10-character folder needs m_commFolder to hold at least 15 bytes.
    if (std::strlen(path) + 4 < sizeof(m_commFolder)) {
      std::strcpy(m_commFolder, path);
      std::strcat(m_commFolder, "Comm");
    }
  }
  // Both structures are set to their defaults with their sizes before any field is filled in.
  ZoltraCommInitInfoStruct(&m_commInfo, kTrendServerCommInitInfoSize);
  ZoltraCommInitRegKeyCLAStruct(&m_commRegKey, kTrendServerCommRegKeySize);
  m_commInfo.applicationType = kAppDuvorAravor;
  m_commInfo.applicationName = "Duvor Aravor";
  m_commInfo.secondLevelKey = "Duvor Aravor\\Communications";
  m_commInfo.regKeyCLA = &m_commRegKey;
  // The registry entry points at the member buffer, so it stays valid as long as this object does.
  m_commRegKey.entries[0].value = m_commFolder;
  ZoltraCommInit(kTrendServerCommLogName, &m_commInfo);
  // Tells RemoveAll that ZoltraCommExit is still owed; it clears the flag so the exit call happens
  // once.
  m_commStarted = true;
}

// Runs RemoveAll again even after Shutdown has run it; the comm exit is not repeated because
// m_commStarted is already false.
CZqDuvorAravorMFC::~CZqDuvorAravorMFC() { RemoveAll(); }

CZqDuvorAravorMFC& TheTrendServer() {
  // A function-local static: created on the first call, with its initialization serialized by the
  // language, and destroyed at program exit.
  static CZqDuvorAravorMFC server;
  return server;
}

// ---------------------------------------------------------------------------
HRESULT CZqDuvorAravorMFC::AddControlSystem(CBstr name, IZqTrendControlSystem** out) {
  *out = nullptr;
  // An empty name is rejected before any lookup or table growth.
  if ((name.Length() == 0)) return ReportError(E_INVALIDARG, m_lcid);
  HRESULT hr = CheckNameMarker(name);
  if (FAILED(hr)) return ReportError(hr, m_lcid);
  // A plain control-system name becomes part of file names.
  if (!zq::is_file_name_part(name.View(), kMaxControlSystemNameLength)) return ReportError(E_INVALIDARG, m_lcid);
  // m_tables is cleared by RemoveAll, so after Shutdown every add fails with E_OUTOFMEMORY.
  if (!m_tables) return ReportError(E_OUTOFMEMORY, m_lcid);
  // Linear search over the stored names; an equal name gives TYPE_E_DUPLICATEID and nothing
  // changes.
  for (int i = 0; i < m_csCount; ++i)
    if (*m_names[i] == name) return ReportError(TYPE_E_DUPLICATEID, m_lcid);
  // The names and control-system arrays share m_csCapacity; each grows from its own copy of it,
  // and m_csCapacity is raised only after both have grown.
  if (m_csCount == m_csCapacity) {
    int names_capacity = m_csCapacity;
    hr = GrowArray(&names_capacity, kTableStep, &m_names);
    if (FAILED(hr)) return ReportError(E_OUTOFMEMORY, m_lcid);
    int cs_capacity = m_csCapacity;
    hr = GrowArray(&cs_capacity, kTableStep, &m_controlSystems);
    if (FAILED(hr)) return ReportError(E_OUTOFMEMORY, m_lcid);  // the names array is merely larger
    m_csCapacity = cs_capacity;
  }
  IZqTrendControlSystem* cs = nullptr;
  hr = CoCreateInstance(CLSID_ZqTrendControlSystem, nullptr, CLSCTX_ALL, IID_IZqTrendControlSystem,
                        reinterpret_cast<void**>(&cs));
  // Any result other than S_OK counts as failure, including success codes such as S_FALSE; such a
  // non-failing code is reported as E_FAIL.
  if (hr != S_OK) {
    if (cs) cs->Release();
    return ReportError(FAILED(hr) ? hr : E_FAIL, m_lcid);
  }
  // The stored name is owned by the table; it is deleted in RemoveControlSystemAt or on the
  // failure path below.
  CBstr* stored = new (std::nothrow) CBstr(name);
  if (!stored) {
    cs->Shutdown();
    cs->Release();
    return ReportError(E_OUTOFMEMORY, m_lcid);
  }
  // A control system whose naming failed is never kept: it could not find
  // its files or settings later.
  hr = cs->SetControlSystemName(stored->Str());
  if (FAILED(hr)) {
    delete stored;
    cs->Shutdown();
    cs->Release();
    return ReportError(hr, m_lcid);
  }
  // One reference stays with the table, the one from CoCreateInstance goes to the caller through
  // out.
  cs->AddRef();
  m_controlSystems[m_csCount] = cs;
  m_names[m_csCount] = stored;
  ++m_csCount;
  *out = cs;
  return S_OK;
}

// Both arrays are shifted with the same count before it is lowered, so names and control systems
// stay paired by index; the control system is shut down and released only after it has left the
// table.
void CZqDuvorAravorMFC::RemoveControlSystemAt(int index) {
  IZqTrendControlSystem* cs = m_controlSystems[index];
  CBstr* name = m_names[index];
  RemoveArrayEntry(m_controlSystems, index, m_csCount);
  RemoveArrayEntry(m_names, index, m_csCount);
  --m_csCount;
  delete name;
  if (cs) {
    cs->Shutdown();
    cs->Release();
  }
}

// Removing a name that is not present still returns S_OK; names are unique, so at most one entry
// matches.
HRESULT CZqDuvorAravorMFC::RemoveControlSystem(const CBstr& name) {
  if ((name.Length() == 0)) return ReportError(E_INVALIDARG, m_lcid);
  for (int i = 0; i < m_csCount; ++i) {
    if (*m_names[i] == name) {
      RemoveControlSystemAt(i);
      break;
    }
  }
  return S_OK;
}

HRESULT CZqDuvorAravorMFC::GetControlSystemNameList(BSTR* list) {
  // Each name is followed by a comma, the last one included: "A" and "B" give "A,B,", and no
  // control systems give an empty string.
  CBstr text(u"");
  for (int i = 0; i < m_csCount; ++i) {
    text += *m_names[i];
    text += u",";
  }
  *list = text.Copy();
  // A null copy is taken as an allocation failure.
  if (!*list) return ReportError(E_OUTOFMEMORY, m_lcid);
  return S_OK;
}

HRESULT CZqDuvorAravorMFC::GetControlSystemByName(CBstr name, IZqTrendControlSystem** out) {
  *out = nullptr;
  HRESULT hr = CheckNameMarker(name);
  if (FAILED(hr)) return ReportError(hr, m_lcid);
  for (int i = 0; i < m_csCount; ++i) {
    if (*m_names[i] == name) {
      // The caller receives its own reference; the table keeps its one.
      m_controlSystems[i]->AddRef();
      *out = m_controlSystems[i];
      return S_OK;
    }
  }
  // An unknown name is reported as DISP_E_PARAMNOTFOUND and leaves out null.
  return ReportError(DISP_E_PARAMNOTFOUND, m_lcid);
}

HRESULT CZqDuvorAravorMFC::GetDuvorAravorStatus(BSTR* status) {
  // The record starts zeroed, so any byte no setter writes stays 0.
  uint8_t rec[kDuvorAravorStatusSize] = {};
  const zq::status::ServerStatusRef st(rec);
  st.set_user_groups(m_userGroups);
  st.set_items(m_items);
  st.set_control_systems(m_csCount);
  st.set_acquiring(m_acquiring);
  st.set_constants();
  *status = SysAllocStringByteLen(reinterpret_cast<const char*>(rec), kDuvorAravorStatusSize);
  if (!*status) return ReportError(E_OUTOFMEMORY, m_lcid);
  return S_OK;
}

// m_hdaOwners is kept parallel to m_hdaServers, so the owner entry at the same index is erased
// too.
void CZqDuvorAravorMFC::RemoveHDAServerAt(int index) {
  IZqTrendHDAServer* hda = m_hdaServers[index];
  RemoveArrayEntry(m_hdaServers, index, m_hdaCount);
  m_hdaOwners.erase(m_hdaOwners.begin() + index);
  --m_hdaCount;
  if (hda) {
    hda->Shutdown();
    hda->Release();
  }
}

// m_bService reads FALSE while the objects are shut down and is restored afterwards, so anything
// that checks it during their Shutdown calls sees a non-service host.
void CZqDuvorAravorMFC::RemoveAll() {
  CServiceModule& module = TheModule();
  const BOOL service = module.m_bService;
  module.m_bService = FALSE;
  while (m_csCount > 0) RemoveControlSystemAt(0);
  FreeArray(m_names);
  FreeArray(m_controlSystems);
  m_names = nullptr;
  m_controlSystems = nullptr;
  m_csCapacity = 0;
  // Blocks any later AddControlSystem or GetHDAServer.
  m_tables = false;
  while (m_hdaCount > 0) RemoveHDAServerAt(0);
  FreeArray(m_hdaServers);
  m_hdaServers = nullptr;
  m_hdaCapacity = 0;
  module.m_bService = service;
  if (m_commStarted) {
    m_commStarted = false;
    ZoltraCommExit();
  }
}

// The objects are removed first, then remote objects other than IZqDuvorAravor ones are
// disconnected, and only then is the host asked to stop.
HRESULT CZqDuvorAravorMFC::Shutdown() {
  RemoveAll();
  // What clients still hold of the trend side was shut down with it: their
  // calls now fail as calls to an ended host do.
  zq::remote::disconnect_objects_except(IID_IZqDuvorAravor);
  CServiceModule& module = TheModule();
  // In service mode this is the stop request; a local server instead drops the lock Start took,
  // and the header states ReleaseStartLock acts at most once.
  if (module.m_bService)
    module.Handler(SERVICE_CONTROL_STOP);
  else
    module.ReleaseStartLock();
  return S_OK;
}

HRESULT CZqDuvorAravorMFC::Counter(BSTR code, int32_t& counter, int delta) {
  HRESULT hr = CheckAccessCode(code);
  if (FAILED(hr)) return ReportError(hr, m_lcid);
  // The counter is changed only after CheckAccessCode succeeds; no bound is applied.
  counter += delta;
  return S_OK;
}

// These six share Counter and differ only in the counter and the step of plus or minus one.
HRESULT CZqDuvorAravorMFC::IncrementUserGroups(BSTR code) { return Counter(code, m_userGroups, 1); }
HRESULT CZqDuvorAravorMFC::DecrementUserGroups(BSTR code) { return Counter(code, m_userGroups, -1); }
HRESULT CZqDuvorAravorMFC::IncrementItems(BSTR code) { return Counter(code, m_items, 1); }
HRESULT CZqDuvorAravorMFC::DecrementItems(BSTR code) { return Counter(code, m_items, -1); }
HRESULT CZqDuvorAravorMFC::IncrementDataAcquisitionState(BSTR code) { return Counter(code, m_acquiring, 1); }
HRESULT CZqDuvorAravorMFC::DecrementDataAcquisitionState(BSTR code) { return Counter(code, m_acquiring, -1); }

HRESULT CZqDuvorAravorMFC::GetDataAcquisitionState(int* state) {
  *state = m_acquiring;
  return S_OK;
}

HRESULT CZqDuvorAravorMFC::IncRefCount() {
  ++m_clientRefs;
  return S_OK;
}

HRESULT CZqDuvorAravorMFC::DecRefCount(int* count) {
  *count = m_clientRefs;
  // At zero or below the count is reported unchanged and nothing happens.
  if (m_clientRefs <= 0) return S_OK;
  --m_clientRefs;
  *count = m_clientRefs;
  // Reaching zero in a local server shuts it down and reports -1: a count of 1 becomes 0, Shutdown
  // runs, and count reads -1; in service mode it reads 0 and the host keeps running.
  if (m_clientRefs == 0 && !TheModule().m_bService) {
    Shutdown();
    *count = -1;
  }
  return S_OK;
}

HRESULT CZqDuvorAravorMFC::IsService(LONG* service) {
  *service = TheModule().m_bService ? 1 : 0;
  return S_OK;
}

// The name is only checked, never stored or looked up: every call creates a new history server.
HRESULT CZqDuvorAravorMFC::GetHDAServer(CBstr name, IZqTrendHDAServer** out) {
  *out = nullptr;
  HRESULT hr = CheckNameMarker(name);
  if (FAILED(hr)) return ReportError(hr, m_lcid);
  if (!m_tables) return ReportError(E_OUTOFMEMORY, m_lcid);
  // m_hdaCapacity is updated only after the array has grown.
  if (m_hdaCount == m_hdaCapacity) {
    int capacity = m_hdaCapacity;
    hr = GrowArray(&capacity, kTableStep, &m_hdaServers);
    if (FAILED(hr)) return ReportError(hr, m_lcid);
    m_hdaCapacity = capacity;
  }
  IZqTrendHDAServer* hda = nullptr;
  hr = CoCreateInstance(CLSID_ZqTrendHDAServer, nullptr, CLSCTX_ALL, IID_IZqTrendHDAServer,
                        reinterpret_cast<void**>(&hda));
  if (hr != S_OK) {
    if (hda) hda->Release();
    return ReportError(FAILED(hr) ? hr : E_FAIL, m_lcid);
  }
  hda->AddRef();
  m_hdaServers[m_hdaCount++] = hda;
  // The owner is the remote client making this call; RemoveHDAServersOf matches against it.
  m_hdaOwners.push_back(zq::remote::current_client());
  *out = hda;
  return S_OK;
}

// Matches by pointer identity; a pointer that is not in the table still gives S_OK.
HRESULT CZqDuvorAravorMFC::RemoveHDAServer(IZqTrendHDAServer* server) {
  for (int i = 0; i < m_hdaCount; ++i) {
    if (m_hdaServers[i] == server) {
      RemoveHDAServerAt(i);
      break;
    }
  }
  return S_OK;
}

void CZqDuvorAravorMFC::RemoveHDAServersOf(uint64_t client) {
  // A client id of 0 matches nothing.
  if (client == 0) return;
  // Walks backwards so a removal shifts only entries already visited: owners 7, 3, 7 and client 7
  // remove index 2, skip 1, then remove 0.
  for (int i = m_hdaCount; i-- > 0;)
    if (m_hdaOwners[size_t(i)] == client) RemoveHDAServerAt(i);
}

// ---------------------------------------------------------------------------
// The COM class: checks its arguments and forwards.
namespace {
// Appends the argument to an empty string, so a null BSTR is an empty name.
CBstr CopyName(BSTR name) {
  CBstr copy(u"");
  if (name) copy += name;
  return copy;
}
}  // namespace

HRESULT CZqDuvorAravor::AddControlSystem(BSTR bstrControlSystemName, IZqTrendControlSystem** pIZqTrendControlSystem) {
  CZqDuvorAravorMFC& server = TheTrendServer();
  CBstr name = CopyName(bstrControlSystemName);
  // out is cleared before the checks, so every failure leaves it null.
  if (pIZqTrendControlSystem) *pIZqTrendControlSystem = nullptr;
  if ((name.Length() == 0) || !pIZqTrendControlSystem) {
    // The error information names the missing name, but the returned code is E_INVALIDARG.
    ReportError(ZQ_E_NONAME, server.Lcid());
    return E_INVALIDARG;
  }
  return server.AddControlSystem(name, pIZqTrendControlSystem);
}

HRESULT CZqDuvorAravor::RemoveControlSystem(BSTR bstrControlSystemName) {
  // A null BSTR becomes an empty name, which the implementation rejects with E_INVALIDARG.
  return TheTrendServer().RemoveControlSystem(CopyName(bstrControlSystemName));
}

HRESULT CZqDuvorAravor::GetControlSystemNameList(BSTR* pbstrNameList) {
  if (!pbstrNameList) return ReportError(E_INVALIDARG, TheTrendServer().Lcid());
  *pbstrNameList = nullptr;
  return TheTrendServer().GetControlSystemNameList(pbstrNameList);
}

HRESULT CZqDuvorAravor::GetControlSystemByName(BSTR bstrControlSystemName,
                                               IZqTrendControlSystem** pIZqTrendControlSystem) {
  CZqDuvorAravorMFC& server = TheTrendServer();
  CBstr name = CopyName(bstrControlSystemName);
  if (pIZqTrendControlSystem) *pIZqTrendControlSystem = nullptr;
  if ((name.Length() == 0) || !pIZqTrendControlSystem) return ReportError(E_INVALIDARG, server.Lcid());
  return server.GetControlSystemByName(name, pIZqTrendControlSystem);
}

HRESULT CZqDuvorAravor::GetDuvorAravorStatus(BSTR* pbstrServerStatus) {
  if (!pbstrServerStatus) return ReportError(E_INVALIDARG, TheTrendServer().Lcid());
  *pbstrServerStatus = nullptr;
  return TheTrendServer().GetDuvorAravorStatus(pbstrServerStatus);
}

HRESULT CZqDuvorAravor::Shutdown() { return TheTrendServer().Shutdown(); }

HRESULT CZqDuvorAravor::IncrementUserGroups(BSTR code) { return TheTrendServer().IncrementUserGroups(code); }
HRESULT CZqDuvorAravor::DecrementUserGroups(BSTR code) { return TheTrendServer().DecrementUserGroups(code); }
HRESULT CZqDuvorAravor::IncrementItems(BSTR code) { return TheTrendServer().IncrementItems(code); }
HRESULT CZqDuvorAravor::DecrementItems(BSTR code) { return TheTrendServer().DecrementItems(code); }
HRESULT CZqDuvorAravor::IncrementDataAcquisitionState(BSTR code) {
  return TheTrendServer().IncrementDataAcquisitionState(code);
}
HRESULT CZqDuvorAravor::DecrementDataAcquisitionState(BSTR code) {
  return TheTrendServer().DecrementDataAcquisitionState(code);
}

HRESULT CZqDuvorAravor::GetDataAcquisitionState(INT* pnDataAcquisitionState) {
  if (!pnDataAcquisitionState) return ReportError(E_INVALIDARG, TheTrendServer().Lcid());
  return TheTrendServer().GetDataAcquisitionState(pnDataAcquisitionState);
}

HRESULT CZqDuvorAravor::IncRefCount() { return TheTrendServer().IncRefCount(); }

HRESULT CZqDuvorAravor::DecRefCount(INT* pnRefCount) {
  if (!pnRefCount) return ReportError(E_INVALIDARG, TheTrendServer().Lcid());
  return TheTrendServer().DecRefCount(pnRefCount);
}

HRESULT CZqDuvorAravor::IsService(LONG* bService) {
  if (!bService) return ReportError(E_INVALIDARG, TheTrendServer().Lcid());
  return TheTrendServer().IsService(bService);
}

HRESULT CZqDuvorAravor::GetHDAServer(BSTR bstrHDAName, IZqTrendHDAServer** ppIZqTrendHDAServer) {
  if (!ppIZqTrendHDAServer) return ReportError(E_INVALIDARG, TheTrendServer().Lcid());
  // A null name becomes empty and is judged by CheckNameMarker alone.
  return TheTrendServer().GetHDAServer(CopyName(bstrHDAName), ppIZqTrendHDAServer);
}

HRESULT CZqDuvorAravor::RemoveHDAServer(IZqTrendHDAServer* pIZqTrendHDAServer) {
  if (!pIZqTrendHDAServer) return ReportError(E_INVALIDARG, TheTrendServer().Lcid());
  return TheTrendServer().RemoveHDAServer(pIZqTrendHDAServer);
}

HRESULT RegisterTrendServerClassObject(DWORD context, DWORD* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  TheTrendServer();  // the implementation object exists before the first client
  // A history server goes with the client of another process that asked for it.
  zq::remote::set_client_gone_callback([](uint64_t client, void*) { TheTrendServer().RemoveHDAServersOf(client); },
                                       nullptr);
  zq::ComPtr<IClassFactory> factory;
  HRESULT hr = zq::get_class_factory<CZqDuvorAravor>(IID_IClassFactory, factory.put_void());
  if (FAILED(hr)) return hr;
  // REGCLS_MULTIPLEUSE lets this one factory serve every client activation.
  return CoRegisterClassObject(CLSID_ZqDuvorAravor, factory.get(), context, REGCLS_MULTIPLEUSE, cookie);
}
