/*
 * Checks account names and the four kinds of name built from them: databases, database users, FTPS
 * users and SFTP users. A derived name is the account, an underscore and a suffix; for_account
 * builds it from the parts, and decode takes the full name and accepts it only if it belongs to
 * the given account. The tables fix the length limits, the allowed characters and the wording of
 * each refusal.
 */
#include "core/validation/name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorin::core::validation {
namespace {

// Unwraps the result without looking at it, so it is meant for names that are known to be valid.
AccountName account(std::string_view text) { return AccountName::parse(text).value(); }

// A name is 3 to 30 bytes, starts with a lowercase letter and goes on with lowercase letters,
// digits or underscores. Trailing and doubled underscores are allowed, as in `shop_` and `s__1`.
TEST(AccountName, AcceptsAndRefusesByTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The case with a zero byte carries its length of 5, because without it the string would end
  // after `sh` and be refused for being short instead.
  const std::vector<Case> cases = {
      {"abc", true},
      {std::string(30, 'a'), true},
      {"shop_", true},
      {"s__1", true},
      {"a99", true},
      {"ab", false},
      {std::string(31, 'a'), false},
      {"", false},
      {"1shop", false},
      {"_shop", false},
      {"Shop", false},
      {"shoP", false},
      {"shop-eu", false},
      {"shop.eu", false},
      {"shop/eu", false},
      {"..a", false},
      {"sh\xc3\xa9p", false},            // é
      {"\xd1\x95hop", false},            // Cyrillic dze, a look-alike of s
      {" shop", false},
      {"shop ", false},
      {"shop\n", false},
      {std::string("sh\0op", 5), false},
      {"sh\xff\xfeop", false},
      {std::string(4 * 1024 * 1024, 'a'), false},
  };
  for (const auto& c : cases) {
    auto r = AccountName::parse(c.text);
    // Cutting the text keeps the four-megabyte input out of the failure output.
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 40);
    if (r) {
      EXPECT_EQ(r->as_str(), c.text);
    } else {
      // Length and character errors share this one message, unlike the derived names below, which
      // say what was wrong.
      EXPECT_EQ(r.error().message(), "invalid account name");
    }
  }
}

TEST(AccountName, ComparesAndOrdersByText) {
  EXPECT_EQ(account("shop"), account("shop"));
  EXPECT_NE(account("shop"), account("shop1"));
  EXPECT_LT(account("abc"), account("abd"));
}

// The suffix may not contain an underscore. If it could, account `shop` with `eu_blog` and account
// `shop_eu` with `blog` would both give `shop_eu_blog`, and a name would no longer tell whose it
// is.
TEST(PrefixedNames, ForAccountByTable) {
  struct Case {
    std::string account;
    std::string suffix;
    std::string db;       // DatabaseName outcome: the name or the message
    std::string db_user;  // DbUserName outcome
  };
  const std::string acc30(30, 'a');
  // The limits count the whole name. With a 30-byte account, suffix `ab` gives 30 + 1 + 2 = 33
  // bytes, which fits a database name but not a user name; 33 bytes of suffix give 64, the longest
  // database name. In messages, control and invisible characters appear escaped, while ä is shown
  // as it is.
  const std::vector<Case> cases = {
      {"shop", "blog", "shop_blog", "shop_blog"},
      {"shop", "", "database name is empty", "database user name is empty"},
      {"shop", "Blog", "database name contains an unexpected character: 'B'",
       "database user name contains an unexpected character: 'B'"},
      {"shop", "my_db", "database name contains an unexpected character: '_'",
       "database user name contains an unexpected character: '_'"},
      {"shop", "a-b", "database name contains an unexpected character: '-'",
       "database user name contains an unexpected character: '-'"},
      {"shop", "a\\", "database name contains an unexpected character: '\\\\'",
       "database user name contains an unexpected character: '\\\\'"},
      {"shop", "a'", "database name contains an unexpected character: '\\''",
       "database user name contains an unexpected character: '\\''"},
      {"shop", "\t", "database name contains an unexpected character: '\\t'",
       "database user name contains an unexpected character: '\\t'"},
      {"shop", std::string("\0", 1), "database name contains an unexpected character: '\\0'",
       "database user name contains an unexpected character: '\\0'"},
      {"shop", "\x7f", "database name contains an unexpected character: '\\u{7f}'",
       "database user name contains an unexpected character: '\\u{7f}'"},
      {"shop", "\xc3\xa4", "database name contains an unexpected character: '\xc3\xa4'",
       "database user name contains an unexpected character: '\xc3\xa4'"},
      {"shop", "\xe2\x80\x8b", "database name contains an unexpected character: '\\u{200b}'",
       "database user name contains an unexpected character: '\\u{200b}'"},
      {acc30, "ab", acc30 + "_ab", "database user name is 33 bytes, over MySQL's 32-byte limit"},
      {acc30, "a", acc30 + "_a", acc30 + "_a"},
      {acc30, std::string(33, 'x'), acc30 + "_" + std::string(33, 'x'),
       "database user name is 64 bytes, over MySQL's 32-byte limit"},
      {acc30, std::string(34, 'x'), "database name is 65 bytes, over MySQL's 64-byte limit",
       "database user name is 65 bytes, over MySQL's 32-byte limit"},
  };
  for (const auto& c : cases) {
    auto acc = account(c.account);
    auto db = DatabaseName::for_account(acc, c.suffix);
    // The explicit std::string gives both branches of the conditional the same type.
    EXPECT_EQ(db ? std::string(db->as_str()) : db.error().message(), c.db) << c.suffix;
    auto user = DbUserName::for_account(acc, c.suffix);
    EXPECT_EQ(user ? std::string(user->as_str()) : user.error().message(), c.db_user)
        << c.suffix;
  }
}

// Checks the error's fields as well as the edge, so callers can rely on kind and length without
// reading the message: 30 + 1 + 34 is 65.
TEST(PrefixedNames, DatabaseNameLengthBoundary) {
  const auto acc = account(std::string(30, 'a'));
  EXPECT_TRUE(DatabaseName::for_account(acc, std::string(32, 'x')));  // 63 bytes
  EXPECT_TRUE(DatabaseName::for_account(acc, std::string(33, 'x')));  // 64 bytes
  auto too_long = DatabaseName::for_account(acc, std::string(34, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, DatabaseNameError::Kind::TooLong);
  EXPECT_EQ(too_long.error().length, 65u);
}

// FTPS and SFTP names have the same 32-byte limit as database users, but the message names useradd
// as its source.
TEST(PrefixedNames, LoginNamesHaveTheirOwnWording) {
  const auto acc = account("shop");
  const auto acc30 = account(std::string(30, 'a'));
  EXPECT_EQ(FtpsUserName::for_account(acc, "").error().message(), "ftps user name is empty");
  EXPECT_EQ(FtpsUserName::for_account(acc, "X").error().message(),
            "ftps user name contains an unexpected character: 'X'");
  EXPECT_EQ(FtpsUserName::for_account(acc30, "ab").error().message(),
            "ftps user name is 33 bytes, over the 32-byte useradd limit");
  EXPECT_EQ(SftpUserName::for_account(acc, "").error().message(), "sftp user name is empty");
  EXPECT_EQ(SftpUserName::for_account(acc, ".").error().message(),
            "sftp user name contains an unexpected character: '.'");
  EXPECT_EQ(SftpUserName::for_account(acc30, "ab").error().message(),
            "sftp user name is 33 bytes, over the 32-byte useradd limit");
  EXPECT_EQ(SftpUserName::for_account(acc, "x1")->as_str(), "shop_x1");
}

// Decoding is the reverse of for_account: the account and an underscore must come first, and the
// rest must be a valid suffix. `shop_eu_blog` therefore belongs to `shop_eu` and not to `shop`,
// for which the rest would be `eu_blog`.
TEST(PrefixedNames, DecodeByTable) {
  struct Case {
    std::string account;
    std::string full;
    bool db;
    bool db_user;
  };
  // The 35-byte name separates the two columns: it is within the 64 bytes of a database name and
  // over the 32 of the user names.
  const std::vector<Case> cases = {
      {"shop", "shop_blog", true, true},
      {"shop", "shop", false, false},
      {"shop", "shop_", false, false},
      {"shop", "shop_Blog", false, false},
      {"shop", "shopx_blog", false, false},
      {"shop", "xshop_blog", false, false},
      {"shop", "shop_" + std::string(30, 'x'), true, false},  // 35 bytes
      {"shop_eu", "shop_eu_blog", true, true},
      {"shop", "shop_eu_blog", false, false},
      {"shop", "shop_bl\xc3\xb6g", false, false},
      {"shop", std::string("shop_a\0", 7), false, false},
  };
  for (const auto& c : cases) {
    auto acc = account(c.account);
    auto db = DatabaseName::decode(acc, c.full);
    EXPECT_EQ(db.has_value(), c.db) << c.account << " " << c.full;
    if (db) {
      EXPECT_EQ(db->as_str(), c.full);
    }
    // The three user name kinds have the same suffix rules and the same limit, so one expected
    // column serves them all.
    EXPECT_EQ(DbUserName::decode(acc, c.full).has_value(), c.db_user) << c.full;
    EXPECT_EQ(FtpsUserName::decode(acc, c.full).has_value(), c.db_user) << c.full;
    EXPECT_EQ(SftpUserName::decode(acc, c.full).has_value(), c.db_user) << c.full;
  }
}

}  // namespace
}  // namespace qorin::core::validation
