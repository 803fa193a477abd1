// The plant configuration file: the shipped plant parses into the devices,
// slots, structures and tags it names, and texts that are not a valid plant
// are refused with the line at fault.
#include "simulator/plant_config.h"

#include <gtest/gtest.h>

#include "formats/pccc_wire.h"
#include "platform/sync/clock.h"
#include "simulator/cip_metadata.h"
#include "tests/simulator/enip_client.h"

namespace {

using zq::sim::parse_plant_config;
using zq::sim::SignalKind;
using zq::sim::TagType;

// Loads the shipped plant file and checks its one device at port 0, the product name of slot 0,
// and slot 0's tag table: a `Profile` tag that is a 2000-element DINT array, at least one
// structure tag, and a table that passes `check_tag_table`.
TEST(PlantConfig, TheShippedPlantParses) {
  std::string error;
  auto plant = zq::sim::load_plant_config(std::string(ZQ_SOURCE_DIR) + "/simulator/plant.conf", &error);
  ASSERT_TRUE(plant) << error;
  ASSERT_EQ(plant->devices.size(), 1u);
  const auto& d = plant->devices[0];
  EXPECT_EQ(d.port, 0);
  ASSERT_TRUE(d.config.slots.count(0));
  EXPECT_EQ(d.config.slots.at(0).product_name, "ZQ Simulated Controller");
  const auto& table = d.config.tags.at(0);
  bool profile = false, structure = false;
  for (const auto& t : table.tags) {
    // `profile` is reassigned for each tag named Profile, so the last such tag decides, while
    // `structure` stays true once any structure tag is seen.
    if (t.name == "Profile") profile = t.type == TagType::dint && t.array && t.elements == 2000;
    if (t.type == TagType::structure) structure = true;
  }
  EXPECT_TRUE(profile);
  EXPECT_TRUE(structure);
  // An empty string means the check found nothing wrong; the data table checks in these tests use
  // the same convention.
  EXPECT_EQ(zq::sim::check_tag_table(table), "");
}

// The configurations of both families for the demo: the tag-based one
// holds tags (and so a trend object), the file-based one data tables.
TEST(PlantConfig, TheFamilyPlantsParse) {
  // `tags` says whether slot 0's tag table should hold tags, and `tables` whether slot 0 should
  // have a data table.
  struct Case {
    const char* file;
    bool tags;
    bool tables;
  };
  const Case cases[] = {
      {"plant_tags.conf", true, false}, {"plant_files.conf", false, true}, {"plant_onepiece.conf", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string error;
    auto plant = zq::sim::load_plant_config(std::string(ZQ_SOURCE_DIR) + "/simulator/" + c.file, &error);
    ASSERT_TRUE(plant) << error;
    ASSERT_EQ(plant->devices.size(), 1u);
    const auto& config = plant->devices[0].config;
    // `at(0)` throws if slot 0 has no tag table entry at all. So the file-based plants must still
    // carry one, and it must be empty.
    EXPECT_EQ(!config.tags.at(0).tags.empty(), c.tags);
    EXPECT_EQ(config.tables.count(0) != 0, c.tables);
    // Only plants that have a data table get it checked. The one-piece plant is checked here too,
    // since it also expects tables.
    if (c.tables) {
      EXPECT_EQ(zq::sim::check_data_table(config.tables.at(0)), "");
    }
  }
}

// One text that uses every kind of line: a comment, a hex port, a class revision, a slot name with
// doubled spaces, a structure with a handle and a member that carries every ramp key, an array of
// that structure, a negative phase, a noise seed, and a constant given only `low`.
TEST(PlantConfig, ReadsEveryKindOfLine) {
  const char* text =
      "# two devices\n"
      "device a port 0x1234   # hex port\n"
      "  revision 0x6B 3\n"
      "  slot 2 name Line  Two  Controller\n"
      "    struct Pump handle 77\n"
      "      member Flow REAL ramp low=-5 high=5 period=1000 scale=0.5 spread=10\n"
      "    tag P Pump[4]\n"
      "    tag B BOOL counter low=0 high=1 period=10 phase=-3\n"
      "    tag N LINT noise low=1 high=9 seed=42\n"
      "device b\n"
      "  slot 0\n"
      "    tag C SINT constant low=-7\n";
  std::string error;
  auto plant = parse_plant_config(text, &error);
  ASSERT_TRUE(plant) << error;
  ASSERT_EQ(plant->devices.size(), 2u);
  const auto& a = plant->devices[0].config;
  EXPECT_EQ(plant->devices[0].port, 0x1234);
  EXPECT_EQ(a.class_revisions.at(0x6B), 3);
  // The revision line adds class 0x6B and leaves the default revision of class 1 in place.
  EXPECT_EQ(a.class_revisions.at(1), 1) << "the defaults stay";
  EXPECT_EQ(a.slots.size(), 1u) << "the default rack is replaced";
  // The doubled spaces in "Line  Two  Controller" come back as single spaces, because the name is
  // rebuilt from its words.
  EXPECT_EQ(a.slots.at(2).product_name, "Line Two Controller");
  const auto& t = a.tags.at(2);
  ASSERT_EQ(t.structures.size(), 1u);
  EXPECT_EQ(t.structures[0].handle, 77);
  const auto& flow = t.structures[0].members.at(0);
  EXPECT_EQ(flow.type, TagType::real);
  EXPECT_EQ(flow.source.signal.kind, SignalKind::ramp);
  EXPECT_EQ(flow.source.signal.low, -5);
  EXPECT_EQ(flow.source.scale, 0.5);
  EXPECT_EQ(flow.source.spread_ms, 10);
  ASSERT_EQ(t.tags.size(), 3u);
  EXPECT_EQ(t.tags[0].structure, "Pump");
  // "Pump[4]" yields both the structure name Pump and a count of 4 elements.
  EXPECT_EQ(t.tags[0].elements, 4u);
  EXPECT_EQ(t.tags[1].source.signal.phase_ms, -3);
  EXPECT_EQ(t.tags[2].source.signal.seed, 42u);
  const auto& c = plant->devices[1].config.tags.at(0).tags.at(0);
  EXPECT_EQ(c.source.signal.low, -7);
  // A constant given only low=-7 ends up with low and high both -7.
  EXPECT_EQ(c.source.signal.high, -7) << "high defaults to low";
}

// The network plant: its nodes, their ports and addresses, and the metadata
// objects, installed on a device (its controller slot and the node that
// holds one answer the metadata class; the front router routes by the
// nodes).
TEST(PlantConfig, TheNetworkPlantInstallsItsNodesAndMetadata) {
  std::string error;
  auto plant = zq::sim::load_plant_config(std::string(ZQ_SOURCE_DIR) + "/simulator/plant_network.conf", &error);
  ASSERT_TRUE(plant) << error;
  ASSERT_EQ(plant->devices.size(), 1u);
  const auto& d = plant->devices[0];
  EXPECT_EQ(d.metadata_slots.count(0), 1u);
  const auto& nodes = d.topology.nodes;
  ASSERT_EQ(nodes.size(), 6u);
  EXPECT_EQ(nodes[1].name, "plc");
  EXPECT_TRUE(nodes[1].metadata);
  ASSERT_EQ(nodes[1].ports.size(), 2u);
  EXPECT_EQ(nodes[1].ports[0].type, zq::sim::kPortTypeBackplane);
  EXPECT_EQ(nodes[1].ports[0].link, std::vector<uint8_t>{0});
  EXPECT_EQ(nodes[1].ports[1].link, (std::vector<uint8_t>{'1', '0', '.', '0', '.', '0', '.', '2'}));
  EXPECT_EQ(nodes[4].address, zq::sim::parse_ipv4("172.16.0.9"));
  EXPECT_FALSE(nodes[0].address) << "the dotted link address answers";

  // Installs the nodes onto a fresh server. The result answers the router of each node by its
  // name.
  zq::sim::EnipServer server(d.config);
  auto network = zq::sim::install_plant_network(server, d);
  ASSERT_TRUE(network);
  EXPECT_TRUE(server.device().slot(0)->object(zq::sim::kMetadataClass));
  // The node named "front" maps to the server's own front router, not to a copy of it.
  EXPECT_EQ(network->router("front"), server.device().front());
  ASSERT_TRUE(network->router("plc"));
  EXPECT_TRUE(network->router("plc")->object(zq::sim::kMetadataClass));
  // The io node holds no metadata object, so only nodes marked for metadata answer that class.
  EXPECT_FALSE(network->router("io")->object(zq::sim::kMetadataClass));

  // A plant without nodes installs no network.
  auto plain = parse_plant_config("device a\nslot 0\n", &error);
  // A plant with no node lines yields no network. Slot 0 of that plant also gets no metadata
  // object, so metadata depends on the plant asking for it.
  ASSERT_TRUE(plain) << error;
  zq::sim::EnipServer other(plain->devices[0].config);
  EXPECT_FALSE(zq::sim::install_plant_network(other, plain->devices[0]));
  EXPECT_FALSE(other.device().slot(0)->object(zq::sim::kMetadataClass));
}

// Every module of a plant has its own serial: settable per device (its
// front module), slot and one-piece controller; the ones not given are told
// apart by the device's place in the file, the same on every parse.
TEST(PlantConfig, EveryModuleHasItsOwnSerial) {
  // Six devices that cover a default rack, explicit slots, given serials, and one-piece
  // controllers with and without serials, as traced below.
  const char* text =
      "device a\n"  // the default rack
      "device b\n"
      "  slot 0\n"
      "  slot 3\n"
      "device c serial 0x12345678 port 0\n"
      "  slot 2 serial 77 name Line Two\n"
      "device d\n"
      "  controller\n"
      "device e port 1234 serial 0xABCDEF01\n"
      "  controller serial 4000000000 name Small One\n"
      "device f serial 0x55\n"
      "  controller\n";
  std::string error;
  auto plant = parse_plant_config(text, &error);
  ASSERT_TRUE(plant) << error;
  ASSERT_EQ(plant->devices.size(), 6u);
  auto front = [&](size_t i) { return plant->devices[i].config.identity.serial; };
  auto slot = [&](size_t i, uint8_t s) { return plant->devices[i].config.slots.at(s).serial; };
  // Default front serials count up from 0x0E0E0001 by device place: device a is 0x0E0E0001 and
  // device b is 0x0E0E0002.
  EXPECT_EQ(front(0), 0x0E0E0001u);
  EXPECT_EQ(slot(0, 0), 0x00C0FFEEu);
  EXPECT_EQ(front(1), 0x0E0E0002u);
  // Default slot serials add 0x100 per device place plus the slot number. For device b, slot 3,
  // that is 0x00C0FFEE + 0x103 = 0x00C100F1.
  EXPECT_EQ(slot(1, 0), 0x00C0FFEEu + 0x100);
  EXPECT_EQ(slot(1, 3), 0x00C0FFEEu + 0x103);
  EXPECT_EQ(front(2), 0x12345678u);
  EXPECT_EQ(slot(2, 2), 77u);
  EXPECT_EQ(plant->devices[2].config.slots.at(2).product_name, "Line Two");
  // A one-piece controller is its own front module, in slot 0 of its own rack.
  const auto& d = plant->devices[3].config;
  EXPECT_EQ(d.front_slot, 0);
  EXPECT_EQ(d.slots.size(), 1u);
  // Device d is fourth, so its one-piece controller gets 0x00C0FFEE + 0x300 as its front serial.
  EXPECT_EQ(front(3), 0x00C0FFEEu + 0x300);
  EXPECT_EQ(d.identity.product_name, "ZQ Simulated Controller");
  EXPECT_EQ(d.identity.device_type, zq::sim::IdentityInfo{}.device_type);
  // Both device e and its controller give a serial, and the controller's 4000000000 wins over
  // 0xABCDEF01. The value still fits in 32 bits.
  EXPECT_EQ(front(4), 4000000000u) << "the controller's serial is the device's";
  EXPECT_EQ(plant->devices[4].port, 1234);
  EXPECT_EQ(plant->devices[4].config.identity.product_name, "Small One");
  // Device f gives a serial only on the device line, and its controller in slot 0 takes that same
  // 0x55.
  EXPECT_EQ(front(5), 0x55u) << "the device's serial is its controller's";
  EXPECT_EQ(slot(5, 0), 0x55u);
  // The same text gives the same serials.
  auto again = parse_plant_config(text, &error);
  ASSERT_TRUE(again);
  // Parses the same text a second time and compares every front and slot serial, so the default
  // serials depend only on each device's place in the text. `slots.at` throws if the second parse
  // lost a slot.
  for (size_t i = 0; i < plant->devices.size(); ++i) {
    EXPECT_EQ(again->devices[i].config.identity.serial, front(i));
    for (const auto& [n, id] : plant->devices[i].config.slots)
      EXPECT_EQ(again->devices[i].config.slots.at(n).serial, id.serial);
  }
}

// A one-piece controller answers Execute PCCC at its front module, with no
// route (and through a route to its slot 0 as well), and its identity is
// the controller's; a rack's front module still answers "service not
// supported" and leaves the tables to its slot.
TEST(PlantConfig, OnePieceControllerAnswersPcccWithoutARoute) {
  using namespace enipc;
  namespace pccc = zq::pccc;
  // A manual clock keeps the server's answer and the expected `read` at the same instant, so their
  // generated values match.
  zq::clock_set_manual();
  std::string error;
  auto one = zq::sim::load_plant_config(std::string(ZQ_SOURCE_DIR) + "/simulator/plant_onepiece.conf", &error);
  ASSERT_TRUE(one) << error;
  auto rack = zq::sim::load_plant_config(std::string(ZQ_SOURCE_DIR) + "/simulator/plant_files.conf", &error);
  ASSERT_TRUE(rack) << error;
  zq::sim::EnipServer piece(one->devices[0].config), files(rack->devices[0].config);
  ASSERT_TRUE(piece.start(0));
  ASSERT_TRUE(files.start(0));

  // A typed read of N7:0 with transaction number 0x1234, after the same leading bytes the PCCC
  // table tests use. Following FNC come packet offset 0 and a total of 6, then the text address.
  Bytes command{7, 1, 0, 1, 0, 0, 0, pccc::kCmdTyped, 0, 0x34, 0x12, pccc::kFncTypedRead, 0, 0, 6, 0, 0, '$'};
  for (char ch : std::string("N7:0")) command.push_back(static_cast<uint8_t>(ch));
  // Adds the address's terminating zero, then the element count 6 as two little-endian bytes.
  command.insert(command.end(), {0, 6, 0});
  const Bytes read = cip_request(cip::kExecutePccc, path_of(cip::kClassPccc, 1), command);
  // The reply must be CIP success with STS OK at byte 8. Its last 12 bytes are the six N7 elements
  // of two bytes each. A short or failed reply gives an empty Bytes, so the comparison fails
  // instead of reading out of range.
  auto data_of = [](const std::optional<CipAnswer>& a) {
    EXPECT_TRUE(a && a->status == 0 && a->data.size() > 12 && a->data[8] == pccc::kStsOk);
    return a && a->data.size() >= 12 ? Bytes(a->data.end() - 12, a->data.end()) : Bytes{};
  };
  {
    Client c(piece.port());
    ASSERT_NE(c.register_session(), 0u);
    const auto want = piece.device().pccc(0)->read("N7:0", 6, zq::clock_unix_ms());
    ASSERT_TRUE(want);
    EXPECT_EQ(data_of(c.unconnected(read)), *want);
    // The same request wrapped in an unconnected send to backplane slot 0 also reaches the
    // one-piece controller.
    EXPECT_EQ(data_of(c.unconnected(unconnected_send_request(read, cip::kPortBackplane, 0))), *want);
    // Identity attribute 6 is the serial. EE FF C0 00 is 0x00C0FFEE little-endian, the default
    // slot serial of the first device with nothing added.
    auto serial = c.unconnected(cip_request(cip::kGetAttributeSingle, path_of(cip::kClassIdentity, 1, 6)));
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->data, (Bytes{0xEE, 0xFF, 0xC0, 0x00}));
    const std::string name = "ZQ Simulated One-Piece Controller";
    // A short string: one length byte, then the characters, with no terminator.
    Bytes name_bytes{static_cast<uint8_t>(name.size())};
    name_bytes.insert(name_bytes.end(), name.begin(), name.end());
    auto product = c.unconnected(cip_request(cip::kGetAttributeSingle, path_of(cip::kClassIdentity, 1, 7)));
    ASSERT_TRUE(product);
    EXPECT_EQ(product->data, name_bytes);
  }
  {
    Client c(files.port());
    ASSERT_NE(c.register_session(), 0u);
    // Sent with no route, the rack's front module refuses the service. The same read routed to
    // backplane slot 0 then returns the tables.
    auto front = c.unconnected(read);
    ASSERT_TRUE(front);
    EXPECT_EQ(front->status, cip::kServiceNotSupported);
    const auto want = files.device().pccc(0)->read("N7:0", 6, zq::clock_unix_ms());
    ASSERT_TRUE(want);
    EXPECT_EQ(data_of(c.unconnected(unconnected_send_request(read, cip::kPortBackplane, 0))), *want);
  }
  // Both servers stop before the real clock returns, so neither one reads time from the switched
  // clock.
  piece.stop();
  files.stop();
  zq::clock_use_real();
}

// Each text must be refused. The error must contain `says` as a substring: most cases pin the line
// number, and some pin only a fragment of the message.
TEST(PlantConfig, RefusesWhatIsNotAPlant) {
  struct Case {
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"", "no device"},
      {"slot 0\n", "line 1"},
      {"device a port 70000\n", "line 1: bad port"},
      {"device a\ndevice a\n", "line 2"},
      {"device a\nslot 256\n", "line 2"},
      {"device a\nslot 0\nslot 0\n", "line 3"},
      {"device a\ntag X DINT constant\n", "line 2: tag before a slot"},
      {"device a\nslot 0\ntag X DINT\n", "line 3: a signal is missing"},
      {"device a\nslot 0\ntag X DINT wave\n", "line 3: unknown signal kind"},
      {"device a\nslot 0\ntag X DINT ramp low=5 high=1\n", "line 3: the signal needs low <= high"},
      {"device a\nslot 0\ntag X DINT ramp period=0\n", "line 3: bad value for period"},
      {"device a\nslot 0\ntag X DINT ramp low=99999999999\n", "line 3: bad value for low"},
      {"device a\nslot 0\ntag X DINT ramp color=red\n", "line 3: unknown signal key"},
      {"device a\nslot 0\ntag X DINT ramp low\n", "line 3: 'low' is not key=value"},
      {"device a\nslot 0\ntag X REAL sine scale=inf\n", "line 3: bad value for scale"},
      {"device a\nslot 0\ntag X DINT[0] constant\n", "line 3: bad array size"},
      {"device a\nslot 0\ntag X DINT[65536] constant\n", "line 3: bad array size"},
      {"device a\nslot 0\ntag X DINT[12 constant\n", "line 3: bad array size"},
      {"device a\nslot 0\nmember M DINT constant\n", "line 3: member before a struct"},
      {"device a\nslot 0\nstruct S\nmember M Pump constant\n", "line 4"},
      {"device a\nslot 0\ntag X Pump\n", "no known structure"},
      {"device a\nslot 0\nstruct S\ntag X S\n", "members"},
      {"device a\nslot 0\ntag X DINT constant\ntag x INT constant\n", "twice"},
      {"device a\nslot 0\nstruct S\nmember M DINT constant\ntag X S constant\n", "line 5"},
      {"device a\nrevision 0 1\n", "line 2"},
      {"device a\nwhatever\n", "line 2: unknown line"},
      {"device a\nfile N7 elements 3\n", "line 2: file before a slot"},
      {"device a\nslot 0\nfile N7 elements 0\n", "line 3: file LETTERS"},
      {"device a\nslot 0\nfile 7N elements 3\n", "line 3: file LETTERS"},
      {"device a\nslot 0\nfile XY7 elements 3\n", "unknown file type"},
      {"device a\nslot 0\nfile N7 elements 3\nfile F7 elements 3\n", "twice"},
      {"device a\nslot 0\nfile N7 elements 3\nvalue N7:3 constant\n", "past the file"},
      {"device a\nslot 0\nfile N7 elements 3\nvalue N9:0 constant\n", "no file for N9:0"},
      {"device a\nslot 0\nfile T4 elements 3\nvalue T4:0 constant\n", "whole element"},
      {"device a\nslot 0\nfile T4 elements 3\nvalue T4:0.DN constant\n", "a signal on a bit"},
      {"device a\nslot 0\nfile T4 elements 3\nvalue T4:0.ACC\n", "line 4: value ADDRESS"},
      {"device a\nmetadata\n", "line 2: metadata before a slot"},
      {"device a\nslot 0\nmetadata capacity 0\n", "line 3: metadata [capacity N]"},
      {"device a\nport 2 ethernet lan 10.0.0.1\n", "line 2: port before a node"},
      {"device a\nnode n\nnode n\n", "line 3: node n is defined twice"},
      {"device a\nnode n address 10.0.0\n", "line 2: node n: bad word"},
      {"device a\nnode n product\n", "line 2: node n: bad word"},
      {"device a\nnode n\nport 2 serial lan 1\n", "line 3: port NUMBER"},
      {"device a\nnode n\nport 1 backplane rack 256\n", "line 3: a backplane link"},
      {"device a\nnode n\nport 2 ethernet lan a\nport 2 ethernet cell b\n", "line 4: node n: port 2 twice"},
      {"device a port\n", "line 1: device NAME [port N] [serial S]"},
      {"device a serial x\n", "line 1: bad serial"},
      {"device a serial 0x100000000\n", "line 1: bad serial"},
      {"device a colour red\n", "line 1: bad colour"},
      {"device a\nslot 0 serial\n", "line 2: slot N [serial S] [name TEXT]"},
      {"device a\nslot 0 serial -1\n", "line 2: slot N [serial S] [name TEXT]"},
      {"device a\ncontroller name\n", "line 2: controller [serial S] [name TEXT]"},
      {"device a\ncontroller\nslot 1\n", "line 3: a one-piece controller has no rack slots"},
      {"device a\nslot 1\ncontroller\n", "line 3: a one-piece controller has no rack slots"},
      {"device a\ncontroller\ncontroller\n", "line 3: a one-piece controller has no rack slots"},
      {"device a serial 0x0E0E0002\ndevice b\n", "device b: serial 0x0E0E0002 is used by device a too"},
      {"device a\nslot 0 serial 5\nslot 1 serial 5\n",
       "device a, slot 1: serial 0x00000005 is used by device a, slot 0"},
      {"device a serial 9\ndevice b\ncontroller serial 9\n", "device b: serial 0x00000009 is used by device a"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    std::string error;
    // A refused plant comes back empty, with the reason written into `error`.
    EXPECT_FALSE(parse_plant_config(k.text, &error));
    EXPECT_NE(error.find(k.says), std::string::npos) << error;
  }
  std::string error;
  // A path that cannot be opened is refused by `load_plant_config` with "cannot read", before any
  // parsing.
  EXPECT_FALSE(zq::sim::load_plant_config("/nonexistent/plant.conf", &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

}  // namespace
