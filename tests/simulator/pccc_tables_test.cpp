// The data tables' PCCC object without sockets: typed reads and writes
// addressed in the binary logical form (mask byte, then data table, file,
// element and sub-element levels) answer as the same addresses in text, and
// binary addresses that point nowhere answer the PCCC errors of the form.
// Each request is handed over in a buffer of exactly its bytes, so the
// sanitizers see any read past it.
#include "simulator/pccc_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "formats/pccc_wire.h"
#include "platform/sync/clock.h"
#include "tests/simulator/enip_client.h"

namespace {

using namespace enipc;
namespace pccc = zq::pccc;

Bytes text_address(const std::string& text) {
  Bytes b{pccc::kTextAddressLead, '$'};
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}

// Packet offset 0, total `count`, the address, then `tail`.
Bytes addressed(const Bytes& address, uint16_t count, const Bytes& tail) {
  Bytes b{0, 0, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
  b.insert(b.end(), address.begin(), address.end());
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}
Bytes typed_read(const Bytes& address, uint16_t count) {
  return addressed(address, count, {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)});
}

struct PcccAnswer {
  uint8_t general = 0xFF;  // the CIP general status
  uint8_t sts = 0;
  Bytes rest;  // after STS and TNS: the data, or the extended status
};

class PcccTables : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_set_manual();
    auto def = zq::sim::default_data_table();
    for (auto& f : def.files)
      if (f.number == 9) f.elements = 300;  // element numbers that take the wide level form
    ASSERT_EQ(zq::sim::check_data_table(def), "");
    tables_ = std::make_shared<zq::sim::PcccObject>(def);
    router_.add(cip::kClassPccc, tables_);
  }
  void TearDown() override { zq::clock_use_real(); }

  PcccAnswer execute(uint8_t fnc, const Bytes& body) {
    Bytes d{7, 1, 0, 1, 0, 0, 0, pccc::kCmdTyped, 0, 0x21, 0x43, fnc};
    d.insert(d.end(), body.begin(), body.end());
    const Bytes request = cip_request(cip::kExecutePccc, path_of(cip::kClassPccc, 1), d);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[request.size()]);
    std::memcpy(exact.get(), request.data(), request.size());
    auto a = decode_cip(router_.handle(std::span<const uint8_t>(exact.get(), request.size()), {}));
    PcccAnswer out;
    if (!a) return out;
    out.general = a->status;
    if (a->status != 0) return out;
    EXPECT_GE(a->data.size(), 11u);
    if (a->data.size() < 11) return out;
    EXPECT_EQ(a->data[7], pccc::kCmdTyped | pccc::kReplyBit);
    EXPECT_EQ(zq::bytes::get<uint16_t>(std::span<const uint8_t>(a->data), 9), 0x4321);
    out.sts = a->data[8];
    out.rest.assign(a->data.begin() + 11, a->data.end());
    return out;
  }

  zq::sim::MessageRouter router_;
  std::shared_ptr<zq::sim::PcccObject> tables_;
};

// Typed reads and word range reads: the binary form answers the text form's
// data type parameters and data.
TEST_F(PcccTables, BinaryAddressesReadAsTheirText) {
  zq::clock_advance(23456);
  struct Case {
    const char* text;
    Bytes binary;
    uint16_t count;
  };
  const Case cases[] = {
      {"N7:0", {0x07, 0, 7, 0}, 6},
      {"N7:3", {0x06, 7, 3}, 1},  // the data table level left out
      {"T4:1", {0x07, 0, 4, 1}, 1},
      {"T4:1.PRE", {0x0F, 0, 4, 1, 1}, 1},
      {"T4:1.ACC", {0x0F, 0, 4, 1, 2}, 1},
      {"C5:3.ACC", {0x0F, 0, 5, 3, 2}, 1},
      {"R6:1.POS", {0x0F, 0, 6, 1, 2}, 1},
      {"F8:2", {0x07, 0, 8, 2}, 2},
      {"F8:2", {0x0F, 0, 8, 2, 0}, 1},  // sub-element 0 of an element without members
      {"PD13:0.PV", {0x0F, 0, 13, 0, 26}, 1},
      {"MG12:0.DATA[3]", {0x0F, 0, 12, 0, 7}, 1},
      {"N9:280", {0x07, 0, 9, 0xFF, 0x18, 0x01}, 1},
      {"N7:5", {0x07, 0xFF, 0, 0, 0xFF, 7, 0, 5}, 1},  // every level wide
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const PcccAnswer text = execute(pccc::kFncTypedRead, typed_read(text_address(k.text), k.count));
    const PcccAnswer binary = execute(pccc::kFncTypedRead, typed_read(k.binary, k.count));
    ASSERT_EQ(text.general, 0);
    ASSERT_EQ(text.sts, pccc::kStsOk);
    ASSERT_EQ(binary.general, 0);
    EXPECT_EQ(binary.sts, pccc::kStsOk);
    EXPECT_EQ(binary.rest, text.rest);
    const auto data = tables_->read(k.text, k.count, zq::clock_unix_ms());
    ASSERT_TRUE(data);
    ASSERT_GE(binary.rest.size(), data->size());
    EXPECT_EQ(Bytes(binary.rest.end() - static_cast<std::ptrdiff_t>(data->size()), binary.rest.end()), *data);
  }
  // A word range read of a timer in words.
  const PcccAnswer text = execute(pccc::kFncWordRangeRead, typed_read(text_address("T4:2"), 5));
  const PcccAnswer binary = execute(pccc::kFncWordRangeRead, typed_read({0x07, 0, 4, 2}, 5));
  ASSERT_EQ(text.sts, pccc::kStsOk);
  EXPECT_EQ(text.rest.size(), 10u);
  EXPECT_EQ(binary.rest, text.rest);
}

// Typed writes to binary addresses land where the text form reads them.
TEST_F(PcccTables, BinaryAddressesTakeTypedWrites) {
  struct Case {
    const char* text;
    Bytes binary;
    uint16_t count;
    Bytes data;  // data type parameter and values
    Bytes stored;
  };
  const Case cases[] = {
      {"T4:2.ACC", {0x0F, 0, 4, 2, 2}, 1, {0x42, 0x39, 0x30}, {0x39, 0x30}},
      {"N9:280", {0x07, 0, 9, 0xFF, 0x18, 0x01}, 2, {0x99, 0x09, 5, 0x42, 1, 2, 3, 4}, {1, 2, 3, 4}},
      {"F8:1", {0x0F, 0, 8, 1, 0}, 1, {0x94, 0x08, 0, 0, 0xC8, 0x41}, {0, 0, 0xC8, 0x41}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const PcccAnswer w = execute(pccc::kFncTypedWrite, addressed(k.binary, k.count, k.data));
    ASSERT_EQ(w.general, 0);
    EXPECT_EQ(w.sts, pccc::kStsOk);
    EXPECT_TRUE(w.rest.empty());
    zq::clock_advance(7777);
    EXPECT_EQ(tables_->read(k.text, k.count, zq::clock_unix_ms()), k.stored);
  }
}

// Binary addresses that point nowhere: the PCCC extended status the form
// gives, or CIP "not enough data" for an address cut short; nothing is
// written by a refused write.
TEST_F(PcccTables, BadBinaryAddressesAnswerPcccErrors) {
  struct Case {
    const char* what;
    uint8_t fnc;
    Bytes body;
    uint8_t general;
    uint8_t ext;
  };
  const Case cases[] = {
      {"file without an element", pccc::kFncTypedRead, typed_read({0x03, 0, 7}, 1), 0, pccc::kExtTooFewFields},
      {"file alone", pccc::kFncTypedRead, typed_read({0x02, 7}, 1), 0, pccc::kExtTooFewFields},
      {"a fifth level", pccc::kFncTypedRead, typed_read({0x1F, 0, 7, 0, 0, 0}, 1), 0, pccc::kExtTooManyFields},
      {"an extended mask", pccc::kFncTypedRead, typed_read({0xFF, 0x0F, 0, 0, 7, 0}, 1), 0, pccc::kExtTooManyFields},
      {"another area", pccc::kFncTypedRead, typed_read({0x07, 1, 7, 0}, 1), 0, pccc::kExtAddressMissing},
      {"unknown file", pccc::kFncTypedRead, typed_read({0x07, 0, 20, 0}, 1), 0, pccc::kExtAddressMissing},
      {"file 1000", pccc::kFncTypedRead, typed_read({0x07, 0, 0xFF, 0xE8, 0x03, 0}, 1), 0, pccc::kExtAddressMissing},
      {"element past the file", pccc::kFncTypedRead, typed_read({0x07, 0, 7, 20}, 1), 0, pccc::kExtFileWrongSize},
      {"sub-element past a timer", pccc::kFncTypedRead, typed_read({0x0F, 0, 4, 1, 3}, 1), 0, pccc::kExtAddressMissing},
      {"sub-element inside a float member", pccc::kFncTypedRead, typed_read({0x0F, 0, 13, 0, 3}, 1), 0,
       pccc::kExtAddressMissing},
      {"sub-element 1 of an integer", pccc::kFncTypedRead, typed_read({0x0F, 0, 7, 0, 1}, 1), 0,
       pccc::kExtAddressMissing},
      {"past the file's end", pccc::kFncTypedRead, typed_read({0x07, 0, 7, 19}, 2), 0, pccc::kExtFileWrongSize},
      {"write to an unknown file", pccc::kFncTypedWrite, addressed({0x07, 0, 20, 0}, 1, {0x42, 1, 0}), 0,
       pccc::kExtAddressMissing},
      {"write to element past the file", pccc::kFncTypedWrite, addressed({0x07, 0, 7, 20}, 1, {0x42, 1, 0}), 0,
       pccc::kExtFileWrongSize},
      {"address cut in a level", pccc::kFncTypedRead, Bytes{0, 0, 1, 0, 0x07, 0, 7}, cip::kNotEnoughData, 0},
      {"address cut in a wide level", pccc::kFncTypedRead, Bytes{0, 0, 1, 0, 0x07, 0, 7, 0xFF, 0x01},
       cip::kNotEnoughData, 0},
      {"no address", pccc::kFncTypedRead, Bytes{0, 0, 1, 0}, cip::kNotEnoughData, 0},
  };
  const int64_t start = zq::clock_unix_ms();
  const auto before = tables_->read("N7:0", 20, start);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const PcccAnswer a = execute(k.fnc, k.body);
    EXPECT_EQ(a.general, k.general);
    if (k.general != 0) continue;
    EXPECT_EQ(a.sts, pccc::kStsExtended);
    EXPECT_EQ(a.rest, Bytes{k.ext});
  }
  EXPECT_EQ(tables_->read("N7:0", 20, start), before);
}

}  // namespace
