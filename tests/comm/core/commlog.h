// A fixture that collects what the library writes through its log service
// and counts the checkpoints a test causes.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "comm/core/aslog.h"

namespace commlog {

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
