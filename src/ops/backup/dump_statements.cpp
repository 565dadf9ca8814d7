/*
 * Measures a dump by reading it once in blocks of one mebibyte and counting bytes, so memory use
 * does not grow with the file or with its longest statement.
 */
#include "ops/backup/dump_statements.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qorin::ops::backup {

std::optional<std::uint64_t> longest_statement(const std::filesystem::path& dump) {
  const int fd = ::open(dump.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<char> buffer(1 << 20);
  std::uint64_t longest = 0;
  std::uint64_t current = 0;
  // Kept across reads, so a ';' that ends one block still pairs with the newline that starts the
  // next.
  char last = '\n';
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[static_cast<std::size_t>(i)];
      ++current;
      if (c == '\n' && last == ';') {
        longest = std::max(longest, current);
        current = 0;
      }
      last = c;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  // Bytes after the last ending count too: "a;\nbbbb" closes a statement of 3 and leaves 4, so the
  // answer is 4.
  return std::max(longest, current);
}

}  // namespace qorin::ops::backup
