// Hand-built stream files for the format tests.
#pragma once

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "formats/tbs_format.h"

namespace tbsfix {

using namespace zq::tbs;

struct CaptureSpec {
  uint32_t items = 3;
  uint32_t outputs_word = 1;  // operation output word
  int32_t ring_size = 0;      // operation capture size (> 0: ring mode)
  uint32_t capacity = 4;
  uint32_t filled = 4;
  int32_t oldest = 0;
  double first_time = 1000.0;  // time of ring index 0's record when written in order
  uint32_t rate_us = 100000;
};

// Appends one capture to `file` (header at the current end) and returns its
// header offset. Record k of the ring holds time first_time + 100 x (its
// age order) and entry 0 = {type 1, status 0, value = age order}.
inline uint64_t append_capture(std::vector<uint8_t>& file, const CaptureSpec& s) {
  std::vector<uint8_t> op(TbdsOperationRef::kSize, 0);
  TbdsOperationRef(op.data()).set_outputs(s.outputs_word);
  TbdsOperationRef(op.data()).set_capture_size(s.ring_size);
  const uint32_t outputs = tbds_output_count(s.outputs_word);
  const uint64_t columns = tbs_columns_for(s.items, outputs);
  const uint64_t ro = tbs_record_offset(columns);
  const uint64_t rs = tbs_record_size(columns, outputs);
  const uint64_t at = file.size();
  file.resize(at + ro + rs * s.capacity, 0);

  TbsHeaderInit init;
  init.control_system = u"Plant";
  init.stream_name = u"Stream";
  init.columns = static_cast<uint32_t>(columns);
  init.items = s.items;
  init.rate_us = s.rate_us;
  init.operation = op.data();
  init.block_mode = s.ring_size <= 0;
  init_tbs_header(file.data() + at, init);
  TbsHeaderRef h(file.data() + at);
  h.set_capacity(s.capacity);
  h.set_filled(s.filled);
  h.set_oldest(s.oldest);
  h.set_own_offset(static_cast<int64_t>(at));
  h.set_capture_start(s.first_time);
  h.set_capture_end(s.first_time + 100.0 * (s.filled ? s.filled - 1 : 0));
  for (uint32_t i = 0; i < s.items; ++i) {
    std::u16string n = u"Tag" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    tbs_set_item_name(file.data() + at, ro, i * outputs, n);
    tbs_set_item_alias(file.data() + at, ro, i * outputs, u"Alias" + n);
  }
  for (uint32_t age = 0; age < s.filled; ++age) {
    uint32_t k = s.capacity ? (static_cast<uint32_t>(s.oldest) + age) % s.capacity : age;
    TrendRecordRef r(file.data() + at + ro + k * rs, static_cast<uint32_t>(tbs_record_entries(rs)));
    r.set_missing(0);
    r.set_time(s.first_time + 100.0 * age);
    for (uint32_t e = 0; e < r.entries(); ++e) r.entry(e)->set_empty();
    r.entry(0)->set(kTagTypeInt32, kTagGood, age);
  }
  return at;
}

// Links the captures of a file (headers at the given offsets) into a chain.
inline void chain(std::vector<uint8_t>& file, const std::vector<uint64_t>& headers) {
  for (size_t i = 0; i < headers.size(); ++i) {
    TbsHeaderRef h(file.data() + headers[i]);
    h.set_captures(static_cast<uint16_t>(headers.size()));
    h.set_prev_header(i == 0 ? kNoCapture : static_cast<int64_t>(headers[i - 1]));
    h.set_next_header(i + 1 == headers.size() ? kNoCapture : static_cast<int64_t>(headers[i + 1]));
  }
}

inline void append_user_data(std::vector<uint8_t>& file, const std::string& data) {
  file.insert(file.end(), data.begin(), data.end());
  uint32_t n = static_cast<uint32_t>(data.size());
  uint8_t b[4];
  std::memcpy(b, &n, 4);
  file.insert(file.end(), b, b + 4);
}

inline void write_file(const std::string& linux_path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(linux_path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tbsfix
