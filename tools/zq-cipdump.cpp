// zq-cipdump: prints the packet-log text of CIP requests and replies given in
// hexadecimal, as the communication library writes them into its packet log
// (title with service, path and instance, the two hex dumps, the reply's
// status, then the service's own display), for people reading captures.
//
//   zq-cipdump REQUEST-HEX REPLY-HEX [REQUEST-HEX REPLY-HEX ...]
//   zq-cipdump --samples
//
// Hex texts may hold blanks, ':' and '-' between bytes; "-" alone stands for
// an absent side. --samples prints the library's built-in exchange. Exit
// status 2 for a text that is not hexadecimal or an odd number of texts.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/pktdecode.h"
#include "comm/messages/testdata.h"

namespace {

void out(const char* text) { std::fputs(text, stdout); }
void quiet(const char*) {}

std::optional<std::vector<uint8_t>> parse_hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  if (text == "-") return bytes;
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-' || c == '\t' || c == ',') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += c;
  }
  if (digits.size() % 2) return std::nullopt;
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

int usage() {
  std::fprintf(stderr,
               "usage: zq-cipdump REQUEST-HEX REPLY-HEX [REQUEST-HEX REPLY-HEX ...]\n       zq-cipdump --samples\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> pairs;
  if (argc == 2 && std::strcmp(argv[1], "--samples") == 0) {
    for (uint16_t i = 0; i < oa_GetSampleExchangeCount(); ++i) {
      const OaSamplePair* p = oa_GetSampleExchange(i);
      pairs.emplace_back(std::vector<uint8_t>(p->request, p->request + p->requestLength),
                         std::vector<uint8_t>(p->reply, p->reply + p->replyLength));
    }
  } else {
    if (argc < 3 || (argc - 1) % 2) return usage();
    for (int i = 1; i + 1 < argc; i += 2) {
      auto q = parse_hex(argv[i]);
      auto r = parse_hex(argv[i + 1]);
      if (!q || !r) {
        std::fprintf(stderr, "zq-cipdump: not hexadecimal: %s\n", !q ? argv[i] : argv[i + 1]);
        return 2;
      }
      pairs.emplace_back(std::move(*q), std::move(*r));
    }
  }
  // The attribute definition files shipped beside the program name the
  // attributes of the replies.
  std::error_code ec;
  const auto adf = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "comm";
  if (!ec && std::filesystem::is_directory(adf, ec)) as_SetADFTemplatePath(nullptr, adf.string().c_str());
  SetLogService(0, quiet);
  // A captured Identity reset is shown without waiting for the device.
  as_SetWaitDelay(nullptr, "0");
  oa_IAType(0x6A, 1, 4);
  SetLogService(0, out);
  for (const auto& [q, r] : pairs)
    cm_LogRequestReply(q.empty() ? nullptr : q.data(), static_cast<uint32_t>(q.size()), r.empty() ? nullptr : r.data(),
                       static_cast<uint32_t>(r.size()));
  std::fputs("\n", stdout);
  as_ClearLogService();
  return 0;
}
