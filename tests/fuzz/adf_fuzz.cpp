// Attribute definition files: a class revision's file (and, after a zero
// byte, the class-only file of number 1 that it may name) loaded in two
// passes into one block, then every attribute's size, members and flags
// read back and the block freed.
//
// Promises: a load either registers one block that the allocator counted or
// leaves nothing behind; every query answers from inside the block; freeing
// the registered blocks returns the allocator to where it was.
//
// Seeds: the files the library ships (bin/comm), copied into an empty seed
// folder before the first input.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/classrev.h"
#include "comm/messages/adf.h"
#include "comm/messages/attrtable.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kClass = 900;
const std::u16string kFile = u"C:\\ZqAdf\\CIP900r01v01.ADF";
const std::u16string kClassOnlyFile = u"C:\\ZqAdf\\CIPCL1r01v01.ADF";

void quiet(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // An empty seed folder gets the shipped files.
  zqfuzz::seed_empty_folder(argc, argv, [](const fs::path& folder) {
    std::error_code ec;
    const fs::path shipped = fs::read_symlink("/proc/self/exe", ec).parent_path() / "comm";
    for (const auto& e : fs::directory_iterator(shipped, ec)) {
      if (e.path().extension() == ".ADF") fs::copy_file(e.path(), folder / e.path().filename(), ec);
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const auto main_file = in.until(0);
  const auto class_only = in.rest();
  zqfuzz::write_file(kFile, main_file);
  if (class_only.empty()) {
    zqfuzz::remove_file(kClassOnlyFile);
  } else {
    zqfuzz::write_file(kClassOnlyFile, class_only);
  }
  SetLogService(0, quiet);
  as_SetADFTemplatePath(nullptr, "C:\\ZqAdf");
  const zc::AllocCounters before = zc::alloc_counters();
  const uint16_t rc = ap_LoadClassRevision(kClass, 0);
  ZQFUZZ_CHECK(rc == 0 || rc == 65535);
  const ap_RegistryEntry* e = as_GetRegisteredClassRow(kClass, 1);
  if (rc != 0) {
    ZQFUZZ_CHECK(e == nullptr);
    ZQFUZZ_CHECK(zc::alloc_counters().amount == before.amount);
  } else {
    ZQFUZZ_CHECK(e != nullptr && e->block != nullptr);
    for (uint16_t table = 0; table < 2; ++table) {
      const uint16_t n = oa_NumberofAttributes(kClass, table);
      for (uint16_t i = 0; i < n && i < 64; ++i) {
        const uint16_t a = oa_GetAttributeID(kClass, table, i);
        oa_GetAttributeSize(kClass, table, a);
        uint16_t members = 0;
        oa_GetAttributeMemberName(kClass, table, a, 0, &members);
        for (uint16_t m = 1; m <= members; ++m) {
          oa_GetAttributeMemberName(kClass, table, a, m, &members);
          oa_GetAttributeMemberSize(kClass, table, a, m, &members);
        }
        const char* name = nullptr;
        uint32_t bytes = 0;
        uint16_t format = 0;
        oa_IsAttributeSizedArray(kClass, table, a, &name, &bytes, &format);
        oa_CheckOperationsTable(kOpsGA, kClass, table, a);
      }
      std::vector<uint16_t> list(kMaxListedAttributes + 1);
      oa_GetAllListSkipUnused(kClass, table, list.data());
      oa_GetAttributeList(kClass, table, list.data());
      oa_TableSize(kClass, table);
    }
    ap_DisplayClassRevision(0);
  }
  as_ResetRegisteredClasses();
  ZQFUZZ_CHECK(zc::alloc_counters().amount == before.amount);
  as_ClearLogService();
  return 0;
}
