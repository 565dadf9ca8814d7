// A certificate chain and its private key, as the files will hold them.
// Normalising on construction makes "the same material" a byte comparison:
// a panel that sends the PEM again, with or without its final line feed,
// changes nothing on disk.
#pragma once

#include <string>

namespace qorin::ops::ssl {

class CertificateMaterial {
 public:
  // Each text loses its trailing whitespace (leading whitespace stays) and
  // gets exactly one line feed.
  CertificateMaterial(std::string certificate_pem, std::string private_key_pem);

  const std::string& certificate_pem() const { return certificate_pem_; }
  const std::string& private_key_pem() const { return private_key_pem_; }

  bool operator==(const CertificateMaterial&) const = default;

 private:
  std::string certificate_pem_;
  std::string private_key_pem_;
};

}  // namespace qorin::ops::ssl
