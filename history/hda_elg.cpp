// Error-log access: open a control system's ELG log, read its records from
// the oldest (or a given slot) along the newer links, acknowledge records and
// close or delete the log. Every access goes through the log module, which
// takes the file lock shared with the control system's writer and checks the
// header and every record it follows.
#include <algorithm>

#include "control/elg.h"
#include "formats/file_names.h"
#include "history/hda_engine.h"
#include "platform/files/files.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace zq::history {

namespace {
constexpr uint32_t kRecordsPerCall = 10;
}

ErrorLogHandle* CZqTrendHDAServerMFC::find_log(LONG handle) {
  auto it = logs_.find(handle);
  return it == logs_.end() ? nullptr : it->second.get();
}

HRESULT CZqTrendHDAServerMFC::open_error_log(const CBstr& control_system, const CBstr& data_path, LONG* handle) {
  *handle = 0;
  if (!zq::is_file_name_part(control_system.View())) return E_INVALIDARG;
  auto l = std::make_unique<ErrorLogHandle>();
  l->control_system = control_system;
  l->folder = data_path.Length() ? std::u16string(data_path.View()) : folder_;
  CreateFolderPath(l->folder.c_str());
  SetThreadLanguage(lcid_);
  DWORD error = 0;
  l->file = elg::open_log(elg::log_path(l->folder, control_system.View()), &error);
  if (l->file == INVALID_HANDLE_VALUE) return static_cast<HRESULT>(error ? error : ERROR_OPEN_FAILED);
  l->id = next_handle_id();
  *handle = l->id;
  logs_.emplace(l->id, std::move(l));
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::get_errors(LONG handle, int from, bool count_only, std::vector<uint8_t>* images,
                                         int* count, bool* more) {
  images->clear();
  *count = 0;
  *more = false;
  ErrorLogHandle* l = find_log(handle);
  if (!l) return E_INVALIDARG;
  elg::Header header;
  if (HRESULT hr = elg::read_header(l->file, &header)) return hr;
  if (header.empty()) return S_OK;
  if (count_only) {
    *count = header.count;
    return S_OK;
  }
  uint32_t read = 0;
  if (HRESULT hr = elg::read_records(l->file, from, kRecordsPerCall, images, &read, more)) {
    images->clear();
    *more = false;
    return hr;
  }
  *count = int(read);
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::ack_error(LONG handle, std::span<const uint8_t> record) {
  ErrorLogHandle* l = find_log(handle);
  if (!l) return E_INVALIDARG;
  return elg::acknowledge(l->file, record);
}

HRESULT CZqTrendHDAServerMFC::close_error_log(LONG handle, bool remove) {
  auto it = logs_.find(handle);
  if (it == logs_.end()) return E_INVALIDARG;
  std::unique_ptr<ErrorLogHandle> l = std::move(it->second);
  logs_.erase(it);
  if (l->file != INVALID_HANDLE_VALUE) CloseHandle(l->file);
  if (remove) {
    SetThreadLanguage(lcid_);
    DeleteFileW(elg::log_path(l->folder, l->control_system.View()).c_str());
  }
  return S_OK;
}

}  // namespace zq::history
