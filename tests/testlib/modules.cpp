/*
 * Loads the plug-in module lib<name>.so from the build folder and runs its DllRegisterServer,
 * returning the module, or null with the reason in error when given.
 */
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace zqtest {

HMODULE load_and_register(const std::string& name, std::string* error) {
  std::string ignored;
  // A null error still lets each failure path assign its reason, into a local that is dropped.
  std::string& why = error ? *error : ignored;
  HMODULE module = LoadLibraryA((bin_dir() + "/lib" + name + ".so").c_str());
  if (!module) {
    why = name + ": " + zq::last_load_error();
    return nullptr;
  }
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
  if (!reg) {
    why = name + ": no DllRegisterServer";
    return nullptr;
  }
  // Only S_OK counts as success; any other result, success codes included, fails.
  if (HRESULT hr = reg(); hr != S_OK) {
    why = name + ": DllRegisterServer failed with " + std::to_string(hr);
    return nullptr;
  }
  return module;
}

}  // namespace zqtest
