// The generic callback service that takes every call of the server and walks
// it down the road described in routes.hpp.
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include "agent/peercred/peer_guard.hpp"
#include "agent/server/peer_registry.hpp"
#include "agent/server/routes.hpp"

namespace qorin::agent::server {

class Dispatcher final : public grpc::CallbackGenericService {
 public:
  // All three must outlive the server.
  Dispatcher(const RouteTable& routes, const PeerRegistry& peers, peercred::PeerGuard guard)
      : routes_(routes), peers_(peers), guard_(guard) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  const RouteTable& routes_;
  const PeerRegistry& peers_;
  peercred::PeerGuard guard_;
};

// "Error, decoded message length too large: ..." with OUT_OF_RANGE.
grpc::Status message_too_large_status(std::size_t length);

}  // namespace qorin::agent::server
