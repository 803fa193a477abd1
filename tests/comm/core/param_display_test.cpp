// The parameter display: the lines that depend on the comm type, the
// protocol, the port, the verbose flags, the diagnostics mode and the
// topology target data.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/paramload.h"

namespace {

// Collects all text sent to log service 0 during one test; a null text adds nothing.
std::string g_log;
void capture(const char* text) { g_log += text ? text : ""; }

// The setters are applied in order to a default block before the display is written.
struct DisplayCase {
  const char* name;
  std::vector<std::pair<void (*)(CLAParams*, const char*), const char*>> setters;
  std::vector<uint8_t> navlin;         // topology target data, when not empty
  std::vector<const char*> shown;      // lines (or line starts) the display holds
  std::vector<const char*> not_shown;  // texts it must not hold
};

class ParamDisplay : public ::testing::TestWithParam<DisplayCase> {
 protected:
  void SetUp() override {
    // Each case starts from the defaults with service 0 routed to the capture; TearDown removes
    // the hook so later code cannot append to g_log.
    as_SetCLADefaults(&block);
    g_log.clear();
    SetLogService(0, capture);
  }
  void TearDown() override { SetLogService(0, nullptr); }
  CLAParams block;
};

TEST_P(ParamDisplay, ShowsTheLinesOfItsSettings) {
  const DisplayCase& c = GetParam();
  for (const auto& [set, text] : c.setters) set(&block, text);
  // Target data goes in only when given, after all setters have run.
  if (!c.navlin.empty()) as_PutNAVLINData(&block, c.navlin.data(), static_cast<uint16_t>(c.navlin.size()));
  as_DisplayCLAParams(&block);
  // Lines are matched as substrings, so a line start is enough, and a failure prints the whole
  // display.
  for (const char* line : c.shown) EXPECT_NE(g_log.find(line), std::string::npos) << line << "\n" << g_log;
  for (const char* text : c.not_shown) EXPECT_EQ(g_log.find(text), std::string::npos) << text << "\n" << g_log;
}

// Target data whose length word (bytes 2-3) matches and which carries a path
// text at byte 238.
std::vector<uint8_t> navlin_with_path() {
  // The little-endian length word at bytes 2-3 holds 242, the size without the first four bytes.
  // The zero fill ends the path text after its four characters.
  std::vector<uint8_t> d(246, 0);
  d[0] = 0x01;
  d[2] = static_cast<uint8_t>(d.size() - 4);
  d[3] = static_cast<uint8_t>((d.size() - 4) >> 8);
  const std::string path = "AB!1";
  for (size_t i = 0; i < path.size(); ++i) d[238 + i] = static_cast<uint8_t>(path[i]);
  return d;
}

// Driver names depend on the comm type, and a leading "*" marks those the port mapping note refers
// to. The pipe machine name appears for DHP but not for DF1, even when set. For ENET the push
// wheel is shown as the virtual slot. Verbose 2001 has the 0x2000 bit and shows "Sequential IOI";
// 1fff lacks it, and 0 drops the line. NAVLIN data with the path layout shows its path; the 5-byte
// data is listed as raw hex with its size.
const DisplayCase kCases[] = {
    {"DhpPcccOnThePipe",
     {{as_SetCommType, "DHP"}, {as_SetProtocol, "PCCC"}, {as_SetKBLStation, "17"}, {as_SetPushWheel, "9"}},
     {},
     {"Comm Type           = DHP", "*Driver Name        = Jw_NQ-1", "Station             = 17",
      "PushWheel           = 9", "Pipe Machine Name   = Local Machine", "Network Protocol    = PCCC\r",
      "(*) See Port Mapping for Driver Name"},
     {"Virtual Slot Number"}},
    {"Df1PcccOnALegacyPort",
     {{as_SetCommType, "DF1"}, {as_SetProtocol, "PCCC"}, {as_SetPushWheel, "3"}, {as_SetPipeMachineName, "HOST7"}},
     {},
     {"*Driver Name        = Jw_DF1-1", "PushWheel           = 3"},
     {"Pipe Machine Name", "Virtual Slot Number"}},
    {"EnetWithoutFragmentation",
     {{as_SetCommType, "ENET"}, {as_SetProtocol, "PCCCNOFRAG"}, {as_SetPushWheel, "4"}},
     {},
     {"Comm Type           = ENET", "Driver Name         = TCP-1", "01 03  <- HEX Path 2 bytes", "01 03  <- ASCII Path",
      "Virtual Slot Number = 4", "Network Protocol    = PCCC - No Fragmentation"},
     {"Station             =", "(*) See Port Mapping"}},
    {"AsaShowsNoPcccLines",
     {{as_SetCommType, "CNET"}, {as_SetProtocol, "ASA"}},
     {},
     {"Comm Type           = CNET", "Driver Name         = Jw_NQC-1", "Network Protocol    = ASA"},
     {"Virtual Slot Number", "Station             =", "*Driver Name"}},
    {"SequentialIoiBit", {{as_SetVerbose, "2001"}}, {}, {"Verbose             = 2001 - Sequential IOI"}, {}},
    {"VerboseWithoutSequentialIoi", {{as_SetVerbose, "1fff"}}, {}, {"Verbose             = 1fff"}, {"Sequential IOI"}},
    {"NoVerboseLineWhenZero", {{as_SetVerbose, "0"}}, {}, {}, {"Verbose             ="}},
    {"DiagnosticsModes",
     {{as_SetTelvaroKBLDiagnostics, "2"}},
     {},
     {"Telvaro KBL Diag     = 2  (Diagnostics File only)"},
     {}},
    {"DiagnosticsBothFiles",
     {{as_SetTelvaroKBLDiagnostics, "3"}},
     {},
     {"Telvaro KBL Diag     = 3  (Log File and Diagnostics File)"},
     {}},
    {"NavlinTargetDataWithItsPath",
     {{as_SetCommType, "NAVLIN"}, {as_SetProtocol, "ASA"}},
     navlin_with_path(),
     {"Comm Type           = NAVLIN", "Navlin Trivane Path  = AB!1"},
     {"Navlin Data", "Driver Name"}},
    {"NavlinTargetDataWithoutLayout",
     {{as_SetCommType, "NAVLIN"}, {as_SetProtocol, "ASA"}},
     {0xD1, 0xBA, 0x01, 0x00, 0x7F},
     {"Navlin Data          = [5] - d1 ba 01 00 7f"},
     {"Navlin Trivane Path"}},
};

// Each instance is named by its name field, so a failure shows which setting was tested.
INSTANTIATE_TEST_SUITE_P(Lines, ParamDisplay, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
