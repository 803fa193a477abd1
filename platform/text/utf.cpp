// UTF-8 <-> UTF-16 conversion and the one UTF-8 decoder of the platform.
#include "platform/text/utf.h"

namespace zq {

namespace {
// U+FFFD, used for every invalid input in both directions.
constexpr char32_t kReplacement = 0xFFFD;

// Emits 1 to 4 bytes by range. For example U+00E9 gives 0xC0|3 = 0xC3 followed by 0x80|0x29 =
// 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The one UTF-8 decoder (see next_code_point); text is not empty.
Utf8Char decode(std::string_view in) {
  // The lead byte sets the count of continuation bytes, the payload bits and the smallest code
  // point that count may encode.
  const unsigned char c = static_cast<unsigned char>(in[0]);
  if (c < 0x80) return {c, 1, true};
  size_t extra;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return {kReplacement, 1, false};  // a stray continuation byte, or 0xF8-0xFF
  }
  // extra < in.size() requires every continuation byte to be present; a character cut short fails
  // here.
  bool ok = extra < in.size();
  if (ok) {
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(in[k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
  }
  // Rejects a character that is cut short, a bad continuation byte, an overlong form (C0 80
  // decodes to 0, which is below 0x80), a value above U+10FFFF and any surrogate.
  if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    size_t len = 1;  // resynchronise after the continuation bytes that follow
    while (len < in.size() && (static_cast<unsigned char>(in[len]) & 0xC0) == 0x80) ++len;
    return {kReplacement, len, false};
  }
  return {cp, extra + 1, true};
}

// Above U+FFFF the value is split into a surrogate pair. For U+1F600: 0xF600 >> 10 = 0x3D gives
// D83D, and 0xF600 & 0x3FF = 0x200 gives DE00.
void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}
}  // namespace

std::u16string utf8_to_utf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    // decode always reports a length of at least 1, so the loop always advances.
    Utf8Char ch = decode(in.substr(i));
    append_utf16(out, ch.cp);
    i += ch.len;
  }
  return out;
}

Utf8Char next_code_point(std::string_view text) { return decode(text); }

std::string utf16_to_utf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    // A high surrogate followed by a low one combines into one code point. An unpaired high or low
    // surrogate becomes U+FFFD and takes one unit.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
        ++i;
      } else {
        c = kReplacement;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = kReplacement;
    }
    append_utf8(out, c);
  }
  return out;
}

size_t u16len(const char16_t* text) {
  // A null pointer counts as an empty text.
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace zq
