// The registry store: one SQLite database shared by every module and every
// process ($ZQ_REGISTRY, default $XDG_CONFIG_HOME/zoltra/registry.db).
// Key paths and value names compare without case; every key has a default
// (unnamed) value. Results are Win32 codes: 0, 2 (not found), 234 (more
// data, with the needed size), never a truncated success.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000005u)))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

// Access rights (accepted and recorded; the store does not enforce them).
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200

#ifndef ERROR_BAD_PATHNAME
#define ERROR_BAD_PATHNAME 161L  // a subkey text that starts with "\" (RegCreateKeyEx)
#endif

#define REG_OPTION_NON_VOLATILE 0x0
#define REG_CREATED_NEW_KEY 0x1
#define REG_OPENED_EXISTING_KEY 0x2

using REGSAM = DWORD;
struct SECURITY_ATTRIBUTES;

ZQ_API LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
ZQ_API LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
ZQ_API LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                            REGSAM samDesired, SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                            LPDWORD lpdwDisposition);
ZQ_API LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                            REGSAM samDesired, SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                            LPDWORD lpdwDisposition);
// The old calls hand back hKey itself for an empty subkey (the Ex calls open
// a new handle to the same key).
ZQ_API LONG RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
ZQ_API LONG RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
ZQ_API LONG RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
ZQ_API LONG RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
// lpcbData: in the buffer size in bytes, out the size written or needed.
// Texts are stored and returned with their terminating zero.
ZQ_API LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                             LPDWORD lpcbData);
ZQ_API LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                             LPDWORD lpcbData);
ZQ_API LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                           DWORD cbData);
ZQ_API LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                           DWORD cbData);
ZQ_API LONG RegSetValueA(HKEY hKey, LPCSTR lpSubKey, DWORD dwType, LPCSTR lpData, DWORD cbData);
ZQ_API LONG RegSetValueW(HKEY hKey, LPCWSTR lpSubKey, DWORD dwType, LPCWSTR lpData, DWORD cbData);
ZQ_API LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
ZQ_API LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
ZQ_API LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);  // fails (5) while the key has subkeys
ZQ_API LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// With a subkey: deletes it and everything below. Without one: deletes the
// subkeys and values of hKey and keeps the key.
ZQ_API LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
ZQ_API LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
// Enumeration runs in a stable order (by folded name) and ends with 259
// (ERROR_NO_MORE_ITEMS). lpcchName / lpcchValueName: in the buffer size in
// characters including the terminator, out the length written without it; a
// short name buffer gives 234 with the size needed including the terminator,
// and nothing is written. RegEnumValue with a short data buffer gives 234 with
// the needed size in *lpcbData. A handle whose key was deleted meanwhile gives
// ERROR_KEY_DELETED (1018); store failures give ERROR_REGISTRY_CORRUPT (1015)
// or ERROR_REGISTRY_IO_FAILED (1016) with zq::registry_last_failure() set.
ZQ_API LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                          LPDWORD lpcchClass, FILETIME* lpftLastWriteTime);
ZQ_API LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                          LPWSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime);
ZQ_API LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                          LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
ZQ_API LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                          LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
ZQ_API LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                             LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                             LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                             FILETIME* lpftLastWriteTime);
ZQ_API LONG RegCloseKey(HKEY hKey);
ZQ_API LONG RegFlushKey(HKEY hKey);

namespace zq {
// Path of the registry store file in use (for messages and tools).
ZQ_API const char* registry_store_path();
// Text of the last store failure of this thread ("registry store <file>: ..."),
// empty when none.
ZQ_API const char* registry_last_failure();
// Simple case fold of UTF-8 text used to compare key and value names
// (ASCII, Latin-1, Latin Extended-A, basic Greek and Cyrillic).
ZQ_API std::string registry_fold(std::string_view name);
// A number that changes whenever this process commits a change to the store
// (or opens another store). Changes made by other processes are not seen: a
// cache keyed on it holds what this process itself may change under it.
ZQ_API uint64_t registry_generation();
}  // namespace zq
