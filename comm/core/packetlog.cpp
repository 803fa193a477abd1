#include "comm/core/packetlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/asregistry.h"
#include "comm/core/claparams.h"
#include "comm/core/numfmt.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace {

// File state. The packet log writer takes no library lock (it runs under
// ASLibCS when reached through LogTextNewLine), so the file and its counters
// are guarded by this leaf mutex, never held while calling out of this file.
std::mutex g_file_mutex;
FILE* g_file = nullptr;
char g_name[zc::kLogFileNameSize] = "";
std::string g_path;  // system form, with extension
uint32_t g_bytes = 0;
uint32_t g_header = 0;
bool g_rewound = false;
std::atomic<uint16_t> g_mirror{1};
// Decided once; the state 1 (deciding) keeps a log line written while the
// value is being read from re-entering the decision.
std::atomic<int> g_max_state{0};
std::atomic<uint32_t> g_max_size{0};
std::atomic<int> g_trace_state{0};
std::atomic<bool> g_trace{false};

template <class Decide>
void decide_once(std::atomic<int>& state, Decide decide) {
  int expected = 0;
  if (state.load() == 2 || !state.compare_exchange_strong(expected, 1)) return;
  decide();
  state.store(2);
}

constexpr const char* kExtension = ".Log";

std::string join3(const char* a, const char* b, const char* c) {
  std::string s;
  if (a) s += a;
  if (b) s += b;
  if (c) s += c;
  return s;
}

void mirror_write(const std::string& text) {
  if (g_mirror.load()) as_ConsolePrintf("%s", text.c_str());
}

// Writes one piece to the console mirror and the file (mutex held).
void put(const std::string& text) {
  mirror_write(text);
  if (g_file) {
    std::fwrite(text.data(), 1, text.size(), g_file);
    g_bytes += static_cast<uint32_t>(text.size());
  }
}

// Steps of the writer shared with the lock trace: skip a leading CR and LF,
// split at CR, write each part (mutex held).
void emit(const char* text) {
  bool cr = false, lf = false;
  if (*text == '\r') {
    cr = true;
    ++text;
  }
  if (*text == '\n') {
    lf = true;
    ++text;
  }
  if (!*text) {
    if (cr && lf) {
      put("\n");
      if (g_file) std::fflush(g_file);
    }
    return;
  }
  const char* p = text;
  while (const char* q = std::strchr(p, '\r')) {
    put("\n" + std::string(p, static_cast<size_t>(q - p)));
    p = q + 1;
    if (*p == '\n') ++p;
  }
  put(cr && lf ? "\n" + std::string(p) : std::string(p));
  if (g_file) std::fflush(g_file);
}

bool starts_longer(const char* text, const char* prefix) {
  size_t n = std::strlen(prefix);
  return std::strncmp(text, prefix, n) == 0 && std::strlen(text) > n;
}

// Rewinds the file when it passed the maximum size; returns after writing the
// rewind header and the parameter display, before the text that asked for it.
void rewind_if_needed(uint32_t max_size) {
  std::string position;
  {
    std::lock_guard lk(g_file_mutex);
    if (!g_file || g_bytes <= zc::kRewindThreshold || max_size > g_bytes) return;
    position = zc::format("at position %lld", static_cast<long long>(std::ftell(g_file)));
    std::fflush(g_file);
    std::fseek(g_file, 0, SEEK_SET);
    g_rewound = true;
    std::string head = zc::format("\nASA Packet Log File REWOUND %s on %s", position.c_str(), as_GetDateTimeText());
    std::fwrite(head.data(), 1, head.size(), g_file);
    g_bytes = static_cast<uint32_t>(head.size());
  }
  // The display goes straight to the file, not through the log service, so
  // that no library lock is taken from inside the writer.
  std::string block = "\r\n";
  zc::display_cla_params(nullptr, [&](const char* text, bool newline) {
    if (newline) block += "\r\n";
    block += text;
  });
  block += "\r\nThese original settings may have changed!\r\n";
  std::lock_guard lk(g_file_mutex);
  emit(block.c_str());
}

}  // namespace

extern "C" {

uint16_t as_OpenFile(FILE** slot, const char* first, const char* second, const char* mode) {
  if (!slot) return 65535;
  std::string path = join3(first, second, nullptr);
  if (!first || !*first) return 65535;
  if (*slot) {
    LogTextNewLine(zc::format("File %s already opened.", path.c_str()).c_str());
    return 65535;
  }
  FILE* f = zq_fopen(path.c_str(), mode ? mode : "r");
  if (!f) {
    LogTextNewLine(zc::format("Cannot open file %s.", path.c_str()).c_str());
    return 65535;
  }
  *slot = f;
  return 0;
}

uint16_t abm_as_OpenFile(FILE** slot, const char* first, const char* second, const char* mode) {
  return as_OpenFile(slot, first, second, mode);
}

void as_CloseFile(FILE** slot) {
  if (slot && *slot) {
    std::fclose(*slot);
    *slot = nullptr;
  }
}
uint16_t abm_as_CloseFile(FILE** slot) {
  as_CloseFile(slot);
  return 0;
}

void as_RemoveFile(const char* a, const char* b, const char* c) {
  std::string p = join3(a, b, c);
  if (!p.empty()) zq_remove(p.c_str());
}

int as_AccessFile(const char* a, const char* b, const char* c) {
  std::string p = join3(a, b, c);
  if (p.empty()) return -1;
  return _access(p.c_str(), 0);
}

uint32_t as_GetProcessIdText(char* buffer) {
  uint32_t pid = static_cast<uint32_t>(::getpid());
  if (buffer) std::snprintf(buffer, 16, "%04u", pid);
  return pid;
}

uint16_t as_IsNoLogFile(const char* directory) {
  if (!directory) return 0;
  std::string d = directory;
  for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (!d.empty() && d.back() == '\\') d.pop_back();
  return d == "NOLOGFILE";
}

uint16_t as_OpenLogFile(const char* name) {
  char dir[1024 + 64];
  as_GetLogFileDir(dir);
  if (as_IsNoLogFile(dir)) return 65535;
  if (!dir[0]) return 65535;
  // The name is kept below 80 characters; the path is built from the kept name.
  char kept[zc::kLogFileNameSize];
  std::snprintf(kept, sizeof kept, "%s", name ? name : "");
  std::string path = std::string(dir) + kept;
  const std::string old = path + kExtension;
  if (_access(old.c_str(), 0) == 0) {
    // A log another writer holds open (its advisory lock) cannot be deleted.
    bool locked = false;
    int fd = ::open(zq::resolve_path(old).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) locked = true;
      ::close(fd);
    }
    if (!locked) zq_remove(old.c_str());
    if (locked || _access(old.c_str(), 0) == 0) {
      char pid[16];
      as_GetProcessIdText(pid);
      path += pid;
    }
  }
  // Messages of the open go through the log service, so the file mutex is
  // not held while opening.
  bool busy;
  {
    std::lock_guard lk(g_file_mutex);
    busy = g_file != nullptr;
  }
  if (busy) {
    LogTextNewLine(zc::format("File %s already opened.", (path + kExtension).c_str()).c_str());
    return 65535;
  }
  FILE* opened = nullptr;
  uint16_t rc = as_OpenFile(&opened, path.c_str(), kExtension, "w");
  if (rc != 0) return rc;
  std::lock_guard lk(g_file_mutex);
  if (g_file) {  // another thread opened the log meanwhile
    as_CloseFile(&opened);
    return 65535;
  }
  g_file = opened;
  ::flock(::fileno(g_file), LOCK_EX | LOCK_NB);
  std::memcpy(g_name, kept, sizeof g_name);
  g_path = path + kExtension;
  std::string head = zc::format("\nASA Packet Log File Opened on %s\n", as_GetDateTimeText());
  std::fwrite(head.data(), 1, head.size(), g_file);
  g_bytes = g_header = static_cast<uint32_t>(head.size());
  g_rewound = false;
  std::fflush(g_file);
  return 0;
}

void as_CloseLogFile() {
  bool rewound;
  {
    std::lock_guard lk(g_file_mutex);
    if (!g_file) return;
    g_bytes = 0;
    rewound = g_rewound;
  }
  if (rewound) {
    LogTextNewLine("<<<End of Rewound File -- Older Data Follows>>>");
  }
  std::lock_guard lk(g_file_mutex);
  g_rewound = false;
  if (g_file) {
    std::fflush(g_file);
    ::flock(::fileno(g_file), LOCK_UN);
    as_CloseFile(&g_file);
  }
  g_path.clear();
}

void as_ResetLogging() {
  CommLogFileCriticalSection lf;
  zc::ASLibLock as;
  as_CloseLogFile();
  as_ClearLogService();
  std::lock_guard lk(g_file_mutex);
  g_name[0] = 0;
  g_mirror.store(1);
  g_bytes = 0;
  g_header = 0;
  g_rewound = false;
}

void as_SetDefaultLogService(uint16_t trePackets) {
  as_SetLogService(trePackets, as_LogFileWriter);
  g_mirror.store(1);
}

void as_SetLogServiceWithMirror(uint16_t trePackets, LogServiceCallback callback) {
  as_SetLogService(trePackets, callback);
  g_mirror.store(1);
}

void as_LogFileWriter(const char* text) {
  if (!text) return;
  const char* rest = text;
  if (*rest == '\r') ++rest;
  if (*rest == '\n') ++rest;
  if (*rest) {
    decide_once(g_max_state, [] { g_max_size.store(as_GetLogFileMaximumSize(nullptr)); });
    const uint32_t max_size = g_max_state.load() == 2 ? g_max_size.load() : 0;
    if (max_size != 0 &&
        (starts_longer(rest, "ASA Connected Command:") || starts_longer(rest, "\nMessage transmitted:"))) {
      rewind_if_needed(max_size);
    }
  }
  std::lock_guard lk(g_file_mutex);
  emit(text);
}

void as_WriteLockTrace(const char* text) {
  if (!text) return;
  decide_once(g_trace_state, [] {
    char value[32] = "";
    uint32_t size = sizeof value;
    if (as_ReadRegKeyString("Tqz00028596Verbose", value, &size) == 0) {
      g_trace.store(std::strtoul(value, nullptr, 0) != 0);
    }
  });
  if (g_trace_state.load() != 2 || !g_trace.load()) return;
  std::lock_guard lk(g_file_mutex);
  emit(text);
}

void as_OpenLogWindow() { g_mirror.store(1); }
void as_CloseLogWindow() { g_mirror.store(0); }
uint16_t isWindowLogging() { return g_mirror.load(); }
uint16_t isFileLogging() {
  std::lock_guard lk(g_file_mutex);
  return g_file != nullptr;
}
void abm_as_OpenLogWindow() { as_OpenLogWindow(); }
void abm_as_CloseLogWindow() { as_CloseLogWindow(); }
uint16_t abm_isWindowLogging() { return isWindowLogging(); }
uint16_t abm_isFileLogging() { return isFileLogging(); }

uint16_t as_GetLogFileName(char* buffer, uint16_t* size) {
  {
    std::lock_guard lk(g_file_mutex);
    uint16_t len = static_cast<uint16_t>(strnlen(g_name, sizeof g_name));
    uint16_t room = size ? *size : 0;
    if (size) *size = len;
    if (buffer) {
      if (size && room > len) {
        std::memcpy(buffer, g_name, len + 1u);
      } else {
        buffer[0] = 0;
      }
    }
  }
  return zc::log_callback_installed();
}

uint32_t as_GetLogFileSize() {
  std::lock_guard lk(g_file_mutex);
  return g_bytes;
}
uint32_t as_GetLogFileHeaderSize() {
  std::lock_guard lk(g_file_mutex);
  return g_header;
}
const char* as_GetLogFileExtension() { return kExtension; }

}  // extern "C"

namespace zc {

std::string log_file_path() {
  std::lock_guard lk(g_file_mutex);
  return g_path;
}

void forget_log_decisions_for_test() {
  g_max_state.store(0);
  g_max_size.store(0);
  g_trace_state.store(0);
  g_trace.store(false);
}

}  // namespace zc
