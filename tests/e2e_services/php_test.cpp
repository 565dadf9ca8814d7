// The PHP service through the real binary, and PHP pages served through a
// pool the agent wrote, inside the sandbox: a private php-fpm8.2 and nginx
// with Debian's own configuration, the systemctl stand-in turning "reload
// php8.2-fpm" into SIGUSR2 for the private master, and apt-get either the
// real one (which finds no package in the sandbox) or a stand-in.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/v1/php.grpc.pb.h"
#include "distro/distro.hpp"
#include "e2e_services/daemon.hpp"
#include "ops/php/process_php_host.hpp"
#include "ops/php/write_pool.hpp"
#include "support/eventually.hpp"
#include "support/private_services.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;
using Item = v1::InstallPhpVersionResponse;

// The fixture wipes this directory before a test body runs, so a marker or call log left by one
// test never reaches the next.
const std::string kStandins = "/run/qorin-standins";
const std::string kCalls = kStandins + "/calls.log";
const std::string kAptGet = "/usr/bin/apt-get";
const std::string kAptGetAside = "/usr/bin/apt-get.real";

// Polls `probe` every 100 ms for up to 30 seconds.
template <class Probe>
bool eventually(Probe probe) {
  return test::eventually(probe, std::chrono::seconds(30), std::chrono::milliseconds(100));
}

void put_executable(const std::string& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms(0755));
}

// A stand-in apt-get: records its call, and for "install -y phpX.Y-fpm"
// leaves what the package would, the pool directory and the program.
const char* kAptGetStandin = R"sh(#!/bin/bash
{ printf 'apt-get'; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; } >> /run/qorin-standins/calls.log
[[ -e /run/qorin-standins/apt-get.inert ]] && exit 0
v=${3#php}; v=${v%-fpm}
mkdir -p /etc/php/$v/fpm/pool.d
printf '#!/bin/sh\nexit 0\n' > /usr/sbin/php-fpm$v
chmod 0755 /usr/sbin/php-fpm$v
)sh";

class Php : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    fs::remove_all(kStandins);
    fs::create_directories(kStandins);
    // A fatal failure here skips the test body, which would otherwise call through a null stub;
    // TearDown still runs.
    ASSERT_TRUE(daemon_.listening);
    stub_ = v1::PhpService::NewStub(daemon_.channel);
  }
  void TearDown() override {
    if (fs::exists(kAptGetAside)) fs::rename(kAptGetAside, kAptGet);
    for (const char* v : {"8.3", "8.4"}) {
      fs::remove_all(std::string("/etc/php/") + v);
      fs::remove(std::string("/usr/sbin/php-fpm") + v);
    }
    if (fs::exists("/usr/sbin/php-fpm8.2.aside")) {
      fs::rename("/usr/sbin/php-fpm8.2.aside", "/usr/sbin/php-fpm8.2");
    }
  }

  void use_apt_get_standin() {
    fs::rename(kAptGet, kAptGetAside);
    put_executable(kAptGet, kAptGetStandin);
  }

  v1::ListPhpVersionsResponse list() {
    grpc::ClientContext ctx;
    v1::ListPhpVersionsResponse reply;
    grpc::Status status = stub_->ListPhpVersions(&ctx, v1::ListPhpVersionsRequest(), &reply);
    // Not fatal: after a transport failure the caller gets an empty reply, so tests check has_ok
    // before they read the versions.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  // Every item of one InstallPhpVersion call, or only the first `keep`: the
  // client then cancels the call and leaves.
  std::vector<Item> install(const std::string& version, std::size_t keep = SIZE_MAX) {
    grpc::ClientContext ctx;
    v1::InstallPhpVersionRequest request;
    request.set_version(version);
    auto reader = stub_->InstallPhpVersion(&ctx, request);
    std::vector<Item> items;
    Item item;
    while (items.size() < keep && reader->Read(&item)) items.push_back(item);
    // With the default `keep` this branch is not reached: the stream is read to its end and must
    // finish with an OK status, since a refused or failed installation arrives as an error item
    // and not as a gRPC status. With keep = 1 the loop stops after one item and the call is
    // cancelled.
    if (items.size() >= keep) {
      ctx.TryCancel();
      // Reads until the stream reports its end, so that Finish does not wait on unread items. Its
      // status is dropped, as a cancelled call need not end in OK.
      while (reader->Read(&item)) {
      }
      (void)reader->Finish();
    } else {
      grpc::Status status = reader->Finish();
      EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    }
    return items;
  }

  // ASSERT_TRUE returns from this helper only; the calling test goes on with its next check.
  static void expect_progress(const Item& item, const std::string& stage, std::uint32_t percent) {
    ASSERT_TRUE(item.has_progress()) << item.DebugString();
    EXPECT_EQ(item.progress().stage(), stage);
    EXPECT_EQ(item.progress().percent(), percent);
  }

  // Keeps the order of the reply, so a comparison with a list also checks the sorting.
  static std::vector<std::string> listed_versions(const v1::ListPhpVersionsResponse& reply) {
    std::vector<std::string> out;
    for (const auto& v : reply.ok().versions()) out.push_back(v.version());
    return out;
  }

  Daemon daemon_;
  std::unique_ptr<v1::PhpService::Stub> stub_;
};

TEST_F(Php, TheSandboxesVersionIsListedWithTheSocketDirectory) {
  const auto reply = list();
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  ASSERT_EQ(reply.ok().versions_size(), 1);
  EXPECT_EQ(reply.ok().versions(0).version(), "8.2");
  EXPECT_EQ(reply.ok().versions(0).socket_directory(), "/run/qorin/php");
}

TEST_F(Php, AVersionThatIsNoneOrNotSupportedIsOneInvalidArgumentItem) {
  // "8" and "8.3.1" do not have the major.minor form; "7.3" has it but is not supported.
  for (const char* version : {"8", "8.3.1", "7.3"}) {
    const auto items = install(version);
    ASSERT_EQ(items.size(), 1u) << version;
    ASSERT_TRUE(items[0].has_error()) << items[0].DebugString();
    EXPECT_EQ(items[0].error().code(), 1) << version;
  }
  EXPECT_EQ(install("7.3")[0].error().message(), "PHP 7.3 is not a supported version");
  // The real apt-get is in place here and writes no such log, so this speaks for the service
  // manager only.
  EXPECT_FALSE(exists(kCalls)) << read_file(kCalls);
}

TEST_F(Php, AnInstalledVersionIsOneProgressItemThenTheOk) {
  const auto items = install("8.2");
  ASSERT_EQ(items.size(), 2u);
  expect_progress(items[0], "install", 100);
  ASSERT_TRUE(items[1].has_ok());
  EXPECT_EQ(items[1].ok().version(), "8.2");
  EXPECT_FALSE(exists(kCalls)) << read_file(kCalls);
}

TEST_F(Php, TheRealPackageManagerFindsNoPackageAndItsErrorIsTheDetail) {
  const auto items = install("8.3");
  ASSERT_EQ(items.size(), 3u);
  expect_progress(items[0], "preparing", 10);
  expect_progress(items[1], "download", 30);
  ASSERT_TRUE(items[2].has_error()) << items[2].DebugString();
  EXPECT_EQ(items[2].error().code(), 5);
  // Compares the message with the item's own detail, so it checks only how the two fit together;
  // the next check ties the detail to apt-get's real words.
  EXPECT_EQ(items[2].error().message(), "the package manager failed: " + items[2].error().detail());
  EXPECT_NE(items[2].error().detail().find("E: Unable to locate package php8.3-fpm"),
            std::string::npos)
      << items[2].error().detail();
  EXPECT_FALSE(exists(kCalls)) << "the service manager never ran: " << read_file(kCalls);
}

TEST_F(Php, AnInstallationRunsToItsEndWhenTheClientLeavesAfterTheFirstItem) {
  use_apt_get_standin();
  // A complete run first, to show the five items that the cancelled call below does not stay to
  // read.
  const auto whole = install("8.4");
  ASSERT_EQ(whole.size(), 5u);
  expect_progress(whole[0], "preparing", 10);
  expect_progress(whole[1], "download", 30);
  expect_progress(whole[2], "install", 80);
  expect_progress(whole[3], "enable", 100);
  ASSERT_TRUE(whole[4].has_ok());
  EXPECT_EQ(whole[4].ok().version(), "8.4");

  const auto first = install("8.3", 1);
  ASSERT_EQ(first.size(), 1u);
  expect_progress(first[0], "preparing", 10);
  // The client has left, so only the log can show how far the installation got. Enabling the
  // service comes after apt-get, so this line proves that the work went on past the cancelled
  // call.
  EXPECT_TRUE(eventually([] {
    return read_file(kCalls).find("systemctl\tenable\t--now\tphp8.3-fpm\n") != std::string::npos;
  })) << read_file(kCalls);
  EXPECT_EQ(listed_versions(list()), (std::vector<std::string>{"8.4", "8.3", "8.2"}));
}

TEST_F(Php, AVersionWhoseProgramIsGoneIsNotListedAndIsInstalledAgain) {
  // What apt-get remove leaves: the pool directory without the program.
  fs::rename("/usr/sbin/php-fpm8.2", "/usr/sbin/php-fpm8.2.aside");
  use_apt_get_standin();
  touch(kStandins + "/apt-get.inert");
  const auto reply = list();
  ASSERT_TRUE(reply.has_ok());
  EXPECT_EQ(reply.ok().versions_size(), 0);
  const auto items = install("8.2");
  ASSERT_EQ(items.size(), 5u);
  ASSERT_TRUE(items[4].has_ok()) << items[4].DebugString();
  // Compares the whole log: one apt-get call, then one enable, and no other call.
  EXPECT_EQ(read_file(kCalls),
            "apt-get\tinstall\t-y\tphp8.2-fpm\nsystemctl\tenable\t--now\tphp8.2-fpm\n");
}

// What a page of an account's PHP site shows: the user its worker runs as
// and the memory limit of its pool.
const char* kPage =
    "<?php echo posix_getpwuid(posix_geteuid())['name'], ' ', ini_get('memory_limit');";

// Answers "systemctl reload php8.2-fpm" with SIGUSR2 to the running master
// and "reload-or-restart" with SIGUSR2 or a start, as the unit would.
const char* kSystemctlHook = R"sh(#!/bin/bash
pidfile=/run/php/php8.2-fpm.pid
running() { [[ -f $pidfile ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }
case "$1 $2" in
  "reload php8.2-fpm")
    if running; then kill -USR2 "$(cat "$pidfile")"; exit 0; fi
    echo "php8.2-fpm.service is not active, cannot reload." >&2
    exit 1;;
  "reload-or-restart php8.2-fpm")
    if running; then kill -USR2 "$(cat "$pidfile")"; exit 0; fi
    mkdir -p /run/php
    exec /usr/sbin/php-fpm8.2 --fpm-config /etc/php/8.2/fpm/php-fpm.conf;;
esac
exit 0
)sh";

std::string fetch(std::uint16_t port) {
  const std::string out = "/tmp/qorin-php-page";
  // Without this, a request that fails would return the page of an earlier one. curl runs without
  // -f, so an error page from nginx comes back as text, and callers must compare the content.
  fs::remove(out);
  sh("curl -s --max-time 5 -o " + out + " http://127.0.0.1:" + std::to_string(port) + "/index.php");
  return exists(out) ? read_file(out) : std::string();
}

TEST(PhpServed, APoolWrittenByTheAgentServesPagesAndComesBackAfterARestart) {
  ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
  fs::remove_all(kStandins);
  fs::create_directories(kStandins);
  put_executable(kStandins + "/systemctl.hook", kSystemctlHook);

  // alice as the accounts area makes her, with one page.
  ASSERT_EQ(sh("useradd -m -s /usr/sbin/nologin alice && chgrp www-data /home/alice && "
               "chmod 0750 /home/alice"),
            0);
  fs::create_directories("/home/alice/public_html");
  write_file("/home/alice/public_html/index.php", kPage);
  ASSERT_EQ(sh("chown -R alice: /home/alice/public_html"), 0);
  // The daemon's runtime directory as it makes it: no way through for nginx.
  fs::remove_all("/run/qorin");
  ASSERT_EQ(::mkdir("/run/qorin", 0750), 0);
  // mkdir's mode is cut by the umask; chmod makes it exactly 0750, which the 0751 check below
  // starts from.
  ASSERT_EQ(::chmod("/run/qorin", 0750), 0);

  auto port = test::free_loopback_port();
  ASSERT_TRUE(port) << port.error();
  // Written before nginx starts, as it reads its sites then. The socket need not exist yet: nginx
  // connects to it when a request comes.
  write_file("/etc/nginx/sites-enabled/alice",
             "server {\n  listen 127.0.0.1:" + std::to_string(*port) +
                 ";\n  root /home/alice/public_html;\n  location ~ \\.php$ {\n"
                 "    include snippets/fastcgi-php.conf;\n"
                 "    fastcgi_pass unix:/run/qorin/php/alice-8.2.sock;\n  }\n}\n");
  // The master has to run before the pool is written, because the hook answers a plain reload with
  // an error when none does.
  auto fpm = test::start_php_fpm();
  ASSERT_TRUE(fpm) << fpm.error();
  auto nginx = test::start_nginx();
  ASSERT_TRUE(nginx) << nginx.error();

  const distro::DebianAdapter debian;
  ops::php::ProcessPhpHost host;
  // Called in the test's own process, with no daemon running yet.
  auto written =
      ops::php::write_pool(debian, host,
                           {core::validation::AccountName::parse("alice").value(),
                            core::validation::PhpVersion::parse("8.2").value(),
                            {ops::php::PhpOverride::parse("memory_limit", "64M").value()},
                            5});
  ASSERT_TRUE(written) << written.error().message();
  std::string page;
  // "alice" shows that the worker runs as the account, "64M" that the override reached the pool.
  // It polls because SIGUSR2 returns before the master has reloaded.
  EXPECT_TRUE(eventually([&] { return (page = fetch(*port)) == "alice 64M"; })) << page << "\n"
                                                                                << nginx->output();
  struct stat run_dir {};
  ASSERT_EQ(::stat("/run/qorin", &run_dir), 0);
  // Writing the pool added the search bit for others, 0750 to 0751: nginx can pass through to the
  // socket directory but cannot list this one.
  EXPECT_EQ(run_dir.st_mode & 07777, 0751u);

  // The daemon at its default socket lists the version.
  {
    auto daemon = AgentProcess::start(agent_binary(), {}, {"NO_COLOR=1"});
    ASSERT_TRUE(daemon->wait_listening()) << daemon->output();
    grpc::ClientContext ctx;
    v1::ListPhpVersionsResponse reply;
    ASSERT_TRUE(v1::PhpService::NewStub(connect("/run/qorin/agent.sock"))
                    ->ListPhpVersions(&ctx, v1::ListPhpVersionsRequest(), &reply)
                    .ok());
    ASSERT_EQ(reply.ok().versions_size(), 1) << reply.DebugString();
    EXPECT_EQ(reply.ok().versions(0).version(), "8.2");
    EXPECT_EQ(reply.ok().versions(0).socket_directory(), "/run/qorin/php");
    daemon->signal(SIGTERM);
    // Waits for the exit, so the daemon started later finds the default socket free.
    EXPECT_EQ(daemon->wait().status, 0);
  }

  // As after a reboot: no php-fpm, /run emptied of the socket directory.
  fpm->stop();
  fs::remove_all("/run/qorin/php");
  // Proves that the page is really down, so its return below is the work of the daemon's start.
  EXPECT_NE(fetch(*port), "alice 64M");
  // No master is left, so the service comes back through the hook's reload-or-restart branch,
  // which starts php-fpm when its pid file names no live process.
  auto daemon = AgentProcess::start(agent_binary(), {}, {"NO_COLOR=1"});
  ASSERT_TRUE(daemon->wait_listening()) << daemon->output();
  EXPECT_NE(daemon->output().find("this version's php-fpm pool tree on disk validated and its "
                                  "service was reloaded onto it version=8.2"),
            std::string::npos)
      << daemon->output();
  EXPECT_TRUE(eventually([&] { return (page = fetch(*port)) == "alice 64M"; })) << page;
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait().status, 0);

  // The master the hook started is not this test's child: stop it by its pid.
  const std::string pid = read_file("/run/php/php8.2-fpm.pid");
  ASSERT_FALSE(pid.empty());
  const pid_t master = std::stoi(pid);
  ASSERT_EQ(::kill(master, SIGTERM), 0);
  // Signal 0 delivers nothing and fails once the pid is gone; waitpid would not work on a process
  // that is not a child.
  EXPECT_TRUE(eventually([&] { return ::kill(master, 0) != 0; }));
  nginx->stop();
  fs::remove("/etc/nginx/sites-enabled/alice");
}

}  // namespace
}  // namespace qorin::e2e
