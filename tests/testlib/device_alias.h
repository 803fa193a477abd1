#pragma once
// The communication server stand-in's alias of a simulated device on
// loopback: NAME stands for "127.0.0.1:PORT" in the routes of the tests.

#include <cstdint>
#include <string>

#include "interfaces/outside/kbl32.h"
#include "platform/system/registry.h"

namespace zqtest {

inline bool set_device_alias(const char* name, uint16_t port) {
  HKEY k = nullptr;
  const std::string key = std::string(zq::kbl::kConfigKey) + "\\Aliases";
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != 0) {
    return false;
  }
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  const LONG set =
      RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(endpoint.c_str()), DWORD(endpoint.size() + 1));
  RegCloseKey(k);
  return set == 0;
}

}  // namespace zqtest
