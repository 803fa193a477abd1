/*
 * Keeps the CLAParams settings block: its defaults, the text-parsing setters and the getters.
 * Every accessor takes a block pointer, and null selects one process-wide default block, built on
 * first use, whose access Block wraps in ASLibCS. Setters turn text into fields: paths of
 * blank-separated hex bytes become both text and bytes, numbers go through as_Get_any with a radix
 * and width code, and names are stored whole or emptied, or cut with a warning. Text getters copy
 * only a set or non-empty field, so the caller's buffer otherwise stays as it was. The abm_
 * functions forward unchanged.
 */
#include "comm/core/claparams.h"

#include <cstring>
#include <string>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/asregistry.h"
#include "comm/core/valueconv.h"

namespace {

// Sets only the text and zeroes the byte count; the defaults then fill the bytes, while the clear
// functions leave them at zero.
void set_path_text(CLAPath& path, const char* text) {
  std::snprintf(path.text, sizeof path.text, "%s", text);
  path.count = 0;
}

// The memset before as_SetCLADefaults keeps the padding bytes zero as well.
CLAParams make_defaults() {
  CLAParams p;
  std::memset(&p, 0, sizeof p);
  as_SetCLADefaults(&p);
  return p;
}

// A function-local static is built once, on the first call, and its initialization is thread-safe
// in C++11.
CLAParams& default_block() {
  static CLAParams block = make_defaults();
  return block;
}

// The block an accessor works on; the default block under ASLibCS.
class Block {
 public:
  // Only the default block is locked; a block passed in by the caller is used without ASLibCS. The
  // destructor leaves the lock on every return path.
  explicit Block(CLAParams* p) : locked_(p == nullptr), p_(p ? p : &default_block()) {
    if (locked_) as_EnterASLibCS();
  }
  ~Block() {
    if (locked_) as_LeaveASLibCS();
  }
  // Not copyable, so ASLibCS is left exactly once per enter.
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  CLAParams* operator->() const { return p_; }
  CLAParams& operator*() const { return *p_; }

 private:
  bool locked_;
  CLAParams* p_;
};

// Cut a text to at most max bytes without splitting a UTF-8 sequence.
size_t cut_length(const char* text, size_t max) {
  size_t n = std::strlen(text);
  if (n <= max) return n;
  n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The whole field is zeroed first and at most field_size - 1 bytes are copied, so the field always
// ends with a terminator.
void store_text(char* field, size_t field_size, const char* text, size_t length) {
  std::memset(field, 0, field_size);
  std::memcpy(field, text, length < field_size ? length : field_size - 1);
}

// Stored when shorter than the field; a longer text empties the field.
void set_whole_or_empty(char* field, size_t field_size, const char* text) {
  if (!text) text = "";
  if (std::strlen(text) < field_size) {
    store_text(field, field_size, text, std::strlen(text));
  } else {
    std::memset(field, 0, field_size);
  }
}

// Stored up to field_size - 1 bytes; a longer text is cut with the warning.
void set_cut(char* field, size_t field_size, const char* text, const char* warning) {
  if (!text) text = "";
  size_t len = std::strlen(text);
  if (len > field_size - 1) {
    LogTextNewLine(warning);
    len = cut_length(text, field_size - 1);
  }
  store_text(field, field_size, text, len);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path is cleared first, so text shorter than 2 characters and every failure below leave it
// empty with count 0.
void set_path(CLAPath& path, const char* text) {
  path.text[0] = 0;
  path.count = 0;
  if (!text) return;
  size_t len = std::strlen(text);
  if (len < 2) return;
  std::string t(text);
  // After the cut, the text is shortened to its last blank past position 2 so that no hex pair is
  // split.
  if (len > kCLAPathTextSize - 1) {
    LogTextNewLine("Path too long! Truncated!");
    t.resize(kCLAPathTextSize - 1);
    size_t blank = t.find_last_of(' ');
    if (blank != std::string::npos && blank > 2) t.resize(blank);
  }
  std::memcpy(path.text, t.c_str(), t.size() + 1);
  uint16_t count = 0;
  uint8_t bytes[kCLAPathBytes];
  // The text is read in steps of 3: two hex digits, then a blank or the end. Example: "02 01 01
  // 03" gives the bytes 02 01 01 03 at i = 0, 3, 6, 9. A trailing blank is accepted, while "2 01"
  // fails because its third character is not a blank.
  for (size_t i = 0; i < t.size(); i += 3) {
    bool ok = i + 1 < t.size() && (i + 2 == t.size() || t[i + 2] == ' ');
    int hi = ok ? hex_digit(t[i]) : -1;
    int lo = ok ? hex_digit(t[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      LogTextNewLine("Invalid Path String!");
      path.text[0] = 0;
      return;
    }
    if (count >= kCLAPathBytes) {
      LogTextNewLine("HEX Data Buffer Too Small!");
      path.text[0] = 0;
      return;
    }
    bytes[count++] = static_cast<uint8_t>(hi * 16 + lo);
  }
  // Bytes go into the block only after the whole text has parsed.
  std::memcpy(path.bytes, bytes, count);
  path.count = count;
}

// A null or empty text sets 0; a parse failure leaves the field unchanged.
void set_u32(uint32_t& field, const char* text, unsigned radix) {
  if (!text || !*text) {
    field = 0;
    return;
  }
  uint32_t v;
  if (zc::parse_cla_number(text, radix, 32, &v)) field = v;
}

void set_u16(uint16_t& field, const char* text, unsigned radix) {
  if (!text || !*text) {
    field = 0;
    return;
  }
  uint32_t v;
  if (zc::parse_cla_number(text, radix, 16, &v)) field = static_cast<uint16_t>(v);
}

// An empty field leaves the buffer untouched.
void copy_if_not_empty(char* buffer, const char* field) {
  if (buffer && field[0]) std::strcpy(buffer, field);
}

// A count above capacity is reported as 0; a null buffer turns the call into a length query.
uint16_t hex_path(const CLAPath& path, uint8_t* buffer) {
  uint16_t n = path.count <= kCLAPathBytes ? path.count : 0;
  if (buffer) std::memcpy(buffer, path.bytes, n);
  return n;
}

// Case-insensitive; a null text matches nothing.
bool word_is(const char* text, const char* word) { return text && strcasecmp(text, word) == 0; }

}  // namespace

namespace zc {

// The as_Get_any format is the radix bits ORed with a size code. Example: radix 16 and width 32
// give 0x40 | 3 = 0x43, and radix 10 and width 16 give 0x12. On failure *out is left unchanged.
bool parse_cla_number(const char* text, unsigned radix, unsigned width, uint32_t* out) {
  const uint16_t radix_bits = radix == 16 ? 0x40 : radix == 8 ? 0x30 : 0x10;
  const uint16_t size_code = width == 16 ? 2 : 3;
  if (width == 16) {
    uint16_t v = 0;
    if (!as_Get_any(&v, text ? text : "", static_cast<uint16_t>(radix_bits | size_code), sizeof v)) return false;
    *out = v;
  } else {
    uint32_t v = 0;
    if (!as_Get_any(&v, text ? text : "", static_cast<uint16_t>(radix_bits | size_code), sizeof v)) return false;
    *out = v;
  }
  return true;
}

}  // namespace zc

extern "C" {

CLAParams* as_GetDefaultCLAParams() { return &default_block(); }

// Each default path's text and bytes are set to match. Fields not named here stay zero: the DF1
// and ONET paths are empty and the three "set" flags are 0.
void as_SetCLADefaults(CLAParams* p) {
  if (!p) return;
  std::memset(p, 0, sizeof *p);
  p->commType = kCommDF1;
  p->protocol = kProtocolASA;
  set_path_text(p->cnetPath, "02 01 01 03");
  p->cnetPath.count = 4;
  std::memcpy(p->cnetPath.bytes, "\x02\x01\x01\x03", 4);
  set_path_text(p->dhpPath, "00 00 01 03");
  p->dhpPath.count = 4;
  std::memcpy(p->dhpPath.bytes, "\x00\x00\x01\x03", 4);
  set_path_text(p->enetPath, "01 03");
  p->enetPath.count = 2;
  std::memcpy(p->enetPath.bytes, "\x01\x03", 2);
  std::strcpy(p->cnetDriverName, "Jw_NQC-1");
  std::strcpy(p->enetDriverName, "TCP-1");
  std::strcpy(p->df1DriverName, "Jw_DF1-1");
  std::strcpy(p->dhpDriverName, "Jw_NQ-1");
  std::strcpy(p->onetDriverName, "Jw_DF1-1");
  p->kblStation = 1;
  p->portNumber = 1;
  p->secondMessageTimeOut = 32000;
  p->verbose = 0x2000;
  p->waitDelay = 400;
  p->numberCLR = 1;
  p->changeLogSize = 1000;
  p->srWarningCount = 1;
  std::strcpy(p->commSetup, "Velmora9000");
  p->msgTimeOut = 32000;
  p->connectionSize = 500;
  p->rpi = 8000000;
  p->debugMsgTimeOut = 32000;
  p->debugRpi = 8000000;
  std::strcpy(p->pipeMachineName, ".");
  p->readExecRungThreshold = 50;
  p->logFileMaximumSize = 262144000;
  p->clearMemoryMsgTimeOut = 32000;
  p->transactionMsgTimeOut = 39000;
}

// Each getter builds its own Block, so a read of the default block holds ASLibCS for that one
// field.
#define CLA_GET(name, type, field) \
  type name(CLAParams* p) {        \
    Block b(p);                    \
    return b->field;               \
  }
CLA_GET(as_GetCommType, uint32_t, commType)
CLA_GET(as_GetKBLStation, uint16_t, kblStation)
CLA_GET(as_GetPushWheel, uint16_t, portNumber)
CLA_GET(as_GetSecondMessageTimeOut, uint32_t, secondMessageTimeOut)
CLA_GET(as_GetVerbose, uint16_t, verbose)
CLA_GET(as_GetWaitDelay, uint32_t, waitDelay)
CLA_GET(as_GetForwardOpenTimeOut, uint16_t, forwardOpenTimeOut)
CLA_GET(as_GetStartingCLRtoRead, uint16_t, startingCLR)
CLA_GET(as_GetNumberCLRtoRead, uint16_t, numberCLR)
CLA_GET(as_GetChangeLogSize, uint32_t, changeLogSize)
CLA_GET(as_GetSRWarningCount, uint16_t, srWarningCount)
CLA_GET(as_GetMsgTimeOut, uint32_t, msgTimeOut)
CLA_GET(as_GetConnectionSize, uint32_t, connectionSize)
CLA_GET(as_GetRequestedPacketInterval, uint32_t, rpi)
CLA_GET(as_GetTimeOutMultiplier, uint32_t, timeOutMultiplier)
CLA_GET(as_GetDebugOverride, uint32_t, debugOverride)
CLA_GET(as_GetDebugMessageTimeOut, uint32_t, debugMsgTimeOut)
CLA_GET(as_GetDebugRequestedPacketInterval, uint32_t, debugRpi)
CLA_GET(as_GetDebugTimeOutMultiplier, uint32_t, debugTimeOutMultiplier)
CLA_GET(as_GetReadExecRungThreshold, uint32_t, readExecRungThreshold)
CLA_GET(as_GetLogFileMaximumSize, uint32_t, logFileMaximumSize)
CLA_GET(as_GetClearMemoryMessageTimeOut, uint32_t, clearMemoryMsgTimeOut)
CLA_GET(as_GetTransactionMessageTimeOut, uint32_t, transactionMsgTimeOut)
CLA_GET(as_GetUsePing, uint16_t, usePing)
CLA_GET(as_GetTelvaroKBLDiagnostics, uint32_t, telvaroKBLDiagnostics)
CLA_GET(as_isCLAFileNameSet, uint16_t, claFileNameSet)
CLA_GET(as_isADFTemplatePathSet, uint16_t, adfTemplatePathSet)
CLA_GET(as_isLogFilePathSet, uint16_t, logFilePathSet)
#undef CLA_GET

#define CLA_IS(name, expr)      \
  uint16_t name(CLAParams* p) { \
    Block b(p);                 \
    return (expr) ? 1 : 0;      \
  }
CLA_IS(as_isCommTypeDF1, b->commType == kCommDF1)
CLA_IS(as_isCommTypeCNET, b->commType == kCommCNET)
CLA_IS(as_isCommTypeDHP, b->commType == kCommDHP)
CLA_IS(as_isCommTypeENET, b->commType == kCommENET)
CLA_IS(as_isCommTypeONET, b->commType == kCommONET)
CLA_IS(as_isCommTypeNAVLIN, b->commType == kCommNAVLIN)
CLA_IS(as_isProtocolASA, b->protocol == kProtocolASA)
CLA_IS(as_isProtocolPCCCNOFRAG, b->protocol == kProtocolPCCCNOFRAG)
CLA_IS(as_isProtocolPCCC, b->protocol == kProtocolPCCC || b->protocol == kProtocolPCCCNOFRAG)
CLA_IS(as_isNAVLINOverASA, b->protocol == kProtocolASA && b->commType == kCommNAVLIN)
#undef CLA_IS

#define CLA_GET_TEXT(name, expr)          \
  void name(CLAParams* p, char* buffer) { \
    Block b(p);                           \
    copy_if_not_empty(buffer, expr);      \
  }
CLA_GET_TEXT(as_GetCNETPath, b->cnetPath.text)
CLA_GET_TEXT(as_GetDF1Path, b->df1Path.text)
CLA_GET_TEXT(as_GetDHPPath, b->dhpPath.text)
CLA_GET_TEXT(as_GetENETPath, b->enetPath.text)
CLA_GET_TEXT(as_GetONETPath, b->onetPath.text)
CLA_GET_TEXT(as_GetCNETDriverName, b->cnetDriverName)
CLA_GET_TEXT(as_GetENETDriverName, b->enetDriverName)
CLA_GET_TEXT(as_GetDF1DriverName, b->df1DriverName)
CLA_GET_TEXT(as_GetDHPDriverName, b->dhpDriverName)
CLA_GET_TEXT(as_GetONETDriverName, b->onetDriverName)
CLA_GET_TEXT(as_GetPipeMachineName, b->pipeMachineName)
#undef CLA_GET_TEXT

void as_GetCLAFileName(CLAParams* p, char* buffer) {
  Block b(p);
  // Copied only after the setter has run, whatever the field holds; the next two getters follow
  // the same rule.
  if (buffer && b->claFileNameSet) std::strcpy(buffer, b->claFileName);
}
void as_GetADFTemplatePath(CLAParams* p, char* buffer) {
  Block b(p);
  if (buffer && b->adfTemplatePathSet) std::strcpy(buffer, b->adfTemplatePath);
}
void as_GetLogFilePath(CLAParams* p, char* buffer) {
  Block b(p);
  if (buffer && b->logFilePathSet) std::strcpy(buffer, b->logFilePath);
}
void as_GetVOLCommSetup(CLAParams* p, char* buffer) {
  Block b(p);
  // Copied even when empty, unlike the other text getters.
  if (buffer) std::strcpy(buffer, b->commSetup);
}
void as_GetProtocolString(CLAParams* p, char* buffer) {
  Block b(p);
  if (!buffer) return;
  // Any other value gives the error text instead of a protocol name.
  switch (b->protocol) {
    case kProtocolASA: std::strcpy(buffer, "ASA"); break;
    case kProtocolPCCC: std::strcpy(buffer, "PCCC"); break;
    case kProtocolPCCCNOFRAG: std::strcpy(buffer, "PCCCNOFRAG"); break;
    default: std::strcpy(buffer, "BAD Protocol Value!"); break;
  }
}

uint16_t as_GetCNETHexPath(CLAParams* p, uint8_t* buffer) {
  Block b(p);
  return hex_path(b->cnetPath, buffer);
}
uint16_t as_GetDF1HexPath(CLAParams* p, uint8_t* buffer) {
  Block b(p);
  return hex_path(b->df1Path, buffer);
}
uint16_t as_GetDHPHexPath(CLAParams* p, uint8_t* buffer) {
  Block b(p);
  return hex_path(b->dhpPath, buffer);
}
uint16_t as_GetENETHexPath(CLAParams* p, uint8_t* buffer) {
  Block b(p);
  return hex_path(b->enetPath, buffer);
}
uint16_t as_GetONETHexPath(CLAParams* p, uint8_t* buffer) {
  Block b(p);
  return hex_path(b->onetPath, buffer);
}

// *size is in/out: the room on entry and the data length on return. Example: room 4 with 6 bytes
// stored sets *size to 6 and returns 0 without copying. A null buffer returns the length only. A
// null size returns 0.
uint16_t as_GetNAVLINData(CLAParams* p, uint8_t* buffer, uint16_t* size) {
  if (!size) return 0;
  Block b(p);
  uint16_t len = b->navlinLength <= kCLANavlinBytes ? b->navlinLength : 0;
  uint16_t room = *size;
  *size = len;
  if (len > room) return 0;
  if (buffer) std::memcpy(buffer, b->navlinData, len);
  return len;
}

void as_SetCommType(CLAParams* p, const char* text) {
  Block b(p);
  // "CNET" and "NQC" both select CNET; a null or unknown word selects DF1 with a warning.
  if (word_is(text, "DHP"))
    b->commType = kCommDHP;
  else if (word_is(text, "CNET") || word_is(text, "NQC"))
    b->commType = kCommCNET;
  else if (word_is(text, "ENET"))
    b->commType = kCommENET;
  else if (word_is(text, "ONET"))
    b->commType = kCommONET;
  else if (word_is(text, "NAVLIN"))
    b->commType = kCommNAVLIN;
  else if (word_is(text, "DF1"))
    b->commType = kCommDF1;
  else {
    b->commType = kCommDF1;
    LogTextNewLine("Warning: Bad Comm Type Value!  Defaulting to DF1...");
  }
}
void as_SetCommTypeDF1(CLAParams* p) {
  Block b(p);
  b->commType = kCommDF1;
}
void as_SetCommTypeCNET(CLAParams* p) {
  Block b(p);
  b->commType = kCommCNET;
}
void as_SetCommTypeDHP(CLAParams* p) {
  Block b(p);
  b->commType = kCommDHP;
}
void as_SetCommTypeENET(CLAParams* p) {
  Block b(p);
  b->commType = kCommENET;
}
void as_SetCommTypeONET(CLAParams* p) {
  Block b(p);
  b->commType = kCommONET;
}
void as_SetCommTypeNAVLIN(CLAParams* p) {
  Block b(p);
  b->commType = kCommNAVLIN;
}

void as_SetProtocol(CLAParams* p, const char* text) {
  Block b(p);
  // A null or unknown word selects ASA with a warning.
  if (word_is(text, "PCCC"))
    b->protocol = kProtocolPCCC;
  else if (word_is(text, "PCCCNOFRAG"))
    b->protocol = kProtocolPCCCNOFRAG;
  else if (word_is(text, "ASA"))
    b->protocol = kProtocolASA;
  else {
    b->protocol = kProtocolASA;
    LogTextNewLine("Warning: Bad protocol value!  Defaulting to ASA...");
  }
}

void as_SetCNETPath(CLAParams* p, const char* text) {
  Block b(p);
  set_path(b->cnetPath, text);
}
void as_SetDF1Path(CLAParams* p, const char* text) {
  Block b(p);
  set_path(b->df1Path, text);
}
void as_SetDHPPath(CLAParams* p, const char* text) {
  Block b(p);
  set_path(b->dhpPath, text);
}
void as_SetENETPath(CLAParams* p, const char* text) {
  Block b(p);
  set_path(b->enetPath, text);
}
void as_SetONETPath(CLAParams* p, const char* text) {
  Block b(p);
  set_path(b->onetPath, text);
}
void as_ClearCNETPath(CLAParams* p) {
  Block b(p);
  // The clear functions set the text to "00" with no bytes, so the hex getter returns 0 while the
  // text getter returns "00".
  set_path_text(b->cnetPath, "00");
}
void as_ClearDF1Path(CLAParams* p) {
  Block b(p);
  set_path_text(b->df1Path, "00");
}
void as_ClearDHPPath(CLAParams* p) {
  Block b(p);
  set_path_text(b->dhpPath, "00");
}
void as_ClearENETPath(CLAParams* p) {
  Block b(p);
  set_path_text(b->enetPath, "00");
}
void as_ClearONETPath(CLAParams* p) {
  Block b(p);
  set_path_text(b->onetPath, "00");
}

void as_SetCNETDriverName(CLAParams* p, const char* t) {
  Block b(p);
  // A name that does not fit its field empties it rather than being cut.
  set_whole_or_empty(b->cnetDriverName, kCLADriverNameSize, t);
}
void as_SetENETDriverName(CLAParams* p, const char* t) {
  Block b(p);
  set_whole_or_empty(b->enetDriverName, kCLADriverNameSize, t);
}
void as_SetDF1DriverName(CLAParams* p, const char* t) {
  Block b(p);
  set_whole_or_empty(b->df1DriverName, kCLADriverNameSize, t);
}
void as_SetDHPDriverName(CLAParams* p, const char* t) {
  Block b(p);
  set_whole_or_empty(b->dhpDriverName, kCLADriverNameSize, t);
}
void as_SetONETDriverName(CLAParams* p, const char* t) {
  Block b(p);
  set_whole_or_empty(b->onetDriverName, kCLADriverNameSize, t);
}
void as_SetPipeMachineName(CLAParams* p, const char* t) {
  Block b(p);
  set_whole_or_empty(b->pipeMachineName, kCLAPipeMachineSize, t);
}

void as_SetKBLStation(CLAParams* p, const char* text) {
  // Unlike set_u16, a null or empty text leaves the station unchanged; the number is read in
  // octal, and a parse failure also keeps the old value.
  if (!text || !*text) return;
  Block b(p);
  uint32_t v;
  if (zc::parse_cla_number(text, 8, 16, &v)) b->kblStation = static_cast<uint16_t>(v);
}
void as_SetPushWheel(CLAParams* p, const char* t) {
  Block b(p);
  // The push wheel value is kept in portNumber.
  set_u16(b->portNumber, t, 10);
}
void as_SetSecondMessageTimeOut(CLAParams* p, const char* t) {
  Block b(p);
  set_u32(b->secondMessageTimeOut, t, 10);
}
void as_SetWaitDelay(CLAParams* p, const char* t) {
  Block b(p);
  set_u32(b->waitDelay, t, 10);
}
void as_SetChangeLogSize(CLAParams* p, const char* t) {
  Block b(p);
  set_u32(b->changeLogSize, t, 10);
}
void as_SetTimeOutMultiplier(CLAParams* p, const char* t) {
  Block b(p);
  set_u32(b->timeOutMultiplier, t, 10);
}
void as_SetDebugTimeOutMultiplier(CLAParams* p, const char* t) {
  Block b(p);
  set_u32(b->debugTimeOutMultiplier, t, 10);
}
void as_SetForwardOpenTimeOut(CLAParams* p, const char* t) {
  Block b(p);
  set_u16(b->forwardOpenTimeOut, t, 10);
}
void as_SetVerbose(CLAParams* p, const char* t) {
  Block b(p);
  // Read in hex with no prefix handling; compare as_SetCLANumber.
  set_u16(b->verbose, t, 16);
}

// A "0x" or "0X" prefix selects hex, otherwise the text is decimal. Example: "0x1F" stores 31. An
// empty text, or "0x" alone, stores 0. A parse failure leaves the field unchanged. Width 16 writes
// 2 bytes and any other width writes 4.
void as_SetCLANumber(const char* text, void* field, uint16_t width) {
  if (!field) return;
  const char* t = text ? text : "";
  unsigned radix = 10;
  if (std::strlen(t) >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    radix = 16;
    t += 2;
  }
  uint32_t v = 0;
  if (*t && !zc::parse_cla_number(t, radix, width == 16 ? 16 : 32, &v)) return;
  if (width == 16) {
    uint16_t v16 = static_cast<uint16_t>(v);
    std::memcpy(field, &v16, sizeof v16);
  } else {
    std::memcpy(field, &v, sizeof v);
  }
}

void as_SetMsgTimeOutValue(CLAParams* p, uint32_t value) {
  Block b(p);
  // Example: 0xFFFFFFFF is logged and stored as 0x55555555.
  if (value > 0x55555555u) {
    LogTextNewLine("Warning: Bad TimeOut value!  Setting to default!");
    value = 0x55555555u;
  }
  b->msgTimeOut = value;
}

void as_SetMsgTimeOut(CLAParams* p, const char* text) {
  Block b(p);
  // Starting from the current value means a parse failure writes the same value back, through the
  // clamp.
  uint32_t v = b->msgTimeOut;
  as_SetCLANumber(text, &v, 32);
  // &*b hands over the resolved block, which is never null, so the inner Block does not enter
  // ASLibCS again.
  as_SetMsgTimeOutValue(&*b, v);
}

// These setters accept the 0x prefix through as_SetCLANumber.
#define CLA_SET_NUM(name, field, width)    \
  void name(CLAParams* p, const char* t) { \
    Block b(p);                            \
    as_SetCLANumber(t, &b->field, width);  \
  }
CLA_SET_NUM(as_SetConnectionSize, connectionSize, 32)
CLA_SET_NUM(as_SetRequestedPacketInterval, rpi, 32)
CLA_SET_NUM(as_SetDebugOverride, debugOverride, 32)
CLA_SET_NUM(as_SetDebugMessageTimeOut, debugMsgTimeOut, 32)
CLA_SET_NUM(as_SetDebugRequestedPacketInterval, debugRpi, 32)
CLA_SET_NUM(as_SetReadExecRungThreshold, readExecRungThreshold, 32)
CLA_SET_NUM(as_SetLogFileMaximumSize, logFileMaximumSize, 32)
CLA_SET_NUM(as_SetClearMemoryMessageTimeOut, clearMemoryMsgTimeOut, 32)
CLA_SET_NUM(as_SetTransactionMessageTimeOut, transactionMsgTimeOut, 32)
CLA_SET_NUM(as_SetTelvaroKBLDiagnostics, telvaroKBLDiagnostics, 32)
CLA_SET_NUM(as_SetUsePing, usePing, 16)
CLA_SET_NUM(as_SetNumberCLRtoRead, numberCLR, 16)
CLA_SET_NUM(as_SetStartingCLRtoRead, startingCLR, 16)
CLA_SET_NUM(as_SetSRWarningCount, srWarningCount, 16)
#undef CLA_SET_NUM

void as_SetCLAFileName(CLAParams* p, const char* text) {
  Block b(p);
  set_cut(b->claFileName, kCLAFileNameSize, text, "File Name Truncated to 8 Characters!");
  // The flag is set even when the text was null or empty, so the getter then copies an empty name.
  b->claFileNameSet = 1;
}
void as_SetVOLCommSetup(CLAParams* p, const char* text) {
  Block b(p);
  set_cut(b->commSetup, kCLACommSetupSize, text, "VOLCommSetup Value String Truncated!");
}
void as_SetADFTemplatePath(CLAParams* p, const char* text) {
  Block b(p);
  set_cut(b->adfTemplatePath, kCLADirSize, text, "ASAOBJ Value String Truncated!");
  b->adfTemplatePathSet = 1;
}
void as_SetLogFilePath(CLAParams* p, const char* text) {
  Block b(p);
  set_cut(b->logFilePath, kCLADirSize, text, "File Path String Truncated!");
  b->logFilePathSet = 1;
}

void as_PutNAVLINData(CLAParams* p, const uint8_t* bytes, uint16_t length) {
  Block b(p);
  // A null array or a length above capacity sets the length to 0 and keeps the old bytes; length 0
  // with valid bytes is accepted.
  if (!bytes || length > kCLANavlinBytes) {
    b->navlinLength = 0;
    return;
  }
  std::memcpy(b->navlinData, bytes, length);
  b->navlinLength = length;
}

void as_SetCLATopLevelRegistryKey(CLAParams*, const char* text) {
  // The block argument is ignored because the registry location is process-wide; the setter's
  // status is dropped.
  zc::ASLibLock lock;
  as_SetTopLevelRegistryKey(text);
}
void as_SetCLA2ndLevelRegistryKey(CLAParams*, const char* text) {
  zc::ASLibLock lock;
  as_Set2ndLevelRegistryKey(text);
}

// Each abm_ function forwards to the matching as_ function with the same arguments.
uint32_t abm_as_GetMsgTimeOut(CLAParams* p) { return as_GetMsgTimeOut(p); }
void abm_as_SetMsgTimeOut(CLAParams* p, const char* t) { as_SetMsgTimeOut(p, t); }
void abm_as_SetProtocol(CLAParams* p, const char* t) { as_SetProtocol(p, t); }
void abm_as_GetProtocolString(CLAParams* p, char* b) { as_GetProtocolString(p, b); }
void abm_as_GetVOLCommSetup(CLAParams* p, char* b) { as_GetVOLCommSetup(p, b); }
void abm_as_SetVOLCommSetup(CLAParams* p, const char* t) { as_SetVOLCommSetup(p, t); }
void abm_as_GetCLAFileName(CLAParams* p, char* b) { as_GetCLAFileName(p, b); }
void abm_as_SetCLAFileName(CLAParams* p, const char* t) { as_SetCLAFileName(p, t); }
void abm_as_SetNAVLINData(CLAParams* p, const char* t) { as_SetNAVLINData(p, t); }

}  // extern "C"
