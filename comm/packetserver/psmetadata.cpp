// The controller metadata services of the packet servers: add, query value,
// MUID list and full query requests to the metadata object by fragmented
// transfer (packetserver.h, metavalue.h).
#include <algorithm>
#include <memory>

#include "comm/messaging/objectid.h"
#include "comm/packetserver/metavalue.h"
#include "comm/packetserver/metawire.h"
#include "comm/packetserver/packetserver.h"

using namespace zc::meta;

namespace {

// Frees the object made by QxCreateIOI with delete, so a path is released on every return of the
// functions that build one.
struct PathDeleter {
  void operator()(QxASAInternalObjectID* p) const { delete p; }
};
using PathPtr = std::unique_ptr<QxASAInternalObjectID, PathDeleter>;

// *out is filled only when creation, class and instance all succeed; on a failed step the
// half-built object is freed by the PathPtr and that step's code is returned.
HRESULT metadata_path(uint16_t instance, PathPtr* out) {
  QxASAInternalObjectID* p = nullptr;
  if (HRESULT hr = QxCreateIOI(&p); hr != S_OK) return hr;
  PathPtr path(p);
  if (HRESULT hr = path->SetClass(kMetadataClass); hr != S_OK) return hr;
  if (HRESULT hr = path->SetInstance(instance); hr != S_OK) return hr;
  *out = std::move(path);
  return S_OK;
}

}  // namespace

HRESULT QxASAAcFragmentationServices::AddMetadataValues(QxMsgHandle* handle, uint16_t instance,
                                                        const std::vector<uint8_t>& request,
                                                        std::vector<uint8_t>& reply, uint16_t objectData,
                                                        uint32_t* progress, const int* abort) {
  // The reply is cleared first so it is empty on every early failure; the path lives only for this
  // one transfer.
  reply.clear();
  if (request.empty() || !handle) return E_INVALIDARG;
  PathPtr path;
  if (HRESULT hr = metadata_path(instance, &path); hr != S_OK) return hr;
  return TransferFragmentedWrite(handle, kMetadataAddValues, path.get(), request, reply, objectData, progress, abort);
}

HRESULT QxASAAcFragmentationServices::QueryMetadataValue(QxMsgHandle* handle, uint16_t instance,
                                                         const std::vector<uint8_t>& request,
                                                         std::vector<uint8_t>& reply, uint16_t objectData,
                                                         uint32_t* progress, const int* abort) {
  reply.clear();
  if (request.empty() || !handle) return E_INVALIDARG;
  PathPtr path;
  if (HRESULT hr = metadata_path(instance, &path); hr != S_OK) return hr;
  return TransferFragmentedRead(handle, kMetadataQueryValue, path.get(), request, reply, objectData, progress, abort);
}

HRESULT QxASAAcFragmentationServices::QueryMetadataValueFull(QxMsgHandle* handle, uint16_t instance,
                                                             const std::vector<uint8_t>& request,
                                                             std::vector<uint8_t>& reply, uint16_t objectData,
                                                             uint32_t* progress, const int* abort) {
  reply.clear();
  // The full query is accepted only for instance 0, and its path always addresses instance 0.
  if (request.empty() || !handle || instance != 0) return E_INVALIDARG;
  PathPtr path;
  if (HRESULT hr = metadata_path(0, &path); hr != S_OK) return hr;
  return TransferFragmentedRead(handle, kMetadataQueryFull, path.get(), request, reply, objectData, progress, abort);
}

HRESULT QxASAAcFragmentationServices::QueryMetadataValuesMUIDList(QxMsgHandle* handle, uint16_t instance,
                                                                  const std::vector<uint32_t>& muids,
                                                                  std::vector<uint8_t>& reply, uint16_t objectData,
                                                                  uint32_t* progress, const int* abort) {
  reply.clear();
  // The list may hold at most m_dwMuidQuerySize ids; QueryMetadataValuesWithMUID splits longer
  // lists into lists of this size.
  if (muids.empty() || !handle || muids.size() > m_dwMuidQuerySize) return E_INVALIDARG;
  PathPtr path;
  if (HRESULT hr = metadata_path(instance, &path); hr != S_OK) return hr;
  std::vector<uint8_t> request;
  // The request is a u16 count followed by one u32 per id.
  put_u16(request, static_cast<uint16_t>(muids.size()));
  for (uint32_t m : muids) put_u32(request, m);
  std::vector<uint8_t> answer;
  const HRESULT hr =
      TransferFragmentedRead(handle, kMetadataQueryWithMuid, path.get(), request, answer, objectData, progress, abort);
  // An empty answer returns the transfer's result with an empty reply; any other answer is
  // rewritten into reply and hr returned, even when it is a failure.
  if (answer.empty()) return hr;
  // The record count widened to a u32, the records unchanged.
  uint16_t count = 0;
  // For example, a count of 3 in the first two bytes becomes a four-byte 3, followed by the
  // answer's bytes from offset 2 on.
  get_u16(answer, 0, &count);
  put_u32(reply, count);
  if (answer.size() > 2) reply.insert(reply.end(), answer.begin() + 2, answer.end());
  return hr;
}

HRESULT QxASAAcFragmentationServices::QueryMetadataValuesWithMUID(QxMsgHandle* handle, uint16_t instance,
                                                                  const std::vector<uint32_t>& muids,
                                                                  std::vector<uint8_t>& reply, uint16_t objectData,
                                                                  uint32_t* progress, const int* abort) {
  reply.clear();
  if (muids.empty() || !handle) return E_INVALIDARG;
  // With m_dwMuidQuerySize 100, 250 ids go out as passes of 100, 100 and 50; a list that fits one
  // pass is forwarded unchanged.
  const size_t chunk = std::max<uint32_t>(1, m_dwMuidQuerySize);
  if (muids.size() <= chunk)
    return QueryMetadataValuesMUIDList(handle, instance, muids, reply, objectData, progress, abort);
  if (progress) *progress = 0;
  uint32_t total = 0;
  HRESULT hr = S_OK;
  for (size_t at = 0; at < muids.size(); at += chunk) {
    const std::vector<uint32_t> part(muids.begin() + static_cast<ptrdiff_t>(at),
                                     muids.begin() + static_cast<ptrdiff_t>(std::min(muids.size(), at + chunk)));
    std::vector<uint8_t> answer;
    uint32_t moved = 0;
    // Each pass reports into moved, which is added to *progress, so the progress keeps growing
    // across passes.
    hr = QueryMetadataValuesMUIDList(handle, instance, part, answer, objectData, progress ? &moved : nullptr, abort);
    // A failing pass returns at once, leaving in reply the records of the passes before it.
    if (hr != S_OK) return hr;
    if (progress) *progress += moved;
    uint32_t records = 0;
    // An answer shorter than its four-byte count ends the query with kMetadataShortReply.
    if (!get_u32(answer, 0, &records)) return kMetadataShortReply;
    total += records;
    // The first pass writes the leading count; later passes overwrite it with the running total
    // and append only the records behind their own count, so the reply reads as one answer.
    if (at == 0) {
      put_u32(reply, total);
    } else {
      zq::bytes::store<uint32_t>(std::span<uint8_t>(reply), 0, total);
    }
    reply.insert(reply.end(), answer.begin() + 4, answer.end());
  }
  return hr;
}

HRESULT QxASAAcPacketServer::AddMetadataValues(QxMsgHandle* handle, QxASAAcMetadataValues* values,
                                               std::vector<uint8_t>& reply, uint16_t objectData, uint32_t* progress,
                                               const int* abort) {
  reply.clear();
  if (!values) return E_INVALIDARG;
  // The instance is read once from the kOnlyValueIndex entry and used for every pass.
  const uint16_t instance = values->GetInstance(kOnlyValueIndex);
  uint16_t cursor = 0;
  HRESULT hr = S_OK;
  bool first = true;
  // Being a do-while, at least one request goes out even when GetValueBlobCount is 0; each request
  // is limited by the argument 1 and moves cursor on until it reaches GetValueBlobCount.
  do {
    std::vector<uint8_t> request, answer;
    uint16_t count = 0;
    if ((hr = values->GenerateAddValuesRequestLimited(request, count, 1, &cursor)) != S_OK) return hr;
    hr =
        QxASAAcFragmentationServices::AddMetadataValues(handle, instance, request, answer, objectData, progress, abort);
    if (hr != S_OK) return hr;
    // The replies merge into one: the first is kept whole, and each later one adds its u16 count
    // to the first and appends the bytes after its count, so counts 2 and 3 give a reply starting
    // with 5.
    if (first) {
      reply = answer;
      first = false;
    } else {
      uint16_t before = 0, added = 0;
      get_u16(reply, 0, &before);
      get_u16(answer, 0, &added);
      zq::bytes::store<uint16_t>(std::span<uint8_t>(reply), 0, static_cast<uint16_t>(before + added));
      if (answer.size() > 2) reply.insert(reply.end(), answer.begin() + 2, answer.end());
    }
  } while (cursor < values->GetValueBlobCount());
  return hr;
}

HRESULT QxASAAcPacketServer::QueryMetadataValue(QxMsgHandle* handle, QxASAAcMetadataValues* values, uint16_t locale,
                                                uint16_t instance, std::vector<uint8_t>& reply, uint16_t objectData,
                                                uint32_t* progress, const int* abort) {
  reply.clear();
  // Instance 0 is refused; the instance travels inside the request, while the transfer itself
  // addresses metadata instance 0.
  if (!values || instance == 0) return E_INVALIDARG;
  std::vector<uint8_t> request;
  if (HRESULT hr = values->GenerateQueryValueRequest(request, locale, instance); hr != S_OK) return hr;
  const HRESULT hr =
      QxASAAcFragmentationServices::QueryMetadataValue(handle, 0, request, reply, objectData, progress, abort);
  // The reply is displayed only after a successful transfer.
  if (hr == S_OK) values->DisplayQueryValueReplyData(reply, nullptr);
  return hr;
}

HRESULT QxASAAcPacketServer::QueryMetadataValueFull(QxMsgHandle* handle, QxASAAcMetadataQueryValueFull* query,
                                                    uint16_t instance, std::vector<uint8_t>& reply, uint32_t& count,
                                                    uint16_t objectData, uint32_t* progress, const int* abort) {
  count = 0;
  reply.clear();
  if (!query) return E_INVALIDARG;
  std::vector<uint8_t> request;
  if (HRESULT hr = query->GenerateRequest(request, 1); hr != S_OK) return hr;
  HRESULT hr = QxASAAcFragmentationServices::QueryMetadataValueFull(handle, instance, request, reply, objectData,
                                                                    progress, abort);
  if (hr != S_OK) return hr;
  // DisplayReplyData sets count; ParseReplyData runs only when nothing was shown or no count came
  // back, and its result then becomes the return value.
  const uint32_t shown = query->DisplayReplyData(count, reply, nullptr, this);
  if (shown == 0 || count == 0) hr = query->ParseReplyData(count, reply);
  return hr;
}
