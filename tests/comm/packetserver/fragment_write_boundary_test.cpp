// How a fragmented write cuts its data at the write packet size: a write of
// exactly one packet goes as a single fragment, one byte more as a first
// and a last; every fragment carries the transfer's object data word, the
// first the total size, the others their offset. Against the simulated
// controller's metadata object, behind a recorder of the fragments.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "formats/bytes.h"
#include "simulator/cip_metadata.h"
#include "tests/comm/packetserver/simdevice_testlib.h"

namespace {

using namespace pstest;

struct Fragment {
  uint8_t type;
  uint16_t objectData;
  uint32_t sizeOrOffset;
  size_t length;
  bool operator==(const Fragment&) const = default;
};

void PrintTo(const Fragment& f, std::ostream* os) {
  *os << "{type " << int(f.type) << ", data " << f.objectData << ", " << f.sizeOrOffset << ", " << f.length
      << " bytes}";
}

class FragmentRecorder : public zq::sim::CipObject {
 public:
  explicit FragmentRecorder(std::shared_ptr<zq::sim::CipObject> inner) : inner_(std::move(inner)) {}
  zq::sim::CipReply serve(const zq::sim::CipRequest& request, const zq::sim::CipContext& context) override {
    if (request.service == zq::sim::kMetadataAddValues && request.data.size() >= zq::sim::kMetadataFragmentHeader) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({request.data[1], zq::bytes::get<uint16_t>(request.data, 2),
                       zq::bytes::get<uint32_t>(request.data, 4),
                       request.data.size() - zq::sim::kMetadataFragmentHeader});
    }
    return inner_->serve(request, context);
  }
  std::vector<Fragment> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  std::shared_ptr<zq::sim::CipObject> inner_;
  std::mutex mutex_;
  std::vector<Fragment> seen_;
};

// An add request of one string value of the given metadata instance,
// `total` bytes long.
std::vector<uint8_t> add_request(size_t total, uint16_t instance) {
  constexpr size_t kFixed = 37;
  std::vector<uint8_t> out;
  zq::bytes::Writer w(&out);
  const uint8_t target[12] = {0x20, 0x6B, 0x25, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0};
  w.write_bytes(target, sizeof target);
  w.write<uint16_t>(1);  // qualifier "Q"
  w.write<uint8_t>('Q');
  w.write<uint16_t>(1);  // one value
  w.write<uint16_t>(9);  // locale
  w.write<uint16_t>(instance);
  w.write_bytes(target, sizeof target);
  w.write<uint16_t>(1);  // a string
  w.write<uint16_t>(static_cast<uint16_t>(total - kFixed));
  for (size_t i = kFixed; i < total; ++i) w.write<uint8_t>(static_cast<uint8_t>('a' + i % 26));
  return out;
}

class FragmentWriteBoundary : public SimulatedDevice {};

TEST_F(FragmentWriteBoundary, DataAreCutAtThePacketSize) {
  using enum zq::sim::MetadataPacket;
  constexpr uint16_t kData = 7;
  struct Case {
    size_t total;
    std::vector<Fragment> fragments;
  };
  const Case cases[] = {
      {480, {{kFragmentSingle, kData, 480, 480}}},
      {481, {{kFragmentFirst, kData, 481, 480}, {kFragmentLast, kData, 480, 1}}},
      {1000, {{kFragmentFirst, kData, 1000, 480}, {kFragmentMiddle, kData, 480, 480}, {kFragmentLast, kData, 960, 40}}},
  };
  ASSERT_NO_FATAL_FAILURE(use_device(zq::sim::EnipDeviceConfig{}));
  QxASAAcPacketServer* s = started_server();
  ASSERT_TRUE(s->IsCommunicating());
  ASSERT_EQ(s->GetFragmentationWritePacketSize(), 480u);
  auto metadata = std::make_shared<zq::sim::MetadataObject>();
  auto recorder = std::make_shared<FragmentRecorder>(metadata);
  device_->device().slot(0)->add(zq::sim::kMetadataClass, recorder);
  PathOwner path = object_path(zq::sim::kMetadataClass, 0);
  HandlePtr h = sync_handle();
  ASSERT_EQ(s->ForwardOpen(h.get()), S_OK);
  size_t added = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    const std::vector<uint8_t> add = add_request(c.total, uint16_t(added + 1));
    ASSERT_EQ(add.size(), c.total);
    std::vector<uint8_t> reply;
    uint32_t progress = 0;
    EXPECT_EQ(s->TransferFragmentedWrite(h.get(), zq::sim::kMetadataAddValues, path.get(), add, reply, kData, &progress,
                                         nullptr),
              S_OK);
    EXPECT_EQ(progress, c.total);
    EXPECT_EQ(recorder->take(), c.fragments);
    EXPECT_EQ(metadata->value_count(), ++added) << "the value reached the object whole";
  }
}

}  // namespace
