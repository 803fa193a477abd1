// The host program's module.
#include "server/servicemodule.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/com/com.h"
#include "platform/files/paths.h"
#include "platform/remote/msgloop.h"
#include "platform/remote/remote.h"
#include "platform/sync/threads.h"
#include "platform/system/eventlog.h"
#include "platform/system/registry.h"
#include "platform/text/resources.h"
#include "platform/text/text.h"
#include "server/messages/messages.h"
#include "server/trendserver.h"
#include "support/cbstr.h"

namespace {

constexpr UINT kIdsServiceName = 100;
constexpr char kExeKey[] = "AppID\\ZoltraService.EXE";

std::string GuidText(REFGUID g) {
  char text[CHARS_IN_GUID];
  zq::guid_to_text(g, text);
  return text;
}

std::string AppIdKey() { return "AppID\\" + GuidText(APPID_ZoltraService); }
std::string ClsidKey() { return "CLSID\\" + GuidText(CLSID_ZqDuvorAravor); }

// Writes a string value (name null = the key's default value), creating the key.
LONG SetString(HKEY root, const std::string& key, const char* name, const std::string& value) {
  HKEY h = nullptr;
  LONG rc = RegCreateKeyExA(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>(value.size() + 1));
  RegCloseKey(h);
  return rc;
}

LONG SetDword(HKEY h, const char* name, DWORD value) {
  return RegSetValueExA(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

LONG DeleteTree(HKEY root, const std::string& key) {
  LONG rc = RegDeleteTreeA(root, key.c_str());
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

HRESULT HResultOf(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc)); }

// Script 100: the application id.
HRESULT ApplyAppIdScript() {
  const std::string appid = GuidText(APPID_ZoltraService);
  LONG rc = SetString(HKEY_CLASSES_ROOT, AppIdKey(), nullptr, "ZoltraService");
  if (rc == ERROR_SUCCESS) rc = SetString(HKEY_CLASSES_ROOT, kExeKey, "AppID", appid);
  return HResultOf(rc);
}

// Removing script 100 removes both keys whole; the key "AppID" stays.
HRESULT RemoveAppIdScript() {
  LONG rc = DeleteTree(HKEY_CLASSES_ROOT, AppIdKey());
  LONG rc2 = DeleteTree(HKEY_CLASSES_ROOT, kExeKey);
  return HResultOf(rc != ERROR_SUCCESS ? rc : rc2);
}

// Script 101: the coclass. The CLSID key and its Programmable sub-key are
// replaced whole.
HRESULT ApplyClassScript(const std::string& program) {
  const std::string clsid = GuidText(CLSID_ZqDuvorAravor);
  const std::string key = ClsidKey();
  LONG rc = DeleteTree(HKEY_CLASSES_ROOT, key);
  struct Entry {
    std::string key;
    const char* name;
    std::string value;
  };
  const Entry entries[] = {
      {PROGID_ZqDuvorAravor, nullptr, CLASSNAME_ZqDuvorAravor},
      {std::string(PROGID_ZqDuvorAravor) + "\\CLSID", nullptr, clsid},
      {VIPROGID_ZqDuvorAravor, nullptr, CLASSNAME_ZqDuvorAravor},
      {std::string(VIPROGID_ZqDuvorAravor) + "\\CLSID", nullptr, clsid},
      {std::string(VIPROGID_ZqDuvorAravor) + "\\CurVer", nullptr, PROGID_ZqDuvorAravor},
      {key, nullptr, CLASSNAME_ZqDuvorAravor},
      {key, "AppID", GuidText(APPID_ZoltraService)},
      {key + "\\ProgID", nullptr, PROGID_ZqDuvorAravor},
      {key + "\\VersionIndependentProgID", nullptr, VIPROGID_ZqDuvorAravor},
      {key + "\\LocalServer32", nullptr, program},
      {key + "\\TypeLib", nullptr, GuidText(LIBID_ZOLTRASERVICELib)},
  };
  for (const Entry& e : entries) {
    if (rc != ERROR_SUCCESS) break;
    rc = SetString(HKEY_CLASSES_ROOT, e.key, e.name, e.value);
  }
  if (rc == ERROR_SUCCESS) {
    HKEY h = nullptr;
    rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, (key + "\\Programmable").c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_WRITE, nullptr, &h, nullptr);
    if (rc == ERROR_SUCCESS) RegCloseKey(h);
  }
  return HResultOf(rc);
}

// The ProgID keys go only while they still name this class.
void RemoveProgId(const char* progid) {
  const std::string want = GuidText(CLSID_ZqDuvorAravor);
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, (std::string(progid) + "\\CLSID").c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return;
  char value[64] = {};
  DWORD size = sizeof(value) - 1;
  LONG rc = RegQueryValueExA(h, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(h);
  if (rc == ERROR_SUCCESS && zq::names_equal_nocase(value, want)) DeleteTree(HKEY_CLASSES_ROOT, progid);
}

HRESULT RemoveClassScript() {
  RemoveProgId(PROGID_ZqDuvorAravor);
  RemoveProgId(VIPROGID_ZqDuvorAravor);
  return HResultOf(DeleteTree(HKEY_CLASSES_ROOT, ClsidKey()));
}

std::string ServiceKey(const char* name) { return std::string(kServicesKey) + "\\" + name; }

std::string LinuxProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

// systemd's quoting: a word in double quotes with \ and " escaped.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The stop-request thread: the stand-in of the service control dispatcher.
// SIGTERM and SIGINT are blocked in every thread and taken here by sigwait.
class StopRequests {
 public:
  static void BlockSignals() {
    // An inherited "ignore" would discard the stop request before sigwait
    // sees it. An ignored SIGINT (a background job of a script, which the
    // terminal's Ctrl-C must not stop) stays ignored: it is left out of the
    // blocked set, since Linux keeps a blocked signal pending for sigwait even
    // when its action is to ignore it.
    ::signal(SIGTERM, SIG_DFL);
    struct sigaction old {};
    SigintIgnored() = ::sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
    sigset_t set = Signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  bool Start(CServiceModule* module) {
    if (running_) return true;
    module_ = module;
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (...) {
      return false;
    }
    running_ = true;
    return true;
  }
  void Stop() {
    if (!running_) return;
    done_.store(true);
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
    running_ = false;
  }

 private:
  static sigset_t Signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    if (!SigintIgnored()) sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    return set;
  }
  static bool& SigintIgnored() {
    static bool ignored = false;
    return ignored;
  }
  void Loop() {
    sigset_t set = Signals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (done_.load()) return;
      if (sig == SIGTERM || sig == SIGINT) module_->Handler(SERVICE_CONTROL_STOP);
    }
  }
  CServiceModule* module_ = nullptr;
  std::thread thread_;
  std::atomic<bool> done_{false};
  bool running_ = false;
};

StopRequests& TheStopRequests() {
  static StopRequests* s = new StopRequests;
  return *s;
}

void ObjectsReleased(void* context) {
  auto* module = static_cast<CServiceModule*>(context);
  module->Lock();
  module->Unlock();  // ends the loop when no lock is left either
}

}  // namespace

// ---------------------------------------------------------------------------
HostSwitch FindHostSwitch(std::string_view line) {
  struct Name {
    const char* text;
    HostSwitch value;
  };
  static constexpr Name names[] = {{"UnregServer", HostSwitch::UnregServer},
                                   {"RegServer", HostSwitch::RegServer},
                                   {"Service", HostSwitch::Service},
                                   {"SystemdUnit", HostSwitch::SystemdUnit}};
  size_t pos = 0;
  while ((pos = line.find_first_of("-/", pos)) != line.npos) {
    ++pos;
    std::string_view token = line.substr(pos);
    for (const Name& n : names) {
      std::string_view want(n.text);
      if (token.size() != want.size()) continue;
      bool same = true;
      for (size_t i = 0; i < want.size() && same; ++i) {
        char a = token[i], b = want[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        same = a == b;
      }
      if (same) return n.value;
    }
  }
  return HostSwitch::None;
}

int ExitStatusOf(HRESULT result) {
  if (result == 0) return 0;
  int low = static_cast<int>(static_cast<uint32_t>(result) & 0xFFu);
  return low ? low : 1;
}

CServiceModule& TheModule() {
  static CServiceModule* module = new CServiceModule;  // never destroyed: the trend server's destructor uses it
  return *module;
}

// ---------------------------------------------------------------------------
void CServiceModule::Init() {
  m_szServiceName[0] = '\0';
  if (LoadStringA(zq_messages_module(), kIdsServiceName, m_szServiceName, sizeof(m_szServiceName)) <= 0)
    std::strcpy(m_szServiceName, "ZoltraService");
  std::lock_guard lock(m_statusLock);
  m_hasStatusHandle = false;
  m_status = SERVICE_STATUS{};
  m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  m_status.dwCurrentState = SERVICE_STOPPED;
  m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
}

std::string CServiceModule::ProgramPath() const {
  char path[PATH_MAX] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
  return n > 0 && n < sizeof(path) ? std::string(path, n) : std::string();
}

HRESULT CServiceModule::RegisterServer(BOOL /*bRegTypeLib*/, BOOL bService) {
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) return hr;
  Uninstall();
  hr = ApplyAppIdScript();
  if (FAILED(hr)) {
    CoUninitialize();
    return hr;
  }
  HKEY appid = nullptr;
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID", 0, KEY_WRITE, &appid);
  if (rc == ERROR_SUCCESS) {
    rc = RegOpenKeyExA(appid, GuidText(APPID_ZoltraService).c_str(), 0, KEY_WRITE, &key);
    RegCloseKey(appid);
  }
  if (rc != ERROR_SUCCESS) {
    CoUninitialize();
    return rc;  // the registry error code
  }
  RegDeleteValueA(key, "LocalService");
  bool installed = true;
  if (bService) {
    const char local_service[] = "ZoltraService";
    const char parameters[] = "-Service";
    RegSetValueExA(key, "LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(local_service), sizeof(local_service));
    RegSetValueExA(key, "ServiceParameters", 0, REG_SZ, reinterpret_cast<const BYTE*>(parameters), sizeof(parameters));
    installed = Install() != FALSE;
  }
  RegCloseKey(key);
  hr = ApplyClassScript(ProgramPath());
  CoUninitialize();
  if (SUCCEEDED(hr) && !installed) hr = E_FAIL;  // the service could not be installed
  return hr;
}

HRESULT CServiceModule::UnregisterServer() {
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) return hr;
  RemoveAppIdScript();
  Uninstall();
  RemoveClassScript();
  CoUninitialize();
  return S_OK;
}

BOOL CServiceModule::IsInstalled() {
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServiceKey(m_szServiceName).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return FALSE;
  RegCloseKey(h);
  return TRUE;
}

BOOL CServiceModule::Install() {
  if (IsInstalled()) return TRUE;
  HKEY services = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &services, nullptr) != ERROR_SUCCESS) {
    MessageBoxA(nullptr, "Couldn't open service manager", m_szServiceName, MB_OK);
    return FALSE;
  }
  HKEY h = nullptr;
  LONG rc = RegCreateKeyExA(services, m_szServiceName, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h,
                            nullptr);
  RegCloseKey(services);
  if (rc == ERROR_SUCCESS) {
    const std::string image = ProgramPath();
    const char depend[] = "RPCSS\0";  // a multi-string: one entry and the closing zero
    const char account[] = "LocalSystem";
    rc = RegSetValueExA(h, "DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(m_szServiceName),
                        static_cast<DWORD>(std::strlen(m_szServiceName) + 1));
    if (rc == ERROR_SUCCESS)
      rc = RegSetValueExA(h, "ImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                          static_cast<DWORD>(image.size() + 1));
    if (rc == ERROR_SUCCESS) rc = SetDword(h, "Type", SERVICE_WIN32_OWN_PROCESS);
    if (rc == ERROR_SUCCESS) rc = SetDword(h, "Start", SERVICE_DEMAND_START);
    if (rc == ERROR_SUCCESS) rc = SetDword(h, "ErrorControl", SERVICE_ERROR_NORMAL);
    if (rc == ERROR_SUCCESS)
      rc = RegSetValueExA(h, "DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(depend), sizeof(depend));
    if (rc == ERROR_SUCCESS)
      rc = RegSetValueExA(h, "ObjectName", 0, REG_SZ, reinterpret_cast<const BYTE*>(account), sizeof(account));
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) RegDeleteTreeA(HKEY_LOCAL_MACHINE, ServiceKey(m_szServiceName).c_str());
  }
  if (rc != ERROR_SUCCESS) {
    MessageBoxA(nullptr, "Couldn't create service", m_szServiceName, MB_OK);
    return FALSE;
  }
  return TRUE;
}

BOOL CServiceModule::Uninstall() {
  if (!IsInstalled()) return TRUE;
  // A running service is stopped by its supervisor (systemctl stop); the
  // record goes here.
  if (RegDeleteTreeA(HKEY_LOCAL_MACHINE, ServiceKey(m_szServiceName).c_str()) != ERROR_SUCCESS) {
    MessageBoxA(nullptr, "Service could not be deleted", m_szServiceName, MB_OK);
    return FALSE;
  }
  return TRUE;
}

std::string CServiceModule::SystemdUnit() const {
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=" + std::string(m_szServiceName) + " trend server\n";
  unit += "\n[Service]\n";
  unit += "Type=simple\n";
  unit += "ExecStart=" + Quoted(LinuxProgramPath()) + "\n";
  unit += "Environment=" + Quoted(std::string("ZQ_REGISTRY=") + zq::registry_store_path()) + "\n";
  unit += "Environment=" + Quoted("ZQ_DRIVES=" + zq::drives_root()) + "\n";
  unit += "KillSignal=SIGTERM\n";
  unit += "Restart=on-failure\n";
  unit += "\n[Install]\n";
  unit += "WantedBy=default.target\n";
  return unit;
}

// ---------------------------------------------------------------------------
void CServiceModule::Start() {
  if (m_bService) {
    // The dispatcher: stop requests arrive on their own thread. When it
    // cannot be had, the program goes on as a local server.
    if (TheStopRequests().Start(this)) {
      ServiceMain(0, nullptr);
      TheStopRequests().Stop();
      return;
    }
    m_bService = FALSE;
  }
  TheStopRequests().Start(this);  // Ctrl-C and SIGTERM end a local server cleanly too
  Lock();
  m_startLock.store(true);
  Run();
  TheStopRequests().Stop();
}

void CServiceModule::ServiceMain(DWORD /*argc*/, char** /*argv*/) {
  {
    std::lock_guard lock(m_statusLock);
    m_status.dwCurrentState = SERVICE_START_PENDING;
    m_hasStatusHandle = true;
    m_status.dwWin32ExitCode = 0;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
  }
  SetServiceStatus(SERVICE_START_PENDING);
  Run();
  SetServiceStatus(SERVICE_STOPPED);
  LogEvent("Service stopped");
}

void CServiceModule::Handler(DWORD opcode) {
  switch (opcode) {
    case SERVICE_CONTROL_STOP:
      if (m_bService) SetServiceStatus(SERVICE_STOP_PENDING);
      RequestQuit();
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN: break;
    default: LogEvent("Bad service request");
  }
}

void CServiceModule::RequestQuit() {
  // A request that comes before the message loop's thread is known is kept:
  // Run posts it to itself once it is (and when no loop ever runs, as when
  // the class is served in a test's own process, nothing more happens).
  m_quitPosted.store(true);
  const DWORD thread = dwThreadID.load();
  if (thread != 0) PostThreadMessageW(thread, WM_QUIT, 0, 0);
}

LONG CServiceModule::Lock() { return static_cast<LONG>(m_nLockCnt.fetch_add(1) + 1); }

LONG CServiceModule::Unlock() {
  LONG n = static_cast<LONG>(m_nLockCnt.fetch_sub(1) - 1);
  // A local server ends when no lock is left and no client of another
  // process holds an object any more.
  if (n == 0 && !m_bService && zq::remote::object_count() == 0) RequestQuit();
  return n;
}

void CServiceModule::ReleaseStartLock() {
  if (m_startLock.exchange(false)) Unlock();
}

void CServiceModule::Run() {
  // The thread's message queue exists before a stop request can be posted to
  // it (a message posted to a thread without one is lost); a request that
  // came earlier is posted now.
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  dwThreadID.store(GetCurrentThreadId());
  if (m_quitPosted.load()) PostThreadMessageW(dwThreadID.load(), WM_QUIT, 0, 0);
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) {
    SetExitCode(static_cast<DWORD>(ExitStatusOf(hr)));
    return;
  }
  // Security: the stand-in accepts only peers of the same user; there is no
  // descriptor to build.
  DWORD cookie = 0;
  hr = RegisterTrendServerClassObject(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, &cookie);
  if (FAILED(hr)) {
    // Serving nothing is a failure (another instance serves the class).
    LogEvent(zq::format("Class object not registered: 0x%08X", static_cast<uint32_t>(hr)).c_str());
    SetExitCode(static_cast<DWORD>(ExitStatusOf(hr)));
    CoUninitialize();
    return;
  }
  zq::remote::set_objects_released_callback(&ObjectsReleased, this);
  LogEvent("Service started");
  if (m_bService) SetServiceStatus(SERVICE_RUNNING);
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  zq::remote::set_objects_released_callback(nullptr, nullptr);
  CoRevokeClassObject(cookie);
  CoUninitialize();
}

void CServiceModule::LogEvent(const char* text) {
  // The event text is at most 255 bytes, as the original's buffer.
  char buf[256] = {};
  if (text) std::strncpy(buf, text, sizeof(buf) - 1);
  if (m_bService) {
    HANDLE source = RegisterEventSourceA(nullptr, m_szServiceName);
    if (source) {
      LPCSTR strings[1] = {buf};
      ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
      DeregisterEventSource(source);
    }
  } else {
    std::fputs(buf, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

void CServiceModule::SetServiceStatus(DWORD state) {
  std::lock_guard lock(m_statusLock);
  m_status.dwCurrentState = state;
  // The supervisor watches the process itself; the status stays with the module.
}

SERVICE_STATUS CServiceModule::ServiceStatus() const {
  std::lock_guard lock(m_statusLock);
  return m_status;
}

void CServiceModule::SetExitCode(DWORD code) {
  std::lock_guard lock(m_statusLock);
  m_status.dwWin32ExitCode = code;
}

// ---------------------------------------------------------------------------
int HostMain(int argc, char** argv) {
  StopRequests::BlockSignals();
  CServiceModule& module = TheModule();
  module.Init();
  TheTrendServer();  // the implementation object starts the communication library
  module.m_bService = TRUE;

  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  switch (FindHostSwitch(line)) {
    case HostSwitch::UnregServer: return ExitStatusOf(module.UnregisterServer());
    case HostSwitch::RegServer: return ExitStatusOf(module.RegisterServer(TRUE, FALSE));
    case HostSwitch::Service: return ExitStatusOf(module.RegisterServer(TRUE, TRUE));
    case HostSwitch::SystemdUnit: std::fputs(module.SystemdUnit().c_str(), stdout); return 0;
    case HostSwitch::None: break;
  }

  HKEY appid = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID", 0, KEY_READ, &appid);
  if (rc != ERROR_SUCCESS) return ExitStatusOf(rc);
  HKEY key = nullptr;
  rc = RegOpenKeyExA(appid, GuidText(APPID_ZoltraService).c_str(), 0, KEY_READ, &key);
  RegCloseKey(appid);
  if (rc != ERROR_SUCCESS) return ExitStatusOf(rc);
  char value[260] = {};
  DWORD size = sizeof(value);
  rc = RegQueryValueExA(key, "LocalService", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  module.m_bService = (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) ? TRUE : FALSE;

  zq::set_resource_instance(zq_messages_module());
  CBstr::InitResourceInstance();

  module.Start();
  TheTrendServer().RemoveAll();  // what a stop request left behind
  return static_cast<int>(module.ServiceStatus().dwWin32ExitCode);
}
