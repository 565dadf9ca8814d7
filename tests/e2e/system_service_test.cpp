// GetAgentInfo through the real binary, on hosts of both families (the
// sandbox lets the test change /etc/os-release).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "agent/v1/system.pb.h"
#include "e2e/harness.hpp"

namespace qorin::e2e {
namespace {

constexpr const char* kOsRelease = "/etc/os-release";

// Each row replaces the os-release file before it starts its own daemon on a socket in a new
// temporary directory, so no row sees an answer made from an earlier row's file. The rows mix
// quoted and bare values, and the debian one has no VERSION_ID at all.
TEST(SystemService, AgentInfoNamesTheDetectedHost) {
  struct Case {
    std::string os_release, id;
    int family;
  };
  for (const auto& c : {Case{"ID=ubuntu\nVERSION_ID=\"24.04\"\n", "ubuntu", 1},
                        Case{"ID=debian\n", "debian", 1},
                        Case{"ID=\"almalinux\"\nVERSION_ID=9.4\n", "almalinux", 2},
                        Case{"ID=rocky\nVERSION_ID=9.3\n", "rocky", 2}}) {
    ::unlink(kOsRelease);
    // The temporary stream is closed at the end of this statement, so the text is fully written
    // before the daemon starts.
    std::ofstream(kOsRelease) << c.os_release;
    TempDir dir;
    auto p = AgentProcess::start(agent_binary(), {"--socket", dir.file("a.sock")}, {"NO_COLOR=1"});
    ASSERT_TRUE(p->wait_listening()) << p->output();
    auto channel = connect(dir.file("a.sock"));
    auto first = call_unary(channel, "/qorin.agent.v1.SystemService/GetAgentInfo", "");
    auto second = call_unary(channel, "/qorin.agent.v1.SystemService/GetAgentInfo", "");
    ASSERT_EQ(first.code, grpc::StatusCode::OK) << first.message;
    EXPECT_EQ(first.reply(), second.reply());  // byte-identical

    agent::v1::GetAgentInfoResponse expected;
    auto* info = expected.mutable_ok();
    info->set_version("1.0.0-beta.1");
    info->set_distro_id(c.id);
    info->set_distro_family(c.family);
    info->set_backup_destination_kind(1);
    info->set_local_backup_root("/var/backups/qorin");
    // Comparing serialized bytes instead of single fields also catches a field the daemon sets
    // beyond these five. The id tells which row failed.
    EXPECT_EQ(first.reply(), expected.SerializeAsString()) << c.id;
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait().status, 0);
  }
}

}  // namespace
}  // namespace qorin::e2e
