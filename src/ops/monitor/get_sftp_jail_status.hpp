#pragma once

#include "distro/adapter/distro_adapter.hpp"
#include "ops/monitor/model/sftp_jail_status.hpp"
#include "ops/monitor/monitor_host.hpp"

namespace qorin::ops::monitor {

// Reads the SSH server's configuration and reports what its managed SFTP
// block lacks for the adapter's SFTP group.
MonitorResult<SftpJailStatus> get_sftp_jail_status(const MonitorHost& host,
                                                   const distro::adapter::DistroAdapter& adapter);

}  // namespace qorin::ops::monitor
