/*
 * Compares the peer's uid with the allowed one; absent credentials are refused first, so a
 * connection whose owner is unknown does not pass.
 */
#include "agent/peercred/peer_guard.hpp"

#include <string>

namespace qorin::agent::peercred {

grpc::Status PeerGuard::check(const std::optional<server::PeerCredentials>& peer) const {
  if (!peer) return {grpc::StatusCode::PERMISSION_DENIED, "peer credentials unavailable"};
  if (peer->uid != allowed_uid_) {
    return {grpc::StatusCode::PERMISSION_DENIED,
            "uid " + std::to_string(peer->uid) + " is not permitted"};
  }
  return grpc::Status::OK;
}

}  // namespace qorin::agent::peercred
