// Console calls over the standard streams.
//
// GetStdHandle gives handle-table objects over fds 0, 1 and 2 (ReadFile and
// WriteFile work on them; a closed handle is made anew by the next call).
// Calls that need a real console (WriteConsole, GetConsoleScreenBufferInfo)
// fail with ERROR_INVALID_HANDLE when the stream is not a terminal, as they
// do on a redirected handle. AllocConsole, FreeConsole and SetConsoleTitle
// are recorded only; there is no console window.
#pragma once

#include <string>

#include "platform/types.h"

#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))

struct COORD {
  SHORT X;
  SHORT Y;
};
struct SMALL_RECT {
  SHORT Left;
  SHORT Top;
  SHORT Right;
  SHORT Bottom;
};
struct CONSOLE_SCREEN_BUFFER_INFO {
  COORD dwSize;
  COORD dwCursorPosition;
  WORD wAttributes;
  SMALL_RECT srWindow;
  COORD dwMaximumWindowSize;
};

ZQ_API HANDLE GetStdHandle(DWORD which);
// Writes text to a console handle; `written` counts bytes (A) or UTF-16
// units (W).
ZQ_API BOOL WriteConsoleA(HANDLE console, const void* text, DWORD length, LPDWORD written, LPVOID reserved);
ZQ_API BOOL WriteConsoleW(HANDLE console, const void* text, DWORD length, LPDWORD written, LPVOID reserved);
// Size from the terminal (columns x rows); cursor position 0,0.
ZQ_API BOOL GetConsoleScreenBufferInfo(HANDLE console, CONSOLE_SCREEN_BUFFER_INFO* info);
// FALSE with ERROR_ACCESS_DENIED when the process already has a console (a
// standard stream is a terminal, or AllocConsole was called).
ZQ_API BOOL AllocConsole();
ZQ_API BOOL FreeConsole();
ZQ_API BOOL SetConsoleTitleA(LPCSTR title);
ZQ_API BOOL SetConsoleTitleW(LPCWSTR title);
ZQ_API HWND GetConsoleWindow();  // always null

namespace zq {
// The recorded console title (UTF-8).
ZQ_API std::string console_title();
}  // namespace zq
