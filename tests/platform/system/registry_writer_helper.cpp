// Child program for the registry tests.
//   zqh_registry_writer_helper write TAG COUNT
//       writes COUNT DWORD values "TAG_<i>" = i under HKCU\Software\Zoltra\Shared,
//       each in its own call (own transaction), from two threads; exit 0 when all succeeded.
//   zqh_registry_writer_helper probe
//       one create call against the store in $ZQ_REGISTRY; prints "<code> <failure text>"
//       on stdout and exits 0 (the caller checks the text).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/system/registry.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
    const std::string tag = argv[2];
    const int count = std::atoi(argv[3]);
    std::atomic<int> failures{0};
    auto work = [&](int first) {
      HKEY k = nullptr;
      LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Zoltra\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &k, nullptr);
      if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "create: %d\n", rc);
        ++failures;
        return;
      }
      for (int i = first; i < count; i += 2) {
        DWORD v = static_cast<DWORD>(i);
        std::string name = tag + "_" + std::to_string(i);
        rc = RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        if (rc != ERROR_SUCCESS) {
          std::fprintf(stderr, "set %s: %d\n", name.c_str(), rc);
          ++failures;
        }
      }
      RegCloseKey(k);
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    return failures == 0 ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "probe") == 0) {
    HKEY k = nullptr;
    LONG rc =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (rc == ERROR_SUCCESS) {
      DWORD v = 1;
      rc = RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
      RegCloseKey(k);
    }
    std::printf("%d %s\n", rc, zq::registry_last_failure());
    return 0;
  }
  std::fprintf(stderr, "usage: %s write TAG COUNT | probe\n", argv[0]);
  return 2;
}
