/*
 * Answers questions about CIP object classes from three sources. The first is fixed name and class
 * tables. The second is the registered-class table g_registry, searched by class id or by name
 * with an exact or highest revision. The third is the special class revision table g_special,
 * seeded from kInitialRows. A special row's revision can come from its default, a registry value
 * read once by as_LoadRegistryClassRevisions, CLA words ("#class_rev"), the library, or automatic
 * detection; effective() picks which one wins. All shared state is read and changed under
 * ASLibLock.
 */
#include "comm/core/classrev.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/core/asalloc.h"
#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/asregistry.h"
#include "comm/core/claparams.h"

namespace {

struct ClassName {
  uint16_t classId;
  const char* name;
};

// Searched in this order.
constexpr ClassName kBuiltInNames[] = {
    {1, "Device"},          {2, "MessageRouter"},    {6, "ConnectionManager"},
    {126, "I/OConnection"}, {100, "ExtendedDevice"}, {103, "PCCC"},
    {104, "Program"},       {105, "I/OMap"},         {106, "DataTable"},
    {107, "Symbol"},        {108, "UserTemplate"},   {109, "Executable"},
    {110, "ERRD"},          {111, "SerialPort"},     {112, "UserTask"},
    {114, "UserMemory"},    {115, "FaultLog"},       {116, "Semaphore"},
    {150, "I/OMemory"},     {142, "Controller"},     {140, "Label"},
    {141, "Message"},       {255, "Test"},
};

// The classes of the controller's object model.
constexpr uint16_t kAcObjClasses[] = {
    1,   2,   6,   67,  102, 103, 104,  105, 106, 107, 108, 109, 110, 111, 112, 114, 115, 116, 119, 126, 127, 139,
    140, 141, 142, 162, 163, 170, 172,  176, 177, 178, 192, 772, 794, 792, 793, 790, 791, 811, 813, 817, 818, 820,
    824, 878, 874, 113, 841, 888, 1278, 255, 240, 242, 165, 166, 164, 168, 128, 133, 167, 124, 245, 246, 71,  768};
// Adding or removing a class in kAcObjClasses means changing this count too.
static_assert(sizeof kAcObjClasses / sizeof kAcObjClasses[0] == 66);

// exact is copied into exactRevision, and registryName is the value name read by
// as_LoadRegistryClassRevisions.
struct InitialRow {
  uint16_t classId;
  uint16_t defaultRevision;
  uint8_t exact;
  const char* registryName;
};

// The library's own revisions; rows 40 to 44 start free.
constexpr InitialRow kInitialRows[] = {
    {0xFFFF, 0, 0, "CIP000Revision"}, {67, 2, 0, "CIP067Revision"},   {102, 3, 0, "CIP102Revision"},
    {104, 5, 0, "CIP104Revision"},    {105, 8, 0, "CIP105Revision"},  {106, 4, 0, "CIP106Revision"},
    {107, 4, 0, "CIP107Revision"},    {108, 5, 0, "CIP108Revision"},  {109, 8, 0, "CIP109Revision"},
    {111, 2, 0, "CIP111Revision"},    {112, 5, 0, "CIP112Revision"},  {114, 3, 0, "CIP114Revision"},
    {116, 3, 0, "CIP116Revision"},    {126, 7, 0, "CIP126Revision"},  {133, 2, 0, "CIP133Revision"},
    {139, 4, 0, "CIP139Revision"},    {141, 3, 0, "CIP141Revision"},  {142, 11, 0, "CIP142Revision"},
    {162, 3, 0, "CIP162Revision"},    {163, 2, 0, "CIP163Revision"},  {172, 5, 0, "CIP172Revision"},
    {176, 6, 1, "CIP176Revision"},    {177, 16, 1, "CIP177Revision"}, {178, 3, 0, "CIP178Revision"},
    {192, 2, 0, "CIP192Revision"},    {245, 1, 0, "CIP245Revision"},  {255, 4, 0, "CIP255Revision"},
    {768, 3, 0, "CIP768Revision"},    {772, 4, 0, "CIP772Revision"},  {790, 3, 0, "CIP790Revision"},
    {791, 3, 0, "CIP791Revision"},    {792, 2, 0, "CIP792Revision"},  {793, 2, 0, "CIP793Revision"},
    {794, 5, 0, "CIP794Revision"},    {811, 6, 0, "CIP811Revision"},  {817, 2, 0, "CIP817Revision"},
    {818, 2, 0, "CIP818Revision"},    {820, 3, 0, "CIP820Revision"},  {824, 3, 0, "CIP824Revision"},
};
static_assert(sizeof kInitialRows / sizeof kInitialRows[0] == 39);

// rows{} zeroes every row beyond the seeded ones, so their classId 0 marks them free. The flags
// are reported by the display, and registryLoaded makes the registry load run once.
struct SpecialTable {
  SpecialClassRevision rows[kSpecialClassRows];
  bool registryLoaded = false;
  bool revisionIgnored = false;
  bool noRoom = false;

  SpecialTable() : rows{} {
    for (size_t i = 0; i < sizeof kInitialRows / sizeof kInitialRows[0]; ++i) {
      rows[i].classId = kInitialRows[i].classId;
      rows[i].defaultRevision = kInitialRows[i].defaultRevision;
      rows[i].exactRevision = kInitialRows[i].exact;
      rows[i].registryName = kInitialRows[i].registryName;
    }
  }
};

SpecialTable g_special;
ap_Registry g_registry{};
// Each thread has its own buffer, so a name returned by as_FormatUnknownClassName stays valid
// until that thread's next call.
thread_local char t_unknown_name[16];

SpecialClassRevision* find_row(uint16_t classId) {
  // Without this check a lookup for class 0 would return the first free row.
  if (classId == 0) return nullptr;  // 0 marks free rows
  for (auto& r : g_special.rows) {
    if (r.classId == classId) return &r;
  }
  return nullptr;
}

// Returns null when every row is taken.
SpecialClassRevision* first_free_row() {
  for (auto& r : g_special.rows) {
    if (r.classId == 0) return &r;
  }
  return nullptr;
}

// A set source wins, then a nonzero registry value, then the default. Example: class 177 with
// default 16 and registry value 18 gives 18 from the registry; after as_SetClassRevision(177, 20)
// it gives 20 from the library.
zc::EffectiveRevision effective(const SpecialClassRevision& r) {
  if (r.source != REVISION_FROM_TABLE) return {r.setRevision, r.source};
  if (r.registryRevision != 0) return {r.registryRevision, REVISION_FROM_REGISTRY};
  return {r.defaultRevision, REVISION_FROM_TABLE};
}

// The row index of a class (or name) with the given revision, or with the
// highest revision for revision 0 (the first of equals); the count if none.
template <class Match>
uint16_t find_registered(Match match, uint16_t revision) {
  // found == count means nothing has matched yet, and it is also the not-found result.
  uint16_t found = g_registry.count;
  // The bound on kRegisteredClassRows keeps a count larger than the array from reading past its
  // end.
  for (uint16_t i = 0; i < g_registry.count && i < kRegisteredClassRows; ++i) {
    const ap_RegistryEntry& e = g_registry.rows[i];
    if (!match(e)) continue;
    if (revision != 0) {
      if (e.revision == revision) return i;
      continue;
    }
    // Example: matching rows with revisions 3, 5, 5 and revision 0 give the index of the first 5.
    if (found == g_registry.count || e.revision > g_registry.rows[found].revision) found = i;
  }
  return found;
}

bool name_matches(const ap_RegistryEntry& e, const char* name) {
  // Only the first kRegisteredClassNameSize characters are compared, so longer names that share
  // that prefix match.
  return std::strncmp(e.name, name, kRegisteredClassNameSize) == 0;
}

// The number of a text part as atoi reads it, from at most its first 39
// characters (a longer part is cut), clamped to the range of an int.
int part_value(const char* begin, size_t length) {
  // strtoll stops at the first non-digit, so "12abc" gives 12 and "" gives 0. Callers cast the
  // result to uint16_t, so 70000 becomes 4464.
  std::string part(begin, std::min<size_t>(length, kClaRevisionPartSize - 1));
  long long v = std::strtoll(part.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// The labels are padded to line up in the display column; an unknown source prints nothing.
const char* source_text(uint16_t source) {
  switch (source) {
    case REVISION_FROM_TABLE: return " Table  ";
    case REVISION_FROM_CLA: return "  CLA   ";
    case REVISION_FROM_AUTO: return "  Auto  ";
    case REVISION_FROM_LIBRARY: return "ZoltraComm";
    case REVISION_FROM_REGISTRY: return "Reg Key ";
    default: return "";
  }
}

}  // namespace

extern "C" {

// Built-in names are compared exactly, including case, before the highest-revision registered
// class is tried. A registered id of 0 (not found) or above kMaxClassNumber gives kUnknownClassId.
uint16_t as_GetClassID(const char* name) {
  if (!name) return kUnknownClassId;
  for (const auto& n : kBuiltInNames) {
    if (std::strcmp(n.name, name) == 0) return n.classId;
  }
  uint16_t id = as_GetRegisteredClassID(name, 0);
  return id == 0 || id > kMaxClassNumber ? kUnknownClassId : id;
}

const char* as_LookupBuiltInClassName(uint16_t classId) {
  for (const auto& n : kBuiltInNames) {
    if (n.classId == classId) return n.name;
  }
  return nullptr;
}

// The returned name points into a g_registry row, which as_ResetRegisteredClasses clears.
const char* as_LookupClassName(uint16_t classId) {
  if (const char* name = as_LookupBuiltInClassName(classId)) return name;
  zc::ASLibLock lock;
  ap_RegistryEntry* row = as_GetRegisteredClassRow(classId, 0);
  return row ? row->name : nullptr;
}

const char* as_FormatUnknownClassName(uint16_t classId) {
  // "Class(65535)" is 12 characters, so any class id fits in the 16-byte buffer.
  std::snprintf(t_unknown_name, sizeof t_unknown_name, "Class(%u)", static_cast<unsigned>(classId));
  return t_unknown_name;
}

uint16_t as_isAcObjClass(uint16_t classId) {
  return std::find(std::begin(kAcObjClasses), std::end(kAcObjClasses), classId) != std::end(kAcObjClasses);
}

// Returns one less than the next object-model class above classId. Example: 2 gives 5, because 6
// is the next listed class. The counter is 32-bit so classId + 1 cannot wrap.
uint16_t as_FindNextAcObjClass(uint16_t classId) {
  if (classId >= kMaxClassNumber) return kMaxClassNumber;
  for (uint32_t c = classId + 1u; c <= kMaxClassNumber; ++c) {
    if (as_isAcObjClass(static_cast<uint16_t>(c))) return static_cast<uint16_t>(c - 1);
  }
  return kMaxClassNumber;
}

ap_Registry* as_GetRegisteredClassTable() { return &g_registry; }

void as_ResetRegisteredClasses() {
  zc::ASLibLock lock;
  for (auto& e : g_registry.rows) {
    // Each block is freed with its recorded size before the row is value-reset.
    if (e.block && e.blockSize) as_free(e.block, e.blockSize);
    e = ap_RegistryEntry{};
  }
  g_registry.count = 0;
}

uint16_t as_FindRegisteredClass(uint16_t classId, uint16_t revision) {
  zc::ASLibLock lock;
  return find_registered([&](const ap_RegistryEntry& e) { return e.classId == classId; }, revision);
}

uint16_t as_FindRegisteredClassByName(const char* name, uint16_t revision) {
  zc::ASLibLock lock;
  // A null name returns the same not-found value as a name that does not match.
  if (!name) return g_registry.count;
  return find_registered([&](const ap_RegistryEntry& e) { return name_matches(e, name); }, revision);
}

uint16_t as_isClassRegistered(uint16_t classId, uint16_t revision, uint16_t* index) {
  zc::ASLibLock lock;
  // as_FindRegisteredClass takes ASLibLock again while it is held here.
  uint16_t i = as_FindRegisteredClass(classId, revision);
  if (i >= g_registry.count) return 0;
  // The index is written only when a row is found.
  if (index) *index = i;
  return 1;
}

uint16_t as_isClassNameRegistered(const char* name, uint16_t revision, uint16_t* index) {
  zc::ASLibLock lock;
  uint16_t i = as_FindRegisteredClassByName(name, revision);
  if (i >= g_registry.count) return 0;
  if (index) *index = i;
  return 1;
}

ap_RegistryEntry* as_GetRegisteredClassRow(uint16_t classId, uint16_t revision) {
  zc::ASLibLock lock;
  uint16_t i = as_FindRegisteredClass(classId, revision);
  return i < g_registry.count ? &g_registry.rows[i] : nullptr;
}

uint16_t as_GetRegisteredClassID(const char* name, uint16_t revision) {
  zc::ASLibLock lock;
  uint16_t i = as_FindRegisteredClassByName(name, revision);
  return i < g_registry.count ? g_registry.rows[i].classId : 0;
}

uint16_t as_GetCIPClassRevision(uint16_t classId, uint16_t requested) {
  // Class 0, a zero request, or a class not in the table all give 1, while
  // as_GetSpecialClassRevision gives 0 for a missing class.
  if (classId == 0 || requested == 0) return 1;
  zc::ASLibLock lock;
  const SpecialClassRevision* r = find_row(classId);
  return r ? effective(*r).revision : 1;
}

uint16_t as_GetSpecialClassRevision(uint16_t classId) {
  zc::ASLibLock lock;
  const SpecialClassRevision* r = find_row(classId);
  return r ? effective(*r).revision : 0;
}

// Reads only the constant seed table, so set and registry values are ignored and no lock is taken.
// Example: class 177 gives 16, and class 4 gives 1.
uint16_t as_GetSoftwareCIPRevision(uint16_t classId, uint16_t requested) {
  if (requested == 0) return 1;
  for (const auto& r : kInitialRows) {
    if (r.classId == classId) return r.defaultRevision;
  }
  return 1;
}

uint16_t as_isExactRevisionRequired(uint16_t classId) {
  zc::ASLibLock lock;
  const SpecialClassRevision* r = find_row(classId);
  return r ? r->exactRevision : 0;
}

uint16_t as_isTestDriverRevisionSafe(uint16_t classId) {
  zc::ASLibLock lock;
  const SpecialClassRevision* r = find_row(classId);
  return r ? r->revisionSafe : 0;
}

void as_SetTestDriverRevisionSafe(uint16_t classId) {
  zc::ASLibLock lock;
  if (SpecialClassRevision* r = find_row(classId)) r->revisionSafe = 1;
}

// A revision set from CLA or by the library is never replaced by an automatic one.
void as_SetAutoClassRevision(uint16_t classId, uint16_t revision) {
  zc::ASLibLock lock;
  SpecialClassRevision* r = find_row(classId);
  if (!r || (r->source != REVISION_FROM_TABLE && r->source != REVISION_FROM_AUTO)) return;
  r->setRevision = revision;
  r->source = REVISION_FROM_AUTO;
}

void as_SetClassRevision(uint16_t classId, uint16_t revision) {
  // Class 0 is rejected because a row with classId 0 counts as free.
  if (classId == 0) return;  // 0 marks free rows: no class of its own
  zc::ASLibLock lock;
  if (SpecialClassRevision* r = find_row(classId)) {
    r->setRevision = revision;
    r->source = REVISION_FROM_LIBRARY;
  } else if (SpecialClassRevision* f = first_free_row()) {
    // A newly claimed row takes the revision as its default too.
    f->defaultRevision = revision;
    f->setRevision = revision;
    f->source = REVISION_FROM_LIBRARY;
    f->classId = classId;
  } else {
    LogTextNewLine("Special Class Revision Table is Full!");
    return;
  }
  // Each successful set also marks row 0 as set by the library with revision 3.
  g_special.rows[0].setRevision = 3;
  g_special.rows[0].source = REVISION_FROM_LIBRARY;
}

uint16_t as_GetSpecialClassList(uint16_t* out) {
  zc::ASLibLock lock;
  // out must hold kSpecialClassRows entries; free rows come back as 0.
  if (out) {
    for (uint16_t i = 0; i < kSpecialClassRows; ++i) out[i] = g_special.rows[i].classId;
  }
  return kSpecialClassRows;
}

const char* as_GetSpecialClassRegistryName(uint16_t row, const char** out) {
  zc::ASLibLock lock;
  const char* name = nullptr;
  // Gives null for a row out of range or a free row, both as the return value and through out.
  if (row < kSpecialClassRows && g_special.rows[row].classId != 0) name = g_special.rows[row].registryName;
  if (out) *out = name;
  return name;
}

void as_ApplyCLAClassRevisions(int count, const char* const* words) {
  if (!words) return;
  // Starts at 1, so words[0] is never read. Example: "#177_18" passes "177_18".
  for (int i = 1; i < count; ++i) {
    if (words[i] && words[i][0] == '#') as_SetCLAClassRevision(words[i] + 1);
  }
}

void as_SetCLAClassRevision(const char* text) {
  if (!text) return;
  const char* underscore = std::strchr(text, '_');
  const size_t class_length = underscore ? static_cast<size_t>(underscore - text) : std::strlen(text);
  // Example: "177_18" gives class 177 and revision 18. Without '_' the revision is 0, and a class
  // part of "_5" or "abc" gives 0.
  uint16_t classId = static_cast<uint16_t>(part_value(text, class_length));
  const char* rev_text = underscore ? underscore + 1 : "";
  const uint16_t revision = static_cast<uint16_t>(part_value(rev_text, std::strlen(rev_text)));
  if (classId == 0) classId = kRevisionTableClass;
  // A zero revision is dropped for every class except kRevisionTableClass.
  if (revision == 0 && classId != kRevisionTableClass) return;
  zc::ASLibLock lock;
  for (auto& r : g_special.rows) {
    if (r.classId == classId) {
      r.setRevision = revision;
      r.source = REVISION_FROM_CLA;
      return;
    }
    if (r.classId == 0) {
      // Only revisions of 2 or more may claim a free row; smaller ones only raise the flag that
      // the display reports.
      if (revision < 2) {
        g_special.revisionIgnored = true;
        return;
      }
      r.defaultRevision = revision;
      r.setRevision = revision;
      r.source = REVISION_FROM_CLA;
      r.classId = classId;
      return;
    }
  }
  // Reached only when no row matches and none is free.
  g_special.noRoom = true;
}

uint16_t as_ReadRegistryClassRevision(const char* valueName) {
  char text[128] = "";
  uint32_t size = sizeof text;
  // A failed read gives 0, which effective() treats as no registry value.
  if (!valueName || as_ReadRegKeyString(valueName, text, &size) != 0) return 0;
  if (strnlen(text, sizeof text) >= sizeof text - 1) as_DebugCheckpoint("STEP; SHOW CALLS");
  // The forced terminator makes a value that fills the buffer readable, cut to 127 characters.
  text[sizeof text - 1] = 0;
  return static_cast<uint16_t>(part_value(text, std::strlen(text)));
}

void as_LoadRegistryClassRevisions() {
  const char* names[kSpecialClassRows] = {};
  {
    zc::ASLibLock lock;
    // Only the first call after a reset reads the registry.
    if (g_special.registryLoaded) return;
    g_special.registryLoaded = true;
    for (uint16_t i = 0; i < kSpecialClassRows; ++i) names[i] = g_special.rows[i].registryName;
  }
  // The registry is read without the library lock held.
  uint16_t values[kSpecialClassRows] = {};
  for (uint16_t i = 0; i < kSpecialClassRows; ++i) {
    if (names[i]) values[i] = as_ReadRegistryClassRevision(names[i]);
  }
  zc::ASLibLock lock;
  for (uint16_t i = 0; i < kSpecialClassRows; ++i) {
    // A value is stored only where the row still holds the same name pointer it had before the
    // unlocked read.
    if (names[i] && g_special.rows[i].registryName == names[i]) g_special.rows[i].registryRevision = values[i];
  }
}

void as_ResetSpecialClassFlags() {
  zc::ASLibLock lock;
  g_special.registryLoaded = false;
  g_special.revisionIgnored = false;
  g_special.noRoom = false;
}

// Holds the log-file section and the library lock for the whole listing.
void as_DisplaySpecialClassRevisionTable() {
  CommLogFileCriticalSection lf;
  zc::ASLibLock lock;
  LogTextNewLine("");
  LogTextNewLine("Special Class Revision Table");
  LogTextNewLine("* Exact Revision Match Required");
  LogTextNewLine("+ Test Driver is Revision Safe");
  LogTextNewLine("");
  LogTextNewLine(" Class    Set From  CIP Object     Key                  Class Revision from");
  LogTextNewLine("Revision              Class        Name                 Registry Key");
  for (const auto& r : g_special.rows) {
    // Rows are claimed lowest-free-first and never released, so the first free row ends the used
    // part.
    if (r.classId == 0) break;
    const zc::EffectiveRevision e = effective(r);
    // Each line shows the effective revision, its source, the class, the * and + markers, the
    // registry name and the registry value.
    LogTextNewLine(zc::format("  %2d      %s    %5d%s%s    %-20s       %d", e.revision, source_text(e.source),
                              r.classId, r.exactRevision ? " *" : "  ", r.revisionSafe ? " +" : "  ",
                              r.registryName ? r.registryName : "", r.registryRevision)
                       .c_str());
  }
  if (g_special.revisionIgnored) LogTextNewLine("Object Revisions less than 2 are ignored!");
  if (g_special.noRoom) LogTextNewLine("There is no more room for additional CLA entries!");
}

void as_SetSRWarningCountValue(uint16_t count) {
  std::string text = zc::format("%d", count);
  // The count goes through the text setter on the default block, so it is parsed and logged like
  // any other text.
  as_SetSRWarningCount(nullptr, text.c_str());
}

}  // extern "C"

namespace zc {

// Copies the raw row and its effective value under the lock; either output may be null.
bool special_class_row(uint16_t row, SpecialClassRevision* out, EffectiveRevision* eff) {
  if (row >= kSpecialClassRows) return false;
  ASLibLock lock;
  if (out) *out = g_special.rows[row];
  if (eff) *eff = effective(g_special.rows[row]);
  return true;
}

void reset_special_class_table_for_test() {
  ASLibLock lock;
  // A fresh table restores the seeded rows and clears all three flags.
  g_special = SpecialTable{};
}

}  // namespace zc
