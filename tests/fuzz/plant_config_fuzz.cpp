// The simulated plant's configuration file (zq-sim controllers --config): any
// text either parses into devices or is refused with a message naming the
// line at fault. The text is handed over in a heap block of exactly its
// size, so a read past it is seen.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "simulator/plant_config.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  std::string error;
  const auto plant = zq::sim::parse_plant_config(std::string_view(exact.get(), size), &error);
  if (plant) {
    ZQFUZZ_CHECK(!plant->devices.empty());
  } else {
    ZQFUZZ_CHECK(!error.empty());
  }
  return 0;
}
