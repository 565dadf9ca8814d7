// Ending every process of a hosting account: the one place that deletion
// and the login lock both use, so that a tenant's fork chains, daemons in
// their own sessions, processes ignoring SIGTERM and processes inside a user
// namespace of their own all end the same way.
//
// The kill is sent from inside the account's uid (see
// core/priv/uid_processes.hpp), then /proc is read again; a process that was
// already running when the kill was sent and is still found (one that is
// still exiting, or one the kill could not reach) gets another round.
// Rounds are bounded: a process that outlives them all is a clear error,
// never a silent success. A process of the uid that started after the kill
// cannot come from the account (none of its processes could fork past the
// kill): a root daemon started it (php-fpm replacing a worker, cron, a
// login that had already been let in), and it is not the account's doing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/priv/privs.hpp"
#include "core/result.hpp"

namespace qorin::ops::accounts {

// How many kills one call sends at most.
inline constexpr int kProcessKillRounds = 40;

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

// What ending an account's processes does to the host. The account area's
// and the logins area's hosts both are one, so their fakes stand in for it.
class AccountProcessHost {
 public:
  virtual ~AccountProcessHost() = default;

  // Processes that still run (zombies left out) whose real, effective or
  // saved uid is `uid`, from one reading of /proc; with `started_by` (a
  // time that kill_as_account gave), only those that had started before
  // the clock tick it names.
  // ScanFailed when /proc cannot be listed.
  virtual CullResult<std::uint32_t> count_account_processes(
      std::uint32_t uid, std::optional<std::uint64_t> started_by) const = 0;

  // One kill(-1, SIGKILL) from a child that has become `ids`; waits for the
  // child and gives the time, read just before the child was made, that
  // count_account_processes takes. KillFailed when the child cannot be
  // forked or its drop fails or does not hold. A child that the account
  // itself killed first is no failure: the next count decides. Never called
  // with ids the caller has not checked.
  virtual CullResult<std::uint64_t> kill_as_account(const core::privs::AccountIds& ids) const = 0;
};

// Ends every process of the account whose ids are `ids`, and answers how
// many ran before the first kill. Refuses (NotHostingIds, nothing read or
// sent) ids of 0 or below the floors that `login_defs` (the text of
// /etc/login.defs) sets. Then: count; while processes are found, a kill and
// a count of those that had started by the kill, pausing a little more
// after each round in which the kill was not enough; after
// kProcessKillRounds kills still finding some is Survived with the last
// count (and one warning). Nothing is signalled when the first count finds
// nothing.
CullResult<std::uint32_t> end_account_processes(const AccountProcessHost& host,
                                                const core::privs::AccountIds& ids,
                                                std::string_view login_defs);

// The real host's two steps, for the process hosts of the areas that end
// an account's processes.
CullResult<std::uint32_t> count_account_processes_on_host(std::uint32_t uid,
                                                          std::optional<std::uint64_t> started_by);
CullResult<std::uint64_t> kill_as_account_on_host(const core::privs::AccountIds& ids);

}  // namespace qorin::ops::accounts
