/*
 * Cuts the trailing whitespace of both PEM texts and ends each with one line feed before they are
 * stored.
 */
#include "ops/ssl/model/certificate_material.hpp"

#include <utility>

namespace qorin::ops::ssl {
namespace {

std::string normalised(std::string text) {
  std::size_t end = text.size();
  while (end > 0) {
    const char c = text[end - 1];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') break;
    --end;
  }
  // "KEY\r\n\n" becomes "KEY\n"; an empty or blank text becomes a lone line feed.
  text.resize(end);
  text.push_back('\n');
  return text;
}

}  // namespace

CertificateMaterial::CertificateMaterial(std::string certificate_pem, std::string private_key_pem)
    : certificate_pem_(normalised(std::move(certificate_pem))),
      private_key_pem_(normalised(std::move(private_key_pem))) {}

}  // namespace qorin::ops::ssl
