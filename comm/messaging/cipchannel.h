// The CIP channel through the outside communication server: unconnected
// messages addressed by the network's route, a connection opened with a
// forward open, connected messages on it, and the reply post-processing that
// turns the server's completion into a CIP reply in the sender's buffer.
//
// The server writes a reply into a buffer of the message's own context
// (reference counted between the server's completion and the
// post-processing), never into the sender's buffer; the post-processing
// checks the lengths the server reports and copies the reply over only while
// the sender still waits for it. A completion that arrives after the sender
// gave up finds its context cut loose and only drops its reference.
#pragma once
#include <cstdint>
#include <mutex>

#include "comm/messaging/channel.h"

struct QxCONNECTION {
  HANDLE event;
  uint32_t connectionId;
  uint32_t state;
  uint8_t data[512];
  uint32_t dataLength;
};

// The completion status of a reply whose lengths from the server do not fit
// the reply buffer (the server's "reply does not fit" code).
constexpr uint32_t kInvalidReplyLengths = 1540;
constexpr uint32_t kSimulatedConnectionId = 0xFF0BAD00;
constexpr uint8_t kMaxTimeOutMultiplier = 7;

class ASAControlNetChannel : public Channel {
 public:
  ASAControlNetChannel();
  ~ASAControlNetChannel() override;

  HRESULT SendReceive(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                      QxASYNC* async) override;
  HRESULT Open(uint32_t timeOut, uint16_t maxMsgSize, uint32_t rpi, uint8_t multiplier) override;
  HRESULT Close() override;
  HRESULT VirtualClose() override;
  HRESULT GetConnectionId(uint32_t* id) override;
  int GetValidId() override;
  // KBL_ASA_MSG_CB hands the message to the communication server and returns.
  bool SendReturnsAtOnce() const override { return true; }
  HRESULT GetConnectionStruct(QxCONNECTION* out);
  HRESULT SetConnectionStruct(QxCONNECTION in);

  // The factory's work after construction.
  HRESULT Create(CLAParams* params, int openFlag);
  // The connection callback's work (the server's thread).
  void OnConnection(uint32_t id, uint32_t state, const uint8_t* data, uint32_t length);

 private:
  // The station-address block of a message: on the connection, or by route.
  bool FillStationAddress(uint8_t* block, bool connected);
  HRESULT WaitOpenClose(uint32_t ms, uint32_t* state);
  // The last open failed without an extended status: lost, not refused.
  bool OpenLostWithTheLink();

  HANDLE m_openCloseEvent = nullptr;
  std::mutex m_connLock;
  QxCONNECTION m_conn{};
  bool m_kblReference = false;
};

namespace zc {

// The reply post-processing's work on what the communication server
// delivered: its I/O status, the bytes it wrote into a buffer of `room`
// bytes, and the data and extended-status lengths it reported. Writes the
// CIP reply (four header bytes, the extended status, the data) into `reply`,
// which holds room + 4 bytes, and its length into *replyLength (0 when the
// lengths do not fit the room or the server failed), and returns the
// completion status. I/O status 0x401 without extended status is the
// server's own 1025 (not reachable), not a CIP connection failure.
uint32_t cip_reply_from_server(int32_t io, uint8_t service, const uint8_t* received, uint32_t room, uint32_t dataLength,
                               uint32_t statusLength, uint8_t* reply, uint32_t* replyLength);

}  // namespace zc

HRESULT QxCreateASAControlNetChannel(CLAParams* params, int openFlag, Channel** out);
