// Helpers of the tests that run Debian's real vsftpd in the sandbox:
// certificate material made with openssl, the systemctl hook that plays
// the qorin-ftps unit, and small readers of what is on disk.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/read_back.hpp"

namespace qorin::ops::ftps::testing {

inline const char* standin_dir() {
  const char* dir = std::getenv("QORIN_STANDIN_DIR");
  return dir && *dir ? dir : "/run/qorin-standins";
}

using ::qorin::test::tools::slurp;

inline void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline int sh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Self-signed material for `domain` where the certificate operations keep
// it, as GenerateSelfSigned would leave it.
inline void make_certificate(const std::string& domain) {
  const std::string dir = "/etc/qorin/certificates/" + domain;
  std::filesystem::create_directories(dir);
  sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + domain + " -keyout " +
     dir + "/privkey.pem -out " + dir + "/fullchain.pem >/dev/null 2>&1");
}

// What the unit file and the installer provide: the configuration's
// directory and the log directory.
inline void install_like_the_installer() {
  std::filesystem::create_directories("/etc/qorin/vsftpd");
  std::filesystem::create_directories("/var/log/qorin");
}

// The pids of running vsftpd processes (zombies left out).
inline std::vector<pid_t> vsftpd_processes() {
  std::vector<pid_t> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    if (line.substr(open + 1, close - open - 1) != "vsftpd") continue;
    if (line[close + 2] == 'Z') continue;
    pids.push_back(std::stoi(name));
  }
  return pids;
}

// The hook starts vsftpd in the background and returns at once, so a
// restart's daemon may still be on its way to exec: wait for `count` of them,
// a minute at most, and give what is running then.
inline std::size_t vsftpd_processes_settled(std::size_t count) {
  (void)qorin::test::eventually([&] { return vsftpd_processes().size() == count; },
                                std::chrono::minutes(1), std::chrono::milliseconds(20));
  return vsftpd_processes().size();
}

inline bool candidate_file_left() {
  const std::string dir = "/run/qorin/scratch";
  if (!std::filesystem::exists(dir)) return false;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".qorin-ftps-candidate-", 0) == 0) return true;
  }
  return false;
}

// The systemctl hook standing in for the qorin-ftps unit, Type=simple:
// "restart" kills the running daemon, makes /run/qorin-ftps/empty as the
// unit's RuntimeDirectory would (unless the file "skip-empty" exists),
// starts `setsid vsftpd /etc/qorin/vsftpd/vsftpd.conf -obackground=NO` and
// returns at once (after the delay in the file "delay", when there is one,
// the daemon itself starts, and while the file "gate-closed" exists it waits
// on); "is-active" is whether that process is alive;
// "stop" and "disable --now" kill it. The file "restart.rc" makes restart
// fail with its status after doing nothing.
inline void install_unit_hook() {
  const std::string dir = standin_dir();
  const std::string hook = R"HOOK(#!/bin/bash
dir=)HOOK" + dir + R"HOOK(
pidfile=$dir/vsftpd.pid
alive() {
  [[ -f $pidfile ]] || return 1
  local state
  state=$(awk '{print $3}' /proc/$(cat $pidfile)/stat 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}
halt() {
  if alive; then
    local pid
    pid=$(cat $pidfile)
    kill -9 "$pid"
    while alive; do sleep 0.01; done
  fi
  rm -f "$pidfile"
}
case "$1" in
  restart)
    if [[ -f $dir/restart.rc ]]; then exit "$(cat $dir/restart.rc)"; fi
    halt
    [[ -f $dir/skip-empty ]] || mkdir -p /run/qorin-ftps/empty
    delay=0
    [[ -f $dir/delay ]] && delay=$(cat $dir/delay)
    setsid bash -c "sleep $delay; while [[ -e $dir/gate-closed ]]; do sleep 0.01; done
      exec /usr/sbin/vsftpd /etc/qorin/vsftpd/vsftpd.conf -obackground=NO" \
      </dev/null >/dev/null 2>&1 &
    echo $! > "$pidfile"
    exit 0 ;;
  is-active) alive ;;
  stop) halt ;;
  disable) halt ;;
  *) exit 0 ;;
esac
)HOOK";
  put(dir + "/systemctl.hook", hook, 0755);
}

// What `openssl s_client -starttls ftp` negotiates with the daemon on port
// 21 when limited to `version` ("tls1", "tls1_1", "tls1_2", "tls1_3"):
// "TLSv1.2" and the like, or empty when the handshake failed.
inline std::string negotiated(const std::string& version) {
  const std::string out = "/run/qorin-s_client.out";
  sh("echo | timeout 10 openssl s_client -starttls ftp -connect 127.0.0.1:21 -" + version +
     " > " + out + " 2>&1");
  const std::string text = slurp(out);
  const auto at = text.find("\nNew, ");
  if (at == std::string::npos) return {};
  const auto end = text.find(',', at + 6);
  const std::string protocol = text.substr(at + 6, end - at - 6);
  return protocol == "(NONE)" ? std::string() : protocol;
}

}  // namespace qorin::ops::ftps::testing
