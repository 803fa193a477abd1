// The class revision checks against a simulated controller whose class
// revisions the test sets: the sweep of the class revision table at start
// in its load modes, the explicit table load and the firmware compatibility
// check. The table is library-wide and lives as long as the process: each
// test starts from the table's first rows, whatever ran before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "comm/core/classrev.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/classobj.h"
#include "tests/comm/packetserver/simdevice_testlib.h"

namespace {

using namespace pstest;

// Classes of the table that have attribute definitions and that the cases
// name, with the table's revisions: 67 (2), 106 (4), 107 (4), 178 (3) and
// 245 (1).
constexpr uint16_t kNamedClasses[] = {67, 106, 107, 178, 245};

constexpr uint16_t kIoMapClass = 0x69;
constexpr uint16_t kIoConnectionClass = 0x7E;

// The classes the sweep asks the device: every class of the revision table
// (its own row aside) that has attribute definitions.
std::vector<uint16_t> swept_classes() {
  std::vector<uint16_t> rows(kSpecialClassRows, 0);
  as_GetSpecialClassList(rows.data());
  std::vector<uint16_t> out;
  for (uint16_t c : rows) {
    if (c != 0 && c != kRevisionTableClass && oa_NumberofAttributes(c, 0) != 0) out.push_back(c);
  }
  return out;
}

// Instance 1 of the I/O map class, below which the controller answers the
// revision of the I/O connection class (Get Attribute Single of class
// attribute 1); anything else is not supported.
class IoMapInstance : public zq::sim::CipObject {
 public:
  explicit IoMapInstance(uint16_t connectionRevision) : revision_(connectionRevision) {}
  zq::sim::CipReply serve(const zq::sim::CipRequest& req, const zq::sim::CipContext&) override {
    std::vector<std::pair<uint8_t, uint32_t>> logical;
    for (const auto& seg : req.path) {
      if (seg.kind == zq::sim::PathSegment::Kind::logical) logical.emplace_back(seg.type, seg.value);
    }
    const std::vector<std::pair<uint8_t, uint32_t>> revisionPath = {{zq::sim::kLogicalClass, kIoMapClass},
                                                                    {zq::sim::kLogicalInstance, 1},
                                                                    {zq::sim::kLogicalClass, kIoConnectionClass},
                                                                    {zq::sim::kLogicalInstance, 0},
                                                                    {zq::sim::kLogicalAttribute, 1}};
    constexpr uint8_t kGetAttributeSingle = 0x0E;
    if (req.service != kGetAttributeSingle || logical != revisionPath) return zq::sim::CipReply::status(0x08);
    zq::sim::CipReply reply;
    reply.data = {uint8_t(revision_), uint8_t(revision_ >> 8)};
    return reply;
  }

 private:
  uint16_t revision_;
};

class RevisionCheck : public SimulatedDevice {
 protected:
  void SetUp() override {
    zc::reset_special_class_table_for_test();
    oa_ClearExplicitRevisionList();
    SimulatedDevice::SetUp();
    for (uint16_t c : kNamedClasses) ASSERT_NE(oa_NumberofAttributes(c, 0), 0) << c;
    for (uint16_t c : swept_classes()) saved_[c] = as_GetSpecialClassRevision(c);
    QxASAPacketServer::ResetRevisionTableVerified();
  }
  void TearDown() override {
    SimulatedDevice::TearDown();
    for (const auto& [c, revision] : saved_) as_SetAutoClassRevision(c, revision);
    as_SetAutoClassRevision(kRevisionTableClass, 0);
    QxASAPacketServer::ResetRevisionTableVerified();
  }
  // A controller that reports the table's revision of every class the
  // sweep asks, except where told (also of the two classes that decide the
  // format flags, whose check comes first).
  void use_controller(const std::map<uint16_t, uint16_t>& differing) {
    zq::sim::EnipDeviceConfig config;
    for (const auto& [c, revision] : saved_) config.class_revisions[c] = revision;
    for (uint16_t c : {kChangeLogClass, kFileManagerClass}) config.class_revisions[c] = as_GetSpecialClassRevision(c);
    for (const auto& [c, revision] : differing) config.class_revisions[c] = revision;
    ASSERT_NO_FATAL_FAILURE(use_device(config));
    const auto connection = config.class_revisions.find(kIoConnectionClass);
    if (connection != config.class_revisions.end()) {
      device_->device().slot(0)->add(kIoMapClass, std::make_shared<IoMapInstance>(connection->second));
    }
  }
  std::map<uint16_t, uint16_t> saved_;
};

TEST_F(RevisionCheck, AutomaticModeTakesTheDevicesRevisionsOnce) {
  as_SetAutoClassRevision(kRevisionTableClass, 2);
  ASSERT_NO_FATAL_FAILURE(use_controller({{106, 5}}));
  started_server();
  EXPECT_TRUE(log_.has("Auto Loading Revision Table...")) << log_.text();
  EXPECT_EQ(as_GetSpecialClassRevision(106), 5);
  EXPECT_TRUE(QxASAPacketServer::RevisionTableVerified());
  EXPECT_FALSE(log_.has("Newer than Expected"));

  // A second start finds every revision in the table: no reload.
  server_.reset();
  log_.text().clear();
  started_server();
  EXPECT_TRUE(server_->IsCommunicating());
  EXPECT_FALSE(log_.has("Auto Loading Revision Table...")) << log_.text();
}

TEST_F(RevisionCheck, TableModesReportTheDevicesRevisions) {
  struct Case {
    const char* what;
    uint16_t mode;
    std::map<uint16_t, uint16_t> device;
    const char* line;     // expected in the log
    const char* without;  // not expected
    bool verified;        // the check reached its end
  };
  const Case cases[] = {
      {"no table: nothing checked", 0, {{107, 3}}, nullptr, "CIP Class 107", false},
      // A device without one of the classes (0: no revision answered) ends
      // the check at that class with the device's refusal: the older 106
      // asked before it is not reported.
      {"a class the device refuses ends the check", 1, {{106, 3}, {107, 0}}, nullptr, "CIP Class 106", false},
      {"older device object than the table expects",
       1,
       {{107, 3}},
       "CIP Class 107 Object Revision is 3",
       nullptr,
       true},
      {"newer device object",
       1,
       {{107, 6}},
       "WARNING:  CIP Class 107 Object Revision is 6 and is Newer than Expected!",
       nullptr,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QxASAPacketServer::ResetRevisionTableVerified();
    as_SetAutoClassRevision(kRevisionTableClass, c.mode);
    ASSERT_NO_FATAL_FAILURE(use_controller(c.device));
    log_.text().clear();
    // A mismatch is reported, the start goes on.
    started_server();
    EXPECT_TRUE(server_->IsCommunicating());
    if (c.line) {
      EXPECT_TRUE(log_.has(c.line)) << log_.text();
    }
    if (c.without) {
      EXPECT_FALSE(log_.has(c.without)) << log_.text();
    }
    EXPECT_EQ(QxASAPacketServer::RevisionTableVerified(), c.verified);
    EXPECT_EQ(as_GetSpecialClassRevision(107), saved_[107]) << "only the automatic mode changes the table";
    server_.reset();
  }
  // Checked once, a start with the table from the parameter block skips it.
  log_.text().clear();
  started_server();
  EXPECT_FALSE(log_.has("CIP Class 107")) << log_.text();
}

// A device object older than the table wants, found by the check at start:
// logged as unexpected, and the start goes on.
TEST_F(RevisionCheck, MismatchFoundAtStartIsLoggedAndTheStartGoesOn) {
  // Rows that must match exactly but cannot be asked (no attribute
  // definitions) would turn the mismatch into a missing definition.
  std::map<uint16_t, uint16_t> unasked;
  std::vector<uint16_t> rows(kSpecialClassRows, 0);
  as_GetSpecialClassList(rows.data());
  for (uint16_t c : rows) {
    if (c != 0 && c != kRevisionTableClass && as_isExactRevisionRequired(c) && oa_NumberofAttributes(c, 0) == 0) {
      unasked[c] = as_GetSpecialClassRevision(c);
      as_SetAutoClassRevision(c, 0);
    }
  }
  const struct {
    const char* what;
    std::map<uint16_t, uint16_t> device;
    bool unexpected;
  } cases[] = {
      {"older object", {{107, 3}}, true},
      {"newer object", {{107, 6}}, false},
      {"matching objects", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QxASAPacketServer::ResetRevisionTableVerified();
    as_SetAutoClassRevision(kRevisionTableClass, 1);
    ASSERT_NO_FATAL_FAILURE(use_controller(c.device));
    log_.text().clear();
    started_server();
    EXPECT_TRUE(server_->IsCommunicating());
    EXPECT_EQ(log_.has("ERROR:  Unexpected in StartCommunicating()!\r\n"), c.unexpected) << log_.text();
    server_.reset();
  }
  for (const auto& [c, revision] : unasked) as_SetAutoClassRevision(c, revision);
}

TEST_F(RevisionCheck, FirmwareCheckStoresWhatFitsAndCountsEveryMismatch) {
  ASSERT_NO_FATAL_FAILURE(use_controller({{67, 3}, {106, 5}, {107, 6}}));
  QxASAPacketServer* s = new_server();
  // 999 has attribute definitions but the device lacks the class.
  ASSERT_NE(oa_NumberofAttributes(999, 0), 0);
  const uint16_t classes[] = {1, 67, 106, 107, 133, 178, 245, 999};
  const uint16_t n = uint16_t(std::size(classes));
  uint32_t mismatches[2] = {};
  uint32_t count = 2;
  EXPECT_EQ(s->CheckFirmwareCIPObjectsForCompatibility(classes, n, mismatches, &count), kPsNotCommunicating);
  ASSERT_EQ(s->StartCommunicating(nullptr), S_OK);
  EXPECT_EQ(s->CheckFirmwareCIPObjectsForCompatibility(classes, n, mismatches, nullptr), E_INVALIDARG);
  log_.text().clear();
  EXPECT_EQ(s->CheckFirmwareCIPObjectsForCompatibility(classes, n, mismatches, &count), kPsRevisionMismatch);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(mismatches[0], (67u << 16) | (3u << 8) | 2u);
  EXPECT_EQ(mismatches[1], (106u << 16) | (5u << 8) | 4u);
  EXPECT_TRUE(log_.has("CIP Object  Firmware  Software  CIP General")) << log_.text();
  EXPECT_TRUE(log_.has("    107          6         4")) << log_.text();
  // The device's own refusal of the class (service not supported).
  char row[64];
  std::snprintf(row, sizeof row, "    999          0       %3d       0x08", as_GetCIPClassRevision(999, 1));
  EXPECT_TRUE(log_.has(row)) << log_.text();

  // Matching classes only: nothing stored, nothing logged.
  const uint16_t matching[] = {178, 245};
  count = 2;
  log_.text().clear();
  EXPECT_EQ(s->CheckFirmwareCIPObjectsForCompatibility(matching, 2, mismatches, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(log_.has("CIP Object  Firmware"));

  // The whole controller: the classes of the controller object list.
  ASSERT_TRUE(as_isAcObjClass(106));
  std::vector<uint32_t> all(64);
  count = uint32_t(all.size());
  EXPECT_EQ(s->CheckFirmwareCIPObjectsForCompatibility(all.data(), &count), kPsRevisionMismatch);
  all.resize(std::min<size_t>(count, all.size()));
  EXPECT_NE(std::find(all.begin(), all.end(), (106u << 16) | (5u << 8) | 4u), all.end());

  s->DisableCIPObjectRevisionChecks();
  EXPECT_EQ(s->CheckFirmwareCIPObjectsForCompatibility(classes, n, mismatches, &count), S_FALSE);
}

TEST_F(RevisionCheck, ExplicitLoadOnlyBeforeCommunicating) {
  // The device's object is older than the table wants.
  ASSERT_NO_FATAL_FAILURE(use_controller({{106, 3}}));
  QxASAPacketServer* s = started_server();
  const uint16_t list[] = {2, 106, 4, 1100, 2};
  EXPECT_EQ(s->SetClassObjectRevisions(list), kPsAlreadyCommunicating);
  EXPECT_EQ(as_GetSpecialClassRevision(kRevisionTableClass), 0) << "nothing changed";
  EXPECT_EQ(as_GetSpecialClassRevision(1100), 0);
  ASSERT_EQ(s->StopCommunicating(), S_OK);

  log_.text().clear();
  ASSERT_EQ(s->SetClassObjectRevisions(list), S_OK);
  EXPECT_EQ(as_GetSpecialClassRevision(106), 4);
  EXPECT_EQ(as_GetSpecialClassRevision(1100), 2);
  EXPECT_EQ(as_GetSpecialClassRevision(kRevisionTableClass), 3) << "explicit load mode";
  EXPECT_TRUE(log_.has("CIP Class 1100 Object Revision added to the table!")) << log_.text();
  EXPECT_TRUE(log_.has("Explicitly Loading Revision Table...")) << log_.text();
  EXPECT_FALSE(log_.has("CIP Class 106 Object Revision added")) << "106 was in the table";

  // The next start checks the device against the loaded table once.
  log_.text().clear();
  ASSERT_EQ(s->StartCommunicating(nullptr), S_OK);
  EXPECT_TRUE(log_.has("CIP Class 106 Object Revision is 3")) << log_.text();
  EXPECT_TRUE(log_.has("Class 1100 missing ADF Template!")) << log_.text();
  ASSERT_EQ(s->StopCommunicating(), S_OK);
  log_.text().clear();
  ASSERT_EQ(s->StartCommunicating(nullptr), S_OK);
  EXPECT_TRUE(log_.has("Revision Table is Already Loaded...")) << log_.text();
}

}  // namespace
