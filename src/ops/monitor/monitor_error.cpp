/*
 * Maps each error kind to a fixed sentence; only the service manager's text varies, carrying its
 * status, so -1 ends in "(status -1)".
 */
#include "ops/monitor/monitor_error.hpp"

namespace qorin::ops::monitor {

std::string MonitorError::to_string() const {
  // Without a default case, compilers can warn when a new kind has no text here.
  switch (kind_) {
    case Kind::KernelStatistics:
      return "the host's kernel statistics could not be read";
    case Kind::RootFilesystem:
      return "the root filesystem could not be measured";
    case Kind::ServiceManager:
      return "the service manager could not be asked about a unit (status " +
             std::to_string(status_) + ")";
    case Kind::PasswordDatabase:
      return "the password database could not be read";
    case Kind::SshdConfig:
      return "the sshd configuration could not be read";
    case Kind::Mounts:
      return "the mounted filesystems could not be read";
    case Kind::MachineId:
      return "the host's machine-id could not be read";
    case Kind::Ipv4Routes:
      return "the host's IPv4 routing table could not be read";
  }
  // Reached only when `kind_` holds a value outside the enumeration.
  return "the host's kernel statistics could not be read";
}

}  // namespace qorin::ops::monitor
