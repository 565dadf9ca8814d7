// The running daemon's reloads: a killed restore's dumps wait for the
// database server (it did not answer, or start-up left them for after
// serving began), and are loaded back as soon as the server takes them,
// without a restart.
//
// One thread looks at once and then every `interval` (reading ledgers only;
// the server is asked only while a reload is due) and hands each account
// with a reload due that it can act on (not one that waits on its
// restore's marker, left for the start-up or an operator: such a set
// costs no lock) to a worker of its own: the account's reload holds its
// own lock and its own worker only. A tenant that holds a lock on its
// re-created database (every statement waits for it at most
// statement_bounds.hpp's lock wait) delays nobody else's reload; while its
// worker still runs, later rounds pass the account over, and at most
// kAccountsAtOnce accounts are worked on at once.
//
// Its first round also starts the removal of the trees the start-up
// discarded (recover_restores.hpp), beside serving, on a thread a stop does
// not wait for.
//
// A set whose try leaves its reload due waits longer before the next one,
// twice as long each time up to kLongestWait (RetryBackoff): a reload that
// keeps failing holds its account's lock for a shrinking share of the time,
// until the set gives it up (kReloadTries, rollback_set.hpp).
//
// Stopping is asked for without waiting (request_stop: no worker starts
// another set) and waited for with or without a deadline; a set in progress
// ends first (a reload is never cut halfway by it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "ops/backup/backup_host.hpp"
#include "ops/backup/recover_restores.hpp"

namespace qorin::ops::backup {

// When each set's next try is due, by the set's directory: one whose try
// failed waits `first`, then twice as long after each further failure, at
// most `longest`; one never tried or settled is due at once. Not
// synchronised: its owner locks.
class RetryBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  RetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest) : first_(first), longest_(longest) {}

  bool due(const std::filesystem::path& set, Clock::time_point now) const;
  // A try of the set left its reload due.
  void failed(const std::filesystem::path& set, Clock::time_point now);
  // The set needs no further try.
  void settled(const std::filesystem::path& set);

 private:
  struct Wait {
    Clock::time_point next;
    std::chrono::milliseconds wait;
  };
  std::chrono::milliseconds first_;
  std::chrono::milliseconds longest_;
  std::map<std::filesystem::path, Wait> waits_;
};

class ReloadRetry {
 public:
  static constexpr std::chrono::seconds kInterval{5};
  static constexpr std::chrono::minutes kLongestWait{10};
  static constexpr std::size_t kAccountsAtOnce = 8;

  ReloadRetry(std::shared_ptr<const BackupHost> host, RecoveryPlaces places = {},
              std::chrono::milliseconds interval = kInterval);
  ReloadRetry(const ReloadRetry&) = delete;
  ReloadRetry& operator=(const ReloadRetry&) = delete;
  // Stops, waiting without a deadline.
  ~ReloadRetry();

  // No round and no set starts from now on; returns at once.
  void request_stop();
  // Asks to stop and waits until every worker has ended or `deadline` has
  // passed; true when everything has ended. A worker still running then
  // keeps what it needs alive by itself.
  bool stop_until(std::chrono::steady_clock::time_point deadline);
  // Asks to stop and waits for everything to end. Idempotent.
  void stop();

 private:
  // Shared with the workers, which may outlive the object after a stop
  // whose deadline passed.
  struct State {
    explicit State(RetryBackoff b) : backoff(std::move(b)) {}
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    // The accounts (name, uid) a worker is settling now.
    std::set<std::pair<std::string, std::uint32_t>> working;
    RetryBackoff backoff;
  };

  void run();
  void discard_in_background();
  static void settle_account(const std::shared_ptr<State>& state, const std::shared_ptr<const BackupHost>& host,
                             const RecoveryPlaces& places, std::pair<std::string, std::uint32_t> account);

  std::shared_ptr<const BackupHost> host_;
  RecoveryPlaces places_;
  std::chrono::milliseconds interval_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace qorin::ops::backup
