// Server streams through the real binary: the ways a stream ends while its
// producer is still writing (client cancel, client deadline, daemon stop),
// and the write that drops instead of waiting.
#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <random>
#include <sstream>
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

// A server stream the test reads at its own pace, or not at all.
class OpenStream {
 public:
  OpenStream(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
             const std::string& request,
             std::optional<std::chrono::milliseconds> deadline = std::nullopt)
      : stub_(channel) {
    if (deadline) ctx_.set_deadline(std::chrono::system_clock::now() + *deadline);
    call_ = stub_.PrepareCall(&ctx_, path, &cq_);
    call_->StartCall(nullptr);
    if (next()) {
      grpc::Slice slice(request);
      call_->WriteLast(grpc::ByteBuffer(&slice, 1), grpc::WriteOptions(), nullptr);
      next();
    }
  }
  ~OpenStream() {
    if (!finished_) {
      cancel();
      finish();
    }
  }

  // The next item, or nothing once the stream has ended. A stream's status
  // (finish) comes only after every item it sent has been read, unless the
  // client cancels.
  std::optional<std::string> read() {
    grpc::ByteBuffer item;
    call_->Read(&item, nullptr);
    if (!next()) return std::nullopt;
    std::vector<grpc::Slice> slices;
    std::string out;
    (void)item.Dump(&slices);
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
  }
  void cancel() { ctx_.TryCancel(); }
  grpc::Status finish() {
    grpc::Status status;
    call_->Finish(&status, nullptr);
    next();
    cq_.Shutdown();
    while (next()) {
    }
    finished_ = true;
    return status;
  }

 private:
  bool next() {
    void* tag = nullptr;
    bool ok = false;
    return cq_.Next(&tag, &ok) && ok;
  }

  grpc::GenericStub stub_;
  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool finished_ = false;
};

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for the daemon's exit, bounded: a daemon whose stop hangs fails the
// test instead of stalling it.
Exit wait_exit(AgentProcess& process) {
  for (int i = 0; i < 24000 && process.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (process.running()) {
    ADD_FAILURE() << "the daemon did not stop";
    process.signal(SIGKILL);
  }
  return process.wait();
}

// One client's share of a storm: `streams` counting streams of 100 items,
// one after the other, each cancelled after a random 0 to 40 items, mostly
// while the daemon's producer is still writing. A short count keeps the
// storm quick: a long one spends its time in writes nobody reads.
void cancel_streams(const std::string& socket, unsigned seed, int streams) {
  auto channel = connect(socket);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> items(0, 40);
  for (int s = 0; s < streams; ++s) {
    OpenStream stream(channel, kCount, "100");
    for (int i = 0, n = items(random); i < n && stream.read(); ++i) {
    }
    stream.cancel();
    stream.finish();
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
  Exit e = wait_exit(*d.process);
  EXPECT_EQ(e.status, 0) << e.output;
}

TEST(ServerStream, TryWriteDropsWhileFullAndAcceptsOnceDrained) {
  Daemon d;
  ASSERT_TRUE(d.process->wait_listening());
  TempDir work;
  OpenStream stream(connect(d.socket), kTryWrite, work.path());
  // The client reads nothing until the burst is over, so the buffer fills.
  ASSERT_TRUE(await_file(work.file("burst")));
  int queued = -1;
  int dropped = -1;
  std::istringstream(contents(work.file("burst"))) >> queued >> dropped;
  EXPECT_EQ(queued + dropped, kTryWriteBurst);
  EXPECT_GT(dropped, 0);
  // Every queued item arrives, in order, and no dropped one does. The first
  // goes out at once and the capacity's worth behind it is never dropped.
  int previous = -1;
  for (int i = 0; i < queued; ++i) {
    auto item = stream.read();
    ASSERT_TRUE(item) << "item " << i << " of " << queued;
    int index = std::stoi(*item);
    EXPECT_GT(index, previous);
    if (i <= static_cast<int>(kTryWriteCapacity)) {
      EXPECT_EQ(index, i);
    }
    previous = index;
  }
  // Drained: a capacity's worth is accepted again; after its finish the
  // stream reports itself closed.
  touch(work.file("drained"));
  for (std::size_t i = 0; i < kTryWriteCapacity; ++i) {
    auto item = stream.read();
    ASSERT_TRUE(item);
    EXPECT_EQ(std::stoi(*item), kTryWriteBurst + static_cast<int>(i));
  }
  EXPECT_FALSE(stream.read());
  EXPECT_EQ(stream.finish().error_code(), grpc::StatusCode::OK);
  ASSERT_TRUE(await_file(work.file("after")));
  EXPECT_EQ(contents(work.file("after")), "r" + std::string(kTryWriteCapacity, 'q') + "c");
  d.process->signal(SIGTERM);
  EXPECT_EQ(wait_exit(*d.process).status, 0);
}

TEST(ServerStream, TryWriteReportsClosedOnceTheClientCancelled) {
  Daemon d;
  ASSERT_TRUE(d.process->wait_listening());
  TempDir work;
  OpenStream stream(connect(d.socket), kTryWrite, work.path());
  ASSERT_TRUE(await_file(work.file("burst")));
  stream.cancel();
  EXPECT_EQ(stream.finish().error_code(), grpc::StatusCode::CANCELLED);
  touch(work.file("cancelled"));
  ASSERT_TRUE(await_file(work.file("after")));
  EXPECT_EQ(contents(work.file("after")), "cr");
  d.process->signal(SIGTERM);
  EXPECT_EQ(wait_exit(*d.process).status, 0);
}

TEST(ServerStream, StopReleasesAProducerWaitingOnAFullStream) {
  Daemon d({"QORIN_TESTBED_DRAIN_MS=1000"});
  ASSERT_TRUE(d.process->wait_listening());
  TempDir work;
  OpenStream stream(connect(d.socket), kFill, work.path());
  ASSERT_TRUE(await_file(work.file("full")));
  d.process->signal(SIGTERM);
  Exit e = wait_exit(*d.process);
  EXPECT_EQ(e.status, 0) << e.output;
  // The stream was still open when the budget ran out, and was cut then.
  EXPECT_NE(e.output.find("the drain budget expired"), std::string::npos) << e.output;
  EXPECT_TRUE(exists(work.file("released")));
  EXPECT_FALSE(exists(work.file("closed")));
  // Its status comes after the items the client has not read yet.
  while (stream.read()) {
  }
  EXPECT_NE(stream.finish().error_code(), grpc::StatusCode::OK);
}

TEST(ServerStream, ClientDeadlineReleasesAProducerWaitingOnAFullStream) {
  Daemon d;
  ASSERT_TRUE(d.process->wait_listening());
  TempDir work;
  auto channel = connect(d.socket);
  OpenStream stream(channel, kFill, work.path(), std::chrono::seconds(2));
  ASSERT_TRUE(await_file(work.file("full")));
  ASSERT_TRUE(await_file(work.file("released")));
  EXPECT_FALSE(exists(work.file("closed")));
  EXPECT_EQ(stream.finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(call_unary(channel, kEcho, "x").code, grpc::StatusCode::OK);
  d.process->signal(SIGTERM);
  EXPECT_EQ(wait_exit(*d.process).status, 0);
}

}  // namespace
}  // namespace qorin::e2e
