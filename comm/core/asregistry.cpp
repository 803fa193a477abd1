/*
 * Reads and writes library settings kept in the system registry, where each setting is the default
 * value of its own subkey under hive + top-level key + second-level key. location() builds that
 * base under g_key_mutex from the chosen hive and keys, or from the defaults while they are empty.
 * read_default opens, queries, terminates and records the status, and as_ReadRegistryItem adds the
 * per-item size check on top. The key and hive setters change that shared location under the same
 * mutex. Item lookup by id or by flag and letter, switch-key texts, and log and template folder
 * resolution complete the file; the template folder is cached on first use.
 */
#include "comm/core/asregistry.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "platform/files/paths.h"
#include "platform/system/registry.h"

namespace {

// One setting. The flag and letter pair is the key of as_FindRegistryItemByLetter. max is the
// item's buffer size in bytes, and reads pass max - 1 as the room.
struct RegistryItem {
  char flag;
  char letter;
  uint16_t id;
  const char* name;
  uint16_t max;
};

// In the stored order.
constexpr RegistryItem kItems[] = {
    {'-', 'J', 1, "AsaObj_Config", 1024},
    {'-', 'p', 2, "DF1COMM", 32},
    {'-', 'd', 3, "CommType", 32},
    {'-', 'n', 4, "CNETPath", 1024},
    {'-', 'f', 5, "DF1Path", 1024},
    {'-', 'g', 6, "DHPPath", 1024},
    {'-', 'e', 7, "ENETPath", 1024},
    {'-', 'o', 28, "ONETPath", 1024},
    {'+', 'p', 8, "Protocol", 32},
    {'+', 'n', 9, "CNETDriverName", 512},
    {'+', 'f', 10, "DF1DriverName", 512},
    {'+', 'g', 11, "DHPDriverName", 512},
    {'+', 'e', 12, "ENETDriverName", 512},
    {'+', 'o', 29, "ONETDriverName", 512},
    {'+', 'l', 13, "LogFilePath 2.0", 1024},
    {'-', 'm', 14, "MessageTimeOut", 16},
    {'-', 'x', 17, "TimeOutMultiplier", 16},
    {'-', 'y', 16, "RequestedPacketInterval", 16},
    {'-', 'z', 15, "ConnectionSize", 16},
    {'-', 'j', 18, "ADFTemplatePath", 1024},
    {'+', 'd', 19, "DebugOverride", 16},
    {'+', 'm', 20, "DebugMessageTimeOut", 16},
    {'+', 'x', 22, "DebugTimeOutMultiplier", 16},
    {'+', 'y', 21, "DebugRequestedPacketInterval", 16},
    {'-', 'h', 23, "KBLStation", 16},
    {'-', 'v', 24, "Verbose", 16},
    {'+', 'z', 25, "PipeMachineName", 64},
    {'+', 'r', 26, "ReadExecRungThreshold", 16},
    {'+', 'w', 27, "LogFileMaximumSize", 16},
    {'+', 'h', 30, "NavlinData", 1024},
    {'+', 'v', 31, "ClearMemoryMessageTimeOut", 16},
    {'+', 'i', 32, "TransactionMessageTimeOut", 16},
    {'-', 'a', 33, "TelvaroKBLDiagnostics", 16},
};

// Pairs a hive name with its handle so that lookups can go both ways.
struct Hive {
  const char* name;
  HKEY handle;
};
// hive_handle, as_SetRegKeyHive, as_GetHiveName and select_hive_by_name search this table; only
// names from it are ever copied into g_hive.
const Hive kHives[] = {{"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                       {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                       {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                       {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
                       {"HKEY_USERS", HKEY_USERS}};

// NavlinData texts: the item's maximum (1024) less one for the room of the
// item read, so that every text written can be read back.
constexpr size_t kNavlinTextLimit = 1023;

// Each default applies whenever the matching global is empty. The key defaults end with a
// backslash so that a value name can be appended directly.
constexpr const char* kDefaultHive = "HKEY_LOCAL_MACHINE";
constexpr const char* kDefaultTopKey = "SOFTWARE\\Kemberlin Software\\";
constexpr const char* kDefault2ndKey = "Quorvane.1\\Communications\\";
// Appended to the common documents folder when the log path is DEFAULTLOGFILE.
constexpr const char* kLogSubfolder = "Kemberlin Varirodove\\Quorvane\\Logs\\";

// Registry location; guarded by g_key_mutex (a leaf lock held only to copy).
std::mutex g_key_mutex;
// Empty means the default hive.
char g_hive[32] = "";
// The +2 leaves room for a text of up to kRegKeySize - 1 characters, the backslash set_key appends
// and the terminator.
char g_top[kRegKeySize + 2] = "";
char g_second[kRegKeySize + 2] = "";
// Status of the last completed query or set; a failed open in read_default returns -1 without
// storing it.
std::atomic<int32_t> g_last_status{0};
// Counts RegCloseKey failures, because close_key does not report them to its callers.
std::atomic<uint32_t> g_close_errors{0};

// Guards the template folder, which is resolved once and then reused.
std::mutex g_adf_mutex;
bool g_adf_done = false;
char g_adf_dir[kCLADirSize + 2] = "";

// Ids are unique in kItems, so the first match is the only one; an id that is not in the table
// gives nullptr.
const RegistryItem* find_item(uint16_t id) {
  for (const auto& it : kItems)
    if (it.id == id) return &it;
  return nullptr;
}

// A name not in kHives falls back to HKEY_LOCAL_MACHINE.
HKEY hive_handle(const char* name) {
  for (const auto& h : kHives)
    if (std::strcmp(h.name, name) == 0) return h.handle;
  return HKEY_LOCAL_MACHINE;
}

// An empty string stays empty, so an unset part never adds a lone backslash.
void with_slash(std::string& s) {
  if (!s.empty() && s.back() != '\\') s += '\\';
}

// Hive handle and the key base (top-level key + second-level key, each ending
// with a backslash).
HKEY location(std::string* base, bool second = true) {
  // The lock is held only while the globals are copied, not during registry calls.
  std::lock_guard lk(g_key_mutex);
  std::string top = g_top[0] ? g_top : kDefaultTopKey;
  with_slash(top);
  std::string snd = g_second[0] ? g_second : kDefault2ndKey;
  with_slash(snd);
  *base = second ? top + snd : top;
  return hive_handle(g_hive[0] ? g_hive : kDefaultHive);
}

void close_key(HKEY k) {
  if (RegCloseKey(k) != 0) g_close_errors.fetch_add(1);
}

// Reads the default value of hive + path; -1 when the key cannot be opened.
int32_t read_default(HKEY hive, const std::string& path, char* buffer, uint32_t* size) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_QUERY_VALUE, &k) != 0) return -1;
  // got is in/out: it holds the room on entry, and the query sets it to the bytes written, or the
  // bytes needed when the value does not fit.
  DWORD room = *size;
  DWORD type = 0;
  DWORD got = room;
  LONG st = RegQueryValueExA(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &got);
  // Any type other than REG_SZ or REG_EXPAND_SZ becomes status 13, so the buffer is emptied below
  // as on a failed read.
  if (st == 0 && type != REG_SZ && type != REG_EXPAND_SZ) {
    // A value that is not text is never taken as a setting.
    LogTextNewLine(zc::format("WARNING: %s is not a text value!", path.c_str()).c_str());
    st = 13;  // invalid data
  }
  if (st == 0) {
    // The stored text need not be terminated. Example: room 31 and got 31 put the terminator at
    // index 30, while got 10 puts it at index 10.
    uint32_t end = got < room ? got : (room ? room - 1 : 0);
    if (room) buffer[end] = 0;
  } else if (room) {
    buffer[0] = 0;
  }
  *size = got;
  close_key(k);
  g_last_status.store(st);
  return st;
}

// A text of kRegKeySize or more characters returns 65535 and changes nothing. A null text restores
// this key's default. Either way, an empty other key takes its default, so both keys are set
// afterwards. Example: "SOFTWARE\\Foo" is stored as "SOFTWARE\\Foo\\", while an empty text stays
// empty and the default is used again.
uint16_t set_key(char* key, char* other, const char* other_default, const char* own_default, const char* text) {
  if (text && std::strlen(text) >= kRegKeySize) return 65535;
  std::lock_guard lk(g_key_mutex);
  if (!other[0]) std::strcpy(other, other_default);
  if (!text) {
    std::strcpy(key, own_default);
    return 0;
  }
  std::strcpy(key, text);
  size_t n = std::strlen(key);
  if (n > 0 && key[n - 1] != '\\') {
    key[n] = '\\';
    key[n + 1] = 0;
  }
  return 0;
}

// Joins top key, second key and name; each part is appended only if it still fits with the
// terminator, so a part that does not fit is skipped while a later, shorter part may still be
// added. *size always receives the full length without the terminator, and the result is 0 even
// when the text was cut, so callers compare *size with their room.
uint16_t switch_key_string(const char* name, char* buffer, uint16_t* size, uint16_t with_keys) {
  if (!buffer || !size) return 65535;
  uint16_t room = *size;
  std::string out;
  size_t needed = 0;
  if (with_keys) {
    std::string top, snd;
    {
      std::lock_guard lk(g_key_mutex);
      top = g_top[0] ? g_top : kDefaultTopKey;
      snd = g_second[0] ? g_second : kDefault2ndKey;
    }
    with_slash(top);
    with_slash(snd);
    needed += top.size() + snd.size();
    if (out.size() + top.size() < room) out += top;
    if (out.size() + snd.size() < room) out += snd;
  }
  needed += std::strlen(name);
  if (out.size() + std::strlen(name) < room) out += name;
  // Every append keeps out.size() below room, so out and its terminator fit; a room of 0 writes
  // nothing.
  if (room) std::memcpy(buffer, out.c_str(), out.size() + 1);
  *size = static_cast<uint16_t>(needed);
  return 0;
}

}  // namespace

extern "C" {

// A null name reads the default value of the base key itself; -1 means null arguments or a key
// that cannot be opened.
int32_t as_ReadRegKeyString(const char* valueName, char* buffer, uint32_t* size) {
  if (!buffer || !size) return -1;
  std::string base;
  HKEY hive = location(&base);
  return read_default(hive, base + (valueName ? valueName : ""), buffer, size);
}

uint16_t as_ReadRegistryItem(uint16_t id, char* buffer, uint16_t* errorFlag) {
  if (errorFlag) *errorFlag = 0;
  if (buffer) buffer[0] = 0;
  const RegistryItem* it = find_item(id);
  if (!it || !buffer) return 65535;
  const char* name = it->name;
  // Of the ids in the table only id 1 lands here; it is read under the name "<UnknownItem>" after
  // a debug checkpoint.
  if (id < 2 || id > 33) {
    name = "<UnknownItem>";
    as_DebugCheckpoint("STEP; SHOW CALLS");
  }
  std::string base;
  HKEY hive = location(&base);
  uint32_t size = it->max - 1u;
  int32_t st = read_default(hive, base + name, buffer, &size);
  if (st == 0) return 0;
  // A failed query that was not a failed open and reported at least max bytes counts as too small.
  // Example: DF1COMM (max 32) holding a 40-byte text logs the warning, sets the flag and returns 0
  // with an empty buffer. Other failures return 65535.
  if (st != -1 && size >= it->max) {
    LogTextNewLine(
        zc::format("WARNING: %s[%d] buffer too small for string of %u characters!", it->name, it->max, size).c_str());
    if (errorFlag) *errorFlag = 1;
    return 0;
  }
  return 65535;
}

uint16_t as_GetRegistryItem(uint16_t id, char* flag, char* letter, const char** valueName, uint16_t* maximum) {
  const RegistryItem* it = find_item(id);
  if (!it) return 65535;
  if (flag) *flag = it->flag;
  if (letter) *letter = it->letter;
  if (valueName) *valueName = it->name;
  if (maximum) *maximum = it->max;
  return 0;
}

// Each flag and letter pair occurs once in kItems, so at most one item matches.
uint16_t as_FindRegistryItemByLetter(char flag, char letter, uint16_t* id, const char** valueName, uint16_t* maximum) {
  for (const auto& it : kItems) {
    if (it.flag == flag && it.letter == letter) {
      if (id) *id = it.id;
      if (valueName) *valueName = it.name;
      if (maximum) *maximum = it.max;
      return 0;
    }
  }
  return 65535;
}

void as_WriteNAVLINDataRegKey(const char* text, const uint8_t* bytes, uint16_t count) {
  std::string value;
  if (!text) {
    // Sized from the count before it is built: three characters a byte, and
    // the text must be readable back through the item (below its maximum
    // less one, the room the item read gives).
    if (static_cast<size_t>(count) * 3 >= kNavlinTextLimit || (count && !bytes)) {
      LogTextNewLine("Can't Set Registry key! String Too Long!");
      return;
    }
    // Two hex digits and a blank per byte, with a trailing blank: {0x01, 0xab} gives "01 ab " (6
    // characters). The check above limits count to 340.
    for (uint16_t i = 0; i < count; ++i) value += zc::format("%02x ", bytes[i]);
  } else {
    if (std::strlen(text) >= kNavlinTextLimit) {
      LogTextNewLine("Can't Set Registry key! String Too Long!");
      return;
    }
    value = text;
  }
  const RegistryItem* it = find_item(kNavlinItem);
  LogTextNewLine("Setting Registry Key");
  LogTextNewLine(it ? it->name : "");
  LogTextNewLine(value.empty() ? "<null>" : value.c_str());
  if (!it) {
    LogTextNewLine("Can't Find Registry key!");
    return;
  }
  if (value.size() >= it->max - 1u) {
    LogTextNewLine("FAILURE - Set String Length Too Long!");
    return;
  }
  std::string base;
  HKEY hive = location(&base);
  HKEY k = nullptr;
  // The subkey is opened for writing, not created, so a missing key stores -1 and logs nothing
  // more.
  if (RegOpenKeyExA(hive, (base + it->name).c_str(), 0, KEY_SET_VALUE, &k) != 0) {
    g_last_status.store(-1);
    return;
  }
  // The length includes the terminator, as REG_SZ data is stored.
  LONG st = RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1));
  close_key(k);
  g_last_status.store(st);
  LogTextNewLine(st == 0 ? "Successful" : "FAILURE - Set String Length Too Long!");
}

uint16_t as_TopLevelRegKeyExists() {
  std::string base;
  HKEY hive = location(&base, false);
  HKEY k = nullptr;
  if (RegOpenKeyExA(hive, base.c_str(), 0, KEY_QUERY_VALUE, &k) != 0) return 0;
  close_key(k);
  return 1;
}

uint16_t as_2ndLevelRegKeyExists() {
  std::string base;
  HKEY hive = location(&base, true);
  HKEY k = nullptr;
  if (RegOpenKeyExA(hive, base.c_str(), 0, KEY_QUERY_VALUE, &k) != 0) return 0;
  close_key(k);
  return 1;
}

// set_key also fills an empty second-level key with its default.
uint16_t as_SetTopLevelRegistryKey(const char* text) {
  return set_key(g_top, g_second, kDefault2ndKey, kDefaultTopKey, text);
}
uint16_t as_Set2ndLevelRegistryKey(const char* text) {
  return set_key(g_second, g_top, kDefaultTopKey, kDefault2ndKey, text);
}
uint16_t abm_as_SetTopLevelRegistryKey(const char* text) { return as_SetTopLevelRegistryKey(text); }
uint16_t abm_as_Set2ndLevelRegistryKey(const char* text) { return as_Set2ndLevelRegistryKey(text); }

// Without a chosen key the default is copied, so the buffer needs room for kRegKeySize + 1
// characters.
void as_GetTopLevelRegistryKey(char* buffer) {
  if (!buffer) return;
  std::lock_guard lk(g_key_mutex);
  std::strcpy(buffer, g_top[0] ? g_top : kDefaultTopKey);
}
void as_Get2ndLevelRegistryKey(char* buffer) {
  if (!buffer) return;
  std::lock_guard lk(g_key_mutex);
  std::strcpy(buffer, g_second[0] ? g_second : kDefault2ndKey);
}

void as_GetRegKeyHive(char* name, HKEY* handle) {
  std::lock_guard lk(g_key_mutex);
  const char* n = g_hive[0] ? g_hive : kDefaultHive;
  if (name) std::strcpy(name, n);
  if (handle) *handle = hive_handle(n);
}

// A known handle is taken only while no hive is chosen, so the first choice stays; an unknown
// handle clears the choice back to the default.
void as_SetRegKeyHive(HKEY handle) {
  std::lock_guard lk(g_key_mutex);
  for (const auto& h : kHives) {
    if (h.handle == handle) {
      if (!g_hive[0]) std::strcpy(g_hive, h.name);
      return;
    }
  }
  g_hive[0] = 0;
}

// A null handle gives an empty text, and a handle that is not in the table gives the
// "Un-Supported" text.
void as_GetHiveName(char* buffer, HKEY handle) {
  if (!buffer) return;
  buffer[0] = 0;
  if (!handle) return;
  for (const auto& h : kHives) {
    if (h.handle == handle) {
      std::strcpy(buffer, h.name);
      return;
    }
  }
  std::strcpy(buffer, "Un-Supported Hive Value");
}

void as_GetDefaultRegKeyHive(char* buffer) {
  if (buffer) std::strcpy(buffer, kDefaultHive);
}

// Each of these four names a switch subkey under the base; see switch_key_string for the size
// protocol.
uint16_t as_GetDataTypeRegKeyString(char* b, uint16_t* s, uint16_t k) {
  return switch_key_string("UnicodeDisplayStyle", b, s, k);
}
uint16_t as_GetThreadOptimizationRegKeyString(char* b, uint16_t* s, uint16_t k) {
  return switch_key_string("ThreadOptimization", b, s, k);
}
uint16_t as_GetConnectionWatchDogRegKeyString(char* b, uint16_t* s, uint16_t k) {
  return switch_key_string("ConnectionWatchDog", b, s, k);
}
uint16_t as_GetVerboseRegKeyString(char* b, uint16_t* s, uint16_t k) {
  return switch_key_string("Tqz00028596Verbose", b, s, k);
}

// The log path comes from the default block, taken under ASLibCS; an unset path leaves text empty,
// and an empty text resolves to empty.
void as_GetLogFileDir(char* buffer) {
  if (!buffer) return;
  char text[kCLADirSize] = "";
  as_GetLogFilePath(nullptr, text);
  zc::resolve_log_dir(text, buffer, kCLADirSize + 64);
}

void as_GetADFTemplateDir(char* buffer) {
  if (!buffer) return;
  std::lock_guard lk(g_adf_mutex);
  // Resolved once, so later changes to the template path do not show until
  // reset_registry_location_for_test.
  if (!g_adf_done) {
    char text[kCLADirSize] = "";
    as_GetADFTemplatePath(nullptr, text);
    std::string d = text;
    with_slash(d);
    std::snprintf(g_adf_dir, sizeof g_adf_dir, "%s", d.c_str());
    g_adf_done = true;
  }
  std::strcpy(buffer, g_adf_dir);
}

int32_t as_GetLastRegistryStatus() { return g_last_status.load(); }
uint32_t as_GetRegCloseKeyErrors() { return g_close_errors.load(); }

}  // extern "C"

namespace zc {

// Unlike as_SetRegKeyHive this always replaces the choice; a null or unknown name leaves the
// default hive.
void select_hive_by_name(const char* name) {
  std::lock_guard lk(g_key_mutex);
  g_hive[0] = 0;
  if (!name) return;
  for (const auto& h : kHives) {
    if (std::strcmp(h.name, name) == 0) {
      std::strcpy(g_hive, h.name);
      return;
    }
  }
}

void resolve_log_dir(const char* text, char* out, size_t out_size) {
  std::string t = text ? text : "";
  std::string r;
  if (t == "DEFAULTLOGFILE") {
    // SHGetFolderPathA needs a buffer of at least MAX_PATH characters.
    char folder[1100] = "";
    if (SHGetFolderPathA(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, 0, folder) == 0 &&
        PathAppendA(folder, kLogSubfolder)) {
      r = folder;
      with_slash(r);
    }
  } else if (t == "NOLOGFILE" || t.empty()) {
    r = t;
  } else {
    // Example: "C:\\Logs" becomes "C:\\Logs\\"; snprintf cuts the result to out_size - 1
    // characters.
    r = t;
    with_slash(r);
  }
  std::snprintf(out, out_size, "%s", r.c_str());
}

// Clears the hive and keys first and then the template cache; the two locks are never held
// together.
void reset_registry_location_for_test() {
  {
    std::lock_guard lk(g_key_mutex);
    g_hive[0] = 0;
    g_top[0] = 0;
    g_second[0] = 0;
  }
  std::lock_guard lk(g_adf_mutex);
  g_adf_done = false;
  g_adf_dir[0] = 0;
}

}  // namespace zc
