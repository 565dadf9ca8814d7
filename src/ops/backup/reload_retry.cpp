#include "ops/backup/reload_retry.hpp"

#include <exception>

#include "core/log.hpp"

namespace qorin::ops::backup {

ReloadRetry::ReloadRetry(std::shared_ptr<const BackupHost> host, RecoveryPlaces places,
                         std::chrono::milliseconds interval)
    : host_(std::move(host)), places_(std::move(places)), interval_(interval) {
  thread_ = std::thread([this] { run(); });
}

ReloadRetry::~ReloadRetry() { stop(); }

void ReloadRetry::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReloadRetry::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    lock.unlock();
    bool still_due = false;
    try {
      retry_pending_reloads(*host_, places_, nullptr, &still_due);
    } catch (const std::exception&) {
      // A round that failed is tried again at the next one.
    }
    lock.lock();
  }
}

}  // namespace qorin::ops::backup
