// CZqTrendWkTOGroupMFC: the tag-based family's trend group (wktogroup.h).
#include "acquisition/wkto/wktogroup.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "comm/messages/resume.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/messaging/targetdata.h"
#include "comm/packetserver/descriptors.h"
#include "comm/packetserver/packetserver.h"
#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "platform/system/lasterror.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace {

namespace cip = zq::cip;
namespace wk = zq::wkto;

constexpr uint16_t kTrendClass = cip::kClassTrend;
constexpr char16_t kTokenSeparators[] = u".[],\\";
constexpr char kConnectionSize[] = "500";
constexpr uint8_t kCompareFlag = 1;
constexpr uint8_t kTimeStampFlag = 0;
// The attribute list the group sets (period, trigger mode) and the list it reads back.
constexpr uint16_t kSetAttributeCount = 2;
// The trend object's attribute structure: its size, the sample period and
// the trigger mode in it.
constexpr size_t kTrendAttributeImageSize = 29;
constexpr size_t kPeriodAt = 0;
constexpr size_t kTriggerModeAt = 12;
constexpr uint16_t kReadAttributes[] = {8, 1, 3, 4, 5, 6, 7, 8, 10};
constexpr uint32_t kAttributeReplyRoom = 100;
constexpr uint32_t kDriverReplyRoom = 10;
constexpr uint32_t kCreateReplyRoom = 64;
constexpr int kRetryMarginMs = 3000;
constexpr int kTimingRounds = 11;
constexpr uint8_t kMoreData = cip::kReplyDataTooLarge;  // general status 6
// What the group reads of a trend object to tell whether it left it: type,
// driver count, status (bit 0 running, bit 1 samples lost since the last
// clear) and allocation size; and the class's highest instance number.
constexpr uint16_t kLeftObjectAttributes[] = {4, 3, 4, 6, 8};
constexpr uint16_t kStatusRunning = 0x0001;
constexpr uint16_t kStatusLostSamples = 0x0002;
constexpr uint16_t kClassMaxInstance = 2;
// Instances looked at, at most: the controller's trend objects are few.
constexpr uint32_t kMaxInstancesLookedAt = 255;
// A reply longer than the buffer given (its length comes back).
constexpr HRESULT kBufferTooSmall = ZQ_HR(0x80042000);

using HandlePtr = MsgHandlePtr;
using PathPtr = std::unique_ptr<QxASAInternalObjectID>;

HRESULT make_handle(HandlePtr* out) {
  QxMsgHandle* h = nullptr;
  const HRESULT hr = QxCreateSyncMsgHandle(&h);
  if (hr != S_OK) return hr;
  out->reset(h);
  return S_OK;
}

HRESULT object_path(uint32_t instance, PathPtr* out) {
  QxASAInternalObjectID* p = nullptr;
  HRESULT hr = QxCreateIOI(&p);
  if (hr != S_OK) return hr;
  out->reset(p);
  if ((hr = p->SetClass(kTrendClass)) != S_OK) return hr;
  return p->SetInstance(instance);
}

// The reply data of the handle (at most room bytes; the buffer grows once
// when the data is longer).
HRESULT reply_data(QxMsgHandle* h, uint32_t room, std::vector<uint8_t>* out) {
  out->assign(room, 0);
  uint32_t size = room;
  HRESULT hr = h->GetMsgDataRaw(out->data(), &size, nullptr);
  if (hr == kBufferTooSmall) {
    out->assign(size, 0);
    hr = h->GetMsgDataRaw(out->data(), &size, nullptr);
  }
  if (hr != S_OK) return hr;
  out->resize(std::min<size_t>(size, out->size()));
  return S_OK;
}

}  // namespace

namespace {
// The groups whose poll threads run. Each keeps the deadline of its wait
// between read cycles itself, so that a cycle's wait touches only its own
// group's lock (the threads of many groups wait and wake together).
std::mutex g_pollers_mutex;
std::vector<CZqTrendWkTOGroupMFC*> g_pollers;
}  // namespace

int CZqTrendWkTOGroupMFC::PollThreadsWaiting(bool unexpired_only) {
  const uint64_t now = GetTickCount64();
  int waiting = 0;
  std::lock_guard<std::mutex> lock(g_pollers_mutex);
  for (CZqTrendWkTOGroupMFC* g : g_pollers) {
    std::lock_guard<std::mutex> own(g->m_wait_mutex);
    if (!g->m_waiting) continue;
    // A thread whose deadline has passed is woken: its wait may have begun
    // after the clock moved past the deadline it registered, and would then
    // end one wait later than the deadline.
    const bool expired = g->m_wait_deadline <= now;
    if (expired) SetEvent(g->m_poll_event);
    if (!unexpired_only || !expired) ++waiting;
  }
  return waiting;
}

CZqTrendWkTOGroupMFC::CZqTrendWkTOGroupMFC() {
  m_new_driver_request_path_budget = kNewDriverRequestPathBudget;
  m_group_data_budget = kGroupDataBudget;
  // A read reply's records go into the sample ring as one packet.
  m_sample_room = kReadReplyStart;
  // A read cycle pushes a few packets and wakes the consumer once, which
  // then blocks again until the next cycle.
  m_samples.ForWholeBursts();
}

CZqTrendWkTOGroupMFC::~CZqTrendWkTOGroupMFC() {
  StopThreads();
  StopConsumerThread();
}

HRESULT CZqTrendWkTOGroupMFC::SetDriveType(LONG use_type2) {
  m_use_driver_type2 = use_type2 ? 1 : 0;
  return S_OK;
}

HRESULT CZqTrendWkTOGroupMFC::GetDriveType(LONG* use_type2) const {
  if (!use_type2) return E_POINTER;
  *use_type2 = m_use_driver_type2;
  return S_OK;
}

int CZqTrendWkTOGroupMFC::ItemValueWidth(const structTrendItem& item) const {
  return m_use_driver_type2 ? item.size : int(cip::kTrendType1ValueSize);
}

int CZqTrendWkTOGroupMFC::RecordDataSize(const structTrendDriver& driver) const {
  int n = 0;
  for (const auto& it : driver.items) n += std::max(0, ItemValueWidth(*it));
  return n;
}

// ---------------------------------------------------------------------------
// Items and budgets.
HRESULT CZqTrendWkTOGroupMFC::GetIOILength(const CBstr& converted_name, int* length) {
  *length = 0;
  m_array_element_scratch = -1;
  CBstr text = converted_name;
  CBstr token;
  const CBstr separators(kTokenSeparators);
  int kind = 0;
  while (GetToken(text, &kind, token, separators)) {
    if (*length == 0) *length = 1;
    if (kind == 1) {
      const int n = token.Length();
      *length += n + (n % 2) + 2;
    } else {
      const uint16_t element = uint16_t(std::atoi(token.ToUtf8().c_str()));
      m_array_element_scratch = element;
      *length += element < 256 ? 2 : 4;
    }
  }
  if (*length == 0) return E_FAIL;
  if (*length % 2) ++*length;
  *length += m_use_driver_type2 ? 2 : 4;
  return S_OK;
}

int CZqTrendWkTOGroupMFC::CanBeInThisDriver(structTrendDriver* driver, int* length, const CBstr& name,
                                            const zq::item_attr::View& attributes) {
  const int size = attributes.data_size();
  const int kept = *length;
  if (m_use_driver_type2 && InTheSameDataArray(driver, name)) *length = 0;
  if (driver->request_path_budget >= *length && driver->data_budget >= size && m_group_data_budget >= size) return 1;
  *length = kept;
  if (m_group_data_budget < size) m_group_data_budget = kGroupDataBudget;
  if (m_use_driver_type2 && m_tag_byte_budget < size) m_group_full = true;
  if (DriverCount() >= kMaxDrivers) m_group_full = true;
  return 0;
}

HRESULT CZqTrendWkTOGroupMFC::FindActualUpdateRate() {
  m_packet_time_ms = int(std::trunc(m_update_period_ms));
  if (m_use_driver_type2)
    m_group_full = m_group_full || m_tag_byte_budget < 1;
  else
    m_group_full = m_group_full || m_item_count >= m_tag_item_budget;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Connection.
HRESULT CZqTrendWkTOGroupMFC::SetCommunications() {
  QxASAAcPacketServer* server = PacketServer();
  if (!server) return kPsNotCommunicating;
  const std::string path = m_access_path.ToUtf8();
  const size_t comma = path.find(',');
  if (comma != std::string::npos) {
    const std::string driver = path.substr(0, comma);
    const std::string route = path.substr(comma + 1);
    server->SetONETCommunications(route.c_str(), driver.c_str());
  } else {
    // A topology path: the communication server's target data of it.
    uint8_t target[kTargetDataMax] = {};
    uint32_t size = 0;
    ZoltraCommGetTargetData(path.c_str(), target, sizeof target);
    if (ZoltraCommGetTargetSize(path.c_str(), &size) == S_OK)
      server->SetNAVLINCommunications(target, std::min<uint32_t>(size, sizeof target), nullptr);
  }
  return server->SetConnectionSize(kConnectionSize);
}

HRESULT CZqTrendWkTOGroupMFC::MapReply(HRESULT hr, QxMsgHandle* handle) {
  if (hr != kPsCipError || !handle) return hr;
  const uint8_t general = uint8_t(handle->GetGeneralStatus());
  uint8_t ext[4] = {};
  uint32_t size = sizeof ext;
  uint16_t extended = 0;
  if (handle->GetExtendedStatus(ext, &size) == S_OK && size >= 2) extended = uint16_t(ext[0] | ext[1] << 8);
  return wk::MapCIPStatus(general, extended);
}

void CZqTrendWkTOGroupMFC::LogCode(USHORT severity, HRESULT code) {
  IZqTrendControlSystem* cs = ControlSystem();
  if (!cs) return;
  CBstr text;
  UINT id = 0;
  LoadErrorMessage(code, text, id, m_lcid);
  cs->ErrorLogging(severity, code, INT(id), m_access_path, text, -1, 0);
}

HRESULT CZqTrendWkTOGroupMFC::MakeTagPath(const CBstr& converted_name, QxASAInternalObjectID** out) {
  *out = nullptr;
  QxASAInternalObjectID* p = nullptr;
  HRESULT hr = QxCreateIOI(&p);
  if (hr != S_OK) return hr;
  PathPtr path(p);
  CBstr text = converted_name;
  CBstr token;
  const CBstr separators(kTokenSeparators);
  int kind = 0;
  bool any = false;
  while (GetToken(text, &kind, token, separators)) {
    if (token.Length() == 0) continue;
    const std::string t = token.ToUtf8();
    hr = kind == 1 ? path->SetSymbol(t.c_str()) : path->SetElement(uint32_t(std::strtoul(t.c_str(), nullptr, 10)));
    if (hr != S_OK) return hr;
    any = true;
  }
  if (!any) return E_INVALIDARG;
  *out = path.release();
  return S_OK;
}

namespace {
// "Base[k]" with nothing after the bracket: the base and k.
bool pure_element(std::u16string_view name, std::u16string_view* base, uint32_t* element) {
  const size_t open = name.find(u'[');
  if (open == std::u16string_view::npos || open == 0 || name.size() < open + 3 || name.back() != u']') return false;
  uint32_t v = 0;
  for (size_t i = open + 1; i + 1 < name.size(); ++i) {
    const char16_t c = name[i];
    if (c < u'0' || c > u'9' || v > 0xFFFFFF) return false;
    v = v * 10 + uint32_t(c - u'0');
  }
  *base = name.substr(0, open);
  *element = v;
  return true;
}
}  // namespace

std::vector<CZqTrendWkTOGroupMFC::DriverEntry> CZqTrendWkTOGroupMFC::BuildEntries(
    const structTrendDriver& driver) const {
  std::vector<DriverEntry> entries;
  std::u16string_view run_base;
  uint32_t run_element = 0;
  int run_size = 0;
  bool in_run = false;
  constexpr int kBooleanType = 4;
  for (const auto& it : driver.items) {
    if (!m_use_driver_type2) {
      entries.push_back({it->converted_name, 0, it->mask});
      continue;
    }
    std::u16string_view base;
    uint32_t element = 0;
    const bool pure = pure_element(it->converted_name.View(), &base, &element) && it->data_type != kBooleanType &&
                      (it->size == 1 || it->size == 2 || it->size == 4);
    // The next element of the array the last entry reads, of the same size:
    // the entry reads it too.
    if (pure && in_run && !entries.empty() && base == run_base && element == run_element + 1 && it->size == run_size &&
        entries.back().length + it->size <= 0xFFFF) {
      entries.back().length = uint16_t(entries.back().length + it->size);
      run_element = element;
      continue;
    }
    entries.push_back({it->converted_name, uint16_t(std::max(0, it->size)), it->mask});
    in_run = pure;
    run_base = base;
    run_element = element;
    run_size = it->size;
  }
  return entries;
}

// ---------------------------------------------------------------------------
// The trend object.
HRESULT CZqTrendWkTOGroupMFC::CreateTrendObject(bool timing_only) {
  QxASAAcPacketServer* server = PacketServer();
  if (!server) return kPsNotCommunicating;
  m_allocation_size = 4096;
  uint32_t sample_bytes = 0;
  uint32_t record_bytes = 0;  // one sample of every driver as the controller buffers it
  for (const auto& d : m_drivers) {
    sample_bytes += uint32_t(RecordDataSize(*d));
    record_bytes += uint32_t(wk::kRecordHeaderSize + RecordDataSize(*d));
  }
  // A group without items has nothing to sample: no trend object.
  if (sample_bytes == 0) return S_OK;
  // The poll never comes later than the buffer can hold the samples (the
  // period of 300 ms or more, and its growth with the instance number, would
  // overflow a buffer of a few large samples).
  int within_buffer = INT32_MAX;
  if (!timing_only) {
    const wk::TrendSizing sizing = wk::SizeTrendObject(sample_bytes, double(m_update_period_ms));
    m_allocation_size = sizing.allocation_size;
    int poll = sizing.poll_period_ms;
    uint32_t rpi = 0, multiplier = 0;
    const int cap = server->GetConnectionTimeOut(&rpi, &multiplier, 0) == S_OK ? wk::PollCap(rpi, multiplier) : 1000;
    within_buffer = wk::PollWithinBuffer(m_allocation_size, record_bytes, double(m_update_period_ms));
    poll = std::min({poll, cap, within_buffer});
    m_poll_period_ms = poll;
    WriteRingHeader([poll](const zq::tbt::Ring& r) { r.set_poll_period_ms(uint32_t(std::max(0, poll))); });
  }
  HandlePtr h;
  HRESULT hr = make_handle(&h);
  if (hr != S_OK) return hr;
  PathPtr path;
  if ((hr = object_path(0, &path)) != S_OK) return hr;
  QxASACreateDeleteInstance* cdi = nullptr;
  if ((hr = QxCreateCDI(&cdi)) != S_OK) return hr;
  std::unique_ptr<QxASACreateDeleteInstance> descriptor(cdi);
  cdi->SetAllocationSize(m_allocation_size);
  cdi->SetTypeRaw(m_trend_type);
  hr = server->CreateInstance(h.get(), path.get(), cdi);
  if (hr != S_OK) return MapReply(hr, h.get());
  std::vector<uint8_t> data;
  if ((hr = reply_data(h.get(), kCreateReplyRoom, &data)) != S_OK) return hr;
  // The reply names the instance in its first u32; a shorter one is refused.
  if (data.size() < 4) return E_FAIL;
  m_instance = zq::bytes::get<uint32_t>(data, 0) & 0xFFFF;
  m_create_second = data.size() >= 8 ? zq::bytes::get<uint32_t>(data, 4) : 0;
  if (m_instance == 0) return E_FAIL;
  m_poll_period_ms = std::min(m_poll_period_ms + 10 * int(m_instance), within_buffer);
  return S_OK;
}

HRESULT CZqTrendWkTOGroupMFC::SetTrendObjectAttributes() {
  QxASAAcPacketServer* server = PacketServer();
  if (!server) return kPsNotCommunicating;
  if (m_instance == 0) return S_OK;
  HandlePtr h;
  HRESULT hr = make_handle(&h);
  if (hr != S_OK) return hr;
  PathPtr path;
  if ((hr = object_path(m_instance, &path)) != S_OK) return hr;
  // The sample period (attribute 1, u32 microseconds at offset 0) and the
  // trigger mode (attribute 5, u8 0 at offset 12: free running) in the
  // trend object's attribute structure.
  const uint32_t period_us = uint32_t(std::trunc(double(m_corrected_period_ms) * 1000.0));
  std::vector<uint8_t> image(kTrendAttributeImageSize, 0);
  zq::bytes::store<uint32_t>(image, kPeriodAt, period_us);
  zq::bytes::store<uint8_t>(image, kTriggerModeAt, 0);
  uint16_t list[] = {kSetAttributeCount, 1, 5};
  const float corrected = m_corrected_period_ms;
  WriteRingHeader([corrected](const zq::tbt::Ring& r) { r.set_corrected_period_ms(corrected); });
  hr = server->SetAttributesList(h.get(), path.get(), list, image.data(), nullptr);
  if (hr == S_OK) {
    std::vector<uint8_t> reply;
    hr = reply_data(h.get(), kAttributeReplyRoom, &reply);
    uint16_t status = 0;
    if (hr == S_OK && !wk::CheckSetAttributeReply(reply, kSetAttributeCount, &status))
      hr = status ? wk::MapCIPStatus(uint8_t(status), 0) : E_FAIL;
  } else {
    hr = MapReply(hr, h.get());
  }
  if (hr != S_OK) {
    LogCode(2, hr);
    return hr;
  }
  return ReadTrendObjectAttributes();
}

HRESULT CZqTrendWkTOGroupMFC::ReadTrendObjectAttributes() {
  QxASAAcPacketServer* server = PacketServer();
  if (!server) return kPsNotCommunicating;
  HandlePtr h;
  HRESULT hr = make_handle(&h);
  if (hr != S_OK) return hr;
  PathPtr path;
  if ((hr = object_path(m_instance, &path)) != S_OK) return hr;
  uint16_t list[std::size(kReadAttributes)];
  std::copy(std::begin(kReadAttributes), std::end(kReadAttributes), list);
  hr = server->GetAttributesList(h.get(), path.get(), list);
  if (hr != S_OK) return MapReply(hr, h.get());
  std::vector<uint8_t> reply;
  if ((hr = reply_data(h.get(), kAttributeReplyRoom, &reply)) != S_OK) return hr;
  if (!m_ring.attached()) return S_OK;
  zq::tbt::SpinGuard guard(m_ring);
  if (!guard.held()) return HRESULT(zq::tbt::kSpinBusyError);
  uint16_t status = 0;
  const bool ok = wk::ParseAttributeReply(
      reply,
      [&](uint16_t id, std::span<const uint8_t> v) {
        switch (id) {
          case 1: m_ring.set_trend_attr1(zq::bytes::get<uint32_t>(v, 0)); break;
          case 3: m_ring.set_trend_attr_byte(0, v[0]); break;
          case 4: m_ring.set_trend_attr_byte(1, v[0]); break;
          case 5: m_ring.set_trend_attr_byte(2, v[0]); break;
          case 10: m_ring.set_trend_attr_byte(3, v[0]); break;
          case 7: m_ring.set_trend_attr_byte(4, v[0]); break;
          case 6: m_ring.set_trend_attr6(zq::bytes::get<uint16_t>(v, 0)); break;
          case 8: m_ring.set_trend_attr8(zq::bytes::get<uint32_t>(v, 0)); break;
          default: break;
        }
      },
      &status);
  if (!ok) return status ? wk::MapCIPStatus(uint8_t(status), 0) : E_FAIL;
  return S_OK;
}

HRESULT CZqTrendWkTOGroupMFC::AddTrendDrivers() {
  QxASAAcPacketServer* server = PacketServer();
  if (!server) return kPsNotCommunicating;
  if (m_instance == 0) return S_OK;
  HandlePtr h;
  HRESULT hr = make_handle(&h);
  if (hr != S_OK) return hr;
  for (auto& dp : m_drivers) {
    structTrendDriver& driver = *dp;
    std::vector<DriverEntry> entries;
    std::vector<PathPtr> paths;
    if ((hr = DriverEntriesAndPaths(driver, &entries, &paths)) != S_OK) return hr;
    if (m_use_driver_type2) {
      std::vector<QxTrendDataID2> ids;
      for (size_t i = 0; i < entries.size(); ++i) ids.push_back({paths[i].get(), entries[i].length});
      hr = server->AddTrendDriverType2(h.get(), m_instance, kCompareFlag, kTimeStampFlag, uint8_t(ids.size()),
                                       ids.data());
    } else {
      std::vector<QxTrendDataID1> ids;
      for (size_t i = 0; i < entries.size(); ++i) ids.push_back({paths[i].get(), entries[i].mask});
      hr = server->AddTrendDriverType1(h.get(), m_instance, kCompareFlag, uint8_t(ids.size()), ids.data());
    }
    if (hr != S_OK) return MapReply(hr, h.get());
    std::vector<uint8_t> reply;
    if ((hr = reply_data(h.get(), kDriverReplyRoom, &reply)) != S_OK) return hr;
    if (reply.size() < 2) return E_FAIL;
    driver.driver_id = zq::bytes::get<uint16_t>(reply, 0);
    QxMsgHandle* raw = h.release();
    hr = QxResetSyncMsgHandle(&raw);
    h.reset(raw);
    if (hr != S_OK) return hr;
  }
  return S_OK;
}

HRESULT CZqTrendWkTOGroupMFC::RemoveTrendDrivers() {
  QxASAAcPacketServer* server = PacketServer();
  if (!server || m_instance == 0) return S_OK;
  HandlePtr h;
  HRESULT hr = make_handle(&h);
  if (hr != S_OK) return hr;
  for (auto& d : m_drivers) {
    if (d->driver_id == -1) continue;
    server->RemoveTrendDriver(h.get(), m_instance, uint16_t(d->driver_id));
    d->driver_id = -1;
    QxMsgHandle* raw = h.release();
    QxResetSyncMsgHandle(&raw);
    h.reset(raw);
  }
  return S_OK;
}

HRESULT CZqTrendWkTOGroupMFC::DeleteTrendObject() {
  QxASAAcPacketServer* server = PacketServer();
  if (!server || m_instance == 0) return S_OK;
  HandlePtr h;
  HRESULT hr = make_handle(&h);
  if (hr != S_OK) return hr;
  PathPtr path;
  if ((hr = object_path(m_instance, &path)) != S_OK) return hr;
  QxASACreateDeleteInstance bare;
  hr = server->DeleteInstance(h.get(), path.get(), &bare);
  m_instance = 0;
  return MapReply(hr, h.get());
}

HRESULT CZqTrendWkTOGroupMFC::DriverEntriesAndPaths(const structTrendDriver& driver, std::vector<DriverEntry>* entries,
                                                    std::vector<PathPtr>* paths) const {
  try {
    *entries = BuildEntries(driver);
    paths->clear();
    paths->reserve(entries->size());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (entries->size() > 0xFF) return kPsRequestTooLarge;
  for (const DriverEntry& e : *entries) {
    QxASAInternalObjectID* p = nullptr;
    if (HRESULT hr = MakeTagPath(e.name, &p); hr != S_OK) return hr;
    paths->emplace_back(p);
  }
  return S_OK;
}

HRESULT CZqTrendWkTOGroupMFC::DriverRequest(const structTrendDriver& driver, std::vector<uint8_t>* out) const {
  std::vector<DriverEntry> entries;
  std::vector<PathPtr> paths;
  if (HRESULT hr = DriverEntriesAndPaths(driver, &entries, &paths); hr != S_OK) return hr;
  if (m_use_driver_type2) {
    std::vector<QxTrendDataID2> ids;
    for (size_t i = 0; i < entries.size(); ++i) ids.push_back({paths[i].get(), entries[i].length});
    return QxASAAcPacketServer::BuildTrendDriverType2(kCompareFlag, kTimeStampFlag, uint8_t(ids.size()), ids.data(),
                                                      out);
  }
  std::vector<QxTrendDataID1> ids;
  for (size_t i = 0; i < entries.size(); ++i) ids.push_back({paths[i].get(), entries[i].mask});
  return QxASAAcPacketServer::BuildTrendDriverType1(kCompareFlag, uint8_t(ids.size()), ids.data(), out);
}

HRESULT CZqTrendWkTOGroupMFC::ReclaimLeftTrendObjects() {
  QxASAAcPacketServer* server = PacketServer();
  if (!server) return kPsNotCommunicating;
  const uint32_t own = m_left_instance;
  uint32_t sample_bytes = 0;
  // Requests as byte strings, compared as sets (a sort of byte vectors
  // trips a false bound warning of the optimiser).
  std::vector<std::string> wanted;
  for (const auto& d : m_drivers) {
    sample_bytes += uint32_t(RecordDataSize(*d));
    std::vector<uint8_t> request;
    if (HRESULT hr = DriverRequest(*d, &request); hr != S_OK) return hr;
    wanted.emplace_back(request.begin(), request.end());
  }
  if (sample_bytes == 0) return S_OK;
  std::sort(wanted.begin(), wanted.end());
  const uint32_t allocation = wk::SizeTrendObject(sample_bytes, double(m_update_period_ms)).allocation_size;

  HandlePtr h;
  HRESULT hr = make_handle(&h);
  if (hr != S_OK) return hr;
  auto reset = [&h] {
    QxMsgHandle* raw = h.release();
    const HRESULT r = QxResetSyncMsgHandle(&raw);
    h.reset(raw);
    return r;
  };
  PathPtr path;
  if ((hr = object_path(0, &path)) != S_OK) return hr;
  std::vector<uint8_t> reply;
  if ((hr = server->GetAttributeSingle(h.get(), path.get(), kClassMaxInstance)) != S_OK) return MapReply(hr, h.get());
  if ((hr = reply_data(h.get(), kAttributeReplyRoom, &reply)) != S_OK) return hr;
  if (reply.size() < 2) return E_FAIL;
  const uint32_t last = std::min<uint32_t>(zq::bytes::get<uint16_t>(reply, 0), kMaxInstancesLookedAt);
  for (uint32_t instance = 1; instance <= last; ++instance) {
    if ((hr = reset()) != S_OK) return hr;
    if ((hr = object_path(instance, &path)) != S_OK) return hr;
    uint16_t list[std::size(kLeftObjectAttributes)];
    std::copy(std::begin(kLeftObjectAttributes), std::end(kLeftObjectAttributes), list);
    // An instance that is not there (or not readable) is not this group's.
    if (server->GetAttributesList(h.get(), path.get(), list) != S_OK) continue;
    if (reply_data(h.get(), kAttributeReplyRoom, &reply) != S_OK) continue;
    uint32_t type = ~0u, drivers = ~0u, status = 0, size = 0;
    const bool parsed = wk::ParseAttributeReply(reply, [&](uint16_t id, std::span<const uint8_t> v) {
      switch (id) {
        case 3: type = v[0]; break;
        case 4: drivers = v[0]; break;
        case 6: status = zq::bytes::get<uint16_t>(v, 0); break;
        case 8: size = zq::bytes::get<uint32_t>(v, 0); break;
        default: break;
      }
    });
    if (!parsed || type != m_trend_type || drivers != wanted.size() || size != allocation) continue;
    // Another client's object with the same configuration is running and
    // read: its buffer never overflows.
    if (instance != own && (status & kStatusRunning) && !(status & kStatusLostSamples)) continue;
    std::vector<std::string> found;
    for (uint32_t id = 1; id <= drivers; ++id) {
      if (reset() != S_OK || server->ReadTrendDriver(h.get(), instance, uint16_t(id)) != S_OK) break;
      if (reply_data(h.get(), kTrendDriverRequestRoom, &reply) != S_OK) break;
      found.emplace_back(reply.begin(), reply.end());
    }
    std::sort(found.begin(), found.end());
    if (found != wanted) continue;
    if ((hr = reset()) != S_OK) return hr;
    server->StopTrend(h.get(), instance);
    if ((hr = reset()) != S_OK) return hr;
    QxASACreateDeleteInstance bare;
    if (server->DeleteInstance(h.get(), path.get(), &bare) == S_OK) ++m_reclaimed;
  }
  m_left_instance = 0;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Start and stop.
HRESULT CZqTrendWkTOGroupMFC::PreStartGroupTrend() {
  const bool reconnect = m_reconnect_mode.load();
  HRESULT hr = S_OK;
  if (reconnect && (hr = OpenCommunication()) != S_OK) return hr;
  hr = ForwardOpen();
  if (hr != S_OK) {
    DeletePacketServer();
    return hr;
  }
  if (reconnect) PacketServer()->SetTimeOut(std::to_string(m_saved_timeout).c_str());
  for (auto& d : m_drivers) d->driver_id = -1;
  // Trend objects of this group that a lost connection or an ended process
  // left in the controller take its room: they go before a new one is made.
  ReclaimLeftTrendObjects();
  hr = CreateTrendObject(false);
  if (hr == S_OK) hr = SetTrendObjectAttributes();
  if (hr == S_OK) hr = AddTrendDrivers();
  if (hr == S_OK) {
    m_ticks.Reset();
    if (!reconnect) hr = StartThreads();
    if (hr == S_OK) return S_OK;
  }
  if (m_instance) {
    RemoveTrendDrivers();
    DeleteTrendObject();
  }
  ForwardClose();
  DeletePacketServer();
  return hr;
}

HRESULT CZqTrendWkTOGroupMFC::StartGroupTrend() {
  m_start_time_ms = GetCurrentTimeMs();
  QxASAAcPacketServer* server = PacketServer();
  if (!server) return kPsNotCommunicating;
  if (m_instance == 0) {
    m_trending = true;
    return S_OK;
  }
  HandlePtr h;
  HRESULT hr = make_handle(&h);
  if (hr != S_OK) return hr;
  hr = server->StartTrend(h.get(), m_instance);
  if (hr == kPsCipError) {
    const HRESULT code = MapReply(hr, h.get());
    RemoveTrendDrivers();
    DeleteTrendObject();
    ForwardClose();
    DeletePacketServer();
    return code;
  }
  m_trending = true;
  return hr;
}

HRESULT CZqTrendWkTOGroupMFC::StopGroupTrend(int stop_threads) {
  if (stop_threads) StopThreads();
  QxASAAcPacketServer* server = PacketServer();
  HRESULT hr = S_OK;
  if (server && m_instance) {
    HandlePtr h;
    hr = make_handle(&h);
    if (hr == S_OK) hr = server->StopTrend(h.get(), m_instance);
    if (hr == kPsCipError) hr = S_OK;
  }
  if (hr == S_OK && server) {
    RemoveTrendDrivers();
    DeleteTrendObject();
    ForwardClose();
  }
  // Not stopped (the connection is lost): the next start deletes it.
  if (m_instance) m_left_instance = m_instance;
  m_instance = 0;
  DeletePacketServer();
  m_trending = false;
  return S_OK;
}

HRESULT CZqTrendWkTOGroupMFC::GetPacketTimeMS() {
  HRESULT hr = ForwardOpen();
  if (hr != S_OK) return hr;
  double started = 0.0;
  for (int round = 0; round < kTimingRounds; ++round) {
    if (round == 1) started = GetCurrentTimeMs();
    hr = CreateTrendObject(true);
    DeleteTrendObject();
  }
  m_packet_time_ms = int(std::trunc((GetCurrentTimeMs() - started) / 20.0));
  ForwardClose();
  return hr;
}

HRESULT CZqTrendWkTOGroupMFC::StartThreads() {
  m_read_cycles = 0;
  WriteRingHeader([](const zq::tbt::Ring& r) { r.set_group_counter(0); });
  HRESULT hr = StartConsumerThread();
  if (hr != S_OK) return hr;
  if (m_poll_thread.joinable()) return S_OK;
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!ev) {
    const HRESULT err = HRESULT(GetLastError());
    StopConsumerThread();
    return err ? err : E_FAIL;
  }
  m_poll_event = ev;
  m_poll_stop = false;
  try {
    m_poll_thread = std::thread([this] { PollMain(); });
  } catch (...) {
    CloseHandle(ev);
    m_poll_event = nullptr;
    StopConsumerThread();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CZqTrendWkTOGroupMFC::StopThreads() {
  if (m_poll_thread.joinable()) {
    m_poll_stop = true;
    { std::lock_guard<std::mutex> lock(m_round_mutex); }
    m_round_done.notify_all();
    SetEvent(m_poll_event);
    m_poll_thread.join();
    CloseHandle(m_poll_event);
    m_poll_event = nullptr;
  }
  StopConsumerThread();
}

void CZqTrendWkTOGroupMFC::PollMain() {
  {
    std::lock_guard<std::mutex> lock(g_pollers_mutex);
    g_pollers.push_back(this);
  }
  struct Unregister {
    CZqTrendWkTOGroupMFC* group;
    ~Unregister() {
      std::lock_guard<std::mutex> lock(g_pollers_mutex);
      std::erase(g_pollers, group);
    }
  } unregister{this};
  DWORD wait = DWORD(std::clamp(m_poll_period_ms, 0, 2));
  bool reading = false;
  double retry_ms = 0.0;
  // Every round starts with the wait (the first one short), so that groups
  // started together start their trend objects together.
  while (!m_poll_stop.load()) {
    const uint64_t deadline = GetTickCount64() + wait;
    {
      std::lock_guard<std::mutex> lock(m_wait_mutex);
      m_wait_deadline = deadline;
      m_waiting = true;
    }
    // The wait ends at the registered deadline, also when the clock moved
    // between the registration and the wait.
    for (uint64_t now = GetTickCount64(); now < deadline; now = GetTickCount64())
      if (WaitForSingleObject(m_poll_event, DWORD(deadline - now)) != WAIT_TIMEOUT) break;
    {
      std::lock_guard<std::mutex> lock(m_wait_mutex);
      m_waiting = false;
      // A wake-up meant for the wait that ended does not cut the next one
      // short (a stop request is seen by its flag).
      ResetEvent(m_poll_event);
    }
    if (m_poll_stop.load()) break;
    if (m_comm_lost.load()) {
      StopGroupTrend(0);
      wait = DWORD(std::max(1, m_poll_period_ms));
      m_comm_lost = false;
      m_reconnect_mode = true;
      // The packets read before the loss are stored first: behind the
      // no-communication records up to now they would be too old for the
      // ring and thrown away.
      if (!AwaitQueuedPackets()) break;
      InitializeCommLostDataSet();
      retry_ms = 0.0;
    } else if (m_reconnect_mode.load()) {
      if (PreStartGroupTrend() != S_OK) {
        retry_ms += double(wait) + kRetryMarginMs;
        if (retry_ms > std::trunc(double(m_update_period_ms))) {
          InitializeCommLostDataSet();
          retry_ms = 0.0;
        }
      } else {
        // The time without a connection, up to the new start, is written as
        // no-communication records (not as missing samples).
        InitializeCommLostDataSet();
        StartGroupTrend();
        m_reconnect_mode = false;
        wait = DWORD(std::max(1, m_poll_period_ms));
      }
    } else if (reading) {
      if (!m_poll_busy.exchange(true)) {
        const uint64_t t0 = GetTickCount64();
        ReadTrend();
        const int took = int(GetTickCount64() - t0);
        m_poll_busy = false;
        wait = DWORD(std::max(1, m_poll_period_ms - took));
      }
    } else if (m_start) {
      StartGroupTrend();
      reading = true;
      wait = DWORD(std::max(1, m_poll_period_ms));
    }
  }
  m_poll_busy = false;
}

// ---------------------------------------------------------------------------
// Reading and parsing.
HRESULT CZqTrendWkTOGroupMFC::ReadTrend() {
  if (m_poll_stop.load()) return S_OK;
  // The cycle's packets wake the consumer once, when the cycle ends (its
  // reads follow each other at the pace of the connection).
  HoldWakes();
  struct WakesReleased {
    CZqTrendWkTOGroupMFC* group;
    ~WakesReleased() { group->ReleaseWakes(); }
  } wakes_released{this};
  const uint32_t cycle = m_read_cycles.fetch_add(1) + 1;
  SetCycleCounter(cycle);
  m_reads_in_cycle = 0;
  QxASAAcPacketServer* server = PacketServer();
  HRESULT hr = server ? S_OK : kPsNotCommunicating;
  uint32_t reply_size = kReadReplyStart;
  HandlePtr h;
  PathPtr path;
  if (hr == S_OK) hr = make_handle(&h);
  if (hr == S_OK && m_instance != 0) hr = object_path(m_instance, &path);
  std::unique_ptr<QxASAReadWriteData> descriptor;
  if (hr == S_OK && m_instance != 0) {
    QxASAReadWriteData* d = nullptr;
    hr = QxCreateRWD(&d);
    descriptor.reset(d);
  }
  std::vector<uint8_t> buffer;
  while (hr == S_OK && m_instance != 0 && !m_poll_stop.load()) {
    const uint64_t t0 = GetTickCount64();
    // One read of the trend object's buffered records (never continued: the
    // controller answers whole records, status 6 while more are buffered).
    hr = server->ReadData(h.get(), path.get(), descriptor.get());
    SetLastRead(uint32_t(GetTickCount64() - t0));
    const uint16_t general = h->GetGeneralStatus();
    if (!(hr == S_OK || (hr == kPsCipError && general == kMoreData))) break;
    hr = S_OK;
    ++m_reads_in_cycle;
    // The whole reply (its data is there with status 6 too): reply
    // service, reserved byte, general status, extended-status word count,
    // the words, then the records.
    buffer.assign(reply_size, 0);
    uint32_t length = reply_size;
    HRESULT got = h->GetReplyRaw(buffer.data(), &length);
    if (got == kBufferTooSmall && length > reply_size) {
      reply_size = length;
      buffer.assign(reply_size, 0);
      got = h->GetReplyRaw(buffer.data(), &length);
    }
    if (got != S_OK) {
      hr = got;
      break;
    }
    length = std::min<uint32_t>(length, uint32_t(buffer.size()));
    zc::ReplyHeader view;
    if (!zc::read_reply(buffer.data(), length, &view)) {
      hr = E_FAIL;  // a reply shorter than its own header
      break;
    }
    const uint32_t data_at = view.dataAt;
    if (length == data_at) break;
    if (!PushSample(nullptr, 0.0, std::span<const uint8_t>(buffer.data() + data_at, length - data_at))) break;
    if (general != kMoreData) break;
    QxMsgHandle* raw = h.release();
    hr = QxResetSyncMsgHandle(&raw);
    h.reset(raw);
  }
  if (hr != S_OK) {
    if (!m_poll_stop.load()) m_comm_lost = true;
    const HRESULT code = MapReply(hr, h.get());
    LogCode(2, code);
  }
  return hr;
}

void CZqTrendWkTOGroupMFC::ConsumerRound(bool) {
  const int queued = m_samples.Available();
  for (int n = 0; n < queued && !m_consumer_stop.load(); ++n) {
    const TrendSample* s = m_samples.Front();
    if (!s) break;
    const std::span<const uint8_t> data = s->data();
    ParseTrendRecords(data.data(), data.size());
    m_samples.Pop();
  }
  // A waiter that saw packets queued is waiting now, or sees them gone.
  { std::lock_guard<std::mutex> lock(m_round_mutex); }
  m_round_done.notify_all();
}

bool CZqTrendWkTOGroupMFC::AwaitQueuedPackets() {
  // Every packet queued has woken the consumer thread (at the end of its
  // read cycle), which takes all of them in its round.
  std::unique_lock<std::mutex> lock(m_round_mutex);
  m_round_done.wait(lock, [this] { return m_poll_stop.load() || QueuedSamples() == 0; });
  return !m_poll_stop.load();
}

HRESULT CZqTrendWkTOGroupMFC::ParseTrendRecords(const BYTE* packet, size_t length) {
  if (!packet || length == 0) return S_OK;
  auto find = [this](uint16_t id) -> structTrendDriver* {
    for (auto& d : m_drivers)
      if (d->driver_id == int32_t(id)) return d.get();
    return nullptr;
  };
  wk::WalkTrendRecords(
      std::span<const uint8_t>(packet, length),
      [&](uint16_t id) {
        const structTrendDriver* d = find(id);
        return d ? RecordDataSize(*d) : -1;
      },
      [&](const wk::RecordHeader& h, std::span<const uint8_t> values) {
        if (h.lost && ControlSystem()) {
          CBstr text;
          text.LoadString(wk::kOverflowMessageId);
          ControlSystem()->ErrorLogging(1, 0, INT(wk::kOverflowMessageId), m_access_path, text, -1, 0);
        }
        structTrendDriver* d = find(h.driver_id);
        const double t = m_ticks.Convert(h.tick);
        if (m_ticks.base() == 0.0) m_ticks.set_base(m_start_time_ms);
        int pos = 0;
        SaveReceivedTags(d, t + m_ticks.base(), values.data(), &pos, values.size());
        return true;
      });
  return S_OK;
}
