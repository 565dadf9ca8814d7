// Which of the supported PHP versions are installed. No package database is
// asked: a package's removal leaves its pool directory behind (conffiles and
// the account pools this agent wrote), so a version counts as installed
// only when its PHP-FPM program is there too.
#pragma once

#include <vector>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/php/model/installed_php_version.hpp"
#include "ops/php/php_host.hpp"

namespace qorin::ops::php {

// True when the version's pool directory exists as a directory and its
// php_fpm_binary is an executable regular file. The one test of the area:
// the listing, the installation's shortcut, the pool write and the start-up
// reload all ask it.
bool is_installed(const distro::adapter::DistroAdapter& adapter, PhpHost& host,
                  std::string_view version);

// The installed versions among kSupportedVersions, newest first. Never fails.
std::vector<InstalledPhpVersion> list_php_versions(const distro::adapter::DistroAdapter& adapter,
                                                   PhpHost& host);

}  // namespace qorin::ops::php
