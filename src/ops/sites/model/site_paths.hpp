// The fixed place of every file of a site. Account names and domains hold no
// "/" and are never "." or "..", so each path is a plain concatenation; none
// of these touches the disk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/validation/name.hpp"
#include "core/validation/web.hpp"

namespace qorin::ops::sites {

inline constexpr const char* kVhostDirectory = "/etc/qorin/nginx/sites";

// What follows the domain in the names of its vhost and logs. Its document
// root and certificate directory are named by the domain alone.
inline constexpr std::string_view kVhostSuffix = ".conf";
inline constexpr std::string_view kAccessLogSuffix = ".access.log";
inline constexpr std::string_view kErrorLogSuffix = ".error.log";

// A file name holds at most 255 bytes, so a site's domain is shorter than
// the longest valid one by its longest suffix. Aliases name no file.
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::size_t kLongestSiteDomain =
    kMaxFileNameBytes -
    std::max({kVhostSuffix.size(), kAccessLogSuffix.size(), kErrorLogSuffix.size()});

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
