#include "agent/shutdown/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "agent/server/socket_setup.hpp"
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

int hold(int signo) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release(int signo) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

StopSignals StopSignals::install() {
  StopSignals out;
  if (int err = hold(SIGTERM); err != 0) {
    log::error(kTarget, "cannot handle SIGTERM; the daemon will stop abruptly",
               {{"error", server::os_error_text(err)}});
    release(SIGTERM);
    release(SIGINT);
    return out;
  }
  if (int err = hold(SIGINT); err != 0) {
    log::error(kTarget, "cannot handle SIGINT; the daemon will stop abruptly",
               {{"error", server::os_error_text(err)}});
    release(SIGTERM);
    release(SIGINT);
    return out;
  }
  out.armed_ = true;
  return out;
}

std::string StopSignals::stopped() const {
  if (!armed_) {
    while (true) ::pause();
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  while (true) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    if (signo == SIGTERM) return "SIGTERM";
    if (signo == SIGINT) return "SIGINT";
  }
}

}  // namespace qorin::agent::shutdown
