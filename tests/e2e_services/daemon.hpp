// The shipped binary on a temporary socket, for the service tests that run
// inside the sandbox (they add users and steer the stand-ins of systemctl
// and the quota tools).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "e2e/harness.hpp"
#include "support/sandbox_guard.hpp"

namespace qorin::e2e {

struct Daemon {
  TempDir dir;
  std::string socket = dir.file("agent.sock");
  std::unique_ptr<AgentProcess> process;
  std::shared_ptr<grpc::Channel> channel;

  Daemon() { start(); }
  // Starts the daemon again after stop(), on the same socket; the channel is new.
  void start() {
    process = AgentProcess::start(agent_binary(), {"--socket", socket}, {"NO_COLOR=1"});
    listening = process->wait_listening();
    EXPECT_TRUE(listening) << process->output();
    channel = connect(socket);
  }
  // Stops the daemon (once: one host holds one daemon, so a test that
  // starts another first stops this one).
  void stop() {
    channel.reset();
    if (process->running()) process->signal(SIGTERM);
    process->wait();
  }
  ~Daemon() { stop(); }
  bool listening = false;
};

using qorin::test::in_sandbox;

inline int sh(const std::string& command) { return std::system(command.c_str()); }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace qorin::e2e
