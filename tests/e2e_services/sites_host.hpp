// The host the site tests serve from: the systemctl stand-in answered by
// `systemctl_hook`, the accounts alice and bob made as the accounts area
// makes them (home 0750, the web server's group), and nginx including the
// agent's vhost directory as scripts/prepare-host sets it up. Inside the
// sandbox only; call it under ASSERT_NO_FATAL_FAILURE.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e_services/daemon.hpp"
#include "support/eventually.hpp"

namespace qorin::e2e {

// Whether `probe` holds within fifteen seconds, asked every 100 ms: reloads
// are asynchronous, so what a reload serves is polled for.
template <class Probe>
bool eventually(Probe probe) {
  return test::eventually(probe, std::chrono::seconds(15), std::chrono::milliseconds(100));
}

// A systemctl stand-in that reloads nginx and php8.2-fpm for real, or
// refuses as systemctl refuses a unit that is not running; `first` runs
// before it answers. nginx's master gets the SIGHUP that `nginx -s reload`
// would send, at once and without a second nginx parsing the whole tree: a
// page fetched right after a pool change is then served only if the daemon
// itself waited for php-fpm to open the pool's socket, not because the
// command's own start-up gave php-fpm time. The daemon runs `nginx -t`
// before every reload and watches the master take the tree, so no test
// here needs the command to refuse a tree. The pid files are read by the
// shell itself: the stand-in runs at every reload.
inline std::string reloading_systemctl_hook(const std::string& first = "") {
  return "#!/bin/bash\n" + first + R"sh(pid=
case "$1 $2" in
  "reload nginx")
    read -r pid 2>/dev/null < /run/nginx.pid
    if [[ -n $pid ]] && kill -HUP "$pid" 2>/dev/null; then exit 0; fi
    echo "nginx.service is not active, cannot reload." >&2
    exit 1;;
  "reload php8.2-fpm")
    # php-fpm ends its pid file without a newline: read fails, pid is set.
    read -r pid 2>/dev/null < /run/php/php8.2-fpm.pid
    if [[ -n $pid ]] && kill -USR2 "$pid" 2>/dev/null; then exit 0; fi
    echo "php8.2-fpm.service is not active, cannot reload." >&2
    exit 1;;
esac
exit 0
)sh";
}

inline void prepare_sites_host(const std::string& systemctl_hook) {
  namespace fs = std::filesystem;
  const std::string standins = "/run/qorin-standins";
  ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
  fs::remove_all(standins);
  fs::create_directories(standins);
  write_file(standins + "/systemctl.hook", systemctl_hook);
  fs::permissions(standins + "/systemctl.hook", fs::perms(0755));
  for (const char* user : {"alice", "bob"}) {
    ASSERT_EQ(sh(std::string("useradd -m -s /usr/sbin/nologin ") + user + " && chgrp www-data /home/" +
                 user + " && chmod 0750 /home/" + user),
              0);
  }
  write_file("/etc/nginx/conf.d/qorin.conf", "include /etc/qorin/nginx/sites/*.conf;\n");
  fs::create_directories("/etc/qorin/nginx/sites");
}

}  // namespace qorin::e2e
