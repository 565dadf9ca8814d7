#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace qorin::ops::monitor::testing {

// A text captured from a real host, kept under tests/ops/monitor/data.
inline std::string captured(const std::string& name) {
  std::ifstream in(std::string(QORIN_SOURCE_DIR) + "/tests/ops/monitor/data/" + name,
                   std::ios::binary);
  if (!in) throw std::runtime_error("missing test data " + name);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace qorin::ops::monitor::testing
