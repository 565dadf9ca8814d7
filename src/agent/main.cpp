#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

int main(int argc, char** argv) { return qorin::agent::agent_main(argc, argv); }
