/*
 * Checks that the messages module links and returns a non-null module pointer.
 */
#include <gtest/gtest.h>
#include "server/messages/messages.h"
TEST(Tmp, Builds) { EXPECT_NE(zq_messages_module(), nullptr); }
