// Built-in test data (see testdata.h).
#include "comm/messages/testdata.h"

#include <cstring>
#include <string>
#include <vector>

#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/statustext.h"
#include "comm/messages/ctime.h"
#include "comm/messages/filemgr.h"
#include "comm/messages/logline.h"
#include "comm/messages/motion.h"
#include "comm/messages/pktdecode.h"

namespace d = zc::disp;

namespace {

constexpr uint16_t kDateStyle = 3;
constexpr const char* kFindCreated = "Tue Mar 01 14:16:19.000 2005";
constexpr const char* kFindWritten = "Tue Mar 01 12:00:21.000 2005";

uint64_t filetime_of(const char* text) {
  FILETIME ft{};
  oa_GetFILETIMEFromASCII(&ft, text, kDateStyle);
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void find_length_test(uint16_t first) {
  CommLogFileCriticalSection lock;
  d::empty();
  d::line("File Manager Find %s File - Data Length Tests", first ? "First" : "Next");
  d::empty();
  uint8_t buffer[kFindTestBuffer];
  uint32_t length = sizeof buffer;
  if (oa_BuildFindTestReply(buffer, first, &length) != 0) {
    d::line("Error packing Find %s File reply data!", first ? "First" : "Next");
    return;
  }
  if (first) {
    oa_DisplayFindFirst(buffer, length, nullptr, 0);
  } else {
    oa_DisplayFindNext(buffer, length, nullptr, 0);
  }
}

// Test value k of a command: the first is 0x0BADBEEF, the last 0xBAD00,
// between them float bit patterns counting up.
uint64_t test_value(uint16_t id, uint16_t use, uint16_t k, uint16_t count) {
  if ((id == 1 || id == 2) && use == kDcExecute) return k == 0 ? 0x0BADBEEFu : 1234567890u;
  if (k == 0) return 0x0BADBEEFu;
  if (k + 1 == count) return 0xBAD00u;
  return 0x3DCCCCDCu + k;
}

// A fixed list of the exchange's packets.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}
void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

struct Exchange {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<OaSamplePair> pairs;
};

std::vector<uint8_t> identity_data() {
  std::vector<uint8_t> v = bytes({0x01, 0x00, 0x0E, 0x00, 0x03, 0x00, 20, 11, 0x60, 0x30, 0xEE, 0xFF, 0xC0, 0x00, 13});
  const char* name = "Zq Controller";
  v.insert(v.end(), name, name + 13);
  return v;
}

const Exchange& exchange() {
  static const Exchange e = [] {
    Exchange x;
    std::vector<const char*> names;
    // NEW Forward Open to the connection manager.
    names.push_back("NEW Forward Open");
    x.storage.push_back(
        bytes({0x54, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12,
               0x01, 0x01, 0x01, 0x00, 0xEE, 0xFF, 0xC0, 0x00, 0x03, 0x00, 0x00, 0x00, 0x80, 0x84, 0x1E, 0x00,
               0xF8, 0x43, 0x80, 0x84, 0x1E, 0x00, 0xF8, 0x43, 0xA3, 0x03, 0x01, 0x00, 0x20, 0x02, 0x24, 0x01}));
    x.storage.push_back(
        bytes({0xD4, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x78, 0x56, 0x34, 0x12, 0x01, 0x01, 0x01,
               0x00, 0xEE, 0xFF, 0xC0, 0x00, 0x80, 0x84, 0x1E, 0x00, 0x80, 0x84, 0x1E, 0x00, 0x00, 0x00}));
    // Identity Get Attributes All.
    names.push_back("Identity Get Attributes All");
    x.storage.push_back(bytes({0x01, 0x02, 0x20, 0x01, 0x24, 0x01}));
    {
      auto r = bytes({0x81, 0x00, 0x00, 0x00});
      append(r, identity_data());
      x.storage.push_back(r);
    }
    // Data-table read of 26 zero bytes (after the table's memory address).
    names.push_back("Data Table Read");
    x.storage.push_back(bytes({0x4C, 0x02, 0x20, 0x6A, 0x24, 0x05, 0x0D, 0x00}));
    {
      auto r = bytes({0xCC, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00});
      r.resize(r.size() + 26, 0);
      x.storage.push_back(r);
    }
    // Multiple service packet: identity Get Attributes All, Get Attribute Single 7.
    names.push_back("Multiple Service Packet");
    x.storage.push_back(bytes({0x0A, 0x02, 0x20, 0x02, 0x24, 0x01, 0x02, 0x00, 0x06, 0x00, 0x0C, 0x00, 0x01,
                               0x02, 0x20, 0x01, 0x24, 0x01, 0x0E, 0x03, 0x20, 0x01, 0x24, 0x01, 0x30, 0x07}));
    {
      auto r = bytes({0x8A, 0x00, 0x00, 0x00, 0x02, 0x00, 0x06, 0x00, 0x26, 0x00, 0x81, 0x00, 0x00, 0x00});
      append(r, identity_data());
      append(r, bytes({0x8E, 0x00, 0x00, 0x00, 0x02, 'Z', 'q'}));
      x.storage.push_back(r);
    }
    // Find First of the file manager.
    names.push_back("Find First");
    x.storage.push_back(bytes({0x58, 0x03, 0x21, 0x00, 0x1A, 0x03, 0x24, 0x01, 0x03, 0x00, '*', 0, '.', 0, '*', 0}));
    {
      auto r = bytes({0xD8, 0x00, 0x00, 0x00});
      uint8_t reply[kFindTestBuffer];
      uint32_t length = sizeof reply;
      oa_BuildFindTestReply(reply, 1, &length);
      r.insert(r.end(), reply, reply + length);
      x.storage.push_back(r);
    }
    // Metadata Large Data Read: a First command without data, a Single reply.
    names.push_back("Metadata Large Data Read");
    x.storage.push_back(
        bytes({0x5E, 0x03, 0x21, 0x00, 0x49, 0x03, 0x24, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    x.storage.push_back(
        bytes({0xDE, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 'A', 'B', 'C', 'D', 'E', 'F'}));
    // A write refused with extended status 0x2107.
    names.push_back("Error Reply");
    x.storage.push_back(bytes({0x4D, 0x02, 0x20, 0x6A, 0x24, 0x05, 0xC3, 0x00, 0x01, 0x00, 0x34, 0x12}));
    x.storage.push_back(bytes({0xCD, 0x00, 0xFF, 0x01, 0x07, 0x21}));
    // The Identity object reset; kept after the list (see testdata.h).
    names.push_back("Identity Reset");
    x.storage.push_back(bytes({0x05, 0x02, 0x20, 0x01, 0x24, 0x01}));
    x.storage.push_back(bytes({0x85, 0x00, 0x00, 0x00}));
    for (size_t i = 0; i < names.size(); ++i) {
      const auto& q = x.storage[2 * i];
      const auto& r = x.storage[2 * i + 1];
      x.pairs.push_back(
          OaSamplePair{names[i], q.data(), static_cast<uint32_t>(q.size()), r.data(), static_cast<uint32_t>(r.size())});
    }
    return x;
  }();
  return e;
}

}  // namespace

extern "C" {

uint16_t oa_BuildFindTestReply(uint8_t* buffer, uint16_t first, uint32_t* length) {
  if (!length) return 1;
  const uint32_t size = buffer ? *length : 0;
  *length = 0;
  uint32_t at = 0;
  if (first) {
    if (size < 4) return 1;
    std::memcpy(buffer, &kFindTestPotHolder, 4);
    at = 4;
  }
  OaFindData fd{};
  fd.attributes = 0x80;
  fd.creationTime = fd.lastAccessTime = filetime_of(kFindCreated);
  fd.lastWriteTime = filetime_of(kFindWritten);
  fd.fileSize = (uint64_t{0xFFFF} << 32) | 0xFFFFFFFFu;
  fd.fileVersion = 0x80000123u;
  fd.crc = 0x019BAD58u;
  uint32_t written = 0;
  if (oa_PackFindData(buffer ? buffer + at : nullptr, size - at, &fd, &written) != 0) return 2;
  at += written;
  const char* name = first ? "Find_First_File_Name.Txt" : "Find_Next_File_Name.Txt";
  const uint32_t need = 2u + 2u * static_cast<uint32_t>(std::strlen(name));
  if (size - at < need) return 3;
  at += oa_PackWideName(name, buffer + at, size - at);
  *length = at;
  return 0;
}

void oa_TestFindFirstLengths() { find_length_test(1); }
void oa_TestFindNextLengths() { find_length_test(0); }

void oa_TestStringConversions() {
  static const char16_t kKorean[24] = {u'K',   u'O',   u'R',   u'E', u'A', u'N', u' ', 0xD55C,
                                       0xAD6D, 0xC5B4, u' ',   u'T', u'E', u'S', u'T', u' ',
                                       0xBB38, 0xC790, 0xC5F4, u' ', u'A', u'B', u'C', u'D'};
  const char* ascii = "Simple ASCII Test String";
  CommLogFileCriticalSection lock;
  d::empty();
  d::line("-- wide Char and Multi-Byte String Tests --");
  d::empty();
  d::line("Original  Ascii %d chars - %s", static_cast<int>(std::strlen(ascii)), ascii);
  char16_t wide[kStringTestChars] = {};
  as_AnsiToWide(ascii, wide, sizeof wide);
  size_t units = 0;
  while (units < kStringTestChars && wide[units]) ++units;
  std::vector<uint16_t> words(wide, wide + units);
  as_HexDumpWords(words.data(), static_cast<uint16_t>(words.size()));
  d::text("\n%d wide characters - %d bytes\n", static_cast<int>(units), static_cast<int>(2 * units));
  char back[kStringTestChars] = {};
  as_WideToAnsi(wide, back, sizeof back);
  as_HexDumpBytes(reinterpret_cast<const uint8_t*>(back), static_cast<uint16_t>(std::strlen(back)));
  d::line("Converted Ascii %d chars - %s", static_cast<int>(std::strlen(back)), back);
  d::line("Original Korean %d chars", 24);
  std::vector<uint16_t> korean(kKorean, kKorean + 24);
  as_HexDumpWords(korean.data(), 24);
  std::string converted;
  for (char16_t u : kKorean) converted += u >= 127 ? '?' : static_cast<char>(u);
  d::line("Converted Ascii %d chars - %s", static_cast<int>(converted.size()), converted.c_str());
  as_HexDumpBytes(reinterpret_cast<const uint8_t*>(converted.data()), static_cast<uint16_t>(converted.size()));
}

uint16_t oa_GetDirectCommandTestData(uint16_t id, uint16_t use, uint8_t* out, uint16_t* size) {
  if (id == kDcExecuteTrailer || id == kDcPollTrailer) {
    as_DebugCheckpoint(d::kCheckpoint);
    return 65535;
  }
  if (id == kDcExecuteHeader || id == kDcPollHeader) return 0;
  uint16_t count = 0, need = 0;
  if (oa_GetDirectCommandParamCount(id, use, &count, &need) != kDcOk) return 65535;
  if (!out || !size) return 65535;
  if (need > *size) {
    as_DebugCheckpoint(d::kCheckpoint);
    return 65535;
  }
  std::vector<uint64_t> values(count);
  for (uint16_t k = 0; k < count; ++k) values[k] = test_value(id, use, k, count);
  return oa_PackDirectCommandParameters(out, size, nullptr, 0, values.data(), count, id, use);
}

uint16_t oa_CheckDirectCommandTestData(uint16_t id, uint16_t use, const uint64_t* values, uint16_t count) {
  uint16_t expected = 0;
  if (oa_GetDirectCommandParamCount(id, use, &expected, nullptr) != kDcOk) return 1;
  uint16_t mismatches = 0;
  if (expected != count) {
    LogTextNewLine("ERROR: Data value mismatch!");
    ++mismatches;
  }
  const DcParamList* list = nullptr;
  oa_GetDirectCommandParamList(id, use, nullptr, &list);
  for (uint16_t k = 0; k < count && k < expected && values; ++k) {
    // Compared within the parameter's width (a value wider than its field
    // is packed cut).
    uint16_t format = 0, sizeCode = 0, radix = 0, bytes = 4;
    if (list && oa_GetDirectCommandParamType(list, static_cast<uint16_t>(k + 1), nullptr, &format) == kDcOk)
      oa_GetDirectCommandParamFormat(format, &sizeCode, &radix, &bytes);
    const uint64_t mask = bytes >= 4 ? 0xFFFFFFFFull : (uint64_t{1} << (8 * bytes)) - 1;
    if ((values[k] & mask) != (test_value(id, use, k, expected) & mask)) {
      LogTextNewLine("ERROR: Data value mismatch!");
      ++mismatches;
    }
  }
  return mismatches;
}

uint16_t oa_TestDirectCommands(uint16_t use) {
  uint16_t mismatches = 0;
  for (uint16_t k = 0; k < kDcCommandCount; ++k) {
    const DcCommand* row = oa_GetDirectCommandRow(k);
    if (!row || (row->type != use && row->type != kDcBoth) || row->id >= kDcExecuteHeader) continue;
    uint8_t buffer[512];
    uint16_t size = sizeof buffer;
    if (oa_GetDirectCommandTestData(row->id, use, buffer, &size) != 0) continue;
    uint64_t values[kDcMaxParams] = {}, header = 0;
    uint16_t count = 0;
    if (oa_ParseDirectCommandData(values, kDcMaxParams, &count, &header, buffer, size, row->id, use) != kDcOk) {
      LogTextNewLine("ERROR: Data value mismatch!");
      ++mismatches;
      continue;
    }
    mismatches = static_cast<uint16_t>(mismatches + oa_CheckDirectCommandTestData(row->id, use, values, count));
  }
  return mismatches;
}

uint16_t oa_TestDirectCommandsPoll(uint16_t /*use*/) { return oa_TestDirectCommands(kDcPoll); }

uint16_t oa_GetSampleExchangeCount() { return static_cast<uint16_t>(exchange().pairs.size() - 1); }

const OaSamplePair* oa_GetSampleExchange(uint16_t index) {
  return index < oa_GetSampleExchangeCount() ? &exchange().pairs[index] : nullptr;
}

const OaSamplePair* oa_GetSampleReset() { return &exchange().pairs.back(); }

}  // extern "C"
