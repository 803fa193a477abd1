// The streaming records (event, event action, operation, info record) as
// they reach the system in a BSTR: handed to a streaming object of the
// streaming module through its interface, then read back; and read through
// the record views as the configuration file and the stream-file headers
// carry them.
//
// Input: one byte choosing the record, then the BSTR's bytes.
#include <cstring>
#include <vector>

#include "formats/bytes.h"
#include "formats/tbds_records.h"
#include "interfaces/IZqTrendTBDataStreaming.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/com/oleauto.h"
#include "platform/text/resources.h"
#include "server/messages/messages.h"
#include "support/cbstr.h"
#include "tests/fuzz/fuzz.h"
#include "tests/testlib/com_helpers.h"

namespace {

namespace tbs = zq::tbs;
using zq::ComPtr;

enum Which : uint8_t { kStartEvent, kEndEvent, kOperation, kStartAction, kEndAction, kInfo, kWhichCount };

uint32_t byte_len(BSTR b) { return b ? SysStringByteLen(b) : 0; }

// The views over the record's bytes, as every reader of a stored record
// makes them: refused when the bytes are too few, bounded by the record
// otherwise.
void read_views(std::span<const uint8_t> b) {
  if (auto e = zq::bytes::view_at<tbs::TbdsEventView>(b)) {
    ZQFUZZ_CHECK(b.size() >= tbs::TbdsEventView::kSize);
    for (int k = 0; k < e->bounded_count(); ++k) {
      const auto c = e->condition(k);
      ZQFUZZ_CHECK(c.has_value());
      (void)c->user_group();
      (void)c->item();
      (void)c->user_group2();
      (void)c->item2();
      (void)c->constant_as_float();
    }
    ZQFUZZ_CHECK(!e->condition(3).has_value() && !e->condition(-1).has_value());
    (void)tbs::tbds_event_form_valid(e->data());
  } else {
    ZQFUZZ_CHECK(b.size() < tbs::TbdsEventView::kSize);
  }
  if (auto op = zq::bytes::view_at<tbs::TbdsOperationView>(b)) {
    ZQFUZZ_CHECK(op->output_count() >= 1 && op->output_count() <= 6);
    (void)op->container_name();
  }
  if (auto info = zq::bytes::view_at<tbs::TbdsInfoView>(b)) {
    ZQFUZZ_CHECK(info->name().size() <= info->kNameBytes / 2);
    (void)info->operation().container_name();
    (void)info->start_event().bounded_count();
  }
  uint8_t action[tbs::TbdsActionView::kSize] = {};
  ZQFUZZ_CHECK(tbs::copy_record_from_bytes(action, sizeof action, b.data(), b.size()) == (b.size() >= sizeof action));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zq::set_resource_instance(zq_messages_module());
  std::string why;
  if (!zqtest::load_and_register("ZoltraStream", &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const Which which = Which(in.u8() % kWhichCount);
  const std::span<const uint8_t> record = in.rest();
  read_views(record);

  ComPtr<IZqTrendTBDataStreaming> s;
  ZQFUZZ_CHECK(CoCreateInstance(CLSID_ZqTrendTBDataStreaming, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IZqTrendTBDataStreaming, s.put_void()) == S_OK);
  ZQFUZZ_CHECK(s->SetTBDSName(CBstr(u"Fz")) == S_OK);
  CBstr arg = CBstr::FromBytes(record.data(), record.size());
  HRESULT hr = E_FAIL;
  BSTR back = nullptr;
  size_t want = 0;
  switch (which) {
    case kStartEvent:
      hr = s->SetTBDSStartEvent(arg);
      if (hr == S_OK) ZQFUZZ_CHECK(s->GetTBDSStartEvent(&back) == S_OK);
      want = tbs::TbdsEventView::kSize;
      break;
    case kEndEvent:
      hr = s->SetTBDSEndEvent(arg);
      if (hr == S_OK) ZQFUZZ_CHECK(s->GetTBDSEndEvent(&back) == S_OK);
      want = tbs::TbdsEventView::kSize;
      break;
    case kOperation:
      hr = s->SetTBDSOperation(arg);
      if (hr == S_OK) ZQFUZZ_CHECK(s->GetTBDSOperation(&back) == S_OK);
      want = tbs::TbdsOperationView::kSize;
      break;
    case kStartAction:
      hr = s->SetTBDSStartEventAction(arg);
      if (hr == S_OK) ZQFUZZ_CHECK(s->GetTBDSStartEventAction(&back) == S_OK);
      want = tbs::TbdsActionView::kSize;
      break;
    case kEndAction:
      hr = s->SetTBDSEndEventAction(arg);
      if (hr == S_OK) ZQFUZZ_CHECK(s->GetTBDSEndEventAction(&back) == S_OK);
      want = tbs::TbdsActionView::kSize;
      break;
    default: break;
  }
  // A record shorter than its size is refused; an accepted one comes back
  // whole, of the type it was given.
  if (which != kInfo && record.size() < want) ZQFUZZ_CHECK(FAILED(hr));
  if (hr == S_OK) {
    ZQFUZZ_CHECK(byte_len(back) == want);
    const auto* got = reinterpret_cast<const uint8_t*>(back);
    if (which == kOperation)
      ZQFUZZ_CHECK(tbs::TbdsOperationView(got).outputs() == tbs::TbdsOperationView(record.data()).outputs());
    else if (which == kStartEvent || which == kEndEvent)
      ZQFUZZ_CHECK(tbs::TbdsEventView(got).type() == tbs::TbdsEventView(record.data()).type());
    else
      ZQFUZZ_CHECK(std::memcmp(got, record.data(), want) == 0);
  }
  SysFreeString(back);

  BSTR info = nullptr;
  ZQFUZZ_CHECK(s->GetTBDSInfo(&info) == S_OK);
  ZQFUZZ_CHECK(byte_len(info) == tbs::TbdsInfoView::kSize);
  const tbs::TbdsInfoView v(reinterpret_cast<const uint8_t*>(info));
  ZQFUZZ_CHECK(v.name() == u"Fz");
  SysFreeString(info);
  s->Shutdown();
  return 0;
}
