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

// Shards by id, each under its own lock (and on cache lines of its own), so
// that threads using different handles (a set here, a wait there) do not
// meet on one lock.
constexpr size_t kShards = 64;

struct alignas(64) Shard {
  std::mutex lock;
  std::unordered_map<uint32_t, std::shared_ptr<KernelObject>> objects;
};

struct HandleTable {
  Shard shards[kShards];
  std::mutex next_lock;
  // Ids are multiples of 4 as on the original platform, start above the
  // standard-stream pseudo handles and never take the value of
  // INVALID_HANDLE_VALUE's low 32 bits.
  uint32_t next = 0x100;  // under next_lock
  Shard& shard(uint32_t id) { return shards[(id >> 2) % kShards]; }
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;  // outlives static destructors
  return *t;
}

bool valid_id(HANDLE h, uint32_t* id) {
  uintptr_t raw = reinterpret_cast<uintptr_t>(h);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || raw > 0xFFFFFFFFu) return false;
  *id = static_cast<uint32_t>(raw);
  return true;
}

}  // namespace

HANDLE handle_insert(std::shared_ptr<KernelObject> object) {
  if (!object) return nullptr;
  HandleTable& t = table();
  for (uint32_t tries = 0; tries < 0x3FFFFFFF; ++tries) {
    uint32_t id;
    {
      std::lock_guard<std::mutex> g(t.next_lock);
      id = t.next;
      t.next += 4;
      if (t.next >= 0xFFFFFFF0u) t.next = 0x100;
    }
    if (id == 0) continue;
    Shard& s = t.shard(id);
    std::lock_guard<std::mutex> g(s.lock);
    if (s.objects.count(id)) continue;
    __atomic_add_fetch(&object->handle_refs_, 1, __ATOMIC_ACQ_REL);
    s.objects.emplace(id, std::move(object));
    return handle_from_id(id);
  }
  return nullptr;
}

std::shared_ptr<KernelObject> handle_get(HANDLE h) {
  uint32_t id;
  if (!valid_id(h, &id)) return nullptr;
  Shard& s = table().shard(id);
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.objects.find(id);
  return it == s.objects.end() ? nullptr : it->second;
}

bool handle_remove(HANDLE h) {
  std::shared_ptr<KernelObject> obj;
  bool last = false;
  uint32_t id;
  if (valid_id(h, &id)) {
    Shard& s = table().shard(id);
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.objects.find(id);
    if (it != s.objects.end()) {
      obj = std::move(it->second);
      s.objects.erase(it);
      last = __atomic_sub_fetch(&obj->handle_refs_, 1, __ATOMIC_ACQ_REL) == 0;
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
  size_t n = 0;
  for (Shard& s : t.shards) {
    std::lock_guard<std::mutex> g(s.lock);
    n += s.objects.size();
  }
  return n;
}

}  // namespace zq

BOOL CloseHandle(HANDLE h) { return zq::handle_remove(h) ? TRUE : FALSE; }
