// Streaming engine: the container (entries of captures), container rename
// and delete, stream-file delete and item renames inside stream files.
#include <filesystem>
#include <vector>

#include "formats/tbc_format.h"
#include "formats/tbs_format.h"
#include "formats/tbs_names.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "streaming/stream_engine.h"
#include "support/functions.h"

namespace zq::stream {

namespace {

// The file's size, 0 when it cannot be asked (nothing is then read from it).
uint64_t SizeOf(HANDLE h) {
  uint64_t size = 0;
  return zq::file_size(h, &size) == 0 ? size : 0;
}

// Opens for reading and writing while other handles may still read, write or delete the same file.
// `disposition` is either create-or-truncate (CREATE_ALWAYS) or must-exist (OPEN_EXISTING). On
// failure it returns INVALID_HANDLE_VALUE, which every caller checks.
HANDLE OpenShared(const char16_t* path, DWORD disposition) {
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The path is first mapped by zq::resolve_path, then resolved by weakly_canonical, which accepts a
// tail that does not exist yet (a rename target). Any error gives an empty path.
std::filesystem::path Canonical(std::u16string_view system_path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::path(zq::resolve_path(system_path)), ec);
  return ec ? std::filesystem::path() : p;
}

bool SamePath(const CBstr& a, const CBstr& b) {
  // An empty string never matches, so with no current container path no file counts as the current
  // one.
  if (a.Length() == 0 || b.Length() == 0) return false;
  return Canonical(a.View()) == Canonical(b.View());
}

}  // namespace

// A container or stream file the object may act on: its name ends in the
// extension and it lies directly in the data folder (after path mapping).
bool CZqTrendTBDataStreamingMFC::InDataFolder(const CBstr& path, const char16_t* extension) const {
  const std::u16string_view v = path.View();
  const std::u16string_view ext(extension);
  // The extension is compared exactly on the raw text, case included. A name that is only the
  // extension is refused, since its size is not greater than the extension's.
  if (v.size() <= ext.size() || v.substr(v.size() - ext.size()) != ext) return false;
  const std::filesystem::path file = Canonical(v);
  const std::filesystem::path folder = Canonical(folder_.View());
  // The parent must equal the folder exactly, so a file in a subfolder of the data folder is
  // refused.
  if (file.empty() || folder.empty() || !file.has_filename()) return false;
  return file.parent_path() == folder;
}

// ---------------------------------------------------------------------------
// the object's container

DWORD CZqTrendTBDataStreamingMFC::OpenContainer(const RateGroup& g) {
  // An open container is kept, so every AppendEntry after the first writes into the same file.
  if (container_ != INVALID_HANDLE_VALUE) return 0;
  // The folder is created first so the CreateFileW below can succeed on first use.
  CreateFolderPath(folder_.Str());
  std::u16string path;
  DWORD err = 0;
  // A set container name gives the file name. Otherwise the name is built from cs_name_, name_,
  // the group's rate in whole microseconds, and a stamp of the current second (milliseconds /
  // 1000, truncated to int32).
  if (container_name_.Length() > 0) {
    err = tbs::build_tbc_path_named(folder_.View(), container_name_.View(), &path);
  } else {
    CBstr stamp;
    FormatFileTimeStamp(static_cast<int32_t>(GetCurrentTimeMs() / 1000.0), stamp);
    err = tbs::build_tbc_path_unnamed(folder_.View(), cs_name_.View(), name_.View(), uint32_t(g.rate_us), stamp.View(),
                                      &path);
  }
  if (err) return err;
  // CREATE_ALWAYS truncates any file of that name, and a fresh head is then written at offset 0.
  HANDLE h = OpenShared(path.c_str(), CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return zq::last_error_or(ERROR_OPEN_FAILED);
  uint8_t head[tbs::kTbcHeadSize];
  tbs::init_tbc_head(head);
  err = zq::write_at(h, 0, head, sizeof head);
  // On a failed head write the handle is closed and container_ stays invalid, so the next call
  // tries again.
  if (err) {
    CloseHandle(h);
    return err;
  }
  container_ = h;
  container_path_ = path.c_str();
  // A new container starts with no stream files listed.
  listed_paths_.clear();
  return 0;
}

void CZqTrendTBDataStreamingMFC::CloseContainer() {
  if (container_ != INVALID_HANDLE_VALUE) CloseHandle(container_);
  // Reset unconditionally, so calling this twice is harmless.
  container_ = INVALID_HANDLE_VALUE;
}

DWORD CZqTrendTBDataStreamingMFC::AppendEntry(RateGroup& g) {
  DWORD err = OpenContainer(g);
  if (err) return err;
  std::vector<uint8_t> entry(tbs::kTbcEntrySize, 0);
  tbs::TbsHeaderView h(g.tbs_view);
  CBstr start_text, end_text;
  FormatTimeText(h.capture_start(), start_text);
  FormatTimeText(h.capture_end(), end_text);
  tbs::fill_tbc_entry(tbs::TbcEntryRef(entry.data()), h, g.tbs_path.View(), start_text.View(), end_text.View());
  uint64_t size = 0;
  // The current size decides, through tbc_append_offset, where the new entry goes. The entry is
  // then written there whole.
  if ((err = zq::file_size(container_, &size)) != 0) return err;
  const uint64_t offset = tbs::tbc_append_offset(size);
  err = zq::write_at(container_, offset, entry.data(), entry.size());
  if (err) return err;
  // The offset is kept so UpdateEntry rewrites this same entry. An offset of 0 means no entry,
  // which UpdateEntry skips.
  g.entry_offset = offset;
  listed_paths_.insert(std::u16string(g.tbs_path.View()));
  return 0;
}

DWORD CZqTrendTBDataStreamingMFC::UpdateEntry(RateGroup& g, bool deleted) {
  // No open container or no entry yet is not an error: it returns 0 without touching any file.
  if (container_ == INVALID_HANDLE_VALUE || g.entry_offset == 0) return 0;
  std::vector<uint8_t> entry(tbs::kTbcEntrySize, 0);
  // The stored entry is read back first so fields not set below, such as the stream-file path,
  // keep their values.
  DWORD err = zq::read_at(container_, g.entry_offset, entry.data(), entry.size());
  if (err) return err;
  tbs::TbcEntryRef ref(entry.data());
  if (deleted) {
    // Marking deleted sets only the flag; the capture times stay as stored.
    ref.set_deleted(1);
  } else {
    tbs::TbsHeaderView h(g.tbs_view);
    CBstr start_text, end_text;
    FormatTimeText(h.capture_start(), start_text);
    FormatTimeText(h.capture_end(), end_text);
    tbs::update_tbc_entry(ref, h, start_text.View(), end_text.View());
  }
  return zq::write_at(container_, g.entry_offset, entry.data(), entry.size());
}

// ---------------------------------------------------------------------------
// container files

HRESULT CZqTrendTBDataStreamingMFC::RenameTBDSContainerFile(const CBstr& from, const CBstr& to) {
  std::lock_guard lock(mu_);
  if (!InDataFolder(from, u".TBC") || !InDataFolder(to, u".TBC")) return E_INVALIDARG;
  // Decided before the move, while `from` still exists to be resolved.
  const bool current = SamePath(from, container_path_);
  if (current && Active()) return ZQ_E_TBDSSTARTED;
  // One rename that replaces the target: the target is the old file or the
  // renamed one, never neither.
  if (!MoveFileExW(from.Str(), to.Str(), MOVEFILE_REPLACE_EXISTING))
    return static_cast<HRESULT>(zq::last_error_or(ERROR_ACCESS_DENIED));
  // container_path_ follows the renamed file so later renames and deletes find it. The open handle
  // was opened with FILE_SHARE_DELETE, which allows the move.
  if (current) container_path_ = to;
  return S_OK;
}

HRESULT CZqTrendTBDataStreamingMFC::DeleteTBDSContainerFile(const CBstr& name_in) {
  std::lock_guard lock(mu_);
  // An empty name means the object's current container.
  const CBstr name = name_in.Length() > 0 ? name_in : container_path_;
  if (!InDataFolder(name, u".TBC")) return E_INVALIDARG;
  const bool current = SamePath(name, container_path_);
  if (current && Active()) return ZQ_E_TBDSSTARTED;
  HANDLE h = OpenShared(name.Str(), OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return static_cast<HRESULT>(zq::last_error_or(ERROR_FILE_NOT_FOUND));
  uint8_t head[tbs::kTbcHeadSize];
  DWORD err = zq::read_at(h, 0, head, sizeof head);
  // A file whose head fails the check is left as it is, together with its stream files.
  if (!err) err = tbs::check_tbc_head(head, sizeof head);
  if (err) {
    CloseHandle(h);
    return static_cast<HRESULT>(err);
  }
  // The loop stops at the first entry whose offset or read fails, leaving the stream files of
  // later entries.
  const uint64_t count = tbs::tbc_entry_count(SizeOf(h));
  std::vector<uint8_t> entry(tbs::kTbcEntrySize);
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t offset = 0;
    if (tbs::tbc_entry_offset(SizeOf(h), k, &offset) || zq::read_at(h, offset, entry.data(), entry.size())) break;
    CBstr path(tbs::TbcEntryView(entry.data()).path().c_str());
    // Only stream files of the data folder are deleted, whatever the entry says.
    if (InDataFolder(path, u".TBS")) DeleteFileW(path.Str());
  }
  CloseHandle(h);
  // The current container's handle is closed and its path forgotten before the delete, so a later
  // AppendEntry creates a new container.
  if (current) {
    CloseContainer();
    container_path_.Empty();
  }
  // Stream files are deleted before the container, so if this delete fails they are already gone.
  if (!DeleteFileW(name.Str())) return static_cast<HRESULT>(zq::last_error_or(ERROR_ACCESS_DENIED));
  return S_OK;
}

HRESULT CZqTrendTBDataStreamingMFC::DeleteTBDSFile(const CBstr& container, const CBstr& tbs_file) {
  std::lock_guard lock(mu_);
  if (!InDataFolder(container, u".TBC") || !InDataFolder(tbs_file, u".TBS")) return E_INVALIDARG;
  if (SamePath(container, container_path_) && Active()) return ZQ_E_TBDSSTARTED;
  HANDLE h = OpenShared(container.Str(), OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return static_cast<HRESULT>(zq::last_error_or(ERROR_FILE_NOT_FOUND));
  uint8_t head[tbs::kTbcHeadSize];
  DWORD err = zq::read_at(h, 0, head, sizeof head);
  if (!err) err = tbs::check_tbc_head(head, sizeof head);
  if (err) {
    CloseHandle(h);
    return static_cast<HRESULT>(err);
  }
  // The size is read once, so all entry offsets are taken against the same size.
  const uint64_t size = SizeOf(h);
  const uint64_t count = tbs::tbc_entry_count(size);
  std::vector<uint8_t> entry(tbs::kTbcEntrySize);
  const std::filesystem::path target = Canonical(tbs_file.View());
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t offset = 0;
    if (tbs::tbc_entry_offset(size, k, &offset) || zq::read_at(h, offset, entry.data(), entry.size())) break;
    tbs::TbcEntryRef ref(entry.data());
    const std::u16string path = ref.path();
    // An entry matches by its literal path text or by canonical form, so two spellings of the same
    // file match.
    if (path != tbs_file.View() && Canonical(path) != target) continue;
    const uint32_t one = 1;
    // Only the deleted-flag word of the first matching entry is written in place. A write error
    // goes to ReportDiskFull, and the stream file is deleted all the same.
    err = zq::write_at(h, offset + tbs::TbcEntryView::kDeleted, &one, sizeof one);
    if (err) ReportDiskFull(err);
    break;
  }
  CloseHandle(h);
  // The stream file is deleted even when no entry in the container named it.
  if (!DeleteFileW(tbs_file.Str())) return static_cast<HRESULT>(zq::last_error_or(ERROR_FILE_NOT_FOUND));
  return S_OK;
}

// ---------------------------------------------------------------------------
// item renames

void CZqTrendTBDataStreamingMFC::RenameInStreamFile(const std::u16string& path, const CBstr& old_name,
                                                    const CBstr& new_name) {
  CBstr p(path.c_str());
  // Every failure in this method returns silently, with no error to the caller.
  if (!InDataFolder(p, u".TBS")) return;
  HANDLE h = OpenShared(p.Str(), OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return;
  const uint64_t size = SizeOf(h);
  std::vector<uint8_t> header(tbs::kTbsHeaderSize);
  if (zq::read_at(h, 0, header.data(), header.size()) == 0) {
    tbs::TbsHeaderView hv(header.data());
    const uint64_t columns = hv.columns();
    const uint64_t area_end = tbs::tbs_record_offset(columns);
    // The header is used only when the magic matches, the record offset equals the end of the name
    // area computed from the column count, and that area fits in the file. This bounds every name
    // slot read below.
    if (hv.magic() == tbs::kTbsMagic && hv.record_offset() == area_end && area_end <= size) {
      std::vector<uint8_t> slot(tbs::kNameSlotSize);
      // Every slot whose text equals old_name exactly is rewritten, so duplicate names are all
      // renamed. A failed write is reported and the loop goes on.
      for (uint64_t c = 0; c < columns; ++c) {
        const uint64_t at = tbs::tbs_name_slot_offset(c);
        if (zq::read_at(h, at, slot.data(), slot.size())) break;
        if (bytes::load_text(slot, 0, slot.size()) != old_name.View()) continue;
        bytes::store_text(slot, 0, slot.size(), new_name.View());
        DWORD err = zq::write_at(h, at, slot.data(), slot.size());
        if (err) ReportDiskFull(err);
      }
    }
  }
  CloseHandle(h);
}

HRESULT CZqTrendTBDataStreamingMFC::RenameItem(const CBstr& old_name, const CBstr& new_name) {
  bool any = false;
  {
    std::lock_guard lock(mu_);
    for (auto& g : groups_)
      for (auto& e : g->items) {
        // Each item of every group with exactly this name is renamed, not just the first.
        if (e->name.Compare(old_name) != 0) continue;
        e->name = new_name;
        any = true;
        // The name is also rewritten in the group's open stream view when the item has a column
        // there.
        if (g->tbs_view && e->tbs_column >= 0)
          tbs::tbs_set_item_name(g->tbs_view, g->tbs_record_offset, uint32_t(e->tbs_column), new_name.View());
      }
    // The stream files listed in the current container.
    if (container_path_.Length() > 0) {
      // Read access is enough because only the entries are read; each stream file is opened by
      // RenameInStreamFile.
      HANDLE h =
          CreateFileW(container_path_.Str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        uint8_t head[tbs::kTbcHeadSize];
        const uint64_t size = SizeOf(h);
        if (zq::read_at(h, 0, head, sizeof head) == 0 && tbs::check_tbc_head(head, sizeof head) == 0) {
          std::vector<uint8_t> entry(tbs::kTbcEntrySize);
          for (uint64_t k = 0; k < tbs::tbc_entry_count(size); ++k) {
            uint64_t offset = 0;
            if (tbs::tbc_entry_offset(size, k, &offset) || zq::read_at(h, offset, entry.data(), entry.size())) break;
            tbs::TbcEntryView ev(entry.data());
            // Entries marked deleted are skipped, since their stream files may no longer exist.
            if (ev.deleted()) continue;
            RenameInStreamFile(ev.path(), old_name, new_name);
          }
        }
        CloseHandle(h);
      }
    }
  }
  // FlushLog runs after the lock is released.
  FlushLog();
  // The result depends only on in-memory items: with no loaded item of that name it is
  // ZQ_E_DATANOTFOUND, even if stream files were rewritten.
  return any ? S_OK : ZQ_E_DATANOTFOUND;
}

}  // namespace zq::stream
