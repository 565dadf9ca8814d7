// Peer credentials from accept to the guard's decision.
#include <gtest/gtest.h>

#include "agent/peercred/peer_guard.hpp"
#include "agent/server/peer_registry.hpp"

namespace qorin::agent::server {
namespace {

TEST(PeerRegistry, LooksUpOnlyRecordedDescriptorsByTheirPeerText) {
  PeerRegistry peers;
  peers.record(7, PeerCredentials{100, 1000, 1000});
  struct Case {
    std::string peer;
    std::optional<uid_t> uid;
  };
  // Only descriptor 7 is recorded. "fd:8" is well formed but unknown, while "fd:7x" would find 7
  // if parsing stopped at the first character that is no digit. The whole text has to be the
  // prefix and a plain number.
  for (const auto& c : std::vector<Case>{{"fd:7", 1000},
                                         {"fd:8", std::nullopt},
                                         {"fd:7x", std::nullopt},
                                         {"fd:", std::nullopt},
                                         {"fd:-7", std::nullopt},
                                         {"unix:/run/qorin/agent.sock", std::nullopt},
                                         {"7", std::nullopt},
                                         {"", std::nullopt}}) {
    auto found = peers.lookup(c.peer);
    EXPECT_EQ(found.has_value(), c.uid.has_value()) << c.peer;
    // Both sides are tested before the dereference, so a mismatch is reported by the expectation
    // above instead of reading an empty optional.
    if (found && c.uid) {
      EXPECT_EQ(found->uid, *c.uid) << c.peer;
    }
  }
}

TEST(PeerRegistry, ReusedDescriptorNeverKeepsTheEarlierConnectionsCredentials) {
  PeerRegistry peers;
  peers.record(9, PeerCredentials{1, 0, 0});
  // The number comes back for a connection whose credentials could not be read.
  peers.record(9, std::nullopt);
  // Recording nothing has to displace the old entry. If it were ignored, the new connection would
  // inherit uid 0 from the earlier one.
  EXPECT_FALSE(peers.lookup("fd:9"));
  peers.record(9, PeerCredentials{2, 65534, 65534});
  EXPECT_EQ(peers.lookup("fd:9")->uid, 65534u);
}

TEST(PeerGuard, RefusalTexts) {
  peercred::PeerGuard guard(1000);
  struct Case {
    std::optional<PeerCredentials> peer;
    grpc::StatusCode code;
    std::string message;
  };
  // The second case puts the permitted 1000 in the last field and uid 0 in the middle one, so a
  // guard comparing the wrong field would let it through. The third uses 2^32 - 2, which would
  // print as -2 if the uid were formatted as a signed number.
  for (const auto& c : std::vector<Case>{
           {PeerCredentials{1, 1000, 5}, grpc::StatusCode::OK, ""},  // group and pid not examined
           {PeerCredentials{1, 0, 1000}, grpc::StatusCode::PERMISSION_DENIED,
            "uid 0 is not permitted"},
           {PeerCredentials{1, 4294967294u, 1000}, grpc::StatusCode::PERMISSION_DENIED,
            "uid 4294967294 is not permitted"},
           {std::nullopt, grpc::StatusCode::PERMISSION_DENIED, "peer credentials unavailable"}}) {
    auto status = guard.check(c.peer);
    EXPECT_EQ(status.error_code(), c.code) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
  }
}

}  // namespace
}  // namespace qorin::agent::server
