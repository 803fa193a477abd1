#include "comm/messages/cminit.h"

#include "comm/messages/classobj.h"

extern "C" {
uint16_t cm_Init(const char* logName) { return oa_Init(logName); }
uint16_t cm_Exit() { return oa_Exit(nullptr); }
}
