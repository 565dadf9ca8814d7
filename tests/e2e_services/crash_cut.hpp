// Cutting the daemon short at a chosen program: each wrapped tool is a
// script that runs the real one and counts its runs while kCrash/at exists;
// at the run numbered there it kills the daemon (by the pid in kCrash/pid).
// By default the kill comes after the real tool ran; with kCrash/before it
// comes instead of the run, so the daemon dies before it learns anything
// of that program. kCrash/only narrows the count to one tool's runs. The
// counting lines also serve the systemctl stand-in's hook, which then kills
// before it acts. A tool run under an account's uid cannot kill the daemon:
// that run passes unharmed, and "killed" is not left behind.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e_services/hosting_host.hpp"

namespace qorin::e2e::hosting {

inline const std::string kCrash = "/run/qorin-crash";

// The counting lines for the tool `name` ("" for a hook that is no wrapped
// tool: it counts only when no tool was named). "killed" is there before
// the daemon dies, so the test never sees a dead daemon without it. Shell
// builtins only (a file is read with `read`, made with `:`): every process
// a wrapped run starts costs more than the run.
inline std::string count_and_kill(const std::string& name = "") {
  return "if [ -e " + kCrash + "/at ]; then\n"
         "  only=\n"
         "  [ -e " + kCrash + "/only ] && read -r only 2>/dev/null < " + kCrash + "/only\n"
         "  if [ ! -e " + kCrash + "/only ] || [ \"$only\" = '" + name + "' ]; then\n"
         "    n=0; read -r n 2>/dev/null < " + kCrash + "/count\n"
         "    n=$((n + 1))\n"
         "    echo $n 2>/dev/null > " + kCrash + "/count\n"
         "    at=; read -r at 2>/dev/null < " + kCrash + "/at\n"
         "    if [ \"$n\" = \"$at\" ]; then\n"
         "      : > " + kCrash + "/killed\n"
         "      pid=; read -r pid < " + kCrash + "/pid\n"
         "      kill -KILL \"$pid\" 2>/dev/null || rm -f " + kCrash + "/killed\n"
         "    fi\n"
         "  fi\n"
         "fi\n";
}

// Replaces each tool by a counting wrapper around its real binary, moved
// beside it; puts every one back when it goes.
class CutWrappers {
 public:
  explicit CutWrappers(std::vector<std::string> tools) : tools_(std::move(tools)) {
    fs::create_directories(kCrash);
    ::chmod(kCrash.c_str(), 0777);
    for (const auto& path : tools_) {
      const std::string real = path + ".qorin-real";
      const std::string name = fs::path(path).filename();
      fs::rename(path, real);
      jails::put(path,
                 "#!/bin/sh\n"
                 "if [ -e " + kCrash + "/before ]; then\n" + count_and_kill(name) +
                     "  [ -e " + kCrash + "/killed ] && exit 137\n"
                     "  exec '" + real + "' \"$@\"\n"
                     "fi\n"
                     "'" + real + "' \"$@\"\nstatus=$?\n" + count_and_kill(name) + "exit $status\n",
                 0755);
    }
  }
  CutWrappers(const CutWrappers&) = delete;
  CutWrappers& operator=(const CutWrappers&) = delete;
  ~CutWrappers() {
    fs::remove(kCrash + "/at");
    for (const auto& path : tools_) {
      if (fs::exists(fs::symlink_status(path + ".qorin-real"))) fs::rename(path + ".qorin-real", path);
    }
  }

  // Arms the kill at the nth counted run of the daemon `pid`: of the tool
  // `only` when one is named, before that run when `before`.
  static void arm(pid_t pid, int n, const std::string& only = "", bool before = false) {
    jails::put(kCrash + "/pid", std::to_string(pid));
    jails::put(kCrash + "/count", "0", 0666);
    fs::remove(kCrash + "/killed");
    if (only.empty()) {
      fs::remove(kCrash + "/only");
    } else {
      jails::put(kCrash + "/only", only, 0644);
    }
    if (before) {
      jails::put(kCrash + "/before", "", 0644);
    } else {
      fs::remove(kCrash + "/before");
    }
    jails::put(kCrash + "/at", std::to_string(n));
  }
  static bool killed() { return fs::exists(kCrash + "/killed"); }
  // Stops counting; how many runs were counted.
  static int disarm() {
    fs::remove(kCrash + "/at");
    fs::remove(kCrash + "/before");
    fs::remove(kCrash + "/only");
    const std::string text = read_file(kCrash + "/count");
    return text.empty() ? 0 : std::stoi(text);
  }

 private:
  std::vector<std::string> tools_;
};

}  // namespace qorin::e2e::hosting
