// Which sites a message of `nginx -t` is about: nginx names the file it
// refused (a vhost, or a key or certificate a vhost names) but not the
// site, and an operator who reads "key values mismatch" at start-up needs
// the domain to mend.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorin::ops::ssl {

// The domains whose vhost file or certificate directory the text names,
// each once: vhost files first, then certificate directories. Only names
// made of the characters a domain may hold count.
std::vector<std::string> sites_named_by_nginx(std::string_view nginx_output);

}  // namespace qorin::ops::ssl
