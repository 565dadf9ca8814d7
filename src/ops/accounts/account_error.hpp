// The one error of every account operation: sixteen kinds, in a fixed order
// (the service maps each to a reply code by that order).
//
// A refusing tool reaches the client only as its path and exit status: the
// error never keeps a program's standard output or error. What the tool said
// on standard error goes to one warning event (`command_failed`) and nowhere
// else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/process/command_outcome.hpp"

namespace qorin::ops::accounts {

class AccountError {
 public:
  enum class Kind : std::uint8_t {
    InvalidName = 0,        // nothing; the service refuses a bad name before any work
    AlreadyExists = 1,      // account
    NotFound = 2,           // account
    Busy = 3,               // account
    CommandFailed = 4,      // program, status
    CommandNotStarted = 5,  // program, error text
    UnreadableOutput = 6,   // program
    PhpPools = 7,           // detail: the other area's error text
    Databases = 8,          // detail
    Sites = 9,              // detail
    HostState = 10,         // detail: what could not be read
    Crontab = 11,           // detail
    LoginsInspection = 12,  // detail
    SftpLogins = 13,        // detail
    FtpsLogins = 14,        // detail
    Processes = 15,         // detail: why the account's processes could not be ended
    Leftovers = 16,         // account, detail: what an earlier account of the name left
    SiteRetirement = 17,    // detail
  };

  static AccountError invalid_name();
  static AccountError already_exists(std::string account);
  static AccountError not_found(std::string account);
  static AccountError busy(std::string account);
  // Busy with what it waits for, said after the Busy text: the account's
  // own work that the operation ended is still going on in a server.
  static AccountError busy_with(std::string account, std::string detail);
  // The CommandFailed kind as it is, without logging anything.
  static AccountError command_exited(std::string program, std::int32_t status);
  static AccountError command_not_started(std::string program, std::string error);
  static AccountError unreadable_output(std::string program);
  static AccountError php_pools(std::string detail);
  static AccountError databases(std::string detail);
  static AccountError sites(std::string detail);
  static AccountError host_state(std::string detail);
  static AccountError crontab(std::string detail);
  static AccountError logins_inspection(std::string detail);
  static AccountError sftp_logins(std::string detail);
  static AccountError ftps_logins(std::string detail);
  static AccountError processes(std::string detail);
  // The name still holds what an earlier account of it left (its sites),
  // listed in `detail`: a new account would be served under them.
  static AccountError leftovers(std::string account, std::string detail);
  static AccountError site_retirement(std::string detail);

  // A tool that exited with a status other than 0 (or was ended by a signal,
  // -1): its standard error, trimmed and cut to its first 512 characters,
  // goes to one warning "a system tool refused an account operation" (target
  // qorin_ops::accounts::account_error, fields program, status, stderr) when
  // it is not empty; gives CommandFailed with the program and the status.
  static AccountError command_failed(std::string_view program,
                                     const core::process::CommandOutcome& outcome);

  Kind kind() const { return kind_; }
  // The account name of AlreadyExists, NotFound, Busy and Leftovers; empty
  // otherwise.
  const std::string& account() const { return account_; }
  // The program path of CommandFailed, CommandNotStarted and UnreadableOutput.
  const std::string& program() const { return program_; }
  // The exit status of CommandFailed; 0 otherwise.
  std::int32_t status() const { return status_; }
  // The start error of CommandNotStarted, what a Busy of busy_with waits
  // for, or the carried text of kinds 7 to 17; empty otherwise.
  const std::string& detail() const { return detail_; }

  // The display text: the reply's message.
  std::string to_string() const;

  bool operator==(const AccountError&) const = default;

 private:
  explicit AccountError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string account_;
  std::string program_;
  std::int32_t status_ = 0;
  std::string detail_;
};

// At most the first `limit` characters (Unicode scalar values, not bytes) of
// `text` with white space removed at both ends.
std::string trimmed_prefix(std::string_view text, std::size_t limit);

}  // namespace qorin::ops::accounts
