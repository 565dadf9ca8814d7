#pragma once

#include "agent/server/routes.hpp"

namespace qorin::e2e {

inline constexpr const char* kEcho = "/qorin.agent.v1.SystemService/TestEcho";
inline constexpr const char* kHold = "/qorin.agent.v1.SystemService/TestHold";
inline constexpr const char* kCount = "/qorin.agent.v1.SystemService/TestCount";
inline constexpr const char* kConcat = "/qorin.agent.v1.SystemService/TestConcat";

void add_test_routes(agent::server::RouteTable& routes);

}  // namespace qorin::e2e
