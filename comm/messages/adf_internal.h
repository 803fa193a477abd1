// The attribute definition file reader's parts its sources share: the
// parser's state, the field helpers and the two passes of a load.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "comm/messages/adf.h"

namespace zc::adf_detail {

// The parser's library-wide state (one load at a time, under ASLibCS).
struct Parser {
  FILE* in = nullptr;
  bool first_pass = true;
  uint32_t line_no = 0;
  std::string pushed;
  bool has_pushed = false;
  std::vector<uint16_t> literals;  // open literal kinds, innermost last
  uint32_t warnings = 0, errors = 0;
  bool fatal = false;
  bool rows_begun = false;
  uint16_t field_count = 0;
  zc::AdfField fields[kAdfMaxFields + 1];
};
extern Parser g;
extern std::string g_asa_name;  // the ".ASANAME" value of the current load

bool starts_with(const char* s, const char* prefix);
// A number field: decimal, or hexadecimal after "0x"; 0 with a warning when
// it does not start with a digit or holds a bad digit.
uint64_t parse_number(const std::string& t, const char* not_digit, bool wide);
// The folder of the attribute definition files, ending in a separator.
std::string template_folder();

// ---------------------------------------------------------------------------
// The two passes.

struct Rec {
  std::string name;
  uint16_t format = 0;
  uint16_t count = 0;
};

struct Typedef {
  std::string name;
  std::vector<Rec> records;
};

struct Counts {
  uint32_t ia_rows = 0, ca_rows = 0, records = 0, name_bytes = 0;
};

enum class Mode { kHeader, kTypedef, kInstance, kClass, kDone };

class Pass {
 public:
  Pass(const Counts* capacity, uint8_t* block) : cap_(capacity), block_(block) {
    if (block_) {
      caia_ = reinterpret_cast<ap_CAIA*>(block_);
      ia_ = reinterpret_cast<ap_CIA*>(block_ + sizeof(ap_CAIA));
      ca_ = ia_ + (cap_->ia_rows + 1);
      recs_ = reinterpret_cast<ap_ADF*>(ca_ + (cap_->ca_rows + 1));
      names_ = reinterpret_cast<char*>(recs_ + cap_->records);
    }
  }

  void run();
  const Counts& counts() const { return counts_; }
  uint16_t class_only_read() const { return class_only_read_; }
  ap_CIA* class_table() const { return ca_; }

 private:
  bool loading() const { return block_ != nullptr; }
  bool table_line(uint16_t n, uint16_t kw, const std::string& line);
  bool header_line(uint16_t n, uint16_t kw, const std::string& line);
  bool begin_tables();
  bool row(bool in_typedef);
  bool members(bool in_typedef);
  bool record_of_fields(bool in_typedef, Rec* out, const Typedef** expand);
  bool emit_row(const Rec& first, uint16_t gap, uint32_t ops, uint64_t notify);
  bool emit_record(const Rec& r);
  bool emit_expansion(const Typedef* t);
  bool over(const char* what);
  const char* store_name(const std::string& name);
  bool class_only(uint16_t n);
  void set_caia();

  const Counts* cap_;
  uint8_t* block_;
  Counts counts_;
  Mode mode_ = Mode::kHeader;
  uint16_t attribute_ = 1;
  std::string name_, prefix_, base_prefix_, td_name_, td_prefix_;
  bool have_name_ = false, have_prefix_ = false, have_base_ = false;
  std::vector<Typedef> typedefs_;
  Typedef current_td_;
  uint16_t last_kw_ = 0;
  bool shared_ca_used_ = false;
  ap_CIA* shared_ca_ = nullptr;
  uint16_t class_only_read_ = 0;
  bool caia_done_ = false;
  bool stop_ = false;
  // Loading pass.
  ap_CAIA* caia_ = nullptr;
  ap_CIA* ia_ = nullptr;
  ap_CIA* ca_ = nullptr;
  ap_ADF* recs_ = nullptr;
  char* names_ = nullptr;
  ap_ADF* tail_ = nullptr;
};

}  // namespace zc::adf_detail
