/*
 * Wraps the outside communication server's client calls for the exported functions. It starts the
 * server's interface once, reads the server's version and the client's own, and fetches the driver
 * list into a byte buffer whose fixed-size entries read_driver_list_entry decodes. It also maps
 * network types to texts and writes targets and station-address blocks to the packet log. Most
 * entry points first check that the library is started and, when the test mode lets the server be
 * used, start the interface through QxASA_KBL_INIT_OZT before any other server call. LogLock holds
 * the log file's critical section around each block of log lines.
 */
#include "comm/messaging/commutil.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/kblclient.h"
#include "comm/core/paramload.h"
#include "comm/messaging/calllog.h"
#include "comm/messaging/globals.h"
#include "formats/bytes.h"

namespace {

namespace zkbl = zq::kbl;

// The library's caller identifier and init flags for the server.
constexpr uint32_t kCallerId = 0x5A51;
constexpr uint32_t kInitFlags = 0;
// Timeout for both driver-list calls in log_driver_list; the other listings use
// QxGetDefaultTimeOut() instead.
constexpr uint32_t kListTimeOutMs = 5000;
constexpr size_t kErrorTextSize = 128;
constexpr size_t kVersionTextSize = 128;
// Most bytes read from a target file; a read that reaches this count is not displayed at all (see
// QxDisplayNavlinTargetFile).
constexpr size_t kTargetFileMax = 512;
// Entries with this driver id are left out of QxGetListofDriverNames when its skipDriver23
// argument is non-zero.
constexpr uint16_t kSkippedDriverId = 23;
// Set on the list buffer before it is filled, so that log_driver_list can size and read each entry
// in the extended form.
constexpr uint32_t kExtendedEntryType = 0x10F;

// Names used instead of the server's list when fixed_driver_list() is true; QxReturnNetworkType
// maps the second to type 64 with driver 225 and any other name to type 2 with driver 163.
const char* const kFixedDrivers[] = {"Jw_DF1-1", "Jw_NQC-1"};

// Enters the log file's critical section on construction and leaves it on destruction, so early
// returns still release it; copying is deleted so it is left exactly once.
class LogLock {
 public:
  LogLock() { as_EnterLogFileCS(); }
  ~LogLock() { as_LeaveLogFileCS(); }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
};

// The buffer starts empty, so a server that writes nothing yields ""; the last byte is forced to 0
// in case the server fills the whole buffer.
std::string error_text(int32_t code) {
  char text[kErrorTextSize] = "";
  KBL_ERROR_S(code, text, sizeof text);
  text[sizeof text - 1] = 0;
  return text;
}

}  // namespace

// The driver list into the call log (the interface is started).
void zc::log_driver_list() {
  // A first call with a null buffer only asks how many entries there are; count sizes the buffer
  // for the second call.
  uint32_t count = 0;
  int32_t rc = KBL_DRIVER_LIST_EX(nullptr, &count, kListTimeOutMs);
  // The send-to-server failure is logged under its name without a code; any other failure is
  // logged with its result code.
  auto failed = [](const std::string& call, int32_t result) {
    if (result == zkbl::kSendFailed) {
      zc::call_log_line((call + " returned KBL_E_SENDING_TO_SERVER").c_str(), -1, -1);
    } else {
      zc::call_log_line(call.c_str(), result, -1);
    }
  };
  if (rc != 0) return failed("KBL_DRIVER_LIST_EX(NULL)", rc);
  std::vector<uint8_t> list(static_cast<size_t>(count) * zkbl::kDriverEntryExtendedSize);
  // A count of 0 leaves the buffer empty, and nothing is logged, not even the driver count.
  if (list.empty()) return;
  rc = KBL_SetDriverListEntryType(list.data(), kExtendedEntryType);
  if (rc != 0) {
    return failed(
        zc::format("KBL_SetDriverListEntryType(0x%016llx, 0x%04x)",
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(list.data())), kExtendedEntryType),
        rc);
  }
  // room goes in as the number of slots and comes back as the number of entries the server filled.
  uint32_t room = count;
  rc = KBL_DRIVER_LIST_EX(list.data(), &room, kListTimeOutMs);
  if (rc != 0) {
    return failed(zc::format("KBL_DRIVER_LIST_EX(0x%016llx)",
                             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(list.data()))),
                  rc);
  }
  // The smaller of the two bounds the loop, so a server reporting more entries than were allocated
  // is not read past the buffer: count 3 and room 5 gives 3.
  const uint32_t found = room < count ? room : count;
  zc::call_log_line(zc::format("Number Telvaro Drivers: %u", found).c_str(), -1, -1);
  for (uint32_t i = 0; i < found; ++i) {
    const auto e = zc::read_driver_list_entry(
        std::span<const uint8_t>(list).subspan(i * zkbl::kDriverEntryExtendedSize, zkbl::kDriverEntryExtendedSize),
        true);
    // Stops at the first entry that cannot be read instead of skipping it.
    if (!e) break;
    const std::string name = e->serverName + "!" + e->driverName;
    zc::call_log_line(zc::format("%-40s NetworkType=%04x DriverID=%04x DstDriverID=%04x Handle=%08x MTU=%04x",
                                 name.c_str(), e->networkType, e->driverId, e->dstDriverId, e->handle, e->mtu)
                          .c_str(),
                      -1, -1);
  }
}

namespace {

// A null text with any size is accepted when words is given; a text buffer of size 0 is rejected
// because copy_cut needs room for the terminator.
HRESULT check_version_args(const char* text, uint32_t size, const uint32_t* words) {
  if ((text && size == 0) || (!text && !words)) return E_INVALIDARG;
  return S_OK;
}

// Copies at most size - 1 characters and terminates: size 10 with a 15-character text writes 9
// characters and a 0. size must be at least 1.
void copy_cut(char* out, uint32_t size, const std::string& text) {
  const size_t n = text.size() < size ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

std::string target_text(int32_t (*get)(const void*, char*), const void* target) {
  char text[zkbl::kTargetTextBufferSize] = "";
  // A failing getter or an empty text both become "unknown"; the last byte is forced to 0 before
  // the text is copied out.
  if (get(target, text) != 0 || !text[0]) return "unknown";
  text[sizeof text - 1] = 0;
  return text;
}

// Callers hold LogLock around this, so the three writes appear together.
void log_null_target() {
  LogTextNewLine(nullptr);
  LogTextNewLine("Target Data: ");
  LogText("<NULL>");
}

}  // namespace

namespace zc {

std::optional<DriverListEntry> read_driver_list_entry(std::span<const uint8_t> bytes, bool extended) {
  namespace b = zq::bytes;
  // Every field is read from the first entry-sized bytes only; extra bytes after the entry are
  // ignored.
  const size_t size = extended ? zkbl::kDriverEntryExtendedSize : zkbl::kDriverEntryBasicSize;
  if (bytes.size() < size) return std::nullopt;
  const std::span<const uint8_t> entry = bytes.first(size);
  auto name_at = [&](size_t off, size_t field) {
    // The name's room is clipped to the end of the entry, so strnlen never reads past it: a
    // 32-byte field at offset 120 of a 128-byte entry gets 8 bytes, and an offset past the end
    // gives "".
    const size_t room = off < entry.size() ? std::min(field, entry.size() - off) : 0;
    const char* p = reinterpret_cast<const char*>(entry.data() + off);
    return std::string(p, strnlen(p, room));
  };
  DriverListEntry e;
  e.driverId = b::get<uint16_t>(entry, zkbl::kDrvOffDriverId);
  // The basic form carries only the driver id and name; the other fields keep their zero defaults.
  if (!extended) {
    e.driverName = name_at(zkbl::kDrvOffBasicName, zkbl::kDrvBasicNameSize);
    return e;
  }
  e.networkType = b::get<uint16_t>(entry, zkbl::kDrvOffNetworkType);
  e.dstDriverId = b::get<uint16_t>(entry, zkbl::kDrvOffDstDriverId);
  e.handle = b::get<uint32_t>(entry, zkbl::kDrvOffHandle);
  e.mtu = b::get<uint16_t>(entry, zkbl::kDrvOffMtu);
  e.serverName = name_at(zkbl::kDrvOffServerName, zkbl::kDrvServerNameSize);
  e.driverName = name_at(zkbl::kDrvOffDriverName, zkbl::kDrvDriverNameSize);
  return e;
}

const char* network_type_text(uint16_t networkType, uint16_t driverId) {
  // The driver id decides the text only for types 2, 16 and 64: (2, 163) gives "DF1", (2, 5) gives
  // "DHP", and type 0 gives "ERROR" whatever the id.
  switch (networkType) {
    case 0: return "ERROR";
    case 2: return driverId == 163 ? "DF1" : "DHP";
    case 16: return driverId == 22 || driverId == 28 ? "ENET" : "OTHER";
    case 64: return driverId == 225 ? "CNET" : "OTHER";
    case 512: return "DF1";
    default: return "OTHER";
  }
}

bool fixed_driver_list() {
  if (!as_isProtocolPCCC(nullptr)) return false;
  if (as_isCommTypeCNET(nullptr) || as_isCommTypeENET(nullptr) || as_isCommTypeONET(nullptr)) return true;
  const uint16_t port = as_GetPushWheel(nullptr);
  return port == 0 || port == 9;
}

}  // namespace zc

extern "C" {

// Without a restart flag, a second call returns S_OK at once once the interface is marked started,
// and the server is not called again.
HRESULT QxASA_KBL_INIT_OZT(uint32_t maxDefines, int32_t restart, int32_t restartAlso) {
  if (!zc::library_started()) return kQxENotInitialized;
  if (!restart && !restartAlso && QxIsTelvaroInited()) return S_OK;
  const int32_t rc = KBL_INIT_OZT_EX(maxDefines, kCallerId, kInitFlags);
  zc::call_log_line(zc::format("KBL_INIT_OZT_EX(MaxDefines=%u, Flags=0x%08x)", maxDefines, kInitFlags).c_str(), rc, -1);
  // 39 (already initialised) is a success like 0: it is no error to report.
  if (rc != 0 && rc != zkbl::kAlreadyInitialised) {
    LogLock lock;
    LogTextNewLine(nullptr);
    LogTextNewLine(zc::format("ERROR: Telvaro KBL_INIT_OZT_EX() - retval=%d", rc).c_str());
    LogTextNewLine(error_text(rc).c_str());
  }
  // The refusal is checked before the general failure, so it gets its own code.
  if (rc == zkbl::kInitRefused) return kQxETelvaroInitRefused;
  if (rc != 0 && rc != zkbl::kAlreadyInitialised) return kQxETelvaroInitFailed;
  // Reached on 0 or the already-initialised code; only then is the interface marked started and
  // the driver list logged.
  QxSetTelvaroInited();
  zc::log_driver_list();
  return S_OK;
}

HRESULT QxGetTelvaroVersion(char* text, uint32_t size, uint32_t* words) {
  if (const HRESULT hr = check_version_args(text, size, words); hr != S_OK) return hr;
  if (!zc::library_started()) return kQxENotInitialized;
  // The fallback is written before the server is asked, so an E_FAIL return still leaves zero
  // words and "Telvaro Unknown" (or "" when size is under 15) in the text.
  if (words) std::memset(words, 0, 4 * sizeof *words);
  if (text) copy_cut(text, size, size >= 15 ? "Telvaro Unknown" : "");
  char version[kVersionTextSize] = "";
  if (KBL_VERSION(version, sizeof version) != 0) return E_FAIL;
  version[sizeof version - 1] = 0;
  // Only the first newline becomes a space.
  if (char* lf = std::strchr(version, '\n')) *lf = ' ';
  if (text) copy_cut(text, size, version);
  if (words) {
    // Skips to the first digit, then reads up to four numbers split by dots or spaces. For "v
    // 3.12.4 build 7" the words are 3, 12, 4, 0: the fourth read starts at "build", which strtoul
    // turns into 0.
    const char* p = version;
    while (*p && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
    for (int i = 0; i < 4 && *p; ++i) {
      words[i] = static_cast<uint32_t>(std::strtoul(p, nullptr, 10));
      while (*p && *p != '.' && *p != ' ') ++p;
      while (*p == '.' || *p == ' ') ++p;
    }
  }
  return S_OK;
}

HRESULT QxGetTelvaroStaticLibraryVersion(char* text, uint32_t size, uint32_t* words) {
  if (const HRESULT hr = check_version_args(text, size, words); hr != S_OK) return hr;
  // The fallback text stays in place when a later step returns an error.
  if (text) copy_cut(text, size, size >= 15 ? "Static Library Not Used" : "");
  char server[kVersionTextSize] = "";
  // The server's version is fetched only as a check: its failure is returned before the client
  // version is read.
  const HRESULT hr = QxGetTelvaroVersion(server, sizeof server, nullptr);
  if (hr != S_OK) return hr;
  uint32_t own[4] = {};
  KblGetClientVersion(nullptr, own);
  if (words) std::memcpy(words, own, sizeof own);
  if (text) {
    const std::string t = zc::format("kbl.lib : %u.%02u.%02u.%u", own[0], own[1], own[2], own[3]);
    if (t.size() >= size) return kQxETargetBufferTooSmall;
    copy_cut(text, size, t);
  }
  return S_OK;
}

void QxDisplayKBLErrorString(int32_t code) {
  if (code == 0 || !zc::packet_log_present()) return;
  // The text is fetched before the lock is taken, so the server call is made outside the log's
  // critical section.
  const std::string text = error_text(code);
  LogLock lock;
  LogTextNewLine(text.c_str());
}

HRESULT QxGetListofDriverNames(char** names, uint16_t* count, uint16_t* longest, uint16_t nameSize,
                               int32_t skipDriver23) {
  if (!count && !longest) return E_INVALIDARG;
  if (!zc::library_started()) return kQxENotInitialized;
  if (longest) *longest = 0;
  std::vector<zc::DriverListEntry> entries;
  // Fixed entries keep driver id 0, so skipDriver23 never removes them.
  if (zc::fixed_driver_list()) {
    for (const char* n : kFixedDrivers) {
      zc::DriverListEntry e;
      e.driverName = n;
      entries.push_back(std::move(e));
    }
  } else {
    if (const HRESULT hr = QxASA_KBL_INIT_OZT(1, 0, 0); hr != S_OK) return hr;
    const int32_t max = KBL_MaxDrivers();
    uint32_t number = 0;
    // When the count query fails, twice the server's maximum driver count is used as the buffer
    // size.
    if (KBL_DRIVER_LIST_EX(nullptr, &number, QxGetDefaultTimeOut()) != 0) number = 2u * static_cast<uint32_t>(max);
    std::vector<uint8_t> list;
    try {
      list.assign(static_cast<size_t>(number) * zkbl::kDriverEntryBasicSize, 0);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    uint32_t room = number;
    // A count of 0 gives an empty buffer and E_FAIL, as does a failing fill.
    if (list.empty() || KBL_DRIVER_LIST_EX(list.data(), &room, QxGetDefaultTimeOut()) != 0) return E_FAIL;
    const uint32_t found = room < number ? room : number;
    for (uint32_t i = 0; i < found; ++i) {
      auto e = zc::read_driver_list_entry(
          std::span<const uint8_t>(list).subspan(i * zkbl::kDriverEntryBasicSize, zkbl::kDriverEntryBasicSize), false);
      if (e) entries.push_back(std::move(*e));
    }
  }
  // Names are counted past the available slots, so *count reports every name found even when only
  // some were copied.
  const uint16_t slots = count ? *count : 0;
  uint16_t found = 0;
  size_t longest_name = 0;
  for (const zc::DriverListEntry& e : entries) {
    if (skipDriver23 && e.driverId == kSkippedDriverId) continue;
    if (e.driverName.size() + 1 > longest_name) longest_name = e.driverName.size() + 1;
    if (names && found < slots && names[found]) {
      // A name is copied only when it and its terminator fit in nameSize; otherwise its slot is
      // emptied, or left as it is when nameSize is 0.
      if (e.driverName.size() < nameSize) {
        std::memcpy(names[found], e.driverName.c_str(), e.driverName.size() + 1);
      } else if (nameSize) {
        names[found][0] = 0;
      }
    }
    ++found;
  }
  // Both checks can set the same error: with 2 slots and 3 names *count becomes 3, and an
  // 8-character name needs a longest of 9, which exceeds a nameSize of 8.
  HRESULT hr = S_OK;
  if (count) {
    if (found > slots) hr = kQxEBufferTooSmall;
    *count = found;
  }
  if (longest) {
    *longest = static_cast<uint16_t>(longest_name);
    if (longest_name > nameSize) hr = kQxEBufferTooSmall;
  }
  return hr;
}

const char* QxReturnNavlinNetworkType(const void* target, uint16_t* sourceNetworkType,
                                      uint16_t* destinationNetworkType) {
  if (!zc::library_started()) return "ERROR";
  const uint32_t mode = zc::test_mode();
  // Only these two test modes use the server; in the others src and dst stay 0, which
  // network_type_text reports as "ERROR".
  const bool server = mode == kTestModeNone || mode == kTestModeTargetSize;
  if (server && QxASA_KBL_INIT_OZT(1, 0, 0) != S_OK) return "ERROR";
  if (!target) {
    LogLock lock;
    log_null_target();
    return "ERROR";
  }
  uint16_t src = 0, dst = 0, driver_id = 0;
  if (server) {
    KBL_GetTargetSrcNetType(target, &src);
    KBL_GetTargetDstNetType(target, &dst);
    const std::string srv = target_text(KBL_GetTargetSrvrName, target);
    const std::string drv = target_text(KBL_GetTargetDrvrName, target);
    // A target on the default server is looked up by its driver name alone; any other as
    // "server!driver".
    const std::string full = srv == kDefaultDriverServer ? drv : srv + "!" + drv;
    driver_id = KBL_GetDriverIDByDriverName(full.c_str());
  }
  if (sourceNetworkType) *sourceNetworkType = src;
  if (destinationNetworkType) *destinationNetworkType = dst;
  return zc::network_type_text(src, driver_id);
}

HRESULT QxDisplayNavlinDtsaType(const void* dtsa) {
  if (!zc::library_started()) return kQxENotInitialized;
  if (!zc::packet_log_present()) return S_OK;
  LogLock lock;
  LogTextNewLine(nullptr);
  LogTextNewLine("Dtsa Type:    ");
  if (!dtsa) {
    LogText("<NULL>");
    return E_INVALIDARG;
  }
  const uint32_t mode = zc::test_mode();
  if (mode == kTestModeNone || mode == kTestModeTargetSize) {
    if (const HRESULT hr = QxASA_KBL_INIT_OZT(1, 0, 0); hr != S_OK) return hr;
  }
  namespace b = zq::bytes;
  // Reads a fixed block of kDtsaSize bytes from dtsa, so the caller's block must be at least that
  // long.
  const std::span<const uint8_t> block(static_cast<const uint8_t*>(dtsa), zkbl::kDtsaSize);
  const uint32_t kind = b::get<uint32_t>(block, zkbl::kDtsaOffKind);
  const uint32_t driver = b::get<uint32_t>(block, zkbl::kDtsaOffDriver);
  if (kind == zkbl::kDtsaKindRoute) {
    LogText("CIP Path");
    LogTextNewLine(zc::format("atype:        %08x", kind).c_str());
    LogTextNewLine(zc::format("driver_id:    %08x", driver).c_str());
    LogTextNewLine(zc::format("wControl:     %04x", b::get<uint16_t>(block, zkbl::kDtsaOffControl)).c_str());
    const uint32_t length = b::get<uint32_t>(block, zkbl::kDtsaOffPathLength);
    LogTextNewLine(zc::format("dwLength:     %u", length).c_str());
    LogTextNewLine("baPath[]:     ");
    // The route bytes stay inside the block whatever its length word says.
    const size_t room = zkbl::kDtsaSize - zkbl::kDtsaOffPath;
    // A length word larger than the room after the path offset prints only that room.
    const size_t n = length < room ? length : room;
    for (size_t i = 0; i < n; ++i) LogText(zc::format("%02x ", block[zkbl::kDtsaOffPath + i]).c_str());
  } else if (kind == zkbl::kDtsaKindConnection) {
    LogText("Connection");
    LogTextNewLine(zc::format("atype:        %08x", kind).c_str());
    LogTextNewLine(zc::format("driver_id:    %08x", driver).c_str());
    LogTextNewLine(zc::format("dwConnection: %08x", b::get<uint32_t>(block, zkbl::kDtsaOffConnection)).c_str());
  } else {
    LogText(zc::format("Unknown - %08x", kind).c_str());
  }
  LogTextNewLine(nullptr);
  return S_OK;
}

HRESULT QxDisplayNavlinTarget(const void* target, int32_t withBlock) {
  if (!zc::library_started()) return kQxENotInitialized;
  if (!zc::packet_log_present()) return S_OK;
  LogLock lock;
  // A null target is logged under the lock and reported as invalid.
  if (!target) {
    log_null_target();
    return E_INVALIDARG;
  }
  const uint32_t mode = zc::test_mode();
  const bool server = mode == kTestModeNone || mode == kTestModeTargetSize;
  if (server) {
    if (const HRESULT hr = QxASA_KBL_INIT_OZT(1, 0, 0); hr != S_OK) return hr;
  }
  LogTextNewLine(nullptr);
  if (server) {
    uint16_t src = 0, dst = 0, family = 0;
    KBL_GetTargetSrcNetType(target, &src);
    KBL_GetTargetDstNetType(target, &dst);
    KBL_GetTargetPlcFamily(target, &family);
    LogTextNewLine(zc::format("Server:         %s", target_text(KBL_GetTargetSrvrName, target).c_str()).c_str());
    LogTextNewLine(zc::format("Driver:         %s", target_text(KBL_GetTargetDrvrName, target).c_str()).c_str());
    LogTextNewLine(zc::format("Local network:  %u", src).c_str());
    LogTextNewLine(zc::format("Remote network: %u", dst).c_str());
    LogTextNewLine(zc::format("Trivane string: %s", target_text(KBL_GetTargetTopPathString, target).c_str()).c_str());
    LogTextNewLine(zc::format("PLC Family:     %04x", family).c_str());
    if (family & zkbl::kFamilyTagBased) LogText("  Velmora9000");
  } else {
    LogTextNewLine(zc::format("Server:         %s", kDefaultDriverServer).c_str());
    LogTextNewLine("Driver:         unknown");
  }
  LogTextNewLine(nullptr);
  // The station-address block is built and shown only with withBlock and only when the server is
  // used.
  if (!withBlock || !server) return S_OK;
  int32_t error = 0;
  // The block is created from the target, displayed, and destroyed after display; a failed
  // creation logs the server's text for the error and returns E_OUTOFMEMORY.
  uint8_t* block = ZoltraComm_CreateDtsaFromTarget(target, &error);
  if (!block) {
    LogTextNewLine("Can't Create Dtsa!");
    LogTextNewLine(error_text(error).c_str());
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = QxDisplayNavlinDtsaType(block);
  ZoltraComm_DestroyDtsa(block);
  return hr;
}

HRESULT QxDisplayNavlinTargetFile(const char* fileName, int32_t withBlock) {
  if (!zc::library_started()) return kQxENotInitialized;
  if (!zc::packet_log_present()) return S_OK;
  // A target block of its own size: the getters read up to the full block.
  auto data =
      std::make_unique<uint8_t[]>(kTargetFileMax > zkbl::kTargetBlockSize ? kTargetFileMax : zkbl::kTargetBlockSize);
  const uint16_t n = as_ReadNavlinTargetFile(fileName, data.get(), static_cast<uint16_t>(kTargetFileMax));
  // Fewer than 5 bytes, or a read filling the whole 512, is not displayed and still returns S_OK.
  if (n < 5 || n >= kTargetFileMax) return S_OK;
  return QxDisplayNavlinTarget(data.get(), withBlock);
}

}  // extern "C"

HRESULT QxGetDriverNameList(zc::StringList* list) {
  if (!list) return E_INVALIDARG;
  // The list is emptied before the interface is started, so every failure leaves it empty.
  list->clear();
  if (const HRESULT hr = QxASA_KBL_INIT_OZT(1, 0, 0); hr != S_OK) return hr;
  const int32_t max = KBL_MaxDrivers();
  if (max <= 0) return E_FAIL;
  std::vector<uint8_t> buffer;
  try {
    // Sized from the server's maximum driver count rather than a count query as in the other
    // listings.
    buffer.assign(static_cast<size_t>(max) * zkbl::kDriverEntryBasicSize, 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  uint32_t room = static_cast<uint32_t>(max);
  if (KBL_DRIVER_LIST_EX(buffer.data(), &room, QxGetDefaultTimeOut()) != 0) return E_FAIL;
  const uint32_t found = room < static_cast<uint32_t>(max) ? room : static_cast<uint32_t>(max);
  for (uint32_t i = 0; i < found; ++i) {
    auto e = zc::read_driver_list_entry(
        std::span<const uint8_t>(buffer).subspan(i * zkbl::kDriverEntryBasicSize, zkbl::kDriverEntryBasicSize), false);
    if (e) list->push_back(std::move(e->driverName));
  }
  return S_OK;
}

const char* QxReturnNetworkType(const char* driverName, uint16_t* networkType, uint16_t* driverId, uint32_t* handle) {
  uint16_t type = 0, id = 0;
  uint32_t h = 0;
  const char* text = "ERROR";
  const std::string name = driverName ? driverName : "";
  if (zc::fixed_driver_list()) {
    // With the fixed list the server is never asked: a null or unknown name gives type 2 with
    // driver 163, and the handle stays 0.
    if (name == kFixedDrivers[1]) {
      type = 64;
      id = 225;
    } else {
      type = 2;
      id = 163;
    }
    text = zc::network_type_text(type, id);
  } else if (QxASA_KBL_INIT_OZT(1, 0, 0) == S_OK) {
    h = static_cast<uint32_t>(KBL_GetHandleByDriverName(name.c_str()));
    type = KBL_GetNetworkTypeByDriverName(name.c_str());
    id = KBL_GetDriverIDByDriverName(name.c_str());
    KBL_GetDstDriverIDByDriverName(name.c_str());
    text = zc::network_type_text(type, id);
    const std::string prefix = std::string(kDefaultDriverServer) + "!";
    // When the server knows neither type nor id and the name starts with the default server's
    // "name!" prefix, the bare driver name is tried. The recursive call writes the outputs itself,
    // and each retry is shorter, so the recursion ends.
    if (type == 0 && id == 0 && name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      return QxReturnNetworkType(name.c_str() + prefix.size(), networkType, driverId, handle);
    }
  }
  if (networkType) *networkType = type;
  if (driverId) *driverId = id;
  if (handle) *handle = h;
  return text;
}

const char* QxReturnNetworkType(const char* driverName, uint16_t* networkType, uint16_t* driverId) {
  // Same lookup without the handle output.
  return QxReturnNetworkType(driverName, networkType, driverId, nullptr);
}
