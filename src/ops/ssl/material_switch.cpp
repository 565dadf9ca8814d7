#include "ops/ssl/material_switch.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <mutex>
#include <random>
#include <system_error>

#include "core/process/directory_names.hpp"
#include "core/process/unique_fd.hpp"
#include "ops/safe_write/config_tree_lock.hpp"
#include "ops/sites/model/site_paths.hpp"
#include "ops/ssl/step_hook.hpp"

namespace qorin::ops::ssl {
namespace {

namespace fs = std::filesystem;
using core::Err;
using core::UniqueFd;
using safe_write::SafeWriteError;
using testing::Step;

constexpr std::size_t kMaxNoteBytes = 256;

SslOpError failed(const std::string& what, int err) {
  return SslOpError::WriteMaterial{what + ": " + std::strerror(err)};
}

UniqueFd open_directory(int at, const char* name) {
  return UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool is_regular(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// A new file with exactly `mode` whatever the umask, flushed.
bool write_new(int dir, const std::string& name, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode));
  if (!fd) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
}

constexpr std::string_view kWriteKind = "write";
constexpr std::string_view kRemovalKind = "removal";

enum class SwitchKind { Write, Removal };

struct PendingNote {
  std::string previous;             // where the previous directory waits
  std::optional<SwitchKind> kind;   // absent in the notes of older agents
};

// "<previous directory>\n<kind>\n": what start-up needs to finish or undo
// the switch without guessing.
std::string note_text(const std::string& previous, SwitchKind kind) {
  return previous + "\n" + std::string(kind == SwitchKind::Removal ? kRemovalKind : kWriteKind) +
         "\n";
}

// The pending note of a directory. Nothing when the directory has no note
// (its switch is done). Older agents wrote the previous directory's name
// alone, without a newline.
std::optional<PendingNote> pending_note(int dir) {
  UniqueFd fd(::openat(dir, kPendingSwitchNote, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[kMaxNoteBytes];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  const std::string_view text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t end = text.find('\n');
  PendingNote note{std::string(text.substr(0, end)), std::nullopt};
  if (end != std::string_view::npos) {
    std::string_view kind = text.substr(end + 1);
    if (!kind.empty() && kind.back() == '\n') kind.remove_suffix(1);
    if (kind == kWriteKind) note.kind = SwitchKind::Write;
    if (kind == kRemovalKind) note.kind = SwitchKind::Removal;
  }
  return note;
}

// The names of the files a switch owns in a domain's directory: the key,
// the certificate, the placeholder marker and the pending note.
const std::array<std::string, 4>& owned_file_names() {
  static const std::array<std::string, 4> names = [] {
    const auto any = SiteCertificate::for_domain(core::validation::Domain::parse("x").value());
    return std::array<std::string, 4>{any.private_key.filename().string(),
                                      any.certificate.filename().string(),
                                      self_signed_marker_path(any).filename().string(),
                                      kPendingSwitchNote};
  }();
  return names;
}

bool holds_pair_file(int dir) {
  for (const std::string& name : {owned_file_names()[0], owned_file_names()[1]}) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  }
  return false;
}

bool is_switch_directory_name(std::string_view name) {
  return name.size() > kSwitchDirectoryPrefix.size() &&
         name.substr(0, kSwitchDirectoryPrefix.size()) == kSwitchDirectoryPrefix &&
         name.find('/') == std::string_view::npos;
}

// A fresh, empty, root-only directory in `root` for a switch.
std::optional<std::string> make_switch_directory(int root) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 61);
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name(kSwitchDirectoryPrefix);
    for (int i = 0; i < 8; ++i) name.push_back(kAlphabet[pick(rng)]);
    if (::mkdirat(root, name.c_str(), 0700) == 0) {
      if (::fchmodat(root, name.c_str(), 0700, 0) != 0) {
        (void)::unlinkat(root, name.c_str(), AT_REMOVEDIR);
        return std::nullopt;
      }
      return name;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

// Best effort: a leftover is removed again at the next start.
void remove_tree(const fs::path& root, const std::string& name) {
  std::error_code ignored;
  fs::remove_all(root / name, ignored);
}

// The root's missing parents, 0755 less the umask, and the root itself
// 0700 whatever made it: the mode a generation gives it too
// (create_private_directory), so the root has one mode whichever change
// came first.
bool make_root(const fs::path& root) {
  fs::path at;
  for (const auto& part : root) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return ::chmod(root.c_str(), 0700) == 0;
}

core::Result<void, SafeWriteError> validate_and_reload(safe_write::ConfigHost& host,
                                                       const Command& validate,
                                                       const Command& reload) {
  auto checked = host.run(validate.program, validate.args);
  if (!checked) return Err{std::move(checked).error()};
  if (checked->exit_status != 0) return Err{SafeWriteError::Validation{std::move(checked->stderr)}};
  return host.reload(reload);
}

// One switch of one domain's directory, from staging to commit or undo.
class Switch {
 public:
  Switch(safe_write::ConfigHost& host, fs::path root, int root_fd, std::string name)
      : host_(host), root_(std::move(root)), root_fd_(root_fd), name_(std::move(name)) {}

  SslResult<void> run(const std::optional<CertificateMaterial>& material, bool placeholder,
                      const SiteCertificate& paths, const std::vector<std::string>& kept,
                      bool live_exists, const Command& validate, const Command& reload) {
    const fs::path dir = root_ / name_;
    auto staged = make_switch_directory(root_fd_);
    if (!staged) return Err{failed("could not create a directory beside " + dir.string(), errno)};
    staged_ = *staged;
    if (auto made = fill(material, placeholder, paths, kept); !made) {
      remove_tree(root_, staged_);
      return made;
    }
    detail::reach(Step::Staged, (root_ / staged_).string());

    const unsigned flags = live_exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(root_fd_, staged_.c_str(), root_fd_, name_.c_str(), flags) != 0) {
      const int err = errno;
      remove_tree(root_, staged_);
      return Err{failed("could not put " + dir.string() + " in place", err)};
    }
    exchanged_ = live_exists;
    detail::reach(Step::Swapped, dir.string());
    if (::fsync(root_fd_) != 0) return Err{undo(SafeWriteError::Flush{}, nullptr)};
    detail::reach(Step::SwapSynced, dir.string());

    auto live = validate_and_reload(host_, validate, reload);
    if (!live) return Err{undo(std::move(live).error(), nullptr)};
    detail::reach(Step::Accepted, dir.string());

    // The switch is done once the note is gone; until then start-up undoes it.
    UniqueFd new_dir = open_directory(root_fd_, name_.c_str());
    if (!new_dir || ::unlinkat(new_dir.get(), kPendingSwitchNote, 0) != 0 ||
        ::fsync(new_dir.get()) != 0) {
      // nginx already runs on the new pair: it is told again once the
      // previous one is back.
      return Err{undo(SafeWriteError::Flush{}, &reload)};
    }
    detail::reach(Step::Committed, dir.string());
    if (exchanged_) remove_tree(root_, staged_);
    if (!material) (void)::unlinkat(root_fd_, name_.c_str(), AT_REMOVEDIR);
    return core::Unit{};
  }

 private:
  // The new directory's contents; the note last, then the directory flushed.
  SslResult<void> fill(const std::optional<CertificateMaterial>& material, bool placeholder,
                       const SiteCertificate& paths, const std::vector<std::string>& kept) {
    const fs::path at = root_ / staged_;
    UniqueFd fd = open_directory(root_fd_, staged_.c_str());
    if (!fd) return Err{failed("could not open " + at.string(), errno)};
    if (material) {
      const std::string key = paths.private_key.filename().string();
      const std::string certificate = paths.certificate.filename().string();
      if (!write_new(fd.get(), key, material->private_key_pem(), 0600)) {
        return Err{failed("could not write " + (at / key).string(), errno)};
      }
      if (!write_new(fd.get(), certificate, material->certificate_pem(), 0644)) {
        return Err{failed("could not write " + (at / certificate).string(), errno)};
      }
      // In the same directory as the pair, so a placeholder can never be
      // live without the marker that lets the next one replace it.
      const std::string marker = self_signed_marker_path(paths).filename().string();
      if (placeholder && !write_new(fd.get(), marker, kSelfSignedMarkerText, 0644)) {
        return Err{failed("could not write " + (at / marker).string(), errno)};
      }
    }
    if (!kept.empty()) {
      UniqueFd live = open_directory(root_fd_, name_.c_str());
      if (!live) return Err{failed("could not open " + (root_ / name_).string(), errno)};
      for (const std::string& name : kept) {
        if (::linkat(live.get(), name.c_str(), fd.get(), name.c_str(), 0) != 0) {
          return Err{failed("could not keep " + (root_ / name_ / name).string(), errno)};
        }
      }
    }
    const SwitchKind kind = material ? SwitchKind::Write : SwitchKind::Removal;
    if (!write_new(fd.get(), kPendingSwitchNote, note_text(staged_, kind), 0600) ||
        ::fsync(fd.get()) != 0) {
      return Err{failed("could not write " + (at / kPendingSwitchNote).string(), errno)};
    }
    return core::Unit{};
  }

  // Puts the previous directory back (or, where there was none, takes the
  // new one away) and returns `cause`, or RollbackFailed when that fails.
  SslOpError undo(SafeWriteError cause, const Command* reload_again) {
    std::string refused = staged_;
    bool back = false;
    int err = 0;
    if (exchanged_) {
      back = ::renameat2(root_fd_, staged_.c_str(), root_fd_, name_.c_str(), RENAME_EXCHANGE) == 0;
      err = errno;
    } else if (auto parked = make_switch_directory(root_fd_)) {
      refused = *parked;
      back = ::renameat(root_fd_, name_.c_str(), root_fd_, refused.c_str()) == 0;
      err = errno;
      if (!back) remove_tree(root_, refused);
    } else {
      err = errno;
    }
    if (!back) {
      return SslOpError::from_safe_write(SafeWriteError::rollback_failed(
          std::move(cause), "could not put the previous " + (root_ / name_).string() +
                                " back: " + std::strerror(err)));
    }
    (void)::fsync(root_fd_);
    detail::reach(Step::SwappedBack, (root_ / name_).string());
    remove_tree(root_, refused);
    if (reload_again) (void)host_.reload(*reload_again);
    return SslOpError::from_safe_write(cause);
  }

  safe_write::ConfigHost& host_;
  fs::path root_;
  int root_fd_;
  std::string name_;
  std::string staged_;
  bool exchanged_ = false;
};

}  // namespace

SslResult<void> switch_material(safe_write::ConfigHost& host, const SiteCertificate& paths,
                                const std::optional<CertificateMaterial>& material,
                                const Command& validate, const Command& reload,
                                bool placeholder) {
  const fs::path dir = paths.private_key.parent_path();
  if (dir.empty() || !dir.has_filename() || dir.parent_path().empty()) {
    return Err{SslOpError(SslOpError::WriteMaterial{"the certificate path has no directory"})};
  }
  const fs::path root = dir.parent_path();
  const std::string name = dir.filename().string();
  const std::string owned[] = {paths.private_key.filename().string(),
                               paths.certificate.filename().string(),
                               self_signed_marker_path(paths).filename().string(),
                               kPendingSwitchNote};

  std::lock_guard lock(safe_write::CONFIG_WRITES);
  if (auto settled = host.settle(reload); !settled) {
    return Err{SslOpError::from_safe_write(std::move(settled).error())};
  }
  if (material && !make_root(root)) return Err{failed("could not create " + root.string(), errno)};
  UniqueFd root_fd = open_directory(AT_FDCWD, root.c_str());
  if (!root_fd) {
    if (!material && errno == ENOENT) return core::Unit{};
    return Err{failed("could not open " + root.string(), errno)};
  }
  UniqueFd live = open_directory(root_fd.get(), name.c_str());
  if (!live && errno != ENOENT) return Err{failed("could not open " + dir.string(), errno)};

  // What the directory holds besides the material stays with it.
  std::vector<std::string> kept;
  bool holds_material = false;
  if (live) {
    auto names = core::directory_names(live.get());
    if (!names) {
      return Err{failed("could not list " + dir.string(), names.error().raw_os_error())};
    }
    for (const std::string& entry : *names) {
      if (std::find(std::begin(owned), std::end(owned), entry) != std::end(owned)) {
        holds_material = holds_material || entry != kPendingSwitchNote;
      } else if (is_regular(live.get(), entry)) {
        kept.push_back(entry);
      }
    }
  }
  if (!material && !holds_material) {
    if (live) (void)::unlinkat(root_fd.get(), name.c_str(), AT_REMOVEDIR);
    return core::Unit{};
  }
  const bool live_exists = live.valid();
  live.reset();
  Switch one(host, root, root_fd.get(), name);
  return one.run(material, placeholder, paths, kept, live_exists, validate, reload);
}

MaterialRecovery recover_material_switches(const fs::path& root) {
  MaterialRecovery report;
  UniqueFd root_fd = open_directory(AT_FDCWD, root.c_str());
  if (!root_fd) return report;
  auto names = core::directory_names(root_fd.get());
  if (!names) return report;

  // The previous directory of a switch that could not be undone is all
  // that is left of the old pair: it stays for whoever mends it by hand.
  std::set<std::string> keep;
  for (const std::string& name : *names) {
    if (name.empty() || name.front() == '.') continue;
    UniqueFd dir = open_directory(root_fd.get(), name.c_str());
    if (!dir) continue;
    const auto note = pending_note(dir.get());
    if (!note) continue;
    // A note from before the kind was recorded: a switch that staged no
    // key and no certificate was a removal. The directory is root's alone,
    // so what it holds is the switch's own doing.
    const SwitchKind kind =
        note->kind.value_or(holds_pair_file(dir.get()) ? SwitchKind::Write : SwitchKind::Removal);
    if (kind == SwitchKind::Removal) {
      // A removal goes forward: the material was on its way out because
      // its site is gone, and putting it back would leave a key that no
      // later operation ever removes, waiting for the name's next owner.
      // The previous directory goes with the leftovers below.
      const bool done =
          ::unlinkat(dir.get(), kPendingSwitchNote, 0) == 0 && ::fsync(dir.get()) == 0;
      if (!done) keep.insert(note->previous);
      (done ? report.completed : report.failed).push_back(name);
      continue;
    }
    dir.reset();
    bool undone = false;
    if (is_switch_directory_name(note->previous) && is_directory(root_fd.get(), note->previous)) {
      undone = ::renameat2(root_fd.get(), note->previous.c_str(), root_fd.get(), name.c_str(),
                           RENAME_EXCHANGE) == 0;
    } else if (auto parked = make_switch_directory(root_fd.get())) {
      // There was no directory before this switch: the new one goes.
      undone = ::renameat(root_fd.get(), name.c_str(), root_fd.get(), parked->c_str()) == 0;
    }
    if (!undone) keep.insert(note->previous);
    (undone ? report.undone : report.failed).push_back(name);
  }
  (void)::fsync(root_fd.get());

  auto after = core::directory_names(root_fd.get());
  if (!after) return report;
  for (const std::string& name : *after) {
    const std::string_view view = name;
    if (view.empty() || keep.count(name) != 0) continue;
    if (is_switch_directory_name(view) ||
        view.substr(0, kGenerationDirectoryPrefix.size()) == kGenerationDirectoryPrefix) {
      std::error_code error;
      if (fs::remove_all(root / name, error) != static_cast<std::uintmax_t>(-1) && !error) {
        ++report.leftovers_removed;
      }
    } else if (view.front() != '.') {
      // Only an empty one goes, as after a finished removal.
      (void)::unlinkat(root_fd.get(), name.c_str(), AT_REMOVEDIR);
    }
  }
  return report;
}

std::vector<std::string> remove_orphaned_material(const fs::path& root,
                                                  const fs::path& vhost_directory,
                                                  const std::set<std::string>& kept) {
  std::vector<std::string> removed;
  UniqueFd root_fd = open_directory(AT_FDCWD, root.c_str());
  if (!root_fd) return removed;
  // Without the vhost directory no site can be told to be gone.
  UniqueFd vhosts = open_directory(AT_FDCWD, vhost_directory.c_str());
  if (!vhosts) return removed;
  auto names = core::directory_names(root_fd.get());
  if (!names) return removed;
  for (const std::string& name : *names) {
    if (name.empty() || name.front() == '.' || kept.contains(name)) continue;
    const std::string vhost = name + std::string(sites::kVhostSuffix);
    struct stat st {};
    if (::fstatat(vhosts.get(), vhost.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      continue;
    }
    UniqueFd dir = open_directory(root_fd.get(), name.c_str());
    if (!dir) continue;
    bool any = false;
    for (const std::string& file : owned_file_names()) {
      any = ::unlinkat(dir.get(), file.c_str(), 0) == 0 || any;
    }
    (void)::fsync(dir.get());
    dir.reset();
    (void)::unlinkat(root_fd.get(), name.c_str(), AT_REMOVEDIR);
    if (any) removed.push_back(name);
  }
  (void)::fsync(root_fd.get());
  return removed;
}

}  // namespace qorin::ops::ssl
