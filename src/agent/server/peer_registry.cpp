#include "agent/server/peer_registry.hpp"

#include <charconv>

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
