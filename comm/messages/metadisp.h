// Metadata, fragmentation and connection displays: fragmentation headers of
// the metadata services, Add Values and Query Value, transactions and memory
// blocks, the registration of a connection (reassembled across packets),
// controller log entries, tag mappings, forward open and close, registered
// terminals.
#pragma once
#include <cstdint>

constexpr uint32_t kFragmentHeaderSize = 8;
constexpr uint32_t kReassemblySize = 2048;
constexpr uint32_t kLogEntryRequestSize = 176;
constexpr uint32_t kLogEntryTextField = 84;
constexpr uint32_t kNoHeaderSlots = 20;  // one kept free
constexpr uint16_t kQualifierMax = 1024;

extern "C" {
void oa_DisplayFragmentation(const uint8_t* reply, uint32_t replyLength, const uint8_t* request, uint32_t requestLength,
                             uint16_t service);
uint16_t oa_AddNoReplyHeaderService(uint16_t service);
uint16_t oa_IsNoReplyHeaderService(uint16_t service);
void oa_DisplayMetadataAddValues(const uint8_t* reply, uint32_t length);
void oa_DisplayMetadataQueryValue(const uint8_t* request, uint32_t length);
void oa_DisplayTransactionId(const uint8_t* reply, uint32_t replyLength, const uint8_t* request,
                             uint32_t requestLength);
void oa_DisplayMemoryBlock(const uint8_t* reply, uint32_t replyLength, const uint8_t* request, uint32_t requestLength);
void oa_DisplayRegisterConnection(const uint8_t* request, uint32_t length);
// Restarts the reassembly of connection registrations.
void oa_ResetRegisterConnection();
void oa_DisplayControllerLogEntry(const uint8_t* request, uint32_t length);
void oa_DisplayControllerLogForce(const uint8_t* request, uint32_t length);
void oa_DisplayTagMappingChange(const uint8_t* request, uint32_t length);
void oa_DisplayTagMappingModify(const uint8_t* request, uint32_t length);
void oa_DisplayTagMappingList(uint32_t firstEntry, const uint8_t* reply, uint32_t length);
uint32_t oa_DisplayNewForwardOpen_Send(const uint8_t* data, uint32_t length);
uint32_t oa_DisplayNewForwardOpen_Reply(const uint8_t* data, uint32_t length);
uint32_t oa_DisplayForwardClose_Send(const uint8_t* data, uint32_t length);
uint32_t oa_DisplayForwardClose_Reply(const uint8_t* data, uint32_t length);
void oa_DisplayRegisteredTerminals(const uint8_t* reply, uint32_t length);
}
