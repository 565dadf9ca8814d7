// Ending every process of a hosting account: the one place that deletion
// and the login lock both use, so that a tenant's fork chains, daemons in
// their own sessions, processes ignoring SIGTERM, processes inside a user
// namespace of their own, and other users' processes that hold the
// account's ids through its setuid or setgid files all end the same way.
//
// Each round sends the kill from inside the account's uid (see
// core/priv/uid_processes.hpp), which no fork of the account can slip
// through, then reads /proc, where root kills each process still holding
// the account's uid or gid in any of its real, effective or saved ids (see
// core/priv/uid_holders.hpp): those the account's kill could not reach,
// those still exiting, and those a root parent started after the kill. A
// process still found gets another round. Rounds are bounded: a process
// that outlives them all is a clear error, never a silent success.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/priv/privs.hpp"
#include "core/result.hpp"

namespace qorin::ops::accounts {

// How many kills one call sends at most.
inline constexpr int kProcessKillRounds = 60;

class ProcessCullError {
 public:
  enum class Kind : std::uint8_t {
    NotHostingIds,  // uid or gid 0, or below UID_MIN / GID_MIN: nothing was signalled
    ScanFailed,     // errno: /proc could not be listed
    KillFailed,     // the killer child could not be made or could not drop
    Survived,       // count: processes of the uid still ran after every round
  };

  static ProcessCullError not_hosting_ids() { return ProcessCullError(Kind::NotHostingIds, 0, {}); }
  static ProcessCullError scan_failed(std::int32_t error) { return ProcessCullError(Kind::ScanFailed, error, {}); }
  static ProcessCullError kill_failed(std::string detail) {
    return ProcessCullError(Kind::KillFailed, 0, std::move(detail));
  }
  static ProcessCullError survived(std::uint32_t count) {
    return ProcessCullError(Kind::Survived, static_cast<std::int32_t>(count), {});
  }

  Kind kind() const { return kind_; }
  // The errno of ScanFailed, the count of Survived; 0 otherwise.
  std::int32_t value() const { return value_; }
  std::string to_string() const;

  bool operator==(const ProcessCullError&) const = default;

 private:
  ProcessCullError(Kind kind, std::int32_t value, std::string detail)
      : kind_(kind), value_(value), detail_(std::move(detail)) {}
  Kind kind_;
  std::int32_t value_;
  std::string detail_;
};

template <class T>
using CullResult = core::Result<T, ProcessCullError>;

// The host's directories that every user may write, where an account
// leaves files besides its home.
inline constexpr std::string_view kWorldWritableTrees[] = {"/tmp", "/var/tmp", "/dev/shm"};

// What a process of the uid that a root parent started after a round's
// kill does to the rounds (it cannot be the account's own: none of its
// processes could fork past the kill). It is killed either way.
enum class LateStarters : std::uint8_t {
  // It ends no round: while the account's PHP pools and crontab are live,
  // their root masters start another one after every kill.
  KilledOnly,
  // The rounds go on until nothing at all holds the ids: once nothing of
  // the account may start anything (its pools, crontab and user gone), a
  // delivery an MTA or atd starts as the uid is as much a leftover as any.
  Counted,
};

// What ending an account's processes does to the host. The account area's
// and the logins area's hosts both are one, so their fakes stand in for it.
class AccountProcessHost {
 public:
  virtual ~AccountProcessHost() = default;

  // Takes the set-user-id and set-group-id bits off every regular file
  // that `ids` own (the uid, or the gid) below `home` and below the host's
  // directories every user may write (kWorldWritableTrees; one whose file
  // system is mounted nosuid everywhere is not walked, see
  // core/fs/set_id_inert.hpp), through core::fs::disarm_set_id_files;
  // gives how many files it changed.
  // Such a file lets another user start holders of the ids for as long as
  // it runs, faster than any kill ends them. Never fails: what cannot be
  // read is left as it is. Never called with ids the caller has not
  // checked.
  virtual std::uint64_t disarm_set_id_files(const core::privs::AccountIds& ids,
                                            const std::string& home) const = 0;

  // One kill(-1, SIGKILL) from a child that has become `ids`; waits for the
  // child and gives the time, read just before the child was made, that
  // kill_holders_as_root takes. KillFailed when the child cannot be
  // forked or its drop fails or does not hold. A child that the account
  // itself killed first is no failure: the next reading decides. Never
  // called with ids the caller has not checked.
  virtual CullResult<std::uint64_t> kill_as_account(const core::privs::AccountIds& ids) const = 0;

  // One reading of /proc in which root sends SIGKILL to every process that
  // holds `ids`, each through its own /proc descriptor (never a pid reused
  // meanwhile); gives how many it found. With `late_after` (a time that
  // kill_as_account gave) a process the account's kill reaches that started
  // in that clock tick or later is killed but not counted. Only processes
  // the signal reached count (one that ended meanwhile does not; a zombie
  // first thread with a live thread holding the ids is no end). ScanFailed when
  // /proc cannot be listed. Never called with ids the caller has not
  // checked.
  virtual CullResult<std::uint32_t> kill_holders_as_root(const core::privs::AccountIds& ids,
                                                         std::optional<std::uint64_t> late_after) const = 0;

  // Which processes still hold `ids`, for the warning that ends the last
  // round (see core::privs::describe_holders); nothing to say by default.
  virtual std::string describe_holders(const core::privs::AccountIds& /*ids*/) const { return {}; }

  // The wait between two rounds (a scripted host need not wait).
  virtual void pause(std::chrono::milliseconds length) const { std::this_thread::sleep_for(length); }
};

// Ends every process of the account whose ids are `ids`, and answers how
// many processes holding its ids root's first kill reached: a figure from
// the kills themselves, never a reading that may be stale, and a lower
// bound of what ended (a fork chain's processes come and go faster than
// /proc is listed, and what the account's own kill ends is not counted,
// kill(-1) tells no number). Refuses (NotHostingIds,
// nothing read or sent) ids of 0 or below the floors that `login_defs` (the
// text of /etc/login.defs) sets. Then: root's kill of what holds the ids;
// at least one round, and more while processes are found: a kill as the
// account and root's kill of what still holds the ids (with
// LateStarters::KilledOnly not counting what a root parent started after
// the account's kill), pausing a little more after each round in which
// processes were still found; after kProcessKillRounds rounds still finding
// some is Survived with the last count (and one warning).
//
// With `disarm_home`, the set-id bits of the account's files go (see
// AccountProcessHost::disarm_set_id_files) after root's first kill and one
// kill as the account, before the rounds: another user running those files
// would start holders faster than the rounds end them, and the account's
// own processes must not slow the walk down.
CullResult<std::uint32_t> end_account_processes(const AccountProcessHost& host,
                                                const core::privs::AccountIds& ids,
                                                std::string_view login_defs, LateStarters late,
                                                const std::optional<std::string>& disarm_home = std::nullopt);

// The real host's steps, for the process hosts of the areas that end
// an account's processes.
std::uint64_t disarm_set_id_files_on_host(const core::privs::AccountIds& ids, const std::string& home);
CullResult<std::uint64_t> kill_as_account_on_host(const core::privs::AccountIds& ids);
CullResult<std::uint32_t> kill_holders_as_root_on_host(const core::privs::AccountIds& ids,
                                                       std::optional<std::uint64_t> late_after);

}  // namespace qorin::ops::accounts
