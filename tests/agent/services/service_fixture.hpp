// A service implementation over a scripted host of the test's own, called the
// way its routes call it, and the check of a refused reply.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "agent/services/call_method.hpp"
#include "distro/distro.hpp"

namespace qorin::agent::services::testing {

template <class Impl, class Host>
class ServiceTest : public ::testing::Test {
 protected:
  template <class Method, class Req>
  auto call(Method method, Req&& request) {
    return call_method(*impl_, method, std::forward<Req>(request));
  }
  const distro::DebianAdapter debian_;
  std::shared_ptr<Host> host_ = std::make_shared<Host>();
  std::shared_ptr<const Impl> impl_ = std::make_shared<const Impl>(host_, debian_);
};

// Refusals carry no detail: the message says it all.
template <class Resp>
void expect_error(const Resp& reply, int code, const std::string& message) {
  ASSERT_TRUE(reply.has_error()) << reply.DebugString();
  EXPECT_EQ(reply.error().code(), code);
  EXPECT_EQ(reply.error().message(), message);
  EXPECT_EQ(reply.error().detail(), "");
}

}  // namespace qorin::agent::services::testing
