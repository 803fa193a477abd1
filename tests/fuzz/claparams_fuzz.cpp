// The communication library's parameter texts: every setter of the
// parameter block with a text as the letter words and the registry give it
// (numbers, hexadecimal path strings, names, folders), then the block read
// back through its getters into buffers of the sizes the getters promise and
// shown by the parameter display.
//
// Input: the setter to use, then the text.
#include <cstring>
#include <memory>
#include <string>

#include "comm/core/claparams.h"
#include "tests/fuzz/fuzz.h"

namespace {

using Setter = void (*)(CLAParams*, const char*);
constexpr Setter kSetters[] = {as_SetCommType,
                               as_SetProtocol,
                               as_SetCNETPath,
                               as_SetDF1Path,
                               as_SetDHPPath,
                               as_SetENETPath,
                               as_SetONETPath,
                               as_SetCNETDriverName,
                               as_SetENETDriverName,
                               as_SetDF1DriverName,
                               as_SetDHPDriverName,
                               as_SetONETDriverName,
                               as_SetKBLStation,
                               as_SetPushWheel,
                               as_SetSecondMessageTimeOut,
                               as_SetWaitDelay,
                               as_SetChangeLogSize,
                               as_SetTimeOutMultiplier,
                               as_SetDebugTimeOutMultiplier,
                               as_SetForwardOpenTimeOut,
                               as_SetVerbose,
                               as_SetMsgTimeOut,
                               as_SetConnectionSize,
                               as_SetRequestedPacketInterval,
                               as_SetDebugOverride,
                               as_SetDebugMessageTimeOut,
                               as_SetDebugRequestedPacketInterval,
                               as_SetReadExecRungThreshold,
                               as_SetLogFileMaximumSize,
                               as_SetClearMemoryMessageTimeOut,
                               as_SetTransactionMessageTimeOut,
                               as_SetTelvaroKBLDiagnostics,
                               as_SetUsePing,
                               as_SetNumberCLRtoRead,
                               as_SetStartingCLRtoRead,
                               as_SetSRWarningCount,
                               as_SetCLAFileName,
                               as_SetVOLCommSetup,
                               as_SetADFTemplatePath,
                               as_SetLogFilePath,
                               as_SetPipeMachineName};

// A text getter writes at most its field's size into the caller's buffer
// (an empty caller's text, the rest of the buffer filled), terminated inside
// it. An empty field leaves the buffer alone.
template <size_t N>
void get_text(void (*getter)(CLAParams*, char*), CLAParams* p) {
  std::unique_ptr<char[]> buf(new char[N]);
  std::memset(buf.get(), 'x', N);
  buf[0] = 0;
  getter(p, buf.get());
  ZQFUZZ_CHECK(std::memchr(buf.get(), 0, N) != nullptr);
}

template <size_t N>
void get_bytes(uint16_t (*getter)(CLAParams*, uint8_t*), CLAParams* p) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[N]);
  ZQFUZZ_CHECK(getter(p, buf.get()) <= N);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const uint8_t which = in.u8();
  const std::string text = zqfuzz::text_of(in.rest());

  auto block = std::make_unique<CLAParams>();
  CLAParams* p = block.get();
  as_SetCLADefaults(p);
  kSetters[which % std::size(kSetters)](p, text.c_str());

  get_text<kCLAPathTextSize>(as_GetCNETPath, p);
  get_text<kCLAPathTextSize>(as_GetDF1Path, p);
  get_text<kCLAPathTextSize>(as_GetDHPPath, p);
  get_text<kCLAPathTextSize>(as_GetENETPath, p);
  get_text<kCLAPathTextSize>(as_GetONETPath, p);
  get_text<kCLADriverNameSize>(as_GetCNETDriverName, p);
  get_text<kCLADriverNameSize>(as_GetENETDriverName, p);
  get_text<kCLADriverNameSize>(as_GetDF1DriverName, p);
  get_text<kCLADriverNameSize>(as_GetDHPDriverName, p);
  get_text<kCLADriverNameSize>(as_GetONETDriverName, p);
  get_text<kCLAPipeMachineSize>(as_GetPipeMachineName, p);
  get_text<kCLAFileNameSize>(as_GetCLAFileName, p);
  get_text<kCLADirSize>(as_GetADFTemplatePath, p);
  get_text<kCLADirSize>(as_GetLogFilePath, p);
  get_text<kCLACommSetupSize>(as_GetVOLCommSetup, p);
  get_bytes<kCLAPathBytes>(as_GetCNETHexPath, p);
  get_bytes<kCLAPathBytes>(as_GetDF1HexPath, p);
  get_bytes<kCLAPathBytes>(as_GetDHPHexPath, p);
  get_bytes<kCLAPathBytes>(as_GetENETHexPath, p);
  get_bytes<kCLAPathBytes>(as_GetONETHexPath, p);
  uint16_t navlin = 0;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[kCLANavlinBytes]);
  as_GetNAVLINData(p, bytes.get(), &navlin);
  ZQFUZZ_CHECK(navlin <= kCLANavlinBytes);

  // The number reader of the letter words on its own, into 16 and 32 bits.
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  as_SetCLANumber(text.c_str(), &v16, 16);
  as_SetCLANumber(text.c_str(), &v32, 32);

  zc::display_cla_params(p, [](const char* t, bool) { ZQFUZZ_CHECK(t != nullptr); });
  return 0;
}
