/*
 * Switches the FTPS daemon to a newly rendered configuration and takes the change back when the
 * daemon stays silent. enable_ftps gathers its inputs before taking the daemon lock; under the
 * lock it reads the live file, tries the text on a candidate, notes whether the unit runs, writes,
 * and waits for an answer. A failed write goes to restart_on_the_restored_file and an unanswering
 * daemon to restore_previous; both use the noted run state to choose between restart and stop.
 */
#include "ops/ftps/enable_ftps.hpp"

#include <chrono>

#include "core/log.hpp"
#include "ops/ftps/ftps_daemon.hpp"
#include "ops/ftps/ftps_daemon_lock.hpp"
#include "ops/ftps/probe_listen_mode.hpp"
#include "ops/ftps/probe_tls_version_keys.hpp"
#include "ops/ftps/validate_candidate_config.hpp"
#include "templates/vsftpd/vsftpd_daemon_config.hpp"

namespace qorin::ops::ftps {

namespace {

using core::Err;

constexpr std::string_view kEnableTarget = "qorin_ops::ftps::enable_ftps";

// Only builds the command: write_config takes such commands to run itself, while other callers
// pass program and args to host.run.
Command service_manager(const distro::DistroAdapter& adapter, std::string verb) {
  return Command{std::string(adapter.service_manager()), {std::move(verb), std::string(kFtpsUnit)}};
}

}  // namespace

void restart_on_the_restored_file(const FtpsHost& host, const distro::DistroAdapter& adapter,
                                  const FtpsError& failure, bool was_running) {
  // Starting from a stopped daemon, a failed enable must end in a stop, since the write's restart
  // may already have started it.
  const Command command = service_manager(adapter, was_running ? "restart" : "stop");
  auto ran = host.run(command.program, command.args);
  if (!ran) {
    log::error(kEnableTarget,
               was_running ? "the ftps daemon could not be restarted on the restored configuration"
                           : "the ftps daemon could not be stopped after a failed enable",
               {{"original", failure.message()}, {"rollback", ran.error().message()}});
  }
}

void restore_previous(const FtpsHost& host, const distro::DistroAdapter& adapter,
                      const std::string& written, const std::optional<std::string>& previous,
                      bool was_running) {
  // Rollback rests on knowing what is live now, so a file that cannot be read is left alone and
  // only logged.
  auto current = host.read_config(std::string(kFtpsConfigPath));
  if (!current) {
    log::error(kEnableTarget, "the ftps configuration could not be read back, so the failed enable is not rolled back",
               {{"rollback", current.error().message()}});
    return;
  }
  // A file that has vanished counts as changed too. The comparison covers the whole text, so a
  // single edited byte is enough to skip the rollback.
  if (!*current || **current != written) {
    log::warn(kEnableTarget,
              "the ftps configuration changed under a failed enable; the rollback is skipped "
              "rather than reverting the newer write");
    return;
  }
  FtpsResult<void> rolled_back = core::Unit{};
  // Three cases: a previous file with a running daemon is written back and restarted, a previous
  // file with a stopped one is written back and stopped, and no previous file means only a stop.
  if (previous && was_running) {
    rolled_back = host.write_config(std::string(kFtpsConfigPath), *previous,
                                    service_manager(adapter, "restart"),
                                    service_manager(adapter, "is-active"));
  } else if (previous) {
    // The daemon this enable started goes away again; a stopped daemon has
    // nothing to check for activity, so the write's second command repeats
    // the stop rather than asking whether the unit runs.
    rolled_back = host.write_config(std::string(kFtpsConfigPath), *previous,
                                    service_manager(adapter, "stop"),
                                    service_manager(adapter, "stop"));
  } else {
    const Command stop = service_manager(adapter, "stop");
    // Only a stop that could not be run counts as a failed rollback here; a non-zero exit status
    // is not examined.
    auto ran = host.run(stop.program, stop.args);
    if (!ran) rolled_back = Err{ran.error()};
  }
  if (!rolled_back) {
    // The original failure is fixed as NotAnswering because enable_ftps calls this function in
    // that case alone.
    log::error(kEnableTarget, "the ftps configuration could not be rolled back after a failed enable",
               {{"original", FtpsError(FtpsError::Kind::NotAnswering).message()},
                {"rollback", rolled_back.error().message()}});
  }
}

FtpsResult<FtpsState> enable_ftps(const FtpsHost& host, const distro::DistroAdapter& adapter,
                                  const FtpsConfiguration& configuration,
                                  const GreetingPatience& patience) {
  // Checked first because the template needs both paths from it; without a certificate the enable
  // ends before any probe or write.
  auto certificate = host.certificate_state(configuration.hostname);
  if (!certificate) return Err{certificate.error()};
  if (!certificate->present) {
    return Err{FtpsError::no_certificate(configuration.hostname.str(),
                                         certificate->certificate_path)};
  }
  const ListenMode mode = probe_listen_mode(host);
  auto keys = probe_tls_version_keys(host, adapter);
  if (!keys) return Err{keys.error()};

  templates::vsftpd::VsftpdDaemonConfig template_values;
  template_values.certificate_file = certificate->certificate_path;
  template_values.private_key_file = certificate->key_path;
  template_values.log_file = kFtpsLogFile;
  if (configuration.passive_address) {
    template_values.pasv_address = configuration.passive_address->as_str();
  }
  // The keys are matched by position: 0 for TLS 1.0, 1 for 1.1 and 2 for 1.2, so the probe's order
  // must not change.
  template_values.tls10_key = (*keys)[0];
  template_values.tls11_key = (*keys)[1];
  template_values.tls12_key = (*keys)[2];
  template_values.max_clients = configuration.max_clients;
  template_values.pasv_min_port = configuration.passive_port_min;
  template_values.pasv_max_port = configuration.passive_port_max;
  template_values.ipv4_only = mode == ListenMode::Ipv4Only;
  auto rendered = template_values.render_config();
  if (!rendered) return Err{FtpsError(FtpsError::Kind::RenderFailed)};
  const std::string& text = *rendered;

  // Held from the first read of the live file to the end of the rollback:
  // another enable's rollback could otherwise put its previous text over
  // this one's file, and a disable answered meanwhile would be undone.
  std::lock_guard daemon(ftps_daemon_lock());
  // The name is the host's again from here on, whatever the enable ends in:
  // a site must never take it while a daemon may present its certificate.
  if (auto recorded = host.record_disabled(false); !recorded) return core::Err{recorded.error()};
  // Two layers again: the outer result is the read, the inner optional tells whether a file
  // exists. This text is also what a later rollback puts back.
  auto previous = host.read_config(std::string(kFtpsConfigPath));
  if (!previous) return Err{previous.error()};
  if (*previous && **previous == text) {
    return get_ftps_status(host, adapter, configuration.hostname);
  }
  auto accepted = validate_candidate_config(host, adapter, text);
  if (!accepted) return Err{accepted.error()};
  // A rollback restores the daemon's run state too: one that was stopped
  // (disabled, or never enabled) is not started again by it.
  const Command is_active = service_manager(adapter, "is-active");
  // Asked before the write, whose restart would make a stopped daemon look as if it had been
  // running.
  auto before = host.run(is_active.program, is_active.args);
  if (!before) return Err{before.error()};
  // Any non-zero status counts as not running: status 3, for example, gives false, and a failed
  // enable then ends in a stop.
  const bool was_running = before->exit_status == 0;

  auto written = host.write_config(std::string(kFtpsConfigPath), text,
                                   service_manager(adapter, "restart"),
                                   service_manager(adapter, "is-active"));
  if (!written) {
    // restore_previous is not used here, since the write has dealt with the file itself; only the
    // daemon's run state is left to settle. The caller gets the write's error, whatever this step
    // does.
    restart_on_the_restored_file(host, adapter, written.error(), was_running);
    return Err{written.error()};
  }
  // Taken once write_config has returned, so its restart command lies before this moment.
  const auto restarted_at = std::chrono::steady_clock::now();
  auto state = get_ftps_status_after_restart(host, adapter, configuration.hostname, restarted_at,
                                             patience);
  if (!state) return state;
  if (state->answering) return state;
  // `text` is passed as the content expected in the live file. The rollback's outcome does not
  // reach the caller, who gets NotAnswering either way.
  restore_previous(host, adapter, text, *previous, was_running);
  return Err{FtpsError(FtpsError::Kind::NotAnswering)};
}

}  // namespace qorin::ops::ftps
