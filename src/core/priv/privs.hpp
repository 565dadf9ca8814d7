// The privilege layer's identities and its directory-relative calls: how a
// hosting account's name becomes its ids (a refused identity ends the
// operation before any process exists), and the one-entry calls with which
// work in a home walks it without following links.
//
// The children that work for an account are made in account_child.hpp. Code
// that runs in such a child must be async-signal-safe: no allocation, no
// locks, no logging. The directory-relative calls below and IoError are built
// for that.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "core/process/host_data.hpp"
#include "core/process/io_error.hpp"
#include "core/process/unique_fd.hpp"
#include "core/result.hpp"
#include "core/validation/name.hpp"

namespace qorin::core::privs {

class PrivError {
 public:
  enum class Kind {
    NoSuchAccount,
    AccountLookup,  // errno
    RootUser,
    RootGroup,
    BelowIdFloor,
    Fork,  // errno
    NoSuchGroup,
    GroupLookup,  // errno
    DropFailed,
    DropVerificationFailed,
    WorkFailed,
    Signalled,  // signal number
    TimedOut,
    Uncollected,
    Wait,                  // errno
    UnexpectedWaitStatus,  // raw wait status
    UnexpectedExit,        // exit status
    AboveIdCeiling,
    ForeignHome,
    NoReservedIds,
    SharedGroup,
  };

  constexpr PrivError(Kind kind, std::int32_t value = 0) noexcept : kind_(kind), value_(value) {}

  constexpr Kind kind() const noexcept { return kind_; }
  // The errno, signal, raw status or exit status the variant carries (0 for
  // variants that carry none).
  constexpr std::int32_t value() const noexcept { return value_; }
  std::string message() const;

  constexpr bool operator==(const PrivError&) const noexcept = default;

 private:
  Kind kind_;
  std::int32_t value_;
};

// The user and primary group id of a hosting account: never 0, never below
// the system's floors when they come from `resolve`.
struct AccountIds {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  // Looks the account up in the password database, reading the floors from
  // /etc/login.defs afresh on every call.
  static Result<AccountIds, PrivError> resolve(const validation::AccountName& account);

  // `resolve`, and the rest of what makes a hosting account: uid and gid
  // not above UID_MAX / GID_MAX of /etc/login.defs (60000 when unset), so
  // nobody (65534) is none, and the home exactly "/home/NAME", so a system
  // user given a high uid or a login homed in a jail is none either; and a
  // primary group of its own: the one group of that gid bears the account's
  // name, lists no members, and no user of another uid has it as primary.
  // AboveIdCeiling, ForeignHome or SharedGroup besides resolve's refusals.
  // hosting_entry over /etc/passwd, /etc/group and /etc/login.defs, read
  // afresh on every call.
  static Result<AccountIds, PrivError> resolve_hosting(const validation::AccountName& account);

  bool operator==(const AccountIds&) const = default;
};

// A group id other than 0.
class GroupId {
 public:
  // Looks the group up in the group database; the root group is refused.
  static Result<GroupId, PrivError> resolve(std::string_view name);
  std::uint32_t value() const { return gid_; }
  bool operator==(const GroupId&) const = default;

 private:
  explicit GroupId(std::uint32_t gid) : gid_(gid) {}
  std::uint32_t gid_;
};

// The one rule of a hosting account, which every area applies to the
// password database's records, the group database's text and the text of
// /etc/login.defs as it reads them (from the host, or from a fake): the
// first record named `name` (NoSuchAccount without one); uid 0 RootUser,
// gid 0 RootGroup; a uid or gid below UID_MIN / GID_MIN BelowIdFloor, above
// UID_MAX / GID_MAX AboveIdCeiling (so nobody, 65534, is none); a home other
// than exactly "/home/NAME" ForeignHome (a system user given a high uid, a
// login homed in a jail); a primary group that is not its own
// (process::primary_group_is_own) SharedGroup. Gives the record.
Result<process::SystemAccount, PrivError> hosting_entry(const std::vector<process::SystemAccount>& users,
                                                      std::string_view group, std::string_view login_defs,
                                                      std::string_view name);

// The floor that `key` ("UID_MIN" or "GID_MIN") sets in the text of
// /etc/login.defs: the first line whose first token is the key and whose
// second is a non-zero decimal; 1000 when there is none.
std::uint32_t id_floor(std::string_view login_defs, std::string_view key);

// The ceiling that `key` ("UID_MAX" or "GID_MAX") sets, read as id_floor
// reads a floor; 60000 when there is none.
std::uint32_t id_ceiling(std::string_view login_defs, std::string_view key);

// The value that `key` sets in the text of /etc/login.defs: the first line
// whose first token is the key and whose second is a non-zero decimal.
std::optional<std::uint32_t> login_defs_value(std::string_view login_defs, std::string_view key);

// The text of /etc/login.defs, read afresh; empty when it cannot be read.
std::string read_login_defs();

// The calling thread's errno as an error value.
IoError last_errno() noexcept;

namespace detail {
// The whole text of a small host file, read afresh; empty when it cannot be
// read.
std::string read_text_file(const char* path);
Result<AccountIds, PrivError> resolve_account(std::string_view name);
}  // namespace detail

// ---- Directory-relative calls ---------------------------------------------------------

// A checked entry name, NUL-terminated, held without allocation.
class EntryName {
 public:
  static constexpr std::size_t kMax = 255;
  const char* c_str() const noexcept { return buf_; }
  std::string_view view() const noexcept { return {buf_, len_}; }

 private:
  friend Result<EntryName, IoError> directory_entry_name(std::string_view name) noexcept;
  char buf_[kMax + 1];
  std::size_t len_ = 0;
};

// Refuses (invalid input, no system call) a name that is empty, "." or "..",
// or holds "/" or a NUL byte; a name longer than 255 bytes is ENAMETOOLONG.
Result<EntryName, IoError> directory_entry_name(std::string_view name) noexcept;

// openat(dir, name, flags); close-on-exec is always added.
Result<UniqueFd, IoError> open_in_directory(int dir, std::string_view name, int flags) noexcept;
// A new file, opened write-only: O_CREAT | O_EXCL | O_NOFOLLOW, so an existing
// entry (a symbolic link included) is never reused or followed.
Result<UniqueFd, IoError> create_file_in_directory(int dir, std::string_view name,
                                                   mode_t mode) noexcept;
Result<void, IoError> make_directory_in_directory(int dir, std::string_view name,
                                                  mode_t mode) noexcept;
// unlinkat(dir, name, 0): removes the entry itself, never a link's target.
Result<void, IoError> remove_file_in_directory(int dir, std::string_view name) noexcept;
// renameat within one directory; an existing entry under the new name is
// replaced.
Result<void, IoError> rename_in_directory(int dir, std::string_view old_name,
                                          std::string_view new_name) noexcept;

}  // namespace qorin::core::privs
