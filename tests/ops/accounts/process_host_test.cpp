// The real host's readers, on files of a private temporary directory and the
// machine's own read-only facts. Nothing here changes the host.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "distro/distro.hpp"
#include "ops/accounts/account_database_writers.hpp"
#include "ops/accounts/process_system_host.hpp"
#include "ops/logins/process_logins_host.hpp"
#include "real_host.hpp"

namespace qorin::ops::accounts {
namespace {

namespace fs = std::filesystem;

const distro::DebianAdapter kDebianAdapter;
const ProcessSystemHost kHost(kDebianAdapter, testing::forget_restores_on_host);

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qorin-accounts-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(ProcessSystemHost, HomeMetadataReportsTheEntryItselfNeverALinksTarget) {
  TempDir dir;
  fs::create_directory(dir / "home");
  put(dir / "file", "x");
  fs::create_symlink(dir / "home", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  struct stat st {};
  ASSERT_EQ(::lstat((dir / "home").c_str(), &st), 0);
  auto home = kHost.home_metadata(dir / "home");
  ASSERT_TRUE(home && *home);
  EXPECT_EQ(**home, (HomeMetadata{static_cast<std::uint64_t>(st.st_dev), st.st_uid, st.st_gid,
                                  false, true}));

  struct Case {
    const char* name;
    bool symlink;
    bool directory;
  };
  const Case cases[] = {{"file", false, false}, {"link", true, false}, {"dangling", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = kHost.home_metadata(dir / c.name);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->is_symlink, c.symlink);
    EXPECT_EQ((*m)->is_directory, c.directory);
  }

  auto missing = kHost.home_metadata(dir / "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // Not "absent": something is in the way and the answer is unknown.
  auto blocked = kHost.home_metadata(dir / "file/below");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(),
            "could not inspect a home directory or the password database: could not read the "
            "metadata of " + dir / "file/below");
  auto nul = kHost.home_metadata(std::string("/home/a\0b", 9));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), AccountError::Kind::HostState);
}

TEST(ProcessSystemHost, PasswordDatabaseIsReadWholeWithStrayBytesReplaced) {
  TempDir dir;
  put(dir / "passwd", "shop:x:1001:1001:Caf\xe9:/home/shop:/usr/sbin/nologin\n");
  auto text = kHost.read_password_database(dir / "passwd");
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "shop:x:1001:1001:Caf\xef\xbf\xbd:/home/shop:/usr/sbin/nologin\n");

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "dir");
  for (const std::string& path : {dir / "missing", dir / "dir", dir / "fifo"}) {
    SCOPED_TRACE(path);
    auto r = kHost.read_password_database(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AccountError::host_state("could not read " + path));
  }
}

TEST(ProcessSystemHost, RunsProgramsAndAsksTheIdTool) {
  auto out = kHost.run("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout, "out");
  EXPECT_EQ(out->stderr, "err");
  EXPECT_EQ(out->exit_status, 3);

  auto missing = kHost.run("/nonexistent/tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AccountError::Kind::CommandNotStarted);
  EXPECT_EQ(missing.error().program(), "/nonexistent/tool");
  EXPECT_EQ(missing.error().to_string().rfind("could not run /nonexistent/tool: ", 0), 0u);

  auto root = kHost.user_exists(core::validation::AccountName::parse("root").value());
  ASSERT_TRUE(root);
  EXPECT_TRUE(*root);
  auto nobody_here = kHost.user_exists(core::validation::AccountName::parse("qorin_no_such_user").value());
  ASSERT_TRUE(nobody_here);
  EXPECT_FALSE(*nobody_here);
}

// The program runs on after start returns: it waits for a line the test
// writes into a FIFO only then. (timeout only bounds a start that wrongly
// waited, so that such a start fails the test instead of hanging it.)
TEST(ProcessSystemHost, StartedProgramsRunOnWhileTheCallerWorks) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string script =
      "read line < \"$0\"; printf \"got $line\"; printf err >&2; exit 3";
  auto started = kHost.start("/usr/bin/timeout", {"30", "/bin/sh", "-c", script, fifo});
  ASSERT_TRUE(started) << started.error().to_string();
  put(fifo, "go\n");
  auto out = (*started)->finish();
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout, "got go");
  EXPECT_EQ(out->stderr, "err");
  EXPECT_EQ(out->exit_status, 3);

  // A program that cannot start fails the start itself, as run does.
  auto missing = kHost.start("/nonexistent/tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AccountError::Kind::CommandNotStarted);
  EXPECT_EQ(missing.error().program(), "/nonexistent/tool");
}

// An operation that stops before it takes the answer leaves no child: the
// dropped program is killed and reaped.
TEST(ProcessSystemHost, ADroppedStartedProgramIsKilledAndReaped) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto started = kHost.start("/bin/sh", {"-c", "echo $$ > \"$0\"; exec sleep 1000", fifo});
  ASSERT_TRUE(started) << started.error().to_string();
  pid_t pid = 0;
  std::ifstream(fifo) >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, 0), 0) << "the program should still run";
  started->reset();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Shadow's tools give up on the password-file lock after 15 seconds; the
// daemon runs its own writers one at a time, whichever area runs them, so
// that a burst of account requests waits instead of failing. A writer that
// sees another's marker records an overlap.
TEST(AccountDatabaseWriters, RunOneAtATimeAcrossAreasWhileOtherProgramsOverlap) {
  TempDir dir;
  // Every writer shares one marker, so an overlap of two different writers
  // counts too; the other program has its own.
  auto script = [&](const std::string& marker) {
    const std::string at = dir / marker;
    return "#!/bin/sh\nmkdir '" + at + ".held' 2>/dev/null || echo overlap >> '" + at +
           ".log'\nsleep 0.2\nrmdir '" + at + ".held' 2>/dev/null\nexit 0\n";
  };
  for (const char* name : {"useradd", "chpasswd", "usermod"}) {
    put(dir / name, script("writer"));
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  put(dir / "not-a-writer", script("other"));
  fs::permissions(dir / "not-a-writer", fs::perms::owner_all);

  const logins::ProcessLoginsHost logins_host;
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      switch (i % 4) {
        case 0: {
          auto out = kHost.run(dir / "not-a-writer", {});
          ASSERT_TRUE(out);
          EXPECT_EQ(out->exit_status, 0);
          break;
        }
        case 1: {
          auto out = kHost.run(dir / "useradd", {});
          ASSERT_TRUE(out);
          EXPECT_EQ(out->exit_status, 0);
          break;
        }
        case 2: {
          auto started = kHost.start(dir / "usermod", {});
          ASSERT_TRUE(started);
          auto out = (*started)->finish();
          ASSERT_TRUE(out);
          EXPECT_EQ(out->exit_status, 0);
          break;
        }
        default: {
          auto out = logins_host.run(dir / "chpasswd", {});
          ASSERT_TRUE(out);
          EXPECT_EQ(out->exit_status, 0);
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_FALSE(fs::exists(dir / "writer.log")) << "two account database writers overlapped";
  // Everything else still runs side by side: three copies sleeping 200 ms
  // each overlap at least once.
  EXPECT_TRUE(fs::exists(dir / "other.log"));
}

TEST(AccountDatabaseWriters, KnownByTheLastPathComponent) {
  EXPECT_TRUE(is_account_database_writer("/usr/sbin/useradd"));
  EXPECT_TRUE(is_account_database_writer("userdel"));
  EXPECT_TRUE(is_account_database_writer("/sbin/usermod"));
  EXPECT_FALSE(is_account_database_writer("/usr/bin/passwd"));
  EXPECT_FALSE(is_account_database_writer("/usr/bin/pkill"));
  EXPECT_FALSE(is_account_database_writer("/opt/useradd-helper"));
}

TEST(ProcessSystemHost, SetsTheGroupAndModeOfADirectoryButNeverThroughALink) {
  const gid_t web_gid = ::getgrnam("www-data")->gr_gid;
  TempDir dir;
  const std::string home = dir / "home";
  fs::create_directory(home);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  ASSERT_TRUE(kHost.set_group_and_mode(home, "www-data", 0750));
  struct stat st {};
  ASSERT_EQ(::lstat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, web_gid);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // Each refused, and whatever is there (or behind a link) keeps its group
  // and mode.
  const std::string target = dir / "target";
  fs::create_directory(target);
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  fs::create_symlink(target, dir / "link");
  put(dir / "file", "x");
  ASSERT_EQ(::chmod((dir / "file").c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* group;
  };
  const Case cases[] = {
      {dir / "link", "www-data"},
      {dir / "file", "www-data"},
      {dir / "missing", "www-data"},
      {target, "qorin-no-such-group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.group);
    auto r = kHost.set_group_and_mode(c.path, c.group, 0750);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AccountError::host_state("could not give " + c.path + " the group " +
                                                  c.group + " and mode 0750"));
  }
  for (const std::string& path : {target, dir / "file"}) {
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, ::getgid()) << path;
    EXPECT_NE(st.st_mode & 07777, 0750u) << path;
  }
}

TEST(ProcessSystemHost, ReadsTheMountTableAndLoginDefs) {
  auto mounts = kHost.read_mounts();
  ASSERT_TRUE(mounts);
  EXPECT_NE(mounts->find(" / "), std::string::npos);
  if (::access("/etc/login.defs", R_OK) == 0) {
    EXPECT_NE(kHost.read_login_defs().find("UID_MIN"), std::string::npos);
  }
}

}  // namespace
}  // namespace qorin::ops::accounts
