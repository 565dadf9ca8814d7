// The real backup host: tar with gzip as its compressor, the MariaDB dump
// tool and the MariaDB client, at the paths the distribution adapter names
// when the host is built.
//
// Every program runs by path with only PATH and LC_ALL set, its standard
// error discarded (never read, logged or returned), and without a time
// limit: archives and dumps of large homes and databases are long work a
// user asked for, and no process-wide lock is held while they run. The
// home is extracted as the agent's reserved worker (see core/priv
// exec_as_worker), which the account can neither stop nor trace, into a
// staging top no account can reach, and then handed over to the account as
// root: root opens the archive, and the worker's tar reads it on its
// standard input, so the daemon's own descriptor 0 is never touched and
// extractions for different requests run side by side.
#pragma once

#include <chrono>
#include <string>

#include "distro/distro.hpp"
#include "ops/backup/backup_host.hpp"
#include "ops/cron/process_cron_host.hpp"

namespace qorin::ops::backup {

class ProcessBackupHost final : public BackupHost {
 public:
  // Copies the adapter's tar, gzip, dump client, client, quota tools' and
  // setpriv's paths. The cron host keeps `adapter` itself: adapters live as
  // long as the process (distro::adapter_for, or one named in main), and a
  // temporary would leave it dangling, so none is accepted.
  explicit ProcessBackupHost(const distro::DistroAdapter& adapter);
  explicit ProcessBackupHost(const distro::DistroAdapter&& adapter) = delete;
  // Other programs (tests); Debian's quota tools and setpriv.
  ProcessBackupHost(std::string tar, std::string gzip, std::string dump_client,
                    std::string database_client);

  const std::string& tar() const { return tar_; }
  const std::string& gzip() const { return gzip_; }
  const std::string& dump_client() const { return dump_client_; }
  const std::string& database_client() const { return database_client_; }

  std::int64_t now_unix() const override;
  BackupResult<core::privs::AccountIds> account_identity(
      const core::validation::AccountName& account) const override;
  BackupResult<std::uint64_t> dump_database(const core::validation::DatabaseName& database,
                                            const std::filesystem::path& dump_path) const override;
  // tar --verbose: the names it prints are those --list gives, read as
  // they come.
  BackupResult<std::uint64_t> create_archive(const ArchiveSpec& spec, MemberNames& written) const override;
  // tar --list, read as it comes.
  BackupResult<void> list_members(const std::filesystem::path& archive, MemberNames& to) const override;
  BackupResult<void> extract(const ExtractSpec& spec) const override;
  BackupResult<void> drop_database(const core::validation::DatabaseName& database) const override;
  std::optional<bool> database_exists(const core::validation::DatabaseName& database) const override;
  BackupResult<void> load_dump(const core::validation::DatabaseName& database,
                               const std::filesystem::path& dump_path, const std::string& mark) const override;
  std::optional<std::string> database_mark(const core::validation::DatabaseName& database) const override;
  std::optional<bool> drop_marked_database(const core::validation::DatabaseName& database,
                                           const std::string& mark) const override;
  std::optional<std::uint64_t> statement_limit() const override;
  // Looks the DROP up in the server's process list by its exact text (the
  // one drop_database sends), kills its connection and polls the list.
  std::optional<bool> end_running_drop(const core::validation::DatabaseName& database) const override;
  // Reads /proc/mounts, asks `quotaon -p /home` whether user quotas are
  // on, and only then `quota -u -w NAME` for the account's line.
  std::optional<QuotaRoom> quota_room(const core::validation::AccountName& account) const override;
  // The adapter's cron host when made from an adapter; nothing otherwise.
  const cron::CronHost* cron_host() const override { return cron_ ? &*cron_ : nullptr; }

 private:
  std::optional<cron::ProcessCronHost> cron_;
  std::string tar_;
  std::string gzip_;
  std::string dump_client_;
  std::string database_client_;
  std::string quotaon_ = "/usr/sbin/quotaon";
  std::string quota_ = "/usr/bin/quota";
  std::string setpriv_ = "/usr/bin/setpriv";
};

// The account's room in the wide report of `quota -u -w NAME`: the line of
// the device that `mounts` has mounted on exactly `home_root` (the last
// such mount), its used blocks (second field) and hard block limit (fourth
// field), each less a trailing "*", as 1 KiB blocks turned into bytes.
// Nothing when no line reads, or when the hard limit is 0 (no limit).
std::optional<QuotaRoom> parse_quota_room(std::string_view quota_output, std::string_view mounts,
                                          std::string_view home_root);

// Whole seconds from the epoch to `t`; 0 before the epoch.
std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point t);

// The nine arguments of the dump client for one database.
std::vector<std::string> dump_arguments(const core::validation::DatabaseName& database,
                                        const std::filesystem::path& dump_path);

// The options of the first CREATE DATABASE statement in the head of a
// dump, as the dump client writes it: " CHARACTER SET x" and " COLLATE y"
// for those it names (each a plain identifier), else nothing.
std::string database_options_in(std::string_view dump_head);

}  // namespace qorin::ops::backup
