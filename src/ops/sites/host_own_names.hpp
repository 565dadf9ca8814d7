// The names that reach this host itself rather than a tenant's site: its
// host name and every name /etc/hosts gives a loopback address or the host
// name's own addresses (ip6-localhost, localhost.localdomain, the fully
// qualified host name, ...). A site serving one of them answers requests
// the host makes to itself (`curl http://$(hostname)/`), and the name is
// the host's, not an account's. Read afresh for each request, so a renamed
// host is protected at once.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace qorin::ops::sites {

// The lower-cased names of `etc_hosts` (the text of /etc/hosts) on lines
// whose address is a loopback address or which list `host_name`, and
// `host_name` itself (when not empty). Comments and malformed lines give
// nothing.
std::set<std::string> host_own_names(std::string_view host_name, std::string_view etc_hosts);

// host_own_names of this host's name and its /etc/hosts, read now; what
// cannot be read adds nothing.
std::set<std::string> read_host_own_names();

}  // namespace qorin::ops::sites
