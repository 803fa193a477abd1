// The data tables of a file-based simulated controller and its PCCC object
// (class 0x67, Execute PCCC 0x4B): files of the types O, I, S, B, T, C, R,
// N, F, D, BT, MG, PD, SC and CT, numbered 0-999, whose elements are
// addressed as text ("N7:0", "T4:1.ACC", "N7:0/3", "MG9:0.DATA[3]"), by
// binary logical levels (data table, file, element, sub-element) or by
// three logical fields (file number, file type, element, sub-element).
//
// Values: zero, or a generated signal of controller time (the platform
// clock) per element or member; a written value holds from then on.
//
// Functions answered (CMD 0x0F; formats/pccc_wire.h): typed read 0x68,
// typed write 0x67, word range read 0x01, protected typed logical read and
// write with three address fields 0xA2/0xAA, directory read 0x29. Every
// count and length of a request is checked against the request and the
// file; a request past a file's end answers STS 0xF0 with extended status
// 0x07, an unknown file or member 0x06, an unknown function STS 0x10; a
// binary address of too few levels 0x02, of levels past the sub-element
// 0x03.
// Three-field reads see timers and counters as three words (control, PRE,
// ACC), every other element as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/cip_router.h"
#include "simulator/cip_tags.h"

namespace zq::sim {

// A member of an element: name, byte offset, mask (0xFFFFFFFF: the whole
// unit), unit width (2 or 4 bytes), and for arrays (DATA[n]) the count.
struct PcccMember {
  const char* name;
  uint16_t offset;
  uint32_t mask;
  uint8_t width;
  uint8_t count;  // 0: not an array
};

struct PcccFileType {
  const char* letters;
  uint16_t element_bytes;
  uint8_t data_type;     // of the directory and typed replies
  uint8_t logical_type;  // of the three-field functions (0: none)
  const PcccMember* members;
  size_t member_count;
};

// The file type of the letters (without case), or null.
ZQSIM_API const PcccFileType* pccc_file_type(std::string_view letters);

// A parsed text address.
struct PcccAddress {
  std::string letters;
  uint16_t file = 0;
  uint32_t element = 0;
  std::string member;  // empty: none
  int32_t sub = -1;    // member array index
  int32_t bit = -1;
};
// "N7:0", "T4:1.ACC", "N7:0/3", "MG9:0.DATA[3]/4"; nothing when malformed.
ZQSIM_API std::optional<PcccAddress> parse_pccc_address(std::string_view text);

struct DataFileDef {
  std::string letters;
  uint16_t number = 0;
  uint32_t elements = 1;
};

// A value that follows a signal: an element (of single-unit files) or a
// member ("T4:1.ACC"); with `all_elements` every element of the file does,
// element i shifted by i x spread.
struct DataValueDef {
  std::string address;
  TagSource source;
  bool all_elements = false;
};

struct DataTableDef {
  std::vector<DataFileDef> files;
  std::vector<DataValueDef> values;
};

inline constexpr uint16_t kMaxDataFileNumber = 999;
inline constexpr uint32_t kMaxDataFileElements = 1000;

// A small controller's tables: O0, I1, S2, B3, T4, C5, R6, N7, F8, N9, D10,
// BT11, MG12, PD13, SC14, CT15 with signals on N7, F8, T4.ACC, C5.ACC, R6.POS.
ZQSIM_API DataTableDef default_data_table();
// Empty when the tables can be served, else what is wrong.
ZQSIM_API std::string check_data_table(const DataTableDef& def);

class ZQSIM_API PcccObject : public CipObject {
 public:
  explicit PcccObject(const DataTableDef& def);  // must pass check_data_table; else empty
  ~PcccObject() override;
  PcccObject(const PcccObject&) = delete;
  PcccObject& operator=(const PcccObject&) = delete;

  CipReply serve(const CipRequest& request, const CipContext& context) override;

  // The bytes of `units` units (of the address's unit) from a text address at
  // controller time t_ms, as a typed read answers them, or nothing.
  std::optional<std::vector<uint8_t>> read(std::string_view address, uint32_t units, int64_t t_ms) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zq::sim
