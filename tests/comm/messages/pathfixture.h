// A log-capturing fixture that hands out class/instance request paths and
// frees them when the test ends.
#pragma once
#include <cstdint>
#include <vector>

#include "comm/core/ioi.h"
#include "tests/comm/core/commlog.h"

namespace msgtest {

class PathFixture : public commlog::Fixture {
 protected:
  void TearDown() override {
    for (QxIOI* p : paths_) as_FreeIOI(p);
    paths_.clear();
    commlog::Fixture::TearDown();
  }
  // A one-level path of class and instance, owned by the fixture.
  QxIOI* path(uint16_t cls, uint16_t inst) {
    QxIOI* p = as_CreateIOI(nullptr);
    as_SetIOIValue(p, cls, IOI_CLASS);
    as_SetIOIValue(p, inst, IOI_INSTANCE);
    paths_.push_back(p);
    return p;
  }

 private:
  std::vector<QxIOI*> paths_;
};

}  // namespace msgtest
