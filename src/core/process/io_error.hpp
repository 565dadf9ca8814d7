// The error of a failed system call or of input refused before one was made.
//
// It is a small, trivially copyable value (no heap text), so that code running
// in a forked child may build and return one without allocating.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace qorin::core {

class IoError {
 public:
  enum class Kind {
    NotFound,
    AlreadyExists,
    PermissionDenied,
    InvalidInput,
    InvalidData,
    Interrupted,
    TimedOut,
    TooLarge,
    Other,
  };

  // An error carrying a system errno; its kind is derived from the errno.
  static IoError from_errno(int code) noexcept;
  // The calling thread's current errno.
  static IoError last() noexcept { return from_errno(errno); }
  // An error of the given kind with a fixed text and no errno. `text` must be a
  // string literal (it is kept by pointer).
  static IoError custom(Kind kind, const char* text) noexcept { return IoError(kind, 0, text); }
  // A wait given up at its time limit: "timed out after 120 seconds".
  static IoError timed_out(std::chrono::milliseconds limit) noexcept {
    IoError e(Kind::TimedOut, 0, nullptr);
    e.limit_ms_ = limit.count();
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  // The errno, or 0 when the error did not come from a system call.
  int raw_os_error() const noexcept { return code_; }
  // "No such file or directory (os error 2)", or the fixed text.
  std::string message() const;

  bool operator==(const IoError& other) const noexcept {
    return kind_ == other.kind_ && code_ == other.code_;
  }

 private:
  IoError(Kind kind, int code, const char* text) noexcept : kind_(kind), code_(code), text_(text) {}
  Kind kind_;
  int code_;
  const char* text_;
  std::int64_t limit_ms_ = 0;  // TimedOut only
};

}  // namespace qorin::core
