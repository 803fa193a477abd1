// Metadata, fragmentation and connection displays (see metadisp.h).
#include "comm/messages/metadisp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "comm/core/aslock.h"
#include "comm/core/ioi.h"
#include "comm/core/ioipath.h"
#include "comm/messages/logline.h"

namespace d = zc::disp;

namespace {

// Serializes oa_AddNoReplyHeaderService and oa_IsNoReplyHeaderService over g_noHeader. These two
// take this mutex rather than LogFileCS.
std::mutex g_tableLock;
// Service codes whose replies carry no fragmentation header. A zero entry is a free slot, which is
// why service 0 is refused on add and answered false on lookup. The add loop never fills the last
// slot, so at most kNoHeaderSlots - 1 services are held.
std::array<uint16_t, kNoHeaderSlots> g_noHeader{};

// Reassembly of a connection registration (under LogFileCS).
struct Reassembly {
  // buffer holds the registration bytes at the offsets their packets name. size is the total taken
  // from the packet at offset 0, and received is the sum of packet sizes since then.
  // oa_ResetRegisterConnection clears both counters.
  uint8_t buffer[kReassemblySize] = {};
  uint32_t size = 0, received = 0;
} g_reassembly;

// Maps the fragment flag byte to its name. Values 0 to 4 index the table in order (1 is First, 3
// is Single); anything above is "Unknown".
const char* flag_name(uint8_t f) {
  static const char* const k[] = {"Middle", "First", "Last", "Single", "Abort"};
  return f < 5 ? k[f] : "Unknown";
}

// Prints one fragmentation header: version byte 1 at byte 0, flags at 1, object specific data at
// 2, and at 4 a u32 that is the total size for First or Single and the offset otherwise. The
// packet size is whatever follows the 8 header bytes. Data shorter than the header or of another
// version is skipped, as is the reply of a service registered as having no reply header.
void fragment(std::span<const uint8_t> s, bool command, uint16_t service) {
  if (s.size() < kFragmentHeaderSize || d::u8(s, 0) != 1) return;
  if (!command && oa_IsNoReplyHeaderService(service)) return;
  const uint8_t flags = d::u8(s, 1);
  const uint32_t value = d::u32(s, 4);
  const uint32_t packet = static_cast<uint32_t>(s.size() - kFragmentHeaderSize);
  d::line("Fragmentation Header - %s", command ? "Command" : "Reply");
  const bool firstOrSingle = flags == 1 || flags == 3;
  const std::string flagsLabel = firstOrSingle ? "Flags  [ Version 1 ]" : "Flags  ";
  d::line("%-22s %s %s", flagsLabel.c_str(), flag_name(flags), "Packet");
  const char* label = "Offset";
  // For a Middle or Last fragment the data transferred so far is offset plus this packet: offset
  // 400 with 100 data bytes shows 500. A First or Single fragment shows only its own packet size.
  uint32_t transferred = value + packet;
  if (firstOrSingle) {
    d::line("%-22s %d", "Object Specific Data", d::u16(s, 2));
    label = "Total Size";
    transferred = packet;
    // A First or Single fragment without data: a reply ends after the object specific data. A
    // command prints its u32 under "Offset" and ends there unless the service is registered as
    // having no reply header. For a registered service the label line is dropped and the zero
    // sizes are still printed.
    if (packet == 0) {
      if (!command) return;
      d::line("%-22s %u", "Offset", value);
      if (!oa_IsNoReplyHeaderService(service)) return;
      label = nullptr;
    }
  }
  if (label) d::line("%-22s %u", label, value);
  d::line("%-22s %u", "Packet Data Size", packet);
  d::line("%-22s %u", "Total Data Transferred", transferred);
}

// A counted UTF-16 name as narrow text (127 and above as '?').
std::string wide_text(std::span<const uint8_t> s, size_t at, size_t count) {
  // The caller must have checked that count units from at fit the data. Each unit is cast to char,
  // and 127 itself also becomes '?'.
  std::string t;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t u = d::u16(s, at + 2 * i);
    t += u >= 127 ? '?' : static_cast<char>(u);
  }
  return t;
}

// Shows the three counted UTF-16 names of a reassembled registration back to back, each a u16 unit
// count followed by the units. A count of 3 prints "UserName[3]" and advances 2 + 6 = 8 bytes. The
// walk ends silently at the first count or text that does not fit.
void show_names(std::span<const uint8_t> s) {
  static const char* const kLabels[] = {"UserName[%d]", "ComputerName[%d]", "SecurityServer[%d]"};
  size_t at = 0;
  for (const char* label : kLabels) {
    if (!d::has(s, at, 2)) return;
    const uint16_t count = d::u16(s, at);
    if (!d::has(s, at + 2, 2u * count)) return;
    d::line("%-20s%s", d::fmt(label, count).c_str(), wide_text(s, at + 2, count).c_str());
    at += 2u + 2u * count;
  }
}

// A data-table path: (text, bytes taken) or an end of the display.
enum class PathRead { kOk, kAbsent, kStop };
// Reads one counted path at *at: a byte of word count, then that many 16-bit words. Past the data
// it gives kAbsent with empty text. A count with the top bit set, or words that do not fit, give
// kStop without moving. Otherwise the path is consumed (a count of 2 takes 5 bytes) and kOk is
// returned, with text holding either the instance in five columns when the path is one class 0x6A
// segment, or an error text.
PathRead read_path(std::span<const uint8_t> s, size_t* at, std::string* text) {
  text->clear();
  if (*at >= s.size()) return PathRead::kAbsent;
  const uint8_t words = d::u8(s, *at);
  if ((words & 0x80) || !d::has(s, *at + 1, 2u * words)) return PathRead::kStop;
  QxIOI* head = as_CreateIOI(nullptr);
  // The decoder gets exactly the count byte and its words, in byte-size form. A zero result,
  // including when no IOI could be created, becomes "Bad IOI Format!".
  const uint16_t used = head ? as_DecodeIOI(head, s.data() + *at, 1u + 2u * words, kIoiByteSizeForm) : 0;
  if (!used) {
    *text = "Bad IOI Format!";
  } else if (head->next) {
    *text = "Too many IOI words!";
  } else if (!(head->kinds & IOI_CLASS) || head->classId != 0x6A) {
    *text = "Expecting Data Table!";
  } else {
    *text = d::fmt("%5d", head->instance);
  }
  as_FreeIOI(head);
  *at += 1u + 2u * words;
  return PathRead::kOk;
}

// One fixed field of a connection message. width is its byte size (1, 2 or 4), and 0 marks a
// counted path that field_table sizes from the data.
struct Field {
  uint8_t width;  // 0: counted path
  const char* name;
};
// Fields in wire order, read back to back by field_table. The fixed fields take 35 bytes, so the
// path count sits at an odd offset and gets no pad byte.
constexpr Field kOpenSend[] = {{1, "Priority/Tick Time"},
                               {1, "Connection Timeout Ticks"},
                               {4, "O_to_T Connection ID"},
                               {4, "T_to_O Connection ID"},
                               {2, "Connection Serial Number"},
                               {2, "Originator Vendor ID"},
                               {4, "Originator Serial Number"},
                               {1, "Connect Timeout Multiplier"},
                               {1, "Reserved Byte"},
                               {2, "Reserved Word"},
                               {4, "O_to_T RPI"},
                               {2, "O_to_T Connection Parameters"},
                               {4, "T_to_O RPI"},
                               {2, "T_to_O Connection Parameters"},
                               {1, "Transport Type/Trigger Class"},
                               {0, "IOI EPath[%d]"}};
// Forward open reply fields; the fixed part is 26 bytes and there is no path.
constexpr Field kOpenReply[] = {
    {4, "O_to_T Connection ID"}, {4, "T_to_O Connection ID"},     {2, "Connection Serial Number"},
    {2, "Originator Vendor ID"}, {4, "Originator Serial Number"}, {4, "O_to_T RPI"},
    {4, "T_to_O RPI"},           {1, "Application Reply Size"},   {1, "Reserved Byte"}};
// The fixed part is 10 bytes, so the path count lands on an even offset and field_table counts a
// pad byte after it.
constexpr Field kCloseSend[] = {{1, "Priority/Tick Time"},       {1, "Connection Timeout Ticks"},
                                {2, "Connection Serial Number"}, {2, "Originator Vendor ID"},
                                {4, "Originator Serial Number"}, {0, "IOI EPath[%d]"}};
constexpr Field kCloseReply[] = {{2, "Connection Serial Number"},
                                 {2, "Originator Vendor ID"},
                                 {4, "Originator Serial Number"},
                                 {1, "Application Reply Size"},
                                 {1, "Reserved Byte"}};

// Prints a table's fields from data in order and returns the bytes walked. A field that does not
// fit is skipped and the walk goes on at the same offset, so a later, narrower field may still
// print. A path takes its count byte, a pad byte when the count sits at an even offset, and two
// bytes per word, all dumped as hex. With 3 words the label reads "IOI EPath[7]" at offset 35 and
// "IOI EPath[8]" at offset 10.
template <size_t N>
uint32_t field_table(const Field (&table)[N], const uint8_t* data, uint32_t length, const char* who) {
  const auto s = d::span_of(data, length);
  CommLogFileCriticalSection lock;
  size_t at = 0;
  for (const Field& f : table) {
    if (f.width == 0) {
      if (!d::has(s, at, 1)) continue;
      const uint8_t words = d::u8(s, at);
      const size_t pad = at % 2 == 0 ? 1 : 0;
      const size_t bytes = 1 + pad + 2u * words;
      if (!d::has(s, at, bytes)) continue;
      std::string t = d::fmt("%-30s       ", d::fmt(f.name, static_cast<int>(bytes)).c_str());
      for (size_t k = 0; k < bytes; ++k) t += d::fmt("%02x ", d::u8(s, at + k));
      LogTextNewLine(t.c_str());
      at += bytes;
      continue;
    }
    if (!d::has(s, at, f.width)) continue;
    if (f.width == 1)
      d::line("%-30s       %02x", f.name, d::u8(s, at));
    else if (f.width == 2)
      d::line("%-30s     %04x", f.name, d::u16(s, at));
    else
      d::line("%-30s %08x", f.name, d::u32(s, at));
    at += f.width;
  }
  // at never passes the data size, so this fires only when bytes are left unread; the caller's
  // name identifies the table.
  if (at != s.size()) d::line("-- Not all data used in %s()", who);
  return static_cast<uint32_t>(at);
}

}  // namespace

extern "C" {

// Registers a service whose replies have no fragmentation header. Returns 0 when the service was
// added or is already present, and 65535 for service 0 or when the usable slots are full.
uint16_t oa_AddNoReplyHeaderService(uint16_t service) {
  if (!service) return 65535;
  std::lock_guard<std::mutex> lock(g_tableLock);
  for (uint16_t v : g_noHeader)
    if (v == service) return 0;
  // Stopping one short of the end keeps the last slot zero.
  for (size_t i = 0; i + 1 < g_noHeader.size(); ++i) {
    if (!g_noHeader[i]) {
      g_noHeader[i] = service;
      return 0;
    }
  }
  return 65535;
}

// Returns 1 when the service is registered. Service 0 answers 0 without a search, because free
// slots hold 0 and would match.
uint16_t oa_IsNoReplyHeaderService(uint16_t service) {
  if (!service) return 0;
  std::lock_guard<std::mutex> lock(g_tableLock);
  return std::find(g_noHeader.begin(), g_noHeader.end(), service) != g_noHeader.end();
}

// The request is printed before the reply, both under one hold of LogFileCS so their lines stay
// together. service decides whether the reply has a header at all.
void oa_DisplayFragmentation(const uint8_t* reply, uint32_t replyLength, const uint8_t* request, uint32_t requestLength,
                             uint16_t service) {
  CommLogFileCriticalSection lock;
  fragment(d::span_of(request, requestLength), true, service);
  fragment(d::span_of(reply, replyLength), false, service);
}

// Reply layout: a u16 count, then one status byte per value, shown in hex. The list stops at the
// end of the data even when the count is larger.
void oa_DisplayMetadataAddValues(const uint8_t* reply, uint32_t length) {
  const auto s = d::span_of(reply, length);
  if (s.size() < 2) return;
  CommLogFileCriticalSection lock;
  d::empty();
  d::line("Metadata Add Values:");
  const uint16_t count = d::u16(s, 0);
  d::line("%-42s %d", "Metadata Values Count", count);
  for (size_t i = 0; i < count && 2 + i < s.size(); ++i) d::line("%-42s %02xh", "    Status", d::u8(s, 2 + i));
}

// Only a request opening with a version 1 First (1) or Single (3) fragmentation header is shown.
// Next come 12 bytes of three class/instance u16 pairs, shown up to the first zero class. Then a
// u16 qualifier length and its text, cut at its first NUL, then a u16 locale and a u16 metadata
// instance. Any part that does not fit ends the display, as does a qualifier length of
// kQualifierMax or more.
void oa_DisplayMetadataQueryValue(const uint8_t* request, uint32_t length) {
  const auto s = d::span_of(request, length);
  if (s.size() < kFragmentHeaderSize || d::u8(s, 0) != 1 || (d::u8(s, 1) != 1 && d::u8(s, 1) != 3)) return;
  CommLogFileCriticalSection lock;
  d::empty();
  d::line("Metadata Query Value Request:");
  size_t at = kFragmentHeaderSize;
  if (!d::has(s, at, 12)) return;
  std::string t = d::fmt("%-42s ", "Target Value Object IOI");
  for (int i = 0; i < 3; ++i) {
    const uint16_t c = d::u16(s, at + 4 * i), n = d::u16(s, at + 4 * i + 2);
    if (!c) break;
    t += d::fmt("%d/%d  ", c, n);
  }
  LogTextNewLine(t.c_str());
  at += 12;
  if (!d::has(s, at, 2)) return;
  const uint16_t qlen = d::u16(s, at);
  if (qlen >= kQualifierMax || !d::has(s, at + 2, qlen)) return;
  d::line("%-42s %s", "Qualifier",
          std::string(reinterpret_cast<const char*>(s.data() + at + 2),
                      strnlen(reinterpret_cast<const char*>(s.data() + at + 2), qlen))
              .c_str());
  at += 2u + qlen;
  if (!d::has(s, at, 2)) return;
  d::line("%-42s %d", "Locale ID", d::u16(s, at));
  if (!d::has(s, at + 2, 2)) return;
  d::line("%-42s %d", "Metadata Instance", d::u16(s, at + 2));
}

// The request's first u32 is preferred; the reply's is shown only when the request has fewer than
// 4 bytes.
void oa_DisplayTransactionId(const uint8_t* reply, uint32_t replyLength, const uint8_t* request,
                             uint32_t requestLength) {
  const auto q = d::span_of(request, requestLength), r = d::span_of(reply, replyLength);
  if (d::has(q, 0, 4))
    d::line("Transaction ID    %u", d::u32(q, 0));
  else if (d::has(r, 0, 4))
    d::line("Transaction ID    %u", d::u32(r, 0));
}

// The block number comes from the request and the memory address from the reply. The line is
// written when either one is present.
void oa_DisplayMemoryBlock(const uint8_t* reply, uint32_t replyLength, const uint8_t* request, uint32_t requestLength) {
  const auto q = d::span_of(request, requestLength), r = d::span_of(reply, replyLength);
  std::string t;
  if (d::has(q, 0, 2)) t += d::fmt("Block Number %d ", d::u16(q, 0));
  if (d::has(r, 0, 4)) t += d::fmt("Memory Address %08x", d::u32(r, 0));
  if (!t.empty()) LogTextNewLine(t.c_str());
}

// Only the counters are cleared; buffer keeps its old bytes until later packets overwrite them.
void oa_ResetRegisterConnection() {
  CommLogFileCriticalSection lock;
  g_reassembly.size = g_reassembly.received = 0;
}

// Request layout: u32 total, u32 offset, then the packet. A packet equal to the total is complete
// at once; offset 0 starts a transaction; later packets must repeat its total and add to received.
// A total of 300 sent as 200 bytes at 0 and 100 at 200 first records 300/200, then reaches 300 and
// shows the names from the first 300 bytes. Bytes are stored before the total is checked, so a
// packet with a wrong total still lands in the buffer.
void oa_DisplayRegisterConnection(const uint8_t* request, uint32_t length) {
  const auto s = d::span_of(request, length);
  if (s.size() < 8) return;
  CommLogFileCriticalSection lock;
  const uint32_t size = d::u32(s, 0), offset = d::u32(s, 4);
  const uint32_t packet = static_cast<uint32_t>(s.size() - 8);
  d::line("%-20s%d", "Transaction Size", size);
  d::line("%-20s%d", "Transaction Offset", offset);
  d::line("%-20s%d", "Packet Data Size", packet);
  // A packet that would not fit the reassembly buffer is dropped.
  if (!zq::bytes::fits(kReassemblySize, offset, packet)) return;
  std::memcpy(g_reassembly.buffer + offset, s.data() + 8, packet);
  bool complete = false;
  if (size == packet) {
    complete = true;
  } else if (offset == 0) {
    g_reassembly.size = size;
    g_reassembly.received = packet;
  } else if (size != g_reassembly.size) {
    d::line("INFO: Bad Total Transaction Size in oa_DisplayRegisterConnection() !");
    return;
  } else {
    g_reassembly.received += packet;
    complete = g_reassembly.received == g_reassembly.size;
  }
  if (!complete) return;
  // Keeps the view inside the buffer when the announced total is larger than it.
  const uint32_t whole = std::min(size, kReassemblySize);
  show_names(std::span<const uint8_t>(g_reassembly.buffer, whole));
}

// The request is two fields, each a u32 length and kLogEntryTextField text bytes, at offsets 0 and
// 88, 176 bytes together. A length of 128 or more shows no text, a length over 84 shows the whole
// field, and the text ends at its first NUL. Each label with its length is left-aligned in 28
// columns.
void oa_DisplayControllerLogEntry(const uint8_t* request, uint32_t length) {
  const auto s = d::span_of(request, length);
  CommLogFileCriticalSection lock;
  if (s.size() < kLogEntryRequestSize) {
    d::line("Not enough data supplied!");
    return;
  }
  const std::string format = d::fmt("%%-%ds", 28);
  for (size_t field = 0; field < 2; ++field) {
    const size_t at = field * (4 + kLogEntryTextField);
    const uint32_t n = d::u32(s, at);
    // The text is clamped to its field: a longer length shows the field.
    std::string t;
    if (n < 128) {
      const size_t shown = std::min<size_t>(n, kLogEntryTextField);
      const char* p = reinterpret_cast<const char*>(s.data() + at + 4);
      t.assign(p, strnlen(p, shown));
    }
    const char* label = field == 0 ? "Entry Description[%d]" : "Extended Information[%d]";
    d::line("%s %s", d::fmt(format.c_str(), d::fmt(label, n).c_str()).c_str(), t.c_str());
  }
  if (s.size() > kLogEntryRequestSize) d::line("Too much data supplied!");
  d::empty();
}

// Request layout: a u16 unit count and the UTF-16 tag name. The count is always shown; the name
// only when it fits and the count is below 128.
void oa_DisplayControllerLogForce(const uint8_t* request, uint32_t length) {
  const auto s = d::span_of(request, length);
  if (s.size() < 2) return;
  CommLogFileCriticalSection lock;
  const uint16_t count = d::u16(s, 0);
  const bool fits = d::has(s, 2, 2u * count);
  const std::string name = count < 128 && fits ? wide_text(s, 2, count) : std::string();
  d::line("%-28s %s", d::fmt("Tag Name[%d]", count).c_str(), name.c_str());
  if (!fits)
    d::line("Not enough data supplied!");
  else if (s.size() > 2u + 2u * count)
    d::line("Too much data supplied!");
  d::empty();
}

// Both paths are read before the log is taken, so a bad path (kStop) writes nothing, while a
// missing path shows as blank.
void oa_DisplayTagMappingChange(const uint8_t* request, uint32_t length) {
  const auto s = d::span_of(request, length);
  std::string p[2];
  size_t at = 0;
  for (auto& t : p)
    if (read_path(s, &at, &t) == PathRead::kStop) return;
  CommLogFileCriticalSection lock;
  d::line("     Source Data Table Instance %s", p[0].c_str());
  d::line("Destination Data Table Instance %s", p[1].c_str());
}

// As for a change, with the old source and destination paths followed by the new ones.
void oa_DisplayTagMappingModify(const uint8_t* request, uint32_t length) {
  const auto s = d::span_of(request, length);
  std::string p[4];
  size_t at = 0;
  for (auto& t : p)
    if (read_path(s, &at, &t) == PathRead::kStop) return;
  CommLogFileCriticalSection lock;
  d::line("     Old Source Data Table Instance %s", p[0].c_str());
  d::line("Old Destination Data Table Instance %s", p[1].c_str());
  d::line("     New Source Data Table Instance %s", p[2].c_str());
  d::line("New Destination Data Table Instance %s", p[3].c_str());
}

// The reply holds pairs of counted paths, source then destination, numbered from firstEntry + 1
// and written two to a line. firstEntry 0 with three entries puts entries 1 and 2 on one line and
// 3 on the next. The column heads come once, before the first entry. A bad or short path appends
// its message to the current entry and ends the walk; a half-filled line is written at the end.
void oa_DisplayTagMappingList(uint32_t firstEntry, const uint8_t* reply, uint32_t length) {
  const auto s = d::span_of(reply, length);
  CommLogFileCriticalSection lock;
  size_t at = 0;
  uint32_t number = firstEntry;
  bool started = false;
  std::string current;
  int onLine = 0;
  while (at < s.size()) {
    if (!started) {
      d::empty();
      d::line("   Tag                                      Tag");
      d::line(" Mapping  Data Table      Data Table      Mapping  Data Table      Data Table");
      d::line("  Entry     Source        Destination      Entry     Source        Destination");
      d::line(" Number    Instance        Instance       Number    Instance        Instance");
      started = true;
    }
    ++number;
    std::string src, dst;
    const uint8_t sw = d::u8(s, at);
    if (sw & 0x80) {
      current += d::fmt("  %4u%12s", number, "Bad IOI Data!");
      break;
    }
    if (!d::has(s, at + 1, 2u * sw)) {
      current += d::fmt("  %4u%12s", number, "Not Enough IOI Data!");
      break;
    }
    // The checks above make this read return kOk, so at always moves past the source.
    read_path(s, &at, &src);
    if (at >= s.size()) {
      current += d::fmt("  %4u%12s", number, src.c_str());
      break;
    }
    const uint8_t dw = d::u8(s, at);
    if ((dw & 0x80) || !d::has(s, at + 1, 2u * dw)) {
      current += d::fmt("  %4u%12s", number, src.c_str());
      current += d::fmt("%12s", (dw & 0x80) ? "Bad IOI Data!" : "Not Enough IOI Data!");
      break;
    }
    read_path(s, &at, &dst);
    const std::string entry = d::fmt("  %4u%12s%16s", number, src.c_str(), dst.c_str());
    if (onLine == 0) {
      current = entry + "       ";
      onLine = 1;
    } else {
      current += entry;
      LogTextNewLine(current.c_str());
      current.clear();
      onLine = 0;
    }
  }
  if (!current.empty()) LogTextNewLine(current.c_str());
}

// Each forward open and close display returns the bytes of data its table walked.
uint32_t oa_DisplayNewForwardOpen_Send(const uint8_t* data, uint32_t length) {
  return field_table(kOpenSend, data, length, "oa_DisplayNewForwardOpen_Send");
}
uint32_t oa_DisplayNewForwardOpen_Reply(const uint8_t* data, uint32_t length) {
  return field_table(kOpenReply, data, length, "oa_DisplayNewForwardOpen_Reply");
}
uint32_t oa_DisplayForwardClose_Send(const uint8_t* data, uint32_t length) {
  return field_table(kCloseSend, data, length, "oa_DisplayForwardClose_Send");
}
uint32_t oa_DisplayForwardClose_Reply(const uint8_t* data, uint32_t length) {
  return field_table(kCloseReply, data, length, "oa_DisplayForwardClose_Reply");
}

void oa_DisplayRegisteredTerminals(const uint8_t* reply, uint32_t length) {
  const auto s = d::span_of(reply, length);
  if (s.size() < 2) return;
  CommLogFileCriticalSection lock;
  const uint16_t count = d::u16(s, 0);
  d::line("%-42s %d", "Registered Terminals Count", count);
  for (size_t i = 0, at = 2; i < count && d::has(s, at, 6); ++i, at += 6) {
    const uint32_t id = d::u32(s, at);
    d::line("%-42s 0x%08x  %d.%d.%d.%d", d::fmt("    Terminal ID[%d]", static_cast<int>(i)).c_str(), id, id >> 24,
            (id >> 16) & 0xFF, (id >> 8) & 0xFF, id & 0xFF);
    d::line("%-42s %d", d::fmt("    Value[%d]", static_cast<int>(i)).c_str(), d::u16(s, at + 4));
  }
}

}  // extern "C"
