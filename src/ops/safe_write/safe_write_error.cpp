/*
 * Builds the display text of a safe-write error and wraps a failed rollback around the error that
 * led to it, so one value can carry both failures.
 */
#include "ops/safe_write/safe_write_error.hpp"

namespace qorin::ops::safe_write {

// Copying a RollbackFailed shares its cause through the pointer, while moving one leaves the
// source with a null cause, so message() must not be called on it afterwards.
SafeWriteError::SafeWriteError(const SafeWriteError& other) = default;
SafeWriteError::SafeWriteError(SafeWriteError&& other) noexcept = default;
SafeWriteError& SafeWriteError::operator=(const SafeWriteError& other) = default;
SafeWriteError& SafeWriteError::operator=(SafeWriteError&& other) noexcept = default;
SafeWriteError::~SafeWriteError() = default;

SafeWriteError SafeWriteError::rollback_failed(SafeWriteError cause, std::string error) {
  // The cause sits behind a pointer because the variant cannot hold the class that contains it.
  return RollbackFailed{std::make_shared<const SafeWriteError>(std::move(cause)), std::move(error)};
}

std::string SafeWriteError::message() const {
  // Needs an overload for each alternative of Variant, or the visit below does not compile.
  struct Text {
    std::string operator()(const Render& e) const {
      return "failed to render the configuration: " + e.text;
    }
    std::string operator()(const WriteTemp&) const {
      return "could not write the temporary configuration file";
    }
    std::string operator()(const Flush&) const {
      return "could not flush the temporary configuration file to disk";
    }
    std::string operator()(const Swap&) const {
      return "could not swap the new configuration into place";
    }
    std::string operator()(const Validation& e) const {
      return "configuration validation failed: " + e.text;
    }
    std::string operator()(const Reload& e) const {
      return "configuration reload failed: " + e.text;
    }
    std::string operator()(const Spawn& e) const {
      return "could not run " + e.program + ": " + e.error;
    }
    std::string operator()(const RollbackFailed& e) const {
      // Recurses into the cause: a Swap with error "disk full" reads "rollback failed after could
      // not swap the new configuration into place: disk full".
      return "rollback failed after " + e.cause->message() + ": " + e.error;
    }
    std::string operator()(const LinkTarget& e) const {
      return "refused to replace the symbolic link at " + e.path;
    }
  };
  return std::visit(Text{}, value_);
}

}  // namespace qorin::ops::safe_write
