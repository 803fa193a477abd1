/*
 * Loads the communication parameters from three sources, the registry items, the registry value
 * CommandLine split into words, and the caller's argument words, then applies debugger overrides
 * and can log the result. as_InitCLAParams fixes the order: hive and registry key words first,
 * registry words read once, class revisions, registry items on the first load only, then registry
 * words, then argument words, so later sources overwrite earlier ones. The letter tables map a
 * word "-x..." or "+x..." to its setter and help text, while kRegRows maps registry item ids to
 * the same setters. The loading state is process-wide under g_load_mutex; the given flags and the
 * words-read flag are atomic because the display reads them without that mutex.
 */
#include "comm/core/paramload.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/asregistry.h"
#include "comm/core/classrev.h"
#include "comm/core/packetlog.h"
#include "platform/files/files.h"

namespace {

using Setter = void (*)(CLAParams*, const char*);

// One help and setter row per letter. The high nibble of kind picks the number form and the low
// nibble the value type in the help display, so 0x32 reads "Hex 32" and 0x43 reads "Quoted Ascii
// String".
struct LetterRow {
  char letter;
  Setter setter;
  uint8_t kind;
  std::vector<const char*> help;  // title, explanations, default text last
};

// A single-entry help list, which the help display prints on one line with no registry lookup and
// no default line.
const std::vector<const char*> kNotDefined = {"not yet defined"};
const char* kMto = "32000 for 32 seconds per parent message";

// Built once on first use; the a..z order is the order the help display lists. Rows with a null
// setter still appear in the help but are skipped when words are applied.
const std::vector<LetterRow>& minus_table() {
  static const std::vector<LetterRow> t = {
      {'a', as_SetTelvaroKBLDiagnostics, 0x32, kNotDefined},
      {'b', nullptr, 0, kNotDefined},
      {'c', as_SetNumberCLRtoRead, 0x31, {"Number of Change Log Records to Read", "0"}},
      {'d',
       as_SetCommType,
       0x43,
       {"Communications Connection Type", "   DF1   - RS-232 Serial", "   DHP   - Data Highway Plus",
        "   CNET  - Control Net", "   ENET  - Ethernet", "   ONET  - Other Network Type",
        "   NAVLIN - Navlin Topology Path", "DF1"}},
      {'e', as_SetENETPath, 0x44, {"Ethernet (ENET) Path String", "01 03"}},
      {'f', as_SetDF1Path, 0x44, {"RS-232 Serial (DF1) Path String", "00 (no path)"}},
      {'g', as_SetDHPPath, 0x44, {"Data Highway Plus (DHP) Path String", "00 00 01 03"}},
      {'h', as_SetKBLStation, 0x51, {"KBL Station Number", "01"}},
      {'i', as_SetCLAFileName, 0x43, {"CLA File Name", "none (no file name)"}},
      {'j', as_SetADFTemplatePath, 0x43, {"ADF Template Directory Path String", "none (default directory)"}},
      {'k', nullptr, 0, kNotDefined},
      {'l', as_SetChangeLogSize, 0x12, {"Change Log Allocation Size", "1000 Records"}},
      {'m', as_SetMsgTimeOut, 0x32, {"Message Time Out", "value in milliseconds", kMto}},
      {'n', as_SetCNETPath, 0x44, {"Control Net (CNET) Path String", "02 01 01 03"}},
      {'o', as_SetONETPath, 0x44, {"Other Network Type (ONET) Path String", "00 (no path)"}},
      {'p',
       as_SetPushWheel,
       0x11,
       {"KBL Pushwheel or Legacy Port Mapping", "1-8 legacy port mapping of the communication server's drivers",
        "0 mapped memory (soft controller or simulator)", "9 named pipe (soft controller or simulator)", "1"}},
      {'q', nullptr, 0, kNotDefined},
      {'r', as_SetSRWarningCount, 0x31, {"Software Revision Warning Count", "1"}},
      {'s', as_SetStartingCLRtoRead, 0x31, {"Starting Change Log Record to Read", "0"}},
      {'t', as_SetSecondMessageTimeOut, 0x12, {"Message Time Out", "value in milliseconds", kMto}},
      {'u', nullptr, 0, kNotDefined},
      {'v', as_SetVerbose, 0x21, {"Internal Verbose Flag", "bit 0x2000 selects sequential IOIs", "2000"}},
      {'w',
       as_SetWaitDelay,
       0x12,
       {"Wait Delay", "value in hundredths of seconds for ASA commands that must wait before the next command",
        "900 for 9 second delay"}},
      {'x',
       as_SetTimeOutMultiplier,
       0x12,
       {"Time Out Multiplier", "0 - multiple RPI times 4", "1 - multiple RPI times 8", "2 - multiple RPI times 16",
        "Result is the Connection Timeout value in micro seconds.", "2"}},
      {'y', as_SetRequestedPacketInterval, 0x32, {"Requested Packet Interval", "8000000"}},
      {'z', as_SetConnectionSize, 0x32, {"ASA Connection Size", "500"}},
  };
  return t;
}

// The '+' letters, built and used the same way as minus_table.
const std::vector<LetterRow>& plus_table() {
  static const std::vector<LetterRow> t = {
      {'a',
       as_SetUsePing,
       0x31,
       {"Use Ping instead of CheckPath", "When Ping is used, OADEVICE Device data is NEVER updated."}},
      {'b', nullptr, 0, kNotDefined},
      {'c', as_SetVOLCommSetup, 0x43, {"Communication Setup Name", "Velmora9000"}},
      {'d',
       as_SetDebugOverride,
       0x32,
       {"Debug Override Flag", "0 - none", "1 - only message timeout", "2 - only connection timeout", "3 - both", "0"}},
      {'e', as_SetENETDriverName, 0x43, {"EtherNet (ENET) Driver Name", "TCP-1"}},
      {'f', as_SetDF1DriverName, 0x43, {"RS-232 Serial (DF1) Driver Name", "Jw_DF1-1"}},
      {'g', as_SetDHPDriverName, 0x43, {"Data Highway Plus (DHP) Driver Name", "Jw_NQ-1"}},
      {'h', as_SetNAVLINData, 0x44, {"Navlin (NAVLIN) Target Data String", "none"}},
      {'i', as_SetTransactionMessageTimeOut, 0x32, kNotDefined},
      {'j', nullptr, 0, kNotDefined},
      {'k', as_SetCLATopLevelRegistryKey, 0x43, {"Top-Level Registry Key", "SOFTWARE\\Kemberlin Software\\"}},
      {'l', as_SetLogFilePath, 0x43, {"Output Log File Directory Path", "none (default directory)"}},
      {'m', as_SetDebugMessageTimeOut, 0x32, {"Debug Message Time Out", "value in milliseconds", kMto}},
      {'n', as_SetCNETDriverName, 0x43, {"Control Net (CNET) Driver Name", "Jw_NQC-1"}},
      {'o', as_SetONETDriverName, 0x43, {"Other Network Type (ONET) Driver Name", "Jw_DF1-1"}},
      {'p', as_SetProtocol, 0x43, {"Communications Protocol", "ASA"}},
      {'q', nullptr, 0, kNotDefined},
      {'r', as_SetReadExecRungThreshold, 0x32, {"Read Executable Rung Threshold", "50"}},
      {'s', as_SetCLA2ndLevelRegistryKey, 0x43, {"Second-Level Registry Key", "Qx\\Properties\\"}},
      {'t', as_SetForwardOpenTimeOut, 0x11, {"Forward Open Time Out", "0"}},
      {'u', nullptr, 0, kNotDefined},
      {'v', as_SetClearMemoryMessageTimeOut, 0x32, {"Clear Memory Message Time Out", "value in milliseconds", kMto}},
      {'w',
       as_SetLogFileMaximumSize,
       0x32,
       {"Output Log File Maximum Size", "A value of 0 selects an infinite size.", "4 Meg or 4,096,00 bytes"}},
      {'x',
       as_SetDebugTimeOutMultiplier,
       0x12,
       {"Debug Time Out Multiplier", "0 - multiple RPI times 4", "1 - multiple RPI times 8",
        "2 - multiple RPI times 16", "Result is the Connection Timeout value in micro seconds.", "2"}},
      {'y', as_SetDebugRequestedPacketInterval, 0x32, {"Debug Requested Packet Interval", "8000000"}},
      {'z', as_SetPipeMachineName, 0x43, {"Pipe Machine Name", ". for local machine"}},
  };
  return t;
}

// Linear search; '-' selects the minus table and any other flag the plus table. A letter outside
// a..z, such as an uppercase one, finds no row and gives null.
const LetterRow* find_row(char flag, char letter) {
  const auto& t = flag == '-' ? minus_table() : plus_table();
  for (const auto& r : t)
    if (r.letter == letter) return &r;
  return nullptr;
}

// Which registry item feeds which setter: the standard rows, then the
// get/set rows (whose registry text is prepared first).
enum class Prep { None, TrailingSlash, LogDir, CommPort };
// prep selects how apply_registry_item_text or apply_registry_items reshapes the registry text
// before the setter sees it.
struct RegRow {
  char flag;
  char letter;
  uint16_t item;
  Setter setter;
  Prep prep;
};
// Each item id appears once, so the first match in apply_registry_item_text is the only match. The
// CommPort row is handled separately in apply_registry_items, which builds a fallback text for it.
const RegRow kRegRows[] = {
    {'-', 'a', 33, as_SetTelvaroKBLDiagnostics, Prep::None},
    {'+', 'd', 19, as_SetDebugOverride, Prep::None},
    {'-', 'h', 23, as_SetKBLStation, Prep::None},
    {'+', 'h', 30, as_SetNAVLINData, Prep::None},
    {'+', 'i', 32, as_SetTransactionMessageTimeOut, Prep::None},
    {'-', 'm', 14, as_SetMsgTimeOut, Prep::None},
    {'+', 'm', 20, as_SetDebugMessageTimeOut, Prep::None},
    {'-', 'p', 2, as_CheckAndSetCommPort, Prep::CommPort},
    {'+', 'r', 26, as_SetReadExecRungThreshold, Prep::None},
    {'-', 'v', 24, as_SetVerbose, Prep::None},
    {'+', 'v', 31, as_SetClearMemoryMessageTimeOut, Prep::None},
    {'+', 'w', 27, as_SetLogFileMaximumSize, Prep::None},
    {'-', 'x', 17, as_SetTimeOutMultiplier, Prep::None},
    {'+', 'x', 22, as_SetDebugTimeOutMultiplier, Prep::None},
    {'-', 'y', 16, as_SetRequestedPacketInterval, Prep::None},
    {'+', 'y', 21, as_SetDebugRequestedPacketInterval, Prep::None},
    {'-', 'z', 15, as_SetConnectionSize, Prep::None},
    {'+', 'z', 25, as_SetPipeMachineName, Prep::None},
    // get/set rows
    {'-', 'd', 3, as_CheckAndSetCommType, Prep::None},
    {'-', 'e', 7, as_SetENETPath, Prep::None},
    {'+', 'e', 12, as_SetENETDriverName, Prep::None},
    {'-', 'f', 5, as_SetDF1Path, Prep::None},
    {'+', 'f', 10, as_SetDF1DriverName, Prep::None},
    {'-', 'g', 6, as_SetDHPPath, Prep::None},
    {'+', 'g', 11, as_SetDHPDriverName, Prep::None},
    {'-', 'n', 4, as_SetCNETPath, Prep::None},
    {'+', 'n', 9, as_SetCNETDriverName, Prep::None},
    {'-', 'o', 28, as_SetONETPath, Prep::None},
    {'+', 'o', 29, as_SetONETDriverName, Prep::None},
    {'-', 'j', 18, as_SetADFTemplatePath, Prep::TrailingSlash},
    {'+', 'l', 13, as_SetLogFilePath, Prep::LogDir},
    {'+', 'p', 8, as_CheckAndSetProtocol, Prep::None},
};

// Process-wide loading state. The first as_InitCLAParams is made by the
// library start before other threads use the library; the mutex keeps later
// concurrent calls from tearing it.
std::recursive_mutex g_load_mutex;
// Set by the first apply_registry_items; later init calls skip the registry items and the CNET
// driver name swap.
bool g_loaded = false;
// Set only after registry words were read and applied, so they are applied at most once and
// as_GetCLARegKeyValues reports them only from then on.
bool g_reg_words_applied = false;
std::atomic<bool> g_reg_words_read{false};  // set once the words are complete
// Index 0-25 holds the '-' letters and 26-51 the '+' letters; a set entry means a command-line or
// registry word supplied that letter.
std::atomic<uint8_t> g_given[52] = {};      // read by the display without the loading mutex
// Also the bound for a single letter word; a longer word stops apply_letter_words.
constexpr size_t kRegLineSize = 1024;
// Slot 0 holds the fixed first word and the split loop stops at 127 words, so at most 126 registry
// words are kept.
constexpr size_t kRegWordSlots = 128;
// The split happens in place, so every g_reg_words entry past slot 0 points into this buffer; it
// must not change while the words are marked read.
char g_reg_line[kRegLineSize] = "";
char* g_reg_words[kRegWordSlots] = {};
int g_reg_word_count = 0;
// Sits in slot 0 like a program name, so the word array has argv's shape and consumers start at
// index 1.
char g_reg_first[] = "CommandLine";

// Maps a flag and lowercase letter to its g_given slot, for example '+','c' gives 26 + 2 = 28;
// anything outside a..z gives -1 and is never marked.
int given_index(char flag, char letter) {
  if (letter < 'a' || letter > 'z') return -1;
  return (flag == '-' ? 0 : 26) + (letter - 'a');
}

void mark_given(char flag, char letter) {
  int i = given_index(flag, letter);
  if (i >= 0) g_given[i] = 1;
}

bool is_given(char flag, char letter) {
  int i = given_index(flag, letter);
  return i >= 0 && g_given[i];
}

// Letter words: a word "-x..." or "+x..." goes to the setter of its row.
void apply_letter_words(CLAParams* p, int count, const char* const* words, char only_flag = 0, char only_letter = 0) {
  for (int i = 1; i < count; ++i) {
    const char* w = words[i];
    if (!w) continue;
    // A word reaching kRegLineSize characters ends the whole pass, not just that word, leaving the
    // remaining words unapplied.
    if (strnlen(w, kRegLineSize) >= kRegLineSize) {
      as_DebugCheckpoint("STEP; SHOW CALLS");
      return;
    }
    if ((w[0] != '-' && w[0] != '+') || !w[1]) continue;
    if (only_flag && (w[0] != only_flag || w[1] != only_letter)) continue;
    const LetterRow* row = find_row(w[0], w[1]);
    if (!row || !row->setter) continue;
    row->setter(p, w + 2);
    mark_given(w[0], w[1]);
  }
}

// Reads and splits the registry value CommandLine (once it could be read).
bool read_registry_words() {
  char raw[kRegLineSize] = "";
  uint32_t size = sizeof raw;
  int32_t st = as_ReadRegKeyString("CommandLine", raw, &size);
  std::string shown = st == 0 && raw[0] ? raw : "<empty>";
  LogTextNewLine("Raw Registry Key:");
  LogText(zc::format("CommandLine %s", shown.c_str()).c_str());
  if (st != 0) return false;
  // The terminator is forced so the split below cannot run past the buffer whatever the read left.
  std::memcpy(g_reg_line, raw, sizeof raw);
  g_reg_line[kRegLineSize - 1] = 0;
  g_reg_words[0] = g_reg_first;
  g_reg_word_count = 1;
  // A value under two characters cannot hold a letter word, so only slot 0 is kept.
  if (std::strlen(g_reg_line) < 2) return true;
  char* s = g_reg_line;
  // Splits on blanks and tabs; the loop reserves the last slot, which stays null.
  while (*s && g_reg_word_count < static_cast<int>(kRegWordSlots) - 1) {
    while (*s == ' ' || *s == '\t') ++s;
    if (!*s) break;
    char* word = s;
    char* out = s;
    bool quoted = false;
    // Quotes are dropped and keep blanks inside a word: -i"my file.cla" -m5 yields the words "-imy
    // file.cla" and "-m5". out never runs ahead of s, so copying within the same buffer does not
    // overwrite unread text.
    while (*s) {
      if (quoted) {
        if (*s == '"') {
          ++s;
          break;  // the closing quote ends the word
        }
        *out++ = *s++;
      } else if (*s == ' ' || *s == '\t') {
        break;
      } else if (*s == '"') {
        quoted = true;
        ++s;
      } else {
        *out++ = *s++;
      }
    }
    // The separator after a word is stepped over before the terminator is written at out, which
    // lies at or before it.
    bool more = *s != 0;
    if (more) ++s;
    *out = 0;
    g_reg_words[g_reg_word_count++] = word;
    if (!more) break;
  }
  return true;
}

// Class revisions are loaded on every call, but the items themselves only on the first load.
// Letters already given are skipped so a word is not overwritten by its registry item.
void apply_registry_items(CLAParams* p) {
  as_LoadRegistryClassRevisions();
  if (g_loaded) return;
  for (const auto& row : kRegRows) {
    if (is_given(row.flag, row.letter)) continue;
    char text[1024] = "";
    uint16_t err = 0;
    uint16_t rc = as_ReadRegistryItem(row.item, text, &err);
    // When the port item cannot be read, the text "COM<pushwheel>" is passed instead; with
    // pushwheel 1 that is "COM1", which as_CheckAndSetCommPort turns back into "1", leaving the
    // pushwheel as it was.
    if (row.prep == Prep::CommPort) {
      if (rc != 0 || err || as_GetLastRegistryStatus() != 0) {
        std::string port = zc::format("COM%u", as_GetPushWheel(p));
        row.setter(p, port.c_str());
      } else {
        row.setter(p, text);
      }
      continue;
    }
    // Any other unreadable item leaves its parameter unchanged; readable text goes through
    // apply_registry_item_text for its preparation.
    if (rc != 0 || err || as_GetLastRegistryStatus() != 0) continue;
    zc::apply_registry_item_text(p, row.item, text);
  }
  g_loaded = true;
}

// Acts only under a debugger. Bit 1 of the override keeps the debug message timeout and bit 2 the
// debug connection values; with neither, the connection timeout is raised to at least 600,000,000
// and both message timeouts become 600000.
void apply_debug_overrides(CLAParams* p) {
  if (!as_isDebuggerPresent()) return;
  uint32_t override_ = as_GetDebugOverride(p) & 3;
  uint64_t rpi = as_GetRequestedPacketInterval(p);
  uint32_t code = as_GetTimeOutMultiplier(p);
  // The multiplier code must be 0-7; a larger one logs a warning and changes nothing.
  if (code > 7) {
    LogTextNewLine("Warning: Bad Time Out Multiplier Value!");
    return;
  }
  // The multiplier code gives a factor of 2^(code+2): code 0 gives 4, 1 gives 8 and 2 gives 16,
  // matching the help text.
  uint64_t factor = uint64_t{1} << (code + 2);
  uint64_t cto = rpi * factor;
  // The RPI is raised until RPI times factor reaches the floor: RPI 8,000,000 with code 2 gives
  // 128,000,000, so RPI becomes 600,000,000 / 16 = 37,500,000.
  if (cto < 600000000ull) {
    cto = 600000000ull;
    rpi = cto / factor;
  }
  // With bit 2 the debug RPI and debug multiplier replace the raised values.
  if (override_ & 2) {
    rpi = as_GetDebugRequestedPacketInterval(p);
    as_SetTimeOutMultiplier(p, zc::format("%u", as_GetDebugTimeOutMultiplier(p)).c_str());
  }
  // Override 1 leaves the RPI untouched; 0 writes the raised value and 2 or 3 the debug one, cut
  // to its low 32 bits.
  if (override_ != 1) {
    as_SetRequestedPacketInterval(p, zc::format("%llu", static_cast<unsigned long long>(rpi & 0xFFFFFFFFu)).c_str());
  }
  std::string mto = (override_ & 1) ? zc::format("%u", as_GetDebugMessageTimeOut(p)) : std::string("600000");
  // Override 2 leaves the message timeouts alone. Otherwise the clear-memory and transaction
  // timeouts are raised to the new value when lower, unless a word gave them.
  if (override_ != 2) {
    as_SetMsgTimeOut(p, mto.c_str());
    as_SetSecondMessageTimeOut(p, mto.c_str());
    uint32_t v = static_cast<uint32_t>(std::strtoul(mto.c_str(), nullptr, 10));
    if (v > as_GetClearMemoryMessageTimeOut(p) && !is_given('+', 'v')) as_SetClearMemoryMessageTimeOut(p, mto.c_str());
    if (v > as_GetTransactionMessageTimeOut(p) && !is_given('+', 'i')) as_SetTransactionMessageTimeOut(p, mto.c_str());
  }
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Drops at most one trailing backslash, for the registry key display.
std::string without_slash(std::string s) {
  if (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

// Capacity of a target file read; the 513th number makes the read fail.
constexpr size_t kTargetFileBytes = 512;
enum class TargetFile { NotOpened, TooMany, Mismatch, Ok };

// A target file: whitespace-separated hex numbers, one byte each; the u16 at
// bytes 2-3 plus 4 must equal the count.
TargetFile read_target_file(const char* fileName, uint8_t* data, size_t* count) {
  *count = 0;
  // The whole file is read into memory before parsing. Each token is parsed base 16 and kept as
  // its low byte, so "1FF" stores 0xFF; the first token that does not begin with a hex digit ends
  // the reading without an error.
  if (!fileName || !*fileName) return TargetFile::NotOpened;
  FILE* f = zq_fopen(fileName, "r");
  if (!f) return TargetFile::NotOpened;
  std::string contents;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) contents.append(chunk, got);
  std::fclose(f);
  std::istringstream in(contents);
  LogTextNewLine((std::string("Reading Navlin Target file ") + fileName).c_str());
  std::string token;
  while (in >> token) {
    char* end = nullptr;
    unsigned long v = std::strtoul(token.c_str(), &end, 16);
    if (end == token.c_str()) break;  // not a hex number: reading stops
    if (*count >= kTargetFileBytes) {
      LogTextNewLine("ERROR: Number of bytes read exceeds buffer size!");
      return TargetFile::TooMany;
    }
    data[(*count)++] = static_cast<uint8_t>(v);
  }
  // The size rule, worked: "00 00 02 00 AA BB" gives 6 bytes, the u16 at bytes 2-3 is 2, and 2 + 4
  // = 6, so it passes. Fewer than 4 bytes always fails.
  if (*count < 4 || *count != static_cast<size_t>(data[2] | (data[3] << 8)) + 4) {
    LogTextNewLine("ERROR: Number of bytes read does not match size embedded in file!");
    return TargetFile::Mismatch;
  }
  return TargetFile::Ok;
}

}  // namespace

namespace zc {

// Runs the row's preparation and setter for one registry item id; an unknown id returns false and
// a null text counts as empty. A trailing-slash item turns "C:\adf" into "C:\adf\" and leaves an
// empty text empty; a log directory item is resolved through zc::resolve_log_dir.
bool apply_registry_item_text(CLAParams* p, uint16_t itemId, const char* text) {
  for (const auto& row : kRegRows) {
    if (row.item != itemId) continue;
    std::string t = text ? text : "";
    if (row.prep == Prep::TrailingSlash) {
      if (!t.empty() && t.back() != '\\') t += '\\';
    } else if (row.prep == Prep::LogDir) {
      char dir[kCLADirSize + 64];
      zc::resolve_log_dir(t.c_str(), dir, sizeof dir);
      t = dir;
    }
    row.setter(p, t.c_str());
    return true;
  }
  return false;
}

bool cla_letter_given(char flag, char letter) { return is_given(flag, letter); }

// Works on a snapshot of the parameters; the default parameters are copied inside the library
// critical section, a caller's block without it. Every line goes to the sink with the newline flag
// set.
void display_cla_params(CLAParams* p, const std::function<void(const char*, bool)>& sink) {
  CLAParams s;
  {
    CLAParams* src = p ? p : as_GetDefaultCLAParams();
    if (!p) as_EnterASLibCS();
    std::memcpy(&s, src, sizeof s);
    if (!p) as_LeaveASLibCS();
  }
  auto line = [&](const std::string& t) { sink(t.c_str(), true); };
  const bool asa = s.protocol == kProtocolASA;
  const bool pccc = s.protocol == kProtocolPCCC || s.protocol == kProtocolPCCCNOFRAG;
  const bool navlin_asa = asa && s.commType == kCommNAVLIN;
  const char* type = "Unknown";
  const char* driver = nullptr;
  const CLAPath* path = nullptr;
  // NAVLIN has no driver name or path, so neither line is printed for it.
  switch (s.commType) {
    case kCommCNET:
      type = "CNET";
      driver = s.cnetDriverName;
      path = &s.cnetPath;
      break;
    case kCommDF1:
      type = "DF1";
      driver = s.df1DriverName;
      path = &s.df1Path;
      break;
    case kCommDHP:
      type = "DHP";
      driver = s.dhpDriverName;
      path = &s.dhpPath;
      break;
    case kCommNAVLIN: type = "NAVLIN"; break;
    case kCommENET:
      type = "ENET";
      driver = s.enetDriverName;
      path = &s.enetPath;
      break;
    case kCommONET:
      type = "ONET - Other Network Type";
      driver = s.onetDriverName;
      path = &s.onetPath;
      break;
    default: break;
  }
  line(zc::format("Comm Type           = %s", type));
  const bool df1_dhp = s.commType == kCommDF1 || s.commType == kCommDHP;
  if (driver) {
    // The asterisk points to the footnote printed near the end for PCCC over DF1 or DHP.
    const char* label = (pccc && df1_dhp) ? "*Driver Name" : "Driver Name";
    line(zc::format("%-20s= %s", label, driver));
  }
  if ((df1_dhp || s.commType == kCommNAVLIN) && pccc) {
    // The station number is shown in octal.
    line(zc::format("Station             = %02o", s.kblStation));
    line(zc::format("PushWheel           = %d", s.portNumber));
    if (s.portNumber == 9) {
      line(zc::format("Pipe Machine Name   = %s",
                      std::strcmp(s.pipeMachineName, ".") == 0 ? "Local Machine" : s.pipeMachineName));
    }
  }
  // The path is shown only when its byte count is within the stored capacity.
  if (path && path->count > 0 && path->count <= kCLAPathBytes) {
    std::string hex;
    for (uint16_t i = 0; i < path->count; ++i) hex += zc::format("%02x ", path->bytes[i]);
    line(hex + zc::format(" <- HEX Path %d bytes", path->count));
    line(std::string(path->text) + "  <- ASCII Path");
  }
  if (pccc && (s.commType == kCommCNET || s.commType == kCommENET || s.commType == kCommONET)) {
    line(zc::format("Virtual Slot Number = %d", s.portNumber));
  }
  if (navlin_asa) {
    // A stored length over the field's capacity is shown as 0 bytes.
    uint16_t len = s.navlinLength <= kCLANavlinBytes ? s.navlinLength : 0;
    const uint8_t* d = s.navlinData;
    // Uses the same size rule as a target file and also requires the first u16 to differ from
    // 0xBAD1. When it holds and the data runs past byte 238, the text from byte 238 up to the
    // first zero or non-ASCII byte is shown; otherwise at most the first 16 bytes in hex.
    bool layout = len >= 4 && len == (d[2] | (d[3] << 8)) + 4 && (d[0] | (d[1] << 8)) != 0xBAD1;
    if (layout && len > 238) {
      std::string text;
      for (size_t i = 238; i < len && d[i] != 0 && d[i] < 128; ++i) text += static_cast<char>(d[i]);
      line("Navlin Trivane Path  = " + text);
    } else {
      std::string t = zc::format("Navlin Data          = [%d]", len) + " -";
      for (uint16_t i = 0; i < len && i < 16; ++i) t += zc::format(" %02x", d[i]);
      line(t);
    }
  }
  // Only the three known protocols get a name; any other value shows "Invalid!".
  std::string proto = "Invalid!";
  if (s.protocol == kProtocolPCCC) proto = "PCCC";
  if (s.protocol == kProtocolPCCCNOFRAG) proto = "PCCC - No Fragmentation";
  if (asa) proto = "ASA";
  line("Network Protocol    = " + proto);
  if (s.claFileNameSet) line(zc::format("File Name           = %s", s.claFileName));
  line(zc::format("Wait Delay          = %u", s.waitDelay));
  if (s.adfTemplatePathSet) line(zc::format("ADF Template Path   = %s", s.adfTemplatePath));
  if (s.logFilePathSet) line(zc::format("Log File Path       = %s", s.logFilePath));
  line(zc::format("Message Time Out    = %d", static_cast<int>(s.msgTimeOut)));
  line(zc::format("Time Out Multiplier = %d", static_cast<int>(s.timeOutMultiplier)));
  line(zc::format("RPI                 = %d", static_cast<int>(s.rpi)));
  line(zc::format("Connection Size     = %d", static_cast<int>(s.connectionSize)));
  line(zc::format("Clear Memory MTO    = %d", static_cast<int>(s.clearMemoryMsgTimeOut)));
  line(zc::format("Transaction MTO     = %d", static_cast<int>(s.transactionMsgTimeOut)));
  if (as_isDebuggerPresent()) {
    // Indexed by the low two override bits, so the index is always 0-3.
    static const char* const kOv[] = {"  (none)", "  (only message timeout)", "  (only connection timeout)",
                                      "  (both)"};
    uint32_t ov = s.debugOverride & 3;
    line(zc::format("Debug Override      = %d", static_cast<int>(s.debugOverride)) + kOv[ov]);
    if (ov & 1) line(zc::format("Debug Msg Time Out  = %d", static_cast<int>(s.debugMsgTimeOut)));
    if (ov & 2) {
      line(zc::format("Debug Time Out Mult = %d", static_cast<int>(s.debugTimeOutMultiplier)));
      line(zc::format("Debug RPI           = %d", static_cast<int>(s.debugRpi)));
    }
  }
  // The display runs inside the log writer (rewind), so it reads the loading
  // state without the loading mutex: the flags are atomic and the registry
  // words never change once they are marked read.
  if (is_given('-', 'c') || is_given('-', 'l') || is_given('-', 's')) {
    line("");
    line(zc::format("Starting Record     = %d", s.startingCLR));
    line(zc::format("Number to Read      = %d", s.numberCLR));
    line(zc::format("Change Log Size     = %d", static_cast<int>(s.changeLogSize)));
  }
  line(zc::format("Log File Max Size   = %d", static_cast<int>(s.logFileMaximumSize)));
  char hive[32], top[kRegKeySize + 2], snd[kRegKeySize + 2];
  as_GetRegKeyHive(hive, nullptr);
  as_GetTopLevelRegistryKey(top);
  as_Get2ndLevelRegistryKey(snd);
  line(zc::format("Registry Key Hive   = %s", hive));
  line("Top-Level Reg Key   = " + without_slash(top));
  line("Second-Level Key    = " + without_slash(snd));
  if (s.verbose) {
    line(zc::format("Verbose             = %04x", s.verbose) + ((s.verbose & 0x2000) ? " - Sequential IOI" : ""));
  }
  // Shown only after the registry words were read; slot 0 is left out and an empty line reads
  // "<empty>".
  if (g_reg_words_read.load()) {
    std::string t = "Command Line        = ";
    if (g_reg_word_count <= 1) t += "<empty>";
    for (int i = 1; i < g_reg_word_count; ++i) t += std::string(g_reg_words[i]) + " ";
    line(t);
  }
  // Values above 3 show "Unknown" rather than index past the table.
  static const char* const kDiag[] = {"Disabled", "Log File only", "Diagnostics File only",
                                      "Log File and Diagnostics File"};
  line(zc::format("Telvaro KBL Diag     = %d  (%s)", static_cast<int>(s.telvaroKBLDiagnostics),
                  s.telvaroKBLDiagnostics <= 3 ? kDiag[s.telvaroKBLDiagnostics] : "Unknown"));
  if (pccc && df1_dhp) line("(*) See Port Mapping for Driver Name");
  struct Switch {
    const char* name;
    const char* label;
  };
  // Each switch is printed only when its registry value can be read, with one blank line before
  // the first. strtoul base 0 accepts decimal, hex and octal, so "1" and "0x1" both print ENABLED.
  static const Switch kSwitches[] = {{"ThreadOptimization", "ZoltraComm Thread Optimization "},
                                     {"Tqz00028596Verbose", "AS/ZoltraComm Tqz00028596 Verbose "},
                                     {"UnicodeDisplayStyle", "QxDataType Unicode Display Style "},
                                     {"ConnectionWatchDog", "ASAPacketServer Connection Watch Dog "}};
  bool first = true;
  for (const auto& sw : kSwitches) {
    char v[32] = "";
    uint32_t size = sizeof v;
    if (as_ReadRegKeyString(sw.name, v, &size) != 0) continue;
    if (first) line("");
    first = false;
    line(std::string(sw.label) + (std::strtoul(v, nullptr, 0) != 0 ? "ENABLED" : "DISABLED"));
  }
  line("");
  line(as_isDebuggerPresent() ? "Debugging Application IS Present" : "Debugging Application NOT Present");
}

// Clears all loading state under the mutex and restores the defaults of the default parameters, so
// the next init loads as if for the first time.
void forget_loaded_parameters_for_test() {
  std::lock_guard lk(g_load_mutex);
  g_loaded = false;
  g_reg_words_applied = false;
  g_reg_words_read.store(false);
  for (auto& given : g_given) given.store(0);
  g_reg_line[0] = 0;
  for (auto& word : g_reg_words) word = nullptr;
  g_reg_word_count = 0;
  as_SetCLADefaults(as_GetDefaultCLAParams());
}

}  // namespace zc

extern "C" {

// A null p means the default parameters; a negative count or null argv means only the registry
// sources run.
void as_InitCLAParams(CLAParams* p, int argc, const char* const* argv) {
  if (!p) p = as_GetDefaultCLAParams();
  if (argc < 0 || !argv) argc = 0;
  std::lock_guard lk(g_load_mutex);
  // The PCI-card driver replaces the old card's default on this platform.
  if (!g_loaded) {
    char name[kCLADriverNameSize] = "";
    as_GetCNETDriverName(p, name);
    if (std::strcmp(name, "Jw_NQC-1") == 0) as_SetCNETDriverName(p, "Jw_VYSK-1");
  }
  // Hive words are handled before anything reads the registry, since they choose where all later
  // reads look.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && std::strncmp(argv[i], "HKEY_", 5) == 0) zc::select_hive_by_name(argv[i]);
  }
  // +k and +s set the registry key names, so they must be applied before the registry words and
  // items are read.
  apply_letter_words(p, argc, argv, '+', 'k');
  apply_letter_words(p, argc, argv, '+', 's');
  bool reg_words_now = false;
  // After a failed read this repeats on the next call; after a successful one it happens no more.
  if (!g_reg_words_applied) {
    reg_words_now = read_registry_words();
    if (reg_words_now) g_reg_words_read.store(true);
    if (reg_words_now) as_ApplyCLAClassRevisions(g_reg_word_count, g_reg_words);
  }
  as_ApplyCLAClassRevisions(argc, argv);
  apply_registry_items(p);
  // Registry words go after the items and before the argument words, so an argument word wins over
  // a registry word, which wins over an item.
  if (reg_words_now) apply_letter_words(p, g_reg_word_count, g_reg_words);
  apply_letter_words(p, argc, argv);
  // Set only now so as_GetCLARegKeyValues never reports words that are not yet applied.
  if (reg_words_now) g_reg_words_applied = true;
  apply_debug_overrides(p);
  // The parameters are logged only when the caller passed argument words.
  if (argc > 0) as_DisplayCLAParams(p);
}

void InitCLAParams(CLAParams* p, int argc, const char* const* argv) { as_InitCLAParams(p, argc, argv); }
void abm_as_InitCLAParams(CLAParams* p, int argc, const char* const* argv) { as_InitCLAParams(p, argc, argv); }

// Holds the log file critical section so the lines of one display come out together.
void as_DisplayCLAParams(CLAParams* p) {
  CommLogFileCriticalSection lf;
  zc::display_cla_params(p, [](const char* text, bool newline) {
    if (newline) {
      LogTextNewLine(text);
    } else {
      LogText(text);
    }
  });
}
void DisplayCLAParams(CLAParams* p) { as_DisplayCLAParams(p); }
void abm_as_DisplayCLAParams(CLAParams* p) { as_DisplayCLAParams(p); }

// Two blank lines precede each table. A one-entry row prints on one line. Others look up their
// registry item for its name and maximum length, print the kind from the row's nibbles, then the
// help lines with "Default is " before the last.
void as_DisplayCLAHelpText() {
  CommLogFileCriticalSection lf;
  static const char* const kForm[] = {"", "Decimal", "Hex", "Hex or Decimal", "Quoted", "Octal"};
  static const char* const kType[] = {"", "16", "32", "Ascii String", "Hex String"};
  for (char flag : {'-', '+'}) {
    LogTextNewLine("");
    LogTextNewLine("");
    for (const auto& row : flag == '-' ? minus_table() : plus_table()) {
      if (row.help.empty()) {
        LogTextNewLine(zc::format("%c%c -- not yet defined --", flag, row.letter).c_str());
        continue;
      }
      if (row.help.size() == 1) {
        LogTextNewLine(zc::format("%c%c %s", flag, row.letter, row.help[0]).c_str());
        continue;
      }
      uint16_t id = 0, max = 0;
      const char* name = nullptr;
      bool has_item = as_FindRegistryItemByLetter(flag, row.letter, &id, &name, &max) == 0;
      unsigned hi = (row.kind >> 4) & 0xF, lo = row.kind & 0xF;
      std::string kind = std::string(hi < 6 ? kForm[hi] : "") + " " + (lo < 5 ? kType[lo] : "");
      // String kinds get a length in brackets: the registry item's maximum, 0 without an item, or
      // the fixed 64 for -i, 256 for +c and 128 for +k and +s.
      if (lo == 3 || lo == 4) {
        unsigned n = has_item ? max : 0;
        if (flag == '-' && row.letter == 'i') n = 64;
        if (flag == '+' && row.letter == 'c') n = 256;
        if (flag == '+' && (row.letter == 'k' || row.letter == 's')) n = 128;
        kind += zc::format("[%u]", n);
      }
      LogTextNewLine(
          zc::format("%c%c  %-50s%s", flag, row.letter, has_item ? name : "<no Registry Key>", kind.c_str()).c_str());
      for (size_t i = 0; i < row.help.size(); ++i) {
        std::string t = "    ";
        if (i + 1 == row.help.size()) t += "Default is ";
        LogTextNewLine((t + row.help[i]).c_str());
      }
    }
  }
}
void abm_as_DisplayCLAHelpText() { as_DisplayCLAHelpText(); }

// Returns 1 and the process-wide word array itself, not a copy, once the registry words are
// applied; before that it returns 0, a count of 0 and null.
int as_GetCLARegKeyValues(int* count, char*** words) {
  std::lock_guard lk(g_load_mutex);
  if (count) *count = g_reg_words_applied ? g_reg_word_count : 0;
  if (words) *words = g_reg_words_applied ? g_reg_words : nullptr;
  return g_reg_words_applied ? 1 : 0;
}
int GetCLARegKeyValues(int* count, char*** words) { return as_GetCLARegKeyValues(count, words); }

bool as_isCLAInitialized() {
  std::lock_guard lk(g_load_mutex);
  return g_loaded;
}

// Accepts only the six exact, case-sensitive words; anything else, null included, logs a warning
// and leaves the type unchanged.
void as_CheckAndSetCommType(CLAParams* p, const char* word) {
  static const char* const kWords[] = {"DF1", "CNET", "DHP", "ENET", "ONET", "NAVLIN"};
  for (const char* w : kWords) {
    if (word && std::strcmp(word, w) == 0) {
      as_SetCommType(p, word);
      return;
    }
  }
  LogTextNewLine("Warning: Bad CommType Value!");
}

// Same rule as the comm type, with the three protocol words.
void as_CheckAndSetProtocol(CLAParams* p, const char* word) {
  if (word &&
      (std::strcmp(word, "ASA") == 0 || std::strcmp(word, "PCCC") == 0 || std::strcmp(word, "PCCCNOFRAG") == 0)) {
    as_SetProtocol(p, word);
    return;
  }
  LogTextNewLine("Warning: Bad Protocol Value!");
}

// Empty or null text passes an empty text to the pushwheel setter. "COM" followed by one to three
// digits passes only the digits, so "COM12" sets "12"; "COM" alone or a non-digit logs a warning
// and changes nothing.
void as_CheckAndSetCommPort(CLAParams* p, const char* text) {
  if (!text || !*text) {
    as_SetPushWheel(p, "");
    return;
  }
  size_t n = std::strlen(text);
  if (n >= 4 && n <= 6 && std::strncmp(text, "COM", 3) == 0) {
    bool digits = true;
    for (size_t i = 3; i < n; ++i) digits = digits && std::isdigit(static_cast<unsigned char>(text[i]));
    if (digits) {
      as_SetPushWheel(p, text + 3);
      return;
    }
  }
  LogTextNewLine("Warning: Bad CommPort Value!");
}

// Returns 0, 1 or 2 for the three failures, otherwise the byte count; a successful read has at
// least 4 bytes, so a count never looks like a failure code. Only 5 or more bytes are stored, into
// buffer when given, otherwise into the registry.
uint16_t as_ReadNavlinTargetFile(const char* fileName, uint8_t* buffer, uint16_t size) {
  uint8_t data[kTargetFileBytes];
  size_t count = 0;
  switch (read_target_file(fileName, data, &count)) {
    case TargetFile::NotOpened: return 0;
    case TargetFile::TooMany: return 1;
    case TargetFile::Mismatch: return 2;
    case TargetFile::Ok: break;
  }
  if (count >= 5) {
    if (buffer) {
      if (count < size) std::memcpy(buffer, data, count);
    } else {
      as_WriteNAVLINDataRegKey(nullptr, data, static_cast<uint16_t>(count));
    }
  }
  return static_cast<uint16_t>(count);
}

// The text is first tried as a target file name. A file with too many bytes for the field is
// refused; a good file of 5 or more bytes is stored. Any other outcome, such as no such file,
// falls through to reading the text itself as hex.
void as_SetNAVLINData(CLAParams* p, const char* text) {
  if (!text || !*text) return;
  uint8_t data[kTargetFileBytes];
  size_t count = 0;
  TargetFile r = read_target_file(text, data, &count);
  if (r == TargetFile::TooMany || (r == TargetFile::Ok && count > kCLANavlinBytes)) {
    // The target data field holds 510 bytes: a file with more is refused and
    // nothing is stored.
    LogTextNewLine("ERROR: Navlin target data does not fit its 510-byte field!");
    return;
  }
  if (r == TargetFile::Ok && count >= 5) {
    as_PutNAVLINData(p, data, static_cast<uint16_t>(count));
    return;
  }
  // Hex digit pairs; blanks between pairs (the form this library writes to
  // the registry) are skipped.
  std::vector<uint8_t> bytes;
  const char* s = text;
  // "01 02 0a" yields the bytes 1, 2 and 10. A non-hex character or an odd digit count at the end
  // logs a message and clears the stored data.
  while (*s) {
    if (*s == ' ' || *s == '\t') {
      ++s;
      continue;
    }
    if (!is_hex(s[0]) || !is_hex(s[1])) {
      LogTextNewLine(zc::format("NAVLIN Data File, %s, not found!", text).c_str());
      as_PutNAVLINData(p, nullptr, 0);
      return;
    }
    // The check runs before each byte is added, so the stored data never exceeds the field.
    if (bytes.size() >= kCLANavlinBytes) {
      LogTextNewLine("NAVLIN HEX Data Buffer Too Small!");
      as_PutNAVLINData(p, nullptr, 0);
      return;
    }
    char pair[3] = {s[0], s[1], 0};
    bytes.push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
    s += 2;
  }
  as_PutNAVLINData(p, bytes.data(), static_cast<uint16_t>(bytes.size()));
}

}  // extern "C"
