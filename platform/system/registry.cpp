// The registry store over SQLite.
//
// Tables:
//   keys(id, parent, name, fold)  one row per key; the hive roots have parent 0
//   vals(key, name, fold, type, data)  values; the default value has name ""
// Names keep the case they were created with; look-ups use the folded column.
// Value data is kept in the wide form (texts as UTF-16 bytes); the narrow
// calls convert texts on the way in and out.
//
// One connection per process, guarded by one mutex. Reads run as single
// statements against the live file (WAL); writes run in BEGIN IMMEDIATE
// transactions with a busy timeout, so several processes may write at once.
#include "platform/system/registry.h"

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/text/utf.h"

namespace {

// ---------------------------------------------------------------------------
// Case fold

char32_t fold_cp(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x178) return 0xFF;
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
    return (c & 1) ? c : c + 1;
  }
  if (c >= 0x386 && c <= 0x3AB) {  // Greek capitals
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    return c;
  }
  if (c == 0x3C2) return 0x3C3;                   // final sigma
  if (c >= 0x400 && c <= 0x40F) return c + 80;    // Cyrillic Ѐ..Џ
  if (c >= 0x410 && c <= 0x42F) return c + 32;    // Cyrillic А..Я
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;  // full-width A..Z
  return c;
}

// ---------------------------------------------------------------------------
// Store state

struct DbError {
  int rc;
  std::string what;
};

struct Store {
  std::mutex mu;
  sqlite3* db = nullptr;
  pid_t pid = 0;
  std::string path;
  std::unordered_map<const char*, sqlite3_stmt*> stmts;  // keyed by the SQL literal
  std::string last_printed;
};

Store& store() {
  static Store* s = new Store;  // outlives static destructors of other modules
  return *s;
}

thread_local std::string t_failure;

std::string default_store_path() {
  const char* env = std::getenv("ZQ_REGISTRY");
  if (env && *env) return env;
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      struct passwd* pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : "/tmp";
    }
    base = std::string(home) + "/.config";
  }
  return base + "/zoltra/registry.db";
}

LONG code_for(int rc) {
  int primary = rc & 0xFF;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return ERROR_REGISTRY_CORRUPT;
  if (primary == SQLITE_NOMEM) return ERROR_OUTOFMEMORY;
  return ERROR_REGISTRY_IO_FAILED;
}

LONG report(Store& s, const DbError& e) {
  std::string text = "registry store " + s.path + ": " + e.what;
  t_failure = text;
  if (text != s.last_printed) {
    std::fprintf(stderr, "%s\n", text.c_str());
    s.last_printed = text;
  }
  return code_for(e.rc);
}

[[noreturn]] void throw_db(Store& s, int rc, const char* doing) {
  std::string msg = doing;
  msg += ": ";
  msg += (s.db && sqlite3_errcode(s.db) == rc) ? sqlite3_errmsg(s.db) : sqlite3_errstr(rc);
  throw DbError{rc, msg};
}

void close_db(Store& s) {
  for (auto& [sql, st] : s.stmts) sqlite3_finalize(st);
  s.stmts.clear();
  if (s.db) sqlite3_close_v2(s.db);
  s.db = nullptr;
}

void exec(Store& s, const char* sql, const char* doing) {
  int rc = sqlite3_exec(s.db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_db(s, rc, doing);
}

// A cached prepared statement, reset when the object goes away.
class Stmt {
 public:
  Stmt(Store& s, const char* sql) : s_(s) {
    auto it = s.stmts.find(sql);
    if (it != s.stmts.end()) {
      st_ = it->second;
    } else {
      int rc = sqlite3_prepare_v2(s.db, sql, -1, &st_, nullptr);
      if (rc != SQLITE_OK) throw_db(s, rc, "reading");
      s.stmts.emplace(sql, st_);
    }
  }
  ~Stmt() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& bind(int i, std::string_view v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind_blob(int i, const void* p, size_t n) {
    static const char empty = 0;
    sqlite3_bind_blob(st_, i, n ? p : &empty, static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  // True when a row is available.
  bool step(const char* doing = "reading") {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_db(s_, rc, doing);
  }
  void run(const char* doing = "writing") {
    while (step(doing)) {
    }
  }
  int64_t i64(int c) { return sqlite3_column_int64(st_, c); }
  std::string text(int c) {
    const unsigned char* p = sqlite3_column_text(st_, c);
    int n = sqlite3_column_bytes(st_, c);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  std::string blob(int c) {
    const void* p = sqlite3_column_blob(st_, c);
    int n = sqlite3_column_bytes(st_, c);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  Store& s_;
  sqlite3_stmt* st_ = nullptr;
};

// A write transaction: BEGIN IMMEDIATE, rolled back unless committed.
class WriteTx {
 public:
  explicit WriteTx(Store& s) : s_(s) { exec(s, "BEGIN IMMEDIATE", "starting a write"); }
  ~WriteTx() {
    if (!done_) sqlite3_exec(s_.db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    exec(s_, "COMMIT", "committing a write");
    done_ = true;
  }

 private:
  Store& s_;
  bool done_ = false;
};

constexpr int64_t kRootLocalMachine = 1;
constexpr int64_t kRootCurrentUser = 2;
constexpr int64_t kRootUsers = 3;
constexpr int64_t kRootCurrentConfig = 4;

void open_store(Store& s) {
  if (s.db && s.pid == getpid()) return;
  if (s.db) {  // inherited through fork: the child may not use the parent's connection
    s.db = nullptr;
    s.stmts.clear();
  }
  if (s.path.empty()) s.path = default_store_path();
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(s.path).parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) throw DbError{SQLITE_CANTOPEN, "cannot create the folder " + parent.string() + ": " + ec.message()};
  }
  int rc =
      sqlite3_open_v2(s.path.c_str(), &s.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    DbError e{rc, std::string("cannot open: ") + (s.db ? sqlite3_errmsg(s.db) : sqlite3_errstr(rc))};
    close_db(s);
    throw e;
  }
  s.pid = getpid();
  sqlite3_extended_result_codes(s.db, 1);
  sqlite3_busy_timeout(s.db, 10000);
  try {
    // Switching a new store to WAL needs it to itself, and SQLite answers
    // "locked" at once (without the busy handler) while another process
    // opens the same new store: try again within the busy timeout.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const int jrc = sqlite3_exec(s.db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      if (jrc == SQLITE_OK) break;
      if ((jrc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up) throw_db(s, jrc, "opening");
      usleep(5000);
    }
    // In WAL mode NORMAL keeps the store consistent after a crash; only the
    // last commits before a power loss may be lost, which settings can bear.
    exec(s, "PRAGMA synchronous=NORMAL", "opening");
    WriteTx tx(s);
    exec(s,
         "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
         " name TEXT NOT NULL, fold TEXT NOT NULL);"
         "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, fold);"
         "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
         " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;"
         "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES"
         " (1, 0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),"
         " (2, 0, 'HKEY_CURRENT_USER', 'hkey_current_user'),"
         " (3, 0, 'HKEY_USERS', 'hkey_users'),"
         " (4, 0, 'HKEY_CURRENT_CONFIG', 'hkey_current_config');"
         "INSERT OR IGNORE INTO keys(parent, name, fold) VALUES (1, 'Software', 'software');"
         "INSERT OR IGNORE INTO keys(parent, name, fold)"
         " SELECT id, 'Classes', 'classes' FROM keys WHERE parent = 1 AND fold = 'software';",
         "creating the tables");
    tx.commit();
  } catch (...) {
    close_db(s);
    throw;
  }
}

// Closes the connection when the library unloads, so the last process to
// leave folds the write-ahead log back into the store file.
__attribute__((destructor)) void close_store_at_exit() {
  Store& s = store();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.db && s.pid == getpid()) close_db(s);
}

// ---------------------------------------------------------------------------
// Open key handles (a table of their own, ids far from the hive values)

struct OpenKey {
  int64_t id;
};

struct KeyTable {
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<const OpenKey>> keys;
  uint32_t next = kFirst;
  static constexpr uint32_t kFirst = 0x00A00000u;
  static constexpr uint32_t kLast = 0x7FFFFF00u;
};

KeyTable& key_table() {
  static KeyTable* t = new KeyTable;
  return *t;
}

HKEY key_insert(int64_t id) {
  KeyTable& t = key_table();
  std::lock_guard<std::mutex> g(t.mu);
  for (;;) {
    uint32_t h = t.next;
    t.next += 4;
    if (t.next >= KeyTable::kLast) t.next = KeyTable::kFirst;
    if (t.keys.count(h)) continue;
    t.keys.emplace(h, std::make_shared<const OpenKey>(OpenKey{id}));
    return reinterpret_cast<HKEY>(static_cast<uintptr_t>(h));
  }
}

// What an HKEY names: a hive root, HKCR (found through HKLM each time), or an
// open key.
struct Base {
  int64_t id = 0;        // the key, 0 for HKCR
  bool classes = false;  // HKEY_CLASSES_ROOT
  bool hive = false;     // a predefined handle
};

bool resolve(HKEY h, Base& out) {
  uintptr_t raw = reinterpret_cast<uintptr_t>(h);
  switch (raw) {
    case 0x80000000u: out = {0, true, true}; return true;
    case 0x80000001u: out = {kRootCurrentUser, false, true}; return true;
    case 0x80000002u: out = {kRootLocalMachine, false, true}; return true;
    case 0x80000003u: out = {kRootUsers, false, true}; return true;
    case 0x80000005u: out = {kRootCurrentConfig, false, true}; return true;
    default: break;
  }
  if (raw > 0xFFFFFFFFu) return false;
  KeyTable& t = key_table();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.keys.find(static_cast<uint32_t>(raw));
  if (it == t.keys.end()) return false;
  out = {it->second->id, false, false};
  return true;
}

std::string fold(std::string_view name) { return zq::registry_fold(name); }

bool key_exists(Store& s, int64_t id) {
  Stmt st(s, "SELECT 1 FROM keys WHERE id = ?1");
  return st.bind(1, id).step();
}

// The child key `name` of `parent`, 0 when missing.
int64_t child(Store& s, int64_t parent, std::string_view name) {
  Stmt st(s, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
  st.bind(1, parent).bind(2, fold(name));
  return st.step() ? st.i64(0) : 0;
}

int64_t create_child(Store& s, int64_t parent, std::string_view name, bool* created) {
  int64_t id = child(s, parent, name);
  if (id) return id;
  Stmt st(s, "INSERT INTO keys(parent, name, fold) VALUES (?1, ?2, ?3)");
  st.bind(1, parent).bind(2, name).bind(3, fold(name));
  st.run("creating a key");
  if (created) *created = true;
  return sqlite3_last_insert_rowid(s.db);
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// The key id an HKEY names right now. 0 with *rc set when it cannot be used:
// ERROR_KEY_DELETED for an open key deleted meanwhile, ERROR_FILE_NOT_FOUND for
// HKCR while HKLM\Software\Classes is missing (unless `create`).
int64_t base_id(Store& s, const Base& b, bool create, LONG* rc) {
  if (b.classes) {
    int64_t id = kRootLocalMachine;
    for (std::string_view part : {"Software", "Classes"}) {
      id = create ? create_child(s, id, part, nullptr) : child(s, id, part);
      if (!id) {
        *rc = ERROR_FILE_NOT_FOUND;
        return 0;
      }
    }
    return id;
  }
  if (!b.hive && !key_exists(s, b.id)) {
    *rc = ERROR_KEY_DELETED;
    return 0;
  }
  return b.id;
}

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

std::string name_of(LPCSTR p) { return p ? std::string(p) : std::string(); }
std::string name_of(LPCWSTR p) { return zq::to_utf8(p); }

bool is_text(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Stored (wide) bytes to the bytes a narrow caller sees.
std::string narrow_data(DWORD type, const std::string& stored) {
  if (!is_text(type)) return stored;
  std::u16string w(stored.size() / 2, u'\0');
  if (!w.empty()) std::memcpy(w.data(), stored.data(), w.size() * 2);
  return zq::utf16_to_utf8(w);
}

// Copies `data` out under the rules of RegQueryValueEx.
LONG give_data(const std::string& data, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpcbData) return lpData ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(data.size());
  if (!lpData) {
    *lpcbData = need;
    return ERROR_SUCCESS;
  }
  if (*lpcbData < need) {
    *lpcbData = need;
    return ERROR_MORE_DATA;
  }
  if (need) std::memcpy(lpData, data.data(), need);
  *lpcbData = need;
  return ERROR_SUCCESS;
}

// Writes a name into a caller's buffer of *cch characters (terminator
// included). A short buffer gives 234 and *cch = characters needed including
// the terminator; nothing is written then.
template <class Ch>
LONG give_name(const std::string& utf8, Ch* buf, LPDWORD cch) {
  if (!buf || !cch) return ERROR_INVALID_PARAMETER;
  if constexpr (sizeof(Ch) == 2) {
    std::u16string w = zq::utf8_to_utf16(utf8);
    if (*cch < w.size() + 1) {
      *cch = static_cast<DWORD>(w.size() + 1);
      return ERROR_MORE_DATA;
    }
    std::memcpy(buf, w.data(), w.size() * 2);
    buf[w.size()] = 0;
    *cch = static_cast<DWORD>(w.size());
  } else {
    if (*cch < utf8.size() + 1) {
      *cch = static_cast<DWORD>(utf8.size() + 1);
      return ERROR_MORE_DATA;
    }
    std::memcpy(buf, utf8.data(), utf8.size());
    buf[utf8.size()] = 0;
    *cch = static_cast<DWORD>(utf8.size());
  }
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// The operations, on UTF-8 names

LONG do_open(HKEY hKey, const std::string& sub, bool create, PHKEY out, LPDWORD disposition) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  Base b;
  if (!resolve(hKey, b)) return ERROR_INVALID_HANDLE;
  if (create && !sub.empty() && sub[0] == '\\') return ERROR_BAD_PATHNAME;
  auto parts = split_path(sub);
  return guarded([&](Store& s) -> LONG {
    LONG rc = 0;
    if (!create) {
      int64_t id = base_id(s, b, false, &rc);
      if (!id) return rc;
      for (auto part : parts) {
        id = child(s, id, part);
        if (!id) return ERROR_FILE_NOT_FOUND;
      }
      *out = key_insert(id);
      return ERROR_SUCCESS;
    }
    // Fast path: the key exists already, no write needed.
    int64_t id = base_id(s, b, false, &rc);
    if (!id && rc == ERROR_KEY_DELETED) return rc;
    for (size_t i = 0; id && i < parts.size(); ++i) id = child(s, id, parts[i]);
    if (id) {
      if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
      *out = key_insert(id);
      return ERROR_SUCCESS;
    }
    WriteTx tx(s);
    rc = 0;
    id = base_id(s, b, true, &rc);
    if (!id) return rc;
    bool created = false;
    for (auto part : parts) {
      created = false;
      id = create_child(s, id, part, &created);
    }
    tx.commit();
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *out = key_insert(id);
    return ERROR_SUCCESS;
  });
}

LONG do_query(HKEY hKey, const std::string& name, bool wide, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
              LPDWORD lpcbData) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  Base b;
  if (!resolve(hKey, b)) return ERROR_INVALID_HANDLE;
  return guarded([&](Store& s) -> LONG {
    LONG rc = 0;
    int64_t id = b.hive ? base_id(s, b, false, &rc) : b.id;
    if (!id) return rc;
    Stmt st(s, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
    st.bind(1, id).bind(2, fold(name));
    if (!st.step()) {
      if (!b.hive && !key_exists(s, id)) return ERROR_KEY_DELETED;
      return ERROR_FILE_NOT_FOUND;
    }
    DWORD type = static_cast<DWORD>(st.i64(0));
    std::string data = st.blob(1);
    if (lpType) *lpType = type;
    return give_data(wide ? data : narrow_data(type, data), lpData, lpcbData);
  });
}

LONG do_set(HKEY hKey, const std::string& name, bool wide, DWORD type, const BYTE* lpData, DWORD cbData) {
  Base b;
  if (!resolve(hKey, b)) return ERROR_INVALID_HANDLE;
  if (!lpData && cbData) return ERROR_NOACCESS;
  std::string data;
  if (!wide && is_text(type)) {
    std::u16string w = zq::utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(lpData), cbData));
    data.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
  } else if (cbData) {
    data.assign(reinterpret_cast<const char*>(lpData), cbData);
  }
  return guarded([&](Store& s) -> LONG {
    WriteTx tx(s);
    LONG rc = 0;
    int64_t id = base_id(s, b, true, &rc);
    if (!id) return rc;
    Stmt st(s,
            "INSERT INTO vals(key, name, fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
            " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    st.bind(1, id).bind(2, name).bind(3, fold(name)).bind(4, static_cast<int64_t>(type));
    st.bind_blob(5, data.data(), data.size());
    st.run("writing a value");
    tx.commit();
    return ERROR_SUCCESS;
  });
}

LONG do_delete_value(HKEY hKey, const std::string& name) {
  Base b;
  if (!resolve(hKey, b)) return ERROR_INVALID_HANDLE;
  return guarded([&](Store& s) -> LONG {
    WriteTx tx(s);
    LONG rc = 0;
    int64_t id = base_id(s, b, false, &rc);
    if (!id) return rc;
    Stmt st(s, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
    st.bind(1, id).bind(2, fold(name));
    st.run("deleting a value");
    if (sqlite3_changes(s.db) == 0) return ERROR_FILE_NOT_FOUND;
    tx.commit();
    return ERROR_SUCCESS;
  });
}

// Deletes the values and keys below `id` (and `id` itself when `self`).
void delete_subtree(Store& s, int64_t id, bool self) {
  {
    Stmt st(s,
            "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id)"
            " DELETE FROM vals WHERE key IN t");
    st.bind(1, id).run("deleting a key");
  }
  Stmt st(s,
          "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id)"
          " DELETE FROM keys WHERE id IN t AND (?2 OR id <> ?1)");
  st.bind(1, id).bind(2, static_cast<int64_t>(self ? 1 : 0)).run("deleting a key");
}

LONG do_delete_key(HKEY hKey, const std::string& sub, bool tree) {
  Base b;
  if (!resolve(hKey, b)) return ERROR_INVALID_HANDLE;
  auto parts = split_path(sub);
  if (!tree && parts.empty() && b.hive) return ERROR_ACCESS_DENIED;
  return guarded([&](Store& s) -> LONG {
    WriteTx tx(s);
    LONG rc = 0;
    int64_t id = base_id(s, b, false, &rc);
    if (!id) return rc;
    for (auto part : parts) {
      id = child(s, id, part);
      if (!id) return ERROR_FILE_NOT_FOUND;
    }
    bool self = tree ? !parts.empty() : true;
    if (self && id <= kRootCurrentConfig) return ERROR_ACCESS_DENIED;  // a hive root
    if (!tree) {
      Stmt st(s, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
      if (st.bind(1, id).step()) return ERROR_ACCESS_DENIED;
    }
    delete_subtree(s, id, self);
    tx.commit();
    return ERROR_SUCCESS;
  });
}

template <class Ch>
LONG do_enum_key(HKEY hKey, DWORD index, Ch* lpName, LPDWORD lpcchName, LPDWORD lpReserved, Ch* lpClass,
                 LPDWORD lpcchClass, FILETIME* ft) {
  if (lpReserved || !lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  Base b;
  if (!resolve(hKey, b)) return ERROR_INVALID_HANDLE;
  return guarded([&](Store& s) -> LONG {
    LONG rc = 0;
    int64_t id = base_id(s, b, false, &rc);
    if (!id) return rc == ERROR_FILE_NOT_FOUND ? ERROR_NO_MORE_ITEMS : rc;
    Stmt st(s, "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
    st.bind(1, id).bind(2, static_cast<int64_t>(index));
    if (!st.step()) return ERROR_NO_MORE_ITEMS;
    LONG r = give_name(st.text(0), lpName, lpcchName);
    if (r != ERROR_SUCCESS) return r;
    if (lpClass && lpcchClass && *lpcchClass) *lpClass = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (ft) *ft = FILETIME{0, 0};
    return ERROR_SUCCESS;
  });
}

template <class Ch>
LONG do_enum_value(HKEY hKey, DWORD index, Ch* lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                   LPBYTE lpData, LPDWORD lpcbData) {
  if (lpReserved || !lpValueName || !lpcchValueName) return ERROR_INVALID_PARAMETER;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  Base b;
  if (!resolve(hKey, b)) return ERROR_INVALID_HANDLE;
  constexpr bool wide = sizeof(Ch) == 2;
  return guarded([&](Store& s) -> LONG {
    LONG rc = 0;
    int64_t id = base_id(s, b, false, &rc);
    if (!id) return rc == ERROR_FILE_NOT_FOUND ? ERROR_NO_MORE_ITEMS : rc;
    Stmt st(s, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
    st.bind(1, id).bind(2, static_cast<int64_t>(index));
    if (!st.step()) return ERROR_NO_MORE_ITEMS;
    std::string name = st.text(0);
    DWORD type = static_cast<DWORD>(st.i64(1));
    std::string data = st.blob(2);
    if (!wide) data = narrow_data(type, data);
    if (lpType) *lpType = type;
    // Check both sizes before writing anything.
    DWORD name_len = wide ? static_cast<DWORD>(zq::utf8_to_utf16(name).size()) : static_cast<DWORD>(name.size());
    bool short_name = *lpcchValueName < name_len + 1;
    bool short_data = lpData && *lpcbData < data.size();
    if (short_name || short_data) {
      if (short_name) *lpcchValueName = name_len + 1;
      if (lpcbData) *lpcbData = static_cast<DWORD>(data.size());
      return ERROR_MORE_DATA;
    }
    give_name(name, lpValueName, lpcchValueName);
    return give_data(data, lpData, lpcbData);
  });
}

}  // namespace

namespace zq {

std::string registry_fold(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool ascii = true;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char c : name) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    return out;
  }
  std::u16string w = utf8_to_utf16(name);
  for (char16_t& c : w) {
    if (c < 0xD800 || c > 0xDFFF) c = static_cast<char16_t>(fold_cp(c));
  }
  return utf16_to_utf8(w);
}

const char* registry_store_path() {
  Store& s = store();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.path.empty()) s.path = default_store_path();
  return s.path.c_str();
}

const char* registry_last_failure() { return t_failure.c_str(); }

}  // namespace zq

// ---------------------------------------------------------------------------
// The calls

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
  return do_open(hKey, name_of(lpSubKey), false, phkResult, nullptr);
}
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
  return do_open(hKey, name_of(lpSubKey), false, phkResult, nullptr);
}
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM, SECURITY_ATTRIBUTES*, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
  return do_open(hKey, name_of(lpSubKey), true, phkResult, lpdwDisposition);
}
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM, SECURITY_ATTRIBUTES*, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
  return do_open(hKey, name_of(lpSubKey), true, phkResult, lpdwDisposition);
}

// The old calls hand back the same handle for an empty subkey.
LONG RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  if (phkResult && (!lpSubKey || !*lpSubKey)) {
    Base b;
    if (!resolve(hKey, b)) return ERROR_INVALID_HANDLE;
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  return RegOpenKeyExA(hKey, lpSubKey, 0, KEY_ALL_ACCESS, phkResult);
}
LONG RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  if (phkResult && (!lpSubKey || !*lpSubKey)) {
    Base b;
    if (!resolve(hKey, b)) return ERROR_INVALID_HANDLE;
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  return RegOpenKeyExW(hKey, lpSubKey, 0, KEY_ALL_ACCESS, phkResult);
}
LONG RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  if (phkResult && (!lpSubKey || !*lpSubKey)) return RegOpenKeyA(hKey, lpSubKey, phkResult);
  return RegCreateKeyExA(hKey, lpSubKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, phkResult, nullptr);
}
LONG RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  if (phkResult && (!lpSubKey || !*lpSubKey)) return RegOpenKeyW(hKey, lpSubKey, phkResult);
  return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, phkResult, nullptr);
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  return do_query(hKey, name_of(lpValueName), false, lpReserved, lpType, lpData, lpcbData);
}
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  return do_query(hKey, name_of(lpValueName), true, lpReserved, lpType, lpData, lpcbData);
}
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  return do_set(hKey, name_of(lpValueName), false, dwType, lpData, cbData);
}
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  return do_set(hKey, name_of(lpValueName), true, dwType, lpData, cbData);
}

// Sets the default value of a subkey (created when missing) to a text; the
// size argument is ignored, the text's own length counts.
LONG RegSetValueA(HKEY hKey, LPCSTR lpSubKey, DWORD dwType, LPCSTR lpData, DWORD) {
  if (dwType != REG_SZ || !lpData) return ERROR_INVALID_PARAMETER;
  HKEY k = nullptr;
  LONG rc = RegCreateKeyExA(hKey, lpSubKey ? lpSubKey : "", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(k, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(lpData),
                      static_cast<DWORD>(std::strlen(lpData) + 1));
  RegCloseKey(k);
  return rc;
}
LONG RegSetValueW(HKEY hKey, LPCWSTR lpSubKey, DWORD dwType, LPCWSTR lpData, DWORD) {
  if (dwType != REG_SZ || !lpData) return ERROR_INVALID_PARAMETER;
  HKEY k = nullptr;
  LONG rc = RegCreateKeyExW(hKey, lpSubKey ? lpSubKey : u"", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(k, u"", 0, REG_SZ, reinterpret_cast<const BYTE*>(lpData),
                      static_cast<DWORD>((zq::u16len(lpData) + 1) * 2));
  RegCloseKey(k);
  return rc;
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) { return do_delete_value(hKey, name_of(lpValueName)); }
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) { return do_delete_value(hKey, name_of(lpValueName)); }
LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) { return do_delete_key(hKey, name_of(lpSubKey), false); }
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return do_delete_key(hKey, name_of(lpSubKey), false); }
LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) { return do_delete_key(hKey, name_of(lpSubKey), true); }
LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) { return do_delete_key(hKey, name_of(lpSubKey), true); }

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                   LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
  return do_enum_key(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
}
LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                   LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
  return do_enum_key(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
}
LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return do_enum_value(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}
LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return do_enum_value(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                      LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  Base b;
  if (!resolve(hKey, b)) return ERROR_INVALID_HANDLE;
  return guarded([&](Store& s) -> LONG {
    LONG rc = 0;
    int64_t id = base_id(s, b, false, &rc);
    if (!id) return rc;
    DWORD subkeys = 0, max_sub = 0, values = 0, max_name = 0, max_data = 0;
    {
      Stmt st(s, "SELECT name FROM keys WHERE parent = ?1");
      st.bind(1, id);
      while (st.step()) {
        ++subkeys;
        max_sub = std::max(max_sub, static_cast<DWORD>(zq::utf8_to_utf16(st.text(0)).size()));
      }
    }
    {
      Stmt st(s, "SELECT name, length(data) FROM vals WHERE key = ?1");
      st.bind(1, id);
      while (st.step()) {
        ++values;
        max_name = std::max(max_name, static_cast<DWORD>(zq::utf8_to_utf16(st.text(0)).size()));
        max_data = std::max(max_data, static_cast<DWORD>(st.i64(1)));
      }
    }
    if (lpClass && lpcchClass && *lpcchClass) *lpClass = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = subkeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = max_sub;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = max_name;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = max_data;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
  });
}

LONG RegCloseKey(HKEY hKey) {
  uintptr_t raw = reinterpret_cast<uintptr_t>(hKey);
  Base b;
  if (!resolve(hKey, b)) return ERROR_INVALID_HANDLE;
  if (b.hive) return ERROR_SUCCESS;
  KeyTable& t = key_table();
  std::lock_guard<std::mutex> g(t.mu);
  return t.keys.erase(static_cast<uint32_t>(raw)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Every write is committed when its call returns.
LONG RegFlushKey(HKEY hKey) {
  Base b;
  return resolve(hKey, b) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
