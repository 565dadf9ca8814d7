// The one error of the logins area. Only exit statuses and counts travel
// with it: the standard error of the password and usermod tools is neither
// kept nor logged.
#pragma once

#include <cstdint>
#include <string>

namespace qorin::ops::logins {

class LoginsError {
 public:
  enum class Kind : std::uint8_t {
    AccountUnreadable = 0,  // no such entry, or not a hosting account's ids
    ToolFailed = 1,         // status; -1 when the tool could not start
    StatusUnreadable = 2,
    RootAccount = 3,
    ForeignHome = 4,
    CullFailed = 5,  // -1: the processes could not be listed or the kill not sent
    Busy = 6,
    CullIncomplete = 7,  // how many processes still ran after every kill
  };

  LoginsError(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design
  static LoginsError tool_failed(std::int32_t status) { return {Kind::ToolFailed, status}; }
  static LoginsError cull_failed(std::int32_t status) { return {Kind::CullFailed, status}; }
  static LoginsError cull_incomplete(std::uint32_t left) {
    return {Kind::CullIncomplete, static_cast<std::int32_t>(left)};
  }

  Kind kind() const { return kind_; }
  // The tool's exit status of ToolFailed and CullFailed, the count of
  // CullIncomplete; 0 otherwise.
  std::int32_t status() const { return status_; }

  std::string to_string() const;

  bool operator==(const LoginsError&) const = default;

 private:
  LoginsError(Kind kind, std::int32_t status) : kind_(kind), status_(status) {}

  Kind kind_;
  std::int32_t status_ = 0;
};

}  // namespace qorin::ops::logins
