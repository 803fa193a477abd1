#include "comm/messages/createinst.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "comm/core/aslog.h"
#include "comm/core/classrev.h"
#include "comm/core/ioipath.h"
#include "comm/core/numfmt.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/classobj.h"
#include "comm/messages/generic.h"
#include "comm/messages/instance.h"
#include "comm/messages/itemmask.h"
#include "formats/bytes.h"

namespace {

namespace bytes = zq::bytes;

constexpr uint16_t kInstanceTable = 1;
constexpr uint32_t kTargetsAll = 0xFFFFFFFF;

void checkpoint() { as_DebugCheckpoint("STEP; SHOW CALLS"); }

// Owns a copy of a store for the length of one call.
struct CdiCopy {
  CDIItemStore* store;
  explicit CdiCopy(const CDIItemStore* s) : store(cm_CopyCDI(s)) {}
  ~CdiCopy() { cm_FreeCDI(store); }
  CdiCopy(const CdiCopy&) = delete;
  CdiCopy& operator=(const CdiCopy&) = delete;
};

// A create attribute list under construction: u16 count, then the entries.
class CreateList {
 public:
  explicit CreateList(uint16_t classId) : class_(classId), buf_(kCreateListLimit, 0) {}
  // Packs a value given as a number through the class's instance table.
  void number(uint16_t attribute, uint64_t value) {
    uint32_t offset = 0, size = 0;
    if (!zc::attribute_offset(class_, kInstanceTable, attribute, &offset, &size)) return;
    std::vector<uint8_t> image(size_t(offset) + size, 0);
    for (uint32_t i = 0; i < size && i < 8; ++i) image[offset + i] = uint8_t(value >> (8 * i));
    image_attribute(attribute, image.data(), uint32_t(image.size()));
  }
  // Packs the attribute from an instance image of the class.
  bool image_attribute(uint16_t attribute, const uint8_t* image, uint32_t imageSize) {
    const uint16_t before = size_;
    size_ = oa_Pack_CreateList(class_, kInstanceTable, attribute, image, imageSize, buf_.data(), uint32_t(buf_.size()));
    if (size_ == 0) size_ = before;
    return size_ > before;
  }
  // The data block: u16 byte count, then the list.
  std::vector<uint8_t> block() const {
    std::vector<uint8_t> b(kCmDataBlockCountSize + size_);
    bytes::store<uint16_t>(b, 0, size_);
    std::memcpy(b.data() + kCmDataBlockCountSize, buf_.data(), size_);
    return b;
  }
  uint16_t classId() const { return class_; }
  void set_class(uint16_t classId) { class_ = classId; }

 private:
  uint16_t class_;
  std::vector<uint8_t> buf_;
  uint16_t size_ = 2;
};

std::vector<uint8_t> block_of(std::span<const uint8_t> data) {
  std::vector<uint8_t> b(kCmDataBlockCountSize + data.size());
  bytes::store<uint16_t>(b, 0, uint16_t(data.size()));
  if (!data.empty()) std::memcpy(b.data() + kCmDataBlockCountSize, data.data(), data.size());
  return b;
}

// The set list's attributes packed from its value image by its class's
// instance table.
void pack_set_list(CreateList& list, uint16_t classId, const uint16_t* ids, const uint8_t* values) {
  list.set_class(classId);
  if (!ids || !values) return;
  const uint32_t imageSize = oa_TableSize(classId, kInstanceTable);
  for (uint16_t i = 0; i < ids[0]; ++i) list.image_attribute(ids[1 + i], values, imageSize);
}

// The description field of an image, checked to lie inside it.
struct DescriptionField {
  uint8_t* length = nullptr;
  uint8_t* text = nullptr;
  uint16_t attribute = 0;
  uint16_t count = 0;
};
bool description_field(uint16_t classId, uint8_t* image, DescriptionField* out) {
  uint16_t classSize = 0, instanceSize = 0;
  if (oa_GetClassStructureSizes(classId, &classSize, &instanceSize) != 0 && instanceSize == 0) return false;
  if (oa_CallDescriptionAttributeFunction(classId, image, &out->length, &out->text, &out->attribute, &out->count) != 0)
    return false;
  if (!image) return true;
  const uint8_t* end = image + instanceSize;
  if (out->length && (out->length < image || out->length + 2 > end)) out->length = nullptr;
  if (out->text && (out->text < image || out->text + size_t(out->count) * kCmDescriptionElementSize > end))
    out->text = nullptr;
  return true;
}

// The element counts of the program-like classes' descriptions must agree.
bool description_sizes_agree() {
  DescriptionField pg, ex, task;
  const bool hasPg = description_field(0x68, nullptr, &pg);
  const bool hasEx = description_field(0x6D, nullptr, &ex);
  const bool hasTask = description_field(0x70, nullptr, &task);
  if (hasPg && hasEx && pg.count != ex.count) return false;
  if (hasPg && hasTask && task.count != 0 && pg.count != task.count) return false;
  return true;
}

// Packs the description attribute of a program-like class; failures log
// their line and pack nothing.
CmStatus pack_description(CreateList& list, uint16_t classId, const char* text, uint16_t padFlag, const char* failure) {
  if (!description_sizes_agree()) {
    LogTextNewLine("ERROR:  Description Array Sizes don't match!");
    checkpoint();
    return kCmDescriptionFailed;
  }
  uint16_t classSize = 0, instanceSize = 0;
  oa_GetClassStructureSizes(classId, &classSize, &instanceSize);
  DescriptionField field;
  std::vector<uint8_t> image(instanceSize ? instanceSize : 1, 0);
  if (instanceSize == 0 || cm_PutDescriptionAttribute(classId, image.data(), text, padFlag) != 0 ||
      !description_field(classId, image.data(), &field) ||
      !list.image_attribute(field.attribute, image.data(), instanceSize)) {
    LogTextNewLine(failure);
  }
  return CM_SUCCESS;
}

}  // namespace

namespace zc {

CmStatus pack_multiple_service(const std::vector<std::vector<uint8_t>>& requests, uint8_t* dest, uint32_t* length) {
  constexpr uint8_t kHeader[kCmMultipleHeaderSize] = {kCmMultipleServicePacket, 0x02, 0x20, 0x02, 0x24, 0x01};
  const uint32_t k = uint32_t(requests.size());
  uint64_t total = kCmMultipleHeaderSize + 2 + 2ull * k;
  for (const auto& r : requests) total += r.size();
  const uint32_t capacity = *length;
  if (total > capacity || !dest || k > 0xFFFF) {
    *length = total > UINT32_MAX ? UINT32_MAX : uint32_t(total);
    return CM_REQUEST_TOO_LARGE;
  }
  std::span<uint8_t> out(dest, size_t(total));
  bytes::store_bytes(out, 0, kHeader, sizeof kHeader);
  bytes::store<uint16_t>(out, kCmMultipleHeaderSize, uint16_t(k));
  uint32_t at = 2 + 2 * k;  // counted from the count word
  for (uint32_t i = 0; i < k; ++i) {
    bytes::store<uint16_t>(out, kCmMultipleHeaderSize + 2 + 2 * i, uint16_t(at));
    bytes::store_bytes(out, kCmMultipleHeaderSize + at, requests[i].data(), requests[i].size());
    at += uint32_t(requests[i].size());
  }
  *length = uint32_t(total);
  return CM_SUCCESS;
}

}  // namespace zc

extern "C" uint16_t cm_PutDescriptionAttribute(uint16_t classId, uint8_t* image, const char* text, uint16_t padFlag) {
  DescriptionField f;
  if (!image || !description_field(classId, image, &f) || !f.text || f.count == 0) return kCmDescriptionFailed;
  const size_t room = size_t(f.count) * kCmDescriptionElementSize;
  std::memset(f.text, 0, room);
  const char* t = text ? text : "";
  const size_t n = strnlen(t, kCmDescriptionElementSize);
  uint16_t lengthWord = 0;
  if (padFlag || n >= kCmDescriptionElementSize) {
    std::memcpy(f.text, t, n);  // padded: the rest stays zero
    lengthWord = kCmDescriptionElementSize;
  } else {
    std::memcpy(f.text, t, n);
    lengthWord = uint16_t(n);
  }
  if (f.length) bytes::store<uint16_t>(std::span<uint8_t>(f.length, 2), 0, lengthWord);
  return 0;
}

extern "C" uint16_t cm_GetDescriptionAttribute(uint16_t classId, uint8_t* image, char* out, uint32_t outSize,
                                               uint16_t* lengthWord) {
  if (lengthWord) *lengthWord = 0;
  if (out && outSize) out[0] = 0;
  DescriptionField f;
  if (!image || !description_field(classId, image, &f)) return kCmDescriptionFailed;
  uint16_t word = 0;
  if (f.length) word = bytes::get<uint16_t>(std::span<const uint8_t>(f.length, 2), 0);
  if (lengthWord) *lengthWord = word;
  if (!f.text || !out || outSize == 0) return 0;
  size_t n = size_t(word ? word : 1) * f.count;
  n = std::min<size_t>({n, size_t(f.count) * kCmDescriptionElementSize, size_t(outSize) - 1});
  std::memcpy(out, f.text, n);
  out[n] = 0;
  return 0;
}

extern "C" CmStatus cm_CreateInstance(QxIOI* ioi, const CDIItemStore* store, uint8_t* dest, uint32_t* length) {
  if (!length) return CM_MISSING_ITEM;
  zc::IoiCopy path(ioi);
  if (!path.chain) return CM_NO_MEMORY;
  const uint16_t cls = as_ReadClassFromFLT(path.chain, IOI_SELECT_TAIL);
  CdiCopy copy(store);
  if (!copy.store) return CM_NO_MEMORY;
  CDIItemStore* s = copy.store;
  uint16_t required = cm_RequiredMask(cls, kCmCreateService);
  uint16_t given = s->firstMask;
  uint16_t revision = 0;
  switch (cls) {
    case 0xB2:
    case 0x32B: required = given; break;
    case 0xB1:
      required &= uint16_t(~(CDI_TYPE | CDI_DATA_USE | CDI_OUTPUT_CAM_EXECUTION_TARGETS));
      given &= uint16_t(~(CDI_TYPE | CDI_DATA_USE | CDI_OUTPUT_CAM_EXECUTION_TARGETS));
      revision = as_GetSpecialClassRevision(cls);
      break;
    case 0x8D:
      revision = as_GetSpecialClassRevision(cls);
      if (revision >= 3) {
        required &= uint16_t(~CDI_ALLOCATION_SIZE);
        given &= uint16_t(~CDI_ALLOCATION_SIZE);
      }
      break;
    case 0x68:
    case 0x70:
      required &= uint16_t(~CDI_DATA_USE);
      given &= uint16_t(~CDI_DATA_USE);
      break;
    case 0x338:
      required &= uint16_t(~(CDI_DESCRIPTION | CDI_DATA_USE | CDI_PAD_FLAG));
      given &= uint16_t(~(CDI_DESCRIPTION | CDI_DATA_USE | CDI_PAD_FLAG));
      break;
    default: break;
  }
  uint16_t listClass = 0;
  const uint16_t* listIds = nullptr;
  const uint8_t* listValues = nullptr;
  bool setList = false;
  if (given == CDI_CREATE_ATTRIBUTE_SET_LIST && cm_GetCreateAttributeSetList(s, &listClass, &listIds, &listValues)) {
    setList = true;
  } else if (required != given) {
    const CmStatus check = cm_CheckItemMasks(kCmCreateDeleteStore, required, given);
    if (check != CM_SUCCESS) return check;
  }

  CreateList list(cls);
  bool tailClass = true;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  char text[kItemStoreTextField] = {};
  uint16_t pad = 0;
  switch (cls) {
    case 0x68:
    case 0x6D:
    case 0x70:
    case 0x338: {
      tailClass = cls == 0x70;
      const bool hasText = cm_GetDescription(s, text, sizeof text);
      cm_GetPadFlag(s, &pad);
      uint16_t dataUse = 0;
      cm_GetDataUse(s, &dataUse);
      if (!hasText) {
        if (cls == 0x338 && setList) {
          pack_set_list(list, listClass, listIds, listValues);
          break;
        }
        return CM_MISSING_ITEM;
      }
      const char* failure = cls == 0x68   ? "ERROR: packing PG Attributes!"
                            : cls == 0x6D ? "ERROR: packing EX Attributes!"
                            : cls == 0x70 ? "ERROR: packing Task Attributes!"
                                          : "ERROR: packing UDI Attributes!";
      if (pack_description(list, cls, text, pad, failure) != CM_SUCCESS) return kCmDescriptionFailed;
      if (cls != 0x6D && dataUse != 0) list.number(cls == 0x70 ? 20 : 26, dataUse);
      break;
    }
    case 0x69:
      if (!cm_GetModuleType(s, &u16)) return CM_MISSING_ITEM;
      list.number(1, u16);
      break;
    case 0x7E:
      tailClass = false;
      if (!cm_GetConnectionType(s, &u16)) return CM_MISSING_ITEM;
      list.number(1, u16);
      {
        QxIOI* tail = as_GetLastIOI(path.chain);
        as_SetTargetClass2(tail && tail->prev ? tail->prev : path.chain, 0x69, 0x7E, "cm_Create_IOConnection", 0);
      }
      break;
    case 0x6A: {
      tailClass = false;
      uint16_t dataUse = 0, type = 0;
      uint32_t dims[3] = {};
      const bool a = cm_GetDataUse(s, &dataUse), b = cm_GetType(s, &type), c = cm_GetArrayDimensions(s, dims);
      if (!(a && b && c)) {
        if (setList) {
          pack_set_list(list, listClass, listIds, listValues);
          break;
        }
        return CM_MISSING_ITEM;
      }
      list.number(6, dataUse);
      list.number(2, type);
      uint32_t offset = 0, size = 0;
      if (zc::attribute_offset(cls, kInstanceTable, 1, &offset, &size)) {
        // The dimensions attribute is a structure: pack it from an image.
        std::vector<uint8_t> image(size_t(offset) + std::max<uint32_t>(size, 12), 0);
        for (int i = 0; i < 3; ++i) bytes::store<uint32_t>(image, offset + 4 * i, dims[i]);
        list.image_attribute(1, image.data(), uint32_t(image.size()));
      }
      break;
    }
    case 0x6C:
    case 0x6E:
      if (!cm_GetAllocationSize(s, &u32)) return CM_MISSING_ITEM;
      list.number(cls == 0x6C ? 4 : 2, u32);
      break;
    case 0x72: {
      if (!cm_GetAllocationSize(s, &u32)) return CM_MISSING_ITEM;
      uint16_t section = 5;
      cm_GetMemorySection(s, &section);
      if (section != 5 && section != 6 && section != 7 && section != 12) {
        checkpoint();
        section = 5;
      }
      list.number(section, u32);
      break;
    }
    case 0x8D:
      if (revision < 3) {
        if (!cm_GetAllocationSize(s, &u32)) return CM_MISSING_ITEM;
        list.number(25, u32);
      }
      break;
    case 0xAC:
      if (!cm_GetAllocationSize(s, &u32)) return CM_MISSING_ITEM;
      list.number(6, u32 & 0xFFFF);
      break;
    case 0xB0: tailClass = false; break;
    case 0xB1: {
      uint32_t targets = kTargetsAll;
      cm_GetOutputCamExecutionTargets(s, &targets);
      uint16_t type = 0, dataUse = 0;
      const bool hasType = cm_GetType(s, &type);
      const bool hasDataUse = cm_GetDataUse(s, &dataUse);
      if (revision >= 4 && hasType) {
        if (hasDataUse && dataUse != 0) list.number(9, dataUse);
        list.number(11, type);
        if (targets != kTargetsAll) list.number(14, targets);
      } else if (hasDataUse && revision >= 4) {
        list.number(9, dataUse);
        if (targets != kTargetsAll) list.number(14, targets);
      }
      break;
    }
    case 0xB2: {
      uint16_t type = 0;
      if (cm_GetAllocationSize(s, &u32) && u32 != 0) list.number(8, u32);
      if (cm_GetType(s, &type) && type != 0) list.number(3, type);
      break;
    }
    case 0x32B: {
      uint32_t dims[3] = {};
      if (cm_GetAllocationSize(s, &u32) && u32 != 0) list.number(5, u32);
      cm_GetArrayDimensions(s, dims);
      if (dims[0] != 0) list.number(3, dims[0]);
      list.number(10, dims[1]);
      break;
    }
    default:
      if (setList) {
        pack_set_list(list, listClass, listIds, listValues);
      } else {
        tailClass = false;
        return cm_GenericServiceCall(kCmCreateService, path.chain, nullptr, dest, length);
      }
      break;
  }
  if (tailClass || setList) as_SetTailTargetClass(path.chain, setList ? listClass : cls);
  const std::vector<uint8_t> block = list.block();
  return cm_GenericServiceCall(kCmCreateService, path.chain, block.data(), dest, length);
}

extern "C" CmStatus cm_CreateMultiInstance(QxIOI* const* iois, const CDIItemStore* const* stores, uint16_t* count,
                                           uint8_t* dest, uint32_t* length, uint32_t* const* results) {
  if (!count || !length || !iois || !stores) return CM_MISSING_ITEM;
  const uint32_t capacity = *length;
  const uint16_t offered = *count;
  std::vector<std::vector<uint8_t>> packed;
  std::vector<uint8_t> scratch(capacity ? capacity : 1);
  uint64_t counted = 0;  // bytes counted against the capacity, 12 at least per request
  CmStatus result = CM_SUCCESS;
  for (uint16_t i = 0; i < offered; ++i) {
    uint32_t size = capacity;
    const CmStatus one = cm_CreateInstance(iois[i], stores[i], scratch.data(), &size);
    if (results && results[i]) *results[i] = one;
    if (one != CM_SUCCESS && one != CM_PACKET_FULL) {
      *count = 0;
      *length = size;
      return one;
    }
    const uint64_t amount = std::max<uint64_t>(size, kCmCreateMultiMinimumRequest);
    const uint64_t header = kCmMultipleHeaderSize + 2 + 2ull * packed.size();
    if (one == CM_PACKET_FULL || uint64_t(capacity) < header + counted + amount + 2) {
      result = CM_PACKET_FULL;
      break;
    }
    packed.emplace_back(scratch.begin(), scratch.begin() + size);
    counted += amount;
  }
  *count = uint16_t(packed.size());
  if (packed.empty() && offered > 0) {
    *length = kCmMultipleHeaderSize + 2 + 2 + kCmCreateMultiMinimumRequest;
    return CM_REQUEST_TOO_LARGE;
  }
  const CmStatus laid = zc::pack_multiple_service(packed, dest, length);
  if (laid != CM_SUCCESS) {
    *count = 0;
    return laid;
  }
  return result;
}

extern "C" CmStatus cm_DeleteInstance(QxIOI* ioi, const CDIItemStore* store, uint8_t* dest, uint32_t* length) {
  if (!length) return CM_MISSING_ITEM;
  zc::IoiCopy path(ioi);
  if (!path.chain) return CM_NO_MEMORY;
  const uint16_t cls = as_ReadClassFromFLT(path.chain, IOI_SELECT_TAIL);
  CdiCopy copy(store);
  if (!copy.store) return CM_NO_MEMORY;
  CDIItemStore* s = copy.store;
  const uint16_t required = cm_RequiredMask(cls, kCmDeleteService);
  if (required != s->firstMask) {
    const CmStatus check = cm_CheckItemMasks(kCmCreateDeleteStore, required, s->firstMask);
    if (check != CM_SUCCESS) return check;
  }
  if (cls == 0x72) {
    uint32_t address = 0, size = 0;
    if (!cm_GetAllocationSize(s, &size) || !cm_GetMemoryAddress(s, &address)) return CM_MISSING_ITEM;
    as_SetTailTargetClass(path.chain, 0x72);
    uint8_t data[8];
    bytes::store<uint32_t>(data, 0, address);
    bytes::store<uint32_t>(data, 4, size);
    const std::vector<uint8_t> block = block_of(data);
    return cm_GenericServiceCall(kCmDeallocateService, path.chain, block.data(), dest, length);
  }
  if (cls == 0x36A) {
    uint16_t listClass = 0;
    const uint16_t* ids = nullptr;
    const uint8_t* values = nullptr;
    if (!cm_GetCreateAttributeSetList(s, &listClass, &ids, &values) || listClass != 0x36A || !ids || ids[0] == 0 ||
        !values)
      return CM_MISSING_ITEM;
    const std::vector<uint8_t> block = block_of(std::span<const uint8_t>(values, kCmDeleteSetListImageBytes));
    return cm_GenericServiceCall(kCmDeleteService, path.chain, block.data(), dest, length);
  }
  return cm_GenericServiceCall(kCmDeleteService, path.chain, nullptr, dest, length);
}

extern "C" uint16_t cm_ParseCreateInstanceReply(const uint8_t* reply, uint32_t replyLength, uint32_t* instance,
                                                uint32_t* first, uint32_t* second) {
  if (!reply || replyLength < kCmReplyHeaderSize) return kCmCreateReplyRefused;
  uint8_t general = 0;
  const uint16_t block = as_DecodeReplyStatus(&general, reply + 2, replyLength - 2);
  if (block == 0) return kCmCreateReplyRefused;
  const uint32_t at = 2u + block;
  const uint32_t dataLength = replyLength - at;
  if (dataLength < 4) return kCmCreateReplyRefused;
  std::span<const uint8_t> data(reply + at, dataLength);
  if (instance) *instance = (*instance & 0xFFFF0000u) | bytes::get<uint16_t>(data, 0);
  if (dataLength == 8) {
    if (first) *first = bytes::get<uint32_t>(data, 4);
    return kCmCreateReplyParsed;
  }
  if (second) *second = 0;
  if (dataLength == 12) {
    if (first) *first = bytes::get<uint32_t>(data, 4);
    if (second) *second = bytes::get<uint32_t>(data, 8);
  }
  return kCmCreateReplyParsed;
}
