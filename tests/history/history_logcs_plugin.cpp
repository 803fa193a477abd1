// A stand-in control system for the cross-process history tests: it takes
// its name and writes every ErrorLogging call as one line of
// "<name>|<severity>|<code>|<message id>|<path>|<text>" (UTF-8, code in hex)
// to C:\ZqTrendData\errorlog.txt, so that the test process can see what the
// history server in the host logged. Every other method answers E_NOTIMPL.
#include <cstdio>
#include <fstream>
#include <string>

#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/classes.h"
#include "platform/com/comobj.h"
#include "platform/com/comreg.h"
#include "platform/files/paths.h"
#include "platform/text/utf.h"
#include "tests/testlib/com_helpers.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
ZQT_STUBS(LogControlSystemBase, IZqTrendControlSystem);
#pragma GCC diagnostic pop

namespace {
std::string text_of(BSTR b) { return b ? zq::utf16_to_utf8(std::u16string_view(b)) : std::string(); }
}  // namespace

class LogControlSystem : public zq::Object<LogControlSystem, LogControlSystemBase> {
 public:
  HRESULT SetControlSystemName(BSTR name) override {
    name_ = text_of(name);
    return S_OK;
  }
  HRESULT Shutdown() override { return S_OK; }
  HRESULT ErrorLogging(USHORT severity, LONG code, INT id, BSTR path, BSTR text, LONG, LONG) override {
    std::ofstream out(zq::map_path(u"C:\\ZqTrendData\\errorlog.txt"), std::ios::app);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(code));
    out << name_ << '|' << severity << '|' << hex << '|' << id << '|' << text_of(path) << '|' << text_of(text) << '\n';
    return out ? S_OK : E_FAIL;
  }

 private:
  std::string name_;
};

ZQ_COM_MODULE(zq::module_class<LogControlSystem>(CLSID_ZqTrendControlSystem, CLASSNAME_ZqTrendControlSystem,
                                                 PROGID_ZqTrendControlSystem, VIPROGID_ZqTrendControlSystem))
