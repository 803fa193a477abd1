/*
 * Copies a fixed-size record out of a received BSTR buffer, refusing null pointers or a short
 * buffer.
 */
#include "formats/tbds_records.h"

#include <cstring>

namespace zq::tbs {

bool copy_record_from_bytes(uint8_t* record, size_t size, const void* bstr_data, size_t bstr_bytes) {
  if (record == nullptr || bstr_data == nullptr || bstr_bytes < size) return false;
  std::memcpy(record, bstr_data, size);
  return true;
}

}  // namespace zq::tbs
