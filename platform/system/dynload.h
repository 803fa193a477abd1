// Dynamic loading over dlopen (RTLD_NOW | RTLD_LOCAL).
//
// Module names: a name without a folder becomes "lib<name>.so" (a ".dll"
// ending, any case, is dropped first; a name that already ends in ".so" or
// has a ".so." version is taken as it is), looked for beside the executable,
// then as given to the normal search. The communication server's library
// "kbl32" (any case, with or without ".dll") is $ZQ_KBL32 (a full path) when
// set, else libkbl32.so beside the executable, else the normal search.
// A name with a folder is a path: "Z:\a\b" is "/a/b", another drive letter
// is under $ZQ_DRIVES/<letter>, "\" is a separator.
//
// HMODULE is the dlopen handle itself. Errors: ERROR_MOD_NOT_FOUND (126),
// ERROR_PROC_NOT_FOUND (127); zq::last_load_error() keeps the dlerror text.
#pragma once

#include <string>

#include "platform/types.h"

// void (*)() converts to any function pointer type without a cast warning.
using FARPROC = void (*)();

#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100u
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000u

ZQ_API HMODULE LoadLibraryA(LPCSTR name);
ZQ_API HMODULE LoadLibraryW(LPCWSTR name);
// Flags are accepted and have no effect.
ZQ_API HMODULE LoadLibraryExA(LPCSTR name, HANDLE reserved, DWORD flags);
ZQ_API HMODULE LoadLibraryExW(LPCWSTR name, HANDLE reserved, DWORD flags);
// A name (not an ordinal: values below 0x10000 fail with 127). When the
// module exports `int zq_module_hides_export(const char* name)` and it answers
// nonzero for the name, the export counts as missing (null, 127).
ZQ_API FARPROC GetProcAddress(HMODULE module, LPCSTR name);
ZQ_API BOOL FreeLibrary(HMODULE module);
// Null: the program. Otherwise a module already loaded (no reference taken);
// null with 126 when it is not loaded.
ZQ_API HMODULE GetModuleHandleA(LPCSTR name);
ZQ_API HMODULE GetModuleHandleW(LPCWSTR name);

namespace zq {
// The dlerror text of this thread's last failed load or look-up.
ZQ_API std::string last_load_error();
// The file a module name is loaded from (the first candidate that exists),
// or the name handed to the normal search.
ZQ_API std::string module_file_for(const std::string& name);
}  // namespace zq
