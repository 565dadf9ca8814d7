// Installing one PHP version from the distribution's packages and enabling
// its PHP-FPM service, reporting progress as it goes.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/validation/web.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/php/php_host.hpp"

namespace qorin::ops::php {

// Called with a stage and a percentage. It cannot fail from the
// installation's point of view: what it does with an item it cannot deliver
// is its own business.
using InstallProgress = std::function<void(std::string_view stage, std::uint32_t percent)>;

// 1. ensure_supported (UnsupportedVersion, nothing reported);
// 2. already installed: ("install", 100), success, nothing run;
// 3. ("preparing", 10);
// 4. ("download", 30), then the package manager "install -y" the version's
//    package, run to its end without a time limit (PackageManager with the
//    spawn text, or its standard error when it fails);
// 5. ("install", 80), then the service manager "enable --now" the version's
//    unit (EnableService likewise);
// 6. ("enable", 100), success.
// No rollback: a package installed before a failed enable stays, and the
// next call finds the version installed. No lock: the package manager
// serialises itself. Blocks for as long as the package manager runs.
PhpResult<void> install_php_version(const distro::adapter::DistroAdapter& adapter, PhpHost& host,
                                    const core::validation::PhpVersion& version,
                                    const InstallProgress& progress);

}  // namespace qorin::ops::php
