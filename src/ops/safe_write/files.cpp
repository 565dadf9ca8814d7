#include "ops/safe_write/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace qorin::ops::safe_write::detail {
namespace {

using core::Err;
using core::IoError;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's error (it can carry a late write error).
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

core::Result<std::string, IoError> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::last()};
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string temp_name() {
  // Unpredictable names keep other writers from guessing the next one; the
  // exclusive create is what makes a clash harmless.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name = ".qorin-safe-write-";
  for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[pick(rng)]);
  return name;
}

}  // namespace

core::Result<std::optional<FileSnapshot>, IoError> read_snapshot(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<FileSnapshot>{};
    return Err{IoError::last()};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{IoError::last()};
  auto bytes = read_all(fd.get());
  if (!bytes) return Err{bytes.error()};
  FileSnapshot snap;
  snap.bytes = std::move(bytes).value();
  snap.mode = st.st_mode & 07777;
  snap.uid = st.st_uid;
  snap.gid = st.st_gid;
  return std::optional<FileSnapshot>(std::move(snap));
}

core::Result<std::optional<std::string>, IoError> read_bytes(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return Err{IoError::last()};
  }
  auto bytes = read_all(fd.get());
  if (!bytes) return Err{bytes.error()};
  return std::optional<std::string>(std::move(bytes).value());
}

std::optional<std::string> parent_directory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

core::Result<std::string, StageFailure> stage_temp_file(const std::string& directory,
                                                        std::string_view bytes, std::uint32_t mode,
                                                        std::optional<Owner> owner) {
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 64; ++attempt) {
    temp = directory + (directory.back() == '/' ? "" : "/") + temp_name();
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw >= 0 || errno != EEXIST) break;
  }
  if (raw < 0) return Err{StageFailure{false, IoError::last()}};
  Fd fd(raw);
  auto fail = [&](bool flushing) {
    StageFailure failure{flushing, IoError::last()};
    fd.close();
    ::unlink(temp.c_str());
    return Err{failure};
  };
  if (!write_all(fd.get(), bytes)) return fail(false);
  if (::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0) return fail(false);
  if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) return fail(false);
  // fchown clears set-id bits; put the mode back exactly as recorded.
  if (owner && (mode & 06000) && ::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0)
    return fail(false);
  if (::fsync(fd.get()) != 0) return fail(true);
  if (fd.close() != 0) {
    StageFailure failure{true, IoError::last()};
    ::unlink(temp.c_str());
    return Err{failure};
  }
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    StageFailure failure{true, IoError::last()};
    ::unlink(temp.c_str());
    return Err{failure};
  }
  return temp;
}

core::Result<void, IoError> rename_over(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Err{IoError::last()};
  return core::Unit{};
}

core::Result<void, IoError> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err{IoError::last()};
  return core::Unit{};
}

void sync_directory_quietly(const std::string& directory) {
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
}

}  // namespace qorin::ops::safe_write::detail
