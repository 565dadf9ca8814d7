// The one-daemon lock on files of a temporary directory: a second holder is
// refused with the first one's pid, and what is found at the lock's path is
// never followed, truncated or taken for the lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

// Runs `body` in a child process (record locks belong to processes) and
// returns its exit status.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HostLock, ASecondHolderIsRefusedWithTheFirstOnesPid) {
  TempDir dir;
  const std::string path = dir.file("run/agent.lock");
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t first = ::fork();
  if (first == 0) {
    const bool held = hold_host_lock(path).has_value();
    char c = held ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(in_child([&] {
              auto second = hold_host_lock(path);
              if (second) return 1;
              if (second.error().kind != HostLockError::Kind::Held) return 2;
              return second.error().holder_pid == first ? 0 : 3;
            }),
            0);
  // Gone with its holder: the next one takes it.
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(first, &status, 0);
  EXPECT_EQ(in_child([&] { return hold_host_lock(path) ? 0 : 1; }), 0);
}

TEST(HostLock, WhatIsNotAPlainFileAtThePathIsNeverTakenOrChanged) {
  const struct {
    const char* name;
    std::function<void(const std::string& path, const std::string& victim)> plant;
  } cases[] = {
      {"a link to another file", [](const std::string& path,
                                    const std::string& victim) { fs::create_symlink(victim, path); }},
      {"a directory", [](const std::string& path, const std::string&) { fs::create_directory(path); }},
      {"a fifo", [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("agent.lock");
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "keep me\n";
    ::chmod(victim.c_str(), 0644);
    c.plant(path, victim);
    EXPECT_EQ(in_child([&] {
                auto taken = hold_host_lock(path);
                if (taken) return 1;
                return taken.error().kind == HostLockError::Kind::Unusable ? 0 : 2;
              }),
              0);
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

}  // namespace
}  // namespace qorin::agent::server
