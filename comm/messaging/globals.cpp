/*
 * Keeps the messaging layer's library-wide flags, the CommLibCS critical section and two driver
 * tables: the open-driver table and the test table. Entries reach a table through three paths:
 * init_entry with a caller-given id, open_telvaro_driver with an id from the communication server
 * or a made-up one, and add_topology_driver_entry with a station-address block. All three split
 * the name, grow the table, then append under CommLibLock with the log lock. grow and free_table
 * rely on every entry of a table sitting in one block that starts at pDriverNames[0].
 * QxCloseNavlinDrivers later closes and frees the blocks that topology entries own.
 */
#include "comm/messaging/globals.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/kblclient.h"
#include "comm/messaging/calllog.h"
#include "comm/messaging/commutil.h"
#include "platform/sync/sync.h"
#include "platform/sync/threads.h"

namespace {

std::atomic<uint32_t> g_start_count{0};
std::atomic<uint32_t> g_test_mode{0};
std::atomic<uint32_t> g_thread_optimization{1};
std::atomic<uint32_t> g_realtime{0};
std::atomic<bool> g_packet_log{false};
std::atomic<uint32_t> g_driver_id{0};
// Plain, not atomic: it is read and written only inside CommLibLock, by clear_telvaro_inited,
// QxSetTelvaroInited and QxIsTelvaroInited.
uint32_t g_telvaro_inited = 0;  // under CommLibCS

CRITICAL_SECTION g_comm_lib_cs;
std::atomic<bool> g_comm_lib_cs_made{false};

QxDRIVERINFO g_open_drivers{};
QxDRIVERINFO g_test_drivers{};
// Test hook counter: 0 disables it; n makes the n-th later call of allocation_fails report a
// failure.
std::atomic<uint32_t> g_fail_allocation{0};

// Decrements the counter atomically and reports true only for the call that takes it from 1 to 0.
// With 2 stored, the first call leaves 1 and returns false, and the second leaves 0 and returns
// true. A failed compare_exchange_weak reloads n, so a racing decrement is retried, not lost.
bool allocation_fails() {
  uint32_t n = g_fail_allocation.load();
  while (n) {
    if (g_fail_allocation.compare_exchange_weak(n, n - 1)) return n == 1;
  }
  return false;
}

// A name split into the parts an entry holds; ok is false when a part does
// not fit its field (the name is then refused, never stored cut or empty).
struct DriverName {
  char server[kDriverServerNameSize] = "";
  char driver[kDriverNameSize] = "";
  bool ok = false;
  bool server_too_long = false;
  bool driver_too_long = false;
};

// Splits at the first "!". "PLC!eth1" gives server "PLC" and driver "eth1". Both "eth1" and
// "!eth1" get kDefaultDriverServer as server. A server of 64 or more characters, or a driver of 16
// or more, sets a too_long flag and leaves ok false and both fields empty.
DriverName split(const char* text) {
  DriverName n;
  if (!text) return n;
  const char* bang = std::strchr(text, '!');
  const size_t server_len = bang ? static_cast<size_t>(bang - text) : 0;
  const char* driver = bang ? bang + 1 : text;
  const size_t driver_len = std::strlen(driver);
  n.server_too_long = server_len >= kDriverServerNameSize;
  n.driver_too_long = driver_len >= kDriverNameSize;
  if (n.server_too_long || n.driver_too_long) return n;
  // server_len is below kDriverServerNameSize here, so the terminator written on the next line
  // stays inside the field.
  std::memcpy(n.server, text, server_len);
  n.server[server_len] = 0;
  if (!server_len) std::memcpy(n.server, kDefaultDriverServer, sizeof kDefaultDriverServer);
  std::memcpy(n.driver, driver, driver_len + 1);
  n.ok = true;
  return n;
}

void log_name_errors(const DriverName& n) {
  if (n.server_too_long) LogTextNewLine("ERROR: QxDRIVERNAMES[].ServerName[] too small!");
  if (n.driver_too_long) LogTextNewLine("ERROR: QxDRIVERNAMES[].driverName[] too small!");
}

bool matches(const QxDRIVERNAMES& e, const DriverName& n) {
  return n.ok && std::strcmp(e.ServerName, n.server) == 0 && std::strcmp(e.driverName, n.driver) == 0;
}

// Linear search over the used entries. A name is found only when both parts match, so "drv" and
// "Telvaro API!drv" are the same entry.
QxDRIVERNAMES* find(const QxDRIVERINFO& t, const DriverName& n) {
  for (uint32_t i = 0; i < t.numberOfOpenDrivers; ++i)
    if (matches(*t.pDriverNames[i], n)) return t.pDriverNames[i];
  return nullptr;
}

// Deleting pDriverNames[0] frees every entry, because grow points array[0] at the start of the one
// entry block. The check skips that delete for a table that never grew.
void free_table(QxDRIVERINFO* t) {
  if (t->pDriverNames) delete[] t->pDriverNames[0];
  delete[] t->pDriverNames;
  t->pDriverNames = nullptr;
  t->OpenDriverId = 0;
  t->numberOfEntries = 0;
  t->numberOfOpenDrivers = 0;
}

// Grows a full table by 16 entries (a table without room gets its first 16).
HRESULT grow(QxDRIVERINFO* t) {
  // Returns without growing while there is room, so callers may call it before every append. On a
  // full table it allocates the new block and array first; a failed allocation leaves the old
  // table untouched.
  if (t->numberOfOpenDrivers < t->numberOfEntries) return S_OK;
  // A table with no capacity yet gets its first 16 entries silently; only a later growth, such as
  // 16 to 32, is logged.
  if (t->numberOfEntries) {
    LogTextNewLine(nullptr);
    LogTextNewLine(
        zc::format("pDriverInfo->numberOfOpenDrivers is %u - Allocating More Entries!", t->numberOfOpenDrivers)
            .c_str());
    LogTextNewLine(zc::format("pDriverInfo->OpenDriverId is        %u - Next Driver Id is %u", t->OpenDriverId,
                              t->OpenDriverId + 1)
                       .c_str());
    LogTextNewLine("Note: Since KBL_GetHandleByDriverName() is used, ID's are no longer 1-32!");
    LogTextNewLine(nullptr);
  }
  const uint32_t n = t->numberOfEntries + kDriverTableGrowth;
  if (allocation_fails()) return E_OUTOFMEMORY;
  QxDRIVERNAMES* block = new (std::nothrow) QxDRIVERNAMES[n]();
  QxDRIVERNAMES** array = block ? new (std::nothrow) QxDRIVERNAMES*[n] : nullptr;
  if (!array) {
    delete[] block;
    return E_OUTOFMEMORY;
  }
  for (uint32_t i = 0; i < n; ++i) array[i] = &block[i];
  // Copies the used entries by value, Dtsa pointers included, so ownership of each block moves to
  // the new entry before the old entries are deleted.
  for (uint32_t i = 0; i < t->numberOfOpenDrivers; ++i) block[i] = *t->pDriverNames[i];
  if (t->pDriverNames) delete[] t->pDriverNames[0];
  delete[] t->pDriverNames;
  t->pDriverNames = array;
  t->numberOfEntries = n;
  return S_OK;
}

// Needs room (grow succeeded) and does not search for duplicates. Only entries added without a
// block count in OpenDriverId, which sets the next made-up id in test mode 1.
QxDRIVERNAMES* add(QxDRIVERINFO* t, const DriverName& n, uint32_t id, uint8_t* dtsa) {
  QxDRIVERNAMES* e = t->pDriverNames[t->numberOfOpenDrivers];
  std::memcpy(e->ServerName, n.server, sizeof e->ServerName);
  std::memcpy(e->driverName, n.driver, sizeof e->driverName);
  e->DriverID = id;
  e->Dtsa = dtsa;
  ++t->numberOfOpenDrivers;
  if (!dtsa) ++t->OpenDriverId;
  return e;
}

std::string entry_line(const QxDRIVERNAMES& e) {
  if (!e.Dtsa) return zc::format("%s!%s   DriverID=0x%08x", e.ServerName, e.driverName, e.DriverID);
  return zc::format("%s!%s   DriverID=0x%08x  Dtsa=0x%016llx", e.ServerName, e.driverName, e.DriverID,
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(e.Dtsa)));
}

// Checks the name first and grows second, then scans for duplicates. A matching name with the same
// id is accepted again; a match on only the name or only the id is a conflict. For example,
// re-adding "drv" with a new id gives kQxEDriverIdConflict.
HRESULT init_entry(QxDRIVERINFO* t, const char* label, const char* name, uint32_t id) {
  if (!zc::library_started()) return kQxENotInitialized;
  if (!name) return E_INVALIDARG;
  zc::CommLibLock lock(true);
  LogTextNewLine(nullptr);
  LogTextNewLine(zc::format("Initializing Driver Entry %sNumber %u", label, t->numberOfOpenDrivers + 1).c_str());
  LogTextNewLine(nullptr);
  LogTextNewLine(zc::format("%s   DriverID=0x%08x", name, id).c_str());
  const DriverName n = split(name);
  if (!n.ok) {
    log_name_errors(n);
    LogText(" - Driver Not Added!");
    return E_INVALIDARG;
  }
  if (grow(t) != S_OK) {
    LogText(" - Driver Not Added!");
    return E_OUTOFMEMORY;
  }
  for (uint32_t i = 0; i < t->numberOfOpenDrivers; ++i) {
    const QxDRIVERNAMES& e = *t->pDriverNames[i];
    const bool same_name = matches(e, n);
    const bool same_id = e.DriverID == id;
    if (!same_name && !same_id) continue;
    LogText(" - Already Started...");
    if (!same_name || !same_id) {
      LogText(" - ID Conflict!");
      return kQxEDriverIdConflict;
    }
    return S_OK;
  }
  // The table keeps its capacity once grown, so this guard is reached only if grow returned S_OK
  // without leaving a free entry.
  if (t->numberOfOpenDrivers >= t->numberOfEntries) {
    LogText(" - Too Many Drivers Open!");
    return kQxETooManyDrivers;
  }
  add(t, n, id, nullptr);
  LogText(" - Successful");
  return S_OK;
}

// Pads names to the longest "server!driver" plus one when any entry has a server, right-aligned
// with %*s. For "Telvaro API!drv1" (16 characters) the width is 17.
void display(const QxDRIVERINFO& t) {
  size_t width = 0;
  bool any_server = false;
  for (uint32_t i = 0; i < t.numberOfOpenDrivers; ++i) {
    const QxDRIVERNAMES& e = *t.pDriverNames[i];
    const size_t len = std::strlen(e.ServerName) + 1 + std::strlen(e.driverName);
    if (len > width) width = len;
    if (e.ServerName[0]) any_server = true;
  }
  if (any_server) ++width;
  LogTextNewLine(nullptr);
  LogTextNewLine("Open Driver Info");
  LogTextNewLine(nullptr);
  for (uint32_t i = 0; i < t.numberOfOpenDrivers; ++i) {
    const QxDRIVERNAMES& e = *t.pDriverNames[i];
    const std::string name = std::string(e.ServerName) + "!" + e.driverName;
    LogTextNewLine(zc::format("%*s   DriverID=0x%08x   Dtsa=0x%016llx", static_cast<int>(width), name.c_str(),
                              e.DriverID, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(e.Dtsa)))
                       .c_str());
    if (e.Dtsa) QxDisplayNavlinDtsaType(e.Dtsa);
  }
}

}  // namespace

namespace zc {

uint32_t library_start_count() { return g_start_count.load(); }
void set_library_start_count(uint32_t count) { g_start_count.store(count); }
uint32_t test_mode() { return g_test_mode.load(); }
void set_test_mode(uint32_t mode) { g_test_mode.store(mode); }
uint32_t thread_optimization() { return g_thread_optimization.load(); }
void set_thread_optimization(uint32_t on) { g_thread_optimization.store(on); }
uint32_t realtime_class() { return g_realtime.load(); }
void set_realtime_class(uint32_t on) { g_realtime.store(on); }
bool packet_log_present() { return g_packet_log.load(); }
void set_packet_log_present(bool present) { g_packet_log.store(present); }
uint32_t start_driver_id() { return g_driver_id.load(); }
void set_start_driver_id(uint32_t id) { g_driver_id.store(id); }

void clear_telvaro_inited() {
  CommLibLock lock;
  g_telvaro_inited = 0;
}

// The made flag makes a second create a no-op. Entering and leaving check the same flag, so calls
// made before the start or after the stop take no lock at all.
void create_comm_lib_cs() {
  if (g_comm_lib_cs_made.load()) return;
  InitializeCriticalSection(&g_comm_lib_cs);
  g_comm_lib_cs_made.store(true);
}

void delete_comm_lib_cs() {
  // exchange clears the flag and reads it in one step, so only one caller deletes the section.
  if (!g_comm_lib_cs_made.exchange(false)) return;
  DeleteCriticalSection(&g_comm_lib_cs);
}

void enter_comm_lib_cs() {
  if (g_comm_lib_cs_made.load()) EnterCriticalSection(&g_comm_lib_cs);
}

void leave_comm_lib_cs() {
  if (g_comm_lib_cs_made.load()) LeaveCriticalSection(&g_comm_lib_cs);
}

// Reads the Windows CRITICAL_SECTION fields: the owner must be the calling thread's id with a
// recursion count above 0.
bool comm_lib_cs_owned() {
  return g_comm_lib_cs_made.load() && g_comm_lib_cs.OwningThread == GetCurrentThreadId() &&
         g_comm_lib_cs.RecursionCount > 0;
}

// Takes CommLibCS before the log-file lock; the destructor releases them in the reverse order,
// which keeps the lock order the header states.
CommLibLock::CommLibLock(bool with_log_lock) : log_lock_(with_log_lock) {
  enter_comm_lib_cs();
  if (log_lock_) as_EnterLogFileCS();
}

CommLibLock::~CommLibLock() {
  if (log_lock_) as_LeaveLogFileCS();
  leave_comm_lib_cs();
}

QxDRIVERINFO* open_driver_table() { return &g_open_drivers; }
QxDRIVERINFO* test_driver_table() { return &g_test_drivers; }

// Only the open-driver table gets room here; the test table stays empty until its first
// QxInitDriverEntryTest grows it.
HRESULT prepare_driver_tables() {
  free_table(&g_open_drivers);
  free_table(&g_test_drivers);
  return grow(&g_open_drivers);
}

void free_open_driver_table() {
  CommLibLock lock;
  free_table(&g_open_drivers);
}

void fail_driver_table_allocation_for_test(uint32_t nth) { g_fail_allocation.store(nth); }

HRESULT open_telvaro_driver(const char* name, uint32_t* driverId) {
  if (!library_started()) return kQxENotInitialized;
  // In simulation mode this returns before the argument check, so even null arguments give S_OK
  // and *driverId is not written.
  if (test_mode() == kTestModeSimulation) return S_OK;
  if (!name || !driverId) return E_INVALIDARG;
  // The interface is started before the lock: no other communication-server
  // call runs under it.
  const bool made_up = test_mode() == kTestModeMadeUpDrivers;
  if (!made_up) {
    const HRESULT hr = QxASA_KBL_INIT_OZT(1, 0, 0);
    if (hr != S_OK) return hr;
  }
  CommLibLock lock(true);
  QxDRIVERINFO* t = &g_open_drivers;
  LogTextNewLine(nullptr);
  LogTextNewLine(zc::format("Opening Telvaro Entry Number %u", t->numberOfOpenDrivers + 1).c_str());
  LogTextNewLine(nullptr);
  const DriverName n = split(name);
  if (!n.ok) {
    log_name_errors(n);
    LogTextNewLine(zc::format("       DriverName = %s", name).c_str());
    LogText(" - Driver Not Added!");
    return kQxEDriverNameInvalid;
  }
  if (grow(t) != S_OK) {
    LogText(" - Driver Not Added!");
    return E_OUTOFMEMORY;
  }
  if (const QxDRIVERNAMES* e = find(*t, n)) {
    *driverId = e->DriverID;
    LogTextNewLine(entry_line(*e).c_str());
    LogText(" - Already Started...");
    return S_OK;
  }
  uint32_t id = 0;
  if (made_up) {
    // Made-up ids follow the count of entries added by name: the first gives 0x0BAD0001 and the
    // next 0x0BAD0002. Topology entries do not advance the count.
    id = t->OpenDriverId + kMadeUpDriverIdBase;
  } else {
    // The full name as the caller gave it is passed, not the split parts; -1 means the server does
    // not know the name, and no entry is added.
    const int32_t handle = KBL_GetHandleByDriverName(name);
    call_log_line(zc::format("KBL_GetHandleByDriverName(%s)", name).c_str(),
                  handle == -1 ? zq::kbl::kBadDriverName : zq::kbl::kSuccess, -1);
    if (handle == -1) {
      LogTextNewLine(zc::format("ERROR: from Telvaro KBL_GetHandleByDriverName() - m_driverID=0x%08x",
                                static_cast<uint32_t>(handle))
                         .c_str());
      LogTextNewLine("       forcing KBL_E_DRIVER_NAME_INVALID");
      QxDisplayKBLErrorString(zq::kbl::kBadDriverName);
      LogTextNewLine(zc::format("       DriverName = %s", name).c_str());
      return kQxEDriverNameInvalid;
    }
    id = static_cast<uint32_t>(handle);
  }
  const QxDRIVERNAMES* e = add(t, n, id, nullptr);
  *driverId = id;
  LogTextNewLine(entry_line(*e).c_str());
  LogText(" - Successful");
  return S_OK;
}

// Joins the parts with "!" and splits again at the first "!", so the checks match a name-based
// open. The driver id is copied out of the block at kDtsaOffDriver with memcpy. On success the
// entry owns dtsa; on failure ownership stays with the caller.
HRESULT add_topology_driver_entry(const char* server, const char* driver, uint8_t* dtsa) {
  if (!library_started()) return kQxENotInitialized;
  if (!server || !driver || !dtsa) return E_INVALIDARG;
  const std::string name = std::string(server) + "!" + driver;
  const DriverName n = split(name.c_str());
  CommLibLock lock(true);
  if (!n.ok) {
    log_name_errors(n);
    return kQxEDriverNameInvalid;
  }
  if (grow(&g_open_drivers) != S_OK) {
    LogTextNewLine("Driver Not Added!");
    return E_OUTOFMEMORY;
  }
  uint32_t id = 0;
  std::memcpy(&id, dtsa + zq::kbl::kDtsaOffDriver, sizeof id);
  const QxDRIVERNAMES* e = add(&g_open_drivers, n, id, dtsa);
  LogTextNewLine(entry_line(*e).c_str());
  LogText(" - Successful");
  return S_OK;
}

}  // namespace zc

extern "C" {

HRESULT QxSetDefaultTimeOut(uint32_t milliseconds) {
  zc::CommLibLock lock;
  as_SetMsgTimeOutValue(nullptr, milliseconds);
  return S_OK;
}

uint32_t QxGetDefaultTimeOut() {
  zc::CommLibLock lock;
  return as_GetMsgTimeOut(nullptr);
}

HRESULT QxSetTelvaroInited() {
  zc::CommLibLock lock;
  g_telvaro_inited = 1;
  return S_OK;
}

uint32_t QxIsTelvaroInited() {
  zc::CommLibLock lock;
  return g_telvaro_inited;
}

// Clears whichever outputs have room before any check, so every failure leaves them empty. For
// "a!bc", driverSize must be at least 3 and serverSize at least 2 (terminators included).
HRESULT QxSplitDriverName(char* server, uint32_t serverSize, char* driver, uint32_t driverSize, const char* text) {
  if (server && serverSize) server[0] = 0;
  if (driver && driverSize) driver[0] = 0;
  if (!text || !driver || !driverSize) return E_INVALIDARG;
  const char* bang = std::strchr(text, '!');
  const size_t server_len = bang ? static_cast<size_t>(bang - text) : 0;
  const char* rest = bang ? bang + 1 : text;
  const size_t driver_len = std::strlen(rest);
  if (driver_len >= driverSize || (server && server_len >= serverSize)) return E_INVALIDARG;
  if (server) {
    std::memcpy(server, text, server_len);
    server[server_len] = 0;
  }
  std::memcpy(driver, rest, driver_len + 1);
  return S_OK;
}

HRESULT QxInitDriverEntry(const char* name, uint32_t driverId) {
  return init_entry(&g_open_drivers, "", name, driverId);
}

HRESULT QxInitDriverEntryTest(const char* name, uint32_t driverId) {
  return init_entry(&g_test_drivers, "Test ", name, driverId);
}

HRESULT QxDisplayDriverInfo(const QxDRIVERINFO* table) {
  if (!zc::library_started()) return kQxENotInitialized;
  if (!zc::packet_log_present()) return S_OK;
  zc::CommLibLock lock(true);
  display(table ? *table : g_open_drivers);
  return S_OK;
}

// The test table is shown and freed. The open-driver table keeps its entries, but each entry's
// block is freed and its Dtsa cleared, so a second call closes nothing.
HRESULT QxCloseNavlinDrivers(uint32_t* result) {
  zc::CommLibLock lock(true);
  if (g_test_drivers.numberOfEntries) {
    if (zc::packet_log_present()) {
      LogTextNewLine("Test Table");
      display(g_test_drivers);
    }
    free_table(&g_test_drivers);
  }
  if (result) *result = 0;
  if (zc::packet_log_present()) display(g_open_drivers);
  HRESULT hr = S_OK;
  bool first = true;
  // Test modes 1 and 2 have no real server blocks, so no close is sent; the blocks are still
  // destroyed below.
  const bool close = zc::test_mode() != kTestModeMadeUpDrivers && zc::test_mode() != kTestModeSimulation;
  for (uint32_t i = 0; i < g_open_drivers.numberOfOpenDrivers; ++i) {
    QxDRIVERNAMES& e = *g_open_drivers.pDriverNames[i];
    if (!e.Dtsa) continue;
    if (first) {
      LogTextNewLine(nullptr);
      LogTextNewLine("Closing Drivers Opened for Navlin");
      LogTextNewLine(nullptr);
      first = false;
    }
    LogTextNewLine(entry_line(e).c_str());
    if (close) {
      const int32_t rc = KBL_CloseDtsa(e.Dtsa);
      zc::call_log_line(zc::format("KBL_CloseDtsa((DTSA_TYPE*)0x%016llx)",
                                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(e.Dtsa)))
                            .c_str(),
                        rc, -1);
      // kDriverInUse counts as success. Any other failure sets E_FAIL, and the loop goes on to
      // close the remaining drivers.
      if (rc != 0 && rc != zq::kbl::kDriverInUse) {
        QxDisplayKBLErrorString(rc);
        hr = E_FAIL;
      }
    }
    ZoltraComm_DestroyDtsa(e.Dtsa);
    e.Dtsa = nullptr;
  }
  return hr;
}

// Zero-filled block of kDtsaSize bytes; null when allocation fails.
uint8_t* ZoltraComm_CreateDtsa() { return new (std::nothrow) uint8_t[zq::kbl::kDtsaSize](); }

// Copies the kDtsaUsedSize bytes of the server's block into a block of this library's size, then
// destroys the server's block. The server's block is also destroyed when that allocation fails,
// which returns null. Errors go to a local when error is null.
uint8_t* ZoltraComm_CreateDtsaFromTarget(const void* target, int32_t* error) {
  int32_t local = 0;
  int32_t* err = error ? error : &local;
  void* made = KBL_CreateDtsaFromTarget(target, err);
  if (!made) return nullptr;
  uint8_t* block = ZoltraComm_CreateDtsa();
  if (block) std::memcpy(block, made, zq::kbl::kDtsaUsedSize);
  KBL_DestroyDtsa(made);
  return block;
}

void ZoltraComm_DestroyDtsa(uint8_t* dtsa) { delete[] dtsa; }

}  // extern "C"
