/*
 * Maps a PCCC command packet to a display row. as_GetPCCCFunctionCode picks the function code out
 * of the packet by its command byte, and as_LookupPCCCCommand searches the constant row array for
 * the (command, function code) pair. The three packet helpers chain those two steps and each fills
 * a single out-pointer. Every returned text points into the static array or the "Unknown"
 * constant, so it stays valid for the life of the program and must not be freed. The zc helpers
 * give indexed access to the rows and strip the alignment tabs from a description.
 */
#include "comm/core/pccctable.h"

#include <cstring>

#include "comm/core/aslog.h"

namespace {

// Given for each requested text when no row matches; the same pointer serves the mnemonic, the
// description and the syntax.
constexpr const char* kUnknown = "Unknown";

// Searched from the first row.
constexpr PCCCCommand kCommands[] = {
    {"PRW", 0x00, 0xFF, "PRotected Write\t\t\t\t\t", "station location operand"},
    {"UNR", 0x01, 0xFF, "UNprotected Read\t\t\t\t", "station location size => symbol"},
    {"PBW", 0x02, 0xFF, "Protected Bit Write\t\t\t\t", "station location mask operand"},
    {"UBW", 0x05, 0xFF, "Unprotected Bit Write\t\t\t\t", "station location mask operand"},
    {"UNW", 0x08, 0xFF, "UNprotected Write\t\t\t\t", "station location operand"},
    {"ECO", 0x06, 0x00, "EChO diagnostic loop\t\t\t\t", "station data => data"},
    {"RDC", 0x06, 0x01, "Read Diagnostic Counters\t\t\t", "station address size => counters"},
    {"IHS", 0x06, 0x03, "Identify Host and Status\t\t\t", "station => type status"},
    {"CDC", 0x06, 0x07, "Clear Diagnostic Counters\t\t\t", "station"},
    {"WRW", 0x0F, 0x00, "Word Range Write\t\t\t\t", "station address elements operand"},
    {"WRR", 0x0F, 0x01, "Word Range Read\t\t\t\t\t", "station address elements => symbol"},
    {"BIW", 0x0F, 0x02, "BIt Write\t\t\t\t\t", "station address mask operand"},
    {"GFM", 0x0F, 0x10, "Get Function Mask\t\t\t\t", "station => mask"},
    {"GER", 0x0F, 0x11, "Get Edit Resource\t\t\t\t", "station => resource"},
    {"RER", 0x0F, 0x12, "Return Edit Resource\t\t\t\t", "station"},
    {"CER", 0x0F, 0x13, "Check Edit Resource\t\t\t\t", "station => resource"},
    {"STE", 0x0F, 0x14, "Set Test Edits mode\t\t\t\t", "station"},
    {"RTE", 0x0F, 0x15, "Reset Test Edits mode\t\t\t\t", "station"},
    {"PHR", 0x0F, 0x17, "PHysical Read\t\t\t\t\t", "station address size => symbol"},
    {"PHW", 0x0F, 0x18, "PHysical Write\t\t\t\t\t", "station address operand"},
    {"ASE", 0x0F, 0x1A, "ASsemble Edits\t\t\t\t\t", "station"},
    {"RMW", 0x0F, 0x26, "Read Modify Write\t\t\t\t", "station address and-mask or-mask"},
    {"CRS", 0x0F, 0x27, "CReate Section\t\t\t\t\t", "station address size"},
    {"DES", 0x0F, 0x28, "DElete Section\t\t\t\t\t", "station address"},
    {"RSS", 0x0F, 0x29, "Read Section Size\t\t\t\t", "station address => size elements [privilege] type"},
    {"DCB", 0x0F, 0x2E, "Deallocate Command Block\t\t\t", "station block"},
    {"RIO", 0x0F, 0x33, "Read word I/O\t\t\t\t\t", "station address size => symbol"},
    {"SEA", 0x0F, 0x36, "SEarch for Address\t\t\t\t", "station address address control string => address"},
    {"SEI", 0x0F, 0x38, "SEarch for Instruction\t\t\t\t", "station address instruction => address"},
    {"SPM", 0x0F, 0x3A, "Set Processor Mode\t\t\t\t", "station mode"},
    {"ENF", 0x0F, 0x3E, "ENter Forces\t\t\t\t\t", "station address mask operand"},
    {"REF", 0x0F, 0x3F, "REmove Forces\t\t\t\t\t", "station"},
    {"EAF", 0x0F, 0x40, "EnAble Forces\t\t\t\t\t", "station"},
    {"DIF", 0x0F, 0x41, "DIsable Forces\t\t\t\t\t", "station"},
    {"SCB", 0x0F, 0x44, "Save Command Block\t\t\t\t", "station command => block"},
    {"ECB", 0x0F, 0x45, "Execute Command Block\t\t\t\t", "station block"},
    {"DPR", 0x0F, 0x50, "Download Physical Request\t\t\t", "station address size"},
    {"DLC", 0x0F, 0x52, "DownLoad Completed\t\t\t\t", "station"},
    {"ULR", 0x0F, 0x53, "UpLoad all Request\t\t\t\t", "station => size"},
    {"ULC", 0x0F, 0x55, "UpLoad Completed\t\t\t\t", "station"},
    {"DLR", 0x0F, 0x56, "Download Logical Request\t\t\t", "station address size"},
    {"INM", 0x0F, 0x57, "INitialize Memory\t\t\t\t", "station"},
    {"STM", 0x0F, 0x58, "STore Memory\t\t\t\t\t", "station"},
    {"RSM", 0x0F, 0x59, "ReStore Memory\t\t\t\t\t", "station"},
    {"RRD", 0x0F, 0x5A, "Read Rung Data\t\t\t\t\t", "station address rung => symbol"},
    {"INI", 0x0F, 0x5B, "INsert Instructions\t\t\t\t", "station address operand"},
    {"REI", 0x0F, 0x5C, "REmove Instructions\t\t\t\t", "station address size"},
    {"MPF", 0x0F, 0x5E, "Modify File\t\t\t\t\t", "station address size type"},
    {"RST", 0x0F, 0x5F, "Read Sfc sTatus\t\t\t\t\t", "station address => status"},
    {"GRP", 0x0F, 0x62, "Get Read Privilege\t\t\t\t", "station => privilege"},
    {"CAF", 0x0F, 0x63, "Clear All Forces\t\t\t\t", "station"},
    {"RNE", 0x0F, 0x66, "Rung Number to Element\t\t\t\t", "station address rung => element"},
    {"TYW", 0x0F, 0x67, "TYped Write\t\t\t\t\t", "station address elements operand"},
    {"TYR", 0x0F, 0x68, "TYped Read\t\t\t\t\t", "station address elements => symbol"},
    {"ENR", 0x0F, 0x69, "Element Number to Rung\t\t\t\t", "station address element => rung"},
    {"REC", 0x0F, 0x6A, "REConfigure 1/4 1/2 racks\t\t\t", "station rack configuration"},
    {"WBT", 0x0F, 0x6B, "Write Block Transfer\t\t\t\t", "station address size operand"},
    {"RBT", 0x0F, 0x6C, "Read Block Transfer\t\t\t\t", "station address size => symbol"},
    {"PBT", 0x0F, 0x6D, "Perform Block Transfer\t\t\t\t", "station R/W R G S timeout size address"},
    {"IAW", 0x0F, 0x76, "Issue Access Word\t\t\t\t", "station access => word"},
    {"CAW", 0x0F, 0x77, "Cancel Access Word\t\t\t\t", "station word"},
    {"RAW", 0x0F, 0x78, "Replace Access Word\t\t\t\t", "station word access"},
    {"RWN", 0x0F, 0x79, "Read modify Write N\t\t\t\t", "station address and-mask or-mask count"},
    {"CFA", 0x0F, 0x7E, "Change File Access bits\t\t\t\t", "station address access"},
    {"ESF", 0x0F, 0x81, "Enable all Sfc Forces\t\t\t\t", "station"},
    {"DSF", 0x0F, 0x82, "Disable all Sfc Forces\t\t\t\t", "station"},
    {"LRD", 0x0F, 0x8C, "Large ReaD\t\t\t\t\t", "station address size => symbol"},
    {"SAD", 0x0F, 0x8D, "read Sfc Active Descriptors\t\t\t", "station address => descriptors"},
    {"SFF", 0x0F, 0x8E, "r/m/w SFc transition Forces\t\t\t", "station address mask operand"},
    {"RSP", 0x0F, 0x8F, "Reconfigure System Ports\t\t\t", "station port configuration"},
    {"RSC", 0x0F, 0x90, "ReStore Configuration\t\t\t\t", "station configuration"},
    {"OPC", 0x10, 0x08, "Offline Physical Configure\t\t\t", "station command host series memory mask => symbol"},
    {"ZIP", 0xFF, 0xFF, "ZIP command\t\t\t\t\t", "station command"},
    {"ZAP", 0x0F, 0xFF, "ZAP command\t\t\t\t\t", "station command"},
    {"PLR2", 0x0F, 0xA1, "Protected typed Logical Read w/ 2 address fields\t",
     "station size file type element => symbol"},
    {"PLR3", 0x0F, 0xA2, "Protected typed Logical Read w/ 2 address fields\t",
     "station size file type element subelement => symbol"},
    {"PLW2", 0x0F, 0xA9, "Protected typed Logical Write w/ 2 address fields\t",
     "station size file type element operand"},
    {"PLW3", 0x0F, 0xAA, "Protected typed Logical Write w/ 3 address fields\t",
     "station size file type element subelement operand"},
    {"PLWM", 0x0F, 0xAB, "Protected typed Logical Write a mask\t\t",
     "station size file type element subelement mask operand"},
    {"CON", 0x0A, 0xFF, "CONnected service\t\t\t\t", "station symbol => symbol"},
    {"UNC", 0x0B, 0xFF, "UNConnected service\t\t\t\t", "station symbol => symbol"},
};
// Ties the row count to kPcccCommandRows, which also bounds zc::pccc_command_row. Adding or
// removing a row breaks the build until that constant is changed to match.
static_assert(sizeof kCommands / sizeof kCommands[0] == kPcccCommandRows);

// Linear scan that returns the first row whose command byte and function code both match, or null.
// A function code of 0xFF matches the rows of commands that have none, so a 0x08 packet (code
// 0xFF) finds UNW. Command 0x0F depends on its fifth byte: with 0x68 it finds TYR, and with 0xFF
// it finds ZAP.
const PCCCCommand* find(uint8_t command, uint8_t functionCode) {
  for (const auto& c : kCommands) {
    if (c.command == command && c.functionCode == functionCode) return &c;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// Each out-pointer may be null and is then skipped, so callers ask only for the texts they need.
// Descriptions come back with their trailing alignment tabs still attached.
void as_LookupPCCCCommand(uint8_t command, uint8_t functionCode, const char** mnemonic, const char** description,
                          const char** syntax) {
  const PCCCCommand* c = find(command, functionCode);
  if (mnemonic) *mnemonic = c ? c->mnemonic : kUnknown;
  if (description) *description = c ? c->description : kUnknown;
  if (syntax) *syntax = c ? c->syntax : kUnknown;
}

// A null packet yields 0xFF without reading anything. For 0x06, 0x0F and 0x10 the function code
// sits at offset 4, so {0x06, a, b, c, 0x03} gives 0x03 and then IHS. The listed single-code
// commands return 0xFF so that the lookup matches their 0xFF rows. Any other command byte is
// logged as an error and triggers a debug checkpoint, but still returns 0xFF.
uint8_t as_GetPCCCFunctionCode(const uint8_t* packet) {
  if (!packet) return kPcccNoFunctionCode;
  switch (packet[0]) {
    case 0x06:
    case 0x0F:
    case 0x10: return packet[4];
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x05:
    case 0x08:
    case 0x0A:
    case 0x0B:
    case 0x0E:
    case 0xFF: return kPcccNoFunctionCode;
    default:
      LogTextNewLine("*ERROR* - Unknown PCCC Command Code!");
      as_DebugCheckpoint("STEP; SHOW CALLS");
      return kPcccNoFunctionCode;
  }
}

// Both pointers must be non-null, or nothing is written and *out keeps its old value. The
// description and syntax variants below follow the same rule and differ only in which out slot
// they pass.
void as_GetPCCCMnemonic(const uint8_t* packet, const char** out) {
  if (out && packet) as_LookupPCCCCommand(packet[0], as_GetPCCCFunctionCode(packet), out, nullptr, nullptr);
}

void as_GetPCCCDescription(const uint8_t* packet, const char** out) {
  if (out && packet) as_LookupPCCCCommand(packet[0], as_GetPCCCFunctionCode(packet), nullptr, out, nullptr);
}

void as_GetPCCCSyntax(const uint8_t* packet, const char** out) {
  if (out && packet) as_LookupPCCCCommand(packet[0], as_GetPCCCFunctionCode(packet), nullptr, nullptr, out);
}

}  // extern "C"

namespace zc {

// Indices 0 to kPcccCommandRows-1 give the rows in array order, so 0 is PRW and 80 is UNC; any
// higher index gives null.
const PCCCCommand* pccc_command_row(uint16_t index) { return index < kPcccCommandRows ? &kCommands[index] : nullptr; }

// A null text gives an empty string. Only tabs at the end are removed, so "ZIP command\t\t\t\t\t"
// becomes "ZIP command", while inner tabs and trailing spaces stay.
std::string without_trailing_tabs(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && s.back() == '\t') s.pop_back();
  return s;
}

}  // namespace zc
