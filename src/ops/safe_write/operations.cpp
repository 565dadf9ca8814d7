#include <unistd.h>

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
  std::string target;
  std::string temp;
  std::optional<PreviousFile> previous;
};

core::Result<Staged, SafeWriteError> stage(std::string_view path, std::string_view contents,
                                           std::uint32_t mode) {
  Staged staged;
  staged.target = std::string(path);
  auto previous = detail::read_snapshot(staged.target);
  if (!previous) return Err{SafeWriteError::WriteTemp{}};
  staged.previous = std::move(previous).value();
  auto dir = detail::parent_directory(path);
  if (!dir) return Err{SafeWriteError::WriteTemp{}};
  auto temp = detail::stage_temp_file(*dir, contents, mode, std::nullopt);
  if (!temp) {
    if (temp.error().flushing) return Err{SafeWriteError::Flush{}};
    return Err{SafeWriteError::WriteTemp{}};
  }
  staged.temp = std::move(temp).value();
  detail::reach(Step::Staged, staged.target);
  return staged;
}

void discard(const std::vector<Staged>& staged, size_t from) {
  for (size_t i = from; i < staged.size(); ++i) (void)detail::remove_file(staged[i].temp);
}

}  // namespace

namespace detail {

core::Result<void, SafeWriteError> validate_and_reload(ConfigHost& host, const Command& validate,
                                                       const Command& reload) {
  auto checked = host.run(validate.program, validate.args);
  if (!checked) return Err{std::move(checked).error()};
  if (checked->exit_status != 0) return Err{SafeWriteError::Validation{std::move(checked->stderr)}};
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
  if (!detail::rename_over(staged->temp, staged->target)) {
    (void)detail::remove_file(staged->temp);
    std::move(guard).commit();
    return Err{SafeWriteError::Swap{}};
  }
  detail::reach(Step::Swapped, staged->target);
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
    if (!detail::rename_over(staged[i].temp, staged[i].target)) {
      // The temporary file whose rename failed goes too: it may hold a copy
      // of a private key.
      discard(staged, i);
      // Targets from this one on never changed: restoring them could only
      // end in a refusal, and its warning would blame another writer.
      for (size_t j = i; j < guards.size(); ++j) guards[j].disarm();
      return Err{finish_with_rollback(guards, SafeWriteError::Swap{})};
    }
    detail::reach(Step::Swapped, staged[i].target);
  }

  auto live = detail::validate_and_reload(host, validate, reload);
  if (!live) return Err{finish_with_rollback(guards, std::move(live).error())};
  for (RollbackGuard& guard : guards) std::move(guard).commit();
  return core::Unit{};
}

core::Result<void, SafeWriteError> remove_config(ConfigHost& host, std::string_view path,
                                                 const Command& validate, const Command& reload) {
  std::lock_guard lock(CONFIG_WRITES);
  const std::string target(path);
  auto previous = detail::read_snapshot(target);
  if (!previous) return Err{SafeWriteError::WriteTemp{}};
  if (!previous->has_value()) return core::Unit{};

  RollbackGuard guard(target, std::move(previous).value(), std::nullopt);
  if (::unlink(target.c_str()) != 0) {
    // The file is still there: nothing to restore, so the guard must not
    // restore itself when it goes out of scope either.
    guard.disarm();
    return Err{SafeWriteError::Swap{}};
  }
  detail::reach(Step::Swapped, target);
  auto live = detail::validate_and_reload(host, validate, reload);
  if (!live) return Err{finish_with_rollback(guard, std::move(live).error())};
  std::move(guard).commit();
  return core::Unit{};
}

}  // namespace qorin::ops::safe_write
