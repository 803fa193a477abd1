// The host program's module: command line, registration scripts, service
// record, start, service main, control handler, the message loop and the
// module lock count that ends it.
//
// Service mode on Linux: the program runs in the foreground under a
// supervisor (systemd). Installing writes the service record into the
// registry store (HKLM\SYSTEM\CurrentControlSet\Services\ZoltraService);
// "ZoltraService -SystemdUnit" prints a unit file for the program. SIGTERM
// (and SIGINT) is the stop request: Handler(SERVICE_CONTROL_STOP) in service
// mode; a local server ends its message loop the same way.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/types.h"

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_DEMAND_START 0x00000003u
#define SERVICE_ERROR_NORMAL 0x00000001u
#define SERVICE_STOPPED 1u
#define SERVICE_START_PENDING 2u
#define SERVICE_STOP_PENDING 3u
#define SERVICE_RUNNING 4u
#define SERVICE_ACCEPT_STOP 1u
#define SERVICE_CONTROL_STOP 1u
#define SERVICE_CONTROL_PAUSE 2u
#define SERVICE_CONTROL_CONTINUE 3u
#define SERVICE_CONTROL_INTERROGATE 4u
#define SERVICE_CONTROL_SHUTDOWN 5u

// Where the service record lives in the registry store (under HKLM).
inline constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";

// The command-line switches of the host program.
enum class HostSwitch { None, UnregServer, RegServer, Service, SystemdUnit };

// Scans the command line (the arguments after the program name, joined by
// blanks) for "-" or "/"; the text after such a character, to the end of the
// line, is compared without case with the switch names. A text that matches
// none is skipped and the scan goes on after the character.
HostSwitch FindHostSwitch(std::string_view command_line);

// The process exit status of a result: 0 for 0, otherwise its low byte, or 1
// when that byte is 0 (a failure never reads as success).
int ExitStatusOf(HRESULT result);

class CServiceModule {
 public:
  void Init();
  HRESULT RegisterServer(BOOL bRegTypeLib, BOOL bService);
  HRESULT UnregisterServer();
  BOOL Install();
  BOOL Uninstall();
  BOOL IsInstalled();
  void Start();
  void ServiceMain(DWORD argc, char** argv);
  void Handler(DWORD opcode);
  void Run();
  LONG Lock();
  LONG Unlock();
  // Removes the lock taken by Start for a local server (the trend server's
  // Shutdown); at most once.
  void ReleaseStartLock();
  void LogEvent(const char* text);
  // The service status: written by the main thread and by the stop-request
  // thread (Handler), read by either; every access takes the status lock.
  void SetServiceStatus(DWORD state);
  SERVICE_STATUS ServiceStatus() const;

  // The unit file text for systemd that runs this program as the service.
  std::string SystemdUnit() const;
  // The program's path in the system's form ("Z:\...").
  std::string ProgramPath() const;

  char m_szServiceName[256] = {};
  std::atomic<DWORD> dwThreadID{0};     // the message loop's thread, once its queue exists
  std::atomic<BOOL> m_bService{FALSE};  // read by the stop-request thread too

 private:
  void RequestQuit();
  void SetExitCode(DWORD code);
  mutable std::mutex m_statusLock;  // leaf lock of the two members below
  bool m_hasStatusHandle = false;
  SERVICE_STATUS m_status{};
  std::atomic<long> m_nLockCnt{0};
  std::atomic<bool> m_startLock{false};
  std::atomic<bool> m_quitPosted{false};  // a stop was requested (perhaps before the loop ran)
};

// The program's one module object.
CServiceModule& TheModule();

// The program's entry (main of ZoltraService).
int HostMain(int argc, char** argv);
