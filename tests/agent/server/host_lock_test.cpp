// The one-daemon lock on directories of a temporary directory: a second
// holder is refused with the first one's pid, also once the pid file is
// removed; a replaced directory is seen; and what is found at the lock's
// path is never followed, changed or taken for the lock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "agent/server/host_lock.hpp"

namespace qorin::agent::server {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/qorin-host-lock-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs `body` in a child process (the lock belongs to the process that
// took it) and returns its exit status.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A holder in a child of its own, answering the questions the test sends:
// 'i' asks whether its lock is still intact, 'q' ends it.
class Holder {
 public:
  explicit Holder(const std::string& directory) {
    if (::pipe(ask_) != 0 || ::pipe(answer_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char c = hold_host_lock(directory) ? '1' : '0';
      (void)!::write(answer_[1], &c, 1);
      while (::read(ask_[0], &c, 1) == 1 && c == 'i') {
        c = host_lock_intact() ? 'y' : 'n';
        (void)!::write(answer_[1], &c, 1);
      }
      ::_exit(0);
    }
  }
  ~Holder() {
    (void)!::write(ask_[1], "q", 1);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    for (int fd : {ask_[0], ask_[1], answer_[0], answer_[1]}) ::close(fd);
  }
  pid_t pid() const { return pid_; }
  char answer() {
    char c = 0;
    return ::read(answer_[0], &c, 1) == 1 ? c : 0;
  }
  char intact() {
    (void)!::write(ask_[1], "i", 1);
    return answer();
  }

 private:
  int ask_[2] = {-1, -1};
  int answer_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// What a second daemon gets: 0 refused with `holder` as the pid (or with
// no pid when `holder` is 0), 1 it took the lock, 2 another error.
int second_one(const std::string& directory, pid_t holder) {
  return in_child([&] {
    auto second = hold_host_lock(directory);
    if (second) return 1;
    if (second.error().kind != HostLockError::Kind::Held) return 2;
    if (holder == 0) return second.error().holder_pid ? 3 : 0;
    return second.error().holder_pid == holder ? 0 : 3;
  });
}

TEST(HostLock, ASecondHolderIsRefusedWithTheFirstOnesPid) {
  TempDir dir;
  const std::string run = dir.file("run");
  {
    Holder first(run);
    ASSERT_EQ(first.answer(), '1');
    struct stat st {};
    ASSERT_EQ(::lstat((run + "/agent.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(second_one(run, first.pid()), 0);
  }
  // Gone with its holder: the next one takes it.
  EXPECT_EQ(in_child([&] { return hold_host_lock(run) ? 0 : 1; }), 0);
}

// The pid file is what an operator removes as a stale lock; the lock is not
// in it. Nor can a program the holder runs keep the lock after its holder.
TEST(HostLock, RemovingThePidFileLetsNoSecondHolderIn) {
  TempDir dir;
  const std::string run = dir.file("run");
  Holder first(run);
  ASSERT_EQ(first.answer(), '1');
  ASSERT_EQ(::unlink((run + "/agent.lock").c_str()), 0);
  EXPECT_EQ(second_one(run, 0), 0);
  EXPECT_EQ(first.intact(), 'y');
}

// A directory replaced under the holder is no longer the host's lock: the
// holder sees it before it reaps anything.
TEST(HostLock, ADirectoryReplacedUnderTheHolderIsSeen) {
  TempDir dir;
  const std::string run = dir.file("run");
  Holder first(run);
  ASSERT_EQ(first.answer(), '1');
  EXPECT_EQ(first.intact(), 'y');
  ASSERT_EQ(::rename(run.c_str(), dir.file("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(run.c_str(), 0750), 0);
  EXPECT_EQ(first.intact(), 'n');
  EXPECT_EQ(in_child([] { return host_lock_intact() ? 1 : 0; }), 0);  // never held
}

// Renaming the directory under a running holder lets no second daemon in:
// it would reap the first one's running work.
TEST(HostLock, ARenamedDirectoryLetsNoSecondHolderIn) {
  TempDir dir;
  const std::string run = dir.file("run");
  Holder first(run);
  ASSERT_EQ(first.answer(), '1');
  ASSERT_EQ(::rename(run.c_str(), dir.file("moved").c_str()), 0);
  // The pid file moved with the directory; the holder of the name says who.
  EXPECT_EQ(second_one(run, first.pid()), 0);
}

// A process of another uid that binds the lock's abstract name first, and
// keeps it until the test ends it (a listening one, or one that only binds).
class Squatter {
 public:
  Squatter(const std::string& name, uid_t uid, bool listening) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char c = '0';
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::setgid(uid) == 0 && ::setuid(uid) == 0 &&
          ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
          (!listening || ::listen(fd, 1) == 0)) {
        c = '1';
      }
      (void)!::write(ready[1], &c, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    bound_ = ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
  }
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool bound() const { return bound_; }

 private:
  pid_t pid_ = -1;
  bool bound_ = false;
};

// Anyone may bind an abstract name: a holder that is not root's never
// keeps the daemon from starting, and a second root daemon is still refused.
TEST(HostLock, ANameHeldByAnotherUidIsNoDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take other uids";
  const struct {
    const char* name;
    uid_t uid;
    bool listening;
  } cases[] = {
      {"nobody, bound only", 65534, false},
      {"nobody, listening", 65534, true},
      {"a hosting account's uid, listening", 2345, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string run = dir.file("run");
    Squatter squatter("qorin-agent-host-lock:" + run, c.uid, c.listening);
    ASSERT_TRUE(squatter.bound());
    Holder first(run);
    ASSERT_EQ(first.answer(), '1');
    EXPECT_EQ(first.intact(), 'y');
    EXPECT_EQ(second_one(run, first.pid()), 0);
    EXPECT_EQ(in_child([&] {
                auto taken = hold_host_lock(dir.file("other"));
                if (!taken) return 1;
                return taken->name_taken_by ? 2 : 0;  // a name of another directory: free
              }),
              0);
    EXPECT_EQ(in_child([&] {
                const std::string solo = dir.file("solo");
                Squatter again("qorin-agent-host-lock:" + solo, c.uid, c.listening);
                auto taken = hold_host_lock(solo);
                if (!taken) return 1;
                if (!taken->name_taken_by) return 2;
                return taken->name_taken_by->uid == static_cast<long>(c.uid) ? 0 : 3;
              }),
              0);
  }
}

TEST(HostLock, WhatIsNotADirectoryAtThePathIsNeverTakenOrChanged) {
  const struct {
    const char* name;
    std::function<void(const std::string& path, const std::string& victim)> plant;
  } cases[] = {
      {"a link to another directory",
       [](const std::string& path, const std::string& victim) { fs::create_directory_symlink(victim, path); }},
      {"a file", [](const std::string& path, const std::string&) { std::ofstream(path) << "x"; }},
      {"a fifo", [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("run");
    const std::string victim = dir.file("victim");
    fs::create_directory(victim);
    ::chmod(victim.c_str(), 0755);
    c.plant(path, victim);
    EXPECT_EQ(in_child([&] {
                auto taken = hold_host_lock(path);
                if (taken) return 1;
                return taken.error().kind == HostLockError::Kind::Unusable ? 0 : 2;
              }),
              0);
    EXPECT_TRUE(fs::is_empty(victim));
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

// A link planted at the pid file's name is replaced, never written through.
TEST(HostLock, APidFileLinkIsNeverFollowed) {
  TempDir dir;
  const std::string run = dir.file("run");
  const std::string victim = dir.file("victim");
  fs::create_directory(run);
  std::ofstream(victim) << "keep me\n";
  fs::create_symlink(victim, run + "/agent.lock");
  EXPECT_EQ(in_child([&] { return hold_host_lock(run) ? 0 : 1; }), 0);
  std::ifstream in(victim);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  EXPECT_FALSE(fs::is_symlink(run + "/agent.lock"));
}

}  // namespace
}  // namespace qorin::agent::server
