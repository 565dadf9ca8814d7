// The fixed place of every file of a site. Account names and domains hold no
// "/" and are never "." or "..", so each path is a plain concatenation; none
// of these touches the disk.
#pragma once

#include <filesystem>

#include "core/validation/name.hpp"
#include "core/validation/web.hpp"

namespace qorin::ops::sites {

inline constexpr const char* kVhostDirectory = "/etc/qorin/nginx/sites";

struct SitePaths {
  std::filesystem::path document_root;  // /home/<account>/sites/<domain>
  std::filesystem::path log_directory;  // /var/log/qorin/sites/<account>
  std::filesystem::path access_log;     // <log_directory>/<domain>.access.log
  std::filesystem::path error_log;      // <log_directory>/<domain>.error.log
  std::filesystem::path vhost;          // /etc/qorin/nginx/sites/<domain>.conf

  static SitePaths for_site(const core::validation::AccountName& account,
                            const core::validation::Domain& domain);
  // "sites/<domain>": the document root seen from the account's home.
  static std::filesystem::path document_root_in_home(const core::validation::Domain& domain);
  bool operator==(const SitePaths&) const = default;
};

}  // namespace qorin::ops::sites
