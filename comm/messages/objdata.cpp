/*
 * Answers per class whether an attribute may be read or written one value at a time, using a fixed
 * 32-bit mask per class, or, for class 0xB1, one mask per group of 32 attributes. It also
 * publishes and logs the router object list, packs counted word lists, and converts between data
 * type codes, element sizes and format codes, with some answers chosen by the device's revision
 * bytes. Trend driver descriptors are logged field by field. Test object images for classes 0x85,
 * 0x8D and 0xA4 are built from one shared id counter, and read-back data is checked against
 * rebuilt patterns; class 0xF0 is checked against a default instance.
 */
#include "comm/messages/objdata.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/classrev.h"
#include "comm/core/ioi.h"
#include "comm/core/ioipath.h"
#include "comm/messages/attroverride.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/classdefs.h"
#include "comm/messages/classobj.h"
#include "formats/bytes.h"

namespace {

namespace bytes = zq::bytes;

// Counted list: element 0 holds kRouterObjectCount (45), then exactly 45 class ids in the order
// listed, which is the order oa_MessageRouter logs them.
constexpr uint16_t kRouterObjects[1 + kRouterObjectCount] = {kRouterObjectCount,
                                                             0x01,
                                                             0x02,
                                                             0x06,
                                                             0x66,
                                                             0x67,
                                                             0x68,
                                                             0x69,
                                                             0x6A,
                                                             0x6B,
                                                             0x6C,
                                                             0x6D,
                                                             0x6E,
                                                             0x6F,
                                                             0x70,
                                                             0x71,
                                                             0x72,
                                                             0x73,
                                                             0x74,
                                                             0x77,
                                                             0x7F,
                                                             0x85,
                                                             0x8B,
                                                             0x8C,
                                                             0x8D,
                                                             0x8E,
                                                             0x7E,
                                                             0xA1,
                                                             0xA2,
                                                             0xA3,
                                                             0xF2,
                                                             0xAC,
                                                             0xB0,
                                                             0xB1,
                                                             0xB2,
                                                             0x304,
                                                             0x316,
                                                             0x317,
                                                             0x318,
                                                             0x319,
                                                             0x31A,
                                                             0x32B,
                                                             0x334,
                                                             0x32D,
                                                             0x338,
                                                             0x4FE};

// The axis class: per group of 32 attributes, the get and set masks with
// the flag and without it.
struct AxisGroup {
  // Bit n of a group's mask stands for attribute group × 32 + n; the Flag pair is used when the
  // caller's flag is nonzero.
  uint32_t getFlag, getPlain, setFlag, setPlain;
};
// Indexed by attribute / 32, so the eight groups cover attributes 0 to 255.
constexpr AxisGroup kAxis[8] = {
    {0x00003FFC, 0x00003FFC, 0, 0},
    {0x1FFF000F, 0x1FFF000F, 0x08000000, 0x08000000},
    {0x07FE0000, 0x07FE0000, 0x07FE0000, 0x07FE0000},
    {0x003F003F, 0, 0x003F0000, 0},
    {0x00001FFF, 0, 0, 0},
    {0x03FF003F, 0, 0, 0},
    {0xFFFF00FF, 0, 0xFFC900FF, 0},
    {0x0000FFFF, 0, 0x0000FFFF, 0},
};

// Above 256 is logged as an error naming the get or set function; exactly 256 fails silently.
// Example: a get of attribute 40 with flag set picks group 1 and yields 0x1FFF000F.
bool axis_mask(bool get, uint16_t attribute, uint16_t flag, uint32_t* mask) {
  if (attribute > 256) {
    LogTextNewLine(
        zc::format("ERROR in oa_GetAC%ssvMask() - Attribute(%d) > 256; Class == %d", get ? "g" : "s", attribute, 0xB1)
            .c_str());
    return false;
  }
  if (attribute == 256) return false;
  const AxisGroup& g = kAxis[attribute / 32];
  *mask = get ? (flag ? g.getFlag : g.getPlain) : (flag ? g.setFlag : g.setPlain);
  return true;
}

// Unknown codes still return 2, so callers must look at known to tell a real 2-byte type from a
// miss.
uint16_t element_size(uint16_t elementary, bool* known) {
  *known = true;
  switch (elementary) {
    case 0xC1:
    case 0xC2:
    case 0xD1:
    case 0xF80: return 1;
    case 0xC3:
    case 0xD2: return 2;
    case 0xC4:
    case 0xCA:
    case 0xD3: return 4;
    case 0xC5:
    case 0xCB: return 8;
    case 0xF81:
    case 0xF82:
    case 0xF83: return 12;
    default: *known = false; return 2;
  }
}

// Unknown codes give 0, which oa_ItemType treats as "no item type".
uint16_t format_of(uint16_t elementary) {
  switch (elementary) {
    case 0xC1: return 0x47;
    case 0xC2: return 0x41;
    case 0xC3: return 0x42;
    case 0xC4: return 0x43;
    case 0xC5: return 0x44;
    case 0xCA: return 0x63;
    case 0xCB: return 0x64;
    case 0xD1: return 0x48;
    case 0xD2: return 0x49;
    case 0xD3: return 0x4A;
    case 0xF80: return 0x51;
    case 0xF81: return 0x4D;
    case 0xF82: return 0x4C;
    case 0xF83: return 0x4B;
    default: return 0;
  }
}

// A null device block fails, so callers fall back to their own default instead of reading revision
// bytes.
bool device_revision(const uint8_t* device, uint32_t size, uint8_t* major, uint8_t* minor) {
  if (!device) return false;
  std::span<const uint8_t> d(device, size);
  *major = bytes::get<uint8_t>(d, kDeviceInfoMajorAt);
  *minor = bytes::get<uint8_t>(d, kDeviceInfoMinorAt);
  return true;
}

// A request path inside a trend driver descriptor: its one size byte
// counts 16-bit words; the path is decoded from the bytes left in the
// descriptor only. The bytes used (0 when it does not decode) and its text.
size_t decode_path(const uint8_t* at, uint32_t available, std::string* text) {
  // A failure to create the head is reported like a path that does not decode: 0 bytes used.
  QxIOI* head = as_CreateIOI(nullptr);
  if (!head) return 0;
  // available bounds the decode, so a size byte claiming more words than remain cannot read past
  // the descriptor.
  const uint16_t used = as_DecodeIOI(head, at, available, 1);
  if (used != 0) {
    // The first call, with no buffer, yields the length used to size the string with one byte to
    // spare; the second writes the text and its result trims the string.
    std::string t(as_hIOI_Format(nullptr, 0, head) + 1u, '\0');
    t.resize(as_hIOI_Format(t.data(), static_cast<uint32_t>(t.size()), head));
    *text = t;
  }
  // The head is freed on both the decoded and the failed path.
  as_FreeIOI(head);
  return used;
}

// counted[0] is the word count; the payload holds that count word plus the words. Example: count 3
// gives payload 8, so a narrow pack writes the byte 8 and four words, 9 bytes in all.
uint32_t pack(const uint16_t* counted, uint8_t* out, uint32_t outSize, bool wide) {
  if (!counted || !out) return 0;
  const uint32_t payload = (uint32_t(counted[0]) + 1) * 2;
  const uint32_t head = wide ? 2 : 1;
  // A u8 length holds at most 255, so narrow packing takes at most 126 words: 127 would give 256.
  if (!wide && payload > 255) return 0;
  // The sum is formed in 64 bits so a large payload cannot wrap; nothing is written when it does
  // not fit.
  if (uint64_t(head) + payload > outSize) return 0;
  std::span<uint8_t> o(out, outSize);
  if (wide) {
    bytes::store<uint16_t>(o, 0, static_cast<uint16_t>(payload));
  } else {
    bytes::store<uint8_t>(o, 0, static_cast<uint8_t>(payload));
  }
  // i runs from 0 to the count inclusive, so the count word is written first, right after the
  // length.
  for (uint32_t i = 0; i <= counted[0]; ++i) bytes::store<uint16_t>(o, head + 2 * i, counted[i]);
  return head + payload;
}

}  // namespace

extern "C" {

// Apart from the attribute-0 check and the < 100 cut-offs, the mask depends on the class, the flag
// (0x8B) and instance 0 (0x69); classes not listed give 0. Instance 0 is answered only for class
// 0x69, whose mask there differs from its instances'.
uint32_t oa_GetACgsvMask(uint16_t classId, uint16_t instance, uint16_t attribute, uint16_t flag) {
  if (attribute == 0) {
    LogTextNewLine(zc::format("ERROR in oa_GetACgsvMask() - Attribute == 0; Class == %d", classId).c_str());
    return 0;
  }
  // Class 0x69 is the only one that answers for instance 0; every other class gives 0 there.
  if (instance == 0 && classId != 0x69) return 0;
  switch (classId) {
    case 0x01: return 0x000000FE;
    case 0x68: return 0x0078400E;
    case 0x69: return instance == 0 ? 0x00000A00 : 0x000040F0;
    case 0x6D: return 0x00000200;
    case 0x6F: return attribute < 100 ? 0x0000033C : 0;
    case 0x70: return 0x0001F1C4;
    case 0x73: return 0x00003FFE;
    case 0x77: return 0x00000006;
    case 0x8B: return flag ? 0x0000002A : 0x0000000A;
    case 0x8D: return 0x0401BE44;
    case 0x8E: return 0x00000008;
    case 0xA2: return attribute < 100 ? 0x00197F5E : 0;
    case 0xA3: return attribute < 100 ? 0x000001FE : 0;
    case 0xB0: return 0x00000400;
    case 0xB1: {
      uint32_t mask = 0;
      // Only class 0xB1 chooses the mask by the attribute's group of 32.
      return axis_mask(true, attribute, flag, &mask) ? mask : 0;
    }
    default: return 0;
  }
}

// Unlike the get mask, instance 0 is always refused and classes outside 0x68 to 0xB1 are refused
// before the switch.
uint32_t oa_GetACssvMask(uint16_t classId, uint16_t instance, uint16_t attribute, uint16_t flag) {
  if (attribute == 0) {
    LogTextNewLine(zc::format("ERROR in oa_GetACssvMask() - Attribute == 0; Class == %d", classId).c_str());
    return 0;
  }
  // Classes 0x6F, 0xA2 and 0xA3 apply no < 100 test here; single_value refuses those attributes
  // and shifts the rest down by 100.
  if (instance == 0 || classId < 0x68 || classId > 0xB1) return 0;
  switch (classId) {
    case 0x68: return 0x0038400E;
    case 0x69: return 0x00000080;
    case 0x6F: return 0x0000033C;
    case 0x70: return flag ? 0x0000F180 : 0x0000F1C4;
    case 0x73: return 0x00000036;
    case 0x8B: return flag ? 0x0000002A : 0x0000000A;
    case 0x8D: return 0x0401BE44;
    case 0x8E: return 0x00000008;
    case 0xA2: return 0x000CBFAE;
    case 0xA3: return 0x000000FE;
    case 0xB1: {
      uint32_t mask = 0;
      return axis_mask(false, attribute, flag, &mask) ? mask : 0;
    }
    default: return 0;
  }
}

namespace {
// Returns the attribute's bit in the class mask and writes the bit index back through attribute.
// Example: a set on class 0xA2, attribute 103, takes mask 0x000CBFAE and bit 3, so it returns 1
// and leaves attribute at 3.
uint16_t single_value(bool get, uint16_t classId, uint16_t instance, uint16_t* attribute, uint16_t flag) {
  if (!attribute) return 0;
  uint16_t a = *attribute;
  // The mask is fetched with the unreduced attribute, so class 0xB1 picks its group of 32 before
  // the index is cut down.
  const uint32_t mask = get ? oa_GetACgsvMask(classId, instance, a, flag) : oa_GetACssvMask(classId, instance, a, flag);
  // For these three classes, set attributes are numbered from 100; anything below is refused.
  if (!get && (classId == 0x6F || classId == 0xA2 || classId == 0xA3)) {
    if (a < 100) return 0;
    a = static_cast<uint16_t>(a - 100);
  }
  // A 0xB1 get of attribute 40 with flag set uses group 1 (0x1FFF000F) and bit 8, which is clear,
  // so it gives 0 and attribute 8.
  if (classId == 0xB1) {
    if (a >= 256) return 0;
    a = a % 32;
  }
  *attribute = static_cast<uint16_t>(a % 32);
  return (mask >> (a % 32)) & 1;
}
}  // namespace

uint16_t oa_isACgsv(uint16_t classId, uint16_t instance, uint16_t* attribute, uint16_t flag) {
  return single_value(true, classId, instance, attribute, flag);
}

uint16_t oa_isACssv(uint16_t classId, uint16_t instance, uint16_t* attribute, uint16_t flag) {
  return single_value(false, classId, instance, attribute, flag);
}

uint16_t oa_FindAttributeRowOf(const ap_CIA* table, uint16_t attribute) {
  return oa_FindAttributeRow(table, attribute);
}

// The list has static storage, so the pointer stays valid for the program's lifetime.
const uint16_t* oa_GetRouterObjectList() { return kRouterObjects; }

void oa_MessageRouter(const uint16_t* objectList) {
  if (!objectList) return;
  // The lock object lives for the whole function, so the header, each class line and the closing
  // blank line are all logged under it.
  CommLogFileCriticalSection log_lock;
  LogTextNewLine("");
  LogTextNewLine(zc::format("%-40s%-5d", "AC Class Objects", objectList[0]).c_str());
  for (uint16_t i = 1; i <= objectList[0]; ++i) {
    const uint16_t c = objectList[i];
    const char* name = as_LookupClassName(c);
    std::string text;
    if (name) {
      text = name;
    } else {
      // Without a looked-up name, class 0xA1 gets a fixed name and every other class its number;
      // both get the template suffix.
      text = c == 0xA1 ? "Non-Volatile Storage" : zc::format("Class(%d)", c);
      text += " - No ADF Template";
    }
    LogTextNewLine(zc::format("%-40s%-5d", text.c_str(), c).c_str());
  }
  LogTextNewLine("");
}

uint32_t oa_PackCountedWords(const uint16_t* counted, uint8_t* out, uint32_t outSize) {
  return pack(counted, out, outSize, false);
}

uint32_t oa_PackCountedWords16(const uint16_t* counted, uint8_t* out, uint32_t outSize) {
  return pack(counted, out, outSize, true);
}

// Dimension and structure bits are masked off; unknown codes hit a debug checkpoint and count as 2
// bytes.
uint16_t oa_GetDataTypeSize(uint16_t dataType) {
  bool known = false;
  const uint16_t size = element_size(dataType & 0x1FFF, &known);
  if (!known) as_DebugCheckpoint("oa_GetDataTypeSize");
  return size;
}

// The dimension bits are returned in place, not shifted: two dimensions come back as 0x4000. Each
// out pointer may be null, and unknown codes return 2 silently.
uint16_t DTType_decode(uint16_t dataType, uint16_t* elementary, uint16_t* dimensions, uint16_t* structure) {
  if (elementary) *elementary = dataType & 0x1FFF;
  if (dimensions) *dimensions = dataType & 0x6000;
  if (structure) *structure = dataType & 0x8000;
  bool known = false;
  return element_size(dataType & 0x1FFF, &known);
}

// Example: type 0x40C4 (4-byte elements, two dimensions) with dimensions {10, 3} gives parts 2 and
// 120 bytes. Null dimensions give the element size alone, a zero dimension gives 0, and products
// beyond 32 bits stop at UINT32_MAX.
uint32_t oa_GetDataTypeBytes(uint16_t dataType, const uint32_t* dimensions, uint16_t* parts) {
  uint16_t dims = 0;
  const uint64_t size = DTType_decode(dataType, nullptr, &dims, nullptr);
  const uint16_t n = dims >> 13;
  if (parts) *parts = n;
  uint64_t total = size;
  for (uint16_t i = 0; i < n && dimensions; ++i) {
    total *= dimensions[i];
    if (total > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(total);
}

uint16_t oa_DataTypeFromFormat(uint16_t format, uint16_t dimensions) {
  uint16_t type = 0;
  // High byte 0x04 yields only the structure bit, no elementary type.
  if ((format & 0xFF00) == 0x400) {
    type = 0x8000;
  } else if ((format & 0xF0) == 0x50) {
    type = 0xF80;
  } else if ((format & 0xF0) == 0x60) {
    type = (format & 0xF) == 4 ? 0xCB : 0xCA;
  } else {
    switch (format & 0xF) {
      case 1: type = 0xC2; break;
      case 2: type = 0xC3; break;
      case 3: type = 0xC4; break;
      case 7: type = 0xC1; break;
      case 8: type = 0xD1; break;
      case 9: type = 0xD2; break;
      case 10: type = 0xD3; break;
      case 11: type = 0xF83; break;
      case 12: type = 0xF82; break;
      case 13: type = 0xF81; break;
      case 14: type = 0xC5; break;
      default: type = 0; break;
    }
  }
  // Dimensions 1 to 3 go into bits 13 and 14; other counts, or a format that is 0 apart from bit
  // 0x100, add none. Example: format 0x143 with 2 dimensions gives 0xC4 | 0x4000 = 0x40C4.
  if ((format & ~0x100) != 0 && dimensions >= 1 && dimensions <= 3) type |= static_cast<uint16_t>(dimensions << 13);
  return type;
}

// The reverse of the mapping above for this case: 0x40C4 gives 0x43 | 0x100 = 0x143. An unknown
// elementary type gives 0 whatever its dimension or structure bits.
uint16_t oa_ItemType(uint16_t dataType) {
  const uint16_t f = format_of(dataType & 0x1FFF);
  if (!f) return 0;
  return static_cast<uint16_t>(f | ((dataType & 0x6000) ? 0x100 : 0) | ((dataType & 0x8000) ? 0x400 : 0));
}

uint16_t oa_IsReadByIdPhysicalAddress(const uint8_t* device, uint32_t deviceSize) {
  uint8_t major = 0, minor = 0;
  // Without device info the answer is 1; otherwise 5.1 and later answer 1 while 5.0 and earlier
  // answer 0.
  if (!device_revision(device, deviceSize, &major, &minor)) return 1;
  return major > 5 || (major == 5 && minor != 0);
}

uint16_t oa_GetUDTHeaderSize(const uint8_t* device, uint32_t deviceSize) {
  uint8_t major = 0, minor = 0;
  // Without device info the header is 20 bytes; 6.0 gives 16, 6.1 or any 7.x or later gives 20.
  if (!device_revision(device, deviceSize, &major, &minor)) return 20;
  return (major == 6 && minor != 0) || major >= 7 ? 20 : 16;
}

uint16_t oa_GetTrendTimeFirstYear(uint16_t attribute) {
  // If the call leaves format unchanged, its low byte 0 selects 1970; a low byte of 128 or more
  // selects 1972.
  uint16_t format = 0x0400;
  oa_GetSpecialFormat(0xB2, 1, attribute, &format);
  return (format & 0xFF) < 128 ? 1970 : 1972;
}

void oa_DisplayTrendDriver(const uint8_t* data, uint32_t length) {
  if (!data) return;
  bytes::Reader in(std::span<const uint8_t>(data, length));
  CommLogFileCriticalSection log_lock;
  uint16_t type = 0;
  // Every failed read ends the display quietly, leaving the fields logged so far.
  if (!in.read(&type)) return;
  if (type != 1 && type != 2) {
    LogTextNewLine(zc::format("Un-Supported Driver Type ID - %d", type).c_str());
    return;
  }
  LogTextNewLine(zc::format("Driver Type ID      %d", type).c_str());
  uint8_t compare = 0, stamp = 0, count = 0;
  if (!in.read(&compare)) return;
  LogTextNewLine(zc::format("Compare Flag        %d", compare).c_str());
  if (type == 2) {
    if (!in.read(&stamp)) return;
    LogTextNewLine(zc::format("Time Stamp Flag     %d", stamp).c_str());
  }
  if (!in.read(&count)) return;
  LogTextNewLine(zc::format("Count               %d", count).c_str());
  for (uint16_t item = 0; item < count; ++item) {
    if (type == 2) {
      uint16_t dataLength = 0;
      if (!in.read(&dataLength)) return;
      LogTextNewLine(zc::format("Data Length         %d  bytes", dataLength).c_str());
    }
    if (in.remaining() == 0) return;
    std::string path;
    // Only the bytes still unread are handed to the path decoder.
    const size_t used = decode_path(data + in.position(), static_cast<uint32_t>(in.remaining()), &path);
    if (used == 0) {
      LogTextNewLine("Address IOI         <Bad IOI Format!>");
      return;
    }
    LogTextNewLine(("Address IOI         " + path).c_str());
    // The reader is advanced by the bytes the path used, so the mask or next item is read right
    // after it.
    in.skip(used);
    if (type == 1) {
      uint32_t mask = 0;
      if (!in.read(&mask)) return;
      LogTextNewLine(zc::format("Mask                %08x", mask).c_str());
    }
  }
}

void oa_DisplayDriverUID(const uint8_t* data, uint32_t length) {
  if (!data || length < 2) return;
  // Logs the first two bytes as a little-endian u16; fewer than two bytes log nothing.
  LogTextNewLine(zc::format("Driver UID %d", data[0] | data[1] << 8).c_str());
}

}  // extern "C"

namespace {

// The next test object id; each id handed out is 0x10000 above the last, so the low 16 bits stay
// zero (0x0BAD0000, then 0x0BAE0000).
uint32_t g_test_object_id = 0x0BAD0000;

// Values per 0x85 block: 32, 16, 8, 4, 2, 1 for blocks 0 to 5, none after.
uint32_t obj133_count(uint32_t block) { return block < 6 ? 32u >> block : 0; }

uint32_t next_test_object_id() {
  const uint32_t id = g_test_object_id;
  g_test_object_id += 0x10000;
  return id;
}

// The fields of test object 0x8D in check order (numbered from 1).
enum class Obj141Kind { kFixed, kOwnId, kIdOfWord1, kOptional };
// at and size are byte offsets within the image. kFixed compares with the pattern, kOwnId accepts
// any id but 0 and 0xFFFFFFFF, kIdOfWord1 compares with a pattern built around the data's own id,
// and kOptional also accepts all zeros.
struct Obj141Field {
  uint32_t at, size;
  Obj141Kind kind;
};

// 14 listed fields, 26 counters and 2 optional fields make the 42 of kObj141Fields; the list order
// gives the number oa_Obj141VerifyData returns.
std::vector<Obj141Field> obj141_fields(uint32_t imageSize) {
  using K = Obj141Kind;
  std::vector<Obj141Field> f = {
      {0, 2, K::kFixed},                           // 1: 0x0BAD
      {2, 2, K::kFixed},                           // 2: 0xABCD
      {4, 4, K::kOwnId},                           // 3
      {8, 4, K::kIdOfWord1},                       // 4
      {kObj141CountAt, 2, K::kFixed},              // 5: 128
      {kObj141CountAt + 2, 128, K::kFixed},        // 6: 1 to 128
      {kObj141SecondCountAt, 2, K::kFixed},        // 7: 128
      {kObj141SecondCountAt + 2, 128, K::kFixed},  // 8: 16 to 143
      {kObj141ValuesAt, 4, K::kFixed},             // 9: 8000
      {kObj141ValuesAt + 4, 4, K::kFixed},         // 10: 500
      {kObj141ValuesAt + 8, 2, K::kFixed},         // 11: 2
      {kObj141ValuesAt + 10, 2, K::kFixed},        // 12: 7
      {kObj141ValuesAt + 12, 2, K::kFixed},        // 13: 17
      {kObj141ValuesAt + 14, 2, K::kFixed},        // 14: 25
  };
  for (uint32_t i = 0; i < 26; ++i) f.push_back({kObj141CountersAt + i, 1, K::kFixed});   // 15 to 40
  f.push_back({kObj141OptionalAt, 2, K::kOptional});                                      // 41
  // The last field takes the rest of the image: 2 bytes for the 318-byte image, 38 for the
  // 354-byte one.
  f.push_back({kObj141OptionalAt + 2, imageSize - kObj141OptionalAt - 2, K::kOptional});  // 42
  return f;
}

void build_obj141(std::span<uint8_t> img, uint32_t id) {
  bytes::store<uint16_t>(img, 0, 0x0BAD);
  bytes::store<uint16_t>(img, 2, 0xABCD);
  bytes::store<uint32_t>(img, 4, id);
  // Word 1 holds id + 4, standing for the address four bytes past the image's start.
  bytes::store<uint32_t>(img, 8, id + 4);
  bytes::store<uint16_t>(img, kObj141CountAt, 128);
  bytes::store<uint16_t>(img, kObj141SecondCountAt, 128);
  for (uint32_t i = 0; i < 128; ++i) {
    bytes::store<uint8_t>(img, kObj141CountAt + 2 + i, static_cast<uint8_t>(1 + i));
    bytes::store<uint8_t>(img, kObj141SecondCountAt + 2 + i, static_cast<uint8_t>(16 + i));
  }
  bytes::store<uint32_t>(img, kObj141ValuesAt, 8000);
  bytes::store<uint32_t>(img, kObj141ValuesAt + 4, 500);
  const uint16_t small[4] = {2, 7, 17, 25};
  for (uint32_t i = 0; i < 4; ++i) bytes::store<uint16_t>(img, kObj141ValuesAt + 8 + 2 * i, small[i]);
  for (uint32_t i = 0; i < 26; ++i) bytes::store<uint8_t>(img, kObj141CountersAt + i, static_cast<uint8_t>(1 + i));
  bytes::store<uint16_t>(img, kObj141OptionalAt, 0x8D8D);
  // Each tail byte holds the low byte of its own offset, so offset 316 holds 0x3C.
  for (size_t at = kObj141OptionalAt + 2; at < img.size(); ++at) {
    bytes::store<uint8_t>(img, at, static_cast<uint8_t>(at));
  }
}

}  // namespace

namespace zc {

void build_test_object(uint16_t classId, std::span<uint8_t> img) {
  // The whole image is zeroed first, so unfilled bytes are zero and any other class gets an
  // all-zero image.
  bytes::fill(img, 0, img.size());
  if (classId == 0x85) {
    // The image's own address and that of its word 1 are ids: the image
    // lives in 64-bit memory, the controller keeps 32 bits.
    const uint32_t id = next_test_object_id();
    const uint32_t head[6] = {id, id + 4, 123, 0xBAD00, 13, 4};
    for (uint32_t i = 0; i < 6; ++i) bytes::store<uint32_t>(img, 4 * i, head[i]);
    // Blocks of 148 bytes start at offset 24: five header words, then room for 32 values. Eighteen
    // blocks end at 24 + 18 × 148 = 2688, the kObj133Size image.
    for (uint32_t k = 0; k < kObj133Blocks; ++k) {
      const size_t at = kObj133Head + k * kObj133Block;
      const uint32_t n = obj133_count(k);
      const uint32_t words[5] = {0x010BAD01, 0x00BADBAC, 2, 3, n};
      for (uint32_t i = 0; i < 5; ++i) bytes::store<uint32_t>(img, at + 4 * i, words[i]);
      for (uint32_t v = 1; v <= n; ++v) bytes::store<uint32_t>(img, at + 20 + 4 * (v - 1), v);
    }
  } else if (classId == 0x8D) {
    // An image shorter than kObj141Size stays all zero.
    if (img.size() >= kObj141Size) build_obj141(img, next_test_object_id());
  } else if (classId == 0xA4) {
    bytes::store<uint16_t>(img, 0, 1);
    bytes::store<uint16_t>(img, 2, 2);
    bytes::store<uint32_t>(img, 4, 0xBAD00);
    bytes::store<uint32_t>(img, 8, 0xFF0BADFF);
    // Records of 40 bytes start at offset 12, and 12 + 128 × 40 = 5132 = kObj164Size. Odd records
    // get a first word of 2 and the second tail, even ones 1 and the first tail.
    for (uint32_t r = 0; r < kObj164Records; ++r) {
      const size_t at = kObj164Head + r * kObj164Record;
      const bool second = r % 2 == 1;
      bytes::store<uint16_t>(img, at, second ? 2 : 1);
      bytes::store<uint16_t>(img, at + 2, 32);
      for (uint32_t b = 0; b < 32; ++b) bytes::store<uint8_t>(img, at + 4 + b, static_cast<uint8_t>(b + 1));
      const uint8_t tail[2][4] = {{3, 62, 1, 0}, {4, 63, 2, 1}};
      bytes::store_bytes(img, at + 36, tail[second], 4);
    }
  }
}

}  // namespace zc

extern "C" {

int32_t oa_Obj133VerifyData(const uint8_t* data, uint32_t size) {
  if (!data) return 1;
  std::span<const uint8_t> d(data, size);
  // 0xFFFFFFFF, passed as get's third argument, is also an id value rejected below, and none of
  // the expected words equals it.
  auto word = [&](size_t at) { return bytes::get<uint32_t>(d, at, 0xFFFFFFFF); };
  const uint32_t id = word(0);
  if (size < 4 || id == 0 || id == 0xFFFFFFFF) return 1;
  // The id itself is only checked for 0 and 0xFFFFFFFF; word 1 must then be id + 4.
  if (word(4) != id + 4) return 2;
  if (word(8) != 123) return 3;
  if (word(12) != 0xBAD00) return 4;
  if (word(16) != 13 || word(20) != 4) return 5;
  for (uint32_t k = 0; k < kObj133Blocks; ++k) {
    const size_t at = kObj133Head + k * kObj133Block;
    const uint32_t n = obj133_count(k);
    bool same = word(at) == 0x010BAD01 && word(at + 4) == 0x00BADBAC && word(at + 8) == 2 && word(at + 12) == 3 &&
                word(at + 16) == n;
    for (uint32_t v = 1; same && v <= n; ++v) same = word(at + 20 + 4 * (v - 1)) == v;
    // Block k fails as number k + 6, so the numbers run from 6 to 23 after the five head checks.
    if (!same) return static_cast<int32_t>(k + 6);
  }
  return 0;
}

int32_t oa_Obj141VerifyData(const uint8_t* data, uint32_t size) {
  // The expected image size follows the class's current revision, not the size of the data passed
  // in.
  const uint32_t imageSize = as_GetCIPClassRevision(0x8D, 1) < kObj141Rev3 ? kObj141Size : kObj141SizeRev3;
  if (!data) return 1;
  std::span<const uint8_t> d(data, size);
  const uint32_t id = bytes::get<uint32_t>(d, 4);
  // The pattern with the data's own id: the id is only known by its
  // relation to the id of word 1.
  std::vector<uint8_t> pattern(imageSize);
  build_obj141(pattern, id);
  int32_t number = 0;
  for (const Obj141Field& f : obj141_fields(imageSize)) {
    ++number;
    // A field that runs past the data's end fails with its own number.
    if (!bytes::fits(size, f.at, f.size)) return number;
    const uint8_t* got = data + f.at;
    bool same = std::memcmp(got, pattern.data() + f.at, f.size) == 0;
    if (f.kind == Obj141Kind::kOwnId) same = id != 0 && id != 0xFFFFFFFF;
    if (f.kind == Obj141Kind::kOptional && !same)
      same = std::all_of(got, got + f.size, [](uint8_t b) { return b == 0; });
    if (!same) return number;
  }
  return 0;
}

int32_t oa_Obj164VerifyData(const uint8_t* data, uint32_t size) {
  std::vector<uint8_t> pattern(kObj164Size);
  // The pattern is rebuilt on each call and must match the data byte for byte: header parts fail
  // as 1 to 4, records as 5 to 132.
  zc::build_test_object(0xA4, pattern);
  if (!data) return 1;
  std::span<const uint8_t> d(data, size);
  const size_t parts[4][2] = {{0, 2}, {2, 2}, {4, 4}, {8, 4}};
  for (int i = 0; i < 4; ++i) {
    if (!bytes::fits(size, parts[i][0], parts[i][1]) ||
        std::memcmp(data + parts[i][0], pattern.data() + parts[i][0], parts[i][1]) != 0) {
      return i + 1;
    }
  }
  for (uint32_t r = 0; r < kObj164Records; ++r) {
    const size_t at = kObj164Head + r * kObj164Record;
    if (!bytes::fits(d.size(), at, kObj164Record) || std::memcmp(data + at, pattern.data() + at, kObj164Record) != 0) {
      return static_cast<int32_t>(5 + r);
    }
  }
  return 0;
}

int32_t oa_Obj240VerifyData(const uint8_t* data, uint32_t size) {
  uint16_t classSize = 0, instanceSize = 0;
  // A class size lookup that does not return 0 gives -1 before anything is compared.
  if (oa_GetClassStructureSizes(0xF0, &classSize, &instanceSize) != 0) return -1;
  // The builder fills the registered size.
  std::vector<uint8_t> fresh(instanceSize);
  oa_BuildDefaultInstance(0xF0, 0, nullptr, fresh.data());
  // Groups of 16 bytes; the last may be shorter. A 718-byte instance gives groups 0 to 44, the
  // last 14 bytes long, so failures run from 128 to 172. An instance size of 0 compares nothing
  // and returns 0.
  for (uint32_t g = 0; g * kObj240Group < fresh.size(); ++g) {
    const size_t at = g * kObj240Group;
    const size_t n = std::min<size_t>(kObj240Group, fresh.size() - at);
    // Null data, or data ending inside a group, fails at that group.
    if (!data || !bytes::fits(size, at, n) || std::memcmp(data + at, fresh.data() + at, n) != 0) {
      return static_cast<int32_t>(128 + g);
    }
  }
  return 0;
}

}  // extern "C"
