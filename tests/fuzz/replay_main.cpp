// The test build's main of a fuzz target: runs every file of the folders
// given once through the target, in name order, and fails when the first
// folder (the target's seeds) holds none. Further folders (the kept inputs of
// earlier findings) may be missing. A fault in the parser ends the process
// as it ends a fuzzing run: a sanitizer report or a failed check.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "tests/fuzz/fuzz.h"

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SEEDS-FOLDER [KEPT-INPUTS-FOLDER...]\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  size_t total = 0;
  for (int a = 1; a < argc; ++a) {
    std::error_code ec;
    std::vector<fs::path> files;
    if (fs::is_directory(argv[a], ec)) {
      for (const auto& e : fs::directory_iterator(argv[a], ec))
        if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    if (a == 1 && files.empty()) {
      std::fprintf(stderr, "%s: no seeds in %s\n", argv[0], argv[a]);
      return 1;
    }
    for (const fs::path& p : files) {
      std::ifstream f(p, std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
      // A block of exactly the input's size, so that AddressSanitizer sees a
      // read past the input as under libFuzzer.
      std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size()]);
      std::copy(bytes.begin(), bytes.end(), input.get());
      LLVMFuzzerTestOneInput(input.get(), bytes.size());
      ++total;
    }
  }
  std::printf("%s: %zu inputs replayed\n", fs::path(argv[0]).filename().c_str(), total);
  return 0;
}
