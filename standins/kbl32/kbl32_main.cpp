// Initialisation, versions, error texts, the trace, drivers and the test
// controls of libkbl32.so.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "formats/bytes.h"
#include "platform/system/registry.h"
#include "platform/text/utf.h"
#include "standins/kbl32/kbl32_control.h"
#include "standins/kbl32/kbl32_internal.h"

namespace zq::kbl::detail {
namespace {

// Shared by every init and uninit entry: references counts successful initialisations not yet
// undone, and config is filled only by the call that raises references from zero.
struct State {
  std::mutex mu;  // references and configuration
  int32_t references = 0;
  Config config;
};
// A function-local static, so the state is built on first use whichever entry runs first.
State& state() {
  static State s;  // destroyed at unload, after the unload hook stopped every thread
  return s;
}

// Test controls, all guarded by mu; counts holds how often each entry name has passed through
// enter, and injected is keyed by those absolute call numbers.
struct Controls {
  std::mutex mu;
  std::map<std::string, uint32_t> counts;
  std::map<std::string, std::map<uint32_t, int32_t>> injected;  // entry -> call number -> result
  std::set<std::string> hidden;
  uint32_t version[4] = {kDefaultVersion[0], kDefaultVersion[1], kDefaultVersion[2], kDefaultVersion[3]};
  uint64_t completions[2] = {0, 0};             // per kind: completions numbered so far
  std::map<uint64_t, CompletionPlan> plans[2];  // per kind: completion number -> plan
  // Set by kblctl_refuse_open_above, read back through refuse_open_above, and set back to 0 by
  // kblctl_reset.
  uint32_t refuse_above = 0;
  // An empty optional means no browse result has been set; kblctl_set_browse_result with null
  // restores that.
  std::optional<std::string> browse;
};
Controls& controls() {
  static Controls c;  // destroyed at unload, after the unload hook stopped every thread
  return c;
}

// ---------------------------------------------------------------------------
// Configuration.
std::string query_text(HKEY key, const char* name) {
  // A string value goes through a 512-byte buffer; any non-success result or a non-string type
  // yields an empty string, which read_config treats as missing.
  char buf[512];
  DWORD size = sizeof(buf), type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  // Clamping to 511 keeps the terminator inside the buffer; a reported size of 512 puts the
  // terminator at index 511.
  size = std::min<DWORD>(size, sizeof(buf) - 1);
  buf[size] = 0;
  return buf;
}
// Only a REG_DWORD value counts; any other type or a failed query gives nullopt, so callers fall
// back to their value_or defaults.
std::optional<uint32_t> query_dword(HKEY key, const char* name) {
  DWORD v = 0, size = sizeof(v), type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return std::nullopt;
  return v;
}

// Reads the family and one Driver per subkey of Drivers, in enumeration order, up to kMaxDrivers;
// a subkey that cannot be opened is skipped without taking a place in the list.
Config read_config() {
  Config c;
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_READ, &root) == ERROR_SUCCESS) {
    if (auto f = query_dword(root, "PlcFamily")) c.family = static_cast<uint16_t>(*f);
    HKEY drivers = nullptr;
    if (RegOpenKeyExA(root, "Drivers", 0, KEY_READ, &drivers) == ERROR_SUCCESS) {
      // The loop ends either when kMaxDrivers drivers are collected or when RegEnumKeyExA fails
      // because no subkey is left at index i.
      for (DWORD i = 0; c.drivers.size() < static_cast<size_t>(kMaxDrivers); ++i) {
        char name[256];
        // len is reset on every pass because RegEnumKeyExA writes the name length back into it.
        DWORD len = sizeof(name);
        if (RegEnumKeyExA(drivers, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY k = nullptr;
        if (RegOpenKeyExA(drivers, name, 0, KEY_READ, &k) != ERROR_SUCCESS) continue;
        Driver d;
        // Names and servers are cut to their field size minus one, so put_name later copies them
        // whole with room left for the terminator.
        d.name = std::string(name).substr(0, kDrvDriverNameSize - 1);
        d.server = query_text(k, "Server");
        // A missing or empty Server value falls back to the default server before truncation.
        if (d.server.empty()) d.server = kDefaultServer;
        d.server = d.server.substr(0, kDrvServerNameSize - 1);
        d.network_type = static_cast<uint16_t>(query_dword(k, "NetworkType").value_or(kNetEthernet));
        d.driver_id = static_cast<uint16_t>(query_dword(k, "DriverId").value_or(kDriverEthernet));
        // Without its own value the destination driver id equals the driver's own id.
        d.dst_driver_id = static_cast<uint16_t>(query_dword(k, "DstDriverId").value_or(d.driver_id));
        d.mtu = static_cast<uint16_t>(query_dword(k, "Mtu").value_or(kDefaultMtu));
        // The default handle is the 1-based position among drivers kept so far: the third subkey
        // actually opened gets 3, even if an earlier one was skipped.
        d.handle = query_dword(k, "Handle").value_or(static_cast<uint32_t>(c.drivers.size() + 1));
        d.hidden = query_dword(k, "Hidden").value_or(0) != 0;
        RegCloseKey(k);
        c.drivers.push_back(d);
      }
      RegCloseKey(drivers);
    }
    RegCloseKey(root);
  }
  // With no config key, no Drivers key or no usable subkey, one default driver with handle 1 is
  // made, so config().drivers is never empty.
  if (c.drivers.empty()) {
    Driver d;
    d.name = kDefaultDriver;
    d.server = kDefaultServer;
    d.network_type = kNetEthernet;
    d.driver_id = kDriverEthernet;
    d.dst_driver_id = kDriverEthernet;
    d.mtu = kDefaultMtu;
    d.handle = 1;
    c.drivers.push_back(d);
  }
  return c;
}

}  // namespace

// True from the first successful init until the matching last uninit or unload.
bool initialised() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().references > 0;
}
// Returns a copy taken under the lock, so callers may walk the drivers without holding it.
Config config() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().config;
}

// A name of the form "server!driver" is split at the first '!'; without '!' the default server is
// assumed, so "S!D" looks for driver D on server S and "D" for D on the default server. Matching
// is exact and a null name finds nothing.
std::optional<Driver> find_driver(const char* name) {
  if (!name) return std::nullopt;
  std::string text = name, server = kDefaultServer, driver = text;
  if (size_t bang = text.find('!'); bang != std::string::npos) {
    server = text.substr(0, bang);
    driver = text.substr(bang + 1);
  }
  for (const Driver& d : config().drivers)
    if (d.name == driver && d.server == server) return d;
  return std::nullopt;
}
// With duplicate handles in the registry the first driver in list order wins.
std::optional<Driver> find_driver_by_handle(uint32_t handle) {
  for (const Driver& d : config().drivers)
    if (d.handle == handle) return d;
  return std::nullopt;
}

// Every exported entry calls this first: the call is numbered (the first call of an entry is 1)
// and, if a result was injected for that number, it is removed and returned so the entry returns
// it at once without doing its work.
std::optional<int32_t> enter(const char* entry) {
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mu);
  uint32_t n = ++c.counts[entry];
  auto it = c.injected.find(entry);
  if (it == c.injected.end()) return std::nullopt;
  auto hit = it->second.find(n);
  if (hit == it->second.end()) return std::nullopt;
  int32_t r = hit->second;
  it->second.erase(hit);
  return r;
}

// Kind is folded to 0 or 1 so any nonzero kind shares one numbering; with no plan for this
// completion number a default CompletionPlan is returned.
CompletionPlan next_completion(uint32_t kind) {
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mu);
  kind = kind ? 1 : 0;
  uint64_t n = ++c.completions[kind];
  auto it = c.plans[kind].find(n);
  if (it == c.plans[kind].end()) return {};
  CompletionPlan p = it->second;
  c.plans[kind].erase(it);
  return p;
}
uint32_t refuse_open_above() {
  std::lock_guard<std::mutex> lock(controls().mu);
  return controls().refuse_above;
}
// out must have room for four words: major, minor, build and revision.
void version(uint32_t out[4]) {
  std::lock_guard<std::mutex> lock(controls().mu);
  std::memcpy(out, controls().version, sizeof(controls().version));
}
std::optional<std::string> browse_result() {
  std::lock_guard<std::mutex> lock(controls().mu);
  return controls().browse;
}

// Tracing is on only when ZQ_KBL32_TRACE starts with '1'; each line goes to stderr with its level.
void trace(int32_t level, const std::string& text) {
  if (const char* env = std::getenv("ZQ_KBL32_TRACE"); env && *env == '1')
    std::fprintf(stderr, "kbl32[%d] %s\n", static_cast<int>(level), text.c_str());
}

}  // namespace zq::kbl::detail

using namespace zq::kbl;
using namespace zq::kbl::detail;

namespace {

// An injected result returns before the reference count is touched. Only the call that finds
// references at zero reads the config and then starts the roads and registers the topology class,
// outside the lock; every later call still adds a reference, so it needs its own matching
// KBL_UNINIT.
int32_t init_common(const char* entry) {
  if (auto r = enter(entry)) return *r;
  State& s = state();
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    first = s.references++ == 0;
    if (first) s.config = read_config();
  }
  // The reference taken above stays counted even though this call reports kAlreadyInitialised.
  if (!first) return kAlreadyInitialised;
  asa_start();
  pccc_start();
  register_topology_class();
  return kSuccess;
}

struct ErrorText {
  int32_t code;
  const char* text;
};
// Searched linearly by error_text; a code missing here falls through to the CIP range or the
// numeric text.
constexpr ErrorText kErrorTexts[] = {
    {kSuccess, "Success."},
    {kInvalidArgument, "An argument is invalid."},
    {kNotInitialised, "The communication interface is not initialised."},
    {kBufferTooSmall, "The buffer is too small."},
    {kTimeOut, "The request timed out."},
    {kAlreadyInitialised, "The communication interface is already initialised."},
    {kAlreadyConnected, "Already connected."},
    {kUnknownConnection, "No such connection."},
    {kWaitIdBusy, "The wait id is in use."},
    {kCancelled, "The operation was cancelled."},
    {kNoStation, "The station does not answer."},
    {kDriverInUse, "The driver is in use."},
    {kBadDriverName, "The driver name is invalid."},
    {kSendFailed, "Sending to the communication server failed."},
    {kInitRefused, "The communication server refused the initialisation."},
    {kPathInvalid, "The path text cannot be resolved."},
    {kPcccAppTimeOut, "The PCCC application timed out."},
    {kNotReachable, "The device cannot be reached."},
    {kReplyTooLarge, "The reply does not fit the reply buffer."},
    {kRequestTooLarge, "The request is too large."},
    {kRoutingFailure, "The route to the device failed."},
};

// Codes just above kIoCipStatus carry a CIP general status: kIoCipStatus + 5 gives "general status
// 0x05". The range is exclusive at both ends, so kIoCipStatus itself is reported as an unknown
// error.
std::string error_text(int32_t code) {
  for (const ErrorText& e : kErrorTexts)
    if (e.code == code) return e.text;
  if (code > kIoCipStatus && code < kIoCipStatus + 0x100) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "CIP error, general status 0x%02X.", static_cast<unsigned>(code - kIoCipStatus));
    return buf;
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), "Unknown communication server error %d.", static_cast<int>(code));
  return buf;
}

// Truncates to size - 1 characters and always terminates; a null buffer or a size of zero writes
// nothing.
void copy_text(const std::string& text, char* out, size_t size) {
  if (!out || size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// Driver-list entries through the byte layer.
std::span<uint8_t> entry_bytes(void* entry, size_t size) { return {static_cast<uint8_t*>(entry), size}; }
std::span<const uint8_t> entry_bytes(const void* entry, size_t size) {
  return {static_cast<const uint8_t*>(entry), size};
}
// The type field lies within the basic part, so a buffer of either layout can be asked; the caller
// must have set it with KBL_SetDriverListEntryType.
bool extended(const void* entry) {
  return zq::bytes::get<uint16_t>(entry_bytes(entry, kDriverEntryBasicSize), kDrvOffType) == kDriverEntryTypeExtended;
}
// The whole field is filled first and at most field - 1 bytes are copied over it, so the copy
// never reaches the field's last byte.
void put_name(std::span<uint8_t> b, size_t off, size_t field, const std::string& text) {
  size_t n = std::min(text.size(), field - 1);
  zq::bytes::fill(b, off, field);
  zq::bytes::store_bytes(b, off, text.data(), n);
}
// Returns a pointer into the caller's own entry, valid only as long as that entry is.
const char* entry_text(const void* entry, size_t off) {
  return entry ? static_cast<const char*>(entry) + off : nullptr;
}

}  // namespace

extern "C" {

// Every init variant ignores its arguments and differs only in the entry name, so call counts and
// injected results are kept apart per variant.
KBL_EXPORT int32_t KBL_INIT(uint32_t) { return init_common("KBL_INIT"); }
KBL_EXPORT int32_t KBL_INIT_EX(uint32_t, uint32_t) { return init_common("KBL_INIT_EX"); }
KBL_EXPORT int32_t KBL_INIT_OEM(uint32_t, uint32_t) { return init_common("KBL_INIT_OEM"); }
KBL_EXPORT int32_t KBL_INIT_OZT(uint32_t, uint32_t) { return init_common("KBL_INIT_OZT"); }
KBL_EXPORT int32_t KBL_INIT_OZT_EX(uint32_t, uint32_t, uint32_t) { return init_common("KBL_INIT_OZT_EX"); }

// Without a reference this returns kNotInitialised; only the call that takes the count to zero
// stops anything, undoing init_common in reverse order outside the lock.
KBL_EXPORT int32_t KBL_UNINIT(uint32_t) {
  if (auto r = enter("KBL_UNINIT")) return *r;
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.references == 0) return kNotInitialised;
    if (--s.references > 0) return kSuccess;
  }
  revoke_topology_class();
  asa_stop();
  pccc_stop();
  return kSuccess;
}

// The text is cut to fit the caller's buffer and always terminated.
KBL_EXPORT int32_t KBL_VERSION(char* text, uint32_t size) {
  if (auto r = enter("KBL_VERSION")) return *r;
  if (!text || size == 0) return kInvalidArgument;
  uint32_t v[4];
  version(v);
  char buf[96];
  std::snprintf(buf, sizeof(buf), "Telvaro API %u.%u.%u.%u", v[0], v[1], v[2], v[3]);
  copy_text(buf, text, size);
  return kSuccess;
}

// The record size is read from the caller's record before anything is written; a smaller value
// returns kBufferTooSmall and leaves the record untouched.
KBL_EXPORT int32_t KBL_VERSION_EX(void* info) {
  if (auto r = enter("KBL_VERSION_EX")) return *r;
  if (!info) return kInvalidArgument;
  std::span<uint8_t> b(static_cast<uint8_t*>(info), kVersionInfoSize);
  // The caller's record size bounds what is written: only a full record is filled.
  if (zq::bytes::get<uint32_t>(b, kVerOffRecordSize) < kVersionInfoSize) return kBufferTooSmall;
  uint32_t v[4];
  version(v);
  zq::bytes::store<uint32_t>(b, kVerOffMajor, v[0]);
  zq::bytes::store<uint32_t>(b, kVerOffMinor, v[1]);
  zq::bytes::store<uint32_t>(b, kVerOffBuild, v[2]);
  zq::bytes::store<uint32_t>(b, kVerOffRevision, v[3]);
  char text[kVerTextSize];
  std::snprintf(text, sizeof(text), "Telvaro API %u.%u.%u.%u", v[0], v[1], v[2], v[3]);
  put_name(b, kVerOffText, kVerTextSize, text);
  return kSuccess;
}

KBL_EXPORT int32_t KBL_ERROR_S(int32_t code, char* text, uint32_t size) {
  if (auto r = enter("KBL_ERROR_S")) return *r;
  if (!text || size == 0) return kInvalidArgument;
  copy_text(error_text(code), text, size);
  return kSuccess;
}

// size counts UTF-16 code units, and truncation happens after the conversion, so the cut falls on
// a code unit boundary.
KBL_EXPORT int32_t KBL_ERROR_W(int32_t code, char16_t* text, uint32_t size) {
  if (auto r = enter("KBL_ERROR_W")) return *r;
  if (!text || size == 0) return kInvalidArgument;
  std::u16string t = zq::utf8_to_utf16(error_text(code));
  size_t n = std::min<size_t>(t.size(), size - 1);
  std::memcpy(text, t.data(), n * sizeof(char16_t));
  text[n] = 0;
  return kSuccess;
}

// The length is that of the UTF-8 text in bytes, without the terminator.
KBL_EXPORT int32_t KBL_ERROR_LEN(int32_t code) {
  if (auto r = enter("KBL_ERROR_LEN")) return *r;
  return static_cast<int32_t>(error_text(code).size());
}

// A null text is accepted and only skips the trace line.
KBL_EXPORT int32_t KBL_TRACE(int32_t level, const char* text) {
  if (auto r = enter("KBL_TRACE")) return *r;
  if (text) trace(level, text);
  return kSuccess;
}

// ---------------------------------------------------------------------------
// Drivers.
KBL_EXPORT int32_t KBL_MaxDrivers(void) {
  if (auto r = enter("KBL_MaxDrivers")) return *r;
  return kMaxDrivers;
}

// A null list returns the driver count; a count smaller than the driver count returns
// kBufferTooSmall with the needed count, so 3 drivers and room for 2 give *count = 3. The first
// entry's type picks the layout and stride for every entry written.
KBL_EXPORT int32_t KBL_DRIVER_LIST_EX(void* list, uint32_t* count, uint32_t) {
  if (auto r = enter("KBL_DRIVER_LIST_EX")) return *r;
  if (!count) return kInvalidArgument;
  if (!initialised()) return kNotInitialised;
  // One copy serves both the count check and the writing, so both see the same drivers.
  const std::vector<Driver> drivers = config().drivers;
  const uint32_t n = static_cast<uint32_t>(drivers.size());
  if (!list) {
    *count = n;
    return kSuccess;
  }
  const uint32_t room = *count;
  if (room < n) {
    *count = n;
    return kBufferTooSmall;
  }
  // Read before any entry is written, because the fill below clears the first entry's type field
  // as well.
  const bool ext = extended(list);
  const size_t size = ext ? kDriverEntryExtendedSize : kDriverEntryBasicSize;
  auto all = entry_bytes(list, size * n);
  for (uint32_t i = 0; i < n; ++i) {
    const Driver& d = drivers[i];
    auto b = all.subspan(i * size, size);
    // The entry is cleared whole; the extended branch writes the type back so each entry reads as
    // extended afterwards.
    zq::bytes::fill(b, 0, size);
    zq::bytes::store<uint16_t>(b, kDrvOffDriverId, d.driver_id);
    if (ext) {
      zq::bytes::store<uint16_t>(b, kDrvOffType, static_cast<uint16_t>(kDriverEntryTypeExtended));
      zq::bytes::store<uint16_t>(b, kDrvOffNetworkType, d.network_type);
      zq::bytes::store<uint16_t>(b, kDrvOffDstDriverId, d.dst_driver_id);
      zq::bytes::store<uint32_t>(b, kDrvOffHandle, d.handle);
      zq::bytes::store<uint16_t>(b, kDrvOffHidden, d.hidden ? 1 : 0);
      zq::bytes::store<uint16_t>(b, kDrvOffMtu, d.mtu);
      put_name(b, kDrvOffServerName, kDrvServerNameSize, d.server);
      put_name(b, kDrvOffDriverName, kDrvDriverNameSize, d.name);
    } else {
      put_name(b, kDrvOffBasicName, kDrvBasicNameSize, d.name);
    }
  }
  *count = n;
  return kSuccess;
}

// Any type value is stored, cut to 16 bits; only kDriverEntryTypeExtended changes how the other
// entries read it.
KBL_EXPORT int32_t KBL_SetDriverListEntryType(void* entry, uint32_t type) {
  if (auto r = enter("KBL_SetDriverListEntryType")) return *r;
  if (!entry) return kInvalidArgument;
  zq::bytes::store<uint16_t>(entry_bytes(entry, kDriverEntryBasicSize), kDrvOffType, static_cast<uint16_t>(type));
  return kSuccess;
}

// A null entry reads as 0; the getters below also return 0 or null for fields that a basic entry
// lacks.
KBL_EXPORT uint32_t KBL_GetDriverListEntryType(const void* entry) {
  enter("KBL_GetDriverListEntryType");
  return entry ? zq::bytes::get<uint16_t>(entry_bytes(entry, kDriverEntryBasicSize), kDrvOffType) : 0;
}
KBL_EXPORT uint16_t KBL_GetDriverListEntryDriverID(const void* entry) {
  enter("KBL_GetDriverListEntryDriverID");
  return entry ? zq::bytes::get<uint16_t>(entry_bytes(entry, kDriverEntryBasicSize), kDrvOffDriverId) : 0;
}
KBL_EXPORT uint16_t KBL_GetDriverListEntryNetworkType(const void* entry) {
  enter("KBL_GetDriverListEntryNetworkType");
  return entry && extended(entry)
             ? zq::bytes::get<uint16_t>(entry_bytes(entry, kDriverEntryExtendedSize), kDrvOffNetworkType)
             : 0;
}
KBL_EXPORT uint16_t KBL_GetDriverListEntryDstDriverID(const void* entry) {
  enter("KBL_GetDriverListEntryDstDriverID");
  return entry && extended(entry)
             ? zq::bytes::get<uint16_t>(entry_bytes(entry, kDriverEntryExtendedSize), kDrvOffDstDriverId)
             : 0;
}
KBL_EXPORT uint32_t KBL_GetDriverListEntryHandle(const void* entry) {
  enter("KBL_GetDriverListEntryHandle");
  return entry && extended(entry)
             ? zq::bytes::get<uint32_t>(entry_bytes(entry, kDriverEntryExtendedSize), kDrvOffHandle)
             : 0;
}
KBL_EXPORT uint16_t KBL_GetDriverListEntryMTU(const void* entry) {
  enter("KBL_GetDriverListEntryMTU");
  return entry && extended(entry) ? zq::bytes::get<uint16_t>(entry_bytes(entry, kDriverEntryExtendedSize), kDrvOffMtu)
                                  : 0;
}
// The name lies at a different offset in the two layouts, chosen from the entry's type field.
KBL_EXPORT const char* KBL_GetDriverListEntryDriverName(const void* entry) {
  enter("KBL_GetDriverListEntryDriverName");
  if (!entry) return nullptr;
  return entry_text(entry, extended(entry) ? kDrvOffDriverName : kDrvOffBasicName);
}
KBL_EXPORT const char* KBL_GetDriverListEntryServerName(const void* entry) {
  enter("KBL_GetDriverListEntryServerName");
  return entry && extended(entry) ? entry_text(entry, kDrvOffServerName) : nullptr;
}
// A null entry counts as hidden; an extended entry carries its own flag, while a basic one is
// looked up by name in the config and an unknown name counts as visible.
KBL_EXPORT int32_t KBL_IsHiddenFromDriverListEntry(const void* entry) {
  if (auto r = enter("KBL_IsHiddenFromDriverListEntry")) return *r;
  if (!entry) return 1;
  if (extended(entry))
    return zq::bytes::get<uint16_t>(entry_bytes(entry, kDriverEntryExtendedSize), kDrvOffHidden) != 0 ? 1 : 0;
  const char* name = entry_text(entry, kDrvOffBasicName);
  // strnlen bounds the read to the name field even if it holds no terminator.
  std::string n(name, strnlen(name, kDrvBasicNameSize - 1));
  for (const Driver& d : config().drivers)
    if (d.name == n) return d.hidden ? 1 : 0;
  return 0;
}

// -1 means the name did not resolve; handles are returned as signed values.
KBL_EXPORT int32_t KBL_GetHandleByDriverName(const char* name) {
  if (auto r = enter("KBL_GetHandleByDriverName")) return *r;
  auto d = find_driver(name);
  return d ? static_cast<int32_t>(d->handle) : -1;
}
KBL_EXPORT uint16_t KBL_GetNetworkTypeByDriverName(const char* name) {
  // An injected result is cut to 16 bits like the normal return.
  if (auto r = enter("KBL_GetNetworkTypeByDriverName")) return static_cast<uint16_t>(*r);
  auto d = find_driver(name);
  return d ? d->network_type : 0;
}
KBL_EXPORT uint16_t KBL_GetDriverIDByDriverName(const char* name) {
  if (auto r = enter("KBL_GetDriverIDByDriverName")) return static_cast<uint16_t>(*r);
  auto d = find_driver(name);
  return d ? d->driver_id : 0;
}
KBL_EXPORT uint16_t KBL_GetDstDriverIDByDriverName(const char* name) {
  if (auto r = enter("KBL_GetDstDriverIDByDriverName")) return static_cast<uint16_t>(*r);
  auto d = find_driver(name);
  return d ? d->dst_driver_id : 0;
}
KBL_EXPORT uint16_t KBL_GetMTUByDriverName(const char* name) {
  if (auto r = enter("KBL_GetMTUByDriverName")) return static_cast<uint16_t>(*r);
  auto d = find_driver(name);
  return d ? d->mtu : 0;
}

// Only validates: the handle must belong to a configured driver and a non-empty name must resolve
// to that same driver, so handle 2 with the name of the handle-1 driver gives kBadDriverName. No
// state is changed.
KBL_EXPORT int32_t KBL_DRIVER_OPEN(uint32_t handle, const char* name, uint32_t) {
  if (auto r = enter("KBL_DRIVER_OPEN")) return *r;
  if (!initialised()) return kNotInitialised;
  auto d = find_driver_by_handle(handle);
  if (!d) return kBadDriverName;
  if (name && *name) {
    auto named = find_driver(name);
    if (!named || named->handle != handle) return kBadDriverName;
  }
  return kSuccess;
}
KBL_EXPORT int32_t KBL_DRIVER_CLOSE(uint32_t handle, uint32_t) {
  if (auto r = enter("KBL_DRIVER_CLOSE")) return *r;
  if (!initialised()) return kNotInitialised;
  return find_driver_by_handle(handle) ? kSuccess : kBadDriverName;
}

// ---------------------------------------------------------------------------
// Test controls.
KBL_EXPORT void kblctl_reset(void) {
  // The other modules' controls are reset first, each under its own lock. The completion counters
  // are left as they are, which is fine because plans are always numbered relative to them.
  pccc_reset_controls();
  asa_reset_controls();
  targets_reset_controls();
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mu);
  c.counts.clear();
  c.injected.clear();
  c.hidden.clear();
  for (int i = 0; i < 4; ++i) c.version[i] = kDefaultVersion[i];
  for (auto& p : c.plans) p.clear();
  c.refuse_above = 0;
  c.browse.reset();
}

// nth is relative to the calls made so far: with 4 calls counted and nth 2 the result is stored
// for call 6, the second call from now. nth 0 is ignored, and injecting twice for the same call
// keeps the last result.
KBL_EXPORT void kblctl_inject_result(const char* entry, uint32_t nth, int32_t result) {
  if (!entry || nth == 0) return;
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mu);
  c.injected[entry][c.counts[entry] + nth] = result;
}

// Sets only io_status in the plan for that message completion, so a mode and delay set for the
// same number by kblctl_set_completion stay in the same plan.
KBL_EXPORT void kblctl_inject_io_status(uint32_t nth, int32_t io_status) {
  if (nth == 0) return;
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mu);
  c.plans[KBLCTL_MESSAGE][c.completions[KBLCTL_MESSAGE] + nth].io_status = io_status;
}

// Modes above KBLCTL_INLINE and nth 0 are ignored; kind is folded to 0 or 1 as in next_completion.
KBL_EXPORT void kblctl_set_completion(uint32_t kind, uint32_t nth, uint32_t mode, uint32_t delay_ms) {
  if (nth == 0 || mode > KBLCTL_INLINE) return;
  kind = kind ? 1 : 0;
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mu);
  CompletionPlan& p = c.plans[kind][c.completions[kind] + nth];
  p.mode = mode;
  p.delay_ms = delay_ms;
}

// These forward to the ASA road under that road's own locking.
KBL_EXPORT uint32_t kblctl_release_held(void) { return asa_release_held(); }
KBL_EXPORT uint32_t kblctl_pending_completions(void) { return asa_pending(); }
KBL_EXPORT uint32_t kblctl_drop_connection(uint32_t connection_id) { return asa_drop_connection(connection_id); }
KBL_EXPORT uint32_t kblctl_connection_count(void) { return asa_connection_count(); }
KBL_EXPORT uint32_t kblctl_unmatched_replies(void) { return asa_unmatched_replies(); }

KBL_EXPORT void kblctl_refuse_open_above(uint32_t size) {
  std::lock_guard<std::mutex> lock(controls().mu);
  controls().refuse_above = size;
}

KBL_EXPORT void kblctl_set_version(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision) {
  std::lock_guard<std::mutex> lock(controls().mu);
  uint32_t* v = controls().version;
  v[0] = major;
  v[1] = minor;
  v[2] = build;
  v[3] = revision;
}

// The set is read by zq_module_hides_export; unhiding a name that was never hidden does nothing.
KBL_EXPORT void kblctl_hide_entry(const char* entry, int32_t hidden) {
  if (!entry) return;
  std::lock_guard<std::mutex> lock(controls().mu);
  if (hidden)
    controls().hidden.insert(entry);
  else
    controls().hidden.erase(entry);
}

KBL_EXPORT void kblctl_set_browse_result(const char* path_text) {
  std::lock_guard<std::mutex> lock(controls().mu);
  if (path_text)
    controls().browse = path_text;
  else
    controls().browse.reset();
}

// Reports what enter counted; a name never called, or not called since kblctl_reset, gives 0.
KBL_EXPORT uint32_t kblctl_call_count(const char* entry) {
  if (!entry) return 0;
  std::lock_guard<std::mutex> lock(controls().mu);
  auto it = controls().counts.find(entry);
  return it == controls().counts.end() ? 0 : it->second;
}

KBL_EXPORT int32_t zq_module_hides_export(const char* name) {
  if (!name) return 0;
  std::lock_guard<std::mutex> lock(controls().mu);
  return controls().hidden.count(name) ? 1 : 0;
}

}  // extern "C"

namespace {
// Unloading the library while initialised stops it like the last KBL_UNINIT.
__attribute__((destructor)) void kbl32_unload() {
  // Runs when the library is unloaded: any reference count is dropped to zero at once and the
  // roads are stopped as by the last KBL_UNINIT; nothing happens if no init is outstanding.
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.references == 0) return;
    s.references = 0;
  }
  revoke_topology_class();
  asa_stop();
  pccc_stop();
}
}  // namespace
