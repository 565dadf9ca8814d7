#pragma once

#include "agent/server/routes.hpp"

namespace qorin::e2e {

inline constexpr const char* kEcho = "/qorin.agent.v1.SystemService/TestEcho";
inline constexpr const char* kHold = "/qorin.agent.v1.SystemService/TestHold";
inline constexpr const char* kCount = "/qorin.agent.v1.SystemService/TestCount";
inline constexpr const char* kConcat = "/qorin.agent.v1.SystemService/TestConcat";
// Client streaming: the first message is a directory D; at the stream's end
// D/ended is created and the reply is "ended". A later message "answer" ends
// the call at once with the reply "answered".
inline constexpr const char* kMarkEnd = "/qorin.agent.v1.SystemService/TestMarkEnd";
// Through the request bridge: echoes the body from a pool thread.
inline constexpr const char* kBridgeEcho = "/qorin.agent.v1.SystemService/TestBridgeEcho";
// Through the request bridge: body is the run label; the work throws. The
// reply is a GetAgentInfoResponse carrying the bridge's AgentError.
inline constexpr const char* kThrow = "/qorin.agent.v1.SystemService/TestThrow";

// Handlers that throw on the callback thread, one per call shape: unary,
// server streaming (before it hands its writer on) and client streaming (in
// its first message).
inline constexpr const char* kUnaryThrows = "/qorin.agent.v1.SystemService/TestUnaryThrows";
inline constexpr const char* kStreamThrows = "/qorin.agent.v1.SystemService/TestStreamThrows";
inline constexpr const char* kReceiverThrows = "/qorin.agent.v1.SystemService/TestReceiverThrows";

void add_test_routes(agent::server::RouteTable& routes);

}  // namespace qorin::e2e
