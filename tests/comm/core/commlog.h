// A fixture that collects what the library writes through its log service
// and counts the checkpoints a test causes.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "comm/core/aslog.h"
#include "platform/system/registry.h"

namespace commlog {

// The library's registry key of parameters, and an item written under it.
inline const char* const kBase = "SOFTWARE\\Kemberlin Software\\Quorvane.1\\Communications\\";
inline void put_item(const std::string& name, const std::string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, (kBase + name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
      0);
  ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            0);
  RegCloseKey(k);
}

inline std::string& text() {
  static std::string s;
  return s;
}
inline void capture(const char* t) { text() += t; }

// Occurrences of needle in the collected text.
inline int count(const std::string& needle) {
  int n = 0;
  for (size_t at = text().find(needle); at != std::string::npos; at = text().find(needle, at + 1)) ++n;
  return n;
}

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    text().clear();
    SetLogService(0, capture);
    checkpoints_ = as_GetDebugCheckpointCount();
  }
  void TearDown() override { as_ClearLogService(); }
  // Checkpoints since the test began (or since the last call).
  int checkpoints() {
    uint16_t now = as_GetDebugCheckpointCount();
    int n = static_cast<uint16_t>(now - checkpoints_);
    checkpoints_ = now;
    return n;
  }
  static const std::string& log() { return text(); }
  static void clear_log() { text().clear(); }

 private:
  uint16_t checkpoints_ = 0;
};

}  // namespace commlog
