#include "distro/detection/detect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "distro/detection/os_release.hpp"
#include "core/text/utf8.hpp"

namespace qorin::distro::detection {
namespace {

// An os-release file is a few hundred bytes; anything near this size is a
// link to something else (a disk image, /proc/kcore) and is not read whole.
constexpr std::size_t kMaxOsReleaseBytes = 1u << 20;

// Only a regular file is read: a FIFO or a device in its place would stall
// start-up or never end.
bool read_whole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxOsReleaseBytes) {
    ::close(fd);
    return false;
  }
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 && out.size() + static_cast<size_t>(n) > kMaxOsReleaseBytes) {
      ok = false;
      break;
    }
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

core::Result<DistroInfo, DetectError> detect() { return detect(kOsReleasePath); }

core::Result<DistroInfo, DetectError> detect(const std::string& path) {
  std::string text;
  if (!read_whole(path, text) || !core::text::is_valid_utf8(text)) {
    return core::Err{DetectError(DetectError::Unreadable{})};
  }
  return parse(text);
}

}  // namespace qorin::distro::detection
