// The logging context: the object addressed by the request that is being
// logged (class, instance, element, attribute), each with a flag saying it
// was set. The packet displays set it from a request path; the service-name
// look-ups of logged packets read its class. Library globals under ASLibCS.
#pragma once
#include <cstdint>

struct QxLogContext {
  uint16_t classSet, classId;
  uint16_t instanceSet, instance;
  uint16_t elementSet, element;
  uint16_t element32Set;
  uint32_t element32;
  uint16_t attributeSet, attribute;
};

extern "C" {
void as_ClearLogContext();
void as_SetLogContextClass(uint16_t classId);
void as_SetLogContextInstance(uint16_t instance);
void as_SetLogContextElement(uint16_t element);
void as_SetLogContextElement32(uint32_t element);
void as_SetLogContextAttribute(uint16_t attribute);
// A copy of the whole context, taken under ASLibCS.
QxLogContext as_GetLogContext();
// The context's class (0 when none was set); returns its set flag.
uint16_t as_GetLogContextClass(uint16_t* classId);
}
