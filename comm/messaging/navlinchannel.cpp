/*
 * Builds a channel that reaches its target through a route block (a DTSA) opened with KBL library
 * calls, on top of the ControlNet channel it derives from. CreateNavlin comes first: it
 * initialises the base channel and the library, reads the stored target data from the parameters,
 * opens or reuses a driver for them, and opens the connection when asked. OpenNavlinDriver lets
 * channels share a route block through the open-driver table, matching on server name, driver
 * name, driver id and route bytes. SendReceive sends unconnected requests through a cancellable
 * path once a block is open. In the simulation test mode the library calls are skipped, and in the
 * made-up-driver mode the route block is built from the target itself.
 */
#include "comm/messaging/navlinchannel.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <string>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/kblclient.h"
#include "comm/messaging/calllog.h"
#include "comm/messaging/cancelmsg.h"
#include "comm/messaging/commutil.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/targetdata.h"
#include "formats/bytes.h"

namespace kbl = zq::kbl;

namespace {

// The smallest reply buffer SendReceive accepts, enough for a reply's four-byte header.
constexpr uint32_t kReplyHeader = 4;
// The target size assumed in made-up-driver mode, where no library call measures the target.
constexpr uint16_t kMadeUpTargetSize = 408;
// Milliseconds given to KBL_DRIVER_CLOSE when an open fails because the driver is in use.
constexpr uint32_t kDriverCloseMs = 5000;
// Room for each name text; its last byte is forced to zero after the library fills it.
constexpr size_t kNameRoom = 512;

std::string ptr_text(const void* p) {
  return zc::format("0x%08llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
}

void log_line(const std::string& text) {
  as_EnterLogFileCS();
  // An empty text is passed as null, the same form the blank log lines use.
  LogTextNewLine(text.empty() ? nullptr : text.c_str());
  as_LeaveLogFileCS();
}

// The route bytes of a kind-110 block (length word and bytes), bounded.
std::span<const uint8_t> block_route(const uint8_t* block) {
  std::span<const uint8_t> b(block, kbl::kDtsaSize);
  // The stored length is clamped to kMaxRoute so a bad value cannot widen the span. The span
  // includes the length word, so two routes compare equal only when both length and bytes match.
  const uint32_t n = std::min<uint32_t>(zq::bytes::get<uint32_t>(b, kbl::kDtsaOffPathLength), kbl::kMaxRoute);
  return b.subspan(kbl::kDtsaOffPathLength, sizeof(uint32_t) + n);
}

uint32_t block_driver(const uint8_t* block) {
  return zq::bytes::get<uint32_t>(std::span<const uint8_t>(block, kbl::kDtsaSize), kbl::kDtsaOffDriver);
}

// Test mode 1: the names and the block are taken from the target itself.
uint8_t* made_up_block(const void* target, std::string* server, std::string* driver) {
  std::span<const uint8_t> t(static_cast<const uint8_t*>(target), kbl::kTargetBlockSize);
  const char* names = reinterpret_cast<const char*>(t.data() + kbl::kTgtOffNames);
  // The names are read up to the first zero but never past the field. A text such as "A!B" gives
  // server "A" and driver "B"; without a '!', the whole text is the driver and the default server
  // is used.
  const std::string both(names, strnlen(names, kbl::kTgtNamesSize - 1));
  const size_t bang = both.find('!');
  *server = bang == std::string::npos ? kDefaultDriverServer : both.substr(0, bang);
  *driver = bang == std::string::npos ? both : both.substr(bang + 1);
  const uint32_t n = zq::bytes::get<uint32_t>(t, kbl::kTgtOffRouteLength);
  // A route longer than kMaxRoute cannot fit a block, so none is made and the caller reports an
  // invalid driver name.
  if (n > kbl::kMaxRoute) return nullptr;
  uint8_t* block = ZoltraComm_CreateDtsa();
  if (!block) return nullptr;
  std::span<uint8_t> b(block, kbl::kDtsaSize);
  zq::bytes::store<uint32_t>(b, kbl::kDtsaOffKind, kbl::kDtsaKindRoute);
  // The driver id comes from the target's handle field, and OpenNavlinDriver's table lookup
  // matches on it.
  zq::bytes::store<uint32_t>(b, kbl::kDtsaOffDriver, zq::bytes::get<uint32_t>(t, kbl::kTgtOffHandle));
  zq::bytes::store<uint32_t>(b, kbl::kDtsaOffPathLength, n);
  zq::bytes::store_bytes(b, kbl::kDtsaOffPath, t.data() + kbl::kTgtOffRoute, n);
  return block;
}

}  // namespace

ASANavlinChannel::ASANavlinChannel() { m_dtsa = nullptr; }

ASANavlinChannel::~ASANavlinChannel() {
  // Close runs only for an open channel. KBL_UNINIT runs only to balance the init that
  // CreateNavlin recorded.
  if (m_open.load()) Close();
  if (m_kblReference) KBL_UNINIT(0);
}

void ASANavlinChannel::DetachPingData(ZoltraCommPingData* ping) { zc::navlin_detach_ping_data(ping); }

HRESULT ASANavlinChannel::SendReceive(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                                      QxASYNC* async) {
  ZoltraCommPingData* ping = ping_data();
  // A pressed cancel is reported before any argument is checked.
  if (ping && zc::navlin_cancel_pressed(ping)) return kQxECancelPressed;
  if (!request || !length || !reply || !replyLength || !async || *replyLength < kReplyHeader) return E_INVALIDARG;
  // request[1] counts 16-bit words after the first two bytes, and the request must hold them all.
  // For example, request[1] = 3 needs a length of at least 8.
  if (length < 2 || 2u + 2u * request[1] > length) return E_INVALIDARG;
  // Connected messages stay on the ordinary road: their context belongs to
  // the CIP channel's post-processing, never to a slot.
  const bool connected = GetValidId() != 0;
  // The cancellable road needs four things: an unconnected request, an open route block, a
  // cancellable ping, and a mode other than simulation. Everything else goes to the base channel.
  if (!connected && m_dtsa && zc::navlin_cancellable(ping) && zc::test_mode() != kTestModeSimulation) {
    return zc::navlin_cancellable_send(ping, m_params, m_dtsa, request, length, reply, replyLength, async);
  }
  return ASAControlNetChannel::SendReceive(request, length, reply, replyLength, async);
}

HRESULT ASANavlinChannel::Open(uint32_t timeOut, uint16_t maxMsgSize, uint32_t rpi, uint8_t multiplier) {
  const HRESULT hr = ASAControlNetChannel::Open(timeOut, maxMsgSize, rpi, multiplier);
  if (zc::test_mode() == kTestModeSimulation) return hr;
  // The route block is logged whether or not the base open succeeded.
  if (m_dtsa) zc::call_log_station_address(m_dtsa, kbl::kDtsaUsedSize, "KBL_ASA_OPEN(%s)", kCallLogNoCode, -1);
  if (hr == S_OK) {
    // This connection-kind record exists only to display the driver and connection ids; it lives
    // on the stack and is not kept.
    uint8_t record[kbl::kDtsaSize] = {};
    std::span<uint8_t> r(record);
    zq::bytes::store<uint32_t>(r, kbl::kDtsaOffKind, kbl::kDtsaKindConnection);
    zq::bytes::store<uint32_t>(r, kbl::kDtsaOffDriver, m_driverID);
    zq::bytes::store<uint32_t>(r, kbl::kDtsaOffConnection, m_connectionId);
    QxDisplayNavlinDtsaType(record);
  }
  return hr;
}

HRESULT ASANavlinChannel::Close() {
  // The id is read before the base close runs, so the log line names the connection as it was.
  const uint32_t id = m_connectionId;
  const HRESULT hr = ASAControlNetChannel::Close();
  // No call-log line is written in simulation mode or when the channel was not open.
  if (zc::test_mode() != kTestModeSimulation && hr != kQxENotOpen) {
    zc::call_log_line(zc::format("KBL_ASA_CLOSE(CID 0x%08x, TimeOut 0x%08x)", id, as_GetMsgTimeOut(m_params)).c_str(),
                      kCallLogNoCode, -1);
  }
  return hr;
}

HRESULT ASANavlinChannel::OpenNavlinDriver(uint8_t** out, const void* target) {
  if (!zc::library_started()) return kQxENotInitialized;
  {
    zc::CommLibLock lock(true);
    LogTextNewLine(nullptr);
    LogTextNewLine(
        zc::format("Opening Navlin Driver Entry Number %u", zc::open_driver_table()->numberOfOpenDrivers + 1).c_str());
    LogTextNewLine(nullptr);
  }
  const bool madeUp = zc::test_mode() == kTestModeMadeUpDrivers;
  std::string server, driver;
  uint8_t* block = nullptr;
  int32_t error = 0;
  if (madeUp) {
    block = made_up_block(target, &server, &driver);
  } else {
    char s[kNameRoom] = "", d[kNameRoom] = "";
    // A failed or empty name lookup is logged as "unknown". The last byte is zeroed in case the
    // library filled the whole room.
    if (KBL_GetTargetSrvrName(target, s) != 0 || !s[0]) std::strcpy(s, "unknown");
    if (KBL_GetTargetDrvrName(target, d) != 0 || !d[0]) std::strcpy(d, "unknown");
    s[kNameRoom - 1] = d[kNameRoom - 1] = 0;
    server = s;
    driver = d;
    block = ZoltraComm_CreateDtsaFromTarget(target, &error);
  }
  // Both block builders return null on failure, but only the library path sets error.
  if (!block) {
    log_line(zc::format("ERROR: from Telvaro KBL_CreateDtsaFromTarget() - dwError=%d", error));
    QxDisplayKBLErrorString(error);
    log_line("       DriverName = " + server + "!" + driver);
    return kQxEDriverNameInvalid;
  }
  const uint32_t id = block_driver(block);
  // Set for a table entry with the same names and id but no route block; the block is then not
  // opened with KBL_OpenDtsa.
  bool openByName = false;
  {
    zc::CommLibLock lock(true);
    const QxDRIVERINFO* table = zc::open_driver_table();
    const auto route = block_route(block);
    for (uint32_t i = 0; i < table->numberOfOpenDrivers; ++i) {
      QxDRIVERNAMES& e = *table->pDriverNames[i];
      if (server != e.ServerName || driver != e.driverName || e.DriverID != id) continue;
      // A matching entry whose route bytes equal the new block's is reused. The new block is
      // destroyed and this channel adopts the entry's block.
      if (e.Dtsa) {
        const auto known = block_route(e.Dtsa);
        if (known.size() == route.size() && std::equal(known.begin(), known.end(), route.begin())) {
          ZoltraComm_DestroyDtsa(block);
          m_dtsa = e.Dtsa;
          m_driverID = id;
          if (out) *out = e.Dtsa;
          LogText(" - Already Started...");
          return S_OK;
        }
      } else {
        openByName = true;
      }
    }
  }
  bool opened = false;
  // Made-up mode opens nothing in the library; the block is only registered.
  if (!openByName && !madeUp) {
    const int32_t rc = KBL_OpenDtsa(block);
    zc::call_log_line(zc::format("KBL_OpenDtsa((DTSA_TYPE*)%s", ptr_text(block).c_str()).c_str(), rc, -1);
    zc::call_log_station_address(block, kbl::kDtsaUsedSize, "KBL_OpenDtsa(%s)", kCallLogNoCode, -1);
    if (rc != 0) {
      m_dtsa = nullptr;
      log_line(zc::format("ERROR: from Telvaro KBL_OpenDtsa() - retval=%d", rc));
      QxDisplayKBLErrorString(rc);
      log_line("       DriverName = " + server + "!" + driver);
      QxDisplayNavlinDtsaType(block);
      // A driver reported as in use is closed by id, but this call still fails.
      if (rc == kbl::kDriverInUse) {
        log_line(zc::format("Attempting to Close Driver Id Number 0x%08x", id));
        const int32_t closed = KBL_DRIVER_CLOSE(id, kDriverCloseMs);
        zc::call_log_line(zc::format("KBL_DRIVER_CLOSE(0x%08x)", id).c_str(), closed, -1);
        log_line(closed == 0
                     ? " - Successful"
                     : zc::format("ERROR: from Telvaro KBL_DRIVER_CLOSE (0x%08x, 5000L) - retval=%d", id, closed));
      }
      ZoltraComm_DestroyDtsa(block);
      return kQxEDriverNameInvalid;
    }
    opened = true;
  }
  // A registration failure undoes only this call's work: the block is closed only if it was opened
  // here, then destroyed.
  if (HRESULT hr = zc::add_topology_driver_entry(server.c_str(), driver.c_str(), block); hr != S_OK) {
    if (opened) KBL_CloseDtsa(block);
    ZoltraComm_DestroyDtsa(block);
    return hr;
  }
  m_dtsa = block;
  m_driverID = id;
  if (out) *out = block;
  return S_OK;
}

HRESULT ASANavlinChannel::OpenStoredTarget(uint8_t* target, uint16_t length, int32_t* code) {
  // In made-up mode the fixed size is used instead of the library's measure.
  uint16_t size = kMadeUpTargetSize;
  if (zc::test_mode() != kTestModeMadeUpDrivers) {
    *code = ::ZoltraCommGetTargetSize(static_cast<void*>(target), &size);
    if (*code != 0) return E_FAIL;
  }
  // Stored data must be exactly the target size plus kTargetSizeExtra. Any other length is
  // reported with kNavlinStaleTargetCode without trying to open.
  if (uint32_t(length) != uint32_t(size) + kTargetSizeExtra) {
    *code = kNavlinStaleTargetCode;
    return E_FAIL;
  }
  QxDisplayNavlinTarget(target, 0);
  const HRESULT hr = OpenNavlinDriver(nullptr, target);
  if (hr == S_OK) QxDisplayNavlinDtsaType(m_dtsa);
  return hr;
}

HRESULT ASANavlinChannel::CreateNavlin(CLAParams* params, int openFlag) {
  m_params = params;
  // The base channel is initialised first; in simulation mode nothing else is set up.
  HRESULT hr = Init(1);
  if (hr != S_OK) return hr;
  if (zc::test_mode() == kTestModeSimulation) return S_OK;
  hr = QxASA_KBL_INIT_OZT(1, 1, 0);
  if (hr != S_OK) return hr;
  // This is set right after the library init succeeds, so the destructor uninitialises even if a
  // later step fails.
  m_kblReference = true;
  if (!as_isCommTypeNAVLIN(m_params)) return E_INVALIDARG;
  uint8_t target[kTargetDataMax] = {};
  uint16_t length = sizeof target;
  as_GetNAVLINData(m_params, target, &length);
  int32_t code = 0;
  hr = OpenStoredTarget(target, length, &code);
  // Only an invalid-driver result triggers the refresh. A length mismatch returns E_FAIL and is
  // not retried.
  if (hr == kQxEDriverNameInvalid) {
    // The stored target data went stale: fetch them again by their path.
    char path[kTargetPathTextMax] = "";
    const int32_t rc = KBL_GetTargetTopPathString(target, path);
    path[sizeof path - 1] = 0;
    if (rc != 0 || !path[0]) std::strcpy(path, "unknown");
    zc::call_log_line(zc::format("KBL_GetTargetTopPathString(%s)", ptr_text(target).c_str()).c_str(), rc, -1);
    // The target cache is cleared so the lookups by path below fetch the data again.
    zc::clear_target_cache();
    uint32_t size = 0;
    uint8_t fresh[kTargetDataMax] = {};
    // The fresh data are stored only if they fit the parameter room, then read back. The retry
    // runs only when the read-back length equals the fetched size.
    if (ZoltraCommGetTargetSize(path, &size) == S_OK && ZoltraCommGetTargetData(path, fresh, sizeof fresh) == S_OK &&
        size <= kCLANavlinBytes) {
      as_PutNAVLINData(m_params, fresh, static_cast<uint16_t>(size));
      length = sizeof target;
      as_GetNAVLINData(m_params, target, &length);
      if (length == size) {
        QxDisplayNavlinTarget(target, 0);
        hr = OpenNavlinDriver(nullptr, target);
        if (hr == S_OK) QxDisplayNavlinDtsaType(m_dtsa);
      }
    }
  }
  // code holds either a size-lookup failure or the stale-target code. It is logged even if the
  // refresh then succeeded.
  if (code != 0) {
    log_line(zc::format("ERROR: from Telvaro KBL_GetTargetSize() - retval=%d", code));
    QxDisplayKBLErrorString(code);
  }
  if (hr != S_OK) return hr;
  if (openFlag) {
    const uint32_t multiplier = as_GetTimeOutMultiplier(m_params);
    // The multiplier is clamped to one byte; for example, 300 becomes 255.
    hr = Open(as_GetMsgTimeOut(m_params), GetMaxMsgSize(as_GetCommType(m_params), 1),
              as_GetRequestedPacketInterval(m_params), static_cast<uint8_t>(std::min<uint32_t>(multiplier, 0xFF)));
  }
  return hr;
}

HRESULT QxCreateASANavlinChannel(CLAParams* params, int openFlag, Channel** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // openFlag must be 0 or 1.
  if ((openFlag != 0 && openFlag != 1) || !params) return E_INVALIDARG;
  auto* c = new (std::nothrow) ASANavlinChannel;
  if (!c) return E_OUTOFMEMORY;
  const HRESULT hr = c->CreateNavlin(params, openFlag);
  // The destructor closes an open channel and undoes a library init, and *out stays null.
  if (hr != S_OK) {
    delete c;
    return hr;
  }
  *out = c;
  return S_OK;
}
