/*
 * Checks the helpers behind login management as text in, text out: picking an account's logins
 * from passwd text, building useradd, userdel and chpasswd input, making a locked password field
 * and reading one back from a shadow line. No account tool runs; only the locked field is checked
 * against the system's crypt library.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

#include "ops/logins/login_tools.hpp"

namespace qorin::ops::logins {
namespace {

using core::validation::AccountName;
using core::validation::FtpsUserName;

// Keeps order and repeats, so comparing the result also checks that jail_logins sorts and drops
// duplicates.
std::vector<std::string> names(const std::vector<FtpsUserName>& logins) {
  std::vector<std::string> out;
  for (const auto& l : logins) out.push_back(l.str());
  return out;
}

// A login counts when its name is the account, one "_" and a suffix without a further "_", and its
// home field equals root exactly. For root /var/lib/qorin-ftps/shop, a home of root plus "/" or
// "/home" is left out, and shopx_web is not shop's although the names begin alike.
TEST(JailLogins, OnlyTheAccountsNamesHomedExactlyAtTheJailRoot) {
  const std::string root = "/var/lib/qorin-ftps/shop";
  struct Case {
    const char* name;
    std::string passwd;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"sorted by bytes",
       "shop_web:x:1001:1001::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n"
       "shop_a1:x:1001:1001::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n",
       {"shop_a1", "shop_web"}},
      {"prefix homed elsewhere", "shop_web:x:1001:1001::/home/shop:/usr/sbin/nologin\n", {}},
      {"another account's name in the jail",
       "shopx_web:x:1002:1002::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n"
       "blog_web:x:1003:1003::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n",
       {}},
      {"the account itself", "shop:x:1001:1001::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n", {}},
      {"trailing slash", "shop_web:x:1001:1001::/var/lib/qorin-ftps/shop/:/usr/sbin/nologin\n", {}},
      {"the mount point", "shop_web:x:1001:1001::/var/lib/qorin-ftps/shop/home:/bin/sh\n", {}},
      {"duplicates once",
       "shop_web:x:1001:1001::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n"
       "shop_web:x:1001:1001::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n",
       {"shop_web"}},
      {"suffix with an underscore",
       "shop_a_b:x:1001:1001::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(jail_logins<FtpsUserName>(c.passwd, AccountName::parse("shop").value(), root)),
              c.want);
  }
}

TEST(LoginTools, ArgumentsAndInputs) {
  // The uid and gid differ here so that swapping them would show. Without --non-unique, useradd
  // refuses a uid that is already in use.
  EXPECT_EQ(useradd_arguments("/j", "/sbin/nologin", "g", 1001, 1002, "shop_web"),
            (std::vector<std::string>{"--home-dir", "/j", "--no-create-home", "--shell",
                                      "/sbin/nologin", "--groups", "g", "--non-unique", "--uid",
                                      "1001", "--gid", "1002", "shop_web"}));
  EXPECT_EQ(userdel_arguments("shop_web"), (std::vector<std::string>{"--force", "shop_web"}));
  EXPECT_EQ(chpasswd_input("shop_web", "Pw-1"), "shop_web:Pw-1\n");
}

// The field a suspended login's new password is stored as: locked, a hash
// of exactly that password, never the password itself, and one line of one
// shadow field whatever the password holds.
TEST(LoginTools, ALockedPasswordFieldHoldsAHashOfThePassword) {
  // Stored raw, the colon would end the shadow field early and the newline would end the record;
  // the leading "!" must be hashed as part of the password, not read as a lock mark.
  const std::string passwords[] = {"Pw-1", "a.b_c=d+e-f", std::string(128, 'x'), "with:colon",
                                   "line\nbreak", "!leading-bang"};
  for (const auto& password : passwords) {
    SCOPED_TRACE(password.substr(0, 20));
    const auto field = locked_password_field(password);
    ASSERT_TRUE(field);
    ASSERT_EQ(field->rfind("!$y$", 0), 0u) << *field;
    EXPECT_EQ(field->find_first_of(":\n"), std::string::npos);
    EXPECT_EQ(field->find(password), std::string::npos);
    // Past the "!" is the full crypt string, which carries its own parameters and salt, so crypt_r
    // can take it as the setting and must return it unchanged for the same password.
    const std::string hash = field->substr(1);
    crypt_data data{};
    EXPECT_EQ(std::string(::crypt_r(password.c_str(), hash.c_str(), &data)), hash);
    // A fresh salt each time: one password gives two different fields.
    EXPECT_NE(*locked_password_field(password), *field);
  }
  // crypt would stop at the NUL and store a shorter password than asked;
  // the library refuses a passphrase over 512 bytes.
  EXPECT_FALSE(locked_password_field(std::string("ab\0cd", 5)));
  EXPECT_FALSE(locked_password_field(std::string(513, 'x')));
}

TEST(LoginTools, ShadowPasswordField) {
  struct Case {
    const char* out;
    std::optional<std::string> want;
  };
  // An empty field and no answer are different results: "shop_web::19000" gives "", while another
  // name or a line without a colon gives nullopt. Only the first line is read, so an entry after a
  // blank line is not found, and a trailing "\r" is not part of the field.
  const Case cases[] = {
      {"shop_web:!$y$x:19000:0:99999:7:::\n", "!$y$x"},
      {"shop_web::19000::::::\n", ""},
      {"shop_web:*\r\n", "*"},
      {"shop_web:$y$h", "$y$h"},
      {"shop_web:a\nother:b\n", "a"},
      {"shop_webx:a:\n", std::nullopt},
      {"shop_web\n", std::nullopt},
      {"", std::nullopt},
      {"\nshop_web:a\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(shadow_password_field(c.out, "shop_web"), c.want);
  }
}

}  // namespace
}  // namespace qorin::ops::logins
