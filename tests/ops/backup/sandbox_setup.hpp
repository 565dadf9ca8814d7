// What the real-program backup tests need inside the sandbox: accounts made
// with useradd, the agent's backup root and scratch root with the modes an
// installation gives them (0700, root), and small helpers.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/priv/privs.hpp"
#include "core/validation/backup.hpp"
#include "tree.hpp"
#include "support/read_back.hpp"

namespace qorin::ops::backup::testing {

inline int sh(const std::string& command) { return std::system(command.c_str()); }

using ::qorin::test::tools::out_of;

inline const std::filesystem::path kBackupRoot = "/var/backups/qorin";
inline const std::filesystem::path kScratchRoot = "/var/lib/qorin-scratch";

// The backup root and scratch root as an installation leaves them.
inline void make_agent_trees() {
  for (const auto& dir : {kBackupRoot, kScratchRoot}) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  }
}

// A hosting account made the way the accounts area makes one: its own
// group, a home at /home/NAME of mode 0750. Gives its ids.
inline core::privs::AccountIds make_account(const std::string& name) {
  if (sh("id -u " + name + " >/dev/null 2>&1") != 0) {
    sh("useradd -m -U -s /usr/sbin/nologin " + name);
  }
  ::chmod(("/home/" + name).c_str(), 0750);
  return core::privs::AccountIds::resolve(account_named(name)).value();
}

inline core::validation::LocalBackupRoot agent_root() {
  return core::validation::LocalBackupRoot::resolve(kBackupRoot).value();
}

}  // namespace qorin::ops::backup::testing
