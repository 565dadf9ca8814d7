// The bridge from a request to blocking host work.
//
// run_blocking(call, label, map, work, done) runs `work` (a closure owning
// its validated inputs and shared host handles, returning core::Result<T, E>)
// on the blocking pool and hands `done` the outcome there:
//   - the value,
//   - map(error): the service's mapping of its area's error to an AgentError,
//   - or, when the work threw (the join failure), an AgentError with code
//     HostFailure (5) and the message "the {label} did not finish: {error}".
// An exception never ends the process and never reaches gRPC.
//
// Deadlines: work whose call is already over when a pool thread takes it up
// (the client's deadline passed, the client went away, the server stopped) is
// not started and `done` is not called. Work that has started runs to its
// end; whatever `done` then answers is dropped if the call is over.
//
// run_blocking(call, ForAccount{account}, label, map, work, done) is the same
// for work that a request does for one account, and every such request goes
// through it:
//   - the account's work holds at most BlockingPool::kAccountShare threads
//     at once; the rest waits without a thread, or, past
//     BlockingPool::kAccountWaiting, is answered at once with code Busy (9)
//     and "too many operations are already waiting for account '{name}'".
//     One account's hung work thus never delays another's call, nor a call
//     that names no account. Work that fails after the account's deletion
//     or login lock ran a round of ending it while it ran answers with what
//     the work-ending query (set_work_ending_query) gives; other failures
//     keep their own answer. Share::Follow (a log tail, which lasts as long
//     as its client wants) is counted apart: BlockingPool::kAccountFollows
//     per account and kHostFollows on the host, past which the call is
//     answered at once with code Busy (9) (see account_follows_full). Share::Database has a
//     share of the same size of its own: a statement waits as long as the
//     tenant's open transaction holds its table, and such waits must never
//     keep the account's host work (its deletion above all, which ends the
//     tenant's connections) waiting behind them. Share::Precedence is the
//     account's deletion and the locking of its logins: they end the
//     account's other work rather than queue behind it, so they have a
//     share of their own, which the account's other calls never fill.
//   - with Check::Hosting (the default), the account must be a hosting
//     account, by core::privs::AccountIds::resolve_hosting, the one check
//     the cron area applies too, before the work starts: root, system users,
//     nobody, ids above the hosting range and homes other than /home/NAME
//     are answered with code HostFailure (5) and "privileged work as the
//     account failed: {the refusal}", the answer cron gives, and no host
//     work runs for them. Check::NameOnly leaves the account to the work:
//     for account creation, which makes a new one, and for areas that answer
//     for a name on their own terms. Check::HostingOrGone also lets through
//     a name no user holds: the removals of what a deleted account left
//     under its name (its sites, certificates, backups), which act only on
//     files that carry the name, never as the account.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent/rpc/envelope.hpp"
#include "agent/server/blocking_pool.hpp"
#include "agent/server/routes.hpp"
#include "core/priv/privs.hpp"
#include "core/result.hpp"
#include "core/validation/name.hpp"

namespace qorin::agent::services {

// The run labels, one per kind of work, used only in the join-failure text.
namespace labels {
inline constexpr std::string_view kAccount = "account operation";
inline constexpr std::string_view kSite = "site operation";
inline constexpr std::string_view kCertificate = "certificate operation";
inline constexpr std::string_view kPhp = "PHP operation";
inline constexpr std::string_view kFile = "file operation";
inline constexpr std::string_view kDatabase = "database operation";
inline constexpr std::string_view kSftp = "sftp operation";
inline constexpr std::string_view kLogin = "login operation";
inline constexpr std::string_view kFtps = "ftps operation";
inline constexpr std::string_view kFtpsStatus = "ftps status";
inline constexpr std::string_view kCron = "cron operation";
inline constexpr std::string_view kFirewall = "firewall operation";
inline constexpr std::string_view kMonitoring = "monitoring reading";
inline constexpr std::string_view kBackupListing = "backup listing";
inline constexpr std::string_view kBackupDeletion = "backup deletion";
inline constexpr std::string_view kBackupCreation = "backup creation";
inline constexpr std::string_view kBackupRestore = "backup restore";
}  // namespace labels

// "the {label} did not finish: {error}", code HostFailure, empty detail.
v1::AgentError join_failure(std::string_view label, std::string_view error);
// The join failure's own text for whatever escaped the work.
std::string describe_escape(std::exception_ptr escaped);

template <class T>
using Outcome = core::Result<T, v1::AgentError>;

// The account a request's work is for, and whether it must be a hosting account.
struct ForAccount {
  enum class Check { Hosting, HostingOrGone, NameOnly };
  // Follow: work that lasts as long as its client wants (a log tail) and so
  // would hold the account's share for good; it counts against the follows'
  // own bounds instead.
  // Database, Precedence: counted in shares of their own (see above).
  enum class Share { Counted, Database, Follow, Precedence };
  core::validation::AccountName account;
  Check check = Check::Hosting;
  Share share = Share::Counted;
};

// The hosting-account check as the bridge applies it.
using HostingCheck = core::Result<core::privs::AccountIds, core::privs::PrivError> (*)(
    const core::validation::AccountName&);

// The check in force: AccountIds::resolve_hosting, unless a test of a service
// over a fake host (whose accounts the machine does not know) replaced it
// with a ScopedHostingCheck.
HostingCheck hosting_check();

class ScopedHostingCheck {
 public:
  explicit ScopedHostingCheck(HostingCheck check);
  ScopedHostingCheck(const ScopedHostingCheck&) = delete;
  ScopedHostingCheck& operator=(const ScopedHostingCheck&) = delete;
  ~ScopedHostingCheck();

 private:
  HostingCheck previous_;
};

// The refusal of an account that is not a hosting account: HostFailure with
// "privileged work as the account failed: {refusal}", as cron answers it.
v1::AgentError not_a_hosting_account(const core::privs::PrivError& refusal);
// Busy with "too many operations are already waiting for account '{name}'".
v1::AgentError account_too_busy(const core::validation::AccountName& account);
// Busy (9): "too many log tails are open for account '{name}'", and "too many
// log tails are open on this host".
v1::AgentError account_follows_full(const core::validation::AccountName& account);
v1::AgentError host_follows_full();
// The answer of the account's work that failed after its deletion or login
// lock ended it while it ran; nothing when nothing ended it, and the work's
// own error stands. The accounts area knows which: the daemon passes its
// query in (agent/server/accounts_host.hpp) when it registers the services,
// so this bridge, which every service uses, depends on no area. None is set
// in tests of services over fake hosts.
//   mark: read as the work starts (how many rounds of ending the account's
//         work have run so far);
//   ended_since: the answer when a round has run since that mark.
struct WorkEndingQuery {
  std::uint64_t (*mark)(const core::validation::AccountName&) = nullptr;
  std::optional<v1::AgentError> (*ended_since)(const core::validation::AccountName&, std::uint64_t) = nullptr;
};
void set_work_ending_query(WorkEndingQuery query);
std::uint64_t work_ending_mark(const core::validation::AccountName& account);
std::optional<v1::AgentError> work_ending_answer(const core::validation::AccountName& account, std::uint64_t mark);

namespace detail {
template <class T, class Map, class Work, class Done>
auto blocking_task(server::CallHandle call, std::string_view label, Map map, Work work, Done done,
                   std::optional<core::validation::AccountName> must_be_hosting,
                   bool gone_allowed = false) {
  return [call, label = std::string(label), map = std::move(map), work = std::move(work),
          done = std::move(done), must_be_hosting = std::move(must_be_hosting),
          gone_allowed]() mutable {
    using R = std::invoke_result_t<Work&>;
    if (call && call->cancelled()) return;
    if (must_be_hosting) {
      auto ids = hosting_check()(*must_be_hosting);
      if (!ids && !(gone_allowed && ids.error().kind() == core::privs::PrivError::Kind::NoSuchAccount)) {
        done(Outcome<T>(core::Err{not_a_hosting_account(ids.error())}));
        return;
      }
    }
    std::optional<Outcome<T>> outcome;
    try {
      R result = work();
      if (result) {
        if constexpr (std::is_void_v<T>) {
          outcome.emplace(core::Unit{});
        } else {
          outcome.emplace(std::move(result).value());
        }
      } else {
        outcome.emplace(core::Err{v1::AgentError(map(std::move(result).error()))});
      }
    } catch (...) {
      outcome.emplace(core::Err{join_failure(label, describe_escape(std::current_exception()))});
    }
    done(std::move(*outcome));
  };
}
}  // namespace detail

template <class Work, class Map, class Done>
void run_blocking(server::CallHandle call, std::string_view label, Map map, Work work, Done done,
                  server::BlockingPool& pool = server::BlockingPool::global()) {
  using T = typename std::invoke_result_t<Work&>::value_type;
  pool.submit(detail::blocking_task<T>(std::move(call), label, std::move(map), std::move(work),
                                       std::move(done), std::nullopt));
}

template <class Work, class Map, class Done>
void run_blocking(server::CallHandle call, ForAccount who, std::string_view label, Map map,
                  Work work, Done done,
                  server::BlockingPool& pool = server::BlockingPool::global()) {
  using T = typename std::invoke_result_t<Work&>::value_type;
  // No account name holds a ':', so these shares never meet another.
  std::string key(who.account.as_str());
  if (who.share == ForAccount::Share::Database) key.insert(0, "database:");
  if (who.share == ForAccount::Share::Precedence) key.insert(0, "precedence:");
  std::optional<core::validation::AccountName> must_be_hosting;
  if (who.check != ForAccount::Check::NameOnly) must_be_hosting = who.account;
  // `done` stays here as well, for the Busy answer: the task's copy is
  // dropped with the task.
  // Work that fails after the account's deletion or login lock ended it
  // while it ran says so, whatever its own step reported; work that failed
  // on its own keeps its own answer.
  auto mark_at_start = std::make_shared<std::uint64_t>(0);
  auto marked_work = [work = std::move(work), mark_at_start, account = who.account]() mutable {
    *mark_at_start = work_ending_mark(account);
    return work();
  };
  auto ended_or_mapped = [map = std::move(map), mark_at_start,
                          account = who.account](auto&& error) -> v1::AgentError {
    if (auto ended = work_ending_answer(account, *mark_at_start)) return *std::move(ended);
    return v1::AgentError(map(std::forward<decltype(error)>(error)));
  };
  auto task = detail::blocking_task<T>(std::move(call), label, std::move(ended_or_mapped), std::move(marked_work),
                                       done, std::move(must_be_hosting),
                                       who.check == ForAccount::Check::HostingOrGone);
  if (who.share == ForAccount::Share::Follow) {
    switch (pool.submit_follow(key, std::move(task))) {
      case server::BlockingPool::FollowAdmission::AccountFull:
        done(Outcome<T>(core::Err{account_follows_full(who.account)}));
        return;
      case server::BlockingPool::FollowAdmission::HostFull:
        done(Outcome<T>(core::Err{host_follows_full()}));
        return;
      case server::BlockingPool::FollowAdmission::Queued:
      case server::BlockingPool::FollowAdmission::Closed:
        return;
    }
    return;
  }
  if (pool.submit_for(key, std::move(task)) == server::BlockingPool::Admission::Busy) {
    done(Outcome<T>(core::Err{account_too_busy(who.account)}));
  }
}

}  // namespace qorin::agent::services
