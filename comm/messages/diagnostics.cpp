#include "comm/messages/diagnostics.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/ioi.h"
#include "comm/core/ioipath.h"
#include "comm/core/packetlog.h"
#include "comm/core/servicetable.h"
#include "comm/core/statustext.h"
#include "comm/messages/postproc.h"
#include "platform/sync/clock.h"

namespace {

constexpr const char* kDefaultLogName = "ZoltraComm";
constexpr uint8_t kUnconnectedSend = 0x52;
constexpr uint16_t kConnectionManager = 6;
constexpr uint8_t kMultipleService = 0x0A;
constexpr uint8_t kPurgedReply[4] = {0x00, 0x00, 0x1F, 0x00};
constexpr uint8_t kNoReply[4] = {0x00, 0x00, 0xFF, 0x00};

// The calendar text of a time ("Wed Jan 01 00:00:00 2024", local time).
std::string calendar_text(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&t, &local);
  char text[64];
  if (std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local) == 0) return "";
  return text;
}

// "%.19s.%03hu %.4s": day and time, milliseconds, year.
std::string stamp(int64_t seconds, uint16_t milliseconds) {
  const std::string cal = calendar_text(seconds);
  const std::string year = cal.size() > 20 ? cal.substr(20, 4) : "";
  return zc::format("%.19s.%03u %.4s", cal.c_str(), static_cast<unsigned>(milliseconds), year.c_str());
}

// The request's path decoded: class, instance, service byte and where the
// decoded request starts (the embedded request of an Unconnected Send to
// the Connection Manager). Null chain when the path does not decode.
struct Decoded {
  QxIOI* chain = nullptr;
  uint16_t classId = 0;
  uint16_t instance = 0;
  uint8_t service = 0;
  uint16_t at = 0;
  ~Decoded() {
    if (chain) as_FreeIOI(chain);
  }
};

void decode(const uint8_t* request, uint16_t length, Decoded* d) {
  d->chain = as_ParseIOIFromASA(request, length);
  if (!d->chain) return;
  as_GetClassInstanceFromIOI(d->chain, &d->classId, &d->instance);
  d->service = request[0];
  if (request[0] == kUnconnectedSend && d->classId == kConnectionManager && length > kEmbeddedRequestAt) {
    as_FreeIOI(d->chain);
    d->at = kEmbeddedRequestAt;
    d->classId = d->instance = 0;
    d->chain = as_ParseIOIFromASA(request + kEmbeddedRequestAt, static_cast<uint16_t>(length - kEmbeddedRequestAt));
    if (!d->chain) return;
    as_GetClassInstanceFromIOI(d->chain, &d->classId, &d->instance);
    d->service = request[kEmbeddedRequestAt];
  }
}

// "%s %s": service name and path, with the message time-out of clear
// memory and transaction requests.
std::string request_line(CLAParams* block, const Decoded& d) {
  char path[kPathTextSize] = "";
  if (d.chain) as_FormatIOIPath(d.chain, path, sizeof path);
  const char* name = as_GetServiceName(d.classId, d.service);
  if (!name) name = "";
  uint32_t timeout = 0;
  if (d.classId == 0x72 && d.service == 0x05) timeout = as_GetClearMemoryMessageTimeOut(block);
  if (d.classId == 0x8E && (d.service == 0x57 || d.service == 0x59)) timeout = as_GetTransactionMessageTimeOut(block);
  if (timeout != 0) return zc::format("%s %s  TimeOut:%d", name, path, static_cast<int>(timeout));
  return zc::format("%s %s", name, path);
}

void dump_reply(const uint8_t* reply, uint16_t length) {
  const bool zeros =
      length >= kZeroReplySuppression && std::all_of(reply + 4, reply + length, [](uint8_t b) { return b == 0; });
  if (zeros) {
    as_TREHexDump('R', reply, 4);
    LogText(zc::format(" - suppressed %d bytes of all zeroes", length - 4).c_str());
  } else {
    as_TREHexDump('R', reply, length);
  }
}

// Made and destroyed under the lock; read without it (every request asks
// for it, from many threads at once).
std::mutex g_process_mutex;
std::atomic<QxASADiagnostics*> g_process{nullptr};
std::atomic<void (*)()> g_release_hook{nullptr};

}  // namespace

QxASADiagnostics::QxASADiagnostics() = default;

QxASADiagnostics::~QxASADiagnostics() {
  {
    std::lock_guard slots(slots_);
    for (uint16_t i = 0; i < kDiagnosticSlots; ++i) {
      if (!m_transmitBufs[i].inUse) continue;
      attach(i, "No reply logged for this message -- ", 1);
      write_block(nullptr, kNoReply, sizeof kNoReply, i);
    }
  }
  as_ResetLogging();
}

int32_t QxASADiagnostics::LogTransmitBuffer(const uint8_t* request, uint16_t length, uint16_t* slotId) {
  if (!request || !slotId || length == 0) return kDiagInvalidArg;
  if (!enabled_) return kDiagDisabled;
  std::lock_guard slots(slots_);
  for (uint16_t i = 0; i < kDiagnosticSlots; ++i) {
    TransmitBuf& b = m_transmitBufs[i];
    if (b.inUse) continue;
    try {
      b.m_buffer.assign(request, request + length);
    } catch (const std::bad_alloc&) {
      return kDiagOutOfMemory;
    }
    __timeb64 now{};
    _ftime64(&now);
    b.seconds = now.time;
    b.milliseconds = now.millitm;
    b.m_bufLength = length;
    b.texts.clear();
    b.inUse = 1;
    *slotId = i;
    return kDiagOk;
  }
  return kDiagNoFreeSlot;
}

int32_t QxASADiagnostics::LogGenericMessage(const char* text, int newLine) {
  if (!text) return kDiagInvalidArg;
  if (!enabled_) return kDiagDisabled;
  CommLogFileCriticalSection log_lock;
  if (newLine) {
    LogTextNewLine(text);
  } else {
    LogText(text);
  }
  return kDiagOk;
}

int32_t QxASADiagnostics::LogGenericMessageMB(char* text, int newLine) { return LogGenericMessage(text, newLine); }

int32_t QxASADiagnostics::LogGenericMessage(const char* text, uint16_t slotId, int newLine) {
  if (!text) return kDiagInvalidArg;
  if (!enabled_) return kDiagDisabled;
  std::lock_guard slots(slots_);
  if (slotId >= kDiagnosticSlots || !m_transmitBufs[slotId].inUse) return kDiagBadSlot;
  try {
    attach(slotId, text, newLine);
  } catch (const std::bad_alloc&) {
    return kDiagOutOfMemory;
  }
  return kDiagOk;
}

void QxASADiagnostics::attach(uint16_t slotId, const char* text, int32_t newLine) {
  m_transmitBufs[slotId].texts.push_back({text, newLine});
}

int32_t QxASADiagnostics::LogReceiveBuffer(CLAParams* block, const uint8_t* reply, uint16_t length, uint16_t slotId) {
  if (!reply || length == 0) return kDiagInvalidArg;
  if (!enabled_) return kDiagDisabled;
  std::lock_guard slots(slots_);
  if (slotId >= kDiagnosticSlots || !m_transmitBufs[slotId].inUse) return kDiagBadSlot;
  write_block(block, reply, length, slotId);
  return kDiagOk;
}

void QxASADiagnostics::write_block(CLAParams* block, const uint8_t* reply, uint16_t length, uint16_t slotId) {
  __timeb64 received{};
  _ftime64(&received);
  TransmitBuf& b = m_transmitBufs[slotId];
  CommLogFileCriticalSection log_lock;
  LogTextNewLine(zc::format("\nMessage transmitted: %s  Thread ID 0x%08x", stamp(b.seconds, b.milliseconds).c_str(),
                            zc::current_thread_id())
                     .c_str());
  for (const AttachedText& t : b.texts) {
    if (t.newLine) {
      LogTextNewLine(t.text.c_str());
    } else {
      LogText(t.text.c_str());
    }
  }
  auto free_slot = [&b] {
    b.texts.clear();
    b.m_buffer.clear();
    b.m_bufLength = 0;
    b.inUse = 0;
  };
  const uint8_t* request = b.m_buffer.data();
  const uint16_t requestLength = b.m_bufLength;
  if (requestLength == 2 && request[0] == kShutdownMarker[0] && request[1] == kShutdownMarker[1]) {
    LogText(" 0bad - Shutdown Server");
    free_slot();
    return;
  }
  Decoded d;
  decode(request, requestLength, &d);
  if (!d.chain) {
    LogTextNewLine("ERROR: QxASADiagnostics::LogReceiveBuffer() - Bad Transmit Buffer!");
    LogTextNewLine(zc::format("pBuf = 0x%08llx  bufLength = %d  bufId = %d",
                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(reply)), length, slotId)
                       .c_str());
    LogTextNewLine(zc::format("&m_transmitBufs[%d].m_buffer[%d] = 0x%08llx  m_transmitBufs[%d].m_bufLength-i = %d",
                              slotId, d.at,
                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(request + d.at)), slotId,
                              requestLength - d.at)
                       .c_str());
    LogTextNewLine("");
    free_slot();
    return;
  }
  LogText(request_line(block, d).c_str());
  as_TREHexDump('T', request, requestLength);
  LogTextNewLine(zc::format("           received: %s", stamp(received.time, received.millitm).c_str()).c_str());
  dump_reply(reply, length);
  if (length > 2)
    as_Dump_STSEXT_Errors(reply + 2, static_cast<uint16_t>(length - 2), kNoStatusNumber, d.classId, d.service);
  if (d.service == kMultipleService) {
    AiProcessRequestReply32(d.classId, d.instance, 0, 0, reply, length, request + d.at,
                            static_cast<uint32_t>(requestLength - d.at));
  }
  free_slot();
}

int32_t QxASADiagnostics::LogTransmitBufferError(CLAParams* block, const uint8_t* request, uint16_t length,
                                                 int hasConnection, uint32_t connectionId) {
  if (!request || length == 0) return kDiagInvalidArg;
  if (!enabled_) return kDiagDisabled;
  CommLogFileCriticalSection log_lock;
  Decoded d;
  decode(request, length, &d);
  if (!d.chain) d.classId = 0;
  LogText(request_line(block, d).c_str());
  if (hasConnection) LogTextNewLine(zc::format("     Connection ID %x", connectionId).c_str());
  as_TREHexDump('T', request, length);
  return kDiagOk;
}

void QxASADiagnostics::LogModifiedReceiveBuffer(uint8_t service, const uint8_t* request, uint32_t requestLength,
                                                const uint8_t* reply, uint32_t replyLength) {
  if (!request || requestLength == 0 || !reply || replyLength < 4 || request[0] != service) return;
  const uint16_t shown = static_cast<uint16_t>(std::min<uint32_t>(replyLength, 0xFFFF));
  CommLogFileCriticalSection log_lock;
  LogTextNewLine("");
  LogTextNewLine(zc::format("Modified Reply Data - %d bytes", static_cast<int>(replyLength)).c_str());
  as_TREHexDump('R', reply, shown);
  as_Dump_STSEXT_Errors(reply + 2, static_cast<uint16_t>(shown - 2), kNoStatusNumber, 0, service);
}

void QxASADiagnostics::PurgeMessage(uint16_t slotId) {
  std::lock_guard slots(slots_);
  if (slotId >= kDiagnosticSlots || !m_transmitBufs[slotId].inUse) return;
  attach(slotId, "Purged - ", 0);
  write_block(nullptr, kPurgedReply, sizeof kPurgedReply, slotId);
}

int32_t QxASADiagnostics::Enable() {
  if (enabled_) return kDiagAlreadyEnabled;
  enabled_ = 1;
  as_EnableLogService();
  return kDiagOk;
}

int32_t QxASADiagnostics::Disable() {
  if (!enabled_) return kDiagAlreadyDisabled;
  enabled_ = 0;
  as_DisableLogService();
  return kDiagOk;
}

int QxASADiagnostics::IsEnabled() { return enabled_.load(); }

int32_t QxASADiagnostics::SetLoggingFunction(LogServiceCallback callback) {
  if (!callback) return kDiagInvalidArg;
  as_SetLogService(1, callback);
  return kDiagOk;
}

extern "C" {

int32_t CreateDiagnostics(CLAParams* block, QxASADiagnostics** out) {
  if (!out) return kDiagInvalidArg;
  char name[kCLAFileNameSize] = "";
  as_GetCLAFileName(block, name);
  if (!name[0]) std::snprintf(name, sizeof name, "%s", kDefaultLogName);
  if (as_OpenLogFile(name) != 0) return kDiagLogFileNotOpened;
  QxASADiagnostics* d = new (std::nothrow) QxASADiagnostics();
  if (!d) {
    as_CloseLogFile();
    return kDiagOutOfMemory;
  }
  d->Enable();
  as_SetLogServiceWithMirror(1, as_LogFileWriter);
  *out = d;
  return kDiagOk;
}

}  // extern "C"

namespace zc {

void create_process_diagnostics(CLAParams* block) {
  std::lock_guard lk(g_process_mutex);
  if (g_process) return;
  QxASADiagnostics* d = nullptr;
  if (CreateDiagnostics(block, &d) == kDiagOk) g_process = d;
}

void destroy_process_diagnostics() {
  QxASADiagnostics* d;
  {
    std::lock_guard lk(g_process_mutex);
    d = g_process.exchange(nullptr);
  }
  if (!d) return;
  if (void (*hook)() = g_release_hook.load()) hook();
  delete d;
}

QxASADiagnostics* process_diagnostics() { return g_process.load(std::memory_order_acquire); }

void set_diagnostics_release_hook(void (*hook)()) { g_release_hook.store(hook); }

}  // namespace zc
