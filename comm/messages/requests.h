// Per-service request builders over the Message Router request: the
// single-service wrappers, the fixed-path controller commands, and the
// builders of the routine, region, neutral-text and rung services. Like every
// builder they never send; their last two arguments are the destination and
// the length word (capacity in, request length out; with 548 the length that
// would be needed). Data that would not fit the send buffer is refused with
// 548 before anything is packed.
#pragma once
#include <cstdint>

#include "comm/core/ioi.h"
#include "comm/messages/cmstatus.h"

constexpr uint16_t kCmProgramClass = 0x68;
constexpr uint16_t kCmRoutineClass = 0x6D;
constexpr uint32_t kCmDirectCommandMaxBytes = 255;

extern "C" {

// The internal service number of a request's or reply's service byte (the
// reply bit dropped) for a class; 0 when the table has none and for numbers
// given out at run time.
uint16_t cm_GetInternalService(const uint8_t* packet, uint16_t classId);

// Single-service wrappers: one fixed service code to cm_GenericServiceCall.
// dataBlock: a u16 byte count and the bytes, or null.
CmStatus cm_GetAttributesAllService(QxIOI* ioi, uint8_t* dest, uint32_t* length);
CmStatus cm_SetAttributesAllService(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);
CmStatus cm_GetAttributeListService(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);
CmStatus cm_SetAttributeListService(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);
CmStatus cm_CreateService(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);
CmStatus cm_DeleteService(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);
CmStatus cm_ApplyAttributesService(QxIOI* ioi, uint8_t* dest, uint32_t* length);
CmStatus cm_GetAttributeSingleService(QxIOI* ioi, uint8_t* dest, uint32_t* length);
CmStatus cm_SetAttributeSingleService(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);
CmStatus cm_Service4B(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);
CmStatus cm_Service4C(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);
CmStatus cm_Service4D(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);
CmStatus cm_Service4E(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);
CmStatus cm_Service4F(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);
CmStatus cm_Service51(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);
CmStatus cm_Service53(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);
CmStatus cm_Service54(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);
CmStatus cm_Service60(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);
CmStatus cm_Service61(QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);

// The path of a routine: class and instance of its container (a program),
// then class 0x6D instance = routine. Without the container level when
// containerInstance is 0 and withoutEmptyContainer is set. The caller frees it.
QxIOI* cm_RoutineIOI(uint16_t containerClass, uint16_t containerInstance, uint16_t routineInstance,
                     uint16_t withoutEmptyContainer);

// Fixed-path commands.
CmStatus cm_ClearMemory(uint8_t* dest, uint32_t* length);
CmStatus cm_ClearDevice(uint8_t* dest, uint32_t* length);
CmStatus cm_ClearFaultLog(uint32_t argument, uint8_t* dest, uint32_t* length);
CmStatus cm_ModifyFaultLogBits(uint32_t first, uint32_t second, uint8_t* dest, uint32_t* length);
CmStatus cm_StartController(uint8_t* dest, uint32_t* length);
CmStatus cm_StopController(uint8_t* dest, uint32_t* length);
CmStatus cm_EnableAllForces(uint8_t* dest, uint32_t* length);
CmStatus cm_DisableAllForces(uint8_t* dest, uint32_t* length);
CmStatus cm_RemoveAllForces(uint8_t* dest, uint32_t* length);
CmStatus cm_AutoScan(QxIOI* ioi, uint8_t* dest, uint32_t* length);
// The packed direct-command bytes (at most 255; longer data is refused with
// 548 after the debug checkpoint).
CmStatus cm_DirectCommandExecute(QxIOI* ioi, const uint8_t* command, uint32_t commandSize, uint8_t* dest,
                                 uint32_t* length);
CmStatus cm_DirectCommandPoll(QxIOI* ioi, const uint8_t* command, uint32_t commandSize, uint8_t* dest,
                              uint32_t* length);
CmStatus cm_IOMapReconfigure(uint16_t instance, uint32_t first, uint8_t second, uint8_t* dest, uint32_t* length);
CmStatus cm_StartProgram(uint16_t program, uint8_t* dest, uint32_t* length);
CmStatus cm_StopProgram(uint16_t program, uint8_t* dest, uint32_t* length);
CmStatus cm_TestEdits(uint16_t program, uint8_t* dest, uint32_t* length);
CmStatus cm_UnTestEdits(uint16_t program, uint8_t* dest, uint32_t* length);
// flag 1 accepts, 0 cancels.
CmStatus cm_AcceptCancelEdits(uint16_t program, uint16_t routine, uint16_t flag, uint32_t third, uint8_t* dest,
                              uint32_t* length);

// Routine services (path: cm_RoutineIOI of the first three arguments).
CmStatus cm_DeleteRegions(uint16_t containerClass, uint16_t containerInstance, uint16_t routine, uint16_t first,
                          uint16_t second, uint32_t third, uint8_t fourth, uint8_t* dest, uint32_t* length);
// pairCount pairs (firstList[i], secondList[i]).
CmStatus cm_InsertRegion(uint16_t containerClass, uint16_t containerInstance, uint16_t routine, uint16_t first,
                         uint32_t second, uint32_t third, uint8_t fourth, uint16_t pairCount, const uint32_t* firstList,
                         const uint32_t* secondList, uint8_t* dest, uint32_t* length);
CmStatus cm_ModifyRegion(uint16_t containerClass, uint16_t containerInstance, uint16_t routine, uint16_t first,
                         uint32_t second, uint32_t third, uint8_t fourth, uint16_t pairCount, const uint32_t* firstList,
                         const uint32_t* secondList, uint8_t* dest, uint32_t* length);
// five: five u32 arguments; listCount entries of list.
CmStatus cm_InsertRegionDualImage(uint16_t containerClass, uint16_t containerInstance, uint16_t routine, uint16_t first,
                                  uint32_t second, uint32_t third, uint8_t fourth, const uint32_t* five,
                                  uint16_t listCount, const uint32_t* list, uint8_t* dest, uint32_t* length);
CmStatus cm_ModifyRegionDualImage(uint16_t containerClass, uint16_t containerInstance, uint16_t routine, uint16_t first,
                                  uint32_t second, uint32_t third, uint8_t fourth, const uint32_t* five,
                                  uint16_t listCount, const uint32_t* list, uint8_t* dest, uint32_t* length);
CmStatus cm_SearchRegions(uint16_t containerClass, uint16_t containerInstance, uint16_t routine, uint16_t first,
                          uint16_t second, uint32_t third, uint32_t fourth, uint8_t* dest, uint32_t* length);
CmStatus cm_WriteNeutralTextByID(uint16_t containerClass, uint16_t containerInstance, uint16_t routine, uint32_t first,
                                 uint32_t second, uint8_t* dest, uint32_t* length);
CmStatus cm_GetRungInfo(uint16_t containerClass, uint16_t containerInstance, uint16_t routine, uint32_t argument,
                        uint8_t* dest, uint32_t* length);
}

namespace zc {
// Sends service with the data as its data block, refusing with 548 (and the
// length needed) data that cannot fit the capacity or a block's count.
CmStatus cm_send_data(uint8_t service, QxIOI* ioi, const uint8_t* data, uint32_t dataSize, uint8_t* dest,
                      uint32_t* length);
}  // namespace zc
