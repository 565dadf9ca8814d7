#include "ops/backup/reload_retry.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <vector>

#include "ops/backup/rollback_set.hpp"

namespace qorin::ops::backup {

bool RetryBackoff::due(const std::filesystem::path& set, Clock::time_point now) const {
  const auto found = waits_.find(set);
  return found == waits_.end() || now >= found->second.next;
}

void RetryBackoff::failed(const std::filesystem::path& set, Clock::time_point now) {
  auto [at, fresh] = waits_.try_emplace(set, Wait{now, first_});
  if (!fresh) at->second.wait = std::min(at->second.wait * 2, longest_);
  at->second.next = now + at->second.wait;
}

void RetryBackoff::settled(const std::filesystem::path& set) { waits_.erase(set); }

ReloadRetry::ReloadRetry(std::shared_ptr<const BackupHost> host, RecoveryPlaces places,
                         std::chrono::milliseconds interval)
    : host_(std::move(host)),
      places_(std::move(places)),
      interval_(interval),
      state_(std::make_shared<State>(RetryBackoff(interval, kLongestWait))) {
  thread_ = std::thread([this] { run(); });
}

ReloadRetry::~ReloadRetry() { stop(); }

void ReloadRetry::request_stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
}

bool ReloadRetry::stop_until(std::chrono::steady_clock::time_point deadline) {
  request_stop();
  // The round thread only reads ledgers and starts workers: it ends at once.
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_until(lock, deadline, [&] { return state_->working.empty(); });
}

void ReloadRetry::stop() {
  request_stop();
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->working.empty(); });
}

void ReloadRetry::run() {
  std::unique_lock lock(state_->mutex);
  for (bool first = true;; first = false) {
    const auto stopping = [&] { return state_->stopping; };
    if (first ? stopping() : state_->changed.wait_for(lock, interval_, stopping)) return;
    if (first) discard_in_background();
    lock.unlock();
    std::vector<std::pair<std::filesystem::path, std::pair<std::string, std::uint32_t>>> actionable;
    try {
      for (const FoundSet& set : find_sets(places_.scratch_root)) {
        // A set that waits on its restore's marker is not worth the
        // account's lock until the marker is gone.
        if (set.ledger && reload_actionable(set.dir, *set.ledger, places_.restore_root)) {
          actionable.emplace_back(set.dir, std::pair{set.ledger->account, set.ledger->uid});
        }
      }
    } catch (const std::exception&) {
      // A round that could not look is tried again at the next one.
    }
    lock.lock();
    std::set<std::pair<std::string, std::uint32_t>> due;
    const auto now = RetryBackoff::Clock::now();
    for (const auto& [dir, account] : actionable) {
      if (state_->backoff.due(dir, now)) due.insert(account);
    }
    for (const auto& account : due) {
      if (state_->stopping || state_->working.size() >= kAccountsAtOnce) break;
      // An account whose worker still runs (its tenant holds it) is passed over.
      if (!state_->working.insert(account).second) continue;
      try {
        std::thread(settle_account, state_, host_, places_, account).detach();
      } catch (const std::system_error&) {
        state_->working.erase(account);
        break;
      }
    }
  }
}

void ReloadRetry::discard_in_background() {
  // Not counted among the workers: a stop never waits for it. A removal
  // cut by the exit is finished after the next start, the trees keeping
  // their discarded names.
  try {
    std::thread(
        [](std::filesystem::path root) {
          try {
            remove_discarded_trees(root);
          } catch (const std::exception&) {
            // What is left goes after the next start.
          }
        },
        places_.restore_root)
        .detach();
  } catch (const std::system_error&) {
    // Left for the next start.
  }
}

void ReloadRetry::settle_account(const std::shared_ptr<State>& state, const std::shared_ptr<const BackupHost>& host,
                                 const RecoveryPlaces& places, std::pair<std::string, std::uint32_t> account) {
  try {
    for (const FoundSet& set : find_sets(places.scratch_root)) {
      if (!set.ledger || set.ledger->account != account.first || set.ledger->uid != account.second) continue;
      if (!reload_actionable(set.dir, *set.ledger, places.restore_root)) continue;
      {
        std::lock_guard lock(state->mutex);
        if (state->stopping) break;
        if (!state->backoff.due(set.dir, RetryBackoff::Clock::now())) continue;
      }
      const SetRetry tried = lock_and_retry_set_reloads(*host, set, places);
      std::lock_guard lock(state->mutex);
      if (tried.still_due) {
        state->backoff.failed(set.dir, RetryBackoff::Clock::now());
      } else {
        state->backoff.settled(set.dir);
      }
    }
  } catch (const std::exception&) {
    // What failed is tried again at the next round.
  }
  std::lock_guard lock(state->mutex);
  state->working.erase(account);
  state->changed.notify_all();
}

}  // namespace qorin::ops::backup
