// A small program run by the spawning tests: it reports what it was given
// (environment, open descriptors, signal state, standard input) or behaves
// in one of a few fixed ways.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace {

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      _exit(90);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void put(const std::string& line) { write_all(1, line.data(), line.size()); }

std::string status_field(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return line.substr(std::strlen(name));
  }
  return "?";
}

int report() {
  for (char** e = environ; *e != nullptr; ++e) put(std::string("env ") + *e + "\n");
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 91;
  const int own = dirfd(dir);
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;
    put(std::string("fd ") + entry->d_name + "\n");
  }
  closedir(dir);
  // The kernel's own view of the signal state: hex masks.
  put("sigblk " + status_field("SigBlk:\t") + "\n");
  put("sigign " + status_field("SigIgn:\t") + "\n");
  put("sigcgt " + status_field("SigCgt:\t") + "\n");
  char c;
  ssize_t n = read(0, &c, 1);
  put(std::string("stdin ") + (n == 0 ? "eof" : "data") + "\n");
  return 0;
}

// Writes `count` bytes to standard output and to standard error before it
// reads anything, then reads standard input to its end and reports its
// length and a checksum on standard error.
int flood(long count) {
  std::string block(65536, 'o');
  for (long left = count; left > 0; left -= static_cast<long>(block.size())) {
    size_t n = static_cast<size_t>(std::min<long>(left, static_cast<long>(block.size())));
    write_all(1, block.data(), n);
    write_all(2, block.data(), n);
  }
  unsigned long long total = 0, sum = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
    total += static_cast<unsigned long long>(n);
  }
  std::string tail = "\nread " + std::to_string(total) + " " + std::to_string(sum) + "\n";
  write_all(2, tail.data(), tail.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "report") return report();
  if (mode == "flood" && argc > 2) return flood(std::atol(argv[2]));
  if (mode == "exit" && argc > 2) {
    put("out\n");
    write_all(2, "err\n", 4);
    return std::atoi(argv[2]);
  }
  if (mode == "kill-self") raise(SIGKILL);
  if (mode == "bad-utf8") {
    // A lone continuation byte, a truncated sequence, an overlong form and a
    // surrogate, between valid text.
    static const char bytes[] = "a\x80" "b\xE2\x82" "c\xC0\xAF" "d\xED\xA0\x80" "e\xE2\x82\xAC";
    write_all(1, bytes, sizeof bytes - 1);
    return 0;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) put(std::string("[") + argv[i] + "]\n");
    return 0;
  }
  if (mode == "no-read") return 0;  // exits without reading its input
  return 2;
}
