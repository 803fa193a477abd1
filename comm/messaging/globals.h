// The messaging layer's library-wide values and the table of communication
// server drivers the library has opened.
//
// The values (start count, communication-server-started flag, test mode,
// thread optimisation, realtime class, packet log) and every driver table
// operation are guarded by CommLibCS, a critical section made by the
// library's start and deleted by its stop. Table operations also hold the
// log-file lock, always entered after CommLibCS.
//
// A driver entry holds a server name and a driver name ("server!driver", or
// "driver" on the default server "Telvaro API"); every channel on the same
// driver shares the entry's driver id. Entries of drivers opened for a
// topology target also own the target's station-address block, which
// QxCloseNavlinDrivers closes and frees when the library stops.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/types.h"

constexpr size_t kDriverServerNameSize = 64;  // at most 63 characters
constexpr size_t kDriverNameSize = 16;        // at most 15 characters
constexpr uint32_t kDriverTableGrowth = 16;   // entries added when a table is full
inline constexpr char kDefaultDriverServer[] = "Telvaro API";

// One driver entry.
struct QxDRIVERNAMES {
  char ServerName[kDriverServerNameSize];
  char driverName[kDriverNameSize];
  uint32_t DriverID;
  uint8_t* Dtsa;  // station-address block of a topology driver (owned), or null
};

// A table of driver entries; pDriverNames points at numberOfEntries entry
// pointers, the entries in one block.
struct QxDRIVERINFO {
  uint32_t OpenDriverId;         // entries added by driver name
  uint32_t numberOfEntries;      // capacity
  uint32_t numberOfOpenDrivers;  // in use
  QxDRIVERNAMES** pDriverNames;
};

// Result codes of the messaging layer.
constexpr HRESULT kQxEBufferTooSmall = static_cast<HRESULT>(0x80042000);
constexpr HRESULT kQxETargetBufferTooSmall = static_cast<HRESULT>(0x80042517);
constexpr HRESULT kQxELinkTooLong = static_cast<HRESULT>(0x80042518);
constexpr HRESULT kQxETelvaroInitRefused = static_cast<HRESULT>(0x8004252E);
constexpr HRESULT kQxEDriverIdConflict = static_cast<HRESULT>(0x80042531);
constexpr HRESULT kQxETooManyDrivers = static_cast<HRESULT>(0x80042532);
constexpr HRESULT kQxENotInitialized = static_cast<HRESULT>(0x80042533);
constexpr HRESULT kQxETelvaroInitFailed = static_cast<HRESULT>(0x80042534);
constexpr HRESULT kQxEDriverNameInvalid = static_cast<HRESULT>(0x80042538);

// Test modes.
enum : uint32_t {
  kTestModeNone = 0,
  kTestModeMadeUpDrivers = 1,  // driver ids and station-address blocks are made up
  kTestModeSimulation = 2,     // no communication-server call at all
  kTestModeTargetSize = 3,     // a target size opens the start record's driver id once
};
// The first made-up driver id of test mode 1; the next ones follow.
constexpr uint32_t kMadeUpDriverIdBase = 0x0BAD0001;

extern "C" {
HRESULT QxSetDefaultTimeOut(uint32_t milliseconds);
uint32_t QxGetDefaultTimeOut();
HRESULT QxSetTelvaroInited();
uint32_t QxIsTelvaroInited();
// Splits "server!driver" at the first "!" (no "!": an empty server and the
// whole text as driver). Both outputs are set to the empty text first. A
// part that does not fit its room (terminator included) leaves both outputs
// empty and gives E_INVALIDARG; so does a null text or driver output. server
// may be null (serverSize is then not used).
HRESULT QxSplitDriverName(char* server, uint32_t serverSize, char* driver, uint32_t driverSize, const char* text);
// Adds an entry with a given id to the open-driver table (the test table).
// S_OK also when an entry has that name and id; 0x80042531 when an entry has
// the name or the id but not both; 0x80042533 before the start; E_INVALIDARG
// for a null name or a name whose parts do not fit an entry; E_OUTOFMEMORY
// when the table cannot grow.
HRESULT QxInitDriverEntry(const char* name, uint32_t driverId);
HRESULT QxInitDriverEntryTest(const char* name, uint32_t driverId);
// Writes a table (null: the open-driver table) to the packet log.
HRESULT QxDisplayDriverInfo(const QxDRIVERINFO* table);
// Closes every driver opened for a topology target and frees their blocks
// and the test table; *result (when given) is set to 0. S_OK, or E_FAIL when
// the communication server refused a close.
HRESULT QxCloseNavlinDrivers(uint32_t* result);
// Station-address blocks of the communication server (256 bytes).
uint8_t* ZoltraComm_CreateDtsa();
uint8_t* ZoltraComm_CreateDtsaFromTarget(const void* target, int32_t* error);
void ZoltraComm_DestroyDtsa(uint8_t* dtsa);
}

namespace zc {

// The library's start count (0: not started). Set by start and stop only.
uint32_t library_start_count();
void set_library_start_count(uint32_t count);
inline bool library_started() { return library_start_count() > 0; }

// The values the start sets.
uint32_t test_mode();
void set_test_mode(uint32_t mode);
uint32_t thread_optimization();
void set_thread_optimization(uint32_t on);
uint32_t realtime_class();
void set_realtime_class(uint32_t on);
bool packet_log_present();
void set_packet_log_present(bool present);
// Clears the communication-server-started flag (start-up).
void clear_telvaro_inited();

// The driver id of the start record (test mode 3), 0 when not given.
uint32_t start_driver_id();
void set_start_driver_id(uint32_t id);

// CommLibCS: made by the start (before the library counts as started),
// deleted by the stop. Entering it before it is made or after it is deleted
// does nothing.
void create_comm_lib_cs();
void delete_comm_lib_cs();
void enter_comm_lib_cs();
void leave_comm_lib_cs();
// Whether the calling thread holds CommLibCS (diagnostics and tests).
bool comm_lib_cs_owned();

// Scoped CommLibCS, and with the log-file lock after it.
class CommLibLock {
 public:
  explicit CommLibLock(bool with_log_lock = false);
  ~CommLibLock();
  CommLibLock(const CommLibLock&) = delete;
  CommLibLock& operator=(const CommLibLock&) = delete;

 private:
  bool log_lock_;
};

// The two tables (for the start, the stop and tests).
QxDRIVERINFO* open_driver_table();
QxDRIVERINFO* test_driver_table();
// Clears both tables and gives the open-driver table room for its first
// entries. E_OUTOFMEMORY leaves both cleared.
HRESULT prepare_driver_tables();
// Frees the open-driver table (the stop).
void free_open_driver_table();
// Test hook: the n-th table allocation from now fails (0: none).
void fail_driver_table_allocation_for_test(uint32_t nth);

// A channel's driver open by name: the table's entry when one matches,
// else the communication server's driver (asked once per name; made up in
// test mode 1), added to the table. S_OK with the id; 0x80042533 before the
// start; 0x80042538 for a name the server does not know or whose parts do
// not fit an entry; E_OUTOFMEMORY when the table cannot grow. In test mode 2
// S_OK and the id is left alone.
HRESULT open_telvaro_driver(const char* name, uint32_t* driverId);

// Adds an entry for a driver opened for a topology target: the entry takes
// the block (and frees it when the library stops) and its driver id.
HRESULT add_topology_driver_entry(const char* server, const char* driver, uint8_t* dtsa);

}  // namespace zc
