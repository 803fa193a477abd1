// The registry store over SQLite: its connection, tables, log mode and
// transactions, and its own operations on keys and values by key id. The
// Reg* calls built on it are in registry.cpp.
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
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/system/registry.h"
#include "platform/system/registry_internal.h"
#include "platform/text/utf.h"

namespace zq::detail::regstore {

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

std::string fold(std::string_view name) { return zq::registry_fold(name); }

}  // namespace

Store& store() {
  static Store* s = new Store;  // outlives static destructors of other modules
  return *s;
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

WriteTx::WriteTx(Store& s) : s_(s) { exec(s, "BEGIN IMMEDIATE", "starting a write"); }
WriteTx::~WriteTx() {
  if (!done_) sqlite3_exec(s_.db, "ROLLBACK", nullptr, nullptr, nullptr);
}
std::atomic<uint64_t> g_generation{1};

void WriteTx::commit() {
  exec(s_, "COMMIT", "committing a write");
  done_ = true;
  ++g_generation;
}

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
  ++g_generation;  // another store, or the first open in this process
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

namespace {

// Closes the connection when the library unloads, so the last process to
// leave folds the write-ahead log back into the store file.
__attribute__((destructor)) void close_store_at_exit() {
  Store& s = store();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.db && s.pid == getpid()) close_db(s);
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys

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

bool has_subkeys(Store& s, int64_t id) {
  Stmt st(s, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
  return st.bind(1, id).step();
}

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

bool subkey_at(Store& s, int64_t id, DWORD index, std::string& name) {
  Stmt st(s, "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
  st.bind(1, id).bind(2, static_cast<int64_t>(index));
  if (!st.step()) return false;
  name = st.text(0);
  return true;
}

// ---------------------------------------------------------------------------
// Values

bool read_value(Store& s, int64_t key, std::string_view name, DWORD& type, std::string& data) {
  Stmt st(s, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
  st.bind(1, key).bind(2, fold(name));
  if (!st.step()) return false;
  type = static_cast<DWORD>(st.i64(0));
  data = st.blob(1);
  return true;
}

void write_value(Store& s, int64_t key, std::string_view name, DWORD type, const std::string& data) {
  Stmt st(s,
          "INSERT INTO vals(key, name, fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
          " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  st.bind(1, key).bind(2, name).bind(3, fold(name)).bind(4, static_cast<int64_t>(type));
  st.bind_blob(5, data.data(), data.size());
  st.run("writing a value");
}

bool delete_value(Store& s, int64_t key, std::string_view name) {
  Stmt st(s, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
  st.bind(1, key).bind(2, fold(name));
  st.run("deleting a value");
  return sqlite3_changes(s.db) != 0;
}

bool value_at(Store& s, int64_t key, DWORD index, std::string& name, DWORD& type, std::string& data) {
  Stmt st(s, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
  st.bind(1, key).bind(2, static_cast<int64_t>(index));
  if (!st.step()) return false;
  name = st.text(0);
  type = static_cast<DWORD>(st.i64(1));
  data = st.blob(2);
  return true;
}

KeyInfo key_info(Store& s, int64_t id) {
  KeyInfo info;
  {
    Stmt st(s, "SELECT name FROM keys WHERE parent = ?1");
    st.bind(1, id);
    while (st.step()) {
      ++info.subkeys;
      info.max_subkey_len = std::max(info.max_subkey_len, static_cast<DWORD>(zq::utf8_to_utf16(st.text(0)).size()));
    }
  }
  {
    Stmt st(s, "SELECT name, length(data) FROM vals WHERE key = ?1");
    st.bind(1, id);
    while (st.step()) {
      ++info.values;
      info.max_value_name_len =
          std::max(info.max_value_name_len, static_cast<DWORD>(zq::utf8_to_utf16(st.text(0)).size()));
      info.max_data = std::max(info.max_data, static_cast<DWORD>(st.i64(1)));
    }
  }
  return info;
}

}  // namespace zq::detail::regstore

namespace zq {

namespace regstore = detail::regstore;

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
    if (c < 0xD800 || c > 0xDFFF) c = static_cast<char16_t>(regstore::fold_cp(c));
  }
  return utf16_to_utf8(w);
}

const char* registry_store_path() {
  regstore::Store& s = regstore::store();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.path.empty()) s.path = regstore::default_store_path();
  return s.path.c_str();
}

const char* registry_last_failure() { return regstore::t_failure.c_str(); }

uint64_t registry_generation() { return regstore::g_generation.load(); }

}  // namespace zq
