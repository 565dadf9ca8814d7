// Which listening socket vsftpd can open on this host.
#pragma once

#include "ops/ftps/ftps_host.hpp"
#include "ops/ftps/model/listen_mode.hpp"

namespace qorin::ops::ftps {

// Binds the IPv6 wildcard the way vsftpd would. A kernel without usable
// IPv6 refuses it with EADDRNOTAVAIL, ENOSYS, EOPNOTSUPP or, when booted
// without IPv6 at all, EAFNOSUPPORT: then the daemon listens on IPv4 alone,
// since a dual-stack file would make it exit "500 OOPS: socket" on every
// start. Any other outcome keeps the dual-stack default. Never fails.
ListenMode probe_listen_mode(const FtpsHost& host);

}  // namespace qorin::ops::ftps
