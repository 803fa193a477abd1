// Change-log and autoscan displays (see chglog.h).
#include "comm/messages/chglog.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "comm/core/aslock.h"
#include "comm/core/classrev.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/logline.h"

namespace d = zc::disp;

namespace {

// The change-log class's revision chooses the read entry size (16 bytes from revision 3) and
// whether GUID entries apply (revision 5 on); 0xA8 names the autoscan attributes.
constexpr uint16_t kChangeLogClass = 0xAC;
constexpr uint16_t kAutoscanClass = 0xA8;

// Operation names indexed by the low 10 bits of an entry word; oa_GetOperationName formats codes
// of 32 and above as "service(n)" instead.
const char* const kOperations[kChangeLogOperations] = {
    "<0 unused>",  "set attr",    "create",     "delete",        "reset",         "apply attr",  "modify (R)",
    "modify (P)",  "insert (R)",  "insert (P)", "remove (R)",    "remove (P)",    "ass edits",   "can edits",
    "PROG to RUN", "RUN to PROG", "modify",     "unused 17",     "remove forces", "reconfigure", "metadata",
    "unused 21",   "power up",    "write DT",   "motion direct", "log marker",    "unused 26",   "metadata value",
    "unused 28",   "unused 29",   "unused 30",  "unused 31"};

// A class and operation pair whose name overrides the plain operation name; oa_GetOperationName
// checks these before kOperations.
struct Special {
  uint16_t classId, operation;
  const char* text;
};
// The rows for classes 1 and 2 match only because operation_text passes selector 1 or 2 as the
// class for operation 25.
const Special kSpecial[] = {{0x72, 12, "snapshot create"}, {0x72, 13, "snapshot delete"},
                            {0x70, 19, "modify Tag Map"},  {1, 25, "begin transaction"},
                            {2, 25, "end transaction"},    {0x31A, 25, "save program File Manager"}};

// Rows indexed by the 5-bit selector of an entry word: up to three class IDs appended to the
// operation text, with a 0 ending a row early. The first class also picks any special operation
// name. Selectors 14 to 31 have no row, so no classes are added and class 0 is used for the name
// lookup.
constexpr uint16_t kChains[][3] = {
    {0x68, 0x6D, 0x8C}, {0x68, 0x6D, 0},      {0x68, 0x6A, 0},      {0x68, 0x6B, 0},      {0x6D, 0x8C, 0},
    {0x69, 0x7E, 0},    {0x68, 0x317, 0x317}, {0x68, 0x317, 0x319}, {0x68, 0x317, 0x316}, {0x68, 0x317, 0x318},
    {0x317, 0x317, 0},  {0x317, 0x319, 0},    {0x317, 0x316, 0},    {0x317, 0x318, 0}};
// Classes printed with a "local " or "global " prefix, chosen by bit 10 of the entry word.
constexpr uint16_t kMarked[] = {0x6A, 0x6D, 0x338, 0x8C, 0x6B, 0x317, 0x319, 0x316, 0x318};

// When the lookup gives null, the decimal number is used, so class 0x2A becomes "Class(42)".
std::string class_name(uint16_t classId) {
  const char* n = as_LookupClassName(classId);
  return n ? n : d::fmt("Class(%d)", classId);
}

// The odd space goes on the right: "Second" (6 characters) in width 13 gets 3 spaces before and 4
// after. Text at or over the width comes back unchanged.
std::string centred(const std::string& t, size_t width) {
  if (t.size() >= width) return t;
  const size_t left = (width - t.size()) / 2;
  return std::string(left, ' ') + t + std::string(width - t.size() - left, ' ');
}

// Bits run from 15 down and are split into selector (5 bits), local bit and operation (10 bits):
// 0x0819 gives "00001 0 0000011001".
std::string binary_groups(uint16_t word) {
  std::string s;
  for (int bit = 15; bit >= 0; --bit) {
    s += (word >> bit) & 1 ? '1' : '0';
    if (bit == 11 || bit == 10) s += ' ';
  }
  return s;
}

// The operation text of an entry: name, classes with their marks, rung mark.
std::string operation_text(uint16_t word) {
  // Word layout: bits 0 to 9 are the operation, bit 10 chooses local or global, and bits 11 to 15
  // select a kChains row.
  const uint16_t op = word & 0x3FF;
  const bool local = (word >> 10) & 1;
  const uint16_t selector = word >> 11;
  std::string text = oa_GetOperationName(op, selector < std::size(kChains) ? kChains[selector][0] : 0);
  // Operation 25 with selector 1 or 2 is looked up with the selector as its class, so the kSpecial
  // rows for classes 1 and 2 match. Word 0x0819 gives "begin transaction", followed by the classes
  // of row 1.
  if (op == 25 && (selector == 1 || selector == 2)) text = oa_GetOperationName(op, selector);
  if (selector < std::size(kChains)) {
    for (uint16_t c : kChains[selector]) {
      if (!c) break;
      text += " ";
      if (std::find(std::begin(kMarked), std::end(kMarked), c) != std::end(kMarked))
        text += local ? "local " : "global ";
      text += class_name(c);
    }
  }
  // Operations 6 to 11, the modify, insert and remove codes, get a rung-number mark.
  if (op >= 6 && op <= 11) text += " (RN)";
  // The text is cut to the 29-character operation column, and a log line shows the full text
  // first.
  if (text.size() > kChangeLogOpColumn) {
    d::line("Truncating Service String: %s", text.c_str());
    text.resize(kChangeLogOpColumn);
  }
  return text;
}

// Prints two header rows, then one line for each whole entry between from and to; a trailing
// partial entry is skipped. An entry is its operation word, then (words - 1) 16-bit values shown
// in decimal, then a 32-bit UID at byte 2 × words. The operation word is repeated at the end in
// hex and binary.
void entries(std::span<const uint8_t> s, size_t from, size_t to, uint16_t entrySize, uint16_t index,
             uint16_t generation) {
  d::empty();
  const char* columns = "%-29s%-13s%-13s%-13s%s";
  d::line(columns, "", centred("First", 13).c_str(), centred("Second", 13).c_str(),
          centred("Third Instance/", 13).c_str(), centred("Locale TypeID/", 13).c_str());
  d::line(columns, centred("Operation Code", 29).c_str(), centred("Instance", 13).c_str(),
          centred("Instance", 13).c_str(), centred("Rung Number", 13).c_str(), centred("Rung UID", 13).c_str());
  // A 12-byte entry holds 4 words before its UID (8 + 4 bytes); the 16-byte form holds 6 (12 + 4).
  const size_t words = entrySize == kChangeLogShortEntry ? 4 : 6;
  for (size_t at = from; at + entrySize <= to; at += entrySize) {
    const uint16_t op = d::u16(s, at);
    std::string lineText = d::padded(operation_text(op), kChangeLogOpColumn);
    for (size_t w = 1; w < words; ++w) lineText += centred(d::fmt("%5u", d::u16(s, at + 2 * w)), kChangeLogColumn);
    const uint32_t uid = d::u32(s, at + 2 * words);
    lineText += d::fmt("      %08x", uid);
    lineText += d::fmt("  %04xh %s", op, binary_groups(op).c_str());
    // In GUID entries the two words after the UID are shown only when they are equal. The 16 bytes
    // after them print as a braced GUID on a line of their own only when those words are equal and
    // the bytes are not all zero.
    if (entrySize == kChangeLogGuidEntry) {
      const uint16_t a = d::u16(s, at + 2 * words + 4), b = d::u16(s, at + 2 * words + 6);
      if (a == b) lineText += d::fmt("     %s %s", d::fmt("%04x", a).c_str(), d::fmt("%04x", b).c_str());
      // The entry line is written before the GUID line so that the GUID sits under its entry; the
      // continue skips the common write below.
      LogTextNewLine(lineText.c_str());
      const size_t g = at + 2 * words + 8;
      bool zero = true;
      for (size_t k = 0; k < 16; ++k) zero = zero && d::u8(s, g + k) == 0;
      if (a == b && !zero) {
        d::line("{%08x-%04x-%04x-%04x-%02x%02x%02x%02x%02x%02x}", d::u32(s, g), d::u16(s, g + 4), d::u16(s, g + 6),
                (d::u8(s, g + 8) << 8) | d::u8(s, g + 9), d::u8(s, g + 10), d::u8(s, g + 11), d::u8(s, g + 12),
                d::u8(s, g + 13), d::u8(s, g + 14), d::u8(s, g + 15));
      }
      continue;
    }
    LogTextNewLine(lineText.c_str());
  }
  d::line("Ending Index = %-4d  Generation = %d", index, generation);
}

// With wordsFirst the index and generation words come first and the entries follow; otherwise they
// are the last 4 bytes. Reply example with 16-byte entries and 36 bytes: entries at 0 and 16,
// index at 32, generation at 34. Fewer than 4 bytes, or fewer than 20 for the long read forms,
// prints nothing.
void display(const uint8_t* data, uint32_t length, uint16_t entrySize, bool wordsFirst) {
  const auto s = d::span_of(data, length);
  const size_t need = wordsFirst && entrySize != kChangeLogShortEntry ? 20 : 2;
  if (s.size() < need || s.size() < kChangeLogWords) return;
  // Held for the whole listing, headers and trailer included.
  CommLogFileCriticalSection lock;
  if (wordsFirst) {
    entries(s, kChangeLogWords, s.size(), entrySize, d::u16(s, 0), d::u16(s, 2));
  } else {
    const size_t end = s.size() - kChangeLogWords;
    entries(s, 0, end, entrySize, d::u16(s, end), d::u16(s, end + 2));
  }
}

}  // namespace

extern "C" {

uint16_t oa_GetChangeLogEntrySize(uint16_t service) {
  // Services 79 and 163 give 32-byte entries; every other service gives 16, and the short form is
  // never returned here.
  return service == 79 || service == 163 ? kChangeLogGuidEntry : kChangeLogEntry;
}

uint16_t oa_IsChangeLogGuidEntry(uint16_t service) {
  // Nonzero only for the two GUID services, and only when the change-log class revision is 5 or
  // later.
  return (service == 79 || service == 163) && as_GetCIPClassRevision(kChangeLogClass, 0) >= 5;
}

void oa_DisplayChangeLogReply(const uint8_t* data, uint32_t length, uint16_t service) {
  uint16_t size = 0;
  switch (service) {
    case 59:
    case 76: size = kChangeLogShortEntry; break;
    case 37:
    case 75: size = kChangeLogEntry; break;
    case 79:
    case 163: size = kChangeLogGuidEntry; break;
    // An unknown service raises the checkpoint and displays nothing.
    default: as_DebugCheckpoint(d::kCheckpoint); return;
  }
  display(data, length, size, false);
}

void oa_DisplayChangeLogRead(const uint8_t* data, uint32_t length) {
  const uint16_t size = as_GetCIPClassRevision(kChangeLogClass, 0) >= 3 ? kChangeLogEntry : kChangeLogShortEntry;
  display(data, length, size, true);
}

void oa_GetClassNameText(uint16_t classId, char* text, uint32_t length) {
  // A null buffer or a zero length is left alone; otherwise snprintf cuts the name to fit and ends
  // it with a null.
  if (!text || !length) return;
  const std::string n = class_name(classId);
  std::snprintf(text, length, "%s", n.c_str());
}

const char* oa_GetOperationName(uint16_t operation, uint16_t classId) {
  // A kSpecial match wins over the table, so operation 19 for class 0x70 reads "modify Tag Map"
  // and not "reconfigure".
  for (const Special& sp : kSpecial)
    if (sp.classId == classId && sp.operation == operation) return sp.text;
  if (operation < kChangeLogOperations) return kOperations[operation];
  // The "service(n)" text lives in a per-thread buffer and stays valid only until the next unknown
  // code is named on the same thread.
  thread_local char buffer[24];
  std::snprintf(buffer, sizeof buffer, "service(%d)", operation);
  return buffer;
}

// Layout: byte 0 is the baud-rate code, byte 1 the autoscan flag, byte 2 the list length n, then n
// scan-list bytes and n list-flag bytes. Returns the bytes read: n = 2 with 7 bytes gives 7, and
// fewer than 3 bytes gives 0 with nothing printed.
uint16_t oa_DisplayAutoscanData(const uint8_t* data, uint32_t length) {
  const auto s = d::span_of(data, length);
  if (s.size() < 3) return 0;
  CommLogFileCriticalSection lock;
  auto label = [](uint16_t attribute, const char* fallback) {
    const char* n = oa_GetAttributeName(kAutoscanClass, 1, attribute);
    return std::string(n && *n ? n : fallback);
  };
  uint16_t members = 0;
  const char* m = oa_GetAttributeMemberName(kAutoscanClass, 1, 9, 0, &members);
  const std::string listLabel = m && *m ? m : "Scan List Length";
  static const char* const kRates[] = {"56.7", "115.2", "230.4", "???.?"};
  static const char* const kYesNo[] = {"No", "Yes", "???"};
  const uint8_t rate = std::min<uint8_t>(d::u8(s, 0), 3);
  const uint8_t flag = std::min<uint8_t>(d::u8(s, 1), 2);
  const uint8_t n = d::u8(s, 2);
  d::line("%-30s%2d  (%sk)", label(5, "Baud Rate").c_str(), rate, kRates[rate]);
  d::line("%-30s%2d  (%s)", label(6, "Auto Scan").c_str(), flag, kYesNo[flag]);
  d::line("%-30s%2d", listLabel.c_str(), n);
  size_t at = 3;
  for (const char* name : {"Scan List[]", "List Flags[]"}) {
    for (size_t i = 0; i < n; ++i) {
      // Running out of data partway through a list prints a warning and returns the offset
      // reached.
      if (at >= s.size()) {
        d::line("WARNING: Not enough ZNX Autoscan data!");
        return static_cast<uint16_t>(at);
      }
      // A new row starts every 16 bytes, and only the first row of each list carries its label.
      if (i % 16 == 0) d::line("%-30s", i == 0 ? name : "");
      d::text("%02x ", d::u8(s, at++));
    }
  }
  if (at < s.size()) d::line("WARNING: Too much ZNX Autoscan data!");
  // Extra trailing bytes are warned about but not counted, and the result saturates at 0xFFFF.
  return static_cast<uint16_t>(std::min<size_t>(at, 0xFFFF));
}

}  // extern "C"
