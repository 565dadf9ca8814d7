/*
 * Turns an error's kind into its text, adding the detail that Privileged and CrontabRefused carry.
 */
#include "ops/cron/cron_error.hpp"

namespace qorin::ops::cron {

std::string CronError::message() const {
  switch (kind_) {
    case Kind::EntryExists:
      return "the account already has that cron entry";
    case Kind::NoSuchEntry:
      return "no such cron entry";
    case Kind::Privileged:
      return "privileged work as the account failed: " + privilege_.message();
    case Kind::CrontabRefused:
      // The spool's own negative statuses are printed like exit codes: kTooLarge ends the text
      // with "status -2".
      return "crontab refused the table with status " + std::to_string(status_);
    case Kind::CommandFileNotWritten:
      return "the entry's command file could not be written";
    case Kind::FilesUnreadable:
      return "the entry's files could not be read";
    case Kind::FilesNotRemoved:
      return "the entry's files could not be removed";
    case Kind::AllowanceUsedUp:
      return "the account's cron entry allowance is already used up";
    case Kind::NoEntryId:
      return "no cron entry id could be generated";
    case Kind::UnwritableVariable:
      return "an environment variable cannot be written so that cron reads it back";
  }
  // Reached only by a value outside the enumerators; with no default case above, a compiler can
  // warn about a new kind that has no text.
  return "unknown cron error";
}

}  // namespace qorin::ops::cron
