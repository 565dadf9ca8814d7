/*
 * Holds systemd_escape to a table of paths and the unit name fragments they must become: leading
 * slashes vanish, later ones turn into dashes.
 */
#include <gtest/gtest.h>

#include "ops/logins/systemd_escape.hpp"

namespace qorin::ops::logins {
namespace {

TEST(SystemdEscape, PathsBecomeUnitNameFragments) {
  struct Case {
    const char* path;
    const char* want;
  };
  // //a//b/ loses both leading slashes but keeps the rest one for one, which gives a--b-.
  const Case cases[] = {
      {"/var/lib/qorin-sftp/shop/home", "var-lib-qorin\\x2dsftp-shop-home"},
      {"/var/lib/qorin-ftps/shop/home", "var-lib-qorin\\x2dftps-shop-home"},
      {"/", ""},
      {"///", ""},
      {"", ""},
      {"//a//b/", "a--b-"},
      {"a.b_c", "a.b_c"},
      {"AZaz09", "AZaz09"},
      {"\xc3\xa9", "\\xc3\\xa9"},
      {"a b\\c", "a\\x20b\\x5cc"},
      {"\x7f\x01", "\\x7f\\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(systemd_escape(c.path), c.want);
  }
}

}  // namespace
}  // namespace qorin::ops::logins
