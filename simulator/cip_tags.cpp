// The symbolic tag database of a simulated controller (cip_tags.h).
#include "simulator/cip_tags.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "platform/sync/clock.h"

namespace zq::sim {

namespace {

using bytes::Reader;
using bytes::Writer;

// All tags of a database together hold at most this many bytes.
constexpr size_t kMaxTableBytes = size_t{16} << 20;

// Folds only ASCII letters; every case-insensitive name match in the database goes through this.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A name is 1 to kMaxTagNameSize letters, digits and underscores, and may not start with a digit:
// "_x9" passes, "9x" does not.
bool valid_name(std::string_view s) {
  if (s.empty() || s.size() > kMaxTagNameSize) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!alpha && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

// The scale must be finite because REAL values are multiplied by it.
bool valid_source(const TagSource& s) { return signal_valid(s.signal) && std::isfinite(s.scale); }

// Saturates instead of wrapping: 300 stored as a SINT becomes 127, and -40000 stored as an INT
// becomes -32768.
template <class T>
T clamp_to(int64_t v) {
  return static_cast<T>(std::clamp<int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// Writes the value of `source` for `element` at time t as `type` into out (8 bytes of room).
void evaluate(TagType type, const TagSource& source, uint32_t element, int64_t t, uint8_t* out) {
  // The signal is sampled with the element's phase shift. BOOL stores any nonzero value as 1, DINT
  // and LINT take the 32-bit value as it is, and REAL scales it, so 250 with scale 0.1 gives 25.0.
  const int32_t v = signal_value(element_signal(source, element), t);
  std::span<uint8_t> o(out, 8);
  switch (type) {
    case TagType::boolean: bytes::store<uint8_t>(o, 0, v != 0 ? 1 : 0); break;
    case TagType::sint: bytes::store<int8_t>(o, 0, clamp_to<int8_t>(v)); break;
    case TagType::int_: bytes::store<int16_t>(o, 0, clamp_to<int16_t>(v)); break;
    case TagType::dint: bytes::store<int32_t>(o, 0, v); break;
    case TagType::lint: bytes::store<int64_t>(o, 0, v); break;
    case TagType::real: bytes::store<float>(o, 0, static_cast<float>(v * source.scale)); break;
    case TagType::structure: break;
  }
}

// One atomic value of a tag: an element, or a member of an element.
struct Leaf {
  TagType type;
  uint32_t offset;  // in the tag's image
  uint32_t size;
  uint32_t element;
  // Points into the tag's own definition or its copy of the structure. Tags are held by
  // unique_ptr, so the pointer stays valid while the tag does.
  const TagSource* source;
};

// Keeps only the bytes that have been written; every leaf not yet written is computed from its
// signal whenever it is read.
struct Tag {
  TagDef def;
  StructType structure;  // type == structure
  std::vector<uint32_t> member_offsets;
  // Bytes per element: the atomic size, or the padded structure size.
  uint32_t element_size = 0;
  std::vector<Leaf> leaves;      // in image order
  std::vector<uint8_t> written;  // the image of written values (zero elsewhere)
  std::vector<bool> held;        // per leaf: holds a written value

  size_t image_size() const { return written.size(); }

  // Renders image bytes [from, to) at time t into out.
  void render(size_t from, size_t to, int64_t t, uint8_t* out) const {
    // Copies the written image, then overlays every leaf that holds no written value. The search
    // finds the first leaf ending after from, which relies on leaves being sorted and not
    // overlapping. A leaf cut by the range copies only its inside bytes: a 4-byte leaf at offset 4
    // rendered over [6, 10) puts value bytes 2 and 3 into out[0] and out[1].
    std::copy(written.begin() + static_cast<std::ptrdiff_t>(from), written.begin() + static_cast<std::ptrdiff_t>(to),
              out);
    auto it = std::upper_bound(leaves.begin(), leaves.end(), from,
                               [](size_t off, const Leaf& l) { return off < size_t{l.offset} + l.size; });
    for (; it != leaves.end() && it->offset < to; ++it) {
      if (held[static_cast<size_t>(it - leaves.begin())]) continue;
      uint8_t value[8] = {};
      evaluate(it->type, *it->source, it->element, t, value);
      const size_t a = std::max<size_t>(from, it->offset), b = std::min<size_t>(to, size_t{it->offset} + it->size);
      std::copy(value + (a - it->offset), value + (b - it->offset), out + (a - from));
    }
  }

  // Writes bytes at image offset `at`: the leaves they touch hold from now on
  // (the bytes of a leaf not written keep its value at time t).
  void write(size_t at, std::span<const uint8_t> data, int64_t t) {
    // Before a touched leaf holds for the first time, its current value is stored whole. Writing 1
    // byte into a DINT therefore keeps the other 3 bytes at their value at time t. A held leaf
    // stays held and no longer follows its signal.
    const size_t to = at + data.size();
    auto it = std::upper_bound(leaves.begin(), leaves.end(), at,
                               [](size_t off, const Leaf& l) { return off < size_t{l.offset} + l.size; });
    for (; it != leaves.end() && it->offset < to; ++it) {
      const size_t i = static_cast<size_t>(it - leaves.begin());
      if (held[i]) continue;
      uint8_t value[8] = {};
      evaluate(it->type, *it->source, it->element, t, value);
      std::copy(value, value + it->size, written.begin() + it->offset);
      held[i] = true;
    }
    std::copy(data.begin(), data.end(), written.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

// What a request's path names: units of `unit` bytes from image offset
// `base`, at most `available` of them, of one wire type.
struct Target {
  Tag* tag = nullptr;
  size_t base = 0;
  // unit is bytes per unit; available counts the units from base to the end of the tag, or 1 for a
  // member.
  uint32_t unit = 0;
  uint32_t available = 0;
  uint16_t code = 0;
  uint16_t handle = 0;  // structures
  bool structure = false;
  size_t type_size() const { return structure ? cip::kStructureTypeSize : cip::kAtomicTypeSize; }
};

// General error carrying one extended status word.
CipReply tag_error(uint16_t ext) { return CipReply::status(cip::kGeneralError, {ext}); }

// Writes the type code, then the structure handle, in the same order read_type expects.
void write_type(Writer& w, const Target& t) {
  w.write<uint16_t>(t.code);
  if (t.structure) w.write<uint16_t>(t.handle);
}

// Reads the data type at the front of a write request; false when it is cut.
bool read_type(Reader& r, uint16_t* code, std::optional<uint16_t>* handle) {
  *code = r.read<uint16_t>();
  if (*code == cip::kTypeStructure) *handle = r.read<uint16_t>();
  return r.ok();
}

}  // namespace

// Matches without regard to case. Structure names give nothing here.
std::optional<TagType> atomic_type_from_name(std::string_view name) {
  const std::string n = lower(name);
  if (n == "bool") return TagType::boolean;
  if (n == "sint") return TagType::sint;
  if (n == "int") return TagType::int_;
  if (n == "dint") return TagType::dint;
  if (n == "lint") return TagType::lint;
  if (n == "real") return TagType::real;
  return std::nullopt;
}

const char* tag_type_name(TagType type) {
  switch (type) {
    case TagType::boolean: return "BOOL";
    case TagType::sint: return "SINT";
    case TagType::int_: return "INT";
    case TagType::dint: return "DINT";
    case TagType::lint: return "LINT";
    case TagType::real: return "REAL";
    case TagType::structure: return "STRUCT";
  }
  return "?";
}

// Structures have no atomic code; on the wire they go by cip::kTypeStructure and a handle.
uint16_t atomic_type_code(TagType type) {
  switch (type) {
    case TagType::boolean: return cip::kTypeBool;
    case TagType::sint: return cip::kTypeSint;
    case TagType::int_: return cip::kTypeInt;
    case TagType::dint: return cip::kTypeDint;
    case TagType::lint: return cip::kTypeLint;
    case TagType::real: return cip::kTypeReal;
    case TagType::structure: return 0;
  }
  return 0;
}

// Structures give 0 here; structure_size computes their size.
size_t atomic_type_size(TagType type) {
  switch (type) {
    case TagType::boolean:
    case TagType::sint: return 1;
    case TagType::int_: return 2;
    case TagType::dint:
    case TagType::real: return 4;
    case TagType::lint: return 8;
    case TagType::structure: return 0;
  }
  return 0;
}

// Each element's phase moves on by spread_ms, so element 100 with a spread of 30 runs 3000 ms
// later. The sum is taken in 128 bits and clamped to the int64 range.
Signal element_signal(const TagSource& source, uint32_t element) {
  Signal s = source.signal;
  // Saturating: a caller's spread is not trusted.
  const __int128 phase = static_cast<__int128>(s.phase_ms) + static_cast<__int128>(source.spread_ms) * element;
  s.phase_ms = static_cast<int64_t>(std::clamp<__int128>(phase, INT64_MIN, INT64_MAX));
  return s;
}

// Aligns each member to its own size. For Drive, Speed (REAL) lands at 0, Current (INT) at 4 and
// Enabled (BOOL) at 6, and Hours (LINT) rounds 7 up to 8.
std::vector<uint32_t> member_offsets(const StructType& type) {
  std::vector<uint32_t> out;
  uint32_t at = 0;
  for (const auto& m : type.members) {
    const auto size = static_cast<uint32_t>(atomic_type_size(m.type));
    if (size > 1) at = (at + size - 1) / size * size;
    out.push_back(at);
    at += size;
  }
  return out;
}

// Rounds the end up to 4 bytes, or to 8 when a member is 8 bytes. Drive ends at 16 and stays 16; a
// lone BOOL ends at 1 and becomes 4.
uint32_t structure_size(const StructType& type) {
  uint32_t end = 0, align = 4;
  const auto offsets = member_offsets(type);
  for (size_t i = 0; i < offsets.size(); ++i) {
    const auto size = static_cast<uint32_t>(atomic_type_size(type.members[i].type));
    end = std::max(end, offsets[i] + size);
    if (size == 8) align = 8;
  }
  return (end + align - 1) / align * align;
}

// A handle of 0 in the type means compute one. A computed 0 is therefore replaced by 1, so the
// result is never 0.
uint16_t structure_handle(const StructType& type) {
  if (type.handle != 0) return type.handle;
  uint32_t h = 2166136261u;  // FNV-1a of the lower-case name, folded to 16 bits
  for (char c : lower(type.name)) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  const auto folded = static_cast<uint16_t>((h >> 16) ^ (h & 0xFFFF));
  return folded == 0 ? 1 : folded;
}

// Builds one tag of each atomic type, plus a 2000-element DINT array whose elements each run 30 ms
// further along their ramp. It adds Drive1 and the 4-element Line array, both of the Drive
// structure.
TagTable default_tag_table() {
  auto src = [](SignalKind kind, int32_t low, int32_t high, int64_t period, int64_t spread = 0, double scale = 1) {
    TagSource s;
    s.signal = Signal{kind, low, high, period, 0, 1, 7};
    s.spread_ms = spread;
    s.scale = scale;
    return s;
  };
  TagTable t;
  t.structures.push_back(StructType{"Drive",
                                    0x0D71,
                                    {{"Speed", TagType::real, src(SignalKind::sine, 0, 15000, 30000, 1000, 0.1)},
                                     {"Current", TagType::int_, src(SignalKind::noise, 0, 400, 500)},
                                     {"Enabled", TagType::boolean, src(SignalKind::constant, 1, 1, 1000)},
                                     {"Hours", TagType::lint, src(SignalKind::counter, 0, 2000000000, 3600000)}}});
  auto add = [&](const char* name, TagType type, TagSource s, uint32_t elements = 1) {
    TagDef d;
    d.name = name;
    d.type = type;
    d.source = s;
    d.elements = elements;
    d.array = elements > 1;
    t.tags.push_back(d);
  };
  add("Flag", TagType::boolean, src(SignalKind::counter, 0, 1, 5000));
  add("Small", TagType::sint, src(SignalKind::counter, 0, 3, 20000));
  add("Level", TagType::int_, src(SignalKind::sine, 0, 1000, 60000));
  add("Count", TagType::dint, src(SignalKind::counter, 0, 999999, 100));
  add("Total", TagType::lint, src(SignalKind::counter, 0, 2000000000, 1000));
  add("Temp", TagType::real, src(SignalKind::sine, 150, 850, 120000, 0, 0.1));
  add("Profile", TagType::dint, src(SignalKind::ramp, 0, 100000, 60000, 30), 2000);
  TagDef d;
  d.name = "Drive1";
  d.type = TagType::structure;
  d.structure = "Drive";
  t.tags.push_back(d);
  // d is reused, so Line keeps the structure type and the Drive structure name from Drive1.
  d.name = "Line";
  d.array = true;
  d.elements = 4;
  t.tags.push_back(d);
  return t;
}

// Returns the first problem as a message, or an empty string when the table can be served.
// Structure names and tag names must each be unique without regard to case, and every member must
// be atomic.
std::string check_tag_table(const TagTable& table) {
  std::map<std::string, const StructType*> structures;
  for (const auto& s : table.structures) {
    if (!valid_name(s.name)) return "structure name '" + s.name + "' is not a name";
    if (!structures.emplace(lower(s.name), &s).second) return "structure " + s.name + " is defined twice";
    if (s.members.empty() || s.members.size() > kMaxStructMembers)
      return "structure " + s.name + " needs 1 to " + std::to_string(kMaxStructMembers) + " members";
    std::map<std::string, int> names;
    for (const auto& m : s.members) {
      if (!valid_name(m.name)) return "member name '" + m.name + "' is not a name";
      // The counter's old value is nonzero only on a second use of a name.
      if (names[lower(m.name)]++) return "member " + s.name + "." + m.name + " is defined twice";
      if (m.type == TagType::structure) return "member " + s.name + "." + m.name + " is not of an atomic type";
      if (!valid_source(m.source)) return "member " + s.name + "." + m.name + " has an invalid signal";
    }
  }
  std::map<std::string, int> names;
  size_t total = 0;
  for (const auto& t : table.tags) {
    if (!valid_name(t.name)) return "tag name '" + t.name + "' is not a name";
    if (names[lower(t.name)]++) return "tag " + t.name + " is defined twice";
    // A tag needs 1 to kMaxTagElements elements, and exactly 1 unless it is an array.
    if (t.elements < 1 || t.elements > kMaxTagElements || (!t.array && t.elements != 1))
      return "tag " + t.name + " needs 1 to " + std::to_string(kMaxTagElements) + " elements";
    size_t element = atomic_type_size(t.type);
    if (t.type == TagType::structure) {
      auto it = structures.find(lower(t.structure));
      if (it == structures.end()) return "tag " + t.name + " names no known structure " + t.structure;
      element = structure_size(*it->second);
    } else if (!valid_source(t.source)) {
      return "tag " + t.name + " has an invalid signal";
    }
    total += element * t.elements;
    if (total > kMaxTableBytes) return "the tags hold more than " + std::to_string(kMaxTableBytes) + " bytes";
  }
  return {};
}

struct TagDatabase::Impl {
  // Reads share it (they only render); a write holds it alone.
  mutable std::shared_mutex mutex;
  std::map<std::string, std::unique_ptr<Tag>> tags;  // by lower-case name

  Tag* find(std::string_view name) const {
    auto it = tags.find(lower(name));
    return it == tags.end() ? nullptr : it->second.get();
  }

  // Resolves a path: symbol, [element], [member symbol]. On failure, the reply.
  std::optional<Target> resolve(const std::vector<PathSegment>& path, CipReply* error) const {
    Tag* tag = find(path.front().symbol);
    if (!tag) {
      *error = CipReply::status(cip::kPathDestinationUnknown);
      return std::nullopt;
    }
    std::optional<uint32_t> index;
    const StructMember* member = nullptr;
    size_t member_offset = 0;
    for (size_t i = 1; i < path.size(); ++i) {
      const auto& s = path[i];
      if (s.kind == PathSegment::Kind::logical && s.type == kLogicalMember && !member) {
        if (index || !tag->def.array || s.value >= tag->def.elements) {
          *error = CipReply::status(cip::kPathDestinationUnknown);
          return std::nullopt;
        }
        index = s.value;
      } else if (s.kind == PathSegment::Kind::symbol && !member) {
        if (tag->def.type != TagType::structure || (tag->def.array && !index)) {
          *error = CipReply::status(cip::kPathDestinationUnknown);
          return std::nullopt;
        }
        const std::string want = lower(s.symbol);
        // check_tag_table keeps member names unique, so at most one member matches.
        for (size_t m = 0; m < tag->structure.members.size(); ++m) {
          if (lower(tag->structure.members[m].name) == want) {
            member = &tag->structure.members[m];
            member_offset = tag->member_offsets[m];
          }
        }
        if (!member) {
          *error = CipReply::status(cip::kPathDestinationUnknown);
          return std::nullopt;
        }
      } else {
        *error = CipReply::status(cip::kPathSegmentError);
        return std::nullopt;
      }
    }
    Target t;
    t.tag = tag;
    // Profile with index 1990 gives base 1990 * 4 = 7960 and 10 DINTs available. Line[2].Speed
    // gives base 2 * 16 + 0 = 32 and one REAL.
    const uint32_t first = index.value_or(0);
    t.base = size_t{first} * tag->element_size;
    if (member) {
      t.base += member_offset;
      t.unit = static_cast<uint32_t>(atomic_type_size(member->type));
      t.available = 1;
      t.code = atomic_type_code(member->type);
    } else {
      t.unit = tag->element_size;
      t.available = tag->def.elements - first;
      if (tag->def.type == TagType::structure) {
        t.structure = true;
        t.code = cip::kTypeStructure;
        t.handle = structure_handle(tag->structure);
      } else {
        t.code = atomic_type_code(tag->def.type);
      }
    }
    return t;
  }

  // The data is a unit count and, for fragmented reads, a byte offset into those count units. A
  // reply that does not fit is refused unless the read is fragmented. A fragmented read sends as
  // much as fits and carries the too-large status.
  CipReply read(const Target& t, std::span<const uint8_t> data, bool fragmented, size_t limit) const {
    Reader r(data);
    const uint16_t count = r.read<uint16_t>();
    const uint32_t offset = fragmented ? r.read<uint32_t>() : 0;
    if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
    if (r.remaining() != 0) return CipReply::status(cip::kTooMuchData);
    if (count == 0) return CipReply::status(cip::kInvalidParameter);
    if (count > t.available) return tag_error(cip::kExtBeyondEndOfTag);
    const size_t total = size_t{count} * t.unit;
    if (offset >= total) return tag_error(cip::kExtOffsetBeyondTag);
    const size_t header = cip::kReplyHeaderSize + t.type_size();
    const size_t room = limit > header ? limit - header : 0;
    size_t n = total - offset;
    CipReply reply;
    if (n > room) {
      if (!fragmented || room == 0) return CipReply::status(cip::kReplyDataTooLarge);
      // As much as fits, ending on a whole unit where one fits.
      n = room;
      // With 4-byte units, offset 0 and room 10, 8 bytes are sent. With room 3 no whole unit fits,
      // so 3 bytes are sent.
      const size_t end = (offset + n) / t.unit * t.unit;
      if (end > offset) n = end - offset;
      reply.general_status = cip::kReplyDataTooLarge;
    }
    Writer w(&reply.data);
    write_type(w, t);
    const size_t at = reply.data.size();
    reply.data.resize(at + n);
    // Values are rendered at the current wall-clock time.
    t.tag->render(t.base + offset, t.base + offset + n, clock_unix_ms(), reply.data.data() + at);
    return reply;
  }

  // The data carries the type (its code, plus a handle for structures), a unit count, a byte
  // offset for fragmented writes, then the values. The type must match the target exactly. An
  // unfragmented write must hold every byte the count covers; a fragmented one may hold fewer,
  // written from the offset. The tag changes through the target's pointer even though this method
  // is const, which is why serve takes the lock alone for writes.
  CipReply write(const Target& t, std::span<const uint8_t> data, bool fragmented) const {
    Reader r(data);
    uint16_t code = 0;
    std::optional<uint16_t> handle;
    const bool typed = read_type(r, &code, &handle);
    const uint16_t count = r.read<uint16_t>();
    const uint32_t offset = fragmented ? r.read<uint32_t>() : 0;
    if (!typed || !r.ok()) return CipReply::status(cip::kNotEnoughData);
    if (code != t.code || (t.structure && handle != t.handle)) return tag_error(cip::kExtTypeMismatch);
    if (count == 0) return CipReply::status(cip::kInvalidParameter);
    if (count > t.available) return tag_error(cip::kExtBeyondEndOfTag);
    const size_t total = size_t{count} * t.unit;
    if (offset >= total) return tag_error(cip::kExtOffsetBeyondTag);
    auto values = r.rest();
    const size_t want = total - offset;
    if (values.empty() || (!fragmented && values.size() < want)) return CipReply::status(cip::kNotEnoughData);
    // Clients pad odd data to an even length: one byte past an odd end is a pad.
    if (values.size() == want + 1 && want % 2 == 1) values = values.first(want);
    // After the pad is trimmed, a single SINT sent as 2 bytes passes; any other excess is refused.
    if (values.size() > want) return CipReply::status(cip::kTooMuchData);
    t.tag->write(t.base + offset, values, clock_unix_ms());
    return CipReply{};
  }
};

// Builds one Tag per definition, with a zeroed image and one leaf per element, or per element and
// member. Each structure tag gets its own copy of the type, and its leaves point into that copy.
TagDatabase::TagDatabase(const TagTable& table) : impl_(std::make_unique<Impl>()) {
  std::map<std::string, const StructType*> structures;
  for (const auto& s : table.structures) structures.emplace(lower(s.name), &s);
  // Only a table that passes the check is served; a bad one leaves the database empty.
  if (!check_tag_table(table).empty()) return;
  for (const auto& d : table.tags) {
    auto tag = std::make_unique<Tag>();
    tag->def = d;
    if (d.type == TagType::structure) {
      tag->structure = *structures.at(lower(d.structure));
      tag->member_offsets = member_offsets(tag->structure);
      tag->element_size = structure_size(tag->structure);
    } else {
      tag->element_size = static_cast<uint32_t>(atomic_type_size(d.type));
    }
    tag->written.assign(size_t{tag->element_size} * d.elements, 0);
    // Member offsets grow within an element and elements follow one another, so leaves come out in
    // the sorted order that render and write rely on.
    for (uint32_t e = 0; e < d.elements; ++e) {
      const uint32_t base = e * tag->element_size;
      if (d.type != TagType::structure) {
        tag->leaves.push_back({d.type, base, tag->element_size, e, &tag->def.source});
        continue;
      }
      for (size_t m = 0; m < tag->structure.members.size(); ++m) {
        const auto& member = tag->structure.members[m];
        tag->leaves.push_back({member.type, base + tag->member_offsets[m],
                               static_cast<uint32_t>(atomic_type_size(member.type)), e, &member.source});
      }
    }
    tag->held.assign(tag->leaves.size(), false);
    impl_->tags.emplace(lower(d.name), std::move(tag));
  }
}

TagDatabase::~TagDatabase() = default;

// Only the four tag services are served; any other answers service not supported. Both locks start
// deferred and only one is taken: shared for reads, exclusive for writes.
CipReply TagDatabase::serve(const CipRequest& request, const CipContext& context) {
  const bool fragmented = request.service == cip::kReadTagFragmented || request.service == cip::kWriteTagFragmented;
  const bool reading = request.service == cip::kReadTag || request.service == cip::kReadTagFragmented;
  if (!reading && request.service != cip::kWriteTag && request.service != cip::kWriteTagFragmented)
    return CipReply::status(cip::kServiceNotSupported);
  if (request.path.empty() || request.path.front().kind != PathSegment::Kind::symbol)
    return CipReply::status(cip::kPathSegmentError);
  std::shared_lock read_lock(impl_->mutex, std::defer_lock);
  std::unique_lock write_lock(impl_->mutex, std::defer_lock);
  if (reading)
    read_lock.lock();
  else
    write_lock.lock();
  CipReply error;
  auto target = impl_->resolve(request.path, &error);
  if (!target) return error;
  return reading ? impl_->read(*target, request.data, fragmented, reply_limit(context))
                 : impl_->write(*target, request.data, fragmented);
}

// Resolves a path once for later render calls. The Location holds the Tag pointer, the byte
// offset, the whole image size, the wire type code and the unit size. A path that does not resolve
// gives nothing.
std::optional<TagDatabase::Location> TagDatabase::locate(const std::vector<PathSegment>& path) const {
  if (path.empty() || path.front().kind != PathSegment::Kind::symbol) return std::nullopt;
  std::shared_lock lock(impl_->mutex);
  CipReply error;
  auto target = impl_->resolve(path, &error);
  if (!target) return std::nullopt;
  return Location{target->tag, target->base, target->tag->image_size(), target->code, target->unit};
}

// The output is zeroed first, so bytes past the image end, or every byte when the Location has no
// tag, read as zero. For example, offset 12 into a 16-byte image with n of 8 renders 4 bytes and
// leaves 4 zeros.
void TagDatabase::render(const Location& where, size_t n, int64_t t_ms, uint8_t* out) const {
  std::fill(out, out + n, uint8_t{0});
  if (!where.tag || where.offset >= where.image_size) return;
  const size_t take = std::min(n, where.image_size - where.offset);
  std::shared_lock lock(impl_->mutex);
  static_cast<const Tag*>(where.tag)->render(where.offset, where.offset + take, t_ms, out);
}

// Renders the whole image of the named tag at t_ms, with the name matched without regard to case.
// An unknown tag gives nothing.
std::optional<std::vector<uint8_t>> TagDatabase::image(std::string_view tag, int64_t t_ms) const {
  std::shared_lock lock(impl_->mutex);
  const Tag* t = impl_->find(tag);
  if (!t) return std::nullopt;
  std::vector<uint8_t> out(t->image_size());
  t->render(0, out.size(), t_ms, out.data());
  return out;
}

}  // namespace zq::sim
