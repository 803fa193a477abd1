// Readers of controller metadata replies: a query value reply, the records
// of a MUID list reply and of a full query reply (walked with one cursor and
// asked afresh), an add request image rebuilt into a collection, and the
// packet-log displays of all of them.
//
// Input: a selector byte, u16 locale, u16 instance, u16 return mask, u8
// count, then the reply bytes (each reader gets them in a vector of exactly
// their size).
//
// Promises: nothing is read past the bytes; a value read from a query value
// reply encodes back to the bytes it was read from; a record read through a
// cursor is the record read with a fresh cursor, and a cursor never points
// past the reply; a collection rebuilt from an image encodes into an image
// that rebuilds into the same number of values; a display never reports
// more bytes than it was given.
//
// Seeds: written into an empty seed folder before the first input.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/packetserver/metavalue.h"
#include "comm/packetserver/zoltracomm_init.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void quiet(const char*) {}

template <class T>
struct Deleter {
  void operator()(T* p) const { delete p; }
};
template <class T>
using Owned = std::unique_ptr<T, Deleter<T>>;

constexpr uint32_t kMostRecords = 64;

void query_value(const Bytes& reply, uint16_t locale, uint16_t instance) {
  QxASAAcMetadataValueBlob* b = nullptr;
  const HRESULT hr = QxParseQueryValueReplyData(&b, reply, locale, instance);
  ZQFUZZ_CHECK((hr == S_OK) == (b != nullptr));
  if (!b) return;
  Owned<QxASAAcMetadataValueBlob> blob(b);
  ZQFUZZ_CHECK(b->GetInstance() == instance && b->GetLocaleID() == locale);
  Bytes again;
  uint32_t size = 0;
  ZQFUZZ_CHECK(b->GenerateAddValuesRequest(again, size, 1) == S_OK && size == again.size());
  // The locale, then the very bytes the value came from.
  ZQFUZZ_CHECK(again.size() >= 2 && again.size() - 2 <= reply.size());
  ZQFUZZ_CHECK(std::equal(again.begin() + 2, again.end(), reply.begin()));
}

// The same record through the walking cursor and a fresh one.
template <class Read>
void walk(const Bytes& reply, Read read) {
  QxASAAcMetadataDirectIndex cursor;
  for (uint32_t i = 0; i < kMostRecords; ++i) {
    QxASAAcMetadataValues* a = nullptr;
    const HRESULT walked = read(&a, cursor, i);
    ZQFUZZ_CHECK(cursor.GetStreamIndex() <= reply.size());
    Owned<QxASAAcMetadataValues> first(a);
    QxASAAcMetadataDirectIndex fresh;
    QxASAAcMetadataValues* b = nullptr;
    const HRESULT afresh = read(&b, fresh, i);
    Owned<QxASAAcMetadataValues> second(b);
    ZQFUZZ_CHECK(walked == afresh);
    ZQFUZZ_CHECK((a == nullptr) == (b == nullptr));
    if (a) {
      ZQFUZZ_CHECK(a->GetValueBlobCount() == 1 && b->GetValueBlobCount() == 1);
      ZQFUZZ_CHECK(a->GetValueType(0) == b->GetValueType(0) && a->GetInstance(0) == b->GetInstance(0));
      ZQFUZZ_CHECK(cursor.GetStreamIndex() == fresh.GetStreamIndex());
    }
    if (walked == E_INVALIDARG && i >= cursor.GetQueryValueFullCount()) break;
  }
}

void muid_list(const Bytes& reply) {
  walk(reply, [&](QxASAAcMetadataValues** out, QxASAAcMetadataDirectIndex& cursor, uint32_t i) {
    uint8_t status = 0;
    return QxParseQueryValuesReplyData(out, status, cursor, i, reply);
  });
  QxASAAcMetadataQueryValueFull* q = nullptr;
  if (QxCreateASAAcMetadataQueryValueFull(&q) != S_OK) return;
  Owned<QxASAAcMetadataQueryValueFull> query(q);
  std::string text;
  ZQFUZZ_CHECK(q->DisplayQueryValuesReplyData(reply, &text, nullptr) <= std::max<size_t>(reply.size(), 4));
}

void full_query(const Bytes& reply, uint16_t mask) {
  QxASAAcMetadataQueryValueFull* q = nullptr;
  if (QxCreateASAAcMetadataQueryValueFull(&q) != S_OK) return;
  Owned<QxASAAcMetadataQueryValueFull> query(q);
  for (int bit = 0; bit < 6; ++bit) {
    if (!(mask & (1u << bit))) continue;
    switch (bit) {
      case 0: q->ReturnTargetValueObjectIOI(); break;
      case 1: q->ReturnQualifier(); break;
      case 2: q->ReturnLocaleID(); break;
      case 3: q->ReturnMID(); break;
      case 4: q->ReturnMUID(); break;
      default: q->ReturnValueBlob();
    }
  }
  uint32_t count = 0;
  const HRESULT counted = q->ParseReplyData(count, reply);
  std::vector<uint32_t> muids;
  if (q->ParseReplyData(muids, reply) == S_OK) ZQFUZZ_CHECK(counted == S_OK && muids.size() == count);
  walk(reply, [&](QxASAAcMetadataValues** out, QxASAAcMetadataDirectIndex& cursor, uint32_t i) {
    return q->ParseReplyData(out, reply, cursor, i);
  });
  std::string text;
  uint32_t shown = 0;
  ZQFUZZ_CHECK(q->DisplayReplyData(shown, reply, &text, nullptr) <= reply.size());
  Bytes request;
  q->SetMUID(7);
  ZQFUZZ_CHECK(q->GenerateRequest(request, 0) == S_OK && q->DisplayRequestData(request) <= request.size());
}

void image(const Bytes& bytes, uint16_t count, uint16_t instance) {
  QxASAAcMetadataValues* c = nullptr;
  const HRESULT hr = QxCreateASAAcMetadataValues(&c, bytes, count, instance);
  ZQFUZZ_CHECK((hr == S_OK) == (c != nullptr));
  if (!c) return;
  Owned<QxASAAcMetadataValues> rebuilt(c);
  ZQFUZZ_CHECK(c->GetValueBlobCount() == count);
  std::string text;
  ZQFUZZ_CHECK(c->DisplayAddMetadataValues(bytes, count, &text) <= bytes.size());
  if (count == 0) return;
  Bytes again;
  uint16_t n = 0;
  if (c->GenerateAddValuesRequestFull(again, n, 0) != S_OK) return;
  QxASAAcMetadataValues* d = nullptr;
  ZQFUZZ_CHECK(QxCreateASAAcMetadataValues(&d, again, n, instance) == S_OK);
  Owned<QxASAAcMetadataValues> twice(d);
  ZQFUZZ_CHECK(d->GetValueBlobCount() == count);
}

void write_seed(const fs::path& folder, const std::string& name, uint8_t selector, uint16_t mask, uint8_t count,
                const Bytes& bytes) {
  Bytes seed = {selector, 0x09, 0x04, 0x05, 0x00, static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8), count};
  seed.insert(seed.end(), bytes.begin(), bytes.end());
  std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), seed.size());
}

void write_seeds(const fs::path& folder) {
  const Bytes ioi = {1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes dint = ioi;
  dint.insert(dint.end(), {2, 0, 0xC4, 0, 1, 0, 7, 0, 0, 0});
  Bytes text = ioi;
  text.insert(text.end(), {1, 0, 3, 0, 'a', 'b', 'c'});
  Bytes ref = ioi;
  ref.insert(ref.end(), {3, 0, 1, 0, 1, 0, 'n'});
  ref.insert(ref.end(), ioi.begin(), ioi.end());
  ref.insert(ref.end(), {1, 0, 'q'});
  write_seed(folder, "value_dint", 0, 0, 0, dint);
  write_seed(folder, "value_ref", 0, 0, 0, ref);
  Bytes muid = {2, 0, 0, 0, 5, 0};
  muid.insert(muid.end(), ioi.begin(), ioi.end());
  muid.insert(muid.end(), {0, 0, 9, 0, 3, 0});
  muid.insert(muid.end(), text.begin(), text.end());
  write_seed(folder, "muid_list", 1, 0, 0, muid);
  Bytes full = {9, 0, 3, 0, 0, 0};  // locale, MID, MUID per record, then the value
  full.insert(full.end(), dint.begin(), dint.end());
  full.insert(full.end(), {9, 0, 4, 0, 1, 0, 0, 0});
  full.insert(full.end(), text.begin(), text.end());
  write_seed(folder, "full_query", 2, 0x3C, 0, full);
  Bytes add = ioi;
  add.insert(add.end(), {4, 0, 'L', 'i', 'n', 'e', 2, 0, 9, 0, 1, 0});
  add.insert(add.end(), dint.begin(), dint.end());
  add.insert(add.end(), {9, 0, 2, 0});
  add.insert(add.end(), ref.begin(), ref.end());
  write_seed(folder, "add_image", 3, 0, 2, add);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  zqfuzz::seed_empty_folder(argc, argv, write_seeds);
  // The collections the readers make need a started library.
  SetLogService(0, quiet);
  static ZoltraCommInitInfo info;
  ZoltraCommInitInfoStruct(&info, sizeof info);
  ZoltraCommInit("MetadataFuzz", &info);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const uint8_t selector = in.u8();
  const uint16_t locale = in.u16();
  const uint16_t instance = in.u16();
  const uint16_t mask = in.u16();
  const uint8_t count = in.u8();
  std::span<const uint8_t> rest = in.rest();
  if (rest.size() > 0x10000) rest = rest.first(0x10000);
  const Bytes bytes(rest.begin(), rest.end());
  SetLogService(0, quiet);
  switch (selector % 4) {
    case 0: query_value(bytes, locale, instance); break;
    case 1: muid_list(bytes); break;
    case 2: full_query(bytes, mask); break;
    default: image(bytes, count, instance);
  }
  return 0;
}
