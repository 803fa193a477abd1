// The control system's implementation object: its tables of user groups,
// streaming objects and trend groups, its configuration values, the update-
// rate table with TBT index allocation, the ring files, and the operations
// behind IZqTrendControlSystem and IZqTrendControlSystem2.
//
// The COM class (control_system.h) checks arguments, copies BSTRs and calls
// the methods here; methods return HRESULTs and publish failures as COM error
// objects in the object's locale where the interface says so.
//
// Threads: client and module calls arrive on the host's apartment thread.
// The trend groups' threads and the streaming scheduler read the values that
// ErrorLogging, OverPersistenceMark, GetLocale and GetNameSeparator use; those
// live under state_mutex_, a leaf lock (never held while calling another
// object, waiting or sleeping). The tables are changed on the apartment
// thread only.
//
// The streaming scheduler thread (scheduler.cpp) walks a snapshot of the
// streaming objects taken under streams_mutex_, a leaf lock that also guards
// every change of the streaming-object table, so streaming objects can be
// added while trending. The trend-group tables and the update-rate table
// are used on the apartment thread only.
//
// Placement of items into trend groups: placement.cpp. Trending start and
// stop, the scheduler and the error log: scheduler.cpp. The configuration
// file: csc.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "control/elg.h"
#include "control/module/child_table.h"
#include "control/ratetable.h"
#include "control/ringfiles.h"
#include "formats/item_types.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendHXMSGroup.h"
#include "interfaces/IZqTrendMZ9Group.h"
#include "interfaces/IZqTrendTBDataStreaming.h"
#include "interfaces/IZqTrendUserGroup.h"
#include "interfaces/IZqTrendWkTOGroup.h"
#include "platform/sync/threads.h"
#include "platform/types.h"
#include "support/cbstr.h"

namespace zq::control {

// State-flag bits (GetTrendingState, the status record).
inline constexpr uint32_t kStateNamed = 0x1;
inline constexpr uint32_t kStateTrending = 0x2;
inline constexpr uint32_t kStateConfigLoaded = 0x4;

// Capacity of the name fields of the ring, error-log and configuration files.
inline constexpr int kMaxControlSystemName = 80;

// Defaults of the configuration values.
inline constexpr char16_t kDefaultDataFolder[] = u"C:\\ZqTrendData";
inline constexpr int32_t kDefaultKeepMinutes = 30;
inline constexpr float kDefaultPersistenceMark = 0.5f;

// A data folder that SetFolderName and the registry value "Path" may give: a
// stored name (formats/file_names.h) short enough that the configuration
// file's path keeps within MAX_PATH (formats/csc_format.h). E_INVALIDARG for
// an empty folder or one with a control character or a lone surrogate;
// HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE) for a longer one.
HRESULT data_folder_acceptable(std::u16string_view folder);

// Message ids of the registry key and value names.
inline constexpr UINT kIdsRegistryKey = 333;
inline constexpr UINT kIdsPathValue = 334;
inline constexpr UINT kIdsKeepMinutesValue = 335;
inline constexpr UINT kIdsPersistenceValue = 336;

// A family of trend groups: its table and the running counter that names new
// groups ("%ls%05d" from the family prefix).
template <class I>
struct TrendGroupFamily {
  ChildTable<I> groups;
  int32_t counter = 0;
};

// The streaming scheduler's shared block (thread, wake-up event, stop request,
// busy flag). The handles are created, joined and closed on the apartment
// thread only; the scheduler thread reads the stop request and writes busy.
struct SchedulerBlock {
  HANDLE thread = nullptr;
  std::atomic<DWORD> thread_id{0};
  HANDLE event = nullptr;
  std::atomic<int32_t> stop_request{0};
  std::atomic<int32_t> busy{0};
};

// The scheduler's period: one cycle every 500 ms minus the cycle's own time,
// never less than 1 ms between cycles.
inline constexpr int32_t kSchedulerPeriodMs = 500;

// The wait after a cycle that took `elapsed_ms`: 500 - elapsed, at least 1.
constexpr DWORD scheduler_wait_ms(int64_t elapsed_ms) {
  const int64_t wait = kSchedulerPeriodMs - elapsed_ms;
  return wait < 1 ? 1 : DWORD(wait);
}

// Trend-group types (the item attribute record's trend-group type).
inline constexpr int32_t kGroupTypeWkTO = kFamilyTagBased;
inline constexpr int32_t kGroupTypeMZ9 = kFamilyFileBased;
inline constexpr int32_t kGroupTypeHXMS = kFamilyDrive;

class CZqTrendControlSystemMFC {
 public:
  // Reads the configuration values from the registry (writing defaults back).
  CZqTrendControlSystemMFC();
  virtual ~CZqTrendControlSystemMFC();
  CZqTrendControlSystemMFC(const CZqTrendControlSystemMFC&) = delete;
  CZqTrendControlSystemMFC& operator=(const CZqTrendControlSystemMFC&) = delete;

  // ---- IZqTrendControlSystem (arguments checked by the COM class)
  HRESULT AddUserGroup(const CBstr& name, LONG active, INT type, INT rate, IZqTrendUserGroup** out);
  HRESULT RemoveUserGroup(const CBstr& name);
  HRESULT AddTBDataStreaming(const CBstr& name, INT state, const CBstr& start_event, const CBstr& end_event,
                             const CBstr& operation, const CBstr& start_action, const CBstr& end_action,
                             IZqTrendTBDataStreaming** out);
  HRESULT RemoveTBDataStreaming(const CBstr& name);
  HRESULT LoadControlSystemConfiguration();
  HRESULT SaveControlSystemConfiguration();
  HRESULT StartControlSystemTrend();
  HRESULT StopControlSystemTrend();
  HRESULT GetUserGroupNameList(BSTR* list);
  HRESULT GetUserGroupByName(const CBstr& name, IZqTrendUserGroup** out);
  HRESULT GetTBDataStreamingNameList(BSTR* list);
  HRESULT GetTBDataStreamingByName(const CBstr& name, IZqTrendTBDataStreaming** out);
  HRESULT GetEBDataStreamingByName(IUnknown** out);
  HRESULT GetControlSystemStatus(BSTR* status);
  HRESULT GetControlSystemName(BSTR* name);
  HRESULT SetControlSystemName(const CBstr& name);
  HRESULT Shutdown();
  HRESULT GetTBTKeepMinutes(INT* minutes);
  HRESULT SetTBTKeepMinutes(INT minutes);
  HRESULT GetTBTPersistenceMark(FLOAT* mark);
  HRESULT SetTBTPersistenceMark(FLOAT mark);
  HRESULT InsertActiveUserGroupIntoTrendGroup(BSTR code, const CBstr& user_group);
  HRESULT RemoveInactiveUserGroupFromTrendGroup(BSTR code, const CBstr& user_group);
  HRESULT InsertActiveItemIntoTrendGroup(BSTR code, const CBstr& item, IZqTrendUserGroup* user_group);
  HRESULT RemoveInactiveItemFromTrendGroup(BSTR code, const CBstr& item, LONG remove_type,
                                           IZqTrendUserGroup* user_group);
  HRESULT CheckOutTheNextTBTIndex(BSTR code, LONG rate_us, INT* index);
  HRESULT CheckInTheNextTBTIndex(BSTR code, LONG rate_us, INT index);
  HRESULT IncrementItems(BSTR code);
  HRESULT DecrementItems(BSTR code);
  HRESULT OverPersistenceMark(double difference_ms) const;
  HRESULT StopTBDS(const CBstr& name);
  HRESULT RemoveTBDSItem(const CBstr& user_group, const CBstr& item);
  HRESULT GetTrendingState(INT* state) const;
  HRESULT SetFolderName(const CBstr& folder);
  HRESULT ErrorLogging(USHORT severity, HRESULT code, INT string_id, const CBstr& path, const CBstr& text, LONG seconds,
                       LONG milliseconds);
  HRESULT DeleteTBTFiles();
  HRESULT SetLocale(ULONG lcid);
  HRESULT GetLocale(ULONG* lcid) const;
  HRESULT SetDriveType(LONG use_drive_type2);
  HRESULT GetDriveType(LONG* use_drive_type2) const;
  HRESULT RenameItem(const CBstr& old_name, const CBstr& access_path, INT module_type, const CBstr& new_name,
                     const CBstr& new_converted_name);
  HRESULT GetFolderName(BSTR* folder) const;

  // ---- IZqTrendControlSystem2
  HRESULT SetNameSeparator(const CBstr& separator);
  HRESULT GetNameSeparator(BSTR* separator) const;

  // The object's LCID (for the wrapper's published argument errors).
  LCID Lcid() const;
  // Tables, for tests of the module and the operations of later parts.
  const ChildTable<IZqTrendUserGroup>& UserGroups() const { return user_groups_; }
  const ChildTable<IZqTrendTBDataStreaming>& Streams() const { return streams_; }
  const ChildTable<IZqTrendWkTOGroup>& WkTOGroups() const { return wkto_.groups; }
  const ChildTable<IZqTrendMZ9Group>& MZ9Groups() const { return mz9_.groups; }
  const ChildTable<IZqTrendHXMSGroup>& HXMSGroups() const { return hxms_.groups; }

 private:
  // Publishes a failed result as the thread's error object; returns it.
  HRESULT Publish(HRESULT hr) const;
  void ReadRegistryValues();
  bool IsTrending() const { return (flags_ & kStateTrending) != 0; }
  CBstr Separator() const;
  template <class I>
  CBstr NameListOf(const ChildTable<I>& table) const;
  // Removal of a user group as RemoveUserGroup does it (Shutdown, out of the
  // table, Release, the trend server told).
  void DropUserGroup(ComPtr<IZqTrendUserGroup> group);
  // Stops trending (groups, scheduler, ring files); the result of the last
  // group's StopTrend. Safe when not trending.
  HRESULT StopTrending();
  // The error log's record of a ring file set aside.
  void LogSetAside(int32_t rate_us, const std::u16string& old_path, std::string_view reason);

  // ---- placement (placement.cpp)
  // The family insertion of one active item; *deactivated is set when the
  // insertion made the user group inactive.
  template <class I>
  HRESULT InsertIntoFamily(TrendGroupFamily<I>& family, int32_t type, BSTR attributes, LONG rate, IZqTrendItem* item,
                           IZqTrendUserGroup* user_group, bool* deactivated);
  template <class I>
  HRESULT RemoveFromFamily(TrendGroupFamily<I>& family, const CBstr& group_name, IZqTrendItem* item,
                           IZqTrendUserGroup* user_group);
  HRESULT InsertItem(const CBstr& item_name, IZqTrendUserGroup* user_group, bool* deactivated);
  HRESULT RemoveItem(const CBstr& item_name, LONG remove_type, IZqTrendUserGroup* user_group);
  // Every trend group's consistency check of an existing ring of the rate.
  HRESULT CheckRingConsistency(int32_t rate_us, uint8_t* view);

  // ---- scheduler (scheduler.cpp)
  // Starts the scheduler thread unless it runs; S_OK or the Win32 error.
  HRESULT StartTBDSThread();
  // Ends the scheduler thread, whose last act stops every streaming object,
  // and joins it. Called on the scheduler thread itself (a streaming object
  // stopping streaming from its cycle), it only asks the thread to end; the
  // next start or stop joins it. True when a thread was running.
  bool StopTBDSThread();
  // Repairs the captures of this control system that were left before their
  // end (the host ended while they ran), each noted in the error log.
  void RepairInterruptedCaptures();
  // Every rate's view to one streaming object, or to all of them.
  void SetTBTBuffersInTBDS(IZqTrendTBDataStreaming* only = nullptr);
  static DWORD TBDSThreadProc(LPVOID self);
  void RunScheduler();
  std::vector<ComPtr<IZqTrendTBDataStreaming>> StreamSnapshot() const;
  ComPtr<IZqTrendTBDataStreaming> FindStream(const CBstr& name) const;
  void ApplyLogLocation();
  template <class I>
  static void ShutdownFamily(TrendGroupFamily<I>& family, bool free_storage);
  template <class I>
  static HRESULT RenameInFamily(TrendGroupFamily<I>& family, const CBstr& old_name, const CBstr& access_path,
                                INT module_type, const CBstr& new_name, const CBstr& new_converted_name,
                                HRESULT running);

  // In declaration order of the original object.
  SchedulerBlock scheduler_;
  CBstr folder_;  // data folder (guarded)
  ChildTable<IZqTrendTBDataStreaming> streams_;
  LCID lcid_ = 0;                                     // guarded
  std::atomic<uint32_t> flags_{0};                    // read by the trend threads too
  int32_t keep_minutes_ = kDefaultKeepMinutes;        // guarded
  float persistence_mark_ = kDefaultPersistenceMark;  // guarded
  CBstr name_;                                        // guarded
  ChildTable<IZqTrendUserGroup> user_groups_;
  int32_t item_counter_ = 0;
  UpdateRateTable rates_;
  TrendGroupFamily<IZqTrendWkTOGroup> wkto_;
  LONG wkto_drive_type_ = 1;
  TrendGroupFamily<IZqTrendHXMSGroup> hxms_;
  TrendGroupFamily<IZqTrendMZ9Group> mz9_;
  ComPtr<IZqDuvorAravor> server_;
  RingFiles ring_files_{rates_};
  int32_t drive_type_set_ = 0;
  CBstr separator_{u","};  // guarded
  elg::Writer elg_;        // the error log (its own locks)

  mutable std::mutex state_mutex_;
  // Leaf lock of the streaming-object table: taken for every change of the
  // table and by every thread but the apartment thread that reads it.
  mutable std::mutex streams_mutex_;
};

}  // namespace zq::control
