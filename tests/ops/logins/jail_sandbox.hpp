// What the FTPS and SFTP sandbox tests share: a hosting account made as the
// accounts area makes one, the login groups the installer would add, and a
// systemctl hook that acts out the jail's mount units (the sandbox has no
// service manager). Inside the sandbox only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/read_back.hpp"

namespace qorin::test::jails {

namespace fs = std::filesystem;

// Programs run by the hosts get a cleared environment, so the stand-ins
// always answer from the default directory.
inline const std::string kStandins = "/run/qorin-standins";
inline const std::string kCalls = kStandins + "/calls.log";
inline const std::string kHold = kStandins + "/hold";

inline int sh(const std::string& command) { return WEXITSTATUS(std::system(command.c_str())); }

using ::qorin::test::tools::slurp;

inline void put(const std::string& path, const std::string& body, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
  ::chmod(path.c_str(), mode);
}

// "enable --now X.mount" bind-mounts the unit's What at its Where, "disable
// --now X.mount" unmounts Where; everything else (daemon-reload) succeeds.
// With `unmounts` false, "disable" leaves the home mounted, as a unit whose
// mount is busy would. While kHold exists, "enable" waits, so a test can
// keep an operation inside its jail step.
inline void install_mount_hook(bool unmounts = true) {
  fs::create_directories(kStandins);
  // Shell builtins only, but for the mount itself: the daemon runs this for
  // every jail it builds or takes down, and each process costs the tests
  // far more than the reading it replaces.
  const std::string script = std::string(
      "#!/bin/sh\n"
      "unit=/etc/systemd/system/$3\n"
      "what= where=\n"
      "if [ -f \"$unit\" ]; then\n"
      "  while IFS= read -r line; do\n"
      "    case $line in What=*) what=${line#What=};; Where=*) where=${line#Where=};; esac\n"
      "  done < \"$unit\"\n"
      "fi\n"
      "mounted() {\n"
      "  while read -r _ _ _ _ point _; do [ \"$point\" = \"$1\" ] && return 0; done "
      "< /proc/self/mountinfo\n"
      "  return 1\n"
      "}\n"
      "case \"$1 $2\" in\n"
      "  'enable --now')\n"
      "    while [ -e " + kHold + " ]; do sleep 0.05; done\n"
      "    mounted \"$where\" && exit 0\n"
      "    exec mount --bind \"$what\" \"$where\";;\n"
      "  'disable --now')\n") +
      (unmounts ? "    mounted \"$where\" || exit 0\n"
                  "    exec umount \"$where\";;\n"
                : "    exit 0;;\n") +
      "esac\n"
      "exit 0\n";
  put(kStandins + "/systemctl.hook", script, 0755);
}

inline void reset_calls() { fs::remove(kCalls); }

// The login groups, added once (the installer's job on a real host).
inline void add_login_groups() {
  sh("getent group qorin-ftps >/dev/null || groupadd -r qorin-ftps");
  sh("getent group qorin-sftp >/dev/null || groupadd -r qorin-sftp");
}

// A hosting account as the accounts area creates one: own group, no shell,
// home /home/NAME with mode 0750 and group www-data. Returns its uid.
inline uid_t add_account(const std::string& name) {
  sh("useradd --create-home --home-dir /home/" + name +
     " --shell /usr/sbin/nologin --user-group --key UMASK=0027 " + name);
  sh("chgrp www-data /home/" + name + " && chmod 0750 /home/" + name);
  struct stat st {};
  ::stat(("/home/" + name).c_str(), &st);
  return st.st_uid;
}

inline std::optional<struct stat> lstat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

inline bool mounted(const std::string& path) { return sh("mountpoint -q " + path) == 0; }

// The password database entry of `name`, or "" when there is none.
inline std::string passwd_entry(const std::string& name) {
  std::istringstream in(slurp("/etc/passwd"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line;
  }
  return "";
}

// The password field of `name`'s shadow entry.
inline std::string shadow_field(const std::string& name) {
  std::istringstream in(slurp("/etc/shadow"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      auto rest = line.substr(name.size() + 1);
      return rest.substr(0, rest.find(':'));
    }
  }
  return "<none>";
}

}  // namespace qorin::test::jails
