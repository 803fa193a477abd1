// Request paths for callers outside the library: QxASAInternalObjectID owns
// one chain of request-path levels (comm/core/ioi.h) and builds, reads and
// encodes it with result codes. A Set writes its segment into the first level
// that has none of that kind (a new level at the tail when every level has
// one); a Get takes the first segment of its kind out of the chain.
//
// The factories make objects from nothing, from wire bytes or from tag text;
// the tag and port-segment EPATH functions build and read the two small paths
// the packet servers exchange. Objects the factories make belong to the
// caller, which deletes them.
//
// Buffers carry their room in and their length out: a buffer too short gives
// kIoiBufferTooSmall with the length needed, and nothing is copied or taken.
// Decoders take the number of bytes they may read and never read past it.
#pragma once
#include <cstdint>
#include <vector>

#include "comm/core/ioi.h"
#include "platform/types.h"

namespace zc {
constexpr HRESULT kIoiNoLevel = ZQ_HR(0x80042515);         // the object has no path level
constexpr HRESULT kIoiBufferTooSmall = ZQ_HR(0x80042517);  // the length needed is returned
constexpr HRESULT kIoiBadArgument = ZQ_HR(0x80042518);     // an invalid argument or path
constexpr HRESULT kIoiSegmentAbsent = ZQ_HR(0x80042526);   // the segment is not in the path

constexpr uint16_t kTagObjectClass = 0x6A;  // the class of a tag named by its number
}  // namespace zc

class QxASAInternalObjectID;

extern "C" {
// *out = a new object with one empty level. kIoiBadArgument for a null out,
// E_OUTOFMEMORY when the object cannot be made, kIoiNoLevel when its level
// cannot; *out stays null on failure.
HRESULT QxCreateIOI(QxASAInternalObjectID** out);
// *out = a new object holding the path of the length bytes at data (mode as
// in EncodeIOI). kIoiBadArgument for a null argument, fewer than 2 bytes, a
// size of 0 words, a one-byte size followed by 0, a 16-bit size of more than
// 255 words, or bytes that are no path or end inside it.
HRESULT QxDecodeIOI(QxASAInternalObjectID** out, const BYTE* data, uint32_t length, uint16_t mode);
// *out = a new object holding the path of a tag text (Program:Main.Recipe[3]);
// kIoiBadArgument when the text is null or fails the tag audit.
HRESULT QxParseIOITagString(QxASAInternalObjectID** out, const char* text);

// The path of tag tagNumber (class 0x6A, instance tagNumber) with a one-byte
// size: tag 5 is 02 20 6A 24 05. E_INVALIDARG for a null buffer or length or
// tag 0, kIoiBadArgument above 65535, kIoiBufferTooSmall as for EncodeIOI.
HRESULT QxEncodeTagEPATH(BYTE* buffer, uint16_t* length, uint32_t tagNumber);
// The tag number of such a path at data (length bytes). *tagNumber = 0 first;
// E_INVALIDARG for null arguments; kIoiBadArgument when the bytes are no path,
// the class is not 0x6A, or a second class follows (*tagNumber already set);
// kIoiSegmentAbsent when there is no instance.
HRESULT QxDecodeTagEPATH(uint32_t* tagNumber, const BYTE* data, uint32_t length);

// A path of the one port segment with a 16-bit size: port 1, link address 0
// is 01 00 01 00. E_INVALIDARG for a null length or an empty link; otherwise
// as SetPort and EncodeIOI.
HRESULT QxEncodeIOIEPathFromPortSegment(BYTE* buffer, uint16_t* length, uint8_t port, const std::vector<uint8_t>& link);
// The port segment of a path at data (length bytes), with a 16-bit size or,
// when that is no path, a one-byte size. port = 0 and link emptied first;
// E_INVALIDARG for null data; kIoiBadArgument when neither form is a path;
// kIoiSegmentAbsent when it holds no port segment.
HRESULT QxDecodeIOIPortSegmentFromEPath(uint8_t& port, std::vector<uint8_t>& link, const BYTE* data, uint32_t length);
}

class QxASAInternalObjectID {
 public:
  // A deep copy of the other object's chain (no level when other is null,
  // has none, or the copy fails).
  explicit QxASAInternalObjectID(QxASAInternalObjectID* other);
  QxASAInternalObjectID(const QxASAInternalObjectID&) = delete;
  QxASAInternalObjectID& operator=(const QxASAInternalObjectID&) = delete;
  virtual ~QxASAInternalObjectID();

  // Every member gives kIoiNoLevel when the object has no level (ResetIOI
  // tries to make one). Setters give kIoiBadArgument when the chain refuses
  // the segment (a value out of range, a text or link address longer than
  // its field, 255 segments already) and leave the path unchanged.
  HRESULT SetClass(uint16_t classId);
  HRESULT SetInstance(uint32_t instance);  // at most 65535
  HRESULT SetElement(uint16_t element);
  HRESULT SetElement(uint32_t element);
  HRESULT SetSymbol(const char* text);  // at most 253 bytes
  // data: the word count n, then 2n bytes; the path keeps a copy of them.
  HRESULT SetData(const BYTE* data);
  // The same from a buffer of size bytes: kIoiBadArgument when it holds fewer
  // than 2n + 1.
  HRESULT SetData(const BYTE* data, uint32_t size);
  HRESULT SetAttribute(uint16_t attribute);
  HRESULT SetElectronicKey(uint16_t vendor, uint16_t deviceType, uint16_t productCode, uint8_t major, uint8_t minor);
  // E_INVALIDARG for an empty link; kIoiBadArgument for one longer than 60
  // bytes.
  HRESULT SetPort(uint8_t port, const std::vector<uint8_t>& link);
  // Frees the chain and starts one empty level.
  HRESULT ResetIOI();

  // The path's wire form: a size in 16-bit words (one byte when mode bit 0 is
  // set, else a little-endian u16), then the segments. *length: the room at
  // buffer in, the bytes of the path out (also when the room is too short:
  // kIoiBufferTooSmall, nothing written). A null buffer asks for the length
  // only. kIoiBadArgument for a null length or a path its size cannot state.
  HRESULT EncodeIOI(BYTE* buffer, uint16_t mode, uint16_t* length) const;

  // Getters take the first segment of their kind out of the chain.
  // kIoiBadArgument for a null output, kIoiSegmentAbsent when there is none.
  HRESULT GetClass(uint16_t* classId);
  HRESULT GetInstance(uint32_t* instance);
  HRESULT GetElement(uint16_t* element);  // the low half
  HRESULT GetElement(uint32_t* element);
  HRESULT GetAttribute(uint16_t* attribute);
  // The symbol's n bytes (and a terminator when there is room): *length is
  // the room in, n out; kIoiBufferTooSmall when n exceeds the room, and the
  // symbol stays in the path.
  HRESULT GetSymbol(char* text, uint16_t* length);
  // The data segment (word count byte and words) the same way.
  HRESULT GetData(BYTE* data, uint16_t* length);
  // Null outputs are allowed (that part is not returned).
  HRESULT GetElectronicKey(uint16_t* vendor, uint16_t* deviceType, uint16_t* productCode, uint8_t* major,
                           uint8_t* minor);
  HRESULT GetPort(uint8_t& port, std::vector<uint8_t>& link);

  // The path as tag text with its terminator. *length: the room in; out the
  // text's length, or when the text and terminator need more room than
  // given, kIoiBufferTooSmall with the room needed (nothing copied).
  // E_OUTOFMEMORY when the work area cannot be had.
  HRESULT FormatTagString(char* text, uint16_t* length) const;

  // The chain itself, for the request builders (null when the object has no
  // level).
  QxIOI* ioi() const { return head_; }

 protected:
  QxASAInternalObjectID();

 private:
  friend HRESULT QxCreateIOI(QxASAInternalObjectID** out);
  friend HRESULT QxDecodeIOI(QxASAInternalObjectID** out, const BYTE* data, uint32_t length, uint16_t mode);
  friend HRESULT QxParseIOITagString(QxASAInternalObjectID** out, const char* text);

  QxIOI* head_ = nullptr;  // the first level; null only when making a level failed
};
