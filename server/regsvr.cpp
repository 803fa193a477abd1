// zq-regsvr: registers (or with -u unregisters) in-process COM modules by
// calling their DllRegisterServer (DllUnregisterServer). Files without the
// export are skipped with a note, so a folder's lib*.so can be passed whole.
//
//   zq-regsvr [-u] MODULE...
//
// Exit status: 0 when every module that has the export succeeded, else 1.
#include <cstdio>
#include <cstring>

#include "platform/system/dynload.h"
#include "platform/system/lasterror.h"
#include "platform/text/text.h"

int main(int argc, char** argv) {
  bool unregister = false;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "-u") == 0) {
    unregister = true;
    first = 2;
  }
  if (first >= argc) {
    std::fputs("usage: zq-regsvr [-u] MODULE...\n", stderr);
    return 2;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  int status = 0;
  for (int i = first; i < argc; ++i) {
    HMODULE module = LoadLibraryA(argv[i]);
    if (!module) {
      std::fputs(zq::format("%s: cannot be loaded (error %lu)\n", argv[i], GetLastError()).c_str(), stderr);
      status = 1;
      continue;
    }
    auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, entry));
    if (!fn) {
      std::fputs(zq::format("%s: no %s, skipped\n", argv[i], entry).c_str(), stdout);
    } else {
      HRESULT hr = fn();
      std::fputs(
          zq::format("%s: %s %s (0x%08lX)\n", argv[i], entry, hr == S_OK ? "done" : "failed", static_cast<uint32_t>(hr))
              .c_str(),
          hr == S_OK ? stdout : stderr);
      if (hr != S_OK) status = 1;
    }
    FreeLibrary(module);
  }
  return status;
}
