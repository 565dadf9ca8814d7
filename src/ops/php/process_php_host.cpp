/*
 * Serves the PHP area's host calls on the real system: file checks and reads through direct system
 * calls, an account's directories in a forked child, and programs as child processes.
 * Configuration writes and removals hand this object to the safe_write functions, whose errors are
 * then turned into PhpOpError. Methods that open a path go on with the descriptor, so type checks
 * and mode changes apply to the very object that was opened. Nothing is cached between calls.
 */
#include "ops/php/process_php_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "core/paths.hpp"
#include "core/priv/account_child.hpp"
#include "core/process/unique_fd.hpp"
#include "ops/files/home_walk.hpp"
#include "ops/safe_write/commands.hpp"
#include "ops/safe_write/remove_config.hpp"
#include "ops/safe_write/render_validate_swap.hpp"

namespace qorin::ops::php {

namespace {

using core::Err;
using core::UniqueFd;
using core::Unit;
using safe_write::SafeWriteError;

std::string system_text(int error) { return std::strerror(error); }

PhpOpError not_created(const std::string& path, const std::string& why) {
  return PhpOpError::Write{"could not create " + path + ": " + why};
}

PhpOpError account_directories_failed(const std::string& why) {
  return PhpOpError::Write{"could not create the account's directories: " + why};
}

PhpOpError not_read(const std::string& path, const std::string& why) {
  return PhpOpError::Write{"could not read " + path + ": " + why};
}

// A std::string can hold a NUL byte, but for the kernel c_str() ends there: a path "/a", NUL, "b"
// would act on "/a", so callers turn it away first.
bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

core::Result<CommandOutcome, SafeWriteError> ProcessPhpHost::run(
    const std::string& program, const std::vector<std::string>& args) {
  return safe_write::run_config_command(program, args, program_limit_);
}

core::Result<void, SafeWriteError> ProcessPhpHost::reload(const Command& reload) {
  // Looked at before the signal: what counts is a master there to be told,
  // and while it re-executes itself its pid file is rewritten.
  const bool watched = !reload.serving_socket.empty() && master_runs(reload.master_pid_file);
  // The qualified name runs the base class's reload; a plain reload(reload) would call this
  // override again without end.
  auto reloaded = ConfigHost::reload(reload);
  if (!reloaded || !watched) return reloaded;
  return wait_until_pool_serves(reload.serving_socket, pool_wait_);
}

// Does not apply program_limit_, unlike run. Standard output is discarded. Failing to start and
// failing to wait both become Spawn, while the exit status is not looked at here.
core::Result<CommandOutcome, SafeWriteError> ProcessPhpHost::run_to_end(
    const std::string& program, const std::vector<std::string>& args) {
  core::process::ChildCommand command(program);
  command.args(args);
  core::process::apply_child_environment(command);
  command.set_stdout(core::process::Stdio::null());
  core::process::OutputCapture capture;
  capture.stderr_keep = kMaxInstallErrorBytes;
  auto child = command.spawn();
  if (!child) return Err{SafeWriteError::Spawn{program, child.error().message()}};
  auto outcome = child->wait_with_output({}, capture);
  if (!outcome) return Err{SafeWriteError::Spawn{program, outcome.error().message()}};
  return std::move(outcome).value();
}

// Follows symbolic links, so a link to a directory counts; any failure of stat reads as false.
bool ProcessPhpHost::directory_exists(const std::string& path) {
  struct stat st {};
  return !holds_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One execute bit is enough, whoever it is for: 0700 & 0111 is 0100 and passes, 0644 & 0111 is 0
// and does not.
bool ProcessPhpHost::program_exists(const std::string& path) {
  struct stat st {};
  return !holds_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & 0111) != 0;
}

// Missing parents are made too, but with default modes under the umask; only the last directory
// gets the given mode. One that already exists is no error and has its mode reset.
PhpResult<void> ProcessPhpHost::create_directory(const std::string& path, std::uint32_t mode) {
  if (holds_nul(path)) return Err{not_created(path, system_text(EINVAL))};
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Err{not_created(path, ec.message())};
  // The mode is set through a descriptor of the directory itself: a link
  // put where the directory belongs is refused, not followed.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir || ::fchmod(dir.get(), static_cast<mode_t>(mode)) != 0) {
    return Err{not_created(path, system_text(errno))};
  }
  return Unit{};
}

PhpResult<void> ProcessPhpHost::make_searchable(const std::string& path) {
  if (holds_nul(path)) return Err{not_created(path, system_text(EINVAL))};
  const bool made = ::mkdir(path.c_str(), 0751) == 0;
  // EEXIST is also what a file or link at the path gives; the open below turns those away through
  // O_DIRECTORY and O_NOFOLLOW.
  if (!made && errno != EEXIST) return Err{not_created(path, system_text(errno))};
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Err{not_created(path, system_text(errno))};
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Err{not_created(path, system_text(errno))};
  // A new directory gets exactly 0751 whatever the umask took away; an
  // existing one keeps every bit it has and gains only the search bit.
  const mode_t mode = made ? 0751 : ((st.st_mode & 07777) | 0001);
  // An existing 0750 becomes 0751; one at 0755 already has the bit, so fchmod is skipped. Masking
  // with 07777 drops the file type but keeps the setuid, setgid and sticky bits.
  if ((st.st_mode & 07777) != mode && ::fchmod(dir.get(), mode) != 0) {
    return Err{not_created(path, system_text(errno))};
  }
  return Unit{};
}

PhpResult<void> ProcessPhpHost::create_directories_as_account(
    const core::validation::AccountName& account, const std::vector<std::string>& paths,
    std::uint32_t mode) {
  auto ids = core::privs::AccountIds::resolve(account);
  if (!ids) return Err{account_directories_failed(ids.error().message())};

  // Everything the child uses is made here, before the fork.
  const std::string home =
      std::string(core::agent_paths::AgentPaths::kHomeRoot) + "/" + account.str();
  // Each path is split into names below the home up front, so one path outside it fails the call
  // before any directory is made.
  std::vector<std::vector<std::string>> walks;
  walks.reserve(paths.size());
  for (const std::string& path : paths) {
    auto names = files::components_below(home, path);
    if (!names) return Err{account_directories_failed(path + " is not inside " + home)};
    walks.push_back(std::move(*names));
  }
  files::WalkOptions options;
  options.make_missing = true;
  options.made_mode = 0755;
  options.last_mode = static_cast<int>(mode);
  const uid_t uid = ids->uid;

  // The child stops at the first failing walk; directories made by earlier walks stay, as nothing
  // here takes them back.
  auto done = core::privs::fork_as_account(*ids, [&]() noexcept {
    for (const auto& names : walks) {
      auto walked = files::walk_directories(
          home, std::span<const std::string>(names.data(), names.size()), uid, options);
      if (!walked) return false;
    }
    return true;
  });
  if (!done) return Err{account_directories_failed(done.error().message())};
  return Unit{};
}

PhpResult<std::optional<std::string>> ProcessPhpHost::read_config(const std::string& path) {
  if (holds_nul(path)) return Err{not_read(path, system_text(EINVAL))};
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from hanging on
  // a FIFO without a writer before fstat can reject it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // No file is an empty optional, not an error; an existing empty file gives an empty string
    // instead.
    if (errno == ENOENT) return std::optional<std::string>();
    return Err{not_read(path, system_text(errno))};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{not_read(path, system_text(errno))};
  if (!S_ISREG(st.st_mode)) return Err{not_read(path, "not a regular file")};
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{not_read(path, system_text(errno))};
    }
    if (n == 0) break;
    // Counted on the bytes read, not on st_size, so a file that grows meanwhile is still held to
    // the limit: exactly 1048576 bytes pass, one more is refused.
    if (text.size() + static_cast<std::size_t>(n) > kMaxPoolFileBytes) {
      return Err{not_read(path, "larger than " + std::to_string(kMaxPoolFileBytes) + " bytes")};
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

PhpResult<void> ProcessPhpHost::write_config(const std::string& path, const std::string& contents,
                                             const Command& validate, const Command& reload) {
  auto written = safe_write::write_config(*this, path, contents, validate, reload);
  if (!written) return Err{PhpOpError::from_safe_write(written.error())};
  return Unit{};
}

PhpResult<void> ProcessPhpHost::remove_config(const std::string& path, const Command& validate,
                                              const Command& reload) {
  auto removed = safe_write::remove_config(*this, path, validate, reload);
  if (!removed) return Err{PhpOpError::from_safe_write(removed.error())};
  return Unit{};
}

// Runs the validate and reload step alone, with no path or contents passed along.
PhpResult<void> ProcessPhpHost::validate_and_reload(const Command& validate,
                                                    const Command& reload) {
  auto done = safe_write::detail::validate_and_reload(*this, validate, reload);
  if (!done) return Err{PhpOpError::from_safe_write(done.error())};
  return Unit{};
}

}  // namespace qorin::ops::php
