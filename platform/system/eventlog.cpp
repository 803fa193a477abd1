#include "platform/system/eventlog.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/system/sysinfo.h"
#include "platform/text/utf.h"

namespace {

class EventSource final : public zq::KernelObject {
 public:
  explicit EventSource(std::string name) : name_(std::move(name)) {}
  const char* kind() const override { return "event source"; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// syslog keeps the ident pointer that openlog gets: the names live here for
// the life of the process, and openlog and syslog run under one lock.
std::mutex g_log_lock;
const char* interned(const std::string& name) {
  static auto* names = new std::set<std::string>;
  return names->insert(name).first->c_str();
}

bool foreground() {
  const char* env = std::getenv("ZQ_FOREGROUND");
  return (env && std::strcmp(env, "1") == 0) || ::isatty(2);
}

const char* type_name(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_AUDIT_SUCCESS: return "audit success";
    case EVENTLOG_AUDIT_FAILURE: return "audit failure";
    default: return "information";
  }
}

int priority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    case EVENTLOG_AUDIT_FAILURE: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

HANDLE register_source(const std::string& server, const std::string& source) {
  std::string host = server;
  while (host.size() > 0 && (host[0] == '\\' || host[0] == '/')) host.erase(0, 1);
  if (!host.empty() && !zq::is_local_host_name(host)) {
    SetLastError(ERROR_BAD_NETPATH);
    return nullptr;
  }
  if (source.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE h = zq::handle_insert(std::make_shared<EventSource>(source));
  if (!h) SetLastError(ERROR_TOO_MANY_OPEN_FILES);
  return h;
}

BOOL report(HANDLE h, WORD type, DWORD event_id, const std::vector<std::string>& strings) {
  auto src = zq::handle_get_as<EventSource>(h);
  if (!src) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::string text;
  for (const std::string& s : strings) {
    if (!text.empty()) text += ' ';
    text += s;
  }
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  {
    std::lock_guard<std::mutex> g(g_log_lock);
    ::openlog(interned(src->name()), LOG_PID, LOG_USER);
    ::syslog(priority(type), "%s", text.c_str());
  }
  if (foreground()) {
    std::string line =
        src->name() + ": " + type_name(type) + " " + std::to_string(event_id & 0xFFFF) + ": " + text + "\n";
    std::fflush(stderr);
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
  }
  return TRUE;
}

int message_box(const std::string& text, const std::string* caption) {
  std::string line = (caption ? *caption : std::string("Error")) + ": " + text + "\n";
  std::fflush(stderr);
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
  return IDOK;
}

}  // namespace

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source) {
  return register_source(std::string(zq::u8view(server)), std::string(zq::u8view(source)));
}

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
  return register_source(zq::to_utf8(server), zq::to_utf8(source));
}

BOOL DeregisterEventSource(HANDLE source) {
  if (!zq::handle_get_as<EventSource>(source)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return zq::handle_remove(source) ? TRUE : FALSE;
}

BOOL ReportEventA(HANDLE source, WORD type, WORD, DWORD event_id, PSID, WORD num_strings, DWORD, LPCSTR* strings,
                  LPVOID) {
  if (num_strings && !strings) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> v;
  for (WORD i = 0; i < num_strings; ++i) v.emplace_back(zq::u8view(strings[i]));
  return report(source, type, event_id, v);
}

BOOL ReportEventW(HANDLE source, WORD type, WORD, DWORD event_id, PSID, WORD num_strings, DWORD, LPCWSTR* strings,
                  LPVOID) {
  if (num_strings && !strings) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> v;
  for (WORD i = 0; i < num_strings; ++i) v.push_back(zq::to_utf8(strings[i]));
  return report(source, type, event_id, v);
}

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT) {
  std::string c(zq::u8view(caption));
  return message_box(std::string(zq::u8view(text)), caption ? &c : nullptr);
}

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT) {
  std::string c = zq::to_utf8(caption);
  return message_box(zq::to_utf8(text), caption ? &c : nullptr);
}
