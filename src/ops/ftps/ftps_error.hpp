// The one error of the FTPS area: the daemon operations, the FTPS host and
// the jail and login operations return their result or an FtpsError. Its
// text is what the panel shows; the FTPS service maps each kind to a reply
// code (NoCertificate, LoginNotFound and AccountMissing are not-found;
// CandidateRefused and PasswordRefused rejected; LoginExists already-exists;
// Busy busy; every other kind a host failure).
#pragma once

#include <cstdint>
#include <string>

namespace qorin::ops::ftps {

class FtpsError {
 public:
  enum class Kind : std::uint8_t {
    NoCertificate = 0,          // domain, certificate path
    CandidateRefused = 1,       // the candidate daemon's output
    ServiceManagerRefused = 2,  // the unit name
    NotAnswering = 3,
    ToolFailed = 4,             // status; -1 when not started, fed or waited for, or signalled
    RenderFailed = 5,
    ConfigUnreadable = 6,
    ConfigNotWritten = 7,       // the transactional write's text
    LoginExists = 8,
    LoginNotFound = 9,
    JailFailed = 10,
    AccountMissing = 11,
    PasswordRefused = 12,
    Busy = 13,
    IdentityChanged = 14,
    PasswordStateUnreadable = 15,
    SuspensionNotRestored = 16,
  };

  FtpsError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from a plain variant

  static FtpsError no_certificate(std::string domain, std::string certificate_path);
  static FtpsError candidate_refused(std::string output);
  static FtpsError service_manager_refused(std::string unit);
  static FtpsError tool_failed(std::int32_t status);
  static FtpsError config_not_written(std::string text);

  Kind kind() const { return kind_; }
  // NoCertificate: the domain; CandidateRefused: the output;
  // ServiceManagerRefused: the unit; ConfigNotWritten: the write's text.
  // Empty for the other kinds.
  const std::string& text() const { return text_; }
  // NoCertificate: the certificate path; empty otherwise.
  const std::string& path() const { return path_; }
  // ToolFailed: the exit status; 0 otherwise.
  std::int32_t status() const { return status_; }

  // "no certificate material for {domain} at {path}", "vsftpd refused the
  // candidate configuration: {output}", ...
  std::string message() const;

  bool operator==(const FtpsError&) const = default;

 private:
  Kind kind_;
  std::string text_;
  std::string path_;
  std::int32_t status_ = 0;
};

}  // namespace qorin::ops::ftps
