// Local files around controller file transfers: mapped files, lines and
// tab-separated fields of a mapped UTF-16 text, file names, the rename
// message, text conversions, platform errors into the packet log, and the
// folder rows of a controller's logs.
#include <algorithm>
#include <cstring>
#include <string>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/packetserver/packetserver.h"
#include "formats/bytes.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/formatmsg.h"
#include "platform/text/text.h"

namespace {

constexpr char16_t kCR = 13;
constexpr char16_t kLF = 10;
constexpr char16_t kTab = 9;
constexpr char16_t kQuote = u'"';
constexpr uint32_t kSystemMessageSize = 1024;
// Mapped files must stay below 4 GiB because their size comes back through a uint32_t; larger
// files are refused with kLfTooLarge.
constexpr uint64_t kMappedFileLimit = uint64_t(1) << 32;

size_t u16len(const char16_t* s) { return s ? std::char_traits<char16_t>::length(s) : 0; }

// Both null and INVALID_HANDLE_VALUE are skipped, the two values ZoltraCommMapViewFile leaves in
// its outputs on failure, so cleanup may be called after a failed map; a failing CloseHandle is
// only logged.
void close_handle(HANDLE h, const char* what) {
  if (h && h != INVALID_HANDLE_VALUE && !CloseHandle(h)) ZoltraCommDumpWindowsSystemError(what, 0);
}

// Copies text with its terminator into out of capacity characters when it
// fits; *capacity becomes the length + 1.
HRESULT give_text(const std::u16string& text, char16_t* out, uint32_t* capacity) {
  const uint64_t needed = uint64_t(text.size()) + 1;
  // *capacity is set before the check, so on kLfTooSmall the caller learns how much room to ask
  // for while out stays unwritten: "abc" into capacity 3 sets *capacity to 4 and returns
  // kLfTooSmall.
  const uint32_t room = *capacity;
  *capacity = static_cast<uint32_t>(std::min<uint64_t>(needed, UINT32_MAX));
  if (needed > room) return kLfTooSmall;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = 0;
  return S_OK;
}

// The fields of a tab-separated line, or false when its shape is refused.
bool split_tsv(const char16_t* line, std::u16string fields[kTsvMaxFields], uint32_t* count) {
  *count = 0;
  const char16_t* p = line;
  // Each turn reads one field and stops at a tab or the terminator; a trailing tab therefore
  // yields one more, empty field, and "a\t\tb" gives three fields.
  for (;;) {
    // A line with exactly kTsvMaxFields fields passes; a tab after the last allowed field refuses
    // the whole line rather than dropping the extra text.
    if (*count == kTsvMaxFields) return false;
    std::u16string& f = fields[(*count)++];
    // For example "a""b"x, a tab, then c yields the fields a"bx and c: the doubled quote becomes
    // one quote and the x after the closing quote is kept.
    if (*p == kQuote) {
      ++p;
      // A quoted field: up to the closing quote; a doubled quote is one.
      while (*p) {
        if (*p == kQuote) {
          if (p[1] == kQuote) {
            f.push_back(kQuote);
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        f.push_back(*p++);
        // Any field longer than kTsvMaxField characters refuses the whole line, not just that
        // field.
        if (f.size() > kTsvMaxField) return false;
      }
      // Text after the closing quote up to the tab stays in the field.
      while (*p && *p != kTab) {
        f.push_back(*p++);
        if (f.size() > kTsvMaxField) return false;
      }
    } else {
      while (*p && *p != kTab) {
        f.push_back(*p++);
        if (f.size() > kTsvMaxField) return false;
      }
    }
    if (*p != kTab) return true;
    ++p;
  }
}

}  // namespace

uint32_t ZoltraCommDumpWindowsSystemError(const char* text, uint32_t error) {
  // Zero means the caller wants the thread's last error; if that is zero too, nothing is logged
  // and 0 comes back.
  if (error == 0) error = GetLastError();
  if (error == 0) return 0;
  CommLogFileCriticalSection lock;
  char message[kSystemMessageSize + 1] = "";
  std::string shown;
  // The buffer is zeroed and one character larger than the size given to FormatMessageA, so the
  // message is always terminated.
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, message,
                     kSystemMessageSize, nullptr) == 0) {
    // The code of FormatMessageA's own failure is shown in place of the text, while the value
    // returned stays the error being reported.
    const DWORD failure = GetLastError();
    shown = zc::format("FormatMessage() failed with error 0x%08x (%d)", unsigned(failure), int(failure));
  } else {
    shown = message;
  }
  LogTextNewLine(zc::format("\n%s - 0x%08x (%d) - %s", text ? text : "Windows System Error", unsigned(error),
                            int(error), shown.c_str())
                     .c_str());
  return error;
}

HRESULT ZoltraCommMapViewFile(DWORD access, DWORD disposition, DWORD protection, DWORD viewAccess, const char16_t* name,
                              HANDLE* file, HANDLE* mapping, void** view, uint32_t* size) {
  // The outputs are reset only after every pointer is checked; from then on any failure leaves
  // them at INVALID_HANDLE_VALUE and null, which ZoltraCommCloseMapViewFile skips.
  if (!name || !file || !mapping || !view || !size) return E_INVALIDARG;
  *file = INVALID_HANDLE_VALUE;
  *mapping = nullptr;
  *view = nullptr;
  // Share mode 0 opens the file exclusively, so other opens of it fail while the handle is held.
  HANDLE f = CreateFileW(name, access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    ZoltraCommDumpWindowsSystemError("ERROR: CreateFileW()", 0);
    return kLfOpenFailed;
  }
  // For an existing file *size is an output taken from the file; for any other disposition it is
  // an input giving the mapping size, which is also the size a created file is extended to.
  if (disposition == OPEN_EXISTING) {
    LARGE_INTEGER whole{};
    // A failed size query is reported as kLfTooLarge as well, and neither case is logged.
    if (!GetFileSizeEx(f, &whole) || uint64_t(whole.QuadPart) >= kMappedFileLimit) {
      CloseHandle(f);
      return kLfTooLarge;
    }
    *size = static_cast<uint32_t>(whole.QuadPart);
    // Empty files are refused before any mapping is tried, with their handle closed.
    if (*size == 0) {
      CloseHandle(f);
      return kLfEmpty;
    }
  }
  HANDLE m = CreateFileMappingW(f, nullptr, protection, 0, *size, nullptr);
  if (!m) {
    ZoltraCommDumpWindowsSystemError("ERROR: CreateFileMapping()", 0);
    CloseHandle(f);
    return E_FAIL;
  }
  // A length of 0 maps the whole mapping from its start.
  void* v = MapViewOfFile(m, viewAccess, 0, 0, 0);
  if (!v) {
    ZoltraCommDumpWindowsSystemError("ERROR: MapViewOfFile()", 0);
    CloseHandle(m);
    CloseHandle(f);
    return E_FAIL;
  }
  *file = f;
  *mapping = m;
  *view = v;
  // Handles are handed out only after every step has succeeded; the caller then owns all three and
  // releases them with ZoltraCommCloseMapViewFile.
  return S_OK;
}

HRESULT ZoltraCommOpenMapViewFile(const char16_t* name, HANDLE* file, HANDLE* mapping, void** view, uint32_t* size) {
  return ZoltraCommMapViewFile(GENERIC_READ, OPEN_EXISTING, PAGE_READONLY, FILE_MAP_READ, name, file, mapping, view,
                               size);
}

HRESULT ZoltraCommOpenMapViewFileWrite(const char16_t* name, HANDLE* file, HANDLE* mapping, void** view,
                                       uint32_t* size) {
  return ZoltraCommMapViewFile(GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, PAGE_READWRITE, FILE_MAP_WRITE, name, file,
                               mapping, view, size);
}

// Here *size must be set by the caller, since CREATE_ALWAYS skips the size query and the new file
// is mapped at that size.
HRESULT ZoltraCommCreateMapViewFileWrite(const char16_t* name, HANDLE* file, HANDLE* mapping, void** view,
                                         uint32_t* size) {
  return ZoltraCommMapViewFile(GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, PAGE_READWRITE, FILE_MAP_WRITE, name, file,
                               mapping, view, size);
}

void ZoltraCommCloseMapViewFile(HANDLE file, HANDLE mapping, void* view) {
  // The view is unmapped before the mapping and file handles are closed, the reverse of their
  // creation order.
  if (view && !UnmapViewOfFile(view)) ZoltraCommDumpWindowsSystemError("ERROR: UnmapViewOfFile()", 0);
  close_handle(mapping, "ERROR: CloseHandle(hFileMap)");
  close_handle(file, "ERROR: CloseHandle(hFile)");
}

HRESULT ZoltraCommReadMapViewFile(const char16_t* text, uint32_t textBytes, uint32_t* position, char16_t* line,
                                  uint32_t* capacity) {
  if (!text || !capacity || !position || !line) return E_INVALIDARG;
  if (*capacity == 0) return kLfTooSmall;
  // textBytes counts bytes while position and the line count UTF-16 characters, so an odd last
  // byte is ignored.
  const uint32_t end = textBytes / 2;
  // Past the end the line is empty with *capacity 1 and S_OK, so the end is told apart from an
  // empty line only by *position having reached textBytes / 2.
  if (*position >= end) {
    line[0] = 0;
    *capacity = 1;
    return S_OK;
  }
  const uint32_t room = *capacity;
  uint32_t at = *position, counted = 0, stored = 0;
  while (at < end) {
    const char16_t c = text[at++];
    // A line ends at CR, and a following LF is consumed with it; a lone LF stays in the line as
    // text.
    if (c == kCR) {
      if (at < end && text[at] == kLF) ++at;
      break;
    }
    // Only room - 1 characters are stored, but counting goes on and *position still moves past the
    // whole line: with capacity 4, "hello" then CR LF gives "hel", *capacity 6 and kLfTooSmall,
    // and the next call starts after the LF.
    if (stored + 1 < room) line[stored++] = c;
    ++counted;
  }
  *position = at;
  line[stored] = 0;
  *capacity = counted + 1;
  return counted == stored ? S_OK : kLfTooSmall;
}

HRESULT ZoltraCommParseTSVLine(char16_t* field, uint32_t* capacity, uint32_t column, const char16_t* line) {
  if (!capacity || !field) return E_INVALIDARG;
  if (*capacity == 0) return kLfTooSmall;
  if (column >= kTsvMaxFields || !line) return E_INVALIDARG;
  std::u16string fields[kTsvMaxFields];
  uint32_t count = 0;
  if (!split_tsv(line, fields, &count)) return E_INVALIDARG;
  // The field is emptied first because give_text writes nothing on kLfTooSmall, which leaves an
  // empty string behind.
  field[0] = 0;
  // Columns count from zero; a column beyond the line's fields but below kTsvMaxFields yields an
  // empty field and S_OK.
  return give_text(column < count ? fields[column] : std::u16string(), field, capacity);
}

HRESULT ZoltraCommGetFullFileName(char16_t* out, int capacity, const std::string& folder, const std::string& name) {
  if (name.empty() || !out) return E_INVALIDARG;
  std::string full = folder;
  // A backslash is added only between a non-empty folder and the name: C:\logs and a.txt give
  // C:\logs\a.txt, and an empty folder gives a.txt alone.
  if (!full.empty() && full.back() != '\\') full += '\\';
  full += name;
  // capacity counts characters; a failed or empty conversion becomes E_INVALIDARG.
  return ZoltraCommMultiByteToWideChar(full.c_str(), out, capacity) > 0 ? S_OK : E_INVALIDARG;
}

void ZoltraCommFormatRenameDirectoryMessage(const char16_t* oldName, const char16_t* newName, const char16_t* third,
                                            int width, char16_t* out, uint32_t outBytes) {
  // outBytes is in bytes, so room counts characters; with no room nothing is written at all.
  const uint32_t room = outBytes / 2;
  if (!out || room == 0) return;
  const std::u16string o = oldName ? oldName : u"", n = newName ? newName : u"";
  const int64_t thirdLength = int64_t(u16len(third));
  // Only the length of third is used; together with width it sets the column the arrow lines up
  // at.
  const int64_t column = std::max<int64_t>(thirdLength, width);
  // The old name counts as long when it exceeds column - thirdLength, so a third at least width
  // long makes every non-empty old name long.
  const bool isLong = int64_t(o.size()) > column - thirdLength;
  // needed is 22 for the fixed prefix plus the new name and either the old name with " to " or the
  // padded column: with third empty, width 10, old "abc" and new "xy", needed is 34 and the text
  // is " -- Renamed Directory abc  -->  xy".
  const int64_t needed = 22 + int64_t(n.size()) + (isLong ? int64_t(o.size()) + 4 : column);
  // The buffer is zeroed first, so every outcome is terminated, including the cut "Buffer Too
  // Small" notice.
  std::fill(out, out + room, char16_t(0));
  if (needed + 1 > int64_t(room)) {
    const std::u16string small = u"Buffer Too Small";
    std::copy_n(small.begin(), std::min<size_t>(small.size(), room - 1), out);
    return;
  }
  std::u16string text = u" -- Renamed Directory " + o;
  if (isLong) {
    text += u" to " + n;
  } else {
    // The pad is two spaces followed by dashes; when the old name leaves three or fewer columns
    // free, no pad is added.
    const int64_t pad = column - int64_t(o.size()) - 3;
    for (int64_t i = 0; i < pad; ++i) text.push_back(i < 2 ? u' ' : u'-');
    text += u">  " + n;
  }
  text.resize(std::min<size_t>(text.size(), room - 1));
  std::copy(text.begin(), text.end(), out);
}

int ZoltraCommMultiByteToWideChar(const char* text, char16_t* out, int capacity) {
  if (!out || capacity <= 0) return 0;
  // The whole output is zeroed first, so a null or empty text gives an empty string and returns 0.
  std::fill(out, out + capacity, char16_t(0));
  if (!text || !*text) return 0;
  // One place stays for the terminator.
  const int n = MultiByteToWideChar(65001, 0, text, int(std::strlen(text)), out, capacity - 1);
  // A result of 0 also marks failure, for example a text that does not fit in capacity - 1
  // characters; such failures are logged.
  if (n == 0) ZoltraCommDumpWindowsSystemError("ERROR: MultiByteToWideChar()", 0);
  return n;
}

int ZoltraCommWideCharToMultiByte(const char16_t* text, char* out, int capacity) {
  if (!out || capacity <= 0) return 0;
  std::fill(out, out + capacity, char(0));
  if (!text || !*text) return 0;
  // Mirrors ZoltraCommMultiByteToWideChar in the other direction: capacity counts bytes, one is
  // kept for the terminator, and 0 means empty input or a logged failure.
  const int n = WideCharToMultiByte(0, 0, text, int(u16len(text)), out, capacity - 1, nullptr, nullptr);
  if (n == 0) ZoltraCommDumpWindowsSystemError("ERROR: WideCharToMultiByte()", 0);
  return n;
}

HRESULT QxASAAcPacketServer::GenerateControllerLogDirectoryTree(char16_t* path, uint32_t* capacity,
                                                                char16_t tree[kLogTreeRows][kLogTreeRow]) {
  if (path) {
    // The path is optional; when given, a missing or zero capacity is refused before anything else
    // is done.
    if (!capacity || *capacity == 0) return E_INVALIDARG;
    path[0] = 0;
  }
  const uint32_t room = path ? *capacity : 0;
  // The path is emptied and *capacity set to 1 before the device query, so a failing query leaves
  // an empty path that reports one character.
  if (path) *capacity = 1;
  uint8_t device[kDeviceInfoSize] = {};
  const HRESULT hr = GetZoltraCommDeviceInfo(device);
  // A failing device query returns its own code with the tree untouched.
  if (hr != S_OK) return hr;
  const std::span<const uint8_t> d(device);
  const uint32_t serial = zq::bytes::get<uint32_t>(d, kDeviceInfoSerialAt);
  // The rows are the root, a fixed folder name, the serial as eight hex digits, Logs and the
  // version: serial 0x1A2B with version 3.7 gives row 2 00001A2B and row 4 V03_07.
  const std::string rows[kLogTreeRows] = {
      "\\", "Velmora", zc::format("%08X", unsigned(serial)), "Logs",
      zc::format("V%02d_%02d", int(device[kDeviceInfoMajorAt]), int(device[kDeviceInfoMinorAt]))};
  for (uint32_t r = 0; r < kLogTreeRows; ++r) {
    if (!tree) break;
    std::fill(tree[r], tree[r] + kLogTreeRow, char16_t(0));
    // Each row is zero-filled and cut to kLogTreeRow - 1 characters, so it stays terminated.
    std::copy_n(rows[r].begin(), std::min<size_t>(rows[r].size(), kLogTreeRow - 1), tree[r]);
  }
  if (!path) return S_OK;
  HRESULT result = S_OK;
  uint32_t total = 0, written = 0;
  // Row 0 appears only in the tree; the path joins rows 1 onward, each behind a backslash, ending
  // for example in \00001A2B\Logs\V03_07.
  for (uint32_t r = 1; r < kLogTreeRows; ++r) {
    total += uint32_t(rows[r].size()) + 1;
    // A row is written only while the running total including it stays below room, which leaves
    // space for the terminator; once one row does not fit, later ones cannot either, so the path
    // ends at the last whole row and *capacity reports total + 1.
    if (total < room) {
      path[written++] = u'\\';
      for (char c : rows[r]) path[written++] = char16_t(c);
      path[written] = 0;
    } else {
      result = kLfTooSmall;
    }
  }
  *capacity = total + 1;
  return result;
}
