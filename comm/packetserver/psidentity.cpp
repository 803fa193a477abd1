// The path check of the packet server and the device identity it caches:
// the identity read at start, its accessors, the hardware revision read on
// first demand, the safety-controller test, and the class revision checks
// that decide the change-log record format and the file manager system.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/classrev.h"
#include "comm/messages/devinfo.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/messaging/targetdata.h"
#include "comm/packetserver/packetserver.h"
#include "comm/packetserver/psrevision_internal.h"
#include "formats/bytes.h"
#include "formats/enip_wire.h"

namespace {

namespace bytes = zq::bytes;

// The CIP Identity object class; CheckPath and the hardware revision read both address its
// instance 1.
constexpr uint16_t kIdentityClass = 1;
// Extended status that, under a connection-failure general status, turns CheckPath's result into
// kPsRoutingFailure instead of kPsNotReachable.
constexpr uint16_t kRoutingExtendedStatus = 0x0318;
// Stored by CheckPath with a connection-failure general status when the request timed out, so
// GetCheckPathCIPStatus reports a timeout as a status pair too.
constexpr uint16_t kTimeOutExtendedStatus = 0x0204;
constexpr uint16_t kHardwareRevisionAttribute = 101;
constexpr uint16_t kSubMinorRevisionAttribute = 102;
// Upper bound on the reply data bytes GetDeviceHardwareRevision hands to parse_hardware_list.
constexpr uint32_t kRawReplyLimit = 128;
// A general status that QueryClassRevision answers with E_FAIL instead of kPsCipError.
constexpr uint8_t kStatusObjectStateConflict = 4;
// The File Manager revision at which the firmware decides: a revision above it means the new
// system, one below it the old.
constexpr uint16_t kFileManagerSplitRevision = 3;
// Change-log class revisions from this value up select the new record format.
constexpr uint16_t kChangeLogNewRevision = 3;

using HandlePtr = MsgHandlePtr;
// Frees a path made by QxCreateIOI with plain delete, so a PathPtr releases it on every return
// path.
struct PathDeleter {
  void operator()(QxASAInternalObjectID* p) const { delete p; }
};
using PathPtr = std::unique_ptr<QxASAInternalObjectID, PathDeleter>;

// out takes ownership as soon as QxCreateIOI succeeds, so a later SetClass or SetInstance failure
// still frees the path. A zero class2 builds a single class/instance pair, e.g. make_path(&p, 1,
// 1) addresses Identity instance 1.
HRESULT make_path(PathPtr* out, uint16_t class1, uint32_t instance1, uint16_t class2 = 0, uint32_t instance2 = 0) {
  QxASAInternalObjectID* p = nullptr;
  if (HRESULT hr = QxCreateIOI(&p); hr != S_OK) return hr;
  out->reset(p);
  if (HRESULT hr = p->SetClass(class1); hr != S_OK) return hr;
  if (HRESULT hr = p->SetInstance(instance1); hr != S_OK) return hr;
  if (!class2) return S_OK;
  if (HRESULT hr = p->SetClass(class2); hr != S_OK) return hr;
  return p->SetInstance(instance2);
}

// Holds the log critical section around the single line, and passes an empty text on as nullptr
// rather than as an empty C string.
void log_line(const std::string& line) {
  as_EnterLogFileCS();
  LogTextNewLine(line.empty() ? nullptr : line.c_str());
  as_LeaveLogFileCS();
}

// The reply's data (after its status block), within the reply.
std::span<const uint8_t> reply_data(const QxMsgHandle* handle) {
  // A missing record or buffer, or a reply shorter than the 4-byte header, gives an empty span.
  const QxMSGHANDLE* r = handle->record();
  if (!r || !r->ReplyBuf || r->ReplySize < 4) return {};
  // Byte 3 counts extended status words. For example, ReplyBuf[3] = 1 gives a block of 6, so the
  // data starts at byte 6.
  const size_t block = 4 + size_t(r->ReplyBuf[3]) * 2;
  // An extended size that points past the reply yields an empty span rather than a range outside
  // the buffer.
  if (block > r->ReplySize) return {};
  return std::span<const uint8_t>(r->ReplyBuf + block, r->ReplySize - block);
}

// The Get_Attributes_All data of the Identity into a zeroed device record;
// every field is read only where the data hold it, the name clipped to 32
// and to the bytes present.
void decode_identity(std::span<const uint8_t> data, uint8_t* record) {
  // Zeroing means fields a short reply lacks read as 0; CheckPath treats a zero vendor as no
  // identity.
  std::memset(record, 0, kDeviceInfoSize);
  bytes::Reader in(data);
  std::span<uint8_t> out(record, kDeviceInfoSize);
  uint16_t word = 0;
  uint8_t byte = 0;
  uint32_t serial = 0;
  // Fields are taken in the order of the Identity's Get_Attributes_All data: vendor, device type,
  // product code, major and minor revision, status, serial, then the name.
  if (in.read(&word)) bytes::store<uint16_t>(out, kDeviceInfoVendorAt, word);
  if (in.read(&word)) bytes::store<uint16_t>(out, kDeviceInfoTypeAt, word);
  if (in.read(&word)) bytes::store<uint16_t>(out, kDeviceInfoProductCodeAt, word);
  if (in.read(&byte)) record[kDeviceInfoMajorAt] = byte;
  if (in.read(&byte)) record[kDeviceInfoMinorAt] = byte;
  if (in.read(&word)) bytes::store<uint16_t>(out, kDeviceInfoStatusAt, word);
  if (in.read(&serial)) bytes::store<uint32_t>(out, kDeviceInfoSerialAt, serial);
  uint8_t length = 0;
  // Without a length byte the name length stays 0.
  if (!in.read(&length)) return;
  // For example, a length byte of 40 is clipped to kDeviceInfoNameMax (32); with only 10 bytes
  // left, it drops to 10.
  size_t n = std::min<size_t>(length, kDeviceInfoNameMax);
  n = std::min(n, in.remaining());
  record[kDeviceInfoNameLengthAt] = static_cast<uint8_t>(n);
  in.read_bytes(record + kDeviceInfoNameAt, n);
}

// Copies the identity fields (not the hardware ones), the name length
// clipped to 32 and that many name bytes.
void copy_identity(const uint8_t* from, uint8_t* to) {
  // This depends on every identity field lying before the name length byte in the record layout.
  // Bytes of to past the copied name, the hardware fields among them, keep what they held.
  std::memcpy(to, from, kDeviceInfoNameLengthAt);
  // The source's length is clipped again, so the copy never runs past the name field even for a
  // record that was filled elsewhere.
  const uint8_t n = std::min<uint8_t>(from[kDeviceInfoNameLengthAt], kDeviceInfoNameMax);
  to[kDeviceInfoNameLengthAt] = n;
  std::memcpy(to + kDeviceInfoNameAt, from + kDeviceInfoNameAt, n);
}

// The hardware revisions of a Get_Attribute_List reply of attributes 101
// and 102: per attribute a u16 id, a status byte, an extended size (words)
// and the words; a failed attribute ends the walk. Both must be found.
bool parse_hardware_list(std::span<const uint8_t> data, uint8_t* major, uint8_t* minor, uint32_t* subMinor) {
  bytes::Reader in(data);
  const uint16_t count = in.read<uint16_t>();
  bool haveRevision = false, haveSubMinor = false;
  // The walk also stops as soon as the reader has run short of bytes.
  for (uint16_t i = 0; in.ok() && i < count; ++i) {
    const uint16_t id = in.read<uint16_t>();
    const uint8_t status = in.read<uint8_t>();
    const uint8_t words = in.read<uint8_t>();
    // Skips the extended status words, leaving the reader at the attribute's own data.
    in.take(size_t(words) * 2);
    if (!in.ok() || status != 0) break;
    // Attribute 101 carries two bytes, major then minor; haveRevision is set only if both were
    // present.
    if (id == kHardwareRevisionAttribute) {
      *major = in.read<uint8_t>();
      *minor = in.read<uint8_t>();
      haveRevision = in.ok();
    } else if (id == kSubMinorRevisionAttribute) {
      *subMinor = in.read<uint32_t>();
      // Attribute 102 is read as a u32.
      haveSubMinor = in.ok();
    } else {
      break;  // an attribute whose data length is not known here
    }
  }
  // For example, a count of 2 with both statuses 0 gives true; a failed 102 gives false, which the
  // caller reports as kPsNoHardwareInfo.
  return haveRevision && haveSubMinor;
}

}  // namespace

extern "C" {
// C linkage, so these tests can be called from C. Each returns 1 or 0 rather than a bool.
int ZoltraCommIsProductTypePLC(uint16_t deviceType) { return deviceType == kDeviceTypeController; }
// Returns 1 only for the product codes listed. IsDeviceSafetyController also requires the
// controller device type.
int ZoltraCommIsProductCodeSafetyController(uint16_t productCode) {
  switch (productCode) {
    case 67:
    case 68:
    case 86:
    case 101:
    case 102:
    case 147:
    case 148:
    case 158: return 1;
    default: return 0;
  }
}
// Product codes counted as a safety partner; this test is separate from the safety controller list
// above.
int ZoltraCommIsProductCodeSafetyPartner(uint16_t productCode) { return productCode == 69 || productCode == 146; }
}

// Resets the three status fields first, so GetCheckPathCIPStatus afterwards describes only this
// call; m_wPacketId stays kNoPacketId when the call returns before any request is sent.
HRESULT QxASAPacketServer::CheckPath(uint32_t mode, uint8_t* deviceInfo) {
  m_wCheckPathGeneralStatus = 0;
  m_wCheckPathExtendedStatus = 0;
  m_wPacketId = kNoPacketId;
  // With a nonzero mode, or with pinging turned on for this connection, a caller that wants no
  // record gets only Ping; a caller that passes deviceInfo always gets the Identity read.
  if ((mode != 0 || as_GetUsePing(m_pCLA)) && !deviceInfo) return Ping();
  if (!m_bCommunicating) return kPsNotCommunicating;
  QxMsgHandle* h = nullptr;
  if (HRESULT hr = QxCreateSyncMsgHandle(&h); hr != S_OK) return hr;
  // The handle is owned from here, so each early return below releases it.
  HandlePtr handle(h);
  PathPtr path;
  if (HRESULT hr = make_path(&path, kIdentityClass, 1); hr != S_OK) return hr;
  // The qualified call binds to QxASAPacketServer's own GetAttributesAll, even where a derived
  // class overrides it.
  HRESULT hr = QxASAPacketServer::GetAttributesAll(h, path.get());
  // The packet id is kept whatever the outcome, so a failed check can still be matched to its
  // request.
  m_wPacketId = h->record()->PacketID;
  if (hr == S_OK) {
    uint8_t record[kDeviceInfoSize] = {};
    decode_identity(reply_data(h), record);
    // A reply that yields a zero vendor leaves the cached identity as it was, yet the call still
    // returns S_OK and hands out the cache.
    if (bytes::get<uint16_t>(std::span<const uint8_t>(record), kDeviceInfoVendorAt) != 0) {
      SetZoltraCommDeviceInfo(record);
    }
    // The whole cached record is copied, including any hardware fields cached by
    // GetDeviceHardwareRevision.
    if (deviceInfo) std::memcpy(deviceInfo, m_DeviceInfo, kDeviceInfoSize);
    return S_OK;
  }
  // Only a connection-failure general status looks at the extended status; every other CIP error
  // is kPsNotReachable.
  if (hr == kPsCipError) {
    m_wCheckPathGeneralStatus = h->GetGeneralStatus();
    if (m_wCheckPathGeneralStatus == zq::cip::kConnectionFailure) {
      uint8_t extended[10] = {};
      uint32_t size = sizeof extended;
      if (h->GetExtendedStatus(extended, &size) == S_OK && size >= 2) {
        // The extended status is read low byte first: bytes 18 03 give 0x0318, which is the
        // routing case.
        m_wCheckPathExtendedStatus = static_cast<uint16_t>(extended[0] | extended[1] << 8);
        if (m_wCheckPathExtendedStatus == kRoutingExtendedStatus) return kPsRoutingFailure;
      }
    }
    return kPsNotReachable;
  }
  if (hr == kPsTimedOut) {
    m_wCheckPathGeneralStatus = zq::cip::kConnectionFailure;
    m_wCheckPathExtendedStatus = kTimeOutExtendedStatus;
    return kPsNotReachable;
  }
  // Failures other than a CIP error or a timeout pass through unchanged.
  return hr;
}

HRESULT QxASAPacketServer::GetZoltraCommDeviceInfo(uint8_t* record) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!record) return E_INVALIDARG;
  // Only the identity part is written; the caller's hardware fields are left as they were.
  copy_identity(m_DeviceInfo, record);
  return S_OK;
}

HRESULT QxASAPacketServer::SetZoltraCommDeviceInfo(const uint8_t* record) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!record) return E_INVALIDARG;
  // Replaces the identity part of the cache and keeps the cached hardware fields.
  copy_identity(record, m_DeviceInfo);
  return S_OK;
}

void QxASAPacketServer::ClearZoltraCommDeviceInfo() {
  std::memset(m_DeviceInfo, 0, sizeof m_DeviceInfo);
  // Resetting the marker makes the next GetDeviceHardwareRevision ask the device again instead of
  // answering from the cache.
  m_hrHardwareInfo = uint32_t(kPsNoResultYet);
}

HRESULT QxASAPacketServer::RefreshZoltraCommDeviceInfo(uint8_t* record) {
  ClearZoltraCommDeviceInfo();
  // Mode 0 with a record always reads the Identity. With a null record, Ping is used only when
  // pinging is turned on.
  return CheckPath(0, record);
}

uint16_t QxASAPacketServer::GetCheckPathCIPStatus(uint16_t& extendedStatus, uint16_t& packetId) const {
  extendedStatus = m_wCheckPathExtendedStatus;
  packetId = m_wPacketId;
  return m_wCheckPathGeneralStatus;
}

HRESULT QxASAPacketServer::IsDeviceSafetyController() {
  if (!m_bCommunicating) return kPsNotCommunicating;
  // The answer comes from the cached identity without a request, so it reflects the last
  // CheckPath, or a zeroed record after ClearZoltraCommDeviceInfo.
  const std::span<const uint8_t> r(m_DeviceInfo);
  const uint16_t type = bytes::get<uint16_t>(r, kDeviceInfoTypeAt);
  const uint16_t code = bytes::get<uint16_t>(r, kDeviceInfoProductCodeAt);
  return ZoltraCommIsProductTypePLC(type) && ZoltraCommIsProductCodeSafetyController(code) ? S_OK : E_FAIL;
}

HRESULT QxASAPacketServer::GetDeviceHardwareRevision(uint8_t* major, uint8_t* minor, uint32_t* subMinor) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  // Outputs are preset to 1, so a caller sees 1 for every revision when the read fails.
  if (major) *major = 1;
  if (minor) *minor = 1;
  if (subMinor) *subMinor = 1;
  // m_hrHardwareInfo caches the first attempt's outcome, a failure included, so no later call
  // retries until ClearZoltraCommDeviceInfo.
  const bool cached = m_hrHardwareInfo != uint32_t(kPsNoResultYet);
  if (!cached) {
    QxMsgHandle* h = nullptr;
    HRESULT hr = QxCreateSyncMsgHandle(&h);
    HandlePtr handle(h);
    PathPtr path;
    if (hr == S_OK) hr = make_path(&path, kIdentityClass, 1);
    // The first entry is the count of attribute ids that follow.
    uint16_t list[3] = {2, kHardwareRevisionAttribute, kSubMinorRevisionAttribute};
    if (hr == S_OK) hr = GetAttributesList(h, path.get(), list);
    uint8_t hwMajor = 1, hwMinor = 1;
    uint32_t hwSubMinor = 1;
    // A CIP error reply is parsed as well, because the per-attribute statuses in its data decide
    // whether both revisions arrived.
    if (hr == S_OK || hr == kPsCipError) {
      // Read by hand within at most the first 128 bytes of the reply's data.
      std::span<const uint8_t> data = reply_data(h);
      if (data.size() > kRawReplyLimit) data = data.first(kRawReplyLimit);
      hr = parse_hardware_list(data, &hwMajor, &hwMinor, &hwSubMinor) ? S_OK : kPsNoHardwareInfo;
    }
    if (hr == S_OK) {
      m_HardwareMajor = hwMajor;
      m_HardwareMinor = hwMinor;
      m_SubMinor = hwSubMinor;
      m_DeviceInfo[kDeviceInfoHardwareMajorAt] = hwMajor;
      m_DeviceInfo[kDeviceInfoHardwareMinorAt] = hwMinor;
      bytes::store<uint32_t>(std::span<uint8_t>(m_DeviceInfo), kDeviceInfoSubMinorAt, hwSubMinor);
      // Zero marks success; any nonzero value is the HRESULT returned on every later call.
      m_hrHardwareInfo = 0;
    } else {
      // Cancellation is kept distinct so a caller can tell it apart; every other failure becomes
      // kPsNoHardwareInfo.
      m_hrHardwareInfo = uint32_t(hr == kPsCancelled ? kPsCancelled : kPsNoHardwareInfo);
    }
  }
  if (m_hrHardwareInfo != 0) {
    log_line("Hardware Device Information not available!");
    return HRESULT(m_hrHardwareInfo);
  }
  if (major) *major = m_HardwareMajor;
  if (minor) *minor = m_HardwareMinor;
  if (subMinor) *subMinor = m_SubMinor;
  as_EnterLogFileCS();
  // A cached answer adds a blank line before the three revision lines.
  if (cached) LogTextNewLine(nullptr);
  LogTextNewLine(zc::format("%-25s      %3d", "Hardware Major Revision", m_HardwareMajor).c_str());
  LogTextNewLine(zc::format("%-25s      %3d", "Hardware Minor Revision", m_HardwareMinor).c_str());
  LogTextNewLine(zc::format("%-18s      %10u", "Sub Minor Revision", m_SubMinor).c_str());
  as_LeaveLogFileCS();
  return S_OK;
}

HRESULT QxASAPacketServer::QueryClassRevision(uint16_t classId, uint16_t* deviceRevision) {
  // The revision is read from the reply by hand, so a class without
  // attribute definitions is asked as well.
  uint8_t general = 0;
  const HRESULT hr = zc::revision::read_class_revision(this, classId, deviceRevision, &general);
  if (hr == S_OK) {
    const uint16_t revision = *deviceRevision;
    // A device revision of 0 counts as not read and is accepted without any table check.
    if (revision != 0) {
      const uint16_t table = as_GetSpecialClassRevision(classId);
      // For example, a table revision of 3 against a device revision of 2 is a mismatch. Where an
      // exact revision is required, a device revision of 4 against 3 is one too.
      if (table > revision || (as_isExactRevisionRequired(classId) && table != revision)) return kPsRevisionMismatch;
    }
    return S_OK;
  }
  if (hr == kPsCipError) {
    // These two general statuses give E_FAIL; the caller's adopt step then leaves the table as it
    // is.
    if (general == kStatusObjectStateConflict || general == zq::cip::kPathDestinationUnknown) return E_FAIL;
    return kPsCipError;
  }
  if (hr == kPsTimedOut || hr == E_FAIL) return hr;
  // Any other failure is reported as S_OK, leaving *deviceRevision as read_class_revision left it.
  return S_OK;
}

HRESULT QxASAPacketServer::CheckCIPObjectRevisions(uint32_t* changeLogNewFormat, uint32_t* fileManagerNewSystem) {
  // Takes the device's revision into the table (no newer than the library
  // knows); false when the query timed out or met a CIP error.
  auto adopt = [this](uint16_t classId) {
    uint16_t device = 0;
    const HRESULT hr = QueryClassRevision(classId, &device);
    // E_FAIL and kPsRevisionMismatch fall through here and the check goes on.
    if (hr == kPsTimedOut || hr == kPsCipError) return hr;
    // A revision not read leaves the table as it is.
    if (device != 0 && device != as_GetSpecialClassRevision(classId)) {
      // The device's revision is capped at the software's. For example, device 5 against software
      // 4 stores 4.
      as_SetAutoClassRevision(classId, std::min(device, as_GetSoftwareCIPRevision(classId, 1)));
    }
    return S_OK;
  };
  HRESULT hr = adopt(kChangeLogClass);
  if (hr != S_OK) return hr;
  // Read back after adopt, so the value reflects the device where its revision was taken in.
  const uint16_t changeLog = as_GetSpecialClassRevision(kChangeLogClass);
  // For example, a change-log revision of 3 or more gives 1, the new format.
  if (changeLogNewFormat) *changeLogNewFormat = changeLog >= kChangeLogNewRevision ? 1 : 0;
  hr = adopt(kFileManagerClass);
  if (hr != S_OK) return hr;
  const uint16_t fileManager = as_GetSpecialClassRevision(kFileManagerClass);
  std::string firmware;
  if (fileManagerNewSystem) {
    bool newSystem = fileManager > kFileManagerSplitRevision;
    if (fileManager == kFileManagerSplitRevision) {
      // The firmware decides: R17 and later, R16.xx.50 and later, or the
      // R16.01.01 build INT_16_46.
      uint32_t subMinor = 0;
      // These come from the cached identity. GetDeviceHardwareRevision may send its request here
      // if no attempt has been cached yet.
      const uint8_t major = m_DeviceInfo[kDeviceInfoMajorAt];
      const uint8_t minor = m_DeviceInfo[kDeviceInfoMinorAt];
      const std::string name(reinterpret_cast<const char*>(m_DeviceInfo + kDeviceInfoNameAt),
                             std::min<size_t>(m_DeviceInfo[kDeviceInfoNameLengthAt], kDeviceInfoNameMax));
      // A zero vendor means no identity was ever cached, so the firmware cannot decide and the old
      // system is kept.
      const bool known = bytes::get<uint16_t>(std::span<const uint8_t>(m_DeviceInfo), kDeviceInfoVendorAt) != 0 &&
                         GetDeviceHardwareRevision(nullptr, nullptr, &subMinor) == S_OK;
      if (!known) {
        newSystem = false;
      } else if (major >= 17) {
        newSystem = true;
        firmware = "and firmware is R17.01.01 or later";
      } else if (major == 16 && subMinor >= 50) {
        newSystem = true;
        firmware = "and firmware is R16.xx.50 or later";
      } else if (major == 16 && minor == 1 && subMinor == 1 && name.find("INT_16_46") != std::string::npos) {
        newSystem = true;
        firmware = "and firmware is R16.01.01 build INT_16_46";
      } else {
        newSystem = false;
        // For example, R16.01.40 matches no case above, so the old system is chosen and the log
        // reads "R16.01.40".
        firmware = zc::format("but firmware revision is R%02d.%02d.%02d", major, minor, int(subMinor));
      }
    }
    *fileManagerNewSystem = newSystem ? 1 : 0;
  }
  // Without process diagnostics the call returns S_OK before logging, and the class table sweep is
  // not run.
  if (!zc::process_diagnostics()) return S_OK;
  as_EnterLogFileCS();
  LogTextNewLine(zc::format("Using %s change log record format for %s. Software CIP Object Revision is %d",
                            changeLog >= kChangeLogNewRevision ? "new" : "old",
                            changeLog >= kChangeLogNewRevision ? "V16 and later" : "V15 and prior", changeLog)
                     .c_str());
  const bool newSystem = fileManagerNewSystem && *fileManagerNewSystem;
  LogTextNewLine(zc::format("Using %s file manager system for %s. Software CIP Object Revision is %d %s",
                            newSystem ? "new" : "old", newSystem ? "V16 and later" : "V15 and prior", fileManager,
                            firmware.c_str())
                     .c_str());
  as_LeaveLogFileCS();
  // The sweep's result becomes the result of the whole check.
  return zc::revision::sweep_class_table(this);
}

namespace {

// The bytes of a CIP path text (two-digit hex bytes separated by blanks).
bool parse_path_text(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    size_t used = 0;
    unsigned long v = 0;
    try {
      // Up to two characters are read as one hex byte: "01 0A" gives {1, 10}. A single digit
      // before a blank, as in "1 2", is taken as one byte.
      v = std::stoul(text.substr(at, 2), &used, 16);
    } catch (...) {
      return false;
    }
    if (used == 0 || v > 0xFF) return false;
    out->push_back(static_cast<uint8_t>(v));
    at += used;
  }
  return true;
}

std::string path_text(const std::vector<uint8_t>& path) {
  std::string out;
  // For example, {1, 2} gives "01 02".
  for (uint8_t b : path) out += zc::format(out.empty() ? "%02X" : " %02X", b);
  return out;
}

std::string decimal_list(const std::vector<uint8_t>& path) {
  std::string out;
  // For example, {1, 2} gives "1, 2".
  for (uint8_t b : path) out += zc::format(out.empty() ? "%u" : ", %u", unsigned(b));
  return out;
}

// The route text's last part (after its last backslash) is the number slot.
bool last_number_is(const std::string& route, uint8_t slot) {
  const size_t cut = route.rfind('\\');
  if (cut == std::string::npos) return false;
  const std::string last = route.substr(cut + 1);
  // At most three digits, so stoul cannot throw or overflow here. For example, "DRV\\Backplane\\2"
  // with slot 2 gives true.
  if (last.empty() || last.size() > 3 || last.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoul(last) == slot;
}

void put_out(char* out, size_t size, const std::string& text) {
  if (!out || size == 0) return;
  // Text longer than size - 1 is cut, and the output is always terminated.
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

HRESULT QxASAPacketServer::GetSafetyPartnerCommPath(char* partnerCommPath, char* driverName, char* partnerCIPPath) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  log_line("\r\n--- Get Partner Module communications path");
  uint16_t station = 0, port = 0;
  char network[kCommNetworkTextSize] = {};
  char pathText[kCommPathTextSize] = {};
  char driver[kCommDriverTextSize] = {};
  // Station, port and network are fetched but not used below; only the path text and the driver
  // are.
  HRESULT hr = GetCommParams(&station, &port, network, pathText, driver);
  std::vector<uint8_t> primary;
  std::string topologyRoute;
  bool topology = false;
  if (hr == S_OK) {
    uint8_t target[kTargetDataMax] = {};
    uint32_t targetSize = sizeof target;
    // Whether a topology target exists decides which form of the communications path is built.
    topology = GetNAVLINCommParams(target, &targetSize) == S_OK;
    // An empty path is not served here.
    if (!parse_path_text(pathText, &primary) || primary.empty()) {
      hr = kPsNotSupported;
    } else if (topology) {
      // The route text of the target without its server part
      // (driver, address, "Backplane", slot); its last number is the slot.
      char text[kTopPathStringSize] = {};
      hr = ZoltraCommGetTopPathString(target, text, sizeof text);
      topologyRoute.assign(text, strnlen(text, sizeof text));
      if (const size_t bang = topologyRoute.find('!'); bang != std::string::npos) {
        topologyRoute.erase(0, bang + 1);
      }
      // The primary path's last byte must equal the route's slot, so a route and path that
      // disagree fail with E_UNEXPECTED.
      if (hr == S_OK && !last_number_is(topologyRoute, primary.back())) hr = E_UNEXPECTED;
    }
  }
  if (hr != S_OK) {
    log_line(zc::format("\r\n--- failed - error 0x%08x", unsigned(hr)));
    return hr;
  }
  std::string route = driver;
  // A driver name with its server part ("<server>!<driver>") is cut to the driver.
  if (route.rfind(kDefaultServerName, 0) == 0) {
    if (const size_t bang = route.find('!'); bang != std::string::npos) route = route.substr(bang + 1);
  }
  std::vector<uint8_t> partner = primary;
  // The partner sits in the adjacent slot. For example, "01 02" becomes "01 03"; a last byte of
  // 255 wraps to 0 in the uint8_t cast.
  partner.back() = static_cast<uint8_t>(partner.back() + 1);
  const std::string partnerPath = path_text(partner);
  std::string primaryComm, partnerComm;
  if (topology) {
    primaryComm = topologyRoute;
    // Replaces the route's last number. For example, "DRV\\Backplane\\2" becomes
    // "DRV\\Backplane\\3"; last_number_is has already ensured there is a backslash.
    partnerComm = topologyRoute.substr(0, topologyRoute.rfind('\\') + 1) + std::to_string(unsigned(partner.back()));
  } else {
    // For example, route "DRV" with primary {1, 2} gives "DRV\\1, 2".
    primaryComm = route + "\\" + decimal_list(primary);
    partnerComm = route + "\\" + decimal_list(partner);
  }
  put_out(partnerCommPath, kCommPathTextSize, partnerComm);
  // Hands out the driver name as GetCommParams gave it, not the shortened route.
  put_out(driverName, kCommDriverTextSize, driver);
  put_out(partnerCIPPath, kCommPathTextSize, partnerPath);
  as_EnterLogFileCS();
  LogTextNewLine(zc::format("%-25s %s", "Driver Name:", driver).c_str());
  LogTextNewLine(
      zc::format("%-25s %s", zc::format("Primary CIP Path[%d]:", int(primary.size())).c_str(), pathText).c_str());
  LogTextNewLine(
      zc::format("%-25s %s", zc::format("Partner CIP Path[%d]:", int(partner.size())).c_str(), partnerPath.c_str())
          .c_str());
  LogTextNewLine(zc::format("%-25s %s", "Primary Comm Path:", primaryComm.c_str()).c_str());
  LogTextNewLine(zc::format("%-25s %s", "Partner Comm Path:", partnerComm.c_str()).c_str());
  as_LeaveLogFileCS();
  return S_OK;
}

HRESULT QxASAPacketServer::GetSafetyPartnerDeviceInfo(uint8_t* record) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!record) return E_INVALIDARG;
  char partnerPath[kCommPathTextSize] = {};
  char driver[kCommDriverTextSize] = {};
  // Only the driver and the partner's CIP path are needed here, so the communications path output
  // is null.
  if (HRESULT hr = GetSafetyPartnerCommPath(nullptr, driver, partnerPath); hr != S_OK) return hr;
  log_line("\r\n--- Ping Module in adjacent slot");
  // The temporary server takes this server's network and driver with the
  // partner's path; over a topology route it reaches the partner by the
  // route's driver and the partner's CIP path.
  QxASAPacketServer* tmp = nullptr;
  HRESULT hr = QxCloneASAPacketServer(&tmp, this);
  // The clone is owned here and freed on every return.
  std::unique_ptr<QxASAPacketServer> partner(tmp);
  if (hr == S_OK) {
    hr = as_isCommTypeNAVLIN(GetCLA()) ? partner->SetONETCommunications(partnerPath, driver)
                                       : partner->SetCommunicationsPath(partnerPath);
  }
  if (hr == S_OK) hr = partner->StartCommunicating(nullptr);
  if (hr == S_OK) {
    hr = partner->GetZoltraCommDeviceInfo(record);
    if (hr == S_OK) {
      uint32_t subMinor = 0;
      // The hardware revisions go straight into the record's fields. On a failed read,
      // GetDeviceHardwareRevision has already written 1 to each output, so 1 is stored.
      hr = partner->GetDeviceHardwareRevision(record + kDeviceInfoHardwareMajorAt, record + kDeviceInfoHardwareMinorAt,
                                              &subMinor);
      bytes::store<uint32_t>(std::span<uint8_t>(record, kDeviceInfoSize), kDeviceInfoSubMinorAt, subMinor);
    }
    // Communication with the clone is stopped whatever the outcome of the identity and hardware
    // reads.
    partner->StopCommunicating();
  }
  as_EnterLogFileCS();
  LogTextNewLine(nullptr);
  LogTextNewLine(hr == S_OK ? "--- Ping Module -- success"
                            : zc::format("--- Ping Module -- failed - error 0x%08x", unsigned(hr)).c_str());
  LogTextNewLine(nullptr);
  as_LeaveLogFileCS();
  return hr;
}
