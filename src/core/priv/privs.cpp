/*
 * Turns account and group names into numeric ids, and wraps openat, mkdirat, unlinkat and renameat
 * so that each takes one checked entry name. An identity comes either from the system's lookup
 * calls (detail::resolve_account, GroupId::resolve) or, for a hosting account, from the text of
 * the host files, which hosting_entry judges without doing any I/O. Both account paths take their
 * id limits from login_defs_value, so an unreadable /etc/login.defs leaves the built-in limits in
 * force. The directory calls share no state: each passes its names through directory_entry_name
 * before the system call, and turns a failure into an IoError at once, while errno still belongs
 * to it.
 */
#include "core/priv/privs.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/paths.hpp"
#include "core/process/host_data.hpp"
#include "core/text/decimal.hpp"

namespace qorin::core::privs {

namespace {

// Bounds the doubling in the two lookup loops, so a record that keeps reporting ERANGE ends in an
// error. Starting at 1024, six doublings reach 65536, which is still tried; the next step, 131072,
// is refused.
constexpr std::size_t kLookupBufferCap = 65536;

std::string with_value(const char* text, std::int32_t value) {
  return std::string(text) + std::to_string(value);
}

std::size_t initial_buffer(int sysconf_name) {
  // sysconf gives -1 when the system states no size. The result is only a starting size either
  // way, as the lookup loops grow the buffer on ERANGE.
  long suggested = ::sysconf(sysconf_name);
  return suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
}

// Implementations differ in how the reentrant lookups report a missing entry: some return 0 with a
// null result, others one of these codes. Treating them as absence keeps a mistyped name from
// being reported as a failed lookup.
bool means_absent(int err) {
  return err == EPERM || err == ENOENT || err == ESRCH || err == EBADF;
}

// Spelled out rather than taken from std::isspace, whose answer depends on the locale and which is
// undefined for negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

}  // namespace

// Opened close-on-exec (a stream would not be), so that a program started by
// another thread meanwhile does not inherit it. A file that cannot be read
// to its end counts as empty.
std::string detail::read_text_file(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal that arrives before any byte was read is no failure, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    // The text gathered so far is dropped, because a cut-off /etc/passwd or /etc/group could hide
    // the very user or group that shares an account's primary group.
    if (n < 0) return {};
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string read_login_defs() { return detail::read_text_file("/etc/login.defs"); }

// ---- PrivError ----------------------------------------------------------------------------

std::string PrivError::message() const {
  // The switch has a case for each Kind and no default, so compilers that warn about unhandled
  // enumerators point here when one is added. The return after it serves only values outside the
  // enumeration.
  switch (kind_) {
    case Kind::NoSuchAccount:
      return "no such account";
    case Kind::AccountLookup:
      return with_value("account lookup failed: errno ", value_);
    case Kind::RootUser:
      return "account resolves to the root user";
    case Kind::RootGroup:
      return "account resolves to the root group";
    case Kind::BelowIdFloor:
      return "account is a system account, not a hosting account";
    case Kind::Fork:
      return with_value("fork failed: errno ", value_);
    case Kind::NoSuchGroup:
      return "no such group";
    case Kind::GroupLookup:
      return with_value("group lookup failed: errno ", value_);
    case Kind::DropFailed:
      return "privilege drop failed in child";
    case Kind::DropVerificationFailed:
      return "privilege drop verification failed in child";
    case Kind::WorkFailed:
      return "work failed while running as the account";
    case Kind::Signalled:
      return with_value("child terminated by signal ", value_);
    case Kind::TimedOut:
      return "child did not finish in time and was killed";
    case Kind::Uncollected:
      return "child was killed but could not be collected";
    case Kind::Wait:
      return with_value("waiting for child failed: errno ", value_);
    case Kind::UnexpectedWaitStatus:
      return with_value("child neither exited nor was killed: raw wait status ", value_);
    case Kind::UnexpectedExit:
      return with_value("child exited with unexpected status ", value_);
    case Kind::AboveIdCeiling:
      return "account's ids lie above the hosting range, not a hosting account";
    case Kind::ForeignHome:
      return "account's home is not its own directory under /home, not a hosting account";
    case Kind::NoReservedIds:
      return "no user and group id could be reserved for the agent's children";
    case Kind::SharedGroup:
      return "account's primary group is not its own, not a hosting account";
  }
  return "unknown privilege error";
}

// ---- Identity lookups -----------------------------------------------------------------------

std::optional<std::uint32_t> login_defs_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Without a final newline, start moves to the end of the text, which ends the loop after this
    // last line.
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view tokens[2];
    std::size_t count = 0;
    std::size_t i = 0;
    while (count < 2) {
      while (i < line.size() && is_space(line[i])) ++i;
      if (i == line.size()) break;
      std::size_t j = i;
      while (j < line.size() && !is_space(line[j])) ++j;
      tokens[count++] = line.substr(i, j - i);
      i = j;
    }
    if (count != 2 || tokens[0] != key) continue;
    if (auto value = text::parse_u32(tokens[1]); value && *value != 0) return *value;
  }
  return std::nullopt;
}

// The floor itself is allowed: with no usable UID_MIN line, uid 999 is refused and 1000 passes. It
// is never 0, since login_defs_value skips zeros.
std::uint32_t id_floor(std::string_view text, std::string_view key) {
  return login_defs_value(text, key).value_or(1000);
}

// The ceiling itself is allowed too: by default 60000 passes and 60001 is refused.
std::uint32_t id_ceiling(std::string_view text, std::string_view key) {
  return login_defs_value(text, key).value_or(60000);
}

namespace detail {

// Asks the system's password lookup, and checks only for root and the floors. The ceiling, home
// and own-group rules are applied in hosting_entry, so success here does not make a hosting
// account.
Result<AccountIds, PrivError> resolve_account(std::string_view name) {
  // The C call stops at the first NUL, so "bob" followed by a NUL and more text would otherwise be
  // looked up as "bob".
  if (name.find('\0') != std::string_view::npos) return Err{PrivError(PrivError::Kind::NoSuchAccount)};
  const std::string cname(name);
  std::vector<char> buffer(initial_buffer(_SC_GETPW_R_SIZE_MAX), '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwnam_r(cname.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      if (buffer.size() * 2 > kLookupBufferCap) {
        return Err{PrivError(PrivError::Kind::AccountLookup, ERANGE)};
      }
      // The storage may move here, so each attempt passes data() and size() anew. The strings in
      // entry point into this buffer; only the numeric ids are taken from it.
      buffer.assign(buffer.size() * 2, '\0');
      continue;
    }
    if (rc != 0) {
      if (means_absent(rc)) return Err{PrivError(PrivError::Kind::NoSuchAccount)};
      return Err{PrivError(PrivError::Kind::AccountLookup, rc)};
    }
    break;
  }
  // A return of 0 with a null result is the standard way to say that no entry matched.
  if (found == nullptr) return Err{PrivError(PrivError::Kind::NoSuchAccount)};
  const std::uint32_t uid = found->pw_uid;
  const std::uint32_t gid = found->pw_gid;

  const std::string defs = read_login_defs();
  // Zero would also fall below either floor; testing it first makes the caller see RootUser or
  // RootGroup instead of BelowIdFloor.
  if (uid == 0) return Err{PrivError(PrivError::Kind::RootUser)};
  if (gid == 0) return Err{PrivError(PrivError::Kind::RootGroup)};
  if (uid < id_floor(defs, "UID_MIN") || gid < id_floor(defs, "GID_MIN")) {
    return Err{PrivError(PrivError::Kind::BelowIdFloor)};
  }
  return AccountIds{uid, gid};
}

}  // namespace detail

Result<AccountIds, PrivError> AccountIds::resolve(const validation::AccountName& account) {
  return detail::resolve_account(account.as_str());
}

// Only the text of the local files counts here, so an account known solely to another password
// source, which resolve may find, is refused as NoSuchAccount.
Result<AccountIds, PrivError> AccountIds::resolve_hosting(const validation::AccountName& account) {
  const auto users = process::system_accounts(detail::read_text_file("/etc/passwd"));
  auto entry = hosting_entry(users, detail::read_text_file("/etc/group"), read_login_defs(), account.as_str());
  if (!entry) return Err{entry.error()};
  return AccountIds{entry->uid, entry->gid};
}

// The checks run in a fixed order and the first failure is the one reported, so a low uid with a
// foreign home gives BelowIdFloor.
Result<process::SystemAccount, PrivError> hosting_entry(const std::vector<process::SystemAccount>& users,
                                                      std::string_view group, std::string_view login_defs,
                                                      std::string_view name) {
  const process::SystemAccount* found = nullptr;
  for (const auto& user : users) {
    if (user.name == name) {
      found = &user;
      break;
    }
  }
  if (found == nullptr) return Err{PrivError(PrivError::Kind::NoSuchAccount)};
  const std::uint32_t uid = found->uid;
  const std::uint32_t gid = found->gid;
  if (uid == 0) return Err{PrivError(PrivError::Kind::RootUser)};
  if (gid == 0) return Err{PrivError(PrivError::Kind::RootGroup)};
  if (uid < id_floor(login_defs, "UID_MIN") || gid < id_floor(login_defs, "GID_MIN")) {
    return Err{PrivError(PrivError::Kind::BelowIdFloor)};
  }
  if (uid > id_ceiling(login_defs, "UID_MAX") || gid > id_ceiling(login_defs, "GID_MAX")) {
    return Err{PrivError(PrivError::Kind::AboveIdCeiling)};
  }
  const std::string_view home = found->home;
  const std::string_view root = agent_paths::AgentPaths::kHomeRoot;
  // The length is compared first, which keeps the index and both substr calls in range. With the
  // root "/home" and the name "bob" it must be 5 + 1 + 3 = 9, so "/home/bob/" is refused for its
  // trailing slash.
  if (home.size() != root.size() + 1 + name.size() || home.substr(0, root.size()) != root ||
      home[root.size()] != '/' || home.substr(root.size() + 1) != name) {
    return Err{PrivError(PrivError::Kind::ForeignHome)};
  }
  // A group another user shares (or that lists members) would let a cull
  // or a group-owned write of this account reach someone else.
  if (!process::primary_group_is_own(users, group, name, uid, gid)) {
    return Err{PrivError(PrivError::Kind::SharedGroup)};
  }
  // Returns a copy, as found points into the caller's vector.
  return *found;
}

// Same lookup loop as resolve_account, but without a floor: a system group is accepted, and only
// gid 0 is refused.
Result<GroupId, PrivError> GroupId::resolve(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return Err{PrivError(PrivError::Kind::NoSuchGroup)};
  const std::string cname(name);
  std::vector<char> buffer(initial_buffer(_SC_GETGR_R_SIZE_MAX), '\0');
  struct group entry {};
  struct group* found = nullptr;
  for (;;) {
    int rc = ::getgrnam_r(cname.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      if (buffer.size() * 2 > kLookupBufferCap) {
        return Err{PrivError(PrivError::Kind::GroupLookup, ERANGE)};
      }
      buffer.assign(buffer.size() * 2, '\0');
      continue;
    }
    if (rc != 0) {
      if (means_absent(rc)) return Err{PrivError(PrivError::Kind::NoSuchGroup)};
      return Err{PrivError(PrivError::Kind::GroupLookup, rc)};
    }
    break;
  }
  if (found == nullptr) return Err{PrivError(PrivError::Kind::NoSuchGroup)};
  if (found->gr_gid == 0) return Err{PrivError(PrivError::Kind::RootGroup)};
  return GroupId(found->gr_gid);
}

// Call it straight after the failed call, since a later library call may overwrite errno.
IoError last_errno() noexcept { return IoError::last(); }

// ---- Directory-relative calls ----------------------------------------------------------------------

Result<EntryName, IoError> directory_entry_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return Err{IoError::custom(IoError::Kind::InvalidInput, "not a single plain directory entry name")};
  }
  // 255 bytes still fit, because the buffer has one more for the terminating NUL.
  if (name.size() > EntryName::kMax) return Err{IoError::from_errno(ENAMETOOLONG)};
  EntryName entry;
  std::memcpy(entry.buf_, name.data(), name.size());
  entry.buf_[name.size()] = '\0';
  entry.len_ = name.size();
  return entry;
}

// A symbolic link under this name is followed unless the caller puts O_NOFOLLOW in flags. The
// creation mode is 0, so new files belong in create_file_in_directory.
Result<UniqueFd, IoError> open_in_directory(int dir, std::string_view name, int flags) noexcept {
  auto entry = directory_entry_name(name);
  if (!entry) return Err{entry.error()};
  const int fd = ::openat(dir, entry->c_str(), flags | O_CLOEXEC, 0);
  if (fd < 0) return Err{last_errno()};
  return UniqueFd(fd);
}

Result<UniqueFd, IoError> create_file_in_directory(int dir, std::string_view name,
                                                   mode_t mode) noexcept {
  auto entry = directory_entry_name(name);
  if (!entry) return Err{entry.error()};
  // O_EXCL makes the existence check and the creation one step, so a taken name fails with EEXIST.
  // The process's umask still clears bits from mode.
  const int fd =
      ::openat(dir, entry->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Err{last_errno()};
  return UniqueFd(fd);
}

Result<void, IoError> make_directory_in_directory(int dir, std::string_view name,
                                                  mode_t mode) noexcept {
  auto entry = directory_entry_name(name);
  if (!entry) return Err{entry.error()};
  if (::mkdirat(dir, entry->c_str(), mode) != 0) return Err{last_errno()};
  return Unit{};
}

Result<void, IoError> remove_file_in_directory(int dir, std::string_view name) noexcept {
  auto entry = directory_entry_name(name);
  if (!entry) return Err{entry.error()};
  // With flags of 0 a directory is refused, not removed.
  if (::unlinkat(dir, entry->c_str(), 0) != 0) return Err{last_errno()};
  return Unit{};
}

// Both names are checked before anything is renamed, so a bad new name leaves the old entry
// untouched.
Result<void, IoError> rename_in_directory(int dir, std::string_view old_name,
                                          std::string_view new_name) noexcept {
  auto from = directory_entry_name(old_name);
  if (!from) return Err{from.error()};
  auto to = directory_entry_name(new_name);
  if (!to) return Err{to.error()};
  if (::renameat(dir, from->c_str(), dir, to->c_str()) != 0) return Err{last_errno()};
  return Unit{};
}

}  // namespace qorin::core::privs
