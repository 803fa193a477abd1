/*
 * Implements the control system's state: tables of user groups and time-based streaming objects, a
 * table of update rates that hands out TBT indexes, ring files, an error log, a trend server child
 * and three families of trend groups. The constructor reads stored values from the registry,
 * points the log at the data folder and wires ring-file hooks back into this object. Setting the
 * name once creates the trend server; each child created later is given the access code and the
 * system name, and the internal-use methods refuse calls without that code. Every failure goes
 * through Publish, which reports error info in the object's locale. state_mutex_ is taken around
 * the name, folder, locale, separator, keep minutes and persistence mark, and streams_mutex_
 * around changes to the streaming table.
 */
#include "control/module/control_system_impl.h"

#include <cstring>
#include <string_view>

#include "formats/csc_format.h"
#include "formats/file_names.h"
#include "formats/item_attributes.h"
#include "formats/status_records.h"
#include "interfaces/classes.h"
#include "platform/text/locale.h"
#include "platform/text/utf.h"
#include "support/errinfo.h"
#include "support/functions.h"

#ifndef TYPE_E_DUPLICATEID
// Returned when AddUserGroup or AddTBDataStreaming is given a name already in its table.
#define TYPE_E_DUPLICATEID ZQ_HR(0x800288C6)
#endif

namespace zq::control {

namespace {

// A text of the message table, or the built-in English text when the table
// is not loaded in this process.
CBstr LoadText(UINT id, const char16_t* fallback) {
  CBstr text;
  // An empty loaded text counts as not loaded, so the fallback is used.
  if (text.LoadString(id) && text.Length() > 0) return text;
  return CBstr(fallback);
}

// Creation of a child class: anything but exactly S_OK is a failure.
template <class I>
HRESULT CreateChild(REFCLSID clsid, ComPtr<I>& out) {
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid_of<I>(), out.put_void());
  if (hr != S_OK) {
    out.reset();
    // A success code other than S_OK, such as S_FALSE, becomes E_FAIL and the pointer is released,
    // so a caller never keeps a child whose creation did not fully succeed.
    return FAILED(hr) ? hr : E_FAIL;
  }
  return S_OK;
}

const CBstr& AccessCode() {
  // Built on the first call and shared by every child; C++ makes the initialization of a
  // function-local static thread-safe.
  static const CBstr code(kZqAccessCode);
  return code;
}

}  // namespace

HRESULT data_folder_acceptable(std::u16string_view folder) {
  // The length is tested first, so an over-long folder gives ERROR_FILENAME_EXCED_RANGE and not
  // E_INVALIDARG.
  if (folder.size() > csc::kMaxFolderChars) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  return zq::is_stored_name(folder, csc::kMaxFolderChars) ? S_OK : E_INVALIDARG;
}

// ---------------------------------------------------------------------------
// construction

CZqTrendControlSystemMFC::CZqTrendControlSystemMFC() : folder_(kDefaultDataFolder), lcid_(GetUserDefaultLCID()) {
  // The registry is read first so the log starts in the stored folder; the name is still empty
  // here, so ApplyLogLocation leaves the log's name alone.
  ReadRegistryValues();
  ApplyLogLocation();
  // The hooks capture this, so ring_files_ must not call them once this object is gone.
  RingHooks hooks;
  // The third argument of the consistency hook is ignored.
  hooks.check_consistency = [this](int32_t rate_us, uint8_t* view, uint64_t) {
    return CheckRingConsistency(rate_us, view);
  };
  hooks.log_disk_full = [this](DWORD error) { elg_.log_disk_full(error); };
  hooks.disk_full_cleared = [this] { elg_.clear_disk_full(); };
  hooks.set_aside = [this](int32_t rate_us, const std::u16string& old_path, std::string_view reason) {
    LogSetAside(rate_us, old_path, reason);
  };
  ring_files_.set_hooks(std::move(hooks));
}

CZqTrendControlSystemMFC::~CZqTrendControlSystemMFC() {
  // Children are shut down by Shutdown; references still held (an object
  // destroyed without Shutdown) are released by the tables. An object
  // destroyed while trending stops first: no scheduler thread may outlive
  // it and no view may stay mapped under a trend group.
  if (IsTrending() || scheduler_.thread != nullptr) StopTrending();
}

void CZqTrendControlSystemMFC::LogSetAside(int32_t rate_us, const std::u16string& old_path, std::string_view reason) {
  // An information record: where the evidence went and why.
  auto file_name = [](std::u16string_view path) { return path.substr(path.find_last_of(u'\\') + 1); };
  const RingFileConfig& config = ring_files_.config();  // the folder and name the ring was looked for under
  // The ring path is rebuilt from the configured folder, name and rate; only its file-name part
  // goes into the text.
  const std::u16string ring = ring_file_path(config.folder, config.name, rate_us);
  // file_name keeps what follows the last backslash; a path without one gives npos, npos + 1 wraps
  // to 0, and the whole path is kept. The text reads "<ring file> set aside as <old file>:
  // <reason>".
  const std::u16string text = std::u16string(file_name(ring)) + u" set aside as " +
                              std::u16string(file_name(old_path)) + u": " + zq::utf8_to_utf16(reason);
  elg_.append(elg::kSeveritySystem, S_OK, elg::kIdsInformation, old_path, text, -1, 0);
}

void CZqTrendControlSystemMFC::ApplyLogLocation() {
  std::u16string folder, name;
  {
    // Both texts are copied under the lock, so the log is configured without state_mutex_ held.
    std::lock_guard lock(state_mutex_);
    folder = std::u16string(folder_.View());
    name = std::u16string(name_.View());
  }
  elg_.set_folder(folder);
  // Before SetControlSystemName the name is empty and the log keeps its own name.
  if (!name.empty()) elg_.set_name(name);
}

void CZqTrendControlSystemMFC::ReadRegistryValues() {
  const CBstr key = LoadText(kIdsRegistryKey, u"Software\\Kemberlin Software\\Duvor Aravor");

  // Keep minutes and persistence mark: a stored value that the setters
  // would refuse is not used.
  DWORD minutes = DWORD(kDefaultKeepMinutes);
  const CBstr minutes_name = LoadText(kIdsKeepMinutesValue, u"TBTSizeByMin");
  // A zero return is taken to mean a value was read; otherwise, or when the value would be
  // refused, the member keeps the value it was built with.
  if (ReadRegistryValueWithDefault(HKEY_LOCAL_MACHINE, key.Str(), minutes_name.Str(), REG_DWORD, sizeof minutes,
                                   sizeof minutes, &minutes) == 0 &&
      keep_minutes_acceptable(int32_t(minutes)) == S_OK)
    keep_minutes_ = int32_t(minutes);

  // The mark is stored as a whole percentage: a mark of 0.75 is kept as 75 and read back as 75 /
  // 100.0 = 0.75.
  DWORD percent = DWORD(kDefaultPersistenceMark * 100.0f);
  const CBstr percent_name = LoadText(kIdsPersistenceValue, u"TBTPersistence");
  if (ReadRegistryValueWithDefault(HKEY_LOCAL_MACHINE, key.Str(), percent_name.Str(), REG_DWORD, sizeof percent,
                                   sizeof percent, &percent) == 0 &&
      persistence_mark_acceptable(float(double(percent) / 100.0)))
    persistence_mark_ = float(double(percent) / 100.0);

  // The data folder: the default's characters are written back without a
  // terminator; an empty stored text, or one that SetFolderName would
  // refuse, keeps the default.
  char16_t path[200] = {};
  const std::u16string_view def(kDefaultDataFolder);
  // The array is zeroed first, so the copied default stays terminated as long as it is shorter
  // than 200 units.
  std::memcpy(path, def.data(), def.size() * sizeof(char16_t));
  const CBstr path_name = LoadText(kIdsPathValue, u"Path");
  // The buffer size is in bytes (400), as is the default size passed after it.
  if (ReadRegistryValueWithDefault(HKEY_LOCAL_MACHINE, key.Str(), path_name.Str(), REG_SZ, sizeof path,
                                   DWORD(def.size() * sizeof(char16_t)), path) == 0) {
    // A stored text that fills all 200 units without a terminator is cut to 199.
    path[std::size(path) - 1] = 0;
    const std::u16string_view stored(path);
    if (!stored.empty() && data_folder_acceptable(stored) == S_OK) folder_ = path;
  }
}

// ---------------------------------------------------------------------------
// helpers

LCID CZqTrendControlSystemMFC::Lcid() const {
  // Read under the lock because SetLocale can run on another thread.
  std::lock_guard lock(state_mutex_);
  return lcid_;
}

// Success codes, S_FALSE included, pass through without error info.
HRESULT CZqTrendControlSystemMFC::Publish(HRESULT hr) const { return FAILED(hr) ? ReportError(hr, Lcid()) : hr; }

CBstr CZqTrendControlSystemMFC::Separator() const {
  std::lock_guard lock(state_mutex_);
  // A copy is returned, so the caller uses it after the lock is released.
  return separator_;
}

template <class I>
CBstr CZqTrendControlSystemMFC::NameListOf(const ChildTable<I>& table) const {
  // The separator is read once for the whole list. Each name is followed by it, the last one too:
  // names A and B with ";" give "A;B;", and an empty table gives the empty text.
  const CBstr separator = Separator();
  CBstr list(u"");
  for (int i = 0; i < table.count(); ++i) {
    list += table.name(i);
    list += separator;
  }
  return list;
}

// ---------------------------------------------------------------------------
// naming

HRESULT CZqTrendControlSystemMFC::SetControlSystemName(const CBstr& name) {
  // Tested first: a second call always fails this way, even when the first call's server creation
  // failed.
  if (flags_ & kStateNamed) return Publish(ZQ_E_NAMEALREADYSET);
  if (name.Length() > kMaxControlSystemName) return Publish(ZQ_E_NAMETOOLONG);
  if (!zq::is_file_name_part(name.View())) return Publish(E_INVALIDARG);
  {
    std::lock_guard lock(state_mutex_);
    // The name is stored before the server is created, so ApplyLogLocation below sees it.
    name_ = name;
  }
  ComPtr<IZqDuvorAravor> server;
  const HRESULT hr = CreateChild(CLSID_ZqDuvorAravor, server);
  // Assigned even when creation failed, which leaves server_ empty.
  server_ = server;
  ApplyLogLocation();
  // Named whatever the creation gave: the name cannot change any more. Calls
  // that need the trend server skip it while it is missing.
  flags_ |= kStateNamed;
  return Publish(hr);
}

HRESULT CZqTrendControlSystemMFC::GetControlSystemName(BSTR* name) {
  *name = nullptr;
  if (!(flags_ & kStateNamed)) return Publish(ZQ_E_NONAME);
  std::lock_guard lock(state_mutex_);
  *name = name_.Copy();
  return *name ? S_OK : Publish(E_OUTOFMEMORY);
}

// ---------------------------------------------------------------------------
// user groups

HRESULT CZqTrendControlSystemMFC::AddUserGroup(const CBstr& name, LONG active, INT type, INT rate,
                                               IZqTrendUserGroup** out) {
  *out = nullptr;
  // The duplicate check comes before creation, so no child is made for a name already held.
  if (user_groups_.find(name) >= 0) return Publish(TYPE_E_DUPLICATEID);

  ComPtr<IZqTrendUserGroup> group;
  HRESULT hr = CreateChild(CLSID_ZqTrendUserGroup, group);
  if (hr != S_OK) return Publish(hr);

  CBstr own_name;
  {
    std::lock_guard lock(state_mutex_);
    own_name = name_;
  }
  // Type, rate, name and back-link are set in that order, and the group enters the table only when
  // every step gave exactly S_OK; on any failure it is shut down and never kept.
  hr = group->SetUserGroupType(type);
  if (hr == S_OK) hr = group->SetRequestedUpdateRate(rate);
  if (hr == S_OK) hr = group->SetUserGroupName(name);
  if (hr == S_OK) hr = group->SetIZqTrendControlSystem(AccessCode(), own_name);
  if (hr == S_OK) hr = user_groups_.add(group.get(), name);
  if (hr != S_OK) {
    group->Shutdown();
    return Publish(hr);
  }
  // The server's count rises only once the group is in the table; DropUserGroup lowers it.
  if (server_) server_->IncrementUserGroups(AccessCode());
  // Activation places the group's items into trend groups.
  hr = group->SetActive(active);
  *out = group.detach();
  // The group is kept and handed out even when SetActive fails; only that result is returned.
  return Publish(hr);
}

// Taken by value, so the group stays alive while the table's reference is dropped.
void CZqTrendControlSystemMFC::DropUserGroup(ComPtr<IZqTrendUserGroup> group) {
  group->Shutdown();
  // The group's shutdown may have called back into this object; take it out
  // by identity, not by a position found before.
  const int i = user_groups_.find(group.get());
  if (i >= 0) user_groups_.take(i);  // the table's reference goes here
  if (server_) server_->DecrementUserGroups(AccessCode());
}

HRESULT CZqTrendControlSystemMFC::RemoveUserGroup(const CBstr& name) {
  if (IsTrending()) return Publish(ZQ_E_TRENDINGRUNNING);
  ComPtr<IZqTrendUserGroup> group = user_groups_.get(name);
  // An unknown name is not an error.
  if (group) DropUserGroup(std::move(group));
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::GetUserGroupNameList(BSTR* list) {
  *list = NameListOf(user_groups_).Detach();
  return *list ? S_OK : Publish(E_OUTOFMEMORY);
}

HRESULT CZqTrendControlSystemMFC::GetUserGroupByName(const CBstr& name, IZqTrendUserGroup** out) {
  *out = user_groups_.get(name).detach();
  return *out ? S_OK : Publish(DISP_E_PARAMNOTFOUND);
}

// ---------------------------------------------------------------------------
// streaming objects

HRESULT CZqTrendControlSystemMFC::AddTBDataStreaming(const CBstr& name, INT state, const CBstr& start_event,
                                                     const CBstr& end_event, const CBstr& operation,
                                                     const CBstr& start_action, const CBstr& end_action,
                                                     IZqTrendTBDataStreaming** out) {
  *out = nullptr;
  // The name becomes part of the stream and container file names.
  if (!zq::is_file_name_part(name.View())) return Publish(E_INVALIDARG);
  if (streams_.find(name) >= 0) return Publish(TYPE_E_DUPLICATEID);

  ComPtr<IZqTrendTBDataStreaming> stream;
  HRESULT hr = CreateChild(CLSID_ZqTrendTBDataStreaming, stream);
  if (hr != S_OK) return Publish(hr);

  CBstr own_name;
  {
    std::lock_guard lock(state_mutex_);
    own_name = name_;
  }
  // Unlike AddUserGroup, these steps continue on any success code, S_FALSE included.
  hr = stream->SetTBDSName(name);
  if (SUCCEEDED(hr)) hr = stream->SetIZqTrendControlSystem(AccessCode(), own_name);
  if (SUCCEEDED(hr)) hr = stream->SetTBDSStartEvent(start_event);
  if (SUCCEEDED(hr)) hr = stream->SetTBDSEndEvent(end_event);
  if (SUCCEEDED(hr)) hr = stream->SetTBDSOperation(operation);
  // Empty actions are not passed, so the object keeps its own.
  if (SUCCEEDED(hr) && start_action.Length() > 0) hr = stream->SetTBDSStartEventAction(start_action);
  if (SUCCEEDED(hr) && end_action.Length() > 0) hr = stream->SetTBDSEndEventAction(end_action);
  // The state is set last, after every other value is in place.
  if (SUCCEEDED(hr)) hr = stream->SetTBDSState(state);
  // Added while trending: the views of every rate before its first cycle,
  // and a running scheduler, as a start would give them.
  const bool trending = IsTrending();
  // The views are set before the object enters the table, where the scheduler can find it.
  if (SUCCEEDED(hr) && trending) SetTBTBuffersInTBDS(stream.get());
  if (SUCCEEDED(hr)) {
    std::lock_guard lock(streams_mutex_);
    hr = streams_.add(stream.get(), name);
  }
  if (FAILED(hr)) {
    stream->Shutdown();
    return Publish(hr);
  }
  // Only after the table add; a failed add returned above without starting anything.
  if (trending) StartTBDSThread();
  *out = stream.detach();
  // S_OK even when a setter returned another success code.
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::RemoveTBDataStreaming(const CBstr& name) {
  if (IsTrending()) return Publish(ZQ_E_TRENDINGRUNNING);
  ComPtr<IZqTrendTBDataStreaming> stream;
  {
    std::lock_guard lock(streams_mutex_);
    const int i = streams_.find(name);
    // An unknown name is not an error.
    if (i < 0) return S_OK;
    stream = streams_.take(i);
  }
  // The child is shut down after the lock is released, so a callback from its shutdown can take
  // streams_mutex_ without deadlock.
  stream->Shutdown();
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::GetTBDataStreamingNameList(BSTR* list) {
  *list = NameListOf(streams_).Detach();
  return *list ? S_OK : Publish(E_OUTOFMEMORY);
}

HRESULT CZqTrendControlSystemMFC::GetTBDataStreamingByName(const CBstr& name, IZqTrendTBDataStreaming** out) {
  *out = streams_.get(name).detach();
  return *out ? S_OK : Publish(DISP_E_PARAMNOTFOUND);
}

// The name is not needed, as no event-based stream is ever found.
HRESULT CZqTrendControlSystemMFC::GetEBDataStreamingByName(IUnknown** out) {
  *out = nullptr;  // event-based streams are never kept
  return Publish(DISP_E_PARAMNOTFOUND);
}

HRESULT CZqTrendControlSystemMFC::StopTBDS(const CBstr& name) {
  ComPtr<IZqTrendTBDataStreaming> stream = FindStream(name);
  if (!stream) return Publish(DISP_E_PARAMNOTFOUND);
  // The only object: the scheduler's last act stops it. With more objects,
  // or with no scheduler running, the object is stopped directly.
  if (StreamSnapshot().size() != 1 || !StopTBDSThread()) stream->StopTBDS();
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::RemoveTBDSItem(const CBstr& user_group, const CBstr& item) {
  // Every streaming object is asked; their results are ignored and the call always succeeds.
  for (const auto& stream : StreamSnapshot()) stream->RemoveItem(user_group, item);
  return S_OK;
}

// ---------------------------------------------------------------------------
// status and configuration values

HRESULT CZqTrendControlSystemMFC::GetControlSystemStatus(BSTR* status) {
  // The record is zeroed, filled and returned as a BSTR of exactly kSize raw bytes, not as
  // readable text.
  uint8_t rec[status::ControlSystemStatusRef::kSize] = {};
  const status::ControlSystemStatusRef r(rec);
  r.set_user_groups(int32_t(user_groups_.count()));
  r.set_items(int32_t(item_counter_));
  r.set_streams(int32_t(streams_.count()));
  // Always zero, as no event-based streams are kept.
  r.set_event_streams(0);
  {
    std::lock_guard lock(state_mutex_);
    r.set_keep_minutes(keep_minutes_);
    r.set_persistence_mark(persistence_mark_);
  }
  r.set_flags(flags_);
  *status = SysAllocStringByteLen(reinterpret_cast<const char*>(rec), UINT(sizeof rec));
  return *status ? S_OK : Publish(E_OUTOFMEMORY);
}

HRESULT CZqTrendControlSystemMFC::GetTBTKeepMinutes(INT* minutes) {
  std::lock_guard lock(state_mutex_);
  *minutes = keep_minutes_;
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::SetTBTKeepMinutes(INT minutes) {
  // Refused here with the code the start would give: below 1, or a ring of a
  // rate in use (or of any rate) beyond the file size limit.
  HRESULT hr = keep_minutes_acceptable(minutes);
  for (size_t i = 0; i < rates_.size() && hr == S_OK; ++i) {
    RingSizing w;
    // Each rate in use is sized with the new minutes; the sizing itself is discarded, and the
    // first failure stops the loop and leaves keep_minutes_ unchanged.
    hr = ring_sizing(rates_.at(i).slots_needed(), rates_.at(i).rate_us, minutes, &w);
  }
  if (hr != S_OK) return Publish(hr);
  std::lock_guard lock(state_mutex_);
  keep_minutes_ = minutes;
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::GetTBTPersistenceMark(FLOAT* mark) {
  std::lock_guard lock(state_mutex_);
  *mark = persistence_mark_;
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::SetTBTPersistenceMark(FLOAT mark) {
  if (!persistence_mark_acceptable(mark)) return Publish(E_INVALIDARG);
  std::lock_guard lock(state_mutex_);
  persistence_mark_ = mark;
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::GetTrendingState(INT* state) const {
  *state = INT(flags_);
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::SetFolderName(const CBstr& folder) {
  // Refused here rather than by the next save, ring file or log record.
  if (HRESULT hr = data_folder_acceptable(folder.View())) return Publish(hr);
  {
    std::lock_guard lock(state_mutex_);
    folder_ = folder;
  }
  // The log follows the new folder at once.
  ApplyLogLocation();
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::GetFolderName(BSTR* folder) const {
  std::lock_guard lock(state_mutex_);
  *folder = folder_.Copy();
  return *folder ? S_OK : E_OUTOFMEMORY;
}

HRESULT CZqTrendControlSystemMFC::SetLocale(ULONG lcid) {
  std::lock_guard lock(state_mutex_);
  // Any value is accepted without a check.
  lcid_ = lcid;
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::GetLocale(ULONG* lcid) const {
  std::lock_guard lock(state_mutex_);
  *lcid = lcid_;
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::SetDriveType(LONG use_drive_type2) {
  // Refused once any user group exists.
  if (!user_groups_.empty()) return Publish(ZQ_E_ALREADYCONFIGURED);
  wkto_drive_type_ = use_drive_type2;
  // Records that the type was set explicitly; it is not read in this file.
  drive_type_set_ = 1;
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::GetDriveType(LONG* use_drive_type2) const {
  *use_drive_type2 = wkto_drive_type_;
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::SetNameSeparator(const CBstr& separator) {
  std::lock_guard lock(state_mutex_);
  // An empty separator is stored as "?".
  separator_ = separator.Length() == 0 ? CBstr(u"?") : separator;
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::GetNameSeparator(BSTR* separator) const {
  std::lock_guard lock(state_mutex_);
  *separator = separator_.Copy();
  return *separator ? S_OK : E_OUTOFMEMORY;
}

// ---------------------------------------------------------------------------
// items and TBT indexes

HRESULT CZqTrendControlSystemMFC::IncrementItems(BSTR code) {
  // A wrong code fails with ZQ_E_INTERNALUSEONLY and leaves the counter unchanged.
  if (CheckAccessCode(code) != S_OK) return Publish(ZQ_E_INTERNALUSEONLY);
  ++item_counter_;
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::DecrementItems(BSTR code) {
  if (CheckAccessCode(code) != S_OK) return Publish(ZQ_E_INTERNALUSEONLY);
  --item_counter_;
  return S_OK;
}

HRESULT CZqTrendControlSystemMFC::CheckOutTheNextTBTIndex(BSTR code, LONG rate_us, INT* index) {
  if (CheckAccessCode(code) != S_OK) return Publish(ZQ_E_INTERNALUSEONLY);
  // *index is also an input to check_out; it is written back only on S_OK.
  int32_t n = *index;
  const HRESULT hr = rates_.check_out(rate_us, &n);
  if (hr == S_OK) *index = n;
  return Publish(hr);
}

HRESULT CZqTrendControlSystemMFC::CheckInTheNextTBTIndex(BSTR code, LONG rate_us, INT index) {
  if (CheckAccessCode(code) != S_OK) return Publish(ZQ_E_INTERNALUSEONLY);
  return Publish(rates_.check_in(rate_us, index));
}

HRESULT CZqTrendControlSystemMFC::OverPersistenceMark(double difference_ms) const {
  float mark;
  int32_t minutes;
  {
    std::lock_guard lock(state_mutex_);
    // Both values are copied under the lock, and the comparison runs without it.
    mark = persistence_mark_;
    minutes = keep_minutes_;
  }
  return over_persistence_mark(difference_ms, mark, minutes);
}

// ---------------------------------------------------------------------------
// renaming

template <class I>
HRESULT CZqTrendControlSystemMFC::RenameInFamily(TrendGroupFamily<I>& family, const CBstr& old_name,
                                                 const CBstr& access_path, INT module_type, const CBstr& new_name,
                                                 const CBstr& new_converted_name, HRESULT running) {
  // A snapshot, so a group's rename can change the family's table without disturbing the loop.
  for (const auto& group : family.groups.snapshot()) {
    const HRESULT hr =
        group->RenameItem(AccessCode(), old_name, access_path, module_type, new_name, new_converted_name);
    // ZQ_E_DATANOTFOUND leaves the result as it was; any other result replaces it, and the first
    // one that is not S_OK ends the loop. With S_OK passed in and groups giving ZQ_E_DATANOTFOUND
    // then E_FAIL, E_FAIL is returned and later groups are not renamed.
    if (hr != ZQ_E_DATANOTFOUND) running = hr;
    if (running != S_OK) return running;
  }
  return running;
}

HRESULT CZqTrendControlSystemMFC::RenameItem(const CBstr& old_name, const CBstr& access_path, INT module_type,
                                             const CBstr& new_name, const CBstr& new_converted_name) {
  // The new names are item names: refused before any holder renames.
  if (!zq::is_stored_name(new_name.View(), item_attr::kNameChars) ||
      !zq::is_stored_name(new_converted_name.View(), item_attr::kNameChars))
    return Publish(new_name.View().size() > item_attr::kNameChars ||
                           new_converted_name.View().size() > item_attr::kNameChars
                       ? ZQ_E_NAMETOOLONG
                       : ZQ_E_INVALIDITEMNAME);
  if (user_groups_.empty()) return Publish(ZQ_E_DATANOTFOUND);
  // Every user group is asked, and the last result other than ZQ_E_DATANOTFOUND wins: S_OK,
  // E_FAIL, then ZQ_E_DATANOTFOUND gives E_FAIL. If no group holds the item, ZQ_E_DATANOTFOUND is
  // returned.
  HRESULT running = ZQ_E_DATANOTFOUND;
  for (const auto& group : user_groups_.snapshot()) {
    const HRESULT hr =
        group->RenameItem(AccessCode(), old_name, access_path, module_type, new_name, new_converted_name);
    if (hr != ZQ_E_DATANOTFOUND) running = hr;
  }
  if (running == S_OK) {
    // Module type 1 selects wkto_, 2 selects mz9_, and every other value selects hxms_.
    switch (module_type) {
      case 1:
        running = RenameInFamily(wkto_, old_name, access_path, module_type, new_name, new_converted_name, running);
        break;
      case 2:
        running = RenameInFamily(mz9_, old_name, access_path, module_type, new_name, new_converted_name, running);
        break;
      default:
        running = RenameInFamily(hxms_, old_name, access_path, module_type, new_name, new_converted_name, running);
        break;
    }
  }
  // Streaming objects are renamed only after every group step succeeded, under the same result
  // rule as the user groups.
  if (running == S_OK) {
    for (const auto& stream : streams_.snapshot()) {
      const HRESULT hr =
          stream->RenameItem(AccessCode(), old_name, access_path, module_type, new_name, new_converted_name);
      if (hr != ZQ_E_DATANOTFOUND) running = hr;
    }
  }
  return Publish(running);
}

// ---------------------------------------------------------------------------
// ring files

HRESULT CZqTrendControlSystemMFC::DeleteTBTFiles() {
  if (IsTrending()) return Publish(ZQ_E_TRENDINGRUNNING);
  RingFileConfig config;
  {
    std::lock_guard lock(state_mutex_);
    // An unnamed system has no ring files, so nothing is deleted.
    if (name_.Length() == 0) return S_OK;  // no name, no files
    config.folder = std::u16string(folder_.View());
    config.name = std::u16string(name_.View());
    config.keep_minutes = keep_minutes_;
    config.persistence_mark = persistence_mark_;
  }
  // Configured with the current folder, name and values, so the files deleted are the ones those
  // values name now.
  HRESULT hr = ring_files_.configure(config);
  if (hr == S_OK) hr = ring_files_.delete_all(false);
  return Publish(hr);
}

// ---------------------------------------------------------------------------
// shutdown

template <class I>
void CZqTrendControlSystemMFC::ShutdownFamily(TrendGroupFamily<I>& family, bool free_storage) {
  while (!family.groups.empty()) {
    // Taken out of the table before Shutdown, so a callback from the child cannot find it.
    ComPtr<I> group = family.groups.take(0);
    group->Shutdown();
  }
  family.groups.release_all(free_storage);
}

HRESULT CZqTrendControlSystemMFC::Shutdown() {
  // Stopped first, so no scheduler thread runs while children go away.
  if (IsTrending() || scheduler_.thread != nullptr) StopTrending();
  LONG service = 0;
  if (server_) server_->IsService(&service);
  // When there is no server, or IsService leaves the value at 0, storage is freed.
  const bool free_storage = service == 0;

  while (!user_groups_.empty()) DropUserGroup(ComPtr<IZqTrendUserGroup>(user_groups_.at(0)));
  // DropUserGroup above has already lowered the server's count for each group.
  user_groups_.release_all(free_storage);
  for (;;) {
    ComPtr<IZqTrendTBDataStreaming> stream;
    {
      std::lock_guard lock(streams_mutex_);
      if (streams_.empty()) {
        streams_.release_all(free_storage);
        break;
      }
      // One object at a time is taken under the lock and shut down outside it, as in
      // RemoveTBDataStreaming.
      stream = streams_.take(0);
    }
    stream->Shutdown();
  }
  // Ring files close only after every child that could write through them has shut down.
  ring_files_.close_all();
  rates_.clear();
  ShutdownFamily(wkto_, free_storage);
  ShutdownFamily(hxms_, free_storage);
  ShutdownFamily(mz9_, free_storage);
  // Released last, after the group counts were lowered through it.
  server_.reset();
  return S_OK;
}

}  // namespace zq::control
