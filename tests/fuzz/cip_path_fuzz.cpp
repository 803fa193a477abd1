// The communication library's readers of CIP request and reply bytes: a
// request path decoded into a chain of levels (either size form, either
// chain mode) and written back, the path and addressed object of a request
// packet and of a PCCC-framed packet, the tag text parser, the status block
// of a reply decoded and dumped into the log, and the PCCC service look-up.
//
// Every reader gets a heap copy of exactly the input's bytes, so a read past
// them is seen; every chain is freed, and the counted allocator must hold
// what it held before the input.
//
// Input: flags (bit 0 sequential chains, bit 1 the one-byte size form), the
// class and service the status texts are for, the size of the text buffers,
// then the bytes.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/ioipath.h"
#include "comm/core/numfmt.h"
#include "comm/core/servicetable.h"
#include "comm/core/statustext.h"
#include "tests/fuzz/fuzz.h"

namespace {

using Bytes = std::vector<uint8_t>;

void discard(const char*) {}

// A heap block of exactly the bytes (one byte when there are none, never read).
std::unique_ptr<uint8_t[]> exact_copy(std::span<const uint8_t> b) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[b.empty() ? 1 : b.size()]);
  if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
  return p;
}

// A new empty head in the mode asked for.
QxIOI* new_head(bool sequential) {
  as_SetVerbose(nullptr, sequential ? "2000" : "0");
  QxIOI* head = as_CreateIOI(nullptr);
  ZQFUZZ_CHECK(head != nullptr);
  return head;
}

// The chain written into a buffer of exactly the length the encoder
// announces; empty when it writes nothing.
Bytes encode(QxIOI* head, uint16_t flags) {
  const uint32_t length = as_EncodeIOILength(head, flags);
  std::unique_ptr<uint8_t[]> out(new uint8_t[length ? length : 1]);
  const uint16_t n = as_EncodeIOI(out.get(), head, flags);
  ZQFUZZ_CHECK(n == length);
  return Bytes(out.get(), out.get() + n);
}

// The chain's texts in buffers of exactly `size` bytes end inside them.
void check_texts(QxIOI* head, uint32_t size) {
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) {
    const uint16_t n = as_hIOI_Format(text.get(), size, head);
    ZQFUZZ_CHECK(n < size && text[n] == '\0');
    text[0] = '\0';
    as_FormatIOIPath(head, text.get(), size);
    ZQFUZZ_CHECK(std::memchr(text.get(), 0, size) != nullptr);
  }
  (void)as_hIOI_Format(nullptr, 0, head);
}

// A decoded chain writes back into bytes that decode to a chain writing the
// same bytes.
void check_round_trip(QxIOI* head, uint16_t flags) {
  const Bytes first = encode(head, flags);
  if (first.empty()) return;  // too long for the size form
  auto copy = exact_copy(first);
  QxIOI* back = new_head(head->sequential != 0);
  back->sequential = head->sequential;
  ZQFUZZ_CHECK(as_DecodeIOI(back, copy.get(), uint32_t(first.size()), flags) == first.size());
  ZQFUZZ_CHECK(encode(back, flags) == first);
  as_FreeIOI(back);
}

void paths(std::span<const uint8_t> in, bool sequential, uint16_t flags, uint32_t text_size) {
  auto bytes = exact_copy(in);
  const uint8_t* b = bytes.get();
  const uint16_t n = uint16_t(in.size());

  QxIOI* head = new_head(sequential);
  const uint16_t used = as_DecodeIOI(head, b, n, flags);
  ZQFUZZ_CHECK(used <= n);
  check_texts(head, text_size);
  if (used) check_round_trip(head, flags);
  QxIOI* copy = as_CopyIOI(head);
  as_FreeIOI(copy);
  as_FreeIOI(head);

  // The bytes as a request (service, path size, path) and as a PCCC-framed packet.
  if (QxIOI* chain = as_ParseIOIFromASA(b, n)) {
    check_texts(chain, text_size);
    check_round_trip(chain, kIoiByteSizeForm);
    check_round_trip(chain, 0);
    as_FreeIOI(chain);
  }
  if (QxIOI* chain = as_ParseIOIFromPCCC(b, n)) as_FreeIOI(chain);
  uint16_t cls = 0, instance = 0, attribute = 0;
  (void)as_GetTargetFromASA(b, n, &cls, &instance, &attribute);
  (void)as_GetClassInstanceFromASA(b, n, &cls, &instance);
  as_RecordPacketTarget(b, n);
  std::unique_ptr<char[]> text(new char[text_size ? text_size : 1]);
  as_FormatPacketPath(b, n, text.get(), text_size);
  if (text_size) ZQFUZZ_CHECK(std::memchr(text.get(), 0, text_size) != nullptr);
}

// The bytes as a tag text: a chain parsed from it formats to a text that
// parses to a chain writing the same bytes.
void tag_text(std::span<const uint8_t> in, uint32_t text_size) {
  std::unique_ptr<char[]> text(new char[in.size() + 1]);
  if (!in.empty()) std::memcpy(text.get(), in.data(), in.size());
  text[in.size()] = '\0';
  (void)as_GetTagAuditText(as_AuditTagString(text.get()));
  QxIOI* chain = as_ParseIOITagString(text.get());
  if (!chain) return;
  check_texts(chain, text_size);
  const Bytes wire = encode(chain, 0);
  std::vector<char> formatted(kIoiFormatWorkArea);
  as_hIOI_Format(formatted.data(), uint32_t(formatted.size()), chain);
  QxIOI* again = as_ParseIOITagString(formatted.data());
  ZQFUZZ_CHECK(again != nullptr);
  ZQFUZZ_CHECK(encode(again, 0) == wire);
  as_FreeIOI(again);
  check_round_trip(chain, kIoiByteSizeForm);
  check_round_trip(chain, 0);
  as_FreeIOI(chain);
}

// The bytes as a reply's status block and as PCCC packets.
void replies(std::span<const uint8_t> in, uint16_t cls, uint16_t service, uint32_t text_size) {
  auto bytes = exact_copy(in);
  const uint8_t* b = bytes.get();
  const uint16_t n = uint16_t(in.size());

  uint8_t general = 0xAA;
  const uint16_t block = as_DecodeReplyStatus(&general, b, n);
  if (block) {
    ZQFUZZ_CHECK(block <= n && block == 2 + 2 * b[1] && general == b[0]);
  } else {
    ZQFUZZ_CHECK(general == (n ? b[0] : 0));
  }
  (void)as_Dump_STSEXT_Errors(b, n, kNoStatusNumber, cls, service);
  (void)as_Dump_STSEXT_Errors(b, n, uint16_t(service >> 8), cls, service);
  (void)abm_as_Dump_STSEXT_Errors(b, n, kNoStatusNumber, cls, service);
  (void)as_DumpPCCCStatus(b, n);

  const uint16_t size = uint16_t(text_size);
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  for (uint16_t extended : {uint16_t(0), uint16_t(n >= 3 ? b[2] | (n >= 4 ? b[3] << 8 : 0) : 0)}) {
    const uint8_t status = n ? b[0] : 0;
    as_GetGeneralStatusText(cls, service, status, text.get(), size);
    if (size) ZQFUZZ_CHECK(std::memchr(text.get(), 0, size) != nullptr);
    as_GetExtendedStatusText(status, extended, text.get(), size);
    if (size) ZQFUZZ_CHECK(std::memchr(text.get(), 0, size) != nullptr);
  }

  uint16_t code = 0xFFFF;
  (void)as_GetPCCCInternalService(b, n, &code);
  ZQFUZZ_CHECK(code <= 0x7F);
  (void)as_GetPCCCServiceName(b, n);
  if (n) (void)as_GetPCCCCommandTypeText(b[0]);
  (void)as_DisplayCommandPacket(bytes.get(), n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogService(0, discard);
  as_BuildServiceTable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const uint8_t mode = in.u8();
  const uint16_t cls = in.u16();
  const uint16_t service = in.u16();
  const uint32_t text_size = in.u8();
  std::span<const uint8_t> rest = in.rest();
  if (rest.size() > 0xFFFF) rest = rest.first(0xFFFF);

  const uint32_t before = zc::alloc_counters().amount;
  paths(rest, mode & 1, (mode & 2) ? kIoiByteSizeForm : 0, text_size);
  tag_text(rest, text_size);
  replies(rest, cls, service, text_size);
  ZQFUZZ_CHECK(zc::alloc_counters().amount == before);
  return 0;
}
