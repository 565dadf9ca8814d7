// ProcessPhpHost on a temporary tree with small shell programs: modes,
// links, the validate-and-reload contract and the reads of pool files. The
// work as an account needs real users and runs in php_fpm_test.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>

#include "core/process/unique_fd.hpp"
#include "ops/php/process_php_host.hpp"
#include "ops/safe_write/fixture.hpp"
#include "support/eventually.hpp"

namespace qorin::ops::php {
namespace {

using safe_write::test::exists;
using safe_write::test::mode_of;
using safe_write::test::put;
using safe_write::test::slurp;
using safe_write::test::TempTree;
using E = PhpOpError;

Command sh(const std::string& script) { return {"/bin/sh", {"-c", script}}; }

// A Unix stream socket bound at `path`; listening when `listen` is set,
// otherwise a socket file nobody accepts on (a pool php-fpm has not opened
// yet, after an earlier master left its file).
core::UniqueFd bound_socket(const std::string& path, bool listen) {
  // Non-blocking, so that a look for a connection that never came fails
  // rather than waits.
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (listen && ::listen(fd.get(), 8) != 0)) {
    return core::UniqueFd();
  }
  return fd;
}

// A pid that names no process: a child's, reaped.
pid_t reaped_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A pool reload as write_pool asks for it, with the test's stand-ins for
// the service manager, the master's pid file and the pool's socket.
Command serving(const Command& reload, const std::string& pid_file, const std::string& socket) {
  Command serving = reload;
  serving.master_pid_file = pid_file;
  serving.serving_socket = socket;
  return serving;
}

class ProcessHost : public ::testing::Test {
 protected:
  TempTree tree_;
  ProcessPhpHost host_;
};

TEST_F(ProcessHost, CreateDirectorySetsTheModeOfAnExistingOneAndMakesParents) {
  const std::string dir = tree_ / "existing";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_TRUE(host_.create_directory(dir, 0755));
  EXPECT_EQ(mode_of(dir), 0755u);

  const std::string deep = tree_ / "a/b/c";
  ASSERT_TRUE(host_.create_directory(deep, 0700));
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(host_.directory_exists(tree_ / "a/b"));

  ASSERT_EQ(::symlink(dir.c_str(), (tree_ / "link").c_str()), 0);
  auto refused = host_.create_directory(tree_ / "link", 0777);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind(
                "failed to write the php-fpm pool: could not create " + tree_ / "link" + ": ", 0),
            0u)
      << refused.error().message();
  EXPECT_EQ(mode_of(dir), 0755u) << "the link's target keeps its mode";
}

TEST_F(ProcessHost, MakeSearchableAddsOnlyTheOthersSearchBit) {
  const mode_t old_mask = ::umask(077);
  const std::string fresh = tree_ / "fresh";
  ASSERT_TRUE(host_.make_searchable(fresh));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(fresh), 0751u) << "made exactly 0751 whatever the umask";

  struct Case {
    mode_t before, after;
  };
  for (const Case& c : {Case{0750, 0751}, Case{0700, 0701}, Case{02770, 02771}, Case{0755, 0755}}) {
    const std::string dir = tree_ / ("d" + std::to_string(c.before));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.before), 0);
    ASSERT_TRUE(host_.make_searchable(dir));
    EXPECT_EQ(mode_of(dir), c.after) << std::oct << c.before;
  }

  const std::string target = tree_ / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), (tree_ / "link").c_str()), 0);
  EXPECT_FALSE(host_.make_searchable(tree_ / "link"));
  EXPECT_EQ(mode_of(target), 0700u);
  put(tree_ / "file", "x", 0600);
  EXPECT_FALSE(host_.make_searchable(tree_ / "file"));
  EXPECT_EQ(mode_of(tree_ / "file"), 0600u);
}

TEST_F(ProcessHost, AFailingValidatorCarriesItsStandardErrorAndNothingIsReloaded) {
  const std::string marker = tree_ / "reloaded";
  auto refused = host_.validate_and_reload(sh("echo out; printf 'ERROR: bad\\n  pool' >&2; exit 1"),
                                           sh("touch " + marker));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), E(E::Validation{"ERROR: bad\n  pool"}));
  EXPECT_FALSE(exists(marker));

  auto reload_failed = host_.validate_and_reload(sh("exit 0"), sh("echo not active >&2; exit 3"));
  ASSERT_FALSE(reload_failed);
  EXPECT_EQ(reload_failed.error(), E(E::Reload{"not active\n"}));

  ASSERT_TRUE(host_.validate_and_reload(sh("exit 0"), sh("touch " + marker)));
  EXPECT_TRUE(exists(marker));
}

TEST_F(ProcessHost, AValidatorThatDoesNotExistIsAWriteFailure) {
  auto failed = host_.validate_and_reload({"/nonexistent/php-fpm8.2", {"-t"}}, sh("exit 0"));
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<E::Write>());
  EXPECT_EQ(failed.error().message().rfind(
                "failed to write the php-fpm pool: could not run /nonexistent/php-fpm8.2: ", 0),
            0u)
      << failed.error().message();
}

TEST_F(ProcessHost, RemovingAMissingPoolRunsNothing) {
  const std::string marker = tree_ / "ran";
  ASSERT_TRUE(
      host_.remove_config(tree_ / "alice.conf", sh("touch " + marker), sh("touch " + marker)));
  EXPECT_FALSE(exists(marker));
}

TEST_F(ProcessHost, ARefusedWriteLeavesThePreviousBytes) {
  const std::string pool = tree_ / "alice.conf";
  put(pool, "old\n", 0600);
  auto refused = host_.write_config(pool, "new\n", sh("echo refused >&2; exit 78"), sh("exit 0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), E(E::Validation{"refused\n"}));
  EXPECT_EQ(slurp(pool), "old\n");
  ASSERT_TRUE(host_.write_config(pool, "new\n", sh("exit 0"), sh("exit 0")));
  EXPECT_EQ(slurp(pool), "new\n");
}

TEST_F(ProcessHost, ReadConfigReadsRegularFilesOnly) {
  const std::string pool = tree_ / "alice.conf";
  EXPECT_EQ(host_.read_config(pool).value(), std::nullopt);
  put(pool, "[alice]\n", 0600);
  EXPECT_EQ(host_.read_config(pool).value(), std::optional<std::string>("[alice]\n"));
  ASSERT_EQ(::symlink(pool.c_str(), (tree_ / "link.conf").c_str()), 0);
  EXPECT_FALSE(host_.read_config(tree_ / "link.conf"));
  ASSERT_EQ(::mkfifo((tree_ / "fifo.conf").c_str(), 0600), 0);
  auto fifo = host_.read_config(tree_ / "fifo.conf");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "failed to write the php-fpm pool: could not read " +
                                        tree_ / "fifo.conf" + ": not a regular file");
}

TEST_F(ProcessHost, ProgramExistsOnlyForExecutableRegularFiles) {
  put(tree_ / "php-fpm", "#!/bin/sh\n", 0755);
  put(tree_ / "plain", "", 0644);
  ASSERT_EQ(::symlink((tree_ / "php-fpm").c_str(), (tree_ / "alias").c_str()), 0);
  EXPECT_TRUE(host_.program_exists(tree_ / "php-fpm"));
  EXPECT_TRUE(host_.program_exists(tree_ / "alias"));
  EXPECT_FALSE(host_.program_exists(tree_ / "plain"));
  EXPECT_FALSE(host_.program_exists(tree_.root()));
  EXPECT_FALSE(host_.program_exists(tree_ / "missing"));
  EXPECT_TRUE(host_.directory_exists(tree_.root()));
  EXPECT_FALSE(host_.directory_exists(tree_ / "plain"));
}

TEST_F(ProcessHost, RunToEndKeepsStandardErrorOnly) {
  auto ran = host_.run_to_end("/bin/sh", {"-c", "echo lots; echo E: no >&2; exit 100"});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_status, 100);
  EXPECT_EQ(ran->stdout, "");
  EXPECT_EQ(ran->stderr, "E: no\n");
  auto missing = host_.run_to_end("/nonexistent/apt-get", {"install"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("could not run /nonexistent/apt-get: ", 0), 0u);
}

// php-fpm opens a new pool's socket only after its master has re-executed
// itself: a write is done once the socket accepts, which the web server
// needs before a request through it is served.
TEST_F(ProcessHost, APoolWriteIsDoneOnceItsSocketAccepts) {
  const std::string pool = tree_ / "alice.conf";
  const std::string socket = tree_ / "alice.sock";
  const std::string reloaded = tree_ / "reloaded";
  const std::string pid_file = tree_ / "php-fpm.pid";
  put(pool, "old\n", 0600);
  put(pid_file, std::to_string(::getpid()), 0644);
  // The socket is opened only once the reload has run, as php-fpm does.
  core::UniqueFd listener;
  std::thread master([&] {
    if (test::eventually([&] { return exists(reloaded); }, std::chrono::seconds(20),
                         std::chrono::milliseconds(1))) {
      listener = bound_socket(socket, true);
    }
  });
  auto written = host_.write_config(pool, "new\n", sh("exit 0"),
                                    serving(sh("touch " + reloaded), pid_file, socket));
  master.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(slurp(pool), "new\n");
  ASSERT_TRUE(listener);
  const core::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(accepted) << "the write answered before a connection reached the socket";
}

// Without a running master nothing can open the socket, and a stopped unit
// is the service manager's to refuse: the command alone decides.
TEST_F(ProcessHost, WithoutARunningMasterTheReloadCommandDecides) {
  const std::string pool = tree_ / "alice.conf";
  const std::string pid_file = tree_ / "php-fpm.pid";
  struct Case {
    const char* name;
    std::optional<std::string> pid_text;
  };
  for (const Case& c : {Case{"no pid file", std::nullopt},
                        Case{"a pid that names no process", std::to_string(reaped_pid())},
                        Case{"no pid", std::string("")}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    if (c.pid_text) put(pid_file, *c.pid_text, 0644);
    ASSERT_TRUE(host_.write_config(pool, c.name, sh("exit 0"),
                                   serving(sh("exit 0"), pid_file, tree_ / "never.sock")));
    EXPECT_EQ(slurp(pool), c.name);
  }
}

// A pool php-fpm does not serve in time is a failed reload: the previous
// file is back, and the error names the socket. A write that fails before
// the reload took does not wait.
TEST_F(ProcessHost, AnUnservedPoolIsAFailedReloadAndUndone) {
  using std::chrono_literals::operator""ms;
  ProcessPhpHost short_wait(core::process::PROGRAM_TIME_LIMIT, 200ms);
  const std::string pool = tree_ / "alice.conf";
  const std::string socket = tree_ / "alice.sock";
  const std::string pid_file = tree_ / "php-fpm.pid";
  put(pid_file, std::to_string(::getpid()), 0644);
  const std::string unserved = "php-fpm did not accept connections on the pool socket " + socket +
                               " within 1 seconds of its reload (";
  struct Case {
    const char* name;
    bool stale_socket;
    Command validate;
    Command reload;
    std::string error;
  };
  const Case cases[] = {
      {"no socket", false, sh("exit 0"), sh("exit 0"),
       E(E::Reload{unserved + "No such file or directory)"}).message()},
      {"nobody listens", true, sh("exit 0"), sh("exit 0"),
       E(E::Reload{unserved + "Connection refused)"}).message()},
      {"reload failed", false, sh("exit 0"), sh("echo not active >&2; exit 3"),
       E(E::Reload{"not active\n"}).message()},
      {"refused", false, sh("echo bad >&2; exit 78"), sh("exit 0"),
       E(E::Validation{"bad\n"}).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(pool, "old\n", 0600);
    std::filesystem::remove(socket);
    core::UniqueFd stale;
    if (c.stale_socket) {
      stale = bound_socket(socket, false);
      ASSERT_TRUE(stale);
    }
    auto failed = short_wait.write_config(pool, "new\n", c.validate,
                                          serving(c.reload, pid_file, socket));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.error);
    EXPECT_EQ(slurp(pool), "old\n");
  }
}

// A package manager killed half-way leaves the package database broken: the
// programs of an installation run to their end, whatever the limit of the
// commands run under the configuration lock.
TEST_F(ProcessHost, OnlyRunHasATimeLimit) {
  using std::chrono_literals::operator""ms;
  ProcessPhpHost limited(200ms);
  auto cut = limited.run("/bin/sh", {"-c", "sleep 1"});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "could not run /bin/sh: timed out after 200 milliseconds");
  auto whole = limited.run_to_end("/bin/sh", {"-c", "sleep 1; echo done >&2"});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->exit_status, 0);
  EXPECT_EQ(whole->stderr, "done\n");
}

}  // namespace
}  // namespace qorin::ops::php
