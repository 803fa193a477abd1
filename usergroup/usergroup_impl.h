// The user group's implementation object: a named set of items with one
// requested update rate, a group type and an active flag, bound to one
// control system. The COM class CZqTrendUserGroup (usergroup/usergroup.h)
// forwards every method here.
//
// Threads: client calls arrive on the host's thread, but trend groups,
// items and the streaming scheduler may read the group from their own
// threads. Every field below is guarded by m_lock, a leaf lock: it is never
// held while another object is called, so callbacks into the group (an
// item asking GetActive while the control system places it) never block.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendItem.h"
#include "interfaces/IZqTrendUserGroup.h"
#include "platform/com/comobj.h"
#include "support/cbstr.h"

// Result codes of the type library and the user group (not in the platform's list).
#ifndef TYPE_E_DUPLICATEID
#define TYPE_E_DUPLICATEID ZQ_HR(0x800288C6)
#endif
// A user group that is not bound to a control system (never bound, its
// binding failed, or it was shut down) answers calls that need the control
// system with this code.
#define ZQ_E_USERGROUPNOTBOUND E_UNEXPECTED

class CZqTrendUserGroupMFC {
 public:
  static constexpr int kMaxNameLength = 80;    // characters of the group name
  static constexpr int kTableStep = 100;       // item tables grow by this many entries
  static constexpr LONG kDefaultRate = 10000;  // microseconds
  static constexpr int kStatusBytes = 20;      // user-group status record

  CZqTrendUserGroupMFC();
  virtual ~CZqTrendUserGroupMFC();
  CZqTrendUserGroupMFC(const CZqTrendUserGroupMFC&) = delete;
  CZqTrendUserGroupMFC& operator=(const CZqTrendUserGroupMFC&) = delete;

  HRESULT GetUserGroupName(BSTR* out);
  HRESULT SetUserGroupName(BSTR name);
  HRESULT AddItem(BSTR name, BSTR converted_name, BSTR alias, BSTR access_path, BSTR expression, LONG active,
                  INT data_type, INT data_size, ULONG mask, INT tbt_index, INT module_type, IZqTrendItem** out);
  HRESULT RemoveItem(BSTR name);
  HRESULT GetRequestedUpdateRate(LONG* out);
  HRESULT SetRequestedUpdateRate(LONG rate);
  HRESULT GetActualUpdateRate(LONG* out);
  HRESULT SetActualUpdateRate(BSTR code, LONG rate);
  HRESULT GetUserGroupType(INT* out);
  HRESULT SetUserGroupType(INT type);
  HRESULT GetUserGroupStatus(BSTR* out);
  HRESULT GetItemNameList(BSTR* out);
  HRESULT GetItemByName(BSTR name, IZqTrendItem** out);
  HRESULT Shutdown();
  HRESULT GetActive(LONG* out);
  HRESULT SetActive(LONG active);
  HRESULT SetIZqTrendControlSystem(BSTR code, BSTR control_system_name);
  HRESULT GetMZ9DataTable(BSTR* out);
  HRESULT GetItemAliasList(BSTR* out);
  HRESULT GetItemByAlias(BSTR alias, IZqTrendItem** out);
  HRESULT ChangeAccessPathGroupWise(BSTR current_path, BSTR new_path);
  HRESULT GetGroupAndItemNameList(BSTR* out);
  HRESULT RenameItem(BSTR code, BSTR old_name, BSTR access_path, INT module_type, BSTR new_name,
                     BSTR new_converted_name);

  // For tests and diagnostics: entries in use and allocated.
  int ItemCount() const;
  int Capacity() const;
  LCID Locale() const;

 private:
  struct Entry {
    std::u16string name;
    std::u16string alias;  // empty when the item has none
    zq::ComPtr<IZqTrendItem> item;
  };
  struct Links {
    zq::ComPtr<IZqTrendControlSystem> control_system;
    zq::ComPtr<IZqDuvorAravor> server;
    explicit operator bool() const { return control_system && server; }
  };
  enum class ListKind { Names, Aliases, GroupAndNames };

  HRESULT Publish(HRESULT hr) const;  // ReportError with the group's LCID for failures
  Links GetLinks() const;             // references to the control system and server (both or none)
  std::u16string Separator(const Links& links) const;
  HRESULT BuildList(ListKind kind, BSTR* out);
  HRESULT FindItem(BSTR text, bool by_alias, IZqTrendItem** out);
  // The found item of another user group that this one may share, or null.
  HRESULT FindSharedItem(const Links& links, const std::u16string& name, const std::u16string& alias,
                         const std::u16string& path, const std::u16string& expression, INT data_type, INT data_size,
                         INT module_type, zq::ComPtr<IZqTrendItem>& shared);
  HRESULT CreateItem(BSTR name, BSTR converted_name, BSTR alias, BSTR access_path, BSTR expression, INT data_type,
                     INT data_size, ULONG mask, INT tbt_index, INT module_type, zq::ComPtr<IZqTrendItem>& item);
  // Tables present, name and non-empty alias free, room for one more entry
  // (the tables grow by kTableStep when full).
  HRESULT CheckRoom(const std::u16string& name, const std::u16string& alias);
  HRESULT CheckRoomLocked(const std::u16string& name, const std::u16string& alias);
  // Puts the item into the tables and counts it with the control system and
  // the server; on a failure everything is undone.
  HRESULT InsertEntry(const Links& links, const std::u16string& name, const std::u16string& alias,
                      const zq::ComPtr<IZqTrendItem>& item);
  // Removal of one item (RemoveItem's steps after the name look-up).
  HRESULT RemoveEntry(const Links& links, const zq::ComPtr<IZqTrendItem>& item, const std::u16string& name);
  void DropEntry(IZqTrendItem* item);  // takes the item's entry out of the tables
  HRESULT ChangeActive(const Links& links, LONG active);
  bool IsTrending(const Links& links) const;

  mutable std::mutex m_lock;
  LCID m_lcid;
  std::u16string m_name;
  bool m_named = false;
  LONG m_active = 0;
  INT m_type = 1;
  LONG m_requested_rate = kDefaultRate;
  LONG m_actual_rate = kDefaultRate;
  // While an activation places the items: the highest actual rate the
  // placement reported (0 before any).
  bool m_placing = false;
  LONG m_placing_peak = 0;
  bool m_tables = true;  // false after Shutdown outside service mode
  int m_capacity = kTableStep;
  std::vector<Entry> m_entries;
  std::u16string m_control_system_name;
  Links m_links;
};
