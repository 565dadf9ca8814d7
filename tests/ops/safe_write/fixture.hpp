// A temporary tree and a scriptable ConfigHost for the transactional writes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/safe_write/safe_write.hpp"

namespace qorin::ops::safe_write::test {

inline std::string slurp(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + path);
  // Read straight into a string of the file's size: targets of megabytes
  // would otherwise be copied from a buffer, and again at every growth.
  struct stat st {};
  if (::fstat(::fileno(f), &st) == 0 && st.st_size > 0) {
    out.resize(static_cast<size_t>(st.st_size));
    out.resize(std::fread(out.data(), 1, out.size(), f));
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Where the symbolic link at `path` points; empty when `path` is no link.
inline std::string link_text(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return st.st_mode & 07777;
}

// Creates `path` with exactly `mode`, whatever the umask.
inline void put(const std::string& path, const std::string& bytes, unsigned mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fchmod(fd, mode) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot write " + path);
  }
  ::close(fd);
}

class TempTree {
 public:
  TempTree() {
    char path[] = "/tmp/qorin-safe-write.XXXXXX";
    if (!::mkdtemp(path)) throw std::runtime_error("mkdtemp failed");
    root_ = path;
  }
  ~TempTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  std::string operator/(const std::string& name) const { return root_ + "/" + name; }
  const std::string& root() const { return root_; }

  // Every name in a directory, so a test can see that no temporary file was
  // left behind.
  static std::vector<std::string> entries_of(const std::string& directory) {
    std::vector<std::string> names;
    DIR* d = ::opendir(directory.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }
  static bool has_temp_files_in(const std::string& directory) {
    for (const std::string& n : entries_of(directory))
      if (n.rfind(".qorin-safe-write-", 0) == 0) return true;
    return false;
  }
  std::vector<std::string> entries() const { return entries_of(root_); }
  bool has_temp_files() const { return has_temp_files_in(root_); }

 private:
  std::string root_;
};

// Answers each command from a script: by default every command succeeds. A
// test replaces `on_validate` / `on_reload` to fail, or to act on the tree
// while the lock is held.
class FakeHost : public ConfigHost {
 public:
  using Handler = std::function<core::Result<CommandOutcome, SafeWriteError>()>;

  static CommandOutcome exited(int status, std::string err = "", std::string out = "") {
    CommandOutcome o;
    o.exit_status = status;
    o.stderr = std::move(err);
    o.stdout = std::move(out);
    return o;
  }

  core::Result<CommandOutcome, SafeWriteError> run(const std::string& program,
                                                   const std::vector<std::string>& args) override {
    std::string call = program;
    for (const std::string& a : args) call += " " + a;
    calls.push_back(call);
    if (program == validate.program) return on_validate ? on_validate() : exited(0);
    if (program == reload.program) return on_reload ? on_reload() : exited(0);
    return exited(0);
  }

  Command validate{"/usr/sbin/nginx", {"-t"}};
  Command reload{"/usr/bin/systemctl", {"reload", "nginx.service"}};
  Handler on_validate;
  Handler on_reload;
  std::vector<std::string> calls;
};

}  // namespace qorin::ops::safe_write::test
