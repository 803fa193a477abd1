// The browse: the user picks a device in the communication server's browsing
// dialog and the packet server is set to ONET communication with it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/kblclient.h"
#include "comm/messaging/commutil.h"
#include "comm/messaging/globals.h"
#include "comm/packetserver/packetserver.h"
#include "formats/bytes.h"
#include "platform/sync/sync.h"

namespace {

namespace bytes = zq::bytes;
namespace zkbl = zq::kbl;

// The dialog request record.
constexpr size_t kBrowseRequestSize = 228;
constexpr size_t kBrowseOffKind = 0;  // u32
constexpr uint32_t kBrowseKind = 0x00E00002;
constexpr size_t kBrowseOffMask = 6;  // u32
constexpr uint32_t kBrowseMask = 0x07FF0020;
constexpr size_t kBrowseOffTitle = 26;
constexpr size_t kBrowseTitleRoom = 128;  // up to the zero tail at 154
constexpr const char* kBrowseServer = "Telvaro API";
constexpr uint32_t kBrowseMaxDefines = 1;

void log_failure(const char* call, int32_t code) {
  CommLogFileCriticalSection lock;
  LogTextNewLine(zc::format("ERROR: %s - retval=%d", call, code).c_str());
  QxDisplayKBLErrorString(code);
}

void done(void* event) { SetEvent(static_cast<HANDLE>(event)); }

// A zero-terminated text inside its field (cut at the field's end).
std::string field_text(const std::vector<uint8_t>& record, size_t at, size_t size) {
  if (at >= record.size()) return {};
  const size_t room = std::min(size, record.size() - at);
  const auto* p = reinterpret_cast<const char*>(record.data() + at);
  return std::string(p, strnlen(p, room));
}

// Two hex digits per byte, blanks between.
std::string path_text(const uint8_t* data, uint32_t length) {
  std::string text;
  for (uint32_t i = 0; i < length; ++i) {
    if (i) text += ' ';
    text += zc::format("%02x", data[i]);
  }
  return text;
}

// Closes the event and gives the server's interface back on every road out.
struct BrowseSession {
  HANDLE event = nullptr;
  ~BrowseSession() {
    if (event) CloseHandle(event);
    KBL_UNINIT(1);
  }
};

}  // namespace

HRESULT QxASAPacketServer::SetCommunicationsViaOrvisk(const char* title) {
  if (!zc::library_started()) return kPsNotStarted;
  // The interface is started for the browse (the call logs the server's text).
  const HRESULT init = QxASA_KBL_INIT_OZT(kBrowseMaxDefines, 1, 0);
  if (init == kQxETelvaroInitRefused) return kPsInitRefused;
  if (init != S_OK) return kPsCommServerCallFailed;
  BrowseSession session;
  session.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!session.event) return E_FAIL;

  std::vector<uint8_t> request(kBrowseRequestSize, 0);
  bytes::store<uint32_t>(request, kBrowseOffKind, kBrowseKind);
  bytes::store<uint32_t>(request, kBrowseOffMask, kBrowseMask);
  if (title) {
    const size_t n = std::min(std::strlen(title), kBrowseTitleRoom - 1);
    bytes::store_bytes(request, kBrowseOffTitle, title, n);
  }
  std::vector<uint8_t> result(zkbl::kWhoActiveResultSize, 0);
  int32_t status = 0;
  if (const int32_t rc = KBL_WHOACTIVE_CB(kBrowseServer, request.data(), result.data(), &status, done, session.event);
      rc != 0) {
    log_failure("KBL_WHOACTIVE_CB()", rc);
    return kPsCommServerCallFailed;
  }
  if (WaitForSingleObject(session.event, INFINITE) != WAIT_OBJECT_0) return E_FAIL;
  if (status != 0) {
    log_failure("Telvaro Browse Dialog", status);
    return kPsCommServerCallFailed;
  }
  if (bytes::get<uint32_t>(result, zkbl::kWaOffSelected) == 0) return kPsNothingSelected;

  const uint32_t size = KBL_GET_DTSA_SIZE_MAX();
  std::vector<uint8_t> dtsa(size ? size : zkbl::kDtsaSize, 0);
  if (KBL_GET_DTSA_FROM_WHOACTIVE(result.data(), dtsa.data()) != 0) return kPsNoStation;
  QxDisplayNavlinDtsaType(dtsa.data());
  const std::string driver = field_text(result, zkbl::kWaOffDriver, zkbl::kWaDriverSize);
  if (driver.empty()) return kPsNoDriverName;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  if (Dtsa_GetPathDataPtr(dtsa.data(), &data, &length) != 0 || (length && !data) || length > dtsa.size()) {
    return kPsNoStation;
  }
  return SetONETCommunications(path_text(data, length).c_str(), driver.c_str());
}
