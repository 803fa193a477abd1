/*
 * Turns CIP general and extended status codes into text and writes status blocks, hex dumps, PCCC
 * command lines and class table rows to the packet log. Fixed tables map codes to strings;
 * as_GetGeneralStatusText and as_GetExtendedStatusText choose a table from the context and copy
 * the result into the caller's buffer through fit. as_Dump_STSEXT_Errors walks a reply's status
 * block (general status byte, count of extended words, then the words), dumping its bytes through
 * as_TREHexDump and logging text beside them, and returns the width it accounted for. The path and
 * type texts live in thread-local areas, so a returned pointer stays valid only until the next
 * call on the same thread. The internal service display flag is one process-wide atomic, read by
 * as_DisplayCommandPacket.
 */
#include "comm/core/statustext.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <string>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/classrev.h"
#include "comm/core/ioipath.h"
#include "comm/core/numfmt.h"
#include "comm/core/pccctable.h"
#include "comm/core/servicetable.h"
#include "formats/bytes.h"

namespace {

// One code and its fixed text; every table is searched linearly and the first matching row wins.
struct StatusText {
  uint16_t code;
  const char* text;
};

// Texts for the general status byte (the low 8 bits of a status); a code with no row, such as
// 0x1A, falls back to kGeneralUndefined.
constexpr StatusText kGeneral[] = {
    {0x01, "Connection Failure"},
    {0x02, "Insufficient Resources"},
    {0x03, "Invalid Value"},
    {0x04, "IOI Segment Error"},
    {0x05, "Destination Unknown"},
    {0x06, "Insufficient Packet Space"},
    {0x07, "Connection Lost"},
    {0x08, "Unimplemented Service"},
    {0x09, "Attribute Value Invalid"},
    {0x0A, "Attribute List Error"},
    {0x0B, "State Already Exists"},
    {0x0C, "Object Mode Conflict"},
    {0x0D, "Object Already Exists"},
    {0x0E, "Attribute Not Settable"},
    {0x0F, "Permission Denied"},
    {0x10, "Device State Conflict"},
    {0x11, "Reply Won't Fit"},
    {0x12, "Fragment Primitive"},
    {0x13, "Insufficient Command Data"},
    {0x14, "Attribute Not Supported"},
    {0x15, "Too Much Data"},
    {0x16, "Object Does Not Exist"},
    {0x17, "Fragmentation Sequence Error"},
    {0x18, "Snapshot Size Too Large"},
    {0x19, "Snapshot Image Corrupted"},
    {0x1B, "Bridge Response Too Large"},
    {0x1C, "Attribute List Shortage"},
    {0x1D, "Attribute List Value Invalid"},
    {0x1E, "Embedded Service Error"},
    {0x1F, "Connection Related Failure"},
    {0x20, "General Error 20h"},
    {0x21, "ASA Already Written"},
    {0x22, "Invalid Reply"},
    {0x23, "General Error 23h"},
    {0x24, "General Error 24h"},
    {0x25, "Key Segment Error"},
    {0x26, "Invalid IOI Size"},
    {0x27, "Unexpected Attribute in List"},
    {0xD0, "Map Instance Undefined"},
    {0xD1, "Module Not in Run State"},
    {0xE0, "ACD file missing"},
    {0xE1, "End of file reached"},
    {0xFF, "General Error"},
};
// Pins the row count, so adding or removing a row also means changing this number.
static_assert(sizeof kGeneral / sizeof kGeneral[0] == 43);

// General status 0x0A on a class-specific service, by class.
constexpr StatusText kClassGeneral[] = {
    {0x349, "Metadata Value Error"},
};

// General status 0x02, by extended code.
constexpr StatusText kResource[] = {
    {0x0000, "Out of Memory"},
    {0x0001, "Out of Instances"},
    {0x0002, "Out of Connections"},
};

// Texts for an extended status word under any general status; under general status 0x02, kResource
// is searched first, so 0x0000 reads "Out of Memory" there and "IOI Offset Problem" elsewhere.
constexpr StatusText kExtended[] = {
    {0x0000, "IOI Offset Problem"},
    {0x0001, "Too Many Files Open"},
    {0x0002, "Invalid Type Information"},
    {0x0006, "Invalid Use Information"},
    {0x0100, "Connection in Use"},
    {0x0103, "Transport Not Supported"},
    {0x0106, "Ownership Conflict"},
    {0x0107, "Connection Not Found"},
    {0x0108, "Invalid Connection Type"},
    {0x0109, "Invalid Connection Size"},
    {0x0110, "Module Not Configured"},
    {0x0111, "EPR Not Supported"},
    {0x0113, "Too Manny Connections"},
    {0x0114, "Wrong Vendor or Catalog"},
    {0x0115, "Wrong Device Type"},
    {0x0116, "Wrong Major/Minor Revision"},
    {0x0117, "Invalid Connection Point"},
    {0x0118, "Invalid Configuration Format"},
    {0x0119, "Connection Request Failed"},
    {0x011A, "Application Out of Connections"},
    {0x0122, "No Application Resources"},
    {0x0203, "Connection Timeout"},
    {0x0204, "UnConnected Message Timeout"},
    {0x0205, "UnConnected Send Error"},
    {0x0206, "Message Too Large"},
    {0x0301, "No Buffer Memory"},
    {0x0302, "Bandwidth Not Available"},
    {0x0303, "No Screeners Available"},
    {0x0304, "No Realtime Data Available"},
    {0x0305, "AE Signature Mismatch"},
    {0x0306, "AE CCM Not Available"},
    {0x0311, "Port Not Available"},
    {0x0312, "Link Address Not Available"},
    {0x0315, "Invalid Segment Type"},
    {0x0316, "Path and Connection Not Equal in Close"},
    {0x0317, "Connection Not Scheduled"},
    {0x0318, "Link Address to Self Invalid"},
    {0x0319, "Resources on Secondary Unavailable"},
    {0x031A, "Rack Connection already Established to Target"},
    {0x031B, "Direct Connection already Established to Target"},
    {0x031C, "Miscellaneous"},
    {0x031F, "No Resources for Target Symbol"},
    {0x031E, "No Heartbeat Resources for Target Symbol"},
    {0x2000, "Insufficient IOI"},
    {0x2001, "Excessive IOI"},
    {0x2002, "Bad Parameter Value"},
    {0x2018, "Semaphore Locked non-Exclusive"},
    {0x2019, "Semaphore (or Higher Level) Locked Exclusively"},
    {0x201A, "Semaphore (Lower) Locked Exclusively"},
    {0x201B, "Size Too Small"},
    {0x201C, "Invalid Size"},
    {0x2100, "Privilege Failure"},
    {0x2101, "Invalid Keyswitch Position"},
    {0x2102, "Password Invalid"},
    {0x2103, "No Password Issued"},
    {0x2104, "Address Out of Range"},
    {0x2105, "Address Offset Out Of Range"},
    {0x2106, "Data in Use"},
    {0x2107, "Invalid Data Type"},
    {0x2108, "Upload or Download Mode"},
    {0x2109, "Can't Change Array Dimensions"},
    {0x210A, "Invalid Symbol Name"},
    {0x210B, "Symbol Does Not Exist"},
    {0x210C, "Extended Error 210ch"},
    {0x210D, "Extended Error 210dh"},
    {0x210E, "Search Failed"},
    {0x210F, "Task Can't Start"},
    {0x2110, "Unable to Write"},
    {0x2111, "Unable to Read"},
    {0x2112, "Can't Edit Shared Routine"},
    {0x2113, "Controller is Faulted"},
    {0x2114, "Run Mode Inhibitted"},
    {0x2115, "CPU Locked"},
    {0x2116, "Invalid Redundancy State"},
    {0x2117, "Secondary error"},
    {0x2119, "Persistent storage save in progress"},
    {0x2201, "Not Enough Memory to Fill the Request"},
    {0x2205, "Memory Block Not Available"},
    {0x220A, "Memory Collection in Progress"},
    {0x221A, "Removable media is full (no available space)"},
    {0x221B, "No removable media present"},
    {0x221C, "Unrecognized removable media format"},
    {0x2800, "Safety I/O Forces are present"},
    {0x2801, "Safety Task Faulted"},
    {0x2802, "Controller is in Safety Protected or Locked Mode, or Partnership Status is Invalid"},
    {0x2803, "Attempted to cross Safety Memory boundary"},
    {0x2806, "Invalid Tag Map EPATH"},
    {0x2807, "Tag Map Entry Does Not Exist"},
    {0x2808, "Source Tag Does Not Exist in Standard Memory"},
    {0x2809, "Destination Tag Does Not Exist in Safety Memory"},
    {0x280A, "Tag Map Entry Data Type Mismatch"},
    {0x280B, "Tag Map Entry Already Exists"},
    {0x280C, "Destination Tag Already Mapped"},
    {0x280D, "Cannot Delete a Safety Task"},
    {0x280E, "Task Instance is not a Safety Task"},
    {0x2810, "Already in Download State or already in Progress"},
    {0x2811, "Not in Download State or not in Progress"},
    {0x2812, "Snapshot Load Failed"},
    {0x2813, "Snapshot Does Not Exist"},
    {0x2814, "Snapshot Offset or Size is Invalid"},
    {0x2815, "Snapshot Operation in Progress"},
    {0x2816, "Snapshot Integrity Check Failed"},
    {0x3800, "Controller Type Mismatch"},
    {0x3801, "Controller Version Mismatch"},
    {0x3802, "UnRecognized File Type"},
    {0x3803, "Checksum Invalid"},
    {0x3804, "No Program Image"},
    {0x3805, "Invalid UID"},
    {0x3806, "Program Won't Fit"},
    {0x3807, "Invalid Session ID"},
    {0x3808, "Directory Does Not Exist"},
    {0x4001, "Duplicate Channel Number"},
    {0x4002, "Group Not Inhibited"},
    {0x4003, "Conversion Constant Not Set"},
    {0x4004, "Axis Not Assigned to a Group"},
    {0x4005, "Attribute Update Not Configured"},
    {0x4006, "Exceeded Maximum Axis Instances"},
    {0x4007, "Group Inhibited"},
    {0x4008, "Servo Update in Progress"},
    {0x4009, "Loop Closed"},
    {0x5001, "Exceeded Maximum Group Instances"},
    {0x5002, "Axis Group Semaphore Reject"},
    {0x5003, "Cannot Delete Due to Axes in Group"},
    {0x5004, "Axes Not Inhibited"},
    {0x5005, "Duplicate Axes in List"},
    {0x5006, "Invalid Axis Instance"},
    {0x5007, "Axis Exists in Another Group"},
    {0x6001, "Equipment Phase command numeric value is invalid"},
    {0x6002, "Equipment Phase command is invalid for the current state"},
    {0x6003, "Equipment Phase already owned by higher priority application"},
    {0x6004, "Caller is not attached to Equipment Phase"},
    {0x6006, "Attaching to Equipment Phase that already has an attached connection"},
    {0x6007, "Equipment Phase has enough commander attached to it"},
    {0x6012, "Service invocation is not valid when the Equipment Phase is disabled"},
    {0x6800, "This alarm is in disabled state"},
    {0x6801, "Acknowledgement not required for this alarm"},
    {0x6802, "This alarm has already been acknowledged"},
    {0x6803, "Acknowledge with wrong parameters"},
    {0x6804, "Reset not required for this alarm (alarm cannot be latched)"},
    {0x6805, "This alarm has already been reset"},
    {0x6806, "Reset with wrong parameters"},
    {0x6807, "Alarm input is still active"},
    {0x6808, "This alarm has already been disabled"},
    {0x6809, "This alarm has already been enabled"},
    {0x680A, "This alarm has already been suppress"},
    {0x680B, "This alarm has already been unsuppress"},
    {0x680C, "Shelve duration is negative or shelve with wrong condition ID."},
    {0x680D, "Alarm already unshelved."},
    {0x680E, "Unshelve with wrong alarm condition ID."},
};
// Pins the extended table at 149 rows, as for kGeneral.
static_assert(sizeof kExtended / sizeof kExtended[0] == 149);

// Shown when no row matches the general code.
constexpr const char* kGeneralUndefined = "*General Error Undefined*";
// Also compared by content in as_Dump_STSEXT_Errors to detect an unknown word, so the text must
// stay distinct from every table row.
constexpr const char* kExtendedUndefined = "*Extended Error Undefined*";
// Its 40 characters need a buffer of at least 41 bytes; smaller buffers get an empty string
// instead.
constexpr const char* kTooSmall = "!Internal Error String Buffer Too Small!";
// Label passed to as_DebugCheckpoint when a block's shape is not the expected one.
constexpr const char* kStep = "STEP; SHOW CALLS";
// Class whose class-specific 0x0A replies carry value structures; the same value keys the
// kClassGeneral row.
constexpr uint16_t kMetadataClass = 0x349;
// Each byte takes three characters ("xx "), so a full line is 75 characters wide.
constexpr uint16_t kHexBytesPerLine = 25;
// Each word takes five characters ("xxxx "), so a full line is 60 characters wide.
constexpr uint16_t kHexWordsPerLine = 12;

// Nonzero means command packets carry internal service numbers in their service byte; it is atomic
// so a set or clear on one thread is seen by displays on every other thread.
std::atomic<uint16_t> g_internal_display{0};

// The bounded text areas of each thread.
thread_local char t_dump[kDumpAreaSize];
// Filled by as_DisplayCommandPacket with the packet's path and used right away in the same line.
thread_local char t_path[kPathTextSize];
// Holds the last command type text on this thread; a longer text is cut to 31 characters.
thread_local char t_type[32];

// Returns nullptr when no row matches, which lets callers try a second table or fall back to an
// undefined text.
template <size_t N>
const char* find_text(const StatusText (&table)[N], uint16_t code) {
  for (const auto& row : table) {
    if (row.code == code) return row.text;
  }
  return nullptr;
}

// Copies the whole text or none of it. Size 0 leaves the buffer untouched. Example: size 10 and
// "Connection Failure" (18 characters) gives 18 >= 10, and kTooSmall (40 characters) also fails to
// fit, so the buffer ends up empty.
void fit(char* buffer, uint16_t size, const char* text) {
  if (size == 0) return;
  buffer[0] = 0;
  if (std::strlen(text) < size) {
    std::strcpy(buffer, text);
  } else if (std::strlen(kTooSmall) < size) {
    std::strcpy(buffer, kTooSmall);
  }
}

// Texts longer than kStatusTextSize - 1 come back as kTooSmall or as empty, as set out in fit.
std::string general_text(uint16_t classId, uint16_t service, uint16_t status) {
  char text[kStatusTextSize];
  as_GetGeneralStatusText(classId, service, status, text, sizeof text);
  return text;
}

// Goes through the same fallback rules as as_GetExtendedStatusText, with the same size limit as
// general_text.
std::string extended_text(uint16_t status, uint16_t extended) {
  char text[kStatusTextSize];
  as_GetExtendedStatusText(status, extended, text, sizeof text);
  return text;
}

// Text written piece by piece into the thread's dump area; a full area is
// written out and started again, so no dump overflows it.
class DumpArea {
 public:
  // Flushes first when the piece would leave no room for the terminator; a single piece longer
  // than the area is cut to kDumpAreaSize - 1 bytes.
  void add(const std::string& piece) {
    if (used_ + piece.size() >= kDumpAreaSize) flush();
    const size_t n = std::min<size_t>(piece.size(), kDumpAreaSize - 1);
    std::memcpy(t_dump + used_, piece.data(), n);
    used_ += n;
    t_dump[used_] = 0;
  }
  // Writes through LogTREText only when something is pending, so an empty dump logs nothing.
  void flush() {
    if (used_) LogTREText(t_dump);
    used_ = 0;
    t_dump[0] = 0;
  }

 private:
  // Each DumpArea starts writing at the start of the thread's one area, so two live instances on
  // the same thread would overwrite each other's text.
  size_t used_ = 0;
};

// Saturates instead of wrapping: 3 * 30000 = 90000 becomes 65535.
uint16_t clamp16(uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF)); }

// Joins prefix and text so they reach the log in one LogText call.
void log_piece(std::string_view prefix, const std::string& text) {
  std::string t(prefix);
  t += text;
  LogText(t.c_str());
}

}  // namespace

extern "C" {

// Masking the service with 0x7F drops the reply bit. General status 0x0A on a service of 0x4B or
// above is looked up by class first: class 0x349 gives "Metadata Value Error", and any other class
// falls back to "Attribute List Error". A null buffer returns nullptr; otherwise the buffer is
// returned.
char* as_GetGeneralStatusText(uint16_t classId, uint16_t service, uint16_t status, char* buffer, uint16_t size) {
  if (!buffer) return nullptr;
  const uint16_t code = status & 0xFF;
  const char* text = nullptr;
  if (code == 0x0A && (service & 0x7F) >= kFirstClassSpecificCode) text = find_text(kClassGeneral, classId);
  if (!text) text = find_text(kGeneral, code);
  fit(buffer, size, text ? text : kGeneralUndefined);
  return buffer;
}

// Example: status 0x02 with extended 0x0001 gives "Out of Instances", while status 0x05 with the
// same word gives "Too Many Files Open".
char* as_GetExtendedStatusText(uint16_t status, uint16_t extended, char* buffer, uint16_t size) {
  if (!buffer) return nullptr;
  const char* text = nullptr;
  if ((status & 0xFF) == 0x02) text = find_text(kResource, extended);
  if (!text) text = find_text(kExtended, extended);
  fit(buffer, size, text ? text : kExtendedUndefined);
  return buffer;
}

// Byte 0 of block is the general status, byte 1 is the count n of extended words, and the words
// follow. Returns 0 for a null or empty block or a zero status. Otherwise it returns the
// characters accounted for: hex dump widths plus the lengths of the logged texts, capped at
// 0xFFFF. number is the caller's position to report, or kNoStatusNumber.
uint16_t as_Dump_STSEXT_Errors(const uint8_t* block, uint16_t length, uint16_t number, uint16_t classId,
                               uint16_t service) {
  if (!block || length == 0 || block[0] == 0) return 0;
  const uint8_t status = block[0];
  // Pieces start with a space when TRE packet logging is on, and with "\r\n" otherwise.
  const bool tre = isTREPackets() != 0;
  const uint16_t code = service & 0x7F;
  // Kept because the branches below may replace number with a word taken from the block.
  const uint16_t caller_number = number;
  const std::span<const uint8_t> reply(block, length);

  // The general status byte is dumped on its own, under the 'E' prefix.
  uint32_t count = as_TREDumpError(block, 1);
  std::string text = (tre ? " " : "") + general_text(classId, service, status);
  LogText(text.c_str());
  count += text.size();
  // A one-byte block has no count byte, so only the general text is shown.
  if (length < 2) return clamp16(count);

  // The extended words as far as the reply holds them, never 2 + 2N from the
  // wire alone.
  const uint16_t n = block[1];
  // A zero block size from as_DecodeReplyStatus means the whole given length is used as the
  // block's end.
  uint8_t general = 0;
  const uint16_t block_size = as_DecodeReplyStatus(&general, block, length);
  const uint32_t block_end = block_size ? block_size : length;
  // Reads a word only when both its bytes lie before block_end, so a count byte larger than the
  // data never reads past the reply.
  auto word_at = [&](uint32_t at, uint16_t* w) {
    if (at + 2 > block_end) return false;
    *w = zq::bytes::get<uint16_t>(reply, at);
    return true;
  };
  // Offset of the next unread byte; the branches below advance it past the words they consume.
  uint32_t pos = 2;

  // With one word, statuses 0x0E and 0x14 take that word as a position number, not as an extended
  // code. Example: block 0E 01 05 00 logs " at Number 5 ".
  if (n == 0 || (n == 1 && (status == 0x0E || status == 0x14))) {
    if (n == 1) {
      uint16_t w = 0;
      if (word_at(2, &w)) number = w;
      pos = 4;
    }
    // A class-specific service with status 0x0A ends here, whether or not metadata detail is
    // shown.
    if (code >= kFirstClassSpecificCode && status == 0x0A) {
      // Metadata replies: the first failed value structure.
      if (classId == kMetadataClass && length > 4 && pos + 2 <= length) {
        const uint16_t structures = zq::bytes::get<uint16_t>(reply, pos);
        for (uint32_t i = 0; i < structures && pos + 2 + i < length; ++i) {
          const uint8_t b = block[pos + 2 + i];
          if (!b) continue;
          LogText(
              zc::format(" - %02x %s at Metadata Value Structure[%u] ", b, general_text(0, 0, b).c_str(), i).c_str());
          break;
        }
      }
      return clamp16(count);
    }
    // Only these three statuses carry a meaningful position number.
    if ((status == 0x09 || status == 0x0E || status == 0x14) && number != kNoStatusNumber) {
      LogText(zc::format(" at Number %d ", number).c_str());
    }
    return clamp16(count);
  }

  // From here n is at least 1; a missing first word leaves only the general text logged.
  uint16_t word = 0;
  if (!word_at(2, &word)) return clamp16(count);
  pos = 4;
  uint16_t extended = word;
  // With one word, that word is the value and the caller's number is the attribute; with two or
  // more words, the first is the attribute number and the second the value. Setting extended to 0
  // keeps the 0x201C and semaphore checks below from firing.
  if (status == 0x09) {
    uint16_t value = word;
    if (n >= 2) {
      number = word;
      value = 0;
      if (word_at(4, &value)) pos = 6;
    }
    text = zc::format(tre ? " - at Attribute Number %d Value %04x" : "\r\nError at Attribute Number %d Value %04x",
                      number, value);
    extended = 0;
  } else if (status == 0x1D) {
    bool has_detail = false;
    std::string detail;
    uint16_t value = 0;
    if (number == kNoStatusNumber) {
      number = word;
      extended = 0;
    } else {
      has_detail = true;
    }
    if (n >= 2) {
      if (word_at(4, &value)) pos = 6;
      if (value == 9) {
        detail = general_text(classId, service, 9);
        has_detail = true;
      }
    }
    text = std::string(tre ? " - " : "\r\nError ") + "at Attribute Number " +
           (has_detail ? zc::format("%d %s", number, detail.c_str()) : zc::format("%d Value %04x", number, value));
  } else {
    // Any other status reads the first word as an extended code. For statuses 0x04 and 0x05, one
    // nonzero word is shown as "Zero Based Word Offset", and two or more words log an error line
    // and a checkpoint.
    std::string t = extended_text(status, word);
    if (status == 0x04 || status == 0x05) {
      if (n == 1 && word != 0) t = "Zero Based Word Offset";
      if (n >= 2) {
        LogTextNewLine("ERROR: as_Dump_STSEXT_Errors() - GEN STS = 4 or 5 and EXT SIZE >= 2!");
        as_DebugCheckpoint(kStep);
      }
    }
    // Only an unknown single word is renamed, so a known extended text still wins for 0x0C and
    // 0x10.
    if ((status == 0x0C || status == 0x10) && n == 1 && t == kExtendedUndefined) t = "State Value";
    text = (tre ? " " : "\r\n") + t;
  }

  // Dumps the block's bytes from offset 2 up to block_end before the text is logged.
  count += as_TREDumpError(block + 2, static_cast<uint16_t>(block_end > 2 ? block_end - 2 : 0));
  // Puts the word's extended text ahead of the main line for a single-word 0x1D block when the
  // caller gave a number.
  if (status == 0x1D && n == 1 && caller_number != kNoStatusNumber) log_piece(" ", extended_text(0, word));
  LogText(text.c_str());
  count += text.size();

  // 0x201C is "Invalid Size"; the number tells which item had the wrong size.
  if (extended == 0x201C && number != kNoStatusNumber) LogText(zc::format(" at Number %d ", number).c_str());
  // For semaphore lock codes the next words name the holder's class and instance. A missing word
  // shows as 0, and with only one word nothing is printed.
  if (extended == 0x2019 || extended == 0x201A) {
    uint16_t lock_class = 0, lock_instance = 0;
    if (n >= 2 && word_at(pos, &lock_class)) pos += 2;
    if (n >= 3 && word_at(pos, &lock_instance)) pos += 2;
    if (n != 1) {
      const char* name = as_LookupClassName(lock_class);
      std::string shown = name ? name : as_FormatUnknownClassName(lock_class);
      LogText(zc::format(" by %s Instance %d ", shown.c_str(), lock_instance).c_str());
    }
  }

  // Further words of the block, each with its extended text.
  uint32_t at = (status == 0x1D && n >= 2) ? block_end : pos;
  while (at < block_end) {
    uint32_t step = 2;
    std::string t;
    if (block_end - at == 1) {
      t = "*Extra Byte*";
      step = 1;
    } else {
      t = extended_text(0, zq::bytes::get<uint16_t>(reply, at));
    }
    count += as_TREDumpError(block + at, static_cast<uint16_t>(step));
    t = (tre ? " " : "\r\n") + t;
    LogText(t.c_str());
    count += t.size();
    at += step;
  }
  return clamp16(count);
}

// Passes every argument through unchanged and returns the same count.
uint16_t abm_as_Dump_STSEXT_Errors(const uint8_t* block, uint16_t length, uint16_t number, uint16_t classId,
                                   uint16_t service) {
  return as_Dump_STSEXT_Errors(block, length, number, classId, service);
}

// Writes 25 bytes per line, each line started by LogTextNewLine(nullptr). The returned width is 3
// per byte without line breaks, so a count of 0 logs nothing and returns 0.
uint16_t as_HexDumpBytes(const uint8_t* bytes, uint16_t count) {
  if (!bytes) return 0;
  for (uint32_t i = 0; i < count; i += kHexBytesPerLine) {
    LogTextNewLine(nullptr);
    std::string line;
    for (uint32_t k = i; k < count && k < i + kHexBytesPerLine; ++k) line += zc::format("%02x ", bytes[k]);
    LogText(line.c_str());
  }
  return clamp16(3u * count);
}

// Writes 12 words per line; the returned width is 5 per word.
uint16_t as_HexDumpWords(const uint16_t* words, uint16_t count) {
  if (!words) return 0;
  for (uint32_t i = 0; i < count; i += kHexWordsPerLine) {
    LogTextNewLine(nullptr);
    std::string line;
    for (uint32_t k = i; k < count && k < i + kHexWordsPerLine; ++k) line += zc::format("%04x ", words[k]);
    LogText(line.c_str());
  }
  return clamp16(5u * count);
}

// The width is computed even when TRE logging is off, so callers count the same either way. A
// prefix adds 2 characters per line. Example: 30 bytes under 'E' gives 2 lines and 90 + 4 = 94.
// Null bytes count as zero bytes. Without a prefix all bytes run on one line with no line headers.
uint16_t as_TREHexDump(char prefix, const uint8_t* bytes, uint16_t count) {
  if (!bytes) count = 0;
  const uint32_t lines = prefix ? (count + kHexBytesPerLine - 1u) / kHexBytesPerLine : 0;
  const uint32_t total = 3u * count + 2u * lines;
  if (!count || !isTREPackets()) return clamp16(total);
  DumpArea area;
  for (uint32_t i = 0; i < count; ++i) {
    // The first line opens with the prefix letter and a colon; later lines indent by two spaces to
    // line up under it.
    if (prefix && i % kHexBytesPerLine == 0) area.add(i == 0 ? zc::format("\r\n%c:", prefix) : std::string("\r\n  "));
    area.add(zc::format(" %02x", bytes[i]));
  }
  area.flush();
  return clamp16(total);
}

// Status block bytes, shown under 'E'.
uint16_t as_TREDumpError(const uint8_t* bytes, uint16_t count) { return as_TREHexDump('E', bytes, count); }
// Reply bytes, shown under 'R'.
uint16_t as_TREDumpReply(const uint8_t* bytes, uint16_t count) { return as_TREHexDump('R', bytes, count); }
// No prefix, so no line breaks are added.
uint16_t as_TREDumpPlain(const uint8_t* bytes, uint16_t count) { return as_TREHexDump(0, bytes, count); }

// These commands take their text from the PCCC command table, with trailing tabs removed; the
// others have fixed texts. The result points into t_type on this thread.
const char* as_GetPCCCCommandTypeText(uint8_t command) {
  std::string text;
  switch (command) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x05:
    case 0x08: {
      const char* description = nullptr;
      as_LookupPCCCCommand(command, kPcccNoFunctionCode, nullptr, &description, nullptr);
      text = zc::without_trailing_tabs(description);
      break;
    }
    case 0x06: text = "Diagnostic"; break;
    case 0x0A: text = "Connected"; break;
    case 0x0B: text = "Un-Connected"; break;
    case 0x0F: text = "MZ-9"; break;
    case 0x10: text = "Offline"; break;
    case 0xFF: text = "ZIP"; break;
    default: text = "Unknown"; break;
  }
  const size_t n = std::min(text.size(), sizeof t_type - 1);
  std::memcpy(t_type, text.data(), n);
  t_type[n] = 0;
  return t_type;
}

// Appends to the text already in the buffer (at most textSize - 1 characters of it), joining
// levels with "->". A class level shows the class name, or the formatted unknown name; a symbol
// level shows "TAG:" and the symbol. A level with neither flag adds nothing, and the class flag
// wins when both are set. The result is cut to textSize - 1 characters.
void as_FormatIOIPath(QxIOI* level, char* text, uint32_t textSize) {
  if (!text || textSize == 0) return;
  std::string s(text, strnlen(text, textSize - 1));
  for (QxIOI* l = level; l; l = l->next) {
    if (l->kinds & IOI_CLASS) {
      if (!s.empty()) s += "->";
      const char* name = as_LookupClassName(l->classId);
      s += name ? name : as_FormatUnknownClassName(l->classId);
    } else if (l->kinds & IOI_SYMBOL) {
      char symbol[kIoiSymbolBufferSize];
      as_ReadIOISymbol(l, symbol);
      if (!s.empty()) s += "->";
      s += "TAG:";
      s += symbol;
    }
  }
  const size_t n = std::min<size_t>(s.size(), textSize - 1);
  std::memcpy(text, s.data(), n);
  text[n] = 0;
}

// Clearing the buffer first stops as_FormatIOIPath from appending to stale text; the parsed chain
// is freed after formatting.
void as_FormatPacketPath(const uint8_t* packet, uint16_t length, char* text, uint32_t textSize) {
  if (!text || textSize == 0) return;
  text[0] = 0;
  QxIOI* chain = as_ParseIOIFromPCCC(packet, length);
  as_FormatIOIPath(chain, text, textSize);
  as_FreeIOI(chain);
}

// Logs one description line, then the whole packet under 'T', and returns that dump's width. The
// function byte at offset 4 is read only when the packet has at least 5 bytes.
uint16_t as_DisplayCommandPacket(uint8_t* packet, uint16_t length) {
  if (!packet || length == 0) return 0;
  const uint8_t command = packet[0];
  const uint8_t function = length >= 5 ? packet[4] : 0;
  const std::string type = as_GetPCCCCommandTypeText(command);
  std::string line;
  switch (command) {
    case 0x0A:
    case 0x0B: {
      const uint16_t at = as_GetPCCCHeaderSize(packet);
      uint8_t service = at < length ? packet[at] : 0;
      const char* name;
      if (as_isInternalServiceDisplay() && at < length) {
        // The byte holds an internal service number: the code goes back in.
        service = static_cast<uint8_t>(as_GetServiceCode(service));
        // Writing the byte back changes the caller's packet, so the hex dump below and any later
        // reader see the external code.
        packet[at] = service;
        name = as_GetServiceName(0, service);
        as_RecordPacketTarget(packet, length);
      } else {
        name = as_GetPCCCServiceName(packet, length);
      }
      as_FormatPacketPath(packet, length, t_path, sizeof t_path);
      line = zc::format("\r\nASA %s Command: %02x %02x %s %s", type.c_str(), command, service, name, t_path);
      break;
    }
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x05:
    case 0x06:
    case 0x08:
    case 0x0F:
    case 0x10:
    case 0xFF: {
      // Only these three commands carry a function code at byte 4. The description is dropped when
      // it repeats the type text, and always for 0xFF.
      const bool coded = command == 0x06 || command == 0x0F || command == 0x10;
      const char* description = nullptr;
      as_LookupPCCCCommand(command, coded && length >= 5 ? function : kPcccNoFunctionCode, nullptr, &description,
                           nullptr);
      std::string shown = zc::without_trailing_tabs(description);
      if (shown == type || command == 0xFF) shown.clear();
      line = zc::format("\r\nPCCC %s Command: %02x %02x %s", type.c_str(), command, function, shown.c_str());
      break;
    }
    // Unknown commands still get the raw command and function bytes, followed by the hex dump.
    default: line = zc::format("\r\nUnknown Command: %02x %02x", command, function); break;
  }
  LogTREText(line.c_str());
  return as_TREHexDump('T', packet, length);
}

// A nonzero second byte is a PCL error: that byte is dumped, " PCL Error" (10 characters) is
// logged, and 5 + 10 = 15 is returned. Masking with 0xBF drops the reply bit 0x40. For commands
// 0x0A and 0x0B with data past the header, the status block at the data offset is dumped with no
// number, class 0 and service 0. Everything else returns 0.
uint16_t as_DumpPCCCStatus(const uint8_t* reply, uint16_t length) {
  if (!reply || length < 2) return 0;
  if (reply[1] != 0) {
    const uint16_t n = as_TREDumpError(reply + 1, 1);
    static const char kText[] = " PCL Error";
    LogText(kText);
    return clamp16(n + sizeof kText - 1);
  }
  const uint8_t command = reply[0] & 0xBF;
  const uint16_t offset = as_GetPCCCDataOffset(reply);
  if ((command == 0x0A || command == 0x0B) && length > offset) {
    return as_Dump_STSEXT_Errors(reply + offset, static_cast<uint16_t>(length - offset), kNoStatusNumber, 0, 0);
  }
  return 0;
}

// The row is read and formatted under ASLibLock, and the line is logged after the lock is
// released, between as_BeginForcedLogging and as_EndForcedLogging with the saved value handed
// back. The first 16 bytes of the block are shown as two 64-bit words only when blockSize is at
// least 16; otherwise both show as zero.
void as_DisplayClassTableEntry(uint16_t row) {
  const ap_Registry* table = as_GetRegisteredClassTable();
  std::string line;
  {
    zc::ASLibLock lock;
    // A row past the table's count or past kRegisteredClassRows prints nothing.
    if (row >= table->count || row >= kRegisteredClassRows) return;
    const ap_RegistryEntry& e = table->rows[row];
    uint64_t words[2] = {0, 0};
    if (e.block && e.blockSize >= sizeof words) std::memcpy(words, e.block, sizeof words);
    // The name field may lack a terminator, so its length is bounded by the field's size.
    const std::string name(e.name, strnlen(e.name, sizeof e.name));
    line =
        zc::format("%-40s%4d %016llx %016llx %016llx %4d", name.c_str(), e.classId,
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(e.block)),
                   static_cast<unsigned long long>(words[0]), static_cast<unsigned long long>(words[1]), e.blockSize);
  }
  const uint16_t forced = as_BeginForcedLogging();
  LogTextNewLine(line.c_str());
  as_EndForcedLogging(forced);
}

// The count is read under the lock, but each row takes the lock again, so rows removed in the
// meantime are caught by the bounds check in as_DisplayClassTableEntry.
void as_DisplayClassTable() {
  uint16_t count;
  {
    zc::ASLibLock lock;
    count = as_GetRegisteredClassTable()->count;
  }
  for (uint16_t row = 0; row < count; ++row) as_DisplayClassTableEntry(row);
}

// Returns the flag's new value, 1.
uint16_t as_SetInternalServiceDisplay() {
  g_internal_display.store(1);
  return 1;
}

// Returns the flag's new value, 0.
uint16_t as_ClearInternalServiceDisplay() {
  g_internal_display.store(0);
  return 0;
}

// The flag's value, 0 or 1, as stored by the two calls above.
uint16_t as_isInternalServiceDisplay() { return g_internal_display.load(); }

}  // extern "C"
