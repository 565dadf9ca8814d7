/*
 * Parses a one-line kernel setting into three states and logs a warning for two of them. The
 * reader folds a failed open, an empty file and malformed text into Unknown, so the logging
 * function needs no error path of its own.
 */
#include "agent/server/host_checks.hpp"

#include <fstream>

#include "agent/server/serve.hpp"
#include "core/log.hpp"

namespace qorin::agent::server {

HardlinkProtection read_hardlink_protection(const std::string& path) {
  std::ifstream in(path);
  if (!in) return HardlinkProtection::Unknown;
  std::string text;
  if (!std::getline(in, text)) return HardlinkProtection::Unknown;
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t\r");
  // A blank line must leave here, since substr throws when its start is npos. A line holding just
  // "\r" passes with first 0 and last npos; the length wraps to 0 and the empty check below
  // catches it.
  if (first == std::string::npos) return HardlinkProtection::Unknown;
  text = text.substr(first, last - first + 1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return HardlinkProtection::Unknown;
  }
  // Digits are compared as text, so no length can overflow: "00" is Off, "10" is On.
  return text.find_first_not_of('0') == std::string::npos ? HardlinkProtection::Off
                                                          : HardlinkProtection::On;
}

HardlinkProtection warn_about_hardlink_protection(const std::string& path) {
  const HardlinkProtection protection = read_hardlink_protection(path);
  if (protection == HardlinkProtection::Off) {
    log::warn(kTarget,
              "this host is unsafe for hosting: fs.protected_hardlinks is 0, so the kernel lets an "
              "account link files it cannot read into its home, and root's backups of that home "
              "archive their content; set fs.protected_hardlinks = 1",
              {{"path", path}});
  } else if (protection == HardlinkProtection::Unknown) {
    log::warn(kTarget,
              "fs.protected_hardlinks could not be read; if it is 0, an account can link files it "
              "cannot read into its home and root's backups archive their content",
              {{"path", path}});
  }
  return protection;
}

}  // namespace qorin::agent::server
