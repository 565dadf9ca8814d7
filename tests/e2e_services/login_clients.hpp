// What the FTPS and SFTP end-to-end tests share: sshd's configuration with
// the installer's managed SFTP block, an sftp client that logs in with a
// password, vsftpd run by the systemctl stand-in on the agent's live
// configuration, and curl as an FTPS client. `work` is the test's own
// directory (host key, pid files, the clients' files and output).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "agent/v1/ftps.grpc.pb.h"
#include "ops/logins/jail_sandbox.hpp"
#include "support/vsftpd_hook.hpp"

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

// Puts vsftpd_hook_lines in front of the systemctl stand-in's hook, whose
// own lines follow without its "#!" line.
inline void add_vsftpd_to_hook(const std::string& hook, const std::string& work) {
  namespace jails = qorin::test::jails;
  const std::string existing = jails::slurp(hook);
  jails::put(hook, "#!/bin/bash\n" + vsftpd_hook_lines(work) + existing.substr(existing.find('\n') + 1),
             0755);
}

// Ends the vsftpd that add_vsftpd_to_hook's "restart" started, if any.
inline void stop_vsftpd(const std::string& work) {
  qorin::test::jails::sh("[ -f " + work + "/vsftpd.pid ] && kill $(cat " + work + "/vsftpd.pid)");
}

// What the installer provides for FTPS: the PAM service that admits the
// FTPS group, vsftpd's empty directory, the configuration and log
// directories, and a certificate for `hostname`; openssl's status.
inline int prepare_ftps_host(const std::string& hostname) {
  namespace jails = qorin::test::jails;
  jails::put("/etc/pam.d/qorin-ftps",
             "auth required pam_succeed_if.so quiet user ingroup qorin-ftps\n"
             "@include common-auth\n@include common-account\n@include common-session\n");
  std::filesystem::create_directories("/run/qorin-ftps/empty");
  std::filesystem::create_directories("/var/log/qorin");
  std::filesystem::create_directories("/etc/qorin/vsftpd");
  const std::string certs = "/etc/qorin/certificates/" + hostname;
  std::filesystem::create_directories(certs);
  return jails::sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   certs + "/privkey.pem -out " + certs + "/fullchain.pem -subj /CN=" + hostname +
                   " -days 2 2>/dev/null");
}

// EnableFtps for `hostname` with passive ports 40000-40010 and 20 clients.
inline agent::v1::EnableFtpsResponse enable_ftps(agent::v1::FtpsService::Stub& ftps,
                                                 const std::string& hostname) {
  agent::v1::EnableFtpsRequest enable;
  enable.set_hostname(hostname);
  enable.set_passive_port_min(40000);
  enable.set_passive_port_max(40010);
  enable.set_max_clients(20);
  grpc::ClientContext ctx;
  agent::v1::EnableFtpsResponse reply;
  EXPECT_TRUE(ftps.EnableFtps(&ctx, enable, &reply).ok());
  return reply;
}

// curl against the jailed vsftpd; its status, with its output in
// work/curl.out.
inline int curl(const std::string& work, const std::string& args) {
  return WEXITSTATUS(std::system(("curl -sS --max-time 20 " + args + " > " + work +
                                  "/curl.out 2>&1").c_str()));
}

}  // namespace qorin::e2e::logins
