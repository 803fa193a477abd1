// Containers (TBC) and the stream files they name: lists, rename and
// deletes; the capture list of a stream file; the user-data trailer.
#include <cmath>
#include <cstring>

#include "formats/file_names.h"
#include "formats/tbc_format.h"
#include "formats/tbs_format.h"
#include "history/hda_engine.h"
#include "platform/files/files.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "support/functions.h"

namespace zq::history {

namespace {

// A whole container read into memory and checked (5 wrong magic, 38 short).
HRESULT read_container(const std::u16string& path, DWORD access, HANDLE* keep, std::vector<uint8_t>* bytes) {
  HANDLE f = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return hr_of(last_error_or(ERROR_OPEN_FAILED));
  uint64_t size = 0;
  DWORD e = zq::file_size(f, &size);
  // Files larger than 2 GiB (1 << 31 bytes) are refused as invalid data before the buffer is
  // sized, so the whole-file read stays bounded.
  if (!e && size > (uint64_t(1) << 31)) e = ERROR_INVALID_DATA;
  if (!e) {
    bytes->resize(size_t(size));
    e = zq::read_at(f, 0, bytes->data(), bytes->size());
  }
  if (!e) e = tbs::check_tbc_head(bytes->data(), bytes->size());
  // On any error, or when the caller passed no `keep`, the handle is closed here. Otherwise the
  // caller owns the open handle and must close it, as delete_tbs_file does.
  if (e || !keep) {
    CloseHandle(f);
    if (keep) *keep = INVALID_HANDLE_VALUE;
  } else {
    *keep = f;
  }
  return hr_of(e);
}

template <class F>
void for_each_entry(std::vector<uint8_t>& bytes, F f) {
  // The entry count comes from the byte size alone. The walk stops early when an offset cannot be
  // found or the callback returns false. `last` marks the final slot by index, even when that slot
  // is deleted.
  const uint64_t n = tbs::tbc_entry_count(bytes.size());
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t off = 0;
    if (tbs::tbc_entry_offset(bytes.size(), k, &off)) break;
    if (!f(k, off, tbs::TbcEntryRef(bytes.data() + off), k + 1 == n)) break;
  }
}

}  // namespace

HRESULT CZqTrendHDAServerMFC::container_info(const CBstr& container, std::vector<uint8_t>* entries, int* count) {
  entries->clear();
  *count = 0;
  // The name must end in ".TBC" in any case; anything else is rejected before the file is touched.
  if (!zq::ends_with_nocase(container.View(), u".TBC")) return E_INVALIDARG;
  std::vector<uint8_t> bytes;
  if (HRESULT hr = read_container(std::u16string(container.View()), GENERIC_READ, nullptr, &bytes)) return hr;
  for_each_entry(bytes, [&](uint64_t, uint64_t off, tbs::TbcEntryRef e, bool last) {
    // Only the exact value 1 marks a deleted entry; any other value is listed.
    if (e.deleted() == 1) return true;
    // The capture of the last entry may still run: its end is now.
    if (last && e.end_time() == 0) e.set_end_time(std::trunc(GetCurrentTimeMs() / 1000.0) * 1000.0);
    // The copy is taken from the in-memory bytes, so a patched end time reaches the caller but
    // never the file. For example, a clock of 1234567 ms gives 1234000.
    entries->insert(entries->end(), bytes.begin() + ptrdiff_t(off),
                    bytes.begin() + ptrdiff_t(off + tbs::kTbcEntrySize));
    // Each counted entry adds kTbcEntrySize bytes, so the buffer holds exactly count entries.
    ++*count;
    return true;
  });
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::container_file_names(const CBstr& container, CBstr& out, int* count) {
  *count = 0;
  if (!zq::ends_with_nocase(container.View(), u".TBC")) return E_INVALIDARG;
  std::vector<uint8_t> bytes;
  if (HRESULT hr = read_container(std::u16string(container.View()), GENERIC_READ, nullptr, &bytes)) return hr;
  std::u16string list;
  for_each_entry(bytes, [&](uint64_t, uint64_t, tbs::TbcEntryRef e, bool) {
    if (e.deleted() == 1) return true;
    // Every path, the last one included, is followed by the separator.
    list += e.path();
    list += separator_.View();
    ++*count;
    return true;
  });
  out = CBstr::FromChars(list.data(), list.size());
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::file_name_list(const CBstr& folder, std::u16string_view ext, CBstr& out, int* count) {
  *count = 0;
  // An empty folder falls back to the server's own folder.
  const std::u16string dir = folder.Length() ? std::u16string(folder.View()) : folder_;
  // For example, ext ".TBC" gives the pattern "<dir>\*.TBC".
  const std::u16string pattern = dir + u"\\*" + std::u16string(ext);
  std::u16string list;
  WIN32_FIND_DATAW fd{};
  HANDLE find = FindFirstFileW(pattern.c_str(), &fd);
  // When nothing matches, the result is an empty list with S_OK, not an error.
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      list += dir + u"\\" + fd.cFileName;
      list += separator_.View();
      ++*count;
    } while (FindNextFileW(find, &fd));
    FindClose(find);
  }
  out = CBstr::FromChars(list.data(), list.size());
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::rename_container(const CBstr& from, const CBstr& to) {
  // One rename that replaces the target: the target is the old file or the
  // renamed container, never neither.
  const std::u16string a(from.View()), b(to.View());
  // A zero last error is reported as access denied, so a failed move never returns success.
  if (!MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING)) return hr_of(last_error_or(ERROR_ACCESS_DENIED));
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::delete_container(const CBstr& container) {
  const std::u16string path(container.View());
  std::vector<uint8_t> bytes;
  // Opening for writing, though the handle is not kept, makes a read-only or locked container fail
  // here before any stream file is deleted.
  if (HRESULT hr = read_container(path, GENERIC_READ | GENERIC_WRITE, nullptr, &bytes)) return hr;
  for_each_entry(bytes, [&](uint64_t, uint64_t, tbs::TbcEntryRef e, bool) {
    // Only stream files: a damaged entry never names another kind of file.
    const std::u16string tbs_path = e.path();
    // Entries marked deleted are walked too, and a failed delete of a stream file is ignored. The
    // container itself goes last.
    if (zq::ends_with_nocase(tbs_path, u".TBS")) DeleteFileW(tbs_path.c_str());
    return true;
  });
  if (!DeleteFileW(path.c_str())) return hr_of(last_error_or(ERROR_ACCESS_DENIED));
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::delete_tbs_file(const CBstr& container, const CBstr& tbs_name) {
  const std::u16string tbs_path(tbs_name.View());
  // With no container named, only the stream file is deleted.
  if (container.Length() != 0) {
    HANDLE f = INVALID_HANDLE_VALUE;
    std::vector<uint8_t> bytes;
    if (HRESULT hr = read_container(std::u16string(container.View()), GENERIC_READ | GENERIC_WRITE, &f, &bytes))
      return hr;
    DWORD e = 0;
    for_each_entry(bytes, [&](uint64_t, uint64_t off, tbs::TbcEntryRef entry, bool) {
      // The path is compared ignoring case, and only the first live match is marked.
      if (entry.deleted() == 1 || !zq::equal_nocase(entry.path(), tbs_path)) return true;
      const uint32_t one = 1;
      // The flag is written into the container file at the entry's offset, not into the in-memory
      // copy.
      e = zq::write_at(f, off + tbs::TbcEntryView::kDeleted, &one, sizeof one);
      return false;
    });
    // A failed mark leaves the stream file in place. When no entry matches, `e` stays zero and the
    // file is still deleted.
    CloseHandle(f);
    if (e) return hr_of(e);
  }
  if (!DeleteFileW(tbs_path.c_str())) return hr_of(last_error_or(ERROR_ACCESS_DENIED));
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::capture_info(const CBstr& tbs_name, std::vector<uint8_t>* records, int* count) {
  records->clear();
  *count = 0;
  if (!zq::ends_with_nocase(tbs_name.View(), u".TBS")) return E_INVALIDARG;
  const std::u16string path(tbs_name.View());
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return hr_of(last_error_or(ERROR_OPEN_FAILED));
  HRESULT hr = S_OK;
  tbs::HandleSource src(f);
  tbs::TbsFileLayout layout;
  uint8_t magic[sizeof(uint32_t)];
  // The magic is checked before the full scan, so a file that is not a stream file is refused
  // cheaply.
  if (DWORD e = src.error() ? src.error() : src.read_at(tbs::TbsHeaderView::kMagic, magic, sizeof magic))
    hr = hr_of(e);
  else if (bytes::get<uint32_t>(magic, 0) != tbs::kTbsMagic)
    hr = hr_of(ERROR_ACCESS_DENIED);
  else if (DWORD e2 = tbs::scan_tbs_file(src, &layout))
    hr = hr_of(e2);
  std::vector<uint8_t> header(tbs::kTbsHeaderSize);
  // The loop runs only when the checks passed; otherwise the layout is empty anyway.
  for (size_t k = 0; hr == S_OK && k < layout.captures.size(); ++k) {
    if (DWORD e = src.read_at(layout.captures[k].header_offset, header.data(), header.size())) {
      hr = hr_of(e);
      break;
    }
    tbs::TbsHeaderView h(header.data());
    CBstr start_text, end_text;
    FormatTimeText(h.capture_start(), start_text);
    FormatTimeText(h.capture_end(), end_text);
    const size_t at = records->size();
    records->resize(at + tbs::kTbcEntrySize);
    tbs::TbcEntryRef entry(records->data() + at);
    // The entry is first filled from the capture header with an empty container path, then updated
    // with the same header and times.
    tbs::fill_tbc_entry(entry, h, u"", start_text.View(), end_text.View());
    tbs::update_tbc_entry(entry, h, start_text.View(), end_text.View());
    // The capture number is the capture's index in the layout, cut to 16 bits.
    entry.set_capture_number(uint16_t(k));
  }
  CloseHandle(f);
  // On any failure, the records already built are dropped and the count stays zero.
  if (hr != S_OK) {
    records->clear();
    return hr;
  }
  *count = int(layout.captures.size());
  return S_OK;
}

// ---------------------------------------------------------------------------
// User data.
HRESULT CZqTrendHDAServerMFC::read_user_data(LONG handle, std::vector<uint8_t>* out) {
  out->clear();
  TrendHandle* h = find(handle);
  // Only handles opened on a stream file carry a user-data trailer.
  if (!h || h->file_type != tbs::kTrendFileStream) return E_INVALIDARG;
  tbs::HandleSource src(h->file);
  if (src.error()) return hr_of(src.error());
  tbs::TbsFileLayout layout;
  // The file is scanned on every call, so the layout reflects writes made since the handle was
  // opened.
  if (DWORD e = tbs::scan_tbs_file(src, &layout)) return hr_of(e);
  if (DWORD e = tbs::read_user_data(src, layout, out)) return hr_of(e);
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::write_user_data(LONG handle, const uint8_t* data, uint32_t size) {
  TrendHandle* h = find(handle);
  if (!h || h->file_type != tbs::kTrendFileStream) return E_INVALIDARG;
  tbs::HandleSource src(h->file);
  if (src.error()) return hr_of(src.error());
  tbs::TbsFileLayout layout;
  if (DWORD e = tbs::scan_tbs_file(src, &layout)) return hr_of(e);
  // The layout comes from the fresh scan, and the write goes through the handle's own file.
  if (DWORD e = tbs::write_user_data(h->file, layout, data, size)) return hr_of(e);
  return S_OK;
}

}  // namespace zq::history
