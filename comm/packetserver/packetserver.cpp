// The packet server's object: factories, the private parameter block, the
// communication settings and the start and stop of communication.
#include "comm/packetserver/packetserver.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <string>

#include "comm/core/asalloc.h"
#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/classrev.h"
#include "comm/core/kblclient.h"
#include "comm/core/packetlog.h"
#include "comm/core/paramload.h"
#include "comm/messages/diagnostics.h"
#include "comm/messages/logvalue.h"
#include "comm/messaging/cipchannel.h"
#include "comm/messaging/commutil.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/navlinchannel.h"
#include "comm/messaging/targetdata.h"
#include "formats/bytes.h"

namespace {

// Copies text into a buffer of size bytes, cut to size - 1.
void put_text(char* out, size_t size, const std::string& text) {
  // A null buffer or a size of 0 writes nothing. Otherwise the text is cut to leave room for the
  // terminator: with size 4 and text "ERROR", "ERR" is copied and followed by a NUL.
  if (!out || !size) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The log file's critical section is held across every line, so lines from other threads cannot
// fall between them. An empty string is passed on as a null pointer rather than as "".
void log_lines(std::initializer_list<std::string> lines) {
  as_EnterLogFileCS();
  for (const auto& l : lines) LogTextNewLine(l.empty() ? nullptr : l.c_str());
  as_LeaveLogFileCS();
}

}  // namespace

// ---------------------------------------------------------------------------
// Ping data.

extern "C" HRESULT ZoltraCommCreatePingData(ZoltraCommPingData** out) {
  // The out argument is checked first; after that, *out is nulled before any other check, so every
  // later failure leaves the caller holding a null pointer.
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!zc::library_started()) return kPsNotStarted;
  auto* d = new (std::nothrow) ZoltraCommPingData();
  if (!d) return E_OUTOFMEMORY;
  *out = d;
  return S_OK;
}

// A null record counts as already destroyed and returns S_OK.
extern "C" HRESULT ZoltraCommDestroyPingData(ZoltraCommPingData* data) {
  if (!data) return S_OK;
  // A packet server still points at the record: destroying it now would
  // leave that server writing into freed memory when it is deleted.
  if (data->inUse.load()) return kPsPingDataInUse;
  // A canceled message's slot may still wait for the server's completion.
  ASANavlinChannel::DetachPingData(data);
  // The record is deleted only after the channel side has let go of it, so no pending slot keeps
  // its address.
  delete data;
  return S_OK;
}

// Prefixes are matched without regard to case, and the order matters. "Jw_NQC" is tested before
// "Jw_NQ" because "Jw_NQ" would also match it: "jw_nqc-1" gives "CNET", while "Jw_NQ-2" gives
// "DHP". A null or unmatched name gives "ONET".
extern "C" const char* QxReturnProtocol(const char* driverName) {
  const char* n = driverName ? driverName : "";
  if (!strncasecmp(n, "TCP", 3)) return "ENET";
  if (!strncasecmp(n, "Jw_NQC", 6)) return "CNET";
  if (!strncasecmp(n, "Jw_NQ", 5) || !strncasecmp(n, "OZT_NQ", 6)) return "DHP";
  if (!strncasecmp(n, "Jw_DF1", 6)) return "DF1";
  return "ONET";
}

// ---------------------------------------------------------------------------
// Construction and factories.

QxASAPacketServer::QxASAPacketServer()
    : m_bChangeLogNewFormat(as_GetCIPClassRevision(0xAC, 1) >= 3),
      m_bFileManagerNewSystem(as_GetCIPClassRevision(0x31A, 1) >= 3) {}

// Communication is stopped before the block is deleted, because StopCommunicating restores the
// connection size through m_pCLA. Clearing inUse at the end is what lets ZoltraCommDestroyPingData
// accept the record again.
QxASAPacketServer::~QxASAPacketServer() {
  if (m_bCommunicating) StopCommunicating();
  delete m_pCLA;
  m_pCLA = nullptr;
  if (m_pPingData) m_pPingData->inUse = 0;
}

// The whole block is copied byte for byte, so later settings on this server do not reach the
// source block. On failure, m_pCLA stays null.
HRESULT make_server_block(QxASAPacketServer* server, const CLAParams* source) {
  server->m_pCLA = new (std::nothrow) CLAParams;
  if (!server->m_pCLA) return E_OUTOFMEMORY;
  std::memcpy(server->m_pCLA, source, sizeof(CLAParams));
  return S_OK;
}

// The server marks the ping record as in use, so ZoltraCommDestroyPingData refuses it until this
// server is deleted.
HRESULT QxCreateASAPacketServer(QxASAPacketServer** out, ZoltraCommPingData* ping) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!zc::library_started()) return kPsNotStarted;
  auto* s = new (std::nothrow) QxASAPacketServer();
  if (!s) return E_OUTOFMEMORY;
  // The ping record is attached only after the block exists. A failed creation therefore deletes
  // the server without ever having set the record's inUse flag.
  if (make_server_block(s, as_GetDefaultCLAParams()) != S_OK) {
    delete s;
    return E_OUTOFMEMORY;
  }
  // Only a non-null ping record is marked; a server made without one has no ping data to release.
  s->m_pPingData = ping;
  if (ping) ping->inUse = 1;
  *out = s;
  return S_OK;
}

// Only the parameter block is carried over. The clone gets no ping record, no channel and no
// communicating state. Unlike creation, it does not check that the library has started.
HRESULT QxCloneASAPacketServer(QxASAPacketServer** out, QxASAPacketServer* source) {
  if (!out || !source || !source->m_pCLA) return E_INVALIDARG;
  *out = nullptr;
  auto* s = new (std::nothrow) QxASAPacketServer();
  if (!s) return E_OUTOFMEMORY;
  if (make_server_block(s, source->m_pCLA) != S_OK) {
    delete s;
    return E_OUTOFMEMORY;
  }
  *out = s;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Settings.

HRESULT QxASAPacketServer::SetDF1Communications(const char* station, const char* port, const char* path,
                                                const char* driverName) {
  // A null station, port or driver name leaves the stored value as it was. A null path, by
  // contrast, clears the DF1 path.
  if (station) as_SetKBLStation(m_pCLA, station);
  if (port) as_SetPushWheel(m_pCLA, port);
  if (path) {
    as_SetDF1Path(m_pCLA, path);
    // The forward-open time-out text is set only when a DF1 path is given.
    as_SetForwardOpenTimeOut(m_pCLA, "75");
  } else {
    as_ClearDF1Path(m_pCLA);
  }
  if (driverName) as_SetDF1DriverName(m_pCLA, driverName);
  // When only the port is given and the stored push-wheel value reads back as 0 or 9, the protocol
  // is switched to PCCC in both the default block (nullptr) and this server's block.
  if (!station && port) {
    const uint16_t p = as_GetPushWheel(m_pCLA);
    if (p == 0 || p == 9) {
      as_SetProtocol(nullptr, "PCCC");
      as_SetProtocol(m_pCLA, "PCCC");
    }
  }
  // The communication type is set last and in every case, so the block always ends up marked DF1
  // even when no field was given.
  as_SetCommTypeDF1(m_pCLA);
  return S_OK;
}

HRESULT QxASAPacketServer::SetDHPCommunications(const char* station, const char* port, const char* path,
                                                const char* driverName) {
  // This follows the DF1 setter, except that the forward-open time-out is set whether or not a
  // path is given, and there is no PCCC switch.
  if (station) as_SetKBLStation(m_pCLA, station);
  if (port) as_SetPushWheel(m_pCLA, port);
  if (path) {
    as_SetDHPPath(m_pCLA, path);
  } else {
    as_ClearDHPPath(m_pCLA);
  }
  as_SetForwardOpenTimeOut(m_pCLA, "75");
  if (driverName) as_SetDHPDriverName(m_pCLA, driverName);
  as_SetCommTypeDHP(m_pCLA);
  return S_OK;
}

// A null path clears the stored CNET path, and a null driver name keeps the stored one.
HRESULT QxASAPacketServer::SetCNETCommunications(const char* path, const char* driverName) {
  if (path) {
    as_SetCNETPath(m_pCLA, path);
  } else {
    as_ClearCNETPath(m_pCLA);
  }
  if (driverName) as_SetCNETDriverName(m_pCLA, driverName);
  as_SetCommTypeCNET(m_pCLA);
  return S_OK;
}

// A null path clears the stored ENET path, and a null driver name keeps the stored one.
HRESULT QxASAPacketServer::SetENETCommunications(const char* path, const char* driverName) {
  if (path) {
    as_SetENETPath(m_pCLA, path);
  } else {
    as_ClearENETPath(m_pCLA);
  }
  if (driverName) as_SetENETDriverName(m_pCLA, driverName);
  as_SetCommTypeENET(m_pCLA);
  return S_OK;
}

// hr is returned at the end, so a failed driver search still stores the path and the ONET type but
// reports kPsNoOnetDriver.
HRESULT QxASAPacketServer::SetONETCommunications(const char* path, const char* driverName) {
  HRESULT hr = S_OK;
  const uint32_t mode = zc::test_mode();
  // Only with no test mode, or the target-size test mode, is the name "Jw_XEM-1" replaced by a
  // driver found in the driver list. In every other case a given name is stored as it is.
  if ((mode == kTestModeNone || mode == kTestModeTargetSize) && driverName && !std::strcmp(driverName, "Jw_XEM-1")) {
    zc::StringList drivers;
    // A list failure or an empty list returns at once, before the path and communication type are
    // touched.
    if (HRESULT listed = QxGetDriverNameList(&drivers); listed != S_OK) return listed;
    if (drivers.empty()) return kPsNoOnetDriver;
    hr = kPsNoOnetDriver;
    for (const auto& name : drivers) {
      uint16_t type = 0, id = 0;
      QxReturnNetworkType(name.c_str(), &type, &id);
      // The first listed driver whose network type reads 0x110 is stored, and the search stops
      // there.
      if (type == 0x110) {
        as_SetONETDriverName(m_pCLA, name.c_str());
        hr = S_OK;
        break;
      }
    }
  } else if (driverName) {
    as_SetONETDriverName(m_pCLA, driverName);
  }
  if (path) {
    as_SetONETPath(m_pCLA, path);
  } else {
    as_ClearONETPath(m_pCLA);
  }
  as_SetCommTypeONET(m_pCLA);
  return hr;
}

HRESULT QxASAPacketServer::SetCommParams(const char* network, const char* path, const char* driverName) {
  // A null or empty network is derived from the driver name. For example, network "" with driver
  // "TCP-1" gives "ENET". Unlike the prefix test in QxReturnProtocol, the comparisons below are
  // exact and case-sensitive. Station and port are passed as null, so their stored values stay.
  const char* n = network && *network ? network : QxReturnProtocol(driverName);
  if (!std::strcmp(n, "DF1")) return SetDF1Communications(nullptr, nullptr, path, driverName);
  if (!std::strcmp(n, "DHP")) return SetDHPCommunications(nullptr, nullptr, path, driverName);
  if (!std::strcmp(n, "CNET")) return SetCNETCommunications(path, driverName);
  if (!std::strcmp(n, "ENET")) return SetENETCommunications(path, driverName);
  if (!std::strcmp(n, "ONET")) return SetONETCommunications(path, driverName);
  if (!std::strcmp(n, "NAVLIN")) return kPsNotSupported;
  // Any network name not listed gives E_FAIL, and the block is left unchanged.
  return E_FAIL;
}

HRESULT QxASAPacketServer::SetCommunicationsPath(const char* path) {
  // NAVLIN and a null path are rejected before ForwardClose, so neither disturbs an open
  // connection.
  const uint32_t type = as_GetCommType(m_pCLA);
  if (type == kCommNAVLIN) return kPsNotSupported;
  if (!path) return E_FAIL;
  ForwardClose(nullptr);  // puts back a lowered connection size
  switch (type) {
    case kCommDF1: as_SetDF1Path(m_pCLA, path); break;
    case kCommCNET: as_SetCNETPath(m_pCLA, path); break;
    case kCommDHP: as_SetDHPPath(m_pCLA, path); break;
    case kCommENET: as_SetENETPath(m_pCLA, path); break;
    case kCommONET: as_SetONETPath(m_pCLA, path); break;
    // For an unknown type, no path is stored, yet S_OK is still returned after the forward close.
    default: break;
  }
  return S_OK;
}

HRESULT QxASAPacketServer::ResetCommunications(const char* station, const char* port, const char* network,
                                               const char* path, const char* driverName) {
  // A null network is treated as "", which fails every comparison below.
  const char* n = network ? network : "";
  // NAVLIN is rejected before stopping, so a running communication survives that call.
  if (!std::strcmp(n, "NAVLIN")) return kPsNotSupported;
  // Communication is stopped before the settings change. An unknown network then returns E_FAIL
  // and leaves the server stopped.
  if (m_bCommunicating) StopCommunicating();
  HRESULT hr = E_FAIL;
  if (!std::strcmp(n, "DF1")) {
    hr = SetDF1Communications(station, port, path, driverName);
  } else if (!std::strcmp(n, "DHP")) {
    hr = SetDHPCommunications(station, port, path, driverName);
  } else if (!std::strcmp(n, "CNET")) {
    hr = SetCNETCommunications(path, driverName);
  } else if (!std::strcmp(n, "ENET")) {
    hr = SetENETCommunications(path, driverName);
  } else if (!std::strcmp(n, "ONET")) {
    hr = SetONETCommunications(path, driverName);
  }
  if (hr != S_OK) return hr;
  // Communication is restarted only when the settings call returned S_OK.
  return StartCommunicating(nullptr);
}

HRESULT QxASAPacketServer::SetConnectionSize(const char* text) {
  // Each text setter below ignores a null text and always returns S_OK. Each getter reads the
  // value back from this server's block.
  if (text) as_SetConnectionSize(m_pCLA, text);
  return S_OK;
}
uint32_t QxASAPacketServer::GetConnectionSize() { return as_GetConnectionSize(m_pCLA); }
HRESULT QxASAPacketServer::SetTimeOut(const char* text) {
  if (text) as_SetMsgTimeOut(m_pCLA, text);
  return S_OK;
}
HRESULT QxASAPacketServer::SetTimeOut(uint32_t ms) {
  as_SetMsgTimeOutValue(m_pCLA, ms);
  return S_OK;
}
uint32_t QxASAPacketServer::GetTimeOut() { return as_GetMsgTimeOut(m_pCLA); }
HRESULT QxASAPacketServer::SetTransactionTimeOut(const char* text) {
  if (text) as_SetTransactionMessageTimeOut(m_pCLA, text);
  return S_OK;
}
uint32_t QxASAPacketServer::GetTransactionTimeOut() { return as_GetTransactionMessageTimeOut(m_pCLA); }
HRESULT QxASAPacketServer::SetClearMemoryTimeOut(const char* text) {
  if (text) as_SetClearMemoryMessageTimeOut(m_pCLA, text);
  return S_OK;
}
uint32_t QxASAPacketServer::GetClearMemoryTimeOut() { return as_GetClearMemoryMessageTimeOut(m_pCLA); }
HRESULT QxASAPacketServer::SetWaitDelay(const char* text) {
  if (text) as_SetWaitDelay(m_pCLA, text);
  return S_OK;
}
uint32_t QxASAPacketServer::GetWaitDelay() { return as_GetWaitDelay(m_pCLA); }

HRESULT QxASAPacketServer::SetCID(uint8_t* /*cid*/) { return E_NOTIMPL; }
HRESULT QxASAPacketServer::SetCID(uint32_t /*cid*/) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!m_pChannel) return kPsNoChannel;
  return S_OK;
}

extern "C" {
// Passing nullptr addresses the default block rather than a server's own block, as the DF1 PCCC
// switch also does.
uint32_t QxGetDefaultCommWaitDelay() { return as_GetWaitDelay(nullptr); }
HRESULT QxSetDefaultCommWaitDelay(const char* text) {
  if (text) as_SetWaitDelay(nullptr, text);
  return S_OK;
}
QxASADiagnostics* GetDiagnostics() { return zc::process_diagnostics(); }
// The old process diagnostics are destroyed before the new ones are created from the given block.
// The call then returns whatever the process now holds.
QxASADiagnostics* ReCreateDiagnostics(void* param) {
  zc::destroy_process_diagnostics();
  zc::create_process_diagnostics(static_cast<CLAParams*>(param));
  return zc::process_diagnostics();
}
int ZoltraCommVerbose(void* cla) {
  // This is nonzero only when process diagnostics exist and the packet-server bit is set in the
  // given block's verbose value.
  return zc::process_diagnostics() && (as_GetVerbose(static_cast<CLAParams*>(cla)) & kVerbosePacketServer) != 0;
}
}

HRESULT QxASAPacketServer::GetCommParams(uint16_t* station, uint16_t* port, char* network, char* path,
                                         char* driverName) {
  // Station and port are required. The three text buffers may be null, since put_text skips a null
  // buffer.
  if (!station || !port) return E_INVALIDARG;
  *station = as_GetKBLStation(m_pCLA);
  *port = as_GetPushWheel(m_pCLA);
  // The block's own fields are at most kCLAPathTextSize and
  // kCLADriverNameSize bytes; the texts handed back are cut to the sizes
  // the caller's buffers are stated to have.
  char pathText[kCLAPathTextSize] = {};
  // The buffers are zero-filled, so a getter that writes nothing leaves an empty text.
  char driver[kCLADriverNameSize] = {};
  std::string net;
  switch (as_GetCommType(m_pCLA)) {
    case kCommCNET:
      net = "CNET";
      as_GetCNETPath(m_pCLA, pathText);
      as_GetCNETDriverName(m_pCLA, driver);
      break;
    case kCommENET:
      net = "ENET";
      as_GetENETPath(m_pCLA, pathText);
      as_GetENETDriverName(m_pCLA, driver);
      break;
    case kCommONET:
      net = "ONET";
      as_GetONETPath(m_pCLA, pathText);
      as_GetONETDriverName(m_pCLA, driver);
      break;
    case kCommDHP:
      net = "DHP";
      as_GetDHPPath(m_pCLA, pathText);
      as_GetDHPDriverName(m_pCLA, driver);
      break;
    case kCommDF1:
      net = "DF1";
      as_GetDF1Path(m_pCLA, pathText);
      as_GetDF1DriverName(m_pCLA, driver);
      break;
    // For a topology target, station and port have already been written; the texts come from the
    // stored target.
    case kCommNAVLIN: return GetTopologyCommParams(network, path, driverName);
    // An unknown type writes "ERROR" as the network and leaves the path and driver buffers
    // untouched.
    default: put_text(network, kCommNetworkTextSize, "ERROR"); return kPsNotSupported;
  }
  // The last byte is forced to zero in case a getter filled the whole buffer without a terminator.
  pathText[sizeof pathText - 1] = '\0';
  driver[sizeof driver - 1] = '\0';
  std::string full = driver;
  // A bare driver name gets the default server prefixed: "DRV-1" becomes kDefaultServerName +
  // "!DRV-1". A name that already holds '!' is kept as it is.
  if (full.find('!') == std::string::npos) full = std::string(kDefaultServerName) + "!" + full;
  put_text(network, kCommNetworkTextSize, net);
  put_text(path, kCommPathTextSize, pathText);
  put_text(driverName, kCommDriverTextSize, full);
  // The lines are written only when process diagnostics exist.
  if (zc::process_diagnostics()) {
    log_lines({"PacketServer->GetCommParams() from " + net + ":", std::string("Protocol:     ") + net,
               "Driver Name:  " + full, std::string("CIP Path:     ") + pathText});
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Start and stop.

HRESULT QxASAPacketServer::CreateChannel() {
  const uint32_t type = as_GetCommType(m_pCLA);
  const bool asa = as_isProtocolASA(m_pCLA);
  // A NAVLIN block with the ASA protocol gets a Navlin channel. Any ping record this server holds
  // is handed to that channel.
  if (type == kCommNAVLIN && asa) {
    Channel* c = nullptr;
    const HRESULT hr = QxCreateASANavlinChannel(m_pCLA, 0, &c);
    if (hr != S_OK) return hr;
    if (m_pPingData) static_cast<ASANavlinChannel*>(c)->SetPingData(m_pPingData);
    m_pChannel = c;
    return S_OK;
  }
  // Types numbered above kCommONET, or any block whose protocol is not ASA, have no channel here.
  if (type > kCommONET || !asa) {
    // The PCCC channels are carried by channel classes of their own; until
    // those exist the combination is not supported.
    return kPsNotSupported;
  }
  Channel* c = nullptr;
  // All ASA types from DF1 to ONET share the ControlNet channel class. m_pChannel is set only on
  // success.
  const HRESULT hr = QxCreateASAControlNetChannel(m_pCLA, 0, &c);
  if (hr == S_OK) m_pChannel = c;
  return hr;
}

HRESULT QxASAPacketServer::StartCommunicating(uint32_t mode, uint8_t* deviceInfo) {
  // A second start does not count as success. It copies the identity read at the first start into
  // deviceInfo and returns kPsAlreadyCommunicating.
  if (m_bCommunicating) {
    if (deviceInfo) std::memcpy(deviceInfo, m_DeviceInfo, kDeviceInfoSize);
    return kPsAlreadyCommunicating;
  }
  if (HRESULT hr = CreateChannel(); hr != S_OK) return hr;
  as_DisplayCLAParams(m_pCLA);
  // The flag is set before the path check, because StopCommunicating returns early when it is
  // clear and would otherwise not delete the new channel.
  m_bCommunicating = 1;
  const uint32_t test = zc::test_mode();
  // With made-up drivers or simulation, the path check and the revision checks are skipped and the
  // start succeeds.
  if (test == kTestModeMadeUpDrivers || test == kTestModeSimulation) return S_OK;
  if (HRESULT hr = CheckPath(mode, deviceInfo); hr != S_OK) {
    StopCommunicating();
    return hr;
  }
  // The revision checks run on a controller whose identity was read (not on
  // a safety partner, nor where the route is kept by pings); only a time-out
  // stops the start, a revision mismatch is logged.
  const std::span<const uint8_t> identity(m_DeviceInfo);
  if (m_bRevisionChecks && mode == 0 && as_GetUsePing(m_pCLA) == 0 &&
      ZoltraCommIsProductTypePLC(zq::bytes::get<uint16_t>(identity, kDeviceInfoTypeAt)) &&
      !ZoltraCommIsProductCodeSafetyPartner(zq::bytes::get<uint16_t>(identity, kDeviceInfoProductCodeAt))) {
    // The check may update the two format flags that the constructor set from the class revisions.
    const HRESULT checked = CheckCIPObjectRevisions(&m_bChangeLogNewFormat, &m_bFileManagerNewSystem);
    if (checked == kPsTimedOut) {
      StopCommunicating();
      return checked;
    }
    if (checked == kPsRevisionMismatch) log_lines({"ERROR:  Unexpected in StartCommunicating()!", ""});
  }
  return S_OK;
}

void QxASAPacketServer::PutBackConnectionSize() {
  // A saved size of 0 means nothing was lowered. The size is rewritten only when it differs: saved
  // 500 against a current 4000 sets "500" and logs the line.
  if (m_dwSavedConnectionSize && m_dwSavedConnectionSize != as_GetConnectionSize(m_pCLA)) {
    as_SetConnectionSize(m_pCLA, std::to_string(m_dwSavedConnectionSize).c_str());
    log_lines(
        {"", zc::format("INFO: Resetting Local PacketServer Connection Size back to %u", m_dwSavedConnectionSize)});
  }
  // The saved value is always cleared, so a second call neither rewrites the size nor logs again.
  m_dwSavedConnectionSize = 0;
}

HRESULT QxASAPacketServer::StopCommunicating() {
  // The connection size is put back even when not communicating, before the early return.
  PutBackConnectionSize();
  if (!m_bCommunicating) return kPsNotCommunicating;
  delete m_pChannel;
  m_pChannel = nullptr;
  uint16_t vendor = 0;
  // The vendor word is copied out with memcpy, so its offset needs no alignment. A nonzero vendor
  // means an identity was read, and only then is it displayed.
  std::memcpy(&vendor, m_DeviceInfo + kDeviceInfoVendorAt, sizeof vendor);
  if (vendor) oa_DisplayOnlineDeviceInfo(m_DeviceInfo);
  m_bCommunicating = 0;
  // The cached device identity is cleared last, after it has been displayed.
  ClearZoltraCommDeviceInfo();
  return S_OK;
}

// ---------------------------------------------------------------------------
// Topology targets, driver information and the diagnostics switches.

namespace {

// A topology target holds its own length: a u16 at kTargetLengthAt counts
// the bytes after the first kTargetHeaderSize.
constexpr size_t kTargetLengthAt = 2;
// With a 20-byte target, the stored word must read 16.
constexpr size_t kTargetHeaderSize = 4;
constexpr size_t kTargetBufferSize = 512;

bool target_holds_its_length(const uint8_t* target, uint16_t length) {
  // A length shorter than the header cannot hold the word, so it fails without being read.
  if (length < kTargetHeaderSize) return false;
  const auto word = zq::bytes::get<uint16_t>(std::span<const uint8_t>(target, length), kTargetLengthAt);
  return size_t(word) + kTargetHeaderSize == length;
}

// The block's stored topology target into target (kTargetBufferSize bytes of
// room): its length, or 0 when none is stored or it does not report its own
// length.
uint16_t stored_target(CLAParams* block, uint8_t* target) {
  uint16_t length = 0;
  // The first call passes no buffer and only asks for the stored length. Lengths of 0 or above the
  // buffer size give 0 before anything is copied, so the second call cannot overrun target.
  as_GetNAVLINData(block, nullptr, &length);
  if (!length || length > kTargetBufferSize) return 0;
  as_GetNAVLINData(block, target, &length);
  return target_holds_its_length(target, length) ? length : 0;
}

// A target's server and driver names. The communication server reads them;
// with made-up drivers the target's own names text ("server!driver") gives
// them, the server defaulting to kDefaultServerName.
void target_names(const uint8_t* target, std::string* server, std::string* driver) {
  namespace kbl = zq::kbl;
  // For example, "SRV!DRV" gives server SRV and driver DRV. "!DRV" gives the default server and
  // DRV. "DRV" gives the default server and the whole text as the driver.
  if (zc::test_mode() == kTestModeMadeUpDrivers) {
    // This assert keeps the names field inside the buffer. strnlen bounds the read, because the
    // field need not end in a NUL.
    static_assert(kbl::kTgtOffNames + kbl::kTgtNamesSize <= kTargetBufferSize);
    const char* names = reinterpret_cast<const char*>(target + kbl::kTgtOffNames);
    const std::string both(names, strnlen(names, kbl::kTgtNamesSize));
    const size_t bang = both.find('!');
    *server = bang == std::string::npos || bang == 0 ? kDefaultServerName : both.substr(0, bang);
    *driver = bang == std::string::npos ? both : both.substr(bang + 1);
    return;
  }
  QxASA_KBL_INIT_OZT(1, 0, 0);
  char text[kbl::kTargetTextBufferSize] = {};
  *server = KBL_GetTargetSrvrName(target, text) == 0 ? std::string(text, strnlen(text, sizeof text)) : "";
  // The buffer is reset between the calls, so the driver name never starts from the server name's
  // bytes. A failing call yields an empty name.
  text[0] = '\0';
  *driver = KBL_GetTargetDrvrName(target, text) == 0 ? std::string(text, strnlen(text, sizeof text)) : "";
}

// The route bytes of a target's station-address block as two-digit
// lower-case hex bytes separated by blanks (empty with made-up drivers).
HRESULT target_path_text(const uint8_t* target, std::string* out) {
  namespace kbl = zq::kbl;
  out->clear();
  if (zc::test_mode() == kTestModeMadeUpDrivers) return S_OK;
  int32_t error = 0;
  // The block comes from the communication library and must be handed back through
  // ZoltraComm_DestroyDtsa.
  uint8_t* block = ZoltraComm_CreateDtsaFromTarget(target, &error);
  if (!block) return E_FAIL;
  const std::span<const uint8_t> b(block, kbl::kDtsaSize);
  const uint32_t kind = zq::bytes::get<uint32_t>(b, kbl::kDtsaOffKind);
  const uint32_t n = zq::bytes::get<uint32_t>(b, kbl::kDtsaOffPathLength);
  // Only a route-kind block with a length of at most kMaxRoute is printed. Any other kind gives an
  // empty text and still returns S_OK. A two-byte route 01 00 gives "01 00".
  if (kind == kbl::kDtsaKindRoute && n <= kbl::kMaxRoute) {
    for (uint32_t i = 0; i < n; ++i) {
      *out += zc::format(out->empty() ? "%02x" : " %02x", unsigned(block[kbl::kDtsaOffPath + i]));
    }
  }
  ZoltraComm_DestroyDtsa(block);
  return S_OK;
}

// The stored driver name of the block's network as "<server>!<driver>".
bool route_driver_name(CLAParams* block, std::string* out) {
  // NAVLIN and unknown types have no driver field here, so the function answers false and leaves
  // out unchanged.
  char driver[kCLADriverNameSize] = {};
  switch (as_GetCommType(block)) {
    case kCommCNET: as_GetCNETDriverName(block, driver); break;
    case kCommENET: as_GetENETDriverName(block, driver); break;
    case kCommONET: as_GetONETDriverName(block, driver); break;
    case kCommDHP: as_GetDHPDriverName(block, driver); break;
    case kCommDF1: as_GetDF1DriverName(block, driver); break;
    default: return false;
  }
  driver[sizeof driver - 1] = '\0';
  *out = driver;
  if (out->find('!') == std::string::npos) *out = std::string(kDefaultServerName) + "!" + *out;
  return true;
}

}  // namespace

HRESULT QxASAPacketServer::SetNAVLINCommunications(const void* targetData, uint32_t size, const char* pathText) {
  HRESULT hr = S_OK;
  // Target data takes precedence over a path text. With both null, only the communication type is
  // changed, and the call returns S_OK.
  if (targetData) {
    // A size above kCLANavlinBytes is stored as 0. The check that follows, comparing the stored
    // length against size, then fails it, as it also fails a truncated store.
    as_PutNAVLINData(m_pCLA, static_cast<const uint8_t*>(targetData), size <= kCLANavlinBytes ? uint16_t(size) : 0);
    uint16_t stored = 0;
    as_GetNAVLINData(m_pCLA, nullptr, &stored);
    if (stored < size) hr = E_FAIL;
  } else if (pathText) {
    // A text without '!' is stored as text instead. It is then read back and accepted only if the
    // target reports its own length.
    if (std::strchr(pathText, '!')) {
      // "server!driver\..." is resolved into its target data (cached).
      uint32_t needed = 0;
      uint8_t target[kTargetBufferSize] = {};
      hr = ZoltraCommGetTargetSize(pathText, &needed);
      if (hr == S_OK) hr = ZoltraCommGetTargetData(pathText, target, sizeof target);
      if (hr == S_OK) {
        // An oversized target is stored as length 0 and always fails through the !given test.
        const uint16_t given = needed <= kCLANavlinBytes ? uint16_t(needed) : 0;
        as_PutNAVLINData(m_pCLA, target, given);
        uint16_t stored = 0;
        as_GetNAVLINData(m_pCLA, nullptr, &stored);
        if (stored < needed || !given) hr = E_FAIL;
      }
    } else {
      as_SetNAVLINData(m_pCLA, pathText);
      uint8_t target[kTargetBufferSize] = {};
      uint16_t length = sizeof target;
      as_GetNAVLINData(m_pCLA, target, &length);
      if (length > sizeof target || !target_holds_its_length(target, length)) hr = E_FAIL;
    }
  }
  // The type is set to NAVLIN even when the data failed, and stored data is not undone.
  as_SetCommTypeNAVLIN(m_pCLA);
  return hr;
}

HRESULT QxASAPacketServer::ResetNAVLINCommunications(const void* targetData, uint32_t size) {
  // Only target data can be given here. The restart runs only when the data was accepted, and on
  // failure the server stays stopped.
  if (m_bCommunicating) StopCommunicating();
  const HRESULT hr = SetNAVLINCommunications(targetData, size, nullptr);
  if (hr != S_OK) return hr;
  return StartCommunicating(nullptr);
}

HRESULT QxASAPacketServer::GetTopologyCommParams(char* network, char* path, char* driverName) {
  // A missing or malformed stored target writes "ERROR" as the network and logs the reason.
  uint8_t target[kTargetBufferSize] = {};
  if (!stored_target(m_pCLA, target)) {
    log_lines({"PacketServer->GetCommParams() from NAVLIN:", "ERROR: Bad Navlin Target Data Size!"});
    put_text(network, kCommNetworkTextSize, "ERROR");
    return E_FAIL;
  }
  std::string pathText, server, driver;
  if (HRESULT hr = target_path_text(target, &pathText); hr != S_OK) {
    put_text(network, kCommNetworkTextSize, "ERROR");
    return hr;
  }
  target_names(target, &server, &driver);
  const std::string full = server + "!" + driver;
  // A topology target is reported with the network "ONET".
  put_text(network, kCommNetworkTextSize, "ONET");
  put_text(path, kCommPathTextSize, pathText);
  put_text(driverName, kCommDriverTextSize, full);
  if (zc::process_diagnostics()) {
    log_lines({"PacketServer->GetCommParams() from ONET:", "Protocol:     ONET", "Driver Name:  " + full,
               "CIP Path:     " + pathText});
  }
  return S_OK;
}

HRESULT QxASAPacketServer::GetNAVLINCommParams(void* target, uint32_t* size) {
  if (!as_isCommTypeNAVLIN(m_pCLA)) return kPsNotSupported;
  if (!size) return E_INVALIDARG;
  uint16_t length = 0;
  as_GetNAVLINData(m_pCLA, nullptr, &length);
  // *size carries the room in and the length out. A stored length of 40 against a *size of 32 sets
  // *size to 40 and returns kPsBufferTooSmall.
  if (length > *size) {
    *size = length;
    return kPsBufferTooSmall;
  }
  // With nothing stored, a null target is allowed and *size becomes 0.
  if (length && !target) return E_INVALIDARG;
  // The copy gets its own variable, so the length reported back is the one measured first.
  uint16_t room = length;
  if (length) as_GetNAVLINData(m_pCLA, static_cast<uint8_t*>(target), &room);
  *size = length;
  return S_OK;
}

HRESULT QxASAPacketServer::DisplayDriverNetworkType() {
  // The display needs both process diagnostics and a running communication.
  if (!zc::process_diagnostics()) return kPsNoDiagnostics;
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (as_isCommTypeNAVLIN(m_pCLA)) {
    uint8_t target[kTargetBufferSize] = {};
    uint32_t size = sizeof target;
    const HRESULT hr = GetNAVLINCommParams(target, &size);
    if (hr != S_OK) return hr;
    uint16_t src = 0, dst = 0;
    const char* text = QxReturnNavlinNetworkType(target, &src, &dst);
    // The lock holds the log file for the three lines so they stay together.
    CommLogFileCriticalSection lock;
    LogTextNewLine(zc::format("Navlin String:             %s", text ? text : "").c_str());
    LogTextNewLine(zc::format("Navlin Local NetworkType:  %d", src).c_str());
    LogTextNewLine(zc::format("Navlin Dest NetworkType:   %d", dst).c_str());
    return hr;
  }
  std::string full;
  route_driver_name(m_pCLA, &full);
  uint16_t type = 0, id = 0;
  QxReturnNetworkType(full.c_str(), &type, &id);
  {
    CommLogFileCriticalSection lock;
    LogTextNewLine("Driver Name:  ");
    LogTextNewLine(zc::format("String:       %s", full.c_str()).c_str());
    LogTextNewLine(zc::format("NetworkType:  %d", type).c_str());
    LogTextNewLine(zc::format("Driver ID:    %d", id).c_str());
  }
  uint32_t size = 0;
  return GetNAVLINCommParams(nullptr, &size);
}

HRESULT QxASAPacketServer::GetDriverInitInfo(uint32_t* driverId, char* name, uint32_t* size) {
  // *size counts the terminator: "S!D" needs 4. A smaller *size receives the needed count and
  // returns kPsBufferTooSmall.
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!driverId || !name || !size) return E_INVALIDARG;
  std::string full;
  if (as_isCommTypeNAVLIN(m_pCLA)) {
    uint16_t length = 0;
    as_GetNAVLINData(m_pCLA, nullptr, &length);
    if (!length) return E_FAIL;
    uint8_t target[kTargetBufferSize] = {};
    // The stored target must exist and report its own length before its names are read.
    if (!stored_target(m_pCLA, target)) return E_FAIL;
    std::string server, driver;
    target_names(target, &server, &driver);
    full = server + "!" + driver;
  } else if (!route_driver_name(m_pCLA, &full)) {
    return E_FAIL;
  }
  const uint32_t needed = static_cast<uint32_t>(full.size() + 1);
  if (needed > *size) {
    *size = needed;
    return kPsBufferTooSmall;
  }
  std::memcpy(name, full.c_str(), needed);
  *size = needed;
  *driverId = m_pChannel ? m_pChannel->GetDriverID() : 0;
  return S_OK;
}

void QxASAPacketServer::EnableDebugLog() {
  // These wrappers discard the result the other overloads return.
  HRESULT ignored = 0;
  EnableDebugLog(&ignored);
}

void QxASAPacketServer::DisableDebugLog() {
  HRESULT ignored = 0;
  DisableDebugLog(&ignored);
}

HRESULT QxASAPacketServer::EnableDebugLog(HRESULT* result) {
  QxASADiagnostics* d = zc::process_diagnostics();
  // With no process diagnostics, nothing changes and S_OK is returned.
  const HRESULT hr = d ? d->Enable() : S_OK;
  if (result) *result = hr;
  return hr;
}

HRESULT QxASAPacketServer::DisableDebugLog(HRESULT* result) {
  QxASADiagnostics* d = zc::process_diagnostics();
  const HRESULT hr = d ? d->Disable() : S_OK;
  if (result) *result = hr;
  return hr;
}

int QxASAPacketServer::EnableDebugLogToConsoleWindow() {
  // The return value is the logging state from before the window was opened, not after.
  const int was = isWindowLogging();
  as_OpenLogWindow();
  return was;
}

int QxASAPacketServer::DisableDebugLogToConsoleWindow() {
  // The return value is the logging state from before the window was closed, not after.
  const int was = isWindowLogging();
  as_CloseLogWindow();
  return was;
}

int QxASAPacketServer::IsDebugLogToConsoleWindowEnabled() { return isWindowLogging(); }

void QxASAPacketServer::PurgeDiagnosticsMessage(uint16_t slot) {
  // The purge is skipped when no process diagnostics exist.
  if (QxASADiagnostics* d = zc::process_diagnostics()) d->PurgeMessage(slot);
}
