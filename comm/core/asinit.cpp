#include "comm/core/asinit.h"

#include <string>

#include "comm/core/asalloc.h"
#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/asregistry.h"
#include "comm/core/classrev.h"
#include "comm/core/packetlog.h"
#include "comm/core/paramload.h"
#include "comm/core/servicetable.h"

namespace {

uint16_t g_count = 0;

struct TypeSize {
  const char* name;
  uint16_t size;
  uint16_t required;
};
constexpr uint16_t kTypeCount = 21;
TypeSize g_types[kTypeCount] = {
    {"QxUINT8", sizeof(QxUINT8), 1},   {"QxINT8", sizeof(QxINT8), 1},       {"QxUSINT", sizeof(QxUSINT), 1},
    {"QxSINT", sizeof(QxSINT), 1},     {"QxUINT16", sizeof(QxUINT16), 2},   {"QxINT16", sizeof(QxINT16), 2},
    {"QxUINT", sizeof(QxUINT), 2},     {"QxINT", sizeof(QxINT), 2},         {"QxUINT32", sizeof(QxUINT32), 4},
    {"QxINT32", sizeof(QxINT32), 4},   {"QxUDINT", sizeof(QxUDINT), 4},     {"QxDINT", sizeof(QxDINT), 4},
    {"QxUINT64", sizeof(QxUINT64), 8}, {"QxINT64", sizeof(QxINT64), 8},     {"QxULINT", sizeof(QxULINT), 8},
    {"QxLINT", sizeof(QxLINT), 8},     {"QxUINTI64", sizeof(QxUINTI64), 8}, {"QxINTI64", sizeof(QxINTI64), 8},
    {"QxULINTI", sizeof(QxULINTI), 8}, {"QxLINTI", sizeof(QxLINTI), 8},     {"QxACADDR", sizeof(QxACADDR), 4},
};
const uint16_t kRealSizes[kTypeCount] = {1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8, 4};

}  // namespace

extern "C" {

uint16_t as_CheckTypedefSizes() {
  uint16_t differ = 0;
  for (const TypeSize& t : g_types) {
    if (t.size == t.required) continue;
    LogText(zc::format("Error at %s - ASLIB Typedef Size is %d but MUST be %d", t.name, t.size, t.required).c_str());
    ++differ;
  }
  return differ;
}

uint16_t as_Init() {
  if (g_count == 0) {
    uint16_t rc = as_CreateASLibCS();
    if (rc == 0) {
      rc = as_CreateLogFileCS();
      if (rc != 0) as_CloseASLibCS();
    }
    if (rc == 0) {
      rc = as_CheckTypedefSizes();
      if (rc == 0) {
        as_BuildServiceTable();
      } else {
        as_CloseASLibCS();
        as_CloseLogFileCS();
      }
    }
    // A failed first start leaves nothing behind and is not counted, so
    // that the next start tries again and no stop runs for it.
    if (rc != 0) return rc;
  }
  ++g_count;
  return 0;
}

uint16_t as_Exit(const char* name) {
  if (g_count == 0) return 0;
  if (g_count > 1) {
    --g_count;
    return 0;
  }
  uint16_t result = 0;
  bool opened = false;
  if (!isFileLogging()) {
    uint16_t tre = 0;
    LogServiceCallback callback = nullptr;
    as_GetLogService(&tre, &callback);
    const bool mirror_on = isWindowLogging();
    if (isLoggingInitialized()) as_ResetLogging();
    as_SetDefaultLogService(1);
    if (!callback || !mirror_on) as_CloseLogWindow();
    const std::string file = name ? std::string(name) + "AS" : "AsDiagnostics";
    opened = as_OpenLogFile(file.c_str()) == 0;
  }
  as_ResetRegisteredClasses();
  as_FreeServiceTable();
  const zc::AllocCounters c = zc::alloc_counters();
  if (c.amount != 0) {
    LogTextNewLine("");
    LogTextNewLine(zc::format("Memory Allocation Count   (as_aloc_cnt) = %u", c.allocations).c_str());
    LogTextNewLine(zc::format("Memory Deallocation Count (as_free_cnt) = %u", c.releases).c_str());
    LogTextNewLine(
        zc::format("Amount not Deallocated    (asamount)    = %08x  (%u bytes)", c.amount, c.amount).c_str());
    LogTextNewLine(
        zc::format("Maximum Amount Allocated  (asmaximum)   = %08x  (%u bytes)", c.maximum, c.maximum).c_str());
    LogTextNewLine("");
    as_DebugCheckpoint("as_Exit");
    result = 1;
  }
  if (const uint32_t errors = as_GetRegCloseKeyErrors()) {
    LogTextNewLine("");
    LogTextNewLine(zc::format("Error Count from RegCloseKey()  (as_RegCloseKeyErrors) = %u", errors).c_str());
    LogTextNewLine("");
    as_DebugCheckpoint("as_Exit");
  }
  if (opened && as_GetLogFileSize() == as_GetLogFileHeaderSize()) {
    char dir[1024 + 64] = "";
    as_GetLogFileDir(dir);
    if (!as_IsNoLogFile(dir)) {
      const std::string path = zc::log_file_path();
      as_CloseLogFile();
      if (!path.empty()) as_RemoveFile(path.c_str(), nullptr, nullptr);
    }
  }
  as_ResetLogging();
  as_CloseASLibCS();
  as_CloseLogFileCS();
  --g_count;
  return result;
}

uint16_t as_GetInitCount() { return g_count; }

uint16_t as_InitTestProgram(int argc, const char* const* argv, const char* logName, uint32_t flags) {
  as_SetDefaultLogService(1);
  as_InitCLAParams(nullptr, argc, argv);
  if (logName) as_OpenLogFile(logName);
  if (flags & kTestProgramShowParams) as_DisplayCLAParams(nullptr);
  uint16_t rc = 0;
  if (flags & kTestProgramInit) rc = as_Init();
  if (flags & kTestProgramInquire) as_InitInquire();
  return rc;
}

}  // extern "C"

namespace zc {
void set_type_size_for_test(uint16_t index, uint16_t size) {
  if (index < kTypeCount) g_types[index].size = size ? size : kRealSizes[index];
}
}  // namespace zc
