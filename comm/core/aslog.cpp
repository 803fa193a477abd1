#include "comm/core/aslog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/packetlog.h"
#include "comm/core/valueconv.h"
#include "platform/system/console.h"
#include "platform/system/lasterror.h"
#include "platform/system/sysinfo.h"
#include "platform/text/text.h"
#include "platform/text/utf.h"

namespace {

std::atomic<LogServiceCallback> g_callback{nullptr};
LogServiceCallback g_remembered = nullptr;
uint16_t g_tre_packets = 0;
uint16_t g_forced_active = 0;
uint16_t g_forced_was_on = 0;

std::atomic<uint16_t> g_debug_config{0};
std::atomic<LogServiceCallback> g_debug_service{nullptr};
std::atomic<uint16_t> g_checkpoints{0};

char g_input[zc::kInputBufferSize];
InquireCallback g_inquire = nullptr;
std::atomic<FILE*> g_input_stream{nullptr};

FILE* input_stream() {
  FILE* f = g_input_stream.load();
  return f ? f : stdin;
}

}  // namespace

extern "C" {

void as_SetLogService(uint16_t trePackets, LogServiceCallback callback) {
  zc::ASLibLock lock;
  g_callback.store(callback);
  if (callback) g_remembered = callback;
  g_tre_packets = trePackets;
}

void SetLogService(uint16_t trePackets, LogServiceCallback callback) { as_SetLogService(trePackets, callback); }

void as_DisableLogService() {
  zc::ASLibLock lock;
  as_SetLogService(g_tre_packets, nullptr);
}

void as_EnableLogService() {
  zc::ASLibLock lock;
  as_SetLogService(g_tre_packets, g_remembered);
}

void as_GetLogService(uint16_t* trePackets, LogServiceCallback* callback) {
  zc::ASLibLock lock;
  if (trePackets) *trePackets = g_tre_packets;
  if (callback) *callback = g_remembered;
}

void as_ClearLogService() {
  CommLogFileCriticalSection lf;
  zc::ASLibLock lock;
  g_callback.store(nullptr);
  g_remembered = nullptr;
  g_tre_packets = 0;
  g_forced_active = 0;
  g_forced_was_on = 0;
}

void LogText(const char* text) {
  LogServiceCallback cb = g_callback.load();
  if (cb && text) cb(text);
}

void LogTextNewLine(const char* text) {
  zc::ASLibLock lock;
  LogServiceCallback cb = g_callback.load();
  if (!cb) return;
  std::string line = "\r\n";
  if (text) line += text;
  cb(line.c_str());
}

void LogTextLocked(const char* text) {
  zc::ASLibLock lock;
  LogServiceCallback cb = g_callback.load();
  if (cb && text) cb(text);
}

void LogTREText(const char* text) {
  zc::ASLibLock lock;
  if (g_tre_packets && g_callback.load()) LogText(text);
}

uint16_t isLoggingInitialized() {
  zc::ASLibLock lock;
  return g_remembered != nullptr;
}

uint16_t isTextLogging() {
  zc::ASLibLock lock;
  return g_callback.load() != nullptr;
}

uint16_t isTREPackets() {
  zc::ASLibLock lock;
  return g_tre_packets;
}

uint16_t as_BeginForcedLogging() {
  zc::ASLibLock lock;
  if (g_forced_active) return 0;
  g_forced_was_on = g_callback.load() != nullptr;
  as_EnableLogService();
  g_forced_active = 1;
  return 1;
}

void as_EndForcedLogging(uint16_t started) {
  zc::ASLibLock lock;
  if (!started || !g_forced_active) return;
  if (!g_forced_was_on) as_DisableLogService();
  g_forced_active = 0;
}

void abm_LogText(const char* text) { LogText(text); }
void abm_LogTextNewLine(const char* text) { LogTextNewLine(text); }
uint16_t abm_isLoggingInitialized() { return isLoggingInitialized(); }
uint16_t abm_isTextLogging() { return isTextLogging(); }
uint16_t abm_isTREPackets() { return isTREPackets(); }

void as_SetDebugConfig(uint16_t config) { g_debug_config.store(config); }
void SetDebugConfig(uint16_t config) { as_SetDebugConfig(config); }
uint16_t as_GetDebugConfig() { return g_debug_config.load(); }
void as_SetDebugService(LogServiceCallback callback) { g_debug_service.store(callback); }
void SetDebugService(LogServiceCallback callback) { as_SetDebugService(callback); }

void as_DebugCheckpoint(const char*) {
  uint16_t n = static_cast<uint16_t>(g_checkpoints.fetch_add(1) + 1);
  LogServiceCallback svc = g_debug_service.load();
  if (svc) {
    std::string text = zc::format("%d", n);
    svc(text.c_str());
  }
}

void as_DebugIfLoaded() { as_DebugCheckpoint("DebugIfLoaded"); }

uint16_t as_GetDebugCheckpointCount() { return g_checkpoints.load(); }

uint16_t as_isDebuggerPresent() { return IsDebuggerPresent() ? 1 : 0; }

void as_FatalError(const char* text) {
  const char* msg = text ? text : "Fatal Internal Error!";
  as_CloseLogFile();
  std::fprintf(stderr, "Pellomark: %s\n", msg);
  std::fflush(stderr);
  _exit(1);
}

uint32_t as_ConsolePrintf(const char* fmt, ...) {
  if (!fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  std::string text = zq::vformat(fmt, ap);
  va_end(ap);
  if (text.empty()) return 0;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!out || out == INVALID_HANDLE_VALUE) return 0;  // no standard output
  DWORD written = 0;
  if (WriteConsoleA(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return written;
  DWORD err = GetLastError();
  if (err == 6 || err == 8) {
    // Not a console (redirected): ordinary output.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return static_cast<uint32_t>(text.size());
  }
  return written;
}

uint32_t as_GetStdInputKind(const char** kind) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!in || in == INVALID_HANDLE_VALUE) {
    as_DebugCheckpoint("STEP; SHOW CALLS");
    return 65535;
  }
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const bool console = GetConsoleScreenBufferInfo(in, &info);
  if (kind) *kind = console ? "CONSOLE" : "FILE";
  return 0;
}

void as_ShowStdHandles() {
  static constexpr struct {
    DWORD which;
    const char* label;
  } kHandles[] = {{STD_INPUT_HANDLE, "Input "}, {STD_OUTPUT_HANDLE, "Output"}, {STD_ERROR_HANDLE, "Error "}};
  for (const auto& h : kHandles) {
    HANDLE handle = GetStdHandle(h.which);
    if (!handle || handle == INVALID_HANDLE_VALUE) {
      as_ConsolePrintf("\n%s ERROR: Invalid Handle Value!", h.label);
      continue;
    }
    const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
    if (h.which != STD_OUTPUT_HANDLE) {
      as_ConsolePrintf("\n%s Handle is %08x", h.label, value);
      continue;
    }
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(handle, &info)) {
      as_ConsolePrintf("\n%s Handle is %08x - Cursor is at X=%d  Y=%d", h.label, value, info.dwCursorPosition.X,
                       info.dwCursorPosition.Y);
    } else {
      const DWORD error = GetLastError();
      as_ConsolePrintf("\n%s Handle is %08x - LastError = 0x%08x - Console Output is Redirected", h.label, value,
                       static_cast<uint32_t>(error));
    }
  }
}

uint16_t as_isConsoleOutputRedirected() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  return GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) ? 0 : 1;
}

void as_Sleep(uint32_t hundredths) {
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<uint64_t>(hundredths) * 10));
}

}  // extern "C"

namespace {

void conversion_error(bool to_wide, uint32_t source_len, uint32_t target_room) {
  if (to_wide) {
    LogTextNewLine(zc::format("ERROR: MultiByteToWideChar() - 0x%08x", 122u).c_str());
    LogTextNewLine(
        zc::format("       MultiByteStr = %u characters - WideCharBuffer = %u characters", source_len, target_room)
            .c_str());
  } else {
    LogTextNewLine(zc::format("ERROR: WideCharToMultiByte() - 0x%08x", 122u).c_str());
    LogTextNewLine(
        zc::format("       WideCharStr = %u characters - MultiByteBuffer = %u characters", source_len, target_room)
            .c_str());
  }
  as_DebugCheckpoint("");
}

// Narrow (UTF-8) to UTF-16 into a zeroed buffer of bufferBytes.
uint32_t narrow_to_wide(const char* text, char16_t* buffer, uint32_t bufferBytes) {
  if (buffer && bufferBytes >= 2) std::memset(buffer, 0, bufferBytes & ~1u);
  if (!text || !*text || !buffer) return 0;
  std::u16string w = zq::utf8_to_utf16(text);
  uint32_t room = bufferBytes / 2;
  if (w.size() >= room) {  // no room for the converted text and its terminator
    conversion_error(true, static_cast<uint32_t>(std::strlen(text)), room);
    return 0;
  }
  std::memcpy(buffer, w.data(), w.size() * sizeof(char16_t));
  return static_cast<uint32_t>(w.size());
}

uint32_t wide_to_narrow(const char16_t* text, char* buffer, uint32_t bufferBytes) {
  if (buffer && bufferBytes) std::memset(buffer, 0, bufferBytes);
  if (!text || !*text || !buffer) return 0;
  std::string n = zq::utf16_to_utf8(zq::u16view(text));
  if (n.size() >= bufferBytes) {
    conversion_error(false, static_cast<uint32_t>(zq::u16len(text)), bufferBytes);
    return 0;
  }
  std::memcpy(buffer, n.data(), n.size());
  return static_cast<uint32_t>(n.size());
}

uint32_t narrow_through_wide(const char* text, char* buffer, uint32_t bufferBytes) {
  if (buffer && bufferBytes) buffer[0] = 0;
  if (!text || !*text || !buffer) return 0;
  size_t len = std::strlen(text);
  std::u16string mid(len + 1, u'\0');
  uint32_t n = narrow_to_wide(text, mid.data(), static_cast<uint32_t>(mid.size() * 2));
  if (n == 0) return 0;
  return wide_to_narrow(mid.c_str(), buffer, bufferBytes);
}

}  // namespace

extern "C" {

uint32_t as_AnsiToWide(const char* text, char16_t* buffer, uint32_t bufferBytes) {
  return narrow_to_wide(text, buffer, bufferBytes);
}
uint32_t as_UTF8ToWide(const char* text, char16_t* buffer, uint32_t bufferBytes) {
  return narrow_to_wide(text, buffer, bufferBytes);
}
uint32_t as_WideToAnsi(const char16_t* text, char* buffer, uint32_t bufferBytes) {
  return wide_to_narrow(text, buffer, bufferBytes);
}
uint32_t as_WideToUTF8(const char16_t* text, char* buffer, uint32_t bufferBytes) {
  return wide_to_narrow(text, buffer, bufferBytes);
}
uint32_t as_AnsiToUTF8(const char* text, char* buffer, uint32_t bufferBytes) {
  return narrow_through_wide(text, buffer, bufferBytes);
}
uint32_t as_UTF8ToAnsi(const char* text, char* buffer, uint32_t bufferBytes) {
  return narrow_through_wide(text, buffer, bufferBytes);
}

char* as_gets(char* buffer) {
  if (!buffer) return nullptr;
  buffer[0] = 0;
  FILE* in = input_stream();
  std::string line;
  int c;
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!any) return nullptr;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() >= zc::kInputLineLimit) {
    LogTextNewLine("ERROR: as_gets() static string too small!");
    as_DebugCheckpoint("STEP; SHOW CALLS");
    return nullptr;
  }
  if (line.size() == 1 && line[0] == 26) return nullptr;
  std::memcpy(buffer, line.c_str(), line.size() + 1);
  return buffer;
}

char* as_Get_input(void* value, uint16_t format) {
  std::memset(g_input, 0, sizeof g_input);
  if (!as_gets(g_input)) return nullptr;
  if (!g_input[0]) return g_input;
  const uint16_t size = as_data_size(static_cast<uint16_t>(format & 0x0F));
  if (!value || size == 0) return nullptr;
  return as_Get_any(value, g_input, format, size) ? g_input : nullptr;
}

char* abm_as_Get_input(void* value, uint16_t format) { return as_Get_input(value, format); }

uint16_t GetLastInputString(char* buffer) {
  size_t n = strnlen(g_input, sizeof g_input - 1);
  if (buffer) {
    std::memcpy(buffer, g_input, n);
    buffer[n] = 0;
  }
  return static_cast<uint16_t>(n);
}

void as_SetInquireService(InquireCallback callback) {
  zc::ASLibLock lock;
  g_inquire = callback;
}

void as_InitInquire() { as_SetInquireService(as_ConsoleInquire); }

void as_ConsoleInquire(const char* prompt, char* answer) {
  as_ConsolePrintf("\n%s", prompt ? prompt : "");
  if (!as_gets(answer)) {
    answer[0] = 26;
    answer[1] = 0;
  }
}

char* as_InquireText(const char* prompt, char* answer) {
  zc::ASLibLock lock;
  if (!g_inquire || !answer) return nullptr;
  g_inquire(prompt, answer);
  if (answer[0] == 26) return nullptr;
  return answer;
}

char* abm_as_gets(char* buffer) { return as_gets(buffer); }
uint16_t abm_GetLastInputString(char* buffer) { return GetLastInputString(buffer); }
void abm_as_InitInquire() { as_InitInquire(); }
char* abm_as_InquireText(const char* prompt, char* answer) { return as_InquireText(prompt, answer); }

}  // extern "C"

namespace zc {
bool log_callback_installed() { return g_callback.load() != nullptr; }
void set_input_stream_for_test(void* file) { g_input_stream.store(static_cast<FILE*>(file)); }
}  // namespace zc
