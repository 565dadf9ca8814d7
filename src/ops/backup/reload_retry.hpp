// The running daemon's retry of reloads still due: a killed restore's dumps
// wait for a database server that did not answer at start-up (as at boot).
// One thread looks every `interval` (reading ledgers only; the server is
// asked only while a reload is due) and loads them back as soon as the
// server answers, without a restart. Stopping wakes the thread and joins it;
// a round in progress ends first (a reload is never cut halfway by it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "ops/backup/backup_host.hpp"
#include "ops/backup/recover_restores.hpp"

namespace qorin::ops::backup {

class ReloadRetry {
 public:
  static constexpr std::chrono::seconds kInterval{5};

  ReloadRetry(std::shared_ptr<const BackupHost> host, RecoveryPlaces places = {},
              std::chrono::milliseconds interval = kInterval);
  ReloadRetry(const ReloadRetry&) = delete;
  ReloadRetry& operator=(const ReloadRetry&) = delete;
  // Stops.
  ~ReloadRetry();

  // Wakes the thread and waits for it to end. Idempotent.
  void stop();

 private:
  void run();

  std::shared_ptr<const BackupHost> host_;
  RecoveryPlaces places_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qorin::ops::backup
