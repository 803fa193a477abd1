// The tables that zq-msgc generates from the language files (internal to the
// message table library).
#pragma once

#include <cstddef>

#include "platform/text/resources.h"

namespace zq::messages {

struct LanguageTable {
  LANGID lang;
  const zq::StringEntry* entries;
  size_t count;
};

extern const LanguageTable kTables[];
extern const size_t kTableCount;
extern const UINT kIds[];  // ids of the table, ascending
extern const size_t kIdCount;
extern const LANGID kLanguages[];  // ascending, kTableCount of them

}  // namespace zq::messages
