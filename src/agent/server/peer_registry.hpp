// Peer credentials per accepted connection. The accept loop records what
// SO_PEERCRED reported for each descriptor before handing it to gRPC; gRPC
// names such a connection's peer "fd:N", which is the key back to them.
//
// A descriptor number is reused only after gRPC has closed the connection that
// held it; by then that connection's calls are cancelled and can no longer
// read a request, so a late guard decision on a reused number reaches no work.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace qorin::agent::server {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class PeerRegistry {
 public:
  // Replaces whatever an earlier connection on the same descriptor number left.
  void record(int fd, std::optional<PeerCredentials> creds);
  // `peer` is ServerContext::peer(); nothing when it names no recorded connection
  // or the kernel gave no credentials for it.
  std::optional<PeerCredentials> lookup(std::string_view peer) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<int, std::optional<PeerCredentials>> by_fd_;
};

}  // namespace qorin::agent::server
