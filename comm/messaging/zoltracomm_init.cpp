/*
 * Starts and stops the messaging library for its callers with a start count guarded by one mutex:
 * only the first ZoltraCommInit does the work, and only the ZoltraCommExit that brings the count
 * back from one undoes it. Callers pass versioned structs whose size field tells which fields
 * exist. ZoltraCommInitInfoStruct and ZoltraCommInitRegKeyCLAStruct prepare those structs, and
 * ZoltraCommInit reads only the fields the declared size reaches. On the first start, the registry
 * keys, application name and type and the registry parameter record are applied first. The
 * parameter and log setup follows, then cm_Init and the diagnostics.
 */
#include "comm/messaging/zoltracomm_init.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/asregistry.h"
#include "comm/core/claparams.h"
#include "comm/core/diagnostics.h"
#include "comm/core/packetlog.h"
#include "comm/core/paramload.h"
#include "comm/messages/classobj.h"
#include "comm/messages/cminit.h"

namespace {

// Held for the whole of each start, exit and count query, so a second caller waits until a first
// start or stop finishes.
std::mutex g_start_mutex;
// Number of starts not yet matched by an exit; 0 means the library is stopped.
uint32_t g_starts = 0;
uint32_t g_test_mode = 0;
constexpr size_t kAppNameSize = 256;
// Holds at most kAppNameSize - 1 characters of the caller's application name plus the terminator.
char g_app_name[kAppNameSize] = "";

// The item id given to each entry slot of a fresh registry parameter record, in slot order. Extra
// initializers would not compile, and missing ones would leave zero ids.
constexpr uint32_t kItemIds[kZoltraCommRegKeyCLAEntries] = {18, 27, 13, 2,  3,  8,  15, 4,  5,  6,  7,  28,
                                                            9,  10, 11, 12, 29, 14, 31, 17, 16, 24, 257};

const char* const kAppTypeNames[] = {"Velmora9000", "QLR", "VNB", "UserDefined", "DuvorAravor"};

// Any type of 5 or above has no entry in the name table and reads as "UnSupported".
const char* app_type_name(uint32_t type) { return type < 5 ? kAppTypeNames[type] : "UnSupported"; }

// Exact, case-sensitive match against the five names; -1 when none matches.
int app_type_by_name(const char* name) {
  for (int i = 0; i < 5; ++i)
    if (std::strcmp(name, kAppTypeNames[i]) == 0) return i;
  return -1;
}

// True when a caller's declared struct size reaches gate bytes, meaning the field ending there was
// supplied.
bool covers(uint32_t size, size_t gate) { return size >= gate; }

// Work of the layers that join this library later: the transmit
// diagnostics, the topology drivers, the driver table, the target cache and
// the communication server's connection.
void hook_create_diagnostics() { zc::create_process_diagnostics(); }
void hook_close_topology_and_targets() {}
void hook_destroy_diagnostics() { zc::destroy_process_diagnostics(); }
void hook_end_comm_server_connection() {}

// A null text leaves the key as it is; a nonzero setter result means the text was refused as too
// long and is only logged.
void set_key(uint16_t (*setter)(const char*), const char* text, const char* what) {
  if (!text) return;
  if (setter(text) != 0) LogTextNewLine(zc::format("Warning: %s too long! Ignored!", what).c_str());
}

// Makes the comm setup parameter and the application type agree and writes the agreed name back.
// With type QLR and setup "VNB", the type becomes 2 and the setup stays "VNB". With setup
// "Velmora9000", the caller's type wins and its name is stored. An unknown setup name keeps the
// caller's type and also overwrites the setup with that type's name.
void reconcile_application_type(ZoltraCommInitInfo* info) {
  char setup[kCLACommSetupSize] = "";
  as_GetVOLCommSetup(nullptr, setup);
  std::string chosen = app_type_name(info->applicationType);
  if (std::strcmp(setup, chosen.c_str()) != 0 && std::strcmp(setup, "Velmora9000") != 0) {
    int named = app_type_by_name(setup);
    if (named >= 0) {
      info->applicationType = static_cast<uint32_t>(named);
      chosen = setup;
    } else {
      LogTextNewLine("Warning: Bad Comm Setup Value!  Keeping the application type...");
    }
  }
  as_SetVOLCommSetup(nullptr, chosen.c_str());
}

// Only record version 1 is applied. An entry counts only if it ends within the record's declared
// size, which is clamped to this build's struct size. For example, a size that reaches three whole
// entries applies at most the first three.
void apply_registry_parameter_record(const ZoltraCommRegKeyCLA* rec) {
  if (!rec) return;
  if (rec->version != 1) {
    LogTextNewLine("Warning: Bad Registry Parameter Record Version!  Ignored...");
    return;
  }
  const size_t size = std::min<size_t>(rec->size, sizeof(ZoltraCommRegKeyCLA));
  for (size_t i = 0; i < kZoltraCommRegKeyCLAEntries; ++i) {
    if (offsetof(ZoltraCommRegKeyCLA, entries) + (i + 1) * sizeof(ZoltraCommRegKeyCLAEntry) > size) break;
    const ZoltraCommRegKeyCLAEntry& e = rec->entries[i];
    // An entry with no value text leaves its parameter unchanged.
    if (!e.value) continue;
    if (!zc::apply_registry_item_text(nullptr, static_cast<uint16_t>(e.itemId), e.value)) {
      LogTextNewLine(zc::format("Warning: Registry Item %u has no parameter!  Ignored...", e.itemId).c_str());
    }
  }
}

}  // namespace

extern "C" {

// Zeroes only the first size bytes, then fills each default only if the caller's size reaches the
// end of that field. A size that stops before applicationType gets only revision and size set.
// Size 0 writes nothing.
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

void ZoltraCommInitRegKeyCLAStruct(ZoltraCommRegKeyCLA* record, uint32_t size) {
  if (!record) return;
  const size_t n = std::min<size_t>(size, sizeof *record);
  std::memset(static_cast<void*>(record), 0, n);
  // The version and size are written only when they fit in the zeroed bytes; size records the
  // caller's value, not the clamped one.
  if (n >= offsetof(ZoltraCommRegKeyCLA, version) + sizeof record->version) record->version = 1;
  if (n >= offsetof(ZoltraCommRegKeyCLA, size) + sizeof record->size) record->size = size;
  for (size_t i = 0; i < kZoltraCommRegKeyCLAEntries; ++i) {
    // Each slot that lies whole within the zeroed bytes gets its item id and a null value, so
    // apply_registry_parameter_record skips it until the caller sets one.
    if (offsetof(ZoltraCommRegKeyCLA, entries) + (i + 1) * sizeof(ZoltraCommRegKeyCLAEntry) > n) break;
    record->entries[i].itemId = kItemIds[i];
    record->entries[i].value = nullptr;
  }
}

void ZoltraCommInit(const char* logName, ZoltraCommInitInfo* info) {
  std::lock_guard lk(g_start_mutex);
  // A second call bumps the count to 2 and returns, leaving the first start's settings in force
  // whatever info it passes.
  if (g_starts++ > 0) return;
  // Everything before the message module's start runs without the library
  // locks (entering a lock that is not created does nothing); the general
  // services' start creates them.
  const uint32_t size = info ? info->size : 0;
  // A null info, or one too short for these fields, starts with the library defaults.
  if (info && covers(size, kInitInfoCoversRevisionList)) {
    g_test_mode = info->testMode;
    set_key(as_SetTopLevelRegistryKey, info->topLevelKey, "Top-Level Registry Key");
    set_key(as_Set2ndLevelRegistryKey, info->secondLevelKey, "Second-Level Registry Key");
    if (info->applicationName) {
      // snprintf below keeps the first kAppNameSize - 1 characters; this check only reports the
      // cut.
      if (std::strlen(info->applicationName) >= kAppNameSize) {
        LogTextNewLine("Warning: Application Name Truncated!");
      }
      std::snprintf(g_app_name, sizeof g_app_name, "%s", info->applicationName);
    }
    reconcile_application_type(info);
    if (info->explicitRevisionList) oa_SetExplicitRevisionList(info->explicitRevisionList);
  }
  if (info && covers(size, kInitInfoCoversRegKeyCLA)) apply_registry_parameter_record(info->regKeyCLA);
  as_InitCLAParams(nullptr, 0, nullptr);
  if (logName && *logName) as_SetCLAFileName(nullptr, logName);
  // Only the value 1 closes the log window; other values leave it open.
  if (info && covers(size, kInitInfoCoversConsoleWindow) && info->consoleWindow == 1) as_CloseLogWindow();
  cm_Init(logName);
  // Diagnostics are created after cm_Init, and ZoltraCommExit destroys them before cm_Exit.
  hook_create_diagnostics();
  if (info && covers(size, kInitInfoCoversUsePing) && info->usePing) as_SetUsePing(nullptr, "1");
}

// Exit without a start does nothing. Each extra start needs its own exit: after two starts, the
// first exit only lowers the count to 1 and the second tears down.
void ZoltraCommExit() {
  std::lock_guard lk(g_start_mutex);
  if (g_starts == 0) return;
  if (g_starts > 1) {
    --g_starts;
    return;
  }
  char name[zc::kLogFileNameSize] = "";
  uint16_t room = sizeof name;
  as_GetLogFileName(name, &room);
  hook_close_topology_and_targets();
  hook_destroy_diagnostics();
  // The general services' stop resets the logging and closes the locks.
  cm_Exit();
  hook_end_comm_server_connection();
  // Reset after teardown so a later ZoltraCommInit starts the library again.
  g_starts = 0;
}

uint32_t ZoltraCommStartCount() {
  std::lock_guard lk(g_start_mutex);
  return g_starts;
}

}  // extern "C"
