/*
 * Moves COM error information between the thread's error object and CErrInfo's fields, and turns
 * HRESULT codes into message texts and help references. CErrInfo::GetErrorInfo reads the thread's
 * error object into the fields, and SetErrorInfo builds a new object from them and installs it.
 * ZqMessageIdOf maps a code to a string id through the ranges in kRows, and LoadErrorMessage picks
 * the text. ReportError combines that text, its id and a help file path into the thread's error
 * object before returning the code unchanged.
 */
#include "support/errinfo.h"

#include <cstring>
#include <string>

#include "platform/com/oleauto.h"
#include "platform/system/registry.h"
#include "platform/text/formatmsg.h"
#include "platform/text/locale.h"
#include "platform/text/text.h"
#include "support/functions.h"

// ---------------------------------------------------------------------------
// CErrInfo

void CErrInfo::Clear() {
  m_description.Empty();
  m_guid_text.Empty();
  m_guid = GUID_NULL;
  m_help_context = 0;
  m_help_file.Empty();
  m_source.Empty();
  // False marks that no error object has been read into the fields.
  m_filled = false;
}

HRESULT CErrInfo::SetGUID(const char16_t* text) {
  // The text is kept even when it does not parse; only m_guid falls back to GUID_NULL, and a null
  // or empty text counts as success.
  set_text(m_guid_text, text);
  m_guid = GUID_NULL;
  if (!text || !*text) return S_OK;
  GUID g = GUID_NULL;
  HRESULT hr = CLSIDFromString(text, &g);
  if (SUCCEEDED(hr)) m_guid = g;
  return hr;
}

void CErrInfo::SetGUID(const GUID& guid) {
  m_guid = guid;
  // StringFromGUID2 returns 0 when the buffer is too small; the braced form needs 39 units with
  // its zero, so 40 is enough.
  char16_t text[40] = {};
  if (StringFromGUID2(guid, text, 40) > 0)
    m_guid_text = text;
  else
    m_guid_text.Empty();
}

HRESULT CErrInfo::GetErrorInfo() {
  Clear();
  IErrorInfo* info = nullptr;
  HRESULT hr = ::GetErrorInfo(0, &info);
  // S_FALSE means the thread holds no error object; both that and a null pointer give E_FAIL with
  // the fields cleared.
  if (hr != S_OK || !info) return E_FAIL;
  // Set as soon as an object was read, even if a getter below fails.
  m_filled = true;
  CBstr text;
  // Each getter runs only after the previous one succeeded, and hr ends as the last result. Detach
  // after each call leaves text null again, as CBstr's operator& requires for the next
  // out-parameter.
  if (SUCCEEDED(hr = info->GetDescription(&text))) {
    m_description.Attach(text.Detach());
    if (SUCCEEDED(hr = info->GetHelpFile(&text))) {
      m_help_file.Attach(text.Detach());
      if (SUCCEEDED(hr = info->GetHelpContext(&m_help_context))) {
        if (SUCCEEDED(hr = info->GetSource(&text))) {
          m_source.Attach(text.Detach());
          GUID g = GUID_NULL;
          if (SUCCEEDED(hr = info->GetGUID(&g))) SetGUID(g);
        }
      }
    }
  }
  // The reference from ::GetErrorInfo is released on every path past the check above.
  info->Release();
  return hr;
}

HRESULT CErrInfo::SetErrorInfo() const {
  ICreateErrorInfo* create = nullptr;
  HRESULT hr = CreateErrorInfo(&create);
  if (FAILED(hr)) return hr;
  if (!create) return E_FAIL;
  // Empty texts are not set; the GUID and help context are always passed while the steps before
  // succeed.
  if (m_description.Length() > 0) hr = create->SetDescription(m_description.Str());
  if (SUCCEEDED(hr)) hr = create->SetGUID(m_guid);
  if (SUCCEEDED(hr)) hr = create->SetHelpContext(m_help_context);
  if (SUCCEEDED(hr) && m_help_file.Length() > 0) hr = create->SetHelpFile(m_help_file.Str());
  if (SUCCEEDED(hr) && m_source.Length() > 0) hr = create->SetSource(m_source.Str());
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(hr)) hr = create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
  if (SUCCEEDED(hr)) hr = ::SetErrorInfo(0, info);
  // Both interfaces are released whatever the outcome.
  if (info) info->Release();
  create->Release();
  return hr;
}

// ---------------------------------------------------------------------------
// code -> message id

namespace {

// From 445 on: the other codes of the communication library and of the
// trend modules, so that no code the system returns lacks a text.
constexpr ZqErrorMessageRow kRows[] = {
    {0x8004F001, 0x8004F001, 303}, {0x8004F002, 0x8004F002, 302}, {0x8004F003, 0x8004F003, 318},
    {0x8004F004, 0x8004F004, 319}, {0x8004F005, 0x8004F005, 305}, {0x8004F006, 0x8004F006, 304},
    {0x8004F007, 0x8004F012, 306},  // 306 .. 317
    {0x8004F013, 0x8004F013, 341}, {0x8004F014, 0x8004F014, 332}, {0x8004F015, 0x8004F015, 347},
    {0x8004F016, 0x8004F018, 353},  // 353 .. 355
    {0x8004F019, 0x8004F019, 358}, {0x80042501, 0x80042501, 356}, {0x80042509, 0x80042509, 344},
    {0x8004250D, 0x8004250D, 343}, {0x80042534, 0x80042538, 348}, {0x80042980, 0x80042987, 395},
    {0x80042989, 0x80042999, 403}, {0x8004299B, 0x800429A7, 420}, {0x800429AB, 0x800429AC, 433},
    {0x800429AF, 0x800429B2, 435}, {0x800429B3, 0x800429B3, 442}, {0x800429B4, 0x800429B6, 439},
    {0x800429EE, 0x800429EE, 444}, {0x800429F4, 0x800429F4, 443}, {0x80042000, 0x80042000, 445},
    {0x80042016, 0x80042016, 446}, {0x80042034, 0x80042034, 447}, {0x80042502, 0x80042502, 448},
    {0x80042504, 0x80042504, 449}, {0x80042507, 0x80042508, 450}, {0x8004250A, 0x8004250C, 452},
    {0x8004250E, 0x80042519, 455}, {0x8004251A, 0x8004251A, 467}, {0x8004251F, 0x80042524, 468},
    {0x80042526, 0x8004252A, 474}, {0x8004252C, 0x80042533, 479}, {0x80042539, 0x80042539, 487},
    {0x80042544, 0x80042544, 488}, {0x80042547, 0x80042549, 489}, {0x8004254D, 0x8004254D, 492},
    {0x800426FF, 0x800426FF, 493}, {0x8004F064, 0x8004F065, 494},
};

// English texts of the ids used when the message table cannot give them.
constexpr char16_t kUnknownErrorText[] = u"Unknown Error Code:";

CBstr unknown_text(HRESULT code) {
  CBstr prefix;
  // The loaded prefix is used when present; a failed or empty load falls back to the English
  // constant.
  if (!prefix.LoadString(ZQ_IDS_UNKNOWN_ERROR) || prefix.Length() == 0) prefix = kUnknownErrorText;
  CBstr text;
  // Example: 0x8004F0FF with the English prefix gives Unknown Error Code: 0x8004f0ff, in lowercase
  // hex padded to eight digits.
  text.Format(u"%s 0x%08x", prefix.Str(), static_cast<uint32_t>(code));
  return text;
}

}  // namespace

std::span<const ZqErrorMessageRow> ZqErrorMessageTable() { return kRows; }

UINT ZqMessageIdOf(HRESULT code) {
  const uint32_t c = static_cast<uint32_t>(code);
  for (const ZqErrorMessageRow& r : kRows)
    if (c >= r.first && c <= r.last) return r.first_id + (c - r.first);
  return 0;
}

// ---------------------------------------------------------------------------
// language

const char16_t* GetHelpLanguageCode(LCID lcid) {
  switch (lcid) {
    case 1031: return u"DEU";
    case 1034: return u"ESP";
    case 1036: return u"FRA";
    case 1040: return u"ITA";
    case 1041: return u"JPN";
    case 1042: return u"KOR";
    case 1046: return u"PTB";
    case 2052: return u"CHS";
    // Any id not listed gets the ENU code.
    default: return u"ENU";
  }
}

void SetThreadLanguage(LCID lcid) {
  // Both settings stay on the thread after this returns.
  SetThreadUILanguage(LANGIDFROMLCID(lcid));
  SetThreadLocale(lcid);
}

// ---------------------------------------------------------------------------
// messages

void LoadErrorMessage(HRESULT code, CBstr& text, UINT& string_id, LCID lcid) {
  UINT id = 0;
  CBstr result;
  SetThreadLanguage(lcid);

  // System texts first. Inserts are never expanded: no arguments are given.
  char16_t system[512] = {};
  // The size passed is 511 so the last unit stays zero; n excludes the terminator.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(code), 0, system, 511, nullptr);
  if (n > 0) {
    result = CBstr::FromChars(system, n);
    // For these system codes the system text stays, but the id names a module string, which
    // ReportError passes on as the help context.
    if (code == 5 || code == 32)
      id = ZQ_IDS_TREND_LOG_FILE;
    else if (code == 112)
      id = ZQ_IDS_DISK_FULL;
  } else {
    id = ZqMessageIdOf(code);
    // A code outside the table, a failed load or an empty string each end in the unknown-error id
    // and text.
    if (id == 0 || !result.LoadString(id) || result.Length() == 0) {
      id = ZQ_IDS_UNKNOWN_ERROR;
      result = unknown_text(code);
    }
  }
  // Both outputs are written together at the end.
  text = std::move(result);
  string_id = id;
}

namespace {

// The help folder from the registry; the default is written back when the
// value is missing. Empty when the message table lacks the names.
CBstr help_folder() {
  CBstr key, value, fallback;
  // Returns an empty, non-null string, so the concatenation in ReportError still yields the file
  // name alone.
  if (!key.LoadString(ZQ_IDS_REGISTRY_KEY) || !value.LoadString(ZQ_IDS_HELP_PATH_VALUE)) return CBstr(u"");
  fallback.LoadString(ZQ_IDS_HELP_PATH_DEFAULT);
  char buffer[200] = {};
  const std::string preset = fallback.ToUtf8();
  // The preset is cut to 199 bytes so one byte stays for the zero; its length plus one is passed
  // as the default's size.
  const size_t len = std::min(preset.size(), sizeof buffer - 1);
  std::memcpy(buffer, preset.data(), len);
  ReadRegistryValueWithDefault(HKEY_LOCAL_MACHINE, key.ToUtf8().c_str(), value.ToUtf8().c_str(), REG_SZ, sizeof buffer,
                               static_cast<DWORD>(len + 1), buffer);
  // Forces a terminator whatever the registry read left in the buffer.
  buffer[sizeof buffer - 1] = 0;
  return CBstr(buffer);
}

CBstr help_file_name(LCID lcid) {
  CBstr pattern;
  if (!pattern.LoadString(ZQ_IDS_HELP_FILE)) return CBstr(u"");
  // The pattern is formatted with one argument, the three-letter language code.
  const zq::FmtArg args[] = {zq::FmtArg(GetHelpLanguageCode(lcid))};
  std::u16string name = zq::format_message(pattern.View(), args);
  return CBstr::FromChars(name.data(), name.size());
}

}  // namespace

HRESULT ReportError(HRESULT code, LCID lcid) {
  // A zero code returns at once without setting an error object.
  if (code == 0) return code;
  CBstr text;
  UINT id = 0;
  LoadErrorMessage(code, text, id, lcid);
  CErrInfo info;
  info.Clear();
  info.SetDescription(text.Str());
  info.SetHelpContext(id);
  // Folder and file name are joined as they are, with no separator added.
  CBstr help = help_folder() + help_file_name(lcid);
  info.SetHelpFile(help.Str());
  info.SetErrorInfo();
  // The code is returned unchanged whatever SetErrorInfo returned.
  return code;
}

void GetErrorText(HRESULT code, CBstr& text) {
  // A zero code gives a fixed text without touching the thread's error object.
  if (code == 0) {
    text = u"Succeeded";
    return;
  }
  // Read the thread's error object and put it back, so that the client
  // still finds it after a log line was written.
  IErrorInfo* info = nullptr;
  CBstr description;
  if (::GetErrorInfo(0, &info) == S_OK && info) {
    info->GetDescription(&description);
    ::SetErrorInfo(0, info);
    info->Release();
  }
  // The description comes from whatever error object the thread holds, which need not belong to
  // code; with none or an empty one, the unknown-code text is used.
  if (description.Length() > 0)
    text = std::move(description);
  else
    text = unknown_text(code);
}
