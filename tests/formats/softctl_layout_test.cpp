// The soft-controller transport's layout: the block's fields land at their
// byte offsets, its buffers are where and as large as stated, and the
// commands that carry the fragment word are the connected and unconnected
// requests and their replies only.
#include "formats/softctl_layout.h"

#include <gtest/gtest.h>

#include <vector>

namespace sc = zq::softctl;

namespace {

TEST(SoftctlLayout, BlockFieldsSitAtTheirOffsets) {
  std::vector<uint8_t> bytes(4096, 0);
  const sc::BlockRef b(bytes.data());
  b.set_rx_length(0x0201);
  b.set_served(0x0403);
  b.set_tx_length(0x0605);
  EXPECT_EQ((std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8)), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0}));
  EXPECT_EQ(b.rx_buffer().data(), bytes.data() + 8);
  EXPECT_EQ(b.rx_buffer().size(), 2044u);
  EXPECT_EQ(b.tx_buffer().data(), bytes.data() + 2052);
  EXPECT_EQ(b.tx_buffer().size(), 2044u);
  const sc::BlockView v(bytes.data());
  EXPECT_EQ(v.rx_length(), 0x0201);
  EXPECT_EQ(v.served(), 0x0403);
  EXPECT_EQ(v.tx_length(), 0x0605);
}

TEST(SoftctlLayout, FragmentWordCommands) {
  struct Case {
    uint8_t command;
    bool request, reply;
  };
  for (const Case& k :
       {Case{0x0A, true, false}, Case{0x0B, true, false}, Case{0x4A, false, true}, Case{0x4B, false, true},
        Case{0x0F, false, false}, Case{0x4F, false, false}, Case{0x1A, false, false}, Case{0x00, false, false}}) {
    EXPECT_EQ(sc::msg::carries_fragment_word(k.command, false), k.request) << int(k.command);
    EXPECT_EQ(sc::msg::carries_fragment_word(k.command, true), k.reply) << int(k.command);
  }
  const std::vector<uint8_t> m{0, 0, 0, 0, 0x4B, 0x10, 0x34, 0x12};
  EXPECT_EQ(sc::msg::command(m), 0x4B);
  EXPECT_EQ(sc::msg::status(m), 0x10);
  EXPECT_EQ(sc::msg::tns(m), 0x1234);
}

}  // namespace
