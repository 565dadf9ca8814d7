#pragma once

#include <cstddef>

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

// Server streaming with a capacity of kTryWriteCapacity; body: a directory D.
// Offers kTryWriteBurst items ("<index>:" padded to 1 KiB) with try_write,
// then writes "<queued> <dropped>" to D/burst and waits for D/drained or
// D/cancelled. After D/drained it waits for room (wait_for_room), offers
// kTryWriteCapacity more items, finishes the stream and offers one more;
// after D/cancelled it offers items until one is not dropped, then waits for
// room. What became of these last waits and offers goes to D/after, one
// letter each: r room, f still full, q queued, d dropped, c closed.
inline constexpr const char* kTryWrite = "/qorin.agent.v1.SystemService/TestTryWrite";
inline constexpr std::size_t kTryWriteCapacity = 4;
inline constexpr int kTryWriteBurst = 20000;

// Server streaming; body: a directory D. Offers 16 KiB items with try_write
// until one is dropped, creates D/full, then writes items with write(), which
// waits while the stream stays full, until it returns false; then creates
// D/released. An offer that finds the call over creates D/closed instead.
inline constexpr const char* kFill = "/qorin.agent.v1.SystemService/TestFill";

void add_test_routes(agent::server::RouteTable& routes);

}  // namespace qorin::e2e
