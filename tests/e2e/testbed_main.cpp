// qorin-agent with test-only routes added to its serving core, and drain and
// stop budgets that a test may shorten (QORIN_TESTBED_DRAIN_MS,
// QORIN_TESTBED_STOP_MS). Never installed.
//
// Routes (all under the System service's name, so the router knows them):
//   TestEcho   unary            replies with the request bytes
//   TestHold   unary            body: a directory D. On the blocking pool:
//                               creates D/started, waits for D/release,
//                               creates D/finished, replies "done"
//   TestCount  server streaming body: N. Sends "0".."N-1" from the pool
//   TestConcat client streaming replies with the messages joined
//   TestTryWrite, TestFill  server streams that fill up: see testbed_routes.hpp
#include <chrono>
#include <cstdlib>

#include "agent/entry.hpp"
#include "testbed_routes.hpp"

int main(int argc, char** argv) {
  qorin::agent::server::ServeOptions options;
  options.extra_routes = qorin::e2e::add_test_routes;
  if (const char* ms = std::getenv("QORIN_TESTBED_DRAIN_MS")) {
    options.drain_budget = std::chrono::milliseconds(std::atol(ms));
  }
  if (const char* ms = std::getenv("QORIN_TESTBED_STOP_MS")) {
    options.stop_budget = std::chrono::milliseconds(std::atol(ms));
  }
  return qorin::agent::agent_main(argc, argv, options);
}
