/*
 * Keeps the registered string tables in one process-wide store keyed by module handle and then
 * language, and serves them to LoadStringW and LoadStringA. Registration builds and checks the
 * whole table before taking the exclusive lock, so a failing call leaves the store unchanged.
 * Lookups take only a shared lock. find_text maps a null module to the current resource instance
 * and walks the language chain of the thread's UI language, returning a pointer that is still used
 * after the lock is released.
 */
#include "platform/text/resources.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/lasterror.h"
#include "platform/text/locale.h"
#include "platform/text/utf.h"

namespace {

using Table = std::map<UINT, std::u16string>;

struct Store {
  std::shared_mutex lock;
  // module -> language -> table. Tables are never removed or changed once
  // registered, so pointers into their texts stay valid.
  std::map<HINSTANCE, std::map<LANGID, Table>> modules;
};

Store& store() {
  static Store* s = new Store;  // never destroyed: texts outlive every caller
  return *s;
}

std::atomic<HINSTANCE> g_resource_instance{nullptr};

// The languages tried for a thread UI language, in order, without repeats.
std::vector<LANGID> language_chain(const std::map<LANGID, Table>& langs, LANGID ui) {
  std::vector<LANGID> chain;
  auto add = [&](LANGID l) {
    if (langs.count(l) && std::find(chain.begin(), chain.end(), l) == chain.end()) chain.push_back(l);
  };
  add(ui);
  // For ui 0x0407 this is 0x0007; add skips ids already in the chain, so a ui that is itself
  // neutral is tried only once.
  add(MAKELANGID(PRIMARYLANGID(ui), SUBLANG_NEUTRAL));
  // std::map iterates in ascending id order, so the lowest same-primary id comes first.
  for (const auto& [l, table] : langs) {
    if (PRIMARYLANGID(l) == PRIMARYLANGID(ui)) add(l);
  }
  add(1033);
  add(MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
  return chain;
}

// Finds the text of `id` for the calling thread; sets the last error when
// there is none.
const std::u16string* find_text(HINSTANCE module, UINT id) {
  if (!module) module = g_resource_instance.load();
  Store& s = store();
  std::shared_lock guard(s.lock);
  auto m = s.modules.find(module);
  if (m == s.modules.end()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  for (LANGID l : language_chain(m->second, GetThreadUILanguage())) {
    // at cannot throw here, because language_chain only adds ids present in this map.
    const Table& table = m->second.at(l);
    auto it = table.find(id);
    if (it != table.end()) return &it->second;
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

}  // namespace

namespace zq {

BOOL register_string_table(HINSTANCE module, LANGID lang, const StringEntry* entries, size_t count) {
  if (!module || (!entries && count)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Table table;
  for (size_t i = 0; i < count; ++i) {
    // A duplicate id makes the whole call fail before the store is locked or touched.
    if (!table.emplace(entries[i].id, std::u16string(u16view(entries[i].text))).second) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  Store& s = store();
  std::unique_lock guard(s.lock);
  auto& langs = s.modules[module];
  // emplace keeps an existing table, so a second registration for the same language fails and the
  // first one stays.
  if (!langs.emplace(lang, std::move(table)).second) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  return TRUE;
}

const char16_t* find_string(HINSTANCE module, LANGID lang, UINT id) {
  Store& s = store();
  std::shared_lock guard(s.lock);
  auto m = s.modules.find(module);
  if (m == s.modules.end()) return nullptr;
  auto l = m->second.find(lang);
  if (l == m->second.end()) return nullptr;
  auto it = l->second.find(id);
  return it == l->second.end() ? nullptr : it->second.c_str();
}

void set_resource_instance(HINSTANCE module) { g_resource_instance.store(module); }

HINSTANCE resource_instance() { return g_resource_instance.load(); }

}  // namespace zq

int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int chars) {
  if (!buffer || chars < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string* text = find_text(module, id);
  // Pointer mode: the buffer receives the address of the stored text, or null, instead of
  // characters; memcpy writes it byte by byte into the char16_t buffer.
  if (chars == 0) {
    const char16_t* p = text ? text->c_str() : nullptr;
    std::memcpy(buffer, &p, sizeof p);  // the caller's buffer holds a pointer
    return text ? static_cast<int>(text->size()) : 0;
  }
  if (!text) {
    buffer[0] = u'\0';
    return 0;
  }
  // chars - 1 leaves room for the terminator: chars 5 with a 10-unit text copies 4 units.
  size_t n = std::min(text->size(), static_cast<size_t>(chars) - 1);
  std::copy_n(text->data(), n, buffer);
  buffer[n] = u'\0';
  return static_cast<int>(n);
}

int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int chars) {
  if (!buffer || chars <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string* text = find_text(module, id);
  if (!text) {
    buffer[0] = '\0';
    return 0;
  }
  std::string utf8 = zq::utf16_to_utf8(*text);
  // With chars 4 and the text "abé", utf8 is 61 62 C3 A9; n starts at 3, which points at the
  // continuation byte A9, so n steps back to 2 and only "ab" is copied.
  size_t n = std::min(utf8.size(), static_cast<size_t>(chars) - 1);
  // Never cut inside a sequence: step back over continuation bytes.
  if (n < utf8.size()) {
    while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, utf8.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}
