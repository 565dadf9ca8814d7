// The life cycle of hosting accounts on this host: creation, suspension,
// quota, usage, suspension state, home-group repair and deletion.
//
// A hosting account is a system user whose name is the account name, whose
// home is exactly "/home/NAME", whose uid and gid are neither 0 nor below the
// floors of /etc/login.defs, whose shell is the no-login shell, whose home
// belongs to the web server's group with mode 0750, and whose disk use is
// limited by a user quota on /home where quotas are enforced. Operations on
// an existing account refuse every other user as NotFound (root, system
// users, the file-transfer logins that share an account's uid), so a request
// can never lock root out or lift a login's limits.
//
// Everything is synchronous host work, run on the blocking pool. Deletion
// and creation take the per-account lock; for the others the host's own tools
// are the only arbiters between two requests for one account. Nothing is rolled
// back: a creation that fails after the user was added leaves the user and
// its record, and the repeat or the next start-up finishes it. A tool that exits non-zero is
// CommandFailed with its path and status (its standard error only in a
// warning); a tool that cannot start is CommandNotStarted.
//
// The home path is always built from the name, never taken from the
// password database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/priv/privs.hpp"
#include "core/process/host_data.hpp"
#include "core/validation/name.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/accounts/account_error.hpp"
#include "ops/accounts/account_records.hpp"
#include "ops/accounts/model/account_suspension_state.hpp"
#include "ops/accounts/model/account_usage.hpp"
#include "ops/accounts/model/created_account.hpp"
#include "ops/accounts/model/home_group_repair_report.hpp"
#include "ops/accounts/model/stored_password.hpp"
#include "ops/accounts/quota_state.hpp"
#include "ops/accounts/system_host.hpp"

// The other areas' hosts that deletion and the suspension state hand on.
namespace qorin::ops::sites {
class SiteHost;
}
namespace qorin::ops::php {
class PhpHost;
}
namespace qorin::ops::db {
class DbHost;
}
namespace qorin::ops::sftp {
class SftpHost;
}
namespace qorin::ops::ftps {
class FtpsHost;
}
namespace qorin::ops::cron {
class CronHost;
}
namespace qorin::ops::logins {
class LoginsHost;
}

namespace qorin::ops::accounts {

inline constexpr std::string_view kHomeRoot = "/home";

// The log target of the account operations, shared by the files that carry
// them out.
inline constexpr std::string_view kOperationsLogTarget = "qorin_ops::accounts::account_operations";

// "/home/" followed by the account name.
std::string home_path(const core::validation::AccountName& account);

// What other areas keep under an account's name outside its home (its
// sites): a creation runs one to refuse a name that still holds an
// earlier account's, a deletion one to take the account's sites
// out of service before the user goes. Given by the caller, which reaches
// those areas; its error is the operation's.
using NameStep = std::function<AccountResult<void>()>;

// Built once at start-up and shared by every request; holds no mutable
// state, so every method may run on many threads at once.
class AccountOperations {
 public:
  // `adapter` names every program, the no-login shell, the web server group
  // and the password database; it lives as long as the process.
  AccountOperations(std::shared_ptr<const SystemHost> host,
                    const distro::adapter::DistroAdapter& adapter)
      : host_(std::move(host)), adapter_(&adapter) {}

  const SystemHost& host() const { return *host_; }
  const distro::adapter::DistroAdapter& adapter() const { return *adapter_; }

  // Creates the account, in this order, stopping at the first failure:
  // an entry of the name in the password database is AlreadyExists; so is
  // anything at /home/NAME (a directory, file or link left by an earlier
  // account) and an unfinished deletion of the name, with no tool run; the
  // mount table is read and quotaon started, still before any change; the
  // next account id is chosen and recorded (record_next_account_id);
  // useradd with that id as uid and as its own group's gid (no-login shell,
  // home made 0750; its status 9, a name in use, is AlreadyExists); the
  // home's group to the web server's and its mode to 0750 (through the
  // host, a link refused); quotaon's answer; the quota, only when it says
  // user quotas are enforced on /home (else a warning and no quota). A
  // step that fails while quotaon runs kills it. The uid given back is the
  // one useradd was told to use.
  //
  // The whole creation holds the name's lock (held elsewhere: AlreadyExists,
  // nothing done), so that its record (creating/NAME: the ids and the quota,
  // written before useradd) is its own. The record goes when the creation
  // ends: last, once finished; at once when useradd fails without having
  // written the password database. A name whose entry has the record's ids
  // and home is a creation cut during or after useradd: the repeat adds what
  // the cut left out (complete_cut_creation) and finishes with the repeat's
  // quota, instead of answering AlreadyExists.
  //
  // `leftovers`, when given, runs after the checks of the name and before
  // the quota state: a name whose earlier account left sites is refused
  // there (Leftovers) rather than handed to a new customer.
  AccountResult<CreatedAccount> create(const core::validation::AccountName& account,
                                       std::uint64_t quota_bytes,
                                       const NameStep& leftovers = {}) const;

  // Finishes, at start-up, every recorded creation whose user useradd
  // wrote (complete_cut_creation, the home's group and mode, the recorded
  // quota), under the name's lock (held: left for later), after waiting
  // for the user-database tools a dead agent left running. Its record stays,
  // marked finished, so that the panel's repeat answers OK (and removes
  // it); a finished record is not finished again. A record with no such
  // entry, or of a name being deleted, is removed. Failures are logged;
  // gives the number finished.
  std::size_t finish_cut_creations() const;

  // For a deletion: makes a cut creation of the name whole in the user
  // databases and its home, so that the deletion removes it like any
  // account, then removes the creation's record (also when no entry of its
  // ids exists). Nothing without a record. The caller holds the lock.
  AccountResult<void> settle_cut_creation(const core::validation::AccountName& account) const;

  // Locks the password and sets the no-login shell. NotFound for a user
  // that is not a hosting account.
  AccountResult<void> suspend(const core::validation::AccountName& account) const;

  // Unlocks the password when it is a locked hash (an account without a
  // password stays without one) and sets the no-login shell again: hosting
  // accounts never get a login shell. NotFound for a non-hosting user.
  AccountResult<void> unsuspend(const core::validation::AccountName& account) const;

  // setquota with soft and hard block limits of the bytes in 1 KiB blocks
  // (rounded up) and inode limits 0, on /home. Checks nothing about the
  // account: callers check first (require_hosting_account).
  AccountResult<void> apply_quota(const core::validation::AccountName& account,
                                  std::uint64_t quota_bytes) const;

  // The bytes the home holds and the account's hard limit where quotas are
  // enforced; the quota tool is run only then. NotFound for a non-hosting
  // user.
  AccountResult<AccountUsage> usage(const core::validation::AccountName& account) const;

  // Deletes the account under its per-account lock (held elsewhere: Busy,
  // nothing read or run), in this order, stopping at the first failure:
  // the account's deletion record is read; the hosting-account check
  // (NotFound for root, system users, logins; but a name with a deletion
  // record and no password-database entry at all is a deletion cut after
  // userdel rewrote the database: finish_cut_deletion, and its result);
  // kill_account_processes with the checked ids; every SFTP and FTPS login
  // of the account locked (logins::lock_account_logins; its error is
  // SftpLogins), so that no new session can start while the deletion runs;
  // kill_account_processes again, for a session that started in between (an
  // open session would keep its jail's home mounted; an account that cannot
  // be emptied keeps its databases); the home's size, the result; the
  // deletion record written (uid and gid of the entry) before anything is
  // removed; the databases and database users (Databases); the SFTP logins
  // and jail (SftpLogins); the FTPS logins and jail (FtpsLogins); the crontab
  // under the cron lock; the PHP-FPM pools (PhpPools); the crontab again;
  // the hosting-account check again; then kill_and_remove_user with the ids
  // that check read; the deletion record removed. Nothing is rolled back; a
  // repeat runs every step again. `retire_sites`, when given, runs after
  // the second crontab removal and before the hosting-account check: the
  // account's sites stop serving while the account still exists, so a
  // failure there keeps the user for the repeat.
  // (`delete` is a keyword here.)
  AccountResult<std::uint64_t> delete_account(const core::validation::AccountName& account,
                                              php::PhpHost& php_host, const db::DbHost& db_host,
                                              sftp::SftpHost& sftp_host,
                                              const ftps::FtpsHost& ftps_host,
                                              const logins::LoginsHost& logins_host,
                                              const NameStep& retire_sites = {}) const;

  // Finishes, at start-up, every recorded deletion whose user is gone from
  // the password database (finish_cut_deletion, under the account's lock;
  // an account whose lock is held is left for later). A deletion whose user
  // is still there is left to the next DeleteAccount, which runs every step
  // again. Failures are logged, never returned; gives the number finished.
  std::size_t finish_cut_deletions() const;

  // Everything that tells how far a suspension has gone, in this order:
  // require_hosting_account; the account's sites (a SitesOpError is Sites);
  // its cron counts (a CronError is Crontab); its logins (a LoginsError is
  // LoginsInspection); `passwd -S NAME` (a first line "NAME STATUS ...";
  // locked when STATUS begins with "L", else UnreadableOutput); the stored
  // password. Changes nothing but what the sites inspection may create.
  AccountResult<AccountSuspensionState> suspension_state(
      const core::validation::AccountName& account, sites::SiteHost& site_host,
      const cron::CronHost& cron_host, const logins::LoginsHost& logins_host) const;

  // Gives every account's home the web server's group where it safely can
  // (or, with `report_only`, lists where it would). Every password-database
  // entry whose name is a valid account name is examined once (its first
  // entry, in name order); a home that is not exactly /home/NAME, a real
  // directory on /home's file system owned by the entry's uid is refused
  // (reported and logged) and never touched. Only the group changes, with
  // `chgrp --no-dereference`. Failures of the reads or of chgrp end the run
  // (groups already changed stay changed). Takes no lock.
  AccountResult<HomeGroupRepairReport> repair_home_groups(bool report_only) const;

  // Logs one warning for the refusal and appends it to the report.
  void refuse_home(HomeGroupRepairReport& report, const core::validation::AccountName& account,
                   std::string home, HomeGroupRepairRefusal refusal) const;

  // The gid of the web server's group from `getent group GROUP`: a first
  // line "GROUP:x:GID..." with GID a 32-bit decimal, else UnreadableOutput.
  AccountResult<std::uint32_t> web_server_group_gid() const;

  // The id for the next account's uid and gid (next_account_id over the
  // password and group databases, login.defs and the id record), written to
  // the id record before it is returned, so that it is never handed out
  // again, even when the creation fails or is cut short. HostState when a
  // database or the record cannot be read, the record is not in its form,
  // the hosting range is used up, or the record cannot be written.
  AccountResult<std::uint32_t> record_next_account_id() const;

  // The record of the ids handed out, as read_record gives it: nothing when
  // there is none; HostState when it is not in its form.
  AccountResult<std::optional<core::privs::AccountIds>> read_id_record() const;

  // Raises the record of the ids handed out to at least `ids`, the ids of an
  // account being deleted, under the same lock as the choice of the next
  // id: a user the agent did not make (one useradd made before the agent,
  // a migrated customer) has ids the record never saw, and once userdel
  // frees them the next account would get them with whatever the user left
  // (files in /tmp and /var/tmp, a mail spool). Unchanged when the record
  // is already as high. HostState as record_next_account_id; a write
  // failure as write_record.
  AccountResult<void> record_deleted_ids(const core::privs::AccountIds& ids) const;

  // NotFound unless the id tool knows the user.
  AccountResult<void> require_existing(const core::validation::AccountName& account) const;

  // NotFound unless the user's first password-database entry has uid and
  // gid other than 0 and not below UID_MIN / GID_MIN of /etc/login.defs, and
  // home exactly "/home/NAME". A user that exists but fails the test is also
  // logged: one warning "refused a user that is not a hosting account"
  // (fields account, uid, home); the id tool runs only when the password
  // database has no entry of the name, to tell such a user from none.
  // HostState when the password database cannot be read.
  AccountResult<void> require_hosting_account(const core::validation::AccountName& account) const;

  // require_hosting_account, giving the entry's uid.
  AccountResult<std::uint32_t> hosting_account_uid(const core::validation::AccountName& account) const;

  // require_hosting_account, giving the entry's uid and gid.
  AccountResult<core::privs::AccountIds> hosting_account_ids(
      const core::validation::AccountName& account) const;

  // require_hosting_account, giving the whole entry.
  AccountResult<core::process::SystemAccount> hosting_account(
      const core::validation::AccountName& account) const;

  // `crontab -u NAME -r`: success also when the tool says "no crontab for"
  // (the account had none). Takes no lock: the caller decides.
  AccountResult<void> remove_crontab(const core::validation::AccountName& account) const;

  // end_account_processes on the host for `ids` (a ProcessCullError is
  // Processes): every process holding the account's uid or gid ends, killed
  // from inside that uid and, where that cannot reach, by root; or the error
  // says how many outlived the bounded rounds. Gives the number found before
  // the first kill. `ids` must be the hosting account's, checked by the
  // caller; ids of 0 or below the floors are refused all the same. With
  // `disarm_home`, the set-id walk runs inside it, after the first kills.
  AccountResult<std::uint32_t> kill_account_processes(
      const core::privs::AccountIds& ids, LateStarters late,
      const std::optional<std::string>& disarm_home = std::nullopt) const;

  // The last step of a deletion, when nothing of the account may start a
  // process any more: kill_account_processes counting late starters, then
  // `userdel NAME`. userdel refuses (status 8) while a process of
  // the uid is still listed (a killed process its parent has not collected
  // yet), so a status 8 is followed by a short pause, another kill and
  // another userdel: three rounds at most, the last outcome reported. Once
  // userdel succeeded, kill_account_processes once more, counting every
  // process of the ids whoever started it: a process that userdel's own
  // check did not see (one inside a user namespace with a root of its own,
  // one a root parent started after the last kill) must not outlive the
  // account under its freed uid. Then remove_owned_paths: the home is
  // removed by the agent, outside the writers' turn (userdel --remove would
  // hold every other account's user-database edit for as long as it takes).
  // `ids` must be the hosting account's, checked by the caller.
  AccountResult<void> kill_and_remove_user(const core::validation::AccountName& account,
                                           const core::privs::AccountIds& ids) const;

  // The creation's record when the password-database `entry` of the name
  // has its uid, gid and home; nothing otherwise (no record, one not in its
  // form, or another user's entry).
  AccountResult<std::optional<CreationRecord>> cut_creation(const core::validation::AccountName& account,
                                                            const core::process::SystemAccount& entry) const;

  // Adds what a cut useradd left out of an account whose password entry
  // it wrote: the shadow entry (`usermod --password !`), the group
  // (`groupadd --gid GID`) or its gshadow line (grpconv), the home
  // (mkhomedir_helper, with the skeleton, 0750). A home that is not a
  // directory of the uid is AlreadyExists.
  AccountResult<void> complete_cut_creation(const core::validation::AccountName& account,
                                            const AccountIds& ids) const;

  // Whether a finished creation's record goes (a request finished it) or
  // stays, marked finished, for the panel's repeat (start-up finished it).
  enum class CreationEnd { Answered, AwaitRepeat };

  // The end of a creation: the home's group and mode, the quota the record
  // names, then the record removed or marked finished.
  AccountResult<CreatedAccount> finish_creation(const core::validation::AccountName& account,
                                                const CreationRecord& record,
                                                PendingQuotaState pending_quota,
                                                CreationEnd end = CreationEnd::Answered) const;

  // After a failed useradd: removes the creation's record unless the
  // password database holds an entry of the name with `ids`.
  AccountResult<void> forget_failed_creation(const core::validation::AccountName& account,
                                             const AccountIds& ids) const;

  // `id -u NAME`, whatever its status: an optional "+" and digits within 32
  // bits after trimming, else UnreadableOutput (an empty output included).
  AccountResult<std::uint32_t> read_uid(const core::validation::AccountName& account) const;

  // `getent shadow NAME`, classified: the first line's first ":"-separated
  // field must be NAME and a second field must follow (it may be empty),
  // else UnreadableOutput. A non-zero status is CommandFailed.
  AccountResult<StoredPassword> stored_password(const core::validation::AccountName& account) const;

  // The uid and gid of the account's unfinished deletion, nothing when none
  // started; HostState when the record cannot be read or is not in its
  // form.
  AccountResult<std::optional<AccountIds>> deletion_started(
      const core::validation::AccountName& account) const;

  // True when no password-database entry has the name.
  AccountResult<bool> absent_from_password_database(
      const core::validation::AccountName& account) const;

  // What is left of a deletion that userdel's rewrite of the password
  // database already made final: the processes of the recorded uid are
  // killed; the account's own group, when still there with the recorded
  // gid, is removed with groupdel; /home/NAME and /var/mail/NAME are removed
  // (links not followed) only when the recorded uid owns them (otherwise
  // kept, with a warning); then the record goes. Gives the size the home had.
  AccountResult<std::uint64_t> finish_cut_deletion(const core::validation::AccountName& account,
                                                   const AccountIds& ids) const;

  // /home/NAME and /var/mail/NAME removed (links not followed) when `uid`
  // owns them; an entry of anyone else there is kept, with a warning.
  AccountResult<void> remove_owned_paths(const core::validation::AccountName& account,
                                         std::uint32_t uid) const;

  // groupdel NAME when the group database still holds the group NAME with
  // `gid`; nothing otherwise.
  AccountResult<void> remove_leftover_group(const core::validation::AccountName& account,
                                            std::uint32_t gid) const;
  // The path of one of the account tools that come with userdel (groupdel,
  // pwconv, grpconv), beside it.
  std::string account_tool(std::string_view name) const;
  // Runs pwconv or grpconv when the account's name has a line in /etc/shadow
  // or /etc/gshadow and none in the database that shadow file belongs to.
  AccountResult<void> remove_lone_shadow_lines(const core::validation::AccountName& account) const;

  // Runs the program; a status other than 0 is command_failed.
  AccountResult<void> expect_success(const std::string& program,
                                     const std::vector<std::string>& args) const;

 private:
  std::shared_ptr<const SystemHost> host_;
  const distro::adapter::DistroAdapter* adapter_;
};

}  // namespace qorin::ops::accounts
