// Built-in test templates and the class 0x43 sample instance (see testudt.h).
#include "comm/messages/testudt.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/messages/attroverride.h"
#include "comm/messages/ctime.h"
#include "comm/messages/logline.h"
#include "comm/messages/udt.h"
#include "formats/bytes.h"

namespace d = zc::disp;
namespace zb = zq::bytes;

namespace {

// CIP type words of the test members.
constexpr uint16_t kBool = 0x00C1, kSint = 0x00C2, kInt = 0x00C3, kDint = 0x00C4, kLint = 0x00C5, kReal = 0x00CA,
                   kLreal = 0x00CB, kDword = 0x00D3;
constexpr uint16_t kArray = kTemplateTypeArray;
// Structure types as the test rows carry them (renumbered before packing).
constexpr uint16_t kUdt8F6E = 0x8F6E, kUdt8F6F = 0x8F6F;
// The controller's own COUNTER, TIMER and PID become 0x8F82 to 0x8F84.
constexpr uint16_t kCounterType = 0x9EA2, kTimerType = 0x9EA3, kPidType = 0x9EA4;

struct Member {
  const char* name;
  uint16_t info, type;
  uint32_t offset;
};

struct Row {
  const char* name;
  std::vector<Member> members;
  uint32_t structureSize;
  uint16_t templateSize;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"MY_UDT8F6E",
       {{"Bool", 0, kBool, 0},
        {"Integer 8", 4, kArray | kSint, 4},
        {"Integer 16", 4, kArray | kInt, 8},
        {"Integer 32", 8, kArray | kDint, 16},
        {"Bit array 32", 8, kArray | kDword, 48},
        {"Float 32", 12, kArray | kReal, 80}},
       128,
       308},
      {"MY_UDT8F6F",
       {{"UDT8F6E", 0, kUdt8F6E, 0}, {"Counter", 0, kCounterType, 128}, {"Timer", 0, kTimerType, 140}},
       152,
       308},
      {"MY_UDT9E9F", {{"UDT8F6F", 0, kUdt8F6F, 0}, {"Pid", 0, kPidType, 152}}, 252, 308},
      // Three rounds of the atomic types on their natural alignment, the
      // last member a long bit array.
      {"MY_UDT0001",
       {{"Member_1", 0, kSint, 0},    {"Member_2", 0, kInt, 2},     {"Member_3", 0, kDint, 4},
        {"Member_4", 0, kReal, 8},    {"Member_5", 0, kLint, 16},   {"Member_6", 0, kLreal, 24},
        {"Member_7", 0, kDword, 32},  {"Member_8", 0, kSint, 36},   {"Member_9", 0, kInt, 38},
        {"Member_10", 0, kDint, 40},  {"Member_11", 0, kReal, 44},  {"Member_12", 0, kLint, 48},
        {"Member_13", 0, kLreal, 56}, {"Member_14", 0, kDword, 64}, {"Member_15", 0, kSint, 68},
        {"Member_16", 0, kInt, 70},   {"Member_17", 0, kDint, 72},  {"Member_18", 0, kReal, 76},
        {"Member_19", 0, kLint, 80},  {"Member_20", 0, kLreal, 88}, {"Member_21", 33, kArray | kDword, 96}},
       228,
       616},
      // Empty arrays: a structure of no bytes.
      {"MY_UDT0002",
       {{"Member_1", 0, kArray | kSint, 0},
        {"Member_2", 0, kArray | kInt, 0},
        {"Member_3", 0, kArray | kDint, 0},
        {"Member_4", 0, kArray | kReal, 0}},
       0,
       116},
      {"STRING", {{"LEN", 0, kDint, 0}, {"DATA", 82, kArray | kSint, 4}}, 86, 36},
      {"STRING", {{"LEN", 0, kDint, 0}, {"STR", 80, kArray | kSint, 4}}, 84, 32},
      // The third member of these is unnamed.
      {"CONTROL", {{"CTL", 0, kDint, 0}, {"LEN", 0, kDint, 4}, {"", 0, kDint, 8}}, 12, 44},
      {"COUNTER", {{"CTL", 0, kDword, 0}, {"PRE", 0, kDint, 4}, {"", 0, kDint, 8}}, 12, 44},
      {"TIMER", {{"CTL", 0, kDword, 0}, {"PRE", 0, kDint, 4}, {"", 0, kDint, 8}}, 12, 44},
      {"PID",
       {{"CTL", 0, kDword, 0},
        {"SP", 0, kReal, 4},
        {"KP", 0, kLreal, 8},
        {"KI", 0, kLreal, 16},
        {"KD", 0, kLreal, 24},
        {"BIAS", 0, kLreal, 32},
        {"MAXS", 0, kLreal, 40},
        {"MINS", 0, kLreal, 48},
        {"DB", 0, kLreal, 56},
        {"SO", 0, kLreal, 64},
        {"MAXO", 0, kLreal, 72},
        {"MINO", 0, kLreal, 80},
        {"UPD", 0, kReal, 88},
        {"PV", 0, kReal, 92},
        {"ERR", 0, kReal, 96}},
       100,
       308},
      {"PID",
       {{"CTL", 0, kDword, 0},    {"SP", 0, kReal, 4},      {"KP", 0, kLreal, 8},     {"KI", 0, kLreal, 16},
        {"KD", 0, kLreal, 24},    {"BIAS", 0, kLreal, 32},  {"MAXS", 0, kLreal, 40},  {"MINS", 0, kLreal, 48},
        {"DB", 0, kLreal, 56},    {"SO", 0, kLreal, 64},    {"MAXO", 0, kLreal, 72},  {"MINO", 0, kLreal, 80},
        {"UPD", 0, kReal, 88},    {"PV", 0, kReal, 92},     {"ERR", 0, kReal, 96},    {"OUT", 0, kReal, 100},
        {"PVH", 0, kLreal, 104},  {"PVL", 0, kLreal, 112},  {"DVP", 0, kLreal, 120},  {"DVN", 0, kLreal, 128},
        {"PVDB", 0, kLreal, 136}, {"DVDB", 0, kLreal, 144}, {"MAXI", 0, kLreal, 152}, {"MINI", 0, kLreal, 160},
        {"TIE", 0, kReal, 168},   {"MAXCV", 0, kReal, 172}, {"MINCV", 0, kReal, 176}},
       180,
       512},
  };
  return table;
}

// Structure numbers of the test templates as a controller would know them.
struct Renumber {
  uint16_t from, to;
};
constexpr Renumber kRenumber[] = {{0x8F6E, 0x8001}, {0x8F6F, 0x8002}, {0x8F70, 0x8003}, {0x9E9D, 0x8F7D},
                                  {0x9E9E, 0x8F7E}, {0x9E9F, 0x8F7F}, {0x9EA0, 0x8F80}, {0x9EA1, 0x8F81},
                                  {0x9EA2, 0x8F82}, {0x9EA3, 0x8F83}, {0x9EA4, 0x8F84}};

bool renumbered(uint16_t structure, uint16_t* to) {
  for (const Renumber& r : kRenumber) {
    if (r.from != structure) continue;
    *to = r.to;
    return true;
  }
  return false;
}

// A structure type keeps its array bit; other types stay as they are.
uint16_t renumber_type(uint16_t type) {
  if (!(type & kTemplateTypeStruct)) return type;
  uint16_t to = 0;
  return renumbered(uint16_t(type & ~kTemplateTypeArray), &to) ? uint16_t(to | (type & kTemplateTypeArray)) : type;
}

// A name ending in the four hex digits of a renumbered structure ends in the
// new number ("MY_UDT8F6E" -> "MY_UDT8001").
std::string renumber_name(const char* name) {
  std::string s = name;
  if (s.size() < 4) return s;
  uint16_t code = 0;
  for (size_t k = s.size() - 4; k < s.size(); ++k) {
    const char c = s[k];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return s;
    code = uint16_t(code * 16 + digit);
  }
  uint16_t to = 0;
  if (!renumbered(code, &to)) return s;
  return s.replace(s.size() - 4, 4, d::fmt("%04X", unsigned(to)));
}

struct Packed {
  std::string name;
  std::vector<std::string> names;
  std::vector<Member> members;  // names point into `names`
};

Packed renumbered_row(const Row& r) {
  Packed p;
  p.name = renumber_name(r.name);
  for (const Member& m : r.members) p.names.push_back(renumber_name(m.name));
  for (size_t i = 0; i < r.members.size(); ++i) {
    const Member& m = r.members[i];
    p.members.push_back({p.names[i].c_str(), m.info, renumber_type(m.type), m.offset});
  }
  return p;
}

void too_small() {
  d::line("ERROR: TemplateData buffer too small!");
  as_DebugCheckpoint(d::kCheckpoint);
}

// Packs the template into the first `room` bytes (the buffer's first `room`
// bytes are 0xFF already); the packed length, 0 when the packer refuses.
uint16_t pack_template(uint8_t* buffer, uint16_t room, const char* name, const std::vector<Member>& members) {
  const uint16_t n = uint16_t(members.size());
  uint16_t size = room;
  if (oa_PackTemplateName(buffer, &size, name, n) != 0) return 0;
  for (uint16_t i = 0; i < n; ++i) {
    size = room;
    const Member& m = members[i];
    if (oa_PackTemplateMember(buffer, &size, m.info, m.type, m.offset, 0, 0, m.name, i, n) != 0) return 0;
  }
  return size;
}

// The length up to the NUL of the last name that is not empty, rounded up
// to a multiple of 4.
uint32_t names_end_size(const uint8_t* buffer, uint32_t length) {
  uint32_t last = length;
  while (last > 0 && buffer[last - 1] == 0) --last;
  return (last + 1 + 3) & ~3u;
}

void log_sizes(uint32_t templateSize, uint32_t structureSize, uint16_t handle) {
  d::line("Template Size is %u bytes.", unsigned(templateSize));
  d::line("Structure Size is %u bytes.", unsigned(structureSize));
  d::line("Template Handle is %04xh.", unsigned(handle));
}

// Parses the template back; false (with the error line) when it has more
// members than a parse takes or none at all.
bool parse_back(const uint8_t* buffer, uint32_t length, std::vector<Member>* out, const char** name) {
  uint16_t n = 0;
  const char* tname = "";
  const uint16_t rc = oa_ParseTemplateName(buffer, length, &tname, &n);
  if (n > kTestUdtParseLimit) {
    d::line("ERROR:  Too Many UDT Members to Parse!");
    as_DebugCheckpoint(d::kCheckpoint);
    return false;
  }
  if (rc != 0) {
    as_DebugCheckpoint(d::kCheckpoint);
    return false;
  }
  *name = tname;
  for (uint16_t i = 0; i < n; ++i) {
    Member m{"", 0, 0, 0};
    uint16_t sixth = 0, seventh = 0;
    if (oa_ParseTemplateMember(buffer, length, &m.info, &m.type, &m.offset, &sixth, &seventh, &m.name, i, n) != 0) {
      as_DebugCheckpoint(d::kCheckpoint);
      return false;
    }
    out->push_back(m);
  }
  return true;
}

void compare(const Packed& want, const char* name, const std::vector<Member>& got) {
  if (want.name != name) d::line("Template Names don't match!  %-20s - %-20s", want.name.c_str(), name);
  if (got.size() != want.members.size()) {
    d::line("Member Count mismatch!  %u - %u", unsigned(want.members.size()), unsigned(got.size()));
  }
  for (size_t i = 0; i < got.size() && i < want.members.size(); ++i) {
    const Member& w = want.members[i];
    const Member& g = got[i];
    const int k = int(i);
    if (std::strcmp(w.name, g.name) != 0) d::line("Member %d Names don't match!  %-20s - %-20s", k, w.name, g.name);
    if (w.info != g.info) {
      d::line("Member %d %-20s     %04x -     %04x", k, w.name, unsigned(w.info), unsigned(g.info));
      d::text("Info mismatch!");
    }
    if (w.type != g.type) {
      d::line("Member %d %-20s     %04x -     %04x", k, w.name, unsigned(w.type), unsigned(g.type));
      d::text("DataType mismatch!");
    }
    if ((w.offset & kTemplateOffsetMask) != (g.offset & kTemplateOffsetMask)) {
      d::line("Member %d %-20s %08x - %08x", k, w.name, unsigned(w.offset), unsigned(g.offset));
      d::text("Offset mismatch!");
    }
  }
}

std::atomic<uint16_t> g_blankUserData{0};

void store_counted(std::span<uint8_t> img, size_t lengthAt, size_t textAt, const char* text) {
  const size_t n = std::strlen(text);
  zb::store<uint32_t>(img, lengthAt, uint32_t(n));
  zb::store_bytes(img, textAt, text, n);
}

void store_short(std::span<uint8_t> img, size_t at, const char* text) {
  const size_t n = std::min<size_t>(std::strlen(text), kSampleUserDataRoom);
  zb::store<uint8_t>(img, at, uint8_t(n));
  zb::store_bytes(img, at + 1, text, n);
}

constexpr uint16_t kSampleStrings[] = {21, 22, 23};

}  // namespace

extern "C" {

uint16_t PackUDT_Data(uint8_t* buffer, uint32_t size, uint16_t* count, uint32_t* structureSize, uint16_t* handle,
                      uint16_t row) {
  if (row < 1 || row > kTestUdtRows) return 0;
  const Row& r = rows()[row - 1];
  CommLogFileCriticalSection lock;
  if (!buffer || size < r.templateSize) {
    too_small();
    return 0;
  }
  const Packed p = renumbered_row(r);
  zb::fill({buffer, size}, 0, size, 0xFF);
  const uint16_t packed = pack_template(buffer, r.templateSize, p.name.c_str(), p.members);
  if (packed == 0) {
    too_small();
    return 0;
  }
  // The row's block: zero bytes behind the names up to its end.
  zb::fill({buffer, size}, packed, r.templateSize - packed, 0);
  if (names_end_size(buffer, r.templateSize) != r.templateSize) d::line("Template Size Truncated Due to NUL Names.");
  uint16_t h = 0;
  oa_CalculateTemplateHandle(buffer, r.templateSize, &h);
  log_sizes(r.templateSize, r.structureSize, h);
  d::line("Family Type is %04xh.", unsigned(oa_IsStringTemplate(buffer, r.templateSize)));
  d::empty();
  oa_DisplayTemplate(buffer, r.templateSize, uint16_t(p.members.size()));
  d::empty();
  std::vector<Member> got;
  const char* name = "";
  if (!parse_back(buffer, r.templateSize, &got, &name)) return 0;
  compare(p, name, got);
  if (count) *count = uint16_t(p.members.size());
  if (structureSize) *structureSize = r.structureSize;
  if (handle) *handle = h;
  return r.templateSize;
}

uint16_t PackLargeUDT_Data(uint8_t* buffer, uint32_t size, uint16_t count, uint32_t* structureSize, uint16_t* handle,
                           uint16_t type, uint32_t memberSize) {
  CommLogFileCriticalSection lock;
  std::vector<std::string> names;
  std::vector<Member> members;
  uint32_t need = kLargeUdtNameBytes;
  for (uint32_t i = 0; i < count; ++i) {
    names.push_back(d::fmt("Member_%03u", unsigned(i + 1)));
    need += kTemplateSlotSize + uint32_t(names.back().size()) + 1;
  }
  need = (need + 3) & ~3u;  // the zero bytes that end the template
  if (count == 0) return 0;
  if (!buffer || size < need || need > 0xFFFF) {
    too_small();
    return 0;
  }
  for (uint32_t i = 0; i < count; ++i) members.push_back({names[i].c_str(), 0, type, i * memberSize});
  zb::fill({buffer, size}, 0, size, 0xFF);
  const uint16_t packed = pack_template(buffer, uint16_t(need), "TestingLargeUDT", members);
  if (packed == 0) {
    too_small();
    return 0;
  }
  const uint32_t templateSize = names_end_size(buffer, packed);
  if (templateSize != packed) d::line("Template Size Truncated Due to NUL Names.");
  const uint32_t structure = count * memberSize;
  uint16_t h = 0;
  oa_CalculateTemplateHandle(buffer, packed, &h);
  log_sizes(templateSize, structure, h);
  d::empty();
  oa_DisplayTemplate(buffer, packed, count);
  d::empty();
  std::vector<Member> got;
  const char* name = "";
  if (!parse_back(buffer, packed, &got, &name)) return 0;
  if (structureSize) *structureSize = structure;
  if (handle) *handle = h;
  return uint16_t(templateSize);
}

void oa_BuildSampleDeviceInstance(uint8_t* /*classImage*/, uint8_t* instanceImage) {
  if (!instanceImage) return;
  std::span<uint8_t> img(instanceImage, kSampleInstanceSize);
  zb::fill(img, 0, img.size(), 0);
  zb::store<uint16_t>(img, kSampleMarkAt, kSampleMark);
  uint16_t format = 0;
  oa_GetSpecialFormat(kSampleDeviceClass, 1, 3, &format);
  const uint16_t firstYear = (format & 0x80) ? 1972 : 1970;
  uint64_t ltime = 0;
  oa_GetLTIMEFromASCII(&ltime, kSampleTimeText, 3, firstYear);
  zb::store<uint64_t>(img, kSampleTimeAt, ltime);
  zb::store<uint64_t>(img, kSampleTimeMsAt, ltime / 1000);
  const char seeds[kSampleNameLists] = {'A', 'Q'};
  for (uint16_t list = 0; list < kSampleNameLists; ++list) {
    for (uint16_t e = 0; e < kSampleNameEntries; ++e) {
      std::string entry;
      for (int k = 0; k < 8; ++k) entry += char('A' + (seeds[list] - 'A' + e + k) % 26);
      entry += d::fmt("%02u", unsigned(e + 1));
      const size_t at = kSampleNameListAt + (size_t(list) * kSampleNameEntries + e) * kSampleNameField;
      zb::store_bytes(img, at, entry.data(), entry.size());
    }
  }
  for (uint16_t k = 0; k < 2; ++k) {
    zb::store<int32_t>(img, kSampleTimesAt + 8u * k, kSampleTime);
    zb::store<int32_t>(img, kSampleTimesAt + 8u * k + 4, kSampleTimeMarker);
  }
  store_counted(img, kSampleProductLengthAt, kSampleProductAt, kSampleProductText);
  store_counted(img, kSampleRevisionLengthAt, kSampleRevisionAt, kSampleRevisionText);
  store_counted(img, kSampleUserLengthAt, kSampleUserAt, kSampleUserText);
  if (!g_blankUserData.load()) {
    store_short(img, kSampleUserNameAt, kSampleUserNameText);
    store_short(img, kSampleUserLocationAt, kSampleUserLocationText);
  }
}

uint16_t oa_SetSampleUserDataBlank(uint16_t blank) { return g_blankUserData.exchange(blank ? 1 : 0); }

void oa_SampleDeviceStringAttribute(uint16_t attribute, uint8_t* instance, uint8_t** length, uint8_t** text,
                                    const uint16_t** list, uint16_t* listBytes) {
  if (length) *length = nullptr;
  if (text) *text = nullptr;
  if (list) *list = kSampleStrings;
  if (listBytes) *listBytes = sizeof kSampleStrings;
  if (!instance) return;
  uint16_t lengthAt = 0, textAt = 0;
  switch (attribute) {
    case 21: lengthAt = kSampleProductLengthAt, textAt = kSampleProductAt; break;
    case 22: lengthAt = kSampleRevisionLengthAt, textAt = kSampleRevisionAt; break;
    case 23: lengthAt = kSampleUserLengthAt, textAt = kSampleUserAt; break;
    default: return;
  }
  if (length) *length = instance + lengthAt;
  if (text) *text = instance + textAt;
}

}  // extern "C"
