/*
 * Exercises the decisions made about a call before a handler runs: which path its URI stands for,
 * whether that path names a known service, whether a route is registered for it, and whether the
 * peer's uid is permitted. The route tests cut the URI down to a path first and then put the same
 * path to both lookups. The peer tests go from a recorded descriptor to its credentials, and from
 * credentials to a status. Each test builds its own table, registry or guard, so they share no
 * state and run in any order.
 */
#include <gtest/gtest.h>

#include "agent/peercred/peer_guard.hpp"
#include "agent/server/peer_registry.hpp"
#include "agent/server/routes.hpp"

namespace qorin::agent::server {
namespace {

TEST(RouteTable, PathsAndServiceNames) {
  RouteTable table({"qorin.agent.v1.SystemService"});
  // An empty handler is enough, because the test only asks whether find returns a route and never
  // calls it.
  table.add("/qorin.agent.v1.SystemService/GetAgentInfo", Route::of(UnaryHandler{}));
  struct Case {
    std::string uri;
    bool names_service;
    bool routed;
  };
  // The two answers differ on purpose: a wrong method such as "getagentinfo" still names the
  // service but has no route, whereas a wrong service fails both. Matching is exact in case and
  // slashes, and only the query, here "?x=1", is cut off. Without the slash after it, the service
  // name alone does not count as naming the service.
  for (const auto& c : std::vector<Case>{
           {"/qorin.agent.v1.SystemService/GetAgentInfo", true, true},
           {"/qorin.agent.v1.SystemService/GetAgentInfo?x=1", true, true},
           {"/qorin.agent.v1.SystemService/getagentinfo", true, false},
           {"/qorin.agent.v1.SystemService/GetAgentInfo/", true, false},
           {"/qorin.agent.v1.SystemService/", true, false},
           {"/qorin.agent.v1.SystemService", false, false},
           {"//qorin.agent.v1.SystemService/GetAgentInfo", false, false},
           {"/qorin.agent.v1.systemservice/GetAgentInfo", false, false},
           {"", false, false},
       }) {
    auto path = RouteTable::route_path(c.uri);
    EXPECT_EQ(table.names_service(path), c.names_service) << c.uri;
    EXPECT_EQ(table.find(path) != nullptr, c.routed) << c.uri;
  }
}

TEST(PeerRegistry, LooksUpByTheServersPeerName) {
  PeerRegistry peers;
  peers.record(7, PeerCredentials{10, 1000, 1000});
  peers.record(8, std::nullopt);
  EXPECT_EQ(peers.lookup("fd:7")->uid, 1000u);
  EXPECT_FALSE(peers.lookup("fd:8"));
  EXPECT_FALSE(peers.lookup("fd:9"));
  EXPECT_FALSE(peers.lookup("fd:7x"));
  EXPECT_FALSE(peers.lookup("unix:/x"));
  peers.record(7, PeerCredentials{11, 0, 0});  // the number was reused by a new connection
  EXPECT_EQ(peers.lookup("fd:7")->uid, 0u);
}

TEST(PeerGuard, RefusesAllButTheTrustedUidBeforeAnyRoute) {
  peercred::PeerGuard guard(1000);
  EXPECT_TRUE(guard.check(PeerCredentials{1, 1000, 5}).ok());
  auto other = guard.check(PeerCredentials{1, 0, 0});
  EXPECT_EQ(other.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(other.error_message(), "uid 0 is not permitted");
  auto none = guard.check(std::nullopt);
  EXPECT_EQ(none.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(none.error_message(), "peer credentials unavailable");
}

}  // namespace
}  // namespace qorin::agent::server

#include "agent/rpc/catalogue.hpp"

namespace qorin::agent::server {
namespace {

// Comparing vectors checks the order as well as the content. The table is then built without a
// list of services, and must still recognise the service in the path of each catalogue entry.
TEST(RouteTable, KnowsExactlyTheCataloguesServices) {
  std::vector<std::string> catalogue(rpc::service_names().begin(), rpc::service_names().end());
  EXPECT_EQ(RouteTable::known_services(), catalogue);
  RouteTable table;
  for (const auto& m : rpc::catalogue()) EXPECT_TRUE(table.names_service(m.path)) << m.path;
}

}  // namespace
}  // namespace qorin::agent::server
