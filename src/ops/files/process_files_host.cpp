#include "ops/files/process_files_host.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/priv/account_child.hpp"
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

// A write of up to the largest content a call carries, flushed to disk.
constexpr std::chrono::seconds kWriteBudget{30};

// Runs `work(home, uid)` in a child working for the account, killed at the
// end of `budget`.
template <class Work>
Result<void, FilesOpError> run_as_account(const core::validation::AccountName& account,
                                          Kind work_failed, std::chrono::milliseconds budget,
                                          Work&& work) {
  auto ids = AccountIds::resolve(account);
  if (!ids) return Err{FilesOpError::privilege(ids.error())};
  const std::string home = account_home(account);
  const uid_t uid = ids->uid;
  return map_child(core::privs::fork_as_account(*ids, budget,
                                                [&]() noexcept {
                                                  // Every mode is set on purpose; the agent's
                                                  // umask could otherwise leave a directory made
                                                  // here unopenable by the account itself.
                                                  ::umask(0);
                                                  return work(home, uid);
                                                }),
                   work_failed);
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
  return run_as_account(account, Kind::ParentNotUsable, core::privs::kChildBudget,
                        [&](const std::string& home, uid_t uid) noexcept {
                          return open_parent_directory(home, path, uid, false).has_value();
                        });
}

Result<void, FilesOpError> ProcessFilesHost::write_as_account(
    const core::validation::AccountName& account, const core::validation::RelativePath& path,
    std::string_view content, std::uint32_t mode) {
  // Named in the agent before the fork: the process id is the agent's.
  const std::string temp_name = temporary_entry_name();
  return run_as_account(account, Kind::WriteFailed, kWriteBudget,
                        [&](const std::string& home, uid_t uid) noexcept {
                          return write_in_home(home, path, temp_name, content, mode, uid).has_value();
                        });
}

Result<void, FilesOpError> ProcessFilesHost::remove_as_account(
    const core::validation::AccountName& account, const core::validation::RelativePath& path) {
  return run_as_account(account, Kind::RemoveFailed, core::privs::kChildBudget,
                        [&](const std::string& home, uid_t uid) noexcept {
                          return remove_in_home(home, path, uid).has_value();
                        });
}

Result<std::filesystem::path, FilesOpError> ProcessFilesHost::resolve_in_account_home(
    const core::validation::AccountName& account, std::string_view path) {
  // A removal writes no configuration, so only containment matters here: a
  // file named "my notes.txt" inside the home can be removed.
  auto located = core::validation::locate_in_home(account, path);
  if (located) return *std::move(located);
  if (located.error().kind == core::validation::PathError::Kind::NotFound) {
    return Err{FilesOpError(Kind::NoSuchEntry)};
  }
  return Err{FilesOpError(Kind::EscapesHome)};
}

}  // namespace qorin::ops::files
