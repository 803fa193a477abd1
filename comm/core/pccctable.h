// The PCCC command table: each (command byte, function code) pair of the
// older command/reply protocol with its mnemonic, description and argument
// syntax, for the packet displays. Descriptions are stored followed by tab
// characters that align them in a listing; whoever shows one removes the
// trailing tabs.
#pragma once
#include <cstdint>
#include <string>

constexpr uint8_t kPcccNoFunctionCode = 0xFF;
constexpr uint16_t kPcccCommandRows = 81;

struct PCCCCommand {
  const char* mnemonic;
  uint8_t command;
  uint8_t functionCode;  // 0xFF: a command without function code
  const char* description;
  const char* syntax;  // "=>" comes before what the reply returns
};

extern "C" {
// Each given out-pointer receives the row's text, or "Unknown" when no row
// has both codes.
void as_LookupPCCCCommand(uint8_t command, uint8_t functionCode, const char** mnemonic, const char** description,
                          const char** syntax);
// The function code of a command packet (its fifth byte for commands 0x06,
// 0x0F and 0x10, else 0xFF). The packet holds at least 5 bytes for those.
uint8_t as_GetPCCCFunctionCode(const uint8_t* packet);
void as_GetPCCCMnemonic(const uint8_t* packet, const char** out);
void as_GetPCCCDescription(const uint8_t* packet, const char** out);
void as_GetPCCCSyntax(const uint8_t* packet, const char** out);
}

namespace zc {
// Row i of the table (0 to 80), NULL beyond.
const PCCCCommand* pccc_command_row(uint16_t index);
// A description without its trailing tabs.
std::string without_trailing_tabs(const char* text);
}  // namespace zc
