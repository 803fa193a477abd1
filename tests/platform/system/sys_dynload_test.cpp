#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/system/dynload.h"
#include "platform/system/lasterror.h"
#include "tests/testlib/zqtest.h"

namespace {

using AnswerFn = int (*)();

TEST(DynLoad, LoadsByShortNameCallsAndFrees) {
  for (const char* name : {"zqp_sys_module_plugin", "ZQP_SYS_MODULE_PLUGIN.DLL", "libzqp_sys_module_plugin.so"}) {
    SCOPED_TRACE(name);
    HMODULE m = LoadLibraryExA(name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(m, nullptr) << zq::last_load_error();
    EXPECT_EQ(GetModuleHandleA(name), m);
    auto fn = reinterpret_cast<AnswerFn>(GetProcAddress(m, "zq_sys_answer"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(GetProcAddress(m, "no_such_symbol"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_NE(zq::last_load_error().find("no_such_symbol"), std::string::npos);
    EXPECT_EQ(GetProcAddress(m, reinterpret_cast<LPCSTR>(uintptr_t{1})), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(m));
  }
  // A path in the system's form: Z:\ is the Linux root.
  std::string path = zqtest::bin_dir() + "/libzqp_sys_module_plugin.so";
  std::string sys = "Z:" + path;
  for (char& c : sys)
    if (c == '/') c = '\\';
  HMODULE m = LoadLibraryW(std::u16string(sys.begin(), sys.end()).c_str());
  ASSERT_NE(m, nullptr) << zq::last_load_error();
  FreeLibrary(m);
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
}

// A module that exports zq_module_hides_export decides which of its exports
// GetProcAddress shows: a hidden one answers as missing although the symbol
// is there, the others (and the hook itself) stay visible.
TEST(DynLoad, ModuleHidesChosenExports) {
  HMODULE m = LoadLibraryA("zqp_sys_module_plugin");
  ASSERT_NE(m, nullptr) << zq::last_load_error();
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(m, "zq_sys_hidden"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_NE(::dlsym(m, "zq_sys_hidden"), nullptr);
  auto fn = reinterpret_cast<AnswerFn>(GetProcAddress(m, "zq_sys_answer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_NE(GetProcAddress(m, "zq_module_hides_export"), nullptr);
  EXPECT_TRUE(FreeLibrary(m));
}

TEST(DynLoad, MissingModuleGives126WithTheReason) {
  for (const char* name : {"zq_no_such_module", "/nowhere/libx.so", "C:\\nowhere\\x.dll"}) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << name;
    EXPECT_FALSE(zq::last_load_error().empty());
  }
  EXPECT_EQ(GetModuleHandleA("zq_no_such_module"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(DynLoad, Kbl32ComesFromTheEnvironment) {
  std::string path = zqtest::bin_dir() + "/libzqp_sys_module_plugin.so";
  setenv("ZQ_KBL32", path.c_str(), 1);
  EXPECT_EQ(zq::module_file_for("KBL32.DLL"), path);
  EXPECT_EQ(zq::module_file_for("kbl32"), path);
  for (const char16_t* name : {u"kbl32", u"Kbl32.dll"}) {
    HMODULE m = LoadLibraryW(name);
    ASSERT_NE(m, nullptr) << zq::last_load_error();
    auto fn = reinterpret_cast<AnswerFn>(GetProcAddress(m, "zq_sys_answer"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
    FreeLibrary(m);
  }
  setenv("ZQ_KBL32", (zqtest::temp_dir() + "/missing.so").c_str(), 1);
  EXPECT_EQ(LoadLibraryA("kbl32"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  unsetenv("ZQ_KBL32");
}

}  // namespace
