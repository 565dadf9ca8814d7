#include "core/proc/unix_sockets.hpp"

#include <fcntl.h>

#include <charconv>
#include <cstddef>
#include <limits>

#include "core/proc/table_stream.hpp"

namespace qorin::core::proc {
namespace {

// A line holds six short columns, the inode and a path of at most 108 bytes.
constexpr std::size_t kLongestLine = 4096;

// The next blank-separated column of `rest`, taken off it.
std::string_view next_column(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::size_t end = rest.find(' ');
  const std::string_view column = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return column;
}

}  // namespace

std::optional<unsigned long> unix_socket_inode_at(std::string_view line, std::string_view path) {
  std::string_view rest = line;
  for (int skipped = 0; skipped < 6; ++skipped) {
    if (next_column(rest).empty()) return std::nullopt;
  }
  const std::string_view inode_text = next_column(rest);
  if (!rest.empty()) rest.remove_prefix(1);
  if (rest != path) return std::nullopt;
  unsigned long inode = 0;
  const auto [end, error] =
      std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), inode);
  if (error != std::errc() || end != inode_text.data() + inode_text.size()) return std::nullopt;
  return inode;
}

std::set<unsigned long> unix_socket_inodes(std::string_view path) {
  std::set<unsigned long> inodes;
  // No bound on the bytes: every socket of the namespace has to be looked
  // at, and the stream holds one line at a time.
  ReadBudget budget(std::numeric_limits<std::size_t>::max());
  bool header = true;
  (void)stream_table(AT_FDCWD, "/proc/net/unix", budget, kLongestLine, [&](std::string_view line) {
    if (header) {
      header = false;
    } else if (auto inode = unix_socket_inode_at(line, path)) {
      inodes.insert(*inode);
    }
    return Visit::Next;
  });
  return inodes;
}

}  // namespace qorin::core::proc
