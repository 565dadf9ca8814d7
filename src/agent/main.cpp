#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/entry.hpp"

namespace {

// A daemon started with 0, 1 or 2 closed would hand those numbers to the
// first descriptors it opens (the gRPC libraries open some while they load),
// and log lines or a child's output would then land in them. Park /dev/null on
// each closed one. It runs from .preinit_array, before any shared library's
// initialisers.
void occupy_standard_descriptors(int, char**, char**) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

__attribute__((section(".preinit_array"), used)) void (*const preinit_standard_descriptors)(
    int, char**, char**) = occupy_standard_descriptors;

// Every blocking-pool thread would otherwise get a malloc arena of its own
// (up to eight per core), and what a burst of requests frees stays spread
// over them: under 64 concurrent clients the resident size kept climbing
// from one minute to the next although nothing leaked. Two arenas keep it
// flat at about two thirds of the size; the daemon's threads spend their
// time waiting on programs, not on malloc. An operator's MALLOC_ARENA_MAX
// still decides.
void limit_malloc_arenas(int, char**, char**) {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);
}

__attribute__((section(".preinit_array"), used)) void (*const preinit_malloc_arenas)(
    int, char**, char**) = limit_malloc_arenas;

}  // namespace

int main(int argc, char** argv) { return qorin::agent::agent_main(argc, argv); }
