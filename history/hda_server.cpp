// The history server's COM class: checks arguments, copies BSTRs and
// forwards to CZqTrendHDAServerMFC; every failure is published as an error
// object in the server's locale.
#include "history/hda_engine.h"
#include "history/hda_time.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "interfaces/IZqTrendHDAServer2.h"
#include "interfaces/classes.h"
#include "platform/com/comreg.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace zq::history {

// COM class whose methods check and copy their arguments, then forward to the engine member.
// Methods that return through done() have their result passed to ReportError with the engine's
// current locale. Several success paths return S_OK directly instead, after every output has been
// written.
class CZqTrendHDAServer final : public zq::Object<CZqTrendHDAServer, IZqTrendHDAServer, IZqTrendHDAServer2,
                                                  zq::SupportErrorInfoImpl<IZqTrendHDAServer, IZqTrendHDAServer2>,
                                                  zq::ConnectionPointContainerImpl> {
 public:
  static constexpr bool aggregatable = true;

  // Registers the connection point for DIID__IZqTrendHDAServerEvents at construction, so the
  // container holds it before any client can ask for it.
  CZqTrendHDAServer() { add_connection_point(DIID__IZqTrendHDAServerEvents); }

  // ---- IZqTrendHDAServer
  HRESULT OpenTrendDataFile(BSTR bstrControlSystemName, BSTR bstrTBDSName, BSTR bstrDataPath, INT nUpdateRateInMS,
                            INT nFileType, LONG* plFileHandle, ULONG dwFileMode) override {
    // The handle pointer is checked first and zeroed, so the caller sees 0 after any later
    // rejection and a handle only when the engine writes one.
    if (!plFileHandle) return done(E_INVALIDARG);
    *plFileHandle = 0;
    CBstr cs(bstrControlSystemName), tbds(bstrTBDSName), path(bstrDataPath);
    // The checks run in order. The file type must be ring or stream. A ring file needs a control
    // system name. Any non-empty control system name needs a positive update rate. The TBDS name
    // must pass CheckNameMarker, and a stream file needs a TBDS name. For example, a stream file
    // with an empty control system name and a rate of 0 passes the rate test.
    if (nFileType != tbs::kTrendFileRing && nFileType != tbs::kTrendFileStream) return done(E_INVALIDARG);
    if (nFileType == tbs::kTrendFileRing && cs.Length() == 0) return done(E_INVALIDARG);
    if (cs.Length() != 0 && nUpdateRateInMS <= 0) return done(E_INVALIDARG);
    if (HRESULT hr = CheckNameMarker(tbds)) return done(hr);
    if (nFileType == tbs::kTrendFileStream && tbds.Length() == 0) return done(E_INVALIDARG);
    return done(m_.open_trend_file(cs, tbds, path, nUpdateRateInMS, nFileType, dwFileMode, plFileHandle));
  }
  HRESULT CloseTrendDataFile(LONG lFileHandle) override { return done(m_.close_trend_file(lFileHandle)); }
  HRESULT SetFilePosition(LONG lFileHandle, DATE StartDateTime, ULONG dwStartMsec, DATE EndDateTime,
                          ULONG dwEndMsec) override {
    // Each DATE plus millisecond pair becomes one millisecond count. If either conversion fails,
    // the call is rejected before the engine is reached.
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
    // All six outputs are required. pnEntries is in and out: it is read as the requested count and
    // overwritten with r.records, even when the read fails. The start date and millisecond outputs
    // are not cleared here.
    if (!pbstrDataSets || !pnEntries || !pnItems || !pStartDateTime || !pdwStartMsec || !pbMoreData)
      return done(E_INVALIDARG);
    *pbstrDataSets = nullptr;
    *pnItems = 0;
    *pbMoreData = 0;
    CZqTrendHDAServerMFC::ReadResult r;
    HRESULT hr = m_.read_data_sets(lFileHandle, *pnEntries, &r);
    *pnEntries = r.records;
    // On failure the caller gets an empty BSTR rather than null, and items and more-data stay 0.
    if (hr != S_OK) {
      *pbstrDataSets = SysAllocStringLen(u"", 0);
      return done(hr);
    }
    *pnItems = r.items;
    *pbMoreData = r.more ? 1 : 0;
    // The start time is written only when at least one record came back. The millisecond output is
    // set only if local_date_from_ms reports success.
    if (r.records > 0) {
      uint32_t ms = 0;
      if (local_date_from_ms(r.first_time, pStartDateTime, &ms)) *pdwStartMsec = ms;
    }
    *pbstrDataSets = r.data.release();
    if (!*pbstrDataSets) return done(E_OUTOFMEMORY);
    return S_OK;
  }
  HRESULT ReadDataSetsCurvex(LONG lFileHandle, VARIANT* pvarDataSets, INT* pnEntries, INT* pnItems,
                             DATE* pStartDateTime, ULONG* pdwStartMsec, LONG* pbMoreData) override {
    if (!pvarDataSets || !pnEntries || !pnItems || !pStartDateTime || !pdwStartMsec || !pbMoreData)
      return done(E_INVALIDARG);
    // Whatever the caller's VARIANT held is released before the engine fills it. The other outputs
    // are left to the engine.
    VariantClear(pvarDataSets);
    return done(
        m_.read_curvex(lFileHandle, pnEntries, pvarDataSets, pStartDateTime, pdwStartMsec, pnItems, pbMoreData));
  }
  // Same pattern as ReadDataSetsCurvex, but without start-time outputs.
  HRESULT ReadHistoricalDataSetsCurvex(LONG lFileHandle, VARIANT* pvarDataSets, INT* pnEntries, INT* pnItems,
                                       LONG* pbMoreData) override {
    if (!pvarDataSets || !pnEntries || !pnItems || !pbMoreData) return done(E_INVALIDARG);
    VariantClear(pvarDataSets);
    return done(m_.read_historical_curvex(lFileHandle, pnEntries, pvarDataSets, pnItems, pbMoreData));
  }
  // The name and alias lists share list() and differ only in the aliases flag.
  HRESULT GetItemNameList(LONG lFileHandle, BSTR* pbstrItemNameList, INT* pnItems) override {
    return list(lFileHandle, pbstrItemNameList, pnItems, false);
  }
  HRESULT GetItemAliasList(LONG lFileHandle, BSTR* pbstrItemAliasList, INT* pnItems) override {
    return list(lFileHandle, pbstrItemAliasList, pnItems, true);
  }
  // The out BSTR is detached to the caller only on S_OK, so on failure the caller holds null.
  HRESULT GetFileHeader(LONG lFileHandle, BSTR* pbstrFileHeader) override {
    if (!pbstrFileHeader) return done(E_INVALIDARG);
    *pbstrFileHeader = nullptr;
    CBstr out;
    HRESULT hr = m_.file_header(lFileHandle, out);
    if (hr == S_OK) *pbstrFileHeader = out.Detach();
    return done(hr);
  }
  // The folder text is copied without checks; any validation belongs to set_folder.
  HRESULT SetFolderName(BSTR bstrFolderName) override {
    CBstr f(bstrFolderName);
    return done(m_.set_folder(std::u16string(f.View())));
  }
  HRESULT GetFolderName(LONG lFileHandle, BSTR* pbstrFolderName) override {
    if (!pbstrFolderName) return done(E_INVALIDARG);
    *pbstrFolderName = nullptr;
    CBstr out;
    // Same detach-on-S_OK pattern as GetFileHeader.
    HRESULT hr = m_.folder_of(lFileHandle, out);
    if (hr == S_OK) *pbstrFolderName = out.Detach();
    return done(hr);
  }
  HRESULT GetTBDSContainerInfo(BSTR bstrContainerFileName, BSTR* pbstrContainerInfo, INT* pnFiles) override {
    if (!pbstrContainerInfo || !pnFiles) return done(E_INVALIDARG);
    *pbstrContainerInfo = nullptr;
    *pnFiles = 0;
    std::vector<uint8_t> entries;
    int count = 0;
    // The engine fills a byte image and a count. bytes_out packs the bytes into a byte-length BSTR
    // and publishes the count only if that allocation succeeds.
    if (HRESULT hr = m_.container_info(CBstr(bstrContainerFileName), &entries, &count)) return done(hr);
    return done(bytes_out(entries, pbstrContainerInfo, pnFiles, count));
  }
  HRESULT GetTBDSFileNameListFromContainer(BSTR bstrContainerFileName, BSTR* pbstrFileNameList, INT* pnFiles) override {
    if (!pbstrFileNameList || !pnFiles) return done(E_INVALIDARG);
    *pbstrFileNameList = nullptr;
    *pnFiles = 0;
    CBstr out;
    int count = 0;
    // The list and count reach the caller only when the engine returns S_OK; otherwise they stay
    // null and 0.
    if (HRESULT hr = m_.container_file_names(CBstr(bstrContainerFileName), out, &count)) return done(hr);
    *pbstrFileNameList = out.Detach();
    *pnFiles = count;
    return S_OK;
  }
  HRESULT GetTBDSFileNameList(BSTR bstrFolderName, BSTR* pbstrFileNameList, INT* pnFiles) override {
    // GetTBDSFileNameList and GetTBDSContainerNameList differ only in the extension text handed to
    // file_name_list.
    return names(bstrFolderName, u".TBS", pbstrFileNameList, pnFiles);
  }
  HRESULT GetTBDSContainerNameList(BSTR bstrFolderName, BSTR* pbstrContainerNameList, INT* pnFiles) override {
    return names(bstrFolderName, u".TBC", pbstrContainerNameList, pnFiles);
  }
  HRESULT RenameTBDSContainerFile(BSTR bstrFromName, BSTR bstrToName) override {
    CBstr from(bstrFromName), to(bstrToName);
    // Only the source name goes through CheckNameMarker. Both names must end in ".TBC" exactly, so
    // "a.tbc" is rejected by extension_is.
    if (HRESULT hr = CheckNameMarker(from)) return done(hr);
    if (!extension_is(from, u".TBC") || !extension_is(to, u".TBC")) return done(E_INVALIDARG);
    return done(m_.rename_container(from, to));
  }
  HRESULT DeleteTBDSContainerFile(BSTR bstrContainerFileName) override {
    CBstr c(bstrContainerFileName);
    if (HRESULT hr = CheckNameMarker(c)) return done(hr);
    if (!extension_is(c, u".TBC")) return done(E_INVALIDARG);
    return done(m_.delete_container(c));
  }
  HRESULT DeleteTBDSFile(BSTR bstrContainerFileName, BSTR bstrTBDSFileName) override {
    CBstr c(bstrContainerFileName), t(bstrTBDSFileName);
    if (HRESULT hr = CheckNameMarker(c)) return done(hr);
    // The container name may be empty. If it is given, it must end in ".TBC", while the TBDS name
    // must always end in ".TBS".
    if (c.Length() != 0 && !extension_is(c, u".TBC")) return done(E_INVALIDARG);
    if (!extension_is(t, u".TBS")) return done(E_INVALIDARG);
    return done(m_.delete_tbs_file(c, t));
  }
  HRESULT ClipTBCFile(BSTR bstrContainerFileName, BSTR bstrNewFileName, BSTR bstrUserComments, LONG lStartTimeInSec,
                      INT nStartMsec, LONG lEndTimeInSec, INT nEndMsec, INT nProductWay) override {
    CBstr c(bstrContainerFileName), n(bstrNewFileName);
    // The container passes CheckNameMarker before the times are formed. The new name must end in
    // ".TBS" or ".CSV", and an end equal to the start is accepted.
    if (HRESULT hr = CheckNameMarker(c)) return done(hr);
    const double start = ms_of(lStartTimeInSec, nStartMsec), end = ms_of(lEndTimeInSec, nEndMsec);
    if (c.Length() == 0 || n.Length() == 0 || !extension_is(c, u".TBC")) return done(E_INVALIDARG);
    if (!extension_is(n, u".TBS") && !extension_is(n, u".CSV")) return done(E_INVALIDARG);
    if (end < start) return done(E_INVALIDARG);
    return done(m_.clip_tbc_file(c, n, CBstr(bstrUserComments), start, end, nProductWay));
  }
  HRESULT ClipTBDSFile(BSTR bstrOldFileName, BSTR bstrNewFileName, BSTR bstrUserComments, LONG lFileHandle,
                       LONG lStartTimeInSsc, INT nStartMsec, LONG lEndTimeInSec, INT nEndMsec, BSTR* pbstrTBDSLink,
                       INT nProductWay) override {
    CBstr o(bstrOldFileName), n(bstrNewFileName);
    if (HRESULT hr = CheckNameMarker(o)) return done(hr);
    // An empty old name is allowed; a non-empty one must end in ".TBS".
    if (o.Length() != 0 && !extension_is(o, u".TBS")) return done(E_INVALIDARG);
    // Exactly one of a new name or an open handle must be given; -1 means no handle. A new name
    // with handle -1 passes. A new name with handle 5 fails, as does an empty name with handle -1.
    if ((n.Length() != 0) == (lFileHandle != -1)) return done(E_INVALIDARG);
    if (n.Length() != 0 && !extension_is(n, u".TBS") && !extension_is(n, u".CSV")) return done(E_INVALIDARG);
    const double start = ms_of(lStartTimeInSsc, nStartMsec), end = ms_of(lEndTimeInSec, nEndMsec);
    if (end < start || !pbstrTBDSLink) return done(E_INVALIDARG);
    ClipLink link;
    BSTR lb = *pbstrTBDSLink;
    // The link arrives in the caller's BSTR bytes and is decoded with the BSTR's byte length, or 0
    // for a null BSTR.
    if (!link.decode(reinterpret_cast<const uint8_t*>(lb), lb ? SysStringByteLen(lb) : 0)) return done(E_INVALIDARG);
    // The LONG goes through uint32_t, so it is zero-extended rather than sign-extended. For
    // example, -2 becomes 0xFFFFFFFE, while -1 alone maps to INVALID_HANDLE_VALUE.
    const HANDLE file =
        lFileHandle == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(uintptr_t(uint32_t(lFileHandle)));
    HRESULT hr = m_.clip_tbs_file(o, n, CBstr(bstrUserComments), file, start, end, &link, nProductWay);
    // The link is encoded back into the same BSTR buffer whatever the engine returned, so the
    // caller sees the engine's updates in place.
    link.encode(reinterpret_cast<uint8_t*>(lb));
    return done(hr);
  }
  HRESULT SetCaptureNo(LONG lFileHandle, INT nCaptureNo) override {
    return done(m_.set_capture_no(lFileHandle, nCaptureNo));
  }
  HRESULT OpenRunTimeErrorFile(BSTR bstrControlSystemName, BSTR bstrDataPath, LONG* plFileHandle) override {
    if (!plFileHandle) return done(E_INVALIDARG);
    *plFileHandle = 0;
    CBstr cs(bstrControlSystemName);
    // The control system name must pass CheckNameMarker and be non-empty; the data path is passed
    // on unchecked.
    if (HRESULT hr = CheckNameMarker(cs)) return done(hr);
    if (cs.Length() == 0) return done(E_INVALIDARG);
    return done(m_.open_error_log(cs, CBstr(bstrDataPath), plFileHandle));
  }
  HRESULT GetRunTimeErrors(LONG lFileHandle, INT nFromID, LONG bGetErrorsOnly, BSTR* pbstrRunTimeErrors, INT* pnErrors,
                           LONG* pbMoreErrors) override {
    if (!pbstrRunTimeErrors || !pnErrors || !pbMoreErrors) return done(E_INVALIDARG);
    *pnErrors = 0;
    *pbMoreErrors = 0;
    // When bGetErrorsOnly is nonzero, the BSTR output is never touched, not even cleared; only the
    // count and more-errors flag are returned.
    if (!bGetErrorsOnly) *pbstrRunTimeErrors = nullptr;
    std::vector<uint8_t> images;
    int count = 0;
    bool more = false;
    HRESULT hr = m_.get_errors(lFileHandle, nFromID, bGetErrorsOnly != 0, &images, &count, &more);
    if (hr != S_OK) return done(hr);
    *pnErrors = count;
    *pbMoreErrors = more ? 1 : 0;
    // The images become a byte-length BSTR only when they were asked for and at least one byte
    // came back. An empty result leaves the output null with S_OK.
    if (!bGetErrorsOnly && !images.empty()) {
      *pbstrRunTimeErrors = SysAllocStringByteLen(reinterpret_cast<const char*>(images.data()), UINT(images.size()));
      if (!*pbstrRunTimeErrors) return done(E_OUTOFMEMORY);
    }
    return S_OK;
  }
  HRESULT AckRunTimeError(LONG lFileHandle, BSTR bstrAckErr) override {
    if (!bstrAckErr) return done(E_INVALIDARG);
    // The acknowledgement is handed over as a byte span covering the BSTR's full byte length.
    return done(m_.ack_error(lFileHandle, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bstrAckErr),
                                                                   SysStringByteLen(bstrAckErr))));
  }
  HRESULT CloseRunTimeErrorFile(LONG lFileHandle, LONG bDelete) override {
    // Any nonzero bDelete becomes true.
    return done(m_.close_error_log(lFileHandle, bDelete != 0));
  }
  HRESULT GetTBDSCaptureInfo(BSTR bstrTBDSFileName, BSTR* pbstrCaptureInfo, INT* pnCaptures) override {
    if (!pbstrCaptureInfo || !pnCaptures) return done(E_INVALIDARG);
    *pbstrCaptureInfo = nullptr;
    *pnCaptures = 0;
    CBstr name(bstrTBDSFileName);
    // Only emptiness is checked here; this name gets neither CheckNameMarker nor an extension
    // test.
    if (name.Length() == 0) return done(E_INVALIDARG);
    std::vector<uint8_t> records;
    int count = 0;
    if (HRESULT hr = m_.capture_info(name, &records, &count)) return done(hr);
    return done(bytes_out(records, pbstrCaptureInfo, pnCaptures, count));
  }
  HRESULT DeleteTBDSCapture(BSTR bstrTBDSFileName, LONG lStartTimeInSsc, INT nStartMsec, LONG lEndTimeInSec,
                            INT nEndMsec, INT nProductWay) override {
    CBstr name(bstrTBDSFileName);
    if (HRESULT hr = CheckNameMarker(name)) return done(hr);
    if (!extension_is(name, u".TBS")) return done(E_INVALIDARG);
    // Both times are converted by ms_of, so 12 seconds and 40 ms become 12040.
    return done(
        m_.delete_capture(name, ms_of(lStartTimeInSsc, nStartMsec), ms_of(lEndTimeInSec, nEndMsec), nProductWay));
  }
  HRESULT UseProductWay(LONG lFileHandle, INT nProductWay) override {
    return done(m_.use_product_way(lFileHandle, nProductWay));
  }
  HRESULT ReadUserData(LONG lFileHandle, BSTR* pbstrUserData, INT* pnSize) override {
    if (!pbstrUserData || !pnSize) return done(E_INVALIDARG);
    *pbstrUserData = nullptr;
    *pnSize = 0;
    std::vector<uint8_t> data;
    if (HRESULT hr = m_.read_user_data(lFileHandle, &data)) return done(hr);
    // The size must fit the INT size output. Past INT32_MAX the Win32 code ERROR_INVALID_DATA is
    // returned, cast directly to HRESULT.
    if (data.size() > uint64_t(INT32_MAX)) return done(HRESULT(ERROR_INVALID_DATA));
    *pbstrUserData = SysAllocStringByteLen(reinterpret_cast<const char*>(data.data()), UINT(data.size()));
    if (!*pbstrUserData) return done(E_OUTOFMEMORY);
    *pnSize = INT(data.size());
    return S_OK;
  }
  HRESULT WriteUserData(LONG lFileHandle, BSTR bstrUserData, INT nSize) override {
    // Never more bytes than the BSTR holds.
    if (nSize < 0 || uint32_t(nSize) > (bstrUserData ? SysStringByteLen(bstrUserData) : 0u)) return done(E_INVALIDARG);
    return done(m_.write_user_data(lFileHandle, reinterpret_cast<const uint8_t*>(bstrUserData), uint32_t(nSize)));
  }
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
    // Unlike the other getters, the help file BSTR is detached to the caller whatever the engine
    // returned. The help ID is written by the engine.
    HRESULT hr = m_.help_file(out, pnTrendErrorLogHelpID);
    *pbstrHelpFile = out.Detach();
    return done(hr);
  }
  HRESULT SetLocale(ULONG dwLCID) override {
    // Always succeeds. Every later done() reads this locale, so errors reported after the call use
    // the new one.
    m_.set_lcid(dwLCID);
    return S_OK;
  }
  HRESULT GetLocale(ULONG* pdwLCID) override {
    if (!pdwLCID) return done(E_INVALIDARG);
    *pdwLCID = m_.lcid();
    return S_OK;
  }
  HRESULT SetCSVTitle(BSTR bstrFirst, BSTR bstrSecond) override {
    // Both titles are copied and stored without checks, and the call always succeeds.
    m_.set_csv_titles(CBstr(bstrFirst), CBstr(bstrSecond));
    return S_OK;
  }
  HRESULT Shutdown() override {
    // Always reports S_OK; the engine's shutdown returns nothing here.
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
  // Single path for reporting results: the HRESULT goes to ReportError with the engine's current
  // locale, and its return value is passed back.
  HRESULT done(HRESULT hr) { return ReportError(hr, m_.lcid()); }

  // Returns a raw HRESULT; both callers wrap it in done(). The scope flag must be 0, 1 or -1, and
  // -1 requires a non-null scopes BSTR, which is handed on uncopied.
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
    // The engine writes the item count straight into the caller's pointer, while the list is
    // detached only on S_OK.
    HRESULT hr = m_.item_name_list(handle, aliases, s, count);
    if (hr == S_OK) *out = s.Detach();
    return done(hr);
  }

  // The extension test of the name arguments: the last four characters, with case.
  static bool extension_is(const CBstr& name, std::u16string_view ext) {
    const std::u16string_view v = name.View();
    // A name shorter than the extension fails. Otherwise the tail is compared with case, so
    // "x.TBS" matches and "x.tbs" does not.
    return v.size() >= ext.size() && v.substr(v.size() - ext.size()) == ext;
  }
  // Both values are widened to double before multiplying, so large seconds cannot overflow a LONG.
  // A negative ms subtracts: 3 and -500 give 2500.
  static double ms_of(LONG seconds, INT ms) { return double(seconds) * 1000.0 + double(ms); }
  // The size is taken as UINT. An empty vector yields a zero-length BSTR, and the count is written
  // only after the allocation succeeds.
  static HRESULT bytes_out(const std::vector<uint8_t>& bytes, BSTR* out, INT* count, int n) {
    *out = SysAllocStringByteLen(reinterpret_cast<const char*>(bytes.data()), UINT(bytes.size()));
    if (!*out) return E_OUTOFMEMORY;
    *count = n;
    return S_OK;
  }
  HRESULT names(BSTR folder, std::u16string_view ext, BSTR* out, INT* count) {
    if (!out || !count) return done(E_INVALIDARG);
    *out = nullptr;
    *count = 0;
    CBstr list;
    int n = 0;
    // The folder is copied to a CBstr for file_name_list. The list and count reach the caller only
    // on S_OK.
    if (HRESULT hr = m_.file_name_list(CBstr(folder), ext, list, &n)) return done(hr);
    *out = list.Detach();
    *count = n;
    return S_OK;
  }

  // The engine every method forwards to. It also holds the locale that done() reads and the
  // separator and titles the setters store.
  CZqTrendHDAServerMFC m_;
};

}  // namespace zq::history

// Registers this class in the COM module with its CLSID and the three name constants, so the
// module can create it.
ZQ_COM_MODULE(zq::module_class<zq::history::CZqTrendHDAServer>(CLSID_ZqTrendHDAServer, CLASSNAME_ZqTrendHDAServer,
                                                               PROGID_ZqTrendHDAServer, VIPROGID_ZqTrendHDAServer))
