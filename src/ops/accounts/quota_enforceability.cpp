#include "ops/accounts/quota_enforceability.hpp"

#include <string>

#include "core/text/lines.hpp"
#include "core/text/white_space.hpp"

namespace qorin::ops::accounts {
namespace {

namespace text = core::text;

// The quota tools print, per quota type and file system,
//   "user quota on /home (/dev/sdb1) is on"   (or "... is off"),
// and on XFS "... is on (enforced)" or "... is on (account)"; only an
// enforced user quota on the home root itself counts.
bool reports_user_quota_on(std::string_view line, std::string_view home_root) {
  line = text::trim(line);
  const std::string head = "user quota on " + std::string(home_root) + " (";
  if (!line.starts_with(head)) return false;
  auto rest = line.substr(head.size());
  for (std::string_view tail : {std::string_view(") is on"), std::string_view(") is on (enforced)")}) {
    if (rest.size() > tail.size() && rest.ends_with(tail)) return true;
  }
  return false;
}

bool quota_option(std::string_view option) {
  return option == "usrquota" || option == "usrjquota" || option == "uquota";
}

}  // namespace

QuotaEnforceability classify(std::string_view mounts, std::string_view quotaon_output,
                             std::string_view home_root) {
  for (auto line : text::lines(quotaon_output)) {
    if (line.find("are enabled") != std::string_view::npos ||
        line.find("is enabled") != std::string_view::npos ||
        reports_user_quota_on(line, home_root)) {
      return QuotaEnforceability::Enabled;
    }
  }
  for (auto line : text::lines(mounts)) {
    auto w = text::words(line, 4);
    if (w.size() < 4 || w[1] != home_root) continue;
    std::string_view options = w[3];
    while (true) {
      auto comma = options.find(',');
      if (quota_option(options.substr(0, comma))) return QuotaEnforceability::MountOptionOnly;
      if (comma == std::string_view::npos) break;
      options.remove_prefix(comma + 1);
    }
  }
  return QuotaEnforceability::NotConfigured;
}

}  // namespace qorin::ops::accounts
