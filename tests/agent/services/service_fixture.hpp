// A service implementation over a scripted host of the test's own, called the
// way its routes call it, and the check of a refused reply.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "agent/services/call_method.hpp"
#include "distro/distro.hpp"
#include "support/expect_agent_error.hpp"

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

using qorin::test::expect_error;

}  // namespace qorin::agent::services::testing
