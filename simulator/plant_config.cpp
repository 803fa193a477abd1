// The simulated plant's configuration file (plant_config.h).
#include "simulator/plant_config.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "simulator/cip_metadata.h"

namespace zq::sim {

namespace {

// Accepts decimal, or hex after a 0x prefix, only when strtoll consumes the whole text and the
// value lies in [lo, hi]. Example: "0x1F" gives 31. A bare "0x" is read as decimal, stops at 'x'
// and fails. errno catches values beyond long long.
bool integer(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Fails on trailing characters, range errors and non-finite results, so "inf" and "nan" are
// refused even though strtod reads them.
bool real(const std::string& text, double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Only these exact lowercase words name a kind; any other spelling gives nothing.
std::optional<SignalKind> signal_kind(const std::string& word) {
  if (word == "constant") return SignalKind::constant;
  if (word == "ramp") return SignalKind::ramp;
  if (word == "sine") return SignalKind::sine;
  if (word == "counter") return SignalKind::counter;
  if (word == "noise") return SignalKind::noise;
  return std::nullopt;
}

// The serials of one device's modules (its rack slots) before the next device's.
constexpr uint32_t kSerialsPerDevice = 0x100;

// Takes the full 32-bit range, in decimal or 0x hex.
std::optional<uint32_t> parse_serial(const std::string& text) {
  int64_t v = 0;
  if (!integer(text, 0, 0xFFFFFFFF, &v)) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Example: 0x5000 prints as "0x00005000"; ten characters and the terminator fit the buffer.
std::string serial_text(uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", serial);
  return text;
}

// words[from...]: KIND key=value...
bool parse_source(const std::vector<std::string>& words, size_t from, TagSource* out, std::string* error) {
  // The signal kind must be the word at `from`; nothing there means no signal was given.
  if (from >= words.size()) {
    *error = "a signal is missing (constant, ramp, sine, counter or noise)";
    return false;
  }
  auto kind = signal_kind(words[from]);
  if (!kind) {
    *error = "unknown signal kind '" + words[from] + "'";
    return false;
  }
  TagSource s;
  s.signal.kind = *kind;
  bool high_given = false;
  // Each later word must be key=value. Keys may repeat, and the last one wins, because each one
  // overwrites the same field.
  for (size_t i = from + 1; i < words.size(); ++i) {
    const auto eq = words[i].find('=');
    if (eq == std::string::npos) {
      *error = "'" + words[i] + "' is not key=value";
      return false;
    }
    const std::string key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
    int64_t v = 0;
    bool ok = true;
    if (key == "low") {
      ok = integer(value, INT32_MIN, INT32_MAX, &v);
      s.signal.low = static_cast<int32_t>(v);
    } else if (key == "high") {
      ok = integer(value, INT32_MIN, INT32_MAX, &v);
      s.signal.high = static_cast<int32_t>(v);
      high_given = true;
    } else if (key == "period") {
      // Periods run from 1 ms to 2^40 ms, so zero and negative periods are refused.
      ok = integer(value, 1, int64_t{1} << 40, &v);
      s.signal.period_ms = v;
    } else if (key == "phase") {
      ok = integer(value, -(int64_t{1} << 40), int64_t{1} << 40, &v);
      s.signal.phase_ms = v;
    } else if (key == "step") {
      ok = integer(value, INT32_MIN, INT32_MAX, &v);
      s.signal.step = static_cast<int32_t>(v);
    } else if (key == "seed") {
      ok = integer(value, 0, INT64_MAX, &v);
      s.signal.seed = static_cast<uint64_t>(v);
    } else if (key == "spread") {
      ok = integer(value, -(int64_t{1} << 32), int64_t{1} << 32, &v);
      s.spread_ms = v;
    } else if (key == "scale") {
      ok = real(value, &s.scale);
    } else {
      *error = "unknown signal key '" + key + "'";
      return false;
    }
    if (!ok) {
      *error = "bad value for " + key + ": '" + value + "'";
      return false;
    }
  }
  // This runs after the loop, so word order does not matter: "constant low=5" becomes low 5, high
  // 5.
  if (!high_given) s.signal.high = s.signal.low;
  // Any rejection by signal_valid is reported with this single message.
  if (!signal_valid(s.signal)) {
    *error = "the signal needs low <= high";
    return false;
  }
  *out = s;
  return true;
}

// "DINT[2000]" -> ("DINT", 2000, true); "Motor" -> ("Motor", 1, false).
bool parse_type(const std::string& word, std::string* name, uint32_t* count, bool* array, std::string* error) {
  const auto open = word.find('[');
  *array = open != std::string::npos;
  *name = word.substr(0, open);
  *count = 1;
  // A word with no '[' is one element of the named type.
  if (!*array) return true;
  int64_t n = 0;
  // Example: for "DINT[2000]", open = 4 and the digits are substr(5, 10 - 4 - 2 = 4) = "2000".
  // "DINT[]" gives an empty text, which integer() refuses, and "DINT[5]x" fails the ']' check.
  if (word.back() != ']' || !integer(word.substr(open + 1, word.size() - open - 2), 1, kMaxTagElements, &n)) {
    *error = "bad array size in '" + word + "' (1 to " + std::to_string(kMaxTagElements) + ")";
    return false;
  }
  *count = static_cast<uint32_t>(n);
  return true;
}

// ---- Network and metadata lines (metadata, node, port): 1 taken, 0 not
// such a line, -1 a bad one (*error says why).
int parse_network_line(const std::vector<std::string>& w, PlantDevice* device, std::optional<uint8_t> slot,
                       std::string* error) {
  const std::string& verb = w[0];
  if (verb == "metadata") {
    int64_t capacity = 0;
    // The comma operator sets *error and returns -1 in one statement.
    if (!slot) return *error = "metadata before a slot line", -1;
    // A plain "metadata" stores capacity 0, which install_plant_network turns into a default
    // MetadataObject. A second metadata line for the same slot overwrites the first.
    if (w.size() != 1 && !(w.size() == 3 && w[1] == "capacity" && integer(w[2], 1, 10000000, &capacity)))
      return *error = "metadata [capacity N]", -1;
    device->metadata_slots[*slot] = static_cast<size_t>(capacity);
    return 1;
  }
  if (verb == "node") {
    if (w.size() < 2) return *error = "node NAME [product N] [address A.B.C.D] [metadata]", -1;
    for (const auto& n : device->topology.nodes)
      if (n.name == w[1]) return *error = "node " + w[1] + " is defined twice", -1;
    TopologyNode node;
    node.name = w[1];
    node.identity.product_name = "ZQ Simulated Node " + w[1];
    for (size_t i = 2; i < w.size(); ++i) {
      int64_t product = 0;
      if (w[i] == "metadata") {
        node.metadata = true;
      } else if (w[i] == "product" && i + 1 < w.size() && integer(w[i + 1], 0, 0xFFFF, &product)) {
        node.identity.product_code = static_cast<uint16_t>(product);
        ++i;
      } else if (w[i] == "address" && i + 1 < w.size() && parse_ipv4(w[i + 1])) {
        node.address = parse_ipv4(w[++i]);
      } else {
        return *error = "node " + w[1] + ": bad word '" + w[i] + "'", -1;
      }
    }
    // Node serials count up from 0x5000 in order of definition: the first node gets 0x5000 and the
    // third 0x5002.
    node.identity.serial = 0x5000u + static_cast<uint32_t>(device->topology.nodes.size());
    device->topology.nodes.push_back(node);
    return 1;
  }
  if (verb == "port") {
    // A port belongs to the most recently defined node.
    if (device->topology.nodes.empty()) return *error = "port before a node line", -1;
    int64_t number = 0;
    if (w.size() != 5 || !integer(w[1], 1, 0xFFFF, &number) || (w[2] != "backplane" && w[2] != "ethernet"))
      return *error = "port NUMBER backplane|ethernet NETWORK LINK", -1;
    TopologyPort port;
    port.number = static_cast<uint16_t>(number);
    port.network = w[3];
    if (w[2] == "backplane") {
      int64_t link = 0;
      // A backplane link is one byte, the slot number.
      if (!integer(w[4], 0, 0xFF, &link)) return *error = "a backplane link is a slot (0 to 255)", -1;
      port.type = kPortTypeBackplane;
      port.link = {static_cast<uint8_t>(link)};
    } else {
      // An Ethernet link is stored as the raw characters of its text, at most 255.
      if (w[4].size() > 255) return *error = "a link address holds at most 255 characters", -1;
      port.type = kPortTypeEthernet;
      port.link.assign(w[4].begin(), w[4].end());
    }
    auto& node = device->topology.nodes.back();
    for (const auto& p : node.ports)
      if (p.number == port.number) return *error = "node " + node.name + ": port " + w[1] + " twice", -1;
    node.ports.push_back(port);
    return 1;
  }
  // Returning 0 lets the caller report the verb as unknown.
  return 0;
}

}  // namespace

std::shared_ptr<Topology> install_plant_network(EnipServer& server, const PlantDevice& device) {
  // Slots with no router in the device are skipped without error.
  for (const auto& [s, capacity] : device.metadata_slots) {
    auto router = server.device().slot(s);
    if (!router) continue;
    router->add(kMetadataClass,
                capacity ? std::make_shared<MetadataObject>(capacity) : std::make_shared<MetadataObject>());
  }
  // With no nodes defined, no topology is attached and null is returned.
  if (device.topology.nodes.empty()) return nullptr;
  return attach_topology(server.device().front(), device.topology);
}

std::optional<PlantConfig> parse_plant_config(std::string_view text, std::string* error) {
  PlantConfig plant;
  PlantDevice* device = nullptr;
  // slot is the slot that struct, member, tag, file, value and metadata lines attach to; each
  // device line resets it.
  std::optional<uint8_t> slot;
  bool slots_given = false;
  // one_piece is set by a controller line and forbids any further slot or controller line for that
  // device.
  bool one_piece = false;
  uint32_t device_serial_base = 0;
  std::optional<uint32_t> device_serial;
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  std::string why;
  // Prefixes the 1-based line number and returns nullopt, which converts to an empty
  // optional<PlantConfig>.
  auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(number) + ": " + what;
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    ++number;
    // '#' starts a comment anywhere on a line.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words_in(line);
    std::vector<std::string> w;
    for (std::string word; words_in >> word;) w.push_back(word);
    if (w.empty()) continue;
    const std::string& verb = w[0];
    if (verb == "device") {
      // The even word count forces key/value pairs after the name, so w[i + 1] below always
      // exists: "device A port 44818" has 4 words.
      if (w.size() < 2 || w.size() % 2 != 0) return fail("device NAME [port N] [serial S]");
      for (const auto& d : plant.devices)
        if (d.name == w[1]) return fail("device " + w[1] + " is defined twice");
      int64_t port = 0;
      std::optional<uint32_t> serial;
      for (size_t i = 2; i < w.size(); i += 2) {
        if (w[i] == "port" && integer(w[i + 1], 0, 65535, &port)) continue;
        if (w[i] == "serial" && (serial = parse_serial(w[i + 1]))) continue;
        return fail("bad " + w[i] + " '" + w[i + 1] + "' (device NAME [port N] [serial S])");
      }
      // Built in place (g++ 12 at -O3 takes a moved temporary's strings for
      // uninitialised).
      const uint32_t index = static_cast<uint32_t>(plant.devices.size());
      device = &plant.devices.emplace_back();
      device->name = w[1];
      device->port = static_cast<uint16_t>(port);
      device->config.identity.product_name = "ZQ Simulated Ethernet Module " + w[1];
      // Every device's modules have their own serials: the first device's
      // are the defaults of a lone device, each next one's follow them.
      device->config.identity.serial = serial.value_or(device->config.identity.serial + index);
      device_serial = serial;
      // Device i shifts its default slots' serials by i x 0x100, so they never meet another
      // device's.
      device_serial_base = index * kSerialsPerDevice;
      for (auto& [n, id] : device->config.slots) id.serial += device_serial_base;
      // Per-device state starts over, so slot lines never carry over to the next device.
      slot.reset();
      slots_given = false;
      one_piece = false;
      continue;
    }
    if (!device) return fail("'" + verb + "' before the first device line");
    if (verb == "revision") {
      int64_t cls = 0, rev = 0;
      if (w.size() != 3 || !integer(w[1], 1, 0xFFFF, &cls) || !integer(w[2], 0, 0xFFFF, &rev))
        return fail("revision CLASS REV");
      device->config.class_revisions[static_cast<uint16_t>(cls)] = static_cast<uint16_t>(rev);
    } else if (verb == "slot" || verb == "controller") {
      // slot N [serial S] [name TEXT...], controller [serial S] [name TEXT...]
      const bool whole = verb == "controller";
      const char* usage = whole ? "controller [serial S] [name TEXT]" : "slot N [serial S] [name TEXT]";
      int64_t n = 0;
      // at is the index of the first optional word: 1 after "controller" and 2 after "slot N".
      size_t at = whole ? 1 : 2;
      if (!whole && (w.size() < 2 || !integer(w[1], 0, 0xFF, &n))) return fail(usage);
      std::optional<uint32_t> serial;
      if (at + 1 < w.size() && w[at] == "serial") {
        if (!(serial = parse_serial(w[at + 1]))) return fail(usage);
        at += 2;
      }
      // Anything left after the optional serial must be "name" followed by at least one word.
      if (at < w.size() && (w[at] != "name" || at + 1 == w.size())) return fail(usage);
      if (one_piece) return fail("a one-piece controller has no rack slots");
      if (whole && slots_given) return fail("a one-piece controller has no rack slots");
      // The first slot or controller line of a device drops the default rack with its tags and
      // tables.
      if (!slots_given) {  // the file's rack replaces the default one
        device->config.slots.clear();
        device->config.tags.clear();
        device->config.tables.clear();
      }
      slots_given = true;
      // n stays 0 for a controller, so it always takes slot 0.
      slot = static_cast<uint8_t>(n);
      if (device->config.slots.count(*slot)) return fail("slot " + w[1] + " is defined twice");
      // A slot line for the current front slot clears front_slot to -1; a controller line sets it
      // again below.
      if (static_cast<int>(*slot) == device->config.front_slot) device->config.front_slot = -1;
      IdentityInfo id;
      // Example: the second device (base 0x100) with slot 3 and no serial gets the default +
      // 0x103.
      id.serial = serial.value_or(id.serial + device_serial_base + *slot);
      if (whole && !serial && device_serial) id.serial = *device_serial;  // the front module's is the controller's
      if (at < w.size()) {
        id.product_name.clear();
        // The name words are joined with single spaces.
        for (size_t i = at + 1; i < w.size(); ++i) id.product_name += (i > at + 1 ? " " : "") + w[i];
      }
      device->config.slots[*slot] = id;
      // operator[] creates an empty tag table, so every declared slot has one even with no tags.
      device->config.tags[*slot];
      if (whole) {  // the front module is the controller, in slot 0 of its own rack
        one_piece = true;
        device->config.identity = id;
        device->config.front_slot = *slot;
      }
    } else if (verb == "struct") {
      if (!slot) return fail("struct before a slot line");
      int64_t handle = 0;
      if (w.size() != 2 && !(w.size() == 4 && w[2] == "handle" && integer(w[3], 1, 0xFFFF, &handle)))
        return fail("struct NAME [handle N]");
      // The handle is 0 when omitted.
      device->config.tags[*slot].structures.push_back(StructType{w[1], static_cast<uint16_t>(handle), {}});
    } else if (verb == "member") {
      // Members join the most recent struct of the current slot.
      if (!slot || device->config.tags[*slot].structures.empty()) return fail("member before a struct line");
      if (w.size() < 3) return fail("member NAME TYPE SIGNAL");
      auto type = atomic_type_from_name(w[2]);
      if (!type) return fail("member " + w[1] + ": '" + w[2] + "' is not an atomic type");
      StructMember m{w[1], *type, {}};
      if (!parse_source(w, 3, &m.source, &why)) return fail(why);
      device->config.tags[*slot].structures.back().members.push_back(m);
    } else if (verb == "tag") {
      if (!slot) return fail("tag before a slot line");
      if (w.size() < 3) return fail("tag NAME TYPE[COUNT] [SIGNAL]");
      TagDef t;
      t.name = w[1];
      std::string type_name;
      if (!parse_type(w[2], &type_name, &t.elements, &t.array, &why)) return fail(why);
      if (auto atomic = atomic_type_from_name(type_name)) {
        t.type = *atomic;
        if (!parse_source(w, 3, &t.source, &why)) return fail(why);
      } else {
        t.type = TagType::structure;
        t.structure = type_name;
        // A structure tag's values come from its members' signals, so extra words are refused.
        if (w.size() > 3) return fail("a structure tag takes its members' signals");
      }
      device->config.tags[*slot].tags.push_back(t);
    } else if (verb == "file") {
      if (!slot) return fail("file before a slot line");
      int64_t n = 0;
      // Example: "file N7 elements 100" parses "N7:0" to split off the letters N and the number 7.
      // When there are not 4 words, the address is empty and w[3] is never read.
      auto address = w.size() == 4 && w[2] == "elements" ? parse_pccc_address(w[1] + ":0") : std::nullopt;
      if (!address || !integer(w[3], 1, kMaxDataFileElements, &n)) return fail("file LETTERSNUMBER elements N");
      device->config.tables[*slot].files.push_back(
          DataFileDef{address->letters, address->file, static_cast<uint32_t>(n)});
    } else if (verb == "value") {
      if (!slot) return fail("value before a slot line");
      if (w.size() < 3) return fail("value ADDRESS [all] SIGNAL");
      DataValueDef v;
      v.address = w[1];
      // "all" as the third word moves the signal's start to word 3.
      v.all_elements = w[2] == "all";
      if (!parse_source(w, v.all_elements ? 3 : 2, &v.source, &why)) return fail(why);
      device->config.tables[*slot].values.push_back(v);
    } else if (int network = parse_network_line(w, device, slot, &why); network != 0) {
      if (network < 0) return fail(why);
    } else {
      return fail("unknown line '" + verb + "'");
    }
  }
  if (plant.devices.empty()) {
    *error = "no device";
    return std::nullopt;
  }
  // No two modules of the plant share a serial.
  std::map<uint32_t, std::string> serials;
  auto serial_taken = [&](uint32_t serial, const std::string& who) {
    auto [it, fresh] = serials.emplace(serial, who);
    // The error names both owners of the serial.
    if (!fresh) *error = who + ": serial " + serial_text(serial) + " is used by " + it->second + " too";
    return !fresh;
  };
  for (const auto& d : plant.devices) {
    if (serial_taken(d.config.identity.serial, "device " + d.name)) return std::nullopt;
    for (const auto& [s, id] : d.config.slots)
      if (static_cast<int>(s) != d.config.front_slot &&
          serial_taken(id.serial, "device " + d.name + ", slot " + std::to_string(s)))
        return std::nullopt;
  }
  // Tag and data tables are checked only after every line is read, so these errors name the device
  // and slot instead of a line.
  for (const auto& d : plant.devices) {
    for (const auto& [s, table] : d.config.tags) {
      const std::string problem = check_tag_table(table);
      if (!problem.empty()) {
        *error = "device " + d.name + ", slot " + std::to_string(s) + ": " + problem;
        return std::nullopt;
      }
    }
    for (const auto& [s, table] : d.config.tables) {
      const std::string problem = check_data_table(table);
      if (!problem.empty()) {
        *error = "device " + d.name + ", slot " + std::to_string(s) + ": " + problem;
        return std::nullopt;
      }
    }
  }
  return plant;
}

// Reads the whole file as bytes and prefixes any error with the path, so a parse error reads
// "path: line N: ...".
std::optional<PlantConfig> load_plant_config(const std::string& path, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *error = "cannot read " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  text << f.rdbuf();
  auto plant = parse_plant_config(text.str(), error);
  if (!plant) *error = path + ": " + *error;
  return plant;
}

}  // namespace zq::sim
