// The communication parameter block: how to reach a controller, time-outs,
// change-log reading, directories, topology target data and switches. The
// library keeps one default block; every accessor takes a block pointer and
// NULL selects the default block (then the accessor holds ASLibCS for its
// work). Setters never fail: bad texts are cut, emptied or replaced, each with
// a warning line in the log.
#pragma once
#include <cstdint>
#include <functional>

constexpr size_t kCLAPathTextSize = 1024;
constexpr size_t kCLAPathBytes = 510;
constexpr size_t kCLADriverNameSize = 512;
constexpr size_t kCLAFileNameSize = 64;
constexpr size_t kCLACommSetupSize = 256;
constexpr size_t kCLADirSize = 1024;
constexpr size_t kCLAPipeMachineSize = 64;
constexpr size_t kCLANavlinBytes = 510;

struct CLAPath {
  char text[kCLAPathTextSize];  // two-digit hex words separated by single blanks
  uint16_t count;
  uint8_t bytes[kCLAPathBytes];
};

// Comm types and protocols.
enum : uint32_t { kCommDF1 = 0, kCommCNET = 1, kCommDHP = 2, kCommENET = 3, kCommONET = 4, kCommNAVLIN = 5 };
enum : uint32_t { kProtocolPCCC = 1, kProtocolASA = 2, kProtocolPCCCNOFRAG = 3 };

// The fields in the order of the stored block.
struct CLAParams {
  uint32_t commType;
  uint32_t protocol;
  CLAPath cnetPath, df1Path, dhpPath, enetPath, onetPath;
  char cnetDriverName[kCLADriverNameSize];
  char enetDriverName[kCLADriverNameSize];
  char df1DriverName[kCLADriverNameSize];
  char dhpDriverName[kCLADriverNameSize];
  char onetDriverName[kCLADriverNameSize];
  uint16_t kblStation;
  uint16_t portNumber;
  char claFileName[kCLAFileNameSize];
  uint32_t secondMessageTimeOut;
  uint16_t verbose;
  uint32_t waitDelay;
  uint16_t forwardOpenTimeOut;
  uint16_t startingCLR;
  uint16_t numberCLR;
  uint32_t changeLogSize;
  uint16_t srWarningCount;
  char commSetup[kCLACommSetupSize];
  char adfTemplatePath[kCLADirSize];
  char logFilePath[kCLADirSize];
  uint16_t logFilePathSet;
  uint16_t claFileNameSet;
  uint16_t adfTemplatePathSet;
  uint32_t msgTimeOut;
  uint32_t connectionSize;
  uint32_t rpi;
  uint32_t timeOutMultiplier;
  uint32_t debugOverride;
  uint32_t debugMsgTimeOut;
  uint32_t debugRpi;
  uint32_t debugTimeOutMultiplier;
  char pipeMachineName[kCLAPipeMachineSize];
  uint32_t readExecRungThreshold;
  uint32_t logFileMaximumSize;
  uint16_t navlinLength;
  uint8_t navlinData[kCLANavlinBytes];
  uint32_t clearMemoryMsgTimeOut;
  uint32_t transactionMsgTimeOut;
  uint16_t usePing;
  uint32_t telvaroKBLDiagnostics;
};

extern "C" {
CLAParams* as_GetDefaultCLAParams();
// Fills a block with the load-time defaults.
void as_SetCLADefaults(CLAParams* p);

// Numeric getters.
uint32_t as_GetCommType(CLAParams* p);
uint16_t as_GetKBLStation(CLAParams* p);
uint16_t as_GetPushWheel(CLAParams* p);
uint32_t as_GetSecondMessageTimeOut(CLAParams* p);
uint16_t as_GetVerbose(CLAParams* p);
uint32_t as_GetWaitDelay(CLAParams* p);
uint16_t as_GetForwardOpenTimeOut(CLAParams* p);
uint16_t as_GetStartingCLRtoRead(CLAParams* p);
uint16_t as_GetNumberCLRtoRead(CLAParams* p);
uint32_t as_GetChangeLogSize(CLAParams* p);
uint16_t as_GetSRWarningCount(CLAParams* p);
uint32_t as_GetMsgTimeOut(CLAParams* p);
uint32_t as_GetConnectionSize(CLAParams* p);
uint32_t as_GetRequestedPacketInterval(CLAParams* p);
uint32_t as_GetTimeOutMultiplier(CLAParams* p);
uint32_t as_GetDebugOverride(CLAParams* p);
uint32_t as_GetDebugMessageTimeOut(CLAParams* p);
uint32_t as_GetDebugRequestedPacketInterval(CLAParams* p);
uint32_t as_GetDebugTimeOutMultiplier(CLAParams* p);
uint32_t as_GetReadExecRungThreshold(CLAParams* p);
uint32_t as_GetLogFileMaximumSize(CLAParams* p);
uint32_t as_GetClearMemoryMessageTimeOut(CLAParams* p);
uint32_t as_GetTransactionMessageTimeOut(CLAParams* p);
uint16_t as_GetUsePing(CLAParams* p);
uint32_t as_GetTelvaroKBLDiagnostics(CLAParams* p);
uint16_t as_isCLAFileNameSet(CLAParams* p);
uint16_t as_isADFTemplatePathSet(CLAParams* p);
uint16_t as_isLogFilePathSet(CLAParams* p);

// Predicates.
uint16_t as_isCommTypeDF1(CLAParams* p);
uint16_t as_isCommTypeCNET(CLAParams* p);
uint16_t as_isCommTypeDHP(CLAParams* p);
uint16_t as_isCommTypeENET(CLAParams* p);
uint16_t as_isCommTypeONET(CLAParams* p);
uint16_t as_isCommTypeNAVLIN(CLAParams* p);
uint16_t as_isProtocolASA(CLAParams* p);
uint16_t as_isProtocolPCCCNOFRAG(CLAParams* p);
uint16_t as_isProtocolPCCC(CLAParams* p);
uint16_t as_isNAVLINOverASA(CLAParams* p);

// Text getters (the caller's buffer is at least as large as the field).
void as_GetCNETPath(CLAParams* p, char* buffer);
void as_GetDF1Path(CLAParams* p, char* buffer);
void as_GetDHPPath(CLAParams* p, char* buffer);
void as_GetENETPath(CLAParams* p, char* buffer);
void as_GetONETPath(CLAParams* p, char* buffer);
void as_GetCNETDriverName(CLAParams* p, char* buffer);
void as_GetENETDriverName(CLAParams* p, char* buffer);
void as_GetDF1DriverName(CLAParams* p, char* buffer);
void as_GetDHPDriverName(CLAParams* p, char* buffer);
void as_GetONETDriverName(CLAParams* p, char* buffer);
void as_GetPipeMachineName(CLAParams* p, char* buffer);
void as_GetCLAFileName(CLAParams* p, char* buffer);
void as_GetADFTemplatePath(CLAParams* p, char* buffer);
void as_GetLogFilePath(CLAParams* p, char* buffer);
void as_GetVOLCommSetup(CLAParams* p, char* buffer);
void as_GetProtocolString(CLAParams* p, char* buffer);

// Byte getters.
uint16_t as_GetCNETHexPath(CLAParams* p, uint8_t* buffer);
uint16_t as_GetDF1HexPath(CLAParams* p, uint8_t* buffer);
uint16_t as_GetDHPHexPath(CLAParams* p, uint8_t* buffer);
uint16_t as_GetENETHexPath(CLAParams* p, uint8_t* buffer);
uint16_t as_GetONETHexPath(CLAParams* p, uint8_t* buffer);
uint16_t as_GetNAVLINData(CLAParams* p, uint8_t* buffer, uint16_t* size);

// Setters (text forms as the letter words give them).
void as_SetCommType(CLAParams* p, const char* text);
void as_SetCommTypeDF1(CLAParams* p);
void as_SetCommTypeCNET(CLAParams* p);
void as_SetCommTypeDHP(CLAParams* p);
void as_SetCommTypeENET(CLAParams* p);
void as_SetCommTypeONET(CLAParams* p);
void as_SetCommTypeNAVLIN(CLAParams* p);
void as_SetProtocol(CLAParams* p, const char* text);
void as_SetCNETPath(CLAParams* p, const char* text);
void as_SetDF1Path(CLAParams* p, const char* text);
void as_SetDHPPath(CLAParams* p, const char* text);
void as_SetENETPath(CLAParams* p, const char* text);
void as_SetONETPath(CLAParams* p, const char* text);
void as_ClearCNETPath(CLAParams* p);
void as_ClearDF1Path(CLAParams* p);
void as_ClearDHPPath(CLAParams* p);
void as_ClearENETPath(CLAParams* p);
void as_ClearONETPath(CLAParams* p);
void as_SetCNETDriverName(CLAParams* p, const char* text);
void as_SetENETDriverName(CLAParams* p, const char* text);
void as_SetDF1DriverName(CLAParams* p, const char* text);
void as_SetDHPDriverName(CLAParams* p, const char* text);
void as_SetONETDriverName(CLAParams* p, const char* text);
void as_SetKBLStation(CLAParams* p, const char* text);
void as_SetPushWheel(CLAParams* p, const char* text);
void as_SetSecondMessageTimeOut(CLAParams* p, const char* text);
void as_SetWaitDelay(CLAParams* p, const char* text);
void as_SetChangeLogSize(CLAParams* p, const char* text);
void as_SetTimeOutMultiplier(CLAParams* p, const char* text);
void as_SetDebugTimeOutMultiplier(CLAParams* p, const char* text);
void as_SetForwardOpenTimeOut(CLAParams* p, const char* text);
void as_SetVerbose(CLAParams* p, const char* text);
void as_SetMsgTimeOut(CLAParams* p, const char* text);
void as_SetMsgTimeOutValue(CLAParams* p, uint32_t value);
void as_SetConnectionSize(CLAParams* p, const char* text);
void as_SetRequestedPacketInterval(CLAParams* p, const char* text);
void as_SetDebugOverride(CLAParams* p, const char* text);
void as_SetDebugMessageTimeOut(CLAParams* p, const char* text);
void as_SetDebugRequestedPacketInterval(CLAParams* p, const char* text);
void as_SetReadExecRungThreshold(CLAParams* p, const char* text);
void as_SetLogFileMaximumSize(CLAParams* p, const char* text);
void as_SetClearMemoryMessageTimeOut(CLAParams* p, const char* text);
void as_SetTransactionMessageTimeOut(CLAParams* p, const char* text);
void as_SetTelvaroKBLDiagnostics(CLAParams* p, const char* text);
void as_SetUsePing(CLAParams* p, const char* text);
void as_SetNumberCLRtoRead(CLAParams* p, const char* text);
void as_SetStartingCLRtoRead(CLAParams* p, const char* text);
void as_SetSRWarningCount(CLAParams* p, const char* text);
void as_SetCLAFileName(CLAParams* p, const char* text);
void as_SetVOLCommSetup(CLAParams* p, const char* text);
void as_SetADFTemplatePath(CLAParams* p, const char* text);
void as_SetLogFilePath(CLAParams* p, const char* text);
void as_SetPipeMachineName(CLAParams* p, const char* text);
void as_SetNAVLINData(CLAParams* p, const char* text);
void as_PutNAVLINData(CLAParams* p, const uint8_t* bytes, uint16_t length);
void as_SetCLATopLevelRegistryKey(CLAParams* p, const char* text);
void as_SetCLA2ndLevelRegistryKey(CLAParams* p, const char* text);
// Numeric text: "0x"/"0X" then hexadecimal, else decimal; width 16 or 32.
void as_SetCLANumber(const char* text, void* field, uint16_t width);

// Exports carrying the same operations.
uint32_t abm_as_GetMsgTimeOut(CLAParams* p);
void abm_as_SetMsgTimeOut(CLAParams* p, const char* text);
void abm_as_SetProtocol(CLAParams* p, const char* text);
void abm_as_GetProtocolString(CLAParams* p, char* buffer);
void abm_as_GetVOLCommSetup(CLAParams* p, char* buffer);
void abm_as_SetVOLCommSetup(CLAParams* p, const char* text);
void abm_as_GetCLAFileName(CLAParams* p, char* buffer);
void abm_as_SetCLAFileName(CLAParams* p, const char* text);
void abm_as_SetNAVLINData(CLAParams* p, const char* text);
}

namespace zc {

// Text to number in a fixed radix (8, 10 or 16) through the value
// conversion (as_Get_any). False on an error status (the conversion has
// written its message); warnings store the conversion's value.
bool parse_cla_number(const char* text, unsigned radix, unsigned width, uint32_t* out);

// The lines of the parameter display of a block (NULL = default block): sink
// gets each text and whether it starts a new line. Takes no LogFileCS.
void display_cla_params(CLAParams* p, const std::function<void(const char* text, bool newline)>& sink);

// The process-wide loading state (for the library start and tests).
bool cla_letter_given(char flag, char letter);

}  // namespace zc
