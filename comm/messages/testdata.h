// Built-in test data: the sample file manager find replies and their display
// tests, the narrow/wide string conversion test, the direct command test
// values, and a scripted exchange of request/reply pairs (forward open,
// identity, a data-table read, a multiple-service packet, a Find First, a
// metadata large data read, an error reply, an identity reset) that tests,
// benchmarks and the fuzz seeds drive the packet decoder with. None of it is used by the
// library's own services.
#pragma once
#include <cstdint>

constexpr uint32_t kFindTestBuffer = 500;
constexpr uint32_t kFindTestPotHolder = 0x2BADBEEF;
constexpr uint32_t kStringTestChars = 128;

struct OaSamplePair {
  const char* name;
  const uint8_t* request;
  uint32_t requestLength;
  const uint8_t* reply;
  uint32_t replyLength;
};

extern "C" {
// The sample find reply (first 1: Find First with its pot holder; 0: Find
// Next). *length: in the buffer's size, out the bytes written. 0, or 1 (pot
// holder), 2 (find data), 3 (name) for the part that did not fit.
uint16_t oa_BuildFindTestReply(uint8_t* buffer, uint16_t first, uint32_t* length);
void oa_TestFindFirstLengths();
void oa_TestFindNextLengths();
void oa_TestStringConversions();

// The command's test values packed in its send-list format; *size: in the
// buffer's size, out the packed size. 0 (header ids: nothing packed), 65535
// when no row matches (trailer ids, unknown ids or uses).
uint16_t oa_GetDirectCommandTestData(uint16_t id, uint16_t use, uint8_t* out, uint16_t* size);
// Logs "ERROR: Data value mismatch!" for each value that differs (and a
// count that differs); the number of mismatches.
uint16_t oa_CheckDirectCommandTestData(uint16_t id, uint16_t use, const uint64_t* values, uint16_t count);
// Every command of the motion table through pack, parse and check; the
// number of mismatches.
uint16_t oa_TestDirectCommands(uint16_t use);
uint16_t oa_TestDirectCommandsPoll(uint16_t use);

// The scripted exchange.
uint16_t oa_GetSampleExchangeCount();
const OaSamplePair* oa_GetSampleExchange(uint16_t index);
// The exchange's last pair, a Reset of the Identity object, apart from the
// list: decoding its reply waits the configured delay (the device is
// restarting), which loops over the list must not do.
const OaSamplePair* oa_GetSampleReset();
}
