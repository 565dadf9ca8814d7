/*
 * Builds account errors through named factories, each filling just the fields its kind uses and
 * leaving the rest at their defaults. The text for the client is put together later, in to_string,
 * from the kind and those fields. A refusing tool takes a side path through command_failed, which
 * logs what the tool said before the error is made, so that output never enters the error itself.
 */
#include "ops/accounts/account_error.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace qorin::ops::accounts {
namespace {

// The log target is a fixed string that does not follow the C++ namespace; log filters that select
// it depend on this exact spelling.
constexpr std::string_view kErrorTarget = "qorin_ops::accounts::account_error";
// How much of a refusing tool's standard error reaches the log.
constexpr std::size_t kStderrCharacters = 512;

}  // namespace

// Trims before counting, so leading white space does not use up the limit. The cut itself may
// leave white space at the end.
std::string trimmed_prefix(std::string_view text, std::size_t limit) {
  text = core::text::trim(text);
  std::size_t pos = 0;
  // Each round steps over one whole character, so the cut does not split one: with a limit of 2, a
  // one-byte character followed by a two-byte one gives 3 bytes.
  for (std::size_t count = 0; pos < text.size() && count < limit; ++count) {
    pos += core::text::decode_at(text, pos).size;
  }
  return std::string(text.substr(0, pos));
}

AccountError AccountError::invalid_name() { return AccountError(Kind::InvalidName); }

AccountError AccountError::already_exists(std::string account) {
  AccountError e(Kind::AlreadyExists);
  e.account_ = std::move(account);
  return e;
}

// Both fields are needed, since the message names the account and lists what is in the way.
AccountError AccountError::leftovers(std::string account, std::string detail) {
  AccountError e(Kind::Leftovers);
  e.account_ = std::move(account);
  e.detail_ = std::move(detail);
  return e;
}

AccountError AccountError::not_found(std::string account) {
  AccountError e(Kind::NotFound);
  e.account_ = std::move(account);
  return e;
}

AccountError AccountError::busy(std::string account) {
  AccountError e(Kind::Busy);
  e.account_ = std::move(account);
  return e;
}

// Shares the Busy kind with busy, so callers that look at the kind treat both alike. With an empty
// detail the two errors compare equal.
AccountError AccountError::busy_with(std::string account, std::string detail) {
  AccountError e(Kind::Busy);
  e.account_ = std::move(account);
  e.detail_ = std::move(detail);
  return e;
}

// Takes only the path and the status, and so has no way to carry the tool's output.
AccountError AccountError::command_exited(std::string program, std::int32_t status) {
  AccountError e(Kind::CommandFailed);
  e.program_ = std::move(program);
  e.status_ = status;
  return e;
}

// The start error goes into detail_, the same field that holds the other areas' texts; the kind
// tells them apart.
AccountError AccountError::command_not_started(std::string program, std::string error) {
  AccountError e(Kind::CommandNotStarted);
  e.program_ = std::move(program);
  e.detail_ = std::move(error);
  return e;
}

AccountError AccountError::unreadable_output(std::string program) {
  AccountError e(Kind::UnreadableOutput);
  e.program_ = std::move(program);
  return e;
}

// Defines one factory for a kind that carries only a detail text. A new kind of this sort needs a
// line below, a declaration in the class and a case in to_string.
#define QORIN_DETAIL_KIND(function, kind)             \
  AccountError AccountError::function(std::string detail) { \
    AccountError e(Kind::kind);                       \
    e.detail_ = std::move(detail);                    \
    return e;                                         \
  }
QORIN_DETAIL_KIND(php_pools, PhpPools)
QORIN_DETAIL_KIND(databases, Databases)
QORIN_DETAIL_KIND(sites, Sites)
QORIN_DETAIL_KIND(host_state, HostState)
QORIN_DETAIL_KIND(crontab, Crontab)
QORIN_DETAIL_KIND(logins_inspection, LoginsInspection)
QORIN_DETAIL_KIND(sftp_logins, SftpLogins)
QORIN_DETAIL_KIND(ftps_logins, FtpsLogins)
QORIN_DETAIL_KIND(processes, Processes)
QORIN_DETAIL_KIND(site_retirement, SiteRetirement)
#undef QORIN_DETAIL_KIND

AccountError AccountError::command_failed(std::string_view program,
                                          const core::process::CommandOutcome& outcome) {
  // Trimmed before the emptiness test, so a tool that printed only white space causes no warning.
  std::string said = trimmed_prefix(outcome.stderr, kStderrCharacters);
  if (!said.empty()) {
    log::warn(kErrorTarget, "a system tool refused an account operation",
              {{"program", std::string(program)},
               {"status", std::to_string(outcome.exit_status)},
               {"stderr", std::move(said)}});
  }
  // The error is returned whether or not anything was logged.
  return command_exited(std::string(program), outcome.exit_status);
}

// The texts include detail_ and program_ as they were given, so whatever a factory receives there
// reaches the client.
std::string AccountError::to_string() const {
  switch (kind_) {
    case Kind::InvalidName:
      return "invalid account name";
    case Kind::AlreadyExists:
      return "account '" + account_ + "' already exists";
    case Kind::NotFound:
      return "account '" + account_ + "' was not found";
    case Kind::Busy:
      // The colon and the reason appear only for an error with a detail; a plain busy ends after
      // the account name.
      return "another operation is already running for account '" + account_ + "'" +
             (detail_.empty() ? std::string() : ": " + detail_);
    case Kind::CommandFailed:
      // For example, "/usr/sbin/useradd failed with status 9".
      return program_ + " failed with status " + std::to_string(status_);
    case Kind::CommandNotStarted:
      return "could not run " + program_ + ": " + detail_;
    case Kind::UnreadableOutput:
      return "could not read the output of " + program_;
    case Kind::PhpPools:
      return "the account's php-fpm pools could not be removed: " + detail_;
    case Kind::Databases:
      return "the account's databases could not be removed: " + detail_;
    case Kind::Sites:
      return "the account's sites could not be inspected: " + detail_;
    case Kind::HostState:
      return "could not inspect a home directory or the password database: " + detail_;
    case Kind::Crontab:
      return "the account's crontab could not be inspected: " + detail_;
    case Kind::LoginsInspection:
      return "the account's sftp logins could not be inspected: " + detail_;
    case Kind::SftpLogins:
      return "the account's sftp logins could not be removed: " + detail_;
    case Kind::FtpsLogins:
      return "the account's ftps logins could not be removed: " + detail_;
    case Kind::Processes:
      return "the account's processes could not be ended: " + detail_;
    case Kind::Leftovers:
      return "the name '" + account_ + "' still holds what an earlier account of that name left (" +
             detail_ + "); remove it first";
    case Kind::SiteRetirement:
      return "the account's sites could not be taken out of service: " + detail_;
  }
  // The cases above cover every enumerator, so this is reached only if kind_ holds a value outside
  // the enum.
  return "invalid account name";
}

}  // namespace qorin::ops::accounts
