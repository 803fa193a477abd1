/*
 * Holds, for each object class and class revision, the image sizes and special entries used to
 * register the class, and registers it through one table row per class. definition_of picks the
 * definition that fits the class's current revision. register_definition installs array-size and
 * format entries before or after oa_RegisterClass, as phase_of decides, then sets the string and
 * description callbacks. Each callback is a per-class template instance that forwards to a generic
 * function, and the builders fill the registered-size images with sample data. The identity class
 * 1 is registered apart: register_identity fixes a device in shared state under ASLibLock, and
 * reset_identity clears it.
 */
#include "comm/messages/classdefs.h"

#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/classrev.h"
#include "comm/messages/attroverride.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/ctime.h"
#include "comm/messages/devinfo.h"
#include "comm/messages/objdata.h"
#include "formats/bytes.h"

namespace {

namespace bytes = zq::bytes;

// A format entry; list-form entries (several attributes given one format
// at once) fail the registration when one does not read back.
struct Fmt {
  // The format value that is installed for the attribute and then read back.
  uint16_t attribute, format;
  // Set only by same_format; a failed list entry makes the registration answer 1, while a failed
  // single entry only raises the checkpoint.
  bool list = false;
};
// An array-size entry: the attribute, its member and the element count installed for it.
struct Arr {
  uint16_t attribute, member, count;
};
// Fixed image offsets of a string attribute's length and text, used in place of the
// attribute-table offsets.
struct StringAt {
  uint16_t attribute, lengthAt, textAt;
};

// One class definition; a class with a revision rule has several, the one
// with the highest fromRevision not above the class's revision holds.
struct ClassDef {
  uint16_t classId;
  // The lowest class revision this definition applies to; definition_of takes the highest one not
  // above the class's revision.
  uint16_t fromRevision;
  // Byte sizes passed to oa_RegisterClass, which are also the sizes of the images the builders
  // fill.
  uint16_t instanceSize, classSize;
  std::vector<Fmt> formats;
  std::vector<Arr> arrays;
  // Attribute numbers reported by the string callback; an empty list means no string callback is
  // set.
  std::vector<uint16_t> strings;
  std::vector<StringAt> stringPlaces;  // fixed places; else from the attribute table
  // The description attribute, where 0 means no description callback, and the image offsets of its
  // length and text.
  uint16_t descAttribute = 0, descLengthAt = 0, descTextAt = 0;
  // Makes registration answer 1 at once, before anything is installed.
  bool fails = false;
};

// Every entry is marked as list form, so any one that fails to read back fails the registration.
std::vector<Fmt> same_format(std::initializer_list<uint16_t> attributes, uint16_t format) {
  std::vector<Fmt> out;
  for (uint16_t a : attributes) out.push_back({a, format, true});
  return out;
}

// Single entries, then a list, then more single entries.
std::vector<Fmt> with_list(std::vector<Fmt> before, const std::vector<Fmt>& list, std::vector<Fmt> after = {}) {
  before.insert(before.end(), list.begin(), list.end());
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

// Built once on first use. Fields are given in declaration order: for 0x68, formats {20, 21} use
// 0x0400, there are no arrays or strings, and the description attribute is 10 with its length at
// 32 and text at 34.
const std::vector<ClassDef>& definitions() {
  static const std::vector<ClassDef> defs = [] {
    std::vector<ClassDef> d = {
        {0x8E, 0, kObj142ImageSize, 2},
        {0x74, 0, 10, 2},
        {0x02, 0, 258, 0},
        {0x06, 0, kConnMgrImageSize, 6, {{9, 0x0008}}},
        {0x68, 0, 332, 24, same_format({20, 21}, 0x0400), {}, {}, {}, 10, 32, 34},
        {0x6A, 0, 282, 14},
        {0x6B, 0, 544, 14, {}, {}, {1}},
        {0x6D, 0, 319, 14, {}, {}, {22}, {}, 5, 18, 20},
        {0x8C, 0, 268, 6, {}, {}, {4}},
        {0x6C, 0, 21, 14},
        {0x6E, 0, 10, 10},
        {0x70,
         0,
         kTaskImageSize,
         14,
         same_format({13}, 0x0400),
         {},
         {},
         {},
         10,
         kTaskDescriptionLengthAt,
         kTaskDescriptionLengthAt + 2},
        {0x70,
         2,
         kTaskImageSizeRev2,
         14,
         same_format({13}, 0x0400),
         {},
         {},
         {},
         10,
         kTaskDescriptionLengthAtRev2,
         kTaskDescriptionLengthAtRev2 + 2},
        {0x72, 0, 84, 2},
        {0x72, 3, 552, 2, same_format({15, 16, 17, 18, 19}, 0x0200)},
        {0x73, 0, 496, 2, same_format({3, 6, 7, 8, 9, 10, 11, 12, 13}, 0x0400)},
        {0xAC, 0, 32, 2},
        {0x69, 0, 580, 24, {{23, 0x0800}}, {}, {18}},
        {0x7E, 0, 790, 10, {}, {}, {11}},
        {0x6F, 0, 44, 2},
        {0xA2, 0, 132, 2},
        {0xA3, 0, 60, 2},
        {0x43,
         0,
         1894,
         530,
         with_list({{3, 0x0400}}, same_format({12, 13, 14, 15, 24, 25, 26}, 0x0004)),
         {},
         {21, 22, 23}},
        {0x77, 0, 20, 6, {{1, 0x0400}}},
        {0x8B, 0, 181, 6, with_list({}, same_format({6, 11}, 0x0400), {{1, 0x0080}}), {}, {8}},
        {0x8D, 0, 318, 10},
        {0x8D, 3, 354, 10},
        {0x66, 0, 18, 530},
        {0x7F, 0, 48, 2, {}, {}, {5}},
        {0xF2, 0, 518, 10, {}, {{1, 0, 256}}},
        {0x67, 0, 6, 2},
        {0xB1, 0, 387, 14, {}, {}, {2}},
        {0xB1,
         4,
         3430,
         14,
         same_format({25, 26}, 0x0405),
         {{292, 0, 16},
          {293, 0, 6},
          {312, 0, 256},
          {672, 0, 64},
          {908, 0, 64},
          {29, 0, 32},
          {2310, 0, 8},
          {46, 0, 25},
          {47, 0, 25},
          {167, 0, 5},
          {168, 0, 5},
          {240, 0, 10},
          {241, 0, 10}},
         {80, 251, 1401, 1451}},
        {0xB0, 0, 188, 14, same_format({131}, 0x0400), {{2, 0, 100}}},
        {0xB0, 3, 621, 14, same_format({131}, 0x0400), {{2, 0, 100}, {3, 0, 32}}},
        {0xB2, 0, 29, 10, {{9, 0x0400}}},
        {0xFF, 0, 1765, 14, {}, {}, {13, 14, 15, 16}},
        {0x304, 0, 50, 10},
        {0xC0, 0, 256, 2},
        {0xF0, 0, 718, 6, {{135, 0x0003}}},
        {0xA4, 0, 5132, 530},
        {0xA5, 0, 55, 530},
        {0xA6, 0, 3, 530},
        {0xAA, 0, 148, 530},
        {0xA8, 0, 141, 530, {}, {{9, 0, 64}}},
        {0x80, 0, 137, 530, {}, {{38, 0, 64}}},
        {0x7C, 0, 56, 530},
        {0x85, 0, 2688, 2},
        {0x31A, 0, 25, 6},
        {0x319, 0, 64, 2},
        {0x317, 0, 86, 2},
        {0x318, 0, 92, 2},
        {0x316, 0, 58, 2},
        {0x32B, 0, 361, 14, {}, {}, {7}},
        {0x32D, 0, 42, 10},
        {0x331, 0, 231, 14, same_format({9, 13, 14, 15, 16}, 0x0400)},
        {0x332, 0, 349, 14, same_format({26, 28, 30, 32, 34, 36, 38, 39, 40}, 0x0400)},
        {0x334, 0, 182, 2, {{2, 0x0400}}},
        {0x338, 0, 399, 20, same_format({14}, 0x0400), {}, {10, 19, 21, 28}, {}, 10, 24, 26},
        {0x36A, 0, 418, 2, {}, {}, {2}},
        {0x71, 0, 342, 34, {}, {}, {1}},
        {0x4FE, 0, 258, 14},
        {0x349, 0, kMetadataImageSize, 530, {}, {}, {1}, {{1, kMetadataTypeLengthAt, kMetadataTypeAt}}},
        {0x36E, 0, kObj878ImageSize, 10},
        {0x47, 0, 52, 6},
        {0xF5, 0, 303, 6, {}, {{5, 7, 64}}, {6}},
        {0xF6, 0, 178, 6, {}, {}, {10}},
        {0x300, 0, 16, 10},
    };
    // 0xC1 keeps a row in kOacof, but its definition always fails registration.
    ClassDef c1{0xC1, 0, 0, 0};
    c1.fails = true;
    d.push_back(c1);
    // Class 0x85 gets 18 array entries, for attributes 6 to 23, each of 32 elements.
    for (ClassDef& def : d) {
      if (def.classId != 0x85) continue;
      for (uint16_t a = 6; a <= 23; ++a) def.arrays.push_back({a, 0, 32});
    }
    return d;
  }();
  return defs;
}

const ClassDef* definition_of(uint16_t classId) {
  // Example: class 0x70 at revision 1 uses the revision-0 definition, and at revision 2 or later
  // the one that starts at 2. A class with no definition gives null.
  const uint16_t revision = as_GetCIPClassRevision(classId, 1);
  const ClassDef* best = nullptr;
  for (const ClassDef& d : definitions()) {
    if (d.classId != classId || d.fromRevision > revision) continue;
    if (!best || d.fromRevision > best->fromRevision) best = &d;
  }
  return best;
}

// Shared counter; each built class image and each format-0x843 attribute in sample sets 0 and 1
// takes the next value.
uint32_t g_serial = 0xBAD000;

// The instance-image offset of an attribute: the sizes of the rows before
// it in table order.
bool attribute_place(uint16_t classId, uint16_t attribute, uint32_t* at, uint32_t* lengthSize) {
  const ap_CIA* rows = ap_GetAttributeTable(classId, 0, 1);
  // False when the class has no table or the attribute is not in it.
  if (!rows) return false;
  uint32_t offset = 0;
  for (const ap_CIA* r = rows; !ap_isEndOfTable(r); ++r) {
    if (r->attribute == attribute) {
      *at = offset;
      // A row whose record has no name but a chained next record is read as counted text.
      // lengthSize is then the size of its length field, and the text starts right after it.
      const bool sized = !(r->record.name && *r->record.name) && r->record.next;
      *lengthSize = sized ? oa_ItemSize(r->record.format, r->record.count) : 0;
      return true;
    }
    offset += oa_ChainSize(&r->record);
  }
  return false;
}

// Clears the outputs first, then reports the definition's string list as count × 2 bytes, even
// when attribute is 0 or instance is null. Pointers are set only for a listed attribute.
void generic_strings(uint16_t classId, uint16_t attribute, uint8_t* instance, uint8_t** length, uint8_t** text,
                     const uint16_t** list, uint16_t* listBytes) {
  if (length) *length = nullptr;
  if (text) *text = nullptr;
  const ClassDef* d = definition_of(classId);
  if (list) *list = d && !d->strings.empty() ? d->strings.data() : nullptr;
  if (listBytes) *listBytes = d ? static_cast<uint16_t>(d->strings.size() * 2) : 0;
  if (!d || attribute == 0 || !instance) return;
  bool listed = false;
  for (uint16_t s : d->strings) listed |= s == attribute;
  if (!listed) return;
  for (const StringAt& p : d->stringPlaces) {
    if (p.attribute != attribute) continue;
    // A fixed place ends the search even when its text lies beyond the image; in that case both
    // pointers stay null.
    if (p.textAt < d->instanceSize) {
      if (length) *length = instance + p.lengthAt;
      if (text) *text = instance + p.textAt;
    }
    return;
  }
  uint32_t at = 0, lengthSize = 0;
  // The attribute-table offset is rejected when the text would start at or past the end of the
  // instance image.
  if (!attribute_place(classId, attribute, &at, &lengthSize) || at + lengthSize >= d->instanceSize) return;
  if (length) *length = instance + at;
  if (text) *text = instance + at + lengthSize;
}

void generic_description(uint16_t classId, uint8_t* instance, uint8_t** length, uint8_t** text, uint16_t* attribute,
                         uint16_t* count) {
  const ClassDef* d = definition_of(classId);
  if (attribute) *attribute = d ? d->descAttribute : 0;
  // The count is always 1, and pointers are null only when there is no definition or no instance.
  if (count) *count = 1;
  if (length) *length = d && instance ? instance + d->descLengthAt : nullptr;
  if (text) *text = d && instance ? instance + d->descTextAt : nullptr;
}

// The definition a registered class's images were made for: the one with
// the registered instance size (the class revision may have moved since the
// registration), else the current one; null when the class is not
// registered. The registered sizes come back too.
const ClassDef* registered_definition(uint16_t classId, uint16_t* instanceSize, uint16_t* classSize) {
  // The sizes come back classSize first; a nonzero answer means the class is not registered.
  if (oa_GetClassStructureSizes(classId, classSize, instanceSize) != 0) return nullptr;
  for (const ClassDef& d : definitions()) {
    if (d.classId == classId && d.instanceSize == *instanceSize) return &d;
  }
  return definition_of(classId);
}

// A u16 length, then the text.
void store_counted_text(std::span<uint8_t> img, size_t lengthAt, size_t textAt, std::string_view text) {
  bytes::store<uint16_t>(img, lengthAt, static_cast<uint16_t>(text.size()));
  bytes::store_bytes(img, textAt, text.data(), text.size());
}

void build_connection_manager(std::span<uint8_t> img) {
  // The counters are numbered from 1, so counter i holds i + 1.
  for (uint16_t i = 0; i < kConnMgrCounters; ++i) bytes::store<uint16_t>(img, kConnMgrCountersAt + 2u * i, 1 + i);
  bytes::store<uint16_t>(img, kConnMgrOpenBitsAt, kConnMgrOpenBits);
  bytes::store<uint8_t>(img, kConnMgrOpenBitsAt + 2, 0x01);
  bytes::store<uint16_t>(img, kConnMgrCpuAt, 25);
  bytes::store<uint32_t>(img, kConnMgrMaxBufferAt, 4000);
  bytes::store<uint32_t>(img, kConnMgrBufferLeftAt, 3500);
}

void build_obj142(std::span<uint8_t> img) {
  bytes::store<uint16_t>(img, kObj142MarkAt, 0x0BAD);
  // Words count up from 0x8E000001.
  for (uint32_t i = 0; i < kObj142Words; ++i) bytes::store<uint32_t>(img, kObj142WordsAt + 4 * i, 0x8E000001u + i);
}

void build_task(std::span<uint8_t> img, const ClassDef& d) {
  const uint16_t counts[4] = {3, 2, 4, 6};
  for (uint32_t i = 0; i < 4; ++i) bytes::store<uint16_t>(img, kTaskCountsAt + 2 * i, counts[i]);
  // The description goes at the definition's own offsets, so revision 0 and revision 2 layouts
  // each get it in their place.
  store_counted_text(img, d.descLengthAt, d.descTextAt, kTaskDescription);
}

// Classes whose default instance is a fixed image of its own (whatever the
// sample set); false for the others.
bool build_fixed_instance(const ClassDef& d, std::span<uint8_t> img) {
  switch (d.classId) {
    case 0x06:
      bytes::fill(img, 0, img.size());
      build_connection_manager(img);
      return true;
    case 0x8E:
      bytes::fill(img, 0, img.size());
      build_obj142(img);
      return true;
    case 0x70:
      bytes::fill(img, 0, img.size());
      build_task(img, d);
      return true;
    case 0x349:
      bytes::fill(img, 0, img.size());
      store_counted_text(img, kMetadataTypeLengthAt, kMetadataTypeAt, kMetadataTypeUndefined);
      return true;
    case 0x36E:
      bytes::fill(img, 0, img.size());
      bytes::store<uint32_t>(img, kObj878WordAt, kObj878Word);
      return true;
    default: return false;
  }
}

// The trend object's sample start time: 1 January 2000, as an LTIME counted
// from the epoch year of the attribute's format.
constexpr uint16_t kTrendClass = 0xB2;
constexpr uint16_t kTrendStartTime = 9;
constexpr uint32_t kTrendSampleYear = 2000;

uint64_t trend_sample_start(uint16_t attribute) {
  // Fields other than year, month and day stay zero, so the time is midnight.
  uint8_t record[kDateTimeSize] = {};
  std::span<uint8_t> r(record);
  bytes::store<uint32_t>(r, kDtYearAt, kTrendSampleYear);
  bytes::store<uint32_t>(r, kDtMonthAt, 1);
  bytes::store<uint32_t>(r, kDtDayAt, 1);
  uint64_t ltime = 0;
  oa_GetLTIMEFromDateTime(&ltime, record, oa_GetTrendTimeFirstYear(attribute));
  return ltime;
}

// Sample values: set 0 and 1 are fixed patterns, other sets fill the value
// words with 0xBAD000 plus the set. Attributes that hold an address (the
// test objects' "own address") get a 32-bit id, never a pointer. The images
// are those of the registered sizes.
void generic_builder(uint16_t classId, uint8_t* classImage, uint8_t* instance, uint16_t sampleSet) {
  uint16_t instanceSize = 0, classSize = 0;
  // Works from the registered sizes, so an image built after a revision change still matches the
  // size it was registered with.
  const ClassDef* d = registered_definition(classId, &instanceSize, &classSize);
  if (!d) return;
  if (classImage && classSize) {
    std::span<uint8_t> c(classImage, classSize);
    // Class image: class revision, two words of 1, then the next serial at byte 6.
    bytes::store<uint16_t>(c, 0, as_GetCIPClassRevision(classId, 1));
    bytes::store<uint16_t>(c, 2, 1);
    bytes::store<uint16_t>(c, 4, 1);
    bytes::store<uint32_t>(c, 6, g_serial++);
  }
  if (!instance || !instanceSize) return;
  std::span<uint8_t> img(instance, instanceSize);
  // Fixed images come first, so the sample set has no effect on those classes.
  if (build_fixed_instance(*d, img)) return;
  if (classId == 0x85 || classId == 0x8D || classId == 0xA4) {
    zc::build_test_object(classId, img);
    return;
  }
  if (classId == 0x02) {
    // The message router: its object list, count first.
    bytes::fill(img, 0, img.size());
    const uint16_t* list = oa_GetRouterObjectList();
    // list[0] is the count, so count + 1 words are copied: a count of 3 fills bytes 0 to 7.
    for (uint16_t i = 0; i <= list[0]; ++i) bytes::store<uint16_t>(img, 2u * i, list[i]);
    return;
  }
  if (sampleSet > 1) {
    // Set 3 writes 0x00BAD003 into each whole 4-byte word; in the 21-byte 0x6C image, byte 20
    // keeps whatever it held before.
    for (size_t at = 0; at + 4 <= img.size(); at += 4) bytes::store<uint32_t>(img, at, 0xBAD000u + sampleSet);
    return;
  }
  // Set 0 zeroes the image. Set 1 stores (i + 1) mod 256 at byte i, so byte 255 holds 0; the table
  // pass then overwrites some fields.
  for (size_t i = 0; i < img.size(); ++i) img[i] = sampleSet == 0 ? 0 : static_cast<uint8_t>(i + 1);
  const ap_CIA* rows = ap_GetAttributeTable(classId, 0, 1);
  uint32_t offset = 0;
  // Offsets add up row sizes in table order, the same way as attribute_place.
  for (const ap_CIA* r = rows; r && !ap_isEndOfTable(r); ++r) {
    if (r->record.format == 0x843) bytes::store<uint32_t>(img, offset, g_serial++);
    if (classId == kTrendClass && r->attribute == kTrendStartTime) {
      bytes::store<uint64_t>(img, offset, trend_sample_start(kTrendStartTime));
    }
    offset += oa_ChainSize(&r->record);
  }
}

// One plain function per class, so that a class's callbacks can be passed as function pointers
// carrying no state.
template <uint16_t C>
void builder_of(uint8_t* classImage, uint8_t* instance, uint16_t sampleSet) {
  generic_builder(C, classImage, instance, sampleSet);
}
template <uint16_t C>
void strings_of(uint16_t attribute, uint8_t* instance, uint8_t** length, uint8_t** text, const uint16_t** list,
                uint16_t* listBytes) {
  generic_strings(C, attribute, instance, length, text, list, listBytes);
}
template <uint16_t C>
void description_of(uint8_t* instance, uint8_t** length, uint8_t** text, uint16_t* attribute, uint16_t* count) {
  generic_description(C, instance, length, text, attribute, count);
}

// When a class installs its special entries: most before they are
// recorded; 0x8B and 0xB0 right after recording, 0x70 and 0x338 after their
// attribute functions too, so that these stay recorded when an entry fails.
enum class Phase { kBeforeRecord, kAfterRecord, kAfterFunctions };

Phase phase_of(uint16_t classId) {
  switch (classId) {
    case 0x8B:
    case 0xB0: return Phase::kAfterRecord;
    case 0x70:
    case 0x338: return Phase::kAfterFunctions;
    default: return Phase::kBeforeRecord;
  }
}

// Installs the array-size entries, then the format entries, reading each
// back at once; one that does not read back raises the checkpoint. 1 when
// the registration must answer 1: a failed array size of 0xB0 or 0xF5 (at
// once), of 0xB1 (after the remaining entries), or a failed list-form format
// entry (after its list).
uint16_t install_special_entries(const ClassDef& d) {
  uint16_t rc = 0;
  for (const Arr& a : d.arrays) {
    oa_AddSpecialArraySizeEntry(d.classId, 1, a.attribute, a.member, a.count);
    uint16_t back = 0;
    // An entry that reads back with its count counts as installed; anything else raises the
    // checkpoint.
    if (oa_GetSpecialArraySize(d.classId, 1, a.attribute, a.member, &back) && back == a.count) continue;
    as_DebugCheckpoint("class registration");
    // For 0xB0 and 0xF5 the remaining arrays and all formats are skipped.
    if (d.classId == 0xB0 || d.classId == 0xF5) return 1;
    if (d.classId == 0xB1) rc = 1;
  }
  for (size_t i = 0; i < d.formats.size(); ++i) {
    const Fmt& f = d.formats[i];
    oa_AddSpecialFormatEntry(d.classId, 1, f.attribute, f.format);
    uint16_t back = 0;
    if (oa_GetSpecialFormat(d.classId, 1, f.attribute, &back) && back == f.format) continue;
    as_DebugCheckpoint("class registration");
    if (!f.list) continue;
    rc = 1;
    // The rest of its list is still installed; the answer follows the list.
    while (i + 1 < d.formats.size() && d.formats[i + 1].list) {
      const Fmt& next = d.formats[++i];
      oa_AddSpecialFormatEntry(d.classId, 1, next.attribute, next.format);
      if (!oa_GetSpecialFormat(d.classId, 1, next.attribute, &back) || back != next.format) {
        as_DebugCheckpoint("class registration");
      }
    }
    // Returning here also skips single entries that come after the list. For 0x8B, if 6 fails, 11
    // is still installed and attribute 1's format never is.
    return rc;
  }
  return rc;
}

uint16_t register_definition(uint16_t classId, OaDefaultInstanceFn builder, OaStringAttributeFn strings,
                             OaDescriptionAttributeFn description) {
  const ClassDef* d = definition_of(classId);
  // An unknown class, or one marked fails, answers 1.
  if (!d || d->fails) return 1;
  const Phase phase = phase_of(classId);
  if (phase == Phase::kBeforeRecord) {
    // In this phase, a failed entry stops the class from being registered at all.
    if (const uint16_t rc = install_special_entries(*d)) return rc;
  }
  const uint16_t rc = oa_RegisterClass(classId, d->instanceSize, d->classSize, builder);
  if (rc != 0) return rc;
  if (phase == Phase::kAfterRecord) {
    // The class stays registered, but the registration answers with the entry failure.
    if (const uint16_t failed = install_special_entries(*d)) return failed;
  }
  const bool hasStrings = !d->strings.empty();
  // For 0x338 the string callback is set before the description callback; for the others it is set
  // after.
  if (classId == 0x338 && hasStrings) oa_SetStringAttributeFunction(classId, strings);
  if (d->descAttribute) oa_SetDescriptionAttributeFunction(classId, description);
  if (classId != 0x338 && hasStrings) oa_SetStringAttributeFunction(classId, strings);
  // Entries are installed last, and their result is the answer.
  if (phase == Phase::kAfterFunctions) return install_special_entries(*d);
  return 0;
}

template <uint16_t C>
uint16_t registration() {
  return register_definition(C, builder_of<C>, strings_of<C>, description_of<C>);
}

// One row per defined class, 0xC1 included; the list follows definitions() order.
constexpr zc::OacofRow kOacof[kOacofRows] = {
    {0x8E, registration<0x8E>},   {0x74, registration<0x74>},   {0x2, registration<0x2>},
    {0x6, registration<0x6>},     {0x68, registration<0x68>},   {0x6A, registration<0x6A>},
    {0x6B, registration<0x6B>},   {0x6D, registration<0x6D>},   {0x8C, registration<0x8C>},
    {0x6C, registration<0x6C>},   {0x6E, registration<0x6E>},   {0x70, registration<0x70>},
    {0x72, registration<0x72>},   {0x73, registration<0x73>},   {0xAC, registration<0xAC>},
    {0x69, registration<0x69>},   {0x7E, registration<0x7E>},   {0x6F, registration<0x6F>},
    {0xA2, registration<0xA2>},   {0xA3, registration<0xA3>},   {0x43, registration<0x43>},
    {0x77, registration<0x77>},   {0x8B, registration<0x8B>},   {0x8D, registration<0x8D>},
    {0x66, registration<0x66>},   {0x7F, registration<0x7F>},   {0xF2, registration<0xF2>},
    {0x67, registration<0x67>},   {0xB1, registration<0xB1>},   {0xB0, registration<0xB0>},
    {0xB2, registration<0xB2>},   {0xFF, registration<0xFF>},   {0x304, registration<0x304>},
    {0xC0, registration<0xC0>},   {0xC1, registration<0xC1>},   {0xF0, registration<0xF0>},
    {0xA4, registration<0xA4>},   {0xA5, registration<0xA5>},   {0xA6, registration<0xA6>},
    {0xAA, registration<0xAA>},   {0xA8, registration<0xA8>},   {0x80, registration<0x80>},
    {0x7C, registration<0x7C>},   {0x85, registration<0x85>},   {0x31A, registration<0x31A>},
    {0x319, registration<0x319>}, {0x317, registration<0x317>}, {0x318, registration<0x318>},
    {0x316, registration<0x316>}, {0x32B, registration<0x32B>}, {0x32D, registration<0x32D>},
    {0x331, registration<0x331>}, {0x332, registration<0x332>}, {0x334, registration<0x334>},
    {0x338, registration<0x338>}, {0x36A, registration<0x36A>}, {0x71, registration<0x71>},
    {0x4FE, registration<0x4FE>}, {0x349, registration<0x349>}, {0x36E, registration<0x36E>},
    {0x47, registration<0x47>},   {0xF5, registration<0xF5>},   {0xF6, registration<0xF6>},
    {0x300, registration<0x300>},
};

// ---------------------------------------------------------------------------
// Identity.

struct Identity {
  // Set by the first register_identity and cleared only by reset_identity.
  bool selected = false;
  std::string device;
  // The device entry's name, or empty when it has none; compared by isOaDeviceProductName.
  std::string productName;
};
Identity g_identity;

// The attributes identity_strings reports; listBytes comes from sizeof, which is 4.
constexpr uint16_t kIdentityStrings[] = {7, 100};
constexpr char kSubAssemblyName[] = "NVS Info Sub-Assembly Name";

// Attributes other than 7 and 100 leave both pointers null.
void identity_strings(uint16_t attribute, uint8_t* instance, uint8_t** length, uint8_t** text, const uint16_t** list,
                      uint16_t* listBytes) {
  if (length) *length = nullptr;
  if (text) *text = nullptr;
  if (list) *list = kIdentityStrings;
  if (listBytes) *listBytes = sizeof kIdentityStrings;
  if (!instance) return;
  if (attribute == 7) {
    if (length) *length = instance + kIdentityNameLengthAt;
    if (text) *text = instance + kIdentityNameAt;
  } else if (attribute == 100) {
    if (length) *length = instance + kIdentitySubNameLengthAt;
    if (text) *text = instance + kIdentitySubNameAt;
  }
}

// A one-byte length, then the text. Text longer than kIdentityNameMax raises the checkpoint and
// stores nothing.
bool store_counted(std::span<uint8_t> img, size_t lengthAt, size_t textAt, const std::string& text) {
  if (text.size() > kIdentityNameMax) {
    as_DebugCheckpoint("identity default instance");
    return false;
  }
  bytes::store<uint8_t>(img, lengthAt, static_cast<uint8_t>(text.size()));
  return bytes::store_bytes(img, textAt, text.data(), text.size());
}

// The sample set is ignored. Because the image is zeroed first, a name that fails to store leaves
// the fields after it zero.
void identity_builder(uint8_t* classImage, uint8_t* instance, uint16_t) {
  if (classImage) bytes::store<uint16_t>(std::span<uint8_t>(classImage, kIdentityClassImageSize), 0, 1);
  if (!instance) return;
  std::span<uint8_t> img(instance, kIdentityImageSize);
  bytes::fill(img, 0, img.size());
  uint16_t type = 0, code = 0, status = 0;
  const char* name = nullptr;
  uint32_t serial = 0;
  oa_GetDeviceEntry(g_identity.device.c_str(), &type, &code, &name, &status, &serial, nullptr);
  bytes::store<uint16_t>(img, kIdentityVendorAt, 1);
  bytes::store<uint16_t>(img, kIdentityDeviceTypeAt, type);
  bytes::store<uint16_t>(img, kIdentityProductCodeAt, code);
  bytes::store<uint8_t>(img, kIdentityMajorAt, oa_GetLocalMajorRevision());
  bytes::store<uint8_t>(img, kIdentityMinorAt, oa_GetLocalMinorRevision());
  bytes::store<uint16_t>(img, kIdentityStatusAt, status);
  bytes::store<uint32_t>(img, kIdentitySerialAt, serial);
  if (!store_counted(img, kIdentityNameLengthAt, kIdentityNameAt, name ? name : "")) return;
  bytes::store<uint32_t>(img, kIdentityStateWordAt, 1);
  if (!store_counted(img, kIdentitySubNameLengthAt, kIdentitySubNameAt, kSubAssemblyName)) return;
  bytes::store<uint16_t>(img, kIdentityTailWordAt, 0x0101);
  bytes::store<uint32_t>(img, kIdentityTailIdAt, 0xBAD00);
}

}  // namespace

extern "C" {

uint16_t isOaDeviceProductName(const char* text) {
  zc::ASLibLock lock;
  // Answers 0 before a device is selected or for null text; otherwise 1 only on an exact match.
  if (!g_identity.selected || !text) return 0;
  return g_identity.productName == text;
}

}  // extern "C"

namespace zc {

const OacofRow* oacof_table() { return kOacof; }

uint32_t register_identity(const char* deviceName) {
  {
    zc::ASLibLock lock;
    // Only the first call after a reset selects a device; later names are ignored, but the class
    // is registered on every call.
    if (!g_identity.selected) {
      g_identity.selected = true;
      g_identity.device = deviceName ? deviceName : "";
      const char* name = nullptr;
      oa_GetDeviceEntry(g_identity.device.c_str(), nullptr, nullptr, &name, nullptr, nullptr, nullptr);
      g_identity.productName = name ? name : "";
    }
  }
  // The lock is released before registering.
  const uint16_t rc = oa_RegisterClass(1, kIdentityImageSize, kIdentityClassImageSize, identity_builder);
  if (rc != 0) return rc;
  oa_SetStringAttributeFunction(1, identity_strings);
  return 0;
}

void reset_identity() {
  zc::ASLibLock lock;
  // Clears the selection, so the next register_identity picks its device again.
  g_identity = Identity{};
}

}  // namespace zc
