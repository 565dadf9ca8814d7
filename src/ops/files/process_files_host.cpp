#include "ops/files/process_files_host.hpp"

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/priv/privs.hpp"
#include "ops/files/home_walk.hpp"

namespace qorin::ops::files {

namespace {

using core::Err;
using core::Result;
using core::Unit;
using core::privs::AccountIds;
using core::privs::PrivError;
using Kind = FilesOpError::Kind;

// The child's own error never crosses back: success, or the operation's one
// fixed variant, or the privilege layer's error.
Result<void, FilesOpError> map_child(Result<void, PrivError> result, Kind work_failed) {
  if (result) return Unit{};
  if (result.error().kind() == PrivError::Kind::WorkFailed) return Err{FilesOpError(work_failed)};
  return Err{FilesOpError::privilege(result.error())};
}

// Forks as the account and runs `work(home, uid)` in the child.
template <class Work>
Result<void, FilesOpError> run_as_account(const core::validation::AccountName& account,
                                          Kind work_failed, Work&& work) {
  auto ids = AccountIds::resolve(account);
  if (!ids) return Err{FilesOpError::privilege(ids.error())};
  const std::string home = account_home(account);
  const uid_t uid = ids->uid;
  return map_child(core::privs::fork_as_account(*ids, [&]() noexcept { return work(home, uid); }),
                   work_failed);
}

std::string canonical(const std::string& path, bool& ok) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  ok = resolved != nullptr;
  return ok ? std::string(resolved.get()) : std::string();
}

bool inside(const std::string& target, const std::string& home) {
  if (target.compare(0, home.size(), home) != 0) return false;
  return target.size() == home.size() || home == "/" || target[home.size()] == '/';
}

}  // namespace

std::string account_home(const core::validation::AccountName& account) {
  return "/home/" + account.str();
}

std::string temporary_entry_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos =
      since_epoch.count() < 0
          ? 0
          : static_cast<long long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return ".qorin-write-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

Result<void, FilesOpError> ProcessFilesHost::create_parents_as_account(
    const core::validation::AccountName& account, const core::validation::RelativePath& path) {
  return run_as_account(account, Kind::ParentNotUsable,
                        [&](const std::string& home, uid_t uid) noexcept {
                          return open_parent_directory(home, path, uid, false).has_value();
                        });
}

Result<void, FilesOpError> ProcessFilesHost::write_as_account(
    const core::validation::AccountName& account, const core::validation::RelativePath& path,
    std::string_view content, std::uint32_t mode) {
  // Named in the agent before the fork: the process id is the agent's.
  const std::string temp_name = temporary_entry_name();
  return run_as_account(account, Kind::WriteFailed,
                        [&](const std::string& home, uid_t uid) noexcept {
                          return write_in_home(home, path, temp_name, content, mode, uid).has_value();
                        });
}

Result<void, FilesOpError> ProcessFilesHost::remove_as_account(
    const core::validation::AccountName& account, const core::validation::RelativePath& path) {
  return run_as_account(account, Kind::RemoveFailed,
                        [&](const std::string& home, uid_t uid) noexcept {
                          return remove_in_home(home, path, uid).has_value();
                        });
}

Result<std::filesystem::path, FilesOpError> ProcessFilesHost::resolve_in_account_home(
    const core::validation::AccountName& account, std::string_view path) {
  auto located = core::validation::resolve_in_home(account, path);
  if (located) return *located;
  if (located.error().kind == core::validation::PathError::Kind::NotFound) {
    return Err{FilesOpError(Kind::NoSuchEntry)};
  }
  // resolve_in_home also refuses targets whose canonical path could not stand
  // unquoted in a configuration line (a blank, a quote). A removal writes no
  // configuration, so such a refusal is checked again for containment alone:
  // a file named "my notes.txt" inside the home can be removed.
  bool home_ok = false;
  bool target_ok = false;
  const std::string home = account_home(account);
  const std::string canonical_home = canonical(home, home_ok);
  const std::string target = canonical(home + "/" + std::string(path), target_ok);
  if (!home_ok || !target_ok) return Err{FilesOpError(Kind::NoSuchEntry)};
  if (!inside(target, canonical_home)) return Err{FilesOpError(Kind::EscapesHome)};
  return std::filesystem::path(target);
}

}  // namespace qorin::ops::files
