// What the FTPS and SFTP end-to-end tests share: sshd's configuration with
// the installer's managed SFTP block, and an sftp client that logs in with a
// password. `work` is the test's own directory (host key, pid file, the
// client's files and output).
#pragma once

#include <cstdint>
#include <string>

#include "ops/logins/jail_sandbox.hpp"

namespace qorin::e2e::logins {

inline std::string sshd_config(const std::string& work, std::uint16_t port) {
  return "Port " + std::to_string(port) +
         "\n"
         "ListenAddress 127.0.0.1\n"
         "HostKey " + work + "/host_key\n"
         "PidFile " + work + "/sshd.pid\n"
         "PermitRootLogin no\n"
         "PasswordAuthentication yes\n"
         "KbdInteractiveAuthentication no\n"
         "UsePAM yes\n"
         "Subsystem sftp internal-sftp\n"
         "# BEGIN Qorin SFTP \xE2\x80\x94 managed by installer/lib/86-sftp.sh, do not edit "
         "between markers\n"
         "Match Group qorin-sftp\n"
         "    ChrootDirectory %h\n"
         "    ForceCommand internal-sftp\n"
         "    AllowTcpForwarding no\n"
         "    X11Forwarding no\n"
         "# END Qorin SFTP\n";
}

// Runs sftp on 127.0.0.1:port as `login` with `password` (given by
// SSH_ASKPASS) and the commands on standard input; returns its status
// (non-zero when the login fails) and writes its output to work/sftp.out.
inline int sftp(const std::string& work, std::uint16_t port, const std::string& login,
                const std::string& password, const std::string& commands) {
  namespace jails = qorin::test::jails;
  jails::put(work + "/askpass", "#!/bin/sh\necho '" + password + "'\n", 0755);
  jails::put(work + "/commands", commands);
  return jails::sh("cd " + work + " && SSH_ASKPASS=" + work +
                   "/askpass SSH_ASKPASS_REQUIRE=force setsid -w sftp -P " + std::to_string(port) +
                   " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                   " -o PubkeyAuthentication=no -o PreferredAuthentications=password"
                   " -o NumberOfPasswordPrompts=1 " +
                   login + "@127.0.0.1 < " + work + "/commands > " + work + "/sftp.out 2>&1");
}

}  // namespace qorin::e2e::logins
