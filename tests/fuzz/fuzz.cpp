/*
 * Gives the fuzz targets their file helpers: each takes a path in the system's form, maps it with
 * zq::map_path, and works on the mapped file.
 */
#include "tests/fuzz/fuzz.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/files/paths.h"

namespace zqfuzz {

namespace fs = std::filesystem;

void write_file(const std::u16string& system_path, std::span<const uint8_t> bytes) {
  const fs::path p = zq::map_path(system_path);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  f.close();
  // The stream is checked only after close, so a failure in either the write or the close aborts.
  if (!f) {
    std::fprintf(stderr, "fuzz: cannot write %s\n", p.c_str());
    std::abort();
  }
}

void remove_file(const std::u16string& system_path) {
  std::error_code ec;
  fs::remove(zq::map_path(system_path), ec);
}

std::vector<uint8_t> read_file(const std::u16string& system_path) {
  std::ifstream f(zq::map_path(system_path), std::ios::binary);
  // When the file cannot be opened, the stream iterator at once equals the end iterator, so the
  // vector comes back empty.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace zqfuzz
