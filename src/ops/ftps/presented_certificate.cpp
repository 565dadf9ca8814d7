/*
 * Finds the domain in the certificate path of the daemon's configuration. The functions build on
 * each other: the parser takes text, the second feeds it the live file, and the third checks the
 * disabled marker before that.
 */
#include "ops/ftps/presented_certificate.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/text/ascii_case.hpp"
#include "core/text/lines.hpp"
#include "ops/ftps/ftps_daemon.hpp"
#include "ops/ssl/process_ssl_host.hpp"

namespace qorin::ops::ftps {

std::optional<std::string> presented_certificate_domain(std::string_view config,
                                                        std::string_view certificate_root) {
  constexpr std::string_view key = "rsa_cert_file=";
  for (std::string_view line : core::text::Lines(config)) {
    // Matched at the start of the line without trimming; the first such line decides, even when
    // its path is refused below.
    if (line.substr(0, key.size()) != key) continue;
    const std::filesystem::path file(line.substr(key.size()));
    const std::filesystem::path directory = file.parent_path();
    if (file.filename() != "fullchain.pem" ||
        directory.parent_path() != std::filesystem::path(certificate_root) ||
        directory.filename().empty()) {
      return std::nullopt;
    }
    // With root "/r", "/r/Example.com/fullchain.pem" gives "example.com"; a deeper path gives
    // nothing.
    return core::text::ascii_lower(directory.filename().string());
  }
  return std::nullopt;
}

std::optional<std::string> read_presented_certificate_domain() {
  std::ifstream file{std::string(kFtpsConfigPath)};
  if (!file) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return presented_certificate_domain(text, ssl::kCertificateRoot);
}

std::optional<std::string> read_held_ftps_domain() {
  std::error_code ec;
  // With ec, a failed check reads as no marker, so the name stays held.
  if (std::filesystem::exists(std::filesystem::path(kFtpsDisabledMarker), ec)) return std::nullopt;
  return read_presented_certificate_domain();
}

}  // namespace qorin::ops::ftps
