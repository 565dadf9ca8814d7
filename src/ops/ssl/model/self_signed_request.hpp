// What openssl needs to generate a placeholder certificate for a site.
#pragma once

#include <cstdint>
#include <string>

namespace qorin::ops::ssl {

struct SelfSignedRequest {
  std::string subject;           // "/CN=<domain>/OU=qorin-self-signed"
  std::string subject_alt_name;  // "subjectAltName=DNS:<domain>,DNS:<alias>..."
  std::string key_spec;          // "rsa:2048"
  std::uint32_t days = 0;
  bool operator==(const SelfSignedRequest&) const = default;
};

}  // namespace qorin::ops::ssl
