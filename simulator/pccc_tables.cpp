// The data tables of a file-based simulated controller (pccc_tables.h).
#include "simulator/pccc_tables.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "formats/pccc_wire.h"
#include "platform/sync/clock.h"

namespace zq::sim {

namespace {

using bytes::Reader;
using bytes::Writer;

// The mask value that marks a member as a whole value; any other mask picks flag bits out of the
// element's control word, which reads back and is written as a single bit.
constexpr uint32_t kAll = 0xFFFFFFFF;

// Each entry gives name, byte offset in the element, mask, width in bytes and array count; a count
// of 0 means a single value. Timer flags share the word at offset 0, PRE sits at byte 2 and ACC at
// byte 6 of the 10-byte element.
constexpr PcccMember kTimer[] = {{"EN", 0, 0x8000, 2, 0},
                                 {"TT", 0, 0x4000, 2, 0},
                                 {"DN", 0, 0x2000, 2, 0},
                                 {"PRE", 2, kAll, 2, 0},
                                 {"ACC", 6, kAll, 2, 0}};
// Counters use the same layout as timers (flags at 0, PRE at 2, ACC at 6, element of 10 bytes),
// with five flag bits instead of three.
constexpr PcccMember kCounter[] = {{"CU", 0, 0x8000, 2, 0}, {"CD", 0, 0x4000, 2, 0}, {"DN", 0, 0x2000, 2, 0},
                                   {"OV", 0, 0x1000, 2, 0}, {"UN", 0, 0x800, 2, 0},  {"PRE", 2, kAll, 2, 0},
                                   {"ACC", 6, kAll, 2, 0}};
constexpr PcccMember kControl[] = {{"FD", 0, 0x100, 2, 0},  {"IN", 0, 0x4000, 2, 0}, {"UL", 0, 0x2000, 2, 0},
                                   {"ER", 0, 0x1000, 2, 0}, {"EM", 0, 0x800, 2, 0},  {"DN", 0, 0x400, 2, 0},
                                   {"EU", 0, 0x200, 2, 0},  {"EN", 0, 0x100, 2, 0},  {"LEN", 2, kAll, 2, 0},
                                   {"POS", 4, kAll, 2, 0}};
constexpr PcccMember kBlockTransfer[] = {{"RW", 0, 0x8000, 2, 0}, {"TO", 0, 0x4000, 2, 0}, {"NR", 0, 0x2000, 2, 0},
                                         {"EW", 0, 0x1000, 2, 0}, {"CO", 0, 0x800, 2, 0},  {"ER", 0, 0x400, 2, 0},
                                         {"DN", 0, 0x200, 2, 0},  {"ST", 0, 0x100, 2, 0},  {"EN", 0, 0x80, 2, 0},
                                         {"RLEN", 2, kAll, 2, 0}, {"FILE", 6, kAll, 2, 0}, {"ELEM", 8, kAll, 2, 0},
                                         {"RGS", 10, kAll, 2, 0}};
// DATA is an array of 52 two-byte words starting at byte 8, so 8 + 52 × 2 = 112 bytes, which is
// exactly the MG element size given in the file type table.
constexpr PcccMember kMessage[] = {{"SE", 0, 0x8000, 2, 0}, {"SD", 0, 0x4000, 2, 0}, {"EW", 0, 0x2000, 2, 0},
                                   {"CO", 0, 0x1000, 2, 0}, {"ER", 0, 0x800, 2, 0},  {"DN", 0, 0x400, 2, 0},
                                   {"ST", 0, 0x200, 2, 0},  {"EN", 0, 0x100, 2, 0},  {"TO", 0, 0x80, 2, 0},
                                   {"NR", 0, 0x40, 2, 0},   {"ERR", 2, kAll, 2, 0},  {"RLEN", 4, kAll, 2, 0},
                                   {"DLEN", 6, kAll, 2, 0}, {"DATA", 8, kAll, 2, 52}};
// PID elements use a 4-byte flag word. Every whole value is 4 bytes wide except ADDR, which is
// four 2-byte words at 100..107. DATA holds 14 four-byte values from byte 108, so 108 + 56 = 164,
// the PD element size.
constexpr PcccMember kPid[] = {
    {"PE", 0, 0x80000000, 4, 0}, {"MO", 0, 0x40000000, 4, 0}, {"CA", 0, 0x20000000, 4, 0}, {"SWM", 0, 0x10000000, 4, 0},
    {"DFD", 0, 0x8000000, 4, 0}, {"DO", 0, 0x4000000, 4, 0},  {"PVT", 0, 0x2000000, 4, 0}, {"CL", 0, 0x1000000, 4, 0},
    {"CT", 0, 0x800000, 4, 0},   {"ZCD", 0, 0x400000, 4, 0},  {"BCD", 0, 0x200000, 4, 0},  {"RSP", 0, 0x100000, 4, 0},
    {"SBS", 0, 0x80000, 4, 0},   {"EN", 0, 0x40000, 4, 0},    {"PVHA", 0, 0x20000, 4, 0},  {"PVLA", 0, 0x10000, 4, 0},
    {"DVPA", 0, 0x8000, 4, 0},   {"DVNA", 0, 0x4000, 4, 0},   {"EWD", 0, 0x2000, 4, 0},    {"OLH", 0, 0x1000, 4, 0},
    {"OLL", 0, 0x800, 4, 0},     {"SPOR", 0, 0x400, 4, 0},    {"INI", 0, 0x200, 4, 0},     {"SP", 4, kAll, 4, 0},
    {"KP", 8, kAll, 4, 0},       {"KI", 12, kAll, 4, 0},      {"KD", 16, kAll, 4, 0},      {"BIAS", 20, kAll, 4, 0},
    {"MAXS", 24, kAll, 4, 0},    {"MINS", 28, kAll, 4, 0},    {"DB", 32, kAll, 4, 0},      {"SO", 36, kAll, 4, 0},
    {"MAXO", 40, kAll, 4, 0},    {"MINO", 44, kAll, 4, 0},    {"UPD", 48, kAll, 4, 0},     {"PV", 52, kAll, 4, 0},
    {"ERR", 56, kAll, 4, 0},     {"OUT", 60, kAll, 4, 0},     {"PVH", 64, kAll, 4, 0},     {"PVL", 68, kAll, 4, 0},
    {"DVP", 72, kAll, 4, 0},     {"DVN", 76, kAll, 4, 0},     {"PVDB", 80, kAll, 4, 0},    {"DVDB", 84, kAll, 4, 0},
    {"MAXI", 88, kAll, 4, 0},    {"MINI", 92, kAll, 4, 0},    {"TIE", 96, kAll, 4, 0},     {"ADDR", 100, kAll, 2, 4},
    {"DATA", 108, kAll, 4, 14}};
constexpr PcccMember kSfc[] = {{"DN", 0, 0x8000, 2, 0}, {"ER", 0, 0x4000, 2, 0}, {"OV", 0, 0x2000, 2, 0},
                               {"LS", 0, 0x1000, 2, 0}, {"FS", 0, 0x800, 2, 0},  {"SA", 0, 0x400, 2, 0},
                               {"PRE", 2, kAll, 2, 0},  {"TIM", 4, kAll, 2, 0}};
// DATA holds 16 two-byte words from byte 12, so 12 + 32 = 44 bytes, the CT element size.
constexpr PcccMember kToken[] = {{"EW", 0, 0x8000, 2, 0}, {"CO", 0, 0x4000, 2, 0},  {"ER", 0, 0x2000, 2, 0},
                                 {"DN", 0, 0x1000, 2, 0}, {"ST", 0, 0x800, 2, 0},   {"EN", 0, 0x400, 2, 0},
                                 {"TO", 0, 0x200, 2, 0},  {"ERR", 2, kAll, 2, 0},   {"RLEN", 4, kAll, 2, 0},
                                 {"FILE", 8, kAll, 2, 0}, {"ELEM", 10, kAll, 2, 0}, {"DATA", 12, kAll, 2, 16}};

// Gives an array's length at compile time, so each member_count in the file type table always
// matches the length of its member table.
template <size_t N>
constexpr size_t count_of(const PcccMember (&)[N]) {
  return N;
}

// Each row gives letters, bytes per element, typed data type, logical file type, member table and
// member count. A logical type of 0 marks types that the logical read and write commands reject.
const PcccFileType kFileTypes[] = {
    {"O", 2, pccc::kTypeBitString, pccc::kFileOutput, nullptr, 0},
    {"I", 2, pccc::kTypeBitString, pccc::kFileInput, nullptr, 0},
    {"S", 2, pccc::kTypeInteger, pccc::kFileStatus, nullptr, 0},
    {"B", 2, pccc::kTypeBit, pccc::kFileBit, nullptr, 0},
    {"T", 10, pccc::kTypeTimer, pccc::kFileTimer, kTimer, count_of(kTimer)},
    {"C", 10, pccc::kTypeCounter, pccc::kFileCounter, kCounter, count_of(kCounter)},
    {"R", 6, pccc::kTypeControl, pccc::kFileControl, kControl, count_of(kControl)},
    {"N", 2, pccc::kTypeInteger, pccc::kFileInteger, nullptr, 0},
    {"F", 4, pccc::kTypeFloat, pccc::kFileFloat, nullptr, 0},
    {"D", 2, pccc::kTypeBcd, 0, nullptr, 0},
    {"BT", 12, pccc::kTypeBlockTransfer, 0, kBlockTransfer, count_of(kBlockTransfer)},
    {"MG", 112, pccc::kTypeMessage, 0, kMessage, count_of(kMessage)},
    {"PD", 164, pccc::kTypePid, 0, kPid, count_of(kPid)},
    {"SC", 6, pccc::kTypeSfcStatus, 0, kSfc, count_of(kSfc)},
    {"CT", 44, pccc::kTypeTokenData, 0, kToken, count_of(kToken)},
};

// Compares two strings ignoring case. The cast to unsigned char keeps toupper defined for bytes
// above 0x7F.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Returns the first member whose name matches, ignoring case. It returns null for an unknown name
// and always returns null for file types that have no members.
const PcccMember* find_member(const PcccFileType& type, std::string_view name) {
  for (size_t i = 0; i < type.member_count; ++i)
    if (same_text(type.members[i].name, name)) return &type.members[i];
  return nullptr;
}

// Reads decimal digits from *pos onward and advances *pos past them. Fails when there are no
// digits at all, or as soon as the running value exceeds max. The check happens on each digit, so
// the 64-bit total never overflows. On failure *out is left untouched.
bool read_number(std::string_view text, size_t* pos, uint32_t max, uint32_t* out) {
  const size_t start = *pos;
  uint64_t v = 0;
  while (*pos < text.size() && std::isdigit(static_cast<unsigned char>(text[*pos]))) {
    v = v * 10 + static_cast<uint64_t>(text[*pos] - '0');
    if (v > max) return false;
    ++*pos;
  }
  *out = static_cast<uint32_t>(v);
  return *pos > start;
}

// A data type parameter: type and size nibbles, values of 8 or more in
// following bytes (type first).
size_t parameter_bytes(uint32_t v) { return v < pccc::kNibbleExtended ? 0 : v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : 4; }

// Writes a data type parameter. The type goes in the high nibble and the size in the low nibble. A
// value that does not fit a nibble is replaced by kNibbleExtended plus its byte count, and its
// bytes follow in little-endian order, type bytes first. For example, a size of 300 needs two
// bytes, so its nibble holds kNibbleExtended + 2 and the bytes 0x2C 0x01 follow.
void put_parameter(Writer& w, uint32_t type, uint32_t size) {
  const size_t tn = parameter_bytes(type), sn = parameter_bytes(size);
  const uint8_t hi = static_cast<uint8_t>(tn ? pccc::kNibbleExtended + tn : type);
  const uint8_t lo = static_cast<uint8_t>(sn ? pccc::kNibbleExtended + sn : size);
  w.write<uint8_t>(static_cast<uint8_t>(hi << 4 | lo));
  for (size_t i = 0; i < tn; ++i) w.write<uint8_t>(static_cast<uint8_t>(type >> (8 * i)));
  for (size_t i = 0; i < sn; ++i) w.write<uint8_t>(static_cast<uint8_t>(size >> (8 * i)));
}

// Reverses put_parameter. The type is decoded before the size because its extra bytes come first.
// The && stops at the first failure, so the size is not read when the type fails.
bool get_parameter(Reader& r, uint32_t* type, uint32_t* size) {
  const uint8_t b = r.read<uint8_t>();
  if (!r.ok()) return false;
  auto value = [&r](uint8_t nibble, uint32_t* out) {
    if (nibble < pccc::kNibbleExtended) {
      *out = nibble;
      return true;
    }
    const size_t n = nibble - pccc::kNibbleExtended;
    // An extended nibble that claims zero bytes, or more bytes than kMaxParameterValueBytes, is
    // rejected rather than read.
    if (n == 0 || n > pccc::kMaxParameterValueBytes) return false;
    auto bytes = r.take(n);
    if (!r.ok()) return false;
    *out = 0;
    for (size_t i = 0; i < n; ++i) *out |= uint32_t{bytes[i]} << (8 * i);
    return true;
  };
  return value(static_cast<uint8_t>(b >> 4), type) && value(b & 0x0F, size);
}

// A live signal laid over part of a file image. width is the byte count it covers; real renders it
// as a float; element is the index handed to element_signal.
struct Source {
  uint8_t width;
  bool real;
  TagSource source;
  uint32_t element;
};

// A data file. The written bytes hold everything stored so far. The sources map, keyed by byte
// offset, overlays signal values on top of those bytes whenever the file is read.
struct File {
  const PcccFileType* type = nullptr;
  uint16_t number = 0;
  uint32_t elements = 0;
  std::string letters;
  std::vector<uint8_t> written;
  std::map<uint32_t, Source> sources;  // by byte offset in the image

  // Equals elements × element_bytes, because the constructor sizes the written bytes that way.
  size_t size() const { return written.size(); }

  // Copies the stored bytes of [from, to) into out, then overwrites the part of each overlapping
  // source with its value at time t. The caller must keep to within size(); the function itself
  // does no bounds checking.
  void render(size_t from, size_t to, int64_t t, uint8_t* out) const {
    std::copy(written.begin() + static_cast<std::ptrdiff_t>(from), written.begin() + static_cast<std::ptrdiff_t>(to),
              out);
    // A source is at most 4 bytes wide, so one that starts up to 3 bytes before from can still
    // overlap. For from = 7, the search starts at key 3 and finds a 2-byte source at 6. That
    // source then gives out[0] from value[1].
    auto it = sources.lower_bound(from >= 4 ? static_cast<uint32_t>(from - 4) : 0);
    for (; it != sources.end() && it->first < to; ++it) {
      const auto& s = it->second;
      uint8_t value[4] = {};
      const Signal sig = element_signal(s.source, s.element);
      const int32_t v = signal_value(sig, t);
      if (s.real) {
        // Float files and PID members render as the scaled signal. For example, F8:0's ramp of
        // 0..10000 with scale 0.01 reads as 0.0..100.0.
        const float f = static_cast<float>(v * s.source.scale);
        std::memcpy(value, &f, sizeof f);
      } else if (s.width == 2) {
        // Two-byte values are clamped to the int16 range, so a signal at 40000 reads as 32767.
        const auto w = static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
        std::memcpy(value, &w, sizeof w);
      } else {
        std::memcpy(value, &v, sizeof v);
      }
      const size_t a = std::max<size_t>(from, it->first), b = std::min<size_t>(to, size_t{it->first} + s.width);
      if (a < b) std::copy(value + (a - it->first), value + (b - it->first), out + (a - from));
    }
  }

  // Stores data at [at, at + size). Any source overlapping that range is removed first, so the
  // written bytes stay instead of being overlaid again. The whole source goes even when only one
  // of its bytes is written. The caller must keep the range inside the image.
  void write(size_t at, std::span<const uint8_t> data) {
    const size_t to = at + data.size();
    for (auto it = sources.begin(); it != sources.end();) {
      if (it->first < to && size_t{it->first} + it->second.width > at)
        it = sources.erase(it);
      else
        ++it;
    }
    std::copy(data.begin(), data.end(), written.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

// Where a text address points.
struct Target {
  // The file the address lands in; it points into Impl's map, so the target is only used while the
  // lock is held.
  File* file = nullptr;
  size_t position = 0;  // byte in the file's image
  uint32_t unit = 0;    // bytes of one unit
  uint8_t data_type = 0;
  // kAll means the unit is read and written whole; any other value is a bit mask applied to each
  // unit.
  uint32_t mask = kAll;
  // Set only when the address names a whole element with no member and no bit.
  bool element = false;  // whole elements
};

// The PCCC STS byte and, when STS is kStsExtended, the extended status byte sent after the TNS.
struct PcccFail {
  uint8_t sts;
  uint8_t ext;
};

}  // namespace

// Returns the file type matching the letters (case-insensitive), or null for unknown letters.
const PcccFileType* pccc_file_type(std::string_view letters) {
  for (const auto& t : kFileTypes)
    if (same_text(t.letters, letters)) return &t;
  return nullptr;
}

// Accepts 1 or 2 letters, a file number, ':' and an element, then an optional '.member' with an
// optional '[index]' up to 255, then an optional '/bit' up to 31. The whole text must be used.
// Letters are upper-cased; the member name keeps its case, because member lookups ignore case. For
// example, "pd13:0.data[3]" gives letters "PD", file 13, element 0, member "data" and sub 3.
std::optional<PcccAddress> parse_pccc_address(std::string_view text) {
  PcccAddress a;
  size_t pos = 0;
  while (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos]))) ++pos;
  // No letters, or three or more, such as "ABC7:0", is not an address.
  if (pos == 0 || pos > 2) return std::nullopt;
  a.letters = std::string(text.substr(0, pos));
  for (auto& c : a.letters) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  uint32_t v = 0;
  if (!read_number(text, &pos, kMaxDataFileNumber, &v)) return std::nullopt;
  a.file = static_cast<uint16_t>(v);
  if (pos >= text.size() || text[pos] != ':') return std::nullopt;
  ++pos;
  if (!read_number(text, &pos, kMaxDataFileElements, &a.element)) return std::nullopt;
  // A member name is letters only, so "DATA[3]" stops the name at the bracket.
  if (pos < text.size() && text[pos] == '.') {
    const size_t start = ++pos;
    while (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == start) return std::nullopt;
    a.member = std::string(text.substr(start, pos - start));
    if (pos < text.size() && text[pos] == '[') {
      ++pos;
      if (!read_number(text, &pos, 255, &v) || pos >= text.size() || text[pos] != ']') return std::nullopt;
      a.sub = static_cast<int32_t>(v);
      ++pos;
    }
  }
  if (pos < text.size() && text[pos] == '/') {
    ++pos;
    if (!read_number(text, &pos, 31, &v)) return std::nullopt;
    a.bit = static_cast<int32_t>(v);
  }
  // Trailing text, such as a second '/' or a space, rejects the whole address.
  if (pos != text.size()) return std::nullopt;
  return a;
}

DataTableDef default_data_table() {
  auto src = [](SignalKind kind, int32_t low, int32_t high, int64_t period, int64_t spread = 0, double scale = 1) {
    TagSource s;
    s.signal.kind = kind;
    s.signal.low = low;
    s.signal.high = high;
    s.signal.period_ms = period;
    s.spread_ms = spread;
    s.scale = scale;
    return s;
  };
  DataTableDef d;
  d.files = {{"O", 0, 4},   {"I", 1, 4},   {"S", 2, 16},  {"B", 3, 8},  {"T", 4, 10}, {"C", 5, 10},
             {"R", 6, 4},   {"N", 7, 20},  {"F", 8, 10},  {"N", 9, 10}, {"D", 10, 4}, {"BT", 11, 2},
             {"MG", 12, 2}, {"PD", 13, 2}, {"SC", 14, 2}, {"CT", 15, 1}};
  // The third field marks a value that covers every element of its file, each with its own element
  // index. PD13:0.PV reads as a float from 0.0 to 100.0 because of its 0.1 scale.
  d.values = {
      {"N7:0", src(SignalKind::sine, 0, 1000, 60000, 500), true},
      {"F8:0", src(SignalKind::ramp, 0, 10000, 30000, 1000, 0.01), true},
      {"T4:0.ACC", src(SignalKind::ramp, 0, 5000, 5000, 250), true},
      {"T4:0.PRE", src(SignalKind::constant, 5000, 5000, 1000), true},
      {"C5:0.ACC", src(SignalKind::counter, 0, 9999, 100, 10), true},
      {"R6:0.POS", src(SignalKind::counter, 0, 99, 1000), true},
      {"B3:0", src(SignalKind::counter, 0, 0xFF, 500), false},
      {"PD13:0.PV", src(SignalKind::sine, 0, 1000, 20000, 0, 0.1), false},
  };
  return d;
}

namespace {

// The member of an address, or null; error text when it does not fit the file type.
std::string address_error(const PcccAddress& a, const PcccFileType& type, const PcccMember** member) {
  *member = nullptr;
  // Returns the member named by the address, or reports the first mismatch. For example,
  // MG12:0.DATA[52] fails with "index past member DATA" because DATA has 52 entries (0..51).
  if (!a.member.empty()) {
    *member = find_member(type, a.member);
    if (!*member) return "no member " + a.member;
    if ((*member)->count == 0 && a.sub >= 0) return "member " + a.member + " is no array";
    if ((*member)->count && a.sub >= (*member)->count) return "index past member " + a.member;
  } else if (a.sub >= 0) {
    return "an index without a member";
  }
  return {};
}

}  // namespace

// Returns the first problem in a table as text, or an empty string when the constructor may build
// it. The constructor dereferences parsed addresses and looks files up with at(), so it relies on
// every check here having passed.
std::string check_data_table(const DataTableDef& def) {
  std::map<uint16_t, const DataFileDef*> files;
  for (const auto& f : def.files) {
    const auto* type = pccc_file_type(f.letters);
    if (!type) return "unknown file type " + f.letters;
    if (f.number > kMaxDataFileNumber) return "file number " + std::to_string(f.number) + " too large";
    if (f.elements == 0 || f.elements > kMaxDataFileElements)
      return "file " + f.letters + std::to_string(f.number) + " has a bad element count";
    // File numbers must be unique, even across different letters; a second N7 or a B7 alongside N7
    // is refused.
    if (!files.emplace(f.number, &f).second) return "file number " + std::to_string(f.number) + " twice";
  }
  for (const auto& v : def.values) {
    auto a = parse_pccc_address(v.address);
    if (!a) return "bad address " + v.address;
    auto it = files.find(a->file);
    // The address letters must match the file with that number; for example, "F7:0" fails when
    // file 7 is an N file.
    if (it == files.end() || !same_text(it->second->letters, a->letters)) return "no file for " + v.address;
    if (a->element >= it->second->elements) return "element past the file in " + v.address;
    const PcccMember* member = nullptr;
    // Cannot be null, because the letters were just matched against a file whose type was checked
    // above.
    const auto* type = pccc_file_type(a->letters);
    std::string e = address_error(*a, *type, &member);
    if (!e.empty()) return e + " in " + v.address;
    // Signals cannot drive single bits or flag members. Rendering lays a whole 2- or 4-byte value
    // over the image, which would overwrite the neighbouring flags.
    if (a->bit >= 0 || (member && member->mask != kAll)) return "a signal on a bit in " + v.address;
    // Whole elements of member types, such as a full timer, are refused. This means each source is
    // 2 or 4 bytes wide, which render's 4-byte value buffer needs.
    if (!member && type->member_count) return "a signal on a whole element in " + v.address;
    if (!signal_valid(v.source.signal) || !std::isfinite(v.source.scale)) return "bad signal for " + v.address;
  }
  return {};
}

// The mutex guards the files map and their images. serve and read lock it around every use, so
// concurrent requests see whole writes.
struct PcccObject::Impl {
  mutable std::mutex mutex;
  std::map<uint16_t, File> files;

  // Turns a text address into a target, or sets fail: a parse failure gives kExtFieldIllegal; a
  // missing file, wrong letters or a bad member gives kExtAddressMissing; an element past the file
  // gives kExtFileWrongSize.
  std::optional<Target> resolve(std::string_view text, PcccFail* fail) {
    auto a = parse_pccc_address(text);
    if (!a) {
      *fail = {pccc::kStsExtended, pccc::kExtFieldIllegal};
      return std::nullopt;
    }
    auto it = files.find(a->file);
    const PcccMember* member = nullptr;
    if (it == files.end() || !same_text(it->second.letters, a->letters) ||
        !address_error(*a, *it->second.type, &member).empty()) {
      *fail = {pccc::kStsExtended, pccc::kExtAddressMissing};
      return std::nullopt;
    }
    File& f = it->second;
    if (a->element >= f.elements) {
      *fail = {pccc::kStsExtended, pccc::kExtFileWrongSize};
      return std::nullopt;
    }
    Target t;
    t.file = &f;
    // The byte offset is element × element_bytes plus member offset plus index × width. For
    // example, "PD13:1.DATA[2]" lands at 164 + 108 + 2 × 4 = 280.
    t.position = size_t{a->element} * f.type->element_bytes;
    if (member) {
      t.position += member->offset + size_t(a->sub > 0 ? a->sub : 0) * member->width;
      t.unit = member->width;
      t.mask = member->mask;
      // Four-byte whole values are typed as float, so every PID value except ADDR reads as a
      // float. Flag members and 2-byte values are typed as integers.
      t.data_type = member->width == 4 && member->mask == kAll ? pccc::kTypeFloat : pccc::kTypeInteger;
    } else {
      t.unit = f.type->element_bytes;
      t.data_type = f.type->data_type;
      t.element = true;
    }
    // A bit must fit its unit: 16 bits for elements wider than 4 bytes, otherwise unit × 8. It
    // also cannot be combined with a flag member. So "N7:0/16" fails, and "T4:0/13" becomes unit 2
    // with mask 0x2000, the same bit as DN.
    if (a->bit >= 0) {
      if (static_cast<uint32_t>(a->bit) >= (t.unit > 4 ? 16u : t.unit * 8u) || t.mask != kAll) {
        *fail = {pccc::kStsExtended, pccc::kExtFieldIllegal};
        return std::nullopt;
      }
      if (t.unit > 4) t.unit = 2;  // the bit of an element's first word
      t.mask = 1u << a->bit;
      t.data_type = pccc::kTypeInteger;
      t.element = false;
    }
    return t;
  }

  // Units of a target at time t, masked members and bits as 0 or 1.
  std::optional<std::vector<uint8_t>> units(const Target& t, uint32_t count, int64_t now, PcccFail* fail) const {
    // Reads count units starting at the target's position. A count of 0 or a range past the image
    // fails with kExtFileWrongSize; more than kMaxReplyData bytes fails with kExtTooMuchData.
    const size_t bytes = size_t{count} * t.unit;
    if (count == 0 || t.position + bytes > t.file->size()) {
      *fail = {pccc::kStsExtended, pccc::kExtFileWrongSize};
      return std::nullopt;
    }
    if (bytes > pccc::kMaxReplyData) {
      *fail = {pccc::kStsExtended, pccc::kExtTooMuchData};
      return std::nullopt;
    }
    std::vector<uint8_t> out(bytes);
    t.file->render(t.position, t.position + bytes, now, out.data());
    // Masked units reduce to 0 or 1 in their first byte, with the rest zeroed. For example, a
    // timer control word 00 20 read through DN (mask 0x2000) becomes 01 00.
    if (t.mask != kAll) {
      for (size_t i = 0; i < bytes; i += t.unit) {
        uint32_t v = 0;
        std::memcpy(&v, out.data() + i, t.unit);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(i + t.unit),
                  0);
        out[i] = (v & t.mask) ? 1 : 0;
      }
    }
    return out;
  }

  // Stores data at the target. It returns false only when the data runs past the image. A masked
  // target does a read-modify-write for each unit.
  bool put_units(const Target& t, std::span<const uint8_t> data, int64_t now) {
    if (t.position + data.size() > t.file->size()) return false;
    if (t.mask == kAll) {
      t.file->write(t.position, data);
      return true;
    }
    // The current value, including any live signal, is rendered first so that other bits of the
    // word survive. For example, writing 01 00 through EN onto 00 20 stores 0xA000. A trailing
    // partial unit is ignored.
    for (size_t i = 0; i + t.unit <= data.size(); i += t.unit) {
      uint8_t cur[4] = {};
      t.file->render(t.position + i, t.position + i + t.unit, now, cur);
      uint32_t v = 0, in = 0;
      std::memcpy(&v, cur, t.unit);
      std::memcpy(&in, data.data() + i, t.unit);
      // Any nonzero input sets the masked bits; zero clears them.
      v = in ? (v | t.mask) : (v & ~t.mask);
      std::memcpy(cur, &v, t.unit);
      t.file->write(t.position + i, std::span<const uint8_t>(cur, t.unit));
    }
    return true;
  }

  // Reads '$' followed by characters up to a 0 terminator. It returns nothing if the '$' is
  // missing, the text passes 32 characters, or the bytes run out. The caller checks r.ok() to tell
  // running out apart from a bad address.
  static std::optional<std::string> read_text_address(Reader& r) {
    if (r.read<uint8_t>() != '$' || !r.ok()) return std::nullopt;
    std::string text;
    for (;;) {
      const uint8_t c = r.read<uint8_t>();
      if (!r.ok()) return std::nullopt;
      if (c == 0) return text;
      if (text.size() >= 32) return std::nullopt;
      text.push_back(static_cast<char>(c));
    }
  }

  // A binary logical address after its mask byte: the levels the mask names,
  // absent ones 0. Nothing (with *fail set unless the bytes ran out) when it
  // does not point into the tables.
  std::optional<Target> read_binary_address(uint8_t mask, Reader& r, PcccFail* fail) {
    // Mask bits at or above kBinaryLevels name levels that do not exist.
    if (mask >> pccc::kBinaryLevels) {
      *fail = {pccc::kStsExtended, pccc::kExtTooManyFields};
      return std::nullopt;
    }
    // At least one level from the element upward must be present; a mask naming only lower levels
    // leaves no element to point at.
    if (mask < (1u << pccc::kBinaryElement)) {
      *fail = {pccc::kStsExtended, pccc::kExtTooFewFields};
      return std::nullopt;
    }
    // Levels are read in bit order, one logical number for each bit set in the mask. If the bytes
    // run out, this returns without setting fail.
    uint16_t level[pccc::kBinaryLevels] = {};
    for (size_t i = 0; i < pccc::kBinaryLevels; ++i)
      if ((mask & (1u << i)) && !logical_number(r, &level[i])) return std::nullopt;
    auto it = files.find(level[pccc::kBinaryFile]);
    if (level[pccc::kBinaryArea] != pccc::kAreaDataTable || it == files.end()) {
      *fail = {pccc::kStsExtended, pccc::kExtAddressMissing};
      return std::nullopt;
    }
    File& f = it->second;
    const uint16_t element = level[pccc::kBinaryElement];
    if (element >= f.elements) {
      *fail = {pccc::kStsExtended, pccc::kExtFileWrongSize};
      return std::nullopt;
    }
    Target t;
    t.file = &f;
    t.position = size_t{element} * f.type->element_bytes;
    // A sub-element is a word of the element's three-field view (timers and
    // counters: control, PRE, ACC); a word that starts a member is that
    // member, one inside a member points nowhere. An element without members
    // has only sub-element 0, itself.
    const bool has_sub = mask & (1u << pccc::kBinarySub);
    const uint16_t sub = level[pccc::kBinarySub];
    // A missing sub-element level, or sub 0 on a file type without members, addresses the whole
    // element with the file's own data type.
    if (!has_sub || (f.type->member_count == 0 && sub == 0)) {  // the whole element
      t.unit = f.type->element_bytes;
      t.data_type = f.type->data_type;
      t.element = true;
      return t;
    }
    const auto words = view_words(f);
    if (f.type->member_count == 0 || sub >= words.size()) {
      *fail = {pccc::kStsExtended, pccc::kExtAddressMissing};
      return std::nullopt;
    }
    const uint16_t at = words[sub];
    t.position += at;
    t.unit = 2;
    t.data_type = pccc::kTypeInteger;
    // The unit starts as a plain 2-byte integer word, which is what the control word gets, since
    // flag members are skipped. A whole-value member covering the word replaces that unit. For a
    // PD element, sub 2 is byte 4, which gives SP as a 4-byte float.
    for (size_t i = 0; i < f.type->member_count; ++i) {
      const PcccMember& m = f.type->members[i];
      const size_t end = m.offset + size_t{m.width} * std::max<uint8_t>(m.count, 1);
      if (m.mask != kAll || at < m.offset || at >= end) continue;
      // A word inside a member fails. For a PD element, sub 3 is byte 6, and (6 − 4) % 4 = 2, so
      // the address is missing.
      if ((at - m.offset) % m.width != 0) {
        *fail = {pccc::kStsExtended, pccc::kExtAddressMissing};
        return std::nullopt;
      }
      t.unit = m.width;
      t.data_type = m.width == 4 ? pccc::kTypeFloat : pccc::kTypeInteger;
      break;
    }
    return t;
  }

  // The address of a typed read or write: the text form after a 0 byte,
  // else the binary form after its mask byte.
  std::optional<Target> read_address(Reader& r, PcccFail* fail) {
    // The first byte selects the form: kTextAddressLead means a text address; any other value is
    // the binary level mask itself.
    const uint8_t first = r.read<uint8_t>();
    if (!r.ok()) return std::nullopt;
    if (first != pccc::kTextAddressLead) return read_binary_address(first, r, fail);
    auto text = read_text_address(r);
    if (!r.ok()) return std::nullopt;
    if (!text) {
      *fail = {pccc::kStsExtended, pccc::kExtFieldIllegal};
      return std::nullopt;
    }
    return resolve(*text, fail);
  }

  // The three-field view of a file: timers and counters as control, PRE, ACC.
  static std::vector<uint16_t> view_words(const File& f) {
    // Timers and counters skip bytes 4-5 and 8-9 of their 10-byte elements. Other types expose
    // every 2-byte word; for example, an R element of 6 bytes gives {0, 2, 4}.
    if (f.type->logical_type == pccc::kFileTimer || f.type->logical_type == pccc::kFileCounter) return {0, 2, 6};
    std::vector<uint16_t> w;
    for (uint16_t i = 0; i < f.type->element_bytes; i += 2) w.push_back(i);
    return w;
  }

  // A logical number is one byte, unless that byte equals kLogicalWide, in which case a 16-bit
  // value follows it.
  static bool logical_number(Reader& r, uint16_t* out) {
    const uint8_t b = r.read<uint8_t>();
    *out = b == pccc::kLogicalWide ? r.read<uint16_t>() : b;
    return r.ok();
  }

  // Handles the logical read and write commands. The request gives a byte count, a file number, a
  // file type, an element and a sub-element. These address bytes in the file's view rather than
  // its raw image. A malformed request returns a CIP status, while an address that does not fit
  // sets a PCCC failure.
  CipReply logical(uint8_t fnc, Reader& r, std::vector<uint8_t>* out, PcccFail* fail, int64_t now) {
    const uint8_t size = r.read<uint8_t>();
    uint16_t number = 0, element = 0, sub = 0;
    if (!logical_number(r, &number)) return CipReply::status(cip::kNotEnoughData);
    const uint8_t type = r.read<uint8_t>();
    if (!logical_number(r, &element) || !logical_number(r, &sub)) return CipReply::status(cip::kNotEnoughData);
    auto it = files.find(number);
    // The type must equal the file's logical type and be nonzero, so files of the types logged as
    // 0 (BT, MG, PD, SC, CT) cannot be reached this way.
    if (it == files.end() || it->second.type->logical_type != type || type == 0) {
      *fail = {pccc::kStsExtended, pccc::kExtAddressMissing};
      return CipReply{};
    }
    File& f = it->second;
    const auto words = view_words(f);
    const size_t view_element = words.size() * 2;
    // Each element spans view_element bytes in the view, that is, words × 2, which is 6 for a
    // timer. Element 1, sub 2 therefore starts at view byte 6 + 4 = 10.
    const size_t start = size_t{element} * view_element + size_t{sub} * 2;
    if (size == 0 || start + size > f.elements * view_element) {
      *fail = {pccc::kStsExtended, pccc::kExtFileWrongSize};
      return CipReply{};
    }
    // Maps a view byte to an image byte. For a timer, view byte 10 is element 10 / 6 = 1 (image
    // byte 10), plus word (10 % 6) / 2 = 2 at offset 6, plus 10 % 2 = 0. That gives image byte 16,
    // the low byte of ACC.
    auto image_at = [&](size_t view) {
      return view / view_element * f.type->element_bytes + words[view % view_element / 2] + view % 2;
    };
    if (fnc == pccc::kFncLogicalRead3) {
      if (r.remaining() != 0) return CipReply::status(cip::kTooMuchData);
      for (size_t i = 0; i < size; ++i) {
        uint8_t b = 0;
        const size_t at = image_at(start + i);
        f.render(at, at + 1, now, &b);
        out->push_back(b);
      }
      return CipReply{};
    }
    auto data = r.take(size);
    if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
    if (r.remaining() != 0) return CipReply::status(cip::kTooMuchData);
    // Bytes are stored one at a time because neighbouring view bytes can lie apart in the image.
    // Each store removes any source it overlaps.
    for (size_t i = 0; i < size; ++i) {
      const size_t at = image_at(start + i);
      f.write(at, data.subspan(i, 1));
    }
    return CipReply{};
  }

  // Answers a directory query. It reads a selector and skips one byte. A summary returns 0 and
  // then one past the highest file number. A file query returns its byte size (capped at 0xFFFF),
  // its element count and a parameter giving its data type and element size.
  CipReply directory(Reader& r, std::vector<uint8_t>* out, PcccFail* fail) {
    const uint8_t selector = r.read<uint8_t>();
    r.read<uint8_t>();
    if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
    Writer w(out);
    if (selector == pccc::kDirSummary) {
      if (r.remaining() != 0) return CipReply::status(cip::kTooMuchData);
      w.write<uint16_t>(0);
      // The map is ordered, so rbegin is the highest file number; the sample table gives 16.
      w.write<uint16_t>(static_cast<uint16_t>(files.empty() ? 0 : files.rbegin()->first + 1));
      return CipReply{};
    }
    if (selector != pccc::kDirFile) {
      *fail = {pccc::kStsExtended, pccc::kExtFieldIllegal};
      return CipReply{};
    }
    // The file number is a single byte, so files above 255 cannot be queried here.
    const uint8_t number = r.read<uint8_t>();
    if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
    if (r.remaining() != 0) return CipReply::status(cip::kTooMuchData);
    // An unknown file is reported as zeros rather than as a failure.
    auto it = files.find(number);
    if (it == files.end()) {
      w.write<uint16_t>(0);
      w.write<uint16_t>(0);
      put_parameter(w, 0, 0);
      return CipReply{};
    }
    const File& f = it->second;
    w.write<uint16_t>(static_cast<uint16_t>(std::min<size_t>(f.size(), 0xFFFF)));
    w.write<uint16_t>(static_cast<uint16_t>(f.elements));
    put_parameter(w, f.type->data_type, f.type->element_bytes);
    return CipReply{};
  }

  // One command; the reply's data after the header, or a PCCC failure.
  CipReply command(uint8_t cmd, uint8_t fnc, Reader& r, std::vector<uint8_t>* out, PcccFail* fail) {
    // The clock is read once, so every unit of one command renders at the same instant.
    const int64_t now = clock_unix_ms();
    if (cmd != pccc::kCmdTyped) {
      *fail = {pccc::kStsIllegalCommand, 0};
      return CipReply{};
    }
    switch (fnc) {
      case pccc::kFncTypedRead:
      case pccc::kFncTypedWrite:
      case pccc::kFncWordRangeRead: {
        // The packet offset is read and ignored. total is the unit count of a typed write.
        r.read<uint16_t>();  // packet offset
        const uint16_t total = r.read<uint16_t>();
        auto t = read_address(r, fail);
        if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
        if (!t) return CipReply{};
        if (fnc == pccc::kFncTypedWrite) return typed_write(*t, total, r, fail, now);
        const uint16_t size = r.read<uint16_t>();
        if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
        if (r.remaining() != 0) return CipReply::status(cip::kTooMuchData);
        // A word range read treats the target as plain 16-bit words from its position, without
        // masks, whatever member it names.
        if (fnc == pccc::kFncWordRangeRead) {
          Target words = *t;
          words.unit = 2;
          words.mask = kAll;
          auto data = units(words, size, now, fail);
          if (data) *out = std::move(*data);
          return CipReply{};
        }
        auto data = units(*t, size, now, fail);
        if (!data) return CipReply{};
        Writer w(out);
        std::vector<uint8_t> element;
        Writer e(&element);
        put_parameter(e, t->data_type, t->unit);
        // A typed read reply is an array parameter followed by an element parameter and the data.
        // The array size counts both. For example, reading 3 units of N7:0 gives an element
        // parameter of (integer, 2) and 6 data bytes.
        put_parameter(w, pccc::kTypeArray, static_cast<uint32_t>(element.size() + data->size()));
        w.write_bytes(element.data(), element.size());
        w.write_bytes(data->data(), data->size());
        return CipReply{};
      }
      case pccc::kFncLogicalRead3:
      case pccc::kFncLogicalWrite3: return logical(fnc, r, out, fail, now);
      case pccc::kFncDirectory: return directory(r, out, fail);
      default: *fail = {pccc::kStsIllegalCommand, 0}; return CipReply{};
    }
  }

  // Checks and applies a typed write. The data must be exactly total units of the target's unit
  // size. Any mismatch fails with kExtDataTypeMismatch without storing anything.
  CipReply typed_write(const Target& t, uint16_t total, Reader& r, PcccFail* fail, int64_t now) {
    uint32_t type = 0, size = 0;
    if (!get_parameter(r, &type, &size)) return CipReply::status(cip::kNotEnoughData);
    // An array parameter wraps an element parameter; the element's size is what gets checked. The
    // type itself is not compared with the target.
    if (type == pccc::kTypeArray && !get_parameter(r, &type, &size)) return CipReply::status(cip::kNotEnoughData);
    auto data = r.rest();
    // The rest of the request is the data. Writing 2 floats to F8:0 needs a size of 4 and exactly
    // 8 bytes.
    if (size != t.unit || total == 0 || data.size() != size_t{total} * t.unit) {
      *fail = {pccc::kStsExtended, pccc::kExtDataTypeMismatch};
      return CipReply{};
    }
    if (!put_units(t, data, now)) *fail = {pccc::kStsExtended, pccc::kExtFileWrongSize};
    return CipReply{};
  }
};

PcccObject::PcccObject(const DataTableDef& def) : impl_(std::make_unique<Impl>()) {
  // A table that fails the checks leaves the object with no files, so every address then fails as
  // missing.
  if (!check_data_table(def).empty()) return;
  for (const auto& d : def.files) {
    File f;
    f.type = pccc_file_type(d.letters);
    f.number = d.number;
    f.elements = d.elements;
    f.letters = f.type->letters;
    // Images start zeroed; sources overlay their signal values on these zeros when read.
    f.written.assign(size_t{d.elements} * f.type->element_bytes, 0);
    impl_->files.emplace(d.number, std::move(f));
  }
  for (const auto& v : def.values) {
    auto a = parse_pccc_address(v.address);
    File& f = impl_->files.at(a->file);
    const PcccMember* member = a->member.empty() ? nullptr : find_member(*f.type, a->member);
    const uint8_t width = member ? member->width : static_cast<uint8_t>(f.type->element_bytes);
    // Width 4 in a float or PID file renders a float, so PD ADDR words and 4-byte PID flag words
    // are not affected (the latter never carry a source anyway).
    const bool real = width == 4 && (f.type->data_type == pccc::kTypeFloat || f.type->data_type == pccc::kTypePid);
    // A value covering every element adds one source per element, each passed its element index. A
    // single value always passes 0. For example, T4:0.PRE over 10 elements lands at offsets 2, 12,
    // …, 92.
    const uint32_t first = v.all_elements ? 0 : a->element;
    const uint32_t last = v.all_elements ? f.elements : a->element + 1;
    for (uint32_t e = first; e < last; ++e) {
      const uint32_t at =
          e * f.type->element_bytes + (member ? member->offset + uint32_t(a->sub > 0 ? a->sub : 0) * member->width : 0);
      // Assigning by offset means a later value at the same offset replaces an earlier one.
      f.sources[at] = Source{width, real, v.source, v.all_elements ? e : 0};
    }
  }
}

PcccObject::~PcccObject() = default;

CipReply PcccObject::serve(const CipRequest& request, const CipContext&) {
  // Only the Execute PCCC service on instance 1 is served; a request with no instance is treated
  // as instance 0 and refused.
  if (request.service != cip::kExecutePccc) return CipReply::status(cip::kServiceNotSupported);
  if (request.instance.value_or(0) != 1) return CipReply::status(cip::kObjectDoesNotExist);
  Reader r(request.data);
  const uint8_t id_length = r.read<uint8_t>();
  // The requester ID length counts its own byte, so one less is skipped. The reply echoes these
  // bytes as they are.
  if (!r.ok() || id_length < pccc::kRequesterIdMin) return CipReply::status(cip::kNotEnoughData);
  if (!r.skip(id_length - 1u)) return CipReply::status(cip::kNotEnoughData);
  const uint8_t cmd = r.read<uint8_t>();
  r.read<uint8_t>();  // STS
  const uint16_t tns = r.read<uint16_t>();
  const uint8_t fnc = r.read<uint8_t>();
  if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
  std::vector<uint8_t> data;
  PcccFail fail{0, 0};
  CipReply status;
  {
    // The lock covers the whole command, including parsing the address and rendering, because
    // targets point into the shared file map.
    std::lock_guard lock(impl_->mutex);
    status = impl_->command(cmd, fnc, r, &data, &fail);
  }
  // Truncated or overlong requests answer with a CIP status alone, and send no PCCC reply.
  if (status.general_status != cip::kSuccess) return status;
  CipReply reply;
  Writer w(&reply.data);
  w.write_bytes(request.data.data(), id_length);
  w.write<uint8_t>(cmd | pccc::kReplyBit);
  w.write<uint8_t>(fail.sts);
  w.write<uint16_t>(tns);
  // The extended status byte follows the TNS only for kStsExtended. Data follows only for kStsOk.
  // Any other STS, such as an illegal command, sends the header alone.
  if (fail.sts == pccc::kStsExtended) {
    w.write<uint8_t>(fail.ext);
  } else if (fail.sts == pccc::kStsOk) {
    w.write_bytes(data.data(), data.size());
  }
  return reply;
}

// Reads units at a caller-given time for local use, under the same lock as serve. Any failure
// returns nothing, and the PCCC codes are discarded.
std::optional<std::vector<uint8_t>> PcccObject::read(std::string_view address, uint32_t units, int64_t t_ms) const {
  std::lock_guard lock(impl_->mutex);
  PcccFail fail{};
  auto t = impl_->resolve(address, &fail);
  if (!t) return std::nullopt;
  return impl_->units(*t, units, t_ms, &fail);
}

}  // namespace zq::sim
