#include "agent/entry.hpp"

#include <grpc/support/log.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "agent/config/invocation.hpp"
#include "agent/render.hpp"
#include "agent/server/blocking_pool.hpp"
#include "agent/server/host_lock.hpp"
#include "agent/services/register_services.hpp"
#include "agent/shutdown/stop_budget.hpp"
#include "agent/shutdown/stop_signals.hpp"
#include "core/log.hpp"
#include "core/priv/account_child.hpp"
#include "core/process/host_data.hpp"

namespace qorin::agent {

namespace {

// Ends the process at once: nothing further runs, blocking work is not awaited.
[[noreturn]] void fail(std::string_view message, const std::string& error) {
  log::error(kTarget, message, {{"error", error}});
  log::flush();
  ::_exit(1);
}

// gRPC's own diagnostics (a malformed header from a peer, a transport fault)
// go through the daemon's logger, so every line on the output has the same
// form and obeys the same filter, under the target "grpc".
void forward_grpc_log(gpr_log_func_args* args) {
  log::Level level = log::Level::Error;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = log::Level::Info;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = log::Level::Debug;
  log::emit(level, "grpc", args->message != nullptr ? args->message : "");
}

// Before any start-up step: a second daemon must not reconcile, reap or bind
// anything while the first one works. Ends the process when the lock is not
// this daemon's.
void hold_the_host() {
  auto held = server::hold_host_lock();
  if (held) {
    if (const auto& other = held->name_taken_by) {
      log::warn(kTarget, "a process that is not root's holds the host lock's socket name; the lock is kept without it",
                {{"holder_pid", std::to_string(other->pid)}, {"holder_uid", std::to_string(other->uid)}});
    }
    return;
  }
  const server::HostLockError& e = held.error();
  if (e.kind == server::HostLockError::Kind::Unusable) fail("cannot take the host lock", e.error);
  std::vector<log::Field> fields{{"lock", std::string(server::kHostLockDirectory)}};
  if (e.holder_pid) fields.push_back({"holder_pid", std::to_string(*e.holder_pid)});
  log::emit(log::Level::Error, kTarget,
            "another qorin-agent daemon holds this host; this one exits without changing anything",
            fields);
  log::flush();
  ::_exit(1);
}

// Decided once, before any request can make a child for an account: the ids
// reserved for those children and how they are made, so that no later change
// on the host races a child being made.
void decide_account_children() {
  if (core::privs::child_settings().reserved) return;
  log::warn(kTarget, "no user and group id is free to reserve for the children that work for accounts; "
                     "every operation that works as an account will fail");
}

void write_stdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int agent_main(int argc, char** argv, const server::ServeOptions& options) {
  // Before any thread exists, so that every thread inherits the mask.
  shutdown::block_stop_signals();
  log::init_from_env();
  gpr_set_log_function(forward_grpc_log);

  auto uid = core::process::current_uid();
  if (!uid) fail("cannot read this process's uid", uid.error().message());

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto invocation = config::Invocation::parse(args, *uid);
  if (!invocation) fail("invalid command line", invocation.error().to_string());

  auto& form = invocation->form;
  if (std::holds_alternative<config::Invocation::Help>(form)) {
    write_stdout(config::usage_text());
    return 0;
  }
  if (auto* r = std::get_if<config::Invocation::RenderFirewallRuleset>(&form)) {
    auto text = seed_ruleset(r->ssh_ports, r->panel_port);
    if (!text) fail("the firewall ruleset could not be rendered", text.error());
    write_stdout(*text);
    return 0;
  }
  if (std::holds_alternative<config::Invocation::RenderFirewallBans>(form)) {
    auto text = render_bans_table();
    if (!text) fail("the firewall bans table could not be rendered", text.error());
    write_stdout(*text);
    return 0;
  }

  const auto& serve = std::get<config::Invocation::Serve>(form);
  hold_the_host();
  decide_account_children();
  auto served =
      server::serve(serve.socket, serve.allow_uid, services::register_services, options);
  if (!served) fail("agent failed", served.error().to_string());
  // An orderly stop waits for every piece of host work that has started,
  // until the stop budget runs out.
  if (!server::BlockingPool::global().shutdown_and_wait_until(shutdown::stop_deadline())) {
    shutdown::stop_budget_expired();
  }
  shutdown::stop_complete();
  log::flush();
  return 0;
}

}  // namespace qorin::agent
