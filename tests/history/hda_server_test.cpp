// The history server object: creation, the second interface, locale, help
// file, argument and name checks, handles, refusing foreign and lying files,
// and how live rings are mapped.
#include <fstream>

#include "tests/history/hda_fixture.h"

using namespace hdafix;

namespace {

// Drives the history server through its COM interfaces: creation and aggregation, the second
// interface's name separator, locale and help file, argument checks when opening a trend file,
// handles that belong to one server, refusal of files whose bytes contradict their kind or size,
// and how a live ring is mapped for reading. Each test builds its ring with a RingWriter scoped to
// the test, then opens it through the fixture's server_ and helpers such as open_ring and
// read_sets. The two helpers here read and rewrite whole files in binary so a ring image can be
// corrupted on disk and opened again.
std::vector<uint8_t> read_bytes(const std::u16string& path) {
  std::ifstream f(zq::map_path(path), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
// trunc makes a shorter image, as in the short-file case, replace the whole file instead of
// leaving the old tail behind.
void write_bytes(const std::u16string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(zq::map_path(path), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

class HdaServer : public HdaTest {};

TEST_F(HdaServer, SecondInterfaceSeparatorLocaleAndHelpFile) {
  ComPtr<IZqTrendHDAServer2> s2;
  ASSERT_EQ(server_.as(s2), S_OK);
  BSTR sep = nullptr;
  ASSERT_EQ(s2->GetNameSeparator(&sep), S_OK);
  EXPECT_EQ(CBstr(sep), CBstr(u","));
  SysFreeString(sep);
  // An empty separator is not kept as empty: the getter then answers "?".
  EXPECT_EQ(s2->SetNameSeparator(CBstr(u"")), S_OK);
  ASSERT_EQ(s2->GetNameSeparator(&sep), S_OK);
  EXPECT_EQ(CBstr(sep), CBstr(u"?"));
  SysFreeString(sep);

  ULONG lcid = 0;
  ASSERT_EQ(server_->GetLocale(&lcid), S_OK);
  EXPECT_EQ(lcid, 1033u);
  EXPECT_EQ(server_->SetLocale(1031), S_OK);
  ASSERT_EQ(server_->GetLocale(&lcid), S_OK);
  EXPECT_EQ(lcid, 1031u);
  // Puts the default locale back after the change to 1031 has been checked.
  EXPECT_EQ(server_->SetLocale(1033), S_OK);

  BSTR help = nullptr;
  int id = 0;
  ASSERT_EQ(server_->GetHelpFile(&help, &id), S_OK);
  EXPECT_EQ(id, 358);
  EXPECT_EQ(CBstr(help), CBstr(u"C:\\Program Files\\Kemberlin Software\\Duvor Aravor\\Help\\DuvorAravor.chm"));
  SysFreeString(help);
}

// Aggregation under an outer unknown, then the file methods answered when no such file or user
// data exists.
TEST_F(HdaServer, AggregatesAndAnswersTheFileMethods) {
  // Aggregated under an outer unknown: only IUnknown may be asked for.
  struct Outer final : IUnknown {
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
  } outer;
  ComPtr<IUnknown> inner;
  EXPECT_EQ(CoCreateInstance(CLSID_ZqTrendHDAServer, &outer, 0x17, IID_IUnknown, inner.put_void()), S_OK);
  ComPtr<IZqTrendHDAServer> via;
  EXPECT_EQ(inner->QueryInterface(IID_IZqTrendHDAServer, via.put_void()), S_OK);
  // The inner interface is released before the inner unknown, so no reference outlives the stack
  // object.
  via.reset();
  inner.reset();

  LONG h = 0;
  BSTR b = nullptr;
  int n = 0;
  EXPECT_EQ(server_->GetTBDSContainerInfo(CBstr(u"x.TBC"), &b, &n), HRESULT(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(server_->OpenRunTimeErrorFile(marker(u"Plant"), CBstr(u""), &h), HRESULT(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(server_->ReadUserData(1, &b, &n), E_INVALIDARG);
}

TEST_F(HdaServer, OpenChecksArgumentsAndNames) {
  // A ring of rate 100 exists, so each case fails only on its own argument; rate 200 finds no
  // ring.
  RingWriter w(u"Plant", 100, 100, 5, {u"S0"});
  struct Case {
    const char16_t* cs;
    CBstr tbds;
    int rate;
    int type;
    HRESULT expect;
  } cases[] = {
      {u"Plant", CBstr(u""), 100, 1, ZQ_E_ACCESSDENIED},         // no name marker
      {u"Plant", CBstr(u"x,wrong"), 100, 1, ZQ_E_ACCESSDENIED},  // wrong marker
      {u"Plant", marker(), 100, 3, E_INVALIDARG},                // type
      {u"", marker(), 100, 1, E_INVALIDARG},                     // ring without control system
      {u"Plant", marker(), 0, 1, E_INVALIDARG},                  // rate
      {u"..\\Plant", marker(), 100, 1, E_INVALIDARG},            // names that build paths
      {u"a/b", marker(), 100, 1, E_INVALIDARG},
      {u"a\\b", marker(), 100, 1, E_INVALIDARG},
      {u"Pl..ant", marker(), 100, 1, E_INVALIDARG},
      {u"", marker(), 0, 2, E_INVALIDARG},                          // stream file without a path
      {u"Plant", marker(), 200, 1, HRESULT(ERROR_FILE_NOT_FOUND)},  // no such ring
  };
  for (const Case& c : cases) {
    // Starting the handle at 7 proves that every failure writes 0 back to it.
    LONG h = 7;
    EXPECT_EQ(server_->OpenTrendDataFile(CBstr(c.cs), c.tbds, CBstr(u""), c.rate, c.type, &h, 1), c.expect)
        << CBstr(c.cs).ToUtf8() << " type " << c.type;
    EXPECT_EQ(h, 0);
  }
  // A null handle pointer is refused even when every other argument is valid.
  EXPECT_EQ(server_->OpenTrendDataFile(CBstr(u"Plant"), marker(), CBstr(u""), 100, 1, nullptr, 1), E_INVALIDARG);
  // A failure publishes its text.
  EXPECT_EQ(server_->OpenTrendDataFile(CBstr(u"Plant"), CBstr(u""), CBstr(u""), 100, 1, nullptr, 1), E_INVALIDARG);
  ComPtr<IErrorInfo> info;
  // GetErrorInfo fetches the error object that the failing open published.
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  BSTR desc = nullptr;
  info->GetDescription(&desc);
  EXPECT_GT(SysStringLen(desc), 0u);
  SysFreeString(desc);
}

TEST_F(HdaServer, HandlesAreIdsOfTheirOwnServer) {
  RingWriter w(u"Plant", 100, 100, 5, {u"S0"});
  // One record, so the ring holds data to open.
  w.write(1.7e12, 1);
  LONG h = open_ring(u"Plant", 100);
  ASSERT_NE(h, 0);
  LONG h2 = open_ring(u"Plant", 100);
  // Each open of the same ring yields its own handle.
  EXPECT_NE(h, h2);
  ComPtr<IZqTrendHDAServer> other = create();
  // A handle is known only to the server that issued it; another server, or an unissued id,
  // answers E_INVALIDARG.
  EXPECT_EQ(other->NoEndLimit(h), E_INVALIDARG);
  EXPECT_EQ(server_->NoEndLimit(h + 1000), E_INVALIDARG);
  float mb = 0;
  EXPECT_EQ(server_->GetTrendFileSize(h, &mb), S_OK);
  // The size is reported in megabytes of 1048576 bytes.
  EXPECT_NEAR(mb, double(tbt::file_size(5, 100)) / 1048576.0, 1e-6);
  BSTR folder = nullptr;
  ASSERT_EQ(server_->GetFolderName(h, &folder), S_OK);
  EXPECT_EQ(CBstr(folder), CBstr(kFolder.c_str()));
  SysFreeString(folder);
  BSTR header = nullptr;
  ASSERT_EQ(server_->GetFileHeader(h, &header), S_OK);
  EXPECT_EQ(SysStringLen(header), 4794u);
  uint32_t magic = 0;
  // The header BSTR carries raw file bytes, so its first four bytes are compared as the ring
  // magic.
  std::memcpy(&magic, header, 4);
  EXPECT_EQ(magic, tbt::kMagic);
  SysFreeString(header);
  EXPECT_EQ(server_->CloseTrendDataFile(h), S_OK);
  EXPECT_EQ(server_->CloseTrendDataFile(h), E_INVALIDARG);
  EXPECT_EQ(server_->EndOfFile(h, 0), E_INVALIDARG);
  // h2 was never closed, so its failure afterwards shows that Shutdown drops every handle still
  // open.
  EXPECT_EQ(server_->Shutdown(), S_OK);
  EXPECT_EQ(server_->EndOfFile(h2, 0), E_INVALIDARG);
}

TEST_F(HdaServer, ForeignAndLyingFilesAreRefusedUnread) {
  std::u16string ring_path;
  {
    // Scoped so the writer is gone and the file no longer held before its bytes are rewritten.
    RingWriter w(u"Plant", 100, 100, 5, {u"S0"});
    w.write(1.7e12, 1);
    ring_path = w.path();
  }
  const std::vector<uint8_t> good = read_bytes(ring_path);
  // Copies the good image with one 32-bit word replaced at the given offset.
  auto with = [&](size_t off, uint32_t v) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + off, &v, 4);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    HRESULT expect;
  } cases[] = {
      {"stream magic in a ring file", with(0, tbs::kTbsMagic), HRESULT(ERROR_ACCESS_DENIED)},
      {"container magic", with(0, tbs::kTbcMagic), HRESULT(ERROR_ACCESS_DENIED)},
      {"more records than the file holds", with(170, 200), HRESULT(ERROR_HANDLE_EOF)},
      {"more slots than the file holds", with(174, 9), HRESULT(ERROR_HANDLE_EOF)},
      {"rate other than the name's", with(182, 200000), HRESULT(ERROR_INVALID_DATA)},
      {"short file", std::vector<uint8_t>(good.begin(), good.begin() + 1000), E_INVALIDARG},
  };
  for (const Case& c : cases) {
    write_bytes(ring_path, c.bytes);
    // Comparing the process handle count before and after shows a refused open leaves nothing
    // open.
    const size_t before = zq::handle_count();
    open_ring(u"Plant", 100, 1, c.expect);
    EXPECT_EQ(zq::handle_count(), before) << c.what;  // nothing left open
  }
  // A ring file is no stream file either.
  write_bytes(ring_path, good);
  // The good bytes are back, yet opening them as a stream file is still refused.
  open_stream(ring_path, 1, HRESULT(ERROR_ACCESS_DENIED));

  // A stream file whose capacity reaches past its end.
  std::vector<uint8_t> file;
  append_capture(file, CaptureShape{});
  // Capacity and filled are both set past the end of the captured bytes, so the open must stop at
  // end of file.
  tbs::TbsHeaderRef(file.data()).set_capacity(1000);
  tbs::TbsHeaderRef(file.data()).set_filled(1000);
  open_stream(write_stream_file(u"lying.TBS", file), 1, HRESULT(ERROR_HANDLE_EOF));
}

TEST_F(HdaServer, ReadersNeverCreateTheRingsMapping) {
  // The mapping name joins the control system and the rate with '%'.
  const std::u16string name = u"Plant%100";
  {
    // The writer's named mapping is used while it lives.
    RingWriter w(u"Plant", 100, 100, 5, {u"S0"});
    w.write(1.7e12, 7);
    LONG h = open_ring(u"Plant", 100);
    w.write(1.7e12 + 100, 8);
    // Rewinding to the beginning returns both records, including the one written after the open.
    EXPECT_EQ(server_->BeginningOfFile(h, 0), S_OK);
    ReadOut r = read_sets(server_.get(), h, -1);
    ASSERT_EQ(r.hr, S_OK);
    ASSERT_EQ(r.sets.size(), 2u);
    EXPECT_EQ(r.sets[1].values[0].raw, 8u);
    server_->CloseTrendDataFile(h);
  }
  // The writer gone: the file is mapped without a name, and the name stays free.
  LONG h = open_ring(u"Plant", 100);
  ASSERT_NE(h, 0);
  // With no writer alive, the named mapping cannot be opened, so the reader's open did not create
  // it.
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // Read only mode still reads (the spin word is taken all the same).
  EXPECT_EQ(server_->BeginningOfFile(h, 0), S_OK);
  EXPECT_EQ(read_sets(server_.get(), h, -1).sets.size(), 2u);
}

}  // namespace
