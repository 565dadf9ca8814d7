/*
 * Checks that the agent's description of itself repeats the distro it was built with, next to its
 * fixed values.
 */
#include <gtest/gtest.h>

#include "agent/rpc/wire.hpp"
#include "agent/services/system/system_service.hpp"

namespace qorin::agent::services {
namespace {

TEST(SystemServiceImpl, AgentInfoFields) {
  struct Case {
    distro::DistroInfo info;
    int family;
  };
  // The family goes over the wire as a number: Debian is 1 and Rhel is 2.
  for (const auto& c : {Case{{"ubuntu", "24.04", distro::DistroFamily::Debian}, 1},
                        Case{{"rocky", "9.3", distro::DistroFamily::Rhel}, 2}}) {
    SystemServiceImpl impl(c.info);
    auto reply = impl.get_agent_info({});
    ASSERT_TRUE(reply.has_ok());
    EXPECT_EQ(reply.ok().version(), "1.0.0-beta.1");
    EXPECT_EQ(reply.ok().distro_id(), c.info.id);
    EXPECT_EQ(reply.ok().distro_family(), c.family);
    EXPECT_EQ(reply.ok().backup_destination_kind(), 1u);
    EXPECT_EQ(reply.ok().local_backup_root(), "/var/backups/qorin");
    // Comparing encoded bytes covers every field of two replies at once.
    EXPECT_EQ(rpc::encode_message(reply), rpc::encode_message(impl.get_agent_info({})));
  }
}

}  // namespace
}  // namespace qorin::agent::services
