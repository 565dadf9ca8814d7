/*
 * Builds the errors that carry a payload and turns each kind into one sentence for display. The
 * factories fill the private fields their kind uses and leave the rest at their defaults; a kind
 * without a payload comes straight from the header's constructor. message() reads those same
 * fields back, so a factory and its case must agree on which field holds what.
 */
#include "ops/ftps/ftps_error.hpp"

#include <utility>

namespace qorin::ops::ftps {

FtpsError FtpsError::no_certificate(std::string domain, std::string certificate_path) {
  FtpsError e(Kind::NoCertificate);
  // Both values are strings, so swapping them would still compile, and message() would print the
  // path as the domain.
  e.text_ = std::move(domain);
  e.path_ = std::move(certificate_path);
  return e;
}

FtpsError FtpsError::candidate_refused(std::string output) {
  FtpsError e(Kind::CandidateRefused);
  e.text_ = std::move(output);
  return e;
}

FtpsError FtpsError::service_manager_refused(std::string unit) {
  FtpsError e(Kind::ServiceManagerRefused);
  e.text_ = std::move(unit);
  return e;
}

FtpsError FtpsError::tool_failed(std::int32_t status) {
  FtpsError e(Kind::ToolFailed);
  // A status of -1 is printed like any other: "failed with status -1".
  e.status_ = status;
  return e;
}

FtpsError FtpsError::config_not_written(std::string text) {
  FtpsError e(Kind::ConfigNotWritten);
  e.text_ = std::move(text);
  return e;
}

std::string FtpsError::message() const {
  // There is no default case, so a compiler that checks enum switches can point at a kind added
  // without a text.
  switch (kind_) {
    case Kind::NoCertificate:
      return "no certificate material for " + text_ + " at " + path_;
    case Kind::CandidateRefused:
      return "vsftpd refused the candidate configuration: " + text_;
    case Kind::ServiceManagerRefused:
      return "the service manager refused " + text_;
    case Kind::NotAnswering:
      return "the ftps daemon is not answering on its control port";
    case Kind::ToolFailed:
      return "an ftps tool failed with status " + std::to_string(status_);
    case Kind::RenderFailed:
      return "the ftps configuration could not be rendered";
    case Kind::ConfigUnreadable:
      return "the ftps configuration could not be read";
    case Kind::ConfigNotWritten:
      return "the ftps configuration could not be written: " + text_;
    case Kind::LoginExists:
      return "the ftps login already exists";
    case Kind::LoginNotFound:
      return "no such ftps login";
    case Kind::JailFailed:
      return "the ftps jail could not be built or removed";
    case Kind::AccountMissing:
      return "the hosting account does not exist";
    case Kind::PasswordRefused:
      return "the ftps login's password was refused";
    case Kind::Busy:
      return "another operation for this account is already running";
    case Kind::IdentityChanged:
      return "the hosting account's identity changed while the login was being created";
    case Kind::PasswordStateUnreadable:
      return "the ftps login's password state could not be read";
    case Kind::SuspensionNotRestored:
      return "the ftps login's suspension could not be restored after the password was set";
  }
  // Reached only by a value outside the enumerators, such as one cast from 17.
  return "unknown ftps error";
}

}  // namespace qorin::ops::ftps
