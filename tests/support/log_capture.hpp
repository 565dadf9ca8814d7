#pragma once
// The daemon's log lines written while one of these lives, for tests that
// check what an operation logged: the logger writes to standard output.

#include <gtest/gtest.h>

#include <string>

#include "core/log.hpp"

namespace qorin::test {

class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStdout(); }
  std::string text() {
    log::flush();
    return ::testing::internal::GetCapturedStdout();
  }
};

}  // namespace qorin::test
