// Packet-log decoding of requests and replies (see pktdecode.h).
#include "comm/messages/pktdecode.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/classrev.h"
#include "comm/core/ioi.h"
#include "comm/core/ioipath.h"
#include "comm/core/servicetable.h"
#include "comm/core/statustext.h"
#include "comm/core/valueconv.h"
#include "comm/messages/logline.h"
#include "comm/messages/logvalue.h"
#include "comm/messages/objdata.h"
#include "comm/messages/postproc.h"
#include "comm/messages/udt.h"
#include "formats/enip_wire.h"

namespace d = zc::disp;

namespace {

// Unexpected cases in this file report through this one debug checkpoint with the shared
// d::kCheckpoint text, then carry on or return.
void checkpoint() { as_DebugCheckpoint(d::kCheckpoint); }

// Request header: service, path words, path.
uint32_t request_header(std::span<const uint8_t> req) { return 2u + 2u * d::u8(req, 1); }

// Starts a value line with the break marker, then the address as eight hex digits and a colon. An
// address of 0 leaves the prefix out, so zero-address dumps have no address column; for example,
// 0x1234 gives kBreak followed by "00001234: ".
std::string line_start(uint32_t address) {
  std::string s = d::kBreak;
  if (address) s += d::fmt("%08lx: ", static_cast<unsigned long>(address));
  return s;
}

// Maps bytes per element to the formatter's size code: 1→1, 2→2, 4→3, 8→4. Any other width gives
// 0, which cm_DisplayData takes as unprintable, logging only the line prefix.
uint16_t size_code_of(uint16_t bpe) {
  switch (bpe) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 3;
    case 8: return 4;
    default: return 0;
  }
}

// Object addressed by a request: chain, class, instance and title.
struct Target {
  // Each field stays 0 when no path level carries that kind; when several levels carry it, the
  // last one wins.
  uint16_t classId = 0, instance = 0, attribute = 0;
  // Holds the service name (or Service(0xNN) when unnamed), a space and the formatted path. Except
  // for service 0x4C of class 0x72, " Instance " and instance_text follow.
  std::string title;
};

// Lists the chain's instances: the last level first, then the first level and, with three or more
// levels, the second in parentheses. Levels 1, 2, 3 give "3 (1 / 2)", a single level 5 gives "5",
// and an empty chain gives an empty string.
std::string instance_text(QxIOI* head) {
  std::vector<QxIOI*> levels;
  for (QxIOI* l = head; l; l = l->next) levels.push_back(l);
  if (levels.empty()) return {};
  std::string s = std::to_string(levels.back()->instance);
  if (levels.size() > 1) {
    s += " (" + std::to_string(levels[0]->instance);
    if (levels.size() > 2) s += " / " + std::to_string(levels[1]->instance);
    s += ")";
  }
  return s;
}

// The whole request, including its service byte, is handed to the path parser, capped at 0xFFFF
// bytes. The chain is freed before returning, so only the copied numbers and text leave this
// function.
Target target_of(std::span<const uint8_t> req) {
  Target t;
  // Under two bytes there is no service and path-size pair, so an empty Target with an empty title
  // is returned.
  if (req.size() < 2) return t;
  const uint16_t length = static_cast<uint16_t>(std::min<size_t>(req.size(), 0xFFFF));
  QxIOI* head = as_ParseIOIFromASA(req.data(), length);
  for (QxIOI* l = head; l; l = l->next) {
    if (l->kinds & IOI_CLASS) t.classId = l->classId;
    if (l->kinds & IOI_INSTANCE) t.instance = l->instance;
    if (l->kinds & IOI_ATTRIBUTE) t.attribute = l->attribute;
  }
  // The top bit is cleared before the name lookup, so service bytes 0x8E and 0x0E look up the same
  // name.
  const uint8_t service = d::u8(req, 0) & 0x7F;
  const char* name = as_GetServiceName(t.classId, service);
  t.title = name ? name : d::fmt("Service(0x%02x)", service);
  // The buffer is zero-filled with one spare byte, so the text stays terminated even when no chain
  // was parsed and the formatter is skipped.
  char path[kPathTextSize + 1] = {};
  if (head) as_hIOI_Format(path, sizeof path, head);
  t.title += std::string(" ") + path;
  if (head && !(t.classId == 0x72 && service == 0x4C)) t.title += " Instance " + instance_text(head);
  if (head) as_FreeIOI(head);
  return t;
}

// Element of bytes per element at data + at, as text of the formatter.
std::string element_text(const uint8_t* p, uint16_t bpe, uint16_t sizeCode, uint16_t radix, uint16_t floatWidth) {
  // out is zeroed so strnlen finds an end even if the formatter writes nothing.
  char out[160] = {};
  uint16_t n = 0;
  // For binary radix the formatter gets the size code ORed with 0x1020 instead of the radix; every
  // other radix is ORed with the size code directly.
  if (radix == QX_RADIX_BINARY) {
    n = as_FormatValue(out, p, static_cast<uint16_t>(sizeCode | 0x1020), sizeof out, bpe);
  } else {
    n = as_FormatValue(out, p, static_cast<uint16_t>(radix | sizeCode), sizeof out, bpe);
  }
  std::string s(out, strnlen(out, sizeof out));
  // A zero return or empty text triggers the checkpoint and returns whatever text there is
  // unchanged, without suffix trimming or padding.
  if (n == 0 || s.empty()) {
    checkpoint();
    return s;
  }
  // A trailing 'h' or 'b' from the formatter is dropped, so each value shows bare digits.
  if (!s.empty() && (s.back() == 'h' || s.back() == 'b')) s.pop_back();
  // Floats are right-aligned by building a "%<width>s" format from the display width; a width of
  // 12 gives "%12s".
  if (radix == QX_RADIX_FLOAT && floatWidth) s = d::fmt(d::fmt("%%%ds", floatWidth).c_str(), s.c_str());
  return s;
}

// Compares each of count elements of bpe bytes with the first one; a count of 0 or 1 gives true.
// Callers pass a count and bpe whose product stays within the buffer.
bool all_equal(const uint8_t* data, uint32_t count, uint16_t bpe) {
  for (uint32_t i = 1; i < count; ++i)
    if (std::memcmp(data, data + i * bpe, bpe) != 0) return false;
  return true;
}

}  // namespace

extern "C" {

// Writes a heading, then the elements of data as text wrapped into lines of at most
// kValueLineLimit characters. Long runs of one value collapse into a single summary line.
void cm_DisplayData(uint16_t command, uint32_t address, uint16_t formalType, const uint8_t* data, uint32_t length) {
  if (command == 0xAC) {
    checkpoint();
    return;
  }
  // Command 0x6C hands the bytes to the template display and returns before any lock or heading; a
  // null data pointer is passed with length 0.
  if (command == 0x6C) {
    oa_DisplayTemplate(data, data ? length : 0, 0);
    return;
  }
  // The log lock is held from here to return, so the heading and the value lines stay together in
  // the log.
  CommLogFileCriticalSection lock;
  if (formalType & kDtStructFlag) formalType = kDtStructShownAs;
  uint16_t code = 0;
  // The returned element width drives the size code, the bit count in the heading and the element
  // count.
  const uint16_t bpe = DTType_decode(formalType, &code, nullptr, nullptr);
  uint16_t sizeCode = size_code_of(bpe);
  if (!sizeCode) checkpoint();
  const char* typeName = nullptr;
  uint16_t radix = 0;
  // The type code picks the heading word and the radix. Code 0xC5 keeps the integer radix but
  // switches to the 64-bit size code. An unrecognised code triggers the checkpoint and leaves
  // radix 0 with an empty type name.
  if (code >= 0xC1 && code <= 0xC5) {
    typeName = "INTEGER";
    radix = QX_RADIX_HEX;
    if (code == 0xC5) sizeCode = QX_SIZE_64EX;
  } else if (code == 0xCA || code == 0xCB) {
    typeName = "FLOAT";
    radix = QX_RADIX_FLOAT;
  } else if (code >= 0xD1 && code <= 0xD3) {
    typeName = "BINARY";
    radix = QX_RADIX_BINARY;
  } else if (code == 0xF80) {
    typeName = "ASCII";
    radix = QX_RADIX_ASCII;
  } else {
    checkpoint();
    typeName = "";
  }
  d::empty();
  d::empty();
  // bpe 2 gives "16", so the heading reads "Data Table Read of 16 bit INTEGER words."
  const std::string bits = d::fmt("%d", bpe * 8);
  if (command == 0x72) {
    d::line("            Physical User Memory Read of %s bit %s words.", bits.c_str(), typeName);
  } else {
    d::line("            Data Table Read of %s bit %s words.", bits.c_str(), typeName);
  }
  // A null buffer is treated as empty, so the run checks and the loop read nothing.
  if (!data) length = 0;
  std::string current = line_start(address);
  // A bpe of 0 avoids division by zero; trailing bytes that do not fill a whole element are not
  // shown.
  const uint32_t elements = bpe ? length / bpe : 0;
  // Appends the summary to the address prefix, logs it and ends with an empty line.
  auto suppressed = [&](const std::string& tail) {
    current += tail;
    LogText(current.c_str());
    d::empty();
  };
  // The all-zero test comes first and applies to any size code; it compares the byte length with
  // kRunSuppressAbove but reports elements. For example, 40 zero bytes of 2-byte words report 20
  // values.
  if (length > kRunSuppressAbove && std::all_of(data, data + length, [](uint8_t b) { return b == 0; })) {
    suppressed(d::fmt("  Display suppressed for %u data values of all 0.", elements));
    return;
  }
  // For 1-byte elements both the run test and the reported count use the byte length.
  if (sizeCode == 1 && length > kRunSuppressAbove && all_equal(data, length, 1)) {
    suppressed(d::fmt("  Display suppressed for %u data values of all 0x%02x.", length, data[0]));
    return;
  }
  // Word and double-word runs compare whole elements, and their thresholds count elements. The
  // shown value is the first element, read through zq::bytes::get. Runs of 8-byte elements get
  // only the all-zero check.
  if (sizeCode == 2 && elements > kRunSuppressAbove && all_equal(data, elements, 2)) {
    suppressed(d::fmt("  Display suppressed for %u data values of all 0x%04x.", elements,
                      zq::bytes::get<uint16_t>(d::span_of(data, length), 0)));
    return;
  }
  if (sizeCode == 3 && elements > kRunSuppressAbove && all_equal(data, elements, 4)) {
    suppressed(d::fmt("  Display suppressed for %u data values of all 0x%08x.", elements,
                      zq::bytes::get<uint32_t>(d::span_of(data, length), 0)));
    return;
  }
  // Without a size code only the prefix line is logged, and no element is formatted.
  if (!sizeCode) {
    LogText(current.c_str());
    return;
  }
  uint16_t floatWidth = 0;
  if (radix == QX_RADIX_FLOAT) as_GetFloatDisplayWidth(&floatWidth, sizeCode);
  // running tracks the length the line would reach: each value adds its text plus one separating
  // space.
  size_t running = current.size();
  for (uint32_t i = 0; i < elements; ++i) {
    const std::string t = element_text(data + static_cast<size_t>(i) * bpe, bpe, sizeCode, radix, floatWidth);
    running += t.size() + 1;
    // When the next value would pass the limit, the current line is logged and a new one starts
    // with that value. The continuation address advances by 4 per element whatever bpe is; address
    // 0x100 wrapping at element 6 gives 0x118.
    if (running > kValueLineLimit) {
      LogText(current.c_str());
      current = line_start(address ? address + 4u * i : 0);
      // The new line's length already counts the value that starts it, which is appended just
      // below.
      running = current.size() + t.size() + 1;
    }
    current += " " + t;
  }
  // The last line goes out as the wrapped ones do (no empty line before it).
  LogText(current.c_str());
}

// Exposes the same display under a second exported name and passes every argument through
// unchanged.
void abm_cm_DisplayData(uint16_t command, uint32_t address, uint16_t formalType, const uint8_t* data, uint32_t length) {
  cm_DisplayData(command, address, formalType, data, length);
}

// Logs the instance and the address as aligned lines, and adds the value-address line only when
// that address is non-zero. The class argument is ignored.
void cm_DisplayCreatedInstance(uint16_t /*classId*/, uint16_t instance, uint32_t address, uint32_t valueAddress) {
  CommLogFileCriticalSection lock;
  d::line("Instance Number  %d", instance);
  d::line("Address          %08lx", static_cast<unsigned long>(address));
  if (valueAddress) d::line("Value Address    %08lx", static_cast<unsigned long>(valueAddress));
}

// Each null output pointer is redirected to a local, so the parse can write without checks. levels
// must hold 2*kRungMaxLevels words; it is zeroed first, so unfilled levels read as class 0.
uint16_t cm_ParseRungInfoReply(const uint8_t* reply, uint16_t length, uint16_t* sor, uint32_t* rungUid,
                               uint16_t* rungOffset, uint16_t* levels) {
  uint16_t sorScratch = 0, offsetScratch = 0;
  uint32_t uidScratch = 0;
  uint16_t levelScratch[2 * kRungMaxLevels] = {};
  if (!sor) sor = &sorScratch;
  if (!rungUid) rungUid = &uidScratch;
  if (!rungOffset) rungOffset = &offsetScratch;
  if (!levels) levels = levelScratch;
  std::fill(levels, levels + 2 * kRungMaxLevels, uint16_t{0});
  const auto s = d::span_of(reply, length);
  // On a reply shorter than the fixed 8 bytes, 65535 is returned; levels is already zeroed, while
  // sor, rungUid and rungOffset are not written.
  if (!d::has(s, 0, kRungFixedBytes)) return 65535;
  *sor = d::u16(s, 0);
  *rungUid = d::u32(s, 2);
  *rungOffset = d::u16(s, 6);
  // The level count is optional. Level n's word sits at 8 + 4*n (the count is at 8), with the
  // class in the high half and the instance in the low half. For example, word 0x00720003 at
  // offset 12 gives class 0x72, instance 3. Reading stops at kRungMaxLevels, at the stated count
  // or at the first word that does not fit.
  if (d::has(s, kRungFixedBytes, 4)) {
    const uint32_t count = d::u32(s, kRungFixedBytes);
    for (uint32_t level = 1; level <= kRungMaxLevels && level <= count; ++level) {
      const size_t at = kRungFixedBytes + 4u * level;
      if (!d::has(s, at, 4)) break;
      const uint32_t word = d::u32(s, at);
      levels[2 * (level - 1)] = static_cast<uint16_t>(word >> 16);
      levels[2 * (level - 1) + 1] = static_cast<uint16_t>(word & 0xFFFF);
    }
  }
  return 0;
}

// Parses first and logs nothing on a short reply; the lock is taken only after the parse succeeds.
void cm_DisplayRungInfoReply(const uint8_t* reply, uint16_t length) {
  uint16_t sor = 0, offset = 0, levels[2 * kRungMaxLevels] = {};
  uint32_t uid = 0;
  if (cm_ParseRungInfoReply(reply, length, &sor, &uid, &offset, levels) != 0) return;
  CommLogFileCriticalSection lock;
  d::line("SOR Number %d   Rung UID %08xh   Rung Offset %d", sor, uid, offset);
  std::string names[kRungMaxLevels];
  size_t width = 0;
  int count = 0;
  // Levels are taken up to the first class of 0, which is also what unfilled levels hold. width
  // becomes the longest class name, so the columns line up.
  for (int i = 0; i < kRungMaxLevels && levels[2 * i]; ++i, ++count) {
    const char* n = as_LookupClassName(levels[2 * i]);
    names[i] = n ? n : as_FormatUnknownClassName(levels[2 * i]);
    width = std::max(width, names[i].size());
  }
  // With no levels only the summary line is printed.
  if (!count) return;
  d::empty();
  // Builds the heading format at run time; a name width of 10 gives "%-12s%-30s%s".
  const std::string heading = d::fmt("%%-%ds%%-%ds%%s", 12, static_cast<int>(width + 20));
  d::line(heading.c_str(), "IOI Level", "Class  Object  Number", "Instance Number");
  d::empty();
  for (int i = 0; i < count; ++i) {
    // Each row holds the level number padded to 12, then the name with the class in hex and
    // decimal plus four spaces, then the instance in hex and decimal.
    std::string classPart = d::padded(names[i], width) + " - " + d::fmt("0x%04x / %4d", levels[2 * i], levels[2 * i]);
    d::line("%s%s%s", d::padded(d::fmt("%4d", i + 1), 12).c_str(), d::padded(classPart, classPart.size() + 4).c_str(),
            d::fmt("0x%04x / %5d", levels[2 * i + 1], levels[2 * i + 1]).c_str());
  }
}

}  // extern "C"

namespace {

// " - Data[] - " and up to 12 bytes from at (never past the reply end).
void pointer_line(const char* label, const uint8_t* base, std::span<const uint8_t> reply, size_t at) {
  // Shows the memory address of base+at rather than an offset, followed by up to 12 hex bytes. An
  // at past the reply end prints the address with no bytes.
  std::string s = d::fmt("%-23s0x%08lx", label, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(base + at)));
  s += " - Data[] - ";
  for (size_t k = at; k < reply.size() && k < at + 12; ++k) s += d::fmt("%02x ", reply[k]);
  LogTextNewLine(s.c_str());
}

// Decodes one embedded reply with its matching request: the title, both hex dumps, the extended
// status, then the reply post-processing and any attribute lists.
void single_service(uint32_t number, uint32_t replyOffset, std::span<const uint8_t> reply,
                    std::span<const uint8_t> request) {
  if (reply.empty()) return;
  // A reply must have the reply bit set in its service byte and, when present, a zero second byte;
  // otherwise one diagnostic line is logged instead of the decode.
  if (!(d::u8(reply, 0) & zq::cip::kReplyBit) || (reply.size() > 1 && d::u8(reply, 1) != 0)) {
    d::line("Bad Reply Data at Reply Number %u at Reply Offset %u", number, replyOffset);
    return;
  }
  if (request.empty()) {
    checkpoint();
    return;
  }
  const uint8_t service = d::u8(request, 0);
  const Target t = target_of(request);
  // A nested multiple-service request is not decoded again; target_of has already run, but its
  // title is not used.
  if (service == zq::cip::kMultipleServicePacket) return;
  LogTextNewLine(t.title.c_str());
  as_HexDumpBytes(request.data(), static_cast<uint16_t>(std::min<size_t>(request.size(), 0xFFFF)));
  as_HexDumpBytes(reply.data(), static_cast<uint16_t>(std::min<size_t>(reply.size(), 0xFFFF)));
  if (reply.size() > 2)
    as_Dump_STSEXT_Errors(reply.data() + 2, static_cast<uint16_t>(std::min<size_t>(reply.size() - 2, 0xFFFF)),
                          kNoStatusNumber, kNoStatusNumber, kNoStatusNumber);
  // Only class 0x72 requests supply a start address; for other classes the post-processing gets
  // context 0.
  CmUserMemoryAddress memory{0, 0};
  if (t.classId == 0x72)
    cm_GetUserMemoryReadAddress(request.data(), static_cast<uint16_t>(std::min<size_t>(request.size(), 0xFFFF)),
                                &memory);
  // Request data begins after the service byte, the size byte and the path words; a size byte of 3
  // gives a header of 8.
  const uint32_t header = request_header(request);
  const bool hasData = request.size() > header;
  const uint16_t dataLength = static_cast<uint16_t>(std::min<size_t>(hasData ? request.size() - header : 0, 0xFFFF));
  // Create: the values as class attributes; Set Attribute List: as the
  // instance's.
  if (service == zq::cip::kCreate && hasData)
    oa_Format_AttributeList(t.classId, 0, request.data() + header, dataLength);
  // Runs between the two attribute-list displays, so a Create's values print before the reply
  // decode and a Set Attribute List's values after it.
  AiProcessReply32(t.classId, t.instance, 0, memory.address, reply.data(), static_cast<uint32_t>(reply.size()));
  if (service == zq::cip::kSetAttributeList && hasData)
    oa_Format_AttributeList(t.classId, t.instance, request.data() + header, dataLength);
}

// The pairs of single replies and single requests. wide: u32 reply offsets
// (long form) after a u32 count.
void walk_pairs(std::span<const uint8_t> reply, std::span<const uint8_t> request, uint32_t count, bool wide) {
  // The short form has a u16 count, then u16 offsets from byte 2. The long form has a u16 marker,
  // a u32 count, then u32 offsets from byte 6.
  const size_t table = wide ? 6 : 2;
  const size_t step = wide ? 4 : 2;
  // The request's offset table follows its header, led by a u16 count, so entry i sits at reqBase
  // + 2 + 2*i. Its offsets are relative to reqBase.
  const uint32_t reqBase = request_header(request);
  auto reply_offset = [&](uint32_t i) -> uint32_t {
    return wide ? d::u32(reply, table + step * i) : d::u16(reply, table + step * i);
  };
  // Each reply slice runs from its offset to the next entry's offset, and the last slice to the
  // reply end. An entry that does not fit, or that lies outside the reply, stops the walk without
  // logging.
  for (uint32_t i = 0; i < count; ++i) {
    if (!d::has(reply, table + step * i, step)) return;
    const uint32_t off = reply_offset(i);
    if (off >= reply.size()) return;
    uint32_t end = static_cast<uint32_t>(reply.size());
    if (i + 1 < count && d::has(reply, table + step * (i + 1), step)) end = reply_offset(i + 1);
    // An offset that does not rise ends the dump: its length would be negative.
    if (end <= off || end > reply.size()) return;
    // Failures on the request side trigger the checkpoint before the walk stops, unlike failures
    // on the reply side.
    const size_t reqEntry = reqBase + 2u + 2u * i;
    if (!d::has(request, reqEntry, 2)) {
      checkpoint();
      return;
    }
    const uint32_t reqOff = reqBase + d::u16(request, reqEntry);
    if (reqOff >= request.size()) {
      checkpoint();
      return;
    }
    uint32_t reqEnd = static_cast<uint32_t>(request.size());
    if (i + 1 < count && d::has(request, reqEntry + 2, 2)) reqEnd = reqBase + d::u16(request, reqEntry + 2);
    if (reqEnd <= reqOff || reqEnd > request.size()) {
      checkpoint();
      return;
    }
    // Services are numbered from 1, which is the number the Bad Reply line shows.
    single_service(i + 1, off, reply.subspan(off, end - off), request.subspan(reqOff, reqEnd - reqOff));
  }
}

// Logs an empty line in every case; a request whose service byte is not 0x0A gets a warning and is
// not walked.
bool multiple_request_ok(std::span<const uint8_t> request) {
  d::empty();
  if (d::u8(request, 0) != 0x0A) {
    d::line("WARNING: Send Service Code is %02x in cm_DisplayMultipleService32()", d::u8(request, 0));
    return false;
  }
  return true;
}

void long_form(const uint8_t* base, std::span<const uint8_t> reply, std::span<const uint8_t> request) {
  // The count is bounded by the offsets that the reply holds.
  const uint32_t stated = d::u32(reply, 2);
  // room is how many u32 offsets fit after the six header bytes; a 30-byte reply gives 6.
  const uint32_t room = reply.size() > 6 ? static_cast<uint32_t>((reply.size() - 6) / 4) : 0;
  const uint32_t count = std::min(stated, room);
  d::empty();
  // The stated count is printed even when it exceeds what the reply holds.
  d::line("%-23s0x%04x     - %d", "Number of Services", stated, stated);
  d::line("%-23s0x%08x - %d", "Total Reply Length", static_cast<uint32_t>(reply.size()),
          static_cast<uint32_t>(reply.size()));
  pointer_line("Reply Address", base, reply, 0);
  if (count) {
    // first and last are offsets read from the table; their pointer lines show the bytes at those
    // offsets, or none when an offset points past the end.
    const uint32_t first = d::u32(reply, 6), last = d::u32(reply, 6 + 4 * (count - 1));
    pointer_line("First Offset Address", base, reply, 6);
    d::line("%-23s0x%08x - %d", "First Offset", first, first);
    pointer_line("Last Offset Address", base, reply, 6 + 4 * (count - 1));
    d::line("%-23s0x%08x - %d", "Last Offset", last, last);
    pointer_line("First Offset Address", base, reply, first);
    pointer_line("Last Offset Address", base, reply, last);
  }
  // Without a request, or when the request is not a multiple-service request, only this summary is
  // logged.
  if (request.empty() || !multiple_request_ok(request)) return;
  walk_pairs(reply, request, count, true);
}

}  // namespace

extern "C" {

// Dispatches on the first u16: kMultiServiceLongMarker selects the long form, and any other value
// is the short form's count.
void cm_DisplayMultipleService32(const uint8_t* reply, uint32_t replyLength, const uint8_t* request,
                                 uint16_t requestLength) {
  const auto rep = d::span_of(reply, replyLength);
  const auto req = d::span_of(request, requestLength);
  if (rep.empty()) return;
  CommLogFileCriticalSection lock;
  if (d::has(rep, 0, 2) && d::u16(rep, 0) == kMultiServiceLongMarker) {
    long_form(reply, rep, req);
    return;
  }
  const uint16_t stated = d::u16(rep, 0);
  // room is how many u16 offsets fit after the 2-byte count; a 10-byte reply gives 4.
  const uint32_t room = rep.size() > 2 ? static_cast<uint32_t>((rep.size() - 2) / 2) : 0;
  const uint32_t count = std::min<uint32_t>(stated, room);
  // Without a request the summary is printed and nothing is walked.
  if (req.empty()) {
    d::empty();
    d::line("%-23s0x%04x     - %d", "Number of Services", stated, stated);
    // Lengths of 0x10000 and above take a fifth hex digit, so the format carries one fewer pad
    // space.
    if (replyLength < 0x10000) {
      d::line("%-23s0x%04x     - %d", "Total Reply Length", replyLength, replyLength);
    } else {
      d::line("%-23s0x%05x    - %d", "Total Reply Length", replyLength, replyLength);
    }
    pointer_line("Reply Address", reply, rep, 0);
    if (count) {
      const uint16_t first = d::u16(rep, 2), last = d::u16(rep, 2 + 2 * (count - 1));
      pointer_line("First Offset Address", reply, rep, 2);
      d::line("%-23s0x%04x     - %d", "First Offset", first, first);
      pointer_line("Last Offset Address", reply, rep, 2 + 2 * (count - 1));
      d::line("%-23s0x%04x     - %d", "Last Offset", last, last);
      pointer_line("First Offset Address", reply, rep, first);
      pointer_line("Last Offset Address", reply, rep, last);
    }
    return;
  }
  if (!multiple_request_ok(req)) return;
  walk_pairs(rep, req, count, false);
}

// Column width and values per line come from the digit count of the largest instance. Six or more
// digits switch to eight-digit hex, with 5 as the first-line setting and 8 after. For example, a
// largest value of 734 has three digits, giving width 4 with settings 15 and 19.
void cm_DisplayInstanceList(const uint32_t* instances, uint32_t count) {
  if (!instances) count = 0;
  uint32_t largest = 0;
  for (uint32_t i = 0; i < count; ++i) largest = std::max(largest, instances[i]);
  int digits = 1;
  for (uint32_t v = largest; v >= 10; v /= 10) ++digits;
  int width = 0;  // 0: hexadecimal
  uint32_t first = 5, later = 8;
  if (digits <= 2) {
    width = 3, first = 19, later = 26;
  } else if (digits == 3) {
    width = 4, first = 15, later = 19;
  } else if (digits == 4) {
    width = 5, first = 12, later = 15;
  } else if (digits == 5) {
    width = 6, first = 9, later = 12;
  }
  CommLogFileCriticalSection lock;
  std::string heading = d::fmt("Instances List[%u]:", count);
  // Under 100 entries the heading gets one more space; with at most two digits it gets another,
  // and the first-line setting grows by one.
  if (count < 100) {
    heading += " ";
    if (digits < 3) {
      heading += " ";
      ++first;
    }
  }
  // The five-digit and hex layouts pad the heading to a fixed 26 or 27 characters.
  if (first == 9) heading = d::padded(heading, 26);
  if (first == 5) heading = d::padded(heading, 27);
  LogTextNewLine(heading.c_str());
  std::string indent;
  if (count > 999) indent += " ";
  if (count > 9999) indent += " ";
  uint32_t columns = first, column = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The counter is incremented before the check, so the first line holds first-1 values and each
    // later line holds later values. For first 15, the break comes before the 15th value.
    if (++column >= columns) {
      LogTextNewLine(indent.c_str());
      column = 0;
      columns = later;
    }
    const std::string v =
        width ? d::fmt("%*u", width, instances[i]) : d::fmt(" %08lx", static_cast<unsigned long>(instances[i]));
    LogText(v.c_str());
  }
}

// Clears both outputs first, then reads the address as a u32 at size-6 and the word count as a u16
// at size-2. Requests under 10 bytes, or with service byte 0x53, leave both at 0. A 14-byte
// request takes the address from bytes 8..11 and the words from 12..13.
void cm_GetUserMemoryReadAddress(const uint8_t* request, uint16_t requestLength, CmUserMemoryAddress* out) {
  if (!out) return;
  out->address = 0;
  out->words = 0;
  const auto s = d::span_of(request, requestLength);
  if (s.size() < 10 || d::u8(s, 0) == 0x53) return;
  out->address = d::u32(s, s.size() - 6);
  out->words = d::u16(s, s.size() - 2);
}

}  // extern "C"

extern "C" {

void cm_LogRequestReply(const uint8_t* request, uint32_t requestLength, const uint8_t* reply, uint32_t replyLength) {
  const auto req = d::span_of(request, requestLength);
  const auto rep = d::span_of(reply, replyLength);
  CommLogFileCriticalSection lock;
  // An Unconnected Send to the connection manager carries the request it
  // forwards from byte 10 on; it is followed only when that holds a byte.
  std::span<const uint8_t> inner = req;
  // Only service 0x52 of at least kUnconnectedSendMinimum bytes whose path is class 6 instance 1
  // is unwrapped. The length stated at byte 8 is used when it is non-zero and shorter than what
  // follows the header; otherwise everything after byte 10 is used. A 30-byte request stating 12
  // gives a 12-byte inner request, while stating 0 gives 20.
  if (d::u8(req, 0) == 0x52 && req.size() >= kUnconnectedSendMinimum) {
    const Target outer = target_of(req);
    if (outer.classId == 6 && outer.instance == 1) {
      const size_t stated = d::u16(req, 8);
      const size_t rest = req.size() - kUnconnectedSendHeader;
      inner = req.subspan(kUnconnectedSendHeader, stated && stated < rest ? stated : rest);
    }
  }
  // The title, the status context and the decode all come from the inner request, while the hex
  // dump shows the outer request as received.
  const Target t = target_of(inner);
  d::empty();
  if (!inner.empty()) LogTextNewLine(t.title.c_str());
  if (!req.empty()) as_HexDumpBytes(req.data(), static_cast<uint16_t>(std::min<size_t>(req.size(), 0xFFFF)));
  if (!rep.empty()) as_HexDumpBytes(rep.data(), static_cast<uint16_t>(std::min<size_t>(rep.size(), 0xFFFF)));
  // Status is dumped only when bytes follow the first two of the reply, with the inner class and
  // service as context.
  if (rep.size() > 2)
    as_Dump_STSEXT_Errors(rep.data() + 2, static_cast<uint16_t>(std::min<size_t>(rep.size() - 2, 0xFFFF)),
                          kNoStatusNumber, t.classId, d::u8(inner, 0));
  CmUserMemoryAddress memory{0, 0};
  // Both 0x72 and 0x8E supply a start address here, whereas single_service checks only 0x72.
  if (t.classId == 0x72 || t.classId == 0x8E)
    cm_GetUserMemoryReadAddress(inner.data(), static_cast<uint16_t>(std::min<size_t>(inner.size(), 0xFFFF)), &memory);
  // Passes the reply pointer and length as received, not the capped span, together with the inner
  // request.
  AiProcessRequestReply32(t.classId, t.instance, t.attribute, memory.address, reply, replyLength, inner.data(),
                          static_cast<uint32_t>(inner.size()));
}

}  // extern "C"
