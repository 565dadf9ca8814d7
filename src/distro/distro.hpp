// Everything of the distribution layer under one roof, for callers that want
// the short names (qorin::distro::detect, qorin::distro::DistroAdapter, ...).
#pragma once

#include "distro/adapter/distro_adapter.hpp"
#include "distro/adapter/tool_versions.hpp"
#include "distro/debian/debian_adapter.hpp"
#include "distro/detection/detect.hpp"
#include "distro/detection/detect_error.hpp"
#include "distro/detection/distro_info.hpp"
#include "distro/detection/os_release.hpp"
#include "distro/rhel/rhel_adapter.hpp"

namespace qorin::distro {

using adapter::adapter_for;
using adapter::DistroAdapter;
using debian::DebianAdapter;
using detection::detect;
using detection::DetectError;
using detection::DistroFamily;
using detection::DistroInfo;
using rhel::RhelAdapter;

}  // namespace qorin::distro
