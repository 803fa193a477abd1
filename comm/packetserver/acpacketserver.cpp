// The controller packet server: its factories, its parameter accessors and
// the message time-out switch.
#include <cstring>
#include <memory>
#include <new>

#include "comm/core/asformat.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "comm/packetserver/packetserver.h"

// Every controller packet server starts with revision checks on.
QxASAAcPacketServer::QxASAAcPacketServer() { m_bRevisionChecks = 1; }

// Clears *out first so every failure after the argument check leaves it null. The library must be
// started. Any failure building the server block is reported as E_OUTOFMEMORY. Ping data is
// attached and marked in use only when a block is built.
HRESULT make_ac_server(QxASAAcPacketServer** out, ZoltraCommPingData* ping, bool withBlock) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!zc::library_started()) return kPsNotStarted;
  auto* s = new (std::nothrow) QxASAAcPacketServer();
  if (!s) return E_OUTOFMEMORY;
  if (withBlock) {
    if (make_server_block(s, as_GetDefaultCLAParams()) != S_OK) {
      delete s;
      return E_OUTOFMEMORY;
    }
    s->m_pPingData = ping;
    if (ping) ping->inUse = 1;
  }
  *out = s;
  return S_OK;
}

HRESULT QxCreateASAAcPacketServer(QxASAAcPacketServer** out, ZoltraCommPingData* ping) {
  return make_ac_server(out, ping, true);
}
HRESULT QxCreateASAAcPacketServer(QxASAAcPacketServer** out) { return make_ac_server(out, nullptr, true); }
// Makes a server with no parameter block, so it holds no ping data either.
HRESULT QxCreateASAAcPacketServerNoCLA(QxASAAcPacketServer** out) { return make_ac_server(out, nullptr, false); }

// Builds the new block from the source's parameter block, so the source must have one; the
// source's ping data is not attached to the clone.
HRESULT QxCloneASAAcPacketServer(QxASAAcPacketServer** out, QxASAAcPacketServer* source) {
  if (!out || !source || !source->m_pCLA) return E_INVALIDARG;
  *out = nullptr;
  auto* s = new (std::nothrow) QxASAAcPacketServer();
  if (!s) return E_OUTOFMEMORY;
  if (make_server_block(s, source->m_pCLA) != S_OK) {
    delete s;
    return E_OUTOFMEMORY;
  }
  *out = s;
  return S_OK;
}

// changed reports 1 only when the value actually differs. The change is logged only when process
// diagnostics exist.
void QxASAAcPacketServer::ChangeMessageTimeOutValue(uint32_t timeOut, int& changed) {
  changed = 0;
  const uint32_t old = GetTimeOut();
  if (old == timeOut) return;
  SetTimeOut(timeOut);
  changed = 1;
  if (QxASADiagnostics* d = zc::process_diagnostics()) {
    d->LogGenericMessage(zc::format("\nMessage TimeOut changed from %u to %u", old, timeOut).c_str(), 0);
  }
}

HRESULT QxASAAcPacketServer::SetChangeLogSize(uint32_t size) {
  // Only the low 16 bits are stored: 70000 becomes 4464.
  as_SetChangeLogSize(m_pCLA, std::to_string(size & 0xFFFF).c_str());
  return S_OK;
}
uint32_t QxASAAcPacketServer::GetChangeLogSize() { return as_GetChangeLogSize(m_pCLA); }
uint16_t QxASAAcPacketServer::GetStartingCLRtoRead() { return as_GetStartingCLRtoRead(m_pCLA); }
uint16_t QxASAAcPacketServer::GetNumberCLRtoRead() { return as_GetNumberCLRtoRead(m_pCLA); }
HRESULT QxASAAcPacketServer::SetRungThreshold(uint32_t threshold) {
  as_SetReadExecRungThreshold(m_pCLA, std::to_string(threshold).c_str());
  return S_OK;
}
uint32_t QxASAAcPacketServer::GetRungThreshold() { return as_GetReadExecRungThreshold(m_pCLA); }

HRESULT QxASAAcPacketServer::IssueGenericPacketRequest(const uint8_t* request, uint32_t length, uint8_t* reply,
                                                       uint32_t* replyLength) {
  // Requests under 4 bytes are refused before any handle is made.
  if (!request || !reply || !replyLength || length < 4) return E_INVALIDARG;
  QxMsgHandle* h = nullptr;
  if (HRESULT hr = QxCreateSyncMsgHandle(&h); hr != S_OK) return hr;
  HRESULT hr = GenericPacketSend(h, request, length, 1);
  // A CIP error reply is still copied out so the caller can read its status; the handle is
  // released on every path once it was created.
  if (hr == S_OK || hr == kPsCipError) hr = h->GetReplyRaw(reply, replyLength);
  h->Release();
  return hr;
}
