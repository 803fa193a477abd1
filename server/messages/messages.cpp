#include "server/messages/messages.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/text/resources.h"
#include "server/messages/table_data.h"

namespace {

// Its address is the module handle of the table.
char g_module_tag;

void register_tables() {
  HINSTANCE module = &g_module_tag;
  for (size_t i = 0; i < zq::messages::kTableCount; ++i) {
    const auto& t = zq::messages::kTables[i];
    if (!zq::register_string_table(module, t.lang, t.entries, t.count)) {
      // Only possible when another copy registered under the same handle,
      // which cannot happen: the handle is our own static object.
      std::fprintf(stderr, "message table: language %u could not be registered\n", static_cast<unsigned>(t.lang));
      std::abort();
    }
  }
}

}  // namespace

HINSTANCE zq_messages_module() {
  static std::once_flag once;
  std::call_once(once, register_tables);
  return &g_module_tag;
}

std::span<const UINT> zq_messages_ids() { return {zq::messages::kIds, zq::messages::kIdCount}; }

std::span<const LANGID> zq_messages_languages() { return {zq::messages::kLanguages, zq::messages::kTableCount}; }
