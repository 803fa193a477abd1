#include "platform/sync/handles.h"

#include <mutex>
#include <unordered_map>

#include "platform/system/lasterror.h"

namespace zq {

KernelObject::~KernelObject() = default;

bool KernelObject::read(void*, DWORD, DWORD* done) {
  if (done) *done = 0;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

bool KernelObject::write(const void*, DWORD, DWORD* done) {
  if (done) *done = 0;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

bool KernelObject::flush() {
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

namespace {

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uint32_t, std::shared_ptr<KernelObject>> objects;
  // Ids are multiples of 4 as on the original platform, start above the
  // standard-stream pseudo handles and never take the value of
  // INVALID_HANDLE_VALUE's low 32 bits.
  uint32_t next = 0x100;
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;  // outlives static destructors
  return *t;
}

}  // namespace

HANDLE handle_insert(std::shared_ptr<KernelObject> object) {
  if (!object) return nullptr;
  HandleTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  for (uint32_t tries = 0; tries < 0x3FFFFFFF; ++tries) {
    uint32_t id = t.next;
    t.next += 4;
    if (t.next >= 0xFFFFFFF0u) t.next = 0x100;
    if (id == 0 || t.objects.count(id)) continue;
    ++object->handle_refs_;
    t.objects.emplace(id, std::move(object));
    return handle_from_id(id);
  }
  return nullptr;
}

std::shared_ptr<KernelObject> handle_get(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  uintptr_t raw = reinterpret_cast<uintptr_t>(h);
  if (raw > 0xFFFFFFFFu) return nullptr;
  HandleTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.objects.find(static_cast<uint32_t>(raw));
  return it == t.objects.end() ? nullptr : it->second;
}

bool handle_remove(HANDLE h) {
  std::shared_ptr<KernelObject> obj;
  bool last = false;
  uintptr_t raw = reinterpret_cast<uintptr_t>(h);
  if (h != nullptr && h != INVALID_HANDLE_VALUE && raw <= 0xFFFFFFFFu) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(static_cast<uint32_t>(raw));
    if (it != t.objects.end()) {
      obj = std::move(it->second);
      t.objects.erase(it);
      last = --obj->handle_refs_ == 0;
    }
  }
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The object learns outside the table lock; it may still be referenced by
  // a waiter or another holder, and is destroyed with the last reference.
  if (last) obj->on_last_handle_closed();
  return true;
}

size_t handle_count() {
  HandleTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  return t.objects.size();
}

}  // namespace zq

BOOL CloseHandle(HANDLE h) { return zq::handle_remove(h) ? TRUE : FALSE; }
