// The text a tool prints for a failed call: "error 0x80040154: Class not
// registered" (the server's error text when it gave one).
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/com/com.h"
#include "platform/com/oleauto.h"
#include "platform/text/utf.h"

namespace zq::tools {

inline std::string error_text(HRESULT hr) {
  char code[40];
  std::snprintf(code, sizeof code, "error 0x%08X", static_cast<unsigned>(hr));
  std::string text = code;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    BSTR d = nullptr;
    if (info->GetDescription(&d) == S_OK && d && SysStringLen(d) > 0)
      text += ": " + zq::utf16_to_utf8(std::u16string_view(d, SysStringLen(d)));
    SysFreeString(d);
    info->Release();
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace zq::tools
