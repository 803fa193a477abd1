// CZoltraBaseGroup: the packet-server connection of the tag-based and
// file-based families (open, forward open and close, device semaphore,
// shut-down of the server).
#include <cstring>
#include <string>

#include "acquisition/base/basegroup.h"
#include "comm/messaging/msghandle.h"
#include "comm/packetserver/packetserver.h"
#include "platform/system/registry.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace {

// The key whose default value switches the packet log: missing or this text
// switches it off, any other text on.
constexpr UINT kIdsLogFilePathKey = 357;
constexpr char kLogFilePathKey[] = "Software\\Kemberlin Software\\Duvor Aravor\\Communications\\LogFilePath";
constexpr char kNoLogFile[] = "NOLOGFILE";
constexpr DWORD kLogFilePathRoom = 400;
// The time-out of a server opened while reconnecting.
constexpr char kReconnectTimeOut[] = "3000";

// One request on a synchronous handle of its own; a CIP error status in the
// reply counts as done.
template <class Call>
HRESULT on_own_handle(Call call) {
  QxMsgHandle* handle = nullptr;
  HRESULT hr = QxCreateSyncMsgHandle(&handle);
  if (hr != S_OK) return hr;
  hr = call(handle);
  handle->Release();
  return hr == kPsCipError ? S_OK : hr;
}

}  // namespace

HRESULT CZoltraBaseGroup::OpenCommunication() {
  if (m_packet_server) return S_OK;
  QxASAAcPacketServer* server = nullptr;
  HRESULT hr = QxCreateASAAcPacketServer(&server, nullptr);
  if (hr != S_OK) return hr;
  if (!server) return E_OUTOFMEMORY;
  m_packet_server = server;
  if (m_reconnect_mode) server->SetTimeOut(kReconnectTimeOut);
  // A route the family could not set keeps the server (the next open goes on
  // from here).
  hr = SetCommunications();
  if (hr != S_OK) return hr;

  CBstr key;
  std::string key_text =
      key.LoadString(kIdsLogFilePathKey) && key.Length() ? key.ToUtf8() : std::string(kLogFilePathKey);
  char path[kLogFilePathRoom] = {};
  if (ReadRegistryValue(HKEY_LOCAL_MACHINE, key_text.c_str(), "", REG_SZ, sizeof(path), 0, path) != 0 ||
      std::strcmp(path, kNoLogFile) == 0)
    server->DisableDebugLog();
  else
    server->EnableDebugLog();

  hr = server->StartCommunicating(nullptr);
  if (hr != S_OK) {
    delete server;
    m_packet_server = nullptr;
    return hr;
  }
  if (!m_reconnect_mode) m_saved_timeout = int(server->GetTimeOut());
  return S_OK;
}

HRESULT CZoltraBaseGroup::ForwardOpen() {
  if (!m_packet_server) return kPsNotCommunicating;
  return on_own_handle([this](QxMsgHandle* h) { return m_packet_server->ForwardOpen(h); });
}

HRESULT CZoltraBaseGroup::ForwardClose() {
  if (!m_packet_server) return kPsNotCommunicating;
  return on_own_handle([this](QxMsgHandle* h) { return m_packet_server->ForwardClose(h); });
}

HRESULT CZoltraBaseGroup::GetDeviceSemaphore() {
  if (!m_packet_server) return kPsNotCommunicating;
  return on_own_handle([this](QxMsgHandle* h) { return m_packet_server->GetDeviceSemaphore(h, 0); });
}

HRESULT CZoltraBaseGroup::ReleaseDeviceSemaphore() {
  if (!m_packet_server) return kPsNotCommunicating;
  return on_own_handle([this](QxMsgHandle* h) { return m_packet_server->ReleaseDeviceSemaphore(h); });
}

bool CZoltraBaseGroup::ShutdownPacketServer() {
  if (!m_packet_server) return false;
  DeletePacketServer();
  return true;
}

void CZoltraBaseGroup::DeletePacketServer() {
  if (!m_packet_server) return;
  if (m_packet_server->IsCommunicating()) m_packet_server->StopCommunicating();
  delete m_packet_server;
  m_packet_server = nullptr;
}
