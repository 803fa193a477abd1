// UDT template codec (see udt.h).
#include "comm/messages/udt.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/codec.h"
#include "comm/messages/logvalue.h"
#include "formats/bytes.h"

namespace {

namespace zb = zq::bytes;

constexpr int32_t kExportFail = static_cast<int32_t>(0x80004005);
constexpr int32_t kExportBadArgument = static_cast<int32_t>(0x80042518);

// Length of the NUL-terminated text at `at`, or -1 when it is not terminated
// inside the buffer.
int64_t text_length(std::span<const uint8_t> b, size_t at) {
  if (at >= b.size()) return -1;
  const void* nul = std::memchr(b.data() + at, 0, b.size() - at);
  return nul ? static_cast<const uint8_t*>(nul) - (b.data() + at) : -1;
}

// Position behind the template name and the first `names` member names, or
// -1 when a name is not terminated inside the buffer.
int64_t names_end(std::span<const uint8_t> b, uint16_t count, uint16_t names) {
  size_t at = size_t(count) * kTemplateSlotSize;
  for (uint32_t k = 0; k <= names; ++k) {
    const int64_t len = text_length(b, at);
    if (len < 0) return -1;
    at += size_t(len) + 1;
  }
  return int64_t(at);
}

std::string padded(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

void log_name_line(const char* verb, const char* name, uint16_t index, size_t offset, size_t length) {
  LogTextNewLine(padded(name, kTemplateNameColumn)
                     .append(zc::format(" - %s Member %3u Name at Offset %5u - %u", verb, unsigned(index),
                                        unsigned(offset), unsigned(length)))
                     .c_str());
}

void log_template_head(const char* name, uint16_t count) {
  LogTextNewLine("");
  LogTextNewLine(name);
  LogTextNewLine(padded(" ", kTemplateNameColumn)
                     .append(zc::format(" - Reading Template   Name at Offset %5u - %u",
                                        unsigned(count) * kTemplateSlotSize, unsigned(std::strlen(name) + 1)))
                     .c_str());
}

const char* safe_text(std::span<const uint8_t> b, size_t at) {
  return text_length(b, at) >= 0 ? reinterpret_cast<const char*>(b.data() + at) : "";
}

}  // namespace

extern "C" {

uint16_t oa_PackTemplateName(uint8_t* buffer, uint16_t* size, const char* name, uint16_t count) {
  if (!buffer || !size || count == 0) return kTemplateFail;
  std::span<uint8_t> b(buffer, *size);
  zb::fill(b, 0, b.size(), 0xFF);
  const size_t len = name ? std::strlen(name) : 0;
  const size_t needed = size_t(count) * kTemplateSlotSize + len + 1;
  if (needed > b.size()) {
    *size = needed > 0xFFFF ? 0xFFFF : uint16_t(needed);
    return kTemplateFail;
  }
  zb::store_bytes(b, size_t(count) * kTemplateSlotSize, len ? name : "", len + 1);
  *size = uint16_t(needed);
  return 0;
}

uint16_t oa_PackTemplateMember(uint8_t* buffer, uint16_t* size, uint16_t info, uint16_t type, uint32_t offset,
                               uint16_t sixth, uint16_t seventh, const char* name, uint16_t index, uint16_t count) {
  if (!buffer || !size || count == 0 || index >= count) return kTemplateFail;
  std::span<uint8_t> b(buffer, *size);
  const int64_t at = names_end(b, count, index);
  if (at < 0) return kTemplateFail;  // the names before it are not in place
  const size_t len = name ? std::strlen(name) : 0;
  const size_t needed = size_t(at) + len + 1;
  if (needed > b.size()) {
    *size = needed > 0xFFFF ? 0xFFFF : uint16_t(needed);
    return kTemplateFail;
  }
  if (index == 0) {
    const char* tname = reinterpret_cast<const char*>(buffer + size_t(count) * kTemplateSlotSize);
    log_template_head(tname, count);
  }
  const size_t slot = size_t(index) * kTemplateSlotSize;
  zb::store<uint16_t>(b, slot + kTemplateSlotInfoAt, info);
  zb::store<uint16_t>(b, slot + kTemplateSlotTypeAt, type);
  const uint32_t word = (offset & kTemplateOffsetMask) | (uint32_t(seventh & 3) << 28) | (uint32_t(sixth & 3) << 30);
  zb::store<uint32_t>(b, slot + kTemplateSlotOffsetAt, word);
  zb::store_bytes(b, size_t(at), len ? name : "", len + 1);
  if (len) log_name_line("Packing", name, index, size_t(at), len + 1);
  // Zero bytes to the next multiple of 4, inside the buffer.
  const size_t pad_end = std::min((needed + 3) & ~size_t(3), b.size());
  zb::fill(b, needed, pad_end - needed, 0);
  *size = uint16_t(pad_end);
  return 0;
}

uint16_t oa_GetTemplateMemberCount(const uint8_t* buffer, uint32_t length) {
  if (!buffer) return 0;
  for (uint32_t slot = 0; size_t(slot) + kTemplateSlotSize <= length; slot += kTemplateSlotSize) {
    bool text = true;
    for (uint32_t k = 0; k < kTemplateSlotSize; ++k) {
      const uint8_t c = buffer[slot + k];
      if (c != 0 && (c < 0x20 || c > 0x7E)) text = false;
    }
    if (text) return slot / kTemplateSlotSize > 0xFFFF ? 0 : uint16_t(slot / kTemplateSlotSize);
  }
  return 0;
}

uint32_t oa_GetTemplateSize(const uint8_t* buffer, uint32_t length) {
  if (!buffer) return 0;
  uint32_t n = length;
  while (n > 0 && buffer[n - 1] == 0xFF) --n;
  if (n < 8 || n % 4 != 0) {
    as_DebugCheckpoint("STEP; SHOW CALLS");
    return 0;
  }
  return n;
}

uint16_t oa_ParseTemplateName(const uint8_t* buffer, uint32_t length, const char** name, uint16_t* count) {
  if (!buffer) return kTemplateFail;
  const uint16_t n = oa_GetTemplateMemberCount(buffer, length);
  if (count) *count = n;
  if (n == 0) return kTemplateFail;
  if (name) *name = safe_text({buffer, length}, size_t(n) * kTemplateSlotSize);
  return 0;
}

uint16_t oa_ParseTemplateMember(const uint8_t* buffer, uint32_t length, uint16_t* info, uint16_t* type,
                                uint32_t* offset, uint16_t* sixth, uint16_t* seventh, const char** name, uint16_t index,
                                uint16_t count) {
  if (!buffer || count == 0 || index >= count) return kTemplateFail;
  std::span<const uint8_t> b(buffer, length);
  const size_t slot = size_t(index) * kTemplateSlotSize;
  if (!zb::fits(b.size(), slot, kTemplateSlotSize)) return kTemplateFail;
  if (index == 0) log_template_head(safe_text(b, size_t(count) * kTemplateSlotSize), count);
  const int64_t at = names_end(b, count, index);
  // The member's name: an empty text when it runs past the end.
  const int64_t len = at < 0 ? -1 : text_length(b, size_t(at));
  const char* nm = len >= 0 ? reinterpret_cast<const char*>(buffer + at) : "";
  if (len > 0) log_name_line("Parsing", nm, index, size_t(at), size_t(len) + 1);
  const uint32_t word = zb::get<uint32_t>(b, slot + kTemplateSlotOffsetAt);
  if (info) *info = zb::get<uint16_t>(b, slot + kTemplateSlotInfoAt);
  if (type) *type = zb::get<uint16_t>(b, slot + kTemplateSlotTypeAt);
  if (offset) *offset = word & kTemplateOffsetMask;
  if (seventh) *seventh = uint16_t((word >> 28) & 3);
  if (sixth) *sixth = uint16_t(word >> 30);
  if (name) *name = nm;
  return 0;
}

uint16_t oa_CalculateTemplateHandle(const uint8_t* buffer, uint32_t length, uint16_t* handle) {
  if (!buffer || !handle) return kTemplateFail;
  const uint32_t size = oa_GetTemplateSize(buffer, length);
  const uint16_t count = size ? oa_GetTemplateMemberCount(buffer, size) : 0;
  std::span<const uint8_t> b(buffer, size);
  uint32_t crc = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t slot = size_t(i) * kTemplateSlotSize;
    const uint16_t type = zb::get<uint16_t>(b, slot + kTemplateSlotTypeAt);
    const uint16_t info = (type & kTemplateTypeArray) ? zb::get<uint16_t>(b, slot + kTemplateSlotInfoAt) : 0;
    as_CalculateCRC(uint8_t(type), &crc);
    as_CalculateCRC(uint8_t(type >> 8), &crc);
    as_CalculateCRC(uint8_t(info), &crc);
    as_CalculateCRC(uint8_t(info >> 8), &crc);
  }
  *handle = uint16_t(crc);
  return 0;
}

uint16_t oa_IsStringTemplate(const uint8_t* buffer, uint32_t length) {
  if (!buffer || oa_GetTemplateMemberCount(buffer, length) != 2) return 0;
  std::span<const uint8_t> b(buffer, length);
  return zb::get<uint16_t>(b, 0) == 0 && zb::get<uint16_t>(b, 2) == 0x00C4 && zb::get<uint16_t>(b, 8) != 0 &&
         zb::get<uint16_t>(b, 10) == 0x20C2;
}

void oa_DisplayTemplate(const uint8_t* buffer, uint32_t length, uint16_t count) {
  if (!buffer || length < kTemplateSlotSize) return;
  CommLogFileCriticalSection lock;
  std::span<const uint8_t> b(buffer, length);
  const uint16_t found = oa_GetTemplateMemberCount(buffer, length);
  uint16_t n = found;
  if (count && count != found) {
    as_DebugCheckpoint("STEP; SHOW CALLS");
    n = count;
  }
  // Members whose slot lies outside the buffer are not shown.
  n = uint16_t(std::min<uint32_t>(n, length / kTemplateSlotSize));
  struct Row {
    std::string name, type;
    uint16_t info, typeWord;
    uint32_t offset;
  };
  std::vector<Row> rows;
  size_t name_width = 0, type_width = 0;
  int64_t at = names_end(b, n, 0);  // behind the template name
  for (uint16_t i = 0; i < n; ++i) {
    Row r;
    const size_t slot = size_t(i) * kTemplateSlotSize;
    r.info = zb::get<uint16_t>(b, slot + kTemplateSlotInfoAt);
    r.typeWord = zb::get<uint16_t>(b, slot + kTemplateSlotTypeAt);
    r.offset = zb::get<uint32_t>(b, slot + kTemplateSlotOffsetAt) & kTemplateOffsetMask;
    const int64_t len = at < 0 ? -1 : text_length(b, size_t(at));
    r.name = len >= 0 ? std::string(reinterpret_cast<const char*>(buffer + at), size_t(len)) : "";
    at = len >= 0 ? at + len + 1 : -1;
    if (r.typeWord & kTemplateTypeArray) r.name += zc::format("[%u]", unsigned(r.info));
    r.type = zc::type_word_text(r.typeWord);
    name_width = std::max(name_width, r.name.size());
    type_width = std::max(type_width, r.type.size());
    rows.push_back(std::move(r));
  }
  if (name_width == 0) name_width = kTemplateNameColumn;
  name_width += 4;
  if (type_width == 0) type_width = std::strlen("<UDT ffffh/7fffh (65535/32767)>");
  LogTextNewLine("");
  LogTextNewLine(safe_text(b, size_t(found) * kTemplateSlotSize));
  LogTextNewLine(std::string(name_width + type_width + 2, ' ').append("Info  Type   Offset").c_str());
  for (const Row& r : rows) {
    LogTextNewLine(padded("  " + r.name, name_width).c_str());
    LogText(padded(r.type, type_width + 2).c_str());
    LogText(zc::format("%04x  %04x  %08x", unsigned(r.info), unsigned(r.typeWord), unsigned(r.offset)).c_str());
  }
}

int32_t QxPackTemplateName(uint8_t* buffer, uint16_t* size, const char* name, uint16_t count) {
  return oa_PackTemplateName(buffer, size, name, count) ? kExportFail : 0;
}
int32_t QxPackTemplateMember(uint8_t* buffer, uint16_t* size, uint16_t info, uint16_t type, uint32_t offset,
                             uint16_t sixth, uint16_t seventh, const char* name, uint16_t index, uint16_t count) {
  return oa_PackTemplateMember(buffer, size, info, type, offset, sixth, seventh, name, index, count) ? kExportFail : 0;
}
int32_t QxParseTemplateName(const uint8_t* buffer, uint32_t length, const char** name, uint16_t* count) {
  return oa_ParseTemplateName(buffer, length, name, count) ? kExportFail : 0;
}
int32_t QxParseTemplateMember(const uint8_t* buffer, uint32_t length, uint16_t* info, uint16_t* type, uint32_t* offset,
                              uint16_t* sixth, uint16_t* seventh, const char** name, uint16_t index, uint16_t count) {
  return oa_ParseTemplateMember(buffer, length, info, type, offset, sixth, seventh, name, index, count) ? kExportFail
                                                                                                        : 0;
}
int32_t QxCalculateTemplateHandle(const uint8_t* buffer, uint32_t length, uint32_t* handle) {
  if (!buffer || length == 0 || !handle) return kExportBadArgument;
  uint16_t h = 0;
  oa_CalculateTemplateHandle(buffer, length, &h);
  *handle = h;
  return 0;
}

}  // extern "C"
