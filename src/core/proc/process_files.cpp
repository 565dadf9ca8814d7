/*
 * Reads small proc files into strings through one bounded reader and takes single fields out of
 * the text. The readers that take a pid build a path and go through read_small; parent and child
 * pids both pass through parse_pid, so its refusal of 0 and 1 shapes what they report.
 */
#include "core/proc/process_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/process/unique_fd.hpp"

namespace qorin::core::proc {
namespace {

std::string pid_path(pid_t pid, std::string_view file) {
  std::string path = "/proc/" + std::to_string(pid) + "/";
  path.append(file);
  return path;
}

}  // namespace

std::optional<std::string> read_small_at(int dir, const char* name, std::size_t limit) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t got = 0;
  // One read may return less than asked, so reading goes on to the end of the file or the limit; a
  // longer file is cut without notice.
  while (got < limit) {
    const ssize_t n = ::read(fd.get(), text.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

std::optional<std::string> read_small(const std::string& path, std::size_t limit) {
  return read_small_at(AT_FDCWD, path.c_str(), limit);
}

std::optional<pid_t> parse_pid(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be the number: "12 " gives 12, while "12x" and an empty text give nothing.
  if (error != std::errc() || end != text.data() + text.size() || pid <= 1) return std::nullopt;
  return pid;
}

std::optional<StatFields> parse_stat(std::string_view text) {
  const std::size_t close = text.rfind(')');
  // In "7 (a) b) S 12 9" the state S is two characters past the last ')' and the parent 12 starts
  // four past it; text that ends before the parent is refused.
  if (close == std::string_view::npos || close + 4 >= text.size()) return std::nullopt;
  StatFields fields;
  fields.state = text[close + 2];
  const std::size_t from = close + 4;
  const std::size_t to = text.find(' ', from);
  // parse_pid refuses 1, so a child of pid 1 also gets parent 0.
  fields.parent =
      parse_pid(text.substr(from, to == std::string_view::npos ? to : to - from)).value_or(0);
  return fields;
}

std::optional<StatFields> read_stat(pid_t pid) {
  // The fields wanted come well within the first 4 KiB, whatever the name.
  auto text = read_small(pid_path(pid, "stat"), 4096);
  if (!text) return std::nullopt;
  return parse_stat(*text);
}

std::optional<std::string> read_title(pid_t pid, std::size_t limit) {
  auto text = read_small(pid_path(pid, "cmdline"), limit);
  if (!text) return std::nullopt;
  const std::size_t end = text->find('\0');
  // Without a NUL the text read is kept whole; an empty command line gives an empty title, not
  // nothing.
  if (end != std::string::npos) text->resize(end);
  return text;
}

std::optional<long> read_blocking_syscall(pid_t pid) {
  auto text = read_small(pid_path(pid, "syscall"), 64);
  if (!text) return std::nullopt;
  if (text->starts_with("running")) return -1;
  long number = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
  // Parsing stops after the number, so whatever follows it on the line is ignored.
  if (error != std::errc() || end == text->data()) return std::nullopt;
  return number;
}

std::optional<std::set<pid_t>> read_children(pid_t pid) {
  const std::string main_thread = std::to_string(pid);
  // One pid of up to seven digits and a space per child: a master with
  // more children than this has no business being watched by its list.
  auto listed = read_small("/proc/" + main_thread + "/task/" + main_thread + "/children", 1 << 16);
  if (!listed) return std::nullopt;
  std::set<pid_t> children;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    // An empty piece, as between two spaces, fails parse_pid and is skipped.
    if (auto child = parse_pid(rest.substr(0, space))) children.insert(*child);
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return children;
}

}  // namespace qorin::core::proc
