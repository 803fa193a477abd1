// Test support of the messaging layer: the stand-in communication server as
// the test sees it (the module the library loads, kept loaded by the test's
// own reference, with its controls), its driver configuration, a log capture
// and a started library.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "comm/core/aslog.h"
#include "comm/include/zoltracomm.h"
#include "interfaces/outside/kbl32.h"
#include "platform/files/paths.h"
#include "platform/system/dynload.h"
#include "platform/system/registry.h"
#include "standins/kbl32/kbl32_control.h"
#include "tests/comm/core/commlog.h"
#include "tests/standins/kbl32/standin.h"
#include "tests/testlib/zqtest.h"

namespace msgtest {

using StandIn = kbltest::StandIn;

// A driver of the stand-in's configuration (read at its first init).
inline void put_driver(const std::string& name, uint32_t network_type, uint32_t driver_id) {
  HKEY k = nullptr;
  const std::string key = std::string(zq::kbl::kConfigKey) + "\\Drivers\\" + name;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  RegSetValueExA(k, "NetworkType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&network_type), 4);
  RegSetValueExA(k, "DriverId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&driver_id), 4);
  RegCloseKey(k);
}

// Every log line of the library while it lives.
class LogCapture {
 public:
  LogCapture() {
    text().clear();
    SetLogService(0, [](const char* t) { text() += t; });
  }
  ~LogCapture() { SetLogService(0, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  static std::string& text() {
    static std::string log;
    return log;
  }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
  size_t count(const std::string& s) const {
    size_t n = 0;
    for (size_t at = text().find(s); at != std::string::npos; at = text().find(s, at + 1)) ++n;
    return n;
  }
};

// The library's log folder as the registry gives it to the next start (the
// start reads its parameters from the registry over what was set before);
// the registry item is removed again at the end.
class LogFolder {
 public:
  LogFolder() : dir_(zqtest::temp_dir() + "/logs") {
    std::filesystem::create_directories(dir_);
    commlog::put_item(kItem, dir_);
  }
  ~LogFolder() { RegDeleteKeyA(HKEY_LOCAL_MACHINE, (std::string(commlog::kBase) + kItem).c_str()); }
  LogFolder(const LogFolder&) = delete;
  LogFolder& operator=(const LogFolder&) = delete;

  const std::string& dir() const { return dir_; }
  // The text of a file the library wrote (a path in the library's form).
  static std::string text_of(const std::string& path) {
    std::ifstream f(zq::resolve_path(path));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  static constexpr const char* kItem = "LogFilePath 2.0";
  std::string dir_;
};

// The library started with a record of the given test mode and a packet log
// (displays write only where there is one); a log capture installed before
// the start keeps receiving the lines.
class Started {
 public:
  explicit Started(uint32_t test_mode = 0) {
    uint16_t tre = 0;
    LogServiceCallback before = nullptr;
    as_GetLogService(&tre, &before);
    ZoltraCommInitInfoStruct(&info_, sizeof info_);
    info_.testMode = test_mode;
    ZoltraCommInit("MessagingTest", &info_);
    if (before) SetLogService(tre, before);
  }
  ~Started() {
    while (ZoltraCommStartCount() > 0) ZoltraCommExit();
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

 private:
  LogFolder folder_;
  ZoltraCommInitInfo info_;
};

}  // namespace msgtest
