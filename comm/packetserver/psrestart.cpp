// Restarts of a device and the wait until it answers again: device reset,
// controller power cycle, the safety partner's power-up and the memory clear
// that re-creates the change log. Every wait sleeps on the platform clock.
#include <string>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/claparams.h"
#include "comm/messages/diagnostics.h"
#include "comm/messages/requests.h"
#include "comm/messaging/channel.h"
#include "comm/packetserver/cmstatus_hresult.h"
#include "comm/packetserver/psctlutil.h"
#include "formats/enip_wire.h"
#include "platform/sync/sync.h"

namespace {

constexpr uint16_t kIdentityClass = 1;
constexpr uint16_t kPowerCycleClass = 0x8A;
constexpr uint16_t kSafetyPartnerClass = 0x334;
constexpr uint8_t kPowerCycleService = 0x4D;
constexpr uint8_t kPowerCycleArm = 0x86;
constexpr uint8_t kPowerCycleGo[5] = {0x4E, 0x03, 0x00, 0x00, 0x00};
constexpr uint32_t kPowerUpPauseMs = 500;
constexpr uint32_t kPowerUpTimeOutMs = 2000;
constexpr uint32_t kPowerUpTries = 180;
constexpr uint16_t kStatusNotInState = 16;
// The elapsed text the restart calls report when they return before any timing starts.
constexpr inline char kNoTime[] = "0.000 seconds";

// Formats the time from start until now as text.
std::string elapsed_since(const __timeb64& start) {
  __timeb64 end{};
  _ftime64(&end);
  return zc::format_elapsed_time(start.time, start.millitm, end.time, end.millitm);
}

// Removes handle's packet from the diagnostics messages by its packet id.
void purge(QxMsgHandle* handle) {
  if (QxASADiagnostics* d = zc::process_diagnostics()) d->PurgeMessage(handle->record()->PacketID);
}

// Reads the u16 product type from the device info block and asks the library whether it is a
// controller type.
bool is_controller(const uint8_t* deviceInfo) {
  const std::span<const uint8_t> r(deviceInfo, kDeviceInfoSize);
  return ZoltraCommIsProductTypePLC(zq::bytes::get<uint16_t>(r, kDeviceInfoTypeAt)) != 0;
}

}  // namespace

// Polls the identity object on a second handle, with the message time-out set to timeOutMs, until
// it answers. Time-outs, and CIP errors with resource unavailable, destination unknown or status
// 16, keep the wait going. Any other result, success included, ends it. Elapsed time counts from
// the caller's start, so it includes the restart request. On failure, handle's record gets the
// last general status read, or kPowerUpNoStatus when none was read or it was 0.
HRESULT QxASAAcPacketServer::WaitOnControllerPowerUp(QxMsgHandle* handle, std::string* elapsed, const char* label,
                                                     __timeb64 start, uint32_t pauseMs, uint32_t timeOutMs,
                                                     uint32_t tries) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !label || !label[0]) return E_INVALIDARG;
  zc::OwnPath path;
  if (HRESULT hr = zc::make_request_path(&path, kIdentityClass, 1); hr != S_OK) return hr;
  zc::OwnHandle second;
  if (HRESULT hr = second.make(); hr != S_OK) return hr;
  const uint32_t oldTimeOut = GetTimeOut();
  int changed = 0;
  // changed reports whether the time-out was actually changed; only then is the old value put back
  // after the loop.
  ChangeMessageTimeOutValue(timeOutMs, changed);
  HRESULT result = S_OK;
  uint16_t general = 0;
  bool statusRead = false;
  for (uint32_t i = 0; i < tries; ++i) {
    if (HRESULT hr = second.reset(); hr != S_OK) {
      result = hr;
      break;
    }
    result = GetAttributesAll(second.get(), path.get());
    if (result != kPsTimedOut && result != kPsCipError) break;
    general = zc::general_status(second.get());
    statusRead = true;
    if (result == kPsCipError && general != zq::cip::kResourceUnavailable &&
        general != zq::cip::kPathDestinationUnknown && general != kStatusNotInState) {
      break;
    }
    // Each failed poll's packet is purged from the diagnostics before the pause.
    purge(second.get());
    Sleep(pauseMs);
  }
  if (changed) {
    int back = 0;
    ChangeMessageTimeOutValue(oldTimeOut, back);
  }
  const std::string took = elapsed_since(start);
  if (result == S_OK) {
    if (QxASADiagnostics* d = zc::process_diagnostics()) {
      d->LogGenericMessage(zc::format("\n%s took %s", label, took.c_str()).c_str(), 0);
    }
  }
  if (elapsed) *elapsed = took;
  if (FAILED(result)) handle->record()->status = statusRead && general ? general : kPowerUpNoStatus;
  return result;
}

HRESULT QxASAAcPacketServer::ClearDevice(QxMsgHandle* handle, std::string* elapsed) {
  // Set first so that every early return still reports a time.
  if (elapsed) *elapsed = kNoTime;
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  __timeb64 start{};
  _ftime64(&start);
  // The identity object's reset, as the library builds it.
  auto reset = [&]() -> HRESULT {
    if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
    QxMSGHANDLE* r = handle->record();
    uint32_t length = r->SendSize;
    if (CmStatus st = cm_ClearDevice(r->SendBuf, &length); st != 0)
      return GetHRESULTforCmStatus(st, kCmModeAccumulators);
    r->SendSize = length;
    return SendMessageA(handle, 0u);
  };
  // A controller first gets a connection when the channel has no valid id, then the device
  // semaphore, then the reset. If any step fails, the connection is closed and the wait is
  // skipped.
  if (is_controller(m_DeviceInfo)) {
    HRESULT hr = S_OK;
    if (!m_pChannel->GetValidId()) hr = ForwardOpen(handle);
    if (SUCCEEDED(hr)) hr = GetDeviceSemaphore(handle, 0);
    if (SUCCEEDED(hr)) hr = reset();
    if (FAILED(hr)) {
      ForwardClose(handle);
      return hr;
    }
    // Both branches mark the channel closed before polling for the restarted device.
    m_pChannel->VirtualClose();
  } else {
    // Another device answers the reset before it restarts; the connection
    // it had is gone with it.
    if (HRESULT hr = reset(); FAILED(hr)) return hr;
    m_pChannel->VirtualClose();
  }
  return WaitOnControllerPowerUp(handle, elapsed, "Reset Device", start, kPowerUpPauseMs, kPowerUpTimeOutMs,
                                 kPowerUpTries);
}

// Works only on controllers. It returns S_FALSE for other devices, or when the device has no
// power-cycle object. It closes the channel, opens a new connection, sends the one-byte arm
// request and then the five-byte go request with a 2 s time-out. The arm call's own result is
// ignored; only its general status is checked.
HRESULT QxASAAcPacketServer::PowerCycleController(QxMsgHandle* handle, std::string* elapsed) {
  if (elapsed) *elapsed = kNoTime;
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  if (!is_controller(m_DeviceInfo)) return S_FALSE;
  zc::OwnPath path;
  if (HRESULT hr = zc::make_request_path(&path, kPowerCycleClass, 1); hr != S_OK) return hr;
  __timeb64 start{};
  _ftime64(&start);
  const uint32_t oldTimeOut = GetTimeOut();
  m_pChannel->Close();
  zc::OwnHandle open;
  if (HRESULT hr = open.make(); hr != S_OK) return hr;
  if (HRESULT hr = ForwardOpen(open.get()); FAILED(hr)) return hr;
  GenericServiceCall(handle, kPowerCycleService, path.get(), &kPowerCycleArm, 1);
  if (zc::general_status(handle) == zq::cip::kPathDestinationUnknown) {
    zc::OwnHandle close;
    if (close.make() == S_OK) ForwardClose(close.get());
    return S_FALSE;
  }
  int changed = 0;
  // WaitOnControllerPowerUp changes and restores the time-out itself, putting back this 2 s value.
  // The caller's value returns only after the wait.
  ChangeMessageTimeOutValue(kPowerUpTimeOutMs, changed);
  HRESULT hr = GenericServiceCall(handle, kPowerCycleService, path.get(), kPowerCycleGo, sizeof kPowerCycleGo);
  if (hr == kPsTimedOut) {
    // No reply: the controller is restarting.
    purge(handle);
    hr = S_OK;
  }
  m_pChannel->VirtualClose();
  if (SUCCEEDED(hr)) {
    hr = WaitOnControllerPowerUp(handle, elapsed, "Controller Power Cycle", start, kPowerUpPauseMs, kPowerUpTimeOutMs,
                                 kPowerUpTries);
  }
  if (changed) {
    int back = 0;
    ChangeMessageTimeOutValue(oldTimeOut, back);
  }
  return hr;
}

// Polls attribute 1 of the safety partner's instance 1 until its top bit is set, read as a
// negative int32. It tries up to 180 times, 500 ms apart, with the current message time-out. Only
// a failed GetAttributesList ends the loop early; a failed read of the value is tried again. If
// every poll succeeds without that bit, the result is kPsCipError. The log line is always written,
// with a note when the module did not come up.
HRESULT QxASAAcPacketServer::PowerUpSafetyController(QxMsgHandle* handle, std::string* elapsed) {
  if (elapsed) *elapsed = kNoTime;
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  zc::OwnPath path;
  if (HRESULT hr = zc::make_request_path(&path, kSafetyPartnerClass, 1); hr != S_OK) return hr;
  uint16_t list[2] = {1, 1};
  __timeb64 start{};
  _ftime64(&start);
  zc::OwnHandle second;
  if (HRESULT hr = second.make(); hr != S_OK) return hr;
  HRESULT result = S_OK;
  bool up = false;
  for (uint32_t i = 0; i < kPowerUpTries; ++i) {
    if (HRESULT hr = second.reset(); hr != S_OK) {
      result = hr;
      break;
    }
    result = GetAttributesList(second.get(), path.get(), list);
    if (FAILED(result)) break;
    uint32_t value = 0;
    result = zc::read_listed_u32(second.get(), &value);
    if (result == S_OK && static_cast<int32_t>(value) < 0) {
      up = true;
      break;
    }
    Sleep(kPowerUpPauseMs);
  }
  // The general status comes from the last poll on the second handle.
  const uint16_t general = zc::general_status(second.get());
  if (SUCCEEDED(result) && !up) result = kPsCipError;
  const std::string took = elapsed_since(start);
  if (QxASADiagnostics* d = zc::process_diagnostics()) {
    d->LogGenericMessage(
        zc::format("\nSafety Partner Power Cycle took %s%s", took.c_str(), up ? "" : " - Module Not Responding!")
            .c_str(),
        0);
  }
  if (elapsed) *elapsed = took;
  if (FAILED(result)) handle->record()->status = general ? general : kPowerUpNoStatus;
  return result;
}

// Refuses handles whose record is async. Builds the clear-memory message in handle's send buffer
// and sends it with the time-out the parameters give. When the parameters give a nonzero
// change-log size, the change log is then created again as an instance of that allocation size
// through the class path.
HRESULT QxASAAcPacketServer::ClearMemory(QxMsgHandle* handle) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || handle->record()->pAsync) return E_INVALIDARG;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  QxMSGHANDLE* r = handle->record();
  uint32_t length = r->SendSize;
  if (CmStatus st = cm_ClearMemory(r->SendBuf, &length); st != 0) return GetHRESULTforCmStatus(st, kCmModeAccumulators);
  r->SendSize = length;
  const uint32_t changeLogSize = as_GetChangeLogSize(m_pCLA);
  HRESULT hr = SendMessageA(handle, as_GetClearMemoryMessageTimeOut(m_pCLA));
  if (hr != S_OK || changeLogSize == 0) return hr;
  QxASACreateDeleteInstance* descriptor = nullptr;
  if (hr = QxCreateCDI(&descriptor); hr != S_OK) return hr;
  // The descriptor is freed on every return from here on.
  std::unique_ptr<QxASACreateDeleteInstance> owned(descriptor);
  descriptor->SetAllocationSize(changeLogSize);
  zc::OwnPath path;
  if (hr = zc::make_request_path(&path, kChangeLogClass, 0); hr != S_OK) return hr;
  return CreateInstance(handle, path.get(), descriptor);
}
