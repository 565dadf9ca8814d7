/*
 * Checks both ends of the port range from a small table: 1 to 65535 come back unchanged, 0 has its
 * own message, and a larger number is quoted in its refusal. The inputs are 32 bits wide, so an
 * oversized number reaches the parser uncut.
 */
#include "core/validation/port.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qorin::core::validation {
namespace {

TEST(Port, BoundsByTable) {
  struct Case {
    std::uint32_t value;
    std::string outcome;  // "" for accepted
  };
  const std::vector<Case> cases = {
      {1, ""},
      {80, ""},
      {65535, ""},
      {0, "a port cannot be 0"},
      {65536, "`65536` is above the highest port, 65535"},
      {65616, "`65616` is above the highest port, 65535"},  // wraps to 80 in 16 bits
      {4294967295u, "`4294967295` is above the highest port, 65535"},
  };
  for (const auto& c : cases) {
    auto r = Port::parse(c.value);
    if (c.outcome.empty()) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(r->value(), c.value);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message(), c.outcome);
    }
  }
}

}  // namespace
}  // namespace qorin::core::validation
