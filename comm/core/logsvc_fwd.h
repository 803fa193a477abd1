// The few log-service entry points that the codecs and value conversion use.
// The log service proper (callback installation, the packet log writer) lives
// in its own source; until it is linked in, the weak defaults in
// valueconv_weak.cpp stand in and do nothing. The real definitions must keep
// exactly these names, C linkage and signatures so that they replace them.
#pragma once
#include <cstdint>

extern "C" {
// Hands the text unchanged to the installed log callback (no lock).
void LogText(const char* text);
// Hands "\r\n" followed by the text (NULL: "\r\n" alone) to the callback.
void LogTextNewLine(const char* text);
// The checkpoint hook: counts the checkpoint and tells the debug service.
// Callers pass "STEP; SHOW CALLS" and go on with their own fallback.
void as_DebugCheckpoint(const char* tag);
}
