#include "support/private_services.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/sandbox_guard.hpp"

namespace qorin::test {
namespace {

using core::Err;
using Clock = std::chrono::steady_clock;

// Bounds, not expectations: a healthy service is ready in well under a
// second; these only keep a broken one from hanging the test.
constexpr auto kReadyBound = std::chrono::seconds(30);
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(20);

constexpr const char* kOutput = "output.log";

std::string errno_text(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> write_all(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return "cannot write " + path;
  return std::nullopt;
}

std::string describe(int wstatus) {
  if (WIFEXITED(wstatus)) return "exit status " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) return "signal " + std::to_string(WTERMSIG(wstatus));
  return "status " + std::to_string(wstatus);
}

std::optional<std::string> refusal(const std::string& name) {
  if (auto why = sandbox_refusal()) return "refusing to start " + name + " outside the test sandbox: " + *why;
  return std::nullopt;
}

// The service's private directory, 0755 so that a service dropping to its
// own user (mysql) can reach what is made for it below.
ServiceResult<std::string> make_dir(const std::string& name) {
  std::string path = "/tmp/qorin-" + name + ".XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return Err{errno_text("mkdtemp " + path, errno)};
  if (::chmod(path.c_str(), 0755) != 0) return Err{errno_text("chmod " + path, errno)};
  return path;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Starts argv[0] (an absolute path) with the fixed environment, standard
// input from /dev/null and output and error appended to `log`. Everything
// is prepared here; posix_spawn runs nothing of ours in the child.
ServiceResult<pid_t> spawn(const std::vector<std::string>& argv, const std::string& log) {
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return Err{errno_text("open " + log, errno)};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string path_var = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  std::string lc_var = "LC_ALL=C";
  char* env[] = {path_var.data(), lc_var.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  // A group of its own, so that a service that must be killed takes its
  // workers with it.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = 0;
  if (rc == 0) rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out);
  if (rc != 0) return Err{errno_text("cannot start " + argv[0], rc)};
  return pid;
}

// Runs a preparation step (a key, a certificate, a data directory) to its end.
ServiceResult<core::Unit> run_to_end(const std::vector<std::string>& argv, const std::string& log) {
  auto pid = spawn(argv, log);
  if (!pid) return Err{pid.error()};
  int wstatus = 0;
  while (::waitpid(*pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Err{errno_text("waitpid", errno)};
  }
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    return Err{argv[0] + " failed (" + describe(wstatus) + "):\n" + read_all(log)};
  }
  return core::Unit{};
}

bool pid_file_names(const std::string& path, pid_t pid) {
  std::string text = read_all(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text == std::to_string(pid);
}

// True when a connection is accepted and, where the server speaks first,
// its greeting starts with `greeting` (any first byte when it is empty).
bool answers(int fd, const sockaddr* addr, socklen_t len, bool greets, const std::string& greeting) {
  bool ok = ::connect(fd, addr, len) == 0;
  if (ok && greets) {
    std::string got;
    while (ok && (got.empty() || got.size() < greeting.size())) {
      pollfd p{fd, POLLIN, 0};
      char buf[64];
      ok = ::poll(&p, 1, 1000) == 1;
      const ssize_t n = ok ? ::read(fd, buf, sizeof buf) : -1;
      ok = n > 0;
      if (ok) got.append(buf, static_cast<size_t>(n));
    }
    ok = ok && got.compare(0, greeting.size(), greeting) == 0;
  }
  ::close(fd);
  return ok;
}

bool unix_socket_answers(const std::string& path, bool greets) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return answers(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, greets, "");
}

bool loopback_port_answers(std::uint16_t port, const std::string& greeting) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return answers(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, true, greeting);
}

// Waits until `ready` holds. A service that ends or stays silent first is
// stopped, and the error carries its output.
ServiceResult<PrivateService> await_ready(PrivateService service, const std::function<bool()>& ready) {
  const auto deadline = Clock::now() + kReadyBound;
  for (;;) {
    if (ready()) return service;
    // WNOWAIT: stop() reaps it, whichever way it ended.
    siginfo_t info{};
    const bool ended =
        ::waitid(P_PID, static_cast<id_t>(service.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == service.pid();
    if (ended || Clock::now() > deadline) {
      const std::string output = service.output();  // stop() removes the directory
      const std::string how = service.stop();
      const std::string why = ended ? "ended before it was ready (" + how + ")" : "did not get ready in time";
      return Err{service.name() + " " + why + ":\n" + output};
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// Starts a service whose preparation is done: `cleanup` undoes it whatever
// happens from here on.
ServiceResult<PrivateService> launch(const std::string& name, const std::string& dir,
                                     const std::vector<std::string>& argv,
                                     std::function<void()> cleanup,
                                     const std::function<bool(pid_t)>& ready) {
  auto pid = spawn(argv, dir + "/" + kOutput);
  if (!pid) {
    cleanup();
    return Err{pid.error()};
  }
  const pid_t child = *pid;
  return await_ready(PrivateService(name, dir, child, std::move(cleanup)),
                     [&] { return ready(child); });
}

}  // namespace

ServiceResult<std::uint16_t> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err{errno_text("socket", errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int error = errno;
    ::close(fd);
    return Err{errno_text("bind 127.0.0.1:0", error)};
  }
  ::close(fd);
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

PrivateService::PrivateService(std::string name, std::string dir, pid_t pid,
                               std::function<void()> cleanup)
    : name_(std::move(name)), dir_(std::move(dir)), pid_(pid), cleanup_(std::move(cleanup)) {}

PrivateService::PrivateService(PrivateService&& other) noexcept
    : name_(std::move(other.name_)),
      dir_(std::move(other.dir_)),
      pid_(std::exchange(other.pid_, 0)),
      cleanup_(std::exchange(other.cleanup_, nullptr)),
      ended_(std::move(other.ended_)) {}

PrivateService& PrivateService::operator=(PrivateService&& other) noexcept {
  if (this != &other) {
    (void)stop();
    name_ = std::move(other.name_);
    dir_ = std::move(other.dir_);
    pid_ = std::exchange(other.pid_, 0);
    cleanup_ = std::exchange(other.cleanup_, nullptr);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

PrivateService::~PrivateService() { (void)stop(); }

std::string PrivateService::output() const { return read_all(dir_ + "/" + kOutput); }

std::string PrivateService::stop() {
  if (pid_ > 0) {
    int wstatus = 0;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kStopGrace;
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &wstatus, WNOHANG)) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(kPoll);
    }
    if (done == 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      while ((done = ::waitpid(pid_, &wstatus, 0)) < 0 && errno == EINTR) {
      }
    }
    ended_ = done == pid_ ? describe(wstatus) : "not reaped";
    // Workers or sessions the service left in its group go as well.
    ::kill(-pid_, SIGKILL);
    pid_ = 0;
  }
  if (cleanup_) std::exchange(cleanup_, nullptr)();
  return ended_;
}

ServiceResult<PrivateService> start_nginx() {
  if (auto why = refusal("nginx")) return Err{*why};
  auto dir = make_dir("nginx");
  if (!dir) return Err{dir.error()};
  ::unlink(kNginxPidFile);  // left by an nginx killed earlier in this sandbox
  const std::string d = *dir;
  return launch("nginx", d, {"/usr/sbin/nginx", "-g", "daemon off;"}, [d] { remove_tree(d); },
                [](pid_t pid) { return pid_file_names(kNginxPidFile, pid); });
}

ServiceResult<PrivateService> start_php_fpm() {
  if (auto why = refusal("php-fpm8.2")) return Err{*why};
  auto dir = make_dir("php-fpm");
  if (!dir) return Err{dir.error()};
  // What the packaged unit's RuntimeDirectory would make.
  ::mkdir("/run/php", 0755);
  const std::string d = *dir;
  return launch("php-fpm8.2", d,
                {"/usr/sbin/php-fpm8.2", "--nodaemonize", "--fpm-config", "/etc/php/8.2/fpm/php-fpm.conf"},
                [d] { remove_tree(d); }, [](pid_t) { return unix_socket_answers(kPhpFpmSocket, false); });
}

// A data directory as mariadb-install-db leaves it, made once per build
// tree and kept in it: the installer bootstraps a whole server (seconds of
// CPU and tens of thousands of page faults), and dozens of test binaries
// start MariaDB, some afresh for every case. Each start copies it, so every
// server still begins on a freshly installed, untouched directory. The
// directory is named after the server binary it was made by, so an upgraded
// server makes its own; the lock keeps two test binaries from installing it
// at once, and it is copied in beside its name and renamed, so a test killed
// half-way leaves no half-made directory under that name. The sandbox keeps
// the checkout (and so the build tree) writable through to the machine.
ServiceResult<std::string> pristine_mariadb_data() {
  static std::string made;
  if (!made.empty()) return made;
  struct stat server {};
  if (::stat("/usr/sbin/mariadbd", &server) != 0) return Err{errno_text("stat /usr/sbin/mariadbd", errno)};
  const std::string cache = QORIN_TEST_CACHE_DIR;
  if (::mkdir(cache.c_str(), 0755) != 0 && errno != EEXIST) return Err{errno_text("mkdir " + cache, errno)};
  const std::string lock_path = cache + "/mariadb.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return Err{errno_text("open " + lock_path, errno)};
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  if (::flock(lock, LOCK_EX) != 0) return Err{errno_text("flock " + lock_path, errno)};
  const std::string data = cache + "/mariadb-data-" + std::to_string(server.st_size) + "-" +
                           std::to_string(server.st_mtim.tv_sec);
  struct stat existing {};
  if (::stat(data.c_str(), &existing) == 0) {
    made = data;
    return made;
  }
  // Installed under /tmp, where the mysql user can reach it (the checkout
  // may lie below a directory closed to others, /root say), then copied in.
  auto dir = make_dir("mariadb-pristine");
  if (!dir) return Err{dir.error()};
  auto installed = run_to_end({"/usr/bin/mariadb-install-db", "--no-defaults", "--user=mysql",
                               "--datadir=" + *dir + "/data", "--auth-root-authentication-method=socket",
                               "--skip-test-db"},
                              *dir + "/install.log");
  if (!installed) {
    remove_tree(*dir);
    return Err{installed.error()};
  }
  std::string staging = data + ".XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) {
    const int error = errno;
    remove_tree(*dir);
    return Err{errno_text("mkdtemp " + staging, error)};
  }
  // cp -a keeps the owners (mysql) and modes the installer gave.
  auto copied = run_to_end({"/bin/cp", "-a", "--", *dir + "/data", staging + "/data"}, *dir + "/copy.log");
  std::optional<std::string> failed;
  if (!copied) {
    failed = copied.error();
  } else if (::rename((staging + "/data").c_str(), data.c_str()) != 0) {
    failed = errno_text("rename to " + data, errno);
  }
  remove_tree(staging);
  remove_tree(*dir);
  if (failed) return Err{*failed};
  made = data;
  return made;
}

ServiceResult<PrivateService> start_mariadb() {
  if (auto why = refusal("mariadbd")) return Err{*why};
  const passwd* mysql = ::getpwnam("mysql");
  if (mysql == nullptr) return Err{std::string("no mysql user: is mariadb-server installed?")};
  const uid_t uid = mysql->pw_uid;
  const gid_t gid = mysql->pw_gid;
  auto dir = make_dir("mariadb");
  if (!dir) return Err{dir.error()};
  const std::string d = *dir;
  ::mkdir("/run/mysqld", 0755);
  if (::mount("qorin-mysqld", "/run/mysqld", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    const int error = errno;
    remove_tree(d);
    return Err{errno_text("mount tmpfs on /run/mysqld", error)};
  }
  auto cleanup = [d] {
    ::umount2("/run/mysqld", MNT_DETACH);
    remove_tree(d);
  };
  if (::chown("/run/mysqld", uid, gid) != 0) {
    const int error = errno;
    cleanup();
    return Err{errno_text("chown /run/mysqld", error)};
  }
  const std::string data = d + "/data";
  auto pristine = pristine_mariadb_data();
  if (!pristine) {
    cleanup();
    return Err{pristine.error()};
  }
  // cp -a keeps the owners (mysql) and modes the installer gave.
  auto copied = run_to_end({"/bin/cp", "-a", "--", *pristine, data}, d + "/copy.log");
  if (!copied) {
    cleanup();
    return Err{copied.error()};
  }
  return launch("mariadbd", d,
                {"/usr/sbin/mariadbd", "--no-defaults", "--user=mysql", "--datadir=" + data,
                 "--skip-networking", std::string("--socket=") + kMariadbSocket,
                 "--pid-file=/run/mysqld/mysqld.pid"},
                cleanup, [](pid_t) { return unix_socket_answers(kMariadbSocket, true); });
}

ServiceResult<PrivateService> start_vsftpd(std::uint16_t port, std::uint16_t passive_port) {
  if (auto why = refusal("vsftpd")) return Err{*why};
  auto dir = make_dir("vsftpd");
  if (!dir) return Err{dir.error()};
  const std::string d = *dir;
  auto fail = [d](std::string why) -> ServiceResult<PrivateService> {
    remove_tree(d);
    return Err{std::move(why)};
  };
  auto cert = run_to_end({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/key.pem", "-out",
                          d + "/cert.pem", "-subj", "/CN=127.0.0.1", "-addext",
                          "subjectAltName=IP:127.0.0.1", "-days", "2"},
                         d + "/openssl.log");
  if (!cert) return fail(cert.error());
  // vsftpd refuses a secure_chroot_dir that its users could write.
  if (::mkdir((d + "/empty").c_str(), 0755) != 0) return fail(errno_text("mkdir empty", errno));
  const std::string config =
      "listen=YES\n"
      "listen_ipv6=NO\n"
      "listen_address=127.0.0.1\n"
      "listen_port=" + std::to_string(port) + "\n"
      "background=NO\n"
      "anonymous_enable=NO\n"
      "local_enable=YES\n"
      "write_enable=YES\n"
      "local_umask=022\n"
      "pam_service_name=vsftpd\n"
      "secure_chroot_dir=" + d + "/empty\n"
      "ssl_enable=YES\n"
      "rsa_cert_file=" + d + "/cert.pem\n"
      "rsa_private_key_file=" + d + "/key.pem\n"
      "allow_anon_ssl=NO\n"
      "force_local_logins_ssl=YES\n"
      "force_local_data_ssl=YES\n"
      // curl does not resume the control connection's TLS session on the
      // data connection.
      "require_ssl_reuse=NO\n"
      "pasv_enable=YES\n"
      "pasv_min_port=" + std::to_string(passive_port) + "\n"
      "pasv_max_port=" + std::to_string(passive_port) + "\n"
      // The seccomp filter of this version refuses calls of today's C library.
      "seccomp_sandbox=NO\n"
      "xferlog_enable=YES\n"
      "vsftpd_log_file=" + d + "/vsftpd.log\n";
  if (auto error = write_all(d + "/vsftpd.conf", config)) return fail(*error);
  return launch("vsftpd", d, {"/usr/sbin/vsftpd", d + "/vsftpd.conf"}, [d] { remove_tree(d); },
                [port](pid_t) { return loopback_port_answers(port, "220"); });
}

ServiceResult<PrivateService> start_sshd(std::uint16_t port) {
  if (auto why = refusal("sshd")) return Err{*why};
  auto dir = make_dir("sshd");
  if (!dir) return Err{dir.error()};
  const std::string d = *dir;
  auto fail = [d](std::string why) -> ServiceResult<PrivateService> {
    remove_tree(d);
    return Err{std::move(why)};
  };
  // The privilege separation directory the packaged unit would make.
  ::mkdir("/run/sshd", 0755);
  auto key = run_to_end({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/host_key"},
                        d + "/ssh-keygen.log");
  if (!key) return fail(key.error());
  const std::string config =
      "Port " + std::to_string(port) + "\n"
      "ListenAddress 127.0.0.1\n"
      "HostKey " + d + "/host_key\n"
      "PidFile " + d + "/sshd.pid\n"
      "PermitRootLogin no\n"
      "PubkeyAuthentication yes\n"
      "AuthorizedKeysFile .ssh/authorized_keys\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      // As on Debian: PAM runs the account and session stacks, so an
      // account whose password is locked still logs in with its key.
      "UsePAM yes\n";
  if (auto error = write_all(d + "/sshd_config", config)) return fail(*error);
  // sshd re-executes itself and wants its absolute path.
  return launch("sshd", d, {"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"},
                [d] { remove_tree(d); },
                [port](pid_t) { return loopback_port_answers(port, "SSH-"); });
}

ServiceResult<PrivateService> start_sshd_with(const std::string& config, std::uint16_t port) {
  if (auto why = refusal("sshd")) return Err{*why};
  auto dir = make_dir("sshd");
  if (!dir) return Err{dir.error()};
  const std::string d = *dir;
  ::mkdir("/run/sshd", 0755);
  auto checked = run_to_end({"/usr/sbin/sshd", "-t", "-f", config}, d + "/sshd-t.log");
  if (!checked) {
    remove_tree(d);
    return Err{checked.error()};
  }
  return launch("sshd", d, {"/usr/sbin/sshd", "-D", "-e", "-f", config}, [d] { remove_tree(d); },
                [port](pid_t) { return loopback_port_answers(port, "SSH-"); });
}

ServiceResult<PrivateService> start_cron() {
  if (auto why = refusal("cron")) return Err{*why};
  auto dir = make_dir("cron");
  if (!dir) return Err{dir.error()};
  const std::string d = *dir;
  return launch("cron", d, {"/usr/sbin/cron", "-f"}, [d] { remove_tree(d); },
                [](pid_t pid) { return pid_file_names("/run/crond.pid", pid); });
}

}  // namespace qorin::test
