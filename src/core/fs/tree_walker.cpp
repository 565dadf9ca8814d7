#include "core/fs/tree_walker.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "core/process/account_work.hpp"

namespace qorin::core::fs {

namespace {

constexpr std::size_t kDirentBuffer = 256 * 1024;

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

class Walker {
 public:
  Walker(TreeVisitor& visitor, const WalkOptions& options)
      : visitor_(visitor), options_(options), budget_(std::max<std::size_t>(options.open_directories, 2)) {}

  bool run(UniqueFd root) {
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) {
      visitor_.fault(WalkFault::RootUnreadable, errno);
      return false;
    }
    root_dev_ = st.st_dev;
    visitor_.started(st);
    Frame first;
    first.fd = std::move(root);
    scan(first);
    if (!first.pending.empty() && !stopped_) {
      stack_.push_back(std::move(first));
      open_ = 1;
    }
    while (!stack_.empty() && !stopped_) {
      if (options_.cancellable && account_work_cancelled()) {
        visitor_.fault(WalkFault::Cancelled, ECANCELED);
        stopped_ = true;
        break;
      }
      step();
    }
    return !stopped_;
  }

 private:
  void step() {
    if (stack_.back().pending.empty()) {
      // Done with this directory; a post-order walk leaves it in its
      // parent, which is the frame below (routes are single names there).
      std::string name;
      if (options_.post_order && stack_.size() > 1) name = stack_.back().route.back();
      pop();
      if (!name.empty()) {
        if (!stack_.back().fd.valid() && !reopen_top()) return;
        visitor_.left(stack_.back().fd.get(), name.c_str());
      }
      return;
    }
    if (!stack_.back().fd.valid() && !reopen_top()) return;

    Frame& top = stack_.back();
    std::string name = std::move(top.pending.back());
    top.pending.pop_back();
    Frame next;
    next.fd.reset(::openat(top.fd.get(), name.c_str(), kWalkDirectoryFlags));
    if (!next.fd.valid()) {
      if (visitor_.not_entered(top.fd.get(), name.c_str(), errno) == Visit::Stop) stopped_ = true;
      return;
    }
    if (options_.same_device_only) {
      // A file system mounted here after the listing is still another one.
      struct stat st {};
      if (::fstat(next.fd.get(), &st) != 0) {
        if (!visitor_.fault(WalkFault::DirectoryUnstatable, errno)) stopped_ = true;
        return;
      }
      if (st.st_dev != root_dev_) return;
    }
    scan(next);
    if (stopped_) return;
    if (next.pending.empty()) {  // a leaf: its descriptor closes here
      if (options_.post_order) {
        next.fd.reset();
        visitor_.left(top.fd.get(), name.c_str());
      }
      return;
    }

    if (top.pending.empty() && !options_.post_order) {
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
    if (open_ > budget_) close_oldest();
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
  // are dropped and the visitor is told (WalkFault::DirectoryLost).
  bool reopen_top() {
    const std::size_t top = stack_.size() - 1;
    std::size_t anchor = top;
    while (!stack_[anchor].fd.valid()) --anchor;  // stack_[0] is always open
    const std::size_t keep_from = top >= budget_ / 2 ? top - budget_ / 2 : 0;
    int current = stack_[anchor].fd.get();
    UniqueFd held;  // a reopened directory passed through but not kept
    for (std::size_t m = anchor + 1; m <= top; ++m) {
      Frame& f = stack_[m];
      int error = ESTALE;
      bool ok = f.identity_known && !f.route.empty();
      UniqueFd walked;
      int base = current;
      for (std::size_t r = 0; ok && r < f.route.size(); ++r) {
        UniqueFd next(::openat(base, f.route[r].c_str(), kWalkDirectoryFlags));
        ok = next.valid();
        if (!ok) error = errno;
        walked = std::move(next);
        base = walked.get();
      }
      if (ok) {
        struct stat st {};
        if (::fstat(walked.get(), &st) != 0) {
          ok = false;
          error = errno;
        } else {
          ok = st.st_dev == f.dev && st.st_ino == f.ino;
        }
      }
      if (!ok) {
        while (stack_.size() > m) pop();
        lost(error);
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
    while (open_ > budget_) close_oldest();
    return stack_.back().fd.valid();
  }

  void lost(int error) {
    if (!visitor_.fault(WalkFault::DirectoryLost, error)) stopped_ = true;
  }

  // Reads every entry of the frame's directory and gives each to the
  // visitor; those it enters are noted for later.
  void scan(Frame& frame) {
    const int fd = frame.fd.get();
    for (;;) {
      ssize_t n = ::getdents64(fd, buffer_.data(), buffer_.size());
      // A directory removed while it is read gives ENOENT: it vanished.
      if (n < 0 && errno != ENOENT && !visitor_.fault(WalkFault::DirectoryUnreadable, errno)) stopped_ = true;
      if (n <= 0) return;  // end, or an unreadable directory: keep what was read
      for (ssize_t off = 0; off < n;) {
        auto* entry = reinterpret_cast<struct dirent64*>(buffer_.data() + off);
        off += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        switch (visitor_.entry(fd, name, entry->d_type)) {
          case Visit::Skip:
            break;
          case Visit::Enter:
            frame.pending.emplace_back(name);
            break;
          case Visit::Stop:
            stopped_ = true;
            return;
        }
      }
    }
  }

  TreeVisitor& visitor_;
  const WalkOptions options_;
  const std::size_t budget_;
  dev_t root_dev_ = 0;
  bool stopped_ = false;
  std::vector<Frame> stack_;
  std::size_t open_ = 0;
  std::vector<char> buffer_ = std::vector<char>(kDirentBuffer);
};

}  // namespace

bool walk_tree(UniqueFd root, TreeVisitor& visitor, const WalkOptions& options) {
  return Walker(visitor, options).run(std::move(root));
}

}  // namespace qorin::core::fs
