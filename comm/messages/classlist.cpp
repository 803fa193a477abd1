#include "comm/messages/classlist.h"

#include <algorithm>
#include <array>
#include <map>

#include "comm/core/asalloc.h"
#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/classrev.h"
#include "comm/messages/adf.h"

namespace {

// One word per class number 0 to 1279 (word 0 unused); guarded by
// LogFileCS and ASLibCS, taken in that order.
struct Availability {
  std::array<uint32_t, kMaxClassNumber + 1> revisions{};
  std::map<uint16_t, std::string> fileNames;  // the name a definition file gave, for classes without one
  bool built = false;
};
Availability g_available;

// Whether a definition of the class revision exists: a loaded revision, or
// a definition file that reads without a fatal error.
bool definition_exists(uint16_t classId, uint16_t revision, std::string* fileName) {
  if (as_isClassRegistered(classId, revision, nullptr)) return true;
  uint8_t* block = nullptr;
  uint32_t size = 0;
  char name[kRegisteredClassNameSize] = "";
  const uint16_t rc = ap_ReadADFTemplate(classId, revision, 1, &block, &size, name);
  if (block) as_free(block, size);
  if (rc == 0 && fileName->empty()) *fileName = name;
  return rc == 0;
}

void build(Availability& table) {
  // The probing of some two thousand file names would bury the listing:
  // the log service is off while it runs.
  const bool was_on = isTextLogging();
  if (was_on) as_DisableLogService();
  table.revisions.fill(0);
  table.fileNames.clear();
  for (uint16_t c = 1; c <= kMaxClassNumber; ++c) {
    if (!as_isAcObjClass(c)) continue;
    std::string fileName;
    for (uint16_t r = 1; r <= kClassListRevisions; ++r) {
      if (definition_exists(c, r, &fileName)) table.revisions[c] |= 1u << (r - 1);
    }
    if (!fileName.empty()) table.fileNames[c] = fileName;
  }
  table.built = true;
  if (was_on) as_EnableLogService();
}

using NameFn = std::string (*)(const Availability& table, uint16_t classId, uint16_t longNames);

// The built-in or loaded name; else the name the class's definition file
// gave when the table was built.
std::string real_name(const Availability& table, uint16_t classId, uint16_t) {
  if (const char* n = as_LookupClassName(classId)) return n;
  const auto file = table.fileNames.find(classId);
  return file != table.fileNames.end() ? file->second : "Unknown ASA Class";
}

std::string long_name(const Availability&, uint16_t classId, uint16_t longNames) {
  static constexpr size_t kCut[] = {0, 30, 29, 16};
  std::string n = "ASA Name";
  for (uint16_t d = classId % 10; n.size() < 40; d = (d + 1) % 10) n += static_cast<char>('0' + d);
  n.resize(kCut[longNames]);
  return n;
}

void list(const Availability& table, uint16_t mode, NameFn name_of, uint16_t longNames) {
  std::vector<std::string> entries;
  size_t widest = 0;
  for (uint16_t c = 1; c <= kMaxClassNumber; ++c) {
    const uint32_t bits = table.revisions[c];
    if (!bits) continue;
    const std::string name = name_of(table, c, longNames);
    for (uint16_t r = 1; r <= kClassListRevisions; ++r) {
      if (!(bits & (1u << (r - 1)))) continue;
      entries.push_back(zc::class_list_entry(c, r, name.c_str()));
      widest = std::max(widest, name.size());
    }
  }
  uint16_t columns = 3, width = kClassListColumnWidth3;
  std::vector<std::string> lines = zc::class_list_lines(entries, columns, width);
  const bool long_line =
      std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.size() >= kClassListLineLimit; });
  if (widest > kClassListNameLimit) {
    columns = 1;
  } else if (long_line) {
    columns = 2;
    width = kClassListColumnWidth2;
  }
  if (columns != 3) lines = zc::class_list_lines(entries, columns, width);
  for (const std::string& line : lines) {
    if (mode == kClassListToConsole) {
      as_ConsolePrintf("\n%s", line.c_str());
    } else if (mode == kClassListToLog) {
      LogTextNewLine(line.c_str());
    }
  }
}

}  // namespace

namespace zc {

std::string class_list_entry(uint16_t classId, uint16_t revision, const char* name) {
  if (revision == 0) {
    LogTextNewLine("ERROR: Class Revision can't be 0!");
    as_DebugCheckpoint("class list");
    return "";
  }
  const char mark = as_isClassRegistered(classId, revision, nullptr) ? '*' : ' ';
  const char* n = name ? name : "Unknown ASA Class";
  return revision == 1 ? zc::format("%c%4d %s ", mark, classId, n)
                       : zc::format("%c%4d %s .%d ", mark, classId, n, revision);
}

std::vector<std::string> class_list_lines(const std::vector<std::string>& entries, uint16_t columns, uint16_t width) {
  std::vector<std::string> lines;
  if (entries.empty() || columns == 0) return lines;
  const size_t rows = (entries.size() + columns - 1) / columns;
  for (size_t i = 0; i < rows; ++i) {
    std::string line;
    for (size_t k = 0; k < columns; ++k) {
      const size_t at = i + k * rows;
      if (at >= entries.size()) break;
      if (line.size() < k * width) line.resize(k * width, ' ');
      line += entries[at];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

uint32_t class_list_available(uint16_t classId) {
  CommLogFileCriticalSection log_lock;
  zc::ASLibLock lock;
  return classId <= kMaxClassNumber ? g_available.revisions[classId] : 0;
}

}  // namespace zc

extern "C" {

void oa_DisplayClassNames(uint16_t refresh, uint16_t mode) {
  CommLogFileCriticalSection log_lock;
  zc::ASLibLock lock;
  if (!g_available.built || refresh) build(g_available);
  list(g_available, mode, real_name, 0);
}

void oa_DisplayClassNamesSelfTest(uint16_t longNames) {
  Availability all;
  for (uint16_t c = 1; c <= kMaxClassNumber; ++c) {
    if (as_isAcObjClass(c)) all.revisions[c] = 0xFFFFFFFFu;
  }
  all.built = true;
  CommLogFileCriticalSection log_lock;
  zc::ASLibLock lock;
  if (longNames >= 1 && longNames <= 3) {
    list(all, kClassListToLog, long_name, longNames);
  } else {
    list(all, kClassListToLog, real_name, 0);
  }
}

}  // extern "C"
