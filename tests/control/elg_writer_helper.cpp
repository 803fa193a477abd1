// Child process of the error-log tests: appends records to a control
// system's error log while the test process reads it.
//   zqh_elg_writer_helper <folder> <name> <count> <first code>
// Record k carries the code <first code> + k and the text elg_test_text(code).
// Exit status 0 when every append returned 0, else 1; 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/elg.h"
#include "platform/text/utf.h"
#include "tests/control/elg_test_text.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  zq::elg::Writer w;
  if (w.set_folder(zq::utf8_to_utf16(argv[1])) != 0 || w.set_name(zq::utf8_to_utf16(argv[2])) != 0) return 2;
  const int count = std::atoi(argv[3]);
  const int first = std::atoi(argv[4]);
  for (int k = 0; k < count; ++k) {
    const int32_t code = first + k;
    const HRESULT hr = w.append(1, code, 330, u"Local:1:I.Data", elg_test_text(code), -1, 0);
    if (hr != 0) {
      std::fprintf(stderr, "append %d: %d\n", k, int(hr));
      return 1;
    }
  }
  return 0;
}
