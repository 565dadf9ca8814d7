#include "distro/adapter/distro_adapter.hpp"

#include "distro/debian/debian_adapter.hpp"
#include "distro/rhel/rhel_adapter.hpp"

namespace qorin::distro::adapter {

const DistroAdapter& adapter_for(DistroFamily family) {
  // Never destroyed, so that work still running while the process exits can
  // keep using the adapter.
  static const auto* debian_adapter = new debian::DebianAdapter();
  static const auto* rhel_adapter = new rhel::RhelAdapter();
  if (family == DistroFamily::Debian) return *debian_adapter;
  return *rhel_adapter;
}

}  // namespace qorin::distro::adapter
