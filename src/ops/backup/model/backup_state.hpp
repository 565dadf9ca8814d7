// A backup's state as its sidecar records it: readable, or unreadable with
// its reason.
#pragma once

#include <variant>

#include "ops/backup/model/readable_backup.hpp"
#include "ops/backup/model/unreadable_reason.hpp"

namespace qorin::ops::backup {

class BackupState {
 public:
  BackupState(ReadableBackup readable) : state_(std::move(readable)) {}  // NOLINT
  BackupState(UnreadableReason reason) : state_(reason) {}                // NOLINT
  BackupState(UnreadableReason::Kind reason) : state_(UnreadableReason(reason)) {}  // NOLINT

  bool readable() const { return std::holds_alternative<ReadableBackup>(state_); }
  // Only when readable().
  const ReadableBackup& readable_backup() const { return std::get<ReadableBackup>(state_); }
  // Only when !readable().
  const UnreadableReason& unreadable_reason() const { return std::get<UnreadableReason>(state_); }

  bool operator==(const BackupState&) const = default;

 private:
  std::variant<ReadableBackup, UnreadableReason> state_;
};

}  // namespace qorin::ops::backup
