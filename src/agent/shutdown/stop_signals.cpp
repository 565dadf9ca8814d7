/*
 * Turns SIGTERM and SIGINT into descriptors that ordinary code can read, so no signal handler
 * runs. Blocking comes first, before other threads exist; install then opens both watches, and
 * poll_stop or stopped reads them. A StopSignals owns both descriptors or holds -1 in each, which
 * is the empty value.
 */
#include "agent/shutdown/stop_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/process/io_error.hpp"
#include "core/log.hpp"

namespace qorin::agent::shutdown {

void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

namespace {

int watch(int signo) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  // The signal must be blocked, or its default action would run instead of the descriptor becoming
  // readable. pthread_sigmask returns its error, so it is copied to errno, where signalfd leaves
  // its own.
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    errno = err;
    return -1;
  }
  return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Unblocks for the calling thread only. A stop signal already pending is delivered here and may
// end the process, so install logs first.
void restore_default_actions() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Consumes one pending signal. With none pending the non-blocking read fails and the answer is
// false; only an interrupted read is tried again.
bool take(int fd) {
  signalfd_siginfo info{};
  while (true) {
    ssize_t n = ::read(fd, &info, sizeof(info));
    if (n == static_cast<ssize_t>(sizeof(info))) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

StopSignals::StopSignals(StopSignals&& other) noexcept
    : term_fd_(std::exchange(other.term_fd_, -1)), int_fd_(std::exchange(other.int_fd_, -1)) {}

StopSignals& StopSignals::operator=(StopSignals&& other) noexcept {
  if (this != &other) {
    drop();
    term_fd_ = std::exchange(other.term_fd_, -1);
    int_fd_ = std::exchange(other.int_fd_, -1);
  }
  return *this;
}

StopSignals::~StopSignals() { drop(); }

StopSignals StopSignals::install() {
  StopSignals out;
  int term = watch(SIGTERM);
  if (term < 0) {
    log::error(kTarget, "cannot handle SIGTERM; the daemon will stop abruptly",
               {{"error", core::IoError::last().message()}});
    restore_default_actions();
    return out;
  }
  int intr = watch(SIGINT);
  if (intr < 0) {
    // The error is read before close, which could change errno.
    log::error(kTarget, "cannot handle SIGINT; the daemon will stop abruptly",
               {{"error", core::IoError::last().message()}});
    ::close(term);
    restore_default_actions();
    return out;
  }
  out.term_fd_ = term;
  out.int_fd_ = intr;
  return out;
}

std::optional<std::string> StopSignals::poll_stop() {
  if (empty()) return std::nullopt;
  // If both signals are pending, SIGTERM is reported and SIGINT stays unread.
  if (take(term_fd_)) return "SIGTERM";
  if (take(int_fd_)) return "SIGINT";
  return std::nullopt;
}

std::string StopSignals::stopped() {
  while (true) {
    if (auto name = poll_stop()) return *name;
    if (empty()) {
      ::pause();
      continue;
    }
    // The result of poll needs no look: after a wake or an interruption the loop asks poll_stop
    // again.
    pollfd fds[2] = {{term_fd_, POLLIN, 0}, {int_fd_, POLLIN, 0}};
    ::poll(fds, 2, -1);
  }
}

void StopSignals::drop() {
  if (term_fd_ >= 0) ::close(term_fd_);
  if (int_fd_ >= 0) ::close(int_fd_);
  // Back to -1, so a second drop or the destructor closes nothing twice.
  term_fd_ = int_fd_ = -1;
}

}  // namespace qorin::agent::shutdown
