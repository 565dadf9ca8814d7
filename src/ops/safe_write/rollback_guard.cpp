#include "ops/safe_write/rollback_guard.hpp"

#include "core/log.hpp"
#include "ops/safe_write/step_hook.hpp"

namespace qorin::ops::safe_write {

RollbackGuard::RollbackGuard(std::string target_path, std::optional<PreviousFile> previous,
                             std::optional<std::string> written)
    : target_path_(std::move(target_path)),
      previous_(std::move(previous)),
      written_(std::move(written)) {}

RollbackGuard::RollbackGuard(RollbackGuard&& other) noexcept
    : target_path_(std::move(other.target_path_)),
      previous_(std::move(other.previous_)),
      written_(std::move(other.written_)),
      armed_(other.armed_) {
  other.armed_ = false;
}

RollbackGuard::~RollbackGuard() {
  if (!armed_) return;
  try {
    (void)restore();
  } catch (...) {
    // A destructor must not throw; the restore was best effort.
  }
}

void RollbackGuard::commit() && {
  armed_ = false;
  previous_.reset();
  written_.reset();
}

core::Result<void, core::IoError> RollbackGuard::restore() {
  armed_ = false;
  auto current = detail::read_bytes(target_path_);
  if (!current) return core::Err{current.error()};

  const bool ours = current->has_value() ? (written_.has_value() && **current == *written_)
                                         : !written_.has_value();
  if (!ours) {
    log::warn("qorin_ops::safe_write::rollback_guard",
              "a configuration file changed outside this operation; its rollback was refused",
              {{"target_path", target_path_}});
    return core::Unit{};
  }

  if (!previous_) return detail::remove_file(target_path_);

  auto dir = detail::parent_directory(target_path_);
  if (!dir) return core::Err{core::IoError::custom(core::IoError::Kind::InvalidInput,
                                                   "the configuration path has no parent directory")};
  auto temp = detail::stage_temp_file(*dir, previous_->bytes, previous_->mode,
                                      detail::Owner{previous_->uid, previous_->gid});
  if (!temp) return core::Err{temp.error().error};
  detail::reach(testing::Step::RestoreStaged, target_path_);
  auto renamed = detail::rename_over(*temp, target_path_);
  if (!renamed) {
    (void)detail::remove_file(*temp);
    return core::Err{renamed.error()};
  }
  detail::sync_directory_quietly(*dir);
  return core::Unit{};
}

}  // namespace qorin::ops::safe_write
