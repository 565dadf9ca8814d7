// The one error of the cron area: the crontab spool, the entry files and the
// operations return their result or a CronError. Its text is what the panel
// shows; the cron service maps each kind to a reply code.
#pragma once

#include <cstdint>
#include <string>

#include "core/priv/privs.hpp"

namespace qorin::ops::cron {

class CronError {
 public:
  enum class Kind {
    EntryExists,
    NoSuchEntry,
    Privileged,      // carries a PrivError
    CrontabRefused,  // carries a status
    CommandFileNotWritten,
    FilesUnreadable,
    FilesNotRemoved,
    AllowanceUsedUp,
    NoEntryId,
    UnwritableVariable,  // a variable with no line cron reads back as its value
  };

  // The spool's own statuses of CrontabRefused; every other status is the
  // crontab program's exit code (never 0).
  static constexpr std::int32_t kNotRun = -1;    // not started or waited for, signalled, no scratch
  static constexpr std::int32_t kTooLarge = -2;  // a table over the read limit

  constexpr CronError(Kind kind) noexcept  // NOLINT: implicit from a plain variant
      : kind_(kind), privilege_(core::privs::PrivError::Kind::NoSuchAccount) {}
  static constexpr CronError privileged(core::privs::PrivError error) noexcept {
    CronError e(Kind::Privileged);
    e.privilege_ = error;
    return e;
  }
  static constexpr CronError crontab_refused(std::int32_t status) noexcept {
    CronError e(Kind::CrontabRefused);
    e.status_ = status;
    return e;
  }

  constexpr Kind kind() const noexcept { return kind_; }
  // Meaningful for Privileged only.
  constexpr const core::privs::PrivError& privilege_error() const noexcept { return privilege_; }
  // Meaningful for CrontabRefused only.
  constexpr std::int32_t status() const noexcept { return status_; }

  // "the account already has that cron entry", "privileged work as the
  // account failed: {}", "crontab refused the table with status {}", ...
  std::string message() const;

  constexpr bool operator==(const CronError& other) const noexcept {
    return kind_ == other.kind_ && (kind_ != Kind::Privileged || privilege_ == other.privilege_) &&
           (kind_ != Kind::CrontabRefused || status_ == other.status_);
  }

 private:
  Kind kind_;
  core::privs::PrivError privilege_;
  std::int32_t status_ = 0;
};

}  // namespace qorin::ops::cron
