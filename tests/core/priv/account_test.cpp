// Runs inside the sandbox: it creates accounts and rewrites /etc files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>

#include "core/priv/account_child.hpp"

namespace qorin::core::privs {
namespace {

using Kind = PrivError::Kind;
using validation::AccountName;

// ASSERT_EQ needs a function returning void, and on failure it leaves only this helper: the caller
// carries on with the failure recorded.
void sh(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

// Only for names that parse, as the result is dereferenced unchecked.
AccountName name(std::string_view text) { return *AccountName::parse(text); }

// The accounts and groups are made once and shared by the tests, while /etc/login.defs is changed
// by single tests and put back after each one from the copy taken at setup. Tests choose the
// limits first, by removing or rewriting that file, and then resolve names against them.
class Accounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Fixed ids so that the floors can be steered.
    sh("useradd -m -u 1500 -U alice");
    // Serves as an ordinary primary group for entries whose uid is the point, such as rootalias
    // and ceiluid.
    sh("groupadd -g 1600 webgrp");
    // Two users of one primary group, and a group that lists a member.
    sh("useradd -m -u 1900 -U sharer");
    sh("useradd -m -u 1910 -U memberful");
    // Makes alice a listed member of memberful's primary group, so that group is shared through
    // /etc/group and not through a second passwd entry.
    sh("sed -i 's/^memberful:x:1910:$/memberful:x:1910:alice/' /etc/group");
    // Written straight into the file because useradd refuses a uid already in use, and several
    // entries repeat one. Most break a single rule: lowgid has an acceptable uid, 1700, but gid
    // 999, one below the fallback floor. cohab joins sharer's group 1900 under a different uid.
    append("/etc/passwd",
           "rootalias:x:0:1600::/home/rootalias:/bin/sh\n"
           "cohab:x:1901:1900::/home/cohab:/bin/sh\n"
           "rootboth:x:0:0::/home/rootboth:/bin/sh\n"
           "rootgrp:x:1500:0::/home/rootgrp:/bin/sh\n"
           "sys999:x:999:1000::/home/sys999:/bin/sh\n"
           "exact1000:x:1000:1000::/home/exact1000:/bin/sh\n"
           "lowgid:x:1700:999::/home/lowgid:/bin/sh\n"
           "ceiluid:x:60001:1600::/home/ceiluid:/bin/sh\n"
           "ceilgid:x:1500:60001::/home/ceilgid:/bin/sh\n"
           "elsewhere:x:1800:1800::/srv/elsewhere:/bin/sh\n"
           "slashed:x:1801:1801::/home/slashed/:/bin/sh\n"
           "prefix:x:1802:1802::/home/prefixx:/bin/sh\n"
           "nested:x:1803:1803::/home/x/nested:/bin/sh\n"
           "jailed:x:1500:1500::/var/lib/qorin-ftps/alice:/bin/sh\n");
    // A second name for gid 0, to show that the root group is recognised by number.
    append("/etc/group", "rootish:x:0:\n");
    sh("cp /etc/login.defs /etc/login.defs.orig 2>/dev/null || true");
  }
  void TearDown() override {
    sh("if [ -e /etc/login.defs.orig ]; then cp /etc/login.defs.orig /etc/login.defs; fi");
  }
  // Replaces the whole file, so a limit left out of the text takes its fallback: "UID_MAX 1499"
  // alone leaves the lower bounds at 1000.
  static void login_defs(const std::string& text) {
    std::ofstream out("/etc/login.defs", std::ios::trunc);
    out << text;
  }
};

TEST_F(Accounts, ResolveRefusesRootAndSystemIdsBeforeAnyProcess) {
  std::remove("/etc/login.defs");  // floors fall back to 1000
  struct Case {
    const char* account;
    Result<AccountIds, PrivError> want;
  };
  // The boundary is inclusive: 1000 resolves and 999 does not. rootboth has both ids 0 and reports
  // RootUser, so the user is judged before the group.
  const std::vector<Case> cases = {
      {"alice", AccountIds{1500, 1500}},
      {"exact1000", AccountIds{1000, 1000}},
      {"rootalias", Err{PrivError(Kind::RootUser)}},
      {"rootboth", Err{PrivError(Kind::RootUser)}},
      {"rootgrp", Err{PrivError(Kind::RootGroup)}},
      {"sys999", Err{PrivError(Kind::BelowIdFloor)}},
      {"lowgid", Err{PrivError(Kind::BelowIdFloor)}},
      {"nobody_here", Err{PrivError(Kind::NoSuchAccount)}},
  };
  for (const auto& c : cases) {
    auto got = AccountIds::resolve(name(c.account));
    // Both sides must agree on success before either is dereferenced or asked for its error.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.account;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.account;
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << c.account << ": " << got.error().message();
    }
  }
  EXPECT_EQ(AccountIds::resolve(name("nobody_here")).error().message(), "no such account");
  // The view is seven characters long with a NUL after "alice". A lookup that stopped at the NUL
  // would find alice, so the whole name must be refused.
  EXPECT_EQ(detail::resolve_account(std::string_view("alice\0x", 7)).error(),
            PrivError(Kind::NoSuchAccount));
}

TEST_F(Accounts, HostingAccountsLieInTheRangeAndLiveInTheirHome) {
  std::remove("/etc/login.defs");  // the range falls back to 1000..60000
  struct Case {
    const char* account;
    Result<AccountIds, PrivError> want;
  };
  // The home must be exactly /home/ plus the name, so a trailing slash, a longer name or a deeper
  // directory is refused. alice resolves although jailed also has primary group 1500, since both
  // carry uid 1500; cohab differs from sharer in uid, which makes group 1900 shared.
  const std::vector<Case> cases = {
      {"alice", AccountIds{1500, 1500}},
      {"rootalias", Err{PrivError(Kind::RootUser)}},
      {"sys999", Err{PrivError(Kind::BelowIdFloor)}},
      {"ceiluid", Err{PrivError(Kind::AboveIdCeiling)}},
      {"ceilgid", Err{PrivError(Kind::AboveIdCeiling)}},
      {"elsewhere", Err{PrivError(Kind::ForeignHome)}},
      {"slashed", Err{PrivError(Kind::ForeignHome)}},
      {"prefix", Err{PrivError(Kind::ForeignHome)}},
      {"nested", Err{PrivError(Kind::ForeignHome)}},
      // A file-transfer login: the account's very ids, homed in its jail.
      {"jailed", Err{PrivError(Kind::ForeignHome)}},
      {"nobody_here", Err{PrivError(Kind::NoSuchAccount)}},
      // A primary group that is not the account's alone: a cull or a
      // group-owned write would reach the other user.
      {"sharer", Err{PrivError(Kind::SharedGroup)}},
      {"cohab", Err{PrivError(Kind::SharedGroup)}},
      {"memberful", Err{PrivError(Kind::SharedGroup)}},
  };
  for (const auto& c : cases) {
    auto got = AccountIds::resolve_hosting(name(c.account));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.account;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.account;
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << c.account << ": " << got.error().message();
    }
  }
  // The ceilings are read afresh, as the floors are.
  login_defs("UID_MAX 1499\n");
  EXPECT_EQ(AccountIds::resolve_hosting(name("alice")).error(), PrivError(Kind::AboveIdCeiling));
  // The ceiling is inclusive: uid and gid 1500 pass at a maximum of 1500, while the uid failed at
  // 1499.
  login_defs("UID_MAX 1500\nGID_MAX 1500\n");
  EXPECT_TRUE(AccountIds::resolve_hosting(name("alice")));
}

TEST_F(Accounts, FloorsAreReadAfreshOnEveryCall) {
  // The user floor decides: uid 1500 is below 2000, though gid 1500 clears 100.
  login_defs("UID_MIN 2000\nGID_MIN 100\n");
  EXPECT_EQ(AccountIds::resolve(name("alice")).error(), PrivError(Kind::BelowIdFloor));
  // Now the group decides: gid 1500 is below 1600, whatever the user floor is.
  login_defs("# UID_MIN 2000\nUID_MIN 0\nGID_MIN 1600\n");
  EXPECT_EQ(AccountIds::resolve(name("alice")).error(), PrivError(Kind::BelowIdFloor));
  login_defs("UID_MIN 1500\nGID_MIN 1500\n");
  EXPECT_TRUE(AccountIds::resolve(name("alice")));
}

TEST_F(Accounts, FloorsFileIsOpenedCloseOnExec) {
  // A FIFO in place of the file holds the lookup inside its read, so the
  // descriptor can be looked at while it is open: a program started by
  // another thread at that moment must not inherit it.
  std::remove("/etc/login.defs");
  ASSERT_EQ(::mkfifo("/etc/login.defs", 0644), 0);
  Result<AccountIds, PrivError> got = Err{PrivError(Kind::NoSuchAccount)};
  // Runs on its own thread because opening a FIFO for reading blocks until a writer opens it, and
  // the read then blocks until data or end of file.
  std::thread lookup([&] { got = AccountIds::resolve(name("alice")); });
  const int writer = ::open("/etc/login.defs", O_WRONLY | O_CLOEXEC);  // waits for the reader
  ASSERT_GE(writer, 0);
  // The reader's descriptor is installed just after both opens meet.
  std::string flags;
  // Polls for up to about ten seconds, one millisecond apart, and stops once the flags are found.
  for (int attempt = 0; flags.empty() && attempt < 10000; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      // A descriptor may be closed between the listing and this call; with an error code that
      // gives an empty path instead of an exception.
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec) != "/etc/login.defs") continue;
      // Both ends of the FIFO link to the same path, so the test's own end is skipped by number.
      if (std::stoi(entry.path().filename().string()) == writer) continue;
      std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
      for (std::string line; std::getline(info, line);) {
        if (line.rfind("flags:", 0) == 0) flags = line.substr(6);
      }
    }
  }
  // The lookup is let go only now, after its descriptor was examined; the text and the close that
  // follows let it finish reading.
  const std::string text = "UID_MIN 1000\n";
  ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(writer);
  lookup.join();
  // Removed before TearDown, whose cp would otherwise open the FIFO for writing and wait for a
  // reader.
  std::remove("/etc/login.defs");
  ASSERT_FALSE(flags.empty()) << "the lookup's descriptor was not found";
  // fdinfo prints the flags in octal, hence base 8.
  EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << flags;
  EXPECT_TRUE(got) << got.error().message();
}

TEST_F(Accounts, GroupLookups) {
  auto web = GroupId::resolve("webgrp");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->value(), 1600u);
  EXPECT_EQ(GroupId::resolve("root").error(), PrivError(Kind::RootGroup));
  EXPECT_EQ(GroupId::resolve("rootish").error().message(), "account resolves to the root group");
  EXPECT_EQ(GroupId::resolve("no_such_group").error().message(), "no such group");
  // As with accounts, the trailing NUL counts as part of the name: seven characters, not the six
  // of webgrp.
  EXPECT_EQ(GroupId::resolve(std::string_view("webgrp\0", 7)).error(), PrivError(Kind::NoSuchGroup));
}

TEST_F(Accounts, WorkRunsAsTheAccountInItsHome) {
  auto ids = AccountIds::resolve(name("alice"));
  ASSERT_TRUE(ids) << ids.error().message();
  // Prepared before the fork: the work only uses these.
  const char* made = "/home/alice/made-by-work";
  const char* forbidden = "/root/not-allowed";
  // The work runs in the child and reports through its return value; false reaches the caller as
  // WorkFailed.
  auto r = fork_as_account(*ids, [&]() noexcept {
    // O_EXCL makes the open fail on an existing file, so success means this child created it and
    // the owner checked below is the child's.
    int fd = ::open(made, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
  ASSERT_TRUE(r) << r.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(made, &st), 0);
  EXPECT_EQ(st.st_uid, 1500u);
  EXPECT_EQ(st.st_gid, 1500u);

  auto denied = fork_as_account(*ids, [&]() noexcept {
    // Only root may create files in /root, so this open succeeds only if the child kept root's
    // rights.
    int fd = ::open(forbidden, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), PrivError(Kind::WorkFailed));
  // Asked by the parent, which can search /root, so a failure here means the file does not exist.
  EXPECT_NE(::access(forbidden, F_OK), 0);
}

}  // namespace
}  // namespace qorin::core::privs
