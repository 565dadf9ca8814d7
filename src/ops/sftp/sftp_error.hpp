// The one error of the SFTP logins. Only ToolFailed carries data: the exit
// status of the account tool, -1 when no status exists (the program could
// not be started, fed or waited for, or a signal ended it). No variant
// carries a tool's own text: chpasswd's and the write's may hold secrets or
// paths, and the panel reads only the kind.
#pragma once

#include <cstdint>
#include <string>

namespace qorin::ops::sftp {

class SftpError {
 public:
  enum class Kind : std::uint8_t {
    UserExists = 0,
    UserNotFound = 1,
    ToolFailed = 2,
    PasswordRefused = 3,
    PasswordStatusUnreadable = 4,
    AccountMissing = 5,
    LockNotRestored = 6,
    JailFailed = 7,
    Busy = 8,
    IdentityChanged = 9,
  };

  SftpError(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design
  static SftpError tool_failed(std::int32_t status) {
    SftpError e(Kind::ToolFailed);
    e.status_ = status;
    return e;
  }

  Kind kind() const { return kind_; }
  // ToolFailed's status; 0 for every other variant.
  std::int32_t status() const { return status_; }

  // The display text the panel reads.
  std::string to_string() const;

  bool operator==(const SftpError&) const = default;

 private:
  Kind kind_;
  std::int32_t status_ = 0;
};

}  // namespace qorin::ops::sftp
