// The history server's COM class: checks arguments, copies BSTRs and
// forwards to CZqTrendHDAServerMFC; every failure is published as an error
// object in the server's locale.
#include "history/hda_engine.h"
#include "history/hda_time.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "interfaces/IZqTrendHDAServer2.h"
#include "interfaces/classes.h"
#include "platform/comreg.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace zq::history {

class CZqTrendHDAServer final
    : public zq::Object<CZqTrendHDAServer, IZqTrendHDAServer, IZqTrendHDAServer2,
                        zq::SupportErrorInfoImpl<IZqTrendHDAServer, IZqTrendHDAServer2>,
                        zq::ConnectionPointContainerImpl> {
 public:
  static constexpr bool aggregatable = true;

  CZqTrendHDAServer() { add_connection_point(DIID__IZqTrendHDAServerEvents); }

  // ---- IZqTrendHDAServer
  HRESULT OpenTrendDataFile(BSTR bstrControlSystemName, BSTR bstrTBDSName, BSTR bstrDataPath, INT nUpdateRateInMS,
                            INT nFileType, LONG* plFileHandle, ULONG dwFileMode) override {
    if (!plFileHandle) return done(E_INVALIDARG);
    *plFileHandle = 0;
    CBstr cs(bstrControlSystemName), tbds(bstrTBDSName), path(bstrDataPath);
    if (nFileType != 1 && nFileType != 2) return done(E_INVALIDARG);
    if (nFileType == 1 && cs.Length() == 0) return done(E_INVALIDARG);
    if (cs.Length() != 0 && nUpdateRateInMS <= 0) return done(E_INVALIDARG);
    if (HRESULT hr = CheckNameMarker(tbds)) return done(hr);
    if (nFileType == 2 && tbds.Length() == 0) return done(E_INVALIDARG);
    return done(m_.open_trend_file(cs, tbds, path, nUpdateRateInMS, nFileType, dwFileMode, plFileHandle));
  }
  HRESULT CloseTrendDataFile(LONG lFileHandle) override { return done(m_.close_trend_file(lFileHandle)); }
  HRESULT SetFilePosition(LONG lFileHandle, DATE StartDateTime, ULONG dwStartMsec, DATE EndDateTime,
                          ULONG dwEndMsec) override {
    double start = 0, end = 0;
    if (!ms_from_local_date(StartDateTime, dwStartMsec, &start) || !ms_from_local_date(EndDateTime, dwEndMsec, &end))
      return done(E_INVALIDARG);
    return done(m_.set_file_position(lFileHandle, start, end));
  }
  HRESULT BeginningOfFile(LONG lFileHandle, LONG lOffsetMSBackward) override {
    return done(m_.beginning_of_file(lFileHandle, lOffsetMSBackward));
  }
  HRESULT EndOfFile(LONG lFileHandle, LONG lOffsetMSForeward) override {
    return done(m_.end_of_file(lFileHandle, lOffsetMSForeward));
  }
  HRESULT MoveFilePosition(LONG lFileHandle, LONG lOffsetMS) override {
    return done(m_.move_file_position(lFileHandle, lOffsetMS));
  }
  HRESULT SetReadItemsByName(LONG lFileHandle, BSTR bstrItemNameList, INT nAllSameDataScope,
                             BSTR bstrDataScope) override {
    return done(set_items(lFileHandle, bstrItemNameList, nAllSameDataScope, bstrDataScope, false));
  }
  HRESULT SetReadItemsByAlias(LONG lFileHandle, BSTR bstrItemAliasList, INT nAllSameDataScope,
                              BSTR bstrDataScope) override {
    return done(set_items(lFileHandle, bstrItemAliasList, nAllSameDataScope, bstrDataScope, true));
  }
  HRESULT ReadDataSets(LONG lFileHandle, BSTR* pbstrDataSets, INT* pnEntries, INT* pnItems, DATE* pStartDateTime,
                       ULONG* pdwStartMsec, LONG* pbMoreData) override {
    if (!pbstrDataSets || !pnEntries || !pnItems || !pStartDateTime || !pdwStartMsec || !pbMoreData)
      return done(E_INVALIDARG);
    *pbstrDataSets = nullptr;
    *pnItems = 0;
    *pbMoreData = 0;
    CZqTrendHDAServerMFC::ReadResult r;
    HRESULT hr = m_.read_data_sets(lFileHandle, *pnEntries, &r);
    *pnEntries = r.records;
    if (hr != S_OK) {
      *pbstrDataSets = SysAllocStringLen(u"", 0);
      return done(hr);
    }
    *pnItems = r.items;
    *pbMoreData = r.more ? 1 : 0;
    if (r.records > 0) {
      uint32_t ms = 0;
      if (local_date_from_ms(r.first_time, pStartDateTime, &ms)) *pdwStartMsec = ms;
    }
    *pbstrDataSets = SysAllocStringByteLen(reinterpret_cast<const char*>(r.data.data()), UINT(r.data.size()));
    if (!*pbstrDataSets) return done(E_OUTOFMEMORY);
    return S_OK;
  }
  HRESULT ReadDataSetsCurvex(LONG lFileHandle, VARIANT* pvarDataSets, INT* pnEntries, INT* pnItems,
                             DATE* pStartDateTime, ULONG* pdwStartMsec, LONG* pbMoreData) override {
    if (!pvarDataSets || !pnEntries || !pnItems || !pStartDateTime || !pdwStartMsec || !pbMoreData)
      return done(E_INVALIDARG);
    VariantClear(pvarDataSets);
    return done(m_.read_curvex(lFileHandle, pnEntries, pvarDataSets, pStartDateTime, pdwStartMsec, pnItems,
                               pbMoreData));
  }
  HRESULT ReadHistoricalDataSetsCurvex(LONG lFileHandle, VARIANT* pvarDataSets, INT* pnEntries, INT* pnItems,
                                       LONG* pbMoreData) override {
    if (!pvarDataSets || !pnEntries || !pnItems || !pbMoreData) return done(E_INVALIDARG);
    VariantClear(pvarDataSets);
    return done(m_.read_historical_curvex(lFileHandle, pnEntries, pvarDataSets, pnItems, pbMoreData));
  }
  HRESULT GetItemNameList(LONG lFileHandle, BSTR* pbstrItemNameList, INT* pnItems) override {
    return list(lFileHandle, pbstrItemNameList, pnItems, false);
  }
  HRESULT GetItemAliasList(LONG lFileHandle, BSTR* pbstrItemAliasList, INT* pnItems) override {
    return list(lFileHandle, pbstrItemAliasList, pnItems, true);
  }
  HRESULT GetFileHeader(LONG lFileHandle, BSTR* pbstrFileHeader) override {
    if (!pbstrFileHeader) return done(E_INVALIDARG);
    *pbstrFileHeader = nullptr;
    CBstr out;
    HRESULT hr = m_.file_header(lFileHandle, out);
    if (hr == S_OK) *pbstrFileHeader = out.Detach();
    return done(hr);
  }
  HRESULT SetFolderName(BSTR bstrFolderName) override {
    CBstr f(bstrFolderName);
    return done(m_.set_folder(std::u16string(f.View())));
  }
  HRESULT GetFolderName(LONG lFileHandle, BSTR* pbstrFolderName) override {
    if (!pbstrFolderName) return done(E_INVALIDARG);
    *pbstrFolderName = nullptr;
    CBstr out;
    HRESULT hr = m_.folder_of(lFileHandle, out);
    if (hr == S_OK) *pbstrFolderName = out.Detach();
    return done(hr);
  }
  // Containers, captures, clips and CSV, and the error log: not yet here.
  HRESULT GetTBDSContainerInfo(BSTR, BSTR*, INT*) override { return done(E_NOTIMPL); }
  HRESULT GetTBDSFileNameListFromContainer(BSTR, BSTR*, INT*) override { return done(E_NOTIMPL); }
  HRESULT GetTBDSFileNameList(BSTR, BSTR*, INT*) override { return done(E_NOTIMPL); }
  HRESULT GetTBDSContainerNameList(BSTR, BSTR*, INT*) override { return done(E_NOTIMPL); }
  HRESULT RenameTBDSContainerFile(BSTR, BSTR) override { return done(E_NOTIMPL); }
  HRESULT DeleteTBDSContainerFile(BSTR) override { return done(E_NOTIMPL); }
  HRESULT DeleteTBDSFile(BSTR, BSTR) override { return done(E_NOTIMPL); }
  HRESULT ClipTBCFile(BSTR, BSTR, BSTR, LONG, INT, LONG, INT, INT) override { return done(E_NOTIMPL); }
  HRESULT ClipTBDSFile(BSTR, BSTR, BSTR, LONG, LONG, INT, LONG, INT, BSTR*, INT) override {
    return done(E_NOTIMPL);
  }
  HRESULT SetCaptureNo(LONG lFileHandle, INT nCaptureNo) override {
    return done(m_.set_capture_no(lFileHandle, nCaptureNo));
  }
  HRESULT OpenRunTimeErrorFile(BSTR, BSTR, LONG* plFileHandle) override {
    if (plFileHandle) *plFileHandle = 0;
    return done(E_NOTIMPL);
  }
  HRESULT GetRunTimeErrors(LONG, INT, LONG, BSTR*, INT*, LONG*) override { return done(E_NOTIMPL); }
  HRESULT AckRunTimeError(LONG, BSTR) override { return done(E_NOTIMPL); }
  HRESULT CloseRunTimeErrorFile(LONG, LONG) override { return done(E_NOTIMPL); }
  HRESULT GetTBDSCaptureInfo(BSTR, BSTR*, INT*) override { return done(E_NOTIMPL); }
  HRESULT DeleteTBDSCapture(BSTR, LONG, INT, LONG, INT, INT) override { return done(E_NOTIMPL); }
  HRESULT UseProductWay(LONG lFileHandle, INT nProductWay) override {
    return done(m_.use_product_way(lFileHandle, nProductWay));
  }
  HRESULT ReadUserData(LONG, BSTR*, INT*) override { return done(E_NOTIMPL); }
  HRESULT WriteUserData(LONG, BSTR, INT) override { return done(E_NOTIMPL); }
  HRESULT NoEndLimit(LONG lFileHandle) override { return done(m_.no_end_limit(lFileHandle)); }
  HRESULT GetTrendFileSize(LONG lFileHandle, FLOAT* pfFileSizeInMB) override {
    if (!pfFileSizeInMB) return done(E_INVALIDARG);
    return done(m_.file_size_mb(lFileHandle, pfFileSizeInMB));
  }
  HRESULT GetItemTypeList(LONG lFileHandle, BSTR* pbstrItemTypeList) override {
    if (!pbstrItemTypeList) return done(E_INVALIDARG);
    *pbstrItemTypeList = nullptr;
    CBstr out;
    HRESULT hr = m_.item_type_list(lFileHandle, out);
    if (hr == S_OK) *pbstrItemTypeList = out.Detach();
    return done(hr);
  }
  HRESULT GetHelpFile(BSTR* pbstrHelpFile, INT* pnTrendErrorLogHelpID) override {
    if (!pbstrHelpFile || !pnTrendErrorLogHelpID) return done(E_INVALIDARG);
    CBstr out;
    HRESULT hr = m_.help_file(out, pnTrendErrorLogHelpID);
    *pbstrHelpFile = out.Detach();
    return done(hr);
  }
  HRESULT SetLocale(ULONG dwLCID) override {
    m_.set_lcid(dwLCID);
    return S_OK;
  }
  HRESULT GetLocale(ULONG* pdwLCID) override {
    if (!pdwLCID) return done(E_INVALIDARG);
    *pdwLCID = m_.lcid();
    return S_OK;
  }
  HRESULT SetCSVTitle(BSTR bstrFirst, BSTR bstrSecond) override {
    m_.set_csv_titles(CBstr(bstrFirst), CBstr(bstrSecond));
    return S_OK;
  }
  HRESULT Shutdown() override {
    m_.shutdown();
    return S_OK;
  }

  // ---- IZqTrendHDAServer2
  HRESULT SetNameSeparator(BSTR bstrSeparater) override {
    m_.set_separator(CBstr(bstrSeparater));
    return S_OK;
  }
  HRESULT GetNameSeparator(BSTR* pbstrSeparater) override {
    if (!pbstrSeparater) return done(E_INVALIDARG);
    *pbstrSeparater = m_.separator().Copy();
    return S_OK;
  }

 private:
  HRESULT done(HRESULT hr) { return ReportError(hr, m_.lcid()); }

  HRESULT set_items(LONG handle, BSTR list, INT all_same, BSTR scopes, bool by_alias) {
    if (!list) return E_INVALIDARG;
    if (all_same != 0 && all_same != 1 && all_same != -1) return E_INVALIDARG;
    if (all_same == -1 && !scopes) return E_INVALIDARG;
    return m_.set_read_items(handle, CBstr(list), all_same, scopes, by_alias);
  }
  HRESULT list(LONG handle, BSTR* out, INT* count, bool aliases) {
    if (!out || !count) return done(E_INVALIDARG);
    *out = nullptr;
    *count = 0;
    CBstr s;
    HRESULT hr = m_.item_name_list(handle, aliases, s, count);
    if (hr == S_OK) *out = s.Detach();
    return done(hr);
  }

  CZqTrendHDAServerMFC m_;
};

}  // namespace zq::history

ZQ_COM_MODULE(zq::module_class<zq::history::CZqTrendHDAServer>(CLSID_ZqTrendHDAServer, CLASSNAME_ZqTrendHDAServer,
                                                               PROGID_ZqTrendHDAServer, VIPROGID_ZqTrendHDAServer))
