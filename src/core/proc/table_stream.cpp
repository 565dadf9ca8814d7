/*
 * Cuts a proc file into lines while reading it in chunks, keeping only the unfinished line from
 * one chunk to the next. Each chunk is charged to the shared budget before any of its lines reach
 * the visitor.
 */
#include "core/proc/table_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "core/process/unique_fd.hpp"

namespace qorin::core::proc {
namespace {

constexpr std::size_t kChunk = 65536;

}  // namespace

TableRead stream_table(int dir, const char* name, ReadBudget& budget, std::size_t longest_line,
                       const std::function<Visit(std::string_view line)>& visit) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return errno == ENOENT || errno == ESRCH ? TableRead::Gone : TableRead::Unreadable;
  const std::unique_ptr<char[]> chunk(new char[kChunk]);
  // The start of a line the last chunk cut.
  std::string partial;
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return TableRead::Unreadable;
    if (n == 0) break;
    if (!budget.take(static_cast<std::size_t>(n))) return TableRead::OverBudget;
    std::string_view rest(chunk.get(), static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t end = rest.find('\n');
      if (end == std::string_view::npos) {
        // Checked before the append, so partial never grows past longest_line even when no line
        // feed comes.
        if (partial.size() + rest.size() > longest_line) return TableRead::Unreadable;
        partial.append(rest);
        break;
      }
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      if (!partial.empty()) {
        if (partial.size() + line.size() > longest_line) return TableRead::Unreadable;
        partial.append(line);
        line = partial;
      }
      const Visit answer = visit(line);
      // Cleared only after the visit, since line may be a view into partial.
      partial.clear();
      if (answer == Visit::Stop) return TableRead::Stopped;
    }
  }
  // A last line without a line feed is still handed over; a Stop here counts as Stopped, not
  // Whole.
  if (!partial.empty() && visit(partial) == Visit::Stop) return TableRead::Stopped;
  return TableRead::Whole;
}

}  // namespace qorin::core::proc
