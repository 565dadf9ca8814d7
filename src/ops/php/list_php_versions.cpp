/*
 * Tells which PHP versions are installed by asking the host about paths the adapter derives from
 * the version string; the listing keeps each supported version that passes is_installed.
 */
#include "ops/php/list_php_versions.hpp"

#include <string>

#include "ops/php/model/pool_paths.hpp"
#include "ops/php/supported_versions.hpp"

namespace qorin::ops::php {

bool is_installed(const distro::adapter::DistroAdapter& adapter, PhpHost& host,
                  std::string_view version) {
  return host.directory_exists(adapter.php_fpm_pool_directory(version)) &&
         host.program_exists(adapter.php_fpm_binary(version));
}

std::vector<InstalledPhpVersion> list_php_versions(const distro::adapter::DistroAdapter& adapter,
                                                   PhpHost& host) {
  std::vector<InstalledPhpVersion> out;
  // The table runs oldest to newest, so walking it backwards puts the newest first.
  for (auto it = kSupportedVersions.rbegin(); it != kSupportedVersions.rend(); ++it) {
    if (!is_installed(adapter, host, *it)) continue;
    out.push_back(
        {std::string(*it), adapter.php_fpm_pool_directory(*it), std::string(kSocketDirectory)});
  }
  return out;
}

}  // namespace qorin::ops::php
