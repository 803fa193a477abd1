// The target of a request is looked for inside an Unconnected Send only when
// the request is one: service 0x52 to the connection manager, class 6
// instance 1. Any other request names its own target.
#include <gtest/gtest.h>

#include <vector>

#include "comm/core/ioipath.h"
#include "tests/comm/core/commlog.h"

namespace {

using Bytes = std::vector<uint8_t>;
using UnconnectedTarget = commlog::Fixture;

// A request for class 0x6B instance 7, attribute 3, behind service `service`
// to class `cls` instance `instance` with the Unconnected Send's layout.
Bytes wrapped(uint8_t service, uint8_t cls, uint8_t instance) {
  const Bytes inner = {0x0E, 0x03, 0x20, 0x6B, 0x24, 0x07, 0x30, 0x03};
  Bytes b = {service, 0x02, 0x20, cls, 0x24, instance, 0x0A, 0x0E, static_cast<uint8_t>(inner.size()), 0x00};
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

TEST_F(UnconnectedTarget, OnlyTheConnectionManagersUnconnectedSendIsFollowed) {
  struct Case {
    const char* what;
    Bytes request;
    uint16_t followed, cls, instance;
  };
  const Case cases[] = {
      {"unconnected send", wrapped(0x52, 0x06, 1), 1, 0x6B, 7},
      {"another instance of the connection manager", wrapped(0x52, 0x06, 2), 0, 0x06, 2},
      {"another class", wrapped(0x52, 0x07, 1), 0, 0x07, 1},
      {"another service", wrapped(0x54, 0x06, 1), 0, 0x06, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t cls = 0, instance = 0, attribute = 0;
    EXPECT_EQ(as_GetTargetFromASA(c.request.data(), uint16_t(c.request.size()), &cls, &instance, &attribute),
              c.followed);
    EXPECT_EQ(cls, c.cls);
    EXPECT_EQ(instance, c.instance);
  }
}

}  // namespace
