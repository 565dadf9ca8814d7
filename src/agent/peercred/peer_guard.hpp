// The peer-credential guard: only the connection of the one allowed user id
// gets through. It runs for every call of every service, before the route
// table and before the request is decoded; it logs nothing and keeps nothing,
// so every call on a connection is judged again.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <optional>

#include "agent/server/peer_registry.hpp"

namespace qorin::agent::peercred {

class PeerGuard {
 public:
  explicit PeerGuard(std::uint32_t allowed_uid) : allowed_uid_(allowed_uid) {}

  // OK to let the call through; otherwise PERMISSION_DENIED with
  // "peer credentials unavailable" or "uid {uid} is not permitted".
  grpc::Status check(const std::optional<server::PeerCredentials>& peer) const;

  std::uint32_t allowed_uid() const { return allowed_uid_; }

 private:
  std::uint32_t allowed_uid_;
};

}  // namespace qorin::agent::peercred
