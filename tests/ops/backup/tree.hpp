// A private tree in /tmp standing in for the agent's places: a backup root,
// a home root with one home, and a scratch root, all owned by root, with a
// Placement that stops its root-only chain at the tree itself. Tests run as
// root; the tree is removed afterwards.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/validation/backup.hpp"
#include "core/validation/name.hpp"
#include "ops/backup/backup_error.hpp"
#include "ops/backup/create_backup.hpp"
#include "ops/backup/model/manifest_database.hpp"
#include "ops/backup/model/progress_sink.hpp"
#include "support/read_back.hpp"

namespace qorin::ops::backup {

// Failures show their text, records their fields.
inline void PrintTo(const BackupError& e, std::ostream* os) { *os << e.to_string(); }
inline void PrintTo(const ManifestDatabase& d, std::ostream* os) {
  *os << "{" << d.name << ", " << d.bytes << ", " << d.sha256 << "}";
}

}  // namespace qorin::ops::backup

namespace qorin::ops::backup::testing {

namespace fs = std::filesystem;

inline core::validation::AccountName account_named(const std::string& name) {
  return core::validation::AccountName::parse(name).value();
}
inline core::validation::BackupId backup_id(const std::string& text) {
  return core::validation::BackupId::parse(text).value();
}
inline core::validation::DatabaseName database_of(const std::string& account, const std::string& suffix) {
  return core::validation::DatabaseName::for_account(account_named(account), suffix).value();
}

using ::qorin::test::tools::slurp;

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 01000000;  // no such entry
  return st.st_mode & 07777;
}

inline bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Names in a directory, sorted; empty when it does not exist.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BackupTree {
 public:
  explicit BackupTree(const std::string& account = "alice") : account_(account) {
    char tmpl[] = "/tmp/qorin-backup.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    top_ = tmpl;
    fs::create_directory(backups());
    ::chmod(backups().c_str(), 0700);
    fs::create_directory(top_ / "home");
    ::chmod((top_ / "home").c_str(), 0755);
    fs::create_directory(home());
    ::chmod(home().c_str(), 0750);
  }
  ~BackupTree() {
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  BackupTree(const BackupTree&) = delete;
  BackupTree& operator=(const BackupTree&) = delete;

  // Another account's home beside the first.
  fs::path add_home(const std::string& account) const {
    const fs::path h = top_ / "home" / account;
    fs::create_directory(h);
    ::chmod(h.c_str(), 0750);
    return h;
  }

  const fs::path& top() const { return top_; }
  fs::path backups() const { return top_ / "backups"; }
  fs::path home() const { return top_ / "home" / account_; }
  fs::path scratch_root() const { return top_ / "scratch"; }
  fs::path account_dir() const { return backups() / account_; }
  core::validation::LocalBackupRoot root() const {
    return core::validation::LocalBackupRoot::resolve(backups()).value();
  }
  Placement placement(const core::validation::BackupId& id) const {
    Placement p;
    p.home_root = top_ / "home";
    p.chain_stop = top_;
    p.scratch_root = scratch_root();
    p.scratch_dir = scratch_root() / "backup" / id.str();
    return p;
  }

 private:
  std::string account_;
  fs::path top_;
};

// Keeps every report.
class RecordingSink : public ProgressSink {
 public:
  void report(BackupStage stage, std::uint32_t percent) override {
    reports.emplace_back(stage, percent);
  }
  std::vector<std::pair<BackupStage, std::uint32_t>> reports;
};

}  // namespace qorin::ops::backup::testing
