// What is needed to undo the change of one file.
#pragma once

#include <optional>
#include <string>

#include "core/process/io_error.hpp"
#include "core/result.hpp"
#include "ops/safe_write/files.hpp"

namespace qorin::ops::safe_write {

// The file before the change: its bytes, and the mode and owner a restore
// gives it back.
using PreviousFile = detail::FileSnapshot;

// Owned by the running operation, never stored. Armed from creation until it
// is committed, restored or disarmed; a guard dropped while still armed (the
// operation was abandoned by an exception) restores itself and ignores any
// error of that restore.
class RollbackGuard {
 public:
  // `target`: the file and the directory descriptor the write used.
  // `previous`: nothing when the file did not exist. `written`: the bytes this
  // operation left in the file, nothing when it removed the file.
  RollbackGuard(detail::Target target, std::optional<PreviousFile> previous,
                std::optional<std::string> written);
  RollbackGuard(RollbackGuard&& other) noexcept;
  RollbackGuard& operator=(RollbackGuard&&) = delete;
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;
  ~RollbackGuard();

  // The change stays; the guard's copies are dropped.
  void commit() &&;
  // The change never reached the target (a failed swap): nothing to restore.
  void disarm() { armed_ = false; }

  // Puts the previous state back, at most once, relative to the directory
  // descriptor the write used. When the file no longer holds what this
  // operation left there (another writer changed or removed it, or put a
  // symbolic link in its place), the restore is refused with a warning, the
  // entry is left alone and the result is success: a restore never writes
  // through a link. A restore writes through a flushed temporary file and a
  // rename, so a crash during it leaves the complete old or new bytes.
  core::Result<void, core::IoError> restore();

  bool armed() const { return armed_; }
  const std::string& target_path() const { return target_.path(); }

 private:
  void refuse() const;

  detail::Target target_;
  std::optional<PreviousFile> previous_;
  std::optional<std::string> written_;
  bool armed_ = true;
};

}  // namespace qorin::ops::safe_write
