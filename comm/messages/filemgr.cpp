// File manager service codecs and displays (see filemgr.h).
#include "comm/messages/filemgr.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "comm/core/aslock.h"
#include "comm/messages/ctime.h"
#include "comm/messages/logline.h"

namespace d = zc::disp;
namespace zb = zq::bytes;

namespace {

constexpr uint16_t kDateStyle = 3;  // "Tue Mar 01 14:16:19.000 2005"
constexpr uint16_t kLtimeFirstYear = 1970;

// A running writer that fails at the first field that would pass the size.
struct Packer {
  std::span<uint8_t> out;
  size_t at = 0;
  template <class T>
  bool put(T v) {
    if (!zb::store(out, at, v)) return false;
    at += sizeof(T);
    return true;
  }
};

std::u16string wide_of(const char* text) {
  std::u16string w;
  for (const char* p = text; p && *p; ++p) w += static_cast<char16_t>(static_cast<uint8_t>(*p));
  return w;
}

// Packs a wide name; false when not even the count fits. Cuts the name.
bool pack_wide(Packer& p, const char* text) {
  const uint16_t n = oa_PackWideName(text ? text : "", p.out.data() + std::min(p.at, p.out.size()),
                                     static_cast<uint32_t>(p.out.size() - std::min(p.at, p.out.size())));
  if (n == 0) return false;
  p.at += n;
  return true;
}

// A wide name at the start of s: (count, bytes it takes, present wholly).
struct WideName {
  uint16_t count = 0;
  size_t bytes = 0;
  bool whole = false;
};
WideName wide_at(std::span<const uint8_t> s, size_t at) {
  WideName w;
  if (!d::has(s, at, 2)) return w;
  w.count = d::u16(s, at);
  w.bytes = 2u + 2u * (w.count & 0x7FFF);
  w.whole = d::has(s, at, w.bytes);
  return w;
}

// The label line, then the name (as much of it as the data holds).
void show_wide(const std::string& label, std::span<const uint8_t> s, size_t at) {
  LogTextNewLine(label.c_str());
  const WideName w = wide_at(s, at);
  if ((w.count & 0x7FFF) == 0) {
    LogText("<null>");
    return;
  }
  std::string t;
  const bool twoBytes = d::u8(s, at + 3) != 0;
  for (size_t i = 0; i < (w.count & 0x7FFFu) && d::has(s, at + 2 + 2 * i, 2); ++i) {
    const uint16_t u = d::u16(s, at + 2 + 2 * i);
    if (twoBytes)
      t += static_cast<char>(u & 0xFF), t += static_cast<char>(u >> 8);
    else
      t += static_cast<char>(u & 0xFF);
  }
  // Zero bytes would end the text early: shown as blanks.
  std::replace(t.begin(), t.end(), '\0', ' ');
  LogText(t.c_str());
}

std::string columns(int label, int value, const std::string& a, const std::string& b, const std::string& c) {
  return d::fmt(d::fmt("%%-%ds%%-%ds%%s", label, value).c_str(), a.c_str(), b.c_str(), c.c_str());
}

std::string u64_text(uint64_t v) {
  char t[kUInt64TextCapacity];
  uint32_t cap = sizeof t;
  return oa_FormatUInt64(v, t, &cap, 1) == 0 ? std::string(t) : std::string();
}
std::string hex64(uint64_t v) {
  return d::fmt("0x%08x%08x", static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v & 0xFFFFFFFFu));
}
std::string filetime_text(uint64_t v) {
  FILETIME ft{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
  char t[64] = {};
  oa_GetASCIIFromFILETIME(t, sizeof t, &ft, kDateStyle);
  return t;
}
std::string ltime_text(uint64_t v) {
  char t[64] = {};
  oa_GetASCIIFromLTIME(t, sizeof t, v, kDateStyle, kLtimeFirstYear);
  return t;
}

std::string attribute_names(uint32_t a) {
  static const std::pair<uint32_t, const char*> kBits[] = {{0x1, "Read Only"},  {0x2, "Hidden"},   {0x4, "System"},
                                                           {0x10, "Directory"}, {0x20, "Archive"}, {0x80, "Normal"}};
  std::string s;
  uint32_t known = 0;
  for (auto [bit, name] : kBits) {
    known |= bit;
    if (a & bit) s += (s.empty() ? "" : " | ") + std::string(name);
  }
  if ((a & ~known) || a == 0) s += (s.empty() ? "" : " | ") + std::string("<reserved>");
  return s;
}

const char* access_name(uint32_t v) {
  switch (v) {
    case 0: return "Query";
    case 0x80000000u: return "Read Only";
    case 0x40000000u: return "Write Only";
    case 0xC0000000u: return "Read / Write";
    default: return "<reserved>";
  }
}
const char* share_name(uint32_t v) {
  return v == 0 ? "None" : v == 1 ? "Read Only" : v == 2 ? "Write Only" : "<reserved>";
}
const char* create_open_name(uint32_t v) {
  static const char* const k[] = {"Create New", "Create Always", "Opening Existing", "Open Always",
                                  "Truncate Existing"};
  return v >= 1 && v <= 5 ? k[v - 1] : "<reserved>";
}
const char* method_name(uint32_t v) {
  static const char* const k[] = {"from beginning of file", "from current position", "from end of file"};
  return v < 3 ? k[v] : "<reserved>";
}
const char* restore_name(uint16_t v) {
  switch (v) {
    case 0xFFFE: return "on Power-Up Always";
    case 0xFFFC: return "on Bad RAM";
    case 0xFFF8: return "by Command Only";
    case 0xFFF6: return "on Power-Up Always, in Remote RUN";
    case 0xFFF4: return "on Bad RAM, in Remote RUN";
    case 0xFEFE: return "Always with Firmware Supervisor active";
    case 0xFEFC: return "on Bad RAM with Firmware Supervisor active";
    case 0xFEF8: return "by Command Only with Firmware Supervisor active";
    default: return "<unknown>";
  }
}
const char* controller_name(uint32_t v) {
  static const std::pair<uint32_t, const char*> k[] = {
      {3, "ZQ-1756 L1"},   {6, "ZQ-1756 L55"},  {10, "ZQ-1769 L32"}, {14, "ZQ-1756 L61"}, {15, "ZQ-1756 L62"},
      {16, "ZQ-1756 L63"}, {21, "ZQ-1769 L35"}, {28, "ZQ-1756 L64"}, {34, "ZQ-1768 L43"}, {35, "ZQ-1768 L45"},
      {48, "ZQ-1756 L65"}, {52, "ZQ-1756 L71"}, {68, "ZQ-1756 L73"}};
  for (auto [code, name] : k)
    if (code == v) return name;
  return "<unknown>";
}

// Find data display with its missing-field lines; bytes shown.
void find_data(std::span<const uint8_t> s, size_t at) {
  d::empty();
  static const char* const kMissing[] = {"No data for File Attributes!",  "No data for Creation Time!",
                                         "No data for Last Access Time!", "No data for Last Write Time!",
                                         "No data for File Size!",        "No data for File Version!",
                                         "No data for File CRC!"};
  auto missing = [&](int field) {
    if (d::has(s, at, kFindDataEnds[field])) return false;
    LogTextNewLine(kMissing[field]);
    return true;
  };
  if (missing(0)) return;
  const uint32_t attributes = d::u32(s, at);
  d::line("File Attributes       0x%08x            %s", attributes, attribute_names(attributes).c_str());
  static const char* const kTimes[] = {"Creation Time", "Last Access Time", "Last Write Time"};
  for (int i = 0; i < 3; ++i) {
    if (missing(1 + i)) return;
    const uint64_t v = d::u64(s, at + 4 + 8 * i);
    LogTextNewLine(columns(22, 22, kTimes[i], hex64(v), filetime_text(v)).c_str());
  }
  static const char* const kNumbers[] = {"File Size", "File Version"};
  for (int i = 0; i < 2; ++i) {
    if (missing(4 + i)) return;
    const uint64_t v = d::u64(s, at + 28 + 8 * i);
    LogTextNewLine(columns(22, 22, kNumbers[i], hex64(v), u64_text(v)).c_str());
  }
  if (missing(6)) return;
  const uint32_t crc = d::u32(s, at + 44);
  LogTextNewLine(columns(22, 22, "File CRC", d::fmt("0x%08x", crc), u64_text(crc)).c_str());
}

void handle_line(const char* format, std::span<const uint8_t> s, uint8_t status, const char* done) {
  if (!d::has(s, 0, 4)) return;
  std::string t = d::fmt(format, d::u32(s, 0));
  if (status == 0) t += done;
  LogTextNewLine(t.c_str());
}

}  // namespace

extern "C" {

uint16_t oa_PackWideName(const char* text, uint8_t* buffer, uint32_t size) {
  if (!text || !buffer || size < 2) return 0;
  const std::u16string w = wide_of(text);
  const size_t chars = std::min<size_t>({w.size(), (size - 2) / 2, 0x7FFF});
  std::span<uint8_t> out(buffer, size);
  zb::store<uint16_t>(out, 0, static_cast<uint16_t>(chars));
  for (size_t i = 0; i < chars; ++i) zb::store<uint16_t>(out, 2 + 2 * i, w[i]);
  return static_cast<uint16_t>(2 + 2 * chars);
}

uint16_t oa_ParseWideName(const uint8_t* data, uint32_t length, char16_t* name, uint32_t* capacity) {
  const auto s = d::span_of(data, length);
  const uint32_t room = capacity ? *capacity : 0;
  if (capacity) *capacity = 0;
  if (!d::has(s, 0, 2) || !name || room < 2) return 0;
  const uint16_t count = d::u16(s, 0);
  name[0] = 0;
  if (count == 0 || !d::has(s, 2, 2u * count)) {
    *capacity = 2;
    return 1;
  }
  const size_t keep = std::min<size_t>(count, (room - 2) / 2);
  for (size_t i = 0; i < keep; ++i) name[i] = static_cast<char16_t>(d::u16(s, 2 + 2 * i));
  name[keep] = 0;
  *capacity = 2u + 2u * count;
  return static_cast<uint16_t>(keep + 1);
}

uint16_t oa_PackFindData(uint8_t* buffer, uint32_t size, const OaFindData* in, uint32_t* written) {
  Packer p{buffer ? std::span<uint8_t>(buffer, size) : std::span<uint8_t>()};
  uint16_t result = 0;
  if (!in) return 1;
  const uint64_t wide[5] = {in->creationTime, in->lastAccessTime, in->lastWriteTime, in->fileSize, in->fileVersion};
  if (!p.put(in->attributes)) result = 1;
  for (int i = 0; !result && i < 5; ++i)
    if (!p.put(wide[i])) result = static_cast<uint16_t>(2 + i);
  if (!result && !p.put(in->crc)) result = 7;
  if (written) *written = static_cast<uint32_t>(p.at);
  return result;
}

uint16_t oa_ParseFindData(const uint8_t* data, uint32_t length, uint32_t* attributes, uint64_t* creation,
                          uint64_t* lastAccess, uint64_t* lastWrite, uint64_t* fileSize, uint64_t* fileVersion,
                          uint32_t* crc) {
  const auto s = d::span_of(data, length);
  uint64_t* wide[5] = {creation, lastAccess, lastWrite, fileSize, fileVersion};
  if (!d::has(s, 0, 4)) return 1;
  if (attributes) *attributes = d::u32(s, 0);
  for (int i = 0; i < 5; ++i) {
    if (!d::has(s, 4 + 8 * i, 8)) return static_cast<uint16_t>(2 + i);
    if (wide[i]) *wide[i] = d::u64(s, 4 + 8 * i);
  }
  if (!d::has(s, 44, 4)) return 7;
  if (crc) *crc = d::u32(s, 44);
  return 0;
}

uint16_t oa_PackCreateRequest(uint8_t* buffer, uint32_t size, const char* name, const OaCreateRequest* in,
                              uint32_t* written) {
  Packer p{buffer ? std::span<uint8_t>(buffer, size) : std::span<uint8_t>()};
  uint16_t result = 0;
  if (!in || !pack_wide(p, name)) result = 1;
  if (!result) {
    const uint32_t v[6] = {in->desiredAccess, in->shareMode,      in->securityAttributes,
                           in->createOpen,    in->fileAttributes, in->compression};
    for (int i = 0; i < 6 && !result; ++i)
      if (!p.put(v[i])) result = static_cast<uint16_t>(2 + i);
  }
  if (written) *written = static_cast<uint32_t>(p.at);
  return result;
}

uint16_t oa_ParseCreateRequest(const uint8_t* data, uint32_t length, char16_t* name, uint32_t nameBytes,
                               OaCreateRequest* out) {
  const auto s = d::span_of(data, length);
  const WideName w = wide_at(s, 0);
  if (!w.whole) return 1;
  if (name && nameBytes >= 2) {
    uint32_t cap = nameBytes;
    oa_ParseWideName(data, length, name, &cap);
  }
  uint32_t v[6] = {};
  for (int i = 0; i < 6; ++i) {
    if (!d::has(s, w.bytes + 4 * i, 4)) return static_cast<uint16_t>(2 + i);
    v[i] = d::u32(s, w.bytes + 4 * i);
  }
  if (out) *out = OaCreateRequest{v[0], v[1], v[2], v[3], v[4], v[5]};
  return 0;
}

uint16_t oa_PackSeekRequest(uint8_t* buffer, uint32_t size, uint32_t handle, uint64_t distance, uint32_t method,
                            uint32_t* written) {
  Packer p{buffer ? std::span<uint8_t>(buffer, size) : std::span<uint8_t>()};
  uint16_t result = !p.put(handle) ? 1 : !p.put(distance) ? 2 : !p.put(method) ? 3 : 0;
  if (written) *written = static_cast<uint32_t>(p.at);
  return result;
}

uint16_t oa_ParseSeekRequest(const uint8_t* data, uint32_t length, uint32_t* handle, uint64_t* distance,
                             uint32_t* method) {
  const auto s = d::span_of(data, length);
  if (!d::has(s, 0, 4)) return 1;
  if (handle) *handle = d::u32(s, 0);
  if (!d::has(s, 4, 8)) return 2;
  if (distance) *distance = d::u64(s, 4);
  if (!d::has(s, 12, 4)) return 3;
  if (method) *method = d::u32(s, 12);
  return 0;
}

uint16_t oa_PackHandle(uint8_t* buffer, uint32_t size, uint32_t handle) {
  return buffer && zb::store(std::span<uint8_t>(buffer, size), 0, handle) ? 0 : 1;
}
uint16_t oa_ParseHandle(const uint8_t* data, uint32_t length, uint32_t* handle) {
  if (handle) *handle = 0xFFFFFFFFu;
  const auto s = d::span_of(data, length);
  if (!d::has(s, 0, 4)) return 1;
  if (handle) *handle = d::u32(s, 0);
  return 0;
}
uint16_t oa_PackPointerOffset(uint8_t* buffer, uint32_t size, uint64_t offset) {
  return buffer && zb::store(std::span<uint8_t>(buffer, size), 0, offset) ? 0 : 1;
}
uint16_t oa_ParsePointerOffset(const uint8_t* data, uint32_t length, uint64_t* offset) {
  const auto s = d::span_of(data, length);
  if (!d::has(s, 0, 8)) return 1;
  if (offset) *offset = d::u64(s, 0);
  return 0;
}

uint16_t oa_PackSaveProgramRequest(uint8_t* buffer, uint32_t size, uint16_t restoreOption, const char* dateText,
                                   const char* name, uint32_t* written) {
  Packer p{buffer ? std::span<uint8_t>(buffer, size) : std::span<uint8_t>()};
  uint64_t stamp = 0;
  if (dateText) oa_GetLTIMEFromASCII(&stamp, dateText, kDateStyle, kLtimeFirstYear);
  uint16_t result = 0;
  if (!p.put(restoreOption)) {
    result = 1;
  } else if (!p.put(stamp)) {
    result = 2;
  } else {
    const std::u16string w = wide_of(name);
    if (!p.put(static_cast<uint16_t>(w.size()))) {
      result = 3;
    } else {
      for (char16_t c : w)
        if (!p.put(static_cast<uint16_t>(c))) {
          result = 4;
          break;
        }
    }
  }
  if (written) *written = static_cast<uint32_t>(p.at);
  return result;
}

uint16_t oa_ParseSaveProgramRequest(const uint8_t* data, uint32_t length, uint16_t* restoreOption, uint64_t* stamp,
                                    char16_t* name, uint32_t nameBytes) {
  const auto s = d::span_of(data, length);
  if (!d::has(s, 0, 2)) return 1;
  if (restoreOption) *restoreOption = d::u16(s, 0);
  if (!d::has(s, 2, 8)) return 2;
  if (stamp) *stamp = d::u64(s, 2);
  if (!d::has(s, 10, 2)) return 3;
  if (!wide_at(s, 10).whole) return 4;
  if (name && nameBytes >= 2) {
    uint32_t cap = nameBytes;
    oa_ParseWideName(data + 10, length - 10, name, &cap);
  }
  return 0;
}

uint16_t oa_FormatUInt64(uint64_t value, char* text, uint32_t* capacity, uint16_t separators) {
  if (!text || !capacity) return 65535;
  std::string digits = std::to_string(value);
  if (separators || digits.size() >= 4) {
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
  }
  if (digits.size() + 1 > *capacity) {
    if (*capacity) text[0] = 0;
    return 65535;
  }
  std::memcpy(text, digits.c_str(), digits.size() + 1);
  *capacity = static_cast<uint32_t>(digits.size() + 1);
  return 0;
}

void oa_DisplayFindData(const uint8_t* data, uint32_t length) {
  CommLogFileCriticalSection lock;
  find_data(d::span_of(data, length), 0);
}

void oa_DisplayFileCreate(const uint8_t* reply, uint32_t replyLength, const uint8_t* request, uint32_t requestLength) {
  CommLogFileCriticalSection lock;
  const auto q = d::span_of(request, requestLength);
  const auto r = d::span_of(reply, replyLength);
  if (!q.empty()) {
    d::empty();
    const WideName w = wide_at(q, 0);
    if (!w.whole) {
      LogTextNewLine("No data for File Name!");
    } else {
      show_wide(d::fmt("File Name [%d] - ", w.count), q, 0);
      static const char* const kLabels[] = {"Desired Access",        "Share Mode",      "Security Attributes",
                                            "Create Open Parameter", "File Attributes", "Compression"};
      static const char* const kMissing[] = {"No data for File Access!",         "No data for Share Mode!",
                                             "No data for Security Attributes!", "No data for Create/Open Parameter!",
                                             "No data for File Attributes!",     "No data for Compression!"};
      for (int i = 0; i < 6; ++i) {
        const size_t at = w.bytes + 4 * i;
        if (!d::has(q, at, 4)) {
          LogTextNewLine(kMissing[i]);
          break;
        }
        const uint32_t v = d::u32(q, at);
        const std::string meaning = i == 0   ? access_name(v)
                                    : i == 1 ? share_name(v)
                                    : i == 2 ? (v == 0 ? "None" : "<reserved>")
                                    : i == 3 ? create_open_name(v)
                                    : i == 4 ? attribute_names(v)
                                             : (v == 0 ? "None" : "compress");
        LogTextNewLine(columns(28, 22, kLabels[i], d::fmt("0x%08x", v), meaning).c_str());
      }
    }
  }
  if (!r.empty()) {
    d::empty();
    if (d::has(r, 0, 4))
      d::line("%-21s 0x%08x", "File Handle", d::u32(r, 0));
    else
      LogTextNewLine("No data for File Handle!");
  }
}

void oa_DisplayFileSeek(const uint8_t* reply, uint32_t replyLength, const uint8_t* request, uint32_t requestLength) {
  CommLogFileCriticalSection lock;
  const auto q = d::span_of(request, requestLength);
  const auto r = d::span_of(reply, replyLength);
  if (!q.empty()) {
    d::empty();
    if (!d::has(q, 0, 4)) {
      LogTextNewLine("No data for File Handle!");
    } else {
      LogTextNewLine(columns(22, 22, "File Handle", d::fmt("0x%08x", d::u32(q, 0)), "").c_str());
      if (!d::has(q, 4, 8)) {
        LogTextNewLine("No data for Distance To Move!");
      } else {
        const uint64_t v = d::u64(q, 4);
        LogTextNewLine(columns(22, 22, "Distance To Move", hex64(v), u64_text(v)).c_str());
        if (!d::has(q, 12, 4)) {
          LogTextNewLine("No data for Move Method!");
        } else {
          const uint32_t m = d::u32(q, 12);
          LogTextNewLine(columns(22, 22, "Move Method", d::fmt("0x%08x", m), method_name(m)).c_str());
        }
      }
    }
  }
  if (!r.empty()) {
    d::empty();
    if (d::has(r, 0, 8)) {
      const uint64_t v = d::u64(r, 0);
      d::line("%-21s 0x%08x%08x    %s", "Pointer Offset", static_cast<uint32_t>(v >> 32),
              static_cast<uint32_t>(v & 0xFFFFFFFFu), u64_text(v).c_str());
    } else {
      LogTextNewLine("No data for Pointer Offset!");
    }
  }
}

void oa_DisplayFileClose(const uint8_t* request, uint32_t requestLength, uint8_t status) {
  CommLogFileCriticalSection lock;
  handle_line("File Handle  0x%08x", d::span_of(request, requestLength), status, "  Closed");
}
void oa_DisplayFindClose(const uint8_t* request, uint32_t requestLength, uint8_t status) {
  CommLogFileCriticalSection lock;
  handle_line("Pot Holder  0x%08x", d::span_of(request, requestLength), status, "  Closed");
}
void oa_DisplayUnMount(const uint8_t* request, uint32_t requestLength, uint8_t status) {
  CommLogFileCriticalSection lock;
  handle_line("Session ID  0x%08x", d::span_of(request, requestLength), status, "  Unmounted");
}

void oa_DisplayFileDelete(const uint8_t* request, uint32_t requestLength) {
  const auto q = d::span_of(request, requestLength);
  if (!d::has(q, 0, 2)) return;
  CommLogFileCriticalSection lock;
  show_wide(d::fmt("File Name [%d] -- ", d::u16(q, 0)), q, 0);
}

void oa_DisplayCreateDirectory(const uint8_t* request, uint32_t requestLength) {
  const auto q = d::span_of(request, requestLength);
  if (!d::has(q, 0, 2)) return;
  CommLogFileCriticalSection lock;
  const WideName w = wide_at(q, 0);
  show_wide(d::fmt("Path Name [%d] -- ", w.count), q, 0);
  if (w.whole && d::has(q, w.bytes, 4)) {
    d::line("%s0x%08x", d::padded("Security Attributes", 22).c_str(), d::u32(q, w.bytes));
  } else {
    LogTextNewLine("No data for Security Attributes!");
  }
}

void oa_DisplayMoveRename(const uint8_t* request, uint32_t requestLength) {
  const auto q = d::span_of(request, requestLength);
  if (!d::has(q, 0, 2)) return;
  CommLogFileCriticalSection lock;
  const WideName a = wide_at(q, 0);
  show_wide(d::fmt("%-27s -- ", d::fmt("Path Name Source [%d]", a.count).c_str()), q, 0);
  if (!a.whole || !d::has(q, a.bytes, 2)) return;
  show_wide(d::fmt("%-27s -- ", d::fmt("Path Name Destination [%d]", d::u16(q, a.bytes)).c_str()), q, a.bytes);
}

void oa_DisplayFindFirst(const uint8_t* reply, uint32_t replyLength, const uint8_t* request, uint32_t requestLength) {
  CommLogFileCriticalSection lock;
  const auto q = d::span_of(request, requestLength);
  const auto r = d::span_of(reply, replyLength);
  if (d::has(q, 0, 2)) show_wide(d::fmt("Search String [%d] -- ", d::u16(q, 0)), q, 0);
  if (r.empty()) return;
  if (!d::has(r, 0, 4)) {
    LogTextNewLine("No data for Pot Holder!");
    return;
  }
  d::line("%s0x%08x", d::padded("Pot Holder", 22).c_str(), d::u32(r, 0));
  find_data(r, 4);
  if (d::has(r, 4 + kFindDataSize, 2))
    show_wide(d::fmt("File Name [%d] -- ", d::u16(r, 4 + kFindDataSize)), r, 4 + kFindDataSize);
}

void oa_DisplayFindNext(const uint8_t* reply, uint32_t replyLength, const uint8_t* request, uint32_t requestLength) {
  CommLogFileCriticalSection lock;
  const auto q = d::span_of(request, requestLength);
  const auto r = d::span_of(reply, replyLength);
  if (d::has(q, 0, 4)) d::line("%s0x%08x", d::padded("Pot Holder", 22).c_str(), d::u32(q, 0));
  if (r.empty()) return;
  find_data(r, 0);
  if (d::has(r, kFindDataSize, 2)) show_wide(d::fmt("File Name [%d] -- ", d::u16(r, kFindDataSize)), r, kFindDataSize);
}

void oa_DisplayFileDetails(const uint8_t* reply, uint32_t replyLength, const uint8_t* request, uint32_t requestLength) {
  CommLogFileCriticalSection lock;
  const auto q = d::span_of(request, requestLength);
  if (d::has(q, 0, 2)) show_wide(d::fmt("File Name [%d] - ", d::u16(q, 0)), q, 0);
  if (reply && replyLength) find_data(d::span_of(reply, replyLength), 0);
}

void oa_DisplayMount(const uint8_t* reply, uint32_t replyLength) {
  const auto r = d::span_of(reply, replyLength);
  if (!d::has(r, 0, 4)) return;
  CommLogFileCriticalSection lock;
  d::line("Session ID  0x%08x  Mounted ", d::u32(r, 0));
}

void oa_DisplayDirectory(const uint8_t* reply, uint32_t replyLength, uint32_t context) {
  const auto r = d::span_of(reply, replyLength);
  if (!d::has(r, 0, 2)) return;
  CommLogFileCriticalSection lock;
  d::line("Required Read Size %d packets", d::u16(r, 0));
  if (r.size() > 2) d::line("Directory Data Size %u bytes", static_cast<uint32_t>(r.size() - 2) + context);
}

void oa_DisplayChangeDirectory(const uint8_t* reply, uint32_t replyLength, const uint8_t* request,
                               uint32_t requestLength) {
  CommLogFileCriticalSection lock;
  const auto q = d::span_of(request, requestLength);
  const auto r = d::span_of(reply, replyLength);
  if (d::has(q, 0, 4)) {
    d::line("Mounted Session ID  0x%08x", d::u32(q, 0));
    if (d::has(q, 4, 2)) show_wide(d::fmt("%-21s", d::fmt("Path Name [%d]", d::u16(q, 4)).c_str()), q, 4);
  }
  if (d::has(r, 0, 2)) show_wide(d::fmt("%-21s", d::fmt("Full Path Name [%d]", d::u16(r, 0)).c_str()), r, 0);
}

void oa_DisplaySaveProgram(const uint8_t* request, uint32_t requestLength) {
  const auto q = d::span_of(request, requestLength);
  if (q.empty()) return;
  CommLogFileCriticalSection lock;
  d::empty();
  if (!d::has(q, 0, 2)) return;
  const uint16_t option = d::u16(q, 0);
  LogTextNewLine(columns(22, 22, "Restore Option", d::fmt("0x%04x", option), restore_name(option)).c_str());
  if (!d::has(q, 2, 8)) return;
  const uint64_t stamp = d::u64(q, 2);
  d::line("Time Date Stamp       %s    %s", hex64(stamp).c_str(), ltime_text(stamp).c_str());
  if (!d::has(q, 10, 2)) return;
  const uint16_t count = std::min<uint16_t>(d::u16(q, 10), kSaveProgramNameChars);
  show_wide(d::padded(d::fmt("File Name [%d]", count), 22), q, 10);
}

void oa_DisplayFileManagerInfo(const uint8_t* reply, uint32_t replyLength) {
  const auto r = d::span_of(reply, replyLength);
  if (r.empty()) return;
  CommLogFileCriticalSection lock;
  d::empty();
  if (!d::has(r, 0, 8)) return;
  const uint64_t stamp = d::u64(r, 0);
  d::line("Time Date Stamp       %s    %s", hex64(stamp).c_str(), ltime_text(stamp).c_str());
  if (!d::has(r, 8, 4)) return;
  const uint32_t type = d::u32(r, 8);
  LogTextNewLine(columns(22, 22, "Controller Type", d::fmt("0x%08x", type), controller_name(type)).c_str());
  if (!d::has(r, 12, 4)) return;
  const uint32_t version = d::u32(r, 12);
  LogTextNewLine(columns(22, 22, "Controller Version", d::fmt("0x%08x", version),
                         d::fmt("R%d.%d", version & 0xFF, (version >> 8) & 0xFF))
                     .c_str());
  if (!d::has(r, 16, 2)) return;
  const uint16_t option = d::u16(r, 16);
  LogTextNewLine(columns(22, 22, "Restore Option", d::fmt("0x%04x", option), restore_name(option)).c_str());
  static const char* const kSizes[] = {"File Size", "Uncompressed Size"};
  for (int i = 0; i < 2; ++i) {
    if (!d::has(r, 18 + 8 * i, 8)) return;
    const uint64_t v = d::u64(r, 18 + 8 * i);
    LogTextNewLine(columns(22, 22, kSizes[i], hex64(v), u64_text(v)).c_str());
  }
  if (!d::has(r, 34, 2)) return;
  LogTextNewLine(columns(22, 22, "File Type", d::fmt("0x%04x", d::u16(r, 34)), "").c_str());
  if (!d::has(r, 36, 2)) return;
  show_wide(d::padded(d::fmt("File Name [%d]", d::u16(r, 36)), 22), r, 36);
}

void oa_DisplaySafetyInfo(const uint8_t* reply, uint32_t replyLength) {
  const auto r = d::span_of(reply, replyLength);
  if (r.empty()) return;
  CommLogFileCriticalSection lock;
  d::empty();
  constexpr int L = 25;
  if (!d::has(r, 0, 2)) return;
  d::line("%s0x%02x", d::padded("Safety App Exists", L).c_str(), d::u8(r, 0));
  d::line("%s0x%02x", d::padded("Safety Lock State", L).c_str(), d::u8(r, 1));
  if (!d::has(r, 2, 2)) return;
  const uint16_t size = d::u16(r, 2);
  d::line("%s0x%04x", d::padded("Safety Signature Size", L).c_str(), size);
  const std::string label = d::padded(d::fmt("Safety Signature [%d]", size), L);
  if (size == 0) {
    d::line("%s<none>", label.c_str());
    return;
  }
  // The signature text, at most its kept size and never past the reply.
  const size_t kept = std::min<size_t>({size, kSafetySignatureMax, r.size() - 4});
  std::string sig(reinterpret_cast<const char*>(r.data() + 4), kept);
  auto part = [&](size_t at, size_t n) { return at < sig.size() ? sig.substr(at, n) : std::string(); };
  const std::string id = part(kSafetyIdAt, kSafetyDateAt);
  const unsigned long value = std::strtoul(id.c_str(), nullptr, 16);
  d::line("%s%lX, %s, %s", label.c_str(), value, part(kSafetyDateAt, kSafetyDateChars).c_str(),
          part(kSafetyTimeAt, kSafetyTimeChars).c_str());
}

uint32_t oa_BuildDirectoryListing(const char* path, char* text, uint32_t room, uint16_t wide) {
  if (!text || !room) return 0;
  std::vector<std::string> parts;
  const std::string p = path ? path : "";
  for (size_t at = 0; at < p.size();) {
    size_t next = p.find('\\', at + 1);
    if (next == std::string::npos) next = p.size();
    std::string part = p.substr(at, next - at);
    if (parts.empty() && !part.empty() && part[0] == '\\') part.erase(0, 1);
    if (!part.empty()) parts.push_back(part);
    at = next;
  }
  if (parts.size() > kDirectoryMaxDepth) as_DebugCheckpoint(d::kCheckpoint);
  std::vector<std::string> lines;
  lines.push_back("<Directory>");
  for (size_t i = 0; i < parts.size(); ++i) lines.push_back(std::string(4 * (i + 1), ' ') + "<Folder> " + parts[i]);
  for (size_t i = parts.size(); i > 0; --i) lines.push_back(std::string(4 * i, ' ') + "</Folder>");
  lines.push_back("</Directory>");
  // Room for the terminator is kept; a line is copied only when it fits what
  // is left, which shrinks by the line's length whether or not it was copied.
  int64_t left = static_cast<int64_t>(room) - 1;
  uint32_t used = 0;
  for (const std::string& l0 : lines) {
    const std::string l = l0 + "\n";
    if (left <= 0) break;
    if (static_cast<int64_t>(l.size()) <= left) {
      std::memcpy(text + used, l.data(), l.size());
      used += static_cast<uint32_t>(l.size());
    }
    left -= static_cast<int64_t>(l.size());
  }
  text[used] = 0;
  if (wide && 2u * used + 2 <= room) {
    for (int64_t i = used; i >= 0; --i) {
      const char c = text[i];
      text[2 * i] = c;
      text[2 * i + 1] = 0;
    }
    return 2 * used;
  }
  return used;
}

uint16_t oa_ParseDirectoryListing(const uint8_t* text, uint32_t length, char* names, uint32_t room) {
  const auto s = d::span_of(text, length);
  if (s.empty() || !names || !room) return 0;
  std::string narrow;
  const bool utf16 = s.size() % 2 == 0 && s.size() >= 2 && s[1] == 0;
  if (utf16) {
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
      const uint16_t u = d::u16(s, i);
      narrow += u >= 127 ? '?' : static_cast<char>(u);
    }
  } else {
    narrow.assign(reinterpret_cast<const char*>(s.data()), s.size());
  }
  uint16_t count = 0;
  uint32_t used = 0;
  const std::string tag = "<Folder>";
  for (size_t at = narrow.find(tag); at != std::string::npos; at = narrow.find(tag, at + 1)) {
    size_t b = at + tag.size();
    while (b < narrow.size() && (narrow[b] == ' ' || narrow[b] == '\t')) ++b;
    size_t e = b;
    while (e < narrow.size() && narrow[e] != '\0' && narrow[e] != '\n' && narrow[e] != '<') ++e;
    const std::string name = narrow.substr(b, e - b);
    if (used + name.size() + 1 > room) break;
    std::memcpy(names + used, name.c_str(), name.size() + 1);
    used += static_cast<uint32_t>(name.size() + 1);
    ++count;
  }
  return count;
}

}  // extern "C"
