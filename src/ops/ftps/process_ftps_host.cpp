/*
 * Carries out the FTPS operations on the real system: it runs programs, reads and replaces files,
 * manages jail directories and probes sockets. Failures become FtpsError values, except that the
 * IPv6 probe reports an errno and the greeting probe reports nothing. Descriptors, the candidate
 * file and the child belong to the call that made them and are released by destructors when it
 * returns. A trial of a configuration text goes from scratch directory to candidate file to child,
 * then through a loop that watches the child and drains its output. The run and run_with_stdin
 * calls take an account database turn before starting their program; the candidate does not.
 */
#include "ops/ftps/process_ftps_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/paths.hpp"
#include "core/process/host_data.hpp"
#include "core/process/spawn.hpp"
#include "core/process/unique_fd.hpp"
#include "core/process/write_whole.hpp"
#include "core/text/utf8.hpp"
#include "ops/accounts/account_database_writers.hpp"
#include "ops/ftps/ftps_daemon.hpp"
#include "ops/safe_write/render_validate_swap.hpp"
#include "ops/ssl/certificate_state.hpp"
#include "ops/ssl/process_ssl_host.hpp"

namespace qorin::ops::ftps {

namespace {

using core::Err;
using core::UniqueFd;
using core::Unit;
using core::process::ChildCommand;
using core::process::Stdio;
using safe_write::SafeWriteError;

constexpr std::string_view kUnit = "qorin-ftps.service";
constexpr std::string_view kCandidatePrefix = ".qorin-ftps-candidate-";
// The longest that one pass of the watch loop sleeps, so an exit or the end of the survival time
// is noticed about 25 ms late at worst.
constexpr auto kCandidatePoll = std::chrono::milliseconds(25);
// Applied to the connect and to the wait for data separately, so a slow connect followed by
// silence can take about 4000 ms in all.
constexpr int kGreetingWaitMs = 2000;
constexpr std::size_t kGreetingBytes = 256;
// The candidate is killed at the end of its survival time; this is only
// the bound on collecting one that exited, should something it left behind
// keep its output open.
constexpr auto kCandidateCollectLimit = std::chrono::seconds(30);

// A C string ends at its first NUL, so a path holding one would reach the system call cut short
// and act on a different file.
bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Reads what is there now, without waiting: true while the descriptor may
// still give more, false at end of file or on an error.
bool drain_available(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means empty for now with a writer still there. The descriptor must already be
    // non-blocking, or the read above would wait instead of getting here.
    return n < 0 && errno == EAGAIN;
  }
}

bool set_nonblocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The scratch directory of root's short-lived files, 0700 whatever it was
// given meanwhile; a link there is refused.
bool prepare_scratch_directory() {
  const std::string dir(core::agent_paths::AgentPaths::kRunScratchDir);
  // For /run/qorin/scratch this is /run/qorin. mkdir makes one level at a time, so the parent has
  // to come first.
  const std::string parent = dir.substr(0, dir.rfind('/'));
  if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // O_DIRECTORY also turns away a plain file of that name, which the EEXIST exception above lets
  // through.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd && ::fchmod(fd.get(), 0700) == 0;
}

// Removes the candidate file whenever the call ends.
class CandidateFile {
 public:
  CandidateFile() = default;
  // A copy would unlink the same path when it died, while the other object still needed the file.
  CandidateFile(const CandidateFile&) = delete;
  CandidateFile& operator=(const CandidateFile&) = delete;
  ~CandidateFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // A new 0600 file holding `text`, flushed.
  bool create(const std::string& text) {
    std::string pattern = std::string(core::agent_paths::AgentPaths::kRunScratchDir) + "/" +
                          std::string(kCandidatePrefix) + "XXXXXX";
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) return false;
    // mkostemp has put the real name in place of the X's. It is stored before the steps that can
    // still fail, so the destructor also removes a half-written file.
    path_ = pattern;
    return ::fchmod(fd.get(), 0600) == 0 && core::write_whole(fd.get(), text) && ::fsync(fd.get()) == 0;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads a blocking descriptor to end of file. An error part-way gives nothing rather than the part
// already read, while an empty file gives an empty string.
std::optional<std::string> read_all(int fd) {
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

core::Result<CommandOutcome, SafeWriteError> FtpsConfigHost::run(
    const std::string& program, const std::vector<std::string>& args) {
  return safe_write::run_config_command(program, args);
}

FtpsResult<CommandOutcome> ProcessFtpsHost::run(const std::string& program,
                                                const std::vector<std::string>& args) const {
  // A program that ran and exited non-zero is still a value here, and the caller judges its
  // status. The -1 below stands for having no outcome at all.
  auto command = core::process::argv_command(program, args);
  command.time_limit(core::process::PROGRAM_TIME_LIMIT);
  auto outcome = accounts::take_account_database_turn(command).output();
  if (!outcome) return Err{FtpsError::tool_failed(-1)};
  return std::move(*outcome);
}

FtpsResult<std::optional<std::string>> ProcessFtpsHost::read_config(
    const std::string& path) const {
  const FtpsError unreadable(FtpsError::Kind::ConfigUnreadable);
  if (holds_nul(path)) return Err{unreadable};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // A missing file is a successful answer without a value, which callers can tell from an empty
    // file (an empty string) and from an unreadable one (an error).
    if (errno == ENOENT) return std::optional<std::string>();
    return Err{unreadable};
  }
  auto text = read_all(fd.get());
  if (!text || !core::text::is_valid_utf8(*text)) return Err{unreadable};
  return std::optional<std::string>(std::move(*text));
}

FtpsResult<void> ProcessFtpsHost::write_config(const std::string& path, const std::string& text,
                                               const Command& validate,
                                               const Command& reload) const {
  auto written = safe_write::write_config(config_host_, path, text, validate, reload);
  if (written) return Unit{};
  const SafeWriteError& error = written.error();
  // A refused validation and a failed reload look the same to the caller: both name the unit. Only
  // the remaining write failures further down keep their message.
  if (error.is<SafeWriteError::Validation>() || error.is<SafeWriteError::Reload>()) {
    return Err{FtpsError::service_manager_refused(std::string(kUnit))};
  }
  if (error.is<SafeWriteError::Spawn>()) return Err{FtpsError::tool_failed(-1)};
  return Err{FtpsError::config_not_written(error.message())};
}

// No value in the result means the program was still running when the survival time ended; a
// string, possibly empty, means it exited and holds what it wrote. The candidate file is declared
// before the child, so on every return the child is destroyed first and the file it was given goes
// last.
FtpsResult<std::optional<std::string>> ProcessFtpsHost::run_candidate(
    const std::string& program, const std::string& text, const std::vector<std::string>& args,
    std::chrono::nanoseconds survival) const {
  const FtpsError failed = FtpsError::tool_failed(-1);
  if (!prepare_scratch_directory()) return Err{failed};
  CandidateFile file;
  if (!file.create(text)) return Err{failed};
  if (!core::text::is_valid_utf8(file.path())) return Err{failed};

  // vsftpd writes its refusal ("500 OOPS: ...") to descriptor 0, where an
  // inetd would have put the client. A socket pair there keeps those bytes:
  // the child reads end of file at once, and its writes wait in our end.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Err{failed};
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  // Only our end becomes non-blocking. The two ends have separate status flags, so the child still
  // sees an ordinary blocking descriptor 0.
  if (::shutdown(ours.get(), SHUT_WR) != 0 || !set_nonblocking(ours.get())) return Err{failed};

  ChildCommand command(program);
  command.arg(file.path()).args(args);
  core::process::apply_child_environment(command);
  // The command's own limit lies 30 seconds past the survival time, 31.5 s for a survival of 1.5
  // s, so the loop below reaches its verdict first and the limit is left for the collecting
  // afterwards.
  command.set_stdin(Stdio::from_fd(theirs.get()))
      .set_stdout(Stdio::piped())
      .set_stderr(Stdio::piped())
      .time_limit(std::chrono::duration_cast<std::chrono::milliseconds>(survival) +
                  kCandidateCollectLimit);
  auto spawned = command.spawn();
  // The child has its end by now. A copy kept open here would stop ours from ever reaching end of
  // file.
  theirs.reset();
  if (!spawned) return Err{failed};
  // An optional, so that the child can be ended at a chosen point. An error return from here on
  // destroys it too, which ends its process group.
  std::optional<core::process::Child> child(std::move(*spawned));

  // The pipes are moved out of the child object so that they outlive its reset and can still be
  // read after the exit.
  UniqueFd out = std::move(child->stdout_pipe());
  UniqueFd err = std::move(child->stderr_pipe());
  if (!set_nonblocking(out.get()) || !set_nonblocking(err.get())) return Err{failed};
  std::string out_text;
  std::string err_text;
  bool out_open = true;
  bool err_open = true;

  // The output is drained while the child is watched, so a chatty child
  // cannot block on a full pipe and pass for a running one.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Cleared on each pass: with WNOHANG, waitid also succeeds when nothing has exited, and an
    // si_pid still at 0 is how that shows.
    siginfo_t info{};
    int rc;
    do {
      // WNOWAIT leaves the exited child uncollected, so its process id stays taken until
      // child->wait() collects the status below.
      rc = ::waitid(P_PID, static_cast<id_t>(child->id()), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return Err{failed};
    // The exit is tested before the clock. With a survival of 1.5 s, a child that exits at 1.49 s
    // and is noticed at 1.51 s still counts as exited, not as accepted.
    if (info.si_pid != 0) break;
    if (std::chrono::steady_clock::now() - start >= survival) {
      child.reset();  // kills the child's process group and reaps it
      return std::optional<std::string>();
    }
    // poll ignores a negative descriptor. A pipe at end of file would report a hang-up at once and
    // make the loop spin; with both closed, the call is simply a 25 ms sleep.
    pollfd fds[2] = {{out_open ? out.get() : -1, POLLIN, 0}, {err_open ? err.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(kCandidatePoll.count())) < 0 && errno != EINTR) {
      return Err{failed};
    }
    if (out_open) out_open = drain_available(out.get(), out_text);
    if (err_open) err_open = drain_available(err.get(), err_text);
  }
  auto status = child->wait();
  child.reset();
  if (!status) return Err{failed};
  // The child is gone; what it wrote is in the pipes and the socket. Whatever
  // a descendant might still add is not waited for.
  if (out_open) drain_available(out.get(), out_text);
  if (err_open) drain_available(err.get(), err_text);
  std::string stdin_text;
  drain_available(ours.get(), stdin_text);
  // The three streams are joined one after another, not in the order of writing, and bytes that
  // are not UTF-8 do not make the call fail.
  return std::optional<std::string>(core::text::utf8_lossy(out_text) +
                                    core::text::utf8_lossy(err_text) +
                                    core::text::utf8_lossy(stdin_text));
}

// Binding port 0 makes the kernel choose a free port, which getsockname then reads back in network
// byte order. The socket closes on return, so the program that is given the number can bind it.
FtpsResult<std::uint16_t> ProcessFtpsHost::ephemeral_port() const {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Err{FtpsError::tool_failed(-1)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Err{FtpsError::tool_failed(-1)};
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Err{FtpsError::tool_failed(-1)};
  }
  return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

// Tries out whether this machine can listen on IPv6 at all, on a port the kernel picks, and drops
// the socket again. The error is the raw errno, EAFNOSUPPORT for instance where the kernel has no
// IPv6.
core::Result<void, int> ProcessFtpsHost::bind_ipv6_listener() const {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Err{errno};
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Err{errno};
  }
  if (::listen(fd.get(), 1) != 0) return Err{errno};
  return Unit{};
}

std::optional<std::string> ProcessFtpsHost::control_port_greeting(std::uint16_t port) const {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd writable{fd.get(), POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&writable, 1, kGreetingWaitMs);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return std::nullopt;
    int error = 0;
    socklen_t length = sizeof error;
    // A failed connect makes the socket writable as well, so only SO_ERROR tells a connection from
    // a refusal.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return std::nullopt;
    }
  }
  pollfd readable{fd.get(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&readable, 1, kGreetingWaitMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return std::nullopt;
  char buffer[kGreetingBytes];
  ssize_t n;
  // One read only: a greeting longer than 256 bytes is cut there, and one that arrives in pieces
  // yields its first piece. A peer that closes without a word gives nothing.
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return core::text::utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n)));
}

FtpsResult<ssl::CertificateState> ProcessFtpsHost::certificate_state(
    const core::validation::Domain& domain) const {
  ssl::ProcessSslHost host;
  auto state = ssl::certificate_state(host, domain);
  if (!state) return Err{FtpsError(FtpsError::Kind::ConfigUnreadable)};
  return std::move(*state);
}

// The input goes through a pipe, not the argument list, which other processes can read; that suits
// a password.
FtpsResult<CommandOutcome> ProcessFtpsHost::run_with_stdin(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const std::string& input) const {
  ChildCommand command(program);
  command.args(args);
  core::process::apply_child_environment(command);
  command.set_stdin(Stdio::piped()).time_limit(core::process::PROGRAM_TIME_LIMIT);
  auto child = accounts::take_account_database_turn(command).spawn();
  if (!child) return Err{FtpsError::tool_failed(-1)};
  auto outcome = child->wait_with_output(input);
  if (!outcome) return Err{FtpsError::tool_failed(-1)};
  return std::move(*outcome);
}

FtpsResult<core::privs::AccountIds> ProcessFtpsHost::account_ownership(
    const core::validation::AccountName& account) const {
  auto ids = core::privs::AccountIds::resolve(account);
  if (!ids) return Err{FtpsError(FtpsError::Kind::AccountMissing)};
  return *ids;
}

FtpsResult<void> ProcessFtpsHost::create_directory(const std::string& path,
                                                   std::uint32_t mode) const {
  const FtpsError failed(FtpsError::Kind::JailFailed);
  if (holds_nul(path)) return Err{failed};
  std::error_code ec;
  // Makes missing parents too and accepts a directory that already exists. Only the last directory
  // gets `mode`, set below through fchmod, which the umask does not reduce.
  std::filesystem::create_directories(path, ec);
  if (ec) return Err{failed};
  // Through a descriptor of the directory itself: a link put where the
  // directory belongs is refused, not followed.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir || ::fchmod(dir.get(), static_cast<mode_t>(mode)) != 0) return Err{failed};
  return Unit{};
}

FtpsResult<std::vector<core::validation::FtpsUserName>> ProcessFtpsHost::account_logins(
    const std::string& passwd_path, const core::validation::AccountName& account,
    const std::string& jail_root) const {
  if (holds_nul(passwd_path)) return Err{FtpsError(FtpsError::Kind::AccountMissing)};
  UniqueFd fd(::open(passwd_path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  auto text = fd ? read_all(fd.get()) : std::nullopt;
  if (!text) return Err{FtpsError(FtpsError::Kind::AccountMissing)};
  std::vector<core::validation::FtpsUserName> logins;
  for (const auto& entry : core::process::system_accounts(*text)) {
    // A login belongs to the jail by its home alone, compared as exact text; a trailing slash
    // would already make it differ. Names that do not decode as logins of this account are then
    // left out.
    if (entry.home != jail_root) continue;
    auto name = core::validation::FtpsUserName::decode(account, entry.name);
    if (name) logins.push_back(std::move(*name));
  }
  // unique drops only neighbouring duplicates, so the sort has to come first. A login listed twice
  // is then returned once.
  std::sort(logins.begin(), logins.end());
  logins.erase(std::unique(logins.begin(), logins.end()), logins.end());
  return logins;
}

// stat follows links, so a link whose target is gone counts as absent, as does a path that cannot
// be examined.
bool ProcessFtpsHost::path_exists(const std::string& path) const {
  struct stat st {};
  return !holds_nul(path) && ::stat(path.c_str(), &st) == 0;
}

FtpsResult<void> ProcessFtpsHost::remove_file(const std::string& path) const {
  if (holds_nul(path)) return Err{FtpsError(FtpsError::Kind::JailFailed)};
  // A file already gone counts as removed, so a repeated removal succeeds. A link is removed
  // itself, its target left alone.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err{FtpsError(FtpsError::Kind::JailFailed)};
  return Unit{};
}

FtpsResult<void> ProcessFtpsHost::record_disabled(bool disabled) const {
  const std::string path(kFtpsDisabledMarker);
  // Reads errno when called, so it must directly follow the failed call, before anything else can
  // change errno.
  const auto failed = [&] {
    return Err{FtpsError::config_not_written(path + ": " + std::strerror(errno))};
  };
  if (!disabled) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed();
    return Unit{};
  }
  // The file's existence is the whole record and it stays empty. Without O_EXCL, a marker already
  // there is accepted, so recording twice succeeds.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || ::fsync(fd.get()) != 0) return failed();
  return Unit{};
}

FtpsResult<void> ProcessFtpsHost::remove_directory(const std::string& path) const {
  if (holds_nul(path)) return Err{FtpsError(FtpsError::Kind::JailFailed)};
  // rmdir removes only an empty directory, so one with anything left in it is JailFailed and keeps
  // its contents.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Err{FtpsError(FtpsError::Kind::JailFailed)};
  return Unit{};
}

}  // namespace qorin::ops::ftps
