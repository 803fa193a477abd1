// The simulated plant's configuration file: devices with their ports, the
// controllers in their racks, and the controllers' tags with the signals
// their values follow. A line-based text:
//
//   # a comment (also after a line's words)
//   device NAME [port N] [serial S] a device on 127.0.0.1, port N (0 or none: an ephemeral port);
//                                   S is its front module's serial
//   revision CLASS REV              the device answers class CLASS's revision REV
//   slot N [serial S] [name TEXT...]
//                                   a controller in rack slot N (serial S, product name TEXT);
//                                   struct, tag, file and value lines below belong to it
//   controller [serial S] [name TEXT...]
//                                   instead of slots: the device is a one-piece controller, its
//                                   front module the controller (clients reach its tags and data
//                                   tables without a route; a route to backplane slot 0 reaches
//                                   it too); the lines below belong to it; its serial is S, else
//                                   the device line's
//   struct NAME [handle N]          a structure type of the slot
//   member NAME TYPE SIGNAL         a member of the structure above (an atomic type)
//   tag NAME TYPE[COUNT] SIGNAL     an atomic tag; [COUNT] makes it an array of COUNT elements
//   tag NAME STRUCT[COUNT]          a structure tag (its members' signals give its values)
//   file LETTERSNUMBER elements N   a data-table file of the slot (N7, T4, F8...; pccc_tables.h)
//   value ADDRESS [all] SIGNAL      a data-table value that follows SIGNAL ("N7:0", "T4:1.ACC");
//                                   with "all" every element of the file does (spread apart)
//
// A slot with tags holds a trend object over them; a slot with files
// answers Execute PCCC.
// Serials not given are told apart: the first device's front module has
// 0x0E0E0001 and its slot N 0x00C0FFEE + N (its one-piece controller
// 0x00C0FFEE); device i's (from 0) add i to the front module's and
// 0x100 x i to the slots'. No two modules of a plant may share a serial.
// The device's network and metadata (one block of lines):
//   metadata [capacity N]           the slot above holds a metadata object (class 0x349)
//   node NAME [product N] [address A.B.C.D] [metadata]
//                                   a node of the device's simulated network (cip_topology.h);
//                                   the first is the device's front module; "address" makes its
//                                   TCP/IP object answer A.B.C.D (a node behind address
//                                   translation), "metadata" gives it a metadata object
//   port NUMBER backplane|ethernet NETWORK LINK
//                                   a port of the node above on the named network: a backplane
//                                   port's LINK is a slot (0 to 255), an EtherNet/IP port's a
//                                   dotted address or a host name
//
// TYPE is BOOL, SINT, INT, DINT, LINT or REAL. SIGNAL is a kind (constant,
// ramp, sine, counter, noise) followed by key=value words: low, high, period
// (ms), phase (ms), step, seed, spread (ms between array elements) and scale
// (REAL values are the signal times scale). Numbers are decimal or 0x hex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/cip_topology.h"
#include "simulator/enip_server.h"

namespace zq::sim {

struct PlantDevice {
  std::string name;
  uint16_t port = 0;
  EnipDeviceConfig config;
  // Network and metadata: slot -> metadata capacity (0: the default), and
  // the nodes behind the front module (none: no network).
  std::map<uint8_t, size_t> metadata_slots;
  TopologyConfig topology;
};

struct PlantConfig {
  std::vector<PlantDevice> devices;
};

// Nothing, with "line N: what" in *error, when the text is not a valid plant.
ZQSIM_API std::optional<PlantConfig> parse_plant_config(std::string_view text, std::string* error);
ZQSIM_API std::optional<PlantConfig> load_plant_config(const std::string& path, std::string* error);

// Installs a device's metadata objects on its slots and attaches its network
// to its front router; the network serves while the returned handle lives
// (null when the device has no nodes).
ZQSIM_API std::shared_ptr<Topology> install_plant_network(EnipServer& server, const PlantDevice& device);

}  // namespace zq::sim
