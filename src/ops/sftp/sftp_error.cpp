/*
 * Turns an error's kind into one fixed sentence; only ToolFailed adds its stored number, so
 * tool_failed(-1) reads "an sftp user tool failed with status -1".
 */
#include "ops/sftp/sftp_error.hpp"

namespace qorin::ops::sftp {

std::string SftpError::to_string() const {
  switch (kind_) {
    case Kind::UserExists:
      return "the sftp user already exists";
    case Kind::UserNotFound:
      return "the sftp user was not found";
    case Kind::ToolFailed:
      return "an sftp user tool failed with status " + std::to_string(status_);
    case Kind::PasswordRefused:
      return "the password was refused";
    case Kind::PasswordStatusUnreadable:
      return "the password status could not be read";
    case Kind::AccountMissing:
      return "the hosting account does not exist on this host";
    case Kind::LockNotRestored:
      return "the login's lock could not be restored after the password was set";
    case Kind::JailFailed:
      return "the sftp jail could not be prepared";
    case Kind::Busy:
      return "another operation is already running for the hosting account";
    case Kind::IdentityChanged:
      return "the hosting account's identity changed while the login was being created";
  }
  // Every case above returns, so this is reached only when kind_ holds a value outside the
  // enumerators; it keeps the function from ending without a result.
  return "the sftp user was not found";
}

}  // namespace qorin::ops::sftp
