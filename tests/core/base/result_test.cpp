/*
 * Exercises the result type through small functions that fail on demand, covering values, errors,
 * propagation out of a nested call and move-only contents.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qorin::core {
namespace {

struct Oops {
  std::string text;
};

Result<int, Oops> half(int x) {
  if (x % 2 != 0) return Err{Oops{"odd"}};
  return x / 2;
}

Result<void, Oops> check(bool ok) {
  if (!ok) return Err{Oops{"no"}};
  return {};
}

Result<void, Oops> chained(bool ok) {
  // Returns early with the error of check, so "no" must reach the caller of chained unchanged.
  QORIN_TRY_VOID(check(ok));
  return {};
}

TEST(Result, CarriesValueOrError) {
  auto good = half(8);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "odd");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, VoidAndPropagation) {
  EXPECT_TRUE(chained(true));
  auto r = chained(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no");
}

TEST(Result, MoveOnlyValues) {
  Result<std::unique_ptr<int>, Oops> r = std::make_unique<int>(7);
  // A unique_ptr cannot be copied, so the value has to be moved out of an rvalue result.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

}  // namespace
}  // namespace qorin::core
