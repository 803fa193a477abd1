// Registry access of the communication library: every setting is the default
// value of its own subkey under hive + top-level key + second-level key. The
// library writes one value, the topology target data NavlinData.
#pragma once
#include <cstdint>

#include "platform/types.h"

constexpr size_t kRegKeySize = 128;  // keys are below 128 characters
constexpr uint16_t kNavlinItem = 30;

extern "C" {
int32_t as_ReadRegKeyString(const char* valueName, char* buffer, uint32_t* size);
uint16_t as_ReadRegistryItem(uint16_t id, char* buffer, uint16_t* errorFlag);
uint16_t as_GetRegistryItem(uint16_t id, char* flag, char* letter, const char** valueName, uint16_t* maximum);
uint16_t as_FindRegistryItemByLetter(char flag, char letter, uint16_t* id, const char** valueName, uint16_t* maximum);
// Text, or (NULL, bytes, count). The text is sized from the count first: a
// count whose text would not fit is refused.
void as_WriteNAVLINDataRegKey(const char* text, const uint8_t* bytes, uint16_t count);
uint16_t as_TopLevelRegKeyExists();
uint16_t as_2ndLevelRegKeyExists();
uint16_t as_SetTopLevelRegistryKey(const char* text);
uint16_t as_Set2ndLevelRegistryKey(const char* text);
uint16_t abm_as_SetTopLevelRegistryKey(const char* text);
uint16_t abm_as_Set2ndLevelRegistryKey(const char* text);
void as_GetTopLevelRegistryKey(char* buffer);
void as_Get2ndLevelRegistryKey(char* buffer);
void as_GetRegKeyHive(char* name, HKEY* handle);
void as_SetRegKeyHive(HKEY handle);
void as_GetHiveName(char* buffer, HKEY handle);
void as_GetDefaultRegKeyHive(char* buffer);
uint16_t as_GetDataTypeRegKeyString(char* buffer, uint16_t* size, uint16_t withKeys);
uint16_t as_GetThreadOptimizationRegKeyString(char* buffer, uint16_t* size, uint16_t withKeys);
uint16_t as_GetConnectionWatchDogRegKeyString(char* buffer, uint16_t* size, uint16_t withKeys);
uint16_t as_GetVerboseRegKeyString(char* buffer, uint16_t* size, uint16_t withKeys);
// Buffers of at least 1024 + 64 bytes.
void as_GetLogFileDir(char* buffer);
void as_GetADFTemplateDir(char* buffer);
int32_t as_GetLastRegistryStatus();
uint32_t as_GetRegCloseKeyErrors();
}

namespace zc {
// Selects the hive by an argument word "HKEY_..."; a name not in the hive
// table clears the selection.
void select_hive_by_name(const char* name);
// Resolves a +l directory text: "NOLOGFILE" kept, "DEFAULTLOGFILE" the
// common log folder, other texts get a trailing backslash.
void resolve_log_dir(const char* text, char* out, size_t out_size);
// Forgets the chosen hive and keys and the attribute-definition folder
// taken on first use.
void reset_registry_location_for_test();
}  // namespace zc
