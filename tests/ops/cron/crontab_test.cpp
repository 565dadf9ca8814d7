// The crontab spool with the real crontab program in the sandbox (its /var
// is private there): reading, installing, the read limit, the bytes of
// foreign lines, and the refusal of accounts that are not hosting accounts.
#include <signal.h>

#include <cerrno>

#include "ops/cron/crontab_spool.hpp"
#include "ops/cron/fake_host.hpp"
#include "ops/cron/sandbox_support.hpp"

using namespace std::string_literals;

namespace qorin::ops::cron {
namespace {

using namespace testing;  // NOLINT
using core::privs::PrivError;

const std::string kScratch = "/run/qorin/scratch";

class Spool : public ::testing::Test {
 protected:
  void SetUp() override {
    uid_ = make_account("spool");
    ASSERT_NE(uid_, 0u);
    (void)shell("crontab -u spool -r 2>/dev/null");
  }
  CrontabSpool spool_{kDebian};
  uid_t uid_ = 0;
};

// A table of exactly `size` bytes of comment lines.
std::string table_of(std::size_t size) {
  std::string text;
  while (text.size() + 1000 <= size) text += "#" + std::string(998, 'x') + "\n";
  const std::size_t rest = size - text.size();
  if (rest > 0) text += "#" + std::string(rest - 2, 'y') + "\n";
  return text;
}

TEST_F(Spool, AccountWithoutCrontabReadsAsNothing) {
  auto r = spool_.read(name_of("spool"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->has_value());
}

TEST_F(Spool, EmptyTableReadsEmpty) {
  ASSERT_TRUE(spool_.install(name_of("spool"), ""));
  auto r = spool_.read(name_of("spool"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::optional<std::string>(""));
}

TEST_F(Spool, ForeignBytesComeBackUnchanged) {
  const std::string text = "# lead\n#\xff\xfe\n\n# a\0b\x01\t\n5 4 * * * echo \xff\n"s;
  ASSERT_TRUE(spool_.install(name_of("spool"), text));
  EXPECT_EQ(listed_table("spool"), text);
  auto r = spool_.read(name_of("spool"));
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, text);
}

// Debian's `crontab -l` prints a carriage return as the two characters "\r"
// and a written "\r" as itself, so the two cannot be told apart in what the
// agent reads: after a change, a line that held a carriage return holds
// "\r". This pins the program's behaviour that the agent's tables follow.
TEST_F(Spool, CarriageReturnIsListedAsBackslashR) {
  ASSERT_EQ(install_table("spool", "# dos\r\n# typed \\r\n"), 0);
  auto r = spool_.read(name_of("spool"));
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, "# dos\\r\n# typed \\r\n");
}

TEST_F(Spool, ReadKeepsUpToTheLimit) {
  const std::string fits = table_of(CrontabSpool::kOutputLimit);
  ASSERT_EQ(fits.size(), 262144u);
  ASSERT_EQ(install_table("spool", fits), 0);
  auto r = spool_.read(name_of("spool"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(**r, fits);

  // Debian's crontab itself takes tables up to 300,000 bytes.
  ASSERT_EQ(install_table("spool", table_of(CrontabSpool::kOutputLimit + 1)), 0);
  auto over = spool_.read(name_of("spool"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), CronError::crontab_refused(-2));
}

TEST_F(Spool, TooMuchOutputKillsTheProgram) {
  // A crontab that prints one byte too many and then never ends.
  BoundProgram fake("/usr/bin/crontab",
                    "#!/bin/sh\necho $$ > /run/qorin-fake-crontab.pid\n"
                    "head -c 262145 /dev/zero\nexec sleep 600\n");
  ASSERT_TRUE(fake.active());
  auto r = spool_.read(name_of("spool"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CronError::crontab_refused(-2));
  const pid_t pid = std::stoi(slurp("/run/qorin-fake-crontab.pid"));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Spool, StatusesOfAFailedRead) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::int32_t> status;  // nothing: "no crontab"
  };
  const Case cases[] = {
      {"no crontab", "echo 'no crontab for spool' >&2; exit 1", std::nullopt},
      {"other failure", "echo 'spool: permission denied' >&2; exit 1", 1},
      {"output beside the message", "echo '# x'; echo 'no crontab for spool' >&2; exit 1", 1},
      {"exit code kept", "exit 7", 7},
      {"signal", "kill -KILL $$", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundProgram fake("/usr/bin/crontab", "#!/bin/sh\n" + c.script + "\n");
    ASSERT_TRUE(fake.active());
    auto r = spool_.read(name_of("spool"));
    if (!c.status) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), CronError::crontab_refused(*c.status));
    }
  }
}

TEST_F(Spool, NonHostingAccountsAreRefusedBeforeCrontabRuns) {
  ASSERT_EQ(install_table("root", "# root's own\n"), 0);
  for (const char* who : {"root", "daemon", "nosuchuser"}) {
    SCOPED_TRACE(who);
    auto read = spool_.read(name_of(who));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), CronError::Kind::Privileged);
    auto install = spool_.install(name_of(who), "# taken over\n");
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error().kind(), CronError::Kind::Privileged);
  }
  EXPECT_EQ(spool_.read(name_of("nosuchuser")).error(),
            CronError::privileged(PrivError(PrivError::Kind::NoSuchAccount)));
  EXPECT_EQ(listed_table("root"), "# root's own\n");
  EXPECT_EQ(listed_table("daemon"), "<none>");
}

TEST_F(Spool, TableTooLargeToReadBackIsNotInstalled) {
  ASSERT_TRUE(spool_.install(name_of("spool"), "# before\n"));
  auto r = spool_.install(name_of("spool"), table_of(CrontabSpool::kOutputLimit + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CronError::crontab_refused(-2));
  EXPECT_EQ(listed_table("spool"), "# before\n");
  ASSERT_TRUE(spool_.install(name_of("spool"), table_of(CrontabSpool::kOutputLimit)));
}

TEST_F(Spool, RefusedInstallLeavesNoScratchFile) {
  ASSERT_TRUE(spool_.install(name_of("spool"), "# before\n"));
  auto r = spool_.install(name_of("spool"), "not a cron line\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CronError::crontab_refused(1));
  EXPECT_EQ(listed_table("spool"), "# before\n");
  EXPECT_TRUE(fs::is_empty(kScratch));
}

TEST_F(Spool, ScratchDirectoryIsSetBackTo0700) {
  ASSERT_TRUE(spool_.install(name_of("spool"), "# one\n"));
  EXPECT_EQ(meta(kScratch).mode, 0700u);
  EXPECT_EQ(meta(kScratch).uid, 0u);
  sh("chmod 0777 " + kScratch);
  ASSERT_TRUE(spool_.install(name_of("spool"), "# two\n"));
  EXPECT_EQ(meta(kScratch).mode, 0700u);
  EXPECT_TRUE(fs::is_empty(kScratch));
}

TEST_F(Spool, ScratchLinkIsRefused) {
  sh("rm -rf " + kScratch + " && mkdir -p /run/qorin /run/elsewhere && ln -s /run/elsewhere " +
     kScratch);
  auto r = spool_.install(name_of("spool"), "# one\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CronError::crontab_refused(-1));
  EXPECT_TRUE(fs::is_empty("/run/elsewhere"));
  sh("rm " + kScratch);
}

}  // namespace
}  // namespace qorin::ops::cron
