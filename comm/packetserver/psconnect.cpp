// The connection side of the packet server: forward open with the fallback
// to a small connection size and its undoing, the connection time-out,
// keep-alive, ping and its round-trip time, and the browse.
#include <cmath>
#include <cstring>
#include <memory>

#include "comm/core/asalloc.h"
#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/kblclient.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/channel.h"
#include "comm/messaging/commutil.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "comm/packetserver/packetserver.h"
#include "platform/sync/clock.h"
#include "platform/sync/sync.h"

namespace {

// Takes the log file lock once for the whole batch, so the lines come out together; an empty
// string is passed on as null rather than as an empty text.
void log_lines(std::initializer_list<std::string> lines) {
  as_EnterLogFileCS();
  for (const auto& l : lines) LogTextNewLine(l.empty() ? nullptr : l.c_str());
  as_LeaveLogFileCS();
}

using HandlePtr = MsgHandlePtr;

// Extended status word that Ping() turns into kPsRoutingFailure when the general status is 1.
constexpr uint16_t kRoutingExtendedStatus = 0x0318;

}  // namespace

HRESULT QxASAPacketServer::ForwardOpen(QxMsgHandle* handle) {
  // Clears the saved size here too, so no earlier saved size outlives a refused open.
  if (!m_bCommunicating) {
    m_dwSavedConnectionSize = 0;
    return kPsNotCommunicating;
  }
  if (!handle) return E_INVALIDARG;
  const uint32_t configured = as_GetConnectionSize(m_pCLA);
  // The configured size is saved before any change, for the undoing below and for
  // PutBackConnectionSize on close.
  m_dwSavedConnectionSize = configured;
  const uint32_t type = as_GetCommType(m_pCLA);
  // Both attempts use the same time-out, packet interval and multiplier; only the connection size
  // in m_pCLA differs between them, and the message size is asked of the channel for this comm
  // type.
  auto open = [&] {
    return m_pChannel->Open(as_GetMsgTimeOut(m_pCLA), m_pChannel->GetMaxMsgSize(type, 1),
                            as_GetRequestedPacketInterval(m_pCLA),
                            static_cast<uint8_t>(as_GetTimeOutMultiplier(m_pCLA)));
  };
  HRESULT hr = open();
  if (hr != S_OK) {
    // Only a refused open is retried at the fallback size; any other failure returns at once with
    // the configured size untouched.
    if (hr != kPsOpenRefused) return hr;
    as_SetConnectionSize(m_pCLA, kFallbackConnectionSize);
    log_lines({"", zc::format("INFO: Changing Local PacketServer Connection Size to %s from %u",
                              kFallbackConnectionSize, configured)});
    hr = open();
    // If the fallback also fails, the configured size is written back and the saved size cleared,
    // leaving the block as it was before the call.
    if (hr != S_OK) {
      as_SetConnectionSize(m_pCLA, std::to_string(configured).c_str());
      log_lines({"", zc::format("INFO: Resetting Local PacketServer Connection Size back to %u", configured)});
      m_dwSavedConnectionSize = 0;
      return hr;
    }
  }
  // Without a parameter block the default time-out values are shown.
  DisplayConnectionTimeOut(m_pCLA ? 0 : 1);
  return S_OK;
}

HRESULT QxASAPacketServer::ForwardClose(QxMsgHandle* handle) {
  // Runs before the communicating and handle checks, so it happens on every close call, even one
  // that then fails.
  PutBackConnectionSize();
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  return m_pChannel->Close();
}

HRESULT QxASAPacketServer::VirtualForwardClose() {
  if (!m_bCommunicating || !m_pChannel) return kPsNotCommunicating;
  return m_pChannel->VirtualClose();
}

HRESULT QxASAPacketServer::GetConnectionTimeOut(uint32_t* rpi, uint32_t* multiplier, int useDefaults) {
  // Asking for the block's own values with no block is refused; asking for defaults passes a null
  // block to the getters.
  if (!useDefaults && !m_pCLA) return kPsInvalidParameter;
  CLAParams* block = useDefaults ? nullptr : m_pCLA;
  if (rpi) *rpi = as_GetRequestedPacketInterval(block);
  if (multiplier) *multiplier = as_GetTimeOutMultiplier(block);
  return S_OK;
}

HRESULT QxASAPacketServer::SetConnectionTimeOut(const char* rpi, uint32_t multiplier, int useDefaults) {
  if (!useDefaults && !m_pCLA) return kPsInvalidParameter;
  CLAParams* block = useDefaults ? nullptr : m_pCLA;
  if (rpi) as_SetRequestedPacketInterval(block, rpi);
  // The multiplier is always written, even when rpi is null and only the multiplier changes.
  as_SetTimeOutMultiplier(block, std::to_string(multiplier).c_str());
  return S_OK;
}

uint32_t QxASAPacketServer::GetConnectionTimeOutInSeconds() {
  uint32_t rpi = 0, multiplier = 0;
  // Falls back to the default values when the block's own cannot be read.
  if (GetConnectionTimeOut(&rpi, &multiplier, 0) != S_OK) GetConnectionTimeOut(&rpi, &multiplier, 1);
  // A zero interval or a multiplier above 7 gives a fixed 32 seconds.
  if (!rpi || multiplier > 7) return 32;
  // The time-out is (4 << multiplier) times the interval in microseconds, done in 64 bits; e.g.
  // rpi 1000000 and multiplier 3 give 32 * 1000000 / 1000000 = 32 seconds, the remainder
  // truncated.
  return static_cast<uint32_t>((uint64_t(4) << multiplier) * rpi / 1000000u);
}

HRESULT QxASAPacketServer::DisplayConnectionTimeOut(int useDefaults) {
  // Writes nothing and reports success unless diagnostics are being processed.
  if (!zc::process_diagnostics()) return S_OK;
  uint32_t rpi = 0, multiplier = 0;
  if (HRESULT hr = GetConnectionTimeOut(&rpi, &multiplier, useDefaults); hr != S_OK) return hr;
  const char* label = "Timeout Value:";
  std::string line;
  if (multiplier > 7) {
    line = zc::format("%s Unknown (xx times %u microseconds)", label, rpi);
  } else {
    const uint32_t factor = 4u << multiplier;
    const std::string f = std::to_string(factor);
    const uint64_t us = uint64_t(factor) * rpi;
    // Below one second the value is shown in microseconds, below a minute in seconds with a tenths
    // digit when it is nonzero, else in minutes and seconds; e.g. 2500000 us reads "2.5 seconds"
    // and 90000000 us "1 minute 30 seconds".
    if (us < 1000000) {
      line = zc::format("%s %u microseconds (%s times %u microseconds)", label, uint32_t(us), f.c_str(), rpi);
    } else if (us < 60000000) {
      const uint32_t s = uint32_t(us / 1000000), tenths = uint32_t(us % 1000000 / 100000);
      if (tenths) {
        line = zc::format("%s %u.%u seconds (%s times %u microseconds)", label, s, tenths, f.c_str(), rpi);
      } else {
        line =
            zc::format("%s %u %s (%s times %u microseconds)", label, s, s == 1 ? "second" : "seconds", f.c_str(), rpi);
      }
    } else {
      const uint32_t total = uint32_t(us / 1000000), m = total / 60, s = total % 60;
      line = zc::format("%s %u %s %u %s (%s times %u microseconds)", label, m, m == 1 ? "minute" : "minutes", s,
                        s == 1 ? "second" : "seconds", f.c_str(), rpi);
    }
  }
  log_lines({line});
  return S_OK;
}

HRESULT QxASAPacketServer::PingControllerToKeepOnlineConnectionAlive() {
  // Sleeps before checking the channel, so every call takes at least the keep-alive delay.
  Sleep(zc::kKeepAliveSleepMs);
  // With no channel or no valid connection id there is nothing to keep alive, and this counts as
  // success.
  if (!m_pChannel || !m_pChannel->GetValidId()) return S_OK;
  QxMsgHandle* h = nullptr;
  if (HRESULT hr = QxCreateSyncMsgHandle(&h); hr != S_OK) return hr;
  HandlePtr handle(h);
  const HRESULT hr = GenericPacketSend(h, kKeepAliveRequest, sizeof kKeepAliveRequest, 0);
  // The handle is released before the log line is written.
  handle.reset();
  log_lines({""});
  return hr;
}

HRESULT QxASAPacketServer::Ping() {
  if (!m_bCommunicating) return kPsNotCommunicating;
  QxMsgHandle* h = nullptr;
  if (HRESULT hr = QxCreateSyncMsgHandle(&h); hr != S_OK) return hr;
  HandlePtr handle(h);
  HRESULT hr = GenericServiceCall_Ex(h, 0x01, 0, nullptr, 1, 1);
  // The packet id is taken from the reply record whatever the call returned.
  m_wPacketId = h->record()->PacketID;
  log_lines({"Ping() (not CheckPath()) - Online Device Info not changed!"});
  // A CIP error reply is a successful ping; it fails only when the general status is 1 and the
  // extended status word, read little-endian from the first two bytes, is the routing value.
  if (hr == kPsCipError) {
    m_wCheckPathGeneralStatus = h->GetGeneralStatus();
    hr = S_OK;
    if (m_wCheckPathGeneralStatus == 1) {
      uint8_t extended[10] = {};
      uint32_t size = sizeof extended;
      const HRESULT read = h->GetExtendedStatus(extended, &size);
      if (read != S_OK) return read;
      m_wCheckPathExtendedStatus = static_cast<uint16_t>(extended[0] | extended[1] << 8);
      if (m_wCheckPathExtendedStatus == kRoutingExtendedStatus) hr = kPsRoutingFailure;
    }
    return hr;
  }
  // A time-out is reported as not reachable; other errors pass through and leave the stored
  // general status as it was.
  if (hr == kPsTimedOut) return kPsNotReachable;
  if (hr == S_OK) m_wCheckPathGeneralStatus = 0;
  return hr;
}

HRESULT QxASAPacketServer::GetPingTime(uint32_t& milliseconds) {
  // Starts communicating if needed; only a call that started it here stops it again below.
  const HRESULT started = StartCommunicating(1, nullptr);
  if (started != S_OK && started != kPsAlreadyCommunicating) return E_FAIL;
  LARGE_INTEGER frequency{}, start{}, end{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const HRESULT pinged = Ping();
  QueryPerformanceCounter(&end);
  // The elapsed counter ticks are turned into rounded milliseconds; milliseconds keeps its old
  // value when the device was not reachable or there is no counter frequency.
  if (pinged != kPsNotReachable && frequency.QuadPart) {
    milliseconds = static_cast<uint32_t>(
        std::llround(double(end.QuadPart - start.QuadPart) / double(frequency.QuadPart) * 1000.0));
  }
  HRESULT stopped = S_OK;
  if (started == S_OK) stopped = StopCommunicating();
  // Fails when the ping failed, even if a time was stored.
  return pinged == S_OK && stopped == S_OK ? S_OK : E_FAIL;
}

namespace zc {
// Borrows a second when the milliseconds go negative; e.g. 10 s 800 ms to 75 s 200 ms gives 64 s
// and 400 ms, formatted as "1:04.400", while under 60 seconds it reads like "4.400 seconds".
std::string format_elapsed_time(int64_t startSeconds, uint16_t startMs, int64_t endSeconds, uint16_t endMs) {
  int64_t seconds = endSeconds - startSeconds;
  int32_t ms = int32_t(endMs) - int32_t(startMs);
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  if (seconds >= 60) {
    return zc::format("%d:%02d.%03d", int32_t(seconds / 60), int32_t(seconds % 60), ms);
  }
  return zc::format("%d.%03d seconds", int32_t(seconds), ms);
}
}  // namespace zc
