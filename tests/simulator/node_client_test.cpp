// An independent client against the simulated plant: the npm client
// st-ethernet-ip (tests/simulator/node, installed by tools/setup) reads and
// writes the tags of a controller served on an ephemeral port: scalars, an
// element, a structure member, a 2000-element array in fragments, a multiple
// service packet of ten reads, writes read back; and the npm client nodepccc
// reads a file-based controller's data tables, through a backplane and at a
// one-piece controller with no route. The plant runs on the test
// clock, standing still, so every value is the generator's at that time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/bytes.h"
#include "platform/sync/clock.h"
#include "simulator/enip_server.h"
#include "simulator/plant_config.h"

namespace {

using zq::sim::SignalKind;
using zq::sim::TagDef;
using zq::sim::TagSource;
using zq::sim::TagTable;
using zq::sim::TagType;

TagSource source(SignalKind kind, int32_t low, int32_t high, int64_t period, int64_t spread = 0, double scale = 1,
                 int64_t phase = 0) {
  TagSource s;
  s.signal.kind = kind;
  s.signal.low = low;
  s.signal.high = high;
  s.signal.period_ms = period;
  s.signal.phase_ms = phase;
  s.spread_ms = spread;
  s.scale = scale;
  return s;
}

const TagSource kCount = source(SignalKind::counter, 0, 999999, 10);
const TagSource kLevel = source(SignalKind::sine, -3000, 3000, 9000);
const TagSource kTemp = source(SignalKind::sine, 150, 850, 120000, 0, 0.1);
const TagSource kProfile = source(SignalKind::ramp, -50000, 100000, 60000, 30);
const TagSource kSpeed = source(SignalKind::sine, 0, 15000, 30000, 0, 0.1);
TagSource value_source(int i) { return source(SignalKind::ramp, 0, 1000000, 10000, 0, 1, 777 * i); }

TagTable table() {
  TagTable t;
  t.structures.push_back(
      zq::sim::StructType{"Drive", 0x0D71, {{"Current", TagType::int_, kLevel}, {"Speed", TagType::real, kSpeed}}});
  auto add = [&](const std::string& name, TagType type, TagSource s, uint32_t elements = 1) {
    TagDef d;
    d.name = name;
    d.type = type;
    d.source = s;
    d.array = elements > 1;
    d.elements = elements;
    t.tags.push_back(d);
  };
  add("Count", TagType::dint, kCount);
  add("Level", TagType::int_, kLevel);
  add("Temp", TagType::real, kTemp);
  add("Profile", TagType::dint, kProfile, 2000);
  for (int i = 0; i < 10; ++i) add("Value" + std::to_string(i), TagType::dint, value_source(i));
  TagDef d;
  d.name = "Drive1";
  d.type = TagType::structure;
  d.structure = "Drive";
  t.tags.push_back(d);
  return t;
}

int32_t at(const TagSource& s, uint32_t element = 0) {
  return zq::sim::signal_value(zq::sim::element_signal(s, element), zq::clock_unix_ms());
}
double real_at(const TagSource& s) { return static_cast<float>(at(s) * s.scale); }

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(NodeClient, ReadsAndWritesThePlantsTags) {
  const std::string dir = std::string(ZQ_SOURCE_DIR) + "/tests/simulator/node";
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed (tools/setup)";
  if (!exists(dir + "/node_modules/st-ethernet-ip/package.json"))
    GTEST_SKIP() << "st-ethernet-ip is not installed in " << dir << "/node_modules (tools/setup)";

  zq::clock_set_manual();
  zq::sim::EnipDeviceConfig config;
  config.slots = {{0, zq::sim::IdentityInfo{}}};
  config.tags[0] = table();
  zq::sim::EnipServer server(config);
  ASSERT_TRUE(server.start(0));

  const std::string out =
      run("cd '" + dir + "' && timeout 120 node check.js " + std::to_string(server.port()) + " 2>&1");
  std::map<std::string, std::vector<std::string>> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, w;
    words >> key;
    if (key == "Written") {
      words >> w;
      key += " " + w;
    }
    auto& v = lines[key];
    while (words >> w) v.push_back(w);
  }
  ASSERT_TRUE(lines.count("done")) << out;
  auto number = [&](const std::string& key, size_t i = 0) {
    const auto& v = lines[key];
    return i < v.size() ? std::strtod(v[i].c_str(), nullptr) : NAN;
  };
  // REAL values come with 6 significant digits.
  auto near = [](double got, double want) { return std::fabs(got - want) <= 1e-5 * std::max(1.0, std::fabs(want)); };

  EXPECT_EQ(number("Count"), at(kCount)) << out;
  EXPECT_EQ(number("Level"), at(kLevel)) << out;
  EXPECT_TRUE(near(number("Temp"), real_at(kTemp))) << out;
  EXPECT_EQ(number("Profile[1234]"), at(kProfile, 1234)) << out;
  EXPECT_TRUE(near(number("Drive1.Speed"), real_at(kSpeed))) << out;

  // The array: its count, then every element.
  ASSERT_EQ(lines["Profile"].size(), 2001u) << out.substr(0, 2000);
  EXPECT_EQ(number("Profile"), 2000);
  int wrong = 0;
  for (uint32_t i = 0; i < 2000; ++i) wrong += number("Profile", i + 1) != at(kProfile, i);
  EXPECT_EQ(wrong, 0);

  // The packet of ten.
  const auto& group = lines["Group"];
  ASSERT_EQ(group.size(), 10u) << out;
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(group[i], "Value" + std::to_string(i) + "=" + std::to_string(at(value_source(i))));

  // The writes landed and hold.
  EXPECT_EQ(number("Written Count"), 424242) << out;
  EXPECT_TRUE(near(number("Written Temp"), -12.5)) << out;
  auto image = server.device().tags(0)->image("Count", zq::clock_unix_ms() + 100000);
  ASSERT_TRUE(image);
  EXPECT_EQ(zq::bytes::get<int32_t>(*image, 0), 424242);
  server.stop();
  zq::clock_use_real();
}

// The file-based family's tables for nodepccc: an integer array, timer
// members, floats and a bit.
struct PcccPlant {
  TagSource integers = source(SignalKind::sine, -3000, 3000, 9000, 700);
  TagSource acc = source(SignalKind::ramp, 0, 5000, 5000, 250);
  TagSource pre = source(SignalKind::constant, 4321, 4321, 1000);
  TagSource floats = source(SignalKind::ramp, -10000, 10000, 7000, 900, 0.01);
  TagSource bits = source(SignalKind::counter, 0x0008, 0x0008, 1000);
  zq::sim::DataTableDef tables() const {
    zq::sim::DataTableDef t;
    t.files = {{"B", 3, 4}, {"T", 4, 4}, {"N", 7, 10}, {"F", 8, 4}};
    t.values = {{"N7:0", integers, true},
                {"T4:0.ACC", acc, true},
                {"T4:0.PRE", pre, true},
                {"F8:0", floats, true},
                {"B3:0", bits, false}};
    return t;
  }
};

// Runs check_pccc.js against the device on `port` (`slot` "-": no route)
// and checks every value against the tables at the standing test clock.
void expect_pccc_reads(uint16_t port, const std::string& slot, const PcccPlant& p) {
  const std::string dir = std::string(ZQ_SOURCE_DIR) + "/tests/simulator/node";
  const std::string out =
      run("cd '" + dir + "' && timeout 120 node check_pccc.js " + std::to_string(port) + " " + slot + " 2>&1");
  std::map<std::string, std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  ASSERT_TRUE(lines.count("done")) << out;
  auto ints = [](const TagSource& s, int first, int count) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
      const int32_t v = at(s, static_cast<uint32_t>(i));
      text += (text.empty() ? "" : " ") + std::to_string(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
    }
    return text;
  };
  EXPECT_EQ(lines["N7:0,6"], ints(p.integers, 0, 6)) << out;
  EXPECT_EQ(lines["T4:1.ACC"], ints(p.acc, 1, 1)) << out;
  EXPECT_EQ(lines["T4:1.PRE"], "4321") << out;
  EXPECT_EQ(lines["B3:0/3"], "1") << out;
  // Floats with six significant digits, as the script prints them.
  std::istringstream got(lines["F8:0,2"]);
  for (int i = 0; i < 2; ++i) {
    double v = 0;
    ASSERT_TRUE(got >> v) << out;
    const double want = static_cast<float>(at(p.floats, static_cast<uint32_t>(i)) * p.floats.scale);
    EXPECT_NEAR(v, want, std::abs(want) * 1e-5 + 1e-6) << out;
  }
}

bool nodepccc_missing() {
  const std::string dir = std::string(ZQ_SOURCE_DIR) + "/tests/simulator/node";
  return std::system("command -v node >/dev/null 2>&1") != 0 || !exists(dir + "/node_modules/nodepccc/package.json");
}

// The file-based family: nodepccc reads the data tables of a controller in
// slot 2 with protected typed logical reads (FNC 0xA2) through the backplane:
// an integer array, timer members (three-word timers on this road), floats
// and a bit, each equal to the tables at the standing test clock.
TEST(NodeClient, ReadsTheDataTablesWithPccc) {
  if (nodepccc_missing()) GTEST_SKIP() << "node or nodepccc is not installed (tools/setup)";
  zq::clock_set_manual();
  const PcccPlant plant;
  ASSERT_EQ(zq::sim::check_data_table(plant.tables()), "");
  zq::sim::EnipDeviceConfig config;
  config.slots = {{2, zq::sim::IdentityInfo{}}};
  config.tags.clear();
  config.tables = {{2, plant.tables()}};
  zq::sim::EnipServer server(config);
  ASSERT_TRUE(server.start(0));
  expect_pccc_reads(server.port(), "2", plant);
  server.stop();
  zq::clock_use_real();
}

// A one-piece controller (the plant configuration's "controller" line): the
// same reads sent to the device itself, with no route, as clients of the
// small file-based controllers send them.
TEST(NodeClient, ReadsAOnePieceControllerWithoutARoute) {
  if (nodepccc_missing()) GTEST_SKIP() << "node or nodepccc is not installed (tools/setup)";
  zq::clock_set_manual();
  std::string error;
  auto one = zq::sim::parse_plant_config("device small\n  controller name Small\n", &error);
  ASSERT_TRUE(one) << error;
  const PcccPlant plant;
  zq::sim::EnipDeviceConfig config = one->devices[0].config;
  config.tables[0] = plant.tables();
  zq::sim::EnipServer server(config);
  ASSERT_TRUE(server.start(0));
  expect_pccc_reads(server.port(), "-", plant);
  server.stop();
  zq::clock_use_real();
}

}  // namespace
