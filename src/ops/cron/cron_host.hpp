// Everything the cron operations do to the host goes through this interface:
// the account's crontab, new entry ids, and the entry's three files in the
// account's home. A fake stands in for it in the operations' tests.
//
// Implementations hold no per-request state: every method may run on many
// threads at once. The changing operations serialise per account through the
// cron lock, not here.
#pragma once

#include <cstddef>
#include <optional>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/validation/cron.hpp"
#include "core/validation/name.hpp"
#include "ops/cron/cron_account.hpp"
#include "ops/cron/cron_error.hpp"
#include "ops/cron/model/cron_run_record.hpp"

namespace qorin::ops::cron {

template <class T>
using CronResult = core::Result<T, CronError>;

class CronHost {
 public:
  virtual ~CronHost() = default;

  // The account's crontab as the crontab program lists it, byte for byte;
  // nothing when the account has none. Privileged for an account that is not
  // a hosting account (before any program runs); CrontabRefused otherwise.
  virtual CronResult<std::optional<std::string>> read_crontab(
      const CronAccount& account) const = 0;
  // read_crontab, with `meanwhile` run once while the crontab program lists
  // the table (or before the result when it could not run): work that does
  // not need the table costs no time of its own.
  virtual CronResult<std::optional<std::string>> read_crontab(
      const CronAccount& account, const std::function<void()>& meanwhile) const {
    auto text = read_crontab(account);
    meanwhile();
    return text;
  }
  // Replaces the account's whole crontab with `text`. Privileged as above;
  // CrontabRefused when the table is not installed (-2 for a table too large
  // to be read back).
  virtual CronResult<void> install_crontab(const CronAccount& account,
                                           std::string_view text) const = 0;
  // A fresh entry id; NoEntryId.
  virtual CronResult<core::validation::CronEntryId> new_entry_id() const = 0;
  // Replaces the entry's command file with the command and one newline, as
  // the account; the cron directory ends 0700, the file 0600. A reader sees
  // the old file or the new one, never a part. CommandFileNotWritten or
  // Privileged.
  virtual CronResult<void> write_command_file(const CronAccount& account,
                                              const core::validation::CronEntryId& id,
                                              std::string_view command) const = 0;
  // write_command_file of each command, into the tree at `tree` (its top
  // the account's own directory) that is about to become the account's
  // home, such as a restore's staged tree; one child for all of them. The
  // first failure stops: CommandFileNotWritten or Privileged.
  virtual CronResult<void> write_command_files_into(
      const CronAccount& account, const std::string& tree,
      const std::vector<std::pair<core::validation::CronEntryId, std::string>>& commands) const = 0;
  // The command file's text; nothing when it or the cron directory does not
  // exist. FilesUnreadable for anything not plainly the account's own file.
  virtual CronResult<std::optional<std::string>> read_command_file(
      const CronAccount& account,
      const core::validation::CronEntryId& id) const = 0;
  // read_command_file of each id, in order; the first failure fails all.
  // The process host opens the cron directory once for all of them.
  virtual CronResult<std::vector<std::optional<std::string>>> read_command_files(
      const CronAccount& account, const std::vector<core::validation::CronEntryId>& ids) const {
    std::vector<std::optional<std::string>> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
      auto text = read_command_file(account, id);
      if (!text) return core::Err{text.error()};
      out.push_back(std::move(*text));
    }
    return out;
  }
  // Every command file in the account's cron directory by entry id (a name
  // that is no entry id is skipped): its text, or nothing for a file that
  // read_command_file would refuse. Empty when there is no cron directory;
  // the directory's own failures as read_command_file's. Lets a caller read
  // the files while the crontab is being listed. Nothing (the
  // default) when the host cannot list them: the caller then reads those it
  // needs with read_command_files.
  using CommandFiles = std::unordered_map<std::string, std::optional<std::string>>;
  virtual CronResult<std::optional<CommandFiles>> read_all_command_files(
      const CronAccount& account) const {
    (void)account;
    return std::optional<CommandFiles>();
  }
  // Removes the command, output and exit files as the account, in that
  // order; a missing one is skipped. FilesNotRemoved or Privileged.
  virtual CronResult<void> remove_entry_files(const CronAccount& account,
                                              const core::validation::CronEntryId& id) const = 0;
  // The exit file as a run record; nothing when there is none.
  virtual CronResult<std::optional<CronRunRecord>> read_run_record(
      const CronAccount& account,
      const core::validation::CronEntryId& id) const = 0;
  // The last `limit` bytes of the output file; nothing when there is none.
  virtual CronResult<std::optional<std::string>> read_output_tail(
      const CronAccount& account, const core::validation::CronEntryId& id,
      std::size_t limit) const = 0;
};

}  // namespace qorin::ops::cron
