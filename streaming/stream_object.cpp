/*
 * Implements the COM object that clients call: each method checks its arguments, turns BSTR texts
 * into CBstr copies or raw byte records, and forwards to the engine held in impl_. Every result,
 * whether from a local check or from the engine, passes through Publish. Publish records an error
 * object for any failing code and returns the code unchanged. The object keeps no state of its own
 * besides impl_, so call order and shared state are whatever the engine requires. The module macro
 * at the end registers the class for creation.
 */
#include "streaming/stream_object.h"

#include "interfaces/classes.h"
#include "platform/com/comreg.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace zq::stream {

namespace {

// A null BSTR becomes an empty text. Otherwise the characters counted by SysStringLen are taken,
// so the length comes from the BSTR's own prefix and not from a terminating zero.
CBstr Arg(BSTR b) { return b ? CBstr::FromChars(b, SysStringLen(b)) : CBstr(u""); }
// COM lets a null BSTR stand for an empty string, so null and zero length are treated alike as
// missing text.
bool Empty(BSTR b) { return b == nullptr || SysStringLen(b) == 0; }
// A record carried in a BSTR: at least `size` bytes (more are read to the size).
bool Record(BSTR b, size_t size) { return b != nullptr && SysStringByteLen(b) >= size; }
// Reads the BSTR's storage as the raw bytes of a fixed-size record. Callers check its byte length
// with Record first.
const uint8_t* Bytes(BSTR b) { return reinterpret_cast<const uint8_t*>(b); }
// The rate is in microseconds and must be a whole number of milliseconds, at least one. For
// example, 1000 and 250000 pass, while 0, 999, 1500 and any negative value fail.
bool RateOk(LONG rate_us) { return rate_us >= 1000 && rate_us % 1000 == 0; }

}  // namespace

// Registers the event interface as a connection point, so clients can advise on it even though
// this object fires nothing.
CZqTrendTBDataStreaming::CZqTrendTBDataStreaming() { add_connection_point(DIID__IZqTrendTBDataStreamingEvents); }

// S_FALSE is a success code, so only codes other than S_OK and S_FALSE are reported. They are
// reported in the engine's locale, and the same code is returned, so callers see exactly what
// validation or the engine produced.
HRESULT CZqTrendTBDataStreaming::Publish(HRESULT hr) const {
  if (hr != S_OK && hr != S_FALSE) ReportError(hr, impl_.Lcid());
  return hr;
}

HRESULT CZqTrendTBDataStreaming::SetTBDSName(BSTR bstrTBDSName) {
  if (Empty(bstrTBDSName)) return Publish(E_INVALIDARG);
  return Publish(impl_.SetTBDSName(Arg(bstrTBDSName)));
}
HRESULT CZqTrendTBDataStreaming::GetTBDSName(BSTR* out) {
  if (!out) return Publish(E_INVALIDARG);
  return Publish(impl_.GetTBDSName(out));
}
HRESULT CZqTrendTBDataStreaming::SetTBDSState(INT nState) { return Publish(impl_.SetTBDSState(nState)); }
HRESULT CZqTrendTBDataStreaming::GetTBDSState(INT* out) {
  if (!out) return Publish(E_INVALIDARG);
  return Publish(impl_.GetTBDSState(out));
}
HRESULT CZqTrendTBDataStreaming::SetTBDSStartEvent(BSTR e) {
  // The start and end setters share one engine call; the flag true selects the start event and
  // false the end event. The same pattern applies to the action setters and getters.
  if (!Record(e, kEventSize)) return Publish(E_INVALIDARG);
  return Publish(impl_.SetEvent(true, Bytes(e)));
}
HRESULT CZqTrendTBDataStreaming::GetTBDSStartEvent(BSTR* out) {
  if (!out) return Publish(E_INVALIDARG);
  return Publish(impl_.GetEvent(true, out));
}
HRESULT CZqTrendTBDataStreaming::GetTBDSEndEvent(BSTR* out) {
  if (!out) return Publish(E_INVALIDARG);
  return Publish(impl_.GetEvent(false, out));
}
HRESULT CZqTrendTBDataStreaming::SetTBDSEndEvent(BSTR e) {
  if (!Record(e, kEventSize)) return Publish(E_INVALIDARG);
  return Publish(impl_.SetEvent(false, Bytes(e)));
}
HRESULT CZqTrendTBDataStreaming::SetTBDSStartEventAction(BSTR a) {
  if (!Record(a, kActionSize)) return Publish(E_INVALIDARG);
  return Publish(impl_.SetAction(true, Bytes(a)));
}
HRESULT CZqTrendTBDataStreaming::GetTBDSStartEventAction(BSTR* out) {
  if (!out) return Publish(E_INVALIDARG);
  return Publish(impl_.GetAction(true, out));
}
HRESULT CZqTrendTBDataStreaming::SetTBDSEndEventAction(BSTR a) {
  if (!Record(a, kActionSize)) return Publish(E_INVALIDARG);
  return Publish(impl_.SetAction(false, Bytes(a)));
}
HRESULT CZqTrendTBDataStreaming::GetTBDSEndEventAction(BSTR* out) {
  if (!out) return Publish(E_INVALIDARG);
  return Publish(impl_.GetAction(false, out));
}
HRESULT CZqTrendTBDataStreaming::SetTBDSOperation(BSTR op) {
  if (!Record(op, kOperationSize)) return Publish(E_INVALIDARG);
  return Publish(impl_.SetTBDSOperation(Bytes(op)));
}
HRESULT CZqTrendTBDataStreaming::GetTBDSOperation(BSTR* out) {
  if (!out) return Publish(E_INVALIDARG);
  return Publish(impl_.GetTBDSOperation(out));
}
HRESULT CZqTrendTBDataStreaming::DoTBDS(LONG bTrendStarted, LONG* plPassword) {
  // The engine writes through plPassword, so a null pointer is rejected before the call.
  if (!plPassword) return Publish(E_INVALIDARG);
  return Publish(impl_.DoTBDS(bTrendStarted, plPassword));
}
HRESULT CZqTrendTBDataStreaming::StopTBDS() { return Publish(impl_.StopTBDS()); }
HRESULT CZqTrendTBDataStreaming::InsertItem(BSTR ug, BSTR item) {
  if (Empty(ug) || Empty(item)) return Publish(E_INVALIDARG);
  return Publish(impl_.InsertItem(Arg(ug), Arg(item)));
}
HRESULT CZqTrendTBDataStreaming::RemoveItem(BSTR ug, BSTR item) {
  if (Empty(ug) || Empty(item)) return Publish(E_INVALIDARG);
  return Publish(impl_.RemoveItem(Arg(ug), Arg(item)));
}
HRESULT CZqTrendTBDataStreaming::Shutdown() { return Publish(impl_.Shutdown()); }
HRESULT CZqTrendTBDataStreaming::GetTBDSInfo(BSTR* out) {
  if (!out) return Publish(E_INVALIDARG);
  return Publish(impl_.GetTBDSInfo(out));
}
HRESULT CZqTrendTBDataStreaming::GetItemNameList(BSTR* out) {
  if (!out) return Publish(E_INVALIDARG);
  return Publish(impl_.GetItemNameList(out));
}
HRESULT CZqTrendTBDataStreaming::SetIZqTrendControlSystem(BSTR code, BSTR name) {
  // The access code is checked before any other argument. A wrong code therefore yields
  // ZQ_E_INTERNALUSEONLY even when the name is also empty.
  if (!IsAccessCode(code)) return Publish(ZQ_E_INTERNALUSEONLY);
  if (Empty(name)) return Publish(E_INVALIDARG);
  return Publish(impl_.SetIZqTrendControlSystem(Arg(name)));
}
HRESULT CZqTrendTBDataStreaming::GetUpdateRates(INT* count, BSTR* rates) {
  if (!count || !rates) return Publish(E_INVALIDARG);
  return Publish(impl_.GetUpdateRates(count, rates));
}
HRESULT CZqTrendTBDataStreaming::InsertItemByAlias(BSTR ug, BSTR alias) {
  if (Empty(ug) || Empty(alias)) return Publish(E_INVALIDARG);
  return Publish(impl_.InsertItemByAlias(Arg(ug), Arg(alias)));
}
HRESULT CZqTrendTBDataStreaming::RemoveItemByAlias(BSTR ug, BSTR alias) {
  if (Empty(ug) || Empty(alias)) return Publish(E_INVALIDARG);
  return Publish(impl_.RemoveItemByAlias(Arg(ug), Arg(alias)));
}
HRESULT CZqTrendTBDataStreaming::GetItemAliasList(BSTR* out) {
  if (!out) return Publish(E_INVALIDARG);
  return Publish(impl_.GetItemAliasList(out));
}
HRESULT CZqTrendTBDataStreaming::SetTBTBufferInTBDS(BSTR code, LONG rate, BYTE* view) {
  if (!IsAccessCode(code)) return Publish(ZQ_E_INTERNALUSEONLY);
  // Both the rate and the buffer pointer are validated here. For example, a rate of 100000 with a
  // non-null view is forwarded, while 100500 is refused.
  if (!RateOk(rate) || !view) return Publish(E_INVALIDARG);
  return Publish(impl_.SetTBTBufferInTBDS(rate, view));
}
HRESULT CZqTrendTBDataStreaming::CheckItemInTBDSGroup(BSTR ug, BSTR item, LONG rate) {
  if (Empty(ug) || Empty(item)) return Publish(E_INVALIDARG);
  return Publish(impl_.CheckItemInTBDSGroup(Arg(ug), Arg(item), rate));
}
HRESULT CZqTrendTBDataStreaming::RenameTBDSContainerFile(BSTR from, BSTR to) {
  if (Empty(from) || Empty(to)) return Publish(E_INVALIDARG);
  return Publish(impl_.RenameTBDSContainerFile(Arg(from), Arg(to)));
}
HRESULT CZqTrendTBDataStreaming::DeleteTBDSContainerFile(BSTR name) {
  // This method has no argument check. A null name reaches the engine as an empty text through
  // Arg.
  return Publish(impl_.DeleteTBDSContainerFile(Arg(name)));
}
HRESULT CZqTrendTBDataStreaming::DeleteTBDSFile(BSTR container, BSTR file) {
  if (Empty(container) || Empty(file)) return Publish(E_INVALIDARG);
  return Publish(impl_.DeleteTBDSFile(Arg(container), Arg(file)));
}
HRESULT CZqTrendTBDataStreaming::SetFolderName(BSTR folder) {
  if (Empty(folder)) return Publish(E_INVALIDARG);
  return Publish(impl_.SetFolderName(Arg(folder)));
}
HRESULT CZqTrendTBDataStreaming::GetTBDSContainerFile(BSTR* out) {
  if (!out) return Publish(E_INVALIDARG);
  return Publish(impl_.GetTBDSContainerFile(out));
}
HRESULT CZqTrendTBDataStreaming::Rearm(INT nRearms) { return Publish(impl_.Rearm(nRearms)); }
HRESULT CZqTrendTBDataStreaming::RenameItem(BSTR code, BSTR old_name, BSTR access_path, INT module_type, BSTR new_name,
                                            BSTR new_converted) {
  if (!IsAccessCode(code)) return Publish(ZQ_E_INTERNALUSEONLY);
  // Every text must be non-empty and module_type must be 1, 2 or 3. Only the old and new names are
  // then passed to the engine.
  if (Empty(old_name) || Empty(access_path) || Empty(new_name) || Empty(new_converted) || module_type < 1 ||
      module_type > 3)
    return Publish(E_INVALIDARG);
  return Publish(impl_.RenameItem(Arg(old_name), Arg(new_name)));
}
HRESULT CZqTrendTBDataStreaming::GetFolderName(BSTR* out) {
  if (!out) return Publish(E_INVALIDARG);
  return Publish(impl_.GetFolderName(out));
}

}  // namespace zq::stream

// Registers the class with the module under its class id, class name and both ProgIDs, so the
// factory can create instances.
ZQ_COM_MODULE(zq::module_class<zq::stream::CZqTrendTBDataStreaming>(CLSID_ZqTrendTBDataStreaming,
                                                                    CLASSNAME_ZqTrendTBDataStreaming,
                                                                    PROGID_ZqTrendTBDataStreaming,
                                                                    VIPROGID_ZqTrendTBDataStreaming))
