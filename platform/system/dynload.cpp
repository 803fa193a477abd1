#include "platform/system/dynload.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files/paths.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"

namespace {

thread_local std::string t_load_error;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string exe_dir() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string path(buf.data(), static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A path in the system's form ("X:\...") as a Linux path.
std::string system_path(const std::string& name) { return zq::resolve_path(name); }

HMODULE load(const std::string& name) {
  if (name.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    t_load_error = "empty module name";
    return nullptr;
  }
  std::string file = zq::module_file_for(name);
  dlerror();
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    t_load_error = e ? e : ("cannot load " + file);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return h;
}

HMODULE module_handle(const char* name) {
  if (!name) {
    void* self = ::dlopen(nullptr, RTLD_NOW);
    if (self) ::dlclose(self);  // the program stays loaded: no reference kept
    return self;
  }
  std::string file = zq::module_file_for(name);
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) {
    const char* e = dlerror();
    t_load_error = e ? e : ("not loaded: " + file);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  ::dlclose(h);  // drop the reference RTLD_NOLOAD took
  return h;
}

}  // namespace

namespace zq {

std::string last_load_error() { return t_load_error; }

std::string module_file_for(const std::string& raw) {
  bool has_folder =
      raw.find('/') != std::string::npos || raw.find('\\') != std::string::npos || (raw.size() >= 2 && raw[1] == ':');
  if (has_folder) return system_path(raw);
  std::string name = raw;
  if (ends_with(lower(name), ".dll")) name.resize(name.size() - 4);
  std::string dir = exe_dir();
  if (lower(name) == "kbl32") {
    const char* env = std::getenv("ZQ_KBL32");
    if (env && *env) return env;
    if (!dir.empty() && exists(dir + "/libkbl32.so")) return dir + "/libkbl32.so";
    return "libkbl32.so";
  }
  std::string file = name;
  if (!ends_with(name, ".so") && name.find(".so.") == std::string::npos) {
    file = "lib" + name + ".so";
  }
  if (!dir.empty()) {
    if (exists(dir + "/" + file)) return dir + "/" + file;
    std::string low = lower(file);
    if (low != file && exists(dir + "/" + low)) return dir + "/" + low;
  }
  return file;
}

}  // namespace zq

HMODULE LoadLibraryA(LPCSTR name) { return load(std::string(zq::u8view(name))); }
HMODULE LoadLibraryW(LPCWSTR name) { return load(zq::to_utf8(name)); }
HMODULE LoadLibraryExA(LPCSTR name, HANDLE, DWORD) { return LoadLibraryA(name); }
HMODULE LoadLibraryExW(LPCWSTR name, HANDLE, DWORD) { return LoadLibraryW(name); }

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (!module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (reinterpret_cast<uintptr_t>(name) < 0x10000) {  // an ordinal: modules here export names only
    t_load_error = "ordinals are not supported";
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  dlerror();
  void* sym = ::dlsym(module, name);
  if (sym) {
    // The module's own veto: an export it hides answers as a missing one.
    using HidesExport = int (*)(const char*);
    if (void* hook = ::dlsym(module, "zq_module_hides_export"); hook && hook != sym) {
      if (reinterpret_cast<HidesExport>(hook)(name) != 0) {
        t_load_error = std::string("export hidden by the module: ") + name;
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
      }
    }
  }
  if (!sym) {
    const char* e = dlerror();
    t_load_error = e ? e : (std::string("no symbol ") + name);
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

BOOL FreeLibrary(HMODULE module) {
  if (!module || ::dlclose(module) != 0) {
    const char* e = module ? dlerror() : nullptr;
    t_load_error = e ? e : "invalid module";
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR name) { return module_handle(name); }
HMODULE GetModuleHandleW(LPCWSTR name) {
  if (!name) return module_handle(nullptr);
  std::string n = zq::to_utf8(name);
  return module_handle(n.c_str());
}
