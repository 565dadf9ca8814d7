/*
 * Sends a log's last lines and then its growth to a sink, until the sink ends it, the listener
 * leaves or no complete line arrives for kIdleLimit. follow_log keeps the directory open and
 * reopens the file by name at each poll through open_log, which is how a replaced log is noticed.
 * read_exact_at serves both the history and the growth. Between polls, `position` is the offset to
 * continue from and `identity` the device and inode it belongs to.
 */
#include "ops/sites/follow_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/text/utf8.hpp"

namespace qorin::ops::sites {
namespace {

using core::Err;

SitesOpError unreadable(const std::string& what) { return SitesOpError::ReadLog{what}; }

// Lines split at "\n" with one "\r" before it removed; a last fragment
// without "\n" is a line too.
std::vector<std::string> split_lines(const std::string& bytes) {
  const std::string text = core::text::utf8_lossy(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool complete = end != std::string::npos;
    if (!complete) end = text.size();
    std::string line = text.substr(start, end - start);
    if (complete && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The last `wanted` lines of the file's last kHistoryWindow bytes; a first
// line cut by the window is dropped.
SitesResult<std::vector<std::string>> read_history(const OpenLog& log, std::uint32_t wanted,
                                                   const std::string& name) {
  if (wanted == 0) return std::vector<std::string>{};
  const std::uint64_t window_start = log.size > kHistoryWindow ? log.size - kHistoryWindow : 0;
  // Chunks are read backwards and joined once at the end: putting each in
  // front of the text so far would move up to the whole window per chunk.
  std::vector<std::string> chunks;
  std::uint64_t begin = log.size;
  std::uint64_t newlines = 0;
  // One newline more than `wanted` is needed because the first line may be cut and is dropped
  // below: for 2 lines, "xx\na\nb\n" has three newlines and leaves "a" and "b".
  while (begin > window_start && newlines <= wanted) {
    const std::uint64_t length = std::min(kReadChunk, begin - window_start);
    std::string chunk;
    auto full = read_exact_at(log.fd.get(), begin - length, length, name, chunk);
    if (!full) return Err{std::move(full).error()};
    if (!*full) break;
    newlines += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    chunks.push_back(std::move(chunk));
    begin -= length;
  }
  std::string collected;
  collected.reserve(log.size - begin);
  for (auto chunk = chunks.rbegin(); chunk != chunks.rend(); ++chunk) collected += *chunk;
  auto lines = split_lines(collected);
  if (begin != 0 && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > wanted) lines.erase(lines.begin(), lines.end() - wanted);
  return lines;
}

}  // namespace

SitesResult<std::optional<OpenLog>> open_log(int dir_fd, const std::string& name) {
  // The name must be a single path component, so that openat cannot leave dir_fd's directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Err{unreadable(name)};
  }
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open before the type check below
  // can refuse it.
  core::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // A missing log is an empty result, not an error, so follow_log can wait for it to appear.
    if (errno == ENOENT) return std::optional<OpenLog>();
    return Err{unreadable(name)};
  }
  struct stat st {};
  // These checks use the open descriptor, so they describe the very file that is read later, even
  // if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1) {
    return Err{unreadable(name)};
  }
  return std::optional<OpenLog>(
      OpenLog{std::move(fd), static_cast<std::uint64_t>(st.st_size), st.st_dev, st.st_ino});
}

SitesResult<bool> read_exact_at(int fd, std::uint64_t offset, std::uint64_t length,
                                const std::string& name, std::string& out) {
  out.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{unreadable(name)};
    }
    // The file ends before the requested range does, as after a truncation: `out` keeps only the
    // bytes obtained and false tells the caller.
    if (n == 0) {
      out.resize(done);
      return false;
    }
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

SitesResult<TailEnd> follow_log(const LogTailRequest& request, LogSink& sink, SinkClock& clock) {
  const std::string& name = request.file_name;
  core::UniqueFd dir(
      ::open(request.log_directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
    return Err{unreadable(request.log_directory.string())};
  }

  std::uint64_t position = 0;
  std::optional<std::pair<dev_t, ino_t>> identity;
  {
    auto opened = open_log(dir.get(), name);
    if (!opened) return Err{std::move(opened).error()};
    if (opened->has_value()) {
      const OpenLog& log = **opened;
      auto history = read_history(log, std::min(request.history_lines, kHistoryCap), name);
      if (!history) return Err{std::move(history).error()};
      for (const auto& line : *history) {
        if (auto end = sink.line(line, true)) return *end;
      }
      // This is the size taken at opening, so bytes appended while the history was being sent are
      // found by the first poll.
      position = log.size;
      identity.emplace(log.device, log.inode);
    }
  }

  auto active = clock.now();
  for (;;) {
    clock.wait(kPollPeriod);
    if (!sink.is_listening()) return TailEnd::ClientGone;
    if (clock.now() - active >= kIdleLimit) return TailEnd::Idle;
    auto opened = open_log(dir.get(), name);
    if (!opened) return Err{std::move(opened).error()};
    // Position and identity are kept while the log is missing, so the file that appears next is
    // compared with the last one seen.
    if (!opened->has_value()) continue;
    const OpenLog& log = **opened;
    // A log renamed away and created anew may already be as large as the
    // position when polled: its identity, not only its size, tells.
    if (identity && (identity->first != log.device || identity->second != log.inode)) {
      position = 0;
    }
    identity.emplace(log.device, log.inode);
    // The same file, truncated in place, is read again from its start.
    if (log.size < position) position = 0;
    if (log.size == position) continue;

    const std::uint64_t growth = log.size - position;
    // Only the newest kReadChunk bytes are read: a growth of kReadChunk + 500 gives a skip of 500.
    const std::uint64_t skip = growth > kReadChunk ? growth - kReadChunk : 0;
    std::string bytes;
    auto full = read_exact_at(log.fd.get(), position + skip, growth - skip, name, bytes);
    if (!full) return Err{std::move(full).error()};
    if (!*full) {
      position = 0;
      continue;
    }
    std::uint64_t dropped = 0;
    // A skip may land inside a line, so everything through the first newline is dropped and
    // counted in the notice.
    if (skip != 0) {
      const auto first = bytes.find('\n');
      if (first != std::string::npos) {
        dropped = first + 1;
        bytes.erase(0, first + 1);
      }
    }
    const auto last = bytes.rfind('\n');
    if (last == std::string::npos) continue;  // an incomplete line: read again later
    // Only complete lines renew the idle time; a growing line without its newline does not.
    active = clock.now();
    if (skip + dropped != 0) {
      if (auto end = sink.line("[qorin] skipped " + std::to_string(skip + dropped) + " bytes", false)) {
        return *end;
      }
    }
    bytes.resize(last + 1);
    for (const auto& line : split_lines(bytes)) {
      if (auto end = sink.line(line, false)) return *end;
    }
    // With position 100 and "abc\ndefg\nxy" read, `last` is 8 and the position becomes 109, so
    // "xy" is read again once its line is complete. `last` is an index after the erase, hence
    // `dropped` is added.
    position += skip + dropped + last + 1;
  }
}

}  // namespace qorin::ops::sites
