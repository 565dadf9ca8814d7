// The error of the transactional configuration writes.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <variant>

namespace qorin::ops::safe_write {

class SafeWriteError {
 public:
  // A template rendering failure that a caller reports through this error;
  // none of the write operations produces it.
  struct Render {
    std::string text;
  };
  // The current file could not be read, or the temporary file could not be
  // created, written or given its mode.
  struct WriteTemp {};
  // The temporary file or its directory could not be flushed to disk, or the
  // directory could not be flushed after the swap (the change is then
  // rolled back).
  struct Flush {};
  // The rename into place (or the removal) failed.
  struct Swap {};
  // The validate command exited non-zero; its standard error, unchanged.
  struct Validation {
    std::string text;
  };
  // The reload command exited non-zero; its standard error, unchanged.
  struct Reload {
    std::string text;
  };
  // A command could not be started or waited for.
  struct Spawn {
    std::string program;
    std::string error;
  };
  // A rollback was needed and a restore failed: the error that caused the
  // rollback and the text of the first restore failure.
  struct RollbackFailed {
    std::shared_ptr<const SafeWriteError> cause;
    std::string error;
  };
  // The target (of a write, a set member or a removal) is a symbolic link.
  // It is refused before anything is written, so neither the link nor the
  // file it points to changes.
  struct LinkTarget {
    std::string path;
  };

  using Variant = std::variant<Render, WriteTemp, Flush, Swap, Validation, Reload, Spawn,
                               RollbackFailed, LinkTarget>;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, SafeWriteError>>>
  SafeWriteError(T&& alternative) : value_(std::forward<T>(alternative)) {}  // NOLINT: implicit

  // Defined out of line. Inlined where the alternative is known (an error
  // made and returned at once), GCC 12 follows the variant's copy and move
  // into every other alternative and reports the shared pointer of
  // RollbackFailed as maybe uninitialized (-Wmaybe-uninitialized) in
  // builds at -O1, the sanitizer build among them.
  SafeWriteError(const SafeWriteError& other);
  SafeWriteError(SafeWriteError&& other) noexcept;
  SafeWriteError& operator=(const SafeWriteError& other);
  SafeWriteError& operator=(SafeWriteError&& other) noexcept;
  ~SafeWriteError();

  static SafeWriteError rollback_failed(SafeWriteError cause, std::string error);

  const Variant& value() const { return value_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The user-facing display text.
  std::string message() const;

 private:
  Variant value_;
};

}  // namespace qorin::ops::safe_write
