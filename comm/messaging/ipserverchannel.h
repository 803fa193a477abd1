// The IP-server channel: the channel to a soft controller on this computer
// or another one. Each CIP request travels in a PCCC frame with a fragment
// word (command 0x0B unconnected, 0x0A on the connection, a process-wide
// transaction number), handed to the soft-controller transport (softctl.h):
// the named pipe when the parameter block's port option is 9, the shared
// memory block when it is 0. The exchange is synchronous: SendReceive
// returns once the transport has the reply (or gave up) and the message
// completes through its completion chain, whose first callback turns the raw
// reply into the CIP reply the sender expects.
//
// A connection is opened with a 47-byte forward open (the connection-id seed
// 0x80001234 and on, the process id as originator serial) and closed with a
// forward close, both carried unconnected; with a route in the parameter
// block the route is spliced into their connection path.
//
// Failures reach the sender through the completion chain: a transport
// time-out gives status 18 with an empty reply and clears the connection (the
// next request goes unconnected); a PCCC status STS gives 0x200 + STS and the
// 4-byte reply service | 0x80, 0, 0xFF, 0; a pipe or block error gives
// 0x80042535; a reply that does not fit the sender's buffer gives 1540.
#pragma once
#include <cstdint>
#include <vector>

#include "comm/messaging/channel.h"

constexpr HRESULT kQxENoSoftController = static_cast<HRESULT>(0x80042507);
constexpr HRESULT kQxEChannelCreate = static_cast<HRESULT>(0x80042534);
constexpr HRESULT kQxETransportFailed = static_cast<HRESULT>(0x80042535);
constexpr uint32_t kForwardOpenSize = 47;
constexpr uint32_t kForwardCloseSize = 22;
constexpr uint32_t kConnectionSeedStart = 0x80001234;
constexpr uint32_t kIpsFrameArea = 1024;
constexpr uint32_t kIpsReplyBuffer = kMaxReplySize + 16;

class ASAIPServerChannel : public Channel {
 public:
  ASAIPServerChannel();
  ~ASAIPServerChannel() override;

  HRESULT SendReceive(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                      QxASYNC* async) override;
  HRESULT Open(uint32_t timeOut, uint16_t maxMsgSize, uint32_t rpi, uint8_t multiplier) override;
  HRESULT Close() override;
  HRESULT VirtualClose() override;
  HRESULT GetConnectionId(uint32_t* id) override;
  int GetValidId() override;

  // The factory's work after construction.
  HRESULT Create(CLAParams* params, int openFlag);
  // The frame of a request as it goes to the transport (without the
  // transport's 4-byte prefix); advances the transaction number.
  void FormatPacket(const uint8_t* request, uint32_t length, std::vector<uint8_t>* frame);

 private:
  // One request through the transport with a fresh completion object,
  // waiting for its chain: the wait result and the reply.
  HRESULT Exchange(const uint8_t* request, uint32_t length, std::vector<uint8_t>* reply);

  uint16_t m_transport = 0xFFFF;  // the port option of the started transport, 0xFFFF none
};

// The exported factory: parameters, open flag 0 or 1, out channel.
HRESULT QxCreateASAIPServerChannel(CLAParams* params, int openFlag, Channel** out);

extern "C" {
// One frame through the soft-controller transport of a port option: 0 or the
// transport's code; the reply behind its prefix and PCCC header, its length
// (in: capacity) and the I/O status (0x200 + the reply's PCCC status).
uint32_t IPS_PCCC_MSG(const uint8_t* frame, uint32_t length, uint8_t* reply, uint32_t* replyLength, uint32_t* ioStatus,
                      uint32_t timeOut, uint32_t portOption);
}

namespace zc {
// The transaction number the next frame of the channel class takes (tests).
uint16_t ips_peek_tns();
}  // namespace zc
