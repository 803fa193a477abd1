// The IP-server channel: the channel to a soft controller on this computer
// or another one. It is the PCCC fragment channel (pccchannel.h) with
// another transport: its frames, transaction numbers, connection-id seed,
// forward open and close, VirtualClose and connection id are the fragment
// channel's; each frame goes to the soft-controller transport (softctl.h)
// instead of the communication server: the named pipe when the parameter
// block's port option is 9, the shared memory block when it is 0. The
// exchange is synchronous: SendReceive returns once the transport has the
// reply (or gave up) and the message completes through its completion
// chain, whose first callback turns the raw reply into the CIP reply the
// sender expects.
//
// Failures reach the sender through the completion chain: a transport
// time-out gives status 18 with an empty reply and clears the connection (the
// next request goes unconnected); a PCCC status STS gives 0x200 + STS and the
// 4-byte reply service | 0x80, 0, 0xFF, 0; a pipe or block error gives
// 0x80042535; a reply that does not fit the sender's buffer gives 1540.
#pragma once
#include <cstdint>

#include "comm/messaging/pccchannel.h"

constexpr HRESULT kQxENoSoftController = static_cast<HRESULT>(0x80042507);
constexpr uint32_t kIpsReplyBuffer = kMaxReplySize + 16;

class ASAIPServerChannel : public ASAPCCCChannelFrag {
 public:
  ASAIPServerChannel();
  ~ASAIPServerChannel() override;

  HRESULT SendReceive(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                      QxASYNC* async) override;

  // The factory's work after construction: starts the transport of the port
  // option, then opens when asked.
  HRESULT Create(CLAParams* params, int openFlag);

 private:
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
