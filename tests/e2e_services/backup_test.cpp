// The backup area as the daemon shows it at start-up: the check of the
// backup tools, inside the sandbox (it moves a tool of the sandbox's /usr).
#include <gtest/gtest.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "e2e_services/daemon.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;

const char* const kWarning =
    " WARN qorin_agent::server: a backup dependency is missing; scheduled backups will fail until it "
    "is restored error=";

std::string start_and_stop() {
  TempDir dir;
  auto p = AgentProcess::start(agent_binary(), {"--socket", dir.file("agent.sock")}, {"NO_COLOR=1"});
  EXPECT_TRUE(p->wait_listening()) << p->output();
  p->signal(SIGTERM);
  Exit e = p->wait();
  EXPECT_EQ(e.status, 0) << e.output;
  return e.output;
}

TEST(BackupStartup, MissingDumpClientIsAWarningAndTheDaemonServes) {
  ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
  const std::string present = start_and_stop();
  EXPECT_EQ(present.find(kWarning), std::string::npos) << present;

  fs::rename("/usr/bin/mariadb-dump", "/usr/bin/mariadb-dump.moved");
  const std::string missing = start_and_stop();
  fs::rename("/usr/bin/mariadb-dump.moved", "/usr/bin/mariadb-dump");
  EXPECT_NE(missing.find(std::string(kWarning) +
                         "database dump client is required for backups but is not executable at "
                         "/usr/bin/mariadb-dump\n"),
            std::string::npos)
      << missing;
  // Logged after the listening event, once.
  EXPECT_LT(missing.find("agent listening"), missing.find(kWarning));

  // A gzip that is there but not executable stops the check first.
  ::chmod("/usr/bin/gzip", 0644);
  fs::rename("/usr/bin/mariadb-dump", "/usr/bin/mariadb-dump.moved");
  const std::string both = start_and_stop();
  fs::rename("/usr/bin/mariadb-dump.moved", "/usr/bin/mariadb-dump");
  ::chmod("/usr/bin/gzip", 0755);
  EXPECT_NE(both.find(std::string(kWarning) +
                      "gzip is required for backups but is not executable at /usr/bin/gzip\n"),
            std::string::npos)
      << both;
}

// A restore killed between its two renames: the next start completes it
// before serving and logs its report.
TEST(BackupStartup, AnInterruptedSwapIsCompletedBeforeServing) {
  ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
  if (sh("id -u gina >/dev/null 2>&1") != 0) sh("useradd -m -U -s /usr/sbin/nologin gina");
  const std::string id = "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  const fs::path root = "/home/.qorin-restore";
  fs::create_directories(root);
  ::chmod(root.c_str(), 0711);
  fs::rename("/home/gina", root / ("gina.previous." + id));
  fs::create_directories(root / ("gina." + id));
  std::ofstream(root / ("gina." + id) / "restored.txt") << "new\n";
  const std::string uid = std::to_string(::getpwnam("gina")->pw_uid);
  std::ofstream(root / ("gina." + id + ".swap"))
      << R"({"version":1,"account":"gina","backup_id":")" << id << R"(","owner_uid":)" << uid
      << R"(,"home_gid":33,"home_mode":488})";

  const std::string out = start_and_stop();
  EXPECT_NE(out.find("a restore interrupted between its two renames was completed at startup; the account has "
                     "its restored home account=gina ownership_reapplied=true"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("interrupted restores reconciled and the bulk scratch reaped swaps_completed=1 "
                     "swaps_rolled_back=0 swaps_already_done=0 swaps_abandoned=0 refused=0"),
            std::string::npos)
      << out;
  EXPECT_LT(out.find("reconciled and the bulk scratch reaped"), out.find("agent listening"));
  EXPECT_EQ(read_file("/home/gina/restored.txt"), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat("/home/gina", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, 33u);
  // The parked old home is set aside before serving and removed once the
  // daemon serves, in the background: a daemon stopped at once may leave it
  // set aside, never in place.
  for (const auto& entry : fs::directory_iterator(root)) {
    EXPECT_EQ(entry.path().extension(), ".discarded") << entry.path();
  }
}

}  // namespace
}  // namespace qorin::e2e
