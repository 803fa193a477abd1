// The class object registry: for each CIP class the library handles, the
// byte sizes of its class-attribute and instance-attribute images and the
// functions its class definition supplies (default-instance builder, string
// and description attribute locators). Classes enter through the OACOF
// table (class number -> registration function) for the configured device's
// object list; after registration the image sizes are checked against the
// attribute tables loaded from the definition files.
//
// Also the explicit class revision list given at library start, the device
// identity table and the start and stop of the object-attribute layer.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint16_t kClassObjectRows = 200;
constexpr uint16_t kOacofRows = 64;
constexpr uint16_t kExplicitRevisionRows = 256;

// Default-instance builder: (class-attribute image or null, instance image,
// sample set). Images are byte images of the registered sizes.
typedef void (*OaDefaultInstanceFn)(uint8_t* classImage, uint8_t* instanceImage, uint16_t sampleSet);
// String-attribute locator: attribute 0 asks only for the list.
typedef void (*OaStringAttributeFn)(uint16_t attribute, uint8_t* instance, uint8_t** length, uint8_t** text,
                                    const uint16_t** list, uint16_t* listBytes);
// Description-attribute locator.
typedef void (*OaDescriptionAttributeFn)(uint8_t* instance, uint8_t** length, uint8_t** text, uint16_t* attribute,
                                         uint16_t* count);
// Per-class size check: (class, out class image size, out instance image size).
typedef uint16_t (*OaCheckFn)(uint16_t classId, uint16_t* classSize, uint16_t* instanceSize);
typedef uint16_t (*OaRegistrationFn)();

struct OaClassObject {
  uint16_t classId;
  uint16_t instanceSize;
  uint16_t classSize;
  OaDefaultInstanceFn builder;
  OaStringAttributeFn strings;
  OaDescriptionAttributeFn description;
};

struct OaDeviceEntry {
  uint16_t productType;
  uint16_t productCode;
  const char* productName;
  const char* deviceName;
  uint16_t identityStatus;
  uint32_t serialNumber;
  const uint16_t* objectList;  // count, then classes; null: the AC object list
};

extern "C" {
// Registry.
uint16_t oa_RegisterClass(uint16_t classId, uint16_t instanceSize, uint16_t classSize, OaDefaultInstanceFn builder);
OaClassObject* oa_FindClassObject(uint16_t classId);
uint16_t oa_GetClassObjectIndex(uint16_t classId);
uint16_t oa_isClassObjectRegistered(uint16_t classId);
uint16_t oa_SetStringAttributeFunction(uint16_t classId, OaStringAttributeFn fn);
uint16_t oa_SetDescriptionAttributeFunction(uint16_t classId, OaDescriptionAttributeFn fn);
uint16_t oa_CallStringAttributeFunction(uint16_t classId, uint16_t attribute, uint8_t* instance, uint8_t** length,
                                        uint8_t** text, const uint16_t** list, uint16_t* listBytes);
uint16_t oa_CallDescriptionAttributeFunction(uint16_t classId, uint8_t* instance, uint8_t** length, uint8_t** text,
                                             uint16_t* attribute, uint16_t* count);
uint16_t oa_BuildDefaultInstance(uint16_t classId, uint16_t sampleSet, uint8_t* classImage, uint8_t* instanceImage);
uint16_t oa_GetClassStructureSizes(uint16_t classId, uint16_t* classSize, uint16_t* instanceSize);
void oa_ClearClassObjectRegistry();
uint16_t oa_GetClassObjectCount();

// Registration and checks.
uint32_t oa_RegisterACObjectList();
uint32_t oa_RegisterClassObject(uint16_t classId);
uint32_t oa_CallClassRegistration(uint16_t classId);
uint16_t oa_VerifyClassObjectTables(OaCheckFn check);
uint16_t oa_VerifyClassObjectTable(OaCheckFn check, uint16_t classId);
uint16_t oa_CompareClassTableSizes(uint16_t classId, uint16_t classSize, uint16_t instanceSize);
uint16_t oa_CheckExpectedStructureSizes(uint16_t classId, uint16_t* classSize, uint16_t* instanceSize);
uint16_t oa_GetExpectedStructureSizes(uint16_t classId, uint16_t* classSize, uint16_t* instanceSize);
uint16_t oa_IsAttributeString(uint16_t classId, uint16_t table, uint16_t attribute);

// Explicit revision list: count (below 256), then (class, revision) pairs.
uint16_t oa_SetExplicitRevisionList(const uint16_t* list);
void oa_ClearExplicitRevisionList();

// Device identity table.
void oa_GetDeviceEntry(const char* deviceName, uint16_t* productType, uint16_t* productCode, const char** productName,
                       uint16_t* identityStatus, uint32_t* serialNumber, const uint16_t** objectList);
void oa_DisplayDeviceTable();
const uint16_t* oa_GetACObjectList();

// Start and stop of the object-attribute layer (reference counted).
uint16_t oa_Init(const char* logName);
uint16_t oa_Exit(const char* logName);
uint16_t oa_GetStartCount();
}

namespace zc {
// The registration functions of the OACOF table, in table order.
struct OacofRow {
  uint16_t classId;
  OaRegistrationFn registration;
};
const OacofRow* oacof_table();
// The device identity table.
const OaDeviceEntry* device_table(uint16_t* count);
}  // namespace zc
