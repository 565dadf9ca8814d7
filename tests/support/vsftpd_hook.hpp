// The FTPS unit's part of the systemctl stand-in, for the tests and the
// benchmarks alike: it needs nothing of the test framework.
#pragma once

#include <string>

namespace qorin::e2e::logins {

// The systemctl stand-in's lines for qorin-ftps.service: "restart" starts
// vsftpd on the agent's live configuration (in the foreground, without the
// seccomp filter this vsftpd's version cannot run under here), "is-active",
// "stop" and "disable" act on it; its pid is kept in work/vsftpd.pid.
inline std::string vsftpd_hook_lines(const std::string& work) {
  const std::string pid = work + "/vsftpd.pid";
  return "if [ \"$2\" = qorin-ftps.service ]; then\n"
         "  case \"$1\" in\n"
         "    restart)\n"
         "      [ -f " + pid + " ] && kill $(cat " + pid + ") 2>/dev/null && sleep 0.2\n"
         "      setsid /usr/sbin/vsftpd /etc/qorin/vsftpd/vsftpd.conf -obackground=NO "
         "-oseccomp_sandbox=NO >>" + work + "/vsftpd.log 2>&1 </dev/null &\n"
         "      echo $! > " + pid + "; exit 0;;\n"
         "    is-active) [ -f " + pid + " ] && kill -0 $(cat " + pid + ") 2>/dev/null; exit $?;;\n"
         "    stop|disable) [ -f " + pid + " ] && kill $(cat " + pid + ") 2>/dev/null; rm -f " + pid +
         "; exit 0;;\n"
         "  esac\n"
         "  exit 0\n"
         "fi\n";
}

}  // namespace qorin::e2e::logins
