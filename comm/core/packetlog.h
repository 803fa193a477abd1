// The packet log file: the library's own log writer puts every log line into
// the file and, while the console mirror is on, onto the console. The file is
// rewound at message boundaries once it passes its maximum size. While open it
// holds an advisory lock, so another process that finds it treats it as a
// file that cannot be deleted and writes its own log under a process-id name.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "comm/core/aslog.h"

extern "C" {
uint16_t as_OpenLogFile(const char* name);
void as_CloseLogFile();
void as_ResetLogging();
void as_SetDefaultLogService(uint16_t trePackets);
void as_SetLogServiceWithMirror(uint16_t trePackets, LogServiceCallback callback);
void as_LogFileWriter(const char* text);
void as_WriteLockTrace(const char* text);
void as_OpenLogWindow();
void as_CloseLogWindow();
uint16_t isWindowLogging();
uint16_t isFileLogging();
uint16_t as_GetLogFileName(char* buffer, uint16_t* size);
uint32_t as_GetLogFileSize();
uint32_t as_GetLogFileHeaderSize();
const char* as_GetLogFileExtension();
uint16_t as_IsNoLogFile(const char* directory);
uint16_t as_OpenFile(FILE** slot, const char* first, const char* second, const char* mode);
void as_CloseFile(FILE** slot);
void as_RemoveFile(const char* a, const char* b, const char* c);
int as_AccessFile(const char* a, const char* b, const char* c);
uint32_t as_GetProcessIdText(char* buffer);
void abm_as_OpenLogWindow();
void abm_as_CloseLogWindow();
uint16_t abm_isWindowLogging();
uint16_t abm_isFileLogging();
uint16_t abm_as_OpenFile(FILE** slot, const char* first, const char* second, const char* mode);
// Closes the file; always 0.
uint16_t abm_as_CloseFile(FILE** slot);
}

namespace zc {

constexpr size_t kLogFileNameSize = 80;  // the kept name, terminator included
constexpr uint32_t kRewindThreshold = 0x40000;

// The full path (system form) of the open log file, empty when none is open.
std::string log_file_path();

// The maximum size and the lock trace switch are read once a process, on the
// first log line and the first trace. Tests forget both, so that a test reads
// them afresh after one that ran before it in the same process; nothing else
// may call it.
void forget_log_decisions_for_test();

}  // namespace zc
