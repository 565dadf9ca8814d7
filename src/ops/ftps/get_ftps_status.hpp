// The daemon's status, read fresh from the host: the unit's activity, the
// greeting on the control port, and what the configuration file says.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/validation/web.hpp"
#include "distro/distro.hpp"
#include "ops/ftps/ftps_host.hpp"
#include "ops/ftps/model/ftps_state.hpp"

namespace qorin::ops::ftps {

// The value of `key`'s last effective line of a vsftpd configuration text,
// the way vsftpd reads it (the last occurrence takes effect). Lines end at
// "\n" with one "\r" before it dropped and are trimmed; a line whose first
// character is "#" and a line without "=" never match; the line is split at
// its first "=" and both sides are trimmed.
std::optional<std::string> last_value(std::string_view text, std::string_view key);

// The state the file's text gives (passive ports, forced TLS, listen mode);
// `active`, `answering` and `certificate` are left unset. No text gives
// every field absent.
FtpsState state_of_config(const std::optional<std::string>& text);

// Runs "is-active" on the unit (a program that cannot run fails the
// status), asks for the greeting once, reads the file
// (ConfigUnreadable fails it) and, when `domain` is given, its certificate
// state (a failure fails it).
FtpsResult<FtpsState> get_ftps_status(const FtpsHost& host, const distro::DistroAdapter& adapter,
                                      const std::optional<core::validation::Domain>& domain);

// How long a status read right after a restart keeps asking for the
// greeting. A Type=simple unit returns from "restart" when vsftpd is forked,
// tens of milliseconds before it listens, so a single try would take a good
// daemon for a silent one.
struct GreetingPatience {
  // Asked again while nothing came and less than this has passed since the
  // restart.
  std::chrono::nanoseconds window = std::chrono::seconds(2);
  std::chrono::nanoseconds interval = std::chrono::milliseconds(25);
};

// get_ftps_status after a restart that ended at `restarted_at`: the greeting
// is asked for again as `patience` says while it gives nothing.
FtpsResult<FtpsState> get_ftps_status_after_restart(
    const FtpsHost& host, const distro::DistroAdapter& adapter,
    const std::optional<core::validation::Domain>& domain,
    std::chrono::steady_clock::time_point restarted_at, const GreetingPatience& patience);

}  // namespace qorin::ops::ftps
