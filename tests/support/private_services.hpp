// Real services started privately by a test inside the test sandbox, so that
// a test can prove a result the way a user sees it: a page fetched through
// nginx, a database login with the user's password, an upload over FTPS, an
// SSH key login, a cron job that ran.
//
// Every start_* function:
// - refuses outside the sandbox (the same check as require_sandbox()), so no
//   test can start a second server on the machine or take one of its sockets;
// - starts the program as a child of the test, in its foreground mode, with
//   an empty signal mask, default signal dispositions, standard input from
//   /dev/null, standard output and error into the service's own log, and
//   descriptors 0, 1 and 2 only;
// - returns once the service answers (its socket accepts, or greets first
//   where the protocol has the server speak first, or its pid file names
//   it), and fails with the service's own output when the child ends or the
//   bound passes first.
// A PrivateService is stopped by its pid: SIGTERM, a bounded wait, then
// SIGKILL to its process group, and always reaped. Destroying it stops it.
//
// Not thread-safe: one test thread owns its services.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/result.hpp"

namespace qorin::test {

template <class T>
using ServiceResult = core::Result<T, std::string>;

// Where the services that use Debian's own configuration answer.
inline constexpr const char* kNginxPidFile = "/run/nginx.pid";
inline constexpr const char* kPhpFpmSocket = "/run/php/php8.2-fpm.sock";
// The client's default socket: mariadb without --socket reaches the private
// server and nothing else.
inline constexpr const char* kMariadbSocket = "/run/mysqld/mysqld.sock";

// A loopback TCP port that nothing listens on now (port 0 bound, then read).
ServiceResult<std::uint16_t> free_loopback_port();

class PrivateService {
 public:
  PrivateService(PrivateService&& other) noexcept;
  PrivateService& operator=(PrivateService&& other) noexcept;
  PrivateService(const PrivateService&) = delete;
  PrivateService& operator=(const PrivateService&) = delete;
  ~PrivateService();

  const std::string& name() const { return name_; }
  // The service's process; 0 once it has been stopped and reaped.
  pid_t pid() const { return pid_; }
  // The service's private directory (its log, its configuration, keys).
  const std::string& dir() const { return dir_; }
  // What the service wrote to standard output and error so far (nothing
  // once it is stopped: its directory is gone).
  std::string output() const;

  // SIGTERM, up to ten seconds for the process to end, then SIGKILL to its
  // process group; reaps it, then undoes what the start set up (mounts, its
  // directory). Returns how the process ended ("exit status N", "signal N").
  // A second call returns the first answer.
  std::string stop();

  // Adopts `pid`, a child of this process that leads a process group of its
  // own; stop() ends it, then runs `cleanup` (which owns removing `dir`).
  // The start_* functions build their services through it.
  PrivateService(std::string name, std::string dir, pid_t pid, std::function<void()> cleanup);

 private:
  std::string name_;
  std::string dir_;
  pid_t pid_ = 0;
  std::function<void()> cleanup_;
  std::string ended_;
};

// nginx with Debian's /etc/nginx (the sandbox's copy), in the foreground
// (`-g "daemon off;"`). Sites the test puts in /etc/nginx/sites-enabled are
// served; `nginx -s reload` reloads it. Ready when kNginxPidFile names it.
ServiceResult<PrivateService> start_nginx();

// php-fpm8.2 with Debian's /etc/php/8.2/fpm configuration, --nodaemonize.
// Its www pool answers on kPhpFpmSocket as www-data.
ServiceResult<PrivateService> start_php_fpm();

// mariadbd on a private data directory made by mariadb-install-db, with no
// network and its socket at kMariadbSocket on a tmpfs mounted over
// /run/mysqld (unmounted again by stop). root logs in through the socket
// (unix_socket authentication), as on a Debian installation.
ServiceResult<PrivateService> start_mariadb();

// vsftpd with a configuration of its own: local users only, write enabled,
// TLS required for logins and data (a self-signed certificate for 127.0.0.1
// made with openssl, at dir() + "/cert.pem"), listening on 127.0.0.1:port
// with one passive port. Standalone, in the foreground.
ServiceResult<PrivateService> start_vsftpd(std::uint16_t port, std::uint16_t passive_port);

// sshd -D with a configuration of its own on 127.0.0.1:port: public keys
// only, PAM as on Debian, root refused, a fresh host key whose public half
// is dir() + "/host_key.pub".
ServiceResult<PrivateService> start_sshd(std::uint16_t port);

// sshd -D -e with the configuration file at `config` (the sandbox's own
// /etc/ssh/sshd_config, say, when a test checks what the installer's block
// does), after `sshd -t` accepts it; ready when 127.0.0.1:port greets. The
// file names its own port, host key and pid file; nothing is removed on
// stop but the service's log directory.
ServiceResult<PrivateService> start_sshd_with(const std::string& config, std::uint16_t port);

// cron -f. It reads /etc/crontab, /etc/cron.d and the accounts' crontabs;
// as at boot, it runs @reboot jobs (the sandbox's /run has no
// /run/crond.reboot). Ready when /run/crond.pid names it.
ServiceResult<PrivateService> start_cron();

}  // namespace qorin::test
