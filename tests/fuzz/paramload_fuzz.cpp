// The communication library's parameter loading: the caller's argument
// words, a registry item's text, a target file of hexadecimal numbers and
// the registry value CommandLine, split into words and applied.
//
// Input: a flag byte, a registry item number, then three parts split at the
// first two zero bytes: the argument words (one a line, which is also the
// CommandLine text), the registry item's text, and the target file.
//
// The CommandLine value is read and split only by the first start of the
// library in a process, so a start with it runs in a child process of its
// own (the registry store opens its own connection there); a fault in the
// child fails the input here.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/core/paramload.h"
#include "platform/files/paths.h"
#include "platform/system/registry.h"
#include "tests/fuzz/fuzz.h"

namespace {

// Where the library's start reads its registry values (HKEY_LOCAL_MACHINE).
const char* kCommandLineKey = "SOFTWARE\\Kemberlin Software\\Quorvane.1\\Communications\\CommandLine";
const std::u16string kTargetFile = u"C:\\ZqComm\\target.txt";
constexpr size_t kLineBytes = 1024;  // the library's buffer of the CommandLine text

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

void init_with_words(const std::vector<std::string>& words) {
  std::vector<const char*> argv{"zq-fuzz"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  auto block = std::make_unique<CLAParams>();
  as_SetCLADefaults(block.get());
  as_InitCLAParams(block.get(), int(argv.size()), argv.data());
}

// The first start of the library, in a child, with `line` as CommandLine.
void first_start_in_child(const std::string& line, const std::vector<std::string>& words) {
  HKEY k = nullptr;
  ZQFUZZ_CHECK(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, kCommandLineKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) == 0);
  ZQFUZZ_CHECK(
      RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()), DWORD(line.size() + 1)) == 0);
  RegCloseKey(k);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ZQFUZZ_CHECK(pid >= 0);
  if (pid == 0) {
    init_with_words(words);
    int count = 0;
    char** split = nullptr;
    if (as_GetCLARegKeyValues(&count, &split)) {
      for (int i = 0; i < count; ++i) ZQFUZZ_CHECK(split[i] != nullptr && std::strlen(split[i]) < kLineBytes);
    }
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  // The fuzzer's time-out timer interrupts the wait: wait again.
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  ZQFUZZ_CHECK(waited == pid);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kCommandLineKey);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "paramload: the first start with this CommandLine failed (status %d)\n", status);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const uint8_t flags = in.u8();
  const uint16_t item = in.u16();
  const std::string words_text = zqfuzz::text_of(in.until(0));
  const std::string item_text = zqfuzz::text_of(in.until(0));
  const std::span<const uint8_t> target = in.rest();
  const std::vector<std::string> words = lines_of(words_text);

  // The caller's words (the registry items and CommandLine were read by the
  // first start of this process, if any).
  init_with_words(words);

  // One registry item's text through its row's setter.
  auto block = std::make_unique<CLAParams>();
  as_SetCLADefaults(block.get());
  zc::apply_registry_item_text(block.get(), item % 40, item_text.c_str());

  // The target file: read into a buffer of the size given, and as the
  // target data of a parameter block.
  zqfuzz::write_file(kTargetFile, target);
  const std::string path = zq::map_path(kTargetFile);
  const uint16_t buffer_size = uint16_t(flags & 0x7F) * 8;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[buffer_size]);
  const uint16_t n = as_ReadNavlinTargetFile(path.c_str(), buffer.get(), buffer_size);
  ZQFUZZ_CHECK(n <= 512);
  as_SetNAVLINData(block.get(), path.c_str());
  uint16_t navlin = 0;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[kCLANavlinBytes]);
  as_GetNAVLINData(block.get(), bytes.get(), &navlin);
  ZQFUZZ_CHECK(navlin <= kCLANavlinBytes);
  zqfuzz::remove_file(kTargetFile);

  if (flags & 0x80) first_start_in_child(words_text, words);
  return 0;
}
