// Weak stand-ins for the log service entry points (see logsvc_fwd.h). The
// log service's own definitions replace them when they are linked in.
#include "comm/core/logsvc_fwd.h"

extern "C" {
__attribute__((weak)) void LogText(const char*) {}
__attribute__((weak)) void LogTextNewLine(const char*) {}
__attribute__((weak)) void as_DebugCheckpoint(const char*) {}
}
