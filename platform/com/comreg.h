// Module conventions: the four exports of an in-process server module and
// the registration of its classes in the registry store.
//
//   ZQ_COM_MODULE(
//       zq::module_class<Thing>(CLSID_Thing, "Thing Class", "Zoltra.Thing.1", "Zoltra.Thing"),
//       zq::module_class<Other>(CLSID_Other, "Other Class", "Zoltra.Other.1", "Zoltra.Other", &APPID_Zoltra))
//
// defines DllGetClassObject, DllCanUnloadNow (S_OK when no object of the
// module is alive and no LockServer lock is held), DllRegisterServer and
// DllUnregisterServer. Registering writes, under HKEY_CLASSES_ROOT:
//   CLSID\{clsid}                      default = class name, AppID = {appid}
//   CLSID\{clsid}\ProgID               default = ProgID
//   CLSID\{clsid}\VersionIndependentProgID
//   CLSID\{clsid}\InprocServer32       default = the module's own path, ThreadingModel = Apartment
//        (or LocalServer32 = a program path, for classes a program serves)
//   <ProgID>                           default = class name; CLSID = {clsid}
//   <VersionIndependentProgID>         default = class name; CLSID = {clsid}; CurVer = ProgID
//   AppID\{appid}                      default = class name
#pragma once

#include <iterator>
#include <string>

#include "platform/com/com.h"
#include "platform/com/comobj.h"

namespace zq {

struct ClassRegistration {
  CLSID clsid;
  const char* class_name;
  const char* progid;     // may be null
  const char* vi_progid;  // version-independent ProgID, may be null
  const GUID* appid;      // may be null
  const char* threading_model = "Apartment";
};

struct ModuleClass {
  ClassRegistration reg;
  HRESULT (*get_factory)(REFIID riid, void** ppv);
};

template <class T>
constexpr ModuleClass module_class(const CLSID& clsid, const char* class_name, const char* progid,
                                   const char* vi_progid, const GUID* appid = nullptr) {
  return ModuleClass{{clsid, class_name, progid, vi_progid, appid, "Apartment"}, &get_class_factory<T>};
}

// Registration in the registry store. Unregistering removes the CLSID and
// AppID keys and the ProgID keys that still name this class.
ZQ_API HRESULT register_inproc_class(const ClassRegistration& reg, const char* module_path);
ZQ_API HRESULT register_local_class(const ClassRegistration& reg, const char* program_path);
ZQ_API HRESULT unregister_class(const ClassRegistration& reg);

// Absolute path of the module (shared object or program) holding address.
ZQ_API std::string module_path_of(const void* address);

// Implementations behind ZQ_COM_MODULE.
ZQ_API HRESULT module_get_class_object(const ModuleClass* classes, size_t count, REFCLSID clsid, REFIID riid,
                                       void** ppv);
ZQ_API HRESULT module_register(const ModuleClass* classes, size_t count, const void* address_in_module);
ZQ_API HRESULT module_unregister(const ModuleClass* classes, size_t count);

}  // namespace zq

#define ZQ_COM_MODULE(...)                                                                                       \
  namespace {                                                                                                    \
  const ::zq::ModuleClass zq_module_classes[] = {__VA_ARGS__};                                                   \
  }                                                                                                              \
  extern "C" ZQ_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {                        \
    return ::zq::module_get_class_object(zq_module_classes, std::size(zq_module_classes), rclsid, riid, ppv);    \
  }                                                                                                              \
  extern "C" ZQ_API HRESULT DllCanUnloadNow() { return ::zq::module_lock_count().load() == 0 ? S_OK : S_FALSE; } \
  extern "C" ZQ_API HRESULT DllRegisterServer() {                                                                \
    return ::zq::module_register(zq_module_classes, std::size(zq_module_classes), zq_module_classes);            \
  }                                                                                                              \
  extern "C" ZQ_API HRESULT DllUnregisterServer() {                                                              \
    return ::zq::module_unregister(zq_module_classes, std::size(zq_module_classes));                             \
  }
