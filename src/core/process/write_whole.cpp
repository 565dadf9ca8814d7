/*
 * Shrinks the view past what each write accepted until nothing is left; empty data succeeds
 * without a call.
 */
#include "core/process/write_whole.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace qorin::core {

bool write_whole(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // Nothing was written, so the same bytes go again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace qorin::core
