#include "comm/core/logcontext.h"

#include "comm/core/aslock.h"

namespace {
QxLogContext g_context{};
}  // namespace

extern "C" {

void as_ClearLogContext() {
  zc::ASLibLock lock;
  g_context = QxLogContext{};
}

void as_SetLogContextClass(uint16_t classId) {
  zc::ASLibLock lock;
  g_context.classId = classId;
  g_context.classSet = 1;
}

void as_SetLogContextInstance(uint16_t instance) {
  zc::ASLibLock lock;
  g_context.instance = instance;
  g_context.instanceSet = 1;
}

void as_SetLogContextElement(uint16_t element) {
  zc::ASLibLock lock;
  g_context.element = element;
  g_context.elementSet = 1;
}

void as_SetLogContextElement32(uint32_t element) {
  zc::ASLibLock lock;
  g_context.element32 = element;
  g_context.element32Set = 1;
}

void as_SetLogContextAttribute(uint16_t attribute) {
  zc::ASLibLock lock;
  g_context.attribute = attribute;
  g_context.attributeSet = 1;
}

QxLogContext as_GetLogContext() {
  zc::ASLibLock lock;
  return g_context;
}

uint16_t as_GetLogContextClass(uint16_t* classId) {
  zc::ASLibLock lock;
  if (classId) *classId = g_context.classSet ? g_context.classId : 0;
  return g_context.classSet;
}

}  // extern "C"
