#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "ops/safe_write/commands.hpp"
#include "ops/safe_write/config_tree_lock.hpp"
#include "ops/safe_write/files.hpp"
#include "ops/safe_write/noted_write.hpp"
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

// A removal's target and the file it holds now; nothing when there is no
// file to remove.
struct Removal {
  detail::Target target;
  detail::FileSnapshot previous;
};
core::Result<std::optional<Removal>, SafeWriteError> open_removal(std::string_view path) {
  auto target = detail::Target::open(path);
  if (!target) {
    // Without its directory the file does not exist either.
    if (target.error().kind() == core::IoError::Kind::NotFound) return std::optional<Removal>();
    return Err{SafeWriteError::WriteTemp{}};
  }
  auto previous = target->read();
  if (!previous) return Err{read_failure(previous.error(), path)};
  if (!previous->has_value()) return std::optional<Removal>();
  return std::optional<Removal>(
      Removal{std::move(target).value(), std::move(*std::move(previous).value())});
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

// Every member read and staged, in order; the first that is a symbolic
// link or cannot be staged stops the set, with the temporary files of the
// members before it removed.
core::Result<std::vector<Staged>, SafeWriteError> stage_set(const std::vector<ConfigFile>& files) {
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
  return staged;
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
  return host.reload(reload);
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
  if (auto settled = host.settle(reload); !settled) return settled;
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
  if (auto settled = host.settle(reload); !settled) return settled;

  // Every member is read and staged before the first rename: a member that
  // is a symbolic link, or cannot be staged, stops the set with no target
  // changed.
  auto staged_set = stage_set(files);
  if (!staged_set) return Err{std::move(staged_set).error()};
  std::vector<Staged>& staged = *staged_set;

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
  if (auto settled = host.settle(reload); !settled) return settled;
  auto removal = open_removal(path);
  if (!removal) return Err{std::move(removal).error()};
  if (!removal->has_value()) return core::Unit{};
  detail::Target* target = &(*removal)->target;

  RollbackGuard guard(*target, std::move((*removal)->previous), std::nullopt);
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

namespace qorin::ops::safe_write {
namespace {

using core::Err;
using testing::Step;

// One noted change of one target: the kept previous file (none when the
// target did not exist) and the note that names both. Undone or committed
// at most once; the destructor of an abandoned change does nothing, so its
// note stays for start-up.
class NotedChange {
 public:
  explicit NotedChange(detail::Target target) : target_(std::move(target)) {}

  // Keeps the previous file beside the target (when there is one) and
  // writes the note, flushed with its directory.
  core::Result<void, SafeWriteError> note(bool previous_exists) {
    if (previous_exists) {
      auto kept = target_.link_beside(kKeptPreviousPrefix);
      if (!kept) return Err{SafeWriteError::WriteTemp{}};
      kept_ = std::move(kept).value();
    }
    const std::string text = target_.name() + "\n" + kept_ + "\n";
    auto noted = target_.stage(text, 0600, std::nullopt, kPendingNotePrefix);
    if (!noted) {
      forget();
      return Err{noted.error().flushing ? SafeWriteError(SafeWriteError::Flush{})
                                        : SafeWriteError(SafeWriteError::WriteTemp{})};
    }
    note_ = std::move(noted).value();
    detail::reach(Step::Noted, target_.path());
    return core::Unit{};
  }

  // The target never changed: the note and the kept file go.
  void forget() {
    if (!note_.empty()) (void)target_.remove_beside(note_);
    if (!kept_.empty()) (void)target_.remove_beside(kept_);
    note_.clear();
    kept_.clear();
  }

  // The change is done once its note is gone and that is flushed.
  core::Result<void, SafeWriteError> commit() {
    if (!target_.remove_beside(note_) || !target_.sync_directory()) {
      return Err{SafeWriteError::Flush{}};
    }
    note_.clear();
    detail::reach(Step::Committed, target_.path());
    if (!kept_.empty()) (void)target_.remove_beside(kept_);
    kept_.clear();
    return core::Unit{};
  }

  // Puts the previous state back when the target still holds what this
  // change left there (`written`, nothing for a removal), then drops the
  // note. Another writer's file is left alone with a warning, as
  // RollbackGuard does. Returns `cause`, or RollbackFailed; a failed undo
  // keeps its note for start-up.
  SafeWriteError undo(const std::optional<std::string>& written, SafeWriteError cause) {
    auto current = target_.read();
    bool ours = false;
    if (current) {
      const auto& now = current.value();
      ours = now.has_value() ? (written.has_value() && now->bytes == *written) : !written;
    } else if (!current.error().link) {
      remember();
      return SafeWriteError::rollback_failed(std::move(cause), current.error().error.message());
    }
    if (!ours) {
      log::warn("qorin_ops::safe_write::rollback_guard",
                "a configuration file changed outside this operation; its rollback was refused",
                {{"target_path", target_.path()}});
      forget();
      return cause;
    }
    core::Result<void, core::IoError> back = core::Unit{};
    if (!kept_.empty()) {
      back = target_.swap_in(kept_);
      if (back) kept_.clear();
    } else if (written) {
      back = target_.remove();
    }
    if (!back) {
      remember();
      return SafeWriteError::rollback_failed(std::move(cause), back.error().message());
    }
    (void)target_.sync_directory();
    detail::reach(Step::Restored, target_.path());
    forget();
    return cause;
  }

 private:
  // The note stays for start-up, and for the next write of the target,
  // which resolves it before it changes anything.
  void remember() { detail::remember_failed_undo(target_.path(), {note_, kept_}); }

  detail::Target target_;
  std::string kept_;
  std::string note_;
};

// resolve_failed_undo with CONFIG_WRITES held.
core::Result<void, SafeWriteError> resolve_failed_undo_locked(std::string_view path) {
  const std::string key(path);
  const auto pending = detail::failed_undo_of(key);
  if (!pending) return core::Unit{};
  auto target = detail::Target::open(path);
  if (!target) {
    return Err{SafeWriteError::rollback_failed(SafeWriteError::Swap{}, target.error().message())};
  }
  const auto back = pending->kept.empty() ? target->remove() : target->swap_in(pending->kept);
  if (!back) {
    return Err{SafeWriteError::rollback_failed(SafeWriteError::Swap{}, back.error().message())};
  }
  if (!target->sync_directory() || !target->remove_beside(pending->note) ||
      !target->sync_directory()) {
    return Err{SafeWriteError::rollback_failed(SafeWriteError::Flush{}, "the pending note stays")};
  }
  detail::forget_failed_undo(key);
  log::info("qorin_ops::safe_write::rollback_guard",
            "a change whose undo had failed was undone before the file was used again",
            {{"target_path", key}});
  return core::Unit{};
}

// After the swap: flush, validate, reload, commit; undo on any failure.
core::Result<void, SafeWriteError> finish_noted(ConfigHost& host, const detail::Target& target,
                                                NotedChange& change,
                                                const std::optional<std::string>& written,
                                                const Command& validate, const Command& reload) {
  if (auto synced = sync_swap(target); !synced) {
    return Err{change.undo(written, std::move(synced).error())};
  }
  auto live = detail::validate_and_reload(host, validate, reload);
  if (!live) return Err{change.undo(written, std::move(live).error())};
  detail::reach(Step::Accepted, target.path());
  if (auto done = change.commit(); !done) {
    // The server already runs on the change: it is told again once the
    // previous file is back.
    SafeWriteError undone = change.undo(written, std::move(done).error());
    (void)host.reload(reload);
    return Err{std::move(undone)};
  }
  return core::Unit{};
}

}  // namespace

core::Result<void, SafeWriteError> write_config_noted(ConfigHost& host, std::string_view path,
                                                      std::string_view contents,
                                                      const Command& validate,
                                                      const Command& reload) {
  std::lock_guard lock(CONFIG_WRITES);
  if (auto settled = host.settle(reload); !settled) return settled;
  if (auto resolved = resolve_failed_undo_locked(path); !resolved) return resolved;
  auto staged = stage(path, contents, 0600);
  if (!staged) return Err{std::move(staged).error()};
  NotedChange change(staged->target);
  if (auto noted = change.note(staged->previous.has_value()); !noted) {
    staged->target.discard(staged->temp);
    return noted;
  }
  if (!staged->target.swap_in(staged->temp)) {
    staged->target.discard(staged->temp);
    change.forget();
    return Err{SafeWriteError::Swap{}};
  }
  detail::reach(Step::Swapped, staged->target.path());
  return finish_noted(host, staged->target, change, std::string(contents), validate, reload);
}

core::Result<void, SafeWriteError> remove_config_noted(ConfigHost& host, std::string_view path,
                                                       const Command& validate,
                                                       const Command& reload) {
  std::lock_guard lock(CONFIG_WRITES);
  if (auto settled = host.settle(reload); !settled) return settled;
  if (auto resolved = resolve_failed_undo_locked(path); !resolved) return resolved;
  auto removal = open_removal(path);
  if (!removal) return Err{std::move(removal).error()};
  if (!removal->has_value()) return core::Unit{};
  detail::Target* target = &(*removal)->target;
  NotedChange change(*target);
  if (auto noted = change.note(true); !noted) return noted;
  if (!target->remove()) {
    change.forget();
    return Err{SafeWriteError::Swap{}};
  }
  detail::reach(Step::Swapped, target->path());
  return finish_noted(host, *target, change, std::nullopt, validate, reload);
}

core::Result<void, SafeWriteError> write_config_set_noted(ConfigHost& host,
                                                          const std::vector<ConfigFile>& files,
                                                          const Command& validate,
                                                          const Command& reload) {
  std::lock_guard lock(CONFIG_WRITES);
  if (files.empty()) return core::Unit{};
  if (auto settled = host.settle(reload); !settled) return settled;
  for (const ConfigFile& file : files) {
    if (auto resolved = resolve_failed_undo_locked(file.path); !resolved) return resolved;
  }
  auto staged_set = stage_set(files);
  if (!staged_set) return Err{std::move(staged_set).error()};
  std::vector<Staged>& staged = *staged_set;
  // Every member is noted before any target changes: a crash among the
  // renames leaves each changed member a note to be undone by.
  std::vector<NotedChange> changes;
  changes.reserve(files.size());
  for (Staged& one : staged) {
    changes.emplace_back(one.target);
    if (auto noted = changes.back().note(one.previous.has_value()); !noted) {
      for (NotedChange& change : changes) change.forget();
      discard(staged, 0);
      return noted;
    }
  }
  // Undoes the members in [0, changed) and forgets the notes of the rest,
  // whose targets never changed.
  const auto undo_from = [&](std::size_t changed, SafeWriteError cause) {
    for (std::size_t i = changed; i < changes.size(); ++i) changes[i].forget();
    for (std::size_t i = 0; i < changed; ++i) {
      cause = changes[i].undo(std::string(files[i].contents), std::move(cause));
    }
    return cause;
  };
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (!staged[i].target.swap_in(staged[i].temp)) {
      discard(staged, i);
      return Err{undo_from(i, SafeWriteError::Swap{})};
    }
    detail::reach(Step::Swapped, staged[i].target.path());
  }
  for (const Staged& one : staged) {
    if (auto synced = sync_swap(one.target); !synced) {
      return Err{undo_from(staged.size(), std::move(synced).error())};
    }
  }
  auto live = detail::validate_and_reload(host, validate, reload);
  if (!live) return Err{undo_from(staged.size(), std::move(live).error())};
  for (const Staged& one : staged) detail::reach(Step::Accepted, one.target.path());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (auto done = changes[i].commit(); !done) {
      // The members before it are done; the rest go back, and the server
      // is told again once they are.
      SafeWriteError undone = std::move(done).error();
      for (std::size_t j = i; j < changes.size(); ++j) {
        undone = changes[j].undo(std::string(files[j].contents), std::move(undone));
      }
      (void)host.reload(reload);
      return Err{std::move(undone)};
    }
  }
  return core::Unit{};
}

core::Result<void, SafeWriteError> resolve_failed_undo(std::string_view path) {
  if (!detail::failed_undo_of(std::string(path))) return core::Unit{};
  std::lock_guard lock(CONFIG_WRITES);
  return resolve_failed_undo_locked(path);
}

}  // namespace qorin::ops::safe_write
