// The communication library's two process-wide recursive locks: ASLibCS
// guards the library globals, LogFileCS the packet log file and multi-line log
// output. Where both are held, LogFileCS is entered first.
//
// A wait lasts at most 40,000 ms on the real clock; a wait that ends without
// the lock writes a checkpoint and waits again, so a caller never goes on
// without owning the lock. Leaving a lock the thread does not own is a
// checkpoint and changes nothing.
#pragma once
#include <cstdint>

extern "C" {
void as_EnterASLibCS();
void as_LeaveASLibCS();
void as_EnterLogFileCS();
void as_LeaveLogFileCS();
void abm_as_EnterLogFileCS();
void abm_as_LeaveLogFileCS();
// Create / close a lock (library start and stop only). 0 or 65535.
uint16_t as_CreateASLibCS();
uint16_t as_CreateLogFileCS();
void as_CloseASLibCS();
void as_CloseLogFileCS();
}

// Scoped LogFileCS.
class CommLogFileCriticalSection {
 public:
  CommLogFileCriticalSection();
  virtual ~CommLogFileCriticalSection();
  CommLogFileCriticalSection(const CommLogFileCriticalSection&) = delete;
  CommLogFileCriticalSection& operator=(const CommLogFileCriticalSection&) = delete;

 private:
  int32_t held_ = 0;
};

namespace zc {

// Scoped ASLibCS for the library's own code.
class ASLibLock {
 public:
  ASLibLock() { as_EnterASLibCS(); }
  ~ASLibLock() { as_LeaveASLibCS(); }
  ASLibLock(const ASLibLock&) = delete;
  ASLibLock& operator=(const ASLibLock&) = delete;
};

// The bookkeeping of one lock (for diagnostics and tests; consistent only for
// the owning thread).
struct LockInfo {
  bool created;
  uint32_t current_thread;
  uint32_t previous_thread;
  uint32_t enter_count;
  uint32_t leave_count;
  int32_t level;
};
LockInfo lock_info(bool log_file_lock);

// Whether the calling thread owns the lock.
bool lock_owned(bool log_file_lock);

// The wait of one round before its checkpoint (40,000 ms). Tests shorten it;
// nothing else may change it.
void set_lock_wait_ms_for_test(uint32_t ms);

// Closes both locks and forgets what a close keeps (the level, the thread
// ids) and the shortened wait.
void reset_locks_for_test();

// The kernel id of the calling thread.
uint32_t current_thread_id();

}  // namespace zc
