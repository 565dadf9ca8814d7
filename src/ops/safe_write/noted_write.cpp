// Start-up's half of the noted writes (operations.cpp holds the writes).
#include "ops/safe_write/noted_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/process/directory_names.hpp"
#include "core/process/unique_fd.hpp"
#include "ops/safe_write/files.hpp"

namespace qorin::ops::safe_write {
namespace {

using core::UniqueFd;

// A note holds two names and their line feeds.
constexpr std::size_t kMaxNoteBytes = 1024;

bool starts_with(std::string_view name, std::string_view prefix) {
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix;
}

// A plain entry of the directory: what a note may name.
bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

struct Note {
  std::string target;
  std::string kept;  // empty: the target did not exist before the change
};

std::optional<Note> read_note(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buffer[kMaxNoteBytes];
  std::size_t have = 0;
  while (have < sizeof buffer) {
    const ssize_t n = ::read(fd.get(), buffer + have, sizeof buffer - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  const std::string_view text(buffer, have);
  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('\n', first + 1);
  if (second == std::string_view::npos || second + 1 != text.size()) return std::nullopt;
  Note note{std::string(text.substr(0, first)),
            std::string(text.substr(first + 1, second - first - 1))};
  if (!is_entry_name(note.target) || starts_with(note.target, kPendingNotePrefix) ||
      starts_with(note.target, kKeptPreviousPrefix)) {
    return std::nullopt;
  }
  const bool kept_ok = starts_with(note.kept, kKeptPreviousPrefix) && is_entry_name(note.kept);
  if (!note.kept.empty() && !kept_ok) {
    return std::nullopt;
  }
  return note;
}

// Puts the state before the noted change back. A kept file already gone was
// put back by the change's own undo before the crash.
bool undo(int dir, const Note& note) {
  if (note.kept.empty()) {
    return ::unlinkat(dir, note.target.c_str(), 0) == 0 || errno == ENOENT;
  }
  struct stat st {};
  if (::fstatat(dir, note.kept.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  // The kept file may still be the target's own (killed before the swap):
  // the rename then changes nothing and the kept name goes with the
  // leftovers.
  return ::renameat(dir, note.kept.c_str(), dir, note.target.c_str()) == 0;
}

std::mutex& failed_undos_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, detail::FailedUndo>& failed_undos() {
  static std::map<std::string, detail::FailedUndo> undos;
  return undos;
}

}  // namespace

namespace detail {
void remember_failed_undo(const std::string& path, FailedUndo undo) {
  std::lock_guard lock(failed_undos_mutex());
  failed_undos()[path] = std::move(undo);
}
std::optional<FailedUndo> failed_undo_of(const std::string& path) {
  std::lock_guard lock(failed_undos_mutex());
  const auto found = failed_undos().find(path);
  if (found == failed_undos().end()) return std::nullopt;
  return found->second;
}
void forget_failed_undo(const std::string& path) {
  std::lock_guard lock(failed_undos_mutex());
  failed_undos().erase(path);
}
}  // namespace detail

NotedRecovery recover_noted_writes(const std::filesystem::path& directory) {
  NotedRecovery report;
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return report;
  auto names = core::directory_names(dir.get());
  if (!names) return report;

  // What an undo that failed still needs stays for the next start.
  std::set<std::string> keep;
  for (const std::string& name : *names) {
    if (!starts_with(name, kPendingNotePrefix)) continue;
    const auto note = read_note(dir.get(), name);
    if (!note) {
      // Cut while it was written: the target had not changed yet (it
      // changes only once its note is whole and flushed).
      if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++report.leftovers_removed;
      continue;
    }
    if (!undo(dir.get(), *note)) {
      keep.insert(name);
      keep.insert(note->kept);
      report.failed.push_back(note->target);
      // The next write of the target tries again before it writes.
      detail::remember_failed_undo((directory / note->target).string(), {name, note->kept});
      continue;
    }
    (void)::fsync(dir.get());
    (void)::unlinkat(dir.get(), name.c_str(), 0);
    report.undone.push_back(note->target);
  }
  (void)::fsync(dir.get());

  auto after = core::directory_names(dir.get());
  if (!after) return report;
  for (const std::string& name : *after) {
    if (keep.count(name) != 0) continue;
    const bool left = starts_with(name, kKeptPreviousPrefix) || starts_with(name, detail::kStagePrefix);
    if (!left) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++report.leftovers_removed;
  }
  (void)::fsync(dir.get());
  return report;
}

}  // namespace qorin::ops::safe_write
