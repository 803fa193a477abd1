/*
 * Answers target-data and target-size requests for a topology path text or path object, either by
 * building a target through the KBL server or from a two-slot cache keyed by path text compared
 * without case. Most public entry points take the log-file lock, trace their arguments, check that
 * the library started and the arguments, then hand off to data_road or size_road. Those roads look
 * up the cache for path texts only, or else build a target, copy its bytes or size, store it in
 * the cache, destroy it and check its names. g_slots and g_last_written are shared and guarded
 * only by the log-file lock, so anything touching them must hold a LogLock; the extern "C" size,
 * calculate and destroy helpers take no lock and never touch the cache.
 */
#include "comm/messaging/targetdata.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/kblclient.h"
#include "comm/messaging/calllog.h"
#include "comm/messaging/commutil.h"
#include "comm/messaging/globals.h"
#include "platform/sync/clock.h"
#include "platform/sync/threads.h"
#include "platform/system/registry.h"

namespace {

// Two slots; cache_store alternates writes between them, so a third distinct path evicts the older
// of the two.
constexpr int kSlots = 2;
constexpr size_t kNameTextSize = 512;
// Passed as the last argument of both KBL_CreateTarget calls.
constexpr int32_t kBuildFlag = 1;
// A plc-family bit that makes ZoltraCommIsVelmoraController answer 1 on its own.
constexpr uint16_t kFamilyTagBased = 0x0400;
constexpr char kFamilyKey[] = "Software\\Kemberlin Software\\Quorvane\\CommParameters.1";
// A REG_DWORD under kFamilyKey; when nonzero, a target reporting family 0 also counts as
// tag-based.
constexpr char kFamilyValue[] = "TelvaroDoesntKnowAllProcessors";

// One cache slot: the path text, a copy of the target data and its size.
struct CacheSlot {
  // Never non-empty while data is null: cache_store clears the path whenever it keeps no data, so
  // cache_find only hits slots with bytes.
  char path[kTargetPathTextMax] = "";
  std::unique_ptr<uint8_t[]> data;
  // The stored byte count, which already includes kTargetSizeExtra because it is the n the roads
  // computed.
  uint16_t size = 0;
};

// Under the log-file lock.
CacheSlot g_slots[kSlots];
// The next write goes to the other slot: after paths A, B, C, slot 1 holds C and slot 2 holds B.
uint16_t g_last_written = 0;  // 0 none yet, else 1 or 2

// The log-file lock for the scope.
struct LogLock {
  // Scoped, so every early return in the entry points still releases the log-file lock.
  LogLock() { as_EnterLogFileCS(); }
  ~LogLock() { as_LeaveLogFileCS(); }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
};

// Trace lines go to the log callback; while none is installed nothing is
// written, so the callers build their texts only when tracing() says so.
bool tracing() { return zc::log_callback_installed(); }
void line(const char* text) {
  // An empty text is passed on as null rather than as "".
  if (tracing()) LogTextNewLine(text && text[0] ? text : nullptr);
}
void line(const std::string& text) { line(text.c_str()); }

std::string ptr_text(const void* p) {
  // Eight hex digits minimum; wider pointers print all their digits.
  return zc::format("0x%08llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
}

// Unknown codes are formatted into scratch, so the returned text lives only as long as the
// caller's buffer.
const char* result_name(HRESULT hr, char* scratch, size_t room) {
  switch (static_cast<uint32_t>(hr)) {
    case 0x80042000u: return "QxE_BUFFER_TOO_SMALL";
    case 0x80042509u: return "QxE_COMM_KBLERROR";
    case 0x80042517u: return "QxE_COMM_BUFFERTOOSMALL";
    case 0x80070057u: return "E_INVALIDARG";
    case 0u: return "SUCCESS";
    default: std::snprintf(scratch, room, "Returning 0x%08x", static_cast<uint32_t>(hr)); return scratch;
  }
}

void trace_result(int32_t status, HRESULT hr) {
  // The KBL status is traced before the HRESULT name.
  QxDisplayKBLErrorString(status);
  char scratch[32];
  line(result_name(hr, scratch, sizeof scratch));
}

// A path text within the slot's room; null counts as empty.
bool path_fits(const char* path) { return !path || strnlen(path, kTargetPathTextMax) < kTargetPathTextMax; }

// The names a target holds (server, driver, top path), "" when it gives none.
struct TargetNames {
  char server[kNameTextSize] = "";
  char driver[kNameTextSize] = "";
  char path[kNameTextSize] = "";
};
// A getter that fails leaves its field "", and the last byte is forced to 0 so every field is
// terminated within its 512 bytes.
TargetNames read_names(const void* target) {
  TargetNames n;
  if (KBL_GetTargetSrvrName(target, n.server) != 0) n.server[0] = 0;
  if (KBL_GetTargetDrvrName(target, n.driver) != 0) n.driver[0] = 0;
  if (KBL_GetTargetTopPathString(target, n.path) != 0) n.path[0] = 0;
  n.server[kNameTextSize - 1] = n.driver[kNameTextSize - 1] = n.path[kNameTextSize - 1] = 0;
  return n;
}

// The name check after a target was built: 0x80042509 for a target without
// a path.
HRESULT name_check(const TargetNames& n, HRESULT hr) {
  // An earlier failure passes through unchanged and untraced here.
  if (hr != S_OK) return hr;
  if (tracing()) {
    line(std::string(" Server Name from Target = ") + (n.server[0] ? n.server : "<null>"));
    // A driver name of a single space is traced as <blank>.
    const char* driver = !n.driver[0] ? "<null>" : std::strcmp(n.driver, " ") == 0 ? "<blank>" : n.driver;
    line(std::string(" Driver Name from Target = ") + driver);
    line(std::string("Trivane Path from Target = ") + (n.path[0] ? n.path : "<null>"));
  }
  return n.path[0] ? S_OK : kQxECommServerFailed;
}

// Cache store: 1 when an identical entry is cached already.
int cache_store(const uint8_t* data, uint16_t size, const char* path) {
  const char* p = path ? path : "";
  for (int i = 0; i < kSlots; ++i) {
    const CacheSlot& s = g_slots[i];
    // A match needs a nonzero size, equal size, non-null data, the same path ignoring case and
    // identical bytes; null data never matches.
    if (s.size && s.size == size && data && strcasecmp(s.path, p) == 0 && std::memcmp(s.data.get(), data, size) == 0) {
      if (tracing()) line(zc::format(" - New Target Data same as Cache #%d Target Data", i + 1));
      return 1;
    }
  }
  // Alternation: 0 or 2 last written gives slot 1, 1 gives slot 2; the old contents are freed
  // before anything new is kept.
  const uint16_t number = g_last_written == 1 ? 2 : 1;
  g_last_written = number;
  CacheSlot& s = g_slots[number - 1];
  const bool freed = s.data != nullptr;
  s.data.reset();
  s.size = 0;
  // Data is kept only when bytes, size and path are all given and the allocation succeeds.
  const bool all = data && size && p[0];
  if (all) {
    s.data.reset(new (std::nothrow) uint8_t[size]);
    if (s.data) {
      std::memcpy(s.data.get(), data, size);
      s.size = size;
      if (tracing()) line(zc::format(" - Target Data Cache #%d Saved", number));
    }
  }
  // A path without data would let cache_find report a slot with nothing in it, so the path is
  // cleared when nothing was kept.
  if (!s.data && p[0]) {
    p = "";
    if (tracing())
      line(zc::format(freed ? " - Target Data Cache #%d Emptied; Clearing Trivane Path"
                            : " - Target Data Cache #%d is Empty; Clearing Trivane Path",
                      number));
  }
  std::snprintf(s.path, sizeof s.path, "%s", p);
  // The clearing call (null, 0, null) empties one slot per call; the recursion empties the other
  // if it still holds data, then the alternation restarts at slot 1. Example: last written 1,
  // clear empties slot 2, recursion empties slot 1.
  if (!data && !size && !p[0]) {
    if (g_slots[0].data || g_slots[1].data) cache_store(nullptr, 0, nullptr);
    g_last_written = 0;
  }
  return 0;
}

int cache_find(const char* path) {
  // A null or empty path never hits, and empty slots have "" paths, so only stored paths match.
  if (!path || !path[0]) return 0;
  for (int i = 0; i < kSlots; ++i) {
    // Returns the 1-based slot number; cached_data takes a 0-based index, so callers subtract 1.
    if (strcasecmp(g_slots[i].path, path) == 0) return i + 1;
  }
  return 0;
}

// The cached block of a slot index (0 or 1), with its call-log line.
const uint8_t* cached_data(int index, uint16_t* size) {
  *size = 0;
  if (index != 0 && index != 1) return nullptr;
  const CacheSlot& s = g_slots[index];
  *size = s.size;
  if (zc::call_log_exists())
    zc::call_log_target(
        s.data.get(),
        zc::format("ZoltraCommGetCachedTargetData(%s, %d, %d)", ptr_text(s.data.get()).c_str(), s.size, index).c_str(),
        kCallLogNoCode, kCallLogAll);
  return s.data.get();
}

void* create_from_text(const char* path, int32_t* error) {
  // The error code is written through error and also recorded in the call log.
  void* t = KBL_CreateTargetFromPathString(path, error, kBuildFlag);
  if (zc::call_log_exists())
    zc::call_log_target(t, zc::format("KBL_CreateTargetFromPathString(%s)", path).c_str(), *error, kCallLogAll);
  return t;
}

void* create_from_object(void* object, int32_t* error) {
  void* t = KBL_CreateTargetFromPathObject(object, error, kBuildFlag);
  if (zc::call_log_exists())
    zc::call_log_target(t, zc::format("KBL_CreateTargetFromPathObject(%s)", ptr_text(object).c_str()).c_str(), *error,
                        kCallLogAll);
  return t;
}

// Stores a built target's data in the cache under its own path text (a
// target without one clears the cache): 1 when an identical entry was there.
int store_built(const void* target, uint16_t n, const TargetNames& names) {
  // The built target's own top path keys the entry, not the caller's path text; a target without
  // one clears both slots.
  if (names.path[0] && strnlen(names.path, kTargetPathTextMax) < kTargetPathTextMax)
    return cache_store(static_cast<const uint8_t*>(target), n, names.path);
  cache_store(nullptr, 0, nullptr);
  return 0;
}

std::string time_text() {
  const int64_t ms = zq::clock_unix_ms();
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char hms[16];
  std::strftime(hms, sizeof hms, "%H:%M:%S", &tm);
  // Local time as HH:MM:SS.mmm; 1234 ms past the second prints .234, 7 prints .007.
  return zc::format("%.8s.%03hu", hms, static_cast<unsigned short>(ms % 1000));
}

// The common road of the target-data functions: the data (buffer given) or
// the size (size given) of a target built from a path text or object.
struct Request {
  const char* path = nullptr;  // path text, or
  void* object = nullptr;      // path object
  bool byText = true;
  uint8_t* buffer = nullptr;
  uint32_t bufferSize = 0;
  uint32_t* size = nullptr;
};

HRESULT data_road(const Request& r) {
  int32_t status = 0;
  HRESULT hr = S_OK;
  // Path objects never consult the cache and always build a new target.
  const int slot = r.byText ? cache_find(r.path) : 0;
  if (slot) {
    uint16_t n = 0;
    const uint8_t* data = cached_data(slot - 1, &n);
    // A cached block larger than the buffer is refused with nothing copied, for example 64 bytes
    // against a 60-byte buffer.
    if (n > r.bufferSize) {
      hr = kQxETargetBufferTooSmall;
    } else if (data && n) {
      std::memcpy(r.buffer, data, n);
      if (tracing())
        line(zc::format("                      wTargetSize = %d bytes - from Target Data Cache #%d", n, slot));
      read_names(data);
      trace_result(status, S_OK);
      return S_OK;
    }
    // A slot found without bytes ends in the name check with empty names, which gives 0x80042509.
    if (hr == S_OK) hr = name_check(TargetNames{}, S_OK);
    trace_result(status, hr);
    return hr;
  }
  void* t = r.byText ? create_from_text(r.path, &status) : create_from_object(r.object, &status);
  TargetNames names;
  int identical = 0;
  if (!t) {
    hr = kQxECommServerFailed;
  } else {
    uint16_t size = 0;
    status = KBL_GetTargetSize(t, &size);
    // The server size plus 4, computed in 32 bits; a server size of 60 needs a 64-byte buffer.
    const uint32_t n = static_cast<uint32_t>(size) + kTargetSizeExtra;
    if (status != 0) {
      hr = kQxECommServerFailed;
    } else if (n > r.bufferSize) {
      hr = kQxETargetBufferTooSmall;
    } else {
      // The target pointer itself addresses the target's bytes, so the data is copied straight
      // from it.
      std::memcpy(r.buffer, t, n);
      if (tracing()) line(zc::format("                      wTargetSize = %d bytes", n));
      names = read_names(t);
      identical = store_built(t, static_cast<uint16_t>(n), names);
    }
    // Destroyed on every path once built, whether or not the copy succeeded.
    QxDestroyTarget(t);
  }
  // When an identical entry was already cached the name check and its trace are skipped and S_OK
  // stands.
  if (!identical) hr = name_check(names, hr);
  trace_result(status, hr);
  return hr;
}

HRESULT size_road(const Request& r) {
  int32_t status = 0;
  HRESULT hr = S_OK;
  const int slot = r.byText ? cache_find(r.path) : 0;
  if (slot) {
    const CacheSlot& s = g_slots[slot - 1];
    *r.size = s.size;
    if (tracing()) line(zc::format("  *pSize = 0x%08x - from Target Data Cache #%d", s.size, slot));
    if (s.data) {
      uint16_t n = 0;
      read_names(cached_data(slot - 1, &n));
      trace_result(status, S_OK);
      return S_OK;
    }
    hr = name_check(TargetNames{}, S_OK);
    trace_result(status, hr);
    return hr;
  }
  if (r.byText) line("                      KBL_CreateTargetFromPathString()");
  void* t = r.byText ? create_from_text(r.path, &status) : create_from_object(r.object, &status);
  if (!t) {
    hr = kQxECommServerFailed;
    trace_result(status, hr);
    return hr;
  }
  // In the target-size test mode the first path-text request opens the driver "server!driver"
  // (unknown parts as "unknown") with a 5000 ms limit; success clears the mode so later requests
  // skip this.
  if (r.byText && zc::test_mode() == kTestModeTargetSize) {
    TargetNames n = read_names(t);
    const std::string name =
        std::string(n.server[0] ? n.server : "unknown") + "!" + (n.driver[0] ? n.driver : "unknown");
    const uint32_t id = zc::start_driver_id();
    const int32_t rc = KBL_DRIVER_OPEN(id, name.c_str(), 5000);
    const std::string call = zc::format("from Telvaro KBL_DRIVER_OPEN(0x%08x, \"%s\", 5000L)", id, name.c_str());
    if (rc != 0) {
      if (zc::packet_log_present()) {
        line("");
        if (tracing()) line("ERROR: " + call);
        QxDisplayKBLErrorString(rc);
      }
      // The target is destroyed before the early return, since the common destroy below is not
      // reached.
      QxDestroyTarget(t);
      return kQxEDriverNameInvalid;
    }
    if (zc::packet_log_present()) line("SUCCESS: " + call);
    zc::set_test_mode(kTestModeNone);
  }
  if (status != 0) line(zc::format("                      status = %d", status));
  line("                      KBL_GetTargetSize()");
  uint16_t size = 0;
  status = KBL_GetTargetSize(t, &size);
  TargetNames names;
  int identical = 0;
  if (status != 0) {
    line("                      KBL_DestroyTarget()");
    hr = kQxECommServerFailed;
  } else {
    const uint16_t n = static_cast<uint16_t>(size + kTargetSizeExtra);
    *r.size = n;
    if (tracing()) line(zc::format(r.byText ? "                     *pSize = 0x%08x" : "  *pSize = 0x%08x", n));
    names = read_names(t);
    identical = store_built(t, n, names);
  }
  QxDestroyTarget(t);
  if (!identical) hr = name_check(names, hr);
  trace_result(status, hr);
  return hr;
}

// Library started, then the communication server's interface.
HRESULT preamble(bool argumentsOk, const char* path) {
  // Not-started is reported before bad arguments; after both checks the result of
  // QxASA_KBL_INIT_OZT is returned as is.
  if (!zc::library_started()) return kQxENotInitialized;
  // A null path passes path_fits, so the path-object callers pass null to skip the length check.
  if (!argumentsOk || !path_fits(path)) return E_INVALIDARG;
  return QxASA_KBL_INIT_OZT(1, 0, 0);
}

HRESULT traced_failure(HRESULT hr) {
  char scratch[32];
  line(result_name(hr, scratch, sizeof scratch));
  return hr;
}

}  // namespace

HRESULT ZoltraCommGetTargetData(const char* path, uint8_t* buffer, uint32_t bufferSize) {
  LogLock lock;
  line("");
  if (tracing()) {
    line(zc::format("ZoltraCommGetTargetData(pString, pByte, dwSize) Thread ID 0x%08x", GetCurrentThreadId()));
    line(std::string("Trivane Path String = ") +
         (path ? std::string(path, strnlen(path, kTargetPathTextMax)) : "<null>"));
    line(zc::format("                      pByte = %s  dwSize = 0x%08x", ptr_text(buffer).c_str(), bufferSize));
  }
  if (HRESULT hr = preamble(path && buffer, path); hr != S_OK) return traced_failure(hr);
  return data_road(Request{path, nullptr, true, buffer, bufferSize, nullptr});
}

HRESULT ZoltraCommGetTargetData(void* pathObject, uint8_t* buffer, uint32_t bufferSize) {
  LogLock lock;
  line("");
  if (tracing()) {
    line(zc::format("ZoltraCommGetTargetData(pPath, pByte, dwSize) Thread ID 0x%08x", GetCurrentThreadId()));
    line(zc::format("Trivane Path Object = %s  pByte = %s  dwSize = 0x%08x", ptr_text(pathObject).c_str(),
                    ptr_text(buffer).c_str(), bufferSize));
  }
  // The object form has no path text to measure.
  if (HRESULT hr = preamble(pathObject && buffer, nullptr); hr != S_OK) return traced_failure(hr);
  return data_road(Request{nullptr, pathObject, false, buffer, bufferSize, nullptr});
}

HRESULT ZoltraCommGetTargetSize(const char* path, uint32_t* size) {
  LogLock lock;
  line("");
  if (tracing()) {
    line(zc::format("ZoltraCommGetTargetSize(pString, pSize) Thread ID 0x%08x at %s", GetCurrentThreadId(),
                    time_text().c_str()));
    line(std::string("Trivane Path String = ") +
         (path ? std::string(path, strnlen(path, kTargetPathTextMax)) : "<null>"));
    line(zc::format("                      pSize = %s", ptr_text(size).c_str()));
  }
  if (HRESULT hr = preamble(path && size, path); hr != S_OK) return traced_failure(hr);
  return size_road(Request{path, nullptr, true, nullptr, 0, size});
}

HRESULT ZoltraCommGetTargetSize(void* pathObject, uint32_t* size) {
  LogLock lock;
  line("");
  if (tracing()) {
    line(zc::format("ZoltraCommGetTargetSize(pPath, pSize) Thread ID 0x%08x at %s", GetCurrentThreadId(),
                    time_text().c_str()));
    line(zc::format("Trivane Path Object = %s  pSize = %s", ptr_text(pathObject).c_str(), ptr_text(size).c_str()));
  }
  if (HRESULT hr = preamble(pathObject && size, nullptr); hr != S_OK) return traced_failure(hr);
  return size_road(Request{nullptr, pathObject, false, nullptr, 0, size});
}

// The room is the same constant whatever the argument.
uint32_t ZoltraCommGetTopPathStringSize(void*) { return kTopPathStringSize; }
uint32_t ZoltraCommGetTopPathStringSize(const char*) { return kTopPathStringSize; }

extern "C" {

// No lock, no cache and no trace, only the call-log line.
int32_t ZoltraCommGetTargetSize(void* target, uint16_t* size) {
  const int32_t rc = KBL_GetTargetSize(target, size);
  if (zc::call_log_exists())
    zc::call_log_line(zc::format("KBL_GetTargetSize(%s)", ptr_text(target).c_str()).c_str(), rc, kCallLogAll);
  return rc;
}

uint16_t QxCalculateTargetSize(void* target, uint16_t size) {
  if (!target || !size) return 0;
  // Wraps in 16 bits: 60 gives 64, 0xFFFD gives 1.
  return static_cast<uint16_t>(size + kTargetSizeExtra);
}

HRESULT ZoltraCommGetTopPathString(void* target, char* text, uint32_t size) {
  LogLock lock;
  line("");
  line("ZoltraCommGetTopPathString(pTarget, pString, dwSize) ");
  if (tracing())
    line(zc::format("pTarget = %s  pString = %s  dwSize = 0x%08x", ptr_text(target).c_str(), ptr_text(text).c_str(),
                    size));
  // Checked in the same order as preamble: library, arguments, then the server interface.
  if (!zc::library_started()) return traced_failure(kQxENotInitialized);
  if (!target || !text) return traced_failure(E_INVALIDARG);
  if (HRESULT hr = QxASA_KBL_INIT_OZT(1, 0, 0); hr != S_OK) return traced_failure(hr);
  char* top = nullptr;
  const int32_t status = KBL_GetTargetTopPathStringPtr(target, &top);
  HRESULT hr = S_OK;
  if (status != 0 || !top) {
    hr = kQxECommServerFailed;
  } else if (kTopPathStringSize > size) {
    hr = kQxETargetBufferTooSmall;
  } else {
    // At most 255 characters plus the terminator are written.
    const size_t n = strnlen(top, kTopPathStringSize - 1);
    std::memcpy(text, top, n);
    text[n] = 0;
  }
  trace_result(status, hr);
  return hr;
}

void QxDestroyTarget(void* target) {
  // Logged before KBL_DestroyTarget so the line records the pointer while the target still exists.
  if (zc::call_log_exists())
    zc::call_log_target(target, zc::format("KBL_DestroyTarget(%s)", ptr_text(target).c_str()).c_str(), kCallLogNoCode,
                        kCallLogAll);
  KBL_DestroyTarget(target);
}

int ZoltraCommIsVelmoraController(void* target) {
  LogLock lock;
  DWORD value = 0;
  HKEY key = nullptr;
  // The registry value stays 0 when the key or value is absent or is not a REG_DWORD.
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kFamilyKey, 0, KEY_QUERY_VALUE, &key) == 0) {
    DWORD type = 0, room = sizeof value;
    if (RegQueryValueExA(key, kFamilyValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &room) != 0 ||
        type != REG_DWORD) {
      value = 0;
    }
    RegCloseKey(key);
  }
  line("");
  line("ZoltraCommIsVelmoraController(pTarget) ");
  uint16_t family = 0;
  // A null target gets status 2 and therefore the answer 0.
  const int32_t rc = target ? KBL_GetTargetPlcFamily(target, &family) : 2;
  if (tracing()) line(zc::format("Target Data plcFamily = 0x%04x", family));
  QxDisplayKBLErrorString(rc);
  // The family is read and traced before the library check, which still forces 0.
  if (rc != 0 || !zc::library_started()) return 0;
  // Family 0x0410 gives 1 from the tag-based bit; family 0 gives 1 only with a nonzero registry
  // value; 0x0010 gives 0.
  return (family & kFamilyTagBased) || (value && family == 0) ? 1 : 0;
}

}  // extern "C"

namespace zc {

void clear_target_cache() {
  LogLock lock;
  // Empties both slots and restarts the alternation at slot 1.
  cache_store(nullptr, 0, nullptr);
}

const char* target_cache_path(int slot) {
  LogLock lock;
  // The pointer addresses the slot itself, so its text changes with the next store after the lock
  // is released.
  return slot == 1 || slot == 2 ? g_slots[slot - 1].path : "";
}

uint16_t target_cache_size(int slot) {
  LogLock lock;
  return slot == 1 || slot == 2 ? g_slots[slot - 1].size : 0;
}

}  // namespace zc
