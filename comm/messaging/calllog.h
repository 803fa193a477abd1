// The communication-server call log: one line per call of the library into
// the communication server (the call as text, then the server's own text
// for the status it returned), written into the packet log through the
// diagnostics object ("<*>" lines), into a file of its own, or both, as the
// communication-server diagnostics mode asks (bit 0 packet log, bit 1 file).
//
// The library holds at most one call log: created at library start when the
// mode is not 0, its diagnostics object forgotten when that object is
// destroyed, destroyed at the end of library stop. The log operations find
// it themselves and do nothing while there is none.
//
// File name: from the CLA file name of the default parameter block, N:
// "ServicesOnlineDiagnostics" (any case) gives "TelvaroKBLDiagnostics",
// "ZoltraCommServicesUnitTestManager" gives no file, any other N gives
// N + "_TelvaroKBLDiagnostics"; the file is folder\name.Log, replaced at
// every start. A file that another process holds open (its advisory lock)
// is left alone and folder\name_<process id>.Log is written instead.
#pragma once
#include <cstddef>
#include <cstdint>

class QxASADiagnostics;

// Outputs of a line (flags) and of the mode.
constexpr int32_t kCallLogToPacketLog = 1;
constexpr int32_t kCallLogToFile = 2;
constexpr int32_t kCallLogAll = -1;
// No status code: nothing after the two blanks.
constexpr int32_t kCallLogNoCode = -1;
// The call text's column.
constexpr int kCallLogTextWidth = 68;
constexpr uint32_t kCallLogStatusTextSize = 256;
constexpr uint32_t kCallLogTargetTextSize = 512;
// Station-address blocks: type, driver id, then the connection id (type
// 111) or, at byte 10, the path length (type 110).
constexpr uint32_t kDtsaTypePath = 110;
constexpr uint32_t kDtsaTypeConnection = 111;
constexpr size_t kDtsaTypeAt = 0;
constexpr size_t kDtsaDriverAt = 4;
constexpr size_t kDtsaConnectionAt = 8;
constexpr size_t kDtsaPathLengthAt = 10;
// The driver-list status after which the server's driver list follows.
constexpr int32_t kCallLogDriverListCode = 181;
// The call log's status when its file could not be opened.
constexpr int32_t kCallLogFileFailed = static_cast<int32_t>(0x80004005);

namespace zc {

// Creates the library's call log (replacing one that exists) with the log
// folder, the diagnostics object (may be null) and the mode; mode 0 makes
// none. Returns the call log's status: 0, or kCallLogFileFailed when its
// file could not be opened under either name (lines then go to the packet
// log only, when the mode asks for it). Also takes care that destroying the
// library's diagnostics object detaches it.
int32_t call_log_create(const char* folder, QxASADiagnostics* diagnostics, uint32_t mode);
// Forgets the diagnostics object.
void call_log_detach_diagnostics();
// Closes the file and removes the call log.
void call_log_destroy();
bool call_log_exists();
// The path (system form) of the call log's file, empty when it has none.
const char* call_log_file_path();

// A line: the call text and, right of it, the server's text for code (none
// for kCallLogNoCode), to the outputs of flags.
void call_log_line(const char* text, int32_t code, int32_t flags);
// A line from format (holding one "%s") with the description of the
// station-address block of size bytes.
void call_log_station_address(const void* address, size_t size, const char* format, int32_t code, int32_t flags);
// A line of text, then, for a target, its server name, driver name and
// Trivane path lines (no code, the same flags).
void call_log_target(const void* target, const char* text, int32_t code, int32_t flags);
// Who writes the server's driver list into the call log after a line with
// kCallLogDriverListCode (set by the utility exports; null: nobody).
void set_call_log_driver_list_writer(void (*writer)());

}  // namespace zc
