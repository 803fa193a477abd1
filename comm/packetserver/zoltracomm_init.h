// Start and stop of the communication library and the two records the
// application fills to start it. The records hold pointers: they keep their
// field order in the natural 64-bit layout; their sizes are sizeof, and a
// field counts only when the record's size field covers it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/types.h"

struct ZoltraCommRegKeyCLAEntry {
  uint32_t itemId;    // registry item id
  const char* value;  // value text, or NULL (not applied)
};

constexpr size_t kZoltraCommRegKeyCLAEntries = 23;

struct ZoltraCommRegKeyCLA {
  uint32_t version;  // 1
  uint32_t size;
  ZoltraCommRegKeyCLAEntry entries[kZoltraCommRegKeyCLAEntries];
};

struct ZoltraCommInitInfo {
  uint32_t revision;  // 6
  uint32_t size;
  uint32_t testMode;
  uint32_t applicationType;  // 0 Velmora9000, 1 QLR, 2 VNB, 3 UserDefined, 4 DuvorAravor
  char libraryType[8];       // "DLL"
  const char* applicationName;
  const char* topLevelKey;
  const char* secondLevelKey;
  const uint16_t* explicitRevisionList;  // count (below 256), then class and revision pairs
  ZoltraCommRegKeyCLA* regKeyCLA;
  HKEY regKeyHive;         // 0: keep the current hive
  uint32_t consoleWindow;  // 1: no console mirror
  uint16_t usePing;
  uint32_t driverId;
};

// The "size covers the field" gates.
constexpr size_t kInitInfoCoversRevisionList =
    offsetof(ZoltraCommInitInfo, explicitRevisionList) + sizeof(ZoltraCommInitInfo::explicitRevisionList);
constexpr size_t kInitInfoCoversRegKeyCLA =
    offsetof(ZoltraCommInitInfo, regKeyCLA) + sizeof(ZoltraCommInitInfo::regKeyCLA);
constexpr size_t kInitInfoCoversRegKeyHive =
    offsetof(ZoltraCommInitInfo, regKeyHive) + sizeof(ZoltraCommInitInfo::regKeyHive);
constexpr size_t kInitInfoCoversConsoleWindow =
    offsetof(ZoltraCommInitInfo, consoleWindow) + sizeof(ZoltraCommInitInfo::consoleWindow);
constexpr size_t kInitInfoCoversUsePing = offsetof(ZoltraCommInitInfo, usePing) + sizeof(ZoltraCommInitInfo::usePing);
constexpr size_t kInitInfoCoversDriverId =
    offsetof(ZoltraCommInitInfo, driverId) + sizeof(ZoltraCommInitInfo::driverId);
// The registry-parameter record's header (version and size) and its entries.
constexpr size_t kRegKeyCLAHeaderSize = offsetof(ZoltraCommRegKeyCLA, entries);
constexpr uint32_t kThreadOptimizationItem = 257;

// Application types.
enum : uint32_t {
  kAppVelmora9000 = 0,
  kAppQLR = 1,
  kAppVNB = 2,
  kAppUserDefined = 3,
  kAppDuvorAravor = 4,
};

extern "C" {
// Zero-fills size bytes of the record and sets the revision, the size,
// application type 0 and "DLL" (each only when the size covers it).
void ZoltraCommInitInfoStruct(ZoltraCommInitInfo* info, uint32_t size);
// Zero-fills size bytes and sets the version, the size and the 23 item ids
// of the entries that the size covers.
void ZoltraCommInitRegKeyCLAStruct(ZoltraCommRegKeyCLA* record, uint32_t size);
// Applies a registry-parameter record to a parameter block (null: the
// default block): each entry that the record's size word covers and that
// holds a text sets its parameter; item 257 sets the thread-optimisation
// switch (off only for the text "0"). A record of another version, or whose
// size word does not cover its header, is refused with a log line. The
// record is kept for the start-up report.
void ZoltraCommInitRegKeyCLAParams(void* params, const ZoltraCommRegKeyCLA* record);
// Starts the library on the first call in the process; later calls count.
// A start that fails is logged and leaves the library not started.
void ZoltraCommInit(const char* logName, ZoltraCommInitInfo* info);
// Lowers the start count; the call at count 1 stops the library.
void ZoltraCommExit();
// The current start count.
uint32_t ZoltraCommStartCount();
// Does nothing; the start calls it first.
void ZoltraCommPrecompile();
// The registry hive of the library's settings: back to the default, the
// default's name ("HKEY_LOCAL_MACHINE"; 32 bytes), the current one's name
// and handle (either may be null).
void QxResetZoltraCommRegKeyHive();
void QxGetDefaultZoltraCommRegKeyHive(char* name);
void QxGetZoltraCommRegKeyHive(char* name, HKEY* hive);
}
