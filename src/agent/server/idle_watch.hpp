// Ends what has waited too long for its peer. One thread serves every
// watched object, woken at the earliest deadline; objects are held weakly,
// so one that ends by itself needs no unregistering and costs one entry
// until its deadline comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qorin::agent::server {

class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;

  class Watched {
   public:
    virtual ~Watched() = default;
    // Called on the watch's thread, at or after a deadline it was given
    // for, with no lock of the watch held: ends the object when it has been
    // idle too long. Gives the next deadline to look again at, or nothing
    // once the object is over (by itself or here).
    virtual std::optional<Clock::time_point> expire_if_idle(Clock::time_point now) = 0;
  };

  IdleWatch() = default;
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;
  // Stops the thread; what is still watched is left as it is.
  ~IdleWatch();

  // Looks at `watched` at `deadline`, and then as it asks. The thread
  // starts with the first call.
  void watch(std::weak_ptr<Watched> watched, Clock::time_point deadline);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::multimap<Clock::time_point, std::weak_ptr<Watched>> entries_;
  std::thread thread_;
};

}  // namespace qorin::agent::server
