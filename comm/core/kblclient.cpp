// The communication-server client's state: loading and unloading kbl32 under
// the client's mutex, the reference count, the entry table, the versions and
// the trace lines.
#include "comm/core/kblclient.h"

#include <array>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>

#include "comm/core/asformat.h"
#include "comm/core/kblclient_internal.h"
#include "formats/bytes.h"
#include "platform/sync/sync.h"
#include "platform/system/lasterror.h"
#include "platform/system/sysinfo.h"

namespace zc::kbl {

const char* const kEntryNames[kEntryCount] = {
#define ZC_KBL_NAME(name) #name,
    ZC_KBL_ENTRIES(ZC_KBL_NAME)
#undef ZC_KBL_NAME
};

std::atomic<HMODULE> g_module{nullptr};
std::atomic<FARPROC> g_entries[kEntryCount];

namespace {

// The client's mutex: made by the first Init and kept for the process's life,
// so that an Init never waits on a mutex that a last Term is closing.
std::mutex g_mutex_creation;
std::atomic<HANDLE> g_mutex{nullptr};

// Under the client's mutex (atomic so that reference_count can read it).
std::atomic<int32_t> g_references{0};

// The library's version (0.0.0 until it gave one), read by the forwarding
// functions without a lock.
std::atomic<uint32_t> g_major{0}, g_minor{0}, g_build{0}, g_revision{0};

constexpr int32_t kTraceFailure = 1;
constexpr int32_t kTraceInformation = 8;
constexpr size_t kTraceBufferSize = 256;
constexpr const char* kSourceName = "kbl";

// The four numbers of a version text "a.b.c.d" (missing parts are 0).
std::array<uint32_t, 4> parse_version(const char* text) {
  std::array<uint32_t, 4> out{};
  const char* p = text;
  const char* end = text + std::strlen(text);
  for (size_t i = 0; i < out.size() && p < end; ++i) {
    auto [next, ec] = std::from_chars(p, end, out[i]);
    if (ec != std::errc()) break;
    p = (next < end && *next == '.') ? next + 1 : end;
  }
  return out;
}

const std::array<uint32_t, 4>& own_version() {
  static const std::array<uint32_t, 4> numbers = parse_version(kClientVersion);
  return numbers;
}

// A trace line goes to the library's trace entry when the library is loaded
// and has it, else to the debugger output. It never fails the call.
void trace(int32_t level, std::string line) {
  if (line.size() >= kTraceBufferSize) line.resize(kTraceBufferSize - 1);
  auto fn = entry<PFN_KBL_TRACE>(Entry::KBL_TRACE);
  if (loaded() && fn) {
    fn(level, line.c_str());
  } else {
    OutputDebugStringA(line.c_str());
  }
}

HANDLE client_mutex() {
  HANDLE m = g_mutex.load(std::memory_order_acquire);
  if (m) return m;
  std::lock_guard<std::mutex> lock(g_mutex_creation);
  m = g_mutex.load(std::memory_order_relaxed);
  if (!m) {
    m = CreateMutexA(nullptr, FALSE, nullptr);
    if (m) g_mutex.store(m, std::memory_order_release);
  }
  return m;
}

bool wait_succeeded(DWORD w) { return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED; }

// Asks a freshly loaded library for its version (all 0 without the entry).
void read_library_version() {
  std::array<uint8_t, zq::kbl::kVersionInfoSize> record{};
  std::span<uint8_t> bytes(record);
  zq::bytes::store<uint32_t>(bytes, zq::kbl::kVerOffRecordVersion, 1);
  zq::bytes::store<uint32_t>(bytes, zq::kbl::kVerOffRecordSize, static_cast<uint32_t>(zq::kbl::kVersionInfoSize));
  auto fn = entry<PFN_KBL_VERSION_EX>(Entry::KBL_VERSION_EX);
  uint32_t major = 0, minor = 0, build = 0, revision = 0;
  if (fn && fn(record.data()) == 0) {
    major = zq::bytes::get<uint32_t>(bytes, zq::kbl::kVerOffMajor);
    minor = zq::bytes::get<uint32_t>(bytes, zq::kbl::kVerOffMinor);
    build = zq::bytes::get<uint32_t>(bytes, zq::kbl::kVerOffBuild);
    revision = zq::bytes::get<uint32_t>(bytes, zq::kbl::kVerOffRevision);
  }
  g_major.store(major);
  g_minor.store(minor);
  g_build.store(build);
  g_revision.store(revision);
}

}  // namespace

int32_t Init() {
  HANDLE m = client_mutex();
  if (!m) {
    const DWORD error = GetLastError();
    trace(kTraceFailure, zc::format("%s(%d) : Init() : CreateMutex(NULL,FALSE,%s)=%u, GetLastError()=%u.", kSourceName,
                                    687, kLibraryName, 0u, error));
    return kLoadErrorBase + static_cast<int32_t>(error);
  }
  const DWORD w = WaitForSingleObject(m, INFINITE);
  if (!wait_succeeded(w)) {
    const DWORD error = GetLastError();
    if (w == WAIT_FAILED) {
      trace(kTraceFailure, zc::format("%s(%d) : Init() : WaitForSingleObject()=WAIT_FAILED, GetLastError()=%u.",
                                      kSourceName, 674, error));
    } else {
      trace(kTraceFailure,
            zc::format("%s(%d) : Init() : WaitForSingleObject()=%u, GetLastError()=%u.", kSourceName, 680, w, error));
    }
    return kLoadErrorBase + static_cast<int32_t>(error);
  }
  const int32_t count = g_references.load() + 1;
  g_references.store(count);
  if (count != 1) {
    trace(kTraceInformation,
          zc::format("%s(%d) : Init() Reference %d, LoadLibrary(%s) skipped.", kSourceName, 665, count, kLibraryName));
    ReleaseMutex(m);
    return 0;
  }
  HMODULE module = LoadLibraryA(kLibraryName);
  if (!module) {
    const DWORD error = GetLastError();
    g_references.store(count - 1);
    OutputDebugStringA(zc::format("%s(%d) : Init() Reference %d, LoadLibrary(%s) failure %u.", kSourceName, 658,
                                  count - 1, kLibraryName, error)
                           .c_str());
    ReleaseMutex(m);
    return kLoadErrorBase + static_cast<int32_t>(error);
  }
  for (size_t i = 0; i < kEntryCount; ++i) {
    g_entries[i].store(GetProcAddress(module, kEntryNames[i]), std::memory_order_release);
  }
  g_module.store(module, std::memory_order_release);
  read_library_version();
  const auto& own = own_version();
  trace(kTraceInformation,
        zc::format("%s(%d) : Init() %u.%02u.%02u.%02u Reference %d, LoadLibrary(%s) %u.%02u.%02u.%02u success.",
                   kSourceName, 648, own[0], own[1], own[2], own[3], count, kLibraryName, g_major.load(),
                   g_minor.load(), g_build.load(), g_revision.load()));
  ReleaseMutex(m);
  return 0;
}

void Term() {
  HANDLE m = g_mutex.load(std::memory_order_acquire);
  if (!m) return;
  if (!wait_succeeded(WaitForSingleObject(m, INFINITE))) return;
  const int32_t count = g_references.load();
  if (count > 0) {  // a Term without an outstanding reference changes nothing
    g_references.store(count - 1);
    if (count == 1) {
      HMODULE module = g_module.exchange(nullptr, std::memory_order_acq_rel);
      for (auto& e : g_entries) e.store(nullptr, std::memory_order_release);
      g_major.store(0);
      g_minor.store(0);
      g_build.store(0);
      g_revision.store(0);
      if (module) FreeLibrary(module);
    }
  }
  ReleaseMutex(m);
}

int32_t reference_count() { return g_references.load(); }

LibraryVersion library_version() { return {g_major.load(), g_minor.load(), g_build.load(), g_revision.load()}; }

bool old_path_library() {
  const LibraryVersion v = library_version();
  return v.major <= 1 || (v.major == 2 && v.minor < 10) || (v.major == 2 && v.minor == 10 && v.build <= 109);
}

bool top_path_fixup() {
  const LibraryVersion v = library_version();
  return (v.major == 2 && v.minor == 0) || (v.major == 2 && v.minor == 10 && v.build <= 81);
}

bool target_record_fixup() {
  const LibraryVersion v = library_version();
  return v.major == 2 && v.minor == 0;
}

}  // namespace zc::kbl

void KblGetClientVersion(char* text, uint32_t* numbers) {
  if (text) std::memcpy(text, zc::kbl::kClientVersion, sizeof(zc::kbl::kClientVersion));
  if (numbers) {
    const auto& own = zc::kbl::own_version();
    for (size_t i = 0; i < own.size(); ++i) numbers[i] = own[i];
  }
}
