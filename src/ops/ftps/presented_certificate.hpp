// The domain whose certificate material the FTPS daemon presents. That
// material is the host's: it stays while no site of the name exists (it was
// laid out for the daemon, not left over by a deleted site), and no tenant
// may create a site of that name, whose certificate installation would put
// the tenant's key behind port 21 at the daemon's next restart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorin::ops::ftps {

// The domain of the `rsa_cert_file` line of `config` (the daemon's
// configuration text) when it names a domain's certificate in
// `certificate_root` (`<root>/<domain>/fullchain.pem`); lower-cased.
std::optional<std::string> presented_certificate_domain(std::string_view config,
                                                        std::string_view certificate_root);

// presented_certificate_domain of the daemon's configuration file as it is
// now, against the agent's certificate root; nothing when the file is
// missing or unreadable (no daemon was ever configured).
std::optional<std::string> read_presented_certificate_domain();

// read_presented_certificate_domain, or nothing while the daemon was last
// disabled (kFtpsDisabledMarker): the name a site may not take, and whose
// material no site operation may remove. The material itself is still
// kept at start-up by the configuration alone.
std::optional<std::string> read_held_ftps_domain();

}  // namespace qorin::ops::ftps
