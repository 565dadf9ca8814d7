// Serving and stopping through the real binary on a temporary socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fstream>
#include <future>
#include <sstream>

#include <grpcpp/generic/generic_stub.h>

#include "e2e/harness.hpp"
#include "e2e/testbed_routes.hpp"
#include "support/eventually.hpp"

namespace qorin::e2e {
namespace {

struct Daemon {
  TempDir dir;
  std::string socket = dir.file("agent.sock");
  std::unique_ptr<AgentProcess> process;

  explicit Daemon(const std::string& binary, EnvChanges env = {}) {
    env.push_back("NO_COLOR=1");
    process = AgentProcess::start(binary, {"--socket", socket}, env);
  }
};

TEST(Serving, AnyMethodPathIsUnimplementedWhileNoServiceAnswersIt) {
  Daemon d(agent_binary());
  ASSERT_TRUE(d.process->wait_listening()) << d.process->output();
  auto channel = connect(d.socket);
  for (const std::string path : {"/qorin.agent.v1.FilesService/ListDirectory",
                                 "/qorin.agent.v1.SslService/RenewCertificate",
                                 "/no.such.Service/Method", "/qorin.agent.v1.AccountsService/"}) {
    auto r = call_unary(channel, path, "");
    EXPECT_EQ(r.code, grpc::StatusCode::UNIMPLEMENTED) << path;
  }
  d.process->signal(SIGTERM);
  EXPECT_EQ(d.process->wait().status, 0);
}

TEST(Serving, ListeningEventNamesSocketAndDistribution) {
  Daemon d(agent_binary());
  ASSERT_TRUE(d.process->wait_listening());
  std::string out = d.process->output();
  EXPECT_NE(out.find(" INFO qorin_agent::server: agent listening socket=" + d.socket + " distro="),
            std::string::npos)
      << out;
  struct stat st{};
  ASSERT_EQ(::stat(d.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// Started with standard input closed, the daemon must not let its socket or
// any other descriptor take number 0.
TEST(Serving, ClosedStandardInputIsParkedOnDevNull) {
  TempDir dir;
  const std::string socket = dir.file("agent.sock");
  auto process = AgentProcess::start(
      "/bin/sh", {"-c", "exec 0<&- \"$0\" --socket \"$1\"", agent_binary(), socket},
      {"NO_COLOR=1"});
  ASSERT_TRUE(process->wait_listening()) << process->output();
  const std::string fd0 = "/proc/" + std::to_string(process->pid()) + "/fd/0";
  char target[256] = {};
  ASSERT_GT(::readlink(fd0.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait().status, 0);
}

class StopSignal : public ::testing::TestWithParam<std::pair<int, std::string>> {};

TEST_P(StopSignal, IdleDaemonStopsAtOnceAndRemovesItsSocket) {
  auto [signo, name] = GetParam();
  Daemon d(agent_binary());
  ASSERT_TRUE(d.process->wait_listening());
  d.process->signal(signo);
  Exit e = d.process->wait();
  EXPECT_EQ(e.status, 0);
  EXPECT_NE(e.output.find(
                " INFO qorin_agent::shutdown::stop_signals: stopping: no new work will be accepted "
                "signal=" + name + "\n"),
            std::string::npos)
      << e.output;
  EXPECT_EQ(e.output.find("drain budget"), std::string::npos);
  EXPECT_FALSE(exists(d.socket));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(std::make_pair(SIGTERM, std::string("SIGTERM")),
                                           std::make_pair(SIGINT, std::string("SIGINT"))));

TEST(Serving, IdleConnectionsDoNotHoldTheStopUntilTheBudgetRunsOut) {
  // Left to themselves, an idle gRPC client and a peer that connected and
  // never spoke would keep the drain waiting well past this short budget.
  Daemon d(testbed_binary(), {"QORIN_TESTBED_DRAIN_MS=4000"});
  ASSERT_TRUE(d.process->wait_listening());
  auto idle = connect(d.socket);
  ASSERT_EQ(call_unary(idle, kEcho, "x").code, grpc::StatusCode::OK);
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, d.socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  d.process->signal(SIGTERM);
  Exit e = d.process->wait();
  ::close(silent);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.output.find("drain budget expired"), std::string::npos) << e.output;
  EXPECT_FALSE(exists(d.socket));
}

TEST(Serving, StopWaitsForTheCallInFlightAndRefusesNewConnections) {
  Daemon d(testbed_binary());
  ASSERT_TRUE(d.process->wait_listening());
  TempDir work;
  auto channel = connect(d.socket);
  auto slow = std::async(std::launch::async, [&] { return call_unary(channel, kHold, work.path()); });
  ASSERT_TRUE(await_file(work.file("started")));

  d.process->signal(SIGTERM);
  ASSERT_TRUE(d.process->wait_for("stopping: no new work will be accepted"));
  // A second signal during the drain changes nothing.
  d.process->signal(SIGTERM);
  d.process->signal(SIGINT);
  // The listener is gone: nobody new gets in, while the socket file stays until the drain ends.
  EXPECT_TRUE(test::eventually([&] { return !connectable(d.socket); }, std::chrono::minutes(1),
                               std::chrono::milliseconds(5)));
  EXPECT_TRUE(d.process->running());

  touch(work.file("release"));
  auto r = slow.get();
  EXPECT_EQ(r.code, grpc::StatusCode::OK) << r.message;
  EXPECT_EQ(r.reply(), "done");
  Exit e = d.process->wait();
  EXPECT_EQ(e.status, 0) << e.output;
  EXPECT_TRUE(exists(work.file("finished")));
  EXPECT_FALSE(exists(d.socket));
  EXPECT_EQ(e.output.find("drain budget"), std::string::npos) << e.output;
  // One stop line, whatever else arrived.
  EXPECT_EQ(e.output.find("stopping:"), e.output.rfind("stopping:"));
}

TEST(Serving, ExpiredDrainBudgetReleasesTheSocketButTheExitWaitsForTheWork) {
  Daemon d(testbed_binary(), {"QORIN_TESTBED_DRAIN_MS=1000"});
  ASSERT_TRUE(d.process->wait_listening());
  TempDir work;
  auto channel = connect(d.socket);
  auto slow = std::async(std::launch::async, [&] { return call_unary(channel, kHold, work.path()); });
  ASSERT_TRUE(await_file(work.file("started")));

  d.process->signal(SIGTERM);
  ASSERT_TRUE(d.process->wait_for("the drain budget expired"));
  auto r = slow.get();
  EXPECT_NE(r.code, grpc::StatusCode::OK);
  // The socket goes, but the process stays until the host work returns.
  EXPECT_TRUE(test::eventually([&] { return !exists(d.socket); }, std::chrono::minutes(1),
                               std::chrono::milliseconds(5)));
  EXPECT_TRUE(d.process->running());
  EXPECT_FALSE(exists(work.file("finished")));

  touch(work.file("release"));
  Exit e = d.process->wait();
  EXPECT_EQ(e.status, 0);
  EXPECT_TRUE(exists(work.file("finished")));
  EXPECT_NE(e.output.find(" WARN qorin_agent::server: the drain budget expired: this daemon has "
                          "stopped answering and is releasing its socket, but host work already "
                          "started continues on the blocking pool and the exit waits for it \xE2\x80\x94 "
                          "the stop budget, not this one, is what bounds the stop. "
                          "Nothing records which operations these were; only interrupted restores "
                          "are reconciled at the next start budget_seconds=1\n"),
            std::string::npos)
      << e.output;
}

// Host work that never returns holds the exit only until the stop budget
// runs out: then the process ends with status 0 and the work abandoned.
TEST(Serving, TheStopBudgetEndsTheProcessWhateverWorkStillRuns) {
  Daemon d(testbed_binary(), {"QORIN_TESTBED_DRAIN_MS=1000", "QORIN_TESTBED_STOP_MS=3000"});
  ASSERT_TRUE(d.process->wait_listening());
  TempDir work;
  auto channel = connect(d.socket);
  auto held = std::async(std::launch::async, [&] { return call_unary(channel, kHold, work.path()); });
  ASSERT_TRUE(await_file(work.file("started")));

  d.process->signal(SIGTERM);
  ASSERT_TRUE(test::eventually([&] { return !d.process->running(); }, std::chrono::seconds(60),
                               std::chrono::milliseconds(20)));
  Exit e = d.process->wait();
  EXPECT_EQ(e.status, 0) << e.output;
  EXPECT_FALSE(exists(work.file("finished")));
  EXPECT_FALSE(exists(d.socket));
  EXPECT_NE(e.output.find(" WARN qorin_agent::server: the stop budget expired: work still running was "
                          "abandoned and the daemon exits now; the programs it ran end with it, and what a "
                          "kill at that step leaves is settled at the next start budget_seconds=3\n"),
            std::string::npos)
      << e.output;
  EXPECT_NE(held.get().code, grpc::StatusCode::OK);
}

TEST(Serving, StopLeavesASocketThatReplacedItsOwn) {
  Daemon first(agent_binary());
  ASSERT_TRUE(first.process->wait_listening());
  // Something else took the path over while the daemon served.
  ASSERT_EQ(::unlink(first.socket.c_str()), 0);
  const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", first.socket.c_str());
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  first.process->signal(SIGTERM);
  EXPECT_EQ(first.process->wait().status, 0);
  // The stop did not take the other socket away.
  EXPECT_TRUE(exists(first.socket));
  EXPECT_TRUE(connectable(first.socket));
  ::close(other);
}

TEST(Serving, StreamingShapesCarryEveryMessageInOrder) {
  Daemon d(testbed_binary());
  ASSERT_TRUE(d.process->wait_listening());
  auto channel = connect(d.socket);

  auto counted = call_stream(channel, kCount, {"100"});
  ASSERT_EQ(counted.code, grpc::StatusCode::OK) << counted.message;
  ASSERT_EQ(counted.replies.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(counted.replies[i], std::to_string(i));

  auto joined = call_stream(channel, kConcat, {"a", "", "bc", "d"});
  EXPECT_EQ(joined.code, grpc::StatusCode::OK);
  EXPECT_EQ(joined.replies, std::vector<std::string>{"abcd"});

  // A unary call without its message.
  auto missing = call_stream(channel, kEcho, {});
  EXPECT_EQ(missing.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(missing.message, "Missing request message.");

  d.process->signal(SIGTERM);
  EXPECT_EQ(d.process->wait().status, 0);
}

TEST(Serving, ClientStreamCutByItsClientNeverReachesItsEnd) {
  Daemon d(testbed_binary());
  ASSERT_TRUE(d.process->wait_listening());
  TempDir work;
  auto channel = connect(d.socket);

  // A stream that ends in order is answered.
  auto whole = call_stream(channel, kMarkEnd, {work.path(), "more"});
  EXPECT_EQ(whole.code, grpc::StatusCode::OK);
  ASSERT_TRUE(exists(work.file("ended")));
  ::unlink(work.file("ended").c_str());

  // A stream the client cancels after some messages, without closing it.
  for (int i = 0; i < 20; ++i) {
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    grpc::CompletionQueue cq;
    void* tag;
    bool ok;
    auto call = stub.PrepareCall(&ctx, kMarkEnd, &cq);
    call->StartCall(nullptr);
    cq.Next(&tag, &ok);
    grpc::Slice slice(work.path());
    grpc::ByteBuffer first(&slice, 1);
    call->Write(first, nullptr);
    cq.Next(&tag, &ok);
    ctx.TryCancel();
    grpc::Status status;
    call->Finish(&status, nullptr);
    cq.Next(&tag, &ok);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
  // After the stop every call is over: none of the cut ones ran its end.
  d.process->signal(SIGTERM);
  EXPECT_EQ(d.process->wait().status, 0);
  EXPECT_FALSE(exists(work.file("ended")));
}

TEST(Serving, ClientStreamAnsweredEarlyNeedsNoCloseAndNeverReachesItsEnd) {
  Daemon d(testbed_binary());
  ASSERT_TRUE(d.process->wait_listening());
  TempDir work;
  auto channel = connect(d.socket);

  // The client keeps its side open and would send more: the answer comes.
  auto open = call_stream_open(channel, kMarkEnd, {work.path(), "answer", "more", "more"});
  EXPECT_EQ(open.code, grpc::StatusCode::OK) << open.message;
  EXPECT_EQ(open.replies, std::vector<std::string>{"answered"});
  // A client that closes right after the answering message gets the same.
  auto closed = call_stream(channel, kMarkEnd, {work.path(), "answer"});
  EXPECT_EQ(closed.code, grpc::StatusCode::OK) << closed.message;
  EXPECT_EQ(closed.replies, std::vector<std::string>{"answered"});

  d.process->signal(SIGTERM);
  EXPECT_EQ(d.process->wait().status, 0);
  EXPECT_FALSE(exists(work.file("ended")));
}

// One gRPC call written by hand over HTTP/2, so that a header the gRPC
// client library would never send can be sent. Reads until the peer closes
// or a short while passes; the answer itself is not looked at.
void send_raw_call(const std::string& socket, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  auto literal = [](std::string& out, const std::string& name, const std::string& value) {
    out.push_back('\0');  // literal without indexing, new name, no Huffman coding
    out.push_back(static_cast<char>(name.size()));
    out += name;
    out.push_back(static_cast<char>(value.size()));
    out += value;
  };
  auto frame = [](std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    out += {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
            static_cast<char>(type), static_cast<char>(flags), static_cast<char>(stream >> 24),
            static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
            static_cast<char>(stream)};
    out += payload;
  };
  std::string headers = "\x83\x86";  // :method POST, :scheme http
  literal(headers, ":path", path);
  literal(headers, ":authority", "localhost");
  literal(headers, "content-type", "application/grpc");
  literal(headers, "te", "trailers");
  for (const auto& [name, value] : extra_headers) literal(headers, name, value);
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  frame(bytes, 0x4, 0, 0, "");                                 // SETTINGS
  frame(bytes, 0x1, 0x4, 1, headers);                          // HEADERS, END_HEADERS
  frame(bytes, 0x0, 0x1, 1, std::string("\0\0\0\0\0", 5));  // DATA, END_STREAM

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  timeval patience{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  char buf[4096];
  while (::read(fd, buf, sizeof(buf)) > 0) {
  }
  ::close(fd);
}

TEST(Logging, GrpcDiagnosticsAreLinesOfTheDaemonsOwnForm) {
  Daemon d(agent_binary());
  ASSERT_TRUE(d.process->wait_listening());
  // gRPC reports a deadline header that does not parse, and ignores it.
  send_raw_call(d.socket, "/qorin.agent.v1.SystemService/GetAgentInfo", {{"grpc-timeout", "1x"}});
  ASSERT_TRUE(d.process->wait_for(" ERROR grpc: ")) << d.process->output();
  EXPECT_EQ(call_unary(connect(d.socket), "/qorin.agent.v1.SystemService/GetAgentInfo", "").code,
            grpc::StatusCode::OK);
  d.process->signal(SIGTERM);
  Exit e = d.process->wait();
  EXPECT_EQ(e.status, 0);
  std::istringstream lines(e.output);
  std::string line;
  while (std::getline(lines, line)) {
    // 2026-01-31T12:00:00.123456Z ERROR target: message
    ASSERT_GT(line.size(), 28u) << line;
    EXPECT_EQ(line[10], 'T') << line;
    EXPECT_EQ(line[26], 'Z') << line;
    EXPECT_NE(line.find(": ", 28), std::string::npos) << line;
  }
}

TEST(Logging, InvalidFilterFallsBackToInfo) {
  Daemon d(agent_binary(), {"QORIN_AGENT_LOG=qorin_agent=loud"});
  ASSERT_TRUE(d.process->wait_listening());
  d.process->signal(SIGTERM);
  Exit e = d.process->wait();
  EXPECT_NE(e.output.find("stopping: no new work"), std::string::npos);
}

TEST(Logging, WarnFilterHidesInformationEvents) {
  // An installation's restore staging root: without it the start-up
  // recovery rightly reports an error at every start.
  std::filesystem::create_directories("/home/.qorin-restore");
  ::chmod("/home/.qorin-restore", 0711);
  Daemon d(agent_binary(), {"QORIN_AGENT_LOG=warn"});
  for (int i = 0; i < 24000 && !connectable(d.socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(connectable(d.socket));
  d.process->signal(SIGTERM);
  Exit e = d.process->wait();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.output, "");
}

}  // namespace
}  // namespace qorin::e2e
