// Whole-file transfers between the controller's file manager and local
// files, and the removal of files and directory trees on the controller.
// File bytes travel through the file manager's offset reads and writes (the
// descriptor's offset carries the controller's file handle). Local files go
// through the platform's files (their names through the local path mapping);
// controller paths are wire texts and are sent as they are.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/claparams.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/channel.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msgaccess.h"
#include "comm/packetserver/descriptors.h"
#include "comm/packetserver/psctlutil.h"
#include "formats/controller_files.h"
#include "formats/enip_wire.h"
#include "platform/files/files.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"
#include "platform/sync/sync.h"
#include "platform/system/lasterror.h"
#include "platform/system/registry.h"

namespace {

namespace ctl = zq::ctlfiles;
using zq::bytes::Reader;
using zq::bytes::Writer;

// General status that the file manager's failures carry. The extended statuses below tell those
// failures apart.
constexpr uint16_t kStatusFileFailure = 0xFF;
// The first extended status ends a directory enumeration normally in FileManagerDeleteDir. The
// second is mapped to kPsNoSuchDirectory by ChangeDirectoryPathOnFileSystem.
constexpr uint16_t kExtNoMoreFiles = 0x210E, kExtNoSuchFile = 0x3808;
// Object class and service codes of the project image requests (create, read size, read, write),
// all sent to instance 1.
constexpr uint16_t kControllerObject = 0x8E;
constexpr uint8_t kCreateImage = 0x4E, kReadImageSize = 0x4F, kReadImage = 0x4C, kWriteImage = 0x4D;
// General status of a size query that ReadACDFile answers by waiting and asking again.
constexpr uint16_t kStatusBusy = 3;
// Where the wait for the project image's size is set (seconds).
constexpr char kUploadTimeoutKey[] = "Software\\Kemberlin Varirodove\\Brindlewatch\\Installed Modules\\0001!000E!000F";
// upload_timeout_seconds falls back to the default when the value is missing, is not a REG_DWORD,
// has the wrong size or is zero.
constexpr char kUploadTimeoutValue[] = "UploadTimeout";
constexpr DWORD kUploadTimeoutDefault = 30;
constexpr REGSAM kRegistryRead = 0x20019;
// With one pause per try, the number of size queries equals the configured seconds. For example,
// 30 seconds gives up to 30 tries.
constexpr DWORD kImageSizeRetryMs = 1000;
constexpr uint32_t kImageRequestOverhead = 32;  // the request's header, path, address and word count

// Only the low 32 bits of the handle fit into the descriptor's offset.
uint32_t u32_of(void* fileHandle) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fileHandle)); }

// Dropped without a trace when the process has no diagnostics object.
void log_info(const char* text) {
  if (QxASADiagnostics* d = zc::process_diagnostics()) d->LogGenericMessage(text, 0);
}

// Each UTF-16 unit outside ASCII is logged as '?', so u"Ä.txt" appears as "?.txt". GetLastError is
// read here, so this must run straight after the failing call.
void log_local_failure(const char* what, const char16_t* name) {
  if (QxASADiagnostics* d = zc::process_diagnostics()) {
    const std::u16string_view n = zc::wide_view(name);
    std::string narrow;
    for (char16_t c : n) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    d->LogGenericMessage(zc::format("ERROR: %s (%u)", what, static_cast<unsigned>(GetLastError())).c_str(), 1);
    d->LogGenericMessage(zc::format("File Name [%d] - %s", static_cast<int>(n.size()), narrow.c_str()).c_str(), 1);
  }
}

// Closes the local file on every return path, failures included.
struct LocalFile {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~LocalFile() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Only these three exact spellings count as the root. A path such as u"\\logs" never does.
bool is_root(std::u16string_view path) { return path == u"\\" || path == u"\\." || path == u"\\*"; }

}  // namespace

namespace {

using OwnData = std::unique_ptr<QxASAReadWriteData>;

// A descriptor for the file manager's offset reads and writes: its offset
// carries the controller's file handle.
HRESULT file_descriptor(void* fileHandle, OwnData* out) {
  // The descriptor is owned by *out before SetOffset, so a failing SetOffset still frees it.
  QxASAReadWriteData* d = nullptr;
  if (HRESULT hr = QxCreateRWD(&d); hr != S_OK) return hr;
  out->reset(d);
  return d->SetOffset(u32_of(fileHandle));
}

// One offset read of `chunk` bytes at the controller file's position (the
// continuations of a reply the transport cut short are the offset read's);
// the file data into `out`, at most `chunk` bytes. *end: the controller
// marked the end of the file (general status 225), its data is still taken.
HRESULT read_piece(QxASAAcPacketServer* server, QxMsgHandle* handle, QxASAInternalObjectID* path,
                   QxASAReadWriteData* descriptor, uint32_t chunk, std::vector<uint8_t>* out, bool* end) {
  // The output is emptied first, so a failed read leaves no stale bytes from the last piece.
  out->clear();
  if (HRESULT hr = descriptor->SetLength(chunk); hr != S_OK) return hr;
  // The offset read works at the controller file's current position, so consecutive calls walk
  // through the file.
  const HRESULT read = server->OffsetReadData(handle, path, descriptor);
  *end = handle->record()->status == kFileEndStatus;
  // The end-of-file status arrives as a CIP error, yet its data is still wanted. A CIP error fails
  // only when it is not that status, and any other result fails as it is.
  if (read == kPsCipError ? !*end : read != S_OK) return read;
  // A reply reported as S_OK but carrying a non-zero status other than the end mark still counts
  // as a CIP error.
  if (read == S_OK && handle->record()->status != 0 && !*end) return kPsCipError;
  // The output is sized to the request so GetFileData has room, then cut to what came. For
  // example, a chunk of 4096 with 1000 bytes received leaves 1000.
  out->resize(chunk);
  uint32_t size = chunk;
  if (HRESULT hr = qxmsg::GetFileData(handle, out->data(), &size); hr != S_OK) return hr;
  out->resize(size);
  return S_OK;
}

}  // namespace

HRESULT QxASAAcPacketServer::FileManagerReadFile(QxMsgHandle* handle, uint32_t instance, void* fileHandle,
                                                 int64_t length, const char16_t* localPath) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  // Lengths of 4 GiB or more are refused, so every chunk fits the descriptor's 32-bit length.
  if (!handle || !instance || length < 0 || length > 0xFFFFFFFFll || !localPath || !localPath[0]) {
    return E_INVALIDARG;
  }
  LocalFile local;
  // CREATE_ALWAYS creates or truncates the local file before the controller is asked. A failure
  // later leaves it empty or partly written.
  local.h =
      CreateFileW(localPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (local.h == INVALID_HANDLE_VALUE) {
    log_local_failure("CreateFileW()", localPath);
    return kPsLocalFileFailed;
  }
  // A zero length leaves an empty local file without any request, so the controller file handle is
  // never used.
  if (length == 0) return S_OK;
  zc::OwnPath path;
  if (HRESULT hr = zc::make_request_path(&path, kFileManagerClass, instance); hr != S_OK) return hr;
  OwnData descriptor;
  if (HRESULT hr = file_descriptor(fileHandle, &descriptor); hr != S_OK) return hr;
  // Every read runs on this separate handle, which is reset before each one.
  zc::OwnHandle second;
  if (HRESULT hr = second.make(); hr != S_OK) return hr;
  uint64_t remaining = static_cast<uint64_t>(length);
  uint64_t done = 0;
  HRESULT result = S_OK;
  bool last = false;
  std::vector<uint8_t> bytes;
  // Each pass asks for a full chunk while at least one remains. The tail ends the loop. For a
  // length of exactly one chunk, the second pass asks for 0 bytes.
  while (!last) {
    uint32_t chunk = ctl::kReadToFileChunk;
    if (remaining < chunk) {
      last = true;
      chunk = static_cast<uint32_t>(remaining);  // 0 when the length is a multiple: still asked
    } else {
      remaining -= chunk;
    }
    if (result = second.reset(); result != S_OK) break;
    bool end = false;
    result = read_piece(this, second.get(), path.get(), descriptor.get(), chunk, &bytes, &end);
    if (result != S_OK) break;
    if (!bytes.empty()) {
      if (DWORD e = zq::write_at(local.h, done, bytes.data(), bytes.size()); e != 0) {
        log_local_failure("WriteFile()", localPath);
        result = E_FAIL;
        break;
      }
    }
    // The position advances by the bytes actually received, so each write lands right after the
    // previous one.
    chunk = static_cast<uint32_t>(bytes.size());
    // An end mark or an empty reply stops the transfer even before the length is reached, and the
    // result stays S_OK. A shorter controller file therefore gives a shorter local file.
    if (end || chunk == 0) break;
    done += chunk;
  }
  // Reached on every way out of the loop, failures included, so the caller's handle is paired with
  // the reads' handle whatever happened.
  zc::exchange_replies(handle, second.get());
  return result;
}

// Same transfer on file manager instance 1.
HRESULT QxASAAcPacketServer::FileManagerReadFile(QxMsgHandle* handle, void* fileHandle, int64_t length,
                                                 const char16_t* localPath) {
  return FileManagerReadFile(handle, 1, fileHandle, length, localPath);
}

HRESULT QxASAAcPacketServer::FileManagerWriteFile(QxMsgHandle* handle, uint32_t instance, void* fileHandle,
                                                  const char16_t* localPath) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !instance || !localPath || !localPath[0]) return E_INVALIDARG;
  // The caller's handle gets its buffers before the local file is opened.
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  LocalFile local;
  local.h = CreateFileW(localPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (local.h == INVALID_HANDLE_VALUE) {
    log_local_failure("CreateFileW()", localPath);
    return kPsLocalFileFailed;
  }
  uint64_t size = 0;
  if (zq::file_size(local.h, &size) != 0) return E_FAIL;
  // The descriptor's length is 32-bit, so files of 4 GiB or more are refused.
  if (size >= (uint64_t{1} << 32)) return E_INVALIDARG;
  if (size == 0) return E_FAIL;  // an empty file has nothing to map
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
  if (!bytes) return E_OUTOFMEMORY;
  // The whole file is held in memory and sent with a single offset write from the start of the
  // data.
  if (zq::read_at(local.h, 0, bytes.get(), size) != 0) {
    log_local_failure("ReadFile()", localPath);
    return E_FAIL;
  }
  zc::OwnPath path;
  if (HRESULT hr = zc::make_request_path(&path, kFileManagerClass, instance); hr != S_OK) return hr;
  OwnData descriptor;
  if (HRESULT hr = file_descriptor(fileHandle, &descriptor); hr != S_OK) return hr;
  // The descriptor points at the in-memory copy, which lives until this method returns.
  descriptor->SetLength(static_cast<uint32_t>(size));
  descriptor->SetDataAddress(bytes.get());
  return OffsetWriteData(handle, path.get(), descriptor.get());
}

// Same write on file manager instance 1.
HRESULT QxASAAcPacketServer::FileManagerWriteFile(QxMsgHandle* handle, void* fileHandle, const char16_t* localPath) {
  return FileManagerWriteFile(handle, 1, fileHandle, localPath);
}

// Empties a controller directory tree but leaves the directory itself. Each subdirectory is
// emptied by recursion and then removed.
HRESULT QxASAAcPacketServer::FileManagerDeleteDir(QxMsgHandle* handle, uint32_t instance, const char16_t* path) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !instance || !path || !path[0]) return E_INVALIDARG;
  const std::u16string_view dir = zc::wide_view(path);
  const bool root = is_root(dir);
  // For example, u"\\logs" gives u"\\logs\\*", and the root gives u"\\*".
  const std::u16string pattern = root ? std::u16string(u"\\*") : std::u16string(dir) + u"\\*";
  // kPathChars includes the terminator, so a path may have at most kPathChars - 1 characters.
  if (pattern.size() >= ctl::kPathChars) return kQxEBufferTooSmall;
  uint32_t find = 0;
  char16_t name[ctl::kPathChars] = {};
  uint16_t capacity = ctl::kPathChars;
  QxFileInfo info;
  HRESULT hr = FileManagerFindFirstFile(handle, instance, pattern.c_str(), &find, &capacity, name, &info);
  if (hr != S_OK) return hr;
  std::vector<std::u16string> subdirectories;
  while (hr == S_OK) {
    // The name's length is taken as capacity - 1, the terminator excluded. A capacity of 0 gives
    // an empty name.
    const std::u16string entry(name, capacity ? capacity - 1 : 0);
    // Subdirectories are only collected here and handled after the find is closed, so at most one
    // enumeration is open at a time.
    if (info.attributes & kFileAttributeDirectory) {
      if (entry != u"." && entry != u"..") {
        std::u16string full = root ? entry : std::u16string(dir) + u"\\" + entry;
        if (full.size() >= ctl::kPathChars) {
          hr = kQxEBufferTooSmall;
          break;
        }
        subdirectories.push_back(std::move(full));
      }
    } else if (root) {
      hr = FileManagerRemoveFile(handle, instance, entry.c_str());
      if (hr != S_OK) break;
    }
    // The name buffer and its capacity are in/out, so both are restored before each FindNext.
    std::fill(std::begin(name), std::end(name), 0);
    capacity = ctl::kPathChars;
    hr = FileManagerFindNextFile(handle, instance, find, &capacity, name, &info);
  }
  // A normal end of enumeration is a CIP error carrying the file-failure general status and the
  // no-more-files extended status. A time-out is also accepted as an end.
  const bool normalEnd = (hr == kPsCipError && zc::general_status(handle) == kStatusFileFailure &&
                          zc::extended_status(handle) == kExtNoMoreFiles) ||
                         hr == kPsTimedOut;
  // The find is closed on a fresh handle, so the caller's handle keeps the failing reply. The
  // close's own result is ignored.
  if (!normalEnd) {
    zc::OwnHandle other;
    if (other.make() == S_OK) FileManagerFindClose(other.get(), instance, find);
    return hr;
  }
  if (hr = FileManagerFindClose(handle, instance, find); hr != S_OK) return hr;
  // Each subdirectory is emptied first, since it must be empty before FileManagerRemoveFile can
  // take it away. The first failure stops the sweep.
  for (const std::u16string& sub : subdirectories) {
    if (hr = FileManagerDeleteDir(handle, instance, sub.c_str()); hr != S_OK) return hr;
    if (hr = FileManagerRemoveFile(handle, instance, sub.c_str()); hr != S_OK) return hr;
  }
  return S_OK;
}

HRESULT QxASAAcPacketServer::FileManagerDeleteFile(QxMsgHandle* handle, uint32_t instance, const char16_t* path,
                                                   int deleteDirectories) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !instance || !path || !path[0]) return E_INVALIDARG;
  const std::u16string_view target = zc::wide_view(path);
  const bool root = is_root(target);
  // The root can only be targeted as a directory.
  if (root && !deleteDirectories) {
    log_info("\nINFO: Must specify to delete directories when a directory is supplied!\n");
    return E_INVALIDARG;
  }
  uint32_t mount = 0;
  // After a successful mount, every failure path goes through fail(), which unmounts on a fresh
  // handle and returns the original failure.
  if (HRESULT hr = FileManagerMount(handle, instance, &mount); hr != S_OK) return hr;
  auto fail = [&](HRESULT failure) {
    zc::OwnHandle other;
    if (other.make() == S_OK) FileManagerUnMount(other.get(), instance, mount);
    return failure;
  };
  // A change to "." moves nowhere and reports the current directory into the text buffer.
  auto current = [&](std::u16string* out) {
    char16_t text[ctl::kPathChars] = {};
    uint16_t capacity = ctl::kPathChars;
    const HRESULT hr = FileManagerChangeDirectory(handle, instance, mount, u".", &capacity, text);
    *out = std::u16string(text);
    return hr;
  };
  std::u16string here;
  if (HRESULT hr = current(&here); hr != S_OK) return fail(hr);
  // The root may only be deleted while the current directory is the root.
  const bool atRoot = here == u"\\";
  if (root && !atRoot) {
    log_info("\nINFO: Must be at root directory level to delete root directory!\n");
    return fail(E_INVALIDARG);
  }
  if (!root) {
    QxFileInfo info;
    // The target's kind must match the flag. A directory needs deleteDirectories, and a file must
    // not have it.
    if (HRESULT hr = FileManagerGetFileDetails(handle, instance, path, &info); hr != S_OK) return fail(hr);
    const bool isDirectory = (info.attributes & kFileAttributeDirectory) != 0;
    if (isDirectory && !deleteDirectories) {
      log_info("\nINFO: Must specify to delete directories when a directory is supplied!\n");
      return fail(E_INVALIDARG);
    }
    if (!isDirectory && deleteDirectories) {
      log_info("\nINFO: Must specify to delete files when a file is supplied!\n");
      return fail(E_INVALIDARG);
    }
  }
  if (deleteDirectories) {
    // A relative target is joined to the current directory. For example, u"\\data" with u"logs"
    // gives u"\\data\\logs", and at the root it gives u"\\logs".
    std::u16string absolute(target);
    if (target.front() != u'\\') {
      if (HRESULT hr = current(&here); hr != S_OK) return fail(hr);
      absolute = here + (here == u"\\" ? u"" : u"\\") + std::u16string(target);
    }
    if (absolute.size() >= ctl::kPathChars) return fail(kQxEBufferTooSmall);
    // The tree is emptied first, so the directory itself can be removed below.
    if (HRESULT hr = FileManagerDeleteDir(handle, instance, absolute.c_str()); hr != S_OK) return fail(hr);
  }
  // The target is removed last, whether it is a file or an emptied directory. The root is never
  // removed.
  if (!root) {
    if (HRESULT hr = FileManagerRemoveFile(handle, instance, path); hr != S_OK) return fail(hr);
  }
  // On success, the unmount runs on the caller's handle and its result is the method's result.
  return FileManagerUnMount(handle, instance, mount);
}

HRESULT QxASAAcPacketServer::UploadRemoteFileFromFileSystem(uint32_t instance, const char16_t* directory,
                                                            const char16_t* name, const char16_t* localPath) {
  if (!instance) return E_INVALIDARG;
  const std::u16string_view dir = zc::wide_view(directory);
  // The remote path is u"dir\\name", or just the name when the directory is empty. The local path
  // defaults to that name.
  std::u16string remote(dir);
  if (!dir.empty()) remote += u"\\";
  remote += zc::wide_view(name);
  const std::u16string local =
      localPath && localPath[0] ? std::u16string(localPath) : std::u16string(zc::wide_view(name));
  if (remote.size() >= ctl::kPathChars || local.size() >= ctl::kPathChars) return kQxEBufferTooSmall;
  zc::OwnHandle own;
  if (HRESULT hr = own.make(); hr != S_OK) return hr;
  QxFileInfo info;
  // The file details give the size that the read below asks for.
  if (HRESULT hr = FileManagerGetFileDetails(own.get(), instance, remote.c_str(), &info); hr != S_OK) return hr;
  void* file = nullptr;
  int64_t size = 0;
  const HRESULT opened =
      FileManagerCreateFile(own.get(), instance, remote.c_str(), 0xC0000000, 0, 4, 128, 0, &file, &size);
  // A failed open is tolerated only for an empty remote file. The zero-length read then only
  // creates the local file and never uses the file handle.
  if (opened != S_OK && info.fileSize != 0) return opened;
  const HRESULT read =
      FileManagerReadFile(own.get(), instance, file, static_cast<int64_t>(info.fileSize), local.c_str());
  // The close is tried even after a failed read. A read failure takes precedence over the close's
  // result.
  const HRESULT closed = FileManagerCloseFile(own.get(), instance, file);
  return read != S_OK ? read : closed;
}

HRESULT QxASAAcPacketServer::FileManagerReadFile(QxMsgHandle* handle, const char16_t* name, uint32_t offset,
                                                 uint32_t* length, uint8_t* buffer) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  // A null buffer is accepted only for a zero length.
  if (!handle || !length || (*length && !buffer)) return E_INVALIDARG;
  const uint32_t wanted = *length;
  *length = 0;
  zc::OwnPath path;
  if (HRESULT hr = zc::make_request_path(&path, kFileManagerClass, 1); hr != S_OK) return hr;
  zc::OwnHandle second;
  if (HRESULT hr = second.make(); hr != S_OK) return hr;
  QxFileInfo info;
  // The details and the reads use the separate handle. The open uses the caller's handle.
  // Everything runs on file manager instance 1.
  if (HRESULT hr = FileManagerGetFileDetails(second.get(), 1, name, &info); hr != S_OK) return hr;
  void* file = nullptr;
  int64_t size = 0;
  if (HRESULT hr = FileManagerCreateFile(handle, 1, name, 0x80000000, 1, 3, 128, 0, &file, &size); hr != S_OK) {
    return hr;
  }
  int64_t position = 0;
  // The controller file is positioned at the offset. The resulting position is not used.
  HRESULT result = FileManagerSeekFile(second.get(), 1, file, offset, 0, &position);
  uint32_t done = 0;
  // An offset equal to the file's size skips the reads, so the method returns with 0 bytes.
  if (result == S_OK && info.fileSize != offset) {
    OwnData descriptor;
    result = file_descriptor(file, &descriptor);
    std::vector<uint8_t> bytes;
    uint32_t remaining = wanted;
    // A descriptor failure skips the loop, but the file is still closed below.
    bool last = result != S_OK;
    while (!last) {
      uint32_t chunk = ctl::kReadToBufferChunk;
      if (remaining < chunk) {
        last = true;
        chunk = remaining;  // 0 when the length is a multiple: still asked
      } else {
        remaining -= chunk;
      }
      if (result = second.reset(); result != S_OK) break;
      bool end = false;
      result = read_piece(this, second.get(), path.get(), descriptor.get(), chunk, &bytes, &end);
      if (result != S_OK) break;
      // Every read asks for at most what the reads before left of the
      // length, and brings at most what it asked for: never past the buffer.
      if (!bytes.empty()) std::memcpy(buffer + done, bytes.data(), bytes.size());
      done += static_cast<uint32_t>(bytes.size());
      if (end) break;
    }
  }
  // The close runs on its own handle and its result is ignored, so the method's result reflects
  // the reads.
  zc::OwnHandle closer;
  if (closer.make() == S_OK) FileManagerCloseFile(closer.get(), 1, file);
  *length = done;
  zc::exchange_replies(handle, second.get());
  return result;
}

HRESULT QxASAAcPacketServer::FileManagerWriteFile(QxMsgHandle* handle, void* fileHandle, int64_t offset, int64_t length,
                                                  const uint8_t* data, int64_t* written) {
  // Cleared first, so every failure reports 0 bytes written.
  if (written) *written = 0;
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || length < 0 || length > 0xFFFFFFFFll || (length && !data)) return E_INVALIDARG;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  int64_t position = 0;
  // The seek runs on the caller's handle, and the write continues from that position.
  if (HRESULT hr = FileManagerSeekFile(handle, 1, fileHandle, offset, 0, &position); hr != S_OK) return hr;
  // A zero length only seeks and then reports success with 0 bytes written.
  if (length) {
    zc::OwnPath path;
    if (HRESULT hr = zc::make_request_path(&path, kFileManagerClass, 1); hr != S_OK) return hr;
    OwnData descriptor;
    if (HRESULT hr = file_descriptor(fileHandle, &descriptor); hr != S_OK) return hr;
    descriptor->SetLength(static_cast<uint32_t>(length));
    // The descriptor's setter takes a non-const pointer.
    descriptor->SetDataAddress(const_cast<uint8_t*>(data));
    if (HRESULT hr = OffsetWriteData(handle, path.get(), descriptor.get()); hr != S_OK) return hr;
  }
  // The full length is reported only after the write returned S_OK.
  if (written) *written = length;
  return S_OK;
}

HRESULT QxASAAcPacketServer::ChangeDirectoryPathOnFileSystem(uint32_t instance, uint32_t mountId, const char16_t* path,
                                                             uint16_t* capacity, char16_t* resultingPath) {
  // A zero mount id is refused before any request is sent.
  if (!instance || !mountId) return E_INVALIDARG;
  zc::OwnHandle own;
  if (HRESULT hr = own.make(); hr != S_OK) return hr;
  // Runs on a handle of its own, so the caller needs none.
  const HRESULT hr = FileManagerChangeDirectory(own.get(), instance, mountId, path, capacity, resultingPath);
  // Only the file-failure general status with the no-such-file extended status becomes
  // kPsNoSuchDirectory. Every other result passes through unchanged.
  if (hr == kPsCipError && zc::general_status(own.get()) == kStatusFileFailure &&
      zc::extended_status(own.get()) == kExtNoSuchFile) {
    return kPsNoSuchDirectory;
  }
  return hr;
}

HRESULT QxASAAcPacketServer::CreateACDFile(QxMsgHandle* handle, uint32_t size) {
  std::vector<uint8_t> d;
  // The request data is only the image size as a 32-bit value, in the Writer's byte order.
  Writer(&d).write(size);
  return GenericServiceCall_Ex(handle, kCreateImage, static_cast<uint16_t>(d.size()), d.data(), kControllerObject, 1);
}

HRESULT QxASAAcPacketServer::ReadACDFileSize(QxMsgHandle* handle) {
  return GenericServiceCall_Ex(handle, kReadImageSize, 0, nullptr, kControllerObject, 1);
}

namespace {

DWORD upload_timeout_seconds() {
  HKEY key = nullptr;
  DWORD seconds = 0;
  // If the key cannot be opened, seconds stays 0 and the default applies.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUploadTimeoutKey, 0, kRegistryRead, &key) == 0) {
    DWORD type = 0, size = sizeof seconds;
    if (RegQueryValueExA(key, kUploadTimeoutValue, nullptr, &type, reinterpret_cast<BYTE*>(&seconds), &size) != 0 ||
        type != REG_DWORD || size != sizeof seconds) {
      seconds = 0;
    }
    RegCloseKey(key);
  }
  return seconds ? seconds : kUploadTimeoutDefault;
}

}  // namespace

HRESULT QxASAAcPacketServer::WriteACDFile(QxMsgHandle* handle, const char16_t* localPath) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !localPath || !localPath[0]) return E_INVALIDARG;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  LocalFile local;
  local.h = CreateFileW(localPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (local.h == INVALID_HANDLE_VALUE) return E_FAIL;
  uint64_t size = 0;
  // Empty files and files over 0xFFFFFFFF bytes are refused, so the size fits the 32-bit create
  // request.
  if (zq::file_size(local.h, &size) != 0 || size == 0 || size > 0xFFFFFFFFull) return E_FAIL;
  // The image in whole words, the last one padded with zeros.
  std::vector<uint8_t> image((size + 3) / 4 * 4, 0);
  if (zq::read_at(local.h, 0, image.data(), size) != 0) return E_FAIL;
  zc::OwnHandle second;
  if (HRESULT hr = second.make(); hr != S_OK) return hr;
  // The create runs on its own handle. On a CIP error its reply is handed to the caller's handle
  // so the status can be read there.
  if (HRESULT hr = CreateACDFile(second.get(), static_cast<uint32_t>(size)); hr != S_OK) {
    if (hr == kPsCipError) zc::exchange_replies(handle, second.get());
    return hr;
  }
  // Words per request come from the largest message minus the request overhead. For example, 504
  // bytes gives (504 - 32) / 4 = 118 words. With no channel or too little room, 1 word is sent per
  // request.
  const uint32_t room = m_pChannel ? m_pChannel->GetMaxMsgSize(as_GetCommType(m_pCLA), 0) : 0;
  const uint32_t pieceWords = room > kImageRequestOverhead ? (room - kImageRequestOverhead) / 4 : 1;
  for (uint32_t address = 0; address < image.size();) {
    // The last piece takes what is left. For example, a 12-byte image with 118-word pieces is sent
    // as one request of 3 words.
    const uint32_t words = std::min<uint32_t>(pieceWords, static_cast<uint32_t>((image.size() - address) / 4));
    std::vector<uint8_t> d;
    Writer w(&d);
    w.write(address);
    w.write(static_cast<uint16_t>(words));
    // Each request carries the byte address, the word count and then the words.
    w.write_bytes(image.data() + address, size_t{words} * 4);
    // The pieces go out on the caller's handle. The first failure stops the upload, and later
    // pieces are never sent.
    if (HRESULT hr =
            GenericServiceCall_Ex(handle, kWriteImage, static_cast<uint16_t>(d.size()), d.data(), kControllerObject, 1);
        hr != S_OK) {
      return hr;
    }
    address += words * 4;
  }
  return S_OK;
}

HRESULT QxASAAcPacketServer::ReadACDFile(QxMsgHandle* handle, const char16_t* localPath) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !localPath || !localPath[0]) return E_INVALIDARG;
  // The size, once the controller has the image ready (status 3 while not).
  const DWORD tries = upload_timeout_seconds();
  zc::OwnHandle second;
  if (HRESULT hr = second.make(); hr != S_OK) return hr;
  HRESULT hr = E_FAIL;
  bool sized = false;
  for (DWORD i = 0; i < tries; ++i) {
    hr = ReadACDFileSize(second.get());
    // Success needs both S_OK and a general status of 0.
    if (hr == S_OK && zc::general_status(second.get()) == 0) {
      sized = true;
      break;
    }
    // A CIP error other than busy ends the wait at once, with its reply handed to the caller's
    // handle.
    if (hr == kPsCipError && zc::general_status(second.get()) != kStatusBusy) {
      zc::exchange_replies(handle, second.get());
      return hr;
    }
    // The handle is reset so the next query starts from a fresh reply.
    if (HRESULT reset = second.reset(); reset != S_OK) return reset;
    Sleep(kImageSizeRetryMs);
  }
  // Every try failed: the last failure says why.
  if (!sized) return FAILED(hr) ? hr : kPsTimedOut;
  std::vector<uint8_t> data;
  // The first 4 bytes of the reply data hold the image size.
  if (HRESULT rd = zc::reply_data(second.get(), 4, &data); rd != S_OK) return rd;
  Reader r(data);
  const uint32_t size = r.read<uint32_t>();
  if (!r.ok()) return kQxENoReply;
  LocalFile local;
  // The local file is created only once the size is known, then set to that size.
  local.h =
      CreateFileW(localPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (local.h == INVALID_HANDLE_VALUE) return E_FAIL;
  if (zq::set_file_size(local.h, size) != 0) return E_FAIL;
  // The size is rounded up to whole words. For example, 10 bytes gives 3 words.
  const uint32_t words = static_cast<uint32_t>((uint64_t{size} + 3) / 4);
  uint32_t remaining = words;
  uint32_t address = 0;
  bool last = false;
  HRESULT result = S_OK;
  zc::OwnHandle third;
  while (!last) {
    // A full chunk is asked for while one remains. A word count that is an exact multiple ends
    // with a read of 0 words.
    uint32_t ask = ctl::kImageChunkWords;
    if (remaining < ask) {
      last = true;
      ask = remaining;  // 0 when the words are a multiple: still asked
    } else {
      remaining -= ask;
    }
    // Every piece starts on a freshly reset handle.
    if (result = third.reset(); result != S_OK) break;
    // One read, continued behind the words received while the transport cuts it short.
    uint32_t got = 0;
    while (true) {
      std::vector<uint8_t> d;
      Writer w(&d);
      // The address is in bytes and the count in words, both past the words already received for
      // this piece.
      w.write(address + got * 4);
      w.write(static_cast<uint16_t>(ask - got));
      result = GenericServiceCall_Ex(third.get(), kReadImage, static_cast<uint16_t>(d.size()), d.data(),
                                     kControllerObject, 1);
      const uint16_t general = zc::general_status(third.get());
      // A reply that is too large still carries data. It is taken as partial, and the rest of the
      // piece is asked for again.
      const bool partial = general == zq::cip::kReplyDataTooLarge;
      if (result == kPsCipError && partial) result = S_OK;
      if (result != S_OK) break;
      const std::span<const uint8_t> bytes = zc::reply_bytes(third.get());
      // Only whole words count, capped at what is still wanted. Trailing bytes that do not make a
      // word are dropped.
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes.size() / 4, ask - got));
      // Never past the end of the local file, whatever the controller sent.
      const uint64_t at = uint64_t{address} + uint64_t{got} * 4;
      // For example, with a size of 10, an address of 0 and 3 words received, 10 bytes are written
      // and the last word's 2 padding bytes are not.
      const uint64_t fit = at < size ? std::min<uint64_t>(size - at, uint64_t{n} * 4) : 0;
      if (fit && zq::write_at(local.h, at, bytes.data(), fit) != 0) {
        result = E_FAIL;
        break;
      }
      got += n;
      // Ends when the piece is complete or the reply was not a partial one.
      if (!partial || got == ask) break;
      if (n == 0) {
        result = E_FAIL;  // a cut reply that carries nothing would never end
        break;
      }
    }
    if (result != S_OK) break;
    // The next piece starts after the full piece asked for.
    address += ask * 4;
  }
  // The last read's reply reaches the caller's handle on every way out of the loop.
  zc::exchange_replies(handle, third.get());
  return result;
}
