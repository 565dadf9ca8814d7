/*
 * Serves the login operations from the running system: databases are read whole and tools are run
 * to their end. All file reads go through read_regular, which gives nothing on any failure. Its
 * callers decide what that means: an error for the password and group databases, an empty text for
 * login.defs. Nothing is cached, so a call sees the file as it is at that moment.
 */
#include "ops/logins/process_logins_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/process/spawn.hpp"
#include "core/process/unique_fd.hpp"
#include "core/text/utf8.hpp"
#include "ops/accounts/account_database_writers.hpp"

namespace qorin::ops::logins {
namespace {

// Far above any real password database; a larger file is refused rather
// than read into memory.
constexpr std::size_t kMaxFileBytes = 64u << 20;

// The whole of a regular file, or nothing.
std::optional<std::string> read_regular(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // A FIFO opened without O_NONBLOCK would hold the thread until a writer came.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the one read even if the name
  // is replaced in between.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      if (out.size() + static_cast<std::size_t>(n) > kMaxFileBytes) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

}  // namespace

LoginsResult<std::vector<core::process::SystemAccount>> ProcessLoginsHost::read_passwd(
    const std::string& path) const {
  auto text = read_regular(path);
  if (!text || !core::text::is_valid_utf8(*text)) return core::Err{LoginsError::Kind::AccountUnreadable};
  return core::process::system_accounts(*text);
}

LoginsResult<std::string> ProcessLoginsHost::read_group() const {
  auto text = read_regular("/etc/group");
  if (!text || !core::text::is_valid_utf8(*text)) return core::Err{LoginsError::Kind::AccountUnreadable};
  return std::move(*text);
}

LoginsResult<core::process::CommandOutcome> ProcessLoginsHost::run(
    const std::string& program, const std::vector<std::string>& args) const {
  auto command = core::process::argv_command(program, args);
  // Every program goes through the turn here, so callers need not order the account database's
  // writers themselves.
  auto outcome = accounts::take_account_database_turn(command).output();
  // -1 cannot be mistaken for an exit status, which is never negative; the cause of the failed
  // start is dropped.
  if (!outcome) return core::Err{LoginsError::tool_failed(-1)};
  return std::move(outcome).value();
}

std::string ProcessLoginsHost::read_login_defs() const {
  auto text = read_regular("/etc/login.defs");
  return text ? std::move(*text) : std::string();
}

}  // namespace qorin::ops::logins
