#include "ops/safe_write/rollback_guard.hpp"

#include "core/log.hpp"
#include "ops/safe_write/step_hook.hpp"

namespace qorin::ops::safe_write {

RollbackGuard::RollbackGuard(detail::Target target, std::optional<PreviousFile> previous,
                             std::optional<std::string> written)
    : target_(std::move(target)), previous_(std::move(previous)), written_(std::move(written)) {}

RollbackGuard::RollbackGuard(RollbackGuard&& other) noexcept
    : target_(std::move(other.target_)),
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

void RollbackGuard::refuse() const {
  log::warn("qorin_ops::safe_write::rollback_guard",
            "a configuration file changed outside this operation; its rollback was refused",
            {{"target_path", target_.path()}});
}

core::Result<void, core::IoError> RollbackGuard::restore() {
  armed_ = false;
  auto current = target_.read();
  if (!current) {
    // A link in the target's place was put there by someone else.
    if (current.error().link) {
      refuse();
      return core::Unit{};
    }
    return core::Err{current.error().error};
  }

  const auto& now = current.value();
  const bool ours =
      now.has_value() ? (written_.has_value() && now->bytes == *written_) : !written_.has_value();
  if (!ours) {
    refuse();
    return core::Unit{};
  }

  if (!previous_) {
    auto removed = target_.remove();
    // Flushing the removal is best effort: the call reports a failure
    // already, and the old state is back whether or not this lasts.
    if (removed) (void)target_.sync_directory();
    return removed;
  }

  auto temp = target_.stage(previous_->bytes, previous_->mode,
                            detail::Owner{previous_->uid, previous_->gid});
  if (!temp) return core::Err{temp.error().error};
  detail::reach(testing::Step::RestoreStaged, target_.path());
  auto renamed = target_.swap_in(*temp);
  if (!renamed) {
    target_.discard(*temp);
    return core::Err{renamed.error()};
  }
  // Best effort like the removal above: the bytes are back in place either
  // way, and the call reports a failure already.
  (void)target_.sync_directory();
  return core::Unit{};
}

}  // namespace qorin::ops::safe_write
