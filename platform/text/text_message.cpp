// The insert formatter of message texts, FormatMessageA/W, the English
// system texts, and LocalAlloc/LocalFree.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/system/lasterror.h"
#include "platform/text/formatmsg.h"
#include "platform/text/text_format_impl.h"
#include "platform/text/utf.h"

// ---------------------------------------------------------------------------
// Local memory: fixed blocks from malloc.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // Only LMEM_FIXED and LMEM_ZEROINIT are accepted; any other bit fails with
  // ERROR_INVALID_PARAMETER and no block is allocated.
  if (flags & ~(LMEM_FIXED | LMEM_ZEROINIT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A request for zero bytes still allocates one byte, so a successful call never returns null.
  // ZEROINIT goes through calloc so the block comes back zero-filled.
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

// The pointer goes straight to free, so only blocks from LocalAlloc, or null, may be passed. The
// result is always null.
HLOCAL LocalFree(HLOCAL mem) {
  std::free(mem);
  return nullptr;
}

namespace {

// ---------------------------------------------------------------------------
// What a printf conv inside "!...!" reads, in order.
enum class Cat : uint8_t { Int32, Int64, Text, Ptr, Double };

// Walks a printf conversion given without its leading '%' (flags, '*' or digit width, '.'
// precision, length, type letter) and lists the argument categories it consumes, in order. For
// example "*.*d" gives Int32, Int32, Int32 and "-08.3f" gives Double. A conversion with no known
// type letter, such as "5", gives an empty list.
template <class Ch>
std::vector<Cat> conversion_reads(std::basic_string_view<Ch> conv) {
  std::vector<Cat> cats;
  size_t i = 0, n = conv.size();
  // at() yields 0 past the end, so lookaheads such as "ll" or "I64" never read beyond the view.
  auto at = [&](size_t k) { return k < n ? conv[k] : Ch(0); };
  while (i < n &&
         (conv[i] == Ch('-') || conv[i] == Ch('+') || conv[i] == Ch(' ') || conv[i] == Ch('0') || conv[i] == Ch('#')))
    ++i;
  // A '*' width consumes an int argument before the value itself.
  if (at(i) == Ch('*')) {
    cats.push_back(Cat::Int32);
    ++i;
  }
  while (at(i) >= Ch('0') && at(i) <= Ch('9')) ++i;
  if (at(i) == Ch('.')) {
    ++i;
    if (at(i) == Ch('*')) {
      cats.push_back(Cat::Int32);
      ++i;
    }
    while (at(i) >= Ch('0') && at(i) <= Ch('9')) ++i;
  }
  bool wide64 = false;
  // "ll" and "I64" select 64-bit integers and "I32" keeps 32 bits. A bare I, j, z or t also counts
  // as 64-bit. Otherwise any run of h, l, w and L is skipped and integers stay 32-bit.
  if (at(i) == Ch('l') && at(i + 1) == Ch('l')) {
    wide64 = true;
    i += 2;
  } else if (at(i) == Ch('I') && at(i + 1) == Ch('6') && at(i + 2) == Ch('4')) {
    wide64 = true;
    i += 3;
  } else if (at(i) == Ch('I') && at(i + 1) == Ch('3') && at(i + 2) == Ch('2')) {
    i += 3;
  } else if (at(i) == Ch('I') || at(i) == Ch('j') || at(i) == Ch('z') || at(i) == Ch('t')) {
    wide64 = true;
    ++i;
  } else {
    while (at(i) == Ch('h') || at(i) == Ch('l') || at(i) == Ch('w') || at(i) == Ch('L')) ++i;
  }
  // Integer letters read 32 or 64 bits according to wide64, and c/C read an int. s/S read a text
  // pointer, p/n read a pointer, and the floating letters read a double. Any other letter reads
  // nothing.
  switch (at(i)) {
    case Ch('d'):
    case Ch('i'):
    case Ch('u'):
    case Ch('x'):
    case Ch('X'):
    case Ch('o'): cats.push_back(wide64 ? Cat::Int64 : Cat::Int32); break;
    case Ch('c'):
    case Ch('C'): cats.push_back(Cat::Int32); break;
    case Ch('s'):
    case Ch('S'): cats.push_back(Cat::Text); break;
    case Ch('p'):
    case Ch('n'): cats.push_back(Cat::Ptr); break;
    case Ch('e'):
    case Ch('E'):
    case Ch('f'):
    case Ch('F'):
    case Ch('g'):
    case Ch('G'): cats.push_back(Cat::Double); break;
    default: break;
  }
  return cats;
}

// One insert sequence found at f[i] == '%': its number, its printf conv (empty
// for none) and where it ends. Returns false when f[i..] is no insert.
template <class Ch>
struct Insert {
  // Insert number, from 1 to 99.
  int number = 0;
  // View into the template of the text between the two '!'; empty when there is none.
  std::basic_string_view<Ch> conv;
  // Index just past the insert, including a closing '!'.
  size_t end = 0;
};

// Takes one or two decimal digits after '%', the first from 1 to 9. A third digit stays literal
// text, so "%123" is insert 12 followed by '3'. "%0" and '%' before a non-digit return false, and
// callers treat them as escapes.
template <class Ch>
bool parse_insert(const Ch* f, size_t n, size_t i, Insert<Ch>& ins) {
  size_t j = i + 1;
  if (j >= n || f[j] < Ch('1') || f[j] > Ch('9')) return false;
  int num = f[j++] - Ch('0');
  if (j < n && f[j] >= Ch('0') && f[j] <= Ch('9')) num = num * 10 + (f[j++] - Ch('0'));
  ins.number = num;
  ins.conv = {};
  // An optional "!conv!" may follow the number; its inner text becomes conv and end moves past the
  // closing '!'.
  if (j < n && f[j] == Ch('!')) {
    size_t k = j + 1;
    while (k < n && f[k] != Ch('!')) ++k;
    if (k < n) {  // "%1!" without its closing '!' is a plain %1 followed by '!'
      ins.conv = std::basic_string_view<Ch>(f + j + 1, k - j - 1);
      j = k + 1;
    }
  }
  ins.end = j;
  return true;
}

template <class Ch>
void wrap_lines(std::basic_string<Ch>& s, size_t width) {
  std::basic_string<Ch> out;
  out.reserve(s.size() + s.size() / width * 2);
  size_t line_len = 0;
  size_t i = 0;
  while (i < s.size()) {
    // An existing CRLF is copied whole and starts a new line count.
    if (s[i] == Ch('\r') && i + 1 < s.size() && s[i + 1] == Ch('\n')) {
      out += s.substr(i, 2);
      i += 2;
      line_len = 0;
      continue;
    }
    if (s[i] == Ch(' ')) {
      out.push_back(s[i++]);
      ++line_len;
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] != Ch(' ') && s[j] != Ch('\r')) ++j;
    size_t word = j - i;
    // The line_len > 0 test keeps a word that begins a line on that line even when it is longer
    // than width, so long words are never split.
    if (line_len > 0 && line_len + word > width) {
      while (!out.empty() && out.back() == Ch(' ')) out.pop_back();
      out.push_back(Ch('\r'));
      out.push_back(Ch('\n'));
      line_len = 0;
    }
    out.append(s, i, word);
    line_len += word;
    i = j;
    // A lone '\r' that is not followed by '\n' is copied and also resets the count.
    if (i < s.size() && s[i] == Ch('\r') && !(i + 1 < s.size() && s[i + 1] == Ch('\n'))) {
      out.push_back(s[i++]);
      line_len = 0;
    }
  }
  s.swap(out);
}

// A result longer than zq::fmt::kMaxBuilt units is never built: empty, and
// *too_long set (when given).
template <class Ch>
std::basic_string<Ch> insert_format(std::basic_string_view<Ch> fv, std::span<const zq::FmtArg> args, DWORD flags,
                                    bool* too_long = nullptr) {
  // Copies the template unit by unit, replacing inserts with formatted arguments and "%x" escapes
  // with their characters, then wraps lines when a width is set.
  const Ch* f = fv.data();
  const size_t n = fv.size();
  const DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  const bool ignore = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
  std::basic_string<Ch> out;
  out.reserve(n + 32);
  // The sink appends each formatted insert to out and raises too_long instead of building an
  // oversized result; that flag is checked after the loop.
  zq::fmt::Sink<Ch> sink;
  sink.str = &out;
  std::basic_string<Ch> pf;  // the printf format of one insert
  size_t i = 0;
  while (i < n) {
    Ch c = f[i];
    if (c == Ch('\r') || c == Ch('\n')) {
      if (width == 0) {
        out.push_back(c);
      } else {
        out.push_back(Ch(' '));
        if (c == Ch('\r') && i + 1 < n && f[i + 1] == Ch('\n')) ++i;
      }
      ++i;
      continue;
    }
    if (c != Ch('%')) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= n) {  // a '%' at the very end stays
      out.push_back(c);
      break;
    }
    Insert<Ch> ins;
    if (parse_insert(f, n, i, ins)) {
      // Insert n starts at args[n-1], and a conversion that reads several values takes the
      // following ones in order. With IGNORE_INSERTS, or too few arguments, the insert is copied
      // verbatim: "%3" with two arguments stays "%3".
      size_t first = static_cast<size_t>(ins.number - 1);
      size_t needed = ins.conv.empty() ? 1 : std::max<size_t>(1, conversion_reads(ins.conv).size());
      if (ignore || first + needed > args.size()) {
        out.append(f + i, ins.end - i);  // left as written
      } else {
        // Builds "%" plus the conversion, or "%s" for a bare insert, and formats it against the
        // arguments starting at first.
        pf.assign(1, Ch('%'));
        if (ins.conv.empty())
          pf.push_back(Ch('s'));
        else
          pf.append(ins.conv);
        zq::fmt::ArraySource src(args.subspan(first));
        zq::fmt::format_core(sink, pf.data(), pf.size(), src);
      }
      i = ins.end;
      continue;
    }
    // Any other "%x" is an escape: %n gives CRLF, %r CR and %t a tab. Any other character is
    // copied as itself, so "%%" gives "%" and "%!" gives "!".
    Ch e = f[i + 1];
    i += 2;
    // "%0" ends the text at this point, so nothing after it is written, a trailing line break
    // included.
    if (e == Ch('0')) break;
    if (e == Ch('n')) {
      out.push_back(Ch('\r'));
      out.push_back(Ch('\n'));
    } else if (e == Ch('r')) {
      out.push_back(Ch('\r'));
    } else if (e == Ch('t')) {
      out.push_back(Ch('\t'));
    } else {
      out.push_back(e);
    }
  }
  if (sink.too_long) {
    if (too_long) *too_long = true;
    return {};
  }
  // Wrapping runs after substitution, so inserted text counts toward the width.
  if (width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK) wrap_lines(out, width);
  return out;
}

// ---------------------------------------------------------------------------
// English system texts.
struct SystemText {
  // Win32 error number, or a full 32-bit HRESULT in kHresultTexts.
  uint32_t id;
  const char* text;
};

// Texts for FORMAT_MESSAGE_FROM_SYSTEM; each ends in CRLF. Lookup is a linear scan, so entries
// need no order. Entry 317 holds inserts, so FormatMessage without IGNORE_INSERTS needs arguments
// for it, or it fails with ERROR_INVALID_PARAMETER.
constexpr SystemText kWin32Texts[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough storage is available to process this command.\r\n"},
    {11, "An attempt was made to load a program with an incorrect format.\r\n"},
    {13, "The data is invalid.\r\n"},
    {14, "Not enough storage is available to complete this operation.\r\n"},
    {18, "There are no more files.\r\n"},
    {19, "The media is write protected.\r\n"},
    {21, "The device is not ready.\r\n"},
    {25, "The drive cannot locate a specific area or track on the disk.\r\n"},
    {29, "The system cannot write to the specified device.\r\n"},
    {30, "The system cannot read from the specified device.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {33, "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {39, "The disk is full.\r\n"},
    {50, "The request is not supported.\r\n"},
    {53, "The network path was not found.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {110, "The system cannot open the device or file specified.\r\n"},
    {111, "The file name is too long.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {120, "This function is not supported on this system.\r\n"},
    {121, "The semaphore timeout period has expired.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {131, "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {170, "The requested resource is in use.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {203, "The system could not find the environment option that was entered.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {230, "The pipe state is invalid.\r\n"},
    {231, "All pipe instances are busy.\r\n"},
    {232, "The pipe is being closed.\r\n"},
    {233, "No process is on the other end of the pipe.\r\n"},
    {234, "More data is available.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {288, "Attempt to release mutex not owned by caller.\r\n"},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {535, "There is a process on other end of the pipe.\r\n"},
    {536, "Waiting for a process to open the other end of the pipe.\r\n"},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {996, "Overlapped I/O event is not in a signaled state.\r\n"},
    {997, "Overlapped I/O operation is in progress.\r\n"},
    {998, "Invalid access to memory location.\r\n"},
    {1004, "Invalid flags.\r\n"},
    {1006, "The volume for a file has been externally altered so that the opened file is no longer valid.\r\n"},
    {1060, "The specified service does not exist as an installed service.\r\n"},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1168, "Element not found.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
};

// Only ids above 0xFFFF that are not of the form 0x8007xxxx are looked up here.
constexpr SystemText kHresultTexts[] = {
    {0x80004001u, "Not implemented\r\n"},
    {0x80004002u, "No such interface supported\r\n"},
    {0x80004003u, "Invalid pointer\r\n"},
    {0x80004004u, "Operation aborted\r\n"},
    {0x80004005u, "Unspecified error\r\n"},
    {0x8000FFFFu, "Catastrophic failure\r\n"},
    {0x80010009u, "The data packet with the marshalled parameter data is incorrect.\r\n"},
    {0x8001000Bu, "The client (caller) cannot marshall the parameter data - low memory, etc.\r\n"},
    {0x8001000Du, "The server (callee) cannot marshall the return data - low memory, etc.\r\n"},
    {0x80010105u, "The server threw an exception.\r\n"},
    {0x80010106u, "Cannot change thread mode after it is set.\r\n"},
    {0x80010108u, "The object invoked has disconnected from its clients.\r\n"},
    {0x8001011Fu, "This operation returned because the timeout period expired.\r\n"},
    {0x80020001u, "Unknown interface.\r\n"},
    {0x80020003u, "Member not found.\r\n"},
    {0x80020004u, "Parameter not found.\r\n"},
    {0x80020005u, "Type mismatch.\r\n"},
    {0x80020006u, "Unknown name.\r\n"},
    {0x80020007u, "No named arguments.\r\n"},
    {0x80020008u, "Bad variable type.\r\n"},
    {0x80020009u, "Exception occurred.\r\n"},
    {0x8002000Au, "Out of present range.\r\n"},
    {0x8002000Bu, "Invalid index.\r\n"},
    {0x8002000Du, "Memory is locked.\r\n"},
    {0x8002000Eu, "Invalid number of parameters.\r\n"},
    {0x8002000Fu, "Parameter not optional.\r\n"},
    {0x8002802Bu, "Element not found.\r\n"},
    {0x80040110u, "Class does not support aggregation (or class object is remote)\r\n"},
    {0x80040111u, "ClassFactory cannot supply requested class\r\n"},
    {0x80040154u, "Class not registered\r\n"},
    {0x800401F0u, "CoInitialize has not been called.\r\n"},
    {0x800401F1u, "CoInitialize has already been called.\r\n"},
    {0x800401F3u, "Invalid class string\r\n"},
    {0x800401FDu, "Object is not connected to server\r\n"},
    {0x80080005u, "Server execution failed\r\n"},
};

// Linear scan that returns the first text with the id, or null.
const char* find_text(const SystemText* table, size_t count, uint32_t id) {
  for (size_t k = 0; k < count; ++k)
    if (table[k].id == id) return table[k].text;
  return nullptr;
}

// ---------------------------------------------------------------------------
// FormatMessage: reads the raw arguments the text names into tagged values.
template <class Ch>
bool collect_raw_args(std::basic_string_view<Ch> f, DWORD flags, va_list* args, std::vector<zq::FmtArg>& out) {
  // Slots 1 to 99 record how each argument number is read; slot 0 is unused. Numbers that no
  // insert names stay Ptr, so gaps still consume one pointer-sized value from a va_list. The first
  // insert to name a number fixes its category.
  std::vector<Cat> cats(100, Cat::Ptr);
  std::vector<bool> named(100, false);
  size_t max_used = 0;
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] != Ch('%')) continue;
    Insert<Ch> ins;
    if (!parse_insert(f.data(), f.size(), i, ins)) {
      ++i;  // skip the escaped character ("%%1" is no insert)
      continue;
    }
    size_t k = static_cast<size_t>(ins.number);
    // A bare insert reads a text pointer, and a conversion that reads nothing still takes one
    // pointer slot. "%2!*d!" marks 2 and 3 as Int32.
    std::vector<Cat> reads = ins.conv.empty() ? std::vector<Cat>{Cat::Text} : conversion_reads(ins.conv);
    if (reads.empty()) reads.push_back(Cat::Ptr);
    for (Cat c : reads) {
      if (k < 100 && !named[k]) {
        cats[k] = c;
        named[k] = true;
      }
      max_used = std::max(max_used, k);
      ++k;
    }
    // ins.end - 1 lets the loop's ++i land exactly on the first unit after the insert.
    i = ins.end - 1;
  }
  // A template without inserts needs no arguments, so a null args is accepted.
  if (max_used == 0) return true;
  if (!args) return false;
  max_used = std::min<size_t>(max_used, 99);
  out.resize(max_used);
  // With ARGUMENT_ARRAY, args is really an array of DWORD_PTR and argument k is raw[k-1].
  // Otherwise the va_list is read in order from 1 to max_used, gaps included, so the order of
  // inserts in the text does not change what is read.
  const bool array = (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0;
  const DWORD_PTR* raw = reinterpret_cast<const DWORD_PTR*>(args);
  for (size_t k = 1; k <= max_used; ++k) {
    zq::FmtArg& a = out[k - 1];
    switch (cats[k]) {
      case Cat::Int32:
        a.kind = zq::FmtArg::Kind::UInt;
        // A 32-bit va_list value is read as int and sign-extended before being stored unsigned.
        // Array slots are taken at full pointer width.
        a.u =
            array ? static_cast<uint64_t>(raw[k - 1]) : static_cast<uint64_t>(static_cast<int64_t>(va_arg(*args, int)));
        break;
      case Cat::Int64:
        a.kind = zq::FmtArg::Kind::UInt;
        a.u = array ? static_cast<uint64_t>(raw[k - 1]) : static_cast<uint64_t>(va_arg(*args, long long));
        break;
      case Cat::Double:
        a.kind = zq::FmtArg::Kind::Double;
        if (array)
          std::memcpy(&a.d, &raw[k - 1], sizeof(double));
        else
          a.d = va_arg(*args, double);
        break;
      case Cat::Text:
      case Cat::Ptr:
        // Text and Ptr are both stored as pointers; the conversion decides how format_core prints
        // them.
        a.kind = zq::FmtArg::Kind::Ptr;
        a.p = array ? reinterpret_cast<const void*>(raw[k - 1]) : va_arg(*args, const void*);
        break;
    }
  }
  return true;
}

template <class Ch>
DWORD format_message_impl(DWORD flags, LPCVOID source, DWORD id, Ch* buffer, DWORD size, va_list* args) {
  // Every failure sets the last error and returns 0 characters.
  auto fail = [](DWORD code) -> DWORD {
    SetLastError(code);
    return 0;
  };
  const bool allocate = (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
  // buffer must be non-null even with ALLOCATE_BUFFER. There it is the address of a Ch* result,
  // which is cleared first so that it stays null on every later failure.
  if (!buffer) return fail(ERROR_INVALID_PARAMETER);
  if (allocate) *reinterpret_cast<Ch**>(buffer) = nullptr;
  std::basic_string<Ch> tmpl;
  // FROM_STRING excludes FROM_SYSTEM and FROM_HMODULE, and source is read as a zero-terminated
  // template of the same unit type.
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    if ((flags & (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE)) || !source)
      return fail(ERROR_INVALID_PARAMETER);
    tmpl = static_cast<const Ch*>(source);
  } else if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
    // System texts are stored as UTF-8, and the wide variant converts them to UTF-16.
    const char* text = zq::system_message_text(id);
    if (!text) return fail(ERROR_MR_MID_NOT_FOUND);
    if constexpr (sizeof(Ch) == 1)
      tmpl = text;
    else
      tmpl = zq::utf8_to_utf16(text);
  } else if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
    return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);  // modules carry no message tables here
  } else {
    // Without any source flag there is no template.
    return fail(ERROR_INVALID_PARAMETER);
  }
  std::vector<zq::FmtArg> list;
  // With IGNORE_INSERTS the arguments are never read, and insert_format leaves the inserts
  // verbatim.
  if (!(flags & FORMAT_MESSAGE_IGNORE_INSERTS) &&
      !collect_raw_args(std::basic_string_view<Ch>(tmpl), flags, args, list))
    return fail(ERROR_INVALID_PARAMETER);
  bool too_long = false;
  std::basic_string<Ch> text = insert_format(std::basic_string_view<Ch>(tmpl), list, flags, &too_long);
  // An oversized result, or one whose length does not fit the DWORD return, reports
  // ERROR_NOT_ENOUGH_MEMORY.
  if (too_long || text.size() >= 0xFFFFFFFFu) return fail(ERROR_NOT_ENOUGH_MEMORY);
  if (allocate) {
    // The block holds the text plus a terminator and at least size units, so size acts as a
    // minimum. The caller releases it with LocalFree.
    size_t units = std::max<size_t>(text.size() + 1, size);
    Ch* mem = static_cast<Ch*>(LocalAlloc(LMEM_FIXED, units * sizeof(Ch)));
    if (!mem) return fail(ERROR_NOT_ENOUGH_MEMORY);
    std::char_traits<Ch>::copy(mem, text.data(), text.size());
    mem[text.size()] = Ch(0);
    *reinterpret_cast<Ch**>(buffer) = mem;
  } else {
    // Here size counts units including the terminator: a 5-unit text needs size of at least 6,
    // otherwise nothing is written.
    if (text.size() + 1 > size) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::char_traits<Ch>::copy(buffer, text.data(), text.size());
    buffer[text.size()] = Ch(0);
  }
  // The count excludes the terminator.
  return static_cast<DWORD>(text.size());
}

}  // namespace

namespace zq {

// Formats with arguments that are already tagged. Without a too_long output, an oversized result
// simply comes back empty.
std::string format_message(std::string_view fmt, std::span<const FmtArg> args, DWORD flags) {
  return insert_format(fmt, args, flags);
}
std::u16string format_message(std::u16string_view fmt, std::span<const FmtArg> args, DWORD flags) {
  return insert_format(fmt, args, flags);
}

// Ids up to 0xFFFF are Win32 codes. An HRESULT of the form 0x8007xxxx maps back to its low 16
// bits, so 0x80070005 gives the text of 5. Everything else is searched in the HRESULT table. The
// result is null when nothing matches.
const char* system_message_text(DWORD id) {
  if (id <= 0xFFFFu) return find_text(kWin32Texts, std::size(kWin32Texts), id);
  if ((id & 0xFFFF0000u) == 0x80070000u) return find_text(kWin32Texts, std::size(kWin32Texts), id & 0xFFFFu);
  return find_text(kHresultTexts, std::size(kHresultTexts), id);
}

}  // namespace zq

// The language id parameter is unnamed and unused; the narrow variant reads and writes UTF-8.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD, LPSTR buffer, DWORD size, va_list* args) {
  return format_message_impl(flags, source, message_id, buffer, size, args);
}
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD, LPWSTR buffer, DWORD size, va_list* args) {
  return format_message_impl(flags, source, message_id, buffer, size, args);
}
