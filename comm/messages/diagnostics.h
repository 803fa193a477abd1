// Transmit diagnostics: the packet log's request/reply pairs. A request is
// copied into one of 256 transmit slots with its time of transmission;
// texts that arise while it is under way can be attached to its slot; when
// the reply arrives (or the request fails, is purged, or the object is
// destroyed) the whole block is written at once: the transmission line, the
// attached texts, the request line and dump, the reply dump and its status.
//
// One object per process, made at library start by CreateDiagnostics, which
// opens the packet log. Locks: the slot lock, then LogFileCS.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/core/claparams.h"

constexpr uint16_t kDiagnosticSlots = 256;

// Results.
constexpr int32_t kDiagOk = 0;
constexpr int32_t kDiagInvalidArg = static_cast<int32_t>(0x80070057);
constexpr int32_t kDiagOutOfMemory = static_cast<int32_t>(0x8007000E);
constexpr int32_t kDiagLogFileNotOpened = static_cast<int32_t>(0x8004250E);
constexpr int32_t kDiagAlreadyEnabled = static_cast<int32_t>(0x8004250F);
constexpr int32_t kDiagAlreadyDisabled = static_cast<int32_t>(0x80042510);
constexpr int32_t kDiagNoFreeSlot = static_cast<int32_t>(0x80042511);
constexpr int32_t kDiagBadSlot = static_cast<int32_t>(0x80042512);
constexpr int32_t kDiagDisabled = static_cast<int32_t>(0x80042513);

// The request of exactly these two bytes marks a server shut-down.
constexpr uint8_t kShutdownMarker[2] = {0xAD, 0xDE};
// A reply at least this long whose bytes after the first 4 are all zero is
// dumped as its first 4 bytes and a note.
constexpr uint16_t kZeroReplySuppression = 26;
// An Unconnected Send to the Connection Manager carries its embedded
// request from this byte on; it is decoded only when it has a byte there.
constexpr uint16_t kEmbeddedRequestAt = 10;

class QxASADiagnostics {
 public:
  QxASADiagnostics();
  ~QxASADiagnostics();
  QxASADiagnostics(const QxASADiagnostics&) = delete;
  QxASADiagnostics& operator=(const QxASADiagnostics&) = delete;

  int32_t LogTransmitBuffer(const uint8_t* request, uint16_t length, uint16_t* slotId);
  int32_t LogGenericMessage(const char* text, int newLine);
  int32_t LogGenericMessageMB(char* text, int newLine);
  int32_t LogGenericMessage(const char* text, uint16_t slotId, int newLine);
  int32_t LogReceiveBuffer(CLAParams* block, const uint8_t* reply, uint16_t length, uint16_t slotId);
  int32_t LogTransmitBufferError(CLAParams* block, const uint8_t* request, uint16_t length, int hasConnection,
                                 uint32_t connectionId);
  void LogModifiedReceiveBuffer(uint8_t service, const uint8_t* request, uint32_t requestLength, const uint8_t* reply,
                                uint32_t replyLength);
  void PurgeMessage(uint16_t slotId);
  int32_t Enable();
  int32_t Disable();
  int IsEnabled();
  static int32_t SetLoggingFunction(LogServiceCallback callback);

 private:
  struct AttachedText {
    std::string text;
    int32_t newLine;
  };
  struct TransmitBuf {
    std::vector<uint8_t> m_buffer;
    uint16_t m_bufLength = 0;
    int64_t seconds = 0;
    uint16_t milliseconds = 0;
    uint16_t inUse = 0;
    std::vector<AttachedText> texts;
  };

  // Writes and frees a slot in use (slot lock held).
  void write_block(CLAParams* block, const uint8_t* reply, uint16_t length, uint16_t slotId);
  void attach(uint16_t slotId, const char* text, int32_t newLine);

  std::array<TransmitBuf, kDiagnosticSlots> m_transmitBufs;
  std::atomic<int32_t> enabled_{0};
  std::recursive_mutex slots_;
};

extern "C" {
// Opens the packet log under the CLA file name of the block (or
// "ZoltraComm"), creates and enables the object and installs the packet
// log writer as the log service with the console mirror.
int32_t CreateDiagnostics(CLAParams* block, QxASADiagnostics** out);
}

namespace zc {
// The library's one diagnostics object: created at library start (a packet
// log that cannot be opened leaves none) and destroyed at library stop.
// Destroying runs the release hook first, so that holders of the pointer
// forget it. The packet log is named by the block's CLA file name (null: the
// default block).
void create_process_diagnostics(CLAParams* block = nullptr);
void destroy_process_diagnostics();
QxASADiagnostics* process_diagnostics();
void set_diagnostics_release_hook(void (*hook)());
}  // namespace zc
