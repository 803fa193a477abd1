// Internals of the registry shared by its parts (not for use outside platform/):
//   registry_store.cpp  the SQLite store: its connection, tables, log mode and
//                       transactions, and its own operations on keys and values
//   registry.cpp        the Reg* calls built on it: open key handles, names and
//                       data in the callers' narrow or wide form
// Keys are named by their row ids; names are UTF-8 and compare without case.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/system/registry.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zq::detail::regstore {

// The key ids of the hive roots, as the store creates them with its tables.
inline constexpr int64_t kRootLocalMachine = 1;
inline constexpr int64_t kRootCurrentUser = 2;
inline constexpr int64_t kRootUsers = 3;
inline constexpr int64_t kRootCurrentConfig = 4;

// A failure of the store: its SQLite result code and what was being done.
struct DbError {
  int rc;
  std::string what;
};

// The process's one connection, guarded by its mutex.
struct Store {
  std::mutex mu;
  sqlite3* db = nullptr;
  pid_t pid = 0;
  std::string path;
  std::unordered_map<const char*, sqlite3_stmt*> stmts;  // keyed by the SQL literal
  std::string last_printed;
};

Store& store();

// Opens the store (again in a forked child) and creates its tables; throws DbError.
void open_store(Store& s);

// Records and prints a store failure; gives its code (1015 corrupt, 1016 I/O, 14 memory).
LONG report(Store& s, const DbError& e);

// Runs `f(Store&)` under the store lock with the store open; store failures
// become 1015/1016 with the failure text recorded.
template <class F>
LONG guarded(F&& f) {
  Store& s = store();
  std::lock_guard<std::mutex> g(s.mu);
  try {
    open_store(s);
    return f(s);
  } catch (const DbError& e) {
    return report(s, e);
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
}

// A write transaction: BEGIN IMMEDIATE, rolled back unless committed.
class WriteTx {
 public:
  explicit WriteTx(Store& s);
  ~WriteTx();
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;
  void commit();

 private:
  Store& s_;
  bool done_ = false;
};

// ---------------------------------------------------------------------------
// Keys and values. Every operation throws DbError when the store fails.

bool key_exists(Store& s, int64_t id);
// The child key `name` of `parent`, 0 when missing.
int64_t child(Store& s, int64_t parent, std::string_view name);
// The child key `name` of `parent`, created when missing (then *created is set).
int64_t create_child(Store& s, int64_t parent, std::string_view name, bool* created);
// True when the key has a subkey.
bool has_subkeys(Store& s, int64_t id);
// Deletes the values and keys below `id` (and `id` itself when `self`).
void delete_subtree(Store& s, int64_t id, bool self);
// The name of the index-th subkey in name order; false past the last.
bool subkey_at(Store& s, int64_t id, DWORD index, std::string& name);

// A value's type and stored data (texts as UTF-16 bytes); false when missing.
bool read_value(Store& s, int64_t key, std::string_view name, DWORD& type, std::string& data);
// Sets a value, replacing one of the same name.
void write_value(Store& s, int64_t key, std::string_view name, DWORD type, const std::string& data);
// Deletes a value; false when there was none.
bool delete_value(Store& s, int64_t key, std::string_view name);
// The index-th value in name order; false past the last.
bool value_at(Store& s, int64_t key, DWORD index, std::string& name, DWORD& type, std::string& data);

// Counts and sizes of a key's contents: name lengths in UTF-16 units, data
// sizes in stored bytes.
struct KeyInfo {
  DWORD subkeys = 0;
  DWORD max_subkey_len = 0;
  DWORD values = 0;
  DWORD max_value_name_len = 0;
  DWORD max_data = 0;
};
KeyInfo key_info(Store& s, int64_t id);

}  // namespace zq::detail::regstore
