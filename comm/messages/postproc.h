// Reply post-processing: a reply, or a request and its reply, decoded into
// the packet log in the terms of the object that was addressed. The decoder
// is chosen by the reply's internal service number. One case does more than
// log: a successful Reset of the Identity object logs that the device was
// cleared and waits for the configured delay before it returns.
//
// Reply layout: reply service (bit 0x80 set), reserved byte, general status,
// count of extended status words, the words, then the data. Request layout:
// service, path size in words, the path, then the data. Only replies of
// general status 0, 6, 0x0A and 0x1E are decoded. Every length is taken from
// the caller; nothing is read past it, and a packet shorter than its own
// header has no data.
//
// Every decode runs under LogFileCS, so that one reply's lines stay
// together. The Reset wait is the exception: the lock is released for the
// wait (all the levels the calling thread holds) and taken again after it,
// so other threads' log output goes on while the caller waits. The wait
// follows the platform clock.
//
// This is the one dispatcher by internal service number: the packet-log
// pair decoder (cm_LogRequestReply), the single replies of a multiple-service
// dump and the transmit diagnostics all reach the displays through it, and it
// calls them directly (data-table reads, the multiple-service dump, created
// instances, instance lists, rung information, change-log and autoscan,
// file manager, metadata, connection and controller-object displays).
#pragma once
#include <cstdint>

// General statuses of replies that are decoded.
constexpr uint8_t kReplyStatusSuccess = 0x00;
constexpr uint8_t kReplyStatusPartial = 0x06;
constexpr uint8_t kReplyStatusAttributeList = 0x0A;
constexpr uint8_t kReplyStatusEmbedded = 0x1E;
// The data display gets the data in pieces of at most this many bytes.
constexpr uint32_t kDataDisplayPiece = 65536;
// The data-type header of a data-table read is decoded over at most this
// many bytes when the data is too long for a 16-bit length.
constexpr uint32_t kReadTypeHeaderLimit = 20;

extern "C" {
void AiProcessReply32(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context, const uint8_t* reply,
                      uint32_t replyLength);
void AiProcessReply16(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context, const uint8_t* reply,
                      uint16_t replyLength);
void abm_AiProcessReply32(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context,
                          const uint8_t* reply, uint32_t replyLength);
void AiProcessRequestReply32(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context,
                             const uint8_t* reply, uint32_t replyLength, const uint8_t* request,
                             uint32_t requestLength);
}
