// Reads and writes of many data points in Multiple Service Packets against
// a simulated controller's template data: replies merged over packets and
// passes, the offset threshold, the 32-bit form of a merged reply past
// 65,535 bytes, writes in packets and a point written alone, and a write
// that meets an embedded failure.
#include <gtest/gtest.h>

#include <vector>

#include "comm/messaging/msgaccess.h"
#include "comm/packetserver/psmulti_reply.h"
#include "tests/comm/packetserver/psdata_fixture.h"

namespace {

using namespace psdata;

// The simulator's template data class. Its bytes come from udt_code_byte.
constexpr uint16_t kTemplateClass = 0x6C;

// The expected bytes are computed with the simulator's own function for each position of the
// instance, so the replies can be compared without reading anything back.
std::vector<uint8_t> template_bytes(uint32_t instance, uint32_t from, uint32_t count) {
  std::vector<uint8_t> out(count);
  for (uint32_t k = 0; k < count; ++k) out[k] = zq::sim::udt_code_byte(instance, from + k);
  return out;
}

// Points reading `size` bytes each of template 1, point k from offset k x 300.
struct ReadPoints {
  // The paths and descriptors are kept here, because the points hold only raw pointers to them.
  // Growing the vectors moves the smart pointers but not the objects they point to.
  std::vector<PathPtr> paths;
  std::vector<DataPtr> descriptors;
  std::vector<QxServerDataPoint> points;
  ReadPoints(uint32_t count, uint32_t size) {
    for (uint32_t k = 0; k < count; ++k) {
      paths.push_back(class_path(kTemplateClass, 1));
      descriptors.push_back(descriptor());
      // Point k reads from offset k*300, so with 600-byte points each one overlaps the next by 300
      // bytes. For example, point 2 covers 600..1199.
      descriptors.back()->SetOffset(k * 300);
      descriptors.back()->SetLength(size);
      QxServerDataPoint p;
      p.path = paths.back().get();
      p.readKind = kPointReadData;
      p.item = descriptors.back().get();
      points.push_back(p);
    }
  }
};

// The merged reply's embedded replies, with the form it is in.
zc::MultipleReply merged(QxMsgHandle* h) {
  // Fails the test if there is no reply buffer or it does not parse as a merged reply. In that
  // case an empty result is returned.
  zc::MultipleReply m;
  QxMSGHANDLE* r = h->record();
  EXPECT_TRUE(r->ReplyBuf && zc::parse_multiple_reply(r->ReplyBuf, r->ReplySize, &m));
  return m;
}

std::vector<uint8_t> data_of(std::span<const uint8_t> reply) {
  // Same layout as reply_data: 4 header bytes plus reply[3] status words before the data.
  const size_t at = 4 + 2u * reply[3];
  return std::vector<uint8_t>(reply.begin() + at, reply.end());
}

TEST_F(DataServices, ManyPointsReadInPassesEndAsOneWideReply) {
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  // 120 points of 600 bytes: more than 16-bit offsets reach.
  ReadPoints p(120, 600);
  ASSERT_EQ(s->ReadMultipleDataPoints(h.get(), p.points.data(), 120, 65000), S_OK);
  zc::MultipleReply m = merged(h.get());
  EXPECT_TRUE(m.wide);
  ASSERT_EQ(m.replies.size(), 120u);
  for (uint32_t k = 0; k < 120; ++k) {
    EXPECT_EQ(zc::embedded_status(m.replies[k]), 0) << k;
    EXPECT_EQ(data_of(m.replies[k]), template_bytes(1, k * 300, 600)) << k;
  }
  uint32_t count = 0;
  int wide = 0;
  QxMSGHANDLE* r = h->record();
  // The message-access helper must also see 120 services and the 32-bit form.
  ASSERT_EQ(qxmsg::GetNumberOfMultipleServices(&count, &wide, r->ReplyBuf, r->ReplySize), S_OK);
  EXPECT_EQ(count, 120u);
  EXPECT_EQ(wide, 1);
  EXPECT_EQ(h->GetGeneralStatus(119), 0);
  uint32_t at = 0, size = 0;
  ASSERT_EQ(zc::find_embedded_reply(r->ReplyBuf, r->ReplySize, 119, &at, &size), zc::EmbeddedReply::found);
  // The last embedded reply starts past 65535, so only the 32-bit form can point at it.
  EXPECT_GT(at, 65535u);

  // Few points: one 16-bit reply.
  ReadPoints few(5, 200);
  ASSERT_EQ(s->ReadMultipleDataPoints(h.get(), few.points.data(), 5, 65000), S_OK);
  zc::MultipleReply one = merged(h.get());
  EXPECT_FALSE(one.wide);
  ASSERT_EQ(one.replies.size(), 5u);
  EXPECT_EQ(data_of(one.replies[4]), template_bytes(1, 1200, 200));
}

TEST_F(DataServices, PassIsCutAtTheThresholdWithTheCompletePointsOnly) {
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  ReadPoints p(120, 600);
  for (uint16_t threshold : {uint16_t{20000}, uint16_t{30000}}) {
    uint32_t read = 0;
    // The 16 form runs a single pass. It returns kPsReplyCut and sets read to the number of
    // complete points kept.
    ASSERT_EQ(s->ReadMultipleDataPoints16(h.get(), p.points.data(), 120, &read, threshold), kPsReplyCut);
    zc::MultipleReply m = merged(h.get());
    EXPECT_FALSE(m.wide);
    ASSERT_EQ(m.replies.size(), read);
    ASSERT_GE(read, 2u);
    EXPECT_LT(read, 120u);
    // The replies kept reach the threshold; a partial one behind them was dropped.
    EXPECT_GE(zc::last_narrow_offset(m) + m.replies.back().size(), threshold);
    for (uint32_t k = 0; k < read; ++k) EXPECT_EQ(data_of(m.replies[k]), template_bytes(1, k * 300, 600)) << k;
  }
}

TEST_F(DataServices, ThresholdOverrideWinsOverTheCallersValue) {
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  ReadPoints p(120, 600);
  auto seen = record(kTemplateClass);
  // The requests a whole read sends depend on where its passes are cut.
  auto requests = [&](uint16_t threshold) {
    seen->clear();
    EXPECT_EQ(s->ReadMultipleDataPoints(h.get(), p.points.data(), 120, threshold), S_OK);
    EXPECT_EQ(merged(h.get()).replies.size(), 120u);
    return seen->seen().size();
  };
  const size_t at30000 = requests(30000);
  const size_t at2000 = requests(2000);
  EXPECT_GT(at2000, at30000) << "passes cut early ask for their partial point again";
  // Once set, the override replaces any threshold the caller passes, whether lower or higher.
  s->SetRMDPOffsetThresholdOverrideValue(30000);
  EXPECT_EQ(requests(2000), at30000);
  EXPECT_EQ(requests(65000), at30000);
}

TEST_F(DataServices, MultiplePointArgumentsAndTheOverride) {
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  ReadPoints p(2, 10);
  std::vector<QxServerDataPoint> bad = p.points;
  bad[1].readKind = kPointWriteData;
  // Starting at 7 shows that the refused calls clear read to 0.
  uint32_t read = 7;
  struct Case {
    const char* what;
    HRESULT result;
    HRESULT expected;
  };
  const Case cases[] = {
      {"threshold above the limit", s->ReadMultipleDataPoints16(h.get(), p.points.data(), 2, &read, 65001),
       E_INVALIDARG},
      {"no points", s->ReadMultipleDataPoints16(h.get(), nullptr, 2, &read, 100), E_INVALIDARG},
      {"count 0", s->ReadMultipleDataPoints(h.get(), p.points.data(), 0, 100), E_INVALIDARG},
      {"a write kind among reads", s->ReadMultipleDataPoints(h.get(), bad.data(), 2, 100), kPsInvalidParameter},
      {"a read kind among writes", s->WriteMultipleDataPoints(h.get(), p.points.data(), 2), kPsInvalidParameter},
      {"write without handle", s->WriteMultipleDataPoints(nullptr, p.points.data(), 2), E_INVALIDARG},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(read, 0u);

  struct Set {
    uint16_t value, previous;
  };
  // Each call returns the value it replaces. The 65500 is above the limit, so the next call
  // reports it as kRMDPOffsetThresholdLimit.
  const Set sets[] = {{65500, kRMDPNoOverride}, {30000, kRMDPOffsetThresholdLimit}, {kRMDPNoOverride, 30000}};
  for (const Set& x : sets) EXPECT_EQ(s->SetRMDPOffsetThresholdOverrideValue(x.value), x.previous) << x.value;
  EXPECT_EQ(s->SetRMDPOffsetThresholdOverrideValue(0), kRMDPOffsetThresholdLimit);
}

struct WritePoint {
  uint32_t offset;
  std::vector<uint8_t> values;
};

TEST_F(DataServices, ManyPointsWrittenInPacketsAndALargeOneAlone) {
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  std::vector<WritePoint> writes;
  // Twelve points of 150 bytes at offsets 1000 + 400k. Each is filled with k+1, so every point has
  // its own value.
  for (uint32_t k = 0; k < 12; ++k) writes.push_back({1000 + k * 400, std::vector<uint8_t>(150, uint8_t(k + 1))});
  // More than one packet carries: written by itself.
  writes.push_back({20000, std::vector<uint8_t>(3000, 0xA5)});
  // A small point behind the large one still has to be written.
  writes.push_back({30000, std::vector<uint8_t>(50, 0x3C)});
  std::vector<PathPtr> paths;
  std::vector<DataPtr> descriptors;
  std::vector<QxServerDataPoint> points;
  for (WritePoint& w : writes) {
    // Writes go to instance 2, so the reads of instance 1 in other tests are unaffected.
    paths.push_back(class_path(kTemplateClass, 2));
    descriptors.push_back(descriptor());
    descriptors.back()->SetOffset(w.offset);
    descriptors.back()->SetLength(uint32_t(w.values.size()));
    descriptors.back()->SetDataAddress(w.values.data());
    QxServerDataPoint p;
    p.path = paths.back().get();
    p.writeKind = kPointWriteData;
    p.item = descriptors.back().get();
    points.push_back(p);
  }
  auto seen = record(kTemplateClass);
  ASSERT_EQ(s->WriteMultipleDataPoints(h.get(), points.data(), uint32_t(points.size())), S_OK);
  for (const WritePoint& w : writes) {
    DataPtr back = descriptor();
    back->SetOffset(w.offset);
    back->SetLength(uint32_t(w.values.size()));
    PathPtr path = class_path(kTemplateClass, 2);
    ASSERT_EQ(s->ReadData(h.get(), path.get(), back.get()), S_OK);
    QxMSGHANDLE* r = h->record();
    // ReadData's reply is taken to be the 4-byte header followed by the data.
    EXPECT_EQ(std::vector<uint8_t>(r->ReplyBuf + 4, r->ReplyBuf + r->ReplySize), w.values) << w.offset;
  }
  // Direct writes (not inside a Multiple Service Packet) are only the large point's parts.
  size_t alone = 0;
  // Counts the 0x4D requests inside the large point's 3000 bytes. More than one shows that it went
  // alone and in parts.
  for (const Seen& x : seen->seen()) alone += x.service == 0x4D && x.u32(0) >= 20000 && x.u32(0) < 23000;
  EXPECT_GT(alone, 1u);
}

TEST_F(DataServices, WriteStopsAtThePacketWithAnEmbeddedFailure) {
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  // 40 points of 100 bytes, each filled with 0x77, at offsets k*100 except point 1.
  std::vector<std::vector<uint8_t>> values(40, std::vector<uint8_t>(100, 0x77));
  std::vector<PathPtr> paths;
  std::vector<DataPtr> descriptors;
  std::vector<QxServerDataPoint> points;
  for (uint32_t k = 0; k < 40; ++k) {
    paths.push_back(class_path(kTemplateClass, 1));
    descriptors.push_back(descriptor());
    // Point 1 lies past the end of the template data.
    descriptors.back()->SetOffset(k == 1 ? 70000u : k * 100);
    descriptors.back()->SetLength(uint32_t{100});
    descriptors.back()->SetDataAddress(values[k].data());
    QxServerDataPoint p;
    p.path = paths.back().get();
    p.writeKind = kPointWriteData;
    p.item = descriptors.back().get();
    points.push_back(p);
  }
  // The embedded failure of point 1 makes the whole call return kPsCipError.
  EXPECT_EQ(s->WriteMultipleDataPoints(h.get(), points.data(), 40), kPsCipError);
  EXPECT_TRUE(log_.has("Detected 1 CIP comm errors - aborting Multiple Service Write after")) << log_.text();
  EXPECT_TRUE(log_.has("              05            1"));
  // The points of later packets are not written: the last one keeps its data.
  DataPtr back = descriptor();
  // Point 39 is the last one and lies in a later packet than point 1.
  back->SetOffset(uint32_t{39 * 100});
  back->SetLength(uint32_t{100});
  PathPtr path = class_path(kTemplateClass, 1);
  ASSERT_EQ(s->ReadData(h.get(), path.get(), back.get()), S_OK);
  QxMSGHANDLE* r = h->record();
  // The point still holds the simulator's own bytes, so the 0x77 values never reached it.
  EXPECT_EQ(std::vector<uint8_t>(r->ReplyBuf + 4, r->ReplyBuf + r->ReplySize), template_bytes(1, 3900, 100));
}

}  // namespace
