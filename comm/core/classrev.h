// CIP class numbers: the built-in class names, the controller object class
// list, the table of registered (loaded) class revisions, "Class(n)" texts,
// and the special class revision table, which says for a few dozen classes
// which class revision the library speaks and where that revision came from
// (the table itself, a "#class_revision" argument word, an automatic
// setting, the library's users, or the registry value "CIPnnnRevision").
//
// The tables are library globals, changed and read under ASLibCS.
#pragma once
#include <cstdint>

constexpr uint16_t kMaxClassNumber = 1279;
constexpr uint16_t kUnknownClassId = 0xFFFF;
constexpr uint16_t kRevisionTableClass = 0xFFFF;  // row 1: the table's own load mode
constexpr uint16_t kSpecialClassRows = 44;
constexpr uint16_t kRegisteredClassRows = 200;
constexpr uint16_t kRegisteredClassNameSize = 40;
constexpr uint16_t kClaRevisionPartSize = 40;  // class and revision texts of a "#" word: 39 characters each

// Sources of a revision.
enum : uint16_t {
  REVISION_FROM_TABLE = 0,
  REVISION_FROM_CLA = 1,
  REVISION_FROM_AUTO = 2,
  REVISION_FROM_LIBRARY = 3,
  REVISION_FROM_REGISTRY = 4,
};

// One loaded class revision (filled by the attribute definition loader).
struct ap_RegistryEntry {
  char name[kRegisteredClassNameSize];
  uint16_t classId;
  uint16_t revision;
  uint8_t* block;        // from as_alloc, starts with the class's attribute table pointers
  uint32_t blockSize;    // 32-bit: a class's rows may need more than 64 KB
  uint32_t caTableSize;  // cached byte sizes of the tables (0 until computed)
  uint32_t iaTableSize;
};

struct ap_Registry {
  ap_RegistryEntry rows[kRegisteredClassRows];
  uint16_t count;
};

// One row of the special class revision table.
struct SpecialClassRevision {
  uint16_t defaultRevision;
  uint16_t setRevision;
  uint16_t registryRevision;
  uint16_t classId;  // 0: a free row
  uint16_t source;
  uint8_t exactRevision;
  uint8_t revisionSafe;
  const char* registryName;  // NULL for rows added at run time
};

extern "C" {

// Class names and numbers.
uint16_t as_GetClassID(const char* name);
const char* as_LookupBuiltInClassName(uint16_t classId);
const char* as_LookupClassName(uint16_t classId);
// "Class(n)" in a buffer of the calling thread, overwritten by its next call.
const char* as_FormatUnknownClassName(uint16_t classId);
uint16_t as_isAcObjClass(uint16_t classId);
uint16_t as_FindNextAcObjClass(uint16_t classId);

// Registered classes.
ap_Registry* as_GetRegisteredClassTable();
void as_ResetRegisteredClasses();
uint16_t as_FindRegisteredClass(uint16_t classId, uint16_t revision);
uint16_t as_FindRegisteredClassByName(const char* name, uint16_t revision);
uint16_t as_isClassRegistered(uint16_t classId, uint16_t revision, uint16_t* index);
uint16_t as_isClassNameRegistered(const char* name, uint16_t revision, uint16_t* index);
ap_RegistryEntry* as_GetRegisteredClassRow(uint16_t classId, uint16_t revision);
uint16_t as_GetRegisteredClassID(const char* name, uint16_t revision);

// Class revisions.
uint16_t as_GetCIPClassRevision(uint16_t classId, uint16_t requested);
uint16_t as_GetSpecialClassRevision(uint16_t classId);
uint16_t as_GetSoftwareCIPRevision(uint16_t classId, uint16_t requested);
uint16_t as_isExactRevisionRequired(uint16_t classId);
uint16_t as_isTestDriverRevisionSafe(uint16_t classId);
void as_SetTestDriverRevisionSafe(uint16_t classId);
void as_SetAutoClassRevision(uint16_t classId, uint16_t revision);
void as_SetClassRevision(uint16_t classId, uint16_t revision);
uint16_t as_GetSpecialClassList(uint16_t* out);
const char* as_GetSpecialClassRegistryName(uint16_t row, const char** out);
// The "#" words of an argument list (index 0, the program, is skipped).
void as_ApplyCLAClassRevisions(int count, const char* const* words);
// One word without its '#': "class_revision".
void as_SetCLAClassRevision(const char* text);
void as_LoadRegistryClassRevisions();
uint16_t as_ReadRegistryClassRevision(const char* valueName);
void as_ResetSpecialClassFlags();
void as_DisplaySpecialClassRevisionTable();
void as_SetSRWarningCountValue(uint16_t count);

}  // extern "C"

namespace zc {
// A copy of one row of the special table (row 0 to 43) with its effective
// revision and source.
struct EffectiveRevision {
  uint16_t revision;
  uint16_t source;
};
bool special_class_row(uint16_t row, SpecialClassRevision* out, EffectiveRevision* effective);
// The special table as the library starts it: its own rows and revisions, no
// revision set and nothing read from the registry. Tests restore it, so that
// a test meets none of the revisions a test before it set in the same
// process; nothing else may call it.
void reset_special_class_table_for_test();
}  // namespace zc
