// What material a domain has, as the FTPS side needs to know it.
#pragma once

#include <string>

namespace qorin::ops::ssl {

struct CertificateState {
  std::string certificate_path;  // .../<domain>/fullchain.pem
  std::string key_path;          // .../<domain>/privkey.pem
  bool present = false;          // both files exist and read as text
  bool self_signed = false;      // present, and the placeholder marker exists
  bool operator==(const CertificateState&) const = default;
};

}  // namespace qorin::ops::ssl
