// The streaming object's configuration: names, records in BSTRs, events and
// the items they bring, operations, items and rates, the info record.
#include "tests/streaming/stream_fixture.h"

namespace {

using namespace sttest;

class StreamConfig : public StreamTest {};

TEST_F(StreamConfig, NameIsSetOnceShortAndSafeForFileNames) {
  ComPtr<IZqTrendTBDataStreaming> s;
  // The object is created here instead of through NewStream, because NewStream already sets the
  // name "S1", and a second SetTBDSName would then return ZQ_E_NAMEALREADYSET.
  ASSERT_EQ(CoCreateInstance(CLSID_ZqTrendTBDataStreaming, nullptr, 0x17, IID_IZqTrendTBDataStreaming,
                             reinterpret_cast<void**>(s.put())),
            S_OK);
  // Eighty characters is the limit: 81 gives ZQ_E_NAMETOOLONG and 80 succeeds. The name is not set
  // by any of the refusals before that, since the 80-character set still succeeds.
  EXPECT_EQ(s->SetTBDSName(CBstr(std::u16string(81, u'a').c_str())), ZQ_E_NAMETOOLONG);
  for (const char16_t* bad : {u"a/b", u"a\\b", u"..", u"x..y"}) EXPECT_EQ(s->SetTBDSName(CBstr(bad)), E_INVALIDARG);
  EXPECT_EQ(s->SetTBDSName(CBstr(u"")), E_INVALIDARG);
  EXPECT_EQ(s->SetTBDSName(CBstr(std::u16string(80, u'a').c_str())), S_OK);
  EXPECT_EQ(s->SetTBDSName(CBstr(u"Other")), ZQ_E_NAMEALREADYSET);
  CBstr name;
  EXPECT_EQ(s->GetTBDSName(&name), S_OK);
  EXPECT_EQ(name.Length(), 80);
  // Shutdown is called by hand because this object was never added to streams_, the list TearDown
  // shuts down.
  s->Shutdown();
}

TEST_F(StreamConfig, RecordsShorterThanTheirSizeAreRefused) {
  IZqTrendTBDataStreaming* s = NewStream();
  // Registers group G with item A first, so that the tag-event records below name a known group
  // and item.
  cs_->Add(u"G", 100000, u"A", 0);
  const auto start = TagEvent({{u"G", u"A", 4, 50.0f}});
  const auto action = Action(5);
  const auto op = Operation(1, 100, 1, 1);
  struct Case {
    // A pointer to a member setter, so one loop can run every record type through the same pair of
    // checks.
    HRESULT (IZqTrendTBDataStreaming::*set)(BSTR);
    std::vector<uint8_t> record;
  } cases[] = {{&IZqTrendTBDataStreaming::SetTBDSStartEvent, start},
               {&IZqTrendTBDataStreaming::SetTBDSEndEvent, start},
               {&IZqTrendTBDataStreaming::SetTBDSStartEventAction, action},
               {&IZqTrendTBDataStreaming::SetTBDSEndEventAction, action},
               {&IZqTrendTBDataStreaming::SetTBDSOperation, op}};
  for (auto& c : cases) {
    // Drops the record's last byte.
    std::vector<uint8_t> short_record(c.record.begin(), c.record.end() - 1);
    EXPECT_EQ((s->*c.set)(RecordBstr(short_record)), E_INVALIDARG);
    std::vector<uint8_t> longer = c.record;
    longer.push_back(0x7F);  // longer is read to the size
    // Each of the five setters refuses a record one byte short of its size with E_INVALIDARG. It
    // accepts one with an extra byte, because it reads only up to the size.
    EXPECT_EQ((s->*c.set)(RecordBstr(longer)), S_OK);
  }
  CBstr got;
  // The start action was last set from the longer record. Its read-back equals the original bytes,
  // so the trailing 0x7F was not stored.
  ASSERT_EQ(s->GetTBDSStartEventAction(&got), S_OK);
  EXPECT_EQ(BstrBytes(got), action);
}

TEST_F(StreamConfig, OperationOutputsAndContainerName) {
  IZqTrendTBDataStreaming* s = NewStream();
  struct Case {
    uint32_t outputs;
    const char16_t* container;
    HRESULT expected;
  } cases[] = {{0, u"", E_INVALIDARG},     {3, u"", E_INVALIDARG},    {0x40, u"", E_INVALIDARG},
               {0x3E, u"", S_OK},          {0x0E, u"Cont", S_OK},     {1, u"a..b", E_INVALIDARG},
               {1, u"a\\b", E_INVALIDARG}, {1, u"a/b", E_INVALIDARG}, {1, u"Named", S_OK}};
  // Only the last accepted case, outputs 1 with container "Named", is left stored. The streamed
  // outputs value labels a failing case.
  for (const Case& c : cases)
    EXPECT_EQ(s->SetTBDSOperation(RecordBstr(Operation(c.outputs, 10, 7, 1, c.container))), c.expected) << c.outputs;
  // A raw copy folds nothing: its sample interval becomes 1 record.
  CBstr got;
  ASSERT_EQ(s->GetTBDSOperation(&got), S_OK);
  auto bytes = BstrBytes(got);
  // A stored operation record is always 536 bytes.
  ASSERT_EQ(bytes.size(), 536u);
  zq::tbs::TbdsOperationView op(bytes.data());
  // The builder was given 10 and 7 for these fields, yet outputs 1 comes back with interval 1 and
  // unit 1.
  EXPECT_EQ(op.interval(), 1);
  EXPECT_EQ(op.interval_unit(), 1);
  EXPECT_EQ(op.container_name(), u"Named");
}

TEST_F(StreamConfig, TagEventBindsItsItemsAndKeepsTheStoredForm) {
  IZqTrendTBDataStreaming* s = NewStream();
  cs_->Add(u"Fast", 100000, u"A", 0, 2, u"AliasA");
  cs_->Add(u"Fast", 100000, u"B", 1);
  cs_->Add(u"Slow", 1000000, u"C", 0);
  // Count 2, but the first condition ends the chain: the second block is
  // not taken (and comes back zeroed).
  auto ev = TagEvent({{u"Fast", u"A", 4, 50.0f, u"", u"", 0}, {u"Slow", u"C", 3, 10.0f}}, 2);
  // Only the first block was bound. Its result is the stored form, which keeps count 2 but reads
  // back an empty item name in block 1.
  ASSERT_EQ(s->SetTBDSStartEvent(RecordBstr(ev)), S_OK);
  // Item against item across rates.
  ASSERT_EQ(s->SetTBDSEndEvent(RecordBstr(TagEvent({{u"Fast", u"B", 0, 0, u"Slow", u"C"}}))), S_OK);

  CBstr got;
  ASSERT_EQ(s->GetTBDSStartEvent(&got), S_OK);
  auto bytes = BstrBytes(got);
  // An event record comes back as 4118 bytes.
  ASSERT_EQ(bytes.size(), 4118u);
  zq::tbs::TbdsEventView v(bytes.data());
  EXPECT_EQ(v.count(), 2);
  EXPECT_EQ(v.condition(0)->item(), u"A");
  EXPECT_TRUE(v.condition(1)->item().empty());

  CBstr names;
  ASSERT_EQ(s->GetItemNameList(&names), S_OK);
  // Each bound item is listed as "group\item;". Slow\C comes from the end event's second item, not
  // from the start event's untaken block. Only AliasA has an alias.
  EXPECT_EQ(std::u16string(names.View()), u"Fast\\A;Fast\\B;Slow\\C;");
  CBstr aliases;
  ASSERT_EQ(s->GetItemAliasList(&aliases), S_OK);
  EXPECT_EQ(std::u16string(aliases.View()), u"Fast\\AliasA;");
  INT rates = 0;
  CBstr list;
  ASSERT_EQ(s->GetUpdateRates(&rates, &list), S_OK);
  // The rates are given in microseconds and reported in whole milliseconds: 100000 becomes 100 and
  // 1000000 becomes 1000.
  ASSERT_EQ(rates, 2);
  auto r = BstrBytes(list);
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(zq::bytes::get<int32_t>(r, 0), 100);
  EXPECT_EQ(zq::bytes::get<int32_t>(r, 4), 1000);

  // Inserting a streamed item again adds nothing; by alias works both ways.
  EXPECT_EQ(s->InsertItem(CBstr(u"Fast"), CBstr(u"A")), S_OK);
  EXPECT_EQ(s->RemoveItemByAlias(CBstr(u"Fast"), CBstr(u"AliasA")), S_OK);
  EXPECT_EQ(s->InsertItemByAlias(CBstr(u"Fast"), CBstr(u"AliasA")), S_OK);
  CBstr info;
  ASSERT_EQ(s->GetTBDSInfo(&info), S_OK);
  auto ib = BstrBytes(info);
  ASSERT_EQ(ib.size(), 8958u);
  zq::tbs::TbdsInfoView iv(ib.data());
  EXPECT_EQ(iv.name(), u"S1");
  // Three items remain after the insert and the remove-then-reinsert, so the repeated InsertItem
  // added none.
  EXPECT_EQ(iv.item_count(), 3);
  // The state is still 1 because SetTBDSState(2) is never called in this test.
  EXPECT_EQ(iv.state(), 1);
  EXPECT_EQ(iv.start_event().count(), 2);
}

TEST_F(StreamConfig, BadEventsAreRefusedAndLeaveTheStoredOne) {
  IZqTrendTBDataStreaming* s = NewStream();
  cs_->Add(u"G", 100000, u"A", 0);
  // A stored time event at 5000 gives the refusals below something to leave unchanged.
  ASSERT_EQ(s->SetTBDSStartEvent(RecordBstr(TimeEvent(5000.0))), S_OK);
  std::vector<std::vector<uint8_t>> bad = {
      TimeEvent(1.0, 4),                                 // type
      TagEvent({{u"G", u"A", 16, 1.0f}}),                // operator
      TagEvent({{u"G", u"", 4, 1.0f}}),                  // empty item name
      TagEvent({{u"G", u"A", 4, 1.0f, u"G", u"Nope"}}),  // second item unknown
      TagEvent({{u"Nope", u"A", 4, 1.0f}}),              // user group unknown
  };
  auto four = TagEvent({{u"G", u"A", 4, 1.0f, u"", u"", 1}});
  // Patches the count after building, so the blocks stay as built while the count alone is bad.
  zq::tbs::TbdsEventRef(four.data()).set_count(4);
  bad.push_back(four);
  // Checks only for a failure, not for one particular code.
  for (auto& e : bad) EXPECT_NE(s->SetTBDSStartEvent(RecordBstr(e)), S_OK);
  CBstr got;
  ASSERT_EQ(s->GetTBDSStartEvent(&got), S_OK);
  auto b = BstrBytes(got);
  EXPECT_EQ(zq::tbs::TbdsEventView(b.data()).type(), 1);
  EXPECT_EQ(zq::tbs::TbdsEventView(b.data()).time(), 5000.0);
  // An end time before the start time is reported, and kept.
  EXPECT_EQ(s->SetTBDSEndEvent(RecordBstr(TimeEvent(4000.0))), ZQ_E_INVALIDEVENTTIME);
  CBstr end;
  ASSERT_EQ(s->GetTBDSEndEvent(&end), S_OK);
  // The refused end time was still kept, as its full 4118-byte record shows.
  EXPECT_EQ(SysStringByteLen(end), 4118u);
}

TEST_F(StreamConfig, InternalCallsNeedTheAccessCodeAndRatesAreWholeMilliseconds) {
  IZqTrendTBDataStreaming* s = NewStream();
  uint8_t buf[16] = {};
  // With a wrong access code, each internal call returns ZQ_E_INTERNALUSEONLY before any other
  // check.
  EXPECT_EQ(s->SetIZqTrendControlSystem(CBstr(u"wrong"), CBstr(kCs)), ZQ_E_INTERNALUSEONLY);
  EXPECT_EQ(s->SetTBTBufferInTBDS(CBstr(u"wrong"), 100000, buf), ZQ_E_INTERNALUSEONLY);
  EXPECT_EQ(s->RenameItem(CBstr(u"wrong"), CBstr(u"a"), CBstr(u"p"), 1, CBstr(u"b"), CBstr(u"b")),
            ZQ_E_INTERNALUSEONLY);
  // With the right code, a 1500 µs rate (1.5 ms) is refused, since rates must be whole
  // milliseconds.
  EXPECT_EQ(s->SetTBTBufferInTBDS(CBstr(kZqAccessCode), 1500, buf), E_INVALIDARG);
  EXPECT_EQ(s->RenameItem(CBstr(kZqAccessCode), CBstr(u"a"), CBstr(u"p"), 4, CBstr(u"b"), CBstr(u"b")), E_INVALIDARG);
  cs_->Add(u"Odd", 1500, u"X", 0);
  // An item whose group runs at 1500 µs cannot be inserted.
  EXPECT_EQ(s->InsertItem(CBstr(u"Odd"), CBstr(u"X")), E_INVALIDARG);
  // The same call that refused value 4 gets past argument checks with 1 and fails only on the
  // unknown item.
  EXPECT_EQ(s->RenameItem(CBstr(kZqAccessCode), CBstr(u"a"), CBstr(u"p"), 1, CBstr(u"b"), CBstr(u"b")),
            ZQ_E_DATANOTFOUND);
}

}  // namespace
