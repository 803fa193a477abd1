// The communication server's stand-in as a test sees it: the same module the
// library's client loads (the test's own reference keeps it, and its
// controls, loaded), reset at the start, with the controls tests use.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/system/dynload.h"
#include "standins/kbl32/kbl32_control.h"

namespace kbltest {

class StandIn {
 public:
  StandIn() : module_(LoadLibraryA("kbl32")) {
    if (module_) control<PFN_kblctl_reset>("kblctl_reset")();
  }
  ~StandIn() {
    if (module_) FreeLibrary(module_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool loaded() const { return module_ != nullptr; }
  uint32_t calls(const char* entry) { return control<PFN_kblctl_call_count>("kblctl_call_count")(entry); }
  void hide(const char* entry) { control<PFN_kblctl_hide_entry>("kblctl_hide_entry")(entry, 1); }
  void set_version(uint32_t major, uint32_t minor, uint32_t build) {
    control<PFN_kblctl_set_version>("kblctl_set_version")(major, minor, build, 1);
  }
  void inject(const char* entry, int32_t result) {
    control<PFN_kblctl_inject_result>("kblctl_inject_result")(entry, 1, result);
  }
  // Any control of the stand-in by its name.
  template <class Fn>
  Fn control(const char* name) {
    auto fn = reinterpret_cast<Fn>(GetProcAddress(module_, name));
    if (!fn) ADD_FAILURE() << "the stand-in lacks " << name;
    return fn;
  }

 private:
  HMODULE module_;
};

}  // namespace kbltest
