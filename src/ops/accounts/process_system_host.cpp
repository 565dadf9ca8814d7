#include "ops/accounts/process_system_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/process/host_data.hpp"
#include "core/process/spawn.hpp"
#include "core/process/unique_fd.hpp"
#include "core/text/utf8.hpp"

namespace qorin::ops::accounts {
namespace {

// The whole of a regular file, with bytes that are not UTF-8 replaced; the
// errno on failure (EINVAL for a file that is not regular, EFBIG for one
// larger than any host file read here).
core::Result<std::string, int> read_lossy(const std::string& path) {
  if (path.find('\0') != std::string::npos) return core::Err{EINVAL};
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return core::Err{errno};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Err{errno};
  if (!S_ISREG(st.st_mode)) return core::Err{EINVAL};
  // Kernel files report a size of 0, so the loop below keeps counting.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxHostFileBytes) return core::Err{EFBIG};
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      if (out.size() + static_cast<std::size_t>(n) > kMaxHostFileBytes) return core::Err{EFBIG};
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return core::Err{errno};
    }
  }
  if (!core::text::is_valid_utf8(out)) out = core::text::utf8_lossy(out);
  return out;
}

}  // namespace

AccountResult<core::utils::CommandOutcome> ProcessSystemHost::run(
    const std::string& program, const std::vector<std::string>& args) const {
  auto outcome = core::utils::spawn_argv(program, args);
  if (!outcome) return core::Err{AccountError::command_not_started(program, outcome.error().message())};
  return std::move(outcome).value();
}

AccountResult<std::string> ProcessSystemHost::read_password_database(const std::string& path) const {
  auto text = read_lossy(path);
  if (!text) return core::Err{AccountError::host_state("could not read " + path)};
  return std::move(text).value();
}

AccountResult<std::string> ProcessSystemHost::read_mounts() const {
  auto text = read_lossy("/proc/mounts");
  if (!text) return core::Err{AccountError::host_state("could not read /proc/mounts")};
  return std::move(text).value();
}

std::string ProcessSystemHost::read_login_defs() const {
  auto text = read_lossy("/etc/login.defs");
  return text ? std::move(text).value() : std::string();
}

AccountResult<std::optional<HomeMetadata>> ProcessSystemHost::home_metadata(
    const std::string& path) const {
  auto unreadable = [&] {
    return core::Err{AccountError::host_state("could not read the metadata of " + path)};
  };
  if (path.find('\0') != std::string::npos) return unreadable();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<HomeMetadata>();
    return unreadable();
  }
  return std::optional<HomeMetadata>(HomeMetadata{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint32_t>(st.st_uid),
      static_cast<std::uint32_t>(st.st_gid), S_ISLNK(st.st_mode), S_ISDIR(st.st_mode)});
}

std::uint64_t ProcessSystemHost::directory_size(const std::string& path) const {
  return core::utils::directory_size(path);
}

AccountResult<bool> ProcessSystemHost::user_exists(const core::validation::AccountName& account) const {
  auto outcome = run(std::string(adapter_->id_binary()), {"-u", account.str()});
  if (!outcome) return core::Err{std::move(outcome).error()};
  return outcome->exit_status == 0;
}

}  // namespace qorin::ops::accounts
