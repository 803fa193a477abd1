// Start and stop of the communication library's general services,
// reference counted: the first start creates the two library locks, checks
// the sizes of the library's fixed-size integer types and builds the CIP
// service table; the final stop clears the registered class table, frees
// the service table, reports memory still allocated and closes the locks.
// Callers serialise the calls.
#pragma once
#include <cstdint>

// The library's fixed-size integer types.
typedef uint8_t QxUINT8;
typedef int8_t QxINT8;
typedef uint8_t QxUSINT;
typedef int8_t QxSINT;
typedef uint16_t QxUINT16;
typedef int16_t QxINT16;
typedef uint16_t QxUINT;
typedef int16_t QxINT;
typedef uint32_t QxUINT32;
typedef int32_t QxINT32;
typedef uint32_t QxUDINT;
typedef int32_t QxDINT;
typedef uint64_t QxUINT64;
typedef int64_t QxINT64;
typedef uint64_t QxULINT;
typedef int64_t QxLINT;
typedef uint64_t QxUINTI64;
typedef int64_t QxINTI64;
typedef uint64_t QxULINTI;
typedef int64_t QxLINTI;
typedef uint32_t QxACADDR;  // a controller address: 4 bytes

extern "C" {
// 0, 65535 (a lock cannot be created) or the number of type sizes that
// differ. A failed first start is not counted.
uint16_t as_Init();
// 1 when memory was still allocated at the final stop, else 0. name: the
// diagnostics log's name text (NULL: "AsDiagnostics").
uint16_t as_Exit(const char* name);
// The number of type sizes that differ from the required ones (one log line each).
uint16_t as_CheckTypedefSizes();
uint16_t as_GetInitCount();

// Flag bits of as_InitTestProgram.
enum : uint32_t {
  kTestProgramShowParams = 1,  // log the parameter block
  kTestProgramInquire = 2,     // answer inquiries from the console
  kTestProgramInit = 8,        // start the library (as_Init)
};
// Start-up of a test program: the library's own log writer (TRE packets
// on), the default parameter block from argv, the packet log file named
// logName when one is given, then by flag bits the parameter display,
// as_Init and the console inquire callback. The result of as_Init when
// flag 8 is set, else 0.
uint16_t as_InitTestProgram(int argc, const char* const* argv, const char* logName, uint32_t flags);
}

namespace zc {
// Test hook: the size the type check sees for the type at index (0-20);
// 0 restores the real size.
void set_type_size_for_test(uint16_t index, uint16_t size);
}  // namespace zc
