// A creation cut short after any of its steps leaves either no trace of
// the account or the user with its home, never a user without a home or a
// home that others may read; a repeated creation then finishes it, or
// answers AlreadyExists once the creation's record is gone (it was whole).
//
// useradd is one program that writes the user, its group and its home: the
// daemon dying cannot split it (its child runs on). What a later step leaves
// undone is the home's final group and mode. Because the home is created
// 0750 for the user's own group, the state between useradd and the change
// of its group is never more open than the finished one.
//
// A deletion cut short after any of its steps, or by a userdel that dies
// after it rewrote the password database, is finished by the next deletion:
// it answers OK and nothing of the account is left. The uid and gid of an
// account, once handed out, are never handed out again.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "area_hosts.hpp"
#include "distro/distro.hpp"
#include "forwarding_host.hpp"
#include "ops/accounts/account_operations.hpp"
#include "ops/accounts/process_system_host.hpp"
#include "ops/backup/restore_marker_file.hpp"
#include "ops/backup/rollback_set.hpp"
#include "real_host.hpp"
#include "ops/logins/process_logins_host.hpp"
#include "support/real_tools.hpp"

namespace qorin::ops::accounts {
namespace {

namespace fs = std::filesystem;

const distro::DebianAdapter kDebian;
const std::string kStandins = "/run/qorin-standins";

// The real host, which SIGKILLs the process once its Nth step has run: a
// program, or a change of the account records or of a home.
class KillAfterProgram final : public ForwardingSystemHost {
 public:
  KillAfterProgram(const SystemHost& inner, int n) : ForwardingSystemHost(inner), n_(n) {}

  AccountResult<core::process::CommandOutcome> run(const std::string& program,
                                                 const std::vector<std::string>& args) const override {
    return counted(inner().run(program, args));
  }
  AccountResult<bool> user_exists(const core::validation::AccountName& account) const override {
    return counted(inner().user_exists(account));  // runs the id tool
  }
  AccountResult<void> set_group_and_mode(const std::string& path, const std::string& group,
                                         std::uint32_t mode) const override {
    return counted(inner().set_group_and_mode(path, group, mode));
  }
  AccountResult<void> write_record(const std::string& name, const std::string& text) const override {
    return counted(inner().write_record(name, text));
  }
  AccountResult<void> remove_record(const std::string& name) const override {
    return counted(inner().remove_record(name));
  }
  AccountResult<void> remove_tree(const std::string& path) const override {
    return counted(inner().remove_tree(path));
  }

 private:
  template <class R>
  R counted(R result) const {
    if (++seen_ == n_) ::raise(SIGKILL);
    return result;
  }
  int n_;
  mutable int seen_ = 0;
};

std::optional<std::pair<std::uint32_t, std::uint32_t>> ids_of(const std::string& user) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("getent passwd " + user).c_str(), "r"), ::pclose);
  char line[1024] = {};
  if (!std::fgets(line, sizeof line, p.get())) return std::nullopt;
  unsigned uid = 0, gid = 0;
  char name[256];
  if (std::sscanf(line, "%255[^:]:%*[^:]:%u:%u:", name, &uid, &gid) != 3) return std::nullopt;
  return std::make_pair(uid, gid);
}

TEST(CreationCrash, KilledAfterAnyProgramLeavesNothingOrTheUserWithAClosedHome) {
  const auto account = [](int n) {
    return core::validation::AccountName::parse("crash_" + std::to_string(n)).value();
  };
  const std::uint32_t web_gid = ::getgrnam("www-data")->gr_gid;
  const auto host = testing::make_real_host(kDebian);
  const AccountOperations ops(host, kDebian);
  // quotaon, the id record, the creation's record, useradd, the home's
  // group and mode, setquota, the creation's record removed
  constexpr int kPrograms = 7;
  for (int n = 1; n <= kPrograms; ++n) {
    SCOPED_TRACE("killed after step " + std::to_string(n));
    fs::remove_all(kStandins);
    fs::create_directories(kStandins);
    std::ofstream(kStandins + "/quotaon.out") << "user quota on /home (/dev/sdb1) is on\n";

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KillAfterProgram dying(*host, n);
      (void)AccountOperations(std::shared_ptr<const SystemHost>(&dying, [](const SystemHost*) {}), kDebian)
          .create(account(n), 1048576);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ran to its end";

    const std::string user = account(n).str();
    const std::string home = "/home/" + user;
    const auto ids = ids_of(user);
    struct stat st {};
    const bool home_exists = ::lstat(home.c_str(), &st) == 0;
    if (n <= 3) {
      EXPECT_FALSE(ids.has_value());
      EXPECT_FALSE(home_exists);
      auto again = ops.create(account(n), 1048576);
      EXPECT_TRUE(again) << again.error().to_string();
      continue;
    }
    ASSERT_TRUE(ids.has_value()) << "no user after useradd ran";
    ASSERT_TRUE(home_exists) << "a user without its home";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ids->first);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // The user's own group until the home got the web server's.
    EXPECT_EQ(st.st_gid, n == 4 ? ids->second : web_gid);

    auto again = ops.create(account(n), 1048576);
    if (n < kPrograms) {
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(again->uid, ids->first);
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), AccountError::already_exists(user));
    }
    ASSERT_EQ(::lstat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, web_gid);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
}

// ---- deletions cut short --------------------------------------------------------

using testing::AreaHosts;
using ::qorin::test::tools::out_of;
using ::qorin::test::tools::processes_of;
using ::qorin::test::tools::sh;

AccountResult<std::uint64_t> delete_with(const SystemHost& host,
                                         const core::validation::AccountName& account) {
  AreaHosts areas;
  // The logins are locked for real: the account's entry is in the host's
  // password database, not in a scripted one.
  const logins::ProcessLoginsHost logins_host;
  return AccountOperations(std::shared_ptr<const SystemHost>(&host, [](const SystemHost*) {}), kDebian)
      .delete_account(account, areas.php, areas.db, areas.sftp, areas.ftps, logins_host);
}

// Nothing of the account is left: no entry in the four databases, no home,
// no mail spool, no deletion record, and no process of its uid.
void expect_nothing_left(const std::string& user, std::uint32_t uid) {
  for (const char* db : {"passwd", "shadow", "group", "gshadow"}) {
    EXPECT_EQ(out_of(std::string("getent ") + db + " " + user), "") << db;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status("/home/" + user)));
  EXPECT_FALSE(fs::exists(fs::symlink_status("/var/mail/" + user)));
  EXPECT_FALSE(fs::exists(fs::symlink_status("/var/lib/qorin-accounts/deleting/" + user)));
  EXPECT_EQ(processes_of(std::to_string(uid)), 0);
}

// A created account with a file in its home, a mail spool, and a process
// of its uid that ignores SIGTERM; its uid.
std::uint32_t busy_account(const AccountOperations& ops, const core::validation::AccountName& account) {
  auto made = ops.create(account, 1048576);
  EXPECT_TRUE(made) << made.error().to_string();
  if (!made) return 0;
  const std::string user = account.str();
  const std::string id = std::to_string(made->uid);
  sh("echo secret > /home/" + user + "/wp-config.php && chown " + user + " /home/" + user +
     "/wp-config.php");
  sh("install -o " + user + " -m 0600 /dev/null /var/mail/" + user);
  sh("setpriv --reuid " + id + " --regid " + id +
     " --clear-groups -- sh -c 'trap \"\" TERM; exec sleep 1000' >/dev/null 2>&1 &");
  return made->uid;
}

TEST(DeletionCrash, KilledAfterAnyStepTheNextDeletionFinishesIt) {
  const auto host = testing::make_real_host(kDebian);
  const AccountOperations ops(host, kDebian);
  std::ofstream("/run/qorin-standins/quotaon.out") << "";
  // The record, crontab twice, userdel, the home and the mail spool removed,
  // the record removed (the kills change nothing durable, and run on either
  // side of each).
  constexpr int kSteps = 7;
  for (int n = 1; n <= kSteps; ++n) {
    SCOPED_TRACE("killed after step " + std::to_string(n));
    const auto account = core::validation::AccountName::parse("cut_" + std::to_string(n)).value();
    const std::uint32_t uid = busy_account(ops, account);
    ASSERT_NE(uid, 0u);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KillAfterProgram dying(*host, n);
      (void)delete_with(dying, account);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ran to its end";

    auto again = delete_with(*host, account);
    if (n == kSteps) {
      // Everything was done; only the answer was lost.
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), AccountError::not_found(account.str()));
    } else {
      EXPECT_TRUE(again) << again.error().to_string();
    }
    expect_nothing_left(account.str(), uid);
  }
}

// userdel rewrites the password database before it removes the home; a
// stand-in stops it there, as a service stop or a power cut would (or as
// its own status 12 does), and the next deletion removes the rest.
TEST(DeletionCrash, AUserdelCutAfterItsRewriteIsFinishedByTheNextDeletion) {
  struct Case {
    const char* name;
    // What the stand-in does with the user named by its last argument.
    const char* body;
  };
  const Case cases[] = {
      {"killed after rewriting the databases", "/usr/sbin/userdel.real \"$user\"; kill -9 $$"},
      {"exits 12 after rewriting the databases", "/usr/sbin/userdel.real \"$user\"; exit 12"},
      {"killed between the password and the group database",
       "sed -i \"/^$user:/d\" /etc/passwd /etc/shadow; kill -9 $$"},
      // Each shadow file is written after the file it shadows.
      {"killed between the password database and its shadow",
       "sed -i \"/^$user:/d\" /etc/passwd; kill -9 $$"},
      {"killed between the group database and its shadow",
       "sed -i \"/^$user:/d\" /etc/passwd /etc/shadow /etc/group; kill -9 $$"},
  };
  const auto host = testing::make_real_host(kDebian);
  const AccountOperations ops(host, kDebian);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto account = core::validation::AccountName::parse("std_" + std::to_string(++i)).value();
    const std::uint32_t uid = busy_account(ops, account);
    ASSERT_NE(uid, 0u);
    sh("mv /usr/sbin/userdel /usr/sbin/userdel.real");
    std::ofstream("/usr/sbin/userdel") << "#!/bin/sh\nfor user; do :; done\n" << c.body << "\n";
    sh("chmod 0755 /usr/sbin/userdel");
    auto cut = delete_with(*host, account);
    sh("mv /usr/sbin/userdel.real /usr/sbin/userdel");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), AccountError::Kind::CommandFailed);
    // The home is left, owned by a uid nobody has now.
    EXPECT_EQ(out_of("getent passwd " + account.str()), "");
    ASSERT_TRUE(fs::exists("/home/" + account.str()));

    // The finishing deletion is itself killed after each of its steps in
    // turn, until one runs to its end and answers OK.
    bool finished = false;
    for (int n = 1; n <= 10 && !finished; ++n) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        KillAfterProgram dying(*host, n);
        auto r = delete_with(dying, account);
        ::_exit(r ? 0 : r.error().kind() == AccountError::Kind::NotFound ? 2 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      finished = WIFEXITED(status);
      // Not found only once the one before was killed after its very last
      // step, the record's removal: it had finished, only its answer was lost.
      if (finished && !(n > 1 && WEXITSTATUS(status) == 2)) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "finishing, step " << n;
      }
    }
    EXPECT_TRUE(finished);
    expect_nothing_left(account.str(), uid);
    // And the account's name is free again.
    auto made = ops.create(account, 0);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_GT(made->uid, uid);
    ASSERT_TRUE(delete_with(*host, account));
  }
}

// A restore of the account was cut before its swap and left its data: a
// kept set of the databases' dumps, and a staging tree with its marker. A
// deletion cut after userdel, finished at start-up or by the next deletion,
// leaves neither, or a later account given the uid would have the dumps
// loaded over its own databases.
TEST(DeletionCrash, ACutDeletionLeavesNoneOfItsRestoresData) {
  const fs::path kept_set = "/var/lib/qorin-scratch/backup/0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b.kept-1";
  const auto backup_id = core::validation::BackupId::parse("0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b").value();
  const fs::path restore_root = "/home/.qorin-restore";
  const auto host = testing::make_real_host(kDebian);
  const AccountOperations ops(host, kDebian);
  for (const bool at_start_up : {true, false}) {
    SCOPED_TRACE(at_start_up ? "finished at start-up" : "finished by the next deletion");
    const auto account =
        core::validation::AccountName::parse(at_start_up ? "kept_start" : "kept_next").value();
    const std::string user = account.str();
    const std::uint32_t uid = busy_account(ops, account);
    ASSERT_NE(uid, 0u);

    fs::create_directories(kept_set / "rollback");
    std::ofstream(kept_set / "rollback" / (user + "_shop.sql")) << "-- Dump completed\n";
    backup::LedgerEntry entry;
    entry.database = user + "_shop";
    entry.state = backup::DumpState::Dropped;
    backup::RollbackLedger ledger;
    ledger.account = user;
    ledger.uid = uid;
    ledger.databases = {entry};
    ASSERT_TRUE(backup::write_ledger(kept_set, ledger));
    const fs::path staging = restore_root / (user + "." + backup_id.str());
    fs::create_directories(staging / "www");
    std::ofstream(staging / "www" / "index.php") << "restored\n";
    sh("chown -R " + std::to_string(uid) + " " + staging.string());
    const fs::path marker = backup::restore_marker_path(account, backup_id);
    ASSERT_TRUE(backup::write_restore_marker(marker, account, backup_id, uid, uid, 0750));

    sh("mv /usr/sbin/userdel /usr/sbin/userdel.real");
    std::ofstream("/usr/sbin/userdel") << "#!/bin/sh\nfor user; do :; done\n"
                                       << "/usr/sbin/userdel.real \"$user\"; kill -9 $$\n";
    sh("chmod 0755 /usr/sbin/userdel");
    auto cut = delete_with(*host, account);
    sh("mv /usr/sbin/userdel.real /usr/sbin/userdel");
    ASSERT_FALSE(cut);
    ASSERT_TRUE(fs::exists(kept_set));

    if (at_start_up) {
      EXPECT_EQ(ops.finish_cut_deletions(), 1u);
    } else {
      auto finished = delete_with(*host, account);
      EXPECT_TRUE(finished) << finished.error().to_string();
    }
    expect_nothing_left(user, uid);
    EXPECT_FALSE(fs::exists(kept_set));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
  }
}

TEST(DeletionCrash, AHomeNoDeletionStartedIsNeverRemoved) {
  const auto host = testing::make_real_host(kDebian);
  // A directory of a uid no user has, and one of root's, each under a name
  // no account has.
  sh("mkdir -p /home/stray /home/rootish && echo x > /home/stray/f && chown -R 4242:4242 /home/stray");
  for (const char* name : {"stray", "rootish"}) {
    auto r = delete_with(*host, core::validation::AccountName::parse(name).value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AccountError::not_found(name));
    EXPECT_TRUE(fs::exists(std::string("/home/") + name));
  }
  EXPECT_EQ(ProcessSystemHost(kDebian, testing::forget_restores_on_host).directory_size("/home/stray"), 2u);
  sh("rm -rf /home/stray /home/rootish");
}

// ---- ids never handed on --------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> ids_after_create(const AccountOperations& ops,
                                                         const std::string& user) {
  auto made = ops.create(core::validation::AccountName::parse(user).value(), 0);
  EXPECT_TRUE(made) << made.error().to_string();
  const auto ids = ids_of(user);
  EXPECT_TRUE(ids.has_value());
  if (!made || !ids) return {0, 0};
  EXPECT_EQ(made->uid, ids->first);
  return *ids;
}

TEST(AccountIds, AnIdOnceHandedOutIsNeverHandedOutAgain) {
  struct Case {
    const char* name;
    // Runs between the deletion of the first account and the creation of
    // the second.
    std::function<void()> between;
  };
  const Case cases[] = {
      {"the next creation", [] {}},
      // Nothing of the agent's is kept in memory: a new host and new
      // operations are what a restarted daemon builds.
      {"after a restart", [] {}},
      {"with a higher uid made by hand",
       [] { sh("useradd --no-create-home --uid 7000 --user-group handmade"); }},
      {"with a higher gid made by hand", [] { sh("groupadd --gid 7100 handgroup"); }},
  };
  std::ofstream("/run/qorin-standins/quotaon.out") << "";
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++i;
    const std::string first = "ida_" + std::to_string(i);
    const std::string second = "idb_" + std::to_string(i);
    std::uint32_t highest_by_hand = 0;
    {
      const AccountOperations ops(testing::make_real_host(kDebian), kDebian);
      const auto a = ids_after_create(ops, first);
      EXPECT_EQ(a.first, a.second);
      auto gone = delete_with(ops.host(), core::validation::AccountName::parse(first).value());
      ASSERT_TRUE(gone) << gone.error().to_string();
      c.between();
      if (ids_of("handmade")) highest_by_hand = 7000;
      if (!out_of("getent group handgroup").empty()) highest_by_hand = 7100;
      const AccountOperations restarted(testing::make_real_host(kDebian), kDebian);
      const auto b = ids_after_create(restarted, second);
      EXPECT_GT(b.first, a.first);
      EXPECT_GT(b.second, a.second);
      EXPECT_GT(b.first, highest_by_hand);
      EXPECT_GT(b.second, highest_by_hand);
      EXPECT_EQ(b.first, b.second);
      ASSERT_TRUE(delete_with(restarted.host(), core::validation::AccountName::parse(second).value()));
    }
  }
  // The record is root's alone.
  struct stat st {};
  ASSERT_EQ(::stat("/var/lib/qorin-accounts", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat("/var/lib/qorin-accounts/ids", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace qorin::ops::accounts
