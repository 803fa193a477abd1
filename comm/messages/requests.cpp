/*
 * Packs controller requests into the caller's buffer without sending them. Each builder that
 * carries data picks a service code and a path, then writes its arguments into a byte vector in a
 * fixed wire order. It hands the bytes to zc::cm_send_data, which adds a 16-bit byte count and
 * passes the block to cm_GenericServiceCall. Services without data go to cm_GenericServiceCall
 * directly through wrap. Paths built here are freed on every return through OwnedPath, including
 * early refusals. A request that cannot fit returns CM_REQUEST_TOO_LARGE with the needed length
 * written to the length word in place of the packed length.
 */
#include "comm/messages/requests.h"

#include <vector>

#include "comm/core/aslog.h"
#include "comm/core/ioipath.h"
#include "comm/core/servicetable.h"
#include "comm/messages/generic.h"
#include "formats/bytes.h"

namespace {

namespace bytes = zq::bytes;

// Service code shared by program_attribute and cm_SetAttributeListService, so both send the same
// Set Attribute List request.
constexpr uint8_t kSetAttributeList = 0x04;
constexpr uint16_t kProgramRunModeAttribute = 0x13;
constexpr uint16_t kProgramTestEditsAttribute = 0x0B;

// A path made here, freed on every road out.
struct OwnedPath {
  // Null means nothing is owned, so the destructor frees only a path that was actually made.
  QxIOI* chain = nullptr;
  OwnedPath() = default;
  explicit OwnedPath(QxIOI* c) : chain(c) {}
  ~OwnedPath() {
    if (chain) as_FreeIOI(chain);
  }
  // Copying is deleted so that a path has one owner and is freed exactly once.
  OwnedPath(const OwnedPath&) = delete;
  OwnedPath& operator=(const OwnedPath&) = delete;
};

// Builds a two-level class/instance path. Any step that fails frees the partial path and returns
// null, so callers only have to test for null.
QxIOI* class_instance_path(uint16_t classId, uint16_t instance) {
  QxIOI* path = as_CreateIOI(nullptr);
  if (!path) return nullptr;
  if (!as_SetIOIValue(path, classId, IOI_CLASS) || !as_SetIOIValue(path, instance, IOI_INSTANCE)) {
    as_FreeIOI(path);
    return nullptr;
  }
  return path;
}

CmStatus send_on_path(uint8_t service, QxIOI* path, const std::vector<uint8_t>& data, uint8_t* dest, uint32_t* length) {
  // Ownership is taken before any check, so the path is freed even when the null-length refusal
  // returns first.
  OwnedPath owned(path);
  if (!length) return CM_MISSING_ITEM;
  // A null path here means class_instance_path or cm_RoutineIOI failed, so it is reported as an
  // allocation failure.
  if (!path) return CM_NO_MEMORY;
  return zc::cm_send_data(service, path, data.data(), uint32_t(data.size()), dest, length);
}

// Passes the caller's path through without taking ownership; the caller still frees it.
CmStatus wrap(uint8_t service, QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return cm_GenericServiceCall(service, ioi, block, dest, length);
}

CmStatus direct_command(uint8_t service, QxIOI* ioi, const uint8_t* command, uint32_t size, uint8_t* dest,
                        uint32_t* length) {
  if (!length) return CM_MISSING_ITEM;
  // The size is checked before the command pointer, so an oversized request is refused even when
  // command is null.
  if (size > kCmDirectCommandMaxBytes) {
    // Such a command must never reach the controller.
    as_DebugCheckpoint("STEP; SHOW CALLS");
    // The needed length is the service byte, plus the path in its byte-size form, plus the command
    // bytes. For example, 300 command bytes on a 4-byte path give 1 + 4 + 300 = 305. No path
    // counts as 0 bytes.
    const uint32_t path = ioi ? as_EncodeIOILength(ioi, kIoiByteSizeForm) : 0;
    *length = 1 + path + size;
    return CM_REQUEST_TOO_LARGE;
  }
  // Zero bytes with a null command is allowed, and cm_send_data then sends the service with no
  // data block.
  if (size && !command) return CM_MISSING_ITEM;
  return zc::cm_send_data(service, ioi, command, size, dest, length);
}

CmStatus program_attribute(uint16_t program, uint16_t attribute, uint16_t value, bool wide, uint8_t* dest,
                           uint32_t* length) {
  // Set Attribute List data holds a count of 1, the attribute id, then the value. Narrow values
  // take one byte, so the data is 5 bytes; wide values make it 6.
  std::vector<uint8_t> data;
  bytes::Writer w(&data);
  w.write<uint16_t>(1);
  w.write<uint16_t>(attribute);
  if (wide)
    w.write<uint16_t>(value);
  else
    w.write<uint8_t>(uint8_t(value));
  // The path is program class 0x68 with the program number as its instance. A failed path build
  // comes back as CM_NO_MEMORY from send_on_path.
  return send_on_path(kSetAttributeList, class_instance_path(kCmProgramClass, program), data, dest, length);
}

// The leading fields shared by the region insert and modify forms.
void region_head(bytes::Writer& w, uint16_t containerInstance, uint16_t first, uint32_t second, uint32_t third,
                 uint8_t fourth) {
  // Wire order differs from the parameter order: container instance widened to u32, then second,
  // then first, then third and fourth. This totals the 15 bytes of kRegionHeadSize.
  w.write<uint32_t>(containerInstance);
  w.write<uint32_t>(second);
  w.write<uint16_t>(first);
  w.write<uint32_t>(third);
  w.write<uint8_t>(fourth);
}

// Must match the bytes written by region_head; the size checks and reserve calls below rely on it.
constexpr uint32_t kRegionHeadSize = 4 + 4 + 2 + 4 + 1;

// Refuses before packing when the request passes the capacity: the pair and
// list counts come from the caller without a bound of their own.
bool refuse_large(QxIOI* path, uint64_t dataSize, uint32_t* length) {
  // The sum is taken in 64 bits, so 8 × 65535 pairs plus the header cannot wrap before it is
  // compared with the capacity.
  const uint64_t need = 1ull + as_EncodeIOILength(path, kIoiByteSizeForm) + dataSize;
  if (need <= *length) return false;
  *length = need > UINT32_MAX ? UINT32_MAX : uint32_t(need);
  return true;
}

CmStatus region_pairs(uint8_t service, uint16_t cc, uint16_t ci, uint16_t routine, uint16_t first, uint32_t second,
                      uint32_t third, uint8_t fourth, uint16_t pairCount, const uint32_t* firstList,
                      const uint32_t* secondList, uint8_t* dest, uint32_t* length) {
  if (!length) return CM_MISSING_ITEM;
  // A zero pairCount allows null lists, since the loop then reads nothing.
  if (pairCount && (!firstList || !secondList)) return CM_MISSING_ITEM;
  OwnedPath path(cm_RoutineIOI(cc, ci, routine, 0));
  if (!path.chain) return CM_NO_MEMORY;
  // With 1000 pairs the data is 15 + 2 + 8000 = 8017 bytes, and the capacity needed is 8018 plus
  // the path bytes. Refusing here avoids building a large vector only for cm_send_data to refuse
  // it.
  if (refuse_large(path.chain, kRegionHeadSize + 2 + 8ull * pairCount, length)) return CM_REQUEST_TOO_LARGE;
  std::vector<uint8_t> data;
  data.reserve(kRegionHeadSize + 2 + 8u * pairCount);
  bytes::Writer w(&data);
  region_head(w, ci, first, second, third, fourth);
  // The pair count follows the header and is followed by interleaved first/second values, one pair
  // per index.
  w.write<uint16_t>(pairCount);
  for (uint16_t i = 0; i < pairCount; ++i) {
    w.write<uint32_t>(firstList[i]);
    w.write<uint32_t>(secondList[i]);
  }
  return zc::cm_send_data(service, path.chain, data.data(), uint32_t(data.size()), dest, length);
}

CmStatus region_dual(uint8_t service, uint16_t cc, uint16_t ci, uint16_t routine, uint16_t first, uint32_t second,
                     uint32_t third, uint8_t fourth, const uint32_t* five, uint16_t listCount, const uint32_t* list,
                     uint8_t* dest, uint32_t* length) {
  if (!length) return CM_MISSING_ITEM;
  // five is always read (five words), so it must be non-null even when listCount is 0.
  if (!five || (listCount && !list)) return CM_MISSING_ITEM;
  OwnedPath path(cm_RoutineIOI(cc, ci, routine, 0));
  if (!path.chain) return CM_NO_MEMORY;
  // The data is the 15-byte header, 20 bytes for the five words, a 2-byte count and 4 bytes per
  // list entry.
  if (refuse_large(path.chain, kRegionHeadSize + 20 + 2 + 4ull * listCount, length)) return CM_REQUEST_TOO_LARGE;
  std::vector<uint8_t> data;
  data.reserve(kRegionHeadSize + 20 + 2 + 4u * listCount);
  bytes::Writer w(&data);
  region_head(w, ci, first, second, third, fourth);
  for (int i = 0; i < 5; ++i) w.write<uint32_t>(five[i]);
  w.write<uint16_t>(listCount);
  for (uint16_t i = 0; i < listCount; ++i) w.write<uint32_t>(list[i]);
  return zc::cm_send_data(service, path.chain, data.data(), uint32_t(data.size()), dest, length);
}

}  // namespace

namespace zc {

CmStatus cm_send_data(uint8_t service, QxIOI* ioi, const uint8_t* data, uint32_t dataSize, uint8_t* dest,
                      uint32_t* length) {
  if (!length) return CM_MISSING_ITEM;
  if (!ioi) return CM_NO_MEMORY;  // as for a path that cannot be copied
  // With no data, no count-prefixed block is built, and the service goes out with a null block.
  if (dataSize == 0) return cm_GenericServiceCall(service, ioi, nullptr, dest, length);
  // The count field is 16 bits, so data beyond 65535 bytes cannot be described even when the
  // capacity would hold it.
  if (dataSize > UINT16_MAX || dataSize >= *length) {
    // Cannot fit (the service byte alone takes one): the length needed, nothing packed.
    const uint64_t need = 1ull + as_EncodeIOILength(ioi, kIoiByteSizeForm) + dataSize;
    *length = need > UINT32_MAX ? UINT32_MAX : uint32_t(need);
    return CM_REQUEST_TOO_LARGE;
  }
  // The block is the byte count followed by the data, the layout the single-service wrappers
  // expect as dataBlock.
  std::vector<uint8_t> block(kCmDataBlockCountSize + dataSize);
  bytes::store<uint16_t>(block, 0, uint16_t(dataSize));
  bytes::store_bytes(block, kCmDataBlockCountSize, data, dataSize);
  return cm_GenericServiceCall(service, ioi, block.data(), dest, length);
}

}  // namespace zc

extern "C" {

uint16_t cm_GetInternalService(const uint8_t* packet, uint16_t classId) {
  if (!packet) return 0;
  // The reply bit of the service byte is dropped by the table lookup, so requests and replies map
  // to the same number.
  const uint16_t number = as_GetInternalServiceNumber(classId, packet, nullptr);
  // Numbers above kServiceAutoNumberBase are given out at run time and are reported as 0, the same
  // as no entry.
  return number > kServiceAutoNumberBase ? 0 : number;
}

// Each wrapper below only fixes the service code, and the caller's block is passed on untouched.
// The checks on length and block are left to cm_GenericServiceCall.
CmStatus cm_GetAttributesAllService(QxIOI* ioi, uint8_t* dest, uint32_t* length) {
  return wrap(0x01, ioi, nullptr, dest, length);
}
CmStatus cm_SetAttributesAllService(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(0x02, ioi, block, dest, length);
}
CmStatus cm_GetAttributeListService(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(0x03, ioi, block, dest, length);
}
CmStatus cm_SetAttributeListService(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(kSetAttributeList, ioi, block, dest, length);
}
CmStatus cm_CreateService(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(0x08, ioi, block, dest, length);
}
CmStatus cm_DeleteService(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(0x09, ioi, block, dest, length);
}
CmStatus cm_ApplyAttributesService(QxIOI* ioi, uint8_t* dest, uint32_t* length) {
  return wrap(0x0D, ioi, nullptr, dest, length);
}
CmStatus cm_GetAttributeSingleService(QxIOI* ioi, uint8_t* dest, uint32_t* length) {
  return wrap(0x0E, ioi, nullptr, dest, length);
}
CmStatus cm_SetAttributeSingleService(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(0x10, ioi, block, dest, length);
}
CmStatus cm_Service4B(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(0x4B, ioi, block, dest, length);
}
CmStatus cm_Service4C(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(0x4C, ioi, block, dest, length);
}
CmStatus cm_Service4D(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(0x4D, ioi, block, dest, length);
}
CmStatus cm_Service4E(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(0x4E, ioi, block, dest, length);
}
CmStatus cm_Service4F(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(0x4F, ioi, block, dest, length);
}
CmStatus cm_Service51(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(0x51, ioi, block, dest, length);
}
CmStatus cm_Service53(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(0x53, ioi, block, dest, length);
}
CmStatus cm_Service54(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(0x54, ioi, block, dest, length);
}
CmStatus cm_Service60(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(0x60, ioi, block, dest, length);
}
CmStatus cm_Service61(QxIOI* ioi, const uint8_t* block, uint8_t* dest, uint32_t* length) {
  return wrap(0x61, ioi, block, dest, length);
}

QxIOI* cm_RoutineIOI(uint16_t containerClass, uint16_t containerInstance, uint16_t routineInstance,
                     uint16_t withoutEmptyContainer) {
  QxIOI* path = as_CreateIOI(nullptr);
  if (!path) return nullptr;
  bool ok = true;
  // The container level is skipped only when both withoutEmptyContainer is set and
  // containerInstance is 0. A zero instance without the flag still gets its class/instance pair.
  if (!(withoutEmptyContainer && containerInstance == 0)) {
    ok = as_SetIOIValue(path, containerClass, IOI_CLASS) && as_SetIOIValue(path, containerInstance, IOI_INSTANCE);
  }
  // The && chain stops at the first failed set, and nothing later is appended to a path that will
  // be freed.
  ok = ok && as_SetIOIValue(path, kCmRoutineClass, IOI_CLASS) && as_SetIOIValue(path, routineInstance, IOI_INSTANCE);
  if (!ok) {
    as_FreeIOI(path);
    return nullptr;
  }
  return path;
}

CmStatus cm_ClearMemory(uint8_t* dest, uint32_t* length) {
  return cm_ClassInstanceService(0x72, 0x05, 1, dest, length);
}
CmStatus cm_ClearDevice(uint8_t* dest, uint32_t* length) {
  return cm_ClassInstanceService(0x01, 0x05, 1, dest, length);
}
CmStatus cm_ClearFaultLog(uint32_t argument, uint8_t* dest, uint32_t* length) {
  // Only the low byte of argument is sent, so 0x1234 goes out as 0x34.
  const std::vector<uint8_t> data = {uint8_t(argument & 0xFF)};
  return send_on_path(0x05, class_instance_path(0x73, 1), data, dest, length);
}
// Sends two u32 values, 8 bytes, to service 0x4B on class 0x73 instance 1, the same path as
// cm_ClearFaultLog.
CmStatus cm_ModifyFaultLogBits(uint32_t first, uint32_t second, uint8_t* dest, uint32_t* length) {
  std::vector<uint8_t> data;
  bytes::Writer w(&data);
  w.write<uint32_t>(first);
  w.write<uint32_t>(second);
  return send_on_path(0x4B, class_instance_path(0x73, 1), data, dest, length);
}
CmStatus cm_StartController(uint8_t* dest, uint32_t* length) {
  return cm_ClassInstanceService(0x8E, 0x06, 1, dest, length);
}
CmStatus cm_StopController(uint8_t* dest, uint32_t* length) {
  return cm_ClassInstanceService(0x8E, 0x07, 1, dest, length);
}
CmStatus cm_EnableAllForces(uint8_t* dest, uint32_t* length) {
  return cm_ClassInstanceService(0x69, 0x4D, 0, dest, length);
}
CmStatus cm_DisableAllForces(uint8_t* dest, uint32_t* length) {
  return cm_ClassInstanceService(0x69, 0x4E, 0, dest, length);
}
CmStatus cm_RemoveAllForces(uint8_t* dest, uint32_t* length) {
  return cm_ClassInstanceService(0x69, 0x4C, 0, dest, length);
}
// Uses the caller's path with no data. The path stays owned by the caller.
CmStatus cm_AutoScan(QxIOI* ioi, uint8_t* dest, uint32_t* length) { return wrap(0x4B, ioi, nullptr, dest, length); }
// Execute and Poll differ only in service code (0x4C and 0x4D), and both share the 255-byte limit
// in direct_command.
CmStatus cm_DirectCommandExecute(QxIOI* ioi, const uint8_t* command, uint32_t size, uint8_t* dest, uint32_t* length) {
  return direct_command(0x4C, ioi, command, size, dest, length);
}
CmStatus cm_DirectCommandPoll(QxIOI* ioi, const uint8_t* command, uint32_t size, uint8_t* dest, uint32_t* length) {
  return direct_command(0x4D, ioi, command, size, dest, length);
}
// The instance selects the class 0x69 object; the data is a u32 then a u8, 5 bytes.
CmStatus cm_IOMapReconfigure(uint16_t instance, uint32_t first, uint8_t second, uint8_t* dest, uint32_t* length) {
  std::vector<uint8_t> data;
  bytes::Writer w(&data);
  w.write<uint32_t>(first);
  w.write<uint8_t>(second);
  return send_on_path(0x4F, class_instance_path(0x69, instance), data, dest, length);
}
// Start writes 0 and Stop writes 1 to the run-mode attribute, both as one byte.
CmStatus cm_StartProgram(uint16_t program, uint8_t* dest, uint32_t* length) {
  return program_attribute(program, kProgramRunModeAttribute, 0, false, dest, length);
}
CmStatus cm_StopProgram(uint16_t program, uint8_t* dest, uint32_t* length) {
  return program_attribute(program, kProgramRunModeAttribute, 1, false, dest, length);
}
// Test edits writes 1 and untest writes 0 to attribute 0x0B, both as two bytes.
CmStatus cm_TestEdits(uint16_t program, uint8_t* dest, uint32_t* length) {
  return program_attribute(program, kProgramTestEditsAttribute, 1, true, dest, length);
}
CmStatus cm_UnTestEdits(uint16_t program, uint8_t* dest, uint32_t* length) {
  return program_attribute(program, kProgramTestEditsAttribute, 0, true, dest, length);
}
// The routine appears only in the path. The data is the program widened to u32, the flag, and
// third, 10 bytes.
CmStatus cm_AcceptCancelEdits(uint16_t program, uint16_t routine, uint16_t flag, uint32_t third, uint8_t* dest,
                              uint32_t* length) {
  std::vector<uint8_t> data;
  bytes::Writer w(&data);
  w.write<uint32_t>(program);
  w.write<uint16_t>(flag);
  w.write<uint32_t>(third);
  return send_on_path(0x4F, cm_RoutineIOI(kCmProgramClass, program, routine, 0), data, dest, length);
}

// Unlike the insert and modify forms, first and second here are both u16. The data is 13 bytes:
// the container instance as u32, first, second, third, and fourth.
CmStatus cm_DeleteRegions(uint16_t cc, uint16_t ci, uint16_t routine, uint16_t first, uint16_t second, uint32_t third,
                          uint8_t fourth, uint8_t* dest, uint32_t* length) {
  std::vector<uint8_t> data;
  bytes::Writer w(&data);
  w.write<uint32_t>(ci);
  w.write<uint16_t>(first);
  w.write<uint16_t>(second);
  w.write<uint32_t>(third);
  w.write<uint8_t>(fourth);
  return send_on_path(0x4E, cm_RoutineIOI(cc, ci, routine, 0), data, dest, length);
}
CmStatus cm_InsertRegion(uint16_t cc, uint16_t ci, uint16_t routine, uint16_t first, uint32_t second, uint32_t third,
                         uint8_t fourth, uint16_t pairCount, const uint32_t* firstList, const uint32_t* secondList,
                         uint8_t* dest, uint32_t* length) {
  return region_pairs(0x4D, cc, ci, routine, first, second, third, fourth, pairCount, firstList, secondList, dest,
                      length);
}
CmStatus cm_ModifyRegion(uint16_t cc, uint16_t ci, uint16_t routine, uint16_t first, uint32_t second, uint32_t third,
                         uint8_t fourth, uint16_t pairCount, const uint32_t* firstList, const uint32_t* secondList,
                         uint8_t* dest, uint32_t* length) {
  return region_pairs(0x51, cc, ci, routine, first, second, third, fourth, pairCount, firstList, secondList, dest,
                      length);
}
CmStatus cm_InsertRegionDualImage(uint16_t cc, uint16_t ci, uint16_t routine, uint16_t first, uint32_t second,
                                  uint32_t third, uint8_t fourth, const uint32_t* five, uint16_t listCount,
                                  const uint32_t* list, uint8_t* dest, uint32_t* length) {
  return region_dual(0x56, cc, ci, routine, first, second, third, fourth, five, listCount, list, dest, length);
}
CmStatus cm_ModifyRegionDualImage(uint16_t cc, uint16_t ci, uint16_t routine, uint16_t first, uint32_t second,
                                  uint32_t third, uint8_t fourth, const uint32_t* five, uint16_t listCount,
                                  const uint32_t* list, uint8_t* dest, uint32_t* length) {
  return region_dual(0x57, cc, ci, routine, first, second, third, fourth, five, listCount, list, dest, length);
}
// The data carries no container instance, only first, second, third and fourth (12 bytes). The
// routine path alone names the target.
CmStatus cm_SearchRegions(uint16_t cc, uint16_t ci, uint16_t routine, uint16_t first, uint16_t second, uint32_t third,
                          uint32_t fourth, uint8_t* dest, uint32_t* length) {
  std::vector<uint8_t> data;
  bytes::Writer w(&data);
  w.write<uint16_t>(first);
  w.write<uint16_t>(second);
  w.write<uint32_t>(third);
  w.write<uint32_t>(fourth);
  return send_on_path(0x50, cm_RoutineIOI(cc, ci, routine, 0), data, dest, length);
}
// Two u32 values, 8 bytes, sent with service 0x58 on the routine path.
CmStatus cm_WriteNeutralTextByID(uint16_t cc, uint16_t ci, uint16_t routine, uint32_t first, uint32_t second,
                                 uint8_t* dest, uint32_t* length) {
  std::vector<uint8_t> data;
  bytes::Writer w(&data);
  w.write<uint32_t>(first);
  w.write<uint32_t>(second);
  return send_on_path(0x58, cm_RoutineIOI(cc, ci, routine, 0), data, dest, length);
}
// One u32 argument, 4 bytes, sent with service 0x53 on the routine path.
CmStatus cm_GetRungInfo(uint16_t cc, uint16_t ci, uint16_t routine, uint32_t argument, uint8_t* dest,
                        uint32_t* length) {
  std::vector<uint8_t> data;
  bytes::Writer w(&data);
  w.write<uint32_t>(argument);
  return send_on_path(0x53, cm_RoutineIOI(cc, ci, routine, 0), data, dest, length);
}

}  // extern "C"
