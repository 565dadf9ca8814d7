/*
 * Gathers a descriptor's data in chunks of up to 64 KiB under a cap.
 */
#include "core/process/read_whole.hpp"

#include <unistd.h>

#include <cerrno>

namespace qorin::core {

std::optional<std::string> read_whole(int fd, std::size_t cap) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    // Checked before the append, so `bytes` never grows past `cap`; exactly `cap` bytes still
    // pass.
    if (bytes.size() + static_cast<std::size_t>(n) > cap) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace qorin::core
