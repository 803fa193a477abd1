// The system's message table: service name, message texts, error-log words,
// registry names, trigger and CSV texts and the help-file name, in the
// languages of the files beside this header (one <language id>.txt each).
//
// There is no resource section: the tables are registered with the platform's
// string resources (platform/text/resources.h) under one module handle, the address
// of a static object of this library. The host makes it the resource instance
// at start:
//   zq::set_resource_instance(zq_messages_module());
// after which LoadStringW/LoadStringA(nullptr or that handle, id, ...) give the
// texts in the calling thread's UI language.
#pragma once

#include <span>

#include "platform/types.h"

// The module handle of the message table; registers every language on the
// first call (thread-safe). Never null.
HINSTANCE zq_messages_module();

// The ids of the table (ascending) and its languages (ascending).
std::span<const UINT> zq_messages_ids();
std::span<const LANGID> zq_messages_languages();
