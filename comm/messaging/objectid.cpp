// Request paths for callers outside the library and the tag and port-segment
// EPATH functions.
#include "comm/messaging/objectid.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "comm/core/ioipath.h"

using zc::kIoiBadArgument;
using zc::kIoiBufferTooSmall;
using zc::kIoiNoLevel;
using zc::kIoiSegmentAbsent;

namespace {

// The largest data segment a one-byte word count can describe, so the GetData work area below
// always holds a whole segment.
constexpr uint32_t kMaxDataBytes = 2 * 255 + 1;  // the word count byte and 255 words
constexpr uint16_t kWordSizeForm = 0;            // mode: a 16-bit size (kIoiByteSizeForm: one byte)

// The bytes of a level's symbol as the chain hands them out.
uint16_t symbol_bytes(const QxIOI* l) {
  // No symbol, or a buffer of size 0, yields no bytes; otherwise the length in characters times
  // the character width (a width of 0 counts as 1), capped at kIoiSymbolMaxBytes and at one byte
  // under the buffer size. For example, 10 characters of width 2 give 20 bytes, or 15 when the
  // buffer holds 16.
  if (!l->symbol || !l->symbolBufferSize) return 0;
  uint32_t n = static_cast<uint32_t>(l->symbolLength) * (l->symbolWidth ? l->symbolWidth : 1);
  n = std::min<uint32_t>(n, kIoiSymbolMaxBytes);
  return static_cast<uint16_t>(std::min<uint32_t>(n, l->symbolBufferSize - 1u));
}

// The bytes of a level's data segment as the chain hands them out.
uint16_t data_bytes(const QxIOI* l) {
  if (!l->data) return 0;
  // The smallest of the stated length, the buffer size and kMaxDataBytes, so a segment whose
  // length field exceeds its buffer is never read past that buffer.
  return static_cast<uint16_t>(std::min<uint32_t>({l->dataLength, l->dataBufferSize, kMaxDataBytes}));
}

// Lets each factory hold a half-made object in Owned, so that every early return deletes it;
// release() hands it to the caller only on success.
struct Deleter {
  void operator()(QxASAInternalObjectID* p) const { delete p; }
};
using Owned = std::unique_ptr<QxASAInternalObjectID, Deleter>;

}  // namespace

// head_ is null when the level cannot be made; every member then answers kIoiNoLevel.
QxASAInternalObjectID::QxASAInternalObjectID() : head_(as_CreateIOI(nullptr)) {}

QxASAInternalObjectID::QxASAInternalObjectID(QxASAInternalObjectID* other)
    : head_(other && other->head_ ? as_CopyIOI(other->head_) : nullptr) {}

// The object owns the whole chain, so the levels go with it.
QxASAInternalObjectID::~QxASAInternalObjectID() { as_FreeIOI(head_); }

HRESULT QxASAInternalObjectID::SetClass(uint16_t classId) {
  if (!head_) return kIoiNoLevel;
  return as_SetIOIValue(head_, classId, IOI_CLASS) ? S_OK : kIoiBadArgument;
}

HRESULT QxASAInternalObjectID::SetInstance(uint32_t instance) {
  if (!head_) return kIoiNoLevel;
  // as_SetIOIValue takes 16 bits, so a larger instance is refused rather than cut down: 70000
  // would otherwise become 4464.
  if (instance > 0xFFFF) return kIoiBadArgument;
  return as_SetIOIValue(head_, static_cast<uint16_t>(instance), IOI_INSTANCE) ? S_OK : kIoiBadArgument;
}

// Both overloads end in the 32-bit setter, so there is one path for element values.
HRESULT QxASAInternalObjectID::SetElement(uint16_t element) { return SetElement(static_cast<uint32_t>(element)); }

HRESULT QxASAInternalObjectID::SetElement(uint32_t element) {
  if (!head_) return kIoiNoLevel;
  return as_SetIOIValueLong(head_, element, IOI_ELEMENT) ? S_OK : kIoiBadArgument;
}

HRESULT QxASAInternalObjectID::SetSymbol(const char* text) {
  if (!head_) return kIoiNoLevel;
  if (!text) return kIoiBadArgument;
  return as_SetIOISymbol(head_, text) ? S_OK : kIoiBadArgument;
}

HRESULT QxASAInternalObjectID::SetData(const BYTE* data) {
  if (!head_) return kIoiNoLevel;
  if (!data) return kIoiBadArgument;
  return as_SetIOIData(head_, data) ? S_OK : kIoiBadArgument;
}

HRESULT QxASAInternalObjectID::SetData(const BYTE* data, uint32_t size) {
  if (!head_) return kIoiNoLevel;
  // data[0] is the word count, so the buffer must hold 2n + 1 bytes: a count of 3 needs a size of
  // at least 7. size < 1 is tested first so that data[0] is never read from an empty buffer.
  if (!data || size < 1 || size < 2u * data[0] + 1u) return kIoiBadArgument;
  return as_SetIOIData(head_, data) ? S_OK : kIoiBadArgument;
}

HRESULT QxASAInternalObjectID::SetAttribute(uint16_t attribute) {
  if (!head_) return kIoiNoLevel;
  return as_SetIOIValue(head_, attribute, IOI_ATTRIBUTE) ? S_OK : kIoiBadArgument;
}

HRESULT QxASAInternalObjectID::SetElectronicKey(uint16_t vendor, uint16_t deviceType, uint16_t productCode,
                                                uint8_t major, uint8_t minor) {
  if (!head_) return kIoiNoLevel;
  return as_SetIOIElectronicKey(head_, vendor, deviceType, productCode, major, minor) ? S_OK : kIoiBadArgument;
}

HRESULT QxASAInternalObjectID::SetPort(uint8_t port, const std::vector<uint8_t>& link) {
  if (!head_) return kIoiNoLevel;
  if (link.empty()) return E_INVALIDARG;
  // A link address longer than the level's field is refused whole: a
  // shortened one would address another station.
  if (link.size() > kIoiLinkSize) return kIoiBadArgument;
  // The cast keeps the whole size, because the check above limits it to kIoiLinkSize.
  return as_SetIOIPort(head_, port, link.data(), static_cast<uint8_t>(link.size())) ? S_OK : kIoiBadArgument;
}

HRESULT QxASAInternalObjectID::ResetIOI() {
  // If the new level cannot be made, head_ stays null, and every member gives kIoiNoLevel until a
  // later ResetIOI succeeds.
  as_FreeIOI(head_);
  head_ = as_CreateIOI(nullptr);
  return head_ ? S_OK : kIoiNoLevel;
}

HRESULT QxASAInternalObjectID::EncodeIOI(BYTE* buffer, uint16_t mode, uint16_t* length) const {
  if (!head_) return kIoiNoLevel;
  if (!length) return kIoiBadArgument;
  // The length first: the path is written straight into the caller's buffer,
  // never through a work area it could outgrow.
  const uint32_t n = as_EncodeIOILength(head_, mode);
  if (n == 0 || n > 0xFFFF) return kIoiBadArgument;  // the size field cannot state the path
  // *length is set to the needed size before the room test, so a caller with too little room, or
  // with a null buffer, learns the size to allocate.
  const uint16_t room = *length;
  *length = static_cast<uint16_t>(n);
  if (n > room) return kIoiBufferTooSmall;
  // The encoder must write exactly the measured number of bytes; any other count is reported as a
  // bad path.
  if (buffer && as_EncodeIOI(buffer, head_, mode) != n) return kIoiBadArgument;
  return S_OK;
}

HRESULT QxASAInternalObjectID::GetClass(uint16_t* classId) {
  if (!head_) return kIoiNoLevel;
  if (!classId) return kIoiBadArgument;
  // Presence is checked before the take, so an absent segment gives kIoiSegmentAbsent and the
  // output is left unchanged.
  if (!as_FindIOISegment(head_, IOI_CLASS)) return kIoiSegmentAbsent;
  *classId = as_TakeIOIValue(head_, IOI_CLASS);
  return S_OK;
}

HRESULT QxASAInternalObjectID::GetInstance(uint32_t* instance) {
  if (!head_) return kIoiNoLevel;
  if (!instance) return kIoiBadArgument;
  if (!as_FindIOISegment(head_, IOI_INSTANCE)) return kIoiSegmentAbsent;
  *instance = as_TakeIOIValue(head_, IOI_INSTANCE);
  return S_OK;
}

HRESULT QxASAInternalObjectID::GetElement(uint16_t* element) {
  if (!head_) return kIoiNoLevel;
  if (!element) return kIoiBadArgument;
  // The element is read through the 32-bit getter and only its low half is kept: 0x12345 is
  // returned as 0x2345. On failure *element is not written.
  uint32_t value = 0;
  const HRESULT hr = GetElement(&value);
  if (hr == S_OK) *element = static_cast<uint16_t>(value);
  return hr;
}

HRESULT QxASAInternalObjectID::GetElement(uint32_t* element) {
  if (!head_) return kIoiNoLevel;
  if (!element) return kIoiBadArgument;
  if (!as_FindIOISegment(head_, IOI_ELEMENT)) return kIoiSegmentAbsent;
  *element = as_TakeIOIValueLong(head_, IOI_ELEMENT);
  return S_OK;
}

HRESULT QxASAInternalObjectID::GetAttribute(uint16_t* attribute) {
  if (!head_) return kIoiNoLevel;
  if (!attribute) return kIoiBadArgument;
  if (!as_FindIOISegment(head_, IOI_ATTRIBUTE)) return kIoiSegmentAbsent;
  *attribute = as_TakeIOIValue(head_, IOI_ATTRIBUTE);
  return S_OK;
}

HRESULT QxASAInternalObjectID::GetSymbol(char* text, uint16_t* length) {
  if (!head_) return kIoiNoLevel;
  if (!text || !length) return kIoiBadArgument;
  QxIOI* level = as_FindIOISegment(head_, IOI_SYMBOL);
  if (!level) return kIoiSegmentAbsent;
  // The size is measured before anything is taken, so a short buffer leaves the symbol in the path
  // for a retry with the returned length.
  const uint16_t n = symbol_bytes(level);
  const uint16_t room = *length;
  *length = n;
  if (n > room) return kIoiBufferTooSmall;  // the symbol stays for a retry
  // The work area receives the whole symbol and only n bytes are copied out. A terminator is
  // written only when the room exceeds n, so a buffer of exactly n bytes gets the bytes without
  // one.
  char work[kIoiSymbolBufferSize] = {};
  as_TakeIOISymbol(head_, work);
  std::memcpy(text, work, n);
  if (n < room) text[n] = '\0';
  return S_OK;
}

HRESULT QxASAInternalObjectID::GetData(BYTE* data, uint16_t* length) {
  if (!head_) return kIoiNoLevel;
  if (!data || !length) return kIoiBadArgument;
  QxIOI* level = as_FindIOISegment(head_, IOI_DATA);
  if (!level) return kIoiSegmentAbsent;
  const uint16_t n = data_bytes(level);
  const uint16_t room = *length;
  *length = n;
  if (n > room) return kIoiBufferTooSmall;  // the segment stays for a retry
  BYTE work[kMaxDataBytes] = {};
  const uint16_t taken = as_TakeIOIData(head_, work);
  // At most n bytes are copied, even if the take hands back more than the measured size.
  std::memcpy(data, work, std::min(taken, n));
  return S_OK;
}

HRESULT QxASAInternalObjectID::GetElectronicKey(uint16_t* vendor, uint16_t* deviceType, uint16_t* productCode,
                                                uint8_t* major, uint8_t* minor) {
  if (!head_) return kIoiNoLevel;
  // The outputs are not checked here; the take accepts null for any part that is not wanted.
  if (!as_FindIOISegment(head_, IOI_EKEY)) return kIoiSegmentAbsent;
  as_TakeIOIElectronicKey(head_, vendor, deviceType, productCode, major, minor);
  return S_OK;
}

HRESULT QxASAInternalObjectID::GetPort(uint8_t& port, std::vector<uint8_t>& link) {
  if (!head_) return kIoiNoLevel;
  if (!as_FindIOISegment(head_, IOI_PORT)) return kIoiSegmentAbsent;
  uint8_t bytes[kIoiLinkSize] = {};
  uint8_t size = 0;
  uint8_t number = 0;
  // The vector gets its room first, so that no failure leaves the segment
  // taken and lost.
  try {
    link.reserve(kIoiLinkSize);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  as_TakeIOIPort(head_, &number, bytes, &size);
  port = number;
  // The copied length is capped at kIoiLinkSize, the size of the local array, whatever size the
  // take reports.
  link.assign(bytes, bytes + std::min<uint8_t>(size, kIoiLinkSize));
  return S_OK;
}

HRESULT QxASAInternalObjectID::FormatTagString(char* text, uint16_t* length) const {
  if (!head_) return kIoiNoLevel;
  if (!length) return kIoiBadArgument;
  // The work area comes from nothrow new, so a failed allocation returns E_OUTOFMEMORY instead of
  // throwing across the C interface.
  std::unique_ptr<char[]> work(new (std::nothrow) char[kIoiFormatWorkArea]);
  if (!work) return E_OUTOFMEMORY;
  // Starts the text empty, for the case where the formatter writes nothing.
  work[0] = '\0';
  const uint16_t n = as_hIOI_Format(work.get(), kIoiFormatWorkArea, head_);
  const uint16_t room = *length;
  // The terminator needs one byte more than the text, so equal sizes are too small: a text of 10
  // with room 10 returns 11. This test comes before the null-text test, so a room of 0 works as a
  // size query.
  if (n >= room) {
    *length = static_cast<uint16_t>(n + 1);
    return kIoiBufferTooSmall;
  }
  if (!text) return kIoiBadArgument;
  *length = n;
  std::memcpy(text, work.get(), n);
  text[n] = '\0';
  return S_OK;
}

extern "C" {

// *out is nulled first, so no failure path leaves a stale pointer; Owned deletes the object when
// its level could not be made.
HRESULT QxCreateIOI(QxASAInternalObjectID** out) {
  if (!out) return kIoiBadArgument;
  *out = nullptr;
  Owned made(new (std::nothrow) QxASAInternalObjectID());
  if (!made) return E_OUTOFMEMORY;
  if (!made->head_) return kIoiNoLevel;
  *out = made.release();
  return S_OK;
}

HRESULT QxDecodeIOI(QxASAInternalObjectID** out, const BYTE* data, uint32_t length, uint16_t mode) {
  if (!out) return kIoiBadArgument;
  *out = nullptr;
  if (!data || length < 2) return kIoiBadArgument;
  // Bit kIoiByteSizeForm of mode chooses the size form; every other bit is ignored here.
  const bool byte_size = mode & kIoiByteSizeForm;
  // A path of no words; a one-byte size followed by no segment; a 16-bit
  // size whose high byte is set.
  if (data[0] == 0 || (data[1] == 0 && byte_size) || (data[1] != 0 && !byte_size)) return kIoiBadArgument;
  QxASAInternalObjectID* raw = nullptr;
  HRESULT hr = QxCreateIOI(&raw);
  if (hr != S_OK) return hr;
  Owned made(raw);
  // The decoder fills the new object's empty level; on failure Owned deletes the object.
  if (!as_DecodeIOI(made->head_, data, length, mode)) return kIoiBadArgument;
  *out = made.release();
  return S_OK;
}

HRESULT QxParseIOITagString(QxASAInternalObjectID** out, const char* text) {
  if (!out) return kIoiBadArgument;
  *out = nullptr;
  if (!text) return kIoiBadArgument;
  QxASAInternalObjectID* raw = nullptr;
  HRESULT hr = QxCreateIOI(&raw);
  if (hr != S_OK) return hr;
  Owned made(raw);
  // The text is parsed before the empty level is freed, so a failed parse leaves the object whole
  // for Owned to delete.
  QxIOI* parsed = as_ParseIOITagString(text);
  if (!parsed) return kIoiBadArgument;
  as_FreeIOI(made->head_);
  made->head_ = parsed;
  *out = made.release();
  return S_OK;
}

HRESULT QxEncodeTagEPATH(BYTE* buffer, uint16_t* length, uint32_t tagNumber) {
  // Tag 0 is refused here; a tag above 65535 stops at SetInstance with kIoiBadArgument.
  if (!buffer || !length || tagNumber == 0) return E_INVALIDARG;
  QxASAInternalObjectID* raw = nullptr;
  HRESULT hr = QxCreateIOI(&raw);
  if (hr != S_OK) return hr;
  Owned path(raw);
  if ((hr = path->SetClass(zc::kTagObjectClass)) != S_OK) return hr;
  if ((hr = path->SetInstance(tagNumber)) != S_OK) return hr;
  return path->EncodeIOI(buffer, kIoiByteSizeForm, length);
}

HRESULT QxDecodeTagEPATH(uint32_t* tagNumber, const BYTE* data, uint32_t length) {
  if (!tagNumber || !data) return E_INVALIDARG;
  *tagNumber = 0;
  QxASAInternalObjectID* raw = nullptr;
  HRESULT hr = QxDecodeIOI(&raw, data, length, kIoiByteSizeForm);
  if (hr != S_OK) return hr;
  Owned path(raw);
  uint16_t classId = 0;
  // Each Get takes its segment out, so this call consumes the first class and the later GetClass
  // sees only a second one.
  if (path->GetClass(&classId) != S_OK || classId != zc::kTagObjectClass) return kIoiBadArgument;
  uint32_t instance = 0;
  if ((hr = path->GetInstance(&instance)) != S_OK) return hr;
  *tagNumber = instance;
  // A second class names an object inside the tag: no tag path.
  if (path->GetClass(&classId) != kIoiSegmentAbsent) return kIoiBadArgument;
  return S_OK;
}

HRESULT QxEncodeIOIEPathFromPortSegment(BYTE* buffer, uint16_t* length, uint8_t port,
                                        const std::vector<uint8_t>& link) {
  // A null buffer is passed through, so EncodeIOI treats the call as a length query; an empty link
  // fails in SetPort with E_INVALIDARG.
  if (!length) return E_INVALIDARG;
  QxASAInternalObjectID* raw = nullptr;
  HRESULT hr = QxCreateIOI(&raw);
  if (hr != S_OK) return hr;
  Owned path(raw);
  if ((hr = path->SetPort(port, link)) != S_OK) return hr;
  return path->EncodeIOI(buffer, kWordSizeForm, length);
}

HRESULT QxDecodeIOIPortSegmentFromEPath(uint8_t& port, std::vector<uint8_t>& link, const BYTE* data, uint32_t length) {
  port = 0;
  link.clear();
  if (!data) return E_INVALIDARG;
  QxASAInternalObjectID* raw = nullptr;
  HRESULT hr = QxDecodeIOI(&raw, data, length, kWordSizeForm);
  // Only a rejected word form is retried in the one-byte form. For example, 01 01 00 fails the
  // word form because data[1] is not 0, and then decodes as one word holding port 1 and link 0.
  // QxDecodeIOI nulls raw before the retry.
  if (hr == kIoiBadArgument) hr = QxDecodeIOI(&raw, data, length, kIoiByteSizeForm);
  if (hr != S_OK) return hr;
  Owned path(raw);
  return path->GetPort(port, link);
}

}  // extern "C"
