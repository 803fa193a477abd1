// Captures what the value conversion writes to the log: the test program's
// own definitions of the log-service entry points take the place of the
// library's (ordinary symbol interposition), so each test sees the lines and
// checkpoint calls made while it runs. Include in exactly one source per test
// program.
#pragma once
#include <string>
#include <vector>

#include "comm/core/aslog.h"

namespace convlog {
inline std::vector<std::string>& lines() {
  static std::vector<std::string> v;
  return v;
}
inline int& checkpoints() {
  static int n = 0;
  return n;
}
inline void reset() {
  lines().clear();
  checkpoints() = 0;
}
inline std::string all() {
  std::string s;
  for (const auto& l : lines()) s += l;
  return s;
}
}  // namespace convlog

extern "C" {
void LogText(const char* text) { convlog::lines().push_back(text ? text : ""); }
void LogTextNewLine(const char* text) { convlog::lines().push_back(std::string("\r\n") + (text ? text : "")); }
void as_DebugCheckpoint(const char*) { ++convlog::checkpoints(); }
}
