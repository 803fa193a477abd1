// Locale: the user locale ($ZQ_LCID, default 1033) and the per-thread UI
// language and locale. Date and time pictures of the shipped languages are
// added beside these calls.
#pragma once

#include "platform/types.h"

#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_NEUTRAL 0x0000
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_NEUTRAL 0x00
#define SORT_DEFAULT 0x0

ZQ_API LCID GetUserDefaultLCID();
ZQ_API LCID GetSystemDefaultLCID();
ZQ_API LANGID GetUserDefaultLangID();
ZQ_API LANGID GetUserDefaultUILanguage();
ZQ_API LANGID GetSystemDefaultUILanguage();
ZQ_API LCID GetThreadLocale();
ZQ_API BOOL SetThreadLocale(LCID locale);
ZQ_API LANGID GetThreadUILanguage();
ZQ_API LANGID SetThreadUILanguage(LANGID langid);  // 0 resets to the user default; returns the language set
