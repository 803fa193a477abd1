// The streaming COM class (coclass ZqTrendTBDataStreaming, module
// ZoltraStream): IZqTrendTBDataStreaming, ISupportErrorInfo and a
// connection-point container with the event interface
// _IZqTrendTBDataStreamingEvents (nothing is ever fired).
//
// Every method checks its arguments (an empty required text or a null out
// pointer: E_INVALIDARG; a record in a BSTR shorter than its size:
// E_INVALIDARG; a wrong access code: 0x8004F006), copies its texts and
// forwards to the engine (stream_engine.h); a failure is published as the
// thread's error object in the object's locale.
#pragma once

#include "interfaces/IZqTrendTBDataStreaming.h"
#include "platform/com/comobj.h"
#include "streaming/stream_engine.h"

namespace zq::stream {

class CZqTrendTBDataStreaming final
    : public zq::Object<CZqTrendTBDataStreaming, IZqTrendTBDataStreaming,
                        zq::SupportErrorInfoImpl<IZqTrendTBDataStreaming>, zq::ConnectionPointContainerImpl> {
 public:
  CZqTrendTBDataStreaming();

  HRESULT SetTBDSName(BSTR bstrTBDSName) override;
  HRESULT GetTBDSName(BSTR* pbstrTBDSName) override;
  HRESULT SetTBDSState(INT nState) override;
  HRESULT GetTBDSState(INT* pnState) override;
  HRESULT SetTBDSStartEvent(BSTR bstrStartEvent) override;
  HRESULT GetTBDSStartEvent(BSTR* pbstrStartEvent) override;
  HRESULT GetTBDSEndEvent(BSTR* pbstrEndEvent) override;
  HRESULT SetTBDSEndEvent(BSTR bstrEndEvent) override;
  HRESULT SetTBDSStartEventAction(BSTR bstrStartEventAction) override;
  HRESULT GetTBDSStartEventAction(BSTR* pbstrStartEventAction) override;
  HRESULT SetTBDSEndEventAction(BSTR bstrEndEventAction) override;
  HRESULT GetTBDSEndEventAction(BSTR* pbstrEndEventAction) override;
  HRESULT SetTBDSOperation(BSTR bstrOperation) override;
  HRESULT GetTBDSOperation(BSTR* pbstrOperation) override;
  HRESULT DoTBDS(LONG bTrendStarted, LONG* plPassword) override;
  HRESULT StopTBDS() override;
  HRESULT InsertItem(BSTR bstrUserGroupName, BSTR bstrItemName) override;
  HRESULT RemoveItem(BSTR bstrUserGroupName, BSTR bstrItemName) override;
  HRESULT Shutdown() override;
  HRESULT GetTBDSInfo(BSTR* pbstrTBDSInfo) override;
  HRESULT GetItemNameList(BSTR* pbstrNameList) override;
  HRESULT SetIZqTrendControlSystem(BSTR bstrInternalUseOnly, BSTR bstrControlSystemName) override;
  HRESULT GetUpdateRates(INT* pnRates, BSTR* pbstrUpdateRates) override;
  HRESULT InsertItemByAlias(BSTR bstrUserGroupName, BSTR bstrItemAlias) override;
  HRESULT RemoveItemByAlias(BSTR bstrUserGroupName, BSTR bstrItemAlias) override;
  HRESULT GetItemAliasList(BSTR* pbstrAliasList) override;
  HRESULT SetTBTBufferInTBDS(BSTR bstrInternalUseOnly, LONG lUpdateRate, BYTE* pbyteTBTBuffer) override;
  HRESULT CheckItemInTBDSGroup(BSTR bstrUserGroupName, BSTR bstrItemName, LONG lRequestedUpdateRate) override;
  HRESULT RenameTBDSContainerFile(BSTR bstrFromName, BSTR bstrToName) override;
  HRESULT DeleteTBDSContainerFile(BSTR bstrContainerFileName) override;
  HRESULT DeleteTBDSFile(BSTR bstrContainerFileName, BSTR bstrTBDSFileName) override;
  HRESULT SetFolderName(BSTR bstrFolderName) override;
  HRESULT GetTBDSContainerFile(BSTR* pbstrContainerFileName) override;
  HRESULT Rearm(INT nRearms) override;
  HRESULT RenameItem(BSTR bstrInternalUseOnly, BSTR bstrOldName, BSTR bstrAccessPath, INT nModuleType, BSTR bstrNewName,
                     BSTR bstrNewConvertedName) override;
  HRESULT GetFolderName(BSTR* pbstrFolderName) override;

 private:
  HRESULT Publish(HRESULT hr) const;

  CZqTrendTBDataStreamingMFC impl_;
};

}  // namespace zq::stream
