// What the deletion tests share: a private MariaDB server, php-fpm8.2
// master and daemon for the test binary, a systemctl hook that reloads that
// master and acts out the jails' mount units (and fails on request), and an
// account furnished with something in every area.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/db.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "core/fs/tree_size.hpp"
#include "core/priv/privs.hpp"
#include "distro/distro.hpp"
#include "e2e_services/account_calls.hpp"
#include "e2e_services/area_logins.hpp"
#include "e2e_services/daemon.hpp"
#include "e2e_services/host_probes.hpp"
#include "ops/logins/jail_sandbox.hpp"
#include "ops/php/process_php_host.hpp"
#include "ops/php/write_pool.hpp"
#include "support/mariadb_batch.hpp"
#include "support/private_services.hpp"

namespace qorin::e2e {
inline namespace deletion {

namespace fs = std::filesystem;
namespace v1 = agent::v1;
const std::string kStandins = "/run/qorin-standins";

inline void put_executable(const std::string& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms(0755));
}

// "systemctl reload php8.2-fpm" as SIGUSR2 to the private master; the
// jails' mount units as bind mounts. Bash builtins only: the daemon runs it
// for every reload and mount unit, and every process a call starts costs
// more than the call.
inline const char* kSystemctlHook = R"sh(#!/bin/bash
pidfile=/run/php/php8.2-fpm.pid
unit=/etc/systemd/system/$3
flags=/run/qorin-standins
# The value of the unit's line "$1=..." in REPLY.
field() {
  local line
  REPLY=
  while IFS= read -r line; do
    [[ $line == "$1="* ]] && { REPLY=${line#*=}; return 0; }
  done < "$unit"
}
# Whether something is mounted on $1.
mounted() {
  local id parent dev root point rest
  while read -r id parent dev root point rest; do
    [[ $point == "$1" ]] && return 0
  done < /proc/self/mountinfo
  return 1
}
case "$1 $2" in
  "reload php8.2-fpm")
    [[ -e $flags/fail-php ]] && { echo "php8.2-fpm reload refused" >&2; exit 1; }
    pid=
    [[ -f $pidfile ]] && read -r pid < "$pidfile"
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
      kill -USR2 "$pid"; exit 0
    fi
    echo "php8.2-fpm.service is not active, cannot reload." >&2
    exit 1;;
  "enable --now")
    field Where; where=$REPLY
    mounted "$where" && exit 0
    field What
    exec mount --bind "$REPLY" "$where";;
  "disable --now")
    [[ -e $flags/fail-ftps && $3 == *ftps* ]] && { echo "unit busy" >&2; exit 1; }
    field Where
    mounted "$REPLY" || exit 0
    exec umount "$REPLY";;
esac
exit 0
)sh";

// The test's own statements as the server's root (support/mariadb_batch.hpp).
inline std::string sql(const std::string& statement) { return test::root_sql(statement); }

// The daemon's own test at its start, over the same files.
inline bool any_hosting_account() {
  std::ifstream passwd("/etc/passwd");
  for (std::string line; std::getline(passwd, line);) {
    const auto name = core::validation::AccountName::parse(line.substr(0, line.find(':')));
    if (name && core::privs::AccountIds::resolve_hosting(*name)) return true;
  }
  return false;
}

// What the tests of a binary share. mariadbd's start costs seconds of CPU,
// and a daemon's start a second (it validates the nginx and php-fpm trees
// and reloads them); each test sets up and checks an account of its own, so
// they are started once and stopped when the binary's tests end. The daemon
// is shared only by fixtures that ask for it.
struct DeletionHost {
  std::optional<test::PrivateService> mariadb;
  std::optional<test::PrivateService> fpm;
  std::optional<Daemon> daemon;
  // Whether the daemon's last start found a hosting account once it
  // listened (what its start-up finished before is done by then): it then
  // gives the accounts' database users their connection shares beside
  // serving.
  bool shares_pending = false;

  // Started by the first test that asks, after the services.
  Daemon& started_daemon() {
    if (!daemon) {
      daemon.emplace();
      shares_pending = any_hosting_account();
    }
    return *daemon;
  }
};
inline DeletionHost& deletion_host() {
  static DeletionHost host;
  return host;
}
class StopDeletionHost : public ::testing::Environment {
 public:
  void TearDown() override {
    deletion_host().daemon.reset();
    deletion_host().fpm.reset();
    deletion_host().mariadb.reset();
  }
};
inline ::testing::Environment* const kStopDeletionHost =
    ::testing::AddGlobalTestEnvironment(new StopDeletionHost);

class Deletion : public ::testing::Test {
 protected:
  // A daemon of the test's own, started for it and stopped after it.
  Deletion() : daemon_(own_daemon_.emplace()) {}
  // The binary's daemon, which a test that kills it starts again.
  struct SharedDaemon {};
  explicit Deletion(SharedDaemon) : daemon_(deletion_host().started_daemon()) {}

  static void SetUpTestSuite() {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    DeletionHost& host = deletion_host();
    if (!host.mariadb) {
      auto db = test::start_mariadb();
      ASSERT_TRUE(db) << db.error();
      host.mariadb.emplace(std::move(*db));
    }
    if (!host.fpm) {
      auto fpm = test::start_php_fpm();
      ASSERT_TRUE(fpm) << fpm.error();
      host.fpm.emplace(std::move(*fpm));
    }
  }
  // The services stop when the binary's tests end.
  static void TearDownTestSuite() {}
  void SetUp() override {
    test::jails::add_login_groups();
    fs::remove_all(kStandins);
    fs::create_directories(kStandins);
    put_executable(kStandins + "/systemctl.hook", kSystemctlHook);
    // A test that failed between a kill and the start after it.
    if (!daemon_.process->running()) start_daemon();
    ASSERT_TRUE(daemon_.listening);
    accounts_ = v1::AccountsService::NewStub(daemon_.channel);
    db_ = v1::DbService::NewStub(daemon_.channel);
  }

  // Starts the daemon again after a kill (one daemon per host: never beside
  // it); the stubs are new.
  void start_daemon() {
    daemon_.stop();
    daemon_.start();
    deletion_host().shares_pending = any_hosting_account();
    ASSERT_TRUE(daemon_.listening);
    accounts_ = v1::AccountsService::NewStub(daemon_.channel);
    db_ = v1::DbService::NewStub(daemon_.channel);
  }
  // Returns once the connection shares the daemon's last start gives beside
  // serving are in place, when it found an account to give them to. Nothing
  // the test does in between may remove an account.
  void settle() {
    if (!std::exchange(deletion_host().shares_pending, false)) return;
    EXPECT_TRUE(daemon_.process->wait_for("the database connection budgets of the accounts' users are in place"))
        << daemon_.process->output();
  }

  void create(const std::string& name) { create_account(*accounts_, name); }
  // Each call's answer must come within `within`.
  v1::DeleteAccountResponse remove(const std::string& name,
                                   std::chrono::seconds within = std::chrono::seconds(300)) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + within);
    v1::DeleteAccountRequest req;
    req.set_username(name);
    v1::DeleteAccountResponse reply;
    EXPECT_TRUE(accounts_->DeleteAccount(&ctx, req, &reply).ok());
    EXPECT_NE(reply.result_case(), reply.RESULT_NOT_SET);
    return reply;
  }
  void database(const std::string& account, const std::string& db, const std::string& user) {
    grpc::ClientContext ctx;
    v1::CreateDatabaseRequest r;
    r.set_account_username(account);
    r.set_database_name(db);
    r.set_db_username(user);
    r.set_password("Secret-1");
    v1::CreateDatabaseResponse reply;
    ASSERT_TRUE(db_->CreateDatabase(&ctx, r, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  static void pool(const std::string& account) {
    const distro::DebianAdapter debian;
    ops::php::ProcessPhpHost host;
    auto written = ops::php::write_pool(
        debian, host,
        {core::validation::AccountName::parse(account).value(),
         core::validation::PhpVersion::parse("8.2").value(), {}, 5});
    ASSERT_TRUE(written) << written.error().message();
  }
  static void logins(const std::string& account) { add_area_logins(account); }
  // An account with something in every area: two databases, two logins, a
  // crontab and a pool.
  void furnish(const std::string& account) {
    database(account, "shop", "shop");
    database(account, "blog", "blog");
    logins(account);
    ASSERT_EQ(sh("printf '* * * * * true\\n' | crontab -u " + account + " -"), 0);
    pool(account);
  }
  v1::SetAccountLoginsLockedResponse lock_logins(const std::string& account,
                                                std::chrono::seconds within = std::chrono::seconds(300)) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + within);
    v1::SetAccountLoginsLockedRequest req;
    req.set_account_username(account);
    req.set_locked(true);
    v1::SetAccountLoginsLockedResponse reply;
    EXPECT_TRUE(v1::SftpService::NewStub(daemon_.channel)->SetAccountLoginsLocked(&ctx, req, &reply).ok());
    return reply;
  }

  std::optional<Daemon> own_daemon_;
  Daemon& daemon_;
  std::unique_ptr<v1::AccountsService::Stub> accounts_;
  std::unique_ptr<v1::DbService::Stub> db_;
};


}  // namespace deletion
}  // namespace qorin::e2e
