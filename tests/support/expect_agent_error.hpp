// A reply that carries an AgentError with exactly this code and message.
// Refusals carry no detail: the message says it all.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qorin::test {

template <class Resp>
void expect_error(const Resp& reply, int code, const std::string& message) {
  ASSERT_TRUE(reply.has_error()) << reply.DebugString();
  EXPECT_EQ(reply.error().code(), code);
  EXPECT_EQ(reply.error().message(), message);
  EXPECT_EQ(reply.error().detail(), "");
}

}  // namespace qorin::test
