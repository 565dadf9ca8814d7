#include "agent/server/serve.hpp"

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/peercred/peer_guard.hpp"
#include "agent/server/connection_budgets_at_start.hpp"
#include "agent/server/dispatcher.hpp"
#include "agent/server/firewall_at_start.hpp"
#include "agent/server/host_checks.hpp"
#include "agent/server/host_lock.hpp"
#include "agent/server/peer_registry.hpp"
#include "agent/server/socket_setup.hpp"
#include "agent/server/tool_versions_at_start.hpp"
#include "core/log.hpp"
#include "ops/backup/reload_retry.hpp"
#include "ops/db/process_db_host.hpp"

namespace qorin::agent::server {

using core::Err;
using error::StartupError;

namespace {

// How long idle connections get to close by themselves once nothing is in
// progress after the stop signal.
constexpr auto kIdleCloseGrace = std::chrono::milliseconds(250);

std::optional<PeerCredentials> read_peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return std::nullopt;
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace

core::Result<void, StartupError> serve(const std::string& socket, std::uint32_t allowed_uid,
                                       const RegisterServices& register_services,
                                       const ServeOptions& options) {
  // 1. Which distribution: nothing else happens when this fails.
  auto detected = distro::detect();
  if (!detected) return Err{StartupError::distro(detected.error().to_string())};
  distro::DistroInfo info = std::move(detected).value();

  // Tools older than the daemon needs (a release it does not support): the
  // host is refused before anything is recovered or served, with the
  // missing versions named, rather than failing requests half-way later.
  if (auto too_old = tools_too_old(distro::adapter_for(info.family)); !too_old.empty()) {
    std::string joined;
    for (const auto& refusal : too_old) joined += (joined.empty() ? "" : "; ") + refusal;
    return Err{StartupError::host(joined)};
  }

  // 2. Interrupted restores and the backup scratch: only while the host is
  // still this daemon's (its lock directory not replaced meanwhile).
  if (!host_lock_intact()) {
    return Err{StartupError::server("the host lock directory " + std::string(kHostLockDirectory) +
                                    " was replaced; nothing was reaped")};
  }
  seams::recover_restores(distro::adapter_for(info.family));

  // 3. The stop signals.
  shutdown::StopSignals signals = shutdown::StopSignals::install();

  // 4. One adapter for the whole process.
  const distro::DistroAdapter& adapter = distro::adapter_for(info.family);

  // Logins must see the home step 2 may have swapped in.
  seams::rebind_stale_jails(adapter);

  // Before any request can create an account of the same name.
  seams::finish_cut_deletions(adapter);
  // Its sites answer once its home has the web server's group: not left
  // for the panel's repeat.
  seams::finish_cut_creations(adapter);

  // 5, 6. The configuration trees the web server and PHP-FPM will load,
  // once the vhosts and the certificates they name are back to what nginx
  // last accepted. Vhosts first: the certificates' recovery may judge a
  // domain's material by whether a vhost names the domain.
  seams::recover_vhost_writes();
  seams::recover_certificate_switches();
  // After every vhost on disk is final: only then does a missing vhost mean
  // a deleted site.
  seams::remove_orphaned_certificates();
  seams::reconcile_web_tree(adapter);
  seams::reconcile_php_pool_trees(adapter);
  // A reboot or a flush empties the kernel's firewall; no request is served
  // before the file's rules are back.
  restore_firewall(adapter);

  // 7-10. The socket.
  auto listener = prepare_socket(socket);
  if (!listener) return Err{StartupError::socket(listener.error())};
  int listen_fd = listener->fd;

  // 11.
  log::info(kTarget, "agent listening",
            {{"socket", socket}, {"distro", info.id}, {"version", info.version_id}});

  // 12.
  seams::verify_backup_binaries(adapter);
  warn_about_hardlink_protection();

  // 13, 14. The services and their routes.
  RouteTable routes;
  register_services(routes, std::move(info), adapter);
  if (options.extra_routes) options.extra_routes(routes);

  PeerRegistry peers;
  Dispatcher dispatcher(routes, peers, peercred::PeerGuard(allowed_uid));

  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&dispatcher);
  // The protocol's own size limit is enforced per call, with its own status and text.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  std::unique_ptr<grpc::Server> grpc_server = builder.BuildAndStart();
  if (!grpc_server) {
    ::close(listen_fd);
    return Err{StartupError::server("the gRPC server could not be started")};
  }

  // The reloads recovery left pending need the database server, where a
  // tenant can hold them as long as it likes: they run beside serving.
  std::unique_ptr<ops::backup::ReloadRetry> reload_retry = seams::retry_pending_reloads(adapter);
  // Users made before the accounts' connection budgets, or by hand, get
  // their share; the server may not answer yet.
  ConnectionBudgetsAtStart connection_budgets(std::make_shared<ops::db::ProcessDbHost>(adapter));

  // 15. Serve until the first stop signal. The accept loop and the stop
  // watch run here, on the daemon body's thread; connections are served on
  // gRPC's threads and host work on the blocking pool.
  std::string signal_name =
      accept_until_stopped(listen_fd, signals, [&peers, server = grpc_server.get()](int fd) {
        peers.record(fd, read_peer_credentials(fd));
        grpc::AddInsecureChannelFromFd(server, fd);
      });
  log::info(shutdown::kTarget, "stopping: no new work will be accepted", {{"signal", signal_name}});
  signals.drop();
  // From here every wait ends by the stop budget at the latest.
  shutdown::start_stop_budget(options.stop_budget);
  reload_retry->request_stop();
  connection_budgets.request_stop();
  // The drain budget starts now. Closing the listener refuses new connections.
  ::close(listen_fd);
  // Measured on the monotonic clock: a wall-clock step during the drain must
  // neither stretch nor cut the budget. gRPC fixes its own deadline from the
  // wall-clock one at once, so both name the same moment.
  auto deadline = std::chrono::steady_clock::now() + options.drain_budget;
  auto grpc_deadline = std::chrono::system_clock::now() + options.drain_budget;
  // gRPC's graceful shutdown refuses new calls at once, lets the calls in
  // progress finish until the deadline, then cuts them. It also waits for
  // every connection to be closed by its client: a gRPC client does so once
  // it has heard the goodbye and has nothing in progress, but a peer that
  // never speaks would hold the stop until the budget runs out. So once
  // nothing is in progress and a short grace has passed without the
  // connections closing, the remaining ones are closed from this side. The
  // grace also lets a call that arrived just before the goodbye reach its
  // handler, instead of being cut between the transport and the handler.
  std::mutex shutdown_mutex;
  std::condition_variable shutdown_cv;
  bool shutdown_done = false;
  std::thread drain([&] {
    grpc_server->Shutdown(grpc_deadline);
    std::lock_guard lock(shutdown_mutex);
    shutdown_done = true;
    shutdown_cv.notify_all();
  });
  bool drained = false;
  while (dispatcher.wait_idle_until(deadline)) {
    auto grace = std::min(deadline, std::chrono::steady_clock::now() + kIdleCloseGrace);
    std::unique_lock lock(shutdown_mutex);
    if (shutdown_cv.wait_until(lock, grace, [&] { return shutdown_done; })) {
      drained = true;
      break;
    }
    lock.unlock();
    if (dispatcher.idle()) {
      grpc_server_cancel_all_calls(grpc_server->c_server());
      drained = true;
      break;
    }
    // A call arrived during the grace: it gets the rest of the budget too.
  }
  drain.join();
  // The budget ran out with calls still in progress; they were cut at the deadline.
  if (!drained) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.drain_budget);
    log::warn(kTarget,
              "the drain budget expired: this daemon has stopped answering and is releasing its "
              "socket, but host work already started continues on the blocking pool and the exit "
              "waits for it \xE2\x80\x94 the stop budget, not this one, is what bounds the stop. "
              "Nothing records which operations these were; only interrupted restores are "
              "reconciled at the next start",
              {{"budget_seconds", std::to_string(seconds.count())}});
  }
  grpc_server.reset();
  // Only our own socket file: a daemon started on the same path since then
  // keeps serving on its own.
  remove_own_socket(socket, *listener);
  // A reload held by a tenant's lock ends by its own bound; the stop does
  // not wait for it past the budget.
  if (!reload_retry->stop_until(shutdown::stop_deadline())) shutdown::stop_budget_expired();
  if (!connection_budgets.stop_until(shutdown::stop_deadline())) shutdown::stop_budget_expired();
  return {};
}

}  // namespace qorin::agent::server
