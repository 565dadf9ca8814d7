// Peer credentials per accepted connection. The accept loop records what
// SO_PEERCRED reported for each descriptor before handing it to gRPC; gRPC
// names such a connection's peer "fd:N", which is the key back to them.
//
// Why a descriptor number is a sound key: the guard looks a call's peer up
// once, when the call's reactor is created, and at that moment the call is
// alive. In gRPC 1.51 a live server call holds a reference on its connection's
// HTTP/2 transport; the transport owns the endpoint, and the endpoint closes
// the descriptor only in its destructor, after the last call has released the
// transport (a shutdown of the connection only shuts the socket down, it does
// not close it). So while any call of "fd:N" exists, descriptor N is still
// that connection's, no later accept can be handed the number N, and the
// record under N is the one made for this call's connection. A record left by
// a closed connection is only ever replaced, never read, because reading
// needs a live call on the number.
//
// That invariant belongs to the gRPC release this was checked against; the
// static_assert in peer_registry.cpp stops the build on any other release
// until it is checked again.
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
