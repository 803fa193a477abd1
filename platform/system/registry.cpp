// The registry calls (Reg*) over the store: open key handles, what an HKEY
// names, and names and data in the callers' narrow (UTF-8) or wide form.
// The SQLite store they are built on is in registry_store.cpp.
#include "platform/system/registry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/system/registry_internal.h"
#include "platform/text/utf.h"

namespace {

using namespace zq::detail::regstore;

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
    DWORD type = 0;
    std::string data;
    if (!read_value(s, id, name, type, data)) {
      if (!b.hive && !key_exists(s, id)) return ERROR_KEY_DELETED;
      return ERROR_FILE_NOT_FOUND;
    }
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
    write_value(s, id, name, type, data);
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
    if (!delete_value(s, id, name)) return ERROR_FILE_NOT_FOUND;
    tx.commit();
    return ERROR_SUCCESS;
  });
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
    if (!tree && has_subkeys(s, id)) return ERROR_ACCESS_DENIED;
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
    std::string name;
    if (!subkey_at(s, id, index, name)) return ERROR_NO_MORE_ITEMS;
    LONG r = give_name(name, lpName, lpcchName);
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
    std::string name;
    DWORD type = 0;
    std::string data;
    if (!value_at(s, id, index, name, type, data)) return ERROR_NO_MORE_ITEMS;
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
    KeyInfo info = key_info(s, id);
    if (lpClass && lpcchClass && *lpcchClass) *lpClass = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = info.subkeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = info.max_subkey_len;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = info.values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = info.max_value_name_len;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = info.max_data;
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
