// The control system's configuration file: SaveControlSystemConfiguration
// gathers the user groups with their items and expressions and the streaming
// objects with the items they stream, and writes them (csc_format.h) into
// "<data folder>\<name>.CSC"; LoadControlSystemConfiguration rebuilds an
// empty control system from such a file.
//
// Saving writes a new file beside the old one ("<name>.CSC.new"), flushes it
// and renames it over the old one: a crash or a full disk leaves the old file
// or the new one, never a part of either, and a failed save removes the new
// file. The file is written and read through platform/files/positioned.h. The item block is sized from the
// item lists walked (never from the item counter), and each user group's and
// streaming object's count is the number of records written for it. The
// lists are cut into as many entries as the user group or streaming object
// counts, so that a name holding the separator (an item "Tag[1,2]"), or a
// user-group name holding "\", is saved as the one name it is. Where two
// orders of the same names give one list text, the order that takes the
// shortest names first is saved.
//
// Loading reads and checks the whole file before anything changes: a short,
// foreign or self-contradicting file, a rate, keep-minutes value or name that
// the methods would refuse, a streaming record of a form no streaming object
// gives, leaves the control system as it was. A user group that cannot be
// rebuilt undoes what the load had added. An item that its user group
// refuses, a streaming object that refuses its own records (a trigger that
// names an item removed from its user group before the save), or a streamed
// item its streaming object refuses, does not stop the rebuild: the load
// finishes with everything else and returns the first such failure, without
// the configuration-loaded flag. A streaming object saved while capturing
// (state 3) comes back armed.
//
// Results: S_OK; the Win32 codes of the file as positive results (2 no file,
// 5 not this control system's file or a file that contradicts itself, 38 a
// file shorter than its counts, 112 disk full, others as the file calls give
// them); a child's failure; E_INVALIDARG / TYPE_E_DUPLICATEID for values the
// methods refuse. Every result other than S_OK is published.
#include <array>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/module/control_system_impl.h"
#include "formats/bytes.h"
#include "formats/csc_format.h"
#include "formats/file_names.h"
#include "formats/item_attributes.h"
#include "formats/status_records.h"
#include "formats/tbds_records.h"
#include "formats/tbs_names.h"
#include "platform/files/files.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "support/errinfo.h"
#include "support/functions.h"

#ifndef TYPE_E_DUPLICATEID
#define TYPE_E_DUPLICATEID ZQ_HR(0x800288C6)
#endif

namespace zq::control {

namespace {

// The thread's last error as a result.
HRESULT LastErrorOr(DWORD fallback) { return HRESULT(zq::last_error_or(fallback)); }

using csc::Configuration;

// States of a streaming object in its info record.
constexpr INT kStreamArmed = 2;
constexpr INT kStreamCapturing = 3;

// The last Win32 error as a positive result (never 0 for a failed call).
// A child's failed call ends the save with its result.
bool Failed(HRESULT hr) { return FAILED(hr); }

// One entry of a list, and whether it names something.
struct ListEntry {
  std::u16string_view text;
  bool known = false;
};

// The texts between the separators of a list in which every entry is
// followed by the separator (texts that are empty included).
std::vector<std::u16string_view> Pieces(std::u16string_view list, std::u16string_view separator) {
  if (separator.empty()) separator = u",";
  std::vector<std::u16string_view> pieces;
  for (size_t from = 0; from < list.size();) {
    const size_t at = list.find(separator, from);
    const size_t end = at == std::u16string_view::npos ? list.size() : at;
    pieces.push_back(list.substr(from, end - from));
    if (at == std::u16string_view::npos) break;
    from = at + separator.size();
  }
  return pieces;
}

// Look-ups a cut may make: far beyond any real list.
constexpr size_t kCutLookups = size_t(1) << 20;

// Cuts a list in which every entry is followed by the separator into exactly
// `count` entries, where an entry may hold the separator itself (an item
// "Tag[1,2]" in a list cut at ","). `known(text)` tells whether a text names
// an entry; known entries are distinct. With `others`, a text that names
// nothing may stand as an entry too, tried after every known one. Of the cuts
// that fit, the one with the shortest entries first is taken: the plain cut
// at every separator whenever that fits. False when no cut fits (or after
// kCutLookups look-ups).
bool CutList(std::u16string_view list, std::u16string_view separator, size_t count,
             const std::function<bool(std::u16string_view)>& known, bool others, std::vector<ListEntry>* out) {
  out->clear();
  const std::vector<std::u16string_view> pieces = Pieces(list, separator);
  const size_t n = pieces.size();
  auto text = [&](size_t first, size_t last) {  // pieces first .. last - 1 with the separators between them
    const size_t begin = size_t(pieces[first].data() - list.data());
    return list.substr(begin, size_t(pieces[last - 1].data() - list.data()) + pieces[last - 1].size() - begin);
  };
  std::map<std::u16string_view, bool> answers;  // known(), asked once per text
  std::set<std::u16string_view> used;
  size_t lookups = 0;

  // A depth-first search over the end of each entry (no recursion: a list
  // may hold thousands of entries).
  struct Step {
    size_t end;
    bool known;
  };
  std::vector<Step> steps;
  size_t at = 0, next = 1;
  bool other = false;  // trying texts that name nothing
  for (;;) {
    const size_t left = count - steps.size();
    if (left == 0 && at == n) break;
    bool taken = false;
    if (left > 0 && n - at >= left) {
      for (size_t e = next; e <= n - (left - 1) && !taken; ++e) {
        const std::u16string_view t = text(at, e);
        auto a = answers.find(t);
        if (a == answers.end()) {
          if (++lookups > kCutLookups) return false;
          a = answers.emplace(t, known(t)).first;
        }
        if (other ? a->second : (!a->second || used.count(t))) continue;
        steps.push_back({e, !other});
        if (!other) used.insert(t);
        at = e;
        next = e + 1;
        other = false;
        taken = true;
      }
      if (!taken && !other && others) {
        other = true;
        next = at + 1;
        continue;
      }
    }
    if (taken) continue;
    // The last entry is given up; the next longer text is tried in its place.
    if (steps.empty()) return false;
    const Step last = steps.back();
    steps.pop_back();
    const size_t start = steps.empty() ? 0 : steps.back().end;
    if (last.known) used.erase(text(start, last.end));
    at = start;
    next = last.end + 1;
    other = !last.known;
  }
  size_t start = 0;
  for (const Step& step : steps) {
    out->push_back({text(start, step.end), step.known});
    start = step.end;
  }
  return true;
}

CBstr Text(std::u16string_view s) { return CBstr::FromChars(s.data(), s.size()); }

// A record's bytes as a BSTR (records cross the interface by byte length).
CBstr RecordBstr(const uint8_t* p, size_t bytes) { return CBstr::FromBytes(p, bytes); }

std::u16string CscPath(const CBstr& folder, const CBstr& name) {
  constexpr std::u16string_view kExtension = u".CSC";
  static_assert(kExtension.size() == csc::kExtensionChars);
  std::u16string path(folder.View());
  path += u"\\";
  path += name.View();
  path += kExtension;
  return path;
}

// ---------------------------------------------------------------------------
// gathering

// One user group: its record and the records of the items its list names.
HRESULT GatherUserGroup(IZqTrendUserGroup* group, const CBstr& name, std::u16string_view separator, Configuration& c) {
  CBstr status;
  HRESULT hr = group->GetUserGroupStatus(&status);
  if (Failed(hr)) return hr;
  if (status.IsNull()) return E_UNEXPECTED;
  const auto s = zq::bytes::view_at<zq::status::UserGroupStatusView>(reinterpret_cast<const uint8_t*>(status.Str()),
                                                                     SysStringByteLen(status));
  if (!s) return E_UNEXPECTED;
  csc::UserGroupRecord g;
  g.name = std::u16string(name.View());
  g.active = s->active();
  g.requested_rate = s->requested_rate();
  g.actual_rate = s->actual_rate();
  g.type = s->type();

  // The item list, cut into the group's items (a name may hold the
  // separator).
  CBstr list;
  hr = group->GetItemNameList(&list);
  if (Failed(hr)) return hr;
  std::map<std::u16string_view, ComPtr<IZqTrendItem>> items;
  auto known = [&](std::u16string_view item_name) {
    ComPtr<IZqTrendItem> item;
    if (group->GetItemByName(Text(item_name), item.put()) != S_OK || !item) return false;
    items[item_name] = std::move(item);
    return true;
  };
  std::vector<ListEntry> entries;
  if (s->item_count() < 0 || !CutList(list.View(), separator, size_t(s->item_count()), known, false, &entries))
    return E_UNEXPECTED;  // the list and the count disagree
  for (const ListEntry& entry : entries) {
    const ComPtr<IZqTrendItem>& item = items[entry.text];
    CBstr attributes;
    hr = item->GetItemAttributes(&attributes);
    if (Failed(hr)) return hr;
    item_attr::View a;
    hr = item_attr::from_bstr(attributes, &a);
    if (hr != S_OK) return E_UNEXPECTED;

    csc::ItemRecord r;
    r.name = a.item_name();
    r.converted_name = a.converted_name();
    r.alias = a.alias();
    r.access_path = a.access_path();
    r.active = a.active();
    r.data_type = a.data_type();
    r.data_size = a.data_size();
    r.data_mask = a.data_mask();
    r.tbt_index = a.tbt_index();
    r.module_type = a.module_type();
    std::u16string expression = a.expression();
    if (!expression.empty()) {
      r.expression_index = int32_t(c.expressions.size());
      c.expressions.push_back(std::move(expression));
    }
    c.items.push_back(std::move(r));
    ++g.item_count;  // the records written for this group, never a count asked elsewhere
  }
  c.user_groups.push_back(std::move(g));
  return S_OK;
}

// One streaming object: its info record and one entry per streamed item,
// the index of that item among the records of its own user group (-1 when
// the group or the item is not there).
HRESULT GatherStream(IZqTrendTBDataStreaming* stream, std::u16string_view separator, Configuration& c) {
  CBstr info;
  HRESULT hr = stream->GetTBDSInfo(&info);
  if (Failed(hr)) return hr;
  csc::StreamRecord rec{};
  if (info.IsNull() || !tbs::copy_record_from_bytes(rec.data(), rec.size(), info.Str(), SysStringByteLen(info)))
    return E_UNEXPECTED;

  CBstr list;
  hr = stream->GetItemNameList(&list);
  if (Failed(hr)) return hr;
  // An entry is "<user group>\<item>", and both names may hold "\" and the
  // separator: it names the item record of the user-group record whose name
  // and "\" begin it.
  auto find = [&](std::u16string_view entry) {
    size_t first = 0;
    for (const csc::UserGroupRecord& g : c.user_groups) {
      const size_t n = g.name.size();
      if (entry.size() > n && entry[n] == u'\\' && entry.substr(0, n) == g.name) {
        const std::u16string_view item_name = entry.substr(n + 1);
        for (size_t k = first; k < first + size_t(g.item_count); ++k)
          if (c.items[k].name == item_name) return int32_t(k);
      }
      first += size_t(g.item_count);
    }
    return int32_t(-1);
  };
  // The object lists as many entries as its record counts. Only when no cut
  // names an item record with every entry may an entry name none (its item
  // left its user group) and stand for itself.
  const int32_t listed = csc::stream_item_count(rec);
  auto named = [&](std::u16string_view entry) { return find(entry) >= 0; };
  std::vector<ListEntry> entries;
  if (listed < 0 || (!CutList(list.View(), separator, size_t(listed), named, false, &entries) &&
                     !CutList(list.View(), separator, size_t(listed), named, true, &entries))) {
    // A count that disagrees with the list: the list is cut at every separator.
    entries.clear();
    for (std::u16string_view piece : Pieces(list.View(), separator))
      if (!piece.empty()) entries.push_back({piece, false});
  }
  int32_t written = 0;
  for (const ListEntry& entry : entries) {
    c.stream_items.push_back(find(entry.text));
    ++written;
  }
  csc::set_stream_item_count(rec, written);  // the entries written for it
  c.streams.push_back(rec);
  return S_OK;
}

// ---------------------------------------------------------------------------
// the file

// Writes the bytes into a new file beside the target, flushes it and renames
// it over the target. On any failure the new file is removed and the target
// is untouched.
HRESULT WriteReplacing(const std::u16string& path, const std::vector<uint8_t>& bytes) {
  const std::u16string temp = path + u".new";
  HANDLE f =
      CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return LastErrorOr(ERROR_ACCESS_DENIED);
  HRESULT hr = HRESULT(zq::write_at(f, 0, bytes.data(), bytes.size()));
  if (hr == S_OK && !FlushFileBuffers(f)) hr = LastErrorOr(ERROR_WRITE_FAULT);
  if (!CloseHandle(f) && hr == S_OK) hr = LastErrorOr(ERROR_WRITE_FAULT);
  if (hr == S_OK && !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    hr = LastErrorOr(ERROR_ACCESS_DENIED);
  if (hr != S_OK) {
    const DWORD keep = GetLastError();
    DeleteFileW(temp.c_str());
    SetLastError(keep);
  }
  return hr;
}

// Reads and checks the whole file: nothing of its counts is used before it
// has been checked against the bytes the file holds.
HRESULT ReadFileChecked(const std::u16string& path, const CBstr& own_name, Configuration* out) {
  HANDLE f =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return LastErrorOr(ERROR_FILE_NOT_FOUND);
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{f};

  uint64_t size = 0;
  HRESULT hr = HRESULT(zq::file_size(f, &size));
  if (hr != S_OK) return hr;

  std::array<uint8_t, csc::kPrefixSize> prefix{};
  const size_t got = size < prefix.size() ? size_t(size) : prefix.size();
  hr = HRESULT(zq::read_at(f, 0, prefix.data(), got));
  if (hr != S_OK) return hr;
  csc::Header header;
  hr = csc::decode_prefix(std::span<const uint8_t>(prefix.data(), got), &header);
  if (hr != S_OK) return hr;
  if (header.name != own_name.View()) return csc::kErrWrongFile;

  // The counts must fit the bytes the file holds before anything is
  // allocated for them.
  const uint64_t body = csc::body_size(header);
  if (size < got || size - got < body) return csc::kErrShortFile;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(size_t(body));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  hr = HRESULT(zq::read_at(f, got, bytes.data(), bytes.size()));
  if (hr != S_OK) return hr;
  return csc::decode_body(header, bytes, out);
}

// A streaming record of a form that the streaming object refuses whatever the
// user groups hold, and so never gives: an event or an output word of
// another form, or a container name that is no file name.
bool StreamFormAcceptable(const csc::StreamRecord& s) {
  const tbs::TbdsInfoView info(s.data());
  const tbs::TbdsOperationView op(s.data() + info.kOperation);
  return tbs::tbds_outputs_valid(op.outputs()) &&
         (op.container_name().empty() || tbs::is_container_name(op.container_name())) &&
         tbs::tbds_event_form_valid(s.data() + info.kStartEvent) &&
         tbs::tbds_event_form_valid(s.data() + info.kEndEvent);
}

// The values that methods refuse are refused from the file too.
HRESULT CheckValues(const Configuration& c) {
  if (HRESULT hr = keep_minutes_acceptable(c.keep_minutes)) return hr;
  if (!persistence_mark_acceptable(c.persistence_mark)) return E_INVALIDARG;
  for (size_t i = 0; i < c.user_groups.size(); ++i) {
    const csc::UserGroupRecord& g = c.user_groups[i];
    if (!zq::is_stored_name(g.name, csc::kMaxNameChars) || !rate_acceptable(g.requested_rate)) return E_INVALIDARG;
    for (size_t k = 0; k < i; ++k)
      if (c.user_groups[k].name == g.name) return TYPE_E_DUPLICATEID;
  }
  std::vector<std::u16string> names;
  for (const csc::StreamRecord& s : c.streams) {
    std::u16string name = tbs::TbdsInfoView(s.data()).name();
    if (!zq::is_file_name_part(name) || !StreamFormAcceptable(s)) return E_INVALIDARG;
    for (const std::u16string& n : names)
      if (n == name) return TYPE_E_DUPLICATEID;
    names.push_back(std::move(name));
  }
  return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// save

HRESULT CZqTrendControlSystemMFC::SaveControlSystemConfiguration() {
  if (!(flags_ & kStateNamed)) return Publish(ZQ_E_NONAME);
  Configuration c;
  CBstr folder, separator, name;
  {
    std::lock_guard lock(state_mutex_);
    name = name_;
    folder = folder_;
    separator = separator_;
    c.keep_minutes = keep_minutes_;
    c.persistence_mark = persistence_mark_;
  }
  c.name = std::u16string(name.View());
  c.drive_type = uint16_t(wkto_drive_type_);

  HRESULT hr = S_OK;
  std::vector<uint8_t> bytes;
  try {
    for (int i = 0; i < user_groups_.count() && hr == S_OK; ++i)
      hr = GatherUserGroup(ComPtr<IZqTrendUserGroup>(user_groups_.at(i)).get(), user_groups_.name(i), separator.View(),
                           c);
    for (int i = 0; i < streams_.count() && hr == S_OK; ++i)
      hr = GatherStream(ComPtr<IZqTrendTBDataStreaming>(streams_.at(i)).get(), separator.View(), c);
    if (hr == S_OK) hr = csc::encode(c, &bytes);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  if (hr != S_OK) return ReportError(hr, Lcid());

  CreateFolderPath(folder.Str());
  hr = WriteReplacing(CscPath(folder, name), bytes);
  if (hr != S_OK) {
    // The file routines give Win32 codes as positive results; the error log
    // hears of each failed write (once per distinct disk-full report).
    if (hr > 0) elg_.log_disk_full(static_cast<DWORD>(hr));
    return ReportError(hr, Lcid());
  }
  elg_.clear_disk_full();
  return S_OK;
}

// ---------------------------------------------------------------------------
// load

HRESULT CZqTrendControlSystemMFC::LoadControlSystemConfiguration() {
  if (!user_groups_.empty()) return Publish(ZQ_E_ALREADYCONFIGURED);
  if (!(flags_ & kStateNamed)) return Publish(ZQ_E_NONAME);
  CBstr folder, name;
  {
    std::lock_guard lock(state_mutex_);
    name = name_;
    folder = folder_;
  }
  CreateFolderPath(folder.Str());

  Configuration c;
  HRESULT hr = ReadFileChecked(CscPath(folder, name), name, &c);
  if (hr == S_OK) hr = CheckValues(c);
  if (hr != S_OK) return ReportError(hr, Lcid());

  // Rebuild. What was there before, to undo a rebuild that cannot finish.
  int32_t old_minutes;
  float old_mark;
  {
    std::lock_guard lock(state_mutex_);
    old_minutes = keep_minutes_;
    old_mark = persistence_mark_;
    keep_minutes_ = c.keep_minutes;
    persistence_mark_ = c.persistence_mark;
  }
  const LONG old_drive_type = wkto_drive_type_;
  if (!drive_type_set_) wkto_drive_type_ = LONG(c.drive_type);
  // Only a user group fails the rebuild, before any streaming object is added.
  auto undo = [&](HRESULT failure) {
    while (!user_groups_.empty()) DropUserGroup(ComPtr<IZqTrendUserGroup>(user_groups_.at(0)));
    {
      std::lock_guard lock(state_mutex_);
      keep_minutes_ = old_minutes;
      persistence_mark_ = old_mark;
    }
    wkto_drive_type_ = old_drive_type;
    return ReportError(failure, Lcid());
  };

  HRESULT item_failure = S_OK;
  std::vector<size_t> group_end;  // one past each group's last item record
  size_t next_item = 0;
  for (const csc::UserGroupRecord& g : c.user_groups) {
    ComPtr<IZqTrendUserGroup> group;
    hr = AddUserGroup(Text(g.name), g.active, g.type, g.requested_rate, group.put());
    if (FAILED(hr)) return undo(hr);
    for (int32_t k = 0; k < g.item_count; ++k) {
      const csc::ItemRecord& r = c.items[next_item++];
      const CBstr expression = r.expression_index < 0 ? CBstr(u"") : Text(c.expressions[size_t(r.expression_index)]);
      ComPtr<IZqTrendItem> item;
      const HRESULT item_hr =
          group->AddItem(Text(r.name), Text(r.converted_name), Text(r.alias), Text(r.access_path), expression, r.active,
                         r.data_type, r.data_size, r.data_mask, r.tbt_index, r.module_type, item.put());
      if (FAILED(item_hr) && item_failure == S_OK) item_failure = item_hr;
    }
    group_end.push_back(next_item);
  }

  size_t next_entry = 0;
  for (const csc::StreamRecord& s : c.streams) {
    const tbs::TbdsInfoView info(s.data());
    const uint8_t* p = s.data();
    const int32_t n = csc::stream_item_count(s);
    // Capturing is armed with a capture running: the object is armed again.
    const INT state = info.state() == kStreamCapturing ? kStreamArmed : info.state();
    ComPtr<IZqTrendTBDataStreaming> stream;
    hr = AddTBDataStreaming(Text(info.name()), state, RecordBstr(p + info.kStartEvent, tbs::TbdsEventView::kSize),
                            RecordBstr(p + info.kEndEvent, tbs::TbdsEventView::kSize),
                            RecordBstr(p + info.kOperation, tbs::TbdsOperationView::kSize),
                            RecordBstr(p + info.kStartAction, tbs::TbdsActionView::kSize),
                            RecordBstr(p + info.kEndAction, tbs::TbdsActionView::kSize), stream.put());
    if (FAILED(hr)) {
      // The user groups and the other objects stay; its entries are passed.
      if (item_failure == S_OK) item_failure = hr;
      next_entry += size_t(n);
      continue;
    }
    for (int32_t k = 0; k < n; ++k) {
      const int32_t e = c.stream_items[next_entry++];
      if (e < 0) continue;  // not found when saved
      size_t g = 0;
      while (group_end[g] <= size_t(e)) ++g;  // the reader checked e against the groups' items
      const HRESULT insert_hr = stream->InsertItem(Text(c.user_groups[g].name), Text(c.items[size_t(e)].name));
      if (FAILED(insert_hr) && item_failure == S_OK) item_failure = insert_hr;
    }
  }

  if (item_failure != S_OK) return ReportError(item_failure, Lcid());
  flags_ |= kStateConfigLoaded;
  return S_OK;
}

}  // namespace zq::control
