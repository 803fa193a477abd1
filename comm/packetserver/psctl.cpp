// The command and state services of the controller packet server: one
// request each on the caller's handle, the reply left there.
#include <vector>

#include "comm/core/classrev.h"
#include "comm/messages/requests.h"
#include "comm/messaging/globals.h"
#include "comm/packetserver/cmstatus_hresult.h"
#include "comm/packetserver/psctlutil.h"
#include "formats/controller_files.h"

namespace {

namespace ctl = zq::ctlfiles;
using zq::bytes::Reader;
using zq::bytes::Writer;

constexpr uint16_t kIoMapClass = 0x69, kControllerObjectClass = 0x8E, kProgramClass = 0x68, kAlarmLogClass = 0x71,
                   kSemaphoreClass = 0x74, kAxisGroupClass = 0xB0, kUdiClass = 0x338, kPhaseClass = 0x32D,
                   kSafetyTaskClass = 0x334, kSnapshotClass = 0x72, kClockClass = 0x43;
constexpr uint32_t kAlarmLogInstance = 2;

// Writes each value in turn through the byte Writer and returns the bytes.
template <class T>
std::vector<uint8_t> data_of(std::initializer_list<T> values) {
  std::vector<uint8_t> d;
  Writer w(&d);
  for (T v : values) w.write(v);
  return d;
}

// A u16 count followed by the bytes; null data forces the count to 0, so no bytes are read from
// it.
std::vector<uint8_t> counted_block(const uint8_t* data, uint16_t length) {
  std::vector<uint8_t> d;
  Writer w(&d);
  if (!data) length = 0;
  w.write(length);
  w.write_bytes(data, length);
  return d;
}

}  // namespace

// The request-builder road: prepare the handle, build, send and wait.
template <class Build>
static HRESULT send_built(QxASAAcPacketServer* server, QxMsgHandle* handle, Build build) {
  // The checks come before InitMsgHandle, so a closed connection or null handle leaves the handle
  // untouched.
  if (!server->IsCommunicating()) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  if (HRESULT hr = server->InitMsgHandle(handle, 0); hr != S_OK) return hr;
  QxMSGHANDLE* r = handle->record();
  // The builder receives the send buffer and its size in/out; the size it writes back becomes the
  // request length.
  uint32_t length = r->SendSize;
  // A nonzero builder status means no request was built; it is turned into an HRESULT and nothing
  // is sent.
  if (const CmStatus st = build(r->SendBuf, &length); st != 0) return BuilderRefusalResult(st);
  r->SendSize = length;
  return server->SendMessageA(handle, 0);
}

// A path of the given levels, then GenericServiceCall.
static HRESULT send_generic(QxASAAcPacketServer* server, QxMsgHandle* handle, uint8_t service,
                            const std::vector<uint8_t>& data, uint16_t class1, uint32_t instance1, uint16_t class2 = 0,
                            uint32_t instance2 = 0) {
  // Unlike send_built, the handle is not prepared here; callers that need it call InitMsgHandle
  // first.
  if (!server->IsCommunicating()) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  zc::OwnPath path;
  // A class2 of 0 gives a one-level path; a path that cannot be built is returned as the error
  // before anything is sent.
  if (HRESULT hr = zc::make_request_path(&path, class1, instance1, class2, instance2); hr != S_OK) return hr;
  // Empty data is passed as null with length 0.
  return server->GenericServiceCall(handle, service, path.get(), data.empty() ? nullptr : data.data(),
                                    static_cast<uint32_t>(data.size()));
}

HRESULT QxASAAcPacketServer::ApplyAttributes(QxMsgHandle* handle, uint16_t classId) {
  // Instance 1 is the default.
  return ApplyAttributes(handle, classId, 1);
}

HRESULT QxASAAcPacketServer::ApplyAttributes(QxMsgHandle* handle, uint16_t classId, uint32_t instance) {
  zc::OwnPath path;
  if (HRESULT hr = zc::make_request_path(&path, classId, instance); hr != S_OK) return hr;
  return ApplyAttributes(handle, path.get());
}

HRESULT QxASAAcPacketServer::ApplyAttributes(QxMsgHandle* handle, QxASAInternalObjectID* path) {
  // The path is checked only when the connection and handle are good, so a closed connection or
  // null handle still yields send_built's own result; in those cases the builder, which
  // dereferences path, never runs.
  if (m_bCommunicating && handle && (!path || !path->ioi())) return kPsNoPath;
  return send_built(this, handle,
                    [&](uint8_t* d, uint32_t* n) { return cm_ApplyAttributesService(path->ioi(), d, n); });
}

HRESULT QxASAAcPacketServer::DisableAllForces(QxMsgHandle* handle) {
  return send_built(this, handle, cm_DisableAllForces);
}
HRESULT QxASAAcPacketServer::EnableAllForces(QxMsgHandle* handle) {
  return send_built(this, handle, cm_EnableAllForces);
}
HRESULT QxASAAcPacketServer::RemoveAllForces(QxMsgHandle* handle) {
  return send_built(this, handle, cm_RemoveAllForces);
}
HRESULT QxASAAcPacketServer::StartController(QxMsgHandle* handle) {
  return send_built(this, handle, cm_StartController);
}
HRESULT QxASAAcPacketServer::StopController(QxMsgHandle* handle) { return send_built(this, handle, cm_StopController); }
HRESULT QxASAAcPacketServer::StartProgram(QxMsgHandle* handle, uint32_t program) {
  // The program number is cut to 16 bits for the builder.
  return send_built(this, handle,
                    [&](uint8_t* d, uint32_t* n) { return cm_StartProgram(static_cast<uint16_t>(program), d, n); });
}
HRESULT QxASAAcPacketServer::StopProgram(QxMsgHandle* handle, uint32_t program) {
  return send_built(this, handle,
                    [&](uint8_t* d, uint32_t* n) { return cm_StopProgram(static_cast<uint16_t>(program), d, n); });
}
HRESULT QxASAAcPacketServer::ClearFaultLog(QxMsgHandle* handle, uint16_t value) {
  // Only the low byte of value reaches the builder.
  return send_built(this, handle, [&](uint8_t* d, uint32_t* n) { return cm_ClearFaultLog(value & 0xFF, d, n); });
}
HRESULT QxASAAcPacketServer::ModifyFaultLogBits(QxMsgHandle* handle, uint32_t a, uint32_t b) {
  return send_built(this, handle, [&](uint8_t* d, uint32_t* n) { return cm_ModifyFaultLogBits(a, b, d, n); });
}
HRESULT QxASAAcPacketServer::ClearAlarmLog(QxMsgHandle* handle) {
  // These checks repeat send_generic's so that InitMsgHandle is not called on a closed connection
  // or null handle.
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  InitMsgHandle(handle, 0);  // goes on whatever it answers
  // The alarm log is addressed at its fixed instance, with no request data.
  return send_generic(this, handle, 0x53, {}, kAlarmLogClass, kAlarmLogInstance);
}
HRESULT QxASAAcPacketServer::IOMapReconfigure(QxMsgHandle* handle, uint32_t instance, uint32_t a, uint8_t b) {
  return send_built(this, handle, [&](uint8_t* d, uint32_t* n) {
    return cm_IOMapReconfigure(static_cast<uint16_t>(instance), a, b, d, n);
  });
}
HRESULT QxASAAcPacketServer::IOMapReconfigureInitiate(QxMsgHandle* handle, uint32_t instance, uint32_t a, uint8_t b) {
  // The request data is the u32 followed by the single byte b.
  std::vector<uint8_t> d = data_of<uint32_t>({a});
  d.push_back(b);
  return send_generic(this, handle, 0x50, d, kIoMapClass, instance);
}
HRESULT QxASAAcPacketServer::IOMapReconfigurePoll(QxMsgHandle* handle, uint32_t instance) {
  return send_generic(this, handle, 0x51, {}, kIoMapClass, instance);
}
HRESULT QxASAAcPacketServer::IOMapReconfigureComplete(QxMsgHandle* handle, uint32_t instance) {
  return send_generic(this, handle, 0x52, {}, kIoMapClass, instance);
}
HRESULT QxASAAcPacketServer::AutoScan(QxMsgHandle* handle, QxASAInternalObjectID* path) {
  // Same guard as ApplyAttributes, but a missing path yields E_INVALIDARG.
  if (m_bCommunicating && handle && (!path || !path->ioi())) return E_INVALIDARG;
  return send_built(this, handle, [&](uint8_t* d, uint32_t* n) { return cm_AutoScan(path->ioi(), d, n); });
}
HRESULT QxASAAcPacketServer::GetExecutableSemaphore(QxMsgHandle*, uint32_t) { return E_NOTIMPL; }
HRESULT QxASAAcPacketServer::ReleaseExecutableSemaphore(QxMsgHandle*, uint32_t) { return E_NOTIMPL; }

// The semaphore of an owner object; acquire sends the mode byte.
static HRESULT semaphore(QxASAAcPacketServer* server, QxMsgHandle* handle, uint16_t owner, uint32_t instance,
                         const uint8_t* mode, bool prepare) {
  if (!server->IsCommunicating()) return kPsNotCommunicating;
  // Instance 0 is refused before anything is sent.
  if (!handle || !instance) return E_INVALIDARG;
  // Only the UDI calls prepare the handle here; the program and axis-group calls pass false.
  if (prepare) {
    if (HRESULT hr = server->InitMsgHandle(handle, 0); hr != S_OK) return hr;
  }
  std::vector<uint8_t> d;
  if (mode) d.push_back(*mode);
  // The path is the owner object, then semaphore instance 1 under it; acquiring sends the mode
  // byte with one service, releasing sends no data with the other.
  return send_generic(server, handle, mode ? 0x4B : 0x4C, d, owner, instance, kSemaphoreClass, 1);
}

HRESULT QxASAAcPacketServer::GetProgramSemaphore(QxMsgHandle* handle, uint32_t program, uint8_t mode) {
  return semaphore(this, handle, kProgramClass, program, &mode, false);
}
HRESULT QxASAAcPacketServer::ReleaseProgramSemaphore(QxMsgHandle* handle, uint32_t program) {
  return semaphore(this, handle, kProgramClass, program, nullptr, false);
}
HRESULT QxASAAcPacketServer::GetAxisGroupSemaphore(QxMsgHandle* handle, uint32_t group, uint8_t mode) {
  return semaphore(this, handle, kAxisGroupClass, group, &mode, false);
}
HRESULT QxASAAcPacketServer::ReleaseAxisGroupSemaphore(QxMsgHandle* handle, uint32_t group) {
  return semaphore(this, handle, kAxisGroupClass, group, nullptr, false);
}
HRESULT QxASAAcPacketServer::GetUDISemaphore(QxMsgHandle* handle, uint32_t instance, uint8_t mode) {
  return semaphore(this, handle, kUdiClass, instance, &mode, true);
}
HRESULT QxASAAcPacketServer::ReleaseUDISemaphore(QxMsgHandle* handle, uint32_t instance) {
  return semaphore(this, handle, kUdiClass, instance, nullptr, true);
}
HRESULT QxASAAcPacketServer::ChangeKeySwitch(QxMsgHandle* handle, uint16_t position) {
  // The key position goes as a single u16 to instance 1 of the controller object.
  return send_generic(this, handle, 0x50, data_of<uint16_t>({position}), kControllerObjectClass, 1);
}
HRESULT QxASAAcPacketServer::DisableSfcForces(QxMsgHandle* handle, uint32_t program) {
  return send_generic(this, handle, 0x4E, {}, kProgramClass, program);
}
HRESULT QxASAAcPacketServer::EnableSfcForces(QxMsgHandle* handle, uint32_t program) {
  return send_generic(this, handle, 0x4D, {}, kProgramClass, program);
}
HRESULT QxASAAcPacketServer::RemoveSfcForces(QxMsgHandle* handle, uint32_t program) {
  return send_generic(this, handle, 0x4C, {}, kProgramClass, program);
}

// An equipment phase service: the handle prepared first, then the phase path.
static HRESULT phase_service(QxASAAcPacketServer* server, QxMsgHandle* handle, uint32_t program, uint32_t phase,
                             uint8_t service, const std::vector<uint8_t>& data) {
  if (!server->IsCommunicating()) return kPsNotCommunicating;
  // Program and phase must both be nonzero; the handle is prepared only after these checks.
  if (!handle || !program || !phase) return E_INVALIDARG;
  if (HRESULT hr = server->InitMsgHandle(handle, 0); hr != S_OK) return hr;
  // Two-level path: the program, then the phase inside it.
  return send_generic(server, handle, service, data, kProgramClass, program, kPhaseClass, phase);
}

HRESULT QxASAAcPacketServer::EquipmentPhaseDetach(QxMsgHandle* handle, uint32_t program, uint32_t phase) {
  return phase_service(this, handle, program, phase, 0x50, {});
}
HRESULT QxASAAcPacketServer::EquipmentPhaseOverride(QxMsgHandle* handle, uint32_t program, uint32_t phase,
                                                    uint32_t value) {
  return phase_service(this, handle, program, phase, 0x51, data_of<uint32_t>({value}));
}
HRESULT QxASAAcPacketServer::EquipmentPhaseCommand(QxMsgHandle* handle, uint32_t program, uint32_t phase,
                                                   uint32_t command) {
  return phase_service(this, handle, program, phase, 0x52, data_of<uint32_t>({command}));
}
HRESULT QxASAAcPacketServer::EquipmentPhaseClearAll(QxMsgHandle* handle, uint32_t program, uint32_t phase) {
  return phase_service(this, handle, program, phase, 0x53, {});
}
HRESULT QxASAAcPacketServer::EquipmentPhaseClearFailure(QxMsgHandle* handle, uint32_t program, uint32_t phase) {
  return phase_service(this, handle, program, phase, 0x54, {});
}
HRESULT QxASAAcPacketServer::EquipmentPhaseIsOwner(QxMsgHandle* handle, uint32_t program, uint32_t phase) {
  return phase_service(this, handle, program, phase, 0x58, {});
}

HRESULT QxASAAcPacketServer::ClearSafetyTaskFaultLog(QxMsgHandle* handle) {
  // These safety-task and snapshot services go straight to GenericServiceCall_Ex with the class
  // and instance 1, without the checks of send_generic.
  return GenericServiceCall_Ex(handle, 0x4B, 0, nullptr, kSafetyTaskClass, 1);
}
HRESULT QxASAAcPacketServer::EnterLockedState(QxMsgHandle* handle, const uint8_t* data, uint16_t length) {
  // The length is checked before building, so the counted block stays within the limit plus its
  // u16 count.
  if (length > ctl::kLockedStateMaxData) return E_INVALIDARG;
  const std::vector<uint8_t> d = counted_block(data, length);
  return GenericServiceCall_Ex(handle, 0x4C, static_cast<uint16_t>(d.size()), d.data(), kSafetyTaskClass, 1);
}
HRESULT QxASAAcPacketServer::ExitLockedState(QxMsgHandle* handle, const uint8_t* data, uint16_t length) {
  if (length > ctl::kLockedStateMaxData) return E_INVALIDARG;
  const std::vector<uint8_t> d = counted_block(data, length);
  return GenericServiceCall_Ex(handle, 0x4D, static_cast<uint16_t>(d.size()), d.data(), kSafetyTaskClass, 1);
}
// Same counted block as the locked-state services, with its own limit.
HRESULT QxASAAcPacketServer::SaveSnapshot(QxMsgHandle* handle, const uint8_t* data, uint16_t length) {
  if (length > ctl::kSnapshotMaxData) return E_INVALIDARG;
  const std::vector<uint8_t> d = counted_block(data, length);
  return GenericServiceCall_Ex(handle, 0x4F, static_cast<uint16_t>(d.size()), d.data(), kSnapshotClass, 1);
}
HRESULT QxASAAcPacketServer::DeleteSnapshot(QxMsgHandle* handle) {
  return GenericServiceCall_Ex(handle, 0x50, 0, nullptr, kSnapshotClass, 1);
}
HRESULT QxASAAcPacketServer::BeginSnapshotDownload(QxMsgHandle* handle, uint32_t value) {
  // The value goes as a single u32.
  const std::vector<uint8_t> d = data_of<uint32_t>({value});
  return GenericServiceCall_Ex(handle, 0x51, static_cast<uint16_t>(d.size()), d.data(), kSnapshotClass, 1);
}
HRESULT QxASAAcPacketServer::EndSnapshotDownload(QxMsgHandle* handle) {
  return GenericServiceCall_Ex(handle, 0x52, 0, nullptr, kSnapshotClass, 1);
}
HRESULT QxASAAcPacketServer::LoadSnapshot(QxMsgHandle* handle) {
  return GenericServiceCall_Ex(handle, 0x55, 0, nullptr, kSnapshotClass, 1);
}
HRESULT QxASAAcPacketServer::RequestClockDescription(QxMsgHandle* handle, const uint8_t* data, uint16_t length,
                                                     uint16_t value) {
  // The request area holds 80 bytes: the data and the u16.
  if (length > ctl::kClockDescriptionMaxData || (length && !data)) return E_INVALIDARG;
  std::vector<uint8_t> d;
  Writer w(&d);
  // Null data is allowed only with length 0, which writes no bytes; the u16 value always follows
  // the data.
  w.write_bytes(data, length);
  w.write(value);
  return GenericServiceCall_Ex(handle, 0x35, static_cast<uint16_t>(d.size()), d.data(), kClockClass, 1);
}
HRESULT QxASAAcPacketServer::GetSharedBlockAddress(QxMsgHandle* handle, uint16_t value, uint32_t* address) {
  const HRESULT hr = send_generic(this, handle, 0x56, data_of<uint16_t>({value}), kControllerObjectClass, 1);
  // A request that was sent but answered with a nonzero general status returns S_OK with the
  // address untouched; the reply stays on the handle for the caller to read.
  if (hr != S_OK || zc::general_status(handle) != 0) return hr;
  std::vector<uint8_t> reply;
  // At most 4 reply bytes are read.
  if (HRESULT rd = zc::reply_data(handle, 4, &reply); rd != S_OK) return rd;
  Reader r(reply);
  const uint32_t a = r.read<uint32_t>();
  if (!r.ok()) return kQxENoReply;  // the address is not all there
  if (address) *address = a;
  return S_OK;
}
HRESULT QxASAAcPacketServer::SearchChangeLog(QxMsgHandle* handle, uint16_t a, uint16_t b) {
  // Class revision 3 or later of the change log class gets one service code, older revisions the
  // other; the data is a then b as u16s.
  const uint8_t service = as_GetSpecialClassRevision(kChangeLogClass) >= 3 ? 0x4E : 0x4D;
  return send_generic(this, handle, service, data_of<uint16_t>({a, b}), kChangeLogClass, 1);
}
