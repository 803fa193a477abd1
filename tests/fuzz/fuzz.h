// Shared pieces of the fuzz targets: the entry points every target defines,
// a reader that splits an input into the parameters of a call and the bytes
// of a file, files in the test folder, and the check that turns a broken
// promise of a parser into a finding.
//
// Every target is one source <name>_fuzz.cpp. The fuzz build (ZQ_FUZZ)
// links it with libFuzzer; the test build links it with replay_main.cpp,
// which runs each file of the target's seeds and kept inputs once. Both link
// the test library's environment (tests/testlib/testenv.cpp): each process
// works in a fresh temporary folder with its own registry store and drives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional: once, before the first input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace zqfuzz {

// Takes the parameters of a call from the front of an input; past its end
// every value reads as 0 and every byte run as empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <class T>
  T take() {
    T v{};
    const size_t n = std::min(sizeof v, left());
    if (n) std::memcpy(&v, data_ + pos_, n);
    pos_ += n;
    return v;
  }
  uint8_t u8() { return take<uint8_t>(); }
  uint16_t u16() { return take<uint16_t>(); }
  uint32_t u32() { return take<uint32_t>(); }
  int32_t i32() { return take<int32_t>(); }
  double f64() { return take<double>(); }
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, left());
    std::span<const uint8_t> s(data_ + pos_, n);
    pos_ += n;
    return s;
  }
  std::span<const uint8_t> rest() { return bytes(left()); }
  // The bytes up to the next `sep` (which is consumed), or to the end.
  std::span<const uint8_t> until(uint8_t sep) {
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data_ + pos_, sep, left()));
    const size_t n = end ? size_t(end - (data_ + pos_)) : left();
    std::span<const uint8_t> s = bytes(n);
    if (end) ++pos_;
    return s;
  }
  size_t left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

inline std::string text_of(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
// UTF-16 units of the bytes (a trailing odd byte is dropped).
inline std::u16string units_of(std::span<const uint8_t> b) {
  std::u16string s(b.size() / 2, u'\0');
  if (!s.empty()) std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

// Writes the bytes as the file at a path in the system's form ("C:\..."),
// creating its folder and replacing what was there. Aborts when the test
// folder cannot take it (that is no finding of the parser).
void write_file(const std::u16string& system_path, std::span<const uint8_t> bytes);
// Removes the file if it is there.
void remove_file(const std::u16string& system_path);
// The file's bytes (empty when it is missing).
std::vector<uint8_t> read_file(const std::u16string& system_path);

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

// For targets that write their own seeds: the first folder argument, when it
// is missing or empty, is created and filled by write (libFuzzer's corpus
// folder, or the replay's seed folder). Call from LLVMFuzzerInitialize.
inline void seed_empty_folder(const int* argc, char*** argv,
                              const std::function<void(const std::filesystem::path&)>& write) {
  namespace fs = std::filesystem;
  for (int a = 1; a < *argc; ++a) {
    const std::string arg = (*argv)[a];
    if (arg.empty() || arg[0] == '-') continue;
    std::error_code ec;
    if (fs::exists(arg, ec) && (!fs::is_directory(arg, ec) || !fs::is_empty(arg, ec))) return;
    fs::create_directories(arg, ec);
    write(arg);
    return;
  }
}

}  // namespace zqfuzz

// A promise of the parser that the input broke: aborts, so that libFuzzer
// keeps the input as a crash and the replay fails.
#define ZQFUZZ_CHECK(cond) ((cond) ? (void)0 : ::zqfuzz::fail(__FILE__, __LINE__, #cond))
