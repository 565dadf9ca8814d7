// The connection budgets of every account's database users, applied once
// at start beside serving (ops/db/connection_budget.hpp): users made before
// there were budgets, or by hand, are split their account's share like the
// others.
//
// The database server may be down or not yet started when the daemon
// starts, and its statements may wait on it: the work runs on a thread of
// its own and is tried again every kInterval until it has once gone
// through. Stopping is asked for without waiting and waited for with a
// deadline; the thread ends between two tries, or after the try it is in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "ops/db/db_host.hpp"

namespace qorin::agent::server {

class ConnectionBudgetsAtStart {
 public:
  static constexpr std::chrono::seconds kInterval{5};

  explicit ConnectionBudgetsAtStart(std::shared_ptr<const ops::db::DbHost> host,
                                    std::chrono::milliseconds interval = kInterval);
  ConnectionBudgetsAtStart(const ConnectionBudgetsAtStart&) = delete;
  ConnectionBudgetsAtStart& operator=(const ConnectionBudgetsAtStart&) = delete;
  // Stops, waiting without a deadline.
  ~ConnectionBudgetsAtStart();

  void request_stop();
  // True when the thread has ended by `deadline`; otherwise it is left to
  // end by itself, keeping what it needs alive.
  bool stop_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool ended = false;
  };
  static void run(const std::shared_ptr<State>& state, const std::shared_ptr<const ops::db::DbHost>& host,
                  std::chrono::milliseconds interval);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace qorin::agent::server
