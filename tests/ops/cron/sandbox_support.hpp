// Helpers of the cron tests that run inside the sandbox: real accounts made
// with useradd, the real crontab program, files set up the way an account
// could set them up in its own home.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/validation/cron.hpp"
#include "core/validation/name.hpp"
#include "support/real_tools.hpp"

namespace qorin::ops::cron::testing {

namespace fs = std::filesystem;

inline int shell(const std::string& command) { return std::system(command.c_str()); }
using ::qorin::test::tools::out_of;
using ::qorin::test::tools::sh;
using ::qorin::test::tools::slurp;

inline void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Adds the account (its own group, home /home/NAME made by useradd) unless
// it exists; returns its uid.
inline uid_t make_account(const std::string& name) {
  if (::getpwnam(name.c_str()) == nullptr) {
    EXPECT_EQ(shell("useradd -m -s /usr/sbin/nologin " + name), 0) << name;
  }
  const struct passwd* pw = ::getpwnam(name.c_str());
  return pw ? pw->pw_uid : 0;
}

inline core::validation::AccountName name_of(const std::string& name) {
  return core::validation::AccountName::parse(name).value();
}

// The account's table as `crontab -l` prints it; "<none>" when it has none.
inline std::string listed_table(const std::string& account) {
  if (shell("crontab -u " + account + " -l >/dev/null 2>&1") != 0) return "<none>";
  return out_of("crontab -u " + account + " -l 2>/dev/null");
}

// Installs `text` with the crontab program itself; its exit status.
inline int install_table(const std::string& account, const std::string& text) {
  put("/tmp/qorin-test-table", text);
  return shell("crontab -u " + account + " /tmp/qorin-test-table 2>/dev/null");
}

// Runs `command` as the account, as cron would: its own uid and gid, no
// other group.
inline int as_account(const std::string& account, const std::string& command) {
  std::string quoted = "'";
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return shell("setpriv --reuid " + account + " --regid " + account +
               " --clear-groups /bin/sh -c " + quoted);
}

// A file's owner and permission bits.
struct Meta {
  bool exists = false;
  uid_t uid = 0;
  mode_t mode = 0;
};
inline Meta meta(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

// A program bound over another for the life of the value (this process's
// mount namespace only, so the sandbox's other tests never see it).
class BoundProgram {
 public:
  BoundProgram(const std::string& target, const std::string& script) {
    put(file_, script);
    ::chmod(file_.c_str(), 0755);
    active_ = ::mount(file_.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    target_ = target;
  }
  ~BoundProgram() {
    if (active_) ::umount2(target_.c_str(), 0);
    ::unlink(file_.c_str());
  }
  bool active() const { return active_; }

 private:
  std::string file_ = "/run/qorin-test-program";
  std::string target_;
  bool active_ = false;
};

}  // namespace qorin::ops::cron::testing
