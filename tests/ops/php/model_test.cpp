// The vocabulary of the PHP area: the settings a customer may change, the
// supported versions, a pool's paths, the error texts and the pool's worker
// numbers.
#include <gtest/gtest.h>

#include <limits>

#include "ops/php/fake_host.hpp"
#include "ops/php/model/php_override.hpp"
#include "ops/php/model/pool_paths.hpp"
#include "ops/php/php_op_error.hpp"
#include "ops/php/supported_versions.hpp"
#include "ops/php/write_pool.hpp"

namespace qorin::ops::php {
namespace {

using testing::account;
using testing::kDebian;
using testing::version;
using E = PhpOpError;

// One row for the test below: the pair handed to PhpOverride::parse and the refusal it must give.
// An empty error means that parse must succeed and return the same pair.
struct OverrideCase {
  std::string name;
  std::string value;
  std::optional<PhpOpError> error;  // nothing: accepted
};

// Each limit is tried on both sides. 512M is 512 * 1024 * 1024 = 536870912 bytes and 524288k is
// 524288 * 1024, the same number, so both sit exactly on the maximum and pass, while 536870913 is
// one byte over. Setting names match by exact case and spacing. A value that is no number at all
// gives InvalidValue, and one that is readable but too large gives ExceedsMaximum.
TEST(PhpOverride, EdgeCases) {
  // Twenty nines are more than 18446744073709551615, the largest unsigned 64-bit number, so the
  // value counts as invalid and not as over the maximum. 18014398509481984K meets the same end by
  // its suffix: 2^54 * 1024 is 2^64, one more than fits.
  const std::string nines(20, '9');
  // The text inside InvalidValue depends on where parsing stopped. Once a size suffix has been
  // split off, a malformed number is quoted without it, so "12.5M" reports "12.5" and "M" reports
  // an empty text. "128MB" ends in no known suffix and is quoted whole, and so are the values that
  // overflow.
  const std::vector<OverrideCase> cases{
      {"memory_limit", "512M", std::nullopt},
      {"memory_limit", "536870912", std::nullopt},
      {"memory_limit", "0", std::nullopt},
      {"memory_limit", "524288k", std::nullopt},
      {"memory_limit", "513M", E::ExceedsMaximum{"513M", 536870912, "memory_limit"}},
      {"memory_limit", "1G", E::ExceedsMaximum{"1G", 536870912, "memory_limit"}},
      {"memory_limit", "536870913", E::ExceedsMaximum{"536870913", 536870912, "memory_limit"}},
      {"memory_limit", "-1", E::InvalidValue{"-1", "memory_limit"}},
      {"memory_limit", "128MB", E::InvalidValue{"128MB", "memory_limit"}},
      {"memory_limit", "12.5M", E::InvalidValue{"12.5", "memory_limit"}},
      {"memory_limit", "M", E::InvalidValue{"", "memory_limit"}},
      {"memory_limit", "", E::InvalidValue{"", "memory_limit"}},
      {"memory_limit", "+64M", E::InvalidValue{"+64", "memory_limit"}},
      {"upload_max_filesize", nines, E::InvalidValue{nines, "upload_max_filesize"}},
      {"upload_max_filesize", "18014398509481984K",
       E::InvalidValue{"18014398509481984K", "upload_max_filesize"}},
      {"post_max_size", "8M", std::nullopt},
      {"max_execution_time", "0", E::InvalidValue{"0", "max_execution_time"}},
      {"max_execution_time", "1", std::nullopt},
      {"max_execution_time", "300", std::nullopt},
      {"max_execution_time", "301", E::ExceedsMaximum{"301", 300, "max_execution_time"}},
      {"max_execution_time", "+30", E::InvalidValue{"+30", "max_execution_time"}},
      {"max_execution_time", " 30", E::InvalidValue{" 30", "max_execution_time"}},
      {"max_execution_time", "30M", E::InvalidValue{"30M", "max_execution_time"}},
      {"max_input_vars", "10000", std::nullopt},
      {"max_input_vars", "10001", E::ExceedsMaximum{"10001", 10000, "max_input_vars"}},
      {"date.timezone", "UTC", std::nullopt},
      {"date.timezone", "Europe/Berlin", std::nullopt},
      {"date.timezone", "America/Argentina/Buenos_Aires", std::nullopt},
      {"date.timezone", "Etc/GMT+5", std::nullopt},
      {"date.timezone", "A/B/C/D", E::InvalidValue{"A/B/C/D", "date.timezone"}},
      {"date.timezone", "Europe//Berlin", E::InvalidValue{"Europe//Berlin", "date.timezone"}},
      {"date.timezone", "/UTC", E::InvalidValue{"/UTC", "date.timezone"}},
      {"date.timezone", "UTC/", E::InvalidValue{"UTC/", "date.timezone"}},
      {"date.timezone", "Europe/Ber lin", E::InvalidValue{"Europe/Ber lin", "date.timezone"}},
      {"date.timezone", "", E::InvalidValue{"", "date.timezone"}},
      {"Memory_Limit", "64M", E::SettingNotAllowed{"Memory_Limit"}},
      {"disable_functions", "", E::SettingNotAllowed{"disable_functions"}},
      {" memory_limit", "64M", E::SettingNotAllowed{" memory_limit"}},
      // The control check runs before the kind's own.
      {"memory_limit", "64M\t", E::ControlCharacter{"memory_limit"}},
      {"memory_limit", "64\nM", E::ControlCharacter{"memory_limit"}},
      {"date.timezone", "UTC\x7f", E::ControlCharacter{"date.timezone"}},
      {"date.timezone", "UTC\xc2\x85", E::ControlCharacter{"date.timezone"}},
      {"max_input_vars", std::string("1\0", 2), E::ControlCharacter{"max_input_vars"}},
      // U+00A0 is no control character; it fails as a value.
      {"date.timezone", "UTC\xc2\xa0", E::InvalidValue{"UTC\xc2\xa0", "date.timezone"}},
  };
  for (const OverrideCase& c : cases) {
    auto parsed = PhpOverride::parse(c.name, c.value);
    if (!c.error) {
      // ASSERT rather than EXPECT, because the next line dereferences the result and a refused
      // value has nothing to dereference. The streamed text calls error() only when the assertion
      // has failed, which is when there is an error to read.
      ASSERT_TRUE(parsed) << c.name << "=" << c.value << ": " << parsed.error().message();
      // The accepted value keeps the customer's spelling: "524288k" comes back as "524288k" and is
      // not turned into a byte count.
      EXPECT_EQ(*parsed, (PhpOverride{c.name, c.value}));
    } else {
      ASSERT_FALSE(parsed) << c.name << "=" << c.value;
      EXPECT_EQ(parsed.error(), *c.error)
          << c.name << "=" << c.value << ": " << parsed.error().message();
    }
  }
}

// These messages quote the customer's input between backticks, so an empty number shows as two
// backticks side by side. The maximum is printed in plain bytes even when the value was given as
// 1G.
TEST(PhpOverride, TextsOfTheRefusals) {
  EXPECT_EQ(PhpOverride::parse("memory_limit", "M").error().message(),
            "`` is not a valid value for `memory_limit`");
  EXPECT_EQ(PhpOverride::parse("memory_limit", "1G").error().message(),
            "`1G` exceeds the maximum of 536870912 allowed for `memory_limit`");
  EXPECT_EQ(PhpOverride::parse("memory_limit", "1\t").error().message(),
            "the value of `memory_limit` cannot contain a control character");
  EXPECT_EQ(PhpOverride::parse("Memory_Limit", "1").error().message(),
            "`Memory_Limit` is not a setting a customer may change");
}

// The check compares text and not numbers: "08.2" and "8.2 " are refused although they could be
// read as 8.2, and "8.10" is not taken for 8.1. The refusal carries the text exactly as it was
// given, trailing space included.
TEST(SupportedVersions, ExactlyTheSixTexts) {
  for (const char* v : {"7.4", "8.0", "8.1", "8.2", "8.3", "8.4"}) {
    EXPECT_TRUE(ensure_supported(v)) << v;
  }
  for (const char* v : {"7.3", "8.5", "8.10", "8", "08.2", "8.2 ", ""}) {
    auto refused = ensure_supported(v);
    ASSERT_FALSE(refused) << v;
    EXPECT_EQ(refused.error(), E(E::UnsupportedVersion{v}));
  }
}

// The version is part of the pool name and the socket name, so two versions of one account do not
// share a socket. The configuration file is named after the account alone, because its directory
// already holds the version. The session and temporary directories carry no version and are
// therefore the same for each pool of the account.
TEST(PoolPaths, OfAliceAndVersion83OnDebian) {
  const PoolPaths p = PoolPaths::for_pool(kDebian, account("alice"), version("8.3"));
  EXPECT_EQ(p.pool_name, "alice-8.3");
  EXPECT_EQ(p.config_path, "/etc/php/8.3/fpm/pool.d/alice.conf");
  EXPECT_EQ(p.socket_path, "/run/qorin/php/alice-8.3.sock");
  EXPECT_EQ(p.socket_directory, "/run/qorin/php");
  EXPECT_EQ(p.home, "/home/alice");
  EXPECT_EQ(p.session_directory, "/home/alice/.qorin/sessions");
  EXPECT_EQ(p.temporary_directory, "/home/alice/.qorin/tmp");
  const distro::RhelAdapter rhel;
  // The same account and version on the other distribution family: the directory there spells 8.3
  // as php83, without the dot.
  EXPECT_EQ(PoolPaths::for_pool(rhel, account("alice"), version("8.3")).config_path,
            "/etc/opt/remi/php83/php-fpm.d/alice.conf");
}

// The rows stand in the order of the error's alternatives, since the loop compares each row's
// position with index(). A new alternative put in the middle shifts the later ones and needs its
// row at the same place. The ExceedsMaximum row uses 2^64 - 1 to show that the maximum is printed
// as an unsigned 64-bit number.
TEST(PhpOpError, TheFifteenTexts) {
  const std::vector<std::pair<PhpOpError, std::string>> rows{
      {E::UnsupportedVersion{"7.3"}, "PHP 7.3 is not a supported version"},
      {E::NotInstalled{"8.3"}, "PHP 8.3 is not installed on this host"},
      {E::SettingNotAllowed{"x"}, "`x` is not a setting a customer may change"},
      {E::InvalidValue{"v", "n"}, "`v` is not a valid value for `n`"},
      {E::ExceedsMaximum{"v", 18446744073709551615u, "n"},
       "`v` exceeds the maximum of 18446744073709551615 allowed for `n`"},
      {E::ControlCharacter{"n"}, "the value of `n` cannot contain a control character"},
      {E::WorkerBudget{257, 1, 256}, "a worker budget of 257 is outside 1..=256"},
      {E::Render{"t"}, "failed to render the php-fpm pool: t"},
      {E::Validation{"out"}, "php-fpm validation failed: out"},
      {E::Reload{"out"}, "php-fpm reload failed: out"},
      {E::Write{"t"}, "failed to write the php-fpm pool: t"},
      {E::PackageManager{"t"}, "the package manager failed: t"},
      {E::EnableService{"t"}, "could not enable the php-fpm service: t"},
      {E::Busy{"alice"}, "another operation for account `alice` is already running"},
      {E::WorkerConnections{64, 32},
       "a worker budget of 64 is more than the 32 database connections each database user of the account is "
       "assured of"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first.index(), i);
    EXPECT_EQ(rows[i].first.message(), rows[i].second);
  }
}

// Validation and reload failures keep their own kind and the command's output untouched, down to
// the trailing newline. The other failures tried here become Write, with the message of the
// original error as its text.
TEST(PhpOpError, FromATransactionalWrite) {
  using S = safe_write::SafeWriteError;
  EXPECT_EQ(E::from_safe_write(S::Validation{"bad pool\n"}), E(E::Validation{"bad pool\n"}));
  EXPECT_EQ(E::from_safe_write(S::Reload{"not active\n"}), E(E::Reload{"not active\n"}));
  const E spawn = E::from_safe_write(S::Spawn{"/usr/sbin/php-fpm8.2", "No such file or directory"});
  EXPECT_EQ(spawn.message(),
            "failed to write the php-fpm pool: could not run /usr/sbin/php-fpm8.2: No such file or "
            "directory");
  // The set includes a failed rollback that wraps another error, so the nested case must also come
  // out as Write with its complete message.
  for (const S& other : {S(S::Render{"x"}), S(S::WriteTemp{}), S(S::Flush{}), S(S::Swap{}),
                         S::rollback_failed(S::Swap{}, "gone"), S(S::LinkTarget{"/etc/p"})}) {
    EXPECT_EQ(E::from_safe_write(other), E(E::Write{other.message()}));
  }
}

// The rows fit whole-number division with a floor of 1: min is n / 8, max is n / 3, and start is
// min + (max - min) / 2. For 50 workers that is 6, 16 and 6 + 5 = 11. For 1 worker both divisions
// give 0 and are raised to 1. Start must stay between min and max, or php-fpm refuses a dynamic
// pool.
TEST(WorkerSettings, SampleRows) {
  struct Row {
    std::uint32_t n, start, min, max;
  };
  for (const Row& r :
       {Row{1, 1, 1, 1}, Row{8, 1, 1, 2}, Row{10, 2, 1, 3}, Row{16, 3, 2, 5}, Row{24, 5, 3, 8},
        Row{50, 11, 6, 16}, Row{100, 22, 12, 33}, Row{256, 58, 32, 85}}) {
    EXPECT_EQ(worker_settings(r.n), (WorkerSettings{r.n, r.start, r.min, r.max})) << r.n;
  }
}

TEST(TerminateTimeout, FirstMaxExecutionTimePlusThirty) {
  // Builds the pair directly, without PhpOverride::parse, so the test can also pass values such as
  // "x" and "+45" that parse refuses.
  auto o = [](std::string name, std::string value) { return PhpOverride{name, value}; };
  EXPECT_EQ(terminate_timeout({o("max_execution_time", "120")}), 150u);
  // With no max_execution_time the result is 300 + 30 = 330. A value that cannot be read as a
  // number, such as "x" below, falls back to the same 330.
  EXPECT_EQ(terminate_timeout({}), 330u);
  EXPECT_EQ(terminate_timeout({o("memory_limit", "64M")}), 330u);
  // The first entry counts here: 60 + 30 = 90, and the later 200 is ignored. post_max_bytes goes
  // the other way and takes the last one.
  EXPECT_EQ(terminate_timeout({o("max_execution_time", "60"), o("max_execution_time", "200")}),
            90u);
  EXPECT_EQ(terminate_timeout({o("max_execution_time", "+45")}), 75u);
  EXPECT_EQ(terminate_timeout({o("max_execution_time", "x")}), 330u);
  // 4294967290 + 30 does not fit in 32 bits. The sum stops at the largest value and does not wrap
  // round to 24, which would end requests after a few seconds.
  EXPECT_EQ(terminate_timeout({o("max_execution_time", "4294967290")}),
            std::numeric_limits<std::uint32_t>::max());
}

// What nginx lets a site's body weigh is read back from the pool file
// written: PHP's own default when the pool sets none, the pool's last
// post_max_size, and the largest setting when 0 (PHP's "no limit") is set.
TEST(PostMaxBytes, ReadBackFromThePoolAsPhpReadsIt) {
  auto o = [](std::string name, std::string value) { return PhpOverride{name, value}; };
  struct Row {
    const char* what;
    std::vector<PhpOverride> overrides;
    std::uint64_t bytes;
  };
  // The shifts are byte counts: 8u << 20 is 8 * 1048576 = 8388608, and 512u << 10 is 524288. The
  // second row holds sizes for other settings, which must leave the default of 8 MiB in place.
  const Row rows[] = {
      {"no setting", {}, 8u << 20},
      {"other settings only", {o("upload_max_filesize", "64M"), o("memory_limit", "1G")}, 8u << 20},
      {"megabytes", {o("post_max_size", "64M")}, 64u << 20},
      {"lower-case kilobytes", {o("post_max_size", "512k")}, 512u << 10},
      {"plain bytes", {o("post_max_size", "1000")}, 1000},
      {"the last one counts", {o("post_max_size", "64M"), o("post_max_size", "2M")}, 2u << 20},
      {"no limit in PHP", {o("post_max_size", "0")}, kMaxSettingBytes},
  };
  for (const Row& row : rows) {
    // Each row is checked twice, once from the overrides in memory and once from the rendered pool
    // text. Both readings must agree, so a change to how the template writes post_max_size has to
    // be matched in pool_post_max_bytes.
    EXPECT_EQ(post_max_bytes(row.overrides), row.bytes) << row.what;
    const PoolInput input{account("alice"), version("8.2"), row.overrides, 4};
    const auto text = render_pool(kDebian, input, PoolPaths::for_pool(kDebian, input.account, input.version));
    ASSERT_TRUE(text) << row.what;
    EXPECT_EQ(pool_post_max_bytes(*text), row.bytes) << row.what;
  }
}

}  // namespace
}  // namespace qorin::ops::php
