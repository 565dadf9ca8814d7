// Server streams through the real binary: the ways a stream ends while its
// producer is still writing (client cancel, client deadline, daemon stop).
#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>
#include <signal.h>

#include <random>
#include <thread>

#include "e2e/harness.hpp"
#include "e2e/testbed_routes.hpp"

namespace qorin::e2e {
namespace {

struct Daemon {
  TempDir dir;
  std::string socket = dir.file("agent.sock");
  std::unique_ptr<AgentProcess> process;

  explicit Daemon(EnvChanges env = {}) {
    env.push_back("NO_COLOR=1");
    process = AgentProcess::start(testbed_binary(), {"--socket", socket}, env);
  }
};

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

bool next(grpc::CompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  return cq.Next(&tag, &ok) && ok;
}

// One client's share of a storm: `streams` counting streams of 100 items,
// one after the other, each cancelled after a random 0 to 40 items, mostly
// while the daemon's producer is still writing. A short count keeps the
// storm quick: a long one spends its time in writes nobody reads.
void cancel_streams(const std::string& socket, unsigned seed, int streams) {
  auto channel = connect(socket);
  grpc::GenericStub stub(channel);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> items(0, 40);
  for (int s = 0; s < streams; ++s) {
    grpc::ClientContext ctx;
    grpc::CompletionQueue cq;
    auto call = stub.PrepareCall(&ctx, kCount, &cq);
    call->StartCall(nullptr);
    bool ok = next(cq);
    if (ok) {
      call->WriteLast(to_buffer("100"), grpc::WriteOptions(), nullptr);
      ok = next(cq);
    }
    for (int i = 0, n = items(random); ok && i < n; ++i) {
      grpc::ByteBuffer item;
      call->Read(&item, nullptr);
      ok = next(cq);
    }
    ctx.TryCancel();
    grpc::Status status;
    call->Finish(&status, nullptr);
    next(cq);
    cq.Shutdown();
    while (next(cq)) {
    }
  }
}

TEST(ServerStream, CancelStormLeavesTheDaemonServing) {
  Daemon d;
  ASSERT_TRUE(d.process->wait_listening());
  constexpr int kClients = 8;
  constexpr int kRounds = 4;
  constexpr int kStreamsPerRound = 100;
  for (int round = 0; round < kRounds && d.process->running(); ++round) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(cancel_streams, d.socket, round * kClients + c, kStreamsPerRound);
    }
    for (auto& c : clients) c.join();
  }
  auto echo = call_unary(connect(d.socket), kEcho, "still here");
  EXPECT_EQ(echo.code, grpc::StatusCode::OK) << echo.message << "\n" << d.process->output();
  EXPECT_EQ(echo.reply(), "still here");
  d.process->signal(SIGTERM);
  Exit e = d.process->wait();
  EXPECT_EQ(e.status, 0) << e.output;
}

}  // namespace
}  // namespace qorin::e2e
