// Everything the backup operations need of outside programs and of the
// host's identity database goes through this interface: the clock, an
// account's ids, dumping, dropping and loading a database, creating,
// listing and extracting an archive. The operations take it by reference,
// so each can run against a scripted fake.
//
// Implementations hold no mutable state; one instance serves every backup
// request, from many threads at once. No call logs anything, and no call
// returns what a program printed on standard error: failures are reported
// by their kind and exit status alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/priv/privs.hpp"
#include "core/result.hpp"
#include "core/validation/name.hpp"
#include "ops/backup/backup_error.hpp"
#include "ops/backup/model/archive_spec.hpp"
#include "ops/backup/model/extract_spec.hpp"
#include "ops/cron/cron_host.hpp"

namespace qorin::ops::backup {

template <class T>
using BackupResult = core::Result<T, BackupError>;

// Takes an archive's member names one at a time, in archive order, as the
// archiver lists them (non-printable bytes escaped, so never a line feed),
// each in one or more pieces: a listing of any size, and a name of any
// length, cost what the taker keeps of them.
class MemberNames {
 public:
  virtual ~MemberNames() = default;
  // The next bytes of the current name.
  virtual void piece(std::string_view bytes) = 0;
  // The current name is whole; it was not empty. An error ends the
  // archiver at once, and the host's call gives that error.
  virtual BackupResult<void> name_end() = 0;
};

// What a user quota lets an account still write on the home file system.
struct QuotaRoom {
  std::uint64_t limit_bytes = 0;  // the hard block limit, in bytes (UINT64_MAX: none)
  std::uint64_t used_bytes = 0;   // what the account is charged now, in bytes
  std::uint64_t inode_limit = 0;  // the hard inode limit; 0: none
  std::uint64_t inodes_used = 0;

  // The bytes left under the limit; 0 when the account is at or over it.
  std::uint64_t free_bytes() const { return used_bytes < limit_bytes ? limit_bytes - used_bytes : 0; }
  // The inodes left under the inode limit, when there is one.
  std::optional<std::uint64_t> free_inodes() const {
    if (inode_limit == 0) return std::nullopt;
    return inodes_used < inode_limit ? inode_limit - inodes_used : 0;
  }
  bool operator==(const QuotaRoom&) const = default;
};

class BackupHost {
 public:
  virtual ~BackupHost() = default;

  // Whole seconds since 1970-01-01T00:00:00Z; 0 before the epoch.
  virtual std::int64_t now_unix() const = 0;

  // The account's user and group ids when it is a hosting account, by the
  // rule every area applies (core::privs::hosting_entry). Any failure:
  // IdentityUnavailable.
  virtual BackupResult<core::privs::AccountIds> account_identity(
      const core::validation::AccountName& account) const = 0;

  // Dumps one database (its schema, routines, triggers, events and data, in
  // one transaction) into the file `dump_path`, which the dump names its
  // own database in. Gives the dump file's size. Not started, a non-zero
  // exit, or no file afterwards: DumpFailed with the status (-1 when none).
  virtual BackupResult<std::uint64_t> dump_database(const core::validation::DatabaseName& database,
                                                    const std::filesystem::path& dump_path) const = 0;

  // Writes the gzip-compressed archive of `spec` into `spec.archive` (which
  // keeps its owner and mode) and gives its size, handing `written` each
  // member's name as it is written, so that what the archive holds is
  // checked in the one pass that writes it. Files that changed, shrank or
  // vanished while they were read do not fail it. Not started, any other
  // failure of the archiver, or no archive afterwards: ArchiverFailed; a
  // name `written` refuses: its error, the archiver ended there.
  virtual BackupResult<std::uint64_t> create_archive(const ArchiveSpec& spec, MemberNames& written) const = 0;

  // Hands `to` the archive's member names in archive order, as they are
  // read. Failures as for create_archive.
  virtual BackupResult<void> list_members(const std::filesystem::path& archive, MemberNames& to) const = 0;

  // Extracts one part of an archive (see ExtractMembers): the manifest and
  // the dumps as root; the home into the empty staging top the caller made,
  // by a child that has taken the agent's reserved worker ids (which no
  // account process shares) and reads the archive, which root opened, on
  // its standard input, and then handed over as root: every entry, the top
  // last, gets the account's uid and gid, links never followed and modes
  // kept. Archive unreadable, or tar failed: ArchiverFailed (-2 for the
  // worker's tar); the account's ids or the worker's could not be had or
  // entered, or the child did not exit: IdentityUnavailable; a staging top
  // that is not an empty directory, or a tree that could not be handed
  // over: StagingUnusable.
  virtual BackupResult<void> extract(const ExtractSpec& spec) const = 0;

  // DROP DATABASE IF EXISTS. Not started or a non-zero exit: DropFailed.
  virtual BackupResult<void> drop_database(const core::validation::DatabaseName& database) const = 0;

  // Whether the server holds a database of this name; nothing when the
  // client could not be run or gave no plain answer.
  virtual std::optional<bool> database_exists(const core::validation::DatabaseName& database) const = 0;

  // Makes `database` (absent before) marked with `mark` as its comment,
  // with the character set and collation the dump gives it, then feeds the
  // dump file to the database client in the same session (the dump's own
  // CREATE DATABASE finds it made; a name another client holds fails the
  // CREATE, and nothing of the dump runs), the client's own packet limit raised to its largest, so that
  // only the server's limit (statement_limit) applies. A database the load
  // made, however far it got, bears the mark; one made by anyone else does
  // not. `mark` is letters, digits and "-" only. Not openable, the name
  // taken, not started, killed or a non-zero exit: LoadFailed.
  virtual BackupResult<void> load_dump(const core::validation::DatabaseName& database,
                                       const std::filesystem::path& dump_path, const std::string& mark) const = 0;

  // The mark (comment) the database bears: empty when it bears none or
  // does not exist; nothing when the client could not be run or gave no
  // plain answer.
  virtual std::optional<std::string> database_mark(const core::validation::DatabaseName& database) const = 0;

  // DROP DATABASE of `database` only while it bears `mark`, the check and
  // the DROP in one client session: true when it was dropped, false when it
  // bears another mark or none, or does not exist; nothing when the server
  // did not say or the DROP failed. This default asks and drops in two
  // calls, for hosts without sessions of their own.
  virtual std::optional<bool> drop_marked_database(const core::validation::DatabaseName& database,
                                                   const std::string& mark) const {
    const auto bears = database_mark(database);
    if (!bears) return std::nullopt;
    if (mark.empty() || *bears != mark) return false;
    if (!drop_database(database)) return std::nullopt;
    return true;
  }

  // Ends every DROP of `database` the server is still running for a client
  // that has gone (a daemon killed while its DROP ran: the statement goes on
  // without it), and waits, bounded, until the server runs none. True when
  // there was one (what the name holds is then half dropped), false when
  // none ran; nothing when the server did not answer or one would not end.
  virtual std::optional<bool> end_running_drop(const core::validation::DatabaseName& database) const = 0;

  // The longest statement, in bytes, the database server accepts (its
  // global max_allowed_packet); nothing when the client could not be run or
  // gave no plain answer.
  virtual std::optional<std::uint64_t> statement_limit() const = 0;

  // The account's room under its user quota on the home file system: only
  // where user quotas are enforced there and the account has a hard block
  // limit (0, the tools' "no limit", counts as none). Nothing otherwise, and
  // nothing when the quota tools cannot tell: a restore then goes on as it
  // would without quotas.
  virtual std::optional<QuotaRoom> quota_room(const core::validation::AccountName& account) const = 0;

  // The host of the accounts' crontabs and cron command files, which a
  // restore keeps in step with the home it puts in place; nothing (the
  // default) for a host without cron.
  virtual const cron::CronHost* cron_host() const { return nullptr; }
};

}  // namespace qorin::ops::backup
