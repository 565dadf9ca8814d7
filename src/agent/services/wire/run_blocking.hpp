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
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent/rpc/envelope.hpp"
#include "agent/server/blocking_pool.hpp"
#include "agent/server/routes.hpp"
#include "core/result.hpp"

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

template <class Work, class Map, class Done>
void run_blocking(server::CallHandle call, std::string_view label, Map map, Work work, Done done,
                  server::BlockingPool& pool = server::BlockingPool::global()) {
  using R = std::invoke_result_t<Work&>;
  using T = typename R::value_type;
  auto task = [call, label = std::string(label), map = std::move(map), work = std::move(work),
               done = std::move(done)]() mutable {
    if (call && call->cancelled()) return;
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
  pool.submit(std::move(task));
}

}  // namespace qorin::agent::services
