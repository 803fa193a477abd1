// Controller metadata: the value classes and their limits, compressed
// strings through zlib, add requests in chunks, the reply readers, the
// packet-log displays with their keep-alive pings (test clock), and values
// added to and read back from the metadata object of the simulated
// controller of simulator/plant_network.conf.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/messaging/msghandle.h"
#include "comm/packetserver/metavalue.h"
#include "comm/packetserver/packetserver.h"
#include "formats/bytes.h"
#include "platform/sync/clock.h"
#include "simulator/cip_metadata.h"
#include "simulator/enip_server.h"
#include "simulator/plant_config.h"
#include "tests/comm/messaging/messaging_testlib.h"
#include "tests/testlib/device_alias.h"
#include "tests/testlib/zqtest.h"

namespace {

namespace kbl = zq::kbl;
using Bytes = std::vector<uint8_t>;

constexpr const char* kRoute = "12 03 70 6c 63 00 01 00";  // the device, then slot 0
constexpr uint16_t kDint = 0xC4;
const uint16_t kTarget[6] = {1, 0x6B, 2, 7, 0, 0};

template <class T>
struct Deleter {
  void operator()(T* p) const { delete p; }
};
template <class T>
using Owned = std::unique_ptr<T, Deleter<T>>;

using HandlePtr = MsgHandlePtr;

// A collection of n values of every kind in turn: instance i + 1, locale
// 1033, cached IOI {2, i}.
Owned<QxASAAcMetadataValues> values_of(int n, const std::string& qualifier = "Line") {
  QxASAAcMetadataValues* raw = nullptr;
  EXPECT_EQ(QxCreateASAAcMetadataValues(&raw, kTarget, qualifier), S_OK);
  Owned<QxASAAcMetadataValues> c(raw);
  for (int i = 0; i < n && c; ++i) {
    const uint16_t mid = static_cast<uint16_t>(i + 1);
    const uint16_t ioi[6] = {2, static_cast<uint16_t>(i), 0, 0, 0, 0};
    switch (i % 4) {
      case 0: EXPECT_EQ(c->AddStringValue(mid, 1033, ioi, "Text " + std::to_string(i), 0), S_OK); break;
      case 1: {
        const int32_t data[2] = {i, -i};
        uint32_t size = 0;
        EXPECT_EQ(c->AddNumericValue(mid, 1033, ioi, kDint, 2, reinterpret_cast<const uint8_t*>(data), size), S_OK);
        EXPECT_EQ(size, 8u);
        break;
      }
      case 2:
        EXPECT_EQ(c->AddObjectReferenceValue(mid, 1033, ioi), S_OK);
        EXPECT_EQ(c->AddObjectReferenceArrayValue(mid, "Ref" + std::to_string(i), "Q", ioi), S_OK);
        break;
      default: EXPECT_EQ(c->AddEmptyValue(mid, 1033, ioi), S_OK);
    }
  }
  return c;
}

// A display line: the label in 42 columns, a blank, the value.
std::string line(const std::string& label, const std::string& value) {
  return label + std::string(label.size() < 42 ? 42 - label.size() : 0, ' ') + " " + value;
}

// The one value of a collection read back matches value i of values_of.
void expect_value(const QxASAAcMetadataValues& c, int i) {
  SCOPED_TRACE("value " + std::to_string(i));
  ASSERT_EQ(c.GetValueBlobCount(), 1);
  EXPECT_EQ(c.GetInstance(0), i + 1);
  EXPECT_EQ(c.GetLocaleID(0), 1033);
  uint16_t ioi[6];
  ASSERT_EQ(c.GetCachedIOI(ioi, 0), S_OK);
  EXPECT_EQ(ioi[1], i);
  const auto* b = c.GetMetadataValueBlob(0);
  switch (i % 4) {
    case 0: {
      std::string text;
      ASSERT_EQ(b->GetStringValue(text, nullptr), S_OK);
      EXPECT_EQ(text, "Text " + std::to_string(i));
      break;
    }
    case 1: {
      uint16_t type = 0, count = 0;
      Bytes data;
      uint32_t size = 0;
      ASSERT_EQ(b->GetNumericValue(type, count, data, size), S_OK);
      EXPECT_EQ(type, kDint);
      ASSERT_EQ(count, 2);
      EXPECT_EQ(zq::bytes::get<int32_t>(data, 4), -i);
      break;
    }
    case 2: {
      std::string name, qualifier;
      uint16_t entry[6];
      ASSERT_EQ(b->GetObjectReferenceArrayValue(name, qualifier, entry, 0), S_OK);
      EXPECT_EQ(name, "Ref" + std::to_string(i));
      EXPECT_EQ(qualifier, "Q");
      break;
    }
    default: EXPECT_EQ(b->GetEmptyValue(), S_OK);
  }
}

// ---------------------------------------------------------------------------
// Without a device.
class Metadata : public ::testing::Test {
 protected:
  void SetUp() override { started_ = std::make_unique<msgtest::Started>(); }
  void TearDown() override {
    QxMetadataValueLimits::Reset();
    QxMetadataValueLimits::DisableCompressedStringValueDisplay();
    zc::set_metadata_record_hook(nullptr);
  }
  msgtest::LogCapture log_;
  std::unique_ptr<msgtest::Started> started_;
};

TEST_F(Metadata, FactoriesKeepTheLimits) {
  const uint16_t ioi[6] = {1, 2, 3, 4, 5, 6};
  auto string_of = [&](size_t n) {
    QxASAAcMetadataStringValue* v = nullptr;
    const HRESULT hr = QxCreateASAAcMetadataStringValue(&v, 1, 0, ioi, std::string(n, 'x'), 0);
    delete v;
    return hr;
  };
  EXPECT_EQ(string_of(65519), S_OK);
  EXPECT_EQ(string_of(65520), kPsTooLarge);
  EXPECT_EQ(QxMetadataValueLimits::SetMaximumStringValueLength(100), 65519);
  EXPECT_EQ(string_of(100), S_OK);
  EXPECT_EQ(string_of(101), kPsTooLarge);
  QxMetadataValueLimits::Reset();
  EXPECT_EQ(QxMetadataValueLimits::GetMaximumStringValueLength(), 65519);

  // The setters clamp to what one value can carry.
  struct Clamp {
    const char* what;
    uint16_t (*set)(uint16_t);
    uint16_t (*get)();
    uint16_t most;
  };
  const Clamp clamps[] = {
      {"string", QxMetadataValueLimits::SetMaximumStringValueLength, QxMetadataValueLimits::GetMaximumStringValueLength,
       65519},
      {"name", QxMetadataValueLimits::SetMaximumNameLength, QxMetadataValueLimits::GetMaximumNameLength, 65519},
      {"qualifier", QxMetadataValueLimits::SetMaximumQualifierLength, QxMetadataValueLimits::GetMaximumQualifierLength,
       65519},
  };
  for (const auto& c : clamps) {
    SCOPED_TRACE(c.what);
    c.set(65535);
    EXPECT_EQ(c.get(), c.most);
    c.set(7);
    EXPECT_EQ(c.get(), 7);
  }
  QxMetadataValueLimits::Reset();

  struct Numeric {
    uint16_t type;
    uint16_t count;
    HRESULT expected;
  };
  const Numeric numerics[] = {
      {kDint, 16379, S_OK},      {kDint, 16380, kPsTooLarge}, {0xC1, 65516, S_OK},
      {0xC5, 8190, kPsTooLarge}, {0x99, 1, E_INVALIDARG},     {kDint, 0, E_INVALIDARG},
  };
  const Bytes data(65516 * 4);
  for (const auto& n : numerics) {
    SCOPED_TRACE(n.type);
    SCOPED_TRACE(n.count);
    QxASAAcMetadataNumericValue* v = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(QxCreateASAAcMetadataNumericValue(&v, 1, 0, ioi, n.type, n.count, data.data(), size), n.expected);
    EXPECT_EQ(v != nullptr, n.expected == S_OK);
    delete v;
  }
  QxASAAcMetadataEmptyValue* empty = nullptr;
  EXPECT_EQ(QxCreateASAAcMetadataEmptyValue(&empty, 0, 0, ioi), E_INVALIDARG) << "instance 0";

  // An object reference refuses the entry that would pass 65519 bytes and
  // keeps the ones before.
  QxMetadataValueLimits::SetMaximumNameLength(10000);
  QxASAAcMetadataObjectReferenceValue* ref = nullptr;
  ASSERT_EQ(QxCreateASAAcMetadataObjectReferenceValue(&ref, 1, 0, ioi), S_OK);
  Owned<QxASAAcMetadataObjectReferenceValue> owned(ref);
  const std::string name(10000 - 16, 'n');  // entries of 10000 bytes
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ref->AddObjectReferenceArrayValue(name, "", ioi), S_OK);
  EXPECT_EQ(ref->GetArrayValueSize(), 14u + 60000u);
  EXPECT_EQ(ref->AddObjectReferenceArrayValue(name, "", ioi), kPsTooLarge);
  EXPECT_EQ(ref->GetArrayValueCount(), 6);

  const uint16_t other[6] = {1, 2, 3, 4, 5, 7};
  EXPECT_EQ(QxCompareMetadataIOIs(ioi, other), 6);
  EXPECT_EQ(QxCompareMetadataIOIs(ioi, ioi), 0);
  EXPECT_EQ(QxCompareMetadataIOIs(ioi, nullptr), 1);
  EXPECT_EQ(QxASAAcMetadataNumericValue::GetDataTypeNumber("real32"), 0xCA);
  EXPECT_EQ(QxASAAcMetadataNumericValue::GetDataTypeNumber("REAL"), 0);

  QxASAAcMetadataValues* c = nullptr;
  EXPECT_EQ(QxCreateASAAcMetadataValues(&c, kTarget, std::string(513, 'q')), kPsTooLarge);
  EXPECT_EQ(c, nullptr);
}

// A holder hands out the value it holds through the overload of its kind,
// and through every other overload nothing.
TEST_F(Metadata, HolderHandsOutItsValueOnlyAsItsKind) {
  auto values = values_of(4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const QxASAAcMetadataValueBlob* b = values->GetMetadataValueBlob(i);
    ASSERT_NE(b, nullptr);
    const void* held = b->value();
    QxASAAcMetadataEmptyValue* empty = nullptr;
    QxASAAcMetadataStringValue* text = nullptr;
    QxASAAcMetadataNumericValue* numeric = nullptr;
    QxASAAcMetadataObjectReferenceValue* reference = nullptr;
    const HRESULT results[4] = {b->GetCachedValueBlobObject(&text), b->GetCachedValueBlobObject(&numeric),
                                b->GetCachedValueBlobObject(&reference), b->GetCachedValueBlobObject(&empty)};
    const void* got[4] = {text, numeric, reference, empty};
    for (int kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE(kind);
      EXPECT_EQ(results[kind], kind == i ? S_OK : E_FAIL);
      EXPECT_EQ(got[kind], kind == i ? held : nullptr);
    }
    // All four at once; stale outputs are overwritten.
    empty = reinterpret_cast<QxASAAcMetadataEmptyValue*>(&empty);
    text = reinterpret_cast<QxASAAcMetadataStringValue*>(&text);
    numeric = reinterpret_cast<QxASAAcMetadataNumericValue*>(&numeric);
    reference = reinterpret_cast<QxASAAcMetadataObjectReferenceValue*>(&reference);
    b->GetAllCachedValueBlobObjects(&empty, &text, &numeric, &reference);
    const void* all[4] = {text, numeric, reference, empty};
    for (int kind = 0; kind < 4; ++kind) EXPECT_EQ(all[kind], kind == i ? held : nullptr) << kind;
    b->GetAllCachedValueBlobObjects(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(b->GetCachedValueBlobObject(static_cast<QxASAAcMetadataStringValue**>(nullptr)), E_INVALIDARG);
  }
  // The value stays the holder's: a string handed out reads back through
  // the holder after use.
  QxASAAcMetadataStringValue* text = nullptr;
  ASSERT_EQ(values->GetMetadataValueBlob(0)->GetCachedValueBlobObject(&text), S_OK);
  EXPECT_EQ(text->GetStringValue(nullptr), "Text 0");
}

TEST_F(Metadata, CompressedStringsRoundTripThroughZlib) {
  std::string plain;
  for (int i = 0; plain.size() < 1000; ++i) plain += "Motor " + std::to_string(i % 7) + " running; ";
  plain.resize(1000);
  std::string packed;
  ASSERT_EQ(QxASAAcMetadataValues::CompressStringValue(packed, plain, kMetadataClientHeader), S_OK);
  EXPECT_LT(packed.size(), plain.size());
  uint16_t header = 0;
  EXPECT_EQ(QxASAAcMetadataValues::IsStringValueCompressed(packed, header, kMetadataClientHeader), 1);
  EXPECT_EQ(header, kMetadataClientHeader);
  EXPECT_EQ(zq::bytes::get<uint32_t>(Bytes(packed.begin(), packed.end()), 2), 1000u);
  std::string back;
  ASSERT_EQ(QxASAAcMetadataValues::UncompressStringValue(back, packed, header, kMetadataClientHeader), S_OK);
  EXPECT_EQ(back, plain);

  // A 14-byte text never counts as compressed.
  const std::string fourteen = std::string("\x01\x80", 2) + std::string(12, 'a');
  EXPECT_EQ(QxASAAcMetadataValues::IsStringValueCompressed(fourteen, header, kMetadataClientHeader), 0);
  EXPECT_EQ(QxASAAcMetadataValues::UncompressStringValue(back, fourteen, header, kMetadataClientHeader), E_INVALIDARG);

  // A stored length no string value may have is refused before anything is
  // made for it; a broken stream is a zlib failure.
  std::string huge = packed;
  for (int i = 2; i < 6; ++i) huge[static_cast<size_t>(i)] = '\xFF';
  EXPECT_EQ(QxASAAcMetadataValues::UncompressStringValue(back, huge, header, kMetadataClientHeader), kPsTooLarge);
  EXPECT_TRUE(back.empty());
  QxMetadataValueLimits::SetMaximumStringValueLength(999);
  EXPECT_EQ(QxASAAcMetadataValues::UncompressStringValue(back, packed, header, kMetadataClientHeader), kPsTooLarge);
  QxMetadataValueLimits::Reset();
  std::string broken = packed;
  broken[8] = static_cast<char>(broken[8] ^ 0x55);
  EXPECT_EQ(QxASAAcMetadataValues::UncompressStringValue(back, broken, header, kMetadataClientHeader), E_UNEXPECTED);

  // A collection keeps the compressed form only when it is shorter.
  auto c = values_of(0);
  const uint16_t ioi[6] = {3};
  ASSERT_EQ(c->AddStringValueCompressed(1, 0, ioi, plain, kMetadataClientHeader, 0), S_OK);
  ASSERT_EQ(c->AddStringValueCompressed(2, 0, ioi, "short", kMetadataClientHeader, 0), S_OK);
  ASSERT_EQ(c->AddStringValueCompressed(3, 0, ioi, plain, kMetadataClientHeader, 1), S_OK);
  const int expected_flags[] = {1, 0, 0};
  for (uint16_t i = 0; i < 3; ++i) {
    uint16_t instance = 0, locale = 0, cached[6];
    std::string text;
    int compressed = -1;
    ASSERT_EQ(c->GetStringValue(instance, locale, cached, text, i, &compressed), S_OK);
    EXPECT_EQ(compressed, expected_flags[i]);
    ASSERT_EQ(c->GetStringValueUncompressed(instance, locale, cached, text, header, kMetadataClientHeader, i), S_OK);
    EXPECT_EQ(text, i == 1 ? "short" : plain);
  }
}

// Chunks of an add request: never a lone value after the first chunk; one
// value goes without count and instance fields; limits below 3 are refused.
TEST_F(Metadata, AddRequestsGoInChunks) {
  struct Case {
    int values;
    uint16_t limit;
    std::vector<uint16_t> chunks;
  };
  const Case cases[] = {
      {481, 480, {479, 2}}, {480, 480, {480}}, {7, 3, {3, 2, 2}}, {4, 3, {2, 2}}, {1, 480, {1}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.values);
    auto c = values_of(k.values);
    c->SetMaximumMetadataValuesPerCIPReplyPacket(k.limit);
    uint16_t cursor = 0;
    std::vector<uint16_t> chunks;
    while (cursor < k.values) {
      Bytes request;
      uint16_t count = 0;
      const uint16_t before = cursor;
      ASSERT_EQ(c->GenerateAddValuesRequestLimited(request, count, 0, &cursor), S_OK);
      EXPECT_EQ(count, k.values);
      chunks.push_back(static_cast<uint16_t>(cursor - before));
      // Rebuilt from its image, the chunk gives its values back.
      QxASAAcMetadataValues* again = nullptr;
      ASSERT_EQ(QxCreateASAAcMetadataValues(&again, request, chunks.back(), 1), S_OK);
      Owned<QxASAAcMetadataValues> owned(again);
      ASSERT_EQ(again->GetValueBlobCount(), chunks.back());
      if (k.values > 1) {
        EXPECT_EQ(again->GetInstance(0), before + 1);
      }
    }
    EXPECT_EQ(chunks, k.chunks);
  }
  // One value: no count, no instance field; the image is read back only
  // with a count of 1, and the value takes the instance given.
  auto one = values_of(1);
  Bytes request;
  uint16_t count = 0;
  ASSERT_EQ(one->GenerateAddValuesRequestFull(request, count, 0), S_OK);
  const size_t head = 12 + 2 + 4;  // target, qualifier "Line"
  EXPECT_EQ(zq::bytes::get<uint16_t>(request, head), 1033) << "the locale follows the qualifier";
  EXPECT_EQ(one->GetInstance(kOnlyValueIndex), 1);
  QxASAAcMetadataValues* back = nullptr;
  EXPECT_EQ(QxCreateASAAcMetadataValues(&back, request, 2, 0), E_INVALIDARG);
  ASSERT_EQ(QxCreateASAAcMetadataValues(&back, request, 1, 77), S_OK);
  EXPECT_EQ(back->GetInstance(0), 77);
  delete back;
  EXPECT_EQ(values_of(2)->GetInstance(kOnlyValueIndex), 0);

  auto c = values_of(5);
  EXPECT_EQ(c->SetMaximumMetadataValuesPerCIPReplyPacket(2), 480);
  EXPECT_EQ(c->GetMaximumMetadataValuesPerCIPReplyPacket(), 480) << "a limit below 3 is refused";
  EXPECT_EQ(c->SetMaximumMetadataValuesPerCIPReplyPacket(1), 480);
  EXPECT_EQ(c->SetMaximumMetadataValuesPerCIPReplyPacket(3), 480);
  Bytes r;
  EXPECT_EQ(c->GenerateAddValuesRequestLimited(r, count, 0, nullptr), E_INVALIDARG) << "more than one chunk";

  // The add reply: statuses per value; failures are returned and logged.
  auto three = values_of(3);
  std::vector<uint16_t> failed;
  Bytes statuses;
  EXPECT_EQ(three->ParseAddValuesReplyData(failed, statuses, {3, 0, 0, 0, 0}), S_OK);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(three->ParseAddValuesReplyData(failed, statuses, {2, 0, 0, 0}), E_INVALIDARG);
  EXPECT_EQ(three->ParseAddValuesReplyData(failed, statuses, {3, 0, 0}), E_INVALIDARG);
  EXPECT_EQ(three->ParseAddValuesReplyData(failed, statuses, {3, 0, 0, 0x20, 0}), E_FAIL);
  EXPECT_EQ(failed, std::vector<uint16_t>{2});
  EXPECT_EQ(statuses, Bytes{0x20});
  EXPECT_TRUE(log_.has("There was 1 Error(s) Adding Metadata Values")) << log_.text();
}

// Replies that do not hold what they announce are refused; a MUID record
// with an error status reports it.
TEST_F(Metadata, ReadersRefuseShortReplies) {
  Bytes dint = {2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0xC4, 0, 3, 0};
  dint.resize(dint.size() + 8);  // 3 DINTs announced, 8 bytes there
  QxASAAcMetadataValueBlob* blob = nullptr;
  EXPECT_EQ(QxParseQueryValueReplyData(&blob, dint, 0, 1), E_INVALIDARG);
  EXPECT_EQ(blob, nullptr);
  dint.resize(dint.size() + 4);
  ASSERT_EQ(QxParseQueryValueReplyData(&blob, dint, 9, 5), S_OK);
  EXPECT_EQ(blob->GetInstance(), 5);
  EXPECT_EQ(blob->GetLocaleID(), 9);
  delete blob;
  Bytes bad_type = dint;
  bad_type[12] = 7;
  EXPECT_EQ(QxParseQueryValueReplyData(&blob, bad_type, 0, 1), E_FAIL);
  EXPECT_EQ(QxParseQueryValueReplyData(&blob, {}, 0, 1), E_INVALIDARG);

  // A MUID list reply: record 0 an error (status 5), record 1 an empty value.
  Bytes muid = {2, 0, 0, 0, 5, 0};
  muid.insert(muid.end(), 12, 0);
  muid.insert(muid.end(), {0, 0, 9, 0, 3, 0});  // qualifier "", locale 9, instance 3
  muid.insert(muid.end(), 12, 0);
  muid.insert(muid.end(), {4, 0});
  QxASAAcMetadataDirectIndex cursor;
  QxASAAcMetadataValues* c = nullptr;
  uint8_t status = 0;
  EXPECT_EQ(QxParseQueryValuesReplyData(&c, status, cursor, 0, muid), kPsCipError);
  EXPECT_EQ(status, 5);
  ASSERT_EQ(QxParseQueryValuesReplyData(&c, status, cursor, 1, muid), S_OK);
  EXPECT_EQ(c->GetInstance(0), 3);
  EXPECT_EQ(cursor.GetValueIndex(), 2u);
  EXPECT_EQ(cursor.GetStreamIndex(), muid.size());
  delete c;
  EXPECT_EQ(QxParseQueryValuesReplyData(&c, status, cursor, 2, muid), E_INVALIDARG);

  // A full query reply whose return mask selects nothing.
  QxASAAcMetadataQueryValueFull* q = nullptr;
  ASSERT_EQ(QxCreateASAAcMetadataQueryValueFull(&q), S_OK);
  Owned<QxASAAcMetadataQueryValueFull> query(q);
  uint32_t count = 0;
  EXPECT_EQ(q->ParseReplyData(count, Bytes{1, 2}), E_INVALIDARG);
  EXPECT_EQ(count, 1u);
  q->ReturnAllMetadata();
  q->ReturnMID();
  EXPECT_EQ(q->return_mask(), 0xFFFF);
}

TEST_F(Metadata, DisplaysShowTheFields) {
  auto c = values_of(0);
  // Nothing to show without a log or a string.
  auto silent = values_of(0);
  silent->SetDiagnostics(nullptr);
  EXPECT_EQ(silent->DisplayQueryValueReplyData({0}, nullptr), 0u);

  // A compressed string value of 40 stored bytes.
  std::string plain(200, 'A');
  std::string packed;
  ASSERT_EQ(QxASAAcMetadataValues::CompressStringValue(packed, plain, kMetadataClientHeader), S_OK);
  packed.resize(40);  // only the marker's size matters while it is not expanded
  Bytes reply = {1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 40, 0};
  reply.insert(reply.end(), packed.begin(), packed.end());
  std::string text;
  EXPECT_EQ(c->DisplayQueryValueReplyData(reply, &text), reply.size());
  EXPECT_NE(text.find("<compressed size 40>"), std::string::npos) << text;
  EXPECT_NE(text.find(line("    Cached IOI", "1/2  ")), std::string::npos) << text;
  ASSERT_EQ(QxASAAcMetadataValues::CompressStringValue(packed, plain, kMetadataClientHeader), S_OK);
  reply.resize(14);
  reply.push_back(static_cast<uint8_t>(packed.size()));
  reply.push_back(0);
  reply.insert(reply.end(), packed.begin(), packed.end());
  QxMetadataValueLimits::EnableCompressedStringValueDisplay();
  c->DisplayQueryValueReplyData(reply, &text);
  EXPECT_NE(text.find(plain), std::string::npos) << text;

  // An add request of every kind of value.
  auto four = values_of(4);
  Bytes add;
  uint16_t count = 0;
  ASSERT_EQ(four->GenerateAddValuesRequestFull(add, count, 0), S_OK);
  EXPECT_EQ(four->DisplayAddMetadataValues(add, count, &text), add.size());
  for (const std::string& expected :
       {line("Count", "4"), std::string("Metadata Value Structure[3]:"), line("  Metadata Instance", "4"),
        line("    String", "Text 0"), line("    Data Type", "DINT"), line("      Value", "00000001h"),
        line("      Value", "ffffffffh"), std::string("    Object Reference Array Value[0]:"),
        line("      Name", "Ref2"), line("    Value Type", "Empty")}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }

  // An unknown value type ends the display.
  Bytes unknown(14, 0);
  unknown[12] = 7;
  EXPECT_EQ(c->DisplayQueryValueReplyData(unknown, &text), 0u);
  EXPECT_NE(text.find("Unknown Metadata Value Blob Type 0x0007 at Index 12"), std::string::npos) << text;

  // The masks of a full query request, bit by bit.
  QxASAAcMetadataQueryValueFull* q = nullptr;
  ASSERT_EQ(QxCreateASAAcMetadataQueryValueFull(&q), S_OK);
  Owned<QxASAAcMetadataQueryValueFull> query(q);
  q->SetTargetValueObjectIOI(kTarget);
  q->ReturnTargetValueObjectIOI();
  q->ReturnValueBlob();
  log_.text().clear();
  Bytes request;
  ASSERT_EQ(q->GenerateRequest(request, 1), S_OK);
  EXPECT_TRUE(log_.has("0x0021")) << log_.text();
  EXPECT_TRUE(log_.has(line("00000001", "  Target Value Object IOI"))) << log_.text();
  EXPECT_TRUE(log_.has(line("00100000", "  Value Blob"))) << log_.text();

  // A MUID record with an error status shows its heading and status only.
  Bytes muid = {2, 0, 0, 0, 4};
  muid.insert(muid.end(), {0});
  muid.insert(muid.end(), 12, 0);
  muid.insert(muid.end(), {0, 0, 9, 0, 3, 0});
  muid.insert(muid.end(), 12, 0);
  muid.insert(muid.end(), {4, 0});
  EXPECT_EQ(c->DisplayQueryValuesReplyData(muid, &text, nullptr), muid.size());
  EXPECT_NE(text.find("Query Value Structure[0]:\n" + line("  General Status", "0x04") + "\nQuery Value Structure[1]:"),
            std::string::npos)
      << text;
}

// The start-up switch turns the expanded display of compressed strings on
// and off; without it the option stays as it was.
TEST(MetadataStart, DisplaySwitchReachesTheLimits) {
  const std::string key = "SOFTWARE\\Kemberlin Software\\Quorvane.1\\Communications\\DisplayCompressedStringValue";
  struct Case {
    const char* value;  // null: no value
    int before;
    int after;
  };
  const Case cases[] = {{"1", 0, 1}, {"0", 1, 0}, {"2", 1, 1}, {nullptr, 0, 0}, {nullptr, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "none");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, key.c_str());
    if (c.value) {
      HKEY k = nullptr;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                0);
      RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(c.value),
                     static_cast<DWORD>(std::strlen(c.value) + 1));
      RegCloseKey(k);
    }
    if (c.before) {
      QxMetadataValueLimits::EnableCompressedStringValueDisplay();
    } else {
      QxMetadataValueLimits::DisableCompressedStringValueDisplay();
    }
    {
      msgtest::Started started;
      EXPECT_EQ(QxMetadataValueLimits::IsCompressedStringValueDisplayed(), c.after);
    }
  }
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, key.c_str());
  QxMetadataValueLimits::DisableCompressedStringValueDisplay();
}

TEST(MetadataPing, IntervalNeverWraps) {
  struct Case {
    uint32_t timeout;
    uint32_t interval;
  };
  const Case cases[] = {{32, 27}, {6, 1}, {5, 2}, {2, 1}, {1, 1}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    EXPECT_EQ(zc::metadata_ping_interval(c.timeout), c.interval);
  }
}

// ---------------------------------------------------------------------------
// Against the simulated controller.
class MetadataDevice : public Metadata {
 protected:
  void SetUp() override {
    zq::clock_use_real();
    std::string error;
    auto plant = zq::sim::load_plant_config(std::string(ZQ_SOURCE_DIR) + "/simulator/plant_network.conf", &error);
    ASSERT_TRUE(plant) << error;
    device_ = std::make_unique<zq::sim::EnipServer>(plant->devices[0].config);
    network_ = zq::sim::install_plant_network(*device_, plant->devices[0]);
    ASSERT_TRUE(device_->start(0));
    ASSERT_TRUE(zqtest::set_device_alias("plc", device_->port()));
    ASSERT_TRUE(standin_.loaded());
    Metadata::SetUp();
    QxASAAcPacketServer* s = nullptr;
    ASSERT_EQ(QxCreateASAAcPacketServer(&s), S_OK);
    server_.reset(s);
    ASSERT_EQ(s->SetCommParams("ENET", kRoute, kbl::kDefaultDriver), S_OK);
    as_SetProtocol(s->GetCLA(), "ASA");
    // Room for a fragment of 480 bytes with its header, path and route.
    ASSERT_EQ(s->SetConnectionSize("1000"), S_OK);
    ASSERT_EQ(s->StartCommunicating(nullptr), S_OK);
    QxMsgHandle* h = nullptr;
    ASSERT_EQ(QxCreateSyncMsgHandle(&h), S_OK);
    handle_.reset(h);
  }
  void TearDown() override {
    handle_.reset();
    server_.reset();
    Metadata::TearDown();
    zq::clock_use_real();
  }
  size_t stored() const {
    auto o = std::dynamic_pointer_cast<zq::sim::MetadataObject>(device_->device().slot(0)->object(0x349));
    return o ? o->value_count() : 0;
  }

  msgtest::StandIn standin_;
  std::unique_ptr<zq::sim::EnipServer> device_;
  std::shared_ptr<zq::sim::Topology> network_;
  Owned<QxASAAcPacketServer> server_;
  HandlePtr handle_;
};

TEST_F(MetadataDevice, AddsValuesAndReadsThemBack) {
  QxASAAcPacketServer* s = server_.get();
  ASSERT_EQ(s->GetFragmentationWritePacketSize(), 480u);
  auto values = values_of(481);
  Bytes reply;
  uint32_t progress = 0;
  ASSERT_EQ(s->AddMetadataValues(handle_.get(), values.get(), reply, 0, &progress, nullptr), S_OK) << log_.text();
  EXPECT_EQ(stored(), 481u);
  std::vector<uint16_t> failed;
  Bytes statuses;
  EXPECT_EQ(values->ParseAddValuesReplyData(failed, statuses, reply), S_OK);
  // Both chunks were logged, of 479 and 2 values.
  EXPECT_TRUE(log_.has("Metadata Value Structure[478]:"));
  EXPECT_FALSE(log_.has("Metadata Value Structure[479]:"));

  // By MUID list (the controller numbered them 1, 2, ... as added): five
  // requests of at most 120 MUIDs, one reply.
  std::vector<uint32_t> muids;
  for (uint32_t m = 1; m <= 481; ++m) muids.push_back(m);
  ASSERT_EQ(s->QueryMetadataValuesWithMUID(handle_.get(), 0, muids, reply, 0, nullptr, nullptr), S_OK);
  ASSERT_EQ(zq::bytes::get<uint32_t>(reply, 0), 481u);
  QxASAAcMetadataDirectIndex cursor;
  for (uint32_t i = 0; i < 481; ++i) {
    QxASAAcMetadataValues* c = nullptr;
    uint8_t status = 0xFF;
    ASSERT_EQ(QxParseQueryValuesReplyData(&c, status, cursor, i, reply), S_OK) << i;
    Owned<QxASAAcMetadataValues> owned(c);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(c->GetQualifier(), "Line");
    expect_value(*c, static_cast<int>(i));
  }
  // An earlier record again: read from the start.
  QxASAAcMetadataValues* again = nullptr;
  uint8_t status = 0;
  ASSERT_EQ(QxParseQueryValuesReplyData(&again, status, cursor, 0, reply), S_OK);
  expect_value(*again, 0);
  delete again;

  // By a full query, walked with one cursor.
  QxASAAcMetadataQueryValueFull* q = nullptr;
  ASSERT_EQ(QxCreateASAAcMetadataQueryValueFull(&q), S_OK);
  Owned<QxASAAcMetadataQueryValueFull> query(q);
  q->SetTargetValueObjectIOI(kTarget);
  q->ReturnLocaleID();
  q->ReturnMID();
  q->ReturnMUID();
  q->ReturnValueBlob();
  uint32_t count = 0;
  EXPECT_EQ(s->QueryMetadataValueFull(handle_.get(), q, 1, reply, count, 0, nullptr, nullptr), E_INVALIDARG);
  ASSERT_EQ(s->QueryMetadataValueFull(handle_.get(), q, 0, reply, count, 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(count, 481u);
  std::vector<uint32_t> listed;
  ASSERT_EQ(q->ParseReplyData(listed, reply), S_OK);
  EXPECT_EQ(listed, muids);
  QxASAAcMetadataDirectIndex walk;
  for (uint32_t i = 0; i < 481; ++i) {
    QxASAAcMetadataValues* c = nullptr;
    ASSERT_EQ(q->ParseReplyData(&c, reply, walk, i), S_OK) << i;
    Owned<QxASAAcMetadataValues> owned(c);
    expect_value(*c, static_cast<int>(i));
  }
  EXPECT_EQ(walk.GetStreamIndex(), reply.size());

  // One value by its locale and instance.
  ASSERT_EQ(s->QueryMetadataValue(handle_.get(), values.get(), 1033, 6, reply, 0, nullptr, nullptr), S_OK);
  QxASAAcMetadataValueBlob* blob = nullptr;
  ASSERT_EQ(QxParseQueryValueReplyData(&blob, reply, 1033, 6), S_OK);
  Owned<QxASAAcMetadataValueBlob> one(blob);
  EXPECT_EQ(blob->GetValueType(), ZoltraComm::kNumeric);
  EXPECT_TRUE(log_.has("Metadata Query Value:"));
}

// A controller that holds fewer values than a collection adds: the second
// chunk's values are refused, and the merged reply holds a status for every
// value of both chunks.
TEST_F(MetadataDevice, RefusedValuesComeBackWithTheirStatus) {
  device_->device().slot(0)->add(0x349, std::make_shared<zq::sim::MetadataObject>(479));
  auto values = values_of(481);
  Bytes reply;
  ASSERT_EQ(server_->AddMetadataValues(handle_.get(), values.get(), reply, 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(stored(), 479u);
  ASSERT_EQ(reply.size(), 2u + 481u);
  EXPECT_EQ(zq::bytes::get<uint16_t>(reply, 0), 481);
  std::vector<uint16_t> failed;
  Bytes statuses;
  EXPECT_EQ(values->ParseAddValuesReplyData(failed, statuses, reply), E_FAIL);
  EXPECT_EQ(failed, (std::vector<uint16_t>{480, 481}));
  EXPECT_EQ(statuses, (Bytes{0x02, 0x02}));
  EXPECT_TRUE(log_.has("There was 2 Error(s) Adding Metadata Values"));
}

// A long MUID list reply displayed with a packet server: the clock (test
// clock, a second and a half of it per record against a ping interval of
// 27 seconds... whatever the server's time-out) passes the ping deadline by
// record 80 and again by 160; the last record pings once more.
TEST_F(MetadataDevice, LongDisplayPingsToKeepTheConnection) {
  Bytes reply = {200, 0, 0, 0};
  for (int i = 0; i < 200; ++i) {
    reply.push_back(0);
    reply.insert(reply.end(), 12, 0);
    reply.insert(reply.end(), {0, 0, 1, 0, static_cast<uint8_t>(i + 1), 0});
    reply.insert(reply.end(), 12, 0);
    reply.insert(reply.end(), {4, 0});
  }
  static uint64_t step_ms = 0;
  step_ms = uint64_t{zc::metadata_ping_interval(server_->GetConnectionTimeOutInSeconds())} * 1000 / 60;
  zqtest::clock_auto_advance_with_peers();
  zc::set_metadata_record_hook([](uint32_t) { zq::clock_advance(step_ms); });
  auto c = values_of(0);
  log_.text().clear();
  EXPECT_EQ(c->DisplayQueryValuesReplyData(reply, nullptr, server_.get()), reply.size());
  zc::set_metadata_record_hook(nullptr);
  EXPECT_TRUE(log_.has("Query Value Structure[199]:"));
  EXPECT_TRUE(log_.has("\nConnection Ping Count: 3")) << log_.text();
  EXPECT_TRUE(log_.has("Effective display rate was around"));
}

}  // namespace
