/*
 * Reads the sshd configuration and has the model evaluate it for the adapter's SFTP group; only a
 * failed read is an error.
 */
#include "ops/monitor/get_sftp_jail_status.hpp"

namespace qorin::ops::monitor {

MonitorResult<SftpJailStatus> get_sftp_jail_status(const MonitorHost& host,
                                                   const distro::adapter::DistroAdapter& adapter) {
  auto config = host.read_sshd_config(std::string(adapter.sshd_config_path()));
  if (!config) return core::Err{config.error()};
  return SftpJailStatus::evaluate(*config, adapter.sftp_group());
}

}  // namespace qorin::ops::monitor
