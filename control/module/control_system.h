// The control system's COM class (coclass ZqTrendControlSystem, module
// ZoltraControl): IZqTrendControlSystem, IZqTrendControlSystem2,
// ISupportErrorInfo (for IZqTrendControlSystem) and a connection-point
// container with the event interface _IZqTrendControlSystemEvents (nothing is
// ever fired).
//
// Every method copies its BSTR arguments (a null BSTR becomes an empty text;
// records keep their embedded zeros), refuses bad arguments with E_INVALIDARG
// (published in the object's locale) and forwards to the implementation
// object (control_system_impl.h). Rates below 1000 us or not whole
// milliseconds are refused here, where they enter.
#pragma once

#include "control/module/control_system_impl.h"
#include "formats/tbds_records.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendControlSystem2.h"
#include "platform/com/comobj.h"

namespace zq::control {

// Sizes of the streaming records in UTF-16 units.
inline constexpr UINT kTbdsEventUnits = tbs::TbdsEventView::kSize / 2;
// As with the event record above, each count is the record's byte size halved, so a record of
// kSize bytes fills exactly that many UTF-16 units of a BSTR.
inline constexpr UINT kTbdsOperationUnits = tbs::TbdsOperationView::kSize / 2;
inline constexpr UINT kTbdsActionUnits = tbs::TbdsActionView::kSize / 2;

// Three interfaces and a connection-point container come through the zq::Object base; the class
// holds no state of its own beyond impl_.
class CZqTrendControlSystem final
    : public zq::Object<CZqTrendControlSystem, IZqTrendControlSystem, IZqTrendControlSystem2,
                        zq::SupportErrorInfoImpl<IZqTrendControlSystem>, zq::ConnectionPointContainerImpl> {
 public:
  // Building impl_ reads the stored keep minutes, persistence mark and data folder from the
  // registry, points the error log at that folder and installs the ring-file hooks, all before the
  // first COM call.
  CZqTrendControlSystem();

  // IZqTrendControlSystem
  HRESULT AddUserGroup(BSTR bstrUserGroupName, LONG bActive, INT nUserGroupType, INT nRequestedUpdateRate,
                       IZqTrendUserGroup** ppIZqTrendUserGroup) override;
  // The implementation refuses this while trending and answers S_OK for a name it does not hold.
  HRESULT RemoveUserGroup(BSTR bstrUserGroupName) override;
  // The implementation needs a name that can be part of a file name and is not already held; empty
  // start or end actions are not passed on, and an object added while trending gets its views and
  // a running scheduler.
  HRESULT AddTBDataStreaming(BSTR bstrTBDataStreamingName, INT nTBDSState, BSTR bstrStartTBDataStreaming,
                             BSTR bstrEndTBDataStreaming, BSTR bstrDataStreamingOp, BSTR bstrTBStartTriggerAction,
                             BSTR bstrTBEndTriggerAction, IZqTrendTBDataStreaming** ppIZqTrendTBDataStreaming) override;
  HRESULT RemoveTBDataStreaming(BSTR bstrTBDataStreamingName) override;
  HRESULT AddEBDataStreaming(BSTR bstrEBDataStreamingName, LONG bActive, LONG bFileBasedEvent, LONG bRemoveAfterDone,
                             BSTR bstrStartEBDataStreaming, BSTR bstrEndEBDataStreaming, BSTR bstrEBTrigger,
                             IUnknown* pIUnknownGroup, IUnknown** ppIUnknownEBDataStreaming) override;
  HRESULT RemoveEBDataStreaming(BSTR bstrEBDataStreamingName) override;
  HRESULT LoadControlSystemConfiguration() override;
  HRESULT SaveControlSystemConfiguration() override;
  HRESULT StartControlSystemTrend() override;
  HRESULT StopControlSystemTrend() override;
  // Each name is followed by the separator, the last one too: groups A and B with ";" give "A;B;",
  // and no groups give an empty text.
  HRESULT GetUserGroupNameList(BSTR* pbstrNameList) override;
  HRESULT GetUserGroupByName(BSTR bstrUserGroupName, IZqTrendUserGroup** ppIZqTrendUserGroup) override;
  HRESULT GetTBDataStreamingNameList(BSTR* pbstrNameList) override;
  HRESULT GetTBDataStreamingByName(BSTR bstrTBDataStreamingName,
                                   IZqTrendTBDataStreaming** ppIZqTrendTBDataStreaming) override;
  HRESULT GetEBDataStreamingNameList(BSTR* pbstrNameList) override;
  // The implementation keeps no event-based streams, so this always ends in DISP_E_PARAMNOTFOUND.
  HRESULT GetEBDataStreamingByName(BSTR bstrEBDataStreamingName, IUnknown** ppIUnknownEBDataStreaming) override;
  // The status comes back as a fixed-size binary record carried in the BSTR's bytes, not as
  // readable text.
  HRESULT GetControlSystemStatus(BSTR* pbstrControlSystemStatus) override;
  HRESULT GetControlSystemName(BSTR* pbstrControlSystemName) override;
  // Only the first call sets the name; later calls fail even when creating the trend server
  // failed.
  HRESULT SetControlSystemName(BSTR bstrControlSystemName) override;
  HRESULT Shutdown() override;
  HRESULT GetTBTKeepMinutes(INT* pnTBTKeepMinutes) override;
  // Refused when the new length would need a ring beyond the file size limit for any rate in use.
  HRESULT SetTBTKeepMinutes(INT nTBTKeepMinutes) override;
  HRESULT GetTBTPersistenceMark(FLOAT* pfTBTPersistenceMark) override;
  HRESULT SetTBTPersistenceMark(FLOAT fTBTPersistenceMark) override;
  HRESULT InsertActiveUserGroupIntoTrendGroup(BSTR bstrInternalUseOnly, BSTR bstrUserGroupName) override;
  HRESULT RemoveInactiveUserGroupFromTrendGroup(BSTR bstrInternalUseOnly, BSTR bstrUserGroupName) override;
  HRESULT InsertActiveItemIntoTrendGroup(BSTR bstrInternalUseOnly, BSTR bstrItemName,
                                         IZqTrendUserGroup* pIZqTrendUserGroup) override;
  HRESULT RemoveInactiveItemFromTrendGroup(BSTR bstrInternalUseOnly, BSTR bstrItemName, LONG bRemoveType,
                                           IZqTrendUserGroup* pIZqTrendUserGroup) override;
  // *pnTBTIndex is also read as an input and is written only when the check-out succeeds.
  HRESULT CheckOutTheNextTBTIndex(BSTR bstrInternalUseOnly, LONG lUpdateRate, INT* pnTBTIndex) override;
  HRESULT CheckInTheNextTBTIndex(BSTR bstrInternalUseOnly, LONG lUpdateRate, INT nTBTIndex) override;
  // These internal-use calls fail with ZQ_E_INTERNALUSEONLY unless they get the access code handed
  // to the children.
  HRESULT IncrementItems(BSTR bstrInternalUseOnly) override;
  HRESULT DecrementItems(BSTR bstrInternalUseOnly) override;
  HRESULT OverPersistenceMark(DOUBLE doubleTBTTimeDifference) override;
  HRESULT StopTBDS(BSTR bstrTBDataStreamingName) override;
  HRESULT RemoveTBDSItem(BSTR bstrUserGroupName, BSTR bstrItemName) override;
  HRESULT GetTrendingState(INT* pnTrendingState) override;
  HRESULT SetFolderName(BSTR bstrFolderName) override;
  HRESULT ErrorLogging(USHORT wSeverity, LONG hErrorCode, INT nErrorIDS, BSTR bstrPath, BSTR bstrErrorText, LONG lSec,
                       LONG lMsec) override;
  HRESULT DeleteTBTFiles() override;
  HRESULT SetLocale(ULONG dwLCID) override;
  HRESULT GetLocale(ULONG* pdwLCID) override;
  // Refused once any user group exists.
  HRESULT SetDriveType(LONG bUseDriveType2) override;
  HRESULT GetDriveType(LONG* pbUseDriveType2) override;
  // Module types 1 and 2 each select their own trend-group family, and every other value selects
  // the third.
  HRESULT RenameItem(BSTR bstrOldName, BSTR bstrAccessPath, INT nModuleType, BSTR bstrNewName,
                     BSTR bstrNewConvertedName) override;
  HRESULT GetFolderName(BSTR* pbstrFolderName) override;

  // IZqTrendControlSystem2
  HRESULT SetNameSeparator(BSTR bstrSeparater) override;
  // An empty separator, when set, is stored as "?".
  HRESULT GetNameSeparator(BSTR* pbstrSeparater) override;

 private:
  HRESULT InvalidArg() const;

  // Held by value, so it is destroyed with the COM object; its destructor stops a trend that is
  // still running.
  CZqTrendControlSystemMFC impl_;
};

}  // namespace zq::control
