// COM error objects with translated message texts.
//
// Every method of a trend module ends with ReportError(result, its LCID):
// a failed result reaches the client as the thread's error object, whose
// description is the message text in the caller's language, whose help
// context is the message's string id and whose help file is the product help
// file of that language. The texts come from the resource instance (the host
// program's message table, see CBstr::GetResourceInstance).
#pragma once

#include <span>

#include "platform/com/com.h"
#include "platform/types.h"
#include "support/cbstr.h"
#include "support/zqerrors.h"

// String ids of the message table used here.
#define ZQ_IDS_UNKNOWN_ERROR 320  // "Unknown Error Code:" (followed by " 0x%08x")
#define ZQ_IDS_REGISTRY_KEY 333   // "Software\Kemberlin Software\Duvor Aravor"
#define ZQ_IDS_HELP_PATH_VALUE 345
#define ZQ_IDS_HELP_PATH_DEFAULT 346
#define ZQ_IDS_HELP_FILE 393  // "\DuvorAravor.chm" / "\DuvorAravor%1!s!.chm"
#define ZQ_IDS_TREND_LOG_FILE 394
#define ZQ_IDS_DISK_FULL 332

class CErrInfo {
 public:
  CErrInfo() = default;
  virtual ~CErrInfo() = default;

  void Clear();
  void SetDescription(const char16_t* text) { set_text(m_description, text); }
  void SetHelpFile(const char16_t* text) { set_text(m_help_file, text); }
  void SetSource(const char16_t* text) { set_text(m_source, text); }
  void SetHelpContext(DWORD context) { m_help_context = context; }
  // Stores the text and parses it; an empty (or null) text leaves the GUID
  // zero. Returns the parse result (S_OK for an empty text).
  HRESULT SetGUID(const char16_t* text);
  void SetGUID(const GUID& guid);  // also fills the 38-character text

  const CBstr& Description() const { return m_description; }
  const CBstr& HelpFile() const { return m_help_file; }
  const CBstr& Source() const { return m_source; }
  const CBstr& GuidText() const { return m_guid_text; }
  const GUID& Guid() const { return m_guid; }
  DWORD HelpContext() const { return m_help_context; }
  bool IsFilled() const { return m_filled; }

  // Takes the calling thread's error object: E_FAIL (fields cleared) when
  // there is none; otherwise reads description, help file, help context,
  // source and GUID, ending at the first failing read with its result.
  HRESULT GetErrorInfo();
  // Publishes the fields as the calling thread's error object.
  HRESULT SetErrorInfo() const;

 private:
  static void set_text(CBstr& field, const char16_t* text) {
    if (text != field.Str()) field = text;
  }
  CBstr m_description;
  CBstr m_guid_text;
  GUID m_guid = GUID_NULL;
  DWORD m_help_context = 0;
  CBstr m_help_file;
  CBstr m_source;
  bool m_filled = false;
};

// One row of the code-to-message table: codes first..last map to the ids
// first_id.. in order.
struct ZqErrorMessageRow {
  uint32_t first;
  uint32_t last;
  UINT first_id;
};
// The rows of the trend modules and of the communication library.
std::span<const ZqErrorMessageRow> ZqErrorMessageTable();
// The string id of a result code from the table, or 0 when it has no row.
UINT ZqMessageIdOf(HRESULT code);

// Text and string id of a result code in the LCID's language (the calling
// thread's language is switched to it). System texts (Win32 codes, COM
// results) come from the system with id 0 (394 for 5 and 32, 332 for 112);
// codes of the table load their string; anything else, or a code whose text
// cannot be loaded, gives "Unknown Error Code: 0x%08x" with id 320. The text
// is never empty.
void LoadErrorMessage(HRESULT code, CBstr& text, UINT& string_id, LCID lcid);
// Publishes the error object of a code (nothing for 0) and returns the code.
HRESULT ReportError(HRESULT code, LCID lcid);
// Text for a log line: "Succeeded" for 0; else the description of the
// thread's error object (which stays in place for the client), or "Unknown
// Error Code: 0x%08x" when the thread holds none.
void GetErrorText(HRESULT code, CBstr& text);
// Three-letter help-file language code of an LCID ("ENU" when not listed).
const char16_t* GetHelpLanguageCode(LCID lcid);
// Switches the calling thread's UI language and locale.
void SetThreadLanguage(LCID lcid);
