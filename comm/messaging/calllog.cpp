#include "comm/messaging/calllog.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/claparams.h"
#include "comm/core/kblclient.h"
#include "comm/core/numfmt.h"
#include "comm/core/packetlog.h"
#include "comm/messages/diagnostics.h"
#include "formats/bytes.h"
#include "platform/files/paths.h"

namespace {

constexpr const char* kSuffix = "TelvaroKBLDiagnostics";
constexpr const char* kOnlineDiagnostics = "ServicesOnlineDiagnostics";
constexpr const char* kUnitTestManager = "ZoltraCommServicesUnitTestManager";
constexpr const char* kExtension = ".Log";

struct CallLog {
  std::string path;
  uint32_t toPacketLog = 0;
  FILE* file = nullptr;
  QxASADiagnostics* diagnostics = nullptr;
  int32_t status = 0;
  uint32_t mode = 0;
  ~CallLog() {
    if (file) {
      std::fflush(file);
      ::flock(::fileno(file), LOCK_UN);
      std::fclose(file);
    }
  }
};

// Guards the one call log; lines run under LogFileCS first.
std::recursive_mutex g_mutex;
std::unique_ptr<CallLog> g_log;
// Whether g_log is set (written under g_mutex; read without it on every call).
std::atomic<bool> g_log_set{false};
std::atomic<void (*)()> g_driver_list{nullptr};

std::string base_name() {
  char cla[kCLAFileNameSize] = "";
  as_GetCLAFileName(nullptr, cla);
  if (strcasecmp(cla, kOnlineDiagnostics) == 0) return kSuffix;
  if (std::strcmp(cla, kUnitTestManager) == 0) return "";
  return std::string(cla) + "_" + kSuffix;
}

// Opens a file for writing, replacing it, unless another holder keeps its
// advisory lock (it then stays untouched). The file stays locked while open.
FILE* open_replacing(const std::string& path) {
  const std::string real = zq::resolve_path(path);
  const int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "w");
  if (!f) ::close(fd);
  return f;
}

void open_file(CallLog& log, const char* folder) {
  const std::string name = base_name();
  if (!(log.mode & kCallLogToFile) || name.empty()) return;
  std::string dir = folder ? folder : "";
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  std::string path = dir + name + kExtension;
  log.file = open_replacing(path);
  if (!log.file) {
    path = zc::format("%s%s_%04d%s", dir.c_str(), name.c_str(), static_cast<int>(::getpid()), kExtension);
    log.file = open_replacing(path);
  }
  if (!log.file) {
    log.status = kCallLogFileFailed;
    return;
  }
  log.path = path;
  std::fprintf(log.file, "\nTelvaro KBL Diagnostics File Opened on %s\n", as_GetDateTimeText());
  std::fflush(log.file);
}

void forget_diagnostics() {
  std::lock_guard lk(g_mutex);
  if (g_log) g_log->diagnostics = nullptr;
}

std::string status_text(int32_t code) {
  if (code == kCallLogNoCode) return "";
  char text[kCallLogStatusTextSize] = "";
  KBL_ERROR_S(code, text, sizeof text);
  text[sizeof text - 1] = 0;
  return text;
}

std::string station_description(const void* address, size_t size) {
  std::span<const uint8_t> b(static_cast<const uint8_t*>(address), address ? size : 0);
  namespace bytes = zq::bytes;
  const uint32_t type = bytes::get<uint32_t>(b, kDtsaTypeAt, 0);
  const uint32_t driver = bytes::get<uint32_t>(b, kDtsaDriverAt, 0);
  if (type == kDtsaTypePath && bytes::fits(b.size(), kDtsaPathLengthAt, 4)) {
    return zc::format("DTSA Path DID 0x%08x LEN 0x%08x", driver, bytes::get<uint32_t>(b, kDtsaPathLengthAt));
  }
  if (type == kDtsaTypeConnection && bytes::fits(b.size(), kDtsaConnectionAt, 4)) {
    return zc::format("DTSA Conn DID 0x%08x CID 0x%08x", driver, bytes::get<uint32_t>(b, kDtsaConnectionAt));
  }
  return zc::format("DTSA Type Unk 0x%08x", type);
}

}  // namespace

namespace zc {

int32_t call_log_create(const char* folder, QxASADiagnostics* diagnostics, uint32_t mode) {
  std::lock_guard lk(g_mutex);
  g_log.reset();
  g_log_set = false;
  if (mode == 0) return 0;
  auto log = std::make_unique<CallLog>();
  log->diagnostics = diagnostics;
  log->mode = mode;
  log->toPacketLog = mode & kCallLogToPacketLog;
  open_file(*log, folder);
  const int32_t status = log->status;
  g_log = std::move(log);
  g_log_set = true;
  set_diagnostics_release_hook(forget_diagnostics);
  return status;
}

void call_log_detach_diagnostics() { forget_diagnostics(); }

void call_log_destroy() {
  std::lock_guard lk(g_mutex);
  g_log.reset();
  g_log_set = false;
}

bool call_log_exists() { return g_log_set.load(); }

const char* call_log_file_path() {
  thread_local std::string path;
  std::lock_guard lk(g_mutex);
  path = g_log ? g_log->path : "";
  return path.c_str();
}

void call_log_line(const char* text, int32_t code, int32_t flags) {
  CommLogFileCriticalSection log_lock;
  std::lock_guard lk(g_mutex);
  if (!g_log) return;
  CallLog& log = *g_log;
  const bool to_packet_log = log.toPacketLog && log.diagnostics;
  if (!to_packet_log && !log.file) return;
  const std::string status = status_text(code);
  const std::string call = text ? text : "";
  if (to_packet_log && (flags & kCallLogToPacketLog)) {
    std::string line = zc::format("%-68s  %s", ("<*>" + call).c_str(), status.c_str());
    log.diagnostics->LogGenericMessageMB(line.data(), 1);
  }
  if (log.file && (flags & kCallLogToFile)) {
    std::fprintf(log.file, "%-68s  %s\n", call.c_str(), status.c_str());
    std::fflush(log.file);
  }
  if (code == kCallLogDriverListCode) {
    if (void (*writer)() = g_driver_list.load()) writer();
  }
}

void call_log_station_address(const void* address, size_t size, const char* format, int32_t code, int32_t flags) {
  if (!call_log_exists()) return;
  std::string line = format ? format : "";
  const size_t at = line.find("%s");
  if (at != std::string::npos) line.replace(at, 2, station_description(address, size));
  call_log_line(line.c_str(), code, flags);
}

void call_log_target(const void* target, const char* text, int32_t code, int32_t flags) {
  if (!call_log_exists()) return;
  call_log_line(text, code, flags);
  if (!target) return;
  char server[kCallLogTargetTextSize] = "unknown";
  char driver[kCallLogTargetTextSize] = "unknown";
  char path[kCallLogTargetTextSize] = "unknown";
  KBL_GetTargetSrvrName(target, server);
  KBL_GetTargetDrvrName(target, driver);
  KBL_GetTargetTopPathString(target, path);
  server[sizeof server - 1] = driver[sizeof driver - 1] = path[sizeof path - 1] = 0;
  call_log_line(zc::format("    Server Name : %s", server).c_str(), kCallLogNoCode, flags);
  call_log_line(zc::format("    Driver Name : %s", driver).c_str(), kCallLogNoCode, flags);
  call_log_line(zc::format("    Trivane Path: %s", path).c_str(), kCallLogNoCode, flags);
}

void set_call_log_driver_list_writer(void (*writer)()) { g_driver_list.store(writer); }

}  // namespace zc
