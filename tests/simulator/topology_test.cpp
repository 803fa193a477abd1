// Several simulated nodes behind one EtherNet/IP device, and the metadata
// object one of them holds, reached with raw CIP over TCP: hops through
// EtherNet/IP ports and backplanes, the entry port each node sees, the
// addresses their TCP/IP objects answer (one behind address translation),
// a hop to the node's own address, and values added in fragments and read
// back by MUID list and by a full query, a piece per request.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "simulator/cip_metadata.h"
#include "simulator/cip_topology.h"
#include "simulator/enip_server.h"
#include "tests/simulator/enip_client.h"

namespace {

using namespace enipc;
using zq::sim::TopologyConfig;
using zq::sim::TopologyNode;
using zq::sim::TopologyPort;

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

TopologyPort eth(uint16_t number, const std::string& net, const std::string& address) {
  return TopologyPort{number, zq::sim::kPortTypeEthernet, net, text(address)};
}
TopologyPort bp(uint16_t number, const std::string& net, uint8_t slot) {
  return TopologyPort{number, zq::sim::kPortTypeBackplane, net, {slot}};
}
TopologyNode node(const std::string& name, uint16_t product, std::vector<TopologyPort> ports) {
  TopologyNode n;
  n.name = name;
  n.identity.product_code = product;
  n.identity.serial = 0x5000u + product;
  n.ports = std::move(ports);
  return n;
}

// front (10.0.0.1 on lan) -- plc (10.0.0.2 on lan, slot 0 of rack1; holds
// metadata) -- bridge (slot 1 of rack1, 192.168.1.1 on cell) -- io
// (192.168.1.7 on cell) ; nat answers 172.16.0.9 while reached as 10.0.0.3.
TopologyConfig plant() {
  TopologyConfig c;
  c.nodes.push_back(node("front", 1, {eth(2, "lan", "10.0.0.1")}));
  c.nodes.push_back(node("plc", 2, {bp(1, "rack1", 0), eth(2, "lan", "10.0.0.2")}));
  c.nodes.back().metadata = true;
  c.nodes.push_back(node("bridge", 3, {bp(1, "rack1", 1), eth(2, "cell", "192.168.1.1")}));
  c.nodes.push_back(node("io", 4, {eth(2, "cell", "192.168.1.7")}));
  c.nodes.push_back(node("nat", 5, {eth(2, "lan", "10.0.0.3")}));
  c.nodes.back().address = zq::sim::parse_ipv4("172.16.0.9");
  return c;
}

struct Hop {
  uint8_t port;
  std::string link;  // one byte when it has one character below '0'
};

Bytes route_of(const std::vector<Hop>& hops) {
  Bytes r;
  for (const auto& h : hops) {
    if (h.link.size() == 1) {
      r.push_back(h.port);
      r.push_back(static_cast<uint8_t>(h.link[0]));
      continue;
    }
    r.push_back(static_cast<uint8_t>(0x10 | h.port));
    r.push_back(static_cast<uint8_t>(h.link.size()));
    r.insert(r.end(), h.link.begin(), h.link.end());
    if (r.size() % 2) r.push_back(0);
  }
  return r;
}

Bytes routed(const Bytes& message, const std::vector<Hop>& hops) {
  const Bytes route = route_of(hops);
  Bytes d = {0x0A, 0x0E};
  zq::bytes::Writer w(&d);
  w.write<uint16_t>(static_cast<uint16_t>(message.size()));
  w.write_bytes(message.data(), message.size());
  if (message.size() % 2) w.write<uint8_t>(0);
  w.write<uint8_t>(static_cast<uint8_t>(route.size() / 2));
  w.write<uint8_t>(0);
  w.write_bytes(route.data(), route.size());
  return cip_request(0x52, Bytes{0x20, 0x06, 0x24, 0x01}, d);
}

Bytes path16(uint16_t cls, uint8_t instance, std::optional<uint8_t> attribute = std::nullopt) {
  Bytes p = {0x21, 0x00, static_cast<uint8_t>(cls), static_cast<uint8_t>(cls >> 8), 0x24, instance};
  if (attribute) p.insert(p.end(), {0x30, *attribute});
  return p;
}

class Topology : public ::testing::Test {
 protected:
  void SetUp() override {
    topology_ = zq::sim::attach_topology(server_.device().front(), plant());
    ASSERT_TRUE(server_.start(0));
    client_ = std::make_unique<Client>(server_.port());
    ASSERT_NE(client_->register_session(), 0u);
  }
  CipAnswer ask(const Bytes& request, const std::vector<Hop>& hops) {
    auto a = client_->unconnected(hops.empty() ? request : routed(request, hops));
    EXPECT_TRUE(a.has_value());
    return a ? *a : CipAnswer{};
  }
  uint16_t u16(const Bytes& request, const std::vector<Hop>& hops) {
    const CipAnswer a = ask(request, hops);
    EXPECT_EQ(a.status, 0);
    return zq::bytes::get<uint16_t>(a.data, 0);
  }

  zq::sim::EnipServer server_;
  std::shared_ptr<zq::sim::Topology> topology_;
  std::unique_ptr<Client> client_;
};

TEST_F(Topology, NodesAnswerTheirIdentityPortsAndAddresses) {
  struct Case {
    const char* what;
    std::vector<Hop> hops;
    uint16_t product;
    uint16_t entry_instance;
    uint16_t entry_number;
    uint32_t address;  // 0: no TCP/IP object
  };
  const Case cases[] = {
      {"the plc over the lan", {{2, "10.0.0.2"}}, 2, 2, 2, 0x0A000002},
      {"the bridge through the plc's backplane", {{2, "10.0.0.2"}, {1, "\x01"}}, 3, 1, 1, 0xC0A80101},
      {"io behind the bridge", {{2, "10.0.0.2"}, {1, "\x01"}, {2, "192.168.1.7"}}, 4, 1, 2, 0xC0A80107},
      {"the translated node", {{2, "10.0.0.3"}}, 5, 1, 2, 0xAC100009},
      {"the plc back from the bridge (a reflected route)",
       {{2, "10.0.0.2"}, {1, "\x01"}, {1, std::string(1, '\0')}},
       2,
       1,
       1,
       0x0A000002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CipAnswer id = ask(cip_request(0x01, path16(1, 1)), c.hops);
    ASSERT_EQ(id.status, 0);
    ASSERT_GE(id.data.size(), 14u);
    EXPECT_EQ(zq::bytes::get<uint16_t>(id.data, 4), c.product);
    EXPECT_EQ(zq::bytes::get<uint32_t>(id.data, 10), 0x5000u + c.product);
    const uint16_t instance = u16(cip_request(0x0E, path16(0xF4, 0, 8)), c.hops);
    EXPECT_EQ(instance, c.entry_instance);
    EXPECT_EQ(u16(cip_request(0x0E, path16(0xF4, static_cast<uint8_t>(instance), 2)), c.hops), c.entry_number);
    const CipAnswer ip = ask(cip_request(0x0E, path16(0xF5, 1, 5)), c.hops);
    ASSERT_EQ(ip.status, 0);
    EXPECT_EQ(zq::bytes::get<uint32_t>(ip.data, 0), c.address);
  }
  // The front module: a TCP client enters by its EtherNet/IP port.
  EXPECT_EQ(u16(cip_request(0x0E, path16(0xF4, 1, 1)), {}), zq::sim::kPortTypeEthernet);
  EXPECT_EQ(u16(cip_request(0x0E, path16(0xF4, 0, 8)), {}), 1);
}

TEST_F(Topology, BadHopsAnswerConnectionFailures) {
  struct Case {
    const char* what;
    std::vector<Hop> hops;
    uint16_t ext;
  };
  const Case cases[] = {
      {"a port the node lacks", {{2, "10.0.0.2"}, {3, "\x01"}}, 0x0311},
      {"an address nobody holds", {{2, "10.0.0.9"}}, 0x0312},
      {"the node's own address (a loopback)", {{2, "10.0.0.2"}, {2, "10.0.0.2"}}, 0x0318},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CipAnswer a = ask(cip_request(0x01, path16(1, 1)), c.hops);
    EXPECT_EQ(a.status, 1);
    ASSERT_EQ(a.extended.size(), 1u);
    EXPECT_EQ(a.extended[0], c.ext);
  }
  // The device's own backplane still reaches its rack.
  const CipAnswer slot = ask(cip_request(0x01, path16(1, 1)), {{1, std::string(1, '\0')}});
  EXPECT_EQ(slot.status, 0);
}

// A fragment: the header, then the piece.
Bytes fragment(uint8_t type, uint32_t field, std::span<const uint8_t> piece) {
  Bytes b = {1, type, 0x34, 0x12};
  zq::bytes::Writer w(&b);
  w.write<uint32_t>(field);
  w.write_bytes(piece.data(), piece.size());
  return b;
}

const Bytes kTarget = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};

// An add request of values first..last-1: DINT values i, metadata instance i + 1.
Bytes add_request(uint16_t first, uint16_t last) {
  Bytes b = kTarget;
  zq::bytes::Writer w(&b);
  w.write<uint16_t>(4);
  w.write_bytes("Line", 4);
  w.write<uint16_t>(static_cast<uint16_t>(last - first));
  for (uint16_t i = first; i < last; ++i) {
    w.write<uint16_t>(1033);
    w.write<uint16_t>(static_cast<uint16_t>(i + 1));
    w.write_bytes(kTarget.data(), kTarget.size());
    w.write<uint16_t>(2);     // numeric
    w.write<uint16_t>(0xC4);  // DINT
    w.write<uint16_t>(1);
    w.write<uint32_t>(i);
  }
  return b;
}

class Metadata : public Topology {
 protected:
  const std::vector<Hop> plc_ = {{2, "10.0.0.2"}};

  // A fragmented write of `data` in pieces of 480 bytes; the last reply.
  CipAnswer write(uint8_t instance, const Bytes& data) {
    CipAnswer last;
    size_t sent = 0;
    do {
      const size_t n = std::min<size_t>(480, data.size() - sent);
      const bool more = sent + n < data.size();
      const uint8_t type = sent == 0 ? (more ? 1 : 3) : (more ? 0 : 2);
      const uint32_t field = sent == 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(sent);
      last = ask(cip_request(0x4F, path16(0x349, instance), fragment(type, field, {data.data() + sent, n})), plc_);
      if (last.status != 0) return last;
      if (more) {
        EXPECT_TRUE(last.data.empty());
      }
      sent += n;
    } while (sent < data.size());
    return last;
  }
  // A fragmented read: the data of every reply, in order.
  Bytes read(uint8_t service, uint8_t instance, const Bytes& request, uint8_t* status = nullptr) {
    Bytes all;
    uint8_t type = 1;
    for (int guard = 0; guard < 10000; ++guard) {
      const CipAnswer a =
          ask(cip_request(service, path16(0x349, instance), fragment(type, static_cast<uint32_t>(all.size()), request)),
              plc_);
      if (status) *status = a.status;
      if (a.status != 0 || a.data.size() < 8) return all;
      EXPECT_EQ(zq::bytes::get<uint16_t>(a.data, 2), 0x1234);
      all.insert(all.end(), a.data.begin() + 8, a.data.end());
      if (a.data[1] == 2 || a.data[1] == 3) return all;
      type = 0;
    }
    ADD_FAILURE() << "the read never ended";
    return all;
  }
};

TEST_F(Metadata, ValuesAddedInChunksReadBackByMuidAndFullQuery) {
  // 481 values go as chunks of 479 and 2, each in fragments of 480 bytes.
  const CipAnswer first = write(0, add_request(0, 479));
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(first.data.size(), 2u + 479);
  EXPECT_EQ(zq::bytes::get<uint16_t>(first.data, 0), 479);
  EXPECT_EQ(std::count(first.data.begin() + 2, first.data.end(), 0), 479);
  const CipAnswer second = write(0, add_request(479, 481));
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.data, (Bytes{2, 0, 0, 0}));

  // By MUID, 120 at a time; MUID 482 is unknown.
  uint32_t records = 0;
  for (uint32_t m = 1; m <= 482; m += 120) {
    Bytes req;
    zq::bytes::Writer w(&req);
    const uint32_t n = std::min<uint32_t>(120, 483 - m);
    w.write<uint16_t>(static_cast<uint16_t>(n));
    for (uint32_t k = 0; k < n; ++k) w.write<uint32_t>(m + k);
    const Bytes reply = read(0x51, 0, req);
    ASSERT_EQ(zq::bytes::get<uint16_t>(reply, 0), n);
    zq::bytes::Reader r(reply);
    r.skip(2);
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t status = r.read<uint8_t>();
      if (m + k == 482) {
        EXPECT_EQ(status, 0x05);
        continue;
      }
      ASSERT_EQ(status, 0);
      r.skip(12);
      r.skip(r.read<uint16_t>());
      EXPECT_EQ(r.read<uint16_t>(), 1033);
      EXPECT_EQ(r.read<uint16_t>(), m + k);  // metadata instance i + 1
      r.skip(12 + 2 + 2 + 2);
      EXPECT_EQ(r.read<uint32_t>(), m + k - 1);
      ++records;
    }
    EXPECT_TRUE(r.ok());
  }
  EXPECT_EQ(records, 481u);

  // A full query of every value's MUID and value: 481 records of 4 + 22 bytes.
  const Bytes full = read(0x53, 0, Bytes{0x00, 0x00, 0x30, 0x00});
  ASSERT_EQ(full.size(), 481u * 26);
  for (uint32_t i = 0; i < 481; ++i) {
    EXPECT_EQ(zq::bytes::get<uint32_t>(full, i * 26), i + 1);
    EXPECT_EQ(zq::bytes::get<uint32_t>(full, i * 26 + 22), i);
  }
  // By criteria: metadata instance 7 only.
  const Bytes one = read(0x53, 0, Bytes{0x08, 0x00, 0x10, 0x00, 7, 0});
  EXPECT_EQ(one, (Bytes{7, 0, 0, 0}));
  uint8_t status = 0;
  read(0x53, 1, Bytes{0x00, 0x00, 0x10, 0x00}, &status);
  EXPECT_EQ(status, 0x16);
}

TEST_F(Metadata, StringsAreStoredAsGivenAndAddsAreChecked) {
  // One value (the path names its instance): no count, no instance field.
  Bytes compressed = {0x01, 0x80, 0x10, 0, 0, 0, 0x78, 0x9C, 0xAB, 0xCD, 0xEF, 0x00, 0x01, 0x02, 0x03, 0x04};
  Bytes one = kTarget;
  zq::bytes::Writer w(&one);
  w.write<uint16_t>(0);  // empty qualifier
  w.write<uint16_t>(7);  // locale
  w.write_bytes(kTarget.data(), kTarget.size());
  w.write<uint16_t>(1);
  w.write<uint16_t>(static_cast<uint16_t>(compressed.size()));
  w.write_bytes(compressed.data(), compressed.size());
  ASSERT_EQ(write(9, one).data, (Bytes{1, 0, 0}));

  Bytes query = kTarget;
  zq::bytes::Writer q(&query);
  q.write<uint16_t>(0);
  q.write<uint16_t>(7);
  q.write<uint16_t>(9);
  const Bytes value = read(0x52, 0, query);
  ASSERT_EQ(value.size(), 12u + 2 + 2 + compressed.size());
  EXPECT_EQ(Bytes(value.begin() + 16, value.end()), compressed);
  uint8_t status = 0;
  q.patch<uint16_t>(query.size() - 2, 10);
  read(0x52, 0, query, &status);
  EXPECT_EQ(status, 0x16);

  // Refusals: a cut request adds nothing; a value type outside 1 to 4; an out-of-order piece.
  Bytes cut = add_request(0, 3);
  cut.resize(cut.size() - 1);
  EXPECT_EQ(write(0, cut).status, 0x13);
  Bytes bad = add_request(0, 2);
  bad[kTarget.size() + 2 + 4 + 2 + 2 + 2 + 12] = 0x99;  // the first value's type
  EXPECT_EQ(write(0, bad).status, 0x20);
  EXPECT_EQ(ask(cip_request(0x4F, path16(0x349, 0), fragment(0, 480, Bytes(10))), plc_).status, 0x0C);
  // A value with metadata instance 0 gets its own status.
  Bytes zero = add_request(0, 2);
  zero[kTarget.size() + 2 + 4 + 2 + 2] = 0;  // the first value's instance (1 -> 0)
  const CipAnswer statuses = write(0, zero);
  ASSERT_EQ(statuses.status, 0);
  EXPECT_EQ(statuses.data, (Bytes{2, 0, 0x20, 0}));
  // Only the good values were stored.
  const Bytes all = read(0x53, 0, Bytes{0x00, 0x00, 0x10, 0x00});
  EXPECT_EQ(all.size(), 2u * 4);
}

}  // namespace
