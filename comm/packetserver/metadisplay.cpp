// Packet-log displays of metadata requests and replies (metavalue.h): one
// line per field, under the log lock for the whole display; the displays of
// long replies ping the controller meanwhile so that its connection stays
// open.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>

#include "comm/core/aslock.h"
#include "comm/messages/diagnostics.h"
#include "comm/packetserver/metavalue.h"
#include "comm/packetserver/metawire.h"
#include "comm/packetserver/packetserver.h"
#include "platform/sync/clock.h"

using namespace zc::meta;

namespace {

using Span = std::span<const uint8_t>;

// The two displays of many records look at the clock for a keep-alive ping only every 80th record;
// in the query values display it also looks once more than kPingEveryBytes bytes were shown since
// the last ping.
constexpr uint32_t kPingEveryRecords = 80;
constexpr uint32_t kPingEveryBytes = 50000;
// Labels are left-justified and padded to 42 columns, followed by one space and the value.
constexpr int kLabelWidth = 42;

// Atomic so that set_metadata_record_hook can swap the hook while a display runs; record_hook
// loads it once per record and calls it only when it is set.
std::atomic<zc::MetadataRecordHook> g_recordHook{nullptr};

// The lines of one display: to the log (when there is one) and the caller's
// string (when given).
class Out {
 public:
  // Either pointer may be null. When both are null, active() is false and every display returns 0
  // before it takes the log lock.
  Out(QxASADiagnostics* log, std::string* text) : log_(log), text_(text) {}
  bool active() const { return log_ || text_; }
  // line starts a new line (new-line flag 1, and a "\n" before the text in the caller's string);
  // more continues the current line.
  void line(const std::string& t) { emit(t, 1); }
  void more(const std::string& t) { emit(t, 0); }
  void labelled(const char* label, const std::string& value) {
    line(printf_text("%-*s %s", kLabelWidth, label, value.c_str()));
  }
  void message(const char* t, int indent) { line(std::string(static_cast<size_t>(indent), ' ') + t); }
  // Log only (summaries).
  void log_line(const std::string& t) {
    // Summaries go to the log only, never into the caller's string.
    if (!log_) return;
    std::string copy = t;
    log_->LogGenericMessageMB(copy.data(), 1);
  }

  // Every field reader below shows its field even when the bytes are short (the value then shows
  // as 0). It returns the bytes it took, or 0 when the field does not fit, and callers stop at 0.
  // Example: a word at offset 10 of an 11-byte reply shows "0" and returns 0.
  uint32_t word(Span b, size_t at, const char* label, uint16_t* out = nullptr) {
    uint16_t v = 0;
    const bool ok = get_u16(b, at, &v);
    if (out) *out = v;
    labelled(label, printf_text("%d", v));
    return ok ? 2 : 0;
  }
  uint32_t byte(Span b, size_t at, const char* label, uint8_t* out = nullptr) {
    uint8_t v = 0;
    const bool ok = get_u8(b, at, &v);
    if (out) *out = v;
    labelled(label, printf_text("0x%02x", v));
    return ok ? 1 : 0;
  }
  uint32_t dword(Span b, size_t at, const char* label, uint32_t* out = nullptr) {
    uint32_t v = 0;
    const bool ok = get_u32(b, at, &v);
    if (out) *out = v;
    labelled(label, printf_text("0x%08x", v));
    return ok ? 4 : 0;
  }
  // The label is shown before the IOI is read. Up to three id/instance pairs follow, ending at the
  // first pair whose first word is 0, and the full kIoiBytes is returned however many were shown.
  // Example: {5,1,7,2,0,0} shows "5/1  7/2  ".
  uint32_t ioi(Span b, size_t at, const char* label) {
    line(printf_text("%-*s ", kLabelWidth, label));
    uint16_t w[6];
    if (!get_ioi(b, at, w)) return 0;
    for (int i = 0; i < 3 && w[2 * i] != 0; ++i) more(printf_text("%d/%d  ", w[2 * i], w[2 * i + 1]));
    return static_cast<uint32_t>(kIoiBytes);
  }
  // Returns 0 only when the length word cannot be read. A zero length, or text that does not fit,
  // shows an empty value and takes just the 2-byte length word. Compressed text is either shown
  // uncompressed or as its size, as QxMetadataValueLimits says; plain text is cut at its first NUL
  // by c_str().
  uint32_t text(Span b, size_t at, const char* label, bool checkCompressed) {
    uint16_t n = 0;
    if (!get_u16(b, at, &n)) return 0;
    std::string t;
    size_t used = 0;
    if (n == 0 || !get_text(b, at, &t, &used)) {
      labelled(label, "");
      return 2;
    }
    uint16_t header = 0;
    std::string shown;
    if (checkCompressed && QxASAAcMetadataValues::IsStringValueCompressed(t, header, kMetadataClientHeader)) {
      if (QxMetadataValueLimits::IsCompressedStringValueDisplayed()) {
        QxASAAcMetadataValues::UncompressStringValue(shown, t, header, kMetadataClientHeader);
      } else {
        shown = printf_text("<compressed size %d>", static_cast<int>(t.size()));
      }
    } else {
      shown = t.c_str();
    }
    labelled(label, shown);
    return static_cast<uint32_t>(used);
  }
  uint32_t value_type(Span b, size_t at, const char* label, uint16_t* out) {
    uint16_t v = 0;
    // Unlike word, out is written without a null test, so callers must pass a target.
    const bool ok = get_u16(b, at, &v);
    *out = v;
    labelled(label, QxASAAcMetadataValues::GetValueTypeName(v));
    return ok ? 2 : 0;
  }
  uint32_t data_type(Span b, size_t at, const char* label, uint16_t* out) {
    uint16_t v = 0;
    const bool ok = get_u16(b, at, &v);
    *out = v;
    std::string format;
    labelled(label, QxASAAcMetadataNumericValue::GetDataTypeName(v, format));
    return ok ? 2 : 0;
  }

  // The elements of a numeric value.
  uint32_t elements(Span b, size_t at, uint16_t type, uint16_t count) {
    std::string format;
    QxASAAcMetadataNumericValue::GetDataTypeName(type, format);
    const uint16_t width = QxASAAcMetadataNumericValue::GetDataTypeByteSize(type);
    if (!width) return 0;
    size_t p = at;
    for (uint16_t i = 0; i < count; ++i) {
      if (!zq::bytes::fits(b.size(), p, width)) return 0;
      std::string v;
      switch (width) {
        case 1: v = printf_text(format.c_str(), b[p]); break;
        case 2: {
          uint16_t x = 0;
          get_u16(b, p, &x);
          v = printf_text(format.c_str(), x);
          break;
        }
        case 4: {
          uint32_t x = 0;
          get_u32(b, p, &x);
          // The bits of a 4-byte element of type 0xCA are shown as a float, widened to double for
          // printf.
          if (type == 0xCA) {
            float f;
            std::memcpy(&f, &x, sizeof f);
            v = printf_text(format.c_str(), static_cast<double>(f));
          } else {
            v = printf_text(format.c_str(), x);
          }
          break;
        }
        default: {
          uint64_t x = 0;
          zq::bytes::load(b, p, &x);
          // The bits of an 8-byte element of type 0xCB are shown as a double; other 8-byte
          // elements are shown in hex with a trailing "h".
          if (type == 0xCB) {
            double d;
            std::memcpy(&d, &x, sizeof d);
            v = printf_text("%0.18g", d);
          } else {
            v = printf_text("%016" PRIx64 "h", x);
          }
        }
      }
      labelled("      Value", v);
      p += width;
    }
    return static_cast<uint32_t>(p - at);
  }

  // One value encoding (IOI, type, data) by its type word.
  uint32_t value(Span b, size_t at) {
    uint16_t type = 0;
    // The type word lies after the IOI, so it is read before any field is shown to choose the
    // layout.
    if (!get_u16(b, at + kIoiBytes, &type)) return 0;
    size_t p = at;
    uint32_t n = 0;
    switch (type) {
      case ZoltraComm::kEmpty:
        if (!(n = ioi(b, p, "    Cached IOI"))) return 0;
        p += n;
        // This read cannot fail here, because the same word was already read as the type.
        p += value_type(b, p, "    Value Type", &type);
        return static_cast<uint32_t>(p - at);
      case ZoltraComm::kString:
        message("String Value Structure:", 2);
        // Unlike the other layouts, a short string value returns the bytes shown so far and not 0,
        // so the caller counts the value as shown.
        if (!(n = ioi(b, p, "    Cached IOI"))) return static_cast<uint32_t>(p - at);
        p += n;
        if (!(n = value_type(b, p, "    Value Type", &type))) return static_cast<uint32_t>(p - at);
        p += n;
        p += text(b, p, "    String", true);
        return static_cast<uint32_t>(p - at);
      case ZoltraComm::kNumeric: {
        message("Numeric Value Structure:", 2);
        uint16_t dt = 0, count = 0;
        if (!(n = ioi(b, p, "    Cached IOI"))) return 0;
        p += n;
        if (!(n = value_type(b, p, "    Value Type", &type))) return 0;
        p += n;
        if (!(n = data_type(b, p, "    Data Type", &dt))) return 0;
        p += n;
        if (!(n = word(b, p, "    Element Count", &count))) return 0;
        p += n;
        // An element count of 0 also ends up here, since elements then returns 0.
        if (!(n = elements(b, p, dt, count))) return 0;
        p += n;
        return static_cast<uint32_t>(p - at);
      }
      case ZoltraComm::kObjectReference: {
        message("Object Reference Value Structure:", 2);
        uint16_t count = 0;
        if (!(n = ioi(b, p, "    Cached IOI"))) return 0;
        p += n;
        if (!(n = value_type(b, p, "    Value Type", &type))) return 0;
        p += n;
        if (!(n = word(b, p, "    Count", &count))) return 0;
        p += n;
        // Each entry is a name text, an IOI and a qualifier text, and each must be whole for the
        // value to count.
        for (uint16_t i = 0; i < count; ++i) {
          message(printf_text("Object Reference Array Value[%d]:", i).c_str(), 4);
          if (!(n = text(b, p, "      Name", false))) return 0;
          p += n;
          if (!(n = ioi(b, p, "      IOI"))) return 0;
          p += n;
          if (!(n = text(b, p, "      Qualifier", false))) return 0;
          p += n;
        }
        return static_cast<uint32_t>(p - at);
      }
      default:
        // The offset shown is that of the type word, not the start of the value.
        message(
            printf_text("Unknown Metadata Value Blob Type 0x%04x at Index %d", type, static_cast<int>(at + kIoiBytes))
                .c_str(),
            0);
        return 0;
    }
  }

 private:
  void emit(const std::string& t, int newLine) {
    if (log_) {
      // LogGenericMessageMB takes a non-const buffer, so the text is copied.
      std::string copy = t;
      log_->LogGenericMessageMB(copy.data(), newLine);
    }
    if (text_) *text_ += (newLine ? "\n" : "") + t;
  }
  QxASADiagnostics* log_;
  std::string* text_;
};

// The log lock for a whole display (re-entrant).
class LogLock {
 public:
  // Held for the whole display so that the display's lines are not interleaved with other log
  // output.
  LogLock() { as_EnterLogFileCS(); }
  ~LogLock() { as_LeaveLogFileCS(); }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
};

// Keep-alive pings while a long reply is displayed.
class KeepAlive {
 public:
  // A null server makes this inert: check and summary return at once. The ping interval, in
  // seconds, is derived from the connection timeout, and the first deadline is one interval after
  // the start.
  explicit KeepAlive(QxASAPacketServer* server)
      : server_(server),
        interval_ms_(server ? uint64_t{zc::metadata_ping_interval(server->GetConnectionTimeOutInSeconds())} * 1000 : 0),
        start_ms_(zq::clock_unix_ms()),
        deadline_ms_(start_ms_ + static_cast<int64_t>(interval_ms_)) {}

  // Called after record `shown` (counted from 1) was shown; `due` when the
  // record count or the bytes say it is time to look at the clock.
  void check(bool due, bool last) {
    // Nothing happens without a server, after a failed ping, or when neither the count nor the
    // bytes are due and this is not the last record. The last record always pings, even before the
    // deadline.
    if (!server_ || failed_ || !(due || last)) return;
    const int64_t now = zq::clock_unix_ms();
    if (now < deadline_ms_ && !last) return;
    // The log lock is given up during the ping and taken back before the display goes on with its
    // lines.
    as_LeaveLogFileCS();
    const HRESULT hr = server_->PingControllerToKeepOnlineConnectionAlive();
    as_EnterLogFileCS();
    // After one failed ping no more pings are sent. Each ping, failed or not, is counted, resets
    // the byte count and sets the next deadline one interval from now.
    if (hr != S_OK) failed_ = true;
    ++pings_;
    deadline_ms_ = zq::clock_unix_ms() + static_cast<int64_t>(interval_ms_);
    bytes_ = 0;
  }
  void add_bytes(uint32_t n) { bytes_ += n; }
  bool bytes_due() const { return bytes_ > kPingEveryBytes; }

  void summary(Out& out, const char* failure, const char* rateFormat, uint32_t records, uint64_t shown) const {
    if (!server_) return;
    if (failed_) {
      out.log_line(failure);
      return;
    }
    const int64_t end = zq::clock_unix_ms();
    // The elapsed time is floored to whole seconds but taken as at least 1, so the division cannot
    // be by zero. Example: 2500 ms gives 2 s, and 300 records give 150 per second.
    const int64_t seconds = std::max<int64_t>(1, (end - start_ms_) / 1000);
    out.log_line(printf_text(rateFormat, static_cast<int>(records / seconds)));
    out.log_line("\nOverall Elapsed Display Time: " +
                 zc::format_elapsed_time(start_ms_ / 1000, static_cast<uint16_t>(start_ms_ % 1000), end / 1000,
                                         static_cast<uint16_t>(end % 1000)));
    out.log_line(printf_text("\nAverage processing rate was around %d bytes per second",
                             static_cast<int>(shown / static_cast<uint64_t>(seconds))));
    if (pings_) out.log_line(printf_text("\nConnection Ping Count: %d", static_cast<int>(pings_)));
  }

 private:
  QxASAPacketServer* server_;
  uint64_t interval_ms_;
  int64_t start_ms_;
  int64_t deadline_ms_;
  uint32_t bytes_ = 0;
  uint32_t pings_ = 0;
  bool failed_ = false;
};

// The hook gets the 0-based index of the record about to be shown.
void record_hook(uint32_t record) {
  if (auto hook = g_recordHook.load()) hook(record);
}

}  // namespace

namespace zc {
// A null hook turns the calls off.
void set_metadata_record_hook(MetadataRecordHook hook) { g_recordHook = hook; }
}  // namespace zc

// The image is a target IOI and a qualifier, then, only when count is not 1, a count word. Each
// value is a locale word, an instance word (again only when count is not 1) and a value encoding.
// The loop runs for the count read from the image, not for the argument. The result is the offset
// reached; a value that fails only stops the loop.
uint32_t QxASAAcMetadataValues::DisplayAddMetadataValues(const std::vector<uint8_t>& request, uint16_t count,
                                                         std::string* text) {
  Out out(m_log, text);
  if (!out.active()) return 0;
  LogLock lock;
  if (text) text->clear();
  out.line("");
  const Span b(request);
  size_t p = 0;
  uint32_t n = out.ioi(b, p, "Target Value Object IOI");
  if (!n) return 0;
  p += n;
  if (!(n = out.text(b, p, "Qualifier", false))) return static_cast<uint32_t>(p);
  p += n;
  uint16_t values = 1;
  if (count != 1) {
    if (!(n = out.word(b, p, "Count", &values))) return static_cast<uint32_t>(p);
    p += n;
  }
  for (uint16_t i = 0; i < values; ++i) {
    out.message(printf_text("Metadata Value Structure[%d]:", i).c_str(), 0);
    if (!(n = out.word(b, p, "  Locale ID"))) break;
    p += n;
    if (count != 1) {
      if (!(n = out.word(b, p, "  Metadata Instance"))) break;
      p += n;
    }
    if (!(n = out.value(b, p))) break;
    p += n;
  }
  return static_cast<uint32_t>(p);
}

uint32_t QxASAAcMetadataValues::DisplayQueryValueReplyData(const std::vector<uint8_t>& reply, std::string* text) {
  Out out(m_log, text);
  if (!out.active()) return 0;
  LogLock lock;
  if (text) text->clear();
  out.line("");
  out.line("Metadata Query Value:");
  // The reply is one value encoding at offset 0, with no header.
  return out.value(reply, 0);
}

// The reply is a 4-byte record count followed by the records. A zero count returns 4 without
// taking the lock or showing anything.
uint32_t QxASAAcMetadataValues::DisplayQueryValuesReplyData(const std::vector<uint8_t>& reply, std::string* text,
                                                            QxASAPacketServer* server) {
  Out out(m_log, text);
  if (!out.active()) return 0;
  const Span b(reply);
  uint32_t count = 0;
  if (!get_u32(b, 0, &count)) return 0;
  if (count == 0) return 4;
  LogLock lock;
  if (text) text->clear();
  out.line("");
  KeepAlive alive(server);
  size_t p = 4;
  uint32_t shown = 0;
  for (uint32_t i = 0; i < count; ++i) {
    record_hook(i);
    const size_t start = p;
    out.message(printf_text("Query Value Structure[%d]:", i).c_str(), 0);
    uint8_t status = 0;
    // A record with a nonzero status is only its status byte; the other fields follow only for
    // status 0.
    uint32_t n = out.byte(b, p, "  General Status", &status);
    if (!n) break;
    p += n;
    bool whole = true;
    if (status == 0) {
      // In each step the comma operator adds n to p even when n is 0, which leaves p unchanged;
      // whole stays false from the first short field on.
      whole = (n = out.ioi(b, p, "  Target Value Object IOI")) != 0;
      p += n;
      if (whole) whole = (n = out.text(b, p, "  Qualifier", false)) != 0, p += n;
      if (whole) whole = (n = out.word(b, p, "  Locale ID")) != 0, p += n;
      if (whole) whole = (n = out.word(b, p, "  Metadata Instance")) != 0, p += n;
      if (whole) whole = (n = out.value(b, p)) != 0, p += n;
    }
    if (!whole) break;
    ++shown;
    alive.add_bytes(static_cast<uint32_t>(p - start));
    // The first record never checks, and the clock is looked at when i is a multiple of 80 or the
    // bytes are due. The last record forces a ping, but only when there is more than one record.
    // Example: with 200 records the checks fall at i = 80, 160 and 199.
    if (i > 0) alive.check(i % kPingEveryRecords == 0 || alive.bytes_due(), i + 1 == count);
  }
  alive.summary(out, "\nERROR: QxASAAcMetadataValues::DisplayQueryValuesReplyData() Connection Lost!",
                "\nEffective display rate was around %d items per second", shown, p);
  return static_cast<uint32_t>(p);
}

// The display goes to the log only. Both mask words are shown from the bytes, but the fields that
// follow are chosen by m_requestMask, not by the mask read.
uint32_t QxASAAcMetadataQueryValueFull::DisplayRequestData(const std::vector<uint8_t>& request) {
  Out out(m_log, nullptr);
  if (!out.active()) return 0;
  LogLock lock;
  const Span b(request);
  out.message("\nQuery Value Full Request Parameters\n", 0);
  static const char* const kBitNames[] = {"Target Value Object IOI", "Qualifier",           "Locale ID",
                                          "Metadata Instance (MID)", "Metadata UID (MUID)", "Value Blob"};
  auto mask = [&](size_t at, const char* label) -> uint32_t {
    uint16_t m = 0;
    const bool ok = get_u16(b, at, &m);
    out.line(printf_text("%-*s ", kLabelWidth, label));
    out.more(printf_text("0x%04X", m));
    for (int bit = 0; bit < 6; ++bit) {
      if (!(m & (1u << bit))) continue;
      // An 8-character picture with a '1' at the bit's place counted from the right. Example: bit
      // 2 gives "00000100".
      char picture[9] = "00000000";
      picture[7 - bit] = '1';
      out.labelled(picture, printf_text("  %s", kBitNames[bit]));
    }
    return ok ? 2 : 0;
  };
  size_t p = 0;
  uint32_t n = mask(p, "Request Mask");
  if (!n) return 0;
  p += n;
  if (!(n = mask(p, "Return Mask"))) return static_cast<uint32_t>(p);
  p += n;
  if (m_requestMask & kTargetIOI) {
    if (!(n = out.ioi(b, p, "Target Value Object IOI"))) return static_cast<uint32_t>(p);
    p += n;
  }
  if (m_requestMask & kQualifier) {
    if (!(n = out.text(b, p, "Qualifier", false))) return static_cast<uint32_t>(p);
    p += n;
  }
  if (m_requestMask & kLocaleID) {
    if (!(n = out.word(b, p, "Locale ID"))) return static_cast<uint32_t>(p);
    p += n;
  }
  if (m_requestMask & kMID) {
    if (!(n = out.word(b, p, "Metadata Instance (MID)"))) return static_cast<uint32_t>(p);
    p += n;
  }
  if (m_requestMask & kMUID) {
    if (!(n = out.dword(b, p, "Metadata UID (MUID)"))) return static_cast<uint32_t>(p);
    p += n;
  }
  return static_cast<uint32_t>(p);
}

// Records follow each other until the reply's bytes run out, each holding the fields m_returnMask
// selects in a fixed order. count ends as the number of records fully shown; an empty reply
// returns 0 with count 0.
uint32_t QxASAAcMetadataQueryValueFull::DisplayReplyData(uint32_t& count, const std::vector<uint8_t>& reply,
                                                         std::string* text, QxASAPacketServer* server) {
  count = 0;
  Out out(m_log, text);
  if (!out.active() || reply.empty()) return 0;
  LogLock lock;
  if (text) text->clear();
  out.line("");
  KeepAlive alive(server);
  const Span b(reply);
  size_t p = 0;
  while (p < b.size()) {
    record_hook(count);
    out.message(printf_text("Query Value Full Structure[%d]:", count).c_str(), 0);
    bool whole = true;
    uint32_t n = 0;
    if (whole && (m_returnMask & kTargetIOI)) whole = (n = out.ioi(b, p, "  Target Value Object IOI")) != 0, p += n;
    if (whole && (m_returnMask & kQualifier)) whole = (n = out.text(b, p, "  Qualifier", false)) != 0, p += n;
    if (whole && (m_returnMask & kLocaleID)) whole = (n = out.word(b, p, "  Locale ID")) != 0, p += n;
    if (whole && (m_returnMask & kMID)) whole = (n = out.word(b, p, "  Metadata Instance")) != 0, p += n;
    if (whole && (m_returnMask & kMUID)) whole = (n = out.dword(b, p, "  MUID")) != 0, p += n;
    if (whole && (m_returnMask & kValueBlob)) whole = (n = out.value(b, p)) != 0, p += n;
    // A mask that selects none of the six fields would make every record zero bytes long and the
    // loop would never end, so it stops after the first header.
    if (!whole || (m_returnMask & 0x3F) == 0) break;
    ++count;
    // Only the record count triggers a clock check here, and reaching the end of the bytes forces
    // the last ping.
    alive.check(count % kPingEveryRecords == 0, p >= b.size());
  }
  alive.summary(out, "\nERROR: QxASAAcMetadataQueryValueFull::DisplayReplyData() Connection Lost!",
                "\nEffective display rate was around %d items per second.", count, p);
  return static_cast<uint32_t>(p);
}
