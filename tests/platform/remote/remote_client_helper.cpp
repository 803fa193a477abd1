// A client program for the cross-process call tests.
//   record <client> <count>  calls Record(client, 0..count-1); exit 0 when all succeed
//   hold                     takes an object and a child, prints "held", and ends
//                            without releasing them (as a client that dies does)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/com/comobj.h"
#include "remote_test_itf.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  CoInitialize(nullptr);
  IRemoteThing* thing = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_RemoteThing, nullptr, CLSCTX_LOCAL_SERVER, IRemoteThing::iid,
                                reinterpret_cast<void**>(&thing));
  if (FAILED(hr)) {
    std::fprintf(stderr, "client helper: CoCreateInstance 0x%08X\n", static_cast<unsigned>(hr));
    return 3;
  }
  if (std::strcmp(argv[1], "record") == 0 && argc == 4) {
    LONG client = std::atoi(argv[2]), count = std::atoi(argv[3]);
    for (LONG seq = 0; seq < count; ++seq) {
      hr = thing->Record(client, seq);
      if (FAILED(hr)) {
        std::fprintf(stderr, "client helper: Record(%d, %d) 0x%08X\n", client, seq, static_cast<unsigned>(hr));
        return 1;
      }
    }
    thing->Release();
    return 0;
  }
  if (std::strcmp(argv[1], "hold") == 0) {
    IRemoteChild* child = nullptr;
    BSTR name = SysAllocString(u"kept");
    hr = thing->Child(name, &child);
    SysFreeString(name);
    if (FAILED(hr)) return 4;
    std::printf("held\n");
    std::fflush(stdout);
    _exit(0);  // no Release: the server must clean up after us
  }
  return 2;
}
