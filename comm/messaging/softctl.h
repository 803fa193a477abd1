// The soft-controller transport: one request message to a soft controller
// and its reply back, without the outside communication server, over the
// named pipe "softAC" (port option 9) or over the shared-memory block
// "AsaSimMapFile" with the named events "AsaSimTxEvent" (a request is ready)
// and "AsaSimRxEvent" (a reply is ready) (port option 0). The port option and
// the protocol come from the library's default parameter block.
//
// Client side: what the IP-server channel uses. Server side: what a soft
// controller built on this library uses (the simulator's soft controller).
// The transport's state is process-wide: one pipe handle, or one block with
// its two events, per process.
//
// Choices this implementation makes:
//   - Both forms are reference counted: every init that succeeds is matched
//     by an exit, and the last exit closes the pipe or the block.
//   - One mutex per form guards each exchange, so channels on several
//     threads never interleave their requests and replies.
//   - A pipe read is bounded by the request's time-out (I/O status 18, result
//     18), like the shared-memory wait.
//   - A reply longer than the caller's capacity, or a length in the block
//     beyond its buffer, is an error (234, 13), never a success; nothing of it
//     is copied.
//   - A reply whose transaction number (message bytes 6-7) is not the
//     request's is the late reply to an earlier request that timed out: it
//     is dropped and the wait goes on.
//   - A client that creates the block while it probes for a soft controller
//     marks it as probing (a word in the block's unused bytes 2-3), and a
//     soft controller built on this library marks the block it serves; a
//     client that finds the block with the probing mark (the block of
//     another client) does not take it for a soft controller, while a block
//     without a mark (a soft controller that writes none) is served.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/softctl_layout.h"
#include "platform/types.h"

// Transport codes of the init functions.
constexpr uint32_t kSoftInvalidCommPort = 51;
constexpr uint32_t kSoftCreateEventFailed = 52;
constexpr uint32_t kSoftCreateMapFailed = 53;
constexpr uint32_t kSoftMapViewFailed = 54;
constexpr uint32_t kSoftAlreadyExists = 55;
constexpr uint32_t kSoftKeyboardInput = 56;
// Codes of exchanges.
constexpr uint32_t kSoftTimeOut = 18;
constexpr uint32_t kSoftRequestTooLong = 21;

constexpr uint16_t kPortOptionShared = 0;
constexpr uint16_t kPortOptionPipe = 9;

// The pipe.
constexpr const char* kSoftPipeLocal = "\\\\.\\pipe\\softAC";
constexpr const char* kSoftPipeSuffix = "\\pipe\\softAC";
constexpr uint32_t kSoftPipeMessageMax = zq::softctl::msg::kPipeMax;
constexpr uint32_t kSoftPipeDefaultTimeOut = 150;

// The shared-memory block and its events; the bytes of the block and of the
// messages are those of formats/softctl_layout.h.
constexpr const char* kSoftMapName = "AsaSimMapFile";
constexpr const char* kSoftTxEventName = "AsaSimTxEvent";
constexpr const char* kSoftRxEventName = "AsaSimRxEvent";

extern "C" {
// Client side.
uint32_t IntrfPipeInit();
void IntrfPipeExit();
uint32_t IntrfPacketOutServerPipe(const uint8_t* message, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                                  uint32_t* ioStatus, uint32_t timeOut);
uint32_t IntrfSimInit();
void IntrfSimExit();
uint32_t IntrfPacketOutServer(const uint8_t* message, uint16_t length, uint8_t* reply, uint32_t* replyLength,
                              uint32_t* ioStatus, uint32_t timeOut);

// Server side. The server process first calls IntrfPipeInit (0: it holds
// the pipe) or IntrfSimInit (0: it created the block) and then serves.
// Connects the pipe to the next client: 0 or the Win32 error.
uint32_t IntrfWaitForPipeClient();
// One request from the pipe (length: in capacity, out received): 0; 18 an
// empty message; -1 the protocol is not PCCC; else the Win32 error (995 once
// the pipe was closed by IntrfPipeExit).
int32_t ReceiveClientCommandPipe(uint8_t* buffer, uint32_t* length);
// One reply into the pipe: 0 or the Win32 error.
uint32_t SendClientReplyPipe(const uint8_t* message, uint32_t length);
// Marks the block this process created as served by a soft controller.
uint32_t IntrfSimServe();
// One request from the block, waiting at most timeOut ms (INFINITE: no
// limit): 0; 21 longer than the buffer; -1 wrong protocol or a failed wait;
// 258 (WAIT_TIMEOUT) no request within the time.
int32_t ReceiveCommand(uint8_t* buffer, uint32_t* length, uint32_t timeOut);
// One reply into the block and its event: 0; 21 too long for the buffer.
uint32_t SendClientReply(const uint8_t* message, uint32_t length);

// The name of a transport code ("InvalidCommPort" ... "Unknown! - %d").
const char* IntrfCodeName(uint32_t code);
}

namespace zc {

// The fragment word of a request taken out (a request of command 0x0A or
// 0x0B of at least 10 bytes loses its bytes 8 and 9): the new length.
size_t soft_strip_fragment_word(uint8_t* message, size_t length);
// Two zero bytes put behind byte 7 of a reply of command 0x4A or 0x4B: the
// new length, or 0 when it would not fit the capacity.
size_t soft_insert_fragment_word(uint8_t* message, size_t length, size_t capacity);
// Whether a received reply answers the request (same transaction number,
// when both are long enough to have one).
bool soft_reply_matches(std::span<const uint8_t> request, std::span<const uint8_t> reply);

// What a shared block says: the reply length the client may take (0 with the
// code of a length beyond the buffer or the capacity), or the request length
// the server may take.
struct SoftBlockRead {
  uint32_t code = 0;  // 0, 13 (length beyond the buffer), 234 (beyond the capacity), 21 (request too long)
  size_t length = 0;
};
SoftBlockRead soft_read_reply(std::span<const uint8_t> block, size_t capacity);
SoftBlockRead soft_read_request(std::span<const uint8_t> block, size_t capacity);
// Whether a block found in place is served by a soft controller: not marked
// as probed by a client, and both lengths within the buffers.
bool soft_block_served(std::span<const uint8_t> block);

// The init count of the shared form and whether the pipe is held (tests).
uint32_t soft_shared_refs();
uint32_t soft_pipe_refs();

}  // namespace zc
