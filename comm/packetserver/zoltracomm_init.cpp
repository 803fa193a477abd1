/*
 * Starts and stops the library under a start count guarded by one mutex. The first ZoltraCommInit
 * runs the full start, later calls only raise the count, and ZoltraCommExit tears everything down
 * once the count falls from one. The start reads the caller's init-info struct one field group at
 * a time, gating each read on the struct's size word so that a smaller struct is read only as far
 * as it reaches. It then sets up registry keys, log files, diagnostics and locks, and writes a
 * start-up report. Registry-parameter records applied through ZoltraCommInitRegKeyCLAParams are
 * copied into g_kept_record, which the report prints and then frees. The two *Struct functions
 * zero and prefill caller structs to a given size.
 */
#include "comm/packetserver/zoltracomm_init.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/asregistry.h"
#include "comm/core/claparams.h"
#include "comm/core/kblclient.h"
#include "comm/core/packetlog.h"
#include "comm/core/paramload.h"
#include "comm/messages/classobj.h"
#include "comm/messages/cminit.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/calllog.h"
#include "comm/messaging/cancelmsg.h"
#include "comm/messaging/commutil.h"
#include "comm/messaging/completion.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/targetdata.h"
#include "comm/packetserver/metavalue.h"
#include "platform/files/paths.h"
#include "platform/sync/threads.h"
#include "platform/system/sysinfo.h"

namespace {

// Init and Exit hold this lock while they read and update the start count, so a full start or
// teardown never overlaps another Init or Exit.
std::mutex g_start_mutex;
constexpr size_t kAppNameSize = 128;
// Filled at start from info->applicationName, cut to 127 characters plus the terminator, and
// printed in the start-up report.
char g_app_name[kAppNameSize] = "";
// The last registry-parameter record applied (the bytes its size word
// covers), kept for the start-up report.
std::unique_ptr<ZoltraCommRegKeyCLA> g_kept_record;
constexpr size_t kModuleNameSize = 1024;
constexpr size_t kSwitchTextSize = 16;
constexpr size_t kVersionTextSize = 128;
constexpr size_t kHiveNameSize = 64;

// The item id each entry of a fresh record receives by position, written by
// ZoltraCommInitRegKeyCLAStruct.
constexpr uint32_t kItemIds[kZoltraCommRegKeyCLAEntries] = {18, 27, 13, 2,  3,  8,  15, 4,  5,  6,  7,  28,
                                                            9,  10, 11, 12, 29, 14, 31, 17, 16, 24, 257};

// The application-type constants index this array, as both app_type_name and app_type_by_name
// require.
const char* const kAppTypeNames[] = {"Velmora9000", "QLR", "VNB", "UserDefined", "DuvorAravor"};

// Types 5 and above print as "UnSupported".
const char* app_type_name(uint32_t type) { return type < 5 ? kAppTypeNames[type] : "UnSupported"; }

// Name to type in the order Velmora9000, QLR, VNB, DuvorAravor; every other
// name is "UserDefined".
uint32_t app_type_by_name(const char* name) {
  for (uint32_t type : {kAppVelmora9000, kAppQLR, kAppVNB, kAppDuvorAravor})
    if (std::strcmp(name, kAppTypeNames[type]) == 0) return type;
  return kAppUserDefined;
}

// True when a struct whose size word is size reaches the byte offset gate, so the fields ending
// there were supplied.
bool covers(uint32_t size, size_t gate) { return size >= gate; }

// Work of the layers that join this library later: the transmit
// diagnostics, the topology drivers, the driver table, the target cache and
// the communication server's connection.
void hook_create_diagnostics() { zc::create_process_diagnostics(); }
void hook_destroy_diagnostics() { zc::destroy_process_diagnostics(); }
// diagnostics, the target cache, the call log and the metadata display
// switch.
// Whether the start made the diagnostics object (the packet log).
bool hook_diagnostics_created() { return zc::process_diagnostics() != nullptr; }
// This passes the current diagnostics object, so it must run after hook_create_diagnostics; start
// calls it later in its sequence.
void hook_call_log_create(const char* folder, uint32_t mode) {
  zc::call_log_create(folder, zc::process_diagnostics(), mode);
  zc::set_call_log_driver_list_writer(zc::log_driver_list);
}
void hook_call_log_detach_diagnostics() { zc::call_log_detach_diagnostics(); }
void hook_call_log_destroy() { zc::call_log_destroy(); }
void hook_compressed_string_display(bool enable) {
  if (enable) {
    QxMetadataValueLimits::EnableCompressedStringValueDisplay();
  } else {
    QxMetadataValueLimits::DisableCompressedStringValueDisplay();
  }
}

// Exit runs these in order: close the topology drivers, free the driver table, clear the target
// cache, then report.
void hook_close_topology_and_targets() {
  QxCloseNavlinDrivers(nullptr);
  zc::free_open_driver_table();
  zc::clear_target_cache();
  zc::navlin_exit_report();
}

void hook_end_comm_server_connection() {
  // KBL_UNINIT runs only when the communication server connection was initialized, and each such
  // call is written to the call log.
  if (!QxIsTelvaroInited()) return;
  KBL_UNINIT(0);
  zc::call_log_line("KBL_UNINIT(KBL_SUCCESS)", -1, -1);
}

// A null text leaves the key alone. A nonzero result from the setter is reported as too long and
// nothing more is done.
void set_key(uint16_t (*setter)(const char*), const char* text, const char* what) {
  if (!text) return;
  if (setter(text) != 0) LogTextNewLine(zc::format("Warning: %s too long! Ignored!", what).c_str());
}

// Three cases. If the comm-setup text already equals the chosen type's name, nothing changes. If
// the setup still reads "Velmora9000", it is overwritten with the chosen name. Otherwise the setup
// wins: for example, a chosen QLR with setup "VNB" turns info's type into VNB, and a setup naming
// no type gives UserDefined.
void reconcile_application_type(ZoltraCommInitInfo* info) {
  char setup[kCLACommSetupSize] = "";
  as_GetVOLCommSetup(nullptr, setup);
  const char* chosen = app_type_name(info->applicationType);
  if (std::strcmp(setup, chosen) == 0) return;
  if (std::strcmp(setup, kAppTypeNames[kAppVelmora9000]) == 0) {
    as_SetVOLCommSetup(nullptr, chosen);
    return;
  }
  // The comm-setup text wins; a text that names no type is "UserDefined".
  info->applicationType = app_type_by_name(setup);
  as_SetVOLCommSetup(nullptr, setup);
}

// The default attribute-definition folder: "comm" beside the executable,
// when it holds the first class's file.
void default_template_folder() {
  char path[kCLADirSize] = "";
  as_GetADFTemplatePath(nullptr, path);
  // A path that is already set is kept; only an empty one is filled in.
  if (path[0]) return;
  char module[kModuleNameSize + 1] = "";
  const DWORD n = GetModuleFileNameA(nullptr, module, kModuleNameSize);
  // n equal to the buffer size means the module name was cut short, and fewer than two characters
  // is too short to hold a folder, so both leave the path unset.
  if (n < 2 || n >= kModuleNameSize) return;
  char* slash = std::strrchr(module, '\\');
  // A backslash at index 0 or 1 leaves no usable folder before it.
  if (!slash || slash - module < 2) return;
  // Cutting just after the backslash makes folder the executable's directory plus "comm".
  slash[1] = 0;
  const std::string folder = std::string(module) + "comm";
  // The folder must be accessible and must hold the named file; otherwise the template path stays
  // empty.
  if (as_AccessFile(folder.c_str(), nullptr, nullptr) != 0) return;
  if (as_AccessFile(folder.c_str(), "\\CIP001R01V01.ADF", nullptr) != 0) return;
  as_SetADFTemplatePath(nullptr, folder.c_str());
}

// A switch of the library's key (at most 16 bytes); read is false when the
// value is absent or cannot be read.
std::string read_switch(const char* name, bool* read) {
  char text[kSwitchTextSize] = "";
  uint32_t room = sizeof text;
  *read = as_ReadRegKeyString(name, text, &room) == 0;
  return *read ? text : "";
}

std::string switch_name(uint16_t (*name_of)(char*, uint16_t*, uint16_t), bool with_keys) {
  char name[3 * kRegKeySize + 32] = "";
  uint16_t size = sizeof name;
  // with_keys is passed as 1 or 0. On failure the name is empty, and read_switch then looks up
  // that empty name.
  if (name_of(name, &size, with_keys ? 1 : 0) != 0) return "";
  return name;
}

void choose_thread_optimization() {
  // A real-time process always gets thread optimization on, whatever the registry says.
  if (GetPriorityClass(GetCurrentProcess()) == REALTIME_PRIORITY_CLASS) {
    zc::set_realtime_class(1);
    zc::set_thread_optimization(1);
    return;
  }
  zc::set_realtime_class(0);
  bool read = false;
  const std::string text = read_switch(switch_name(as_GetThreadOptimizationRegKeyString, false).c_str(), &read);
  // Optimization is off only when the switch was read and atol gives 0. A missing switch means on,
  // while any text that is not a number, such as "x", also yields 0 and turns it off.
  zc::set_thread_optimization(read && std::atol(text.c_str()) == 0 ? 0 : 1);
}

void report_line(int width, const char* label, const std::string& value) {
  LogTextNewLine(zc::format("%*s: %s", width, label, value.c_str()).c_str());
}

void report_number(int width, const char* label, uint32_t value) {
  LogTextNewLine(zc::format("%*s: %u", width, label, value).c_str());
}

// A width of 0 prints the two header lines with eight-wide labels instead.
void report_registry_record(const ZoltraCommRegKeyCLA* rec, int width) {
  if (!rec) return;
  if (width) {
    report_number(width, "Size", rec->size);
    report_number(width, "Revision", rec->version);
  } else {
    LogTextNewLine(zc::format("%8s: %u", "Size", rec->size).c_str());
    LogTextNewLine(zc::format("%8s: %u", "Revision", rec->version).c_str());
  }
  // At most the struct's own bytes are read, even when the size word claims more.
  const size_t size = std::min<size_t>(rec->size, sizeof *rec);
  for (size_t i = 0; i < kZoltraCommRegKeyCLAEntries; ++i) {
    // Entry i is printed only when the header plus i+1 entries fit in size. For example, a size of
    // the header plus two entries prints entries 0 and 1.
    if (kRegKeyCLAHeaderSize + (i + 1) * sizeof(ZoltraCommRegKeyCLAEntry) > size) break;
    const ZoltraCommRegKeyCLAEntry& e = rec->entries[i];
    if (!e.value) continue;
    char flag = ' ', letter = ' ';
    const char* name = nullptr;
    // The thread-optimization item is not looked up in the registry item table; it is printed
    // under a fixed name.
    if (e.itemId == kThreadOptimizationItem) {
      LogTextNewLine(zc::format("%c%c  %-25s %s", ' ', ' ', "ThreadOptimization", e.value).c_str());
    } else if (as_GetRegistryItem(static_cast<uint16_t>(e.itemId), &flag, &letter, &name, nullptr) == 0) {
      LogTextNewLine(zc::format("%c%c  %-25s %s", flag, letter, name, e.value).c_str());
    } else {
      LogTextNewLine(zc::format("%c%c  Item Number %u -- Not Found!", ' ', ' ', e.itemId).c_str());
    }
  }
  LogTextNewLine(nullptr);
}

void start_up_report(const ZoltraCommInitInfo* info) {
  char hive[kHiveNameSize] = "";
  as_GetRegKeyHive(hive, nullptr);
  char top[kRegKeySize + 2] = "";
  char second[kRegKeySize + 2] = "";
  as_GetTopLevelRegistryKey(top);
  as_Get2ndLevelRegistryKey(second);
  const bool top_exists = as_TopLevelRegKeyExists() != 0;
  const bool both_exist = top_exists && as_2ndLevelRegKeyExists() != 0;
  // The second-level key is added only when the top-level key exists, and any trailing backslashes
  // are removed before printing.
  std::string key = top_exists ? std::string(top) + second : std::string(top);
  while (!key.empty() && key.back() == '\\') key.pop_back();
  LogTextNewLine(
      zc::format("%s[%s\\%s]", both_exist ? "Using Registry Key:  " : "No Registry Key:  ", hive, key.c_str()).c_str());
  const uint32_t size = info ? info->size : 0;
  // When info is too small to hold the revision list, only the key line is printed and the kept
  // record is dropped.
  if (!info || !covers(size, kInitInfoCoversRevisionList)) {
    g_kept_record.reset();
    return;
  }
  LogTextNewLine(nullptr);
  LogTextNewLine("ZoltraComm Initialize Information");
  LogTextNewLine(nullptr);
  const bool hive_given = covers(size, kInitInfoCoversRegKeyHive) && info->regKeyHive;
  char library_type[sizeof info->libraryType + 1] = "";
  // libraryType need not be terminated, so it is copied into a zeroed buffer one byte longer.
  std::memcpy(library_type, info->libraryType, sizeof info->libraryType);
  // The width fits the longest label that will be printed: 25 for "Second Level Registry Key", 22
  // for "Top Level Registry Key", 17 for "Registry Key Hive", 14 for "Console Window", 12 for
  // "Library Type", and 19 at least for "Class Revision Size".
  int w = 11;
  if (info->secondLevelKey) {
    w = 25;
  } else if (info->topLevelKey) {
    w = 22;
  } else if (hive_given) {
    w = 17;
  } else if (covers(size, kInitInfoCoversConsoleWindow)) {
    w = 14;
  } else if (library_type[0]) {
    w = 12;
  }
  if (info->explicitRevisionList) w = std::max(w, 19);
  report_number(w, "Size", info->size);
  report_number(w, "Revision", info->revision);
  if (info->testMode) report_number(w, "TestMode", info->testMode);
  if (info->testMode == kTestModeTargetSize && covers(size, kInitInfoCoversDriverId)) {
    LogTextNewLine(zc::format("%*s: 0x%08x", w, "Driver Id", info->driverId).c_str());
  }
  char setup[kCLACommSetupSize] = "";
  as_GetVOLCommSetup(nullptr, setup);
  report_line(w, "CIP Objects",
              info->applicationType == kAppUserDefined ? setup : app_type_name(info->applicationType));
  if (info->applicationName) report_line(w, "Application", g_app_name);
  if (library_type[0]) report_line(w, "Library Type", library_type);
  if (covers(size, kInitInfoCoversConsoleWindow)) {
    report_line(w, "Console Window", info->consoleWindow == 1 ? "Disabled" : "Enabled");
  }
  if (hive_given) {
    char name[kHiveNameSize] = "";
    as_GetHiveName(name, info->regKeyHive);
    report_line(w, "Registry Key Hive", name);
  }
  if (info->topLevelKey) report_line(w, "Top Level Registry Key", info->topLevelKey);
  if (info->secondLevelKey) report_line(w, "Second Level Registry Key", info->secondLevelKey);
  // list[0] holds the count and the printed values sit at indices 1, 3, 5 and so on, twelve to a
  // line. A count of 256 or more prints none of them.
  if (const uint16_t* list = info->explicitRevisionList) {
    const uint16_t count = list[0];
    report_number(w, "Class Revision Size", count);
    for (uint16_t i = 0; i < count && count < 256; ++i) {
      if (i % 12 == 0) {
        LogTextNewLine(zc::format("%*s  %03u", w, "", list[1 + 2 * i]).c_str());
      } else {
        LogText(zc::format(" %03u", list[1 + 2 * i]).c_str());
      }
    }
  }
  LogTextNewLine(nullptr);
  if (covers(size, kInitInfoCoversRegKeyCLA)) {
    // This uses info's record, or else the one kept by an earlier ZoltraCommInitRegKeyCLAParams
    // call. The kept copy is freed after every report.
    report_registry_record(info->regKeyCLA ? info->regKeyCLA : g_kept_record.get(), w);
  }
  g_kept_record.reset();
}

void watchdog_lines() {
  // Only under a debugger, and only when the watchdog switch is not set to a nonzero number, are
  // these lines printed.
  if (!IsDebuggerPresent()) return;
  bool read = false;
  const std::string text = read_switch(switch_name(as_GetConnectionWatchDogRegKeyString, false).c_str(), &read);
  if (read && std::atol(text.c_str()) != 0) return;
  LogTextNewLine(nullptr);
  LogTextNewLine("MSVC Lockup -- ASAPacketServer Connection Watch Dog Thread is DISABLED");
  LogTextNewLine(zc::format("               Set Registry Key %s = 1",
                            switch_name(as_GetConnectionWatchDogRegKeyString, true).c_str())
                     .c_str());
  LogTextNewLine("               to ENABLE Connection Watch Dog Thread");
}

void compressed_string_switch() {
  bool read = false;
  const std::string text = read_switch("DisplayCompressedStringValue", &read);
  if (!read) return;
  // Only the exact texts "0" and "1" change the display; any other value leaves it as it was.
  if (text == "0") hook_compressed_string_display(false);
  if (text == "1") hook_compressed_string_display(true);
}

void version_lines() {
  char text[kVersionTextSize] = "";
  uint32_t words[4] = {};
  const HRESULT hr = QxGetTelvaroVersion(text, sizeof text, words);
  // kQxETelvaroInitRefused still returns a version text, so it is printed too.
  if (hr != S_OK && hr != kQxETelvaroInitRefused) return;
  LogTextNewLine(nullptr);
  LogTextNewLine(text);
  zc::call_log_line(text, -1, 2);
  // The static-library version is added to the same log line after " -- ".
  if (QxGetTelvaroStaticLibraryVersion(text, sizeof text, words) == S_OK) {
    LogText(" -- ");
    LogText(text);
    zc::call_log_line(text, -1, 2);
  }
  LogTextNewLine(nullptr);
}

// The start's work after the count check; false when the start failed.
bool start(const char* logName, ZoltraCommInitInfo* info) {
  default_template_folder();
  // Until the CLA parameters are initialized, the log file path is set to "NOLOGFILE".
  if (!as_isCLAInitialized()) as_SetLogFilePath(nullptr, "NOLOGFILE");
  zc::set_start_driver_id(0);
  const uint32_t size = info ? info->size : 0;
  zc::set_test_mode(0);
  // Coverage of the revision list gates the test mode, both registry keys, the application name
  // and type, and the explicit list.
  if (info && covers(size, kInitInfoCoversRevisionList)) {
    zc::set_test_mode(info->testMode);
    set_key(as_SetTopLevelRegistryKey, info->topLevelKey, "Top-Level Registry Key");
    set_key(as_Set2ndLevelRegistryKey, info->secondLevelKey, "Second-Level Registry Key");
    if (info->applicationName) {
      if (std::strlen(info->applicationName) >= kAppNameSize) {
        LogTextNewLine("Warning: Application Name Truncated!");
      }
      std::snprintf(g_app_name, sizeof g_app_name, "%s", info->applicationName);
    }
    reconcile_application_type(info);
    if (info->explicitRevisionList) oa_SetExplicitRevisionList(info->explicitRevisionList);
  }
  // The caller's registry parameters are applied before as_InitCLAParams runs.
  if (info && covers(size, kInitInfoCoversRegKeyCLA)) ZoltraCommInitRegKeyCLAParams(nullptr, info->regKeyCLA);
  if (info && covers(size, kInitInfoCoversRegKeyHive) && info->regKeyHive) as_SetRegKeyHive(info->regKeyHive);
  if (info && covers(size, kInitInfoCoversDriverId)) zc::set_start_driver_id(info->driverId);
  as_InitCLAParams(nullptr, 0, nullptr);
  // On this failure the start count stays 0, so the next ZoltraCommInit tries the whole start
  // again.
  if (zc::prepare_driver_tables() != S_OK) {
    LogTextNewLine("ERROR: ZoltraCommInit() - no memory for the driver table!  ZoltraComm is not started.");
    g_kept_record.reset();
    return false;
  }
  zc::clear_telvaro_inited();
  choose_thread_optimization();
  std::string name;
  if (logName && *logName) {
    name = logName;
    as_SetCLAFileName(nullptr, logName);
  } else {
    char cla[kCLAFileNameSize] = "";
    as_GetCLAFileName(nullptr, cla);
    name = cla;
  }
  const bool console_off = info && covers(size, kInitInfoCoversConsoleWindow) && info->consoleWindow == 1;
  if (console_off) as_CloseLogWindow();
  cm_Init(name.c_str());
  hook_create_diagnostics();
  zc::set_packet_log_present(hook_diagnostics_created());
  if (console_off) as_CloseLogWindow();
  if (info && covers(size, kInitInfoCoversUsePing) && info->usePing) as_SetUsePing(nullptr, "1");
  // Test mode 1 starts this thread without a completion object of its own.
  if (zc::test_mode() == kTestModeMadeUpDrivers) zc::clear_thread_completion_slot();
  zc::create_comm_lib_cs();
  zc::navlin_static_lock_create();
  // The count becomes 1 only after the tables and locks exist; the report and logging set-up
  // follow.
  zc::set_library_start_count(1);
  start_up_report(info);
  watchdog_lines();
  compressed_string_switch();
  // A nonzero diagnostics mode creates the call log in the log file directory.
  if (const uint32_t mode = as_GetTelvaroKBLDiagnostics(nullptr)) {
    char folder[kCLADirSize + 64] = "";
    as_GetLogFileDir(folder);
    hook_call_log_create(folder, mode);
  }
  // Version lines are written only when the diagnostics object was created.
  if (zc::packet_log_present()) version_lines();
  return true;
}

}  // namespace

extern "C" {

// Zeroes min(size, sizeof) bytes, then sets each default only when size reaches that field's end.
// For example, a size that stops before libraryType leaves it zero. The size word stores size as
// given, even when it is larger than the struct.
void ZoltraCommInitInfoStruct(ZoltraCommInitInfo* info, uint32_t size) {
  if (!info) return;
  const size_t n = std::min<size_t>(size, sizeof *info);
  std::memset(static_cast<void*>(info), 0, n);
  if (covers(size, offsetof(ZoltraCommInitInfo, revision) + sizeof info->revision)) info->revision = 6;
  if (covers(size, offsetof(ZoltraCommInitInfo, size) + sizeof info->size)) info->size = size;
  if (covers(size, offsetof(ZoltraCommInitInfo, applicationType) + sizeof info->applicationType)) {
    info->applicationType = kAppVelmora9000;
  }
  if (covers(size, offsetof(ZoltraCommInitInfo, libraryType) + sizeof info->libraryType)) {
    std::memcpy(info->libraryType, "DLL", 4);
  }
  if (covers(size, kInitInfoCoversConsoleWindow)) info->consoleWindow = 0;
}

// Zeroes the covered bytes, then sets the version, the size word and, for as many entries as fit,
// the item id from kItemIds with a null value.
void ZoltraCommInitRegKeyCLAStruct(ZoltraCommRegKeyCLA* record, uint32_t size) {
  if (!record) return;
  const size_t n = std::min<size_t>(size, sizeof *record);
  std::memset(static_cast<void*>(record), 0, n);
  if (n >= offsetof(ZoltraCommRegKeyCLA, version) + sizeof record->version) record->version = 1;
  if (n >= offsetof(ZoltraCommRegKeyCLA, size) + sizeof record->size) record->size = size;
  for (size_t i = 0; i < kZoltraCommRegKeyCLAEntries; ++i) {
    if (offsetof(ZoltraCommRegKeyCLA, entries) + (i + 1) * sizeof(ZoltraCommRegKeyCLAEntry) > n) break;
    record->entries[i].itemId = kItemIds[i];
    record->entries[i].value = nullptr;
  }
}

void ZoltraCommInitRegKeyCLAParams(void* params, const ZoltraCommRegKeyCLA* rec) {
  if (!rec) return;
  // Only version 1 records with at least a full header are applied; anything else is logged and
  // skipped, and the kept record stays as it was.
  if (rec->version != 1) {
    LogTextNewLine("Warning: Bad Registry Parameter Record Version!  Ignored...");
    return;
  }
  if (rec->size < kRegKeyCLAHeaderSize) {
    LogTextNewLine(zc::format("Warning: Registry Parameter Record Size %u too small!  Ignored...", rec->size).c_str());
    return;
  }
  CLAParams* p = static_cast<CLAParams*>(params);
  // Only the bytes the size word covers are read, here and in the report.
  const size_t size = std::min<size_t>(rec->size, sizeof(ZoltraCommRegKeyCLA));
  // The copy is value-initialized before the covered bytes are copied in, so entries beyond size
  // read as zero with null values.
  auto kept = std::make_unique<ZoltraCommRegKeyCLA>();
  std::memcpy(static_cast<void*>(kept.get()), rec, size);
  // This defaults to on, and only an entry whose value is exactly "0" turns it off. A record with
  // no such entry still sets it to 1.
  uint32_t thread_optimization = 1;
  for (size_t i = 0; i < kZoltraCommRegKeyCLAEntries; ++i) {
    if (kRegKeyCLAHeaderSize + (i + 1) * sizeof(ZoltraCommRegKeyCLAEntry) > size) break;
    const ZoltraCommRegKeyCLAEntry& e = rec->entries[i];
    if (!e.value) continue;
    if (e.itemId == kThreadOptimizationItem) {
      if (std::strcmp(e.value, "0") == 0) thread_optimization = 0;
      continue;
    }
    // params is passed through unchanged; start passes null here.
    if (!zc::apply_registry_item_text(p, static_cast<uint16_t>(e.itemId), e.value)) {
      LogTextNewLine(zc::format("Warning: Registry Item %u has no parameter!  Ignored...", e.itemId).c_str());
    }
  }
  zc::set_thread_optimization(thread_optimization);
  // Each accepted record replaces the previously kept one.
  g_kept_record = std::move(kept);
}

void ZoltraCommPrecompile() {}

// Calls after the first only raise the count, and their logName and info are not read.
void ZoltraCommInit(const char* logName, ZoltraCommInitInfo* info) {
  ZoltraCommPrecompile();
  std::lock_guard lk(g_start_mutex);
  const uint32_t count = zc::library_start_count();
  if (count > 0) {
    zc::set_library_start_count(count + 1);
    return;
  }
  start(logName, info);
}

void ZoltraCommExit() {
  std::lock_guard lk(g_start_mutex);
  const uint32_t count = zc::library_start_count();
  // Exit with no start does nothing, and a count above one is only decremented.
  if (count == 0) return;
  if (count > 1) {
    zc::set_library_start_count(count - 1);
    return;
  }
  char name[zc::kLogFileNameSize] = "";
  uint16_t room = sizeof name;
  as_GetLogFileName(name, &room);
  hook_close_topology_and_targets();
  hook_destroy_diagnostics();
  zc::set_packet_log_present(false);
  hook_call_log_detach_diagnostics();
  // In test mode 1 the start only cleared the thread's completion slot, so no completion object is
  // destroyed here.
  if (zc::test_mode() != kTestModeMadeUpDrivers) zc::destroy_thread_completion_object();
  // The general services' stop resets the logging and closes the locks.
  cm_Exit();
  hook_end_comm_server_connection();
  zc::delete_comm_lib_cs();
  zc::navlin_static_lock_delete();
  // The count is cleared before the call log is destroyed, while the lock is still held.
  zc::set_library_start_count(0);
  hook_call_log_destroy();
}

uint32_t ZoltraCommStartCount() { return zc::library_start_count(); }

void QxResetZoltraCommRegKeyHive() { as_SetRegKeyHive(nullptr); }

void QxGetDefaultZoltraCommRegKeyHive(char* name) { as_GetDefaultRegKeyHive(name); }

void QxGetZoltraCommRegKeyHive(char* name, HKEY* hive) { as_GetRegKeyHive(name, hive); }

}  // extern "C"
