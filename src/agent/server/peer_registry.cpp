#include "agent/server/peer_registry.hpp"

#include <grpcpp/version_info.h>

#include <charconv>

// See peer_registry.hpp: keying credentials by descriptor number relies on a
// live call keeping its connection's descriptor open. Check that again in the
// transport of a new gRPC release (who closes the endpoint's descriptor, and
// whether a call holds the transport until the call is destroyed), then widen
// this pin.
static_assert(GRPC_CPP_VERSION_MAJOR == 1 && GRPC_CPP_VERSION_MINOR == 51,
              "peer credentials are keyed by descriptor number: re-check the invariant in "
              "peer_registry.hpp for this gRPC release before building");

namespace qorin::agent::server {

void PeerRegistry::record(int fd, std::optional<PeerCredentials> creds) {
  std::lock_guard lock(mutex_);
  by_fd_[fd] = creds;
}

std::optional<PeerCredentials> PeerRegistry::lookup(std::string_view peer) const {
  constexpr std::string_view prefix = "fd:";
  if (peer.substr(0, prefix.size()) != prefix) return std::nullopt;
  peer.remove_prefix(prefix.size());
  int fd = -1;
  auto [end, ec] = std::from_chars(peer.data(), peer.data() + peer.size(), fd);
  if (ec != std::errc() || end != peer.data() + peer.size()) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = by_fd_.find(fd);
  if (it == by_fd_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qorin::agent::server
