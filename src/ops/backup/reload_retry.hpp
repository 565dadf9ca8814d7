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
// Stopping is asked for without waiting (request_stop: no worker starts
// another set) and waited for with or without a deadline; a set in progress
// ends first (a reload is never cut halfway by it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "ops/backup/backup_host.hpp"
#include "ops/backup/recover_restores.hpp"

namespace qorin::ops::backup {

class ReloadRetry {
 public:
  static constexpr std::chrono::seconds kInterval{5};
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
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    // The accounts (name, uid) a worker is settling now.
    std::set<std::pair<std::string, std::uint32_t>> working;
  };

  void run();
  void discard_in_background();
  static void settle_account(const std::shared_ptr<State>& state, const std::shared_ptr<const BackupHost>& host,
                             const RecoveryPlaces& places, std::pair<std::string, std::uint32_t> account);

  std::shared_ptr<const BackupHost> host_;
  RecoveryPlaces places_;
  std::chrono::milliseconds interval_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace qorin::ops::backup
