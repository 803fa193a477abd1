// Kernel handles: one process-wide table of 32-bit ids for every kind of
// object (events, mutexes, threads, files, mappings, pipes, find handles...).
// `CloseHandle` works on all of them.
#pragma once

#include <memory>

#include "platform/types.h"

namespace zq {

// Base of every object a HANDLE can name. Kinds override what they support;
// the defaults fail with ERROR_INVALID_HANDLE (set as the thread's last error).
class KernelObject;
ZQ_API HANDLE handle_insert(std::shared_ptr<KernelObject> object);
ZQ_API bool handle_remove(HANDLE h);

class ZQ_API KernelObject : public std::enable_shared_from_this<KernelObject> {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject();

  // Short kind name for diagnostics ("event", "file", "pipe"...).
  virtual const char* kind() const = 0;

  // Byte I/O, for files, pipes and console handles.
  virtual bool read(void* buffer, DWORD size, DWORD* done);
  virtual bool write(const void* buffer, DWORD size, DWORD* done);
  virtual bool flush();

  // Called when the last handle to the object is closed (the object itself
  // may live on while other holders keep a reference).
  virtual void on_last_handle_closed() {}

 private:
  friend HANDLE handle_insert(std::shared_ptr<KernelObject> object);
  friend bool handle_remove(HANDLE h);
  uint32_t handle_refs_ = 0;  // handles naming it (atomic: the table's shards share objects)
};

// Adds an object to the table and returns its new handle (never NULL or
// INVALID_HANDLE_VALUE). Returns NULL when the table is full.
ZQ_API HANDLE handle_insert(std::shared_ptr<KernelObject> object);

// The object behind a handle, or null for an unknown or closed handle.
ZQ_API std::shared_ptr<KernelObject> handle_get(HANDLE h);

template <class T>
std::shared_ptr<T> handle_get_as(HANDLE h) {
  return std::dynamic_pointer_cast<T>(handle_get(h));
}

// Removes a handle; false (and ERROR_INVALID_HANDLE) when it is unknown.
ZQ_API bool handle_remove(HANDLE h);

// Number of live handles (diagnostics and tests).
ZQ_API size_t handle_count();

// The 32-bit id of a handle and back.
inline uint32_t handle_id(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }
inline HANDLE handle_from_id(uint32_t id) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id)); }

}  // namespace zq

ZQ_API BOOL CloseHandle(HANDLE h);
