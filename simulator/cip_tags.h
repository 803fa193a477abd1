// The symbolic tag database of a simulated controller: tags of the atomic
// types BOOL, SINT, INT, DINT, LINT and REAL, one-dimensional arrays of them,
// and structures of atomic members (and arrays of structures), addressed by
// symbolic segments, element segments and member names.
//
// Values are generated signals of controller time (the platform clock's Unix
// milliseconds), evaluated when a request reads them; a written value holds
// until the next write of the same bytes.
//
// Services (each on the router that holds the database, reached by a path
// that starts with a symbolic segment):
//   Read Tag 0x4C, Read Tag Fragmented 0x52, Write Tag 0x4D, Write Tag
//   Fragmented 0x53. Errors: 4 for a path the database cannot read, 5 for an
//   unknown tag, member or index, 0x13 for request data cut short, 0x15 for
//   data beyond the elements written (one pad byte after data of odd length
//   is taken and ignored, as clients pad to an even length), 6 for a reply that does not fit (Read
//   Tag: no data; Read Tag Fragmented: the part that fits, "partial
//   transfer"), and 0xFF with extended status 0x2104 (offset beyond the tag),
//   0x2105 (elements beyond the tag) or 0x2107 (data type does not match).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/cip_router.h"
#include "simulator/signals.h"

namespace zq::sim {

enum class TagType : uint8_t { boolean, sint, int_, dint, lint, real, structure };

// "BOOL", "SINT", "INT", "DINT", "LINT", "REAL" (without case).
ZQSIM_API std::optional<TagType> atomic_type_from_name(std::string_view name);
ZQSIM_API const char* tag_type_name(TagType type);
// The wire code and the size in bytes of an atomic type (0 for structures).
ZQSIM_API uint16_t atomic_type_code(TagType type);
ZQSIM_API size_t atomic_type_size(TagType type);

// Where the values of a tag (or of a structure member) come from: element i
// of an array is the signal shifted by i x spread_ms, so the elements differ.
// REAL values are the signal's value times scale; the other types take the
// signal's value, kept within the type's range.
struct TagSource {
  Signal signal;
  int64_t spread_ms = 0;
  double scale = 1.0;
};
// The signal element `element` follows.
ZQSIM_API Signal element_signal(const TagSource& source, uint32_t element);

struct StructMember {
  std::string name;
  TagType type = TagType::dint;  // atomic
  TagSource source;
};

// A structure type: atomic members laid out in order, each at a multiple of
// its own size, the whole a multiple of 4 (8 when it holds a LINT).
struct StructType {
  std::string name;
  uint16_t handle = 0;  // 0: derived from the name
  std::vector<StructMember> members;
};
ZQSIM_API std::vector<uint32_t> member_offsets(const StructType& type);
ZQSIM_API uint32_t structure_size(const StructType& type);
ZQSIM_API uint16_t structure_handle(const StructType& type);

struct TagDef {
  std::string name;
  TagType type = TagType::dint;
  std::string structure;  // the structure type's name (type == structure)
  uint32_t elements = 1;  // with array: 1 to kMaxTagElements
  bool array = false;
  TagSource source;  // atomic tags; structures take their members' sources
};

inline constexpr uint32_t kMaxTagElements = 65535;
inline constexpr size_t kMaxTagNameSize = 40;
inline constexpr size_t kMaxStructMembers = 64;

struct TagTable {
  std::vector<StructType> structures;
  std::vector<TagDef> tags;
};

// A small controller's tags, the default of a simulated device's slot 0:
// Flag BOOL, Small SINT, Level INT, Count DINT, Total LINT, Temp REAL,
// Profile DINT[2000], Drive1 of the structure Drive (Speed REAL, Current INT,
// Enabled BOOL, Hours LINT) and Line, Drive[4].
ZQSIM_API TagTable default_tag_table();

// Empty when the table can be served, else what is wrong with it (names,
// types, counts, signals, duplicates).
ZQSIM_API std::string check_tag_table(const TagTable& table);

class ZQSIM_API TagDatabase : public CipObject {
 public:
  // The table must pass check_tag_table; entries that do not are left out.
  explicit TagDatabase(const TagTable& table);
  ~TagDatabase() override;
  TagDatabase(const TagDatabase&) = delete;
  TagDatabase& operator=(const TagDatabase&) = delete;

  CipReply serve(const CipRequest& request, const CipContext& context) override;

  // Where a path (symbol, [element], [member]) points: the tag, the byte
  // offset in its image, the wire type code and size of one unit there and
  // the image's size. Nothing for a path the database cannot read.
  struct Location {
    const void* tag = nullptr;
    size_t offset = 0;
    size_t image_size = 0;
    uint16_t code = 0;
    uint32_t unit = 0;
  };
  std::optional<Location> locate(const std::vector<PathSegment>& path) const;
  // `n` bytes of the image from the location on at controller time t_ms
  // (zeros past the image's end).
  void render(const Location& where, size_t n, int64_t t_ms, uint8_t* out) const;

  // The encoded value bytes of a whole tag at controller time t_ms (written
  // values included), or nothing for an unknown tag.
  std::optional<std::vector<uint8_t>> image(std::string_view tag, int64_t t_ms) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zq::sim
