// The file manager services of the controller packet server (class 0x31A):
// one request each on the caller's handle, with the counted UTF-16 texts,
// the file record and the directory listing merged over several requests.
#include <cstring>
#include <cwctype>
#include <new>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/messaging/globals.h"
#include "comm/packetserver/psctlutil.h"
#include "formats/controller_files.h"
#include "formats/enip_wire.h"
#include "platform/sync/sync.h"

namespace {

namespace ctl = zq::ctlfiles;
using zq::bytes::Reader;
using zq::bytes::Writer;

constexpr uint8_t kSaveProgram = 0x4C, kRestoreProgram = 0x4D, kGetInformation = 0x4E, kGetFileDetails = 0x51,
                  kCreateFile = 0x52, kSeekFile = 0x53, kCloseFile = 0x54, kDeleteFile = 0x55, kCreateDirectory = 0x56,
                  kMoveRename = 0x57, kFindFirst = 0x58, kFindNext = 0x59, kFindClose = 0x5A, kMount = 0x5B,
                  kDirectory = 0x5C, kChangeDirectory = 0x5D, kUnMount = 0x5E, kGetSafetyInformation = 0x5F;
constexpr uint16_t kStatusBusy = 12;
constexpr int kMoveAttempts = 4;
constexpr DWORD kMoveRetryMs = 250;

bool has_control(std::u16string_view text) {
  for (char16_t c : text) {
    if (std::iswcntrl(static_cast<wint_t>(c))) return true;
  }
  return false;
}
bool empty_name(const char16_t* name) { return !name || name[0] == 0; }
uint32_t u32_of(void* fileHandle) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fileHandle)); }

std::vector<uint8_t> u32_data(uint32_t v) {
  std::vector<uint8_t> d;
  Writer(&d).write(v);
  return d;
}

// Decoded only after a send that succeeded with general status 0.
bool decodable(HRESULT hr, QxMsgHandle* handle) { return hr == S_OK && zc::general_status(handle) == 0; }

// Grows the handle's reply by the bytes given (a later listing piece).
HRESULT append_reply(QxMsgHandle* handle, std::span<const uint8_t> more) {
  QxMSGHANDLE* r = handle->record();
  if (more.empty()) return S_OK;
  auto* grown = new (std::nothrow) uint8_t[r->ReplySize + more.size()];
  if (!grown) return E_OUTOFMEMORY;
  if (r->ReplySize) std::memcpy(grown, r->ReplyBuf, r->ReplySize);
  std::memcpy(grown + r->ReplySize, more.data(), more.size());
  if (r->allocatedByCM) {
    as_free(r->ReplyBuf, r->ReplySize);
  } else {
    delete[] r->ReplyBuf;
  }
  r->ReplyBuf = grown;
  r->ReplyRoom = nullptr;
  r->ReplySize += static_cast<uint32_t>(more.size());
  r->allocatedByCM = 0;
  return S_OK;
}

// The listing bytes of a Directory reply: after the status block and the u16.
std::span<const uint8_t> listing_bytes(QxMsgHandle* handle) {
  const QxMSGHANDLE* r = handle->record();
  if (!r->ReplyBuf || r->ReplySize < 4) return {};
  const uint32_t at = 4u + 2u * r->ReplyBuf[3] + ctl::kDirectoryCountSize;
  if (at >= r->ReplySize) return {};
  return {r->ReplyBuf + at, r->ReplySize - at};
}

}  // namespace

HRESULT QxASAAcPacketServer::SaveUserProgram(QxMsgHandle* handle, uint32_t instance, uint16_t value,
                                             const uint32_t* pair, uint16_t count, const uint16_t* list) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  if (list && count > ctl::kSaveProgramMaxEntries) return kQxEBufferTooSmall;
  std::vector<uint8_t> d;
  Writer w(&d);
  w.write(value);
  w.write(pair ? pair[0] : 0u);
  w.write(pair ? pair[1] : 0u);
  if (list) {
    w.write(count);
    for (uint16_t i = 0; i < count; ++i) w.write(list[i]);
  } else {
    w.write(uint16_t{0});
  }
  return GenericServiceCall_Ex(handle, kSaveProgram, static_cast<uint16_t>(d.size()), d.data(), kFileManagerClass,
                               instance);
}

HRESULT QxASAAcPacketServer::RestoreUserProgram(QxMsgHandle* handle, uint32_t instance) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  return GenericServiceCall_Ex(handle, kRestoreProgram, 0, nullptr, kFileManagerClass, instance);
}

HRESULT QxASAAcPacketServer::GetFileManagerInformation(QxMsgHandle* handle, uint32_t instance) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !instance) return E_INVALIDARG;
  return GenericServiceCall_Ex(handle, kGetInformation, 0, nullptr, kFileManagerClass, instance);
}

HRESULT QxASAAcPacketServer::GetFileManagerSafetyInformation(QxMsgHandle* handle, uint32_t instance) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !instance) return E_INVALIDARG;
  return GenericServiceCall_Ex(handle, kGetSafetyInformation, 0, nullptr, kFileManagerClass, instance);
}

HRESULT QxASAAcPacketServer::FileManagerGetFileDetails(QxMsgHandle* handle, uint32_t instance, const char16_t* name,
                                                       QxFileInfo* info) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !instance || empty_name(name)) return E_INVALIDARG;
  std::vector<uint8_t> d;
  if (HRESULT hr = zc::put_counted(&d, ctl::kRequestArea, zc::wide_view(name)); hr != S_OK) return hr;
  const HRESULT hr = GenericServiceCall_Ex(handle, kGetFileDetails, static_cast<uint16_t>(d.size()), d.data(),
                                           kFileManagerClass, instance);
  if (!decodable(hr, handle)) return hr;
  std::vector<uint8_t> reply;
  if (HRESULT rd = zc::reply_data(handle, ctl::kReplyArea, &reply); rd != S_OK) return rd;
  Reader r(reply);
  return zc::read_file_record(&r, info) ? S_OK : kQxEBufferTooSmall;
}

HRESULT QxASAAcPacketServer::FileManagerGetFileDetails(QxMsgHandle* handle, const char16_t* name, QxFileInfo* info) {
  return FileManagerGetFileDetails(handle, 1, name, info);
}

HRESULT QxASAAcPacketServer::FileManagerCreateFile(QxMsgHandle* handle, uint32_t instance, const char16_t* name,
                                                   uint32_t access, uint32_t shareMode, uint32_t disposition,
                                                   uint32_t attributes, uint32_t fifth, void** fileHandle,
                                                   int64_t* size) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !instance || empty_name(name) || has_control(zc::wide_view(name))) return E_INVALIDARG;
  std::vector<uint8_t> d;
  // The name and the six values must stay below the request area.
  if (HRESULT hr = zc::put_counted(&d, ctl::kRequestArea - ctl::kCreateValuesSize, zc::wide_view(name)); hr != S_OK) {
    return hr;
  }
  Writer w(&d);
  for (uint32_t v : {access, shareMode, attributes, disposition, attributes, fifth}) w.write(v);
  if (fileHandle) *fileHandle = nullptr;
  const HRESULT hr = GenericServiceCall_Ex(handle, kCreateFile, static_cast<uint16_t>(d.size()), d.data(),
                                           kFileManagerClass, instance);
  if (!decodable(hr, handle)) return hr;
  std::vector<uint8_t> reply;
  if (HRESULT rd = zc::reply_data(handle, ctl::kCreateReplyArea, &reply); rd != S_OK) return rd;
  Reader r(reply);
  if (reply.size() >= 4) {
    const uint32_t file = r.read<uint32_t>();
    if (fileHandle) *fileHandle = reinterpret_cast<void*>(static_cast<uintptr_t>(file));
    if (r.remaining() >= 8 && size) *size = r.read<uint32_t>();
  }
  return S_OK;
}

HRESULT QxASAAcPacketServer::FileManagerCreateFile(QxMsgHandle* handle, const char16_t* name, uint32_t access,
                                                   uint32_t shareMode, uint32_t disposition, uint32_t attributes,
                                                   uint32_t fifth, void** fileHandle, int64_t* size) {
  return FileManagerCreateFile(handle, 1, name, access, shareMode, disposition, attributes, fifth, fileHandle, size);
}

HRESULT QxASAAcPacketServer::FileManagerSeekFile(QxMsgHandle* handle, uint32_t instance, void* fileHandle,
                                                 int64_t offset, uint32_t origin, int64_t* position) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !instance || !position) return E_INVALIDARG;
  std::vector<uint8_t> d;
  Writer w(&d);
  w.write(u32_of(fileHandle));
  w.write(static_cast<uint64_t>(offset));
  w.write(origin);
  const HRESULT hr =
      GenericServiceCall_Ex(handle, kSeekFile, static_cast<uint16_t>(d.size()), d.data(), kFileManagerClass, instance);
  if (!decodable(hr, handle)) return hr;
  std::vector<uint8_t> reply;
  if (HRESULT rd = zc::reply_data(handle, ctl::kSeekReplyArea, &reply); rd != S_OK) return rd;
  Reader r(reply);
  const uint64_t at = r.read<uint64_t>();
  if (!r.ok()) return kQxEBufferTooSmall;
  *position = static_cast<int64_t>(at);
  return S_OK;
}

HRESULT QxASAAcPacketServer::FileManagerSeekFile(QxMsgHandle* handle, void* fileHandle, int64_t offset, uint32_t origin,
                                                 int64_t* position) {
  return FileManagerSeekFile(handle, 1, fileHandle, offset, origin, position);
}

HRESULT QxASAAcPacketServer::FileManagerCloseFile(QxMsgHandle* handle, uint32_t instance, void* fileHandle) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !instance) return E_INVALIDARG;
  const std::vector<uint8_t> d = u32_data(u32_of(fileHandle));
  return GenericServiceCall_Ex(handle, kCloseFile, static_cast<uint16_t>(d.size()), d.data(), kFileManagerClass,
                               instance);
}

HRESULT QxASAAcPacketServer::FileManagerCloseFile(QxMsgHandle* handle, void* fileHandle) {
  return FileManagerCloseFile(handle, 1, fileHandle);
}

HRESULT QxASAAcPacketServer::FileManagerRemoveFile(QxMsgHandle* handle, uint32_t instance, const char16_t* name) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !instance || empty_name(name)) return E_INVALIDARG;
  std::vector<uint8_t> d;
  if (HRESULT hr = zc::put_counted(&d, ctl::kRequestArea, zc::wide_view(name)); hr != S_OK) return hr;
  return GenericServiceCall_Ex(handle, kDeleteFile, static_cast<uint16_t>(d.size()), d.data(), kFileManagerClass,
                               instance);
}

HRESULT QxASAAcPacketServer::FileManagerCreateDirectory(QxMsgHandle* handle, uint32_t instance, const char16_t* path,
                                                        uint32_t value) {
  if (!handle || !instance || empty_name(path) || has_control(zc::wide_view(path))) return E_INVALIDARG;
  std::vector<uint8_t> d;
  if (HRESULT hr = zc::put_counted(&d, ctl::kRequestArea - 4, zc::wide_view(path)); hr != S_OK) return hr;
  Writer(&d).write(value);
  return GenericServiceCall_Ex(handle, kCreateDirectory, static_cast<uint16_t>(d.size()), d.data(), kFileManagerClass,
                               instance);
}

HRESULT QxASAAcPacketServer::FileManagerMoveRenameFile(QxMsgHandle* handle, uint32_t instance, const char16_t* oldName,
                                                       const char16_t* newName) {
  if (!handle || !instance || empty_name(oldName) || empty_name(newName)) return E_INVALIDARG;
  std::vector<uint8_t> d;
  if (HRESULT hr = zc::put_counted(&d, ctl::kRequestArea, zc::wide_view(oldName)); hr != S_OK) return hr;
  if (HRESULT hr = zc::put_counted(&d, ctl::kRequestArea, zc::wide_view(newName)); hr != S_OK) return hr;
  HRESULT hr = S_OK;
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    if (attempt) Sleep(kMoveRetryMs);
    hr = GenericServiceCall_Ex(handle, kMoveRename, static_cast<uint16_t>(d.size()), d.data(), kFileManagerClass,
                               instance);
    if (hr == S_OK || zc::general_status(handle) != kStatusBusy) break;
  }
  return hr;
}

HRESULT QxASAAcPacketServer::FileManagerFindFirstFile(QxMsgHandle* handle, uint32_t instance, const char16_t* pattern,
                                                      uint32_t* findHandle, uint16_t* capacity, char16_t* name,
                                                      QxFileInfo* info) {
  if (!handle || !instance || empty_name(pattern)) return E_INVALIDARG;
  std::vector<uint8_t> d;
  if (HRESULT hr = zc::put_counted(&d, ctl::kRequestArea, zc::wide_view(pattern)); hr != S_OK) return hr;
  const HRESULT hr =
      GenericServiceCall_Ex(handle, kFindFirst, static_cast<uint16_t>(d.size()), d.data(), kFileManagerClass, instance);
  if (!decodable(hr, handle)) return hr;
  std::vector<uint8_t> reply;
  if (HRESULT rd = zc::reply_data(handle, ctl::kReplyArea, &reply); rd != S_OK) return rd;
  Reader r(reply);
  const uint32_t found = r.read<uint32_t>();
  if (!r.ok()) return kQxEBufferTooSmall;
  if (findHandle) *findHandle = found;
  if (!zc::read_file_record(&r, info)) return kQxEBufferTooSmall;
  return zc::read_counted(&r, capacity, name);
}

HRESULT QxASAAcPacketServer::FileManagerFindNextFile(QxMsgHandle* handle, uint32_t instance, uint32_t findHandle,
                                                     uint16_t* capacity, char16_t* name, QxFileInfo* info) {
  if (!handle || !instance || !findHandle) return E_INVALIDARG;
  const std::vector<uint8_t> d = u32_data(findHandle);
  const HRESULT hr =
      GenericServiceCall_Ex(handle, kFindNext, static_cast<uint16_t>(d.size()), d.data(), kFileManagerClass, instance);
  if (!decodable(hr, handle)) return hr;
  std::vector<uint8_t> reply;
  if (HRESULT rd = zc::reply_data(handle, ctl::kReplyArea, &reply); rd != S_OK) return rd;
  Reader r(reply);
  if (!zc::read_file_record(&r, info)) return kQxEBufferTooSmall;
  return zc::read_counted(&r, capacity, name);
}

HRESULT QxASAAcPacketServer::FileManagerFindClose(QxMsgHandle* handle, uint32_t instance, uint32_t findHandle) {
  if (!handle || !instance || !findHandle) return E_INVALIDARG;
  const std::vector<uint8_t> d = u32_data(findHandle);
  return GenericServiceCall_Ex(handle, kFindClose, static_cast<uint16_t>(d.size()), d.data(), kFileManagerClass,
                               instance);
}

HRESULT QxASAAcPacketServer::FileManagerMount(QxMsgHandle* handle, uint32_t instance, uint32_t* mountId) {
  if (!handle || !instance || !mountId) return E_INVALIDARG;
  *mountId = 0;
  const HRESULT hr = GenericServiceCall_Ex(handle, kMount, 0, nullptr, kFileManagerClass, instance);
  if (!decodable(hr, handle)) return hr;
  std::vector<uint8_t> reply;
  if (HRESULT rd = zc::reply_data(handle, ctl::kMountReplyArea, &reply); rd != S_OK) return rd;
  Reader r(reply);
  const uint32_t id = r.read<uint32_t>();
  if (!r.ok()) return kQxEBufferTooSmall;
  *mountId = id;
  return S_OK;
}

HRESULT QxASAAcPacketServer::FileManagerUnMount(QxMsgHandle* handle, uint32_t instance, uint32_t mountId) {
  if (!handle || !instance || !mountId) return E_INVALIDARG;
  const std::vector<uint8_t> d = u32_data(mountId);
  return GenericServiceCall_Ex(handle, kUnMount, static_cast<uint16_t>(d.size()), d.data(), kFileManagerClass,
                               instance);
}

HRESULT QxASAAcPacketServer::FileManagerDirectory(QxMsgHandle* handle, uint32_t instance, uint32_t identifier,
                                                  uint32_t start, uint32_t limit) {
  if (!handle || !instance || !identifier) return E_INVALIDARG;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  zc::OwnHandle second;
  if (HRESULT hr = second.make(); hr != S_OK) return hr;
  if (limit == 0) limit = 1;
  uint32_t position = start;
  HRESULT result = S_OK;
  uint16_t last = 0;
  for (uint32_t k = 0;; ++k) {
    QxMsgHandle* on = handle;
    if (k) {
      if (HRESULT hr = second.reset(); hr != S_OK) return hr;
      on = second.get();
    }
    std::vector<uint8_t> d;
    Writer w(&d);
    w.write(identifier);
    w.write(position);
    result =
        GenericServiceCall_Ex(on, kDirectory, static_cast<uint16_t>(d.size()), d.data(), kFileManagerClass, instance);
    last = zc::general_status(on);
    if (last != 0 && last != zq::cip::kReplyDataTooLarge) {
      if (k) zc::exchange_replies(handle, second.get());
      return result;
    }
    if (result != S_OK && result != kPsCipError) return result;
    const std::span<const uint8_t> listing = listing_bytes(on);
    const uint32_t received = static_cast<uint32_t>(listing.size());
    if (k == 0) {
      // The first reply stays, as a success.
      QxMSGHANDLE* r = handle->record();
      if (!r->ReplyBuf || r->ReplySize < 4) return kQxENoReply;
      r->ReplyBuf[2] = 0;
      r->status = 0;
    } else if (HRESULT hr = append_reply(handle, listing); hr != S_OK) {
      return hr;
    }
    result = S_OK;
    position += received;
    if (last == 0) break;
    if (received == 0) return E_FAIL;
    if (k + 1 >= limit) break;
  }
  QxMSGHANDLE* r = handle->record();
  if (last == zq::cip::kReplyDataTooLarge && r->ReplyBuf[2] == 0 && r->ReplyBuf[3] == 0) {
    r->ReplyBuf[2] = zq::cip::kReplyDataTooLarge;
    r->status = zq::cip::kReplyDataTooLarge;
  }
  return result;
}

HRESULT QxASAAcPacketServer::FileManagerChangeDirectory(QxMsgHandle* handle, uint32_t instance, uint32_t mountId,
                                                        const char16_t* path, uint16_t* capacity,
                                                        char16_t* resultingPath) {
  if (!handle || !instance || !mountId || empty_name(path) || (resultingPath && !capacity)) return E_INVALIDARG;
  const uint16_t room = capacity ? *capacity : 0;
  if (capacity) *capacity = 0;
  if (resultingPath) resultingPath[0] = 0;
  std::vector<uint8_t> d = u32_data(mountId);
  if (HRESULT hr = zc::put_counted(&d, ctl::kRequestArea, zc::wide_view(path)); hr != S_OK) return hr;
  const HRESULT hr = GenericServiceCall_Ex(handle, kChangeDirectory, static_cast<uint16_t>(d.size()), d.data(),
                                           kFileManagerClass, instance);
  if (!decodable(hr, handle) || !capacity) return hr;
  std::vector<uint8_t> reply;
  if (HRESULT rd = zc::reply_data(handle, ctl::kReplyArea, &reply); rd != S_OK) return rd;
  Reader r(reply);
  *capacity = room;
  return zc::read_counted(&r, capacity, resultingPath);
}
