/*
 * Tells whether this process runs in the sandbox by comparing its own mount and network namespace
 * links with the two lines of the marker file. sandbox_refusal() reads the links first, then the
 * marker, and returns a reason at the first thing that is unreadable or different.
 * require_sandbox() turns a reason into a message and exit status 2. Nothing is cached, so each
 * call reads everything again.
 */
#include "support/sandbox_guard.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qorin::test {
namespace {

std::optional<std::string> namespace_of(const char* link) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  // readlink neither ends the text with a zero byte nor reports truncation, so a completely filled
  // buffer counts as a failure.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Reads the marker; nullopt when it cannot be read as a small regular file.
std::optional<std::string> read_marker() {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW refuses a symbolic link in
  // the marker's place.
  const int fd = ::open(kSandboxMarker, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The size is tested before the append and also at end of file, so a text over 4096 bytes is
    // refused even once it has been read whole.
    if (n < 0 || text.size() > 4096) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<std::string> sandbox_refusal() {
  const auto mnt = namespace_of("/proc/self/ns/mnt");
  const auto net = namespace_of("/proc/self/ns/net");
  if (!mnt || !net) return std::string("the namespaces of this process cannot be read");
  const auto marker = read_marker();
  if (!marker) return std::string(kSandboxMarker) + " is missing";
  // The match is exact: mount first, then network, each with its line feed, and nothing after
  // them.
  if (*marker != *mnt + "\n" + *net + "\n") {
    return std::string(kSandboxMarker) + " names other namespaces than this process's own";
  }
  return std::nullopt;
}

void require_sandbox() {
  const auto refusal = sandbox_refusal();
  if (!refusal) return;
  std::fprintf(stderr,
               "%s: refusing to run: this test changes the host and runs only inside the test "
               "sandbox (ctest runs it through tests/sandbox/run-in-sandbox.sh): %s\n",
               program_invocation_short_name, refusal->c_str());
  // _Exit runs no exit handlers or static destructors and need not flush streams, so the message
  // is flushed by hand.
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace qorin::test
