#include "ops/php/pool_socket_wait.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/log.hpp"
#include "core/proc/process_files.hpp"
#include "core/process/unique_fd.hpp"

namespace qorin::ops::php {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kTarget = "qorin_ops::php::pool_socket_wait";
// php-fpm opens a small tree's sockets within tens of milliseconds of the
// signal; one that takes seconds is looked at a few times a second.
constexpr milliseconds kFirstLook{2};
constexpr milliseconds kLongestPause{100};

// 0 when the socket accepted or its queue is full; the error otherwise.
int connect_once(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  // Non-blocking: a listener whose queue is full is listening, and the
  // wait must not hang on it.
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  return errno == EAGAIN ? 0 : errno;
}

std::string seconds_text(milliseconds span) { return std::to_string((span.count() + 999) / 1000); }

}  // namespace

bool master_runs(const std::string& pid_file) {
  if (pid_file.empty()) return false;
  auto text = core::proc::read_small(pid_file, 64);
  if (!text) return false;
  auto master = core::proc::parse_pid(*text);
  if (!master) return false;
  auto fields = core::proc::read_stat(*master);
  return fields && fields->state != 'Z' && fields->state != 'X';
}

core::Result<void, safe_write::SafeWriteError> wait_until_pool_serves(
    const std::string& socket_path, milliseconds within) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + within;
  for (;;) {
    const int error = connect_once(socket_path);
    if (error == 0) return core::Unit{};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      log::warn(kTarget, "php-fpm did not accept on a pool's socket after its reload",
                {{"socket", socket_path}, {"seconds", seconds_text(within)}});
      return core::Err{safe_write::SafeWriteError::Reload{
          "php-fpm did not accept connections on the pool socket " + socket_path + " within " +
          seconds_text(within) + " seconds of its reload (" + std::strerror(error) + ")"}};
    }
    const auto waited = std::chrono::duration_cast<milliseconds>(now - start);
    const auto pause = std::clamp(waited / 8, kFirstLook, kLongestPause);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
  }
}

}  // namespace qorin::ops::php
