// The PCCC channels: CIP requests carried to a controller inside PCCC frames
// through the communication server's PCCC entries (KBL_PCCC_MSG under a wait
// id, KBL_WAIT for the reply, KBL_CLR_WID), for the serial, DH+, backplane
// and topology networks when the protocol is PCCC.
//
// ASAPCCCChannelFrag frames carry a fragment word (always 0) behind the
// transaction number; ASAPCCCChannel frames do not. Frames (offsets from the
// frame start, words little-endian):
//   unconnected  0x0B 0x00 TNS [0x0000] then, with a route, the unconnected
//                send wrapper (kUnconnectedSendWrapper, u16 request length),
//                the request, u16 route length / 2 and the route; without a
//                route the request alone
//   connected    0x0A 0x00 TNS [0x0000] u16 connection id, TNS, the request
//   forward open and close (either state): 0x0B with the request, the route
//                spliced in at the start of its connection path (ahead of
//                the message router path) and its connection path size set
//                to 2 + route / 2
//
// The fragmenting classes open with a 47-byte forward open: the 46 bytes of
// the request (connection path size at 41, message router path at 42 to 45)
// and a zero pad byte at 46, which stays last when a route is spliced in.
// ASAPCCCChannel opens with the 46 bytes alone.
//
// The transaction number, the wait-id allocator and the connection-id seed
// are process-wide per class and atomic. A wait id is taken only when the
// server says it is free; when all are busy the send fails (its message
// completes with the server's busy code) instead of reusing one. The server
// writes the reply into the message's own buffers, bounded by their room;
// the completion checks the reply's length against the frame header and the
// sender's room before copying it over, and clears the wait id before the
// buffers are freed. A send the server refuses completes its message through
// the completion chain.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "comm/messaging/channel.h"
#include "formats/enip_wire.h"
#include "formats/pccc_wire.h"

// Frame bytes.
namespace zc::pccc {
inline constexpr uint8_t kCmdUnconnected = 0x0B;
inline constexpr uint8_t kCmdConnected = 0x0A;
inline constexpr uint8_t kReplyBit = zq::pccc::kReplyBit;
inline constexpr uint32_t kHeaderSize = 4;        // command, status, TNS
inline constexpr uint32_t kFragmentWordSize = 2;  // behind the header, fragmenting classes only
inline constexpr uint32_t kConnectedPrefixSize = 4;
inline constexpr uint8_t kUnconnectedSendWrapper[8] = {
    zq::cip::kUnconnectedSend, 0x02, 0x20, zq::cip::kClassConnectionManager, 0x24, 0x01, 0x08, 0x76};
inline constexpr uint32_t kUnconnectedSendLengthSize = 2;
inline constexpr uint32_t kRouteLengthSize = 2;
inline constexpr uint32_t kRouterPathSize = 4;  // the message router path of a forward open or close
// In the forward open and close requests: the connection path size byte;
// the path follows it (in the forward close behind a reserved byte).
inline constexpr uint32_t kForwardOpenPathSizeAt = 41;
inline constexpr uint32_t kForwardOpenPathAt = 42;
inline constexpr uint32_t kForwardClosePathSizeAt = 16;
inline constexpr uint32_t kForwardClosePathAt = 18;
inline constexpr uint8_t kForwardOpenService = zq::cip::kForwardOpen;
inline constexpr uint16_t kInternalForwardOpen = 0x13A;
inline constexpr uint16_t kInternalForwardClose = 0x7A;
inline constexpr uint16_t kInternalUnconnectedSend = 0xFA;
inline constexpr uint32_t kMaxFrame = 1024;
inline constexpr uint32_t kFrameExtra = 16;
inline constexpr uint32_t kForwardOpenSize = 47;       // fragmenting classes: with the pad byte
inline constexpr uint32_t kPlainForwardOpenSize = 46;  // ASAPCCCChannel
inline constexpr uint32_t kForwardCloseSize = 22;
inline constexpr uint32_t kOpenCloseReplyRoom = 256;
inline constexpr uint32_t kOpenCloseWaitMs = 10000;
inline constexpr uint32_t kReplyWaitExtraMs = 3000;
inline constexpr uint32_t kFirstSeed = 0x80001234;
inline constexpr uint32_t kMaxWaitId = 31;
inline constexpr uint32_t kIoAppTimeOut = 0x105;
inline constexpr uint32_t kIoExtendedFrom = 0x200;
inline constexpr uint32_t kStationWords = 6;
inline constexpr uint32_t kWrappedServiceAt = 10;  // a request already wrapped in an unconnected send
inline constexpr uint32_t kFrameWrappedServiceAt = 16;
inline constexpr uint8_t kCipReplyBit = zq::cip::kReplyBit;
inline constexpr uint8_t kGeneralUnknown = 0xFF;
inline constexpr uint32_t kCipReplyHeader = zq::cip::kReplyHeaderSize;

// The CIP reply that stands for a PCCC error status: service | 0x80, 0,
// 0xFF, 0. Its length, 0 (nothing written) when the room is smaller.
uint32_t write_error_reply(uint8_t* reply, uint32_t room, uint8_t service);
}  // namespace zc::pccc

constexpr HRESULT kQxEConnectFailed = static_cast<HRESULT>(0x80042534);
constexpr HRESULT kQxESendFailed = static_cast<HRESULT>(0x80042535);

// The process-wide counters of one channel class.
struct PcccCounters {
  std::atomic<uint16_t> tns{0};
  std::mutex waitLock;  // the allocator and the server's test-and-send of a wait id
  uint32_t waitCounter = 0;
  uint32_t waitMask = 2;
  std::atomic<uint32_t> seed{zc::pccc::kFirstSeed};

  // 2, 3, ... 65535, 0, 2, ...
  uint16_t NextTns();
  // The number the next frame takes, without taking it.
  uint16_t PeekTns() const;
};

// A request laid out for sending, with what its completion names.
struct PcccFrame {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(zc::pccc::kMaxFrame);
  uint32_t length = 0;   // the whole frame, also when it did not fit the area
  uint32_t largest = 0;  // the largest frame the channel sends
  uint32_t header = 0;   // the frame header ahead of the CIP part
  uint8_t service = 0;   // the CIP service the reply answers
  uint16_t internal = 0;
};

class ASAPCCCChannel : public Channel {
 public:
  ASAPCCCChannel();
  ~ASAPCCCChannel() override;

  HRESULT SendReceive(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                      QxASYNC* async) override;
  HRESULT Open(uint32_t timeOut, uint16_t maxMsgSize, uint32_t rpi, uint8_t multiplier) override;
  HRESULT Close() override;
  HRESULT VirtualClose() override;
  HRESULT GetConnectionId(uint32_t* id) override;
  int GetValidId() override;

  // Lays out the frame of a request (advancing the class's transaction
  // number): *length is the room on entry and the full frame length on
  // return, also when the frame did not fit (nothing is written past the
  // room).
  void FormatPacket(uint8_t* frame, uint32_t* length, const uint8_t* request, uint32_t requestLength);

  // The factory's work after construction.
  HRESULT Create(CLAParams* params, int openFlag);

  bool fragmented() const { return m_fragmented; }
  // The class's counters (tests look at them).
  static PcccCounters& counters(bool fragmented);

 protected:
  explicit ASAPCCCChannel(bool fragmented);

  // What the senders share. The largest frame (E_FAIL when a fragmenting
  // channel's is above the frame area).
  HRESULT LargestFrame(uint32_t* largest);
  // Lays out the frame of a request and finds the service and internal
  // service number of its reply.
  void PrepareFrame(const uint8_t* request, uint32_t length, PcccFrame* f);
  // A frame too large to send, or simulation mode: logs the former (first
  // line `fatal`), answers the latter with service | 0x80, 0, 0, 0 and
  // returns true; the reply is then complete without a send.
  bool AnswerWithoutSending(const PcccFrame& f, const char* fatal, uint8_t* reply, uint32_t* replyLength);
  uint32_t HeaderSize(bool connected) const;

 private:
  HRESULT OpenCloseExchange(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength);
  void StopAndForget();

  bool m_fragmented;
  bool m_kblReference = false;
};

class ASAPCCCChannelFrag : public ASAPCCCChannel {
 public:
  ASAPCCCChannelFrag();
  ~ASAPCCCChannelFrag() override;
};

// The factories: S_OK with the channel; E_INVALIDARG for a null out pointer
// or a flag other than 0 and 1; E_OUTOFMEMORY; 0x80042534 when the
// communication server cannot be connected or the requested open fails (the
// out pointer is then null).
HRESULT QxCreateASAPCCCChannelFrag(CLAParams* params, int openFlag, Channel** out);
// Uses the library's default parameter block; the open's result does not
// decide the factory's.
HRESULT QxCreateASAPCCCChannel(int openFlag, Channel** out);
