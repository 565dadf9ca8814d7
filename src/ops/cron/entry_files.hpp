// Reads of an entry's files, as root, inside a home the account controls.
//
// The account may have put anything where its files should be: a link to
// /etc/shadow or to another account's files, a FIFO, a directory, a second
// hard link to someone else's file, a file it does not own. A read opens the
// cron directory through open_cron_directory, then the file by name relative
// to it, never following a link and never blocking (O_NONBLOCK: a FIFO does
// not wait for a writer), and reads only a regular file the account owns
// with no second link. Only ENOENT means that a file is missing; anything
// else is FilesUnreadable. A file with no link left is one a rewrite
// replaced after this read opened it: it is read as the old version.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/validation/cron.hpp"
#include "core/validation/name.hpp"
#include "ops/cron/cron_host.hpp"
#include "ops/cron/model/cron_run_record.hpp"

namespace qorin::ops::cron {

struct EntryFiles {
  // A command file that fills this limit is refused: a command is at most
  // 4096 bytes and its newline.
  static constexpr std::size_t kCommandLimit = 8192;
  static constexpr std::size_t kExitLimit = 32;

  struct Read {
    std::string text;  // invalid UTF-8 replaced (a character cut at the start included)
    struct stat status;
    bool filled;  // at least `limit` bytes were read
  };

  // The last `limit` bytes of the file at `path` (in the account's cron
  // directory), nothing when it or the directory does not exist. Privileged
  // when the account is not a hosting account.
  static CronResult<std::optional<Read>> read(const CronAccount& account,
                                              const std::filesystem::path& path,
                                              std::size_t limit);

  // The command file's text; FilesUnreadable when it fills kCommandLimit.
  static CronResult<std::optional<std::string>> command(
      const CronAccount& account, const core::validation::CronEntryId& id);
  // The text of each id's command file, in the order of `ids` (nothing for
  // a missing one), through one opening of the cron directory; fails as
  // `command` fails for any one of them.
  static CronResult<std::vector<std::optional<std::string>>> commands(
      const CronAccount& account, const std::vector<core::validation::CronEntryId>& ids);
  // Every command file of the cron directory, as CronHost's
  // read_all_command_files gives them.
  static CronResult<CronHost::CommandFiles> all_commands(const CronAccount& account);
  // The last `limit` bytes of the output file.
  static CronResult<std::optional<std::string>> output_tail(
      const CronAccount& account, const core::validation::CronEntryId& id,
      std::size_t limit);
  // The exit file: its trimmed text as a signed 32-bit decimal (an optional
  // sign, then digits only) and its modification time.
  static CronResult<std::optional<CronRunRecord>> run_record(
      const CronAccount& account, const core::validation::CronEntryId& id);
};

// The exit status an exit file's text gives, if any.
std::optional<std::int32_t> parse_exit_status(std::string_view text);

}  // namespace qorin::ops::cron
