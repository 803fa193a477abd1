// Small helpers of every trend module: child tables, the spin lock, the
// millisecond clock, registry reads with defaults, local time texts, folder
// creation, the low-disk test, and the access code and name marker that keep
// internal calls internal.
#pragma once

#include <cstddef>

#include "platform/system/registry.h"
#include "platform/types.h"
#include "support/cbstr.h"
#include "support/zqerrors.h"

// ---------------------------------------------------------------------------
// Child tables: plain heap arrays with a count (capacity) kept by the owner.
//
// GrowArray: a new zero-filled array of (*count + step) elements of
// element_size bytes receives the old elements; the old array is freed and
// *count grows by step. E_OUTOFMEMORY (nothing changed) when the new array
// cannot be had or its size overflows; E_INVALIDARG for a null pointer, a
// negative count, a step below 1 or an element size of 0. Free the array
// with FreeArray (std::free).
HRESULT GrowArray(int* count, int step, size_t element_size, void** array);
template <class T>
HRESULT GrowArray(int* count, int step, T** array) {
  void* p = *array;
  HRESULT hr = GrowArray(count, step, sizeof(T), &p);
  *array = static_cast<T*>(p);
  return hr;
}
void FreeArray(void* array);

// Moves the pointer-sized entries after `index` one place down and nulls
// entry count - 1; the caller lowers its count. E_INVALIDARG (nothing moved)
// for a null array or an index outside 0..count-1.
HRESULT RemoveArrayEntry(void** array, int index, int count);
template <class T>
HRESULT RemoveArrayEntry(T** array, int index, int count) {
  return RemoveArrayEntry(reinterpret_cast<void**>(array), index, count);
}

// ---------------------------------------------------------------------------
// Spin lock on one 32-bit word (0 free, 1 taken) that may lie misaligned in
// a mapped file: exchanges 1 in until the old value was 0, sleeping 1 ms
// (the platform clock's Sleep) between tries.
void SpinLockAcquire(void* lock_word);
void SpinLockRelease(void* lock_word);

// ---------------------------------------------------------------------------
// Current time in milliseconds since 1970 (UTC) on the platform clock.
void GetCurrentTimeMs(double* ms);
double GetCurrentTimeMs();

// ---------------------------------------------------------------------------
// Registry. Buffer sizes count bytes.
//
// ReadRegistryValueWithDefault: the buffer holds the default (default_len
// bytes) on entry. Opens the key (creating it when missing) and reads the
// value into the buffer. When the value is missing, the default is written
// to it. When the value exists but cannot be used (longer than the buffer,
// or of another type), the stored value is left alone and the buffer keeps
// the default. A text read is always terminated within the buffer.
// Returns 0 when the buffer holds the stored value or the default was
// written back, else the registry error.
LONG ReadRegistryValueWithDefault(HKEY root, const char* sub_key, const char* value_name, DWORD type, DWORD buffer_size,
                                  DWORD default_len, void* buffer);
LONG ReadRegistryValueWithDefault(HKEY root, const char16_t* sub_key, const char16_t* value_name, DWORD type,
                                  DWORD buffer_size, DWORD default_len, void* buffer);
// Reads a value; the registry error of opening the key or reading the value
// (0 when read). A text read is terminated within the buffer.
LONG ReadRegistryValue(HKEY root, const char* sub_key, const char* value_name, DWORD ignored, DWORD buffer_size,
                       DWORD ignored2, void* buffer);
LONG ReadRegistryValue(HKEY root, const char16_t* sub_key, const char16_t* value_name, DWORD ignored, DWORD buffer_size,
                       DWORD ignored2, void* buffer);

// ---------------------------------------------------------------------------
// Local time texts ($TZ), in the user locale's short date form:
//   FormatTimeText       "<date> hh:mm:ss.mmm"
//   FormatCsvTimeText    "<date>,hh:mm:ss;mmm"
//   FormatFileTimeStamp  "YYMMDDhhmmss" (12 digits)
// The milliseconds are split into whole seconds (cut toward zero) and the
// remaining milliseconds. A time outside the calendar gives an empty text.
void FormatTimeText(double ms, CBstr& text);
void FormatCsvTimeText(double ms, CBstr& text);
void FormatFileTimeStamp(int32_t seconds, CBstr& text);

// ---------------------------------------------------------------------------
// Folders and disks (path texts in the system's form).
//
// Creates every missing level of the path ("C:\a\b\c"); stops at the first
// level that neither exists nor can be created. True when the whole path
// exists as a folder afterwards.
bool CreateFolderPath(const char16_t* path);
bool CreateFolderPath(const char* path);
// The process's current folder in the system's form; false when unreadable.
bool GetCurrentFolder(CBstr& folder);
// True when the drive of the folder has fewer free bytes than
// min(limit_mb x 1,000,000, 20 % of its size), or when it cannot be asked.
bool IsDiskSpaceLow(const char16_t* folder, double limit_mb);
bool IsDiskSpaceLow(const char* folder, double limit_mb);

// head = the text before the first "\", tail = the text after it; without a
// "\" the head is empty and the tail is the whole text.
void SplitAtBackslash(const CBstr& text, CBstr& head, CBstr& tail);

// True for NaN and infinities.
bool IsNanOrInfinite(double value);

// ---------------------------------------------------------------------------
// Internal calls.
//
// Methods for the modules themselves take the access code as their first
// string argument; any other argument (null and empty included) is refused
// with ZQ_E_INTERNALUSEONLY.
inline constexpr char16_t kZqAccessCode[] = u"MoazBwzEkyoMsqmiTwoxMr";
const char16_t* GetAccessCode();
bool IsAccessCode(BSTR argument);
HRESULT CheckAccessCode(BSTR argument);  // S_OK or ZQ_E_INTERNALUSEONLY

// Internal look-ups of a control system pass "<name>,<marker>".
inline constexpr char16_t kZqNameMarker[] = u"1K2e3e4p5O6u7t8O9f0T1h2i3s4Z5o6n7e";
CBstr AppendNameMarker(const CBstr& name);
// S_OK when the text after the first comma equals the marker (ordinal),
// else ZQ_E_ACCESSDENIED; the name keeps the part before the first comma.
HRESULT CheckNameMarker(CBstr& name);
HRESULT GetAccessDeniedCode();
