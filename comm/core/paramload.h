// Loading of the parameter block from the load-time defaults, the registry
// items, the registry value CommandLine and the caller's argument words (in
// rising priority), the debug overrides, the parameter display and the help
// text of the letter tables.
#pragma once
#include <cstdint>

#include "comm/core/claparams.h"

extern "C" {
void as_InitCLAParams(CLAParams* p, int argc, const char* const* argv);
void InitCLAParams(CLAParams* p, int argc, const char* const* argv);
void abm_as_InitCLAParams(CLAParams* p, int argc, const char* const* argv);
void as_DisplayCLAParams(CLAParams* p);
void DisplayCLAParams(CLAParams* p);
void abm_as_DisplayCLAParams(CLAParams* p);
void as_DisplayCLAHelpText();
void abm_as_DisplayCLAHelpText();
int as_GetCLARegKeyValues(int* count, char*** words);
int GetCLARegKeyValues(int* count, char*** words);
bool as_isCLAInitialized();
void as_CheckAndSetCommType(CLAParams* p, const char* word);
void as_CheckAndSetProtocol(CLAParams* p, const char* word);
void as_CheckAndSetCommPort(CLAParams* p, const char* text);
// A target file (whitespace-separated hex numbers, one byte each): with a
// buffer the bytes are copied when there are at least 5 and fewer than size;
// with no buffer they are written to the registry value NavlinData.
uint16_t as_ReadNavlinTargetFile(const char* fileName, uint8_t* buffer, uint16_t size);
}

namespace zc {
// Applies the text of one registry item through the setter of its row (the
// registry-parameter record of the library start). False when the item has
// no setter.
bool apply_registry_item_text(CLAParams* p, uint16_t itemId, const char* text);
// Forgets what the first load read (registry items and words, the given
// letters) and refills the default block with the load-time defaults.
void forget_loaded_parameters_for_test();
}  // namespace zc
