#include "ops/sites/process_site_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>

#include "core/priv/account_child.hpp"
#include "core/process/directory_names.hpp"
#include "core/process/unique_fd.hpp"
#include "core/text/utf8.hpp"
#include "core/validation/fs.hpp"
#include "ops/files/home_walk.hpp"
#include "ops/safe_write/config_tree_lock.hpp"
#include "ops/safe_write/noted_write.hpp"
#include "ops/sites/follow_log.hpp"
#include "ops/safe_write/safe_write.hpp"

namespace qorin::ops::sites {
namespace {

using core::Err;
using core::Unit;
using core::UniqueFd;

SitesOpError read_failed(const std::string& path) { return SitesOpError::ReadConfig{path}; }

SitesResult<void> make_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0750) == 0 || errno == EEXIST) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Unit{};
    if (errno == 0) errno = ENOTDIR;
  }
  int err = errno == 0 ? ENOTDIR : errno;
  return Err{SitesOpError::LogDirectory{dir.string() + ": " + std::strerror(err)}};
}

}  // namespace

core::Result<safe_write::CommandOutcome, safe_write::SafeWriteError> ProcessSiteHost::run(
    const std::string& program, const std::vector<std::string>& args) {
  return safe_write::run_config_command(program, args, program_limit_);
}

ReloadBounds ProcessSiteHost::reload_bounds() const {
  // A master busy with a reload somebody else asked for is normally done
  // within seconds; a change does not queue behind a longer one.
  return {std::min(program_limit_, std::chrono::milliseconds(10000)), program_limit_};
}

core::Result<void, safe_write::SafeWriteError> ProcessSiteHost::settle(const Command& reload) {
  return settle_master(*this, master_probe_, reload, reload_bounds());
}

core::Result<void, safe_write::SafeWriteError> ProcessSiteHost::reload(const Command& reload) {
  return reload_until_served(*this, master_probe_, reload, reload_bounds());
}

SitesResult<std::optional<std::string>> ProcessSiteHost::read_config(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Err{read_failed(path)};
  // A change whose undo failed left a file nginx never accepted: every
  // decision read from it ("already suspended") would be about a state the
  // server does not run, and the next start would revert whatever followed.
  if (auto resolved = safe_write::resolve_failed_undo(path); !resolved) {
    return Err{SitesOpError::from_safe_write(resolved.error())};
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Err{read_failed(path)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Err{read_failed(path)};
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{read_failed(path)};
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxVhostBytes) return Err{read_failed(path)};
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!core::text::is_valid_utf8(text)) return Err{read_failed(path)};
  return std::optional<std::string>(std::move(text));
}

SitesResult<std::vector<std::filesystem::path>> ProcessSiteHost::list_config_paths() {
  const UniqueFd fd(::open(vhost_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Err{read_failed(vhost_directory.string())};
  auto names = core::directory_names(fd.get());
  if (!names) return Err{read_failed(vhost_directory.string())};
  std::vector<std::filesystem::path> paths;
  for (const std::string& name : *names) {
    // "<stem>.conf" with a non-empty stem that is not itself only a dot
    // name: ".conf" has no extension.
    if (name.size() <= 5 || !name.ends_with(".conf")) continue;
    paths.push_back(vhost_directory / name);
  }
  return paths;
}

SitesResult<void> ProcessSiteHost::create_site_log_directory(
    const core::validation::AccountName& account) {
  for (const auto& dir : {site_log_root.parent_path(), site_log_root, site_log_root / account.str()}) {
    auto made = make_directory(dir);
    if (!made) return made;
  }
  return Unit{};
}

SitesResult<std::optional<std::filesystem::path>> ProcessSiteHost::set_aside_site_logs(
    const core::validation::AccountName& account) {
  const std::filesystem::path from = site_log_root / account.str();
  const auto failed = [](const std::filesystem::path& path, int err) {
    return Err{SitesOpError::LogDirectory{path.string() + ": " + std::strerror(err)}};
  };
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::filesystem::path>();
    return failed(from, errno);
  }
  const std::filesystem::path kept = site_log_root.parent_path() / "sites-previous";
  auto made = make_directory(kept);
  if (!made) return Err{std::move(made).error()};
  // Account names hold no '.', so no kept name is ever an account's own.
  const std::string stem = account.str() + "." + std::to_string(::time(nullptr));
  for (int n = 0;; ++n) {
    const std::filesystem::path to = kept / (n == 0 ? stem : stem + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return std::optional<std::filesystem::path>(to);
    }
    if (errno != EEXIST || n == 1000) return failed(from, errno);
  }
}

SitesResult<void> ProcessSiteHost::create_directories_as_account(
    const core::validation::AccountName& account, const std::vector<std::string>& paths) {
  auto ids = core::privs::AccountIds::resolve(account);
  if (!ids) return Err{SitesOpError::DocumentRoot{ids.error().message()}};
  // Everything the child uses is made here, before the fork.
  const std::string home = "/home/" + account.str();
  std::vector<std::vector<std::string>> walks;
  for (const std::string& path : paths) {
    auto names = files::components_below(home, path);
    if (!names) return Err{SitesOpError::DocumentRoot{path + " is not inside " + home}};
    walks.push_back(std::move(*names));
  }
  files::WalkOptions options;
  options.make_missing = true;
  options.made_mode = 0755;
  const uid_t uid = ids->uid;
  // The walk never follows a link and insists on the account's own
  // directories, so a document root swapped for a link cannot make the
  // child create anything outside the home, even where the account could.
  auto done = core::privs::fork_as_account(*ids, [&]() noexcept {
    for (const auto& names : walks) {
      auto walked = files::walk_directories(
          home, std::span<const std::string>(names.data(), names.size()), uid, options);
      if (!walked) return false;
    }
    return true;
  });
  if (!done) return Err{SitesOpError::DocumentRoot{done.error().message()}};
  return Unit{};
}

SitesResult<void> ProcessSiteHost::write_config(const std::string& path, const std::string& text,
                                                const Command& validate, const Command& reload) {
  // Noted: a crash before nginx accepted the vhost is undone at start-up.
  auto written = safe_write::write_config_noted(*this, path, text, validate, reload);
  if (!written) return Err{SitesOpError::from_safe_write(written.error())};
  return Unit{};
}

SitesResult<void> ProcessSiteHost::write_configs(const std::vector<safe_write::ConfigFile>& files,
                                                 const Command& validate, const Command& reload) {
  auto written = safe_write::write_config_set_noted(*this, files, validate, reload);
  if (!written) return Err{SitesOpError::from_safe_write(written.error())};
  return Unit{};
}

SitesResult<void> ProcessSiteHost::remove_config(const std::string& path, const Command& validate,
                                                 const Command& reload) {
  auto removed = safe_write::remove_config_noted(*this, path, validate, reload);
  if (!removed) return Err{SitesOpError::from_safe_write(removed.error())};
  return Unit{};
}

SitesResult<std::filesystem::path> ProcessSiteHost::resolve_in_account_home(
    const core::validation::AccountName& account, const std::filesystem::path& relative) {
  auto resolved = core::validation::resolve_in_home(account, relative.string());
  if (!resolved) return Err{SitesOpError::OutsideHome{resolved.error().message()}};
  return std::move(resolved).value();
}

SitesResult<void> ProcessSiteHost::validate_and_reload(const Command& validate,
                                                       const Command& reload) {
  // Like a write, a reload waits for a master still loading (at start-up:
  // one left busy by the previous run, which is reported) and answers once
  // nginx serves the tree.
  std::lock_guard lock(safe_write::CONFIG_WRITES);
  if (auto settled = settle(reload); !settled) {
    return Err{SitesOpError::from_safe_write(settled.error())};
  }
  auto ran = run(validate.program, validate.args);
  if (!ran) return Err{SitesOpError::Write{ran.error().message()}};
  if (ran->exit_status != 0) return Err{SitesOpError::Validation{ran->stderr}};
  auto reloaded = this->reload(reload);
  if (!reloaded) return Err{SitesOpError::from_safe_write(reloaded.error())};
  return Unit{};
}

SitesResult<TailEnd> ProcessSiteHost::tail_log(const LogTailRequest& request, LogSink& sink) {
  SystemSinkClock clock;
  return follow_log(request, sink, clock);
}

}  // namespace qorin::ops::sites
