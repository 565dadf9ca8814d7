// A gRPC client that becomes another user before it connects, so tests can
// call the daemon as a peer that is not the allowed one. Prints one line per
// call: status code, message (hex) and reply (hex), separated by tabs.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

int main(int argc, char** argv) {
  uid_t uid = 65534;
  std::string socket, body;
  std::vector<std::string> paths;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--uid") uid = static_cast<uid_t>(std::stoul(value));
    if (flag == "--socket") socket = value;
    if (flag == "--body-hex") body = qorin::e2e::from_hex(value);
    if (flag == "--path") paths.push_back(value);
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 ||
      ::getuid() != uid) {
    std::perror("dropping privileges");
    return 2;
  }
  auto channel = qorin::e2e::connect(socket);
  for (const auto& path : paths) {
    auto r = qorin::e2e::call_unary(channel, path, body);
    std::printf("%d\t%s\t%s\n", static_cast<int>(r.code), qorin::e2e::to_hex(r.message).c_str(),
                qorin::e2e::to_hex(r.reply()).c_str());
  }
  return 0;
}
