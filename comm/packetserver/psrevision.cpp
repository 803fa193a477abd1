// The class revision checks of the packet server beside the ones that
// decide the two format flags: the sweep of the class revision table at
// start (with the diagnostics log), the explicit table load, and the
// firmware compatibility check callers run on demand.
//
// The attribute tables the library decodes controller objects with depend
// on each class's revision; a controller whose objects are newer or older
// than the table says must be noticed, and with the automatic load mode the
// table takes the controller's revisions and the tables are loaded again.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/classrev.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/classobj.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/packetserver.h"
#include "comm/packetserver/psattr_internal.h"
#include "comm/packetserver/psrevision_internal.h"
#include "formats/bytes.h"
#include "formats/enip_wire.h"

namespace {

namespace bytes = zq::bytes;

// Attribute 1 at instance 0 holds a class's revision.
constexpr uint16_t kRevisionAttribute = 1;
constexpr uint16_t kKeyswitchClass = 0x7E;
constexpr uint16_t kKeyswitchLevelClass = 0x69;
// Load modes of the class revision table (its own row's revision).
constexpr uint16_t kLoadNone = 0;
constexpr uint16_t kLoadFromParameters = 1;
constexpr uint16_t kLoadAutomatic = 2;
constexpr uint16_t kLoadExplicit = 3;
// The checks take at most this many table rows.
constexpr uint16_t kMaxCheckedClasses = 50;

// Set when a sweep reached its end, cleared when that end was a time-out.
std::atomic<bool> g_tableVerified{false};

using HandlePtr = MsgHandlePtr;

// Diagnostics count as on whenever the process has a diagnostics object.
bool diagnostics_on() { return zc::process_diagnostics() != nullptr; }

// An empty line is written as a null line, under the log file lock.
void log_line(const std::string& line) {
  CommLogFileCriticalSection lock;
  LogTextNewLine(line.empty() ? nullptr : line.c_str());
}

void display_table() {
  CommLogFileCriticalSection lock;
  as_DisplaySpecialClassRevisionTable();
}

// A class has attribute definitions when the library reports a nonzero attribute count for it.
bool has_attribute_definitions(uint16_t classId) { return oa_NumberofAttributes(classId, 0) != 0; }

// The packet log off for the queries of a sweep, on again afterwards when
// it was on.
class PacketLogPause {
 public:
  // DisableDebugLog reports through was whether logging had been on. Only then, and with
  // diagnostics present, does the destructor turn it back on. Copying is deleted, so it is turned
  // back on at most once.
  explicit PacketLogPause(QxASAPacketServer* server) : server_(server) {
    HRESULT was = S_OK;
    server_->DisableDebugLog(&was);
    wasOn_ = was == S_OK && zc::process_diagnostics() != nullptr;
  }
  ~PacketLogPause() {
    if (wasOn_) server_->EnableDebugLog();
  }
  PacketLogPause(const PacketLogPause&) = delete;
  PacketLogPause& operator=(const PacketLogPause&) = delete;

 private:
  QxASAPacketServer* server_;
  bool wasOn_ = false;
};

// The classes of the class revision table, up to its first free row,
// without the table's own row.
std::vector<uint16_t> table_classes(HRESULT* hr) {
  // Rows stop at the count or at the first zero. A count of 50 or more sets hr to
  // kPsRevisionMismatch. The classes are still returned, but both callers drop them on that
  // result.
  std::vector<uint16_t> rows(kSpecialClassRows, 0);
  const uint16_t count = as_GetSpecialClassList(rows.data());
  *hr = count >= kMaxCheckedClasses ? kPsRevisionMismatch : S_OK;
  std::vector<uint16_t> out;
  for (uint16_t i = 0; i < count && i < rows.size() && rows[i] != 0; ++i) {
    if (rows[i] != kRevisionTableClass) out.push_back(rows[i]);
  }
  return out;
}

// The registered classes and the attribute tables built again from the
// table's revisions.
void reload_attribute_tables() {
  {
    // The registry is cleared, reset and registered again under the library lock. The table check
    // runs after the lock is released.
    zc::ASLibLock lock;
    oa_ClearClassObjectRegistry();
    as_ResetRegisteredClasses();
    oa_RegisterACObjectList();
  }
  oa_VerifyClassObjectTables(nullptr);
}

// device is the revision the device reported, or 0 when none was read. result is the outcome of
// the query.
struct ClassCheck {
  uint16_t classId = 0;
  uint16_t device = 0;
  HRESULT result = S_OK;
};

// One class of the firmware check: the device's and the library's
// revisions and the general status of a CIP error.
struct FirmwareCheck {
  uint16_t classId = 0;
  uint16_t firmware = 0;
  uint16_t software = 0;
  uint8_t general = 0;
  HRESULT result = S_OK;
};

// Classes without attribute definitions are not queried, and a time-out returns at once. The
// library's revision comes from the class revision table, or from the CIP revision when the table
// row holds 0. A device revision of 0 counts as unknown and leaves result S_OK. A CIP error keeps
// its general status. Any other failure clears the general status and also leaves S_OK, so the
// class raises no problem.
FirmwareCheck query_firmware_class(QxASAPacketServer* server, uint16_t classId) {
  FirmwareCheck c;
  c.classId = classId;
  if (!has_attribute_definitions(classId)) {
    c.result = kPsNoAttributeDefinitions;
    return c;
  }
  uint16_t device = 0;
  const HRESULT hr = zc::revision::read_class_revision(server, classId, &device, &c.general);
  if (hr == kPsTimedOut) {
    c.result = hr;
    return c;
  }
  const uint16_t table = as_GetSpecialClassRevision(classId);
  c.software = table != 0 ? table : as_GetCIPClassRevision(classId, 1);
  if (hr == S_OK) {
    if (device != 0) {
      c.firmware = device;
      if (device != c.software) c.result = kPsRevisionMismatch;
    }
  } else if (hr == kPsCipError) {
    c.result = hr;
  } else {
    c.general = 0;
  }
  return c;
}

// On entry, mismatchCount gives the capacity of mismatches. On return, it gives the number found,
// which can exceed the capacity; only the first capacity entries are written. A single time-out
// aborts the whole check and leaves the count at 0.
HRESULT check_firmware_classes(QxASAPacketServer* server, const std::vector<uint16_t>& classes, uint32_t* mismatches,
                               uint32_t* mismatchCount) {
  const uint32_t capacity = mismatchCount ? *mismatchCount : 0;
  if (mismatchCount) *mismatchCount = 0;
  std::vector<FirmwareCheck> checks;
  for (uint16_t c : classes) {
    FirmwareCheck check = query_firmware_class(server, c);
    if (check.result == kPsTimedOut) return kPsTimedOut;
    checks.push_back(check);
  }
  bool anyProblem = false, anyCipError = false;
  for (const FirmwareCheck& c : checks) {
    if (c.result != S_OK && c.result != kPsNoAttributeDefinitions) anyProblem = true;
    if (c.result == kPsCipError) anyCipError = true;
  }
  // The table is logged only when a class had a mismatch or a CIP error and diagnostics are on.
  // The status column appears only when a CIP error is among them.
  if (anyProblem && diagnostics_on()) {
    CommLogFileCriticalSection lock;
    LogTextNewLine(nullptr);
    LogTextNewLine(anyCipError ? "CIP Object  Firmware  Software  CIP General" : "CIP Object  Firmware  Software");
    LogTextNewLine(anyCipError ? "  Class     Revision  Revision    Status" : "  Class     Revision  Revision");
    for (const FirmwareCheck& c : checks) {
      if (c.result == kPsRevisionMismatch) {
        LogTextNewLine(zc::format("   %4d        %3d       %3d", c.classId, c.firmware, c.software).c_str());
      } else if (c.result == kPsCipError) {
        std::string row =
            zc::format("   %4d        %3d       %3d       0x%02x    ", c.classId, c.firmware, c.software, c.general);
        if (c.general == zq::cip::kPathDestinationUnknown) row += "Destination Unknown";
        if (c.general == zq::cip::kResourceUnavailable) row += "Insufficient Resources";
        if (c.classId == kFileManagerClass) row += " - File System not Installed!";
        LogTextNewLine(row.c_str());
      }
    }
    LogTextNewLine(nullptr);
  }
  uint32_t found = 0;
  for (const FirmwareCheck& c : checks) {
    if (c.result != kPsRevisionMismatch) continue;
    if (mismatches && found < capacity) {
      // Class 107 with firmware 3 and software 2 packs to 0x006B0302. A revision above 255 keeps
      // only its low byte.
      mismatches[found] = uint32_t(c.classId) << 16 | uint32_t(c.firmware & 0xFF) << 8 | (c.software & 0xFF);
    }
    ++found;
  }
  if (mismatchCount) *mismatchCount = found;
  return found ? kPsRevisionMismatch : S_OK;
}

// Classes the firmware check of a given list asks.
bool asked_from_list(uint16_t c) {
  // Only classes 67, 71 and 100 upward are asked, less those listed here.
  constexpr uint16_t kSkipped[] = {133, 790, 792, 793, 1278};
  if (!(c == 67 || c == 71 || c >= 100)) return false;
  return std::find(std::begin(kSkipped), std::end(kSkipped), c) == std::end(kSkipped);
}

// Classes of the controller object list the whole-controller check asks.
bool asked_from_object_list(uint16_t c, bool safetyController) {
  // Classes 67 and 100 upward are asked, less this list. Class 820 is also left out when the
  // device is a safety controller.
  constexpr uint16_t kSkipped[] = {71, 124, 128, 164, 165, 166, 167, 168, 170, 192, 240, 245, 246, 255, 768, 813, 1278};
  constexpr uint16_t kSafetyOnly = 820;
  if (!(c == 67 || c >= 100)) return false;
  if (safetyController && c == kSafetyOnly) return false;
  return std::find(std::begin(kSkipped), std::end(kSkipped), c) == std::end(kSkipped);
}

}  // namespace

namespace zc::revision {

// Reads the class-level revision attribute on a sync handle of its own. general always gets the
// handle's general status. revision stays 0 unless the reply holds exactly one entry, for
// attribute 1, with status 0. Failures other than a CIP error return before the reply is read.
HRESULT read_class_revision(QxASAPacketServer* server, uint16_t classId, uint16_t* revision, uint8_t* general) {
  *revision = 0;
  *general = 0;
  QxMsgHandle* h = nullptr;
  if (HRESULT hr = QxCreateSyncMsgHandle(&h); hr != S_OK) return hr;
  HandlePtr handle(h);
  QxASAInternalObjectID* p = nullptr;
  if (HRESULT hr = QxCreateIOI(&p); hr != S_OK) return hr;
  zc::attr::PathPtr path(p);
  if (classId == kKeyswitchClass) {
    p->SetClass(kKeyswitchLevelClass);
    p->SetInstance(1);
  }
  p->SetClass(classId);
  p->SetInstance(0);
  uint16_t list[2] = {1, kRevisionAttribute};
  const HRESULT hr = server->GetAttributesList(h, path.get(), list);
  *general = static_cast<uint8_t>(h->GetGeneralStatus());
  if (hr != S_OK && hr != kPsCipError) return hr;
  // One entry: id 1, its status and extended words, the u16 revision; read
  // within the reply.
  const std::vector<uint8_t> reply = zc::attr::reply_bytes(h);
  zc::attr::ReplyView v;
  if (!zc::attr::view_reply(reply.data(), uint32_t(reply.size()), &v)) return hr;
  bytes::Reader in(std::span<const uint8_t>(reply).subspan(v.statusBlock));
  const uint16_t count = in.read<uint16_t>();
  const uint16_t id = in.read<uint16_t>();
  const uint8_t status = in.read<uint8_t>();
  // Skips the extended status, whose size byte counts 16-bit words.
  in.take(size_t(in.read<uint8_t>()) * 2);
  if (hr == kPsCipError) {
    // The one attribute's own status says why (a list answered attribute by
    // attribute carries the device's refusal there).
    if (in.ok() && count == 1 && id == kRevisionAttribute && status != 0) *general = status;
    return hr;
  }
  const uint16_t value = in.read<uint16_t>();
  if (in.ok() && count == 1 && id == kRevisionAttribute && status == 0) *revision = value;
  return hr;
}

// Compares the device's revision of each class in the revision table, in the mode the table's own
// row sets. The parameters and explicit modes check once, until g_tableVerified is reset. The
// automatic mode checks each time, takes the device's revisions into the table, reloads the
// attribute tables and queries again. A time-out or CIP error in the first pass returns at once
// and leaves the flag as it was.
HRESULT sweep_class_table(QxASAPacketServer* server) {
  const uint16_t mode = as_GetSpecialClassRevision(kRevisionTableClass);
  if (mode == kLoadNone) return S_OK;
  if ((mode == kLoadFromParameters || mode == kLoadExplicit) && g_tableVerified) {
    if (mode == kLoadExplicit) {
      log_line("");
      log_line("Revision Table is Already Loaded...");
      display_table();
      log_line("");
    }
    return S_OK;
  }
  HRESULT hr = S_OK;
  const std::vector<uint16_t> classes = table_classes(&hr);
  if (hr != S_OK) return hr;
  std::vector<ClassCheck> checks;
  {
    PacketLogPause pause(server);
    for (uint16_t c : classes) {
      ClassCheck check;
      check.classId = c;
      check.result =
          has_attribute_definitions(c) ? server->QueryClassRevision(c, &check.device) : kPsNoAttributeDefinitions;
      checks.push_back(check);
      // Returning here also ends the pause, so the packet log is back on.
      if (check.result == kPsTimedOut || check.result == kPsCipError) return check.result;
    }
  }
  HRESULT running = S_OK;
  {
    CommLogFileCriticalSection lock;
    LogTextNewLine(nullptr);
    for (const ClassCheck& c : checks) {
      if (c.result == kPsNoAttributeDefinitions) {
        LogTextNewLine(zc::format("Class %03d missing ADF Template!", c.classId).c_str());
      }
    }
  }
  for (const ClassCheck& c : checks) {
    if (c.result == kPsRevisionMismatch) running = kPsRevisionMismatch;
  }
  // First-pass mismatches are dropped, because the table takes the device's revisions instead.
  if (mode == kLoadAutomatic) {
    running = S_OK;
    const bool allKnown = std::all_of(checks.begin(), checks.end(), [](const ClassCheck& c) {
      return c.device == 0 || as_GetSpecialClassRevision(c.classId) == c.device;
    });
    // Already verified and every read revision matches the table: nothing is loaded and nothing is
    // logged.
    if (g_tableVerified && allKnown) return S_OK;
    for (const ClassCheck& c : checks) {
      if (c.device != 0) as_SetAutoClassRevision(c.classId, c.device);
    }
    log_line("");
    log_line("Auto Loading Revision Table...");
    log_line("");
    reload_attribute_tables();
    PacketLogPause pause(server);
    for (ClassCheck& c : checks) {
      if (c.device == 0) continue;
      uint16_t again = 0;
      const HRESULT queried = server->QueryClassRevision(c.classId, &again);
      if (queried == kPsTimedOut) {
        running = kPsTimedOut;
        break;
      }
      // The first result other than S_OK from the second pass is kept.
      if (running == S_OK) running = queried;
    }
  }
  if (running == kPsRevisionMismatch) {
    display_table();
    CommLogFileCriticalSection lock;
    LogTextNewLine(nullptr);
    for (const ClassCheck& c : checks) {
      // A class that needs an exact revision, and whose table revision differs from the device's,
      // turns the result into kPsNoAttributeDefinitions.
      const bool incompatible =
          as_isExactRevisionRequired(c.classId) && as_GetSpecialClassRevision(c.classId) != c.device;
      if (incompatible) running = kPsNoAttributeDefinitions;
      LogTextNewLine(zc::format("CIP Class %d Object Revision is %d %s", c.classId, c.device,
                                incompatible ? "and is Incompatible!" : "")
                         .c_str());
    }
    LogTextNewLine(nullptr);
  } else if (running == S_OK) {
    std::vector<const ClassCheck*> newer;
    for (const ClassCheck& c : checks) {
      // Any difference counts here, though the warning calls the device's revision newer.
      if (c.device != 0 && c.device != as_GetSpecialClassRevision(c.classId)) newer.push_back(&c);
    }
    if (!newer.empty()) {
      display_table();
      CommLogFileCriticalSection lock;
      LogTextNewLine(nullptr);
      for (const ClassCheck* c : newer) {
        LogTextNewLine(zc::format("WARNING:  CIP Class %d Object Revision is %d and is Newer than Expected!",
                                  c->classId, c->device)
                           .c_str());
      }
      LogTextNewLine(nullptr);
    } else if (mode == kLoadAutomatic || mode == kLoadExplicit) {
      display_table();
      log_line("");
    }
  }
  // A mismatch or missing definitions still mark the table verified; only a time-out clears the
  // flag.
  g_tableVerified = running != kPsTimedOut;
  return running;
}

}  // namespace zc::revision

// Clearing the flag makes the next sweep in parameters or explicit mode query the device again.
bool QxASAPacketServer::RevisionTableVerified() { return g_tableVerified; }
void QxASAPacketServer::ResetRevisionTableVerified() { g_tableVerified = false; }

// Callable only before communication starts. list[0] is the number of pairs that follow, each a
// class and its revision: {2, 107, 3, 200, 5} sets class 107 to 3 and class 200 to 5. Classes at
// or above the revision table class are skipped. An empty table returns S_OK with nothing applied,
// and 50 or more rows give kPsRevisionMismatch.
HRESULT QxASAPacketServer::SetClassObjectRevisions(const uint16_t* list) {
  if (m_bCommunicating) return kPsAlreadyCommunicating;
  if (!list) return E_INVALIDARG;
  std::vector<uint16_t> rows(kSpecialClassRows, 0);
  const uint16_t count = as_GetSpecialClassList(rows.data());
  if (count == 0) return S_OK;
  if (count >= kMaxCheckedClasses) return kPsRevisionMismatch;
  const bool diagnostics = diagnostics_on();
  for (uint16_t i = 0; i < list[0]; ++i) {
    const uint16_t classId = list[1 + 2 * i];
    const uint16_t revision = list[2 + 2 * i];
    if (classId >= kRevisionTableClass) continue;
    const bool known = std::find(rows.begin(), rows.end(), classId) != rows.end();
    as_SetClassRevision(classId, revision);
    // The list is read again only with diagnostics on, to log the classes the set added as new
    // rows.
    if (!known && diagnostics) {
      as_GetSpecialClassList(rows.data());
      if (std::find(rows.begin(), rows.end(), classId) != rows.end()) {
        log_line(zc::format("CIP Class %d Object Revision added to the table!", classId));
      }
    }
  }
  if (diagnostics) {
    log_line("");
    log_line("Explicitly Loading Revision Table...");
    log_line("");
  }
  // The attribute tables are rebuilt from the updated table before it is displayed.
  reload_attribute_tables();
  display_table();
  return S_OK;
}

// Checks only the listed classes that asked_from_list accepts. mismatches may be null, but a
// non-null mismatches needs mismatchCount. Returns S_FALSE when revision checks are off.
HRESULT QxASAPacketServer::CheckFirmwareCIPObjectsForCompatibility(const uint16_t* classes, uint16_t count,
                                                                   uint32_t* mismatches, uint32_t* mismatchCount) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if ((mismatches && !mismatchCount) || (count && !classes)) return E_INVALIDARG;
  if (!m_bRevisionChecks) return S_FALSE;
  std::vector<uint16_t> asked;
  for (uint16_t i = 0; i < count; ++i) {
    if (asked_from_list(classes[i])) asked.push_back(classes[i]);
  }
  return check_firmware_classes(this, asked, mismatches, mismatchCount);
}

// Scans each class number below kMaxClassNumber that the library lists as a controller object
// class and that asked_from_object_list accepts.
HRESULT QxASAPacketServer::CheckFirmwareCIPObjectsForCompatibility(uint32_t* mismatches, uint32_t* mismatchCount) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (mismatches && !mismatchCount) return E_INVALIDARG;
  if (!m_bRevisionChecks) return S_FALSE;
  const bool safety = IsDeviceSafetyController() == S_OK;
  std::vector<uint16_t> asked;
  for (uint16_t c = 1; c < kMaxClassNumber; ++c) {
    if (as_isAcObjClass(c) && asked_from_object_list(c, safety)) asked.push_back(c);
  }
  return check_firmware_classes(this, asked, mismatches, mismatchCount);
}
