// The communication-server client's target and path functions, with the
// workarounds for older libraries: the target record of KBL_CreateTarget,
// the trailing '.' of top path texts, targets from path texts through the
// topology path object, and station-address blocks made from a target.
#include <cstring>
#include <string>

#include "comm/core/kblclient.h"
#include "comm/core/kblclient_internal.h"
#include "platform/com/moniker.h"
#include "platform/text/utf.h"

using zc::kbl::Entry;
using zc::kbl::forward_error_out;
using zc::kbl::kNotLoaded;

namespace {

// The record older libraries need in place of a null last argument of
// KBL_CreateTarget, and the item the client's own targets are made with.
constexpr size_t kTargetRecordSize = 82;
constexpr size_t kTargetItemSize = 5;
// The type and name of the client's own empty targets.
constexpr uint32_t kTargetType = 32;
constexpr const char* kTargetName = " ";

void set_error(int32_t* error, int32_t code) {
  if (error) *error = code;
}

}  // namespace

namespace zc::kbl {

int32_t FixTargetTopPathString(void* target) {
  if (!top_path_fixup()) return 0;
  char* text = nullptr;
  const int32_t error = KBL_GetTargetTopPathStringPtr(target, &text);
  if (error != 0) return error;
  if (text) {
    const size_t n = strnlen(text, zq::kbl::kTgtTopPathSize);
    if (n > 0 && n < zq::kbl::kTgtTopPathSize && text[n - 1] == '.') text[n - 1] = '\0';
  }
  return 0;
}

IUnknown* CreatePathObjectFromString(const char* path, int32_t* error) {
  int32_t result = KBL_TopologyAddRef();
  if (result != 0) {
    set_error(error, result);
    return nullptr;
  }
  result = kPathNotResolved;
  IUnknown* object = nullptr;
  const std::u16string text = zq::to_utf16(path);
  if (text.size() < zq::kbl::kMaxPathText &&
      CoCreateInstance(zq::kbl::CLSID_TopologyPathObject, nullptr, zq::kbl::kTopologyContext, ITopologyPathObject::iid,
                       reinterpret_cast<void**>(&object)) == S_OK) {
    IMoniker* moniker = nullptr;
    if (object->QueryInterface(IMoniker::iid, reinterpret_cast<void**>(&moniker)) == S_OK && moniker) {
      char16_t buffer[zq::kbl::kMaxPathText] = {};
      std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
      IBindCtx* context = nullptr;
      if (CreateBindCtx(0, &context) == S_OK && context) {
        ULONG eaten = 0;
        IMoniker* parsed = nullptr;
        if (SUCCEEDED(moniker->ParseDisplayName(context, nullptr, buffer, &eaten, &parsed))) result = 0;
        if (parsed) parsed->Release();
        context->Release();
      }
      moniker->Release();
    }
    if (result != 0) {
      object->Release();
      object = nullptr;
    }
  }
  KBL_TopologyRelease();
  set_error(error, result);
  return object;
}

void ReleasePathObject(IUnknown* object) {
  if (object) object->Release();
}

}  // namespace zc::kbl

// ---------------------------------------------------------------------------
// Targets.

void* KBL_CreateTarget(int32_t* error, uint32_t type, const char* name, uint32_t value1, uint32_t value2,
                       uint32_t value3, const void* item) {
  static constexpr uint8_t kZeroRecord[kTargetRecordSize] = {};
  if (!item && zc::kbl::loaded() && zc::kbl::target_record_fixup()) item = kZeroRecord;
  return forward_error_out<PFN_KBL_CreateTarget>(Entry::KBL_CreateTarget, error, error, type, name, value1, value2,
                                                 value3, item);
}

void* KBL_CreateTargetFromPathObject(void* path_object, int32_t* error, int32_t flag) {
  void* target = forward_error_out<PFN_KBL_CreateTargetFromPathObject>(Entry::KBL_CreateTargetFromPathObject, error,
                                                                       path_object, error, flag);
  if (!target) return nullptr;
  const int32_t fixed = zc::kbl::FixTargetTopPathString(target);
  if (fixed != 0) {
    KBL_DestroyTarget(target);
    set_error(error, fixed);
    return nullptr;
  }
  return target;
}

int32_t KBL_GetTargetFromPathObjectEx(void* path_object, void* target, int32_t flag) {
  const int32_t result = zc::kbl::forward_standard<PFN_KBL_GetTargetFromPathObjectEx>(
      Entry::KBL_GetTargetFromPathObjectEx, path_object, target, flag);
  if (result != 0) return result;
  return zc::kbl::FixTargetTopPathString(target);
}

// Up to 2.10.109 (or without a version) the client fills the target through
// the topology path object, even when the library has the entry.
int32_t KBL_GetTargetFromPathString(const char* path, void* target, int32_t flag) {
  if (!zc::kbl::loaded()) return kNotLoaded;
  auto fn = zc::kbl::entry<PFN_KBL_GetTargetFromPathString>(Entry::KBL_GetTargetFromPathString);
  if (fn && !zc::kbl::old_path_library()) return fn(path, target, flag);
  const int32_t reference = KBL_TopologyAddRef();
  if (reference != 0) return reference;
  int32_t path_error = 0;
  int32_t target_error = 0;
  if (IUnknown* object = zc::kbl::CreatePathObjectFromString(path, &path_error)) {
    target_error = KBL_GetTargetFromPathObjectEx(object, target, flag);
    zc::kbl::ReleasePathObject(object);
  }
  KBL_TopologyRelease();
  return path_error != 0 ? path_error : target_error;
}

void* KBL_CreateTargetFromPathString(const char* path, int32_t* error, int32_t flag) {
  if (!zc::kbl::loaded()) {
    set_error(error, kNotLoaded);
    return nullptr;
  }
  auto fn = zc::kbl::entry<PFN_KBL_CreateTargetFromPathString>(Entry::KBL_CreateTargetFromPathString);
  if (fn && !zc::kbl::old_path_library()) return fn(path, error, flag);
  static constexpr uint8_t kZeroItem[kTargetItemSize] = {};
  void* target = KBL_CreateTarget(error, kTargetType, kTargetName, 0, 0, 0, kZeroItem);
  if (!target) return nullptr;
  const int32_t result = KBL_GetTargetFromPathString(path, target, flag);
  if (result == 0) return target;
  KBL_DestroyTarget(target);
  set_error(error, result);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Station-address blocks: without the entry, a block is made and filled from
// the target.
void* KBL_CreateDtsaFromTarget(const void* target, int32_t* error) {
  if (!zc::kbl::loaded()) {
    set_error(error, kNotLoaded);
    return nullptr;
  }
  if (auto fn = zc::kbl::entry<PFN_KBL_CreateDtsaFromTarget>(Entry::KBL_CreateDtsaFromTarget)) {
    return fn(target, error);
  }
  void* dtsa = KBL_CreateDtsa();
  if (!dtsa) {
    set_error(error, zc::kbl::kNoDtsa);
    return nullptr;
  }
  const int32_t result = KBL_GET_DTSA_FROM_TARGET(target, dtsa);
  if (result == 0) return dtsa;
  KBL_DestroyDtsa(dtsa);
  set_error(error, result);
  return nullptr;
}
