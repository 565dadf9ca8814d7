#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ops/safe_write/commands.hpp"
#include "ops/safe_write/config_tree_lock.hpp"
#include "ops/safe_write/files.hpp"
#include "ops/safe_write/remove_config.hpp"
#include "ops/safe_write/render_validate_swap.hpp"
#include "ops/safe_write/step_hook.hpp"
#include "ops/safe_write/write_config_set.hpp"

namespace qorin::ops::safe_write {
namespace {

using core::Err;
using testing::Step;

// One target staged beside itself, not yet swapped in.
struct Staged {
  detail::Target target;
  std::string temp;
  std::optional<PreviousFile> previous;
};

// Why a target could not be read before a change: a symbolic link is refused
// as such, anything else is a failure to prepare the temporary file.
SafeWriteError read_failure(const detail::ReadFailure& failure, std::string_view path) {
  if (failure.link) return SafeWriteError::LinkTarget{std::string(path)};
  return SafeWriteError::WriteTemp{};
}

core::Result<Staged, SafeWriteError> stage(std::string_view path, std::string_view contents,
                                           std::uint32_t mode) {
  auto target = detail::Target::open(path);
  if (!target) return Err{SafeWriteError::WriteTemp{}};
  auto previous = target->read();
  if (!previous) return Err{read_failure(previous.error(), path)};
  auto temp = target->stage(contents, mode, std::nullopt);
  if (!temp) {
    if (temp.error().flushing) return Err{SafeWriteError::Flush{}};
    return Err{SafeWriteError::WriteTemp{}};
  }
  detail::reach(Step::Staged, target->path());
  return Staged{std::move(target).value(), std::move(temp).value(), std::move(previous).value()};
}

void discard(const std::vector<Staged>& staged, size_t from) {
  for (size_t i = from; i < staged.size(); ++i) staged[i].target.discard(staged[i].temp);
}

// Flushes the directory entry a rename or removal just changed, so that the
// success reported later is the state a power loss leaves. A flush that
// fails is a failure like any other after the swap: the change is rolled
// back rather than reported live while the disk may still hold the old
// entry.
core::Result<void, SafeWriteError> sync_swap(const detail::Target& target) {
  if (!target.sync_directory()) return Err{SafeWriteError::Flush{}};
  detail::reach(Step::SwapSynced, target.path());
  return core::Unit{};
}

// Rolls back a set whose first `swapped` members were renamed into place.
// The others never changed: restoring them could only end in a refusal, and
// its warning would blame another writer.
SafeWriteError roll_back_swapped(std::vector<RollbackGuard>& guards, size_t swapped,
                                 SafeWriteError cause) {
  for (size_t i = swapped; i < guards.size(); ++i) guards[i].disarm();
  return finish_with_rollback(guards, std::move(cause));
}

}  // namespace

namespace detail {

core::Result<void, SafeWriteError> validate_and_reload(ConfigHost& host, const Command& validate,
                                                       const Command& reload) {
  auto checked = host.run(validate.program, validate.args);
  if (!checked) return Err{std::move(checked).error()};
  if (checked->exit_status != 0) return Err{SafeWriteError::Validation{std::move(checked->stderr)}};
  for (const std::string& warning : validate.refusing_warnings) {
    if (checked->stderr.find(warning) != std::string::npos) {
      return Err{SafeWriteError::Validation{std::move(checked->stderr)}};
    }
  }
  auto reloaded = host.run(reload.program, reload.args);
  if (!reloaded) return Err{std::move(reloaded).error()};
  if (reloaded->exit_status != 0) return Err{SafeWriteError::Reload{std::move(reloaded->stderr)}};
  return core::Unit{};
}

}  // namespace detail

SafeWriteError finish_with_rollback(RollbackGuard& guard, SafeWriteError cause) {
  auto restored = guard.restore();
  if (restored) return cause;
  return SafeWriteError::rollback_failed(std::move(cause), restored.error().message());
}

SafeWriteError finish_with_rollback(std::vector<RollbackGuard>& guards, SafeWriteError cause) {
  std::optional<std::string> first_failure;
  for (RollbackGuard& guard : guards) {
    if (!guard.armed()) continue;
    auto restored = guard.restore();
    if (!restored && !first_failure) first_failure = restored.error().message();
  }
  if (!first_failure) return cause;
  return SafeWriteError::rollback_failed(std::move(cause), std::move(*first_failure));
}

core::Result<void, SafeWriteError> write_config(ConfigHost& host, std::string_view path,
                                                std::string_view contents, const Command& validate,
                                                const Command& reload) {
  std::lock_guard lock(CONFIG_WRITES);
  auto staged = stage(path, contents, 0600);
  if (!staged) return Err{std::move(staged).error()};
  RollbackGuard guard(staged->target, std::move(staged->previous), std::string(contents));
  if (!staged->target.swap_in(staged->temp)) {
    staged->target.discard(staged->temp);
    guard.disarm();  // the target never changed
    return Err{SafeWriteError::Swap{}};
  }
  detail::reach(Step::Swapped, staged->target.path());
  if (auto synced = sync_swap(staged->target); !synced) {
    return Err{finish_with_rollback(guard, std::move(synced).error())};
  }
  auto live = detail::validate_and_reload(host, validate, reload);
  if (!live) return Err{finish_with_rollback(guard, std::move(live).error())};
  std::move(guard).commit();
  return core::Unit{};
}

core::Result<void, SafeWriteError> write_config_set(ConfigHost& host,
                                                    const std::vector<ConfigFile>& files,
                                                    const Command& validate, const Command& reload) {
  std::lock_guard lock(CONFIG_WRITES);
  if (files.empty()) return core::Unit{};

  // Every member is read and staged before the first rename: a member that
  // is a symbolic link, or cannot be staged, stops the set with no target
  // changed.
  std::vector<Staged> staged;
  staged.reserve(files.size());
  for (const ConfigFile& file : files) {
    auto one = stage(file.path, file.contents, file.mode);
    if (!one) {
      discard(staged, 0);
      return Err{std::move(one).error()};
    }
    staged.push_back(std::move(one).value());
  }

  std::vector<RollbackGuard> guards;
  guards.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    guards.emplace_back(staged[i].target, std::move(staged[i].previous),
                        std::string(files[i].contents));
  }

  for (size_t i = 0; i < staged.size(); ++i) {
    if (!staged[i].target.swap_in(staged[i].temp)) {
      // The temporary file whose rename failed goes too: it may hold a copy
      // of a private key.
      discard(staged, i);
      return Err{roll_back_swapped(guards, i, SafeWriteError::Swap{})};
    }
    detail::reach(Step::Swapped, staged[i].target.path());
    if (auto synced = sync_swap(staged[i].target); !synced) {
      discard(staged, i + 1);
      return Err{roll_back_swapped(guards, i + 1, std::move(synced).error())};
    }
  }

  auto live = detail::validate_and_reload(host, validate, reload);
  if (!live) return Err{finish_with_rollback(guards, std::move(live).error())};
  for (RollbackGuard& guard : guards) std::move(guard).commit();
  return core::Unit{};
}

core::Result<void, SafeWriteError> remove_config(ConfigHost& host, std::string_view path,
                                                 const Command& validate, const Command& reload) {
  std::lock_guard lock(CONFIG_WRITES);
  auto target = detail::Target::open(path);
  if (!target) {
    // Without its directory the file does not exist either.
    if (target.error().kind() == core::IoError::Kind::NotFound) return core::Unit{};
    return Err{SafeWriteError::WriteTemp{}};
  }
  auto previous = target->read();
  if (!previous) return Err{read_failure(previous.error(), path)};
  if (!previous->has_value()) return core::Unit{};

  RollbackGuard guard(*target, std::move(previous).value(), std::nullopt);
  if (!target->remove()) {
    // The file is still there: nothing to restore, so the guard must not
    // restore itself when it goes out of scope either.
    guard.disarm();
    return Err{SafeWriteError::Swap{}};
  }
  detail::reach(Step::Swapped, target->path());
  if (auto synced = sync_swap(*target); !synced) {
    return Err{finish_with_rollback(guard, std::move(synced).error())};
  }
  auto live = detail::validate_and_reload(host, validate, reload);
  if (!live) return Err{finish_with_rollback(guard, std::move(live).error())};
  std::move(guard).commit();
  return core::Unit{};
}

}  // namespace qorin::ops::safe_write
