// The message text the error-log tests give the record with a given code: a
// whole record can be told from a torn one by comparing the two.
#pragma once

#include <cstdint>
#include <string>

inline std::u16string elg_test_text(int32_t code) {
  std::u16string t;
  const char16_t c = char16_t(u'A' + (uint32_t(code) % 26));
  for (int i = 0; i < 200; ++i) t.push_back(char16_t(c + (i % 2)));
  t += u" #" + std::u16string(1, char16_t(u'0' + uint32_t(code) % 10));
  return t;
}
