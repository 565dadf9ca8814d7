// The fixed facts of the agent's own vsftpd instance. The unit file, its PAM
// service and the qorin-ftps group come from the installer; the agent only
// writes the configuration file and drives the unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace qorin::ops::ftps {

inline constexpr std::string_view kFtpsUnit = "qorin-ftps.service";
inline constexpr std::string_view kFtpsConfigPath = "/etc/qorin/vsftpd/vsftpd.conf";
// Present while the daemon was last disabled (DisableFtps) and not enabled
// since: its configuration still names the certificate, but the name is no
// longer the host's.
inline constexpr std::string_view kFtpsDisabledMarker = "/etc/qorin/vsftpd/disabled";
// The daemon's "vsftpd_log_file".
inline constexpr std::string_view kFtpsLogFile = "/var/log/qorin/ftps.log";
// The control port whose greeting says the daemon answers (on 127.0.0.1).
inline constexpr std::uint16_t kControlPort = 21;
// A candidate still running after this long has accepted its file.
inline constexpr std::chrono::nanoseconds kCandidateSurvival = std::chrono::milliseconds(1500);

}  // namespace qorin::ops::ftps
