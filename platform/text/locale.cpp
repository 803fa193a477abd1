/*
 * Answers every default locale and language query from $ZQ_LCID, read again on each call, and
 * keeps a per-thread locale and UI language that take precedence once a thread sets them.
 */
#include "platform/text/locale.h"

#include <cstdlib>

namespace {

LCID user_lcid() {
  const char* env = std::getenv("ZQ_LCID");
  if (env && *env) {
    char* end = nullptr;
    // Base 0 takes decimal or 0x hex, so "1033" and "0x409" both give 1033; trailing text, zero or
    // a value above 0xFFFFF falls back to 1033.
    unsigned long v = std::strtoul(env, &end, 0);
    if (end && *end == '\0' && v > 0 && v <= 0xFFFFF) return static_cast<LCID>(v);
  }
  return 1033;
}

struct ThreadLanguage {
  bool set_locale = false;
  LCID locale = 0;
  LANGID ui = 0;  // 0: follow the user default
};
thread_local ThreadLanguage t_lang;

}  // namespace

LCID GetUserDefaultLCID() { return user_lcid(); }
LCID GetSystemDefaultLCID() { return user_lcid(); }
LANGID GetUserDefaultLangID() { return LANGIDFROMLCID(user_lcid()); }
LANGID GetUserDefaultUILanguage() { return LANGIDFROMLCID(user_lcid()); }
LANGID GetSystemDefaultUILanguage() { return LANGIDFROMLCID(user_lcid()); }

LCID GetThreadLocale() { return t_lang.set_locale ? t_lang.locale : user_lcid(); }

BOOL SetThreadLocale(LCID locale) {
  if (locale == LOCALE_USER_DEFAULT || locale == LOCALE_SYSTEM_DEFAULT) locale = user_lcid();
  t_lang.set_locale = true;
  t_lang.locale = locale;
  return TRUE;
}

LANGID GetThreadUILanguage() { return t_lang.ui ? t_lang.ui : GetUserDefaultUILanguage(); }

LANGID SetThreadUILanguage(LANGID langid) {
  // Storing 0 clears the override, so the value returned is then the user default.
  t_lang.ui = langid;
  return GetThreadUILanguage();
}
