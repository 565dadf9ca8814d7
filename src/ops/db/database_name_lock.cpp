#include "ops/db/database_name_lock.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

namespace qorin::ops::db {

namespace {

struct Held {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> names;
};

Held& held() {
  static Held h;
  return h;
}

}  // namespace

DatabaseNameLock::DatabaseNameLock(std::string name) : name_(std::move(name)) {
  Held& h = held();
  std::unique_lock lock(h.mutex);
  h.released.wait(lock, [&] { return !h.names.contains(name_); });
  h.names.insert(name_);
}

DatabaseNameLock::~DatabaseNameLock() {
  Held& h = held();
  {
    const std::lock_guard lock(h.mutex);
    h.names.erase(name_);
  }
  h.released.notify_all();
}

}  // namespace qorin::ops::db
