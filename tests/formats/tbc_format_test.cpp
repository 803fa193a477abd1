#include "formats/tbc_format.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/formats/tbs_fixture.h"

using namespace zq::tbs;
using namespace tbsfix;

namespace {

// A container of two entries built the way streaming writes it: head, an
// entry appended when a capture starts, rewritten in place when it ends.
std::vector<uint8_t> two_entry_container() {
  std::vector<uint8_t> c(kTbcHeadSize);
  init_tbc_head(c.data());
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> tbs;
    CaptureSpec s;
    s.outputs_word = i == 0 ? kOutputRaw : (kOutputMinimum | kOutputMaximum);
    s.first_time = 1000.0 * (i + 1);
    append_capture(tbs, s);
    const uint64_t at = tbc_append_offset(c.size());
    c.resize(at + kTbcEntrySize);
    TbcEntryRef e(c.data() + at);
    fill_tbc_entry(e, TbsHeaderView(tbs.data()), i == 0 ? u"C:\\Data\\a.TBS" : u"C:\\Data\\b.TBS", u"start", u"");
    EXPECT_EQ(e.filled(), 0u);
    EXPECT_EQ(e.size_mb(), 0.0);
    update_tbc_entry(e, TbsHeaderView(tbs.data()), u"start", std::u16string(40, u'e'));
  }
  return c;
}

TEST(TbcFormat, EntriesRoundTrip) {
  std::vector<uint8_t> c = two_entry_container();
  EXPECT_EQ(c.size(), 2024u);
  TbcView v;
  ASSERT_EQ(TbcView::open(c, &v), 0u);
  EXPECT_EQ(v.version(), 1u);
  ASSERT_EQ(v.entry_count(), 2u);

  const uint8_t* p = nullptr;
  ASSERT_EQ(v.entry(0, &p), 0u);
  TbcEntryView e0(p);
  EXPECT_EQ(e0.path(), u"C:\\Data\\a.TBS");
  EXPECT_EQ(e0.control_system(), u"Plant");
  EXPECT_EQ(e0.stream_name(), u"Stream");
  EXPECT_EQ(e0.end_text(), std::u16string(30, u'e'));
  EXPECT_EQ(e0.rate_us(), 100000u);
  EXPECT_EQ(e0.columns(), 13u);
  EXPECT_EQ(e0.filled(), 4u);
  EXPECT_EQ(e0.start_time(), 1000.0);
  EXPECT_EQ(e0.end_time(), 1300.0);
  EXPECT_EQ(e0.record_offset(), 22900.0);
  EXPECT_DOUBLE_EQ(e0.size_mb(), (4.0 * 90 + 22900) / 1048576.0);
  EXPECT_EQ(e0.deleted(), 0u);

  // The second capture has two outputs per item: its size uses that record size.
  ASSERT_EQ(v.entry(1, &p), 0u);
  TbcEntryView e1(p);
  EXPECT_EQ(e1.columns(), 16u);
  EXPECT_DOUBLE_EQ(e1.size_mb(), (4.0 * tbs_record_size(16, 2) + tbs_record_offset(16)) / 1048576.0);

  // Dropping a capture sets only its deleted flag.
  std::vector<uint8_t> before = c;
  TbcEntryRef(c.data() + 8 + 1008).set_deleted(1);
  for (size_t i = 0; i < c.size(); ++i)
    if (i < 8 + 1008 + 960 || i >= 8 + 1008 + 964) {
      ASSERT_EQ(c[i], before[i]) << i;
    }

  // The history server's capture list form.
  std::vector<uint8_t> listed(kTbcEntrySize, 0xEE);
  TbcEntryRef(listed.data()).set_capture_number(3);
  EXPECT_EQ(listed[0], 0);
  EXPECT_EQ(listed[1], 0);
  EXPECT_EQ(TbcEntryView(listed.data()).capture_number(), 3);
}

TEST(TbcFormat, MalformedContainersAreRefused) {
  std::vector<uint8_t> c = two_entry_container();
  TbcView v;

  std::vector<uint8_t> wrong = c;
  zq::bytes::store<uint32_t>(wrong, kTbcMagicOffset, kTbsMagic);
  EXPECT_EQ(TbcView::open(wrong, &v), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(TbcView::open(std::span<const uint8_t>(c.data(), 6), &v), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(TbcView::open(std::span<const uint8_t>(c.data(), 2), &v), static_cast<DWORD>(ERROR_HANDLE_EOF));

  // An entry past the end.
  ASSERT_EQ(TbcView::open(c, &v), 0u);
  const uint8_t* p = nullptr;
  EXPECT_EQ(v.entry(2, &p), static_cast<DWORD>(ERROR_HANDLE_EOF));
  uint64_t off = 0;
  EXPECT_EQ(tbc_entry_offset(c.size(), 2, &off), static_cast<DWORD>(ERROR_HANDLE_EOF));

  // An entry cut short by an interrupted append is not listed, and the next
  // append goes where it began.
  for (size_t cut : {1u, 500u, 1000u, 1007u}) {
    std::span<const uint8_t> part(c.data(), 8 + 1008 + cut);
    ASSERT_EQ(TbcView::open(part, &v), 0u) << cut;
    EXPECT_EQ(v.entry_count(), 1u) << cut;
    EXPECT_EQ(v.entry(1, &p), static_cast<DWORD>(ERROR_HANDLE_EOF)) << cut;
    EXPECT_EQ(tbc_append_offset(part.size()), 1016u) << cut;
  }
  EXPECT_EQ(tbc_entry_count(0), 0u);
  EXPECT_EQ(tbc_append_offset(8), 8u);
}

}  // namespace
