// What the deletion tests share: a private MariaDB server and php-fpm8.2
// master for the suite, a systemctl hook that reloads that master and acts
// out the jails' mount units (and fails on request), and an account
// furnished with something in every area.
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/db.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "core/fs/tree_size.hpp"
#include "distro/distro.hpp"
#include "e2e_services/account_calls.hpp"
#include "e2e_services/area_logins.hpp"
#include "e2e_services/daemon.hpp"
#include "e2e_services/host_probes.hpp"
#include "ops/logins/jail_sandbox.hpp"
#include "ops/php/process_php_host.hpp"
#include "ops/php/write_pool.hpp"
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
// jails' mount units as bind mounts.
inline const char* kSystemctlHook = R"sh(#!/bin/bash
pidfile=/run/php/php8.2-fpm.pid
unit=/etc/systemd/system/$3
flags=/run/qorin-standins
case "$1 $2" in
  "reload php8.2-fpm")
    [[ -e $flags/fail-php ]] && { echo "php8.2-fpm reload refused" >&2; exit 1; }
    if [[ -f $pidfile ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
      kill -USR2 "$(cat "$pidfile")"; exit 0
    fi
    echo "php8.2-fpm.service is not active, cannot reload." >&2
    exit 1;;
  "enable --now")
    what=$(sed -n 's/^What=//p' "$unit"); where=$(sed -n 's/^Where=//p' "$unit")
    mountpoint -q "$where" && exit 0
    exec mount --bind "$what" "$where";;
  "disable --now")
    [[ -e $flags/fail-ftps && $3 == *ftps* ]] && { echo "unit busy" >&2; exit 1; }
    where=$(sed -n 's/^Where=//p' "$unit")
    mountpoint -q "$where" || exit 0
    exec umount "$where";;
esac
exit 0
)sh";

inline std::string sql(const std::string& statement) {
  Ran r = capture("mysql --batch --skip-column-names -e \"" + statement + "\" 2>&1");
  EXPECT_EQ(r.status, 0) << statement << ": " << r.out;
  return r.out;
}

class Deletion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    auto db = test::start_mariadb();
    ASSERT_TRUE(db) << db.error();
    mariadb_ = new test::PrivateService(std::move(*db));
    auto fpm = test::start_php_fpm();
    ASSERT_TRUE(fpm) << fpm.error();
    fpm_ = new test::PrivateService(std::move(*fpm));
  }
  static void TearDownTestSuite() {
    delete fpm_;
    delete mariadb_;
  }
  void SetUp() override {
    test::jails::add_login_groups();
    fs::remove_all(kStandins);
    fs::create_directories(kStandins);
    put_executable(kStandins + "/systemctl.hook", kSystemctlHook);
    ASSERT_TRUE(daemon_.listening);
    accounts_ = v1::AccountsService::NewStub(daemon_.channel);
    db_ = v1::DbService::NewStub(daemon_.channel);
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

  static inline test::PrivateService* mariadb_ = nullptr;
  static inline test::PrivateService* fpm_ = nullptr;
  Daemon daemon_;
  std::unique_ptr<v1::AccountsService::Stub> accounts_;
  std::unique_ptr<v1::DbService::Stub> db_;
};


}  // namespace deletion
}  // namespace qorin::e2e
