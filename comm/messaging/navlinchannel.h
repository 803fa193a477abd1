// The topology channel: the CIP channel to a device named by a topology path
// of the communication server. The parameter block holds the target data of
// that path (network type NAVLIN); the channel opens the server's driver of
// that target and addresses every unconnected message, and the forward open,
// through the target's station-address block instead of a route. Connected
// messages, open and close are those of the CIP channel.
//
// A channel given a ping record with a valid cancel event sends its
// unconnected messages on the cancellable road (cancelmsg.h); connected
// messages always take the ordinary road, whose per-message context the CIP
// channel owns.
#pragma once
#include <cstdint>

#include "comm/messaging/cipchannel.h"

class ZoltraCommPingData;

// The result code the factory logs when the stored target data does not
// match the target's size.
constexpr int32_t kNavlinStaleTargetCode = 235;

class ASANavlinChannel : public ASAControlNetChannel {
 public:
  ASANavlinChannel();
  ~ASANavlinChannel() override;

  HRESULT SendReceive(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                      QxASYNC* async) override;
  // The CIP channel's open and close, written to the call log; an open
  // connection's address record is logged.
  HRESULT Open(uint32_t timeOut, uint16_t maxMsgSize, uint32_t rpi, uint8_t multiplier) override;
  HRESULT Close() override;

  // The factory's work after construction.
  HRESULT CreateNavlin(CLAParams* params, int openFlag);
  // Opens the server's driver of a target through its station-address block
  // (shared with every channel on the same driver and path; the driver table
  // owns it): sets the driver id and the block, hands the block out (out may
  // be null). 0x80042533 before the start; 0x80042538 when no block can be
  // made or the server cannot open it.
  HRESULT OpenNavlinDriver(uint8_t** out, const void* target);

  // The packet server's ping record (null: none).
  void SetPingData(ZoltraCommPingData* ping) { m_pingData = ping; }
  ZoltraCommPingData* ping_data() const { return static_cast<ZoltraCommPingData*>(m_pingData); }
  const uint8_t* station_address() const { return m_dtsa; }

  // The record is going: no cancellable slot refers to it any more.
  static void DetachPingData(ZoltraCommPingData* ping);

 private:
  HRESULT OpenStoredTarget(uint8_t* target, uint16_t length, int32_t* code);
  bool m_kblReference = false;
};

HRESULT QxCreateASANavlinChannel(CLAParams* params, int openFlag, Channel** out);
