/*
 * Sorts errno values into kinds and renders an error as text.
 */
#include "core/process/io_error.hpp"

#include <cstring>

namespace qorin::core {

IoError IoError::from_errno(int code) noexcept {
  // An errno without a case, such as EIO, stays Other but keeps its code, so its message still
  // names it.
  Kind kind = Kind::Other;
  switch (code) {
    case ENOENT:
      kind = Kind::NotFound;
      break;
    case EEXIST:
      kind = Kind::AlreadyExists;
      break;
    case EACCES:
    case EPERM:
      kind = Kind::PermissionDenied;
      break;
    case EINVAL:
      kind = Kind::InvalidInput;
      break;
    case EINTR:
      kind = Kind::Interrupted;
      break;
    case ETIMEDOUT:
      kind = Kind::TimedOut;
      break;
    default:
      break;
  }
  return IoError(kind, code, nullptr);
}

std::string IoError::message() const {
  // A wait's own time limit has neither code nor text; ETIMEDOUT from a system call carries its
  // code and goes on to strerror_r. A limit of 1500 reads "1500 milliseconds", 1000 reads "1
  // second".
  if (kind_ == Kind::TimedOut && code_ == 0 && text_ == nullptr) {
    if (limit_ms_ % 1000 != 0) return "timed out after " + std::to_string(limit_ms_) + " milliseconds";
    const std::int64_t seconds = limit_ms_ / 1000;
    return "timed out after " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  if (code_ == 0) return text_ != nullptr ? std::string(text_) : std::string("unknown error");
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code_, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code_) + ")";
}

}  // namespace qorin::core
