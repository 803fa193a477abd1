// Value formatting for the log (see logvalue.h).
#include "comm/messages/logvalue.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/valueconv.h"
#include "comm/messages/adf.h"
#include "comm/messages/attrcodec.h"
#include "comm/messages/attroverride.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/ctime.h"
#include "comm/messages/instance.h"
#include "comm/messages/objdata.h"
#include "comm/messages/structattr.h"
#include "formats/bytes.h"

namespace {

namespace zb = zq::bytes;

// Passed to as_DebugCheckpoint wherever the data or a record definition does not match what the
// walk expects.
const char* const kCheckpoint = "STEP; SHOW CALLS";
// The style argument given to both date-time conversions in date_suffix.
constexpr uint16_t kTimeStyle = 2;

// Type flags of the special format table.
// 0x1: an array of structures with the count of its record (the default).
constexpr uint16_t kFlagCountPlusOne = 0x2;
constexpr uint16_t kFlagCountedStructs = 0x4;
// Either 0x4 or 0x10 makes write_structure_array take the stored array count as the number of
// structures instead of the structure record's own count.
constexpr uint16_t kFlagStructsFromCount = 0x10;
// The stored array count is a number of bits, so array_elements rounds it up to bytes: a count of
// 10 gives (10 + 7) / 8 = 2 elements.
constexpr uint16_t kFlagCountInBits = 0x8;
// The first array sized by an array-size row fixes the count for every later such array of the
// same attribute, until Leave clears first_counted.
constexpr uint16_t kFlagFirstCountRules = 0x20;
// Only read together with 0x20: a stored count of 0xFFFF is taken as 0 elements.
constexpr uint16_t kFlagMaxMeansZero = 0x40;
// member_walk hands the first named plain record to write_array_list, which then takes the rest of
// the chain.
constexpr uint16_t kFlagArrayList = 0x200;
// Flags 0x80, 0x100, 0x400 and 0x800 pick the epoch year (1972 or 1970) that date_suffix passes to
// the time conversions for 8-byte and 2-byte values.
constexpr uint16_t kFlagLtime1972 = 0x80;
constexpr uint16_t kFlagDat1972 = 0x100;
constexpr uint16_t kFlagLtime1970 = 0x400;
constexpr uint16_t kFlagDat1970 = 0x800;

// is_typed_value looks for this bit in the format of the record after a u16 decimal record.
constexpr uint16_t kFormatFormalType = 0x2000;  // modifier of the formal type record

// Module state, guarded by LogFileCS.
struct State {
  // The attribute being written, set by oa_Format_Attribute and reset by Leave; date_suffix,
  // suppressed and a few special cases match on these.
  uint16_t cls = 0, table = 0, attribute = 0;
  // Spaces put before each line; each nested writer adds 2 and takes them off again when it is
  // done.
  uint16_t indent = 0;
  // The last value of a non-array record of up to 4 bytes (cut to 16 bits), or an array list's
  // count; later arrays and structure arrays can take it as their size.
  uint16_t array_count = 0;
  // Set by a hidden (unnamed) count record; the next string, text or array uses it as its length
  // and sets it back to 0.
  uint16_t length_field = 0;
  // Type flags from the special format table, or 0 when the attribute has no row there.
  uint16_t flags = 0;
  bool structure_array = false;  // an array of structures is being written
  bool first_counted = false;    // the first sized array fixed the count (flag 0x20)
  // The element count fixed by the first sized array while flag 0x20 is set.
  uint16_t first_count = 0;
} g;

// Pads on the right only; a name already at or past the width comes back unchanged.
std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// The width left for a name after the indent, never less than 1, so deep indents still give a
// positive padding width.
size_t name_width() { return g.indent >= kLogNameColumn ? 1 : kLogNameColumn - g.indent; }

// A line is the indent, the name padded to the name column, then the value. When the name fills
// the column, one space is added so the two do not run together. With an empty value the name is
// written as it is, without padding.
void line(const std::string& name, const std::string& value) {
  std::string l(g.indent, ' ');
  l += value.empty() ? name : pad(name, name_width());
  if (name.size() >= name_width() && !value.empty()) l += ' ';
  l += value;
  LogTextNewLine(l.c_str());
}

// The value formatter's text. Its date-time text reads seconds of the second
// 64-bit form only; a date-time value of another size (the microsecond
// counts of the definition files) is shown as its number, and the attribute's
// epoch flags add its date text behind it.
std::string value_text(const uint8_t* value, uint16_t format, uint32_t size) {
  // Zero-filled so the text is terminated even when as_FormatValue writes nothing.
  char text[128] = {};
  // A date-time format of any size other than QX_SIZE_64EX keeps its size and modifier bits but
  // gets the decimal radix, so its number is written instead of a date.
  if ((format & 0xF0) == QX_RADIX_DATETIME && (format & 0x0F) != QX_SIZE_64EX) {
    format = uint16_t((format & ~0xF0) | QX_RADIX_DECIMAL);
  }
  as_FormatValue(text, value, format, sizeof text, size);
  return text;
}

// The low nibble of a format is its size code; size_code_bytes turns it into a byte count, and 0
// means the size is not a fixed number of bytes.
uint16_t element_bytes(uint16_t format) { return size_code_bytes(uint16_t(format & 0x0F)); }

// Text written after a value's number; empty unless one of the three cases below matches.
std::string date_suffix(std::span<const uint8_t> b, size_t at, uint16_t n) {
  char text[kTimeTextWork] = {};
  // An 8-byte value under an LTIME flag is read as a u64 and turned into a date. The date is added
  // only when the conversion returns 0 or the cut status, so a failed conversion adds nothing.
  if (n == 8 && (g.flags & (kFlagLtime1970 | kFlagLtime1972))) {
    const uint64_t lt = zb::get<uint64_t>(b, at);
    const uint16_t first = (g.flags & kFlagLtime1972) ? 1972 : 1970;
    const uint16_t s = oa_GetASCIIFromLTIME(text, sizeof text, lt, kTimeStyle, first);
    if (s == 0 || s == kTimeLtimeCut) return std::string(" ") + text;
  }
  // The conversion is handed the bytes starting four before this 2-byte value, so it needs at
  // least four bytes ahead of it in the data.
  if (n == 2 && (g.flags & (kFlagDat1970 | kFlagDat1972)) && at >= 4) {
    const uint16_t first = (g.flags & kFlagDat1972) ? 1972 : 1970;
    const uint16_t s = oa_GetASCIIFromDateAndTime(text, sizeof text, b.data() + at - 4, kTimeStyle, first);
    if (s == 0 || s == kTimeDateAndTimeCut) return std::string("     ") + text;
  }
  // Only with no type flags and this one attribute: a 4-byte value of 0 to 4 gets its state name,
  // and any larger value gets "Invalid".
  if (n == 4 && g.flags == 0 && g.cls == 0x8E && g.table == 1 && g.attribute == 0x1A) {
    static const char* const kStates[] = {"Idle", "Initializing", "Downloading", "Aborted", "Finalizing"};
    const uint32_t v = zb::get<uint32_t>(b, at);
    return std::string("  ") + (v < 5 ? kStates[v] : "Invalid");
  }
  return {};
}

// The second test matches that class and attribute in any table.
bool suppressed() {
  return (g.cls == 0x6D && g.table == 1 && g.attribute == 0x16) || (g.cls == 0x338 && g.attribute == 0x1C);
}

// Elements of an array record that is not a string: the record's count, or
// the length field for a count of 0; an array-size row or type flag 0x8 takes
// the stored array count instead.
uint32_t array_elements(uint16_t member, uint16_t count) {
  // The special array-size lookup takes precedence over flag 0x8 and over the record's own count.
  uint16_t rowCount = 0;
  if (oa_GetSpecialArraySize(g.cls, g.table, g.attribute, member, &rowCount)) {
    uint32_t n = g.array_count;
    if (g.flags & kFlagFirstCountRules) {
      if (g.first_counted) return g.first_count;
      // Example: with 0x20 and 0x40 set and a stored count of 0xFFFF, this array and every later
      // sized array of the attribute get 0 elements.
      if ((g.flags & kFlagMaxMeansZero) && n == 0xFFFF) n = 0;
      g.first_counted = true;
      g.first_count = uint16_t(n);
    }
    return n;
  }
  if (g.flags & kFlagCountInBits) return (uint32_t(g.array_count) + 7) / 8;
  // A count of 0 in the record means the length came from a hidden count record before it.
  return count ? count : g.length_field;
}

// A text of `n`-byte characters, as many as the length field says: a line
// with the count and the character size, one line per character with its
// value, then the characters as text (those outside printable ASCII as '?').
int64_t write_wide_text(std::span<const uint8_t> b, size_t at, const char* name, uint16_t n) {
  // The character count comes from the length field, so a preceding hidden count is needed. Every
  // byte must fit before anything is written, or the result is -1.
  const uint32_t chars = g.length_field;
  if (!zb::fits(b.size(), at, size_t(chars) * n)) return -1;
  line(name ? name : "", zc::format("<%u - %u Bit Words>", unsigned(chars), unsigned(n) * 8));
  std::string text;
  bool ended = false;
  g.indent += 2;
  for (uint32_t i = 0; i < chars; ++i) {
    uint64_t v = 0;
    // Each character is n bytes wide, loaded into a zeroed 64-bit value.
    zb::load_bytes(b, at + size_t(i) * n, &v, n);
    line(zc::format("Data[%u]", unsigned(i)), zc::format("%llu", static_cast<unsigned long long>(v)));
    // After the first zero character the text stops growing, but every character still gets its
    // own Data line.
    if (v == 0) ended = true;
    if (!ended) text += (v >= 0x20 && v < 0x7F) ? char(v) : '?';
  }
  g.indent -= 2;
  line("", text.empty() ? "<null>" : text);
  // Clears the length field so the next array does not reuse this length.
  g.length_field = 0;
  return int64_t(chars) * n;
}

// Writes one record's value(s) at `at` (`member`: the record's place in the
// attribute's chain); the bytes taken, or -1 when the data does not hold them.
int64_t write_record(std::span<const uint8_t> b, size_t at, const char* name, uint16_t count, uint16_t format,
                     uint16_t member) {
  // Non-array records read one value of n bytes. Array records are handled in three ways: 1-byte
  // ASCII strings, wider character texts, and arrays of numbers.
  const uint16_t n = element_bytes(format);
  uint16_t size = 0, radix = 0, mods = 0;
  as_DataFormat(&size, &radix, &mods, format);
  const bool array = (format & QX_MOD_ARRAY) != 0;
  if (!array) {
    if (n == 0 || !zb::fits(b.size(), at, n)) return -1;
    const uint8_t* v = b.data() + at;
    // Values of 1 and 2 bytes are read at their own size; any other size reads 4 bytes.
    const uint32_t raw = n == 1 ? v[0] : n == 2 ? zb::get<uint16_t>(b, at) : zb::get<uint32_t>(b, at);
    if (n <= 4) g.array_count = uint16_t(raw);
    // An unnamed scalar writes no line. Its value becomes the length field of the next array, and
    // a value above 0xFFFF hits a checkpoint because the field holds only 16 bits.
    if (!name || !*name) {
      // A hidden count: sizes the next array.
      if (n == 4 && raw > 0xFFFF) as_DebugCheckpoint(kCheckpoint);
      g.length_field = uint16_t(raw);
      return n;
    }
    std::string text = value_text(v, format, n);
    // Format bit 0x800 puts a '*' before the name and pads the name one place narrower, so the
    // value stays in the same column as on other lines.
    if (format & 0x800) {
      std::string l(g.indent, ' ');
      l += "*" + pad(name, name_width() - 1) + text + date_suffix(b, at, n);
      LogTextNewLine(l.c_str());
    } else {
      line(name, text + date_suffix(b, at, n));
    }
    return n;
  }
  // Arrays.
  if (n == 1 && radix == QX_RADIX_ASCII) {
    // The string length is the length field, not the record count. The text is cut at its first
    // NUL, but all len bytes are still counted as taken.
    const uint16_t len = g.length_field;
    if (!zb::fits(b.size(), at, len)) return -1;
    std::string text(reinterpret_cast<const char*>(b.data() + at), len);
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    if (suppressed())
      text = "<suppressed>";
    else if (text.empty())
      text = "<null>";
    line(name ? name : "", text);
    size_t used = len;
    // For attributes 5 and 6 of this class, an odd length takes one more pad byte. Example: len 7
    // gives 8 bytes taken, but only 7 when just 7 bytes remain, because of the min below.
    if (g.cls == 0xF5 && g.table == 1 && (g.attribute == 5 || g.attribute == 6) && (len & 1)) ++used;
    g.length_field = 0;
    return int64_t(std::min(used, b.size() - at));
  }
  // Characters wider than 1 byte are treated as text only when the record count is 0; with a count
  // they are written as numbers.
  if (n > 1 && radix == QX_RADIX_ASCII && count == 0) return write_wide_text(b, at, name, n);
  const uint32_t elements = array_elements(member, count);
  if (n == 0) return -1;
  if (!zb::fits(b.size(), at, size_t(elements) * n)) return -1;
  // A heading "name[elements]:" with an empty value, then one indented Data line per element.
  line(zc::format("%s[%u]:", name ? name : "", unsigned(elements)), "");
  g.indent += 2;
  for (uint32_t i = 0; i < elements; ++i) {
    line(zc::format("Data[%u]", unsigned(i)), value_text(b.data() + at + size_t(i) * n, format, n));
  }
  g.indent -= 2;
  g.length_field = 0;
  return int64_t(elements) * n;
}

// A u16 decimal record followed by the formal type record: a type word and
// the descriptor bytes it announces.
bool is_typed_value(uint16_t format, const ap_ADF* next) {
  // Matches a non-array 2-byte decimal record whose next record carries bit 0x2000 and exactly
  // kFormalRoom as its count; member_walk then formats the two records as one typed value.
  uint16_t size = 0, radix = 0, mods = 0;
  as_DataFormat(&size, &radix, &mods, format);
  if (element_bytes(format) != 2 || radix != QX_RADIX_DECIMAL || (format & QX_MOD_ARRAY)) return false;
  uint16_t nextCount = 0, nextFormat = 0;
  oa_IAData(next, nullptr, &nextCount, &nextFormat);
  return (nextFormat & kFormatFormalType) != 0 && nextCount == kFormalRoom;
}

// One line per part of the descriptor's text, the first with the name; the
// bytes taken, or -1 when the data does not hold the descriptor.
int64_t write_typed_value(std::span<const uint8_t> b, size_t at, const char* name) {
  // The first u16 is the type word, and formal_descriptor_bytes gives the length of the descriptor
  // after it. Both must fit, or the result is -1.
  if (!zb::fits(b.size(), at, 2)) return -1;
  const size_t bytes = 2 + size_t(zc::formal_descriptor_bytes(zb::get<uint16_t>(b, at)));
  if (!zb::fits(b.size(), at, bytes)) return -1;
  // Zero-filled, because oa_FormalTypeText appends to whatever text the buffer already holds.
  std::vector<char> text(kFormalTypeText, '\0');
  oa_FormalTypeText(text.data(), kFormalTypeText, b.data() + at, uint32_t(bytes), 0);
  const std::string all(text.data());
  size_t from = 0;
  bool first = true;
  // Splits the text at each ';' into one line per part, with the name only on the first. Example:
  // "A;B" gives "A", then "B", and the loop ends when from reaches 4. An empty text still gives
  // one empty line.
  do {
    const size_t semi = all.find(';', from);
    const std::string part = all.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
    line(first && name ? name : "", part);
    first = false;
    from = semi == std::string::npos ? all.size() + 1 : semi + 1;
  } while (from <= all.size());
  return int64_t(bytes);
}

// The members of `elements` structures named `name` (records from `members`,
// the first numbered index + 1), each line naming the structure, the member
// and the element. A structure record among the members opens a structure
// inside each element: the rest of the chain is its member set, repeated as
// often as the last count read says, its lines named "<name>[i] <inner>".
// The bytes taken, or -1 when the data does not hold them.
int64_t write_structure_elements(const ap_ADF* members, uint16_t index, const std::string& name, uint32_t elements,
                                 std::span<const uint8_t> b, size_t at, uint16_t depth) {
  // mindex numbers the member records from index + 1 and is passed on as `member`, so array-size
  // rows can be matched per member.
  const size_t start = at;
  for (uint32_t i = 0; i < elements; ++i) {
    const size_t elementStart = at;
    uint16_t mindex = index;
    for (const ap_ADF* m = members; m;) {
      ++mindex;
      const char* member = nullptr;
      uint16_t mcount = 0, mformat = 0;
      const ap_ADF* next = oa_IAData(m, &member, &mcount, &mformat);
      m = next;
      if (mformat & QX_MOD_STRUCT) {
        // Nesting stops at kLogStructureDepth with a checkpoint and -1.
        if (depth + 1 >= kLogStructureDepth) {
          as_DebugCheckpoint(kCheckpoint);
          return -1;
        }
        const std::string inner = zc::format("%s[%u] %s", name.c_str(), unsigned(i), member ? member : "");
        // The inner structure's element count is the last count read (array_count), usually by an
        // earlier member of this element. The inner call takes the rest of the chain, so the loop
        // over members ends here.
        const int64_t used = write_structure_elements(next, mindex, inner, g.array_count, b, at, uint16_t(depth + 1));
        if (used < 0) return -1;
        at += size_t(used);
        break;
      }
      if (!member || !*member) {
        // A hidden count writes nothing and only sets the length field and array count for the
        // members after it.
        const int64_t used = write_record(b, at, "", mcount, mformat, mindex);  // a hidden count
        if (used < 0) return -1;
        at += size_t(used);
        continue;
      }
      const std::string label = zc::format("  %s %s[%u]", name.c_str(), member, unsigned(i));
      uint16_t size = 0, radix = 0, mods = 0;
      as_DataFormat(&size, &radix, &mods, mformat);
      const uint16_t n = element_bytes(mformat);
      // Scalars and 1-byte strings go through write_record under the label. Other arrays write
      // each item on its own line with both the element index and the item index.
      if (!(mformat & QX_MOD_ARRAY) || (n == 1 && radix == QX_RADIX_ASCII)) {
        const int64_t used = write_record(b, at, label.c_str(), mcount, mformat, mindex);
        if (used < 0) return -1;
        at += size_t(used);
        continue;
      }
      const uint32_t items = array_elements(mindex, mcount);
      // The whole array must fit before any item line is written.
      if (n == 0 || !zb::fits(b.size(), at, size_t(items) * n)) return -1;
      for (uint32_t k = 0; k < items; ++k) {
        line(zc::format("  %s %s[%u][%u]", name.c_str(), member, unsigned(i), unsigned(k)),
             value_text(b.data() + at + size_t(k) * n, mformat, n));
      }
      at += size_t(items) * n;
      // Like write_record, this clears the length field after an array so a later array does not
      // reuse it.
      g.length_field = 0;
    }
    // An inner element of no bytes: the ones after it are the same.
    if (depth > 0 && at == elementStart) break;
  }
  return int64_t(at - start);
}

// An array of structures: the members after the structure record `r`, once
// per element. The bytes taken, or -1 when the data does not hold them.
int64_t write_structure_array(const ap_ADF* r, uint16_t index, std::span<const uint8_t> b, size_t at) {
  const char* name = nullptr;
  uint16_t count = 0, format = 0;
  // The members are the records that follow the structure record in the chain.
  const ap_ADF* members = oa_IAData(r, &name, &count, &format);
  // Only this one attribute reaches a debug checkpoint here.
  if (g.cls == 0xC0 && g.table == 1 && g.attribute == 0x13) as_DebugCheckpoint(kCheckpoint);
  // Example: a record count of 3 with flag 0x2 gives 4 structures; with 0x4 or 0x10 the stored
  // array count replaces the 3.
  uint32_t elements = (g.flags & (kFlagCountedStructs | kFlagStructsFromCount)) ? g.array_count : count;
  if (g.flags & kFlagCountPlusOne) ++elements;
  // Close sets the flag back to false on every return, including -1.
  g.structure_array = true;
  struct Close {
    ~Close() { g.structure_array = false; }
  } close;
  return write_structure_elements(members, index, name ? name : "", elements, b, at, 0);
}

// An array list: the count record `r` (1, 2 or 4 bytes) as a heading, then
// one element per record that follows it; elements beyond those records take
// the last record's size and are not shown. The bytes taken, or -1 when the
// data does not hold them.
int64_t write_array_list(const ap_ADF* r, std::span<const uint8_t> b, size_t at) {
  const char* name = nullptr;
  uint16_t count = 0, format = 0;
  // The records after the count record describe the list's elements in order.
  const ap_ADF* e = oa_IAData(r, &name, &count, &format);
  const uint16_t n = element_bytes(format);
  if (n == 0 || n > 4 || !zb::fits(b.size(), at, n)) return -1;
  uint32_t raw = 0;
  // The 1, 2 or 4 count bytes go into a zeroed u32 and are then cut to 16 bits as the list count.
  zb::load_bytes(b, at, &raw, n);
  g.array_count = uint16_t(raw);
  line(zc::format("%s[%u]:", name ? name : "", unsigned(g.array_count)), "");
  size_t p = at + n;
  uint16_t last = 0;
  bool warned = false;
  for (uint32_t k = 0; k < g.array_count; ++k) {
    // While element records remain, each one gives the size and format of one element. Once they
    // run out, the remaining elements reuse the last size without a line, and the warning is
    // written once.
    if (e) {
      const char* element = nullptr;
      uint16_t ecount = 0, eformat = 0;
      e = oa_IAData(e, &element, &ecount, &eformat);
      last = element_bytes(eformat);
      if (last == 0 || !zb::fits(b.size(), p, last)) return -1;
      line(std::string("  ") + (element ? element : ""), value_text(b.data() + p, eformat, last));
    } else {
      if (!warned) {
        line("  Too many Too many data items! Check array definition!", "");
        warned = true;
      }
      // When the chain has no element record at all, last is still 0 and the result is -1.
      if (last == 0 || !zb::fits(b.size(), p, last)) return -1;
    }
    p += last;
  }
  return int64_t(p - at);
}

// The records of a chain from `r` (record `index` of the attribute's chain),
// at data offset `at`; the bytes taken.
size_t member_walk(const ap_ADF* r, uint16_t index, std::span<const uint8_t> b, size_t at) {
  // index counts records along the chain. A typed value uses two records, so it adds one more. Any
  // failure hits a checkpoint and stops the walk, returning the bytes taken so far.
  const size_t start = at;
  for (; r; ++index) {
    const char* name = nullptr;
    uint16_t count = 0, format = 0;
    const ap_ADF* next = oa_IAData(r, &name, &count, &format);
    if (next && is_typed_value(format, next)) {
      const char* typeName = nullptr;
      uint16_t typeCount = 0, typeFormat = 0;
      const ap_ADF* after = oa_IAData(next, &typeName, &typeCount, &typeFormat);
      // The name of the type record is used when it has one; otherwise the value record's name.
      const int64_t used = write_typed_value(b, at, (typeName && *typeName) ? typeName : name);
      if (used < 0) {
        as_DebugCheckpoint(kCheckpoint);
        break;
      }
      at += size_t(used);
      r = after;
      ++index;
      continue;
    }
    // Under flag 0x200 the first named non-array, non-structure record starts an array list that
    // takes the rest of the chain, so the walk ends after it, whether or not it succeeds.
    if ((g.flags & kFlagArrayList) && !(format & (QX_MOD_STRUCT | QX_MOD_ARRAY)) && name && *name) {
      const int64_t used = write_array_list(r, b, at);
      if (used < 0) {
        as_DebugCheckpoint(kCheckpoint);
      } else {
        at += size_t(used);
      }
      break;
    }
    // A structure record outside a structure array turns the rest of the chain into that array's
    // members, so the walk ends after it.
    if ((format & QX_MOD_STRUCT) && !g.structure_array) {
      // The rest of the chain is the member set of an array of structures.
      const int64_t used = write_structure_array(r, index, b, at);
      if (used < 0) {
        as_DebugCheckpoint(kCheckpoint);
      } else {
        at += size_t(used);
      }
      break;
    }
    if (format & QX_MOD_STRUCT) {
      // A structure record met while a structure array is being written only adds a heading line.
      line(zc::format("%s Structure:", name ? name : ""), "");
    } else {
      const int64_t used = write_record(b, at, name, count, format, index);
      if (used < 0) {
        as_DebugCheckpoint(kCheckpoint);
        break;
      }
      at += size_t(used);
    }
    r = next;
  }
  return at - start;
}

// Resets the per-attribute state when oa_Format_Attribute returns. indent, array_count and
// length_field are not reset, so they stay as the last attribute left them.
struct Leave {
  ~Leave() {
    g.cls = g.table = g.attribute = 0;
    g.flags = 0;
    g.structure_array = false;
    g.first_counted = false;
    g.first_count = 0;
  }
};

// Names of built-in types by the low 12 bits of a handle, or null. `abbreviated` set picks "MOTION
// GROUP" and "MOTION AXIS" over the short spellings.
const char* handle_name(uint16_t h, bool abbreviated) {
  switch (h) {
    case 0xF80: return "STRING";
    case 0xF81: return "CONTROL";
    case 0xF82: return "COUNTER";
    case 0xF83: return "TIMER";
    case 0xF84: return "PID";
    case 0xF85: return "CBBUF";
    case 0xF86: return "CBTRANS";
    case 0xF87: return "MOTION";
    case 0xFFD: return abbreviated ? "MOTION GROUP" : "MOGROUP";
    case 0xFFE: return abbreviated ? "MOTION AXIS" : "MOAXIS";
    case 0xFFF: return "MESSAGE";
    default: return nullptr;
  }
}

// Names of one-byte elementary type codes, or null for codes not listed.
const char* elementary_name(uint8_t code) {
  switch (code) {
    case 0xC1: return "BOOLEAN";
    case 0xC2: return "8 BIT INTEGER";
    case 0xC3: return "16 BIT INTEGER";
    case 0xC4: return "32 BIT INTEGER";
    case 0xC5: return "64 BIT INTEGER";
    case 0xCA: return "32 BIT FLOAT";
    case 0xCB: return "64 BIT FLOAT";
    case 0xD1: return "8 BIT ARRAY";
    case 0xD2: return "16 BIT ARRAY";
    case 0xD3: return "32 BIT ARRAY";
    case 0x68: return "PROGRAM";
    case 0x69: return "I/O MAP";
    case 0x6D: return "ROUTINE";
    case 0x70: return "TASK";
    case 0xB0: return "MOTION GROUP";
    case 0xB1: return "AXIS";
    case 0x00: return "<none>";
    default: return nullptr;
  }
}

// Member signatures of the built-in structures: the member descriptor bytes
// of a 0xA2 descriptor.
struct Signature {
  const char* name;
  std::vector<uint8_t> members;
};
const Signature kSignatures[] = {
    {"STRING", {0xC4, 0xA3, 0x07, 0x80, 0x01, 0x00, 0x81, 0x01, 0x51, 0xC2}},
    {"CONTROL", {0xC4, 0xC4, 0xC4}},
    {"COUNTER", {0xD3, 0xC4, 0xC4}},
    {"TIMER", {0xD3, 0xC4, 0xC4, 0xC1}},
    {"PID", {0xD3, 0xCA, 0xCA, 0xCA, 0xCA}},
};

// The formal-type walk: appends parts to `parts`; returns the bytes walked
// from `at`, or -1 when the descriptor does not fit.
int64_t walk_type(std::span<const uint8_t> b, size_t at, int depth, std::vector<std::string>* parts,
                  std::string prefix) {
  // Depth is checked before anything is read, so self-nesting descriptors stop at
  // kFormalTypeDepth.
  if (depth > kFormalTypeDepth) {
    as_DebugCheckpoint(kCheckpoint);
    return -1;
  }
  if (!zb::fits(b.size(), at, 1)) return -1;
  const uint8_t code = b[at];
  // 0xA0: a length byte and then a u16 handle at offset 2; the bytes walked are 2 plus the length
  // byte.
  if (code == 0xA0) {
    if (!zb::fits(b.size(), at, 4)) return -1;
    const uint16_t h = zb::get<uint16_t>(b, at + 2);
    const char* nm = handle_name(h, true);
    parts->push_back(prefix + "Abbrev. Array of " + (nm ? nm : "<UDT>"));
    return 2 + b[at + 1];
  }
  // 0xA1, 0xA2 and 0xA3 carry a length byte and a body of that many bytes, and always count as 2 +
  // len walked, however much of the body was read.
  if (code == 0xA1 || code == 0xA2 || code == 0xA3) {
    if (!zb::fits(b.size(), at, 2)) return -1;
    const size_t len = b[at + 1];
    if (!zb::fits(b.size(), at + 2, len)) return -1;
    std::span<const uint8_t> body = b.subspan(at + 2, len);
    if (code == 0xA1) {
      if (walk_type(body, 0, depth + 1, parts, prefix) < 0) return -1;
    } else if (code == 0xA3) {
      size_t p = 0;
      std::vector<int64_t> lower, upper;
      // Leading dimension entries: 0x80 holds a lower bound and 0x81 an upper bound, each as a
      // size byte of 1, 2, 4 or 8 and then the value. The element type follows them.
      while (p < body.size() && (body[p] == 0x80 || body[p] == 0x81)) {
        if (!zb::fits(body.size(), p, 2)) return -1;
        const uint8_t n = body[p + 1];
        if ((n != 1 && n != 2 && n != 4 && n != 8) || !zb::fits(body.size(), p + 2, n)) return -1;
        int64_t v = 0;
        zb::load_bytes(body, p + 2, &v, n);
        (body[p] == 0x80 ? lower : upper).push_back(v);
        p += 2 + n;
      }
      std::string dims;
      for (size_t d = 0; d < upper.size(); ++d) {
        const int64_t lo = d < lower.size() ? lower[d] : 0;
        // Each dimension is upper - lower + 1, with a missing lower bound taken as 0. Example:
        // lower 0 and upper 9, then upper 4, give "[10]:[5]".
        dims += zc::format(d ? ":[%lld]" : "[%lld]", static_cast<long long>(upper[d] - lo + 1));
      }
      if (upper.size() > 3) as_DebugCheckpoint(kCheckpoint);
      if (walk_type(body, p, depth + 1, parts, prefix + "Array" + dims + " of ") < 0) return -1;
    } else {
      for (const Signature& s : kSignatures) {
        if (body.size() == s.members.size() && std::equal(body.begin(), body.end(), s.members.begin())) {
          parts->push_back(prefix + s.name);
          return 2 + int64_t(len);
        }
      }
      // A 0xA2 body that matches no signature is walked member by member, each member as its own
      // part with no prefix.
      parts->push_back(prefix + "UDT of:");
      size_t p = 0;
      while (p < body.size()) {
        const int64_t used = walk_type(body, p, depth + 1, parts, "");
        if (used <= 0) return -1;  // a member of 0 bytes never steps back
        p += size_t(used);
      }
    }
    return 2 + int64_t(len);
  }
  const char* nm = elementary_name(code);
  // An unknown code is written in hex and decimal and still counts as 1 byte walked.
  parts->push_back(prefix + (nm ? nm : zc::format("<??? %02xh (%u)>", unsigned(code), unsigned(code))));
  return 1;
}

}  // namespace

namespace zc {

std::string type_word_text(uint16_t type) {
  if (type == 0x8000) return "STRUCTURE";
  if (type & 0x8000) {
    const char* nm = handle_name(type & 0x0FFF, false);
    if (nm) return nm;
    return zc::format("<UDT %04xh/%04xh (%u/%u)>", unsigned(type), unsigned(type & 0x7FFF), unsigned(type),
                      unsigned(type & 0x7FFF));
  }
  const uint8_t code = uint8_t(type & 0xFF);
  const char* nm = (type & 0x1F00) == 0 ? elementary_name(code) : nullptr;
  if (nm && code) return nm;
  return zc::format("<??? %02xh (%u)>", unsigned(type & 0x1FFF), unsigned(type & 0x1FFF));
}

}  // namespace zc

extern "C" {

// Walks the descriptor into parts and appends them to the caller's text, separated by ';' (with no
// ';' before the first part when the buffer was empty). It stops adding once a part would leave
// less than kFormalTypeRoom bytes to spare. It returns the bytes walked, or 0 when the walk fails.
uint32_t oa_FormalTypeText(char* buffer, uint32_t size, const uint8_t* descriptor, uint32_t length, uint16_t) {
  CommLogFileCriticalSection lock;
  if (!buffer || size == 0) {
    LogTextNewLine("WARNING: OAFORMAT - internal address not set!");
    return 0;
  }
  if (!descriptor || length == 0) return 0;
  std::span<const uint8_t> b(descriptor, length);
  std::vector<std::string> parts;
  const int64_t walked = walk_type(b, 0, 0, &parts, "");
  if (walked < 0) {
    as_DebugCheckpoint(kCheckpoint);
  } else if (length >= 2 && descriptor[0] >= 0xA1 && descriptor[0] <= 0xA3 &&
             size_t(descriptor[1]) + 2 != size_t(walked)) {
    as_DebugCheckpoint(kCheckpoint);
  }
  size_t used = strnlen(buffer, size);
  if (used >= size) return 0;  // the caller's text is not terminated within its buffer
  for (const std::string& p : parts) {
    const std::string add = (used ? ";" : "") + p;
    if (used + add.size() + kFormalTypeRoom + 1 > size) break;
    std::memcpy(buffer + used, add.c_str(), add.size() + 1);
    used += add.size();
  }
  return walked < 0 ? 0 : uint32_t(walked);
}

// Fixed layout: six fields of 1 or 2 bytes at offsets 0–9 and a 4-byte serial number at offset 10.
// Output stops at the first field that does not fit. The product name's length byte sits just
// before kDeviceInfoNameAt.
void oa_Format_Identity(const uint8_t* data, uint16_t length) {
  CommLogFileCriticalSection lock;
  if (!data || length == 0) return;
  std::span<const uint8_t> b(data, length);
  struct Field {
    const char* name;
    uint32_t at, size;
    const char* fmt;
  } fields[] = {{"Vendor", 0, 2, "%-20s %8u"},          {"Product Type", 2, 2, "%-20s %8u"},
                {"Product Code", 4, 2, "%-20s %8u"},    {"Major Revision", 6, 1, "%-20s %8u"},
                {"Minor Revision", 7, 1, "%-20s %8u"},  {"Status", 8, 2, "%-20s     %04xh"},
                {"Serial Number", 10, 4, "%-20s %08xh"}};
  for (const Field& f : fields) {
    if (!zb::fits(b.size(), f.at, f.size)) return;
    uint32_t v = 0;
    zb::load_bytes(b, f.at, &v, f.size);
    LogTextNewLine(zc::format(f.fmt, f.name, unsigned(v)).c_str());
  }
  if (!zb::fits(b.size(), kDeviceInfoNameAt - 1, 1)) return;
  const uint8_t len = b[kDeviceInfoNameAt - 1];
  if (!zb::fits(b.size(), kDeviceInfoNameAt, len)) return;
  const std::string name(reinterpret_cast<const char*>(data + kDeviceInfoNameAt), len);
  LogTextNewLine(zc::format("%-20s %s", "Product Name", name.c_str()).c_str());
}

// Returns the bytes this attribute takes from `data`. It returns 0 for the list-end marker,
// attribute 0x7FFE, empty data or an attribute with no record. Only past those checks is the
// module state set, and Leave resets it.
uint16_t oa_Format_Attribute(uint16_t classId, uint16_t table, uint16_t attribute, const uint8_t* data,
                             uint16_t length) {
  CommLogFileCriticalSection lock;
  if (attribute == kAttrListEnd || attribute == 0x7FFE || length == 0 || !data) return 0;
  const ap_ADF* rec = oa_IAType(classId, table, attribute);
  if (!rec) return 0;
  Leave leave;
  g.cls = classId;
  g.table = table;
  g.attribute = attribute;
  uint16_t flags = 0;
  g.flags = oa_GetSpecialFormat(classId, table, attribute, &flags) ? flags : 0;
  // The clock attributes of the time sync class are written by oa_DisplayTimeSyncAttribute, and
  // its result is the bytes taken.
  if (classId == kTimeSyncClass && table == 1 && oa_IsTimeSyncClockAttribute(attribute)) {
    // The clock structures have a display of their own.
    const uint16_t used = oa_DisplayTimeSyncAttribute(attribute, data, length);
    if (used == 0) as_DebugCheckpoint(kCheckpoint);
    return used;
  }
  std::span<const uint8_t> b(data, length);
  size_t size = 0;
  if (classId == 0xF5 && table == 1 && attribute == 4) {
    // Physical link object: u16 path size in words, then the path.
    if (!zb::fits(b.size(), 0, 2)) {
      as_DebugCheckpoint(kCheckpoint);
      return 0;
    }
    const uint16_t words = zb::get<uint16_t>(b, 0);
    LogTextNewLine(zc::format("  Physical Link Object[%u]:", unsigned(words)).c_str());
    size = 2;
    // Writes up to words * 2 path bytes, stopping at the end of the data. Example: 3 words take 6
    // bytes, so size ends at 8 when all are present; fewer bytes hit the checkpoint below.
    for (uint32_t i = 0; i < uint32_t(words) * 2 && size < b.size(); ++i, ++size) {
      LogTextNewLine(
          (pad(zc::format("    Data[%u]", unsigned(i)), kLogNameColumn) + zc::format("%02xh", unsigned(b[size])))
              .c_str());
    }
    if (size < 2 + size_t(words) * 2) as_DebugCheckpoint(kCheckpoint);
    return uint16_t(size);
  }
  const char* name = nullptr;
  uint16_t count = 0, format = 0;
  const ap_ADF* next = oa_IAData(rec, &name, &count, &format);
  // A non-structure record walks the whole chain from index 0. A structure record repeats its
  // member chain, from index 1, once per element.
  if (!(format & QX_MOD_STRUCT)) {
    size = member_walk(rec, 0, b, 0);
  } else {
    // A structure count of 0 falls back to the stored array count, and then to 1 element with a
    // checkpoint.
    uint32_t elements = count ? count : g.array_count;
    if (elements == 0) {
      as_DebugCheckpoint(kCheckpoint);
      elements = 1;
    }
    const char* label = (g.flags & kFlagArrayList) ? "Array List:" : "Structure:";
    const uint16_t base = g.indent;
    for (uint32_t e = 0; e < elements && size < b.size(); ++e) {
      g.indent = base;
      if (elements == 1) {
        line(zc::format("%s %s", name ? name : "", label), "");
      } else {
        line(zc::format("%s Structure[%u]:", name ? name : "", unsigned(e)), "");
      }
      g.indent = uint16_t(base + 2);
      const size_t used = member_walk(next, 1, b, size);
      // Stops when an element takes no bytes, so a chain that reads nothing does not repeat empty
      // headings.
      if (used == 0) break;
      size += used;
    }
    g.indent = base;
  }
  return uint16_t(size);
}

// list[0] holds the count and list[1..] the attributes. Each attribute is formatted at the running
// offset with the bytes that remain, until the data is used up. An attribute that takes 0 bytes
// does not stop the loop; the next one starts at the same offset.
uint16_t oa_Format_AttributeSequence(uint16_t classId, uint16_t table, const uint16_t* list, const uint8_t* data,
                                     uint16_t length) {
  CommLogFileCriticalSection lock;
  if (!list || !data) return 0;
  size_t at = 0;
  for (uint16_t k = 1; k <= list[0] && at < length; ++k) {
    at += oa_Format_Attribute(classId, table, list[k], data + at, uint16_t(length - at));
  }
  return uint16_t(at);
}

// Reply layout: a u16 count, then for each entry a u16 attribute id and its value. Instance 0 uses
// table 0 (the class) and any other instance table 1. The loop stops at the first value that takes
// no bytes.
uint16_t oa_Format_AttributeList(uint16_t classId, uint16_t instance, const uint8_t* data, uint16_t length) {
  CommLogFileCriticalSection lock;
  if (!data) return 0;
  std::span<const uint8_t> b(data, length);
  if (!zb::fits(b.size(), 0, 2)) return 0;
  const uint16_t count = zb::get<uint16_t>(b, 0);
  const uint16_t table = instance == 0 ? 0 : 1;
  size_t at = 2;
  for (uint16_t k = 0; k < count && zb::fits(b.size(), at, 2); ++k) {
    const uint16_t attribute = zb::get<uint16_t>(b, at);
    at += 2;
    if (at >= b.size()) break;
    const uint16_t used = oa_Format_Attribute(classId, table, attribute, data + at, uint16_t(length - at));
    if (used == 0) break;
    at += used;
  }
  return uint16_t(at);
}

// The identity of class 1 instance 1 has its own layout and reports the whole length as taken.
uint16_t oa_Format_GetAll(uint16_t classId, uint16_t instance, const uint8_t* data, uint16_t length) {
  CommLogFileCriticalSection lock;
  if (!data || length == 0) return 0;
  if (classId == 1 && instance == 1) {
    oa_Format_Identity(data, length);
    return length;
  }
  // The sequence formatter takes a counted list; the get-all list comes
  // without its count.
  std::vector<uint16_t> list(kMaxListedAttributes + 1, 0);
  const uint16_t table = instance == 0 ? 0 : 1;
  // The count is capped at kMaxListedAttributes so list[0] never points past the vector.
  list[0] = std::min<uint16_t>(oa_GetAllList(classId, table, list.data() + 1), kMaxListedAttributes);
  return oa_Format_AttributeSequence(classId, table, list.data(), data, length);
}

uint16_t oa_Format_GetList(uint16_t classId, uint16_t instance, const uint8_t* data, uint16_t length) {
  CommLogFileCriticalSection lock;
  if (!data || length == 0) return 0;
  const uint16_t table = instance == 0 ? 0 : 1;
  std::vector<uint8_t> values(kGetListValueRoom), status(kGetListValueRoom);
  std::vector<uint16_t> list(kMaxListedAttributes + 1);
  // The parse fills separate buffers: the values, the status list and a counted attribute list.
  // The values are then formatted as a sequence of size bytes.
  const uint16_t size =
      oa_ParseGetListReply(classId, table, data, length, values.data(), uint32_t(values.size()), status.data(),
                           uint32_t(status.size()), list.data(), uint32_t(list.size()));
  // Status list: u16 byte length of what follows, u16 count, then per entry
  // u16 attribute and its status block.
  const uint16_t statusBytes = zb::get<uint16_t>(std::span<const uint8_t>(status), 0);
  // A status length of 0 is taken to mean that the reply did not parse.
  if (statusBytes == 0) {
    as_DebugCheckpoint(kCheckpoint);  // the reply did not parse
    return 0;
  }
  if (statusBytes > kGetListStatusMax) {
    LogTextNewLine("ERROR: oa_Format_GetList() buffer too small!");
    as_DebugCheckpoint(kCheckpoint);
    return 0;
  }
  std::vector<uint16_t> failed(kMaxListedAttributes + 1);
  // The status entries start after the u16 length.
  oa_GetFailedAttributes(status.data() + 2, statusBytes, failed.data(), uint16_t(failed.size()));
  if (list[0] == 0) return 0;
  const uint16_t written = oa_Format_AttributeSequence(classId, table, list.data(), values.data(), size);
  // A written byte count that differs from the parsed value size hits a checkpoint but is still
  // returned.
  if (written != size) as_DebugCheckpoint(kCheckpoint);
  return written;
}

// The data repeats a u32 instance number followed by that instance's values for countedList. Each
// instance gets a blank line and a heading, and the walk stops at a short number, missing values
// or a sequence that takes nothing.
uint16_t oa_Format_InstanceAttributeLists(uint16_t classId, uint16_t table, const uint16_t* countedList,
                                          const uint8_t* data, uint16_t length) {
  CommLogFileCriticalSection lock;
  if (!countedList || !data) return 0;
  std::span<const uint8_t> b(data, length);
  size_t at = 0;
  while (at < b.size()) {
    if (!zb::fits(b.size(), at, 4)) {
      as_DebugCheckpoint(kCheckpoint);
      break;
    }
    const uint32_t number = zb::get<uint32_t>(b, at);
    at += 4;
    LogTextNewLine("");
    LogTextNewLine(zc::format("Get Attribute List for Instance Number  %u", unsigned(number)).c_str());
    if (at >= b.size()) break;
    const uint16_t used = oa_Format_AttributeSequence(classId, table, countedList, data + at, uint16_t(b.size() - at));
    if (used == 0) break;
    at += used;
  }
  return uint16_t(at);
}

// Works on a copy of kDeviceInfoSize bytes. The bytes shown are kDeviceInfoShownBase plus the name
// length, or the whole copy when the name is longer than kDeviceInfoNameMax. The lines are written
// under both the log lock and the library lock.
void oa_DisplayOnlineDeviceInfo(const uint8_t* deviceInfo) {
  CommLogFileCriticalSection lock;
  zc::ASLibLock lib;
  if (!deviceInfo) return;
  uint8_t copy[kDeviceInfoSize];
  std::memcpy(copy, deviceInfo, kDeviceInfoSize);
  const uint8_t len = copy[kDeviceInfoNameAt - 1];
  uint16_t shown = uint16_t(kDeviceInfoShownBase + len);
  if (len > kDeviceInfoNameMax) {
    LogTextNewLine("");
    LogTextNewLine("ERROR: Online Device Product Name string is too large!");
    shown = kDeviceInfoSize;
  }
  LogTextNewLine("");
  LogTextNewLine("Online Device Object Info");
  oa_Format_GetAll(1, 1, copy, shown);
}

}  // extern "C"
