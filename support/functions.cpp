/*
 * Implements the shared helpers of the trend modules: heap child tables grown with calloc and
 * released with free, a sleeping spin lock on an exchanged word, a millisecond wall clock,
 * registry reads, folder creation, a disk-space test, a path split, and the checks of the access
 * code and name marker. None of them keeps state of its own; they act only on what the caller
 * passes in, the registry or the file system. The narrow and wide registry entry points each share
 * one template, with RegA or RegW supplying the matching API calls and character size. The UTF-8
 * path overloads convert their text and call the UTF-16 forms.
 */
#include "support/functions.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "platform/system/lasterror.h"
#include "platform/text/text.h"
#include "platform/text/utf.h"

// ---------------------------------------------------------------------------
// child tables

HRESULT GrowArray(int* count, int step, size_t element_size, void** array) {
  // Every argument check comes before any allocation, so a refused call leaves *count and *array
  // untouched.
  if (!count || !array || *count < 0 || step < 1 || element_size == 0) return E_INVALIDARG;
  // Keeps the new count representable as an int; for example, *count = INT_MAX - 2 with step 4 is
  // refused before anything is allocated.
  if (*count > INT_MAX - step) return E_OUTOFMEMORY;
  const size_t old_n = static_cast<size_t>(*count);
  const size_t new_n = old_n + static_cast<size_t>(step);
  // Guards the byte total new_n * element_size against size_t overflow before it is asked for.
  if (new_n > SIZE_MAX / element_size) return E_OUTOFMEMORY;
  // calloc zero-fills, so the step new slots start as zero (null pointers in pointer tables).
  // Example: count 4 and step 4 give 8 slots; the first 4 are copied below and the last 4 stay
  // zero.
  void* fresh = std::calloc(new_n, element_size);
  if (!fresh) return E_OUTOFMEMORY;
  // A null old array or a count of 0 copies nothing; the free call below then receives the null
  // pointer, which std::free accepts.
  if (*array && old_n) std::memcpy(fresh, *array, old_n * element_size);
  std::free(*array);
  *array = fresh;
  *count += step;
  return S_OK;
}

void FreeArray(void* array) { std::free(array); }

HRESULT RemoveArrayEntry(void** array, int index, int count) {
  // count is the caller's current number of entries; an index equal to it or past it is refused.
  if (!array || index < 0 || index >= count) return E_INVALIDARG;
  // Example: with count 3 and index 0, entry 0 takes entry 1 and entry 1 takes entry 2.
  for (int i = index; i < count - 1; ++i) array[i] = array[i + 1];
  // The last slot, now a duplicate of its neighbour, is nulled so that no stale pointer remains
  // after the caller lowers its count; with count 1 only this line runs.
  array[count - 1] = nullptr;
  return S_OK;
}

// ---------------------------------------------------------------------------
// spin lock

// The 1 ms between tries is real time, as the communication library's locks
// wait: a lock's back-off is no timing of the system, and on a test clock
// that stands still it would never end.
void SpinLockAcquire(void* lock_word) {
  // The exchange returns the word's previous value. A 0 means this thread turned the word from
  // free to taken; a 1 means another holder owns it, so the thread waits and tries again. No retry
  // limit bounds the wait.
  while (zq::interlocked_exchange_unaligned(lock_word, 1) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Release is a plain exchange of 0; it does not check that the caller holds the lock.
void SpinLockRelease(void* lock_word) { zq::interlocked_exchange_unaligned(lock_word, 0); }

// ---------------------------------------------------------------------------
// clock

void GetCurrentTimeMs(double* ms) {
  // _ftime64 gives whole seconds since 1970 and a separate millisecond part, combined below; for
  // example, time 12 and millitm 345 give 12345.0.
  __timeb64 now{};
  _ftime64(&now);
  *ms = static_cast<double>(now.time) * 1000.0 + static_cast<double>(now.millitm);
}

double GetCurrentTimeMs() {
  double ms = 0;
  GetCurrentTimeMs(&ms);
  return ms;
}

// ---------------------------------------------------------------------------
// registry

namespace {

// The three registry text types count as interchangeable when a stored value is matched against
// the requested type.
bool is_text_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Terminates a text value within the buffer (the stored value may lack its
// zero, or fill the buffer exactly).
void terminate_text(void* buffer, DWORD buffer_size, DWORD got, size_t unit) {
  // A buffer smaller than one character has no room for a terminator, so nothing is written.
  if (buffer_size < unit) return;
  DWORD at = got;
  // A value that fills the buffer exactly loses its last character to the terminator; for example,
  // 10 bytes of wide text in a 10-byte buffer put the zero at bytes 8 and 9.
  if (at > buffer_size - unit) at = static_cast<DWORD>(buffer_size - unit);
  // Rounds down to a character boundary, so an odd byte count of wide text, such as 7, puts the
  // terminator at bytes 6 and 7.
  at -= at % unit;
  std::memset(static_cast<char*>(buffer) + at, 0, unit);
}

// Narrow registry calls; unit is the byte size of one character, used by terminate_text.
struct RegA {
  using Ch = char;
  static constexpr size_t unit = 1;
  static LONG open(HKEY r, const Ch* k, REGSAM sam, HKEY* out) { return RegOpenKeyExA(r, k, 0, sam, out); }
  static LONG create(HKEY r, const Ch* k, REGSAM sam, HKEY* out) {
    return RegCreateKeyExA(r, k, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, out, nullptr);
  }
  static LONG query(HKEY k, const Ch* n, DWORD* type, void* buf, DWORD* size) {
    return RegQueryValueExA(k, n, nullptr, type, static_cast<BYTE*>(buf), size);
  }
  static LONG set(HKEY k, const Ch* n, DWORD type, const void* buf, DWORD size) {
    return RegSetValueExA(k, n, 0, type, static_cast<const BYTE*>(buf), size);
  }
};

// Wide counterpart of RegA, with two-byte characters.
struct RegW {
  using Ch = char16_t;
  static constexpr size_t unit = 2;
  static LONG open(HKEY r, const Ch* k, REGSAM sam, HKEY* out) { return RegOpenKeyExW(r, k, 0, sam, out); }
  static LONG create(HKEY r, const Ch* k, REGSAM sam, HKEY* out) {
    return RegCreateKeyExW(r, k, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, out, nullptr);
  }
  static LONG query(HKEY k, const Ch* n, DWORD* type, void* buf, DWORD* size) {
    return RegQueryValueExW(k, n, nullptr, type, static_cast<BYTE*>(buf), size);
  }
  static LONG set(HKEY k, const Ch* n, DWORD type, const void* buf, DWORD size) {
    return RegSetValueExW(k, n, 0, type, static_cast<const BYTE*>(buf), size);
  }
};

template <class R>
LONG read_with_default(HKEY root, const typename R::Ch* sub_key, const typename R::Ch* value_name, DWORD type,
                       DWORD buffer_size, DWORD default_len, void* buffer) {
  // The buffer is required because it carries the default in and the result out.
  if (!buffer) return ERROR_INVALID_PARAMETER;
  // A default longer than the buffer is cut to the buffer's size.
  if (default_len > buffer_size) default_len = buffer_size;
  // Create and set rights are requested because a missing key is created and a missing value is
  // written back.
  const REGSAM sam = KEY_QUERY_VALUE | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
  HKEY key = nullptr;
  // Any failure to open, not only a missing key, leads to a create attempt; if that also fails,
  // the create's error is returned.
  LONG rc = R::open(root, sub_key, sam, &key);
  if (rc != ERROR_SUCCESS) rc = R::create(root, sub_key, sam, &key);
  if (rc != ERROR_SUCCESS) return rc;

  // The default is kept aside: a failed read must not leave half a value.
  std::vector<unsigned char> preset(static_cast<const unsigned char*>(buffer),
                                    static_cast<const unsigned char*>(buffer) + default_len);
  DWORD got_type = 0;
  // On input this is the buffer's capacity; on output it is the stored value's byte length, or the
  // length needed when the value does not fit.
  DWORD size = buffer_size;
  rc = R::query(key, value_name, &got_type, buffer, &size);
  // True when both types are texts or both are not.
  const bool text_ok = is_text_type(type) == is_text_type(got_type);
  // Accepted cases: a successful read of exactly the requested type, or of any text type when a
  // text was requested. For example, REG_EXPAND_SZ satisfies a REG_SZ request, but REG_DWORD never
  // satisfies REG_BINARY.
  if (rc == ERROR_SUCCESS && (got_type == type || (text_ok && is_text_type(type)))) {
    // Only texts are terminated; binary and number values are left as read.
    if (is_text_type(type)) terminate_text(buffer, buffer_size, size, R::unit);
  } else {
    // The query may already have written into the buffer, so the saved default is restored on
    // every failure path, ERROR_MORE_DATA included.
    if (!preset.empty()) std::memcpy(buffer, preset.data(), preset.size());
    // Only a missing value is written back. The result is then the write's, so 0 means the default
    // is now stored.
    if (rc == ERROR_FILE_NOT_FOUND) {
      rc = R::set(key, value_name, type, preset.data(), default_len);
    } else if (rc == ERROR_SUCCESS) {
      rc = ERROR_INVALID_DATA;  // a value of another type: keep it, use the default
    }
  }
  RegCloseKey(key);
  return rc;
}

// Plain read: the key is only opened, never created, and the buffer is not restored when the read
// fails.
template <class R>
LONG read_value(HKEY root, const typename R::Ch* sub_key, const typename R::Ch* value_name, DWORD buffer_size,
                void* buffer) {
  if (!buffer) return ERROR_INVALID_PARAMETER;
  HKEY key = nullptr;
  LONG rc = R::open(root, sub_key, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD type = 0;
  DWORD size = buffer_size;
  rc = R::query(key, value_name, &type, buffer, &size);
  // The stored type is not checked against any request; a value of any text type is terminated,
  // and any other value is left as read.
  if (rc == ERROR_SUCCESS && is_text_type(type)) terminate_text(buffer, buffer_size, size, R::unit);
  RegCloseKey(key);
  return rc;
}

}  // namespace

LONG ReadRegistryValueWithDefault(HKEY root, const char* sub_key, const char* value_name, DWORD type, DWORD buffer_size,
                                  DWORD default_len, void* buffer) {
  return read_with_default<RegA>(root, sub_key, value_name, type, buffer_size, default_len, buffer);
}

LONG ReadRegistryValueWithDefault(HKEY root, const char16_t* sub_key, const char16_t* value_name, DWORD type,
                                  DWORD buffer_size, DWORD default_len, void* buffer) {
  return read_with_default<RegW>(root, sub_key, value_name, type, buffer_size, default_len, buffer);
}

// The type and default-length arguments are accepted and ignored, so the signature matches
// ReadRegistryValueWithDefault.
LONG ReadRegistryValue(HKEY root, const char* sub_key, const char* value_name, DWORD, DWORD buffer_size, DWORD,
                       void* buffer) {
  return read_value<RegA>(root, sub_key, value_name, buffer_size, buffer);
}

LONG ReadRegistryValue(HKEY root, const char16_t* sub_key, const char16_t* value_name, DWORD, DWORD buffer_size, DWORD,
                       void* buffer) {
  return read_value<RegW>(root, sub_key, value_name, buffer_size, buffer);
}

// ---------------------------------------------------------------------------
// folders and disks

namespace {
// Both separators are accepted, so Windows and Linux path forms are split the same way.
bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

bool folder_exists(const std::u16string& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates one level; true when it exists as a folder afterwards.
bool make_level(const std::u16string& path) {
  // CreateDirectoryW also fails for a folder that already exists; the attribute check then decides
  // whether that failure is harmless, and a file of the same name counts as a failure.
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  return folder_exists(path);
}
}  // namespace

bool CreateFolderPath(const char16_t* path) {
  // Null and empty paths are refused without touching the file system.
  if (!path || !*path) return false;
  const std::u16string p(path);
  // The first level starts past a drive ("C:\") or a server prefix ("\\srv").
  size_t start = 0;
  if (size_t drive = p.find(u":\\"); drive != std::u16string::npos)
    start = drive + 2;
  else if (size_t server = p.find(u"\\\\"); server != std::u16string::npos)
    start = server + 2;
  else if (is_sep(p[0]))
    start = 1;  // an absolute Linux path
  // Each separator after start that follows a non-separator ends a level, whose prefix is created
  // in turn; doubled separators are skipped. Example: "C:\a\b" starts at 3, creates "C:\a" at the
  // separator at index 4, and then the full path below.
  for (size_t i = start; i < p.size(); ++i) {
    if (!is_sep(p[i]) || i == 0 || is_sep(p[i - 1])) continue;
    if (!make_level(p.substr(0, i))) return false;
  }
  // The full path is the last level, so a path with no separator past start is created in this
  // single step.
  return make_level(p);
}

bool CreateFolderPath(const char* path) {
  if (!path) return false;
  // The UTF-8 text is converted and passed on; an empty text reaches the UTF-16 form and is
  // refused there.
  return CreateFolderPath(zq::utf8_to_utf16(path).c_str());
}

bool GetCurrentFolder(CBstr& folder) {
  // getcwd fails with ERANGE while the buffer is too small. The buffer doubles from 200 bytes, and
  // a failure once it is past 1 MiB ends the search, so the largest attempt is 1,638,400 bytes.
  std::vector<char> buf(200);
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return false;
    buf.resize(buf.size() * 2);
  }
  // The result is converted to the system's path form before it is stored as a counted string.
  std::u16string text = zq::to_system_path_w(buf.data());
  folder = CBstr::FromChars(text.data(), text.size());
  return true;
}

bool IsDiskSpaceLow(const char16_t* folder, double limit_mb) {
  // Megabytes here are decimal: a limit of 500 means 500,000,000 bytes.
  const double limit = limit_mb * 1000000.0;
  // The folder's drive is asked directly (the process's current folder is
  // never switched, so other threads are not disturbed).
  SetLastError(0);
  ULARGE_INTEGER available{}, total{}, total_free{};
  // A query that fails reports low space.
  if (!GetDiskFreeSpaceExW(folder, &available, &total, &total_free)) return true;
  // Each 64-bit count is rebuilt from its two 32-bit halves as a double. The bytes available to
  // the caller are compared, not the drive's total free bytes.
  const double free_bytes = static_cast<double>(available.u.HighPart) * 4294967296.0 + available.u.LowPart;
  const double total_bytes = static_cast<double>(total.u.HighPart) * 4294967296.0 + total.u.LowPart;
  // Example: a limit of 500 MB on a 1 GB drive gives min(500 MB, 200 MB) = 200 MB, so 150 MB free
  // is low and 250 MB free is not.
  return free_bytes < std::min(limit, 0.2 * total_bytes);
}

bool IsDiskSpaceLow(const char* folder, double limit_mb) {
  // A null path is passed on as null rather than converted.
  if (!folder) return IsDiskSpaceLow(static_cast<const char16_t*>(nullptr), limit_mb);
  return IsDiskSpaceLow(zq::utf8_to_utf16(folder).c_str(), limit_mb);
}

void SplitAtBackslash(const CBstr& text, CBstr& head, CBstr& tail) {
  const int at = text.Find(u'\\');
  if (at < 0) {
    CBstr whole(text);  // text may be head or tail
    head = u"";
    tail = std::move(whole);
    return;
  }
  // Both parts are built before either output is assigned, because head or tail may be the text
  // itself.
  CBstr h = text.Left(at), t = text.Mid(at + 1);
  head = std::move(h);
  tail = std::move(t);
}

bool IsNanOrInfinite(double value) { return !std::isfinite(value); }

// ---------------------------------------------------------------------------
// internal calls

const char16_t* GetAccessCode() { return kZqAccessCode; }

// The BSTR is wrapped and compared in full with the access code; a null or empty argument never
// matches it.
bool IsAccessCode(BSTR argument) { return CBstr(argument) == kZqAccessCode; }

HRESULT CheckAccessCode(BSTR argument) { return IsAccessCode(argument) ? S_OK : ZQ_E_INTERNALUSEONLY; }

// Builds "<name>,<marker>", the form that CheckNameMarker accepts.
CBstr AppendNameMarker(const CBstr& name) {
  CBstr r(name);
  r += u",";
  r += kZqNameMarker;
  return r;
}

HRESULT CheckNameMarker(CBstr& name) {
  // Only the first comma splits; for example, "a,b,<marker>" leaves the name "a" and the suffix
  // "b,<marker>", which is refused.
  const int comma = name.Find(u',');
  CBstr suffix;
  if (comma >= 0) {
    suffix = name.Mid(comma + 1);
    // The name is cut even when the marker turns out to be wrong. Without a comma the name stays
    // whole and the empty suffix is refused.
    name = name.Left(comma);
  }
  return suffix == kZqNameMarker ? S_OK : ZQ_E_ACCESSDENIED;
}

HRESULT GetAccessDeniedCode() { return ZQ_E_ACCESSDENIED; }
