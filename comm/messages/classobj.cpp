#include "comm/messages/classobj.h"

#include <cstring>
#include <string>

#include "comm/core/asformat.h"
#include "comm/core/asinit.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/asregistry.h"
#include "comm/core/claparams.h"
#include "comm/core/classrev.h"
#include "comm/core/packetlog.h"
#include "comm/core/paramload.h"
#include "comm/messages/adf.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/classdefs.h"

namespace {

struct Registry {
  OaClassObject rows[kClassObjectRows];
  uint16_t count = 0;
};
Registry g_registry{};

struct ExplicitList {
  bool set = false;
  uint16_t count = 0;
  uint16_t classes[kExplicitRevisionRows];
  uint16_t revisions[kExplicitRevisionRows];
  uint16_t objectList[kExplicitRevisionRows + 1];  // count, then the classes
};
ExplicitList g_explicit{};

uint16_t g_starts = 0;

constexpr uint16_t kAcObjectList[] = {
    64,    0x8E, 0x74,  0x2,   0x6,   0x68,  0x6A,  0x6B,  0x6D,  0x8C,  0x6C,  0x6E,  0x70,  0x72,  0x73, 0xAC,  0x69,
    0x7E,  0x6F, 0xA2,  0xA3,  0x43,  0x77,  0x8B,  0x8D,  0x66,  0x7F,  0xF2,  0x67,  0xB1,  0xB0,  0xB2, 0xFF,  0x304,
    0xC0,  0xC1, 0x31A, 0x319, 0x317, 0x318, 0x316, 0x32B, 0x32D, 0x334, 0x338, 0x331, 0x332, 0x36A, 0x71, 0x4FE, 0x349,
    0x36E, 0xF0, 0xA4,  0xA5,  0xA6,  0xAA,  0xA8,  0x80,  0x7C,  0x85,  0x47,  0xF5,  0xF6,  0x300};
static_assert(sizeof kAcObjectList / sizeof kAcObjectList[0] == 65);

// The client programs of the product line register a few classes only.
constexpr uint16_t kViewerObjectList[] = {12, 0x8E, 0x74, 0x2, 0x6, 0x68, 0x6A, 0x6B, 0x6D, 0x6C, 0x6E, 0x72, 0xB2};
constexpr uint16_t kMonitorObjectList[] = {4, 0x2, 0x6, 0x6B, 0xB2};

constexpr OaDeviceEntry kDevices[] = {
    {0x0E, 3, "Zoltra Default Controller", "Default", 0, 0xBAD, nullptr},
    {0x0E, 3, "Velmora 9000 Controller", "Velmora9000", 0, 0xBAD, kAcObjectList},
    {0x0E, 4, "Duvor Aravor Trend Server", "DuvorAravor", 0, 0xBAD, kAcObjectList},
    {0x0E, 5, "User Defined Device", "UserDefined", 0, 0xBAD, kAcObjectList},
    {0x0C, 6, "VNB Viewer", "VNB", 0, 0xBAD, kViewerObjectList},
    {0x0C, 7, "QLR Monitor", "QLR", 0, 0xBAD, kMonitorObjectList},
};

struct Expected {
  uint16_t classId, classSize, instanceSize;
};
constexpr Expected kExpected[] = {
    {0x1, 2, 90},    {0x2, 0, 258},   {0x6, 6, 60},     {0x43, 530, 1894}, {0x68, 24, 332}, {0x69, 24, 580},
    {0x6A, 14, 282}, {0x6B, 14, 544}, {0x6C, 14, 21},   {0x6D, 14, 319},   {0x6E, 10, 10},  {0x6F, 2, 44},
    {0x70, 14, 902}, {0x71, 0, 0},    {0x72, 2, 552},   {0x73, 2, 496},    {0x74, 2, 10},   {0x7E, 10, 790},
    {0x7F, 2, 48},   {0x8C, 6, 268},  {0x8D, 10, 318},  {0x8E, 2, 70},     {0xA2, 2, 132},  {0xA3, 2, 60},
    {0xAC, 2, 32},   {0xB0, 14, 621}, {0xB1, 14, 3430}, {0xFF, 14, 1765},  {0x316, 2, 58},  {0x317, 2, 86},
    {0x318, 2, 92},  {0x319, 2, 64},  {0x31A, 6, 25},
};

OaClassObject* find(uint16_t classId) {
  for (uint16_t i = 0; i < g_registry.count; ++i)
    if (g_registry.rows[i].classId == classId) return &g_registry.rows[i];
  return nullptr;
}

void check_ac_list() {
  if (kAcObjectList[0] != 64) {
    LogTextNewLine("ERROR: Bad AC Object List size!");
    as_DebugCheckpoint("oa_RegisterACObjectList");
  }
}

std::string device_name() {
  char setup[kCLACommSetupSize] = "";
  as_GetVOLCommSetup(nullptr, setup);
  return setup;
}

// Writes a line with the log service on for the line.
void forced_line(const std::string& line) {
  const uint16_t started = as_BeginForcedLogging();
  LogTextNewLine(line.c_str());
  as_EndForcedLogging(started);
}

uint32_t hook(uint16_t classId) { return oa_RegisterClassObject(classId); }

// The object list that verification and registration walk.
const uint16_t* configured_object_list() {
  const uint16_t* list = nullptr;
  oa_GetDeviceEntry(device_name().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &list);
  return list;
}

}  // namespace

extern "C" {

uint16_t oa_RegisterClass(uint16_t classId, uint16_t instanceSize, uint16_t classSize, OaDefaultInstanceFn builder) {
  zc::ASLibLock lock;
  if (find(classId)) return classId;
  if (g_registry.count >= kClassObjectRows) return 65535;
  g_registry.rows[g_registry.count++] = OaClassObject{classId, instanceSize, classSize, builder, nullptr, nullptr};
  return 0;
}

OaClassObject* oa_FindClassObject(uint16_t classId) {
  zc::ASLibLock lock;
  return find(classId);
}

uint16_t oa_GetClassObjectIndex(uint16_t classId) {
  zc::ASLibLock lock;
  const OaClassObject* o = find(classId);
  return o ? static_cast<uint16_t>(o - g_registry.rows) : kClassObjectRows;
}

uint16_t oa_isClassObjectRegistered(uint16_t classId) { return oa_FindClassObject(classId) != nullptr; }

uint16_t oa_GetClassObjectCount() { return g_registry.count; }

uint16_t oa_SetStringAttributeFunction(uint16_t classId, OaStringAttributeFn fn) {
  zc::ASLibLock lock;
  OaClassObject* o = find(classId);
  if (!o || o->strings) return 1;
  o->strings = fn;
  return 0;
}

uint16_t oa_SetDescriptionAttributeFunction(uint16_t classId, OaDescriptionAttributeFn fn) {
  zc::ASLibLock lock;
  OaClassObject* o = find(classId);
  if (!o || o->description) return 1;
  o->description = fn;
  return 0;
}

uint16_t oa_CallStringAttributeFunction(uint16_t classId, uint16_t attribute, uint8_t* instance, uint8_t** length,
                                        uint8_t** text, const uint16_t** list, uint16_t* listBytes) {
  OaStringAttributeFn fn = nullptr;
  {
    zc::ASLibLock lock;
    const OaClassObject* o = find(classId);
    if (o) fn = o->strings;
  }
  if (!fn) return 1;
  fn(attribute, instance, length, text, list, listBytes);
  return 0;
}

uint16_t oa_CallDescriptionAttributeFunction(uint16_t classId, uint8_t* instance, uint8_t** length, uint8_t** text,
                                             uint16_t* attribute, uint16_t* count) {
  OaDescriptionAttributeFn fn = nullptr;
  {
    zc::ASLibLock lock;
    const OaClassObject* o = find(classId);
    if (o) fn = o->description;
  }
  if (!fn) return 1;
  fn(instance, length, text, attribute, count);
  return 0;
}

uint16_t oa_BuildDefaultInstance(uint16_t classId, uint16_t sampleSet, uint8_t* classImage, uint8_t* instanceImage) {
  OaDefaultInstanceFn fn = nullptr;
  {
    zc::ASLibLock lock;
    const OaClassObject* o = find(classId);
    if (!o) return 1;
    fn = o->builder;
  }
  if (fn) fn(sampleSet ? nullptr : classImage, instanceImage, sampleSet);
  return 0;
}

uint16_t oa_GetClassStructureSizes(uint16_t classId, uint16_t* classSize, uint16_t* instanceSize) {
  zc::ASLibLock lock;
  const OaClassObject* o = find(classId);
  if (!o) return 1;
  if (classSize) *classSize = o->classSize;
  if (instanceSize) *instanceSize = o->instanceSize;
  return 0;
}

void oa_ClearClassObjectRegistry() {
  zc::ASLibLock lock;
  g_registry = Registry{};
  ap_SetLoadHook(nullptr);
}

uint32_t oa_CallClassRegistration(uint16_t classId) {
  const zc::OacofRow* rows = zc::oacof_table();
  for (uint16_t i = 0; i < kOacofRows; ++i) {
    if (rows[i].classId != classId) continue;
    const uint32_t rc = rows[i].registration();
    if (rc != 0) LogTextNewLine(zc::format("Class Object Number %d Registration Failed!", classId).c_str());
    return rc;
  }
  LogTextNewLine(zc::format("Class Object Number %d not found in OACOF table!", classId).c_str());
  return 0xFFFFFFFF;
}

uint32_t oa_RegisterACObjectList() {
  check_ac_list();
  zc::register_identity(device_name().c_str());
  const uint16_t* list = configured_object_list();
  if (!list) return 0xFFFFFFFF;
  for (uint16_t i = 1; i <= list[0]; ++i) oa_CallClassRegistration(list[i]);
  return 0;
}

uint32_t oa_RegisterClassObject(uint16_t classId) {
  if (oa_isClassObjectRegistered(classId)) return classId;
  CommLogFileCriticalSection log_lock;
  zc::ASLibLock lock;
  LogTextNewLine("Registering Object in OA");
  check_ac_list();
  if (classId == 1) return zc::register_identity(device_name().c_str());
  const uint32_t rc = oa_CallClassRegistration(classId);
  if (rc == 0) oa_VerifyClassObjectTable(nullptr, classId);
  return rc;
}

uint16_t oa_GetExpectedStructureSizes(uint16_t classId, uint16_t* classSize, uint16_t* instanceSize) {
  uint16_t cs = 0, is = 0;
  for (const auto& e : kExpected) {
    if (e.classId != classId) continue;
    cs = e.classSize;
    is = e.instanceSize;
    if (classId == 0x8D && as_GetCIPClassRevision(0x8D, 1) >= 3) is = 354;
  }
  if (classSize) *classSize = cs;
  if (instanceSize) *instanceSize = is;
  return cs || is;
}

uint16_t oa_CompareClassTableSizes(uint16_t classId, uint16_t classSize, uint16_t instanceSize) {
  uint16_t mismatches = 0;
  uint32_t sizes[2] = {0, 0};
  const uint16_t templates[2] = {classSize, instanceSize};
  for (uint16_t t = 0; t < 2; ++t) {
    sizes[t] = oa_TableSize(classId, t);
    if (templates[t] < sizes[t]) {
      const char* name = as_LookupClassName(classId);
      const std::string cls = name ? std::string(name) : zc::format("Class(%d)", classId);
      const std::string what = zc::format("Error - %s %s:", cls.c_str(), t == 0 ? "Class" : "Instance");
      forced_line(zc::format("%-35s OA Structure Template %d - OALIB Table %u", what.c_str(), templates[t], sizes[t]));
      ++mismatches;
    }
  }
  if (sizes[0] == 0 && sizes[1] == 0) {
    forced_line(zc::format("CIP %03d Revision %d ADF Template is Missing. CA & IA TableSize is 0!", classId,
                           as_GetCIPClassRevision(classId, 1)));
  }
  return mismatches;
}

uint16_t oa_CheckExpectedStructureSizes(uint16_t classId, uint16_t* classSize, uint16_t* instanceSize) {
  uint16_t cs = 0, is = 0;
  oa_GetClassStructureSizes(classId, &cs, &is);
  if (classSize) *classSize = cs;
  if (instanceSize) *instanceSize = is;
  if (!cs && !is) return 0;
  uint16_t ecs = 0, eis = 0;
  oa_GetExpectedStructureSizes(classId, &ecs, &eis);
  if ((ecs && cs > ecs) || (eis && is > eis)) {
    if (oa_CompareClassTableSizes(classId, ecs, eis)) {
      forced_line(zc::format("        Test Driver is%sRevision Safe!",
                             as_isTestDriverRevisionSafe(classId) ? " " : " * NOT * "));
    }
  }
  if (cs >= 8192 || is >= 8192) as_DebugCheckpoint("oa_CheckExpectedStructureSizes");
  return 0;
}

uint16_t oa_VerifyClassObjectTable(OaCheckFn check, uint16_t classId) {
  if (!check) check = oa_CheckExpectedStructureSizes;
  const bool was_on = isTextLogging();
  if (was_on) as_DisableLogService();
  uint16_t cs = 0, is = 0, total = 0;
  check(classId, &cs, &is);
  if (cs || is) total = oa_CompareClassTableSizes(classId, cs, is);
  if (was_on) as_EnableLogService();
  return total;
}

uint16_t oa_VerifyClassObjectTables(OaCheckFn check) {
  if (ap_GetLoadHook()) {
    as_DebugCheckpoint("oa_VerifyClassObjectTables");
    ap_SetLoadHook(nullptr);
  }
  if (!check) check = oa_CheckExpectedStructureSizes;
  const bool was_on = isTextLogging();
  if (was_on) as_DisableLogService();
  uint32_t total = 0;
  auto one = [&](uint16_t classId) {
    uint16_t cs = 0, is = 0;
    check(classId, &cs, &is);
    if (cs || is) total += oa_CompareClassTableSizes(classId, cs, is);
  };
  if (const uint16_t* list = configured_object_list()) {
    for (uint16_t i = 0; i <= list[0]; ++i) one(i == 0 ? 1 : list[i]);
  } else {
    for (uint16_t c = 1; c <= kMaxClassNumber; ++c)
      if (as_isAcObjClass(c)) one(c);
  }
  if (was_on) as_EnableLogService();
  ap_SetLoadHook(hook);
  return static_cast<uint16_t>(total > 65535 ? 65535 : total);
}

uint16_t oa_IsAttributeString(uint16_t classId, uint16_t table, uint16_t attribute) {
  (void)table;
  if (attribute == 0) return 0;
  const uint16_t* list = nullptr;
  uint16_t bytes = 0;
  if (oa_CallStringAttributeFunction(classId, 0, nullptr, nullptr, nullptr, &list, &bytes) == 0 && list) {
    for (uint16_t i = 0; i < bytes / 2; ++i)
      if (list[i] == attribute) return 1;
  }
  uint16_t described = 0, count = 0;
  if (oa_CallDescriptionAttributeFunction(classId, nullptr, nullptr, nullptr, &described, &count) == 0 &&
      described == attribute) {
    return 1;
  }
  return 0;
}

uint16_t oa_SetExplicitRevisionList(const uint16_t* list) {
  if (!list) return 0;
  const uint16_t count = list[0];
  if (count >= kExplicitRevisionRows) return 65535;
  {
    zc::ASLibLock lock;
    g_explicit.set = true;
    g_explicit.count = count;
    g_explicit.objectList[0] = count;
    for (uint16_t i = 0; i < count; ++i) {
      g_explicit.classes[i] = list[1 + 2 * i];
      g_explicit.revisions[i] = list[2 + 2 * i];
      g_explicit.objectList[1 + i] = g_explicit.classes[i];
    }
  }
  uint16_t special[kSpecialClassRows];
  const uint16_t n = as_GetSpecialClassList(special);
  if (n == 0) return 0;
  if (n >= kExplicitRevisionRows) return 65535;
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t c = g_explicit.classes[i], r = g_explicit.revisions[i];
    if (c == 0 || c == 65535 || r == 0) continue;
    bool listed = false;
    for (uint16_t k = 0; k < n; ++k) listed |= special[k] == c;
    if (listed && as_GetSpecialClassRevision(c) != 0) as_SetClassRevision(c, r);
  }
  LogTextNewLine("");
  LogTextNewLine("Explicitly Loading Revision Table...");
  LogTextNewLine("");
  as_DisplaySpecialClassRevisionTable();
  return 0;
}

void oa_ClearExplicitRevisionList() {
  zc::ASLibLock lock;
  g_explicit = ExplicitList{};
}

const uint16_t* oa_GetACObjectList() { return kAcObjectList; }

void oa_GetDeviceEntry(const char* deviceName, uint16_t* productType, uint16_t* productCode, const char** productName,
                       uint16_t* identityStatus, uint32_t* serialNumber, const uint16_t** objectList) {
  const OaDeviceEntry* row = &kDevices[0];
  if (deviceName) {
    for (const auto& d : kDevices) {
      if (std::strcmp(d.deviceName, deviceName) == 0) {
        row = &d;
        break;
      }
    }
  }
  if (productType) *productType = row->productType;
  if (productCode) *productCode = row->productCode;
  if (productName) *productName = row->productName;
  if (identityStatus) *identityStatus = row->identityStatus;
  if (serialNumber) *serialNumber = row->serialNumber;
  if (objectList) {
    zc::ASLibLock lock;
    *objectList = g_explicit.set ? g_explicit.objectList : row->objectList ? row->objectList : kAcObjectList;
  }
}

void oa_DisplayDeviceTable() {
  CommLogFileCriticalSection log_lock;
  LogTextNewLine("");
  LogTextNewLine("                                                   Product       Registered");
  LogTextNewLine("Device Name             Product Name             Type    Code     Objects");
  for (const auto& d : kDevices) {
    const uint16_t* list = nullptr;
    oa_GetDeviceEntry(d.deviceName, nullptr, nullptr, nullptr, nullptr, nullptr, &list);
    LogTextNewLine(zc::format("%-15s %-32s 0x%04x  0x%04x     %d", d.deviceName, d.productName, d.productType,
                              d.productCode, list ? list[0] : 0)
                       .c_str());
  }
  LogTextNewLine("");
}

uint16_t oa_Init(const char* logName) {
  const bool first = g_starts == 0;
  bool opened = false, changed_service = false;
  uint16_t prev_tre = 0;
  LogServiceCallback prev_cb = nullptr;
  const bool mirror_on = isWindowLogging();
  if (first && !isFileLogging()) {
    as_GetLogService(&prev_tre, &prev_cb);
    if (!prev_cb) {
      as_SetDefaultLogService(1);
      if (!mirror_on) as_CloseLogWindow();
      changed_service = true;
    }
    const std::string name = logName ? std::string(logName) + "OA" : "OaDiagnostics";
    opened = as_OpenLogFile(name.c_str()) == 0;
  }
  const uint16_t status = as_Init();
  if (first && status == 0) {
    oa_RegisterACObjectList();
    oa_VerifyClassObjectTables(nullptr);
  }
  if (opened) {
    if (as_GetLogFileSize() <= as_GetLogFileHeaderSize()) {
      const std::string path = zc::log_file_path();
      as_CloseLogFile();
      char dir[kCLADirSize] = "";
      as_GetLogFileDir(dir);
      if (!as_IsNoLogFile(dir) && !path.empty()) as_RemoveFile(path.c_str(), nullptr, nullptr);
    } else {
      as_DisplayCLAParams(nullptr);
    }
  }
  if (opened || changed_service) {
    as_ResetLogging();
    if (prev_cb) as_SetLogService(prev_tre, prev_cb);
    if (!mirror_on) as_CloseLogWindow();
  }
  // A failed first start is not counted: the next start tries again.
  if (status == 0 || !first) ++g_starts;
  return status;
}

uint16_t oa_Exit(const char* logName) {
  if (g_starts == 0) return 0;
  if (--g_starts == 0) {
    oa_ClearClassObjectRegistry();
    zc::reset_identity();
  }
  return as_Exit(logName);
}

uint16_t oa_GetStartCount() { return g_starts; }

}  // extern "C"

namespace zc {
const OaDeviceEntry* device_table(uint16_t* count) {
  if (count) *count = sizeof kDevices / sizeof kDevices[0];
  return kDevices;
}
}  // namespace zc
