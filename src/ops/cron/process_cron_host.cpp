/*
 * Carries out cron reads and changes on the running system by two routes. Crontab calls and
 * entry-file reads go to their helpers, whose answer or error is handed back. Writes and removals
 * go through as_account: the parent prepares names and text, a child forked as the account walks
 * to the cron directory and works relative to its descriptor, and its true or false comes back as
 * success or the error kind the caller chose. No method here takes the account's cron lock itself,
 * so a caller that reads, changes and writes must hold it throughout.
 */
#include "ops/cron/process_cron_host.hpp"

#include <array>
#include <cerrno>
#include <string>

#include "core/paths.hpp"
#include "core/priv/account_child.hpp"
#include "ops/cron/crontab_spool.hpp"
#include "ops/cron/entry_files.hpp"
#include "ops/cron/mint_entry_id.hpp"
#include "ops/cron/open_cron_directory.hpp"
#include "ops/files/home_walk.hpp"
#include "ops/files/process_files_host.hpp"

namespace qorin::ops::cron {

namespace {

using core::Err;
using core::Unit;
using core::privs::PrivError;

// In the account's child: the command files' directory below `home`, made
// where missing (0755 on the way, the last 0700).
auto open_command_dir(const std::string& home, uid_t uid) noexcept {
  files::WalkOptions options;
  options.make_missing = true;
  options.made_mode = 0755;
  options.last_mode = 0700;
  return files::walk_directories(home, kCronDirNames, uid, options);
}

// Runs `work(home, uid)` in a child forked as the account, `home` being
// the account's home unless another tree is named. A child whose work
// failed is `work_failed`; every other failure of the fork protocol is
// Privileged.
template <class Work>
CronResult<void> as_account(const CronAccount& account,
                            CronError::Kind work_failed, Work&& work, std::string home = {}) {
  // The ids are resolved in the parent; when that fails, its error is returned unchanged and
  // nothing is forked.
  auto ids = account.ids();
  if (!ids) return Err{ids.error()};
  // An empty string means that no tree was named. write_command_files_into therefore needs a
  // non-empty `tree`, or the files land in the account's present home.
  if (home.empty()) home = account.home();
  const uid_t uid = ids->uid;
  // The child works on its own copy of the parent's memory, so the captured references stay valid
  // there, but nothing it assigns reaches the parent. Being noexcept, the work cannot unwind into
  // the parent's code inside the child.
  auto done = core::privs::fork_as_account(*ids, [&]() noexcept { return work(home, uid); });
  if (done) return Unit{};
  // Only a failure of the work itself takes the caller's kind; the others keep the PrivError,
  // which tells what went wrong around the fork.
  if (done.error().kind() == PrivError::Kind::WorkFailed) return Err{CronError(work_failed)};
  return Err{CronError::privileged(done.error())};
}

}  // namespace

CronResult<std::optional<std::string>> ProcessCronHost::read_crontab(
    const CronAccount& account) const {
  return CrontabSpool(*adapter_).read(account);
}

CronResult<std::optional<std::string>> ProcessCronHost::read_crontab(
    const CronAccount& account, const std::function<void()>& meanwhile) const {
  return CrontabSpool(*adapter_).read(account, meanwhile);
}

CronResult<void> ProcessCronHost::install_crontab(const CronAccount& account,
                                                  std::string_view text) const {
  return CrontabSpool(*adapter_).install(account, text);
}

CronResult<core::validation::CronEntryId> ProcessCronHost::new_entry_id() const {
  return mint_entry_id();
}

CronResult<void> ProcessCronHost::write_command_file(const CronAccount& account,
                                                     const core::validation::CronEntryId& id,
                                                     std::string_view command) const {
  // Everything the child needs is made here, before the fork.
  std::string text(command);
  // command_from_file takes off exactly this one newline, so a command that itself ends in a
  // newline survives the round trip.
  text.push_back('\n');
  const std::string name = std::string(id.as_str()) + ".cmd";
  const std::string temp_name = files::temporary_entry_name();
  return as_account(account, CronError::Kind::CommandFileNotWritten,
                    [&](const std::string& home, uid_t uid) noexcept {
                      auto dir = open_command_dir(home, uid);
                      if (!dir) return false;
                      // The text goes in under the temporary name and is then renamed over the old
                      // file, so a run starting meanwhile finds the old command or the new one,
                      // not a half-written file.
                      return files::write_in_directory(dir->get(), temp_name, name, text, 0600)
                          .has_value();
                    });
}

CronResult<void> ProcessCronHost::write_command_files_into(
    const CronAccount& account, const std::string& tree,
    const std::vector<std::pair<core::validation::CronEntryId, std::string>>& commands) const {
  // With no commands nothing is forked, and no cron directory is made in the tree.
  if (commands.empty()) return Unit{};
  // Everything the child needs is made here, before the fork.
  std::vector<std::pair<std::string, std::string>> files;
  files.reserve(commands.size());
  for (const auto& [id, command] : commands) {
    files.emplace_back(std::string(id.as_str()) + ".cmd", command + "\n");
  }
  // One temporary name serves all the files: each write renames it away before the next begins, so
  // the name is free again.
  const std::string temp_name = files::temporary_entry_name();
  return as_account(
      account, CronError::Kind::CommandFileNotWritten,
      [&](const std::string& home, uid_t uid) noexcept {
        auto dir = open_command_dir(home, uid);
        if (!dir) return false;
        for (const auto& [name, text] : files) {
          // The first failure ends the child's work. Files already renamed into place stay: if the
          // third of five fails, the first two are in the tree.
          if (!files::write_in_directory(dir->get(), temp_name, name, text, 0600).has_value()) return false;
        }
        return true;
      },
      tree);
}

CronResult<std::optional<std::string>> ProcessCronHost::read_command_file(
    const CronAccount& account, const core::validation::CronEntryId& id) const {
  return EntryFiles::command(account, id);
}

CronResult<std::vector<std::optional<std::string>>> ProcessCronHost::read_command_files(
    const CronAccount& account, const std::vector<core::validation::CronEntryId>& ids) const {
  return EntryFiles::commands(account, ids);
}

CronResult<std::optional<CronHost::CommandFiles>> ProcessCronHost::read_all_command_files(
    const CronAccount& account) const {
  auto files = EntryFiles::all_commands(account);
  if (!files) return Err{files.error()};
  return std::optional<CommandFiles>(std::move(*files));
}

CronResult<void> ProcessCronHost::remove_entry_files(const CronAccount& account,
                                                     const core::validation::CronEntryId& id) const {
  const std::string base(id.as_str());
  const std::array<std::string, 3> names = {base + ".cmd", base + ".log", base + ".exit"};
  return as_account(account, CronError::Kind::FilesNotRemoved,
                    [&](const std::string& home, uid_t uid) noexcept {
                      auto dir = files::walk_directories(home, kCronDirNames, uid, files::WalkOptions{});
                      // A missing directory counts as done; any other stop makes the child report
                      // failure, which as_account returns as FilesNotRemoved.
                      if (!dir) return dir.error().kind == files::WalkStop::Kind::Missing;
                      for (const auto& name : names) {
                        auto removed = core::privs::remove_file_in_directory(dir->get(), name);
                        // A file that is not there is no failure: an entry that has not run yet
                        // has no .log or .exit, and a removal that stopped halfway can be
                        // repeated.
                        if (!removed && removed.error().raw_os_error() != ENOENT) return false;
                      }
                      return true;
                    });
}

CronResult<std::optional<CronRunRecord>> ProcessCronHost::read_run_record(
    const CronAccount& account, const core::validation::CronEntryId& id) const {
  return EntryFiles::run_record(account, id);
}

CronResult<std::optional<std::string>> ProcessCronHost::read_output_tail(
    const CronAccount& account, const core::validation::CronEntryId& id,
    std::size_t limit) const {
  return EntryFiles::output_tail(account, id, limit);
}

}  // namespace qorin::ops::cron
