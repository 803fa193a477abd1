/*
 * Forwards the control system's COM methods to impl_, which does the work. Most methods first
 * check their out-pointers and texts and refuse a bad argument through InvalidArg before impl_ is
 * reached. Where an out-pointer is checked, it is cleared before any other argument check, so a
 * caller gets null back on every later refusal. Texts go on as owned CBstr copies made by Arg, so
 * impl_ never keeps the caller's BSTR. The few internal-use BSTRs are the exception and go on as
 * they came. Event-based data streaming is accepted and checked but never created or stored.
 */
#include "control/module/control_system.h"

#include "interfaces/classes.h"
#include "platform/com/comreg.h"
#include "support/errinfo.h"

namespace zq::control {

namespace {

// A BSTR argument as a text of its own: null becomes empty, embedded zeros
// (records carried in BSTRs) are kept.
CBstr Arg(BSTR b) { return b ? CBstr::FromChars(b, SysStringLen(b)) : CBstr(u""); }

// A BSTR counts as empty only when it is null or SysStringLen gives 0; a BSTR that holds only
// embedded zeros has a length and so is not empty here.
bool Empty(BSTR b) { return b == nullptr || SysStringLen(b) == 0; }

}  // namespace

// Registers the connection point for the _IZqTrendControlSystemEvents dispinterface when the
// object is built, so clients can advise on it before any other call.
CZqTrendControlSystem::CZqTrendControlSystem() { add_connection_point(DIID__IZqTrendControlSystemEvents); }

// Every argument refusal in this file goes through here, so error info is set with the locale
// impl_.Lcid() gives at the time of the call. GetLocale and GetNameSeparator are the two
// exceptions and return E_INVALIDARG bare.
HRESULT CZqTrendControlSystem::InvalidArg() const { return ReportError(E_INVALIDARG, impl_.Lcid()); }

// ---------------------------------------------------------------------------
// user groups and streaming objects

HRESULT CZqTrendControlSystem::AddUserGroup(BSTR bstrUserGroupName, LONG bActive, INT nUserGroupType,
                                            INT nRequestedUpdateRate, IZqTrendUserGroup** ppIZqTrendUserGroup) {
  // The out-pointer is checked before anything else because it has to be written; once it is
  // cleared, every later refusal leaves the caller with null.
  if (!ppIZqTrendUserGroup) return InvalidArg();
  *ppIZqTrendUserGroup = nullptr;
  // An empty name, or an update rate that rate_acceptable refuses, gives E_INVALIDARG without
  // calling impl_.
  if (Empty(bstrUserGroupName) || !rate_acceptable(nRequestedUpdateRate)) return InvalidArg();
  return impl_.AddUserGroup(Arg(bstrUserGroupName), bActive, nUserGroupType, nRequestedUpdateRate, ppIZqTrendUserGroup);
}

HRESULT CZqTrendControlSystem::RemoveUserGroup(BSTR bstrUserGroupName) {
  if (Empty(bstrUserGroupName)) return InvalidArg();
  return impl_.RemoveUserGroup(Arg(bstrUserGroupName));
}

HRESULT CZqTrendControlSystem::AddTBDataStreaming(BSTR bstrTBDataStreamingName, INT nTBDSState,
                                                  BSTR bstrStartTBDataStreaming, BSTR bstrEndTBDataStreaming,
                                                  BSTR bstrDataStreamingOp, BSTR bstrTBStartTriggerAction,
                                                  BSTR bstrTBEndTriggerAction,
                                                  IZqTrendTBDataStreaming** ppIZqTrendTBDataStreaming) {
  if (!ppIZqTrendTBDataStreaming) return InvalidArg();
  *ppIZqTrendTBDataStreaming = nullptr;
  // The null checks come before the length checks. A null text must be refused outright, not
  // treated as a short one.
  if (!bstrTBDataStreamingName || !bstrStartTBDataStreaming || !bstrEndTBDataStreaming || !bstrDataStreamingOp ||
      !bstrTBStartTriggerAction || !bstrTBEndTriggerAction)
    return InvalidArg();
  // Each text must have at least its minimum number of units; longer texts are passed on whole.
  // For example, a start event one unit shorter than kTbdsEventUnits is refused, and one of
  // exactly that length passes.
  if (Empty(bstrTBDataStreamingName) || SysStringLen(bstrStartTBDataStreaming) < kTbdsEventUnits ||
      SysStringLen(bstrEndTBDataStreaming) < kTbdsEventUnits ||
      SysStringLen(bstrDataStreamingOp) < kTbdsOperationUnits ||
      SysStringLen(bstrTBStartTriggerAction) < kTbdsActionUnits ||
      SysStringLen(bstrTBEndTriggerAction) < kTbdsActionUnits)
    return InvalidArg();
  return impl_.AddTBDataStreaming(Arg(bstrTBDataStreamingName), nTBDSState, Arg(bstrStartTBDataStreaming),
                                  Arg(bstrEndTBDataStreaming), Arg(bstrDataStreamingOp), Arg(bstrTBStartTriggerAction),
                                  Arg(bstrTBEndTriggerAction), ppIZqTrendTBDataStreaming);
}

HRESULT CZqTrendControlSystem::RemoveTBDataStreaming(BSTR bstrTBDataStreamingName) {
  if (Empty(bstrTBDataStreamingName)) return InvalidArg();
  return impl_.RemoveTBDataStreaming(Arg(bstrTBDataStreamingName));
}

HRESULT CZqTrendControlSystem::AddEBDataStreaming(BSTR bstrEBDataStreamingName, LONG, LONG, LONG,
                                                  BSTR bstrStartEBDataStreaming, BSTR bstrEndEBDataStreaming,
                                                  BSTR bstrEBTrigger, IUnknown* pIUnknownGroup,
                                                  IUnknown** ppIUnknownEBDataStreaming) {
  // The three unnamed LONG arguments are ignored. Every pointer argument must be non-null, and the
  // group pointer is checked but never used or referenced.
  if (Empty(bstrEBDataStreamingName) || !bstrStartEBDataStreaming || !bstrEndEBDataStreaming || !bstrEBTrigger ||
      !pIUnknownGroup || !ppIUnknownEBDataStreaming)
    return InvalidArg();
  // Event-based streams are not kept: nothing is created or stored.
  *ppIUnknownEBDataStreaming = nullptr;
  return S_OK;
}

// Only the name is checked, since there is nothing stored to remove; any non-empty name gives
// S_OK.
HRESULT CZqTrendControlSystem::RemoveEBDataStreaming(BSTR bstrEBDataStreamingName) {
  if (Empty(bstrEBDataStreamingName)) return InvalidArg();
  return S_OK;
}

HRESULT CZqTrendControlSystem::GetUserGroupNameList(BSTR* pbstrNameList) {
  if (!pbstrNameList) return InvalidArg();
  return impl_.GetUserGroupNameList(pbstrNameList);
}

HRESULT CZqTrendControlSystem::GetUserGroupByName(BSTR bstrUserGroupName, IZqTrendUserGroup** ppIZqTrendUserGroup) {
  if (!ppIZqTrendUserGroup) return InvalidArg();
  *ppIZqTrendUserGroup = nullptr;
  if (Empty(bstrUserGroupName)) return InvalidArg();
  return impl_.GetUserGroupByName(Arg(bstrUserGroupName), ppIZqTrendUserGroup);
}

HRESULT CZqTrendControlSystem::GetTBDataStreamingNameList(BSTR* pbstrNameList) {
  if (!pbstrNameList) return InvalidArg();
  return impl_.GetTBDataStreamingNameList(pbstrNameList);
}

HRESULT CZqTrendControlSystem::GetTBDataStreamingByName(BSTR bstrTBDataStreamingName,
                                                        IZqTrendTBDataStreaming** ppIZqTrendTBDataStreaming) {
  if (!ppIZqTrendTBDataStreaming) return InvalidArg();
  *ppIZqTrendTBDataStreaming = nullptr;
  if (Empty(bstrTBDataStreamingName)) return InvalidArg();
  return impl_.GetTBDataStreamingByName(Arg(bstrTBDataStreamingName), ppIZqTrendTBDataStreaming);
}

// The list is always a freshly allocated empty BSTR; only a failed allocation gives an error
// (E_OUTOFMEMORY with error info).
HRESULT CZqTrendControlSystem::GetEBDataStreamingNameList(BSTR* pbstrNameList) {
  if (!pbstrNameList) return InvalidArg();
  *pbstrNameList = SysAllocString(u"");
  return *pbstrNameList ? S_OK : ReportError(E_OUTOFMEMORY, impl_.Lcid());
}

HRESULT CZqTrendControlSystem::GetEBDataStreamingByName(BSTR bstrEBDataStreamingName,
                                                        IUnknown** ppIUnknownEBDataStreaming) {
  if (!ppIUnknownEBDataStreaming) return InvalidArg();
  *ppIUnknownEBDataStreaming = nullptr;
  if (Empty(bstrEBDataStreamingName)) return InvalidArg();
  // The name is checked but not passed to impl_; the result does not depend on which name was
  // asked for.
  return impl_.GetEBDataStreamingByName(ppIUnknownEBDataStreaming);
}

HRESULT CZqTrendControlSystem::StopTBDS(BSTR bstrTBDataStreamingName) {
  if (Empty(bstrTBDataStreamingName)) return InvalidArg();
  return impl_.StopTBDS(Arg(bstrTBDataStreamingName));
}

HRESULT CZqTrendControlSystem::RemoveTBDSItem(BSTR bstrUserGroupName, BSTR bstrItemName) {
  // Refused only when both names are empty. Either one alone may be empty or null and then reaches
  // impl_ as an empty text.
  if (Empty(bstrUserGroupName) && Empty(bstrItemName)) return InvalidArg();
  return impl_.RemoveTBDSItem(Arg(bstrUserGroupName), Arg(bstrItemName));
}

// ---------------------------------------------------------------------------
// trending, configuration file

HRESULT CZqTrendControlSystem::LoadControlSystemConfiguration() { return impl_.LoadControlSystemConfiguration(); }
// Like LoadControlSystemConfiguration, these take no arguments and pass impl_'s result back
// unchanged.
HRESULT CZqTrendControlSystem::SaveControlSystemConfiguration() { return impl_.SaveControlSystemConfiguration(); }
HRESULT CZqTrendControlSystem::StartControlSystemTrend() { return impl_.StartControlSystemTrend(); }
HRESULT CZqTrendControlSystem::StopControlSystemTrend() { return impl_.StopControlSystemTrend(); }
HRESULT CZqTrendControlSystem::DeleteTBTFiles() { return impl_.DeleteTBTFiles(); }

// ---------------------------------------------------------------------------
// name, status, values

HRESULT CZqTrendControlSystem::GetControlSystemStatus(BSTR* pbstrControlSystemStatus) {
  if (!pbstrControlSystemStatus) return InvalidArg();
  return impl_.GetControlSystemStatus(pbstrControlSystemStatus);
}

HRESULT CZqTrendControlSystem::GetControlSystemName(BSTR* pbstrControlSystemName) {
  if (!pbstrControlSystemName) return InvalidArg();
  return impl_.GetControlSystemName(pbstrControlSystemName);
}

HRESULT CZqTrendControlSystem::SetControlSystemName(BSTR bstrControlSystemName) {
  if (Empty(bstrControlSystemName)) return InvalidArg();
  return impl_.SetControlSystemName(Arg(bstrControlSystemName));
}

HRESULT CZqTrendControlSystem::Shutdown() { return impl_.Shutdown(); }

HRESULT CZqTrendControlSystem::GetTBTKeepMinutes(INT* pnTBTKeepMinutes) {
  if (!pnTBTKeepMinutes) return InvalidArg();
  return impl_.GetTBTKeepMinutes(pnTBTKeepMinutes);
}

HRESULT CZqTrendControlSystem::SetTBTKeepMinutes(INT nTBTKeepMinutes) {
  // Only values below 1 are refused here; any upper limit is left to impl_.
  if (nTBTKeepMinutes < 1) return InvalidArg();
  return impl_.SetTBTKeepMinutes(nTBTKeepMinutes);
}

HRESULT CZqTrendControlSystem::GetTBTPersistenceMark(FLOAT* pfTBTPersistenceMark) {
  if (!pfTBTPersistenceMark) return InvalidArg();
  return impl_.GetTBTPersistenceMark(pfTBTPersistenceMark);
}

HRESULT CZqTrendControlSystem::SetTBTPersistenceMark(FLOAT fTBTPersistenceMark) {
  // No check is made here: any float, negative or not, reaches impl_.
  return impl_.SetTBTPersistenceMark(fTBTPersistenceMark);
}

HRESULT CZqTrendControlSystem::GetTrendingState(INT* pnTrendingState) {
  if (!pnTrendingState) return InvalidArg();
  return impl_.GetTrendingState(pnTrendingState);
}

HRESULT CZqTrendControlSystem::SetFolderName(BSTR bstrFolderName) {
  if (Empty(bstrFolderName)) return InvalidArg();
  return impl_.SetFolderName(Arg(bstrFolderName));
}

HRESULT CZqTrendControlSystem::GetFolderName(BSTR* pbstrFolderName) {
  if (!pbstrFolderName) return InvalidArg();
  return impl_.GetFolderName(pbstrFolderName);
}

// The LCID is not checked here; impl_ decides what an unknown locale does.
HRESULT CZqTrendControlSystem::SetLocale(ULONG dwLCID) { return impl_.SetLocale(dwLCID); }

HRESULT CZqTrendControlSystem::GetLocale(ULONG* pdwLCID) {
  if (!pdwLCID) return E_INVALIDARG;  // not published: trend-group threads call it
  return impl_.GetLocale(pdwLCID);
}

HRESULT CZqTrendControlSystem::SetDriveType(LONG bUseDriveType2) { return impl_.SetDriveType(bUseDriveType2); }

HRESULT CZqTrendControlSystem::GetDriveType(LONG* pbUseDriveType2) {
  if (!pbUseDriveType2) return InvalidArg();
  return impl_.GetDriveType(pbUseDriveType2);
}

HRESULT CZqTrendControlSystem::RenameItem(BSTR bstrOldName, BSTR bstrAccessPath, INT nModuleType, BSTR bstrNewName,
                                          BSTR bstrNewConvertedName) {
  // All four names must be non-empty, and the module type must be 1, 2 or 3. For example, 0 or 4
  // is refused before impl_ is called.
  if (Empty(bstrOldName) || Empty(bstrAccessPath) || Empty(bstrNewName) || Empty(bstrNewConvertedName) ||
      nModuleType < 1 || nModuleType > 3)
    return InvalidArg();
  return impl_.RenameItem(Arg(bstrOldName), Arg(bstrAccessPath), nModuleType, Arg(bstrNewName),
                          Arg(bstrNewConvertedName));
}

// ---------------------------------------------------------------------------
// internal use

HRESULT CZqTrendControlSystem::InsertActiveUserGroupIntoTrendGroup(BSTR bstrInternalUseOnly, BSTR bstrUserGroupName) {
  if (Empty(bstrUserGroupName)) return InvalidArg();
  // bstrInternalUseOnly is passed as the caller's own BSTR, not copied through Arg, and it is not
  // checked; the same holds for every internal-use method below.
  return impl_.InsertActiveUserGroupIntoTrendGroup(bstrInternalUseOnly, Arg(bstrUserGroupName));
}

HRESULT CZqTrendControlSystem::RemoveInactiveUserGroupFromTrendGroup(BSTR bstrInternalUseOnly, BSTR bstrUserGroupName) {
  if (Empty(bstrUserGroupName)) return InvalidArg();
  return impl_.RemoveInactiveUserGroupFromTrendGroup(bstrInternalUseOnly, Arg(bstrUserGroupName));
}

HRESULT CZqTrendControlSystem::InsertActiveItemIntoTrendGroup(BSTR bstrInternalUseOnly, BSTR bstrItemName,
                                                              IZqTrendUserGroup* pIZqTrendUserGroup) {
  if (Empty(bstrItemName)) return InvalidArg();
  // The user-group pointer is not checked here, so a null pointer reaches impl_ as it is.
  return impl_.InsertActiveItemIntoTrendGroup(bstrInternalUseOnly, Arg(bstrItemName), pIZqTrendUserGroup);
}

HRESULT CZqTrendControlSystem::RemoveInactiveItemFromTrendGroup(BSTR bstrInternalUseOnly, BSTR bstrItemName,
                                                                LONG bRemoveType,
                                                                IZqTrendUserGroup* pIZqTrendUserGroup) {
  if (Empty(bstrItemName)) return InvalidArg();
  return impl_.RemoveInactiveItemFromTrendGroup(bstrInternalUseOnly, Arg(bstrItemName), bRemoveType,
                                                pIZqTrendUserGroup);
}

HRESULT CZqTrendControlSystem::CheckOutTheNextTBTIndex(BSTR bstrInternalUseOnly, LONG lUpdateRate, INT* pnTBTIndex) {
  // Only the out-pointer is checked; the update rate goes on to impl_ unchecked.
  if (!pnTBTIndex) return InvalidArg();
  return impl_.CheckOutTheNextTBTIndex(bstrInternalUseOnly, lUpdateRate, pnTBTIndex);
}

HRESULT CZqTrendControlSystem::CheckInTheNextTBTIndex(BSTR bstrInternalUseOnly, LONG lUpdateRate, INT nTBTIndex) {
  // The returned index is not range-checked here; impl_ gets it as the caller sent it.
  return impl_.CheckInTheNextTBTIndex(bstrInternalUseOnly, lUpdateRate, nTBTIndex);
}

HRESULT CZqTrendControlSystem::IncrementItems(BSTR bstrInternalUseOnly) {
  // Called without any argument check, as is DecrementItems; impl_ sees the raw internal-use BSTR.
  return impl_.IncrementItems(bstrInternalUseOnly);
}

HRESULT CZqTrendControlSystem::DecrementItems(BSTR bstrInternalUseOnly) {
  return impl_.DecrementItems(bstrInternalUseOnly);
}

HRESULT CZqTrendControlSystem::OverPersistenceMark(DOUBLE doubleTBTTimeDifference) {
  // The time difference is passed on without any check of sign or size.
  return impl_.OverPersistenceMark(doubleTBTTimeDifference);
}

HRESULT CZqTrendControlSystem::ErrorLogging(USHORT wSeverity, LONG hErrorCode, INT nErrorIDS, BSTR bstrPath,
                                            BSTR bstrErrorText, LONG lSec, LONG lMsec) {
  // There is no check here: a null path or text becomes an empty text, and the severity, code,
  // message id and time values are impl_'s to judge.
  return impl_.ErrorLogging(wSeverity, hErrorCode, nErrorIDS, Arg(bstrPath), Arg(bstrErrorText), lSec, lMsec);
}

// ---------------------------------------------------------------------------
// IZqTrendControlSystem2

HRESULT CZqTrendControlSystem::SetNameSeparator(BSTR bstrSeparater) {
  // A null separator becomes an empty text and is not refused, unlike the other setters in this
  // file.
  return impl_.SetNameSeparator(Arg(bstrSeparater));
}

HRESULT CZqTrendControlSystem::GetNameSeparator(BSTR* pbstrSeparater) {
  // Returns E_INVALIDARG bare, with no error info set, the same way GetLocale does.
  if (!pbstrSeparater) return E_INVALIDARG;
  return impl_.GetNameSeparator(pbstrSeparater);
}

}  // namespace zq::control

// Registers this class with the module under its CLSID, class name, ProgID and version-independent
// ProgID, so COM can create it by any of these.
ZQ_COM_MODULE(zq::module_class<zq::control::CZqTrendControlSystem>(CLSID_ZqTrendControlSystem,
                                                                   CLASSNAME_ZqTrendControlSystem,
                                                                   PROGID_ZqTrendControlSystem,
                                                                   VIPROGID_ZqTrendControlSystem))
