// The account area's values: stored-password classes, quota block counts,
// the reader of the quota report, and the error texts clients see.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ops/accounts/account_error.hpp"
#include "ops/accounts/model/stored_password.hpp"
#include "ops/accounts/quota_blocks.hpp"

namespace qorin::ops::accounts {
namespace {

// The rows fix an order of tests. An empty field is Empty; one made up of "!" and "*" alone is
// NoPassword, whatever their order; of the rest, a leading "!" makes it LockedHash and anything
// else is Usable. So "*x" is Usable although it begins with a mark, and a "!" at the end of a
// field locks nothing.
TEST(StoredPassword, ClassifiesTheShadowField) {
  struct Case {
    const char* field;
    StoredPassword want;
  };
  const Case cases[] = {
      {"", StoredPassword::Empty},
      {"!", StoredPassword::NoPassword},
      {"*", StoredPassword::NoPassword},
      {"!!", StoredPassword::NoPassword},
      {"!*", StoredPassword::NoPassword},
      {"*!", StoredPassword::NoPassword},
      {"!$y$j9T$salt$hash", StoredPassword::LockedHash},
      {"!!$6$x", StoredPassword::LockedHash},
      {"!\xc3\xa9", StoredPassword::LockedHash},  // a multi-byte character is "other"
      {"$y$j9T$salt$hash", StoredPassword::Usable},
      {"*x", StoredPassword::Usable},
      {"\xc3\xa9!", StoredPassword::Usable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(StoredPassword::classify(c.field), c.want);
  }
}

// A block is 1024 bytes and a started block counts whole. The last row rules out rounding by
// adding 1023 first: 2^64 - 1 + 1023 wraps to 1022, which would divide to 0 blocks, where the
// right answer is 2^54.
TEST(QuotaBlocks, BytesRoundUpToWholeBlocksWithoutOverflow) {
  struct Case {
    std::uint64_t bytes;
    const char* argument;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {1023, "1"},
      {1024, "1"},
      {1025, "2"},
      {18446744073709550592ull, "18014398509481983"},  // 2^64 - 1024
      {18446744073709551615ull, "18014398509481984"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(QuotaBlocks::from_bytes(c.bytes).as_argument(), c.argument);
  }
}

// Two texts are joined here. The mounts give the device of the last line whose mount point is
// exactly /home, and the report gives the fourth field of the first readable line of that device.
// No device, or no such line, means no limit.
TEST(QuotaBlocks, HardLimitComesOnlyFromTheLineOfTheDeviceMountedOnHome) {
  // The root filesystem and one mounted below /home stand beside /home itself, so a match by
  // prefix or by position would pick the wrong device.
  const std::string mounts =
      "/dev/sda1 / ext4 rw,usrquota 0 0\n"
      "/dev/sdb1 /home ext4 rw,usrquota 0 0\n"
      "/dev/sdc1 /home/backup ext4 rw,usrquota 0 0\n";
  struct Case {
    const char* name;
    std::string mounts;
    std::string report;
    std::optional<std::uint64_t> want;
  };
  // Stars after the number are dropped, but a lone star leaves no digits and makes the line
  // unreadable, as does a minus sign or too few fields; reading then goes on to the device's next
  // line. A value of 2^64 gives no limit instead of wrapping to 0, which matters because 0 is
  // itself an answer.
  const Case cases[] = {
      {"one line", mounts, "/dev/sdb1 100 1048576 1048576 0 7 0 0\n", 1048576},
      {"over the limit", mounts, "  /dev/sdb1 2000* 1000 1048576* 6days 7 0 0\n", 1048576},
      {"several stars", mounts, "/dev/sdb1 1 2 3** 0\n", 3},
      {"a plus sign", mounts, "/dev/sdb1 1 2 +3 0\n", 3},
      {"zero is a limit", mounts, "/dev/sdb1 1 0 0 0 1 0 0\n", 0},
      {"another filesystem first", mounts,
       "/dev/sda1 5 6 7 0 1 0 0\n/dev/sdb1 5 6 8 0 1 0 0\n", 8},
      {"a filesystem below /home", mounts, "/dev/sdc1 5 6 7 0 1 0 0\n", std::nullopt},
      {"only another filesystem", mounts, "/dev/sda1 5 6 7 0 1 0 0\n", std::nullopt},
      {"three fields, then a readable line", mounts,
       "/dev/sdb1 5 6\n/dev/sdb1 5 6 9 0\n", 9},
      {"an unreadable field, then a readable line", mounts,
       "/dev/sdb1 5 6 -1 0\n/dev/sdb1 5 6 * 0\n/dev/sdb1 5 6 10 0\n", 10},
      {"past 64 bits", mounts, "/dev/sdb1 5 6 18446744073709551616 0\n", std::nullopt},
      {"the largest", mounts, "/dev/sdb1 5 6 18446744073709551615 0\n", 18446744073709551615ull},
      {"a header only", mounts,
       "Disk quotas for user shop (uid 1001): \n     Filesystem  blocks   quota   limit\n",
       std::nullopt},
      {"nothing mounted on /home", "/dev/sda1 / ext4 rw 0 0\n", "/dev/sda1 5 6 7 0\n", std::nullopt},
      {"/home/ is not /home", "/dev/sdb1 /home/ ext4 rw 0 0\n", "/dev/sdb1 5 6 7 0\n", std::nullopt},
      {"the mount in effect decides", mounts + "/dev/sdd1 /home xfs rw,uquota 0 0\n",
       "/dev/sdb1 5 6 7 0\n/dev/sdd1 5 6 11 0\n", 11},
      {"CRLF", mounts, "/dev/sdb1 5 6 12\r\n", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = QuotaBlocks::parse_hard_limit(c.report, c.mounts, "/home");
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->blocks, *c.want);
    } else {
      // The streamed value is evaluated only when the expectation fails, which is when got holds a
      // value, so the dereference never meets an empty optional.
      EXPECT_FALSE(got.has_value()) << got->blocks;
    }
  }
}

// Kind and text are compared separately because callers can branch on the kind while clients read
// the text. The host_state and crontab rows show that the factory puts its own sentence before the
// detail it is given, so callers pass the bare detail. A status of -1 is printed as it is.
TEST(AccountError, DisplayTexts) {
  struct Case {
    AccountError error;
    AccountError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {AccountError::invalid_name(), AccountError::Kind::InvalidName, "invalid account name"},
      {AccountError::already_exists("shop"), AccountError::Kind::AlreadyExists,
       "account 'shop' already exists"},
      {AccountError::not_found("shop"), AccountError::Kind::NotFound, "account 'shop' was not found"},
      {AccountError::busy("shop"), AccountError::Kind::Busy,
       "another operation is already running for account 'shop'"},
      {AccountError::command_exited("/usr/sbin/useradd", 9), AccountError::Kind::CommandFailed,
       "/usr/sbin/useradd failed with status 9"},
      {AccountError::command_exited("/usr/sbin/useradd", -1), AccountError::Kind::CommandFailed,
       "/usr/sbin/useradd failed with status -1"},
      {AccountError::command_not_started("/usr/bin/id", "Permission denied (os error 13)"),
       AccountError::Kind::CommandNotStarted,
       "could not run /usr/bin/id: Permission denied (os error 13)"},
      {AccountError::unreadable_output("/usr/bin/id"), AccountError::Kind::UnreadableOutput,
       "could not read the output of /usr/bin/id"},
      {AccountError::php_pools("x"), AccountError::Kind::PhpPools,
       "the account's php-fpm pools could not be removed: x"},
      {AccountError::databases("x"), AccountError::Kind::Databases,
       "the account's databases could not be removed: x"},
      {AccountError::sites("x"), AccountError::Kind::Sites,
       "the account's sites could not be inspected: x"},
      {AccountError::host_state("could not read /etc/passwd"), AccountError::Kind::HostState,
       "could not inspect a home directory or the password database: could not read /etc/passwd"},
      {AccountError::crontab("x"), AccountError::Kind::Crontab,
       "the account's crontab could not be inspected: x"},
      {AccountError::logins_inspection("x"), AccountError::Kind::LoginsInspection,
       "the account's sftp logins could not be inspected: x"},
      {AccountError::sftp_logins("x"), AccountError::Kind::SftpLogins,
       "the account's sftp logins could not be removed: x"},
      {AccountError::ftps_logins("x"), AccountError::Kind::FtpsLogins,
       "the account's ftps logins could not be removed: x"},
      {AccountError::processes("x"), AccountError::Kind::Processes,
       "the account's processes could not be ended: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

// Trimming comes before counting, so the leading blanks of the first text use up none of its 2
// characters. In the second, 3 characters take 2 + 3 + 4 = 9 bytes; a cut at 3 bytes would split
// the second character and leave broken UTF-8.
TEST(AccountError, TrimmedPrefixCountsCharactersNotBytes) {
  EXPECT_EQ(trimmed_prefix("  abc \n", 2), "ab");
  EXPECT_EQ(trimmed_prefix("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80x", 3), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(trimmed_prefix("\xe2\x80\x83 word \xe2\x80\x83", 512), "word");  // Unicode white space
  EXPECT_EQ(trimmed_prefix(" \n ", 512), "");
}

}  // namespace
}  // namespace qorin::ops::accounts
