// A scripted BackupHost. Each operation answers through a replaceable
// function; the defaults act like the real programs on a small scale: a
// dump writes "-- dump of NAME\n" into its file, an archive writes the
// bytes of `archive_bytes` into the (existing) partial file, and the rest
// succeed doing nothing. Every call is recorded in order. One test thread
// at a time, unless a test's own functions synchronise.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ops/backup/backup_host.hpp"

namespace qorin::ops::backup::testing {

inline bool write_whole_file(const std::filesystem::path& path, const std::string& bytes, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// Hands `names` to `to` as a host does, each name in pieces of a few bytes
// (a pipe cuts a listing anywhere), an empty one skipped.
inline BackupResult<void> hand_over(const BackupResult<std::vector<std::string>>& names, MemberNames& to) {
  if (!names) return core::Err{names.error()};
  for (const std::string& name : *names) {
    if (name.empty()) continue;
    for (std::size_t at = 0; at < name.size(); at += 7) to.piece(std::string_view(name).substr(at, 7));
    if (auto taken = to.name_end(); !taken) return taken;
  }
  return core::Unit{};
}

class FakeBackupHost : public BackupHost {
 public:
  using DatabaseName = core::validation::DatabaseName;

  std::int64_t now = 1700000000;
  std::string archive_bytes = "not really a gzip stream, but bytes all the same\n";

  std::function<BackupResult<core::privs::AccountIds>(const core::validation::AccountName&)> on_identity =
      [](const core::validation::AccountName&) -> BackupResult<core::privs::AccountIds> {
    return core::privs::AccountIds{1234, 1234};
  };
  std::function<BackupResult<std::uint64_t>(const DatabaseName&, const std::filesystem::path&)> on_dump =
      [](const DatabaseName& db, const std::filesystem::path& path) -> BackupResult<std::uint64_t> {
    const std::string text = "-- dump of " + db.str() + "\n";
    if (!write_whole_file(path, text, O_CREAT | O_TRUNC)) return core::Err{BackupError::dump_failed(-1)};
    return text.size();
  };
  std::function<BackupResult<std::uint64_t>(const ArchiveSpec&)> on_archive =
      [this](const ArchiveSpec& spec) -> BackupResult<std::uint64_t> {
    // Like tar: it writes into the file that exists, keeping its mode.
    if (!write_whole_file(spec.archive, archive_bytes, O_TRUNC)) {
      return core::Err{BackupError::archiver_failed(2)};
    }
    return archive_bytes.size();
  };
  std::function<BackupResult<std::vector<std::string>>(const std::filesystem::path&)> on_list =
      [](const std::filesystem::path&) -> BackupResult<std::vector<std::string>> {
    return std::vector<std::string>{"home/", "databases/", "manifest.json"};
  };
  // The server's statement limit: asked, never an effect, so not noted.
  std::function<std::optional<std::uint64_t>()> on_limit = [] {
    return std::optional<std::uint64_t>(16u << 20);
  };
  std::function<BackupResult<void>(const ExtractSpec&)> on_extract =
      [](const ExtractSpec&) -> BackupResult<void> { return core::Unit{}; };
  std::function<BackupResult<void>(const DatabaseName&)> on_drop =
      [](const DatabaseName&) -> BackupResult<void> { return core::Unit{}; };
  std::function<std::optional<bool>(const DatabaseName&)> on_exists =
      [](const DatabaseName&) -> std::optional<bool> { return true; };
  std::function<BackupResult<void>(const DatabaseName&, const std::filesystem::path&)> on_load =
      [](const DatabaseName&, const std::filesystem::path&) -> BackupResult<void> { return core::Unit{}; };
  // The mark a present database bears: by default the one its last load
  // here made it with (kept by on_marked, which every load calls first; a
  // test whose loads run in another process keeps them where it can read).
  mutable std::map<std::string, std::string> marks;
  std::function<void(const DatabaseName&, const std::string&)> on_marked =
      [this](const DatabaseName& db, const std::string& mark) {
        std::lock_guard lock(mutex_);
        marks[db.str()] = mark;
      };
  std::function<std::optional<std::string>(const DatabaseName&)> on_mark =
      [this](const DatabaseName& db) -> std::optional<std::string> {
    std::lock_guard lock(mutex_);
    const auto it = marks.find(db.str());
    return it == marks.end() ? std::string() : it->second;
  };

  // No quota unless a test scripts one.
  std::function<std::optional<QuotaRoom>(const core::validation::AccountName&)> on_quota =
      [](const core::validation::AccountName&) -> std::optional<QuotaRoom> { return std::nullopt; };

  std::int64_t now_unix() const override {
    note("now_unix");
    return now;
  }
  BackupResult<core::privs::AccountIds> account_identity(
      const core::validation::AccountName& account) const override {
    note("account_identity " + account.str());
    return on_identity(account);
  }
  BackupResult<std::uint64_t> dump_database(const DatabaseName& database,
                                            const std::filesystem::path& path) const override {
    note("dump_database " + database.str() + " " + path.string());
    return on_dump(database, path);
  }
  // What it wrote is what on_list gives for the archive, handed over as the
  // archive is written.
  BackupResult<std::uint64_t> create_archive(const ArchiveSpec& spec, MemberNames& written) const override {
    note("create_archive " + spec.home.string() + " " + spec.scratch.string() + " " +
         spec.archive.string());
    auto made = on_archive(spec);
    if (!made) return made;
    if (auto named = hand_over(on_list(spec.archive), written); !named) return core::Err{named.error()};
    return made;
  }
  BackupResult<void> list_members(const std::filesystem::path& archive, MemberNames& to) const override {
    note("list_members " + archive.string());
    return hand_over(on_list(archive), to);
  }
  BackupResult<void> extract(const ExtractSpec& spec) const override {
    note(std::string("extract ") + spec.members.member() + " " + spec.destination.string());
    return on_extract(spec);
  }
  BackupResult<void> drop_database(const DatabaseName& database) const override {
    note("drop_database " + database.str());
    return on_drop(database);
  }
  std::optional<bool> database_exists(const DatabaseName& database) const override {
    note("database_exists " + database.str());
    return on_exists(database);
  }
  BackupResult<void> load_dump(const DatabaseName& database, const std::filesystem::path& path,
                               const std::string& mark) const override {
    note("load_dump " + database.str() + " " + path.string());
    on_marked(database, mark);
    return on_load(database, path);
  }
  // Asked, never an effect, so not noted.
  std::optional<std::string> database_mark(const DatabaseName& database) const override { return on_mark(database); }

  std::optional<std::uint64_t> statement_limit() const override { return on_limit(); }
  // Whether a DROP was still running: asked (and ended) before a Dropping
  // entry is judged; noted only when one ran.
  std::function<std::optional<bool>(const DatabaseName&)> on_running_drop =
      [](const DatabaseName&) -> std::optional<bool> { return false; };
  std::optional<bool> end_running_drop(const DatabaseName& database) const override {
    auto ran = on_running_drop(database);
    if (ran != false) note("end_running_drop " + database.str());
    return ran;
  }

  // No cron unless a test gives one.
  const cron::CronHost* cron = nullptr;
  const cron::CronHost* cron_host() const override { return cron; }

  std::optional<QuotaRoom> quota_room(const core::validation::AccountName& account) const override {
    note("quota_room " + account.str());
    return on_quota(account);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void note(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

}  // namespace qorin::ops::backup::testing
