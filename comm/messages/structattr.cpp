#include "comm/messages/structattr.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslog.h"
#include "formats/bytes.h"

namespace bytes = zq::bytes;

namespace {

enum class Kind {
  kFixed,        // n bytes, the same in both forms
  kWord,         // u16 shown as a number
  kShortString,  // structure: length byte + room; wire: length byte + characters
  kSizedBytes,   // structure: u16 size + room; wire: u16 size + bytes
  kCipString,    // structure: u16 length + room; wire: u16 length + characters + pad to even
  kPathWords,    // structure: u16 words + room; wire: u16 words + 2 x words bytes
};

struct Field {
  Kind kind;
  uint16_t room;  // fixed size, or the characters/bytes a slot holds
  const char* label;
};

struct Layout {
  uint16_t classId;
  uint16_t attribute;
  uint16_t size;
  const char* heading;
  std::vector<Field> fields;
};

const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = {
      {kTimeSyncClass,
       102,
       kPortIdentitySize,
       "Clock Description Port Identity Structure:",
       {{Kind::kFixed, 8, "Clock Identity"}, {Kind::kWord, 2, "Clock Port"}}},
      {kTimeSyncClass,
       103,
       kClockDescriptionSize,
       "Clock Description Clock Data Structure:",
       {{Kind::kFixed, 8, "Clock Identity"},
        {Kind::kFixed, 2, "Clock Type"},
        {Kind::kFixed, 4, "Manufacture Identity"},
        {Kind::kShortString, 64, "Product Description Manufacture"},
        {Kind::kShortString, 64, "Product Description Model"},
        {Kind::kShortString, 64, "Product Description Serial Number"},
        {Kind::kShortString, 32, "Revision Data Hardware"},
        {Kind::kShortString, 32, "Revision Data Firmware"},
        {Kind::kShortString, 32, "Revision Data Software"},
        {Kind::kFixed, 6, "Profile Identity"}}},
      {kTimeSyncClass,
       104,
       kPortDataSize,
       "Clock Description Port Data Structure:",
       {{Kind::kFixed, 8, "Clock Identity"},
        {Kind::kWord, 2, "Clock Port"},
        {Kind::kShortString, 32, "Physical Layer Protocol"},
        {Kind::kSizedBytes, 16, "Physical Address"},
        {Kind::kWord, 2, "Network Protocol"},
        {Kind::kSizedBytes, 16, "Protocol Address"}}},
      {kTimeSyncClass,
       105,
       kUserDataSize,
       "Clock Description User Data Structure:",
       {{Kind::kFixed, 8, "Clock Identity"},
        {Kind::kShortString, 128, "User Description Name"},
        {Kind::kShortString, 128, "User Description Location"}}},
      {kTcpIpClass, 4, kLinkPathSize, "", {{Kind::kPathWords, kLinkPathRoom, "Physical Link Path"}}},
      {kTcpIpClass,
       5,
       kInterfaceConfigSize,
       "",
       {{Kind::kFixed, 4, "IP Address"},
        {Kind::kFixed, 4, "Network Mask"},
        {Kind::kFixed, 4, "Gateway Address"},
        {Kind::kFixed, 4, "Name Server"},
        {Kind::kFixed, 4, "Second Name Server"},
        {Kind::kCipString, kTcpStringRoom, "Domain Name"}}},
      {kTcpIpClass, 6, kHostNameSize, "", {{Kind::kCipString, kTcpStringRoom, "Host Name"}}},
  };
  return all;
}

const Layout* layout_of(uint16_t classId, uint16_t attribute) {
  for (const Layout& l : layouts()) {
    if (l.classId == classId && l.attribute == attribute) return &l;
  }
  return nullptr;
}

// Size of a length prefix and of a field in the structure.
uint16_t prefix_bytes(Kind k) { return k == Kind::kShortString ? 1 : 2; }
uint32_t structure_bytes(const Field& f) {
  switch (f.kind) {
    case Kind::kFixed:
    case Kind::kWord: return f.room;
    default: return prefix_bytes(f.kind) + f.room;
  }
}

void checkpoint() { as_DebugCheckpoint("STEP; SHOW CALLS"); }

// The slot a field has in a structure of `size` bytes (the link path may be
// given a smaller structure: its room is what the structure holds).
uint16_t room_in(const Field& f, uint32_t fieldAt, uint32_t size) {
  if (f.kind != Kind::kPathWords) return f.room;
  const uint32_t avail = size > fieldAt + 2 ? size - fieldAt - 2 : 0;
  return static_cast<uint16_t>(std::min<uint32_t>(f.room, avail) & ~1u);
}

// The minimum structure a layout may be given.
uint32_t minimum_structure(const Layout& l) { return l.fields[0].kind == Kind::kPathWords ? 2 : l.size; }

// Wire bytes of a length (in the field's units) as the wire carries it.
uint32_t wire_data_bytes(Kind k, uint32_t length) { return k == Kind::kPathWords ? 2 * length : length; }
uint32_t wire_pad(Kind k, uint32_t length) { return k == Kind::kCipString && (length & 1) ? 1 : 0; }

uint32_t read_length(Kind k, std::span<const uint8_t> b, size_t at) {
  return k == Kind::kShortString ? bytes::get<uint8_t>(b, at) : bytes::get<uint16_t>(b, at);
}
bool write_length(Kind k, std::span<uint8_t> b, size_t at, uint32_t v) {
  return k == Kind::kShortString ? bytes::store<uint8_t>(b, at, static_cast<uint8_t>(v))
                                 : bytes::store<uint16_t>(b, at, static_cast<uint16_t>(v));
}

// Parse of a layout: the wire bytes read, 0 on failure.
uint32_t parse_layout(const Layout& l, std::span<uint8_t> s, std::span<const uint8_t> w) {
  if (s.size() < minimum_structure(l)) {
    checkpoint();
    return 0;
  }
  const uint32_t structSize = std::min<uint32_t>(static_cast<uint32_t>(s.size()), l.size);
  s = s.first(structSize);
  std::memset(s.data(), 0, s.size());
  size_t wp = 0, sp = 0;
  for (const Field& f : l.fields) {
    if (f.kind == Kind::kFixed || f.kind == Kind::kWord) {
      if (!bytes::fits(w.size(), wp, f.room) || !bytes::store_bytes(s, sp, w.data() + wp, f.room)) {
        checkpoint();
        return 0;
      }
      wp += f.room;
      sp += f.room;
      continue;
    }
    const uint16_t pre = prefix_bytes(f.kind);
    if (!bytes::fits(w.size(), wp, pre)) {
      checkpoint();
      return 0;
    }
    const uint32_t length = read_length(f.kind, w, wp);
    const uint32_t data = wire_data_bytes(f.kind, length);
    const uint32_t need = pre + data + wire_pad(f.kind, length);
    if (!bytes::fits(w.size(), wp, need)) {
      checkpoint();
      return 0;
    }
    const uint16_t room = room_in(f, static_cast<uint32_t>(sp), structSize);
    uint32_t kept = length;
    if (wire_data_bytes(f.kind, kept) > room) {
      checkpoint();
      kept = f.kind == Kind::kPathWords ? room / 2u : room;
    }
    const uint32_t keptBytes = wire_data_bytes(f.kind, kept);
    if (!write_length(f.kind, s, sp, kept) || !bytes::store_bytes(s, sp + pre, w.data() + wp + pre, keptBytes)) {
      checkpoint();
      return 0;
    }
    wp += need;
    sp += pre + room;
  }
  return static_cast<uint32_t>(wp);
}

// Pack of a layout: the wire bytes written, 0 on failure.
uint32_t pack_layout(const Layout& l, std::span<uint8_t> w, std::span<const uint8_t> s) {
  if (s.size() < minimum_structure(l)) {
    checkpoint();
    return 0;
  }
  const uint32_t structSize = std::min<uint32_t>(static_cast<uint32_t>(s.size()), l.size);
  s = s.first(structSize);
  size_t wp = 0, sp = 0;
  for (const Field& f : l.fields) {
    if (f.kind == Kind::kFixed || f.kind == Kind::kWord) {
      if (!bytes::fits(s.size(), sp, f.room) || !bytes::store_bytes(w, wp, s.data() + sp, f.room)) {
        checkpoint();
        return 0;
      }
      wp += f.room;
      sp += f.room;
      continue;
    }
    const uint16_t pre = prefix_bytes(f.kind);
    const uint16_t room = room_in(f, static_cast<uint32_t>(sp), structSize);
    uint32_t length = read_length(f.kind, s, sp);
    if (wire_data_bytes(f.kind, length) > room) {
      checkpoint();
      length = f.kind == Kind::kPathWords ? room / 2u : room;
    }
    const uint32_t data = wire_data_bytes(f.kind, length);
    const uint32_t pad = wire_pad(f.kind, length);
    if (!bytes::fits(w.size(), wp, pre + data + pad) || !write_length(f.kind, w, wp, length) ||
        !bytes::store_bytes(w, wp + pre, s.data() + sp + pre, data) || !bytes::fill(w, wp + pre + data, pad)) {
      checkpoint();
      return 0;
    }
    wp += pre + data + pad;
    sp += pre + room;
  }
  return static_cast<uint32_t>(wp);
}

uint16_t to_u16(uint32_t v) { return v > 0xFFFF ? 0 : static_cast<uint16_t>(v); }

uint16_t pack_call(uint16_t classId, uint16_t attribute, uint8_t* wire, uint32_t wireSize, const uint8_t* structure,
                   uint32_t structureSize, uint16_t* structureSizeOut) {
  const Layout* l = layout_of(classId, attribute);
  if (!l) return 0;
  if (structureSizeOut) *structureSizeOut = l->size;
  if (!wire || !structure) return 0;
  return to_u16(pack_layout(*l, {wire, wireSize}, {structure, structureSize}));
}

uint16_t parse_call(uint16_t classId, uint16_t attribute, uint8_t* structure, uint32_t structureSize,
                    const uint8_t* wire, uint32_t wireSize, uint16_t* structureSizeOut) {
  const Layout* l = layout_of(classId, attribute);
  if (!l) return 0;
  if (structureSizeOut) *structureSizeOut = l->size;
  if (!wire || !structure) return 0;
  return to_u16(parse_layout(*l, {structure, structureSize}, {wire, wireSize}));
}

uint16_t check_call(uint16_t classId, uint16_t attribute, uint8_t* buffer, uint32_t bufferSize, const uint8_t* wire,
                    uint32_t wireSize, uint16_t* packedOut) {
  if (packedOut) *packedOut = 0;
  const Layout* l = layout_of(classId, attribute);
  if (!l || !wire || !buffer) return 0;
  std::vector<uint8_t> s(l->size, 0);
  const uint32_t parsed = parse_layout(*l, s, {wire, wireSize});
  if (!parsed) return 0;
  const uint32_t packed = pack_layout(*l, {buffer, bufferSize}, s);
  if (!packed) return 0;
  if (packed != parsed) checkpoint();
  if (packedOut) *packedOut = to_u16(packed);
  return to_u16(parsed);
}

void line(const std::string& text) { LogTextNewLine(text.c_str()); }

void display_layout(const Layout& l, std::span<const uint8_t> s) {
  line(l.heading);
  size_t sp = 0;
  for (const Field& f : l.fields) {
    switch (f.kind) {
      case Kind::kWord: line(zc::format("%-40s%d", f.label, bytes::get<uint16_t>(s, sp))); break;
      case Kind::kFixed:
      case Kind::kSizedBytes: {
        const bool sized = f.kind == Kind::kSizedBytes;
        const uint32_t n = sized ? std::min<uint32_t>(bytes::get<uint16_t>(s, sp), f.room) : f.room;
        const size_t at = sp + (sized ? 2 : 0);
        line(zc::format("  %s[%d]:", f.label, static_cast<int>(n)));
        for (uint32_t i = 0; i < n; ++i) {
          const std::string label = zc::format("    Data[%d]:", static_cast<int>(i));
          line(zc::format("%-40s%02xh", label.c_str(), bytes::get<uint8_t>(s, at + i)));
        }
        break;
      }
      default: {
        const uint32_t n = std::min<uint32_t>(read_length(f.kind, s, sp), f.room);
        std::string text(reinterpret_cast<const char*>(s.data() + sp + prefix_bytes(f.kind)), n);
        const std::string label = zc::format("  %s", f.label);
        line(zc::format("%-40s%s", label.c_str(), text.empty() ? "<null>" : text.c_str()));
        break;
      }
    }
    sp += structure_bytes(f);
  }
}

}  // namespace

extern "C" {

uint16_t oa_IsTimeSyncClockAttribute(uint16_t attribute) { return attribute >= 102 && attribute <= 105; }
uint16_t oa_IsTcpIpStructuredAttribute(uint16_t attribute) { return attribute >= 4 && attribute <= 6; }

uint16_t oa_PackTimeSyncAttribute(uint16_t attribute, uint8_t* wire, uint32_t wireSize, const uint8_t* structure,
                                  uint32_t structureSize, uint16_t* structureSizeOut) {
  return pack_call(kTimeSyncClass, attribute, wire, wireSize, structure, structureSize, structureSizeOut);
}
uint16_t oa_ParseTimeSyncAttribute(uint16_t attribute, uint8_t* structure, uint32_t structureSize, const uint8_t* wire,
                                   uint32_t wireSize, uint16_t* structureSizeOut) {
  return parse_call(kTimeSyncClass, attribute, structure, structureSize, wire, wireSize, structureSizeOut);
}
uint16_t oa_CheckTimeSyncAttribute(uint16_t attribute, uint8_t* buffer, uint32_t bufferSize, const uint8_t* wire,
                                   uint32_t wireSize, uint16_t* packedOut) {
  return check_call(kTimeSyncClass, attribute, buffer, bufferSize, wire, wireSize, packedOut);
}
uint16_t oa_PackTcpIpAttribute(uint16_t attribute, uint8_t* wire, uint32_t wireSize, const uint8_t* structure,
                               uint32_t structureSize, uint16_t* structureSizeOut) {
  return pack_call(kTcpIpClass, attribute, wire, wireSize, structure, structureSize, structureSizeOut);
}
uint16_t oa_ParseTcpIpAttribute(uint16_t attribute, uint8_t* structure, uint32_t structureSize, const uint8_t* wire,
                                uint32_t wireSize, uint16_t* structureSizeOut) {
  return parse_call(kTcpIpClass, attribute, structure, structureSize, wire, wireSize, structureSizeOut);
}
uint16_t oa_CheckTcpIpAttribute(uint16_t attribute, uint8_t* buffer, uint32_t bufferSize, const uint8_t* wire,
                                uint32_t wireSize, uint16_t* packedOut) {
  return check_call(kTcpIpClass, attribute, buffer, bufferSize, wire, wireSize, packedOut);
}

uint16_t oa_DisplayTimeSyncAttribute(uint16_t attribute, const uint8_t* wire, uint32_t wireSize) {
  const Layout* l = layout_of(kTimeSyncClass, attribute);
  if (!l || !wire) return 0;
  std::vector<uint8_t> s(l->size, 0);
  const uint32_t parsed = parse_layout(*l, s, {wire, wireSize});
  if (!parsed) return 0;
  display_layout(*l, s);
  return to_u16(parsed);
}

void oa_DisplayPortIdentity(const uint8_t* wire, uint32_t wireSize) {
  if (wire && wireSize >= kPortIdentitySize) oa_DisplayTimeSyncAttribute(102, wire, wireSize);
}

}  // extern "C"

namespace zc {

bool is_structured_attribute(uint16_t classId, uint16_t table, uint16_t attribute) {
  if (table == 0) return false;
  return (classId == kTimeSyncClass && oa_IsTimeSyncClockAttribute(attribute)) ||
         (classId == kTcpIpClass && oa_IsTcpIpStructuredAttribute(attribute));
}

uint16_t structured_attribute_size(uint16_t classId, uint16_t attribute) {
  const Layout* l = layout_of(classId, attribute);
  return l ? l->size : 0;
}

}  // namespace zc
