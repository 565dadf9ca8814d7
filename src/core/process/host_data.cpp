#include "core/process/host_data.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <optional>
#include <set>
#include <utility>

#include "core/process/account_work.hpp"
#include "core/process/unique_fd.hpp"
#include "core/text/decimal.hpp"
#include "core/text/lines.hpp"

namespace qorin::core::utils {

// ---- system_accounts -----------------------------------------------------------

std::vector<SystemAccount> system_accounts(std::string_view text) {
  std::vector<SystemAccount> records;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
    }
    std::string_view fields[6];
    std::size_t count = 0;
    std::size_t pos = 0;
    for (;;) {
      std::size_t colon = line.find(':', pos);
      std::string_view field =
          line.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
      if (count < 6) fields[count] = field;
      ++count;
      if (colon == std::string_view::npos) break;
      pos = colon + 1;
    }
    if (count < 6 || fields[0].empty()) continue;
    auto uid = text::parse_u32(fields[2]);
    if (!uid) continue;
    auto gid = text::parse_u32(fields[3]);
    if (!gid) continue;
    records.push_back(SystemAccount{std::string(fields[0]), std::string(fields[5]), *uid, *gid});
  }
  return records;
}

bool primary_group_is_own(const std::vector<SystemAccount>& users, std::string_view group, std::string_view name,
                          std::uint32_t uid, std::uint32_t gid) {
  for (const SystemAccount& entry : users) {
    if (entry.gid == gid && entry.uid != uid) return false;
  }
  int named = 0;
  for (std::string_view line : text::lines(group)) {
    // NAME:PASSWORD:GID:MEMBERS
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    const std::size_t third = second == std::string_view::npos ? second : line.find(':', second + 1);
    if (third == std::string_view::npos) continue;
    if (text::parse_u32(line.substr(second + 1, third - second - 1)) != gid) continue;
    if (line.substr(0, first) != name || line.substr(third + 1).find_first_not_of(" \t") != std::string_view::npos) {
      return false;
    }
    ++named;
  }
  return named == 1;
}

int chmod_through_proc(int dir, const char* name, mode_t mode) {
  UniqueFd entry(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.valid()) return -1;
  struct stat st {};
  if (::fstat(entry.get(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(entry.get());
  return ::chmod(proc.c_str(), mode);
}

// ---- directory_size ----------------------------------------------------------------

namespace {

// The mode of `name` in `dir`, never through a link, also where glibc
// lacks AT_SYMLINK_NOFOLLOW for fchmodat (see chmod_through_proc).
int chmod_no_follow(int dir, const char* name, mode_t mode) {
  if (::fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
  return chmod_through_proc(dir, name, mode);
}

// O_NOFOLLOW refuses a link planted in place of a directory, O_DIRECTORY
// refuses anything else (a FIFO is refused before it could block the open),
// and O_NONBLOCK is a second guard against blocking.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Directory descriptors one walk keeps open at most; deeper branch points are
// closed and reopened by name when the walk comes back to them.
constexpr std::size_t kOpenDirectoryBudget = 64;

constexpr std::size_t kDirentBuffer = 256 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

struct Frame {
  UniqueFd fd;  // invalid while closed to stay within the budget
  dev_t dev = 0;
  ino_t ino = 0;
  bool identity_known = false;
  // Names leading from the directory of the frame below to this one (more
  // than one where directories with a single subdirectory were passed).
  std::vector<std::string> route;
  // Subdirectories still to visit.
  std::vector<std::string> pending;
};

class TreeWalk {
 public:
  TreeWalk() = default;
  explicit TreeWalk(const TreeMeasure& how) : how_(how) {}
  // The removing walk: every entry below the root is removed, directories
  // once they are empty. Errors do not stop it (see removal_error).
  static TreeWalk removing() {
    TreeWalk walk;
    walk.remove_ = true;
    return walk;
  }
  // The disarming walk: every regular file owned by `uid` or by `gid` loses
  // its set-user-id and set-group-id bits; nothing on another file system
  // than the root's is entered.
  static TreeWalk disarming(std::uint32_t uid, std::uint32_t gid) {
    TreeWalk walk;
    walk.how_.same_device_only = true;
    walk.disarm_ = std::pair{uid, gid};
    return walk;
  }
  std::uint64_t disarmed() const { return disarmed_; }
  // The handing-over walk: every entry below the root gets `uid`:`gid` (see
  // hand_over_tree); the first entry that cannot be changed ends the walk.
  static TreeWalk handing_over(std::uint32_t uid, std::uint32_t gid) {
    TreeWalk walk;
    walk.how_.same_device_only = true;
    walk.how_.strict = true;
    walk.hand_over_ = std::pair{uid, gid};
    return walk;
  }
  // Gives one entry, described by `st`, to the new owner, by its name in
  // `dir` without following a link; an entry that had set-id bits gets its
  // whole mode back (root's change of owner clears them on a file).
  bool hand_over(int dir, const char* name, const struct stat& st) {
    // An empty name stands for `dir` itself.
    const int flags = *name == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    if (::fchownat(dir, name, hand_over_->first, hand_over_->second, flags) != 0) {
      fail(errno);
      return false;
    }
    if (S_ISLNK(st.st_mode) || (st.st_mode & (S_ISUID | S_ISGID)) == 0) return true;
    const int changed = *name == '\0' ? ::fchmod(dir, st.st_mode & 07777)
                                      : chmod_no_follow(dir, name, st.st_mode & 07777);
    if (changed != 0) {
      fail(errno);
      return false;
    }
    return true;
  }

  std::uint64_t run(UniqueFd root) {
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) {
      fail(errno);
      return total_;
    }
    root_dev_ = st.st_dev;
    if (how_.usage) count_usage(st);
    Frame first;
    first.fd = std::move(root);
    scan(first);
    if (!first.pending.empty()) {
      stack_.push_back(std::move(first));
      open_ = 1;
    }
    while (!stack_.empty() && !failure_) {
      // Work its account's deletion or login lock ended stops here: a
      // strict walk fails, any other ends with what it counted so far.
      if (account_work_cancelled()) {
        fail(ECANCELED);
        break;
      }
      step();
    }
    return total_;
  }

  // The first failure of a strict walk.
  const std::optional<IoError>& failure() const { return failure_; }
  // The first failure of a removing walk.
  const std::optional<IoError>& removal_error() const { return removal_error_; }
  std::uint64_t allocated() const { return allocated_; }
  std::uint64_t inodes() const { return inodes_; }

 private:
  void step() {
    if (stack_.back().pending.empty()) {
      // Done with this directory; a removing walk removes it from its
      // parent, which is the frame below (routes are single names there).
      std::string name;
      if (remove_ && stack_.size() > 1) name = stack_.back().route.back();
      pop();
      if (!name.empty()) {
        if (!stack_.back().fd.valid() && !reopen_top()) {
          removal_failed(ENOTEMPTY);
          return;
        }
        remove_directory(stack_.back().fd.get(), name.c_str());
      }
      return;
    }
    if (!stack_.back().fd.valid() && !reopen_top()) return;

    Frame& top = stack_.back();
    std::string name = std::move(top.pending.back());
    top.pending.pop_back();
    Frame next;
    next.fd.reset(::openat(top.fd.get(), name.c_str(), kDirFlags));
    if (!next.fd.valid()) {
      // Gone, or no longer a directory: its owner changed it meanwhile.
      // Anything else is a directory that cannot be read.
      const int error = errno;
      if (remove_) {
        // What replaced the directory (a link to anywhere) is removed
        // itself, never followed.
        if (error == ENOTDIR || error == ELOOP) {
          remove_entry(top.fd.get(), name.c_str());
        } else if (error != ENOENT) {
          removal_failed(error);
        }
        return;
      }
      if (error != ENOENT && error != ENOTDIR && error != ELOOP) fail(error);
      return;
    }
    if (how_.same_device_only) {
      // A file system mounted here after the listing is still another one.
      struct stat st {};
      if (::fstat(next.fd.get(), &st) != 0) {
        fail(errno);
        return;
      }
      if (st.st_dev != root_dev_) return;
    }
    scan(next);
    if (next.pending.empty()) {  // a leaf: its descriptor closes here
      if (remove_) {
        next.fd.reset();
        remove_directory(top.fd.get(), name.c_str());
      }
      return;
    }

    if (top.pending.empty() && !remove_) {
      // The parent has nothing left to visit: the child takes its place, so a
      // long chain of single subdirectories holds one descriptor, not one per
      // level.
      next.route = std::move(top.route);
      next.route.push_back(std::move(name));
      pop();
    } else {
      next.route.push_back(std::move(name));
    }
    stack_.push_back(std::move(next));
    ++open_;
    if (open_ > kOpenDirectoryBudget) close_oldest();
  }

  void pop() {
    if (stack_.back().fd.valid()) --open_;
    stack_.pop_back();
  }

  // Closes the lowest open descriptor above the bottom frame, which always
  // stays open as the anchor for reopening.
  void close_oldest() {
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      Frame& f = stack_[i];
      if (!f.fd.valid()) continue;
      struct stat st {};
      if (::fstat(f.fd.get(), &st) == 0) {
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        f.identity_known = true;
      }
      f.fd.reset();
      --open_;
      return;
    }
  }

  // Reopens the top frame by walking down from the nearest open frame below
  // it, keeping the last few reopened descriptors for the frames that follow.
  // Each reopened directory must be the very directory that was closed; when
  // one is not (its owner moved things meanwhile), the frames from there up
  // are dropped and what they still held is left out.
  bool reopen_top() {
    const std::size_t top = stack_.size() - 1;
    std::size_t anchor = top;
    while (!stack_[anchor].fd.valid()) --anchor;  // stack_[0] is always open
    const std::size_t keep_from = top >= kOpenDirectoryBudget / 2 ? top - kOpenDirectoryBudget / 2 : 0;
    int current = stack_[anchor].fd.get();
    UniqueFd held;  // a reopened directory passed through but not kept
    for (std::size_t m = anchor + 1; m <= top; ++m) {
      Frame& f = stack_[m];
      bool ok = f.identity_known && !f.route.empty();
      UniqueFd walked;
      int base = current;
      for (std::size_t r = 0; ok && r < f.route.size(); ++r) {
        UniqueFd next(::openat(base, f.route[r].c_str(), kDirFlags));
        ok = next.valid();
        walked = std::move(next);
        base = walked.get();
      }
      if (ok) {
        struct stat st {};
        ok = ::fstat(walked.get(), &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino;
      }
      if (!ok) {
        while (stack_.size() > m) pop();
        return false;
      }
      if (m >= keep_from) {
        f.fd = std::move(walked);
        ++open_;
        current = f.fd.get();
      } else {
        held = std::move(walked);
        current = held.get();
      }
    }
    while (open_ > kOpenDirectoryBudget) close_oldest();
    return stack_.back().fd.valid();
  }

  // Reads every entry of the frame's directory: regular files are added to
  // the total, subdirectories noted for later, everything else counts 0
  // (or its own size, with count_every_entry).
  void scan(Frame& frame) {
    const int fd = frame.fd.get();
    for (;;) {
      ssize_t n = ::getdents64(fd, buffer_.data(), buffer_.size());
      // A directory removed while it is read gives ENOENT: it vanished.
      if (n < 0 && errno != ENOENT) fail(errno);
      if (n <= 0) return;  // end, or an unreadable directory: keep what was read
      for (ssize_t off = 0; off < n;) {
        auto* entry = reinterpret_cast<struct dirent64*>(buffer_.data() + off);
        off += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (remove_) {
          // Anything but a directory goes at once (a link itself, never
          // what it names); a directory is entered first.
          if (entry->d_type == DT_DIR || !remove_entry(fd, name)) frame.pending.emplace_back(name);
          continue;
        }
        if (hand_over_) {
          handed_entry(frame, fd, name);
          if (failure_) return;
          continue;
        }
        if (disarm_ && (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN)) {
          disarm_entry(frame, fd, name);
          continue;
        }
        if (how_.same_device_only || how_.count_every_entry || how_.usage) {
          measured_entry(frame, fd, name);
          if (failure_) return;
          continue;
        }
        switch (entry->d_type) {
          case DT_DIR:
            frame.pending.emplace_back(name);
            break;
          case DT_REG:
          case DT_UNKNOWN: {
            struct stat st {};
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) break;
            if (S_ISREG(st.st_mode)) {
              total_ = saturating_add(total_, static_cast<std::uint64_t>(st.st_size));
            } else if (S_ISDIR(st.st_mode)) {
              frame.pending.emplace_back(name);
            }
            break;
          }
          default:
            break;  // links, FIFOs, sockets and devices count 0
        }
      }
    }
  }

  // One entry read by its metadata, for the counts that d_type cannot give:
  // the device of a directory, the size of anything that is not a regular
  // file.
  void measured_entry(Frame& frame, int fd, const char* name) {
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) fail(errno);
      return;
    }
    if (how_.usage && (!how_.same_device_only || st.st_dev == root_dev_)) count_usage(st);
    if (S_ISDIR(st.st_mode)) {
      if (!how_.same_device_only || st.st_dev == root_dev_) frame.pending.emplace_back(name);
      return;
    }
    if (S_ISREG(st.st_mode) || how_.count_every_entry) {
      total_ = saturating_add(total_, static_cast<std::uint64_t>(st.st_size));
    }
  }

  // A regular file of the owner's loses both set-id bits. The change goes
  // through a descriptor that names the very inode that was checked, never
  // the name again, and the file is never opened for reading: an open
  // could wait on a lease its owner holds.
  void disarm_entry(Frame& frame, int fd, const char* name) {
    const auto armed = [this](const struct stat& st) {
      return S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)) != 0 &&
             (st.st_uid == disarm_->first || st.st_gid == disarm_->second);
    };
    struct stat listed {};
    if (::fstatat(fd, name, &listed, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(listed.st_mode)) {
      // It became a directory since it was listed: entered like any other.
      frame.pending.emplace_back(name);
      return;
    }
    if (!armed(listed)) return;
    UniqueFd file(::openat(fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !armed(st)) return;
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    if (::chmod(self.c_str(), st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) == 0) ++disarmed_;
  }

  // One entry of a handing-over walk, read by its metadata without
  // following a link; a directory is entered once it is handed over.
  void handed_entry(Frame& frame, int fd, const char* name) {
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      fail(errno);
      return;
    }
    if (hand_over(fd, name, st) && S_ISDIR(st.st_mode)) frame.pending.emplace_back(name);
  }

  // Under `strict` the first failure ends the walk.
  void fail(int error) {
    if (how_.strict && !failure_) failure_ = IoError::from_errno(error);
  }

  // One inode's blocks, once however many links name it.
  void count_usage(const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !seen_.emplace(st.st_dev, st.st_ino).second) return;
    allocated_ = saturating_add(allocated_, static_cast<std::uint64_t>(st.st_blocks) * 512u);
    inodes_ = saturating_add(inodes_, 1);
  }

  void removal_failed(int error) {
    if (!removal_error_) removal_error_ = IoError::from_errno(error);
  }

  // Removes an entry that is not a directory. False (nothing removed) when
  // it is one after all: its owner made it one since it was listed.
  bool remove_entry(int dir, const char* name) {
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
    if (errno == EISDIR) return false;
    removal_failed(errno);
    return true;
  }

  // Removes an emptied directory; what its owner put in its place meanwhile
  // (a link, a file) is removed itself.
  void remove_directory(int dir, const char* name) {
    if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    if (errno == ENOTDIR) {
      remove_entry(dir, name);
      return;
    }
    removal_failed(errno);
  }

  TreeMeasure how_{};
  dev_t root_dev_ = 0;
  std::optional<IoError> failure_;
  std::vector<Frame> stack_;
  std::size_t open_ = 0;
  std::uint64_t total_ = 0;
  bool remove_ = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> disarm_;  // uid, gid
  std::uint64_t disarmed_ = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> hand_over_;  // uid, gid
  std::optional<IoError> removal_error_;
  std::uint64_t allocated_ = 0;
  std::uint64_t inodes_ = 0;
  std::set<std::pair<dev_t, ino_t>> seen_;  // inodes with more than one link, counted
  std::vector<char> buffer_ = std::vector<char>(kDirentBuffer);
};

}  // namespace

std::uint64_t directory_size(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return 0;
  const std::string p(path);
  UniqueFd root(::open(p.c_str(), kDirFlags));
  if (!root.valid()) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      return static_cast<std::uint64_t>(st.st_size);
    }
    return 0;
  }
  return TreeWalk{}.run(std::move(root));
}

Result<std::uint64_t, IoError> measure_tree(std::string_view path, const TreeMeasure& how) {
  if (path.find('\0') != std::string_view::npos) {
    return Err{IoError::custom(IoError::Kind::InvalidInput,
                               "file name contained an unexpected NUL byte")};
  }
  UniqueFd root(::open(std::string(path).c_str(), kDirFlags));
  if (!root.valid()) return Err{IoError::last()};
  TreeWalk walk(how);
  const std::uint64_t total = walk.run(std::move(root));
  if (walk.failure()) return Err{*walk.failure()};
  return total;
}

Result<TreeUsage, IoError> measure_tree_usage(std::string_view path, TreeMeasure how) {
  if (path.find('\0') != std::string_view::npos) {
    return Err{IoError::custom(IoError::Kind::InvalidInput,
                               "file name contained an unexpected NUL byte")};
  }
  how.usage = true;
  UniqueFd root(::open(std::string(path).c_str(), kDirFlags));
  if (!root.valid()) return Err{IoError::last()};
  TreeWalk walk(how);
  TreeUsage usage;
  usage.apparent_bytes = walk.run(std::move(root));
  if (walk.failure()) return Err{*walk.failure()};
  usage.allocated_bytes = walk.allocated();
  usage.inodes = walk.inodes();
  return usage;
}

std::uint64_t disarm_set_id_files(std::string_view path, std::uint32_t uid, std::uint32_t gid) {
  if (path.find('\0') != std::string_view::npos) return 0;
  const std::string p(path);
  UniqueFd root(::open(p.c_str(), kDirFlags));
  if (!root.valid()) return 0;
  TreeWalk walk = TreeWalk::disarming(uid, gid);
  walk.run(std::move(root));
  return walk.disarmed();
}

Result<void, IoError> hand_over_tree(std::string_view path, std::uint32_t uid, std::uint32_t gid) {
  if (path.find('\0') != std::string_view::npos) {
    return Err{IoError::custom(IoError::Kind::InvalidInput,
                               "file name contained an unexpected NUL byte")};
  }
  UniqueFd root(::open(std::string(path).c_str(), kDirFlags));
  if (!root.valid()) return Err{IoError::last()};
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return Err{IoError::last()};
  // The root's own descriptor outlives the walk, which takes the first.
  UniqueFd top(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  if (!top.valid()) return Err{IoError::last()};
  TreeWalk walk = TreeWalk::handing_over(uid, gid);
  walk.run(std::move(root));
  if (walk.failure()) return Err{*walk.failure()};
  if (!walk.hand_over(top.get(), "", st)) return Err{*walk.failure()};
  return Unit{};
}

Result<void, IoError> remove_tree(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Err{IoError::custom(IoError::Kind::InvalidInput,
                               "file name contained an unexpected NUL byte")};
  }
  std::string whole(path);
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  const std::size_t slash = whole.rfind('/');
  const std::string parent_path =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : whole.substr(0, slash));
  const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return Err{IoError::custom(IoError::Kind::InvalidInput, "not a removable path")};
  }
  UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    if (errno == ENOENT) return Unit{};
    return Err{IoError::last()};
  }
  UniqueFd root(::openat(parent.get(), name.c_str(), kDirFlags));
  if (!root.valid()) {
    const int error = errno;
    if (error == ENOENT) return Unit{};
    // A link, a file: the entry itself goes.
    if (error == ENOTDIR || error == ELOOP) {
      if (::unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT) return Unit{};
      return Err{IoError::last()};
    }
    return Err{IoError::from_errno(error)};
  }
  TreeWalk walk = TreeWalk::removing();
  walk.run(std::move(root));
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    const int error = errno;
    if (error == ENOTDIR && ::unlinkat(parent.get(), name.c_str(), 0) == 0) return Unit{};
    if (walk.removal_error()) return Err{*walk.removal_error()};
    return Err{IoError::from_errno(error)};
  }
  if (walk.removal_error()) return Err{*walk.removal_error()};
  return Unit{};
}

// ---- available_bytes, current_uid ------------------------------------------------------

Result<std::uint64_t, IoError> available_from_counts(std::uint64_t available_blocks,
                                                     std::uint64_t fragment_size,
                                                     std::uint64_t block_size) {
  const std::uint64_t unit = fragment_size != 0 ? fragment_size : block_size;
  std::uint64_t bytes;
  if (__builtin_mul_overflow(available_blocks, unit, &bytes)) {
    return Err{IoError::custom(IoError::Kind::InvalidData, "filesystem size overflows u64")};
  }
  return bytes;
}

Result<std::uint64_t, IoError> available_bytes(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Err{IoError::custom(IoError::Kind::InvalidInput,
                               "file name contained an unexpected NUL byte")};
  }
  struct statfs fs {};
  if (::statfs(std::string(path).c_str(), &fs) != 0) return Err{IoError::last()};
  return available_from_counts(static_cast<std::uint64_t>(fs.f_bavail),
                               static_cast<std::uint64_t>(fs.f_frsize),
                               static_cast<std::uint64_t>(fs.f_bsize));
}

Result<std::uint32_t, IoError> current_uid() {
  struct stat st {};
  if (::stat("/proc/self", &st) != 0) return Err{IoError::last()};
  return static_cast<std::uint32_t>(st.st_uid);
}

}  // namespace qorin::core::utils
