// Log output of the communication library: every text the library writes
// goes through one log service, a callback the application installs or the
// library's own packet log writer. Also the checkpoint hook, the debug
// service, the fatal-error exit, the console writer, the text conversions and
// the console input services for test programs.
#pragma once
#include <cstdint>

// The log service and debug service callback: one text, no result.
typedef void (*LogServiceCallback)(const char* text);
// The inquire callback: prompt text and answer buffer (at least 384 bytes).
typedef void (*InquireCallback)(const char* prompt, char* answer);

extern "C" {
// Log service.
void SetLogService(uint16_t trePackets, LogServiceCallback callback);
void as_SetLogService(uint16_t trePackets, LogServiceCallback callback);
void as_DisableLogService();
void as_EnableLogService();
void as_GetLogService(uint16_t* trePackets, LogServiceCallback* callback);
void as_ClearLogService();
void LogText(const char* text);
void LogTextNewLine(const char* text);
void LogTextLocked(const char* text);
void LogTREText(const char* text);
uint16_t isLoggingInitialized();
uint16_t isTextLogging();
uint16_t isTREPackets();
uint16_t as_BeginForcedLogging();
void as_EndForcedLogging(uint16_t started);
void abm_LogText(const char* text);
void abm_LogTextNewLine(const char* text);
uint16_t abm_isLoggingInitialized();
uint16_t abm_isTextLogging();
uint16_t abm_isTREPackets();

// Debug and diagnostics.
void as_SetDebugConfig(uint16_t config);
void SetDebugConfig(uint16_t config);  // the export of as_SetDebugConfig
uint16_t as_GetDebugConfig();
void as_SetDebugService(LogServiceCallback callback);
void SetDebugService(LogServiceCallback callback);  // the export of as_SetDebugService
void as_DebugCheckpoint(const char* tag);
void as_DebugIfLoaded();
uint16_t as_GetDebugCheckpointCount();
uint16_t as_isDebuggerPresent();
[[noreturn]] void as_FatalError(const char* text);
uint32_t as_ConsolePrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void as_Sleep(uint32_t hundredths);

// Text conversions (ANSI is UTF-8 here). Each zeroes the whole target first;
// an absent or empty source gives 0. A result that leaves no room for the
// terminator is a failure (error lines, 0).
uint32_t as_AnsiToWide(const char* text, char16_t* buffer, uint32_t bufferBytes);
uint32_t as_UTF8ToWide(const char* text, char16_t* buffer, uint32_t bufferBytes);
uint32_t as_WideToAnsi(const char16_t* text, char* buffer, uint32_t bufferBytes);
uint32_t as_WideToUTF8(const char16_t* text, char* buffer, uint32_t bufferBytes);
uint32_t as_AnsiToUTF8(const char* text, char* buffer, uint32_t bufferBytes);
uint32_t as_UTF8ToAnsi(const char* text, char* buffer, uint32_t bufferBytes);

// Console input and inquire (test programs).
char* as_gets(char* buffer);
// Reads a line into the library's input buffer and converts it into value
// (a buffer of the format's data size); an empty line returns the buffer.
char* as_Get_input(void* value, uint16_t format);
char* abm_as_Get_input(void* value, uint16_t format);
uint16_t GetLastInputString(char* buffer);
void as_SetInquireService(InquireCallback callback);
void as_InitInquire();
void as_ConsoleInquire(const char* prompt, char* answer);
char* as_InquireText(const char* prompt, char* answer);
// Console utilities (test programs). The kind of standard input: 0 and
// *kind "CONSOLE" when it is a console (a terminal here), "FILE" otherwise;
// 65535 after the checkpoint when there is no valid standard input handle.
uint32_t as_GetStdInputKind(const char** kind);
// Writes a line per standard handle (Input, Output, Error) through
// as_ConsolePrintf: the handle, and for the output handle the cursor or
// the note that console output is redirected.
void as_ShowStdHandles();
// 0 when standard output has a console screen buffer, 1 otherwise.
uint16_t as_isConsoleOutputRedirected();
char* abm_as_gets(char* buffer);
uint16_t abm_GetLastInputString(char* buffer);
void abm_as_InitInquire();
char* abm_as_InquireText(const char* prompt, char* answer);
}

namespace zc {
// Whether a log callback is installed (no lock; used by the lock trace).
bool log_callback_installed();
// The size of the console input buffer and the longest line it takes.
constexpr unsigned kInputBufferSize = 384;
constexpr unsigned kInputLineLimit = 320;
// Test hook: where as_gets reads from (default stdin).
void set_input_stream_for_test(void* file);
}  // namespace zc
