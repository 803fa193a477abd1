// The fragmented transfers of the controller packet server: writes cut into
// fragments of the write packet size, reads gathered over as many replies
// as the device needs. Each fragment is one synchronous exchange.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "comm/packetserver/packetserver.h"
#include "formats/bytes.h"

namespace {

namespace bytes = zq::bytes;

// A handle with no record counts as synchronous here; only a record that carries an async block
// makes the fragmented methods refuse the handle.
bool asynchronous(const QxMsgHandle* handle) { return handle->record() && handle->record()->pAsync != nullptr; }

// The reply data of the last exchange (after the reply's status block).
std::vector<uint8_t> last_reply_data(const QxMsgHandle* handle) {
  // Asked with no room first: the size comes back with the short-buffer
  // code (or the data are empty).
  uint32_t size = 0;
  // Any other code, success or failure, leaves the size at zero, so the function returns an empty
  // vector.
  if (handle->GetMsgDataRaw(nullptr, &size, nullptr) != kQxEBufferTooSmall) size = 0;
  std::vector<uint8_t> out(size);
  // The second call may report fewer bytes than the first, so the vector is trimmed to the size it
  // returns; if this call fails, the result is empty too.
  if (size && handle->GetMsgDataRaw(out.data(), &size, nullptr) == S_OK) {
    out.resize(size);
    return out;
  }
  return {};
}

}  // namespace

// Returns the previous write fragment size; a size of zero restores kDefaultFragmentWriteSize
// instead of being stored.
uint32_t QxASAAcFragmentationServices::SetFragmentationWritePacketSize(uint32_t size) {
  const uint32_t old = m_dwWritePacketSize;
  m_dwWritePacketSize = size ? size : kDefaultFragmentWriteSize;
  return old;
}

// Same pattern as the write size: returns the old count, and zero restores kDefaultMuidQuerySize.
uint32_t QxASAAcFragmentationServices::SetQueryWithMUIDsCommandPacketSize(uint32_t count) {
  const uint32_t old = m_dwMuidQuerySize;
  m_dwMuidQuerySize = count ? count : kDefaultMuidQuerySize;
  return old;
}

// Returns the old limit; zero restores kDefaultFragmentedReadLimit. Transfer_Fragmented_Read
// checks gathered reads against this limit.
uint32_t QxASAAcFragmentationServices::SetFragmentedReadLimit(uint32_t limit) {
  const uint32_t old = m_dwReadLimit;
  m_dwReadLimit = limit ? limit : kDefaultFragmentedReadLimit;
  return old;
}

HRESULT QxASAAcFragmentationServices::SendFragmentedCommand(QxMsgHandle* handle, uint8_t service,
                                                            QxASAInternalObjectID* path,
                                                            QxFragmentationHeader_V1* header, const uint8_t* data,
                                                            uint32_t length, const int* abort) {
  // Data may be null only when the length is zero.
  if (!header || (length && !data)) return E_INVALIDARG;
  if (!handle) return E_INVALIDARG;
  if (asynchronous(handle)) return E_INVALIDARG;
  // The abort changes the caller's header, and the abort packet is still sent with this fragment's
  // data. Callers looping on the header therefore see kFragmentAbort afterwards.
  if (abort && *abort) header->packetType = kFragmentAbort;
  std::vector<uint8_t> request;
  request.reserve(kFragmentHeaderSize + length);
  bytes::Writer w(&request);
  // Request layout: version byte 1, packet type, 16-bit object data, 32-bit total size or offset,
  // then the fragment's bytes.
  w.write<uint8_t>(1);
  w.write<uint8_t>(header->packetType);
  w.write<uint16_t>(header->objectData);
  w.write<uint32_t>(header->totalSizeOrOffset);
  if (length) w.write_bytes(data, length);
  const HRESULT hr = GenericServiceCall(handle, service, path, request.data(), uint32_t(request.size()));
  if (hr != S_OK) return hr;
  // kPsCancelled is returned only once the abort packet has gone through; a failed exchange
  // returns its own code.
  return header->packetType == kFragmentAbort ? kPsCancelled : S_OK;
}

HRESULT QxASAAcFragmentationServices::TransferFragmentedWrite(QxMsgHandle* handle, uint8_t service,
                                                              QxASAInternalObjectID* path, const uint8_t* data,
                                                              uint32_t length, std::vector<uint8_t>& reply,
                                                              uint16_t objectData, uint32_t* progress,
                                                              const int* abort) {
  reply.clear();
  if (!data || !handle) return E_INVALIDARG;
  if (asynchronous(handle)) return E_INVALIDARG;
  // Every fragment of this transfer uses the size read here. For example, length 1000 with packet
  // 400 sends First (total 1000, 400 bytes), Middle (offset 400, 400 bytes), then Last (offset
  // 800, 200 bytes).
  const uint32_t packet = m_dwWritePacketSize;
  QxFragmentationHeader_V1 header;
  header.objectData = objectData;
  header.totalSizeOrOffset = length;
  uint32_t chunk = length;
  if (length > packet) {
    header.packetType = kFragmentFirst;
    chunk = packet;
  } else {
    header.packetType = kFragmentSingle;
  }
  // Progress counts bytes acknowledged, updated after each fragment's exchange succeeds.
  if (progress) *progress = 0;
  uint32_t sent = 0;
  HRESULT hr = S_OK;
  for (;;) {
    hr = SendFragmentedCommand(handle, service, path, &header, data + sent, chunk, abort);
    if (hr != S_OK) return hr;
    sent += chunk;
    if (progress) *progress = sent;
    // A zero length sends one empty Single fragment. After that, sent (0) is not below length, so
    // the loop ends.
    if (header.packetType == kFragmentLast || header.packetType == kFragmentSingle || sent >= length) break;
    header.totalSizeOrOffset = sent;
    const uint32_t left = length - sent;
    if (left > packet) {
      header.packetType = kFragmentMiddle;
      chunk = packet;
    } else {
      header.packetType = kFragmentLast;
      chunk = left;
    }
  }
  // Only the reply data of the final fragment's exchange are kept; earlier replies are not read.
  reply = last_reply_data(handle);
  return hr;
}

HRESULT QxASAAcFragmentationServices::TransferFragmentedWrite(QxMsgHandle* handle, uint8_t service,
                                                              QxASAInternalObjectID* path,
                                                              const std::vector<uint8_t>& data,
                                                              std::vector<uint8_t>& reply, uint16_t objectData,
                                                              uint32_t* progress, const int* abort) {
  reply.clear();
  // Unlike the pointer overload, an empty vector is refused rather than sent as one empty Single
  // fragment.
  if (data.empty()) return E_INVALIDARG;
  return TransferFragmentedWrite(handle, service, path, data.data(), uint32_t(data.size()), reply, objectData, progress,
                                 abort);
}

HRESULT QxASAAcFragmentationServices::Transfer_Fragmented_Read(
    QxMsgHandle* handle, uint8_t service, QxASAInternalObjectID* path, const std::vector<uint8_t>& request,
    std::vector<uint8_t>& reply, QxFragmentationHeader_V1* requestHeader, QxFragmentationHeader_V1* replyHeader,
    const int* abort) {
  // Performs one step of a read. An empty reply marks the first step, so the request header is
  // reset to First at offset 0.
  if (!requestHeader || !replyHeader) return E_INVALIDARG;
  if (reply.empty()) {
    requestHeader->packetType = kFragmentFirst;
    requestHeader->totalSizeOrOffset = 0;
  }
  const HRESULT hr =
      SendFragmentedCommand(handle, service, path, requestHeader, request.data(), uint32_t(request.size()), abort);
  if (hr != S_OK) return hr;
  // The reply starts with a header of kFragmentHeaderSize bytes: version, type, 16-bit object data
  // and the 32-bit value at offset 4. Any remaining bytes are payload.
  const std::vector<uint8_t> data = last_reply_data(handle);
  if (data.size() < kFragmentHeaderSize) return E_FAIL;
  const std::span<const uint8_t> view(data);
  replyHeader->version = data[0];
  replyHeader->packetType = data[1];
  replyHeader->objectData = bytes::get<uint16_t>(view, 2);
  replyHeader->totalSizeOrOffset = bytes::get<uint32_t>(view, 4);
  const size_t n = data.size() - kFragmentHeaderSize;
  // An empty payload is accepted only as the end of the transfer; any other type with no data
  // fails.
  if (n == 0) {
    return replyHeader->packetType == kFragmentLast || replyHeader->packetType == kFragmentSingle ? S_OK : E_FAIL;
  }
  // The gathered data stay within the read limit.
  if (reply.size() + n > m_dwReadLimit) return kPsTooLarge;
  reply.insert(reply.end(), data.begin() + kFragmentHeaderSize, data.end());
  // The next request asks from the new offset as a Middle packet, so the offset always equals the
  // bytes gathered.
  requestHeader->totalSizeOrOffset += uint32_t(n);
  requestHeader->packetType = kFragmentMiddle;
  return S_OK;
}

HRESULT QxASAAcFragmentationServices::TransferFragmentedRead(QxMsgHandle* handle, uint8_t service,
                                                             QxASAInternalObjectID* path,
                                                             const std::vector<uint8_t>& request,
                                                             std::vector<uint8_t>& reply, uint16_t objectData,
                                                             uint32_t* progress, const int* abort) {
  // Clearing the reply makes the first step set the request header's type and offset, which are
  // not set here.
  reply.clear();
  if (!handle) return E_INVALIDARG;
  if (asynchronous(handle)) return E_INVALIDARG;
  QxFragmentationHeader_V1 requestHeader, replyHeader;
  requestHeader.objectData = objectData;
  if (progress) *progress = 0;
  for (;;) {
    // Each step resends the same request body with the updated header. Any failure, including
    // kPsTooLarge or a cancellation, ends the read with the bytes gathered so far left in the
    // reply.
    const HRESULT hr =
        Transfer_Fragmented_Read(handle, service, path, request, reply, &requestHeader, &replyHeader, abort);
    if (hr != S_OK) return hr;
    // Progress is the running offset, that is, the bytes gathered so far.
    if (progress) *progress = requestHeader.totalSizeOrOffset;
    if (replyHeader.packetType == kFragmentLast || replyHeader.packetType == kFragmentSingle) return S_OK;
  }
}

namespace {

// The wide full name of folder\name, or the failure of building it.
HRESULT full_file_name(const std::string& folder, const std::string& name, std::u16string* out) {
  // Room for both parts plus two more units. On success the string is cut at its first null.
  out->assign(folder.size() + name.size() + 2, u'\0');
  const HRESULT hr = ZoltraCommGetFullFileName(out->data(), int(out->size()), folder, name);
  if (hr == S_OK) out->resize(std::char_traits<char16_t>::length(out->c_str()));
  return hr;
}

}  // namespace

HRESULT QxASAAcFragmentationServices::WriteFileFragmented(QxMsgHandle* handle, uint8_t service,
                                                          QxASAInternalObjectID* path, const std::string& folder,
                                                          const std::string& name, std::vector<uint8_t>& reply,
                                                          uint16_t objectData, uint32_t* progress, const int* abort) {
  reply.clear();
  if (!handle || !path) return E_INVALIDARG;
  std::u16string full;
  HRESULT hr = full_file_name(folder, name, &full);
  if (hr != S_OK) return hr;
  // The whole mapped file is sent as one fragmented write, so its size bounds the transfer.
  HANDLE file = INVALID_HANDLE_VALUE, mapping = nullptr;
  void* view = nullptr;
  uint32_t size = 0;
  hr = ZoltraCommOpenMapViewFile(full.c_str(), &file, &mapping, &view, &size);
  if (hr != S_OK) return hr;
  hr = TransferFragmentedWrite(handle, service, path, static_cast<const uint8_t*>(view), size, reply, objectData,
                               progress, abort);
  // The mapping is closed whether or not the transfer succeeded, and only after the transfer has
  // finished using the view.
  ZoltraCommCloseMapViewFile(file, mapping, view);
  return hr;
}

HRESULT QxASAAcFragmentationServices::ReadFileFragmented(QxMsgHandle* handle, uint8_t service,
                                                         QxASAInternalObjectID* path,
                                                         const std::vector<uint8_t>& request, const std::string& folder,
                                                         const std::string& name, uint16_t objectData,
                                                         uint32_t* progress, const int* abort) {
  std::u16string full;
  HRESULT hr = full_file_name(folder, name, &full);
  if (hr != S_OK) return hr;
  std::vector<uint8_t> data;
  // The whole read is gathered in memory before any file is created, so a failed read creates no
  // file.
  hr = TransferFragmentedRead(handle, service, path, request, data, objectData, progress, abort);
  if (hr != S_OK) return hr;
  HANDLE file = INVALID_HANDLE_VALUE, mapping = nullptr;
  void* view = nullptr;
  uint32_t size = uint32_t(data.size());
  // An empty read leaves the mapping step to refuse the empty size.
  hr = ZoltraCommCreateMapViewFileWrite(full.c_str(), &file, &mapping, &view, &size);
  if (hr != S_OK) {
    // On failure, close is still called with whatever handles and view the create call left.
    ZoltraCommCloseMapViewFile(file, mapping, view);
    return hr;
  }
  // The view was created at exactly data.size() bytes, so the copy fills it.
  std::memcpy(view, data.data(), data.size());
  ZoltraCommCloseMapViewFile(file, mapping, view);
  return S_OK;
}
