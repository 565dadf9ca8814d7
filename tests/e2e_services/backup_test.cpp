// The backup area as the daemon shows it at start-up: the check of the
// backup tools, inside the sandbox (it moves a tool of the sandbox's /usr).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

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

}  // namespace
}  // namespace qorin::e2e
