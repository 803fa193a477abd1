// Every result code the system can return has its own text in the message
// table: the codes the packet servers and the messaging layer state (their
// headers and the packet servers' sources), every code a builder status maps
// to, and the codes of the trend modules. A code without a row would reach
// the error log and the clients as "Unknown Error Code: 0x...".
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "comm/packetserver/cmstatus_hresult.h"
#include "platform/text/resources.h"
#include "server/messages/messages.h"
#include "support/errinfo.h"

namespace {

namespace fs = std::filesystem;

const LANGID kLanguages[] = {1031, 1033, 1036, 1040, 1041, 1042, 1046, 2052, 3082};

// The facility-ITF failure codes (0x8004xxxx) written in the sources of
// `folder` whose names end with one of `endings`.
void collect_codes(const std::string& folder, std::initializer_list<const char*> endings, std::set<uint32_t>* codes,
                   size_t* files) {
  for (const fs::directory_entry& e : fs::directory_iterator(fs::path(ZQ_SOURCE_DIR) / folder)) {
    const std::string name = e.path().filename().string();
    bool wanted = false;
    for (const char* ending : endings) wanted = wanted || name.ends_with(ending);
    if (!wanted) continue;
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "0x8004" and four hex digits, a whole word.
    for (size_t at = text.find("0x8004"); at != std::string::npos; at = text.find("0x8004", at + 1)) {
      if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]))) continue;
      if (at + 10 > text.size() || (at + 10 < text.size() && std::isalnum(static_cast<unsigned char>(text[at + 10]))))
        continue;
      const std::string digits = text.substr(at + 6, 4);
      if (!std::all_of(digits.begin(), digits.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        continue;
      codes->insert(static_cast<uint32_t>(std::stoul(text.substr(at, 10), nullptr, 16)));
    }
    ++*files;
  }
}

class ResultTexts : public ::testing::Test {
 protected:
  void SetUp() override { zq::set_resource_instance(zq_messages_module()); }
  void TearDown() override {
    SetThreadLanguage(1033);
    zq::set_resource_instance(nullptr);
  }
  // Text and id of the code in every language: a text of its own, never
  // the unknown-code text.
  static void expect_text(uint32_t code, const char* where) {
    const HRESULT hr = static_cast<HRESULT>(code);
    for (LANGID lang : kLanguages) {
      CBstr text;
      UINT id = 0;
      LoadErrorMessage(hr, text, id, lang);
      EXPECT_NE(id, static_cast<UINT>(ZQ_IDS_UNKNOWN_ERROR))
          << where << " 0x" << std::hex << code << std::dec << " language " << lang;
      EXPECT_GT(text.Length(), 0) << where << " 0x" << std::hex << code;
      if (id == ZQ_IDS_UNKNOWN_ERROR) return;  // one line per code is enough
    }
  }
};

TEST_F(ResultTexts, EveryStatedCodeHasItsText) {
  std::set<uint32_t> codes;
  size_t files = 0;
  collect_codes("comm/packetserver", {".h", ".cpp"}, &codes, &files);
  collect_codes("comm/messaging", {".h"}, &codes, &files);
  collect_codes("comm/messages", {"diagnostics.h"}, &codes, &files);
  collect_codes("support", {"zqerrors.h"}, &codes, &files);
  ASSERT_GT(files, 20u) << "sources not found under " << ZQ_SOURCE_DIR;
  // The ones seen in the error log without a text, and the disk-full code.
  for (uint32_t c : {0x8004252Du, 0x80042548u, 0x8004F014u}) EXPECT_TRUE(codes.count(c)) << std::hex << c;
  for (uint32_t c : codes) expect_text(c, "stated code");
}

TEST_F(ResultTexts, EveryBuilderStatusMapsToACodeWithText) {
  std::set<uint32_t> codes;
  for (uint32_t mode = 0; mode <= kCmModeAccumulators + 1; ++mode)
    for (uint32_t status = 1; status <= 0xFFFF; ++status)
      codes.insert(static_cast<uint32_t>(GetHRESULTforCmStatus(uint16_t(status), uint8_t(mode))));
  for (uint32_t status = 1; status <= 0xFFFF; ++status)
    codes.insert(static_cast<uint32_t>(BuilderRefusalResult(CmStatus(status))));
  // E_FAIL and E_OUTOFMEMORY have the system's texts.
  for (uint32_t c : codes) expect_text(c, "builder status result");
}

}  // namespace
