// Enabling the FTPS daemon: render its configuration, prove it on a
// candidate vsftpd, put it live with a restart, and put the previous file
// back when the new daemon does not answer.
//
// Enables, disables and TLS reloads are serialised (ftps_daemon_lock), so
// one enable's rollback can never put its previous text over the newer file
// of another, nor start a daemon a disable stopped.
#pragma once

#include <optional>
#include <string>

#include "distro/distro.hpp"
#include "ops/ftps/ftps_host.hpp"
#include "ops/ftps/get_ftps_status.hpp"
#include "ops/ftps/model/ftps_configuration.hpp"
#include "ops/ftps/model/ftps_state.hpp"

namespace qorin::ops::ftps {

// The state after the change, with the host name's certificate. A text that
// equals the live file changes nothing (no candidate, write or restart) and
// returns the status as it is. CandidateRefused leaves the host untouched;
// a failed write is returned after the daemon was restarted on whatever the
// write put back; NotAnswering after the rollback (restore_previous).
FtpsResult<FtpsState> enable_ftps(const FtpsHost& host, const distro::DistroAdapter& adapter,
                                  const FtpsConfiguration& configuration,
                                  const GreetingPatience& patience = {});

// Puts `previous` back through the transactional write, restarting the
// unit on it only when it `was_running` before the enable (otherwise the
// unit is stopped), or with no previous file stops the unit and leaves the
// new file; only when the file still holds exactly `written`, so a newer
// write of someone else is never reverted. Failures are logged, never
// returned.
void restore_previous(const FtpsHost& host, const distro::DistroAdapter& adapter,
                      const std::string& written, const std::optional<std::string>& previous,
                      bool was_running);

// Restarts the unit on what a failed write left in place when it
// `was_running` before the enable, and stops it otherwise; its status is
// not examined, a program that cannot be run is logged with `failure`.
void restart_on_the_restored_file(const FtpsHost& host, const distro::DistroAdapter& adapter,
                                  const FtpsError& failure, bool was_running);

}  // namespace qorin::ops::ftps
