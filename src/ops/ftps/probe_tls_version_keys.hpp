// Which of the adapter's TLS version options this host's vsftpd knows.
#pragma once

#include <array>
#include <string>

#include "distro/distro.hpp"
#include "ops/ftps/ftps_host.hpp"

namespace qorin::ops::ftps {

// The adapter's three option names (TLS 1.0, 1.1, 1.2), each kept when
// "vsftpd -o<name>=NO -v" exits 0 and empty otherwise: Debian 12's vsftpd
// 3.0.3 knows ssl_tlsv1 but neither ssl_tlsv11 nor ssl_tlsv12, and refuses a
// whole file that names an option it does not know. A vsftpd that cannot
// be started is the host's ToolFailed -1.
FtpsResult<std::array<std::string, 3>> probe_tls_version_keys(
    const FtpsHost& host, const distro::DistroAdapter& adapter);

}  // namespace qorin::ops::ftps
