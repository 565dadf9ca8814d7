// The generic callback service that takes every call of the server and walks
// it down the road described in routes.hpp.
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/peercred/peer_guard.hpp"
#include "agent/server/idle_watch.hpp"
#include "agent/server/peer_registry.hpp"
#include "agent/server/routes.hpp"

namespace qorin::agent::server {

class Dispatcher final : public grpc::CallbackGenericService {
 public:
  // All three must outlive the server.
  Dispatcher(const RouteTable& routes, const PeerRegistry& peers, peercred::PeerGuard guard)
      : routes_(routes), peers_(peers), guard_(guard) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // Waits until no call is in progress, or until `deadline`; true when idle.
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline);
  // True while no call is in progress.
  bool idle() const { return in_flight_.load(std::memory_order_acquire) == 0; }

  // Reactors count themselves in and out.
  void call_started();
  void call_done();
  // Ends client streams idle past their route's limit.
  IdleWatch& idle_watch() { return idle_watch_; }

 private:
  std::mutex idle_mutex_;
  std::condition_variable idle_cv_;
  std::atomic<std::size_t> in_flight_{0};

  const RouteTable& routes_;
  const PeerRegistry& peers_;
  peercred::PeerGuard guard_;
  IdleWatch idle_watch_;
};

// "Error, decoded message length too large: ..." with OUT_OF_RANGE.
grpc::Status message_too_large_status(std::size_t length);

}  // namespace qorin::agent::server
