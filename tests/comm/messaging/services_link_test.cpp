// The services of the core and message libraries that the messaging layer
// and the packet servers call, each resolved in libZoltraComm.so itself (not
// inlined into the caller, not left to another library). Where a landed form
// differs on purpose, the list names the form the callers use.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/asregistry.h"
#include "comm/core/claparams.h"
#include "comm/core/classrev.h"
#include "comm/core/codec.h"
#include "comm/core/ctrltype.h"
#include "comm/core/ioi.h"
#include "comm/core/ioipath.h"
#include "comm/core/numfmt.h"
#include "comm/core/packetlog.h"
#include "comm/core/paramload.h"
#include "comm/core/servicetable.h"
#include "comm/core/statustext.h"
#include "comm/core/valueconv.h"
#include "comm/messages/attrlist.h"
#include "comm/messages/attroverride.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/classdefs.h"
#include "comm/messages/classlist.h"
#include "comm/messages/classobj.h"
#include "comm/messages/cminit.h"
#include "comm/messages/createinst.h"
#include "comm/messages/ctime.h"
#include "comm/messages/dataaccess.h"
#include "comm/messages/instance.h"
#include "comm/messages/itemmask.h"
#include "comm/messages/itemstore.h"
#include "comm/messages/logline.h"
#include "comm/messages/logvalue.h"
#include "comm/messages/motion.h"
#include "comm/messages/objdata.h"
#include "comm/messages/pktdecode.h"
#include "comm/messages/postproc.h"
#include "comm/messages/requests.h"
#include "comm/messages/resume.h"
#include "comm/messages/testdata.h"
#include "comm/messages/testudt.h"
#include "comm/messages/udt.h"
#include "interfaces/outside/kbl32.h"

namespace {

// Pairs a service's printable name with its address, so a failed lookup in the test below can
// report which service failed instead of just an address.
struct Entry {
  // The name written by ZQ_ENTRY, a string literal that lives for the whole program; it is only
  // streamed into failure messages.
  const char* name;
  // The address of the function as this test binary sees it; dladdr maps it back to the loaded
  // object (executable or shared library) whose mapped range contains it.
  const void* address;
};

// Builds both fields from one token, so a name and its address can never drift apart. Taking &fn
// also makes the test depend on the symbol existing: an undeclared service fails to compile, and
// an undefined one fails to link, before any test runs.
#define ZQ_ENTRY(fn) \
  { #fn, reinterpret_cast < const void*>(&fn) }

// Each entry is checked on its own, so order does not matter. Adding a service needs one line
// here, plus its header among the includes if it is not already declared there.
const Entry kServices[] = {
    ZQ_ENTRY(PackUDT_Data),
    ZQ_ENTRY(PackLargeUDT_Data),
    ZQ_ENTRY(cm_AccumulateReadRegionsReply),
    ZQ_ENTRY(cm_GetTagMappingList),
    ZQ_ENTRY(cm_ReadRegionByIDInternal),
    ZQ_ENTRY(cm_ReadRegionsInternal),
    ZQ_ENTRY(cm_ParseAttributeSingleReply),
    ZQ_ENTRY(cm_ParseAttributesAllReply),
    ZQ_ENTRY(cm_ParseAttributesListReply),
    ZQ_ENTRY(AiProcessRequestReply32),
    ZQ_ENTRY(GetLastInputString),
    ZQ_ENTRY(GetVelmoraControllerTypeString),
    ZQ_ENTRY(KBL_ASA_MSG_CB),
    ZQ_ENTRY(KBL_CreateDtsaFromTarget),
    ZQ_ENTRY(KBL_CreateTargetFromPathObject),
    ZQ_ENTRY(KBL_CreateTargetFromPathString),
    ZQ_ENTRY(KBL_DRIVER_OPEN),
    ZQ_ENTRY(KBL_DestroyTarget),
    ZQ_ENTRY(KBL_ERROR_S),
    ZQ_ENTRY(KBL_GET_DTSA_FROM_WHOACTIVE),
    ZQ_ENTRY(KBL_GET_DTSA_SIZE_MAX),
    ZQ_ENTRY(KBL_GetTargetDrvrName),
    ZQ_ENTRY(KBL_GetTargetPlcFamily),
    ZQ_ENTRY(KBL_GetTargetSize),
    ZQ_ENTRY(KBL_GetTargetSrvrName),
    ZQ_ENTRY(KBL_GetTargetTopPathString),
    ZQ_ENTRY(KBL_GetTargetTopPathStringPtr),
    ZQ_ENTRY(KBL_INIT_OZT_EX),
    ZQ_ENTRY(KBL_UNINIT),
    ZQ_ENTRY(KBL_WHOACTIVE_CB),
    ZQ_ENTRY(LogTextNewLine),
    ZQ_ENTRY(ap_GetOperationsTableMask),
    ZQ_ENTRY(ap_GetOpsTableName),
    ZQ_ENTRY(as_2ndLevelRegKeyExists),
    ZQ_ENTRY(as_AccessFile),
    ZQ_ENTRY(as_CalculateCRC),
    ZQ_ENTRY(as_CheckAndSetCommPort),
    ZQ_ENTRY(as_CheckAndSetCommType),
    ZQ_ENTRY(as_CloseFile),
    ZQ_ENTRY(as_CloseLogWindow),
    ZQ_ENTRY(as_CopyIOI),
    ZQ_ENTRY(as_CreateIOI),
    ZQ_ENTRY(as_CreateIOIWithValue),
    ZQ_ENTRY(as_DataFormat),
    ZQ_ENTRY(as_DebugCheckpoint),
    ZQ_ENTRY(as_DecodeIOI),
    ZQ_ENTRY(as_DecodeReplyStatus),
    ZQ_ENTRY(as_DisplayAsaScns),
    ZQ_ENTRY(as_DisplayCLAHelpText),
    ZQ_ENTRY(as_DisplayCLAParams),
    ZQ_ENTRY(as_Dump_STSEXT_Errors),
    ZQ_ENTRY(as_EncodeIOI),
    ZQ_ENTRY(as_EnterASLibCS),
    ZQ_ENTRY(as_EnterLogFileCS),
    ZQ_ENTRY(as_FindIOISegment),
    ZQ_ENTRY(as_FindNextAcObjClass),
    ZQ_ENTRY(as_FormatUnknownClassName),
    ZQ_ENTRY(as_GetADFTemplatePath),
    ZQ_ENTRY(as_GetCLAFileName),
    ZQ_ENTRY(as_GetCLARegKeyValues),
    ZQ_ENTRY(as_GetCNETDriverName),
    ZQ_ENTRY(as_GetCNETHexPath),
    ZQ_ENTRY(as_GetChangeLogSize),
    ZQ_ENTRY(as_GetClassInstanceFromIOI),
    ZQ_ENTRY(as_GetCommType),
    ZQ_ENTRY(as_GetConnectionWatchDogRegKeyString),
    ZQ_ENTRY(as_GetDataTypeRegKeyString),
    ZQ_ENTRY(as_GetDateTimeText),
    ZQ_ENTRY(as_GetDefaultRegKeyHive),
    ZQ_ENTRY(as_GetError),
    ZQ_ENTRY(as_GetFloatFieldWidth),
    ZQ_ENTRY(as_GetFloatFormat_e),
    ZQ_ENTRY(as_GetFloatFormat_f),
    ZQ_ENTRY(as_GetHiveName),
    ZQ_ENTRY(as_GetInternalServiceNumber),
    ZQ_ENTRY(as_GetLogFileDir),
    ZQ_ENTRY(as_GetLogFileName),
    ZQ_ENTRY(as_GetMsgTimeOut),
    ZQ_ENTRY(as_GetPCCCHeaderSize),
    ZQ_ENTRY(as_GetPipeMachineName),
    ZQ_ENTRY(as_GetProtocolString),
    ZQ_ENTRY(as_GetRegKeyHive),
    ZQ_ENTRY(as_GetRegistryItem),
    ZQ_ENTRY(as_GetRequestedPacketInterval),
    ZQ_ENTRY(as_GetSpecialClassRevision),
    ZQ_ENTRY(as_GetStartingCLRtoRead),
    ZQ_ENTRY(as_GetTargetFromASA),
    ZQ_ENTRY(as_GetTelvaroKBLDiagnostics),
    ZQ_ENTRY(as_GetThreadOptimizationRegKeyString),
    ZQ_ENTRY(as_GetVOLCommSetup),
    ZQ_ENTRY(as_GetVerbose),
    ZQ_ENTRY(as_Get_any),
    ZQ_ENTRY(as_Get_hex),
    ZQ_ENTRY(as_Get_input),
    ZQ_ENTRY(as_GethIOIseqIndex),
    ZQ_ENTRY(as_InitCLAParams),
    ZQ_ENTRY(as_InquireText),
    ZQ_ENTRY(as_IsSequentialIOI),
    ZQ_ENTRY(as_LeaveASLibCS),
    ZQ_ENTRY(as_LeaveLogFileCS),
    ZQ_ENTRY(as_LookupClassName),
    ZQ_ENTRY(as_OpenFile),
    ZQ_ENTRY(as_ParseIOIFromASA),
    ZQ_ENTRY(as_ParseIOITagString),
    ZQ_ENTRY(as_ReadElementFromFLT),
    ZQ_ENTRY(as_ReadIOIPort),
    ZQ_ENTRY(as_ReadInstanceFromFLT),
    ZQ_ENTRY(as_ReadNavlinTargetFile),
    ZQ_ENTRY(as_ReadNext),
    ZQ_ENTRY(as_ReadRegKeyString),
    ZQ_ENTRY(as_ReadSymbolFromFLT),
    ZQ_ENTRY(as_Set2ndLevelRegistryKey),
    ZQ_ENTRY(as_SetADFTemplatePath),
    ZQ_ENTRY(as_SetCLAFileName),
    ZQ_ENTRY(as_SetCNETDriverName),
    ZQ_ENTRY(as_SetCNETPath),
    ZQ_ENTRY(as_SetChangeLogSize),
    ZQ_ENTRY(as_SetConnectionSize),
    ZQ_ENTRY(as_SetDF1DriverName),
    ZQ_ENTRY(as_SetDF1Path),
    ZQ_ENTRY(as_SetDHPDriverName),
    ZQ_ENTRY(as_SetDHPPath),
    ZQ_ENTRY(as_SetDebugConfig),
    ZQ_ENTRY(as_SetDebugService),
    ZQ_ENTRY(as_SetENETDriverName),
    ZQ_ENTRY(as_SetENETPath),
    ZQ_ENTRY(as_SetError),
    ZQ_ENTRY(as_SetFloatFieldWidth),
    ZQ_ENTRY(as_SetFloatFormat_e),
    ZQ_ENTRY(as_SetFloatFormat_f),
    ZQ_ENTRY(as_SetIOIData),
    ZQ_ENTRY(as_SetIOIElectronicKey),
    ZQ_ENTRY(as_SetIOIPort),
    ZQ_ENTRY(as_SetIOISymbol),
    ZQ_ENTRY(as_SetIOIValue),
    ZQ_ENTRY(as_SetIOIValueLong),
    ZQ_ENTRY(as_SetInquireService),
    ZQ_ENTRY(as_SetLogFileMaximumSize),
    ZQ_ENTRY(as_SetLogFilePath),
    ZQ_ENTRY(as_SetLogService),
    ZQ_ENTRY(as_SetMsgTimeOut),
    ZQ_ENTRY(as_SetMsgTimeOutValue),
    ZQ_ENTRY(as_SetONETDriverName),
    ZQ_ENTRY(as_SetONETPath),
    ZQ_ENTRY(as_SetProtocol),
    ZQ_ENTRY(as_SetReadExecRungThreshold),
    ZQ_ENTRY(as_SetRegKeyHive),
    ZQ_ENTRY(as_SetRequestedPacketInterval),
    ZQ_ENTRY(as_SetSRWarningCountValue),
    ZQ_ENTRY(as_SetTimeOutMultiplier),
    ZQ_ENTRY(as_SetTopLevelRegistryKey),
    ZQ_ENTRY(as_SetUsePing),
    ZQ_ENTRY(as_SetVOLCommSetup),
    ZQ_ENTRY(as_SetVerbose),
    ZQ_ENTRY(as_TakeIOIData),
    ZQ_ENTRY(as_TakeIOIElectronicKey),
    ZQ_ENTRY(as_TakeIOIPort),
    ZQ_ENTRY(as_TakeIOISymbol),
    ZQ_ENTRY(as_TakeIOIValue),
    ZQ_ENTRY(as_TakeIOIValueLong),
    ZQ_ENTRY(as_TopLevelRegKeyExists),
    ZQ_ENTRY(as_ValuetoString),
    ZQ_ENTRY(as_data_size),
    ZQ_ENTRY(as_gets),
    ZQ_ENTRY(as_hIOI_Format),
    ZQ_ENTRY(as_isCLAInitialized),
    ZQ_ENTRY(as_isClassRegistered),
    ZQ_ENTRY(as_isCommTypeDF1),
    ZQ_ENTRY(as_isProtocolASA),
    ZQ_ENTRY(byte_decode),
    ZQ_ENTRY(byte_encode),
    ZQ_ENTRY(cm_AcceptCancelEdits),
    ZQ_ENTRY(cm_AccumulateReadDataReply),
    ZQ_ENTRY(cm_ApplyAttributes),
    ZQ_ENTRY(cm_AutoScan),
    ZQ_ENTRY(cm_ClearFaultLog),
    ZQ_ENTRY(cm_ClearMemory),
    ZQ_ENTRY(cm_CreateAttrList),
    ZQ_ENTRY(cm_DeleteRegions),
    ZQ_ENTRY(cm_DirectCommandExecute),
    ZQ_ENTRY(cm_DisableAllForces),
    ZQ_ENTRY(cm_DisplayData),
    ZQ_ENTRY(cm_Exit),
    ZQ_ENTRY(cm_GetAttributeSingle),
    ZQ_ENTRY(cm_GetDescriptionAttribute),
    ZQ_ENTRY(cm_GetInternalService),
    ZQ_ENTRY(cm_IOMapReconfigure),
    ZQ_ENTRY(cm_Init),
    ZQ_ENTRY(cm_ModifyFaultLogBits),
    ZQ_ENTRY(cm_OffsetReadData16),
    ZQ_ENTRY(cm_OffsetWriteData16),
    ZQ_ENTRY(cm_OptionalMask),
    ZQ_ENTRY(cm_ParseCreateInstanceReply),
    ZQ_ENTRY(cm_ParseRungInfoReply),
    ZQ_ENTRY(cm_PutDescriptionAttribute),
    ZQ_ENTRY(cm_ReadAnyCDIItem),
    ZQ_ENTRY(cm_RequiredMask),
    ZQ_ENTRY(cm_RoutineIOI),
    ZQ_ENTRY(cm_SetContinuationWord),
    ZQ_ENTRY(cm_StartController),
    ZQ_ENTRY(cm_StartProgram),
    ZQ_ENTRY(cm_TestEdits),
    ZQ_ENTRY(cm_WriteNeutralTextByID),
    ZQ_ENTRY(isOaDeviceProductName),
    ZQ_ENTRY(long_decode),
    ZQ_ENTRY(long_encode),
    ZQ_ENTRY(oa_AddSpecialArraySizeEntry),
    ZQ_ENTRY(oa_AddSpecialFormatEntry),
    ZQ_ENTRY(oa_CalculateTemplateHandle),
    ZQ_ENTRY(oa_CheckDirectCommandExecuteHeader),
    ZQ_ENTRY(oa_CheckDirectCommandPollHeader),
    ZQ_ENTRY(oa_DisplayClassNames),
    ZQ_ENTRY(oa_DisplayDirectCommand),
    ZQ_ENTRY(oa_DisplayDirectCommandData),
    ZQ_ENTRY(oa_DisplayDirectCommandReply),
    ZQ_ENTRY(oa_DisplayDirectCommandReplyData),
    ZQ_ENTRY(oa_DisplayDirectCommandReplyTable),
    ZQ_ENTRY(oa_DisplayDirectCommandTable),
    ZQ_ENTRY(oa_Format_Attribute),
    ZQ_ENTRY(oa_GetASCIIFromDateTime),
    ZQ_ENTRY(oa_GetASCIIFromLTIME),
    ZQ_ENTRY(oa_GetAllList),
    ZQ_ENTRY(oa_GetAllListSkipUnused),
    ZQ_ENTRY(oa_GetDateTimeFromASCII),
    ZQ_ENTRY(oa_GetDateTimeFromLTIME),
    ZQ_ENTRY(oa_GetDirectCommandParamCount),
    ZQ_ENTRY(oa_GetDirectCommandParamFormat),
    ZQ_ENTRY(oa_GetDirectCommandParamInfo),
    ZQ_ENTRY(oa_GetDirectCommandParamList),
    ZQ_ENTRY(oa_GetDirectCommandParamType),
    ZQ_ENTRY(oa_GetDirectCommandReplyParamCount),
    ZQ_ENTRY(oa_GetDirectCommandReplyParamList),
    ZQ_ENTRY(oa_GetDirectCommandTestData),
    ZQ_ENTRY(oa_GetLTIMEFromDateTime),
    ZQ_ENTRY(oa_GetUDTHeaderSize),
    ZQ_ENTRY(oa_IAData),
    ZQ_ENTRY(oa_IAType),
    ZQ_ENTRY(oa_IsReadByIdPhysicalAddress),
    ZQ_ENTRY(oa_ItemSize),
    ZQ_ENTRY(oa_ItemType),
    ZQ_ENTRY(oa_MessageRouter),
    ZQ_ENTRY(oa_Obj133VerifyData),
    ZQ_ENTRY(oa_Obj141VerifyData),
    ZQ_ENTRY(oa_Obj164VerifyData),
    ZQ_ENTRY(oa_Obj240VerifyData),
    ZQ_ENTRY(oa_PackDirectCommandData),
    ZQ_ENTRY(oa_PackTemplateMember),
    ZQ_ENTRY(oa_PackTemplateName),
    ZQ_ENTRY(oa_Pack_CreateList),
    ZQ_ENTRY(oa_ParseAdditionalErrorInfo),
    ZQ_ENTRY(oa_ParseDirectCommandReplyData),
    ZQ_ENTRY(oa_ParseFileManagerInfoData),
    ZQ_ENTRY(oa_ParseTemplateMember),
    ZQ_ENTRY(oa_ParseTemplateName),
    ZQ_ENTRY(oa_Parse_AnySingle),
    ZQ_ENTRY(oa_SetExplicitRevisionList),
    ZQ_ENTRY(oa_TableSize),
    ZQ_ENTRY(oa_isACgsv),
    ZQ_ENTRY(oa_isACssv),
    ZQ_ENTRY(oa_isChangeLoggedObject),
    ZQ_ENTRY(word_encode),
};

#undef ZQ_ENTRY

// For each listed service, asks the dynamic loader which loaded file holds the service's address,
// and requires that file to be the comm library. If a service were an inline copy in this binary
// or came from another library, it would report a different file.
TEST(LibraryServices, EveryServiceResolvesInTheLibrary) {
  // The ASSERT_ checks inside the loop return from the test on the first failure, so later entries
  // are then not checked. The EXPECT_ check on the file name lets the loop continue and reports
  // every misplaced service in one run.
  for (const Entry& e : kServices) {
    // Zero-initialized, so dli_fname stays null if dladdr leaves the struct unfilled; the null
    // check two lines down relies on this.
    Dl_info info{};
    // dladdr returns 0 when the address falls in no loaded object. Streaming e.name puts the
    // service's name in the failure output.
    ASSERT_NE(dladdr(e.address, &info), 0) << e.name;
    // This must come before the next line: building a std::string from a null pointer is
    // undefined. Because ASSERT_ returns on failure, the comparison below never sees a null name.
    ASSERT_NE(info.dli_fname, nullptr) << e.name;
    // A substring match on the reported path, so any directory, and suffixes such as
    // "libZoltraComm.so.1", still pass. For example, an address found in the test executable
    // itself would print "<name> resolves in <path of the test binary>".
    EXPECT_NE(std::string(info.dli_fname).find("libZoltraComm.so"), std::string::npos)
        << e.name << " resolves in " << info.dli_fname;
  }
}

}  // namespace
