/*
 * Tries one bind through the host and turns its errno into a listen mode.
 */
#include "ops/ftps/probe_listen_mode.hpp"

#include <cerrno>

namespace qorin::ops::ftps {

ListenMode probe_listen_mode(const FtpsHost& host) {
  auto bound = host.bind_ipv6_listener();
  if (bound) return ListenMode::DualStack;
  switch (bound.error()) {
    case EADDRNOTAVAIL:
    case ENOSYS:
    case EOPNOTSUPP:
    case EAFNOSUPPORT:
      return ListenMode::Ipv4Only;
    // An errno such as EMFILE says nothing about IPv6 support.
    default:
      return ListenMode::DualStack;
  }
}

}  // namespace qorin::ops::ftps
