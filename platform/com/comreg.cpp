// Class registration in the registry store and the module exports' bodies.
#include "platform/com/comreg.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include "platform/system/registry.h"

namespace zq {

namespace {

// Formats the GUID as text through a buffer of CHARS_IN_GUID characters.
std::string guid_text(REFGUID g) {
  char text[CHARS_IN_GUID];
  guid_to_text(g, text);
  return text;
}

// Sets a text value (null name = default value) of HKCR\<subkey>, creating the key.
LONG set_text(const std::string& subkey, const char* name, const std::string& value) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                            &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // The size passed counts the terminating zero, as REG_SZ data includes it: a 5-character value
  // is written as 6 bytes.
  rc = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>(value.size() + 1));
  RegCloseKey(key);
  return rc;
}

// Reads only the default value of the key; size is one less than the buffer so the zeroed last
// byte keeps the result terminated even when the stored data fills the rest.
bool get_text(const std::string& subkey, std::string& out) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  char buf[256] = {};
  DWORD size = sizeof buf - 1, type = 0;
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return false;
  out = buf;
  return true;
}

// Each write runs only while every earlier one succeeded, so the first failure stops the rest;
// keys already written stay, and any failure is reported as SELFREG_E_CLASS.
HRESULT register_common(const ClassRegistration& reg, const char* server_key, const char* path) {
  if (!reg.class_name || !path || !*path) return E_INVALIDARG;
  const std::string clsid = guid_text(reg.clsid);
  const std::string key = "CLSID\\" + clsid;
  LONG rc = set_text(key, nullptr, reg.class_name);
  if (rc == ERROR_SUCCESS && reg.appid) rc = set_text(key, "AppID", guid_text(*reg.appid));
  if (rc == ERROR_SUCCESS && reg.progid) rc = set_text(key + "\\ProgID", nullptr, reg.progid);
  if (rc == ERROR_SUCCESS && reg.vi_progid) rc = set_text(key + "\\VersionIndependentProgID", nullptr, reg.vi_progid);
  if (rc == ERROR_SUCCESS) rc = set_text(key + "\\" + server_key, nullptr, path);
  // ThreadingModel is written only for in-process servers, with Apartment when the registration
  // leaves it null.
  if (rc == ERROR_SUCCESS && std::string(server_key) == "InprocServer32")
    rc = set_text(key + "\\InprocServer32", "ThreadingModel", reg.threading_model ? reg.threading_model : "Apartment");
  if (rc == ERROR_SUCCESS && reg.progid) {
    rc = set_text(reg.progid, nullptr, reg.class_name);
    if (rc == ERROR_SUCCESS) rc = set_text(std::string(reg.progid) + "\\CLSID", nullptr, clsid);
  }
  if (rc == ERROR_SUCCESS && reg.vi_progid) {
    rc = set_text(reg.vi_progid, nullptr, reg.class_name);
    if (rc == ERROR_SUCCESS) rc = set_text(std::string(reg.vi_progid) + "\\CLSID", nullptr, clsid);
    // CurVer links the version-independent ProgID to the versioned one, and is written only when
    // both are given.
    if (rc == ERROR_SUCCESS && reg.progid) rc = set_text(std::string(reg.vi_progid) + "\\CurVer", nullptr, reg.progid);
  }
  if (rc == ERROR_SUCCESS && reg.appid) rc = set_text("AppID\\" + guid_text(*reg.appid), nullptr, reg.class_name);
  return rc == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

// Removes HKCR\<progid> when it still names clsid.
void remove_progid(const char* progid, const std::string& clsid) {
  if (!progid || !*progid) return;
  std::string named;
  // Deletes the ProgID tree only when its CLSID value still matches, so a ProgID since taken over
  // by another class is left alone.
  if (get_text(std::string(progid) + "\\CLSID", named) && named == clsid) RegDeleteTreeA(HKEY_CLASSES_ROOT, progid);
}

}  // namespace

HRESULT register_inproc_class(const ClassRegistration& reg, const char* module_path) {
  return register_common(reg, "InprocServer32", module_path);
}

HRESULT register_local_class(const ClassRegistration& reg, const char* program_path) {
  return register_common(reg, "LocalServer32", program_path);
}

HRESULT unregister_class(const ClassRegistration& reg) {
  const std::string clsid = guid_text(reg.clsid);
  remove_progid(reg.progid, clsid);
  remove_progid(reg.vi_progid, clsid);
  // Results of removing the ProgIDs and AppID are ignored; only the CLSID deletion decides the
  // result, and a missing key counts as success, so unregistering twice returns S_OK.
  if (reg.appid) RegDeleteTreeA(HKEY_CLASSES_ROOT, ("AppID\\" + guid_text(*reg.appid)).c_str());
  LONG rc = RegDeleteTreeA(HKEY_CLASSES_ROOT, ("CLSID\\" + clsid).c_str());
  return (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) ? S_OK : SELFREG_E_CLASS;
}

// dladdr finds the loaded object containing the address; realpath makes its name absolute, falling
// back to the name as loaded when that fails, and an empty string means no object was found.
std::string module_path_of(const void* address) {
  Dl_info info{};
  if (!::dladdr(address, &info) || !info.dli_fname) return {};
  char buf[PATH_MAX];
  if (::realpath(info.dli_fname, buf)) return buf;
  return info.dli_fname;
}

HRESULT module_get_class_object(const ModuleClass* classes, size_t count, REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  for (size_t i = 0; i < count; ++i)
    if (classes[i].reg.clsid == clsid) return classes[i].get_factory(riid, ppv);
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT module_register(const ModuleClass* classes, size_t count, const void* address_in_module) {
  std::string path = module_path_of(address_in_module);
  if (path.empty()) return SELFREG_E_CLASS;
  // Stops at the first class that fails; classes registered before it stay registered.
  for (size_t i = 0; i < count; ++i) {
    HRESULT hr = register_inproc_class(classes[i].reg, path.c_str());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT module_unregister(const ModuleClass* classes, size_t count) {
  HRESULT result = S_OK;
  // Unlike registering, every class is attempted and the last failure, if any, is returned.
  for (size_t i = 0; i < count; ++i) {
    HRESULT hr = unregister_class(classes[i].reg);
    if (FAILED(hr)) result = hr;
  }
  return result;
}

}  // namespace zq
