// The road of a request through the real binary: guard, routing, decoding,
// size limit, blocking bridge, deadlines and load.
#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "agent/rpc/catalogue.hpp"
#include "agent/v1/system.pb.h"
#include "e2e/harness.hpp"
#include "e2e/testbed_routes.hpp"

namespace qorin::e2e {
namespace {

constexpr const char* kGetAgentInfo = "/qorin.agent.v1.SystemService/GetAgentInfo";
constexpr uid_t kNobody = 65534;

// A running agent for the length of one test. The directory is declared first because the socket
// path is built from it, and it is destroyed last, after the process that uses it.
struct Daemon {
  TempDir dir;
  std::string socket = dir.file("agent.sock");
  std::unique_ptr<AgentProcess> process;

  explicit Daemon(std::vector<std::string> args = {}) {
    // The socket option goes in front, so arguments given by a test follow it.
    args.insert(args.begin(), {"--socket", socket});
    process = AgentProcess::start(testbed_binary(), args, {"NO_COLOR=1"});
    // Not a fatal assertion, because those return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(process->wait_listening()) << process->output();
    // Let an unprivileged test client reach the socket; the guard is what refuses it.
    ::chmod(socket.c_str(), 0666);
  }
  // Waits for the exit before the members go. The exit in turn waits for running host work, so a
  // test that holds a call must release it before this point.
  ~Daemon() {
    process->signal(SIGTERM);
    process->wait();
  }
};

// Returns the reply even when decoding fails, since a fatal assertion is not possible in a
// function that returns a value; the failure is still recorded.
agent::v1::GetAgentInfoResponse decode_info(const std::string& bytes) {
  agent::v1::GetAgentInfoResponse reply;
  EXPECT_TRUE(reply.ParseFromString(bytes));
  return reply;
}

// Shows that the guard acts once the service is known but before the method is looked up, so a
// refused peer cannot tell existing methods from made-up ones.
TEST(Guard, OtherUidIsRefusedOnEveryKnownPathAndUnknownServicesAreUnimplemented) {
  Daemon d;
  std::vector<std::string> paths;
  for (const auto& m : agent::rpc::catalogue()) paths.emplace_back(m.path);
  // Keeps the loop from passing over a shortened catalogue; it has to be raised along with a new
  // method.
  ASSERT_EQ(paths.size(), 73u);
  paths.push_back("/qorin.agent.v1.SystemService/NoSuchMethod");
  paths.push_back("/qorin.agent.v1.SystemService/");
  paths.push_back("/no.such.Service/GetAgentInfo");
  paths.push_back("/qorin.agent.v1.systemservice/GetAgentInfo");

  auto results = call_as_uid(kNobody, d.socket, paths);
  ASSERT_EQ(results.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Of the 77 paths, 0 to 74 belong to known services, including the two invented methods at 73
    // and 74. The last two name services that do not exist, one of them only by its letter case.
    bool known_service = i < paths.size() - 2;
    if (known_service) {
      EXPECT_EQ(results[i].code, grpc::StatusCode::PERMISSION_DENIED) << paths[i];
      EXPECT_EQ(results[i].message, "uid 65534 is not permitted") << paths[i];
    } else {
      EXPECT_EQ(results[i].code, grpc::StatusCode::UNIMPLEMENTED) << paths[i];
    }
  }
}

TEST(Guard, AllowedPeerIsAnsweredAndUnlistedMethodsAreUnimplemented) {
  Daemon d;
  auto channel = connect(d.socket);
  // An empty body is a valid message with no fields set.
  auto info = call_unary(channel, kGetAgentInfo, "");
  ASSERT_EQ(info.code, grpc::StatusCode::OK) << info.message;
  EXPECT_EQ(decode_info(info.reply()).ok().version(), "1.0.0-beta.1");
  // The match is exact: a different letter case, a trailing slash or a real method under another
  // service all miss.
  for (const std::string path :
       {"/qorin.agent.v1.SystemService/NoSuchMethod", "/qorin.agent.v1.SystemService/",
        "/qorin.agent.v1.SystemService/getagentinfo", "/qorin.agent.v1.SystemService/GetAgentInfo/",
        "/qorin.agent.v1.AccountsService/GetAgentInfo", "/no.such.Service/GetAgentInfo"}) {
    EXPECT_EQ(call_unary(channel, path, "").code, grpc::StatusCode::UNIMPLEMENTED) << path;
  }
}

TEST(Guard, RootIsRefusedWhenAnotherUidIsTheAllowedOne) {
  // The option replaces the default peer instead of adding to it. The expected text names uid 0,
  // so the test has to run as root, which call_as_uid also needs to take on another uid.
  Daemon d({"--allow-uid", std::to_string(kNobody)});
  auto root = call_unary(connect(d.socket), kGetAgentInfo, "");
  EXPECT_EQ(root.code, grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(root.message, "uid 0 is not permitted");
  auto nobody = call_as_uid(kNobody, d.socket, {kGetAgentInfo});
  ASSERT_EQ(nobody.size(), 1u);
  EXPECT_EQ(nobody[0].code, grpc::StatusCode::OK) << nobody[0].message;
  EXPECT_EQ(decode_info(nobody[0].reply()).ok().local_backup_root(), "/var/backups/qorin");
}

TEST(Requests, UndecodableAndOversizedBodiesDoNotHarmTheConnection) {
  Daemon d;
  auto channel = connect(d.socket);
  struct Case {
    std::string body;
    grpc::StatusCode code;
    std::string message_prefix;
  };
  // An unknown length-delimited field (tag 15) padding a message to `total` bytes.
  auto padded = [](std::size_t total) {
    // For a total of 4194304 the payload is 4194299 bytes, and 1 + 4 + 4194299 gives the total
    // again. The fixed header size holds for payloads from 2097152 up to 268435455, the range that
    // takes a four-byte varint.
    std::size_t payload = total - 1 - 4;  // key byte, four-byte length varint
    std::string m("\x7a", 1);
    for (std::size_t v = payload, i = 0; i < 4; ++i, v >>= 7) {
      // Seven bits go out at a time, lowest first, with the top bit set on all but the fourth
      // byte: 4194299 becomes FB FF FF 01.
      m.push_back(static_cast<char>((v & 0x7f) | (i < 3 ? 0x80 : 0)));
    }
    m.append(payload, 'x');
    return m;
  };
  // The explicit lengths are needed for the body that starts with a zero byte, which would
  // otherwise end the string. The first body is a field key with its value cut off, the second
  // uses field number 0, which Protobuf does not allow. The two padded bodies differ by one byte
  // and so pin the limit as inclusive.
  std::vector<Case> cases = {
      {std::string("\x08", 1), grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: "},
      {std::string("\x00\x01", 2), grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: "},
      {padded(4194305), grpc::StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
      {padded(4194304), grpc::StatusCode::OK, ""},
      {std::string("\x78\x01", 2), grpc::StatusCode::OK, ""},  // unknown fields are skipped
  };
  for (const auto& c : cases) {
    auto r = call_unary(channel, kGetAgentInfo, c.body);
    EXPECT_EQ(r.code, c.code) << r.message;
    // Only the start is compared, because the decoder's own words follow it. With an empty prefix
    // this always holds, so the OK cases rest on the code alone.
    EXPECT_EQ(r.message.substr(0, c.message_prefix.size()), c.message_prefix);
    // The same connection answers the next call.
    auto next = call_unary(channel, kGetAgentInfo, "");
    EXPECT_EQ(next.code, grpc::StatusCode::OK);
  }
}

// A fault in host work is reported inside a normal reply: the gRPC status stays OK and the error
// branch of the message is set. The request body is the label that must come back in the text.
TEST(Bridge, HostWorkThatThrowsIsTheJoinFailureWithItsLabel) {
  Daemon d;
  auto channel = connect(d.socket);
  for (const std::string label : {"cron operation", "account operation"}) {
    auto r = call_unary(channel, kThrow, label);
    ASSERT_EQ(r.code, grpc::StatusCode::OK) << r.message;
    auto reply = decode_info(r.reply());
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error().code(), 5);
    // Finding the text at position 0 makes this a starts-with check.
    EXPECT_EQ(reply.error().message().rfind("the " + label + " did not finish: ", 0), 0u)
        << reply.error().message();
    EXPECT_NE(reply.error().message().find("boom"), std::string::npos);
    EXPECT_EQ(reply.error().detail(), "");
  }
  EXPECT_EQ(call_unary(channel, kGetAgentInfo, "").code, grpc::StatusCode::OK);
}

// Unlike a fault in host work, one in the handler itself has no reply to travel in and ends the
// call with a status of INTERNAL.
TEST(Bridge, HandlerThatThrowsFailsItsCallAndTheDaemonKeepsServing) {
  Daemon d;
  auto channel = connect(d.socket);
  struct Case {
    const char* path;
    std::string message;
  };
  for (const auto& c : {Case{kUnaryThrows, "the request could not be handled: handler fault"},
                        // Its writer is dropped by the unwinding: never an OK, empty stream.
                        Case{kStreamThrows, "the request could not be handled"},
                        Case{kReceiverThrows, "the request could not be handled: receiver fault"}}) {
    // The client keeps its side open: a swallowed fault would hang the call.
    auto r = call_stream_open(channel, c.path, {"x"});
    EXPECT_EQ(r.code, grpc::StatusCode::INTERNAL) << c.path;
    EXPECT_EQ(r.message, c.message) << c.path;
    EXPECT_TRUE(r.replies.empty()) << c.path;
    EXPECT_EQ(call_unary(channel, kGetAgentInfo, "").code, grpc::StatusCode::OK);
  }
}

// Starts the process by hand instead of through Daemon, because the shutdown is what is being
// observed, step by step. The host work signals through files: it creates "started", waits for
// "release" and then creates "finished".
TEST(Bridge, DeadlineEndsTheCallButTheWorkRunsToItsEndAndTheExitWaitsForIt) {
  TempDir dir;
  std::string socket = dir.file("agent.sock");
  auto p = AgentProcess::start(testbed_binary(), {"--socket", socket}, {"NO_COLOR=1"});
  ASSERT_TRUE(p->wait_listening());
  TempDir work;
  auto channel = connect(socket);
  // The deadline is far shorter than the work, which cannot end before the release file is
  // written.
  auto r = call_unary(channel, kHold, work.path(), std::chrono::milliseconds(300));
  EXPECT_EQ(r.code, grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(await_file(work.file("started")));
  EXPECT_FALSE(exists(work.file("finished")));
  // The daemon keeps serving, on the same connection and on others.
  EXPECT_EQ(call_unary(channel, kGetAgentInfo, "").code, grpc::StatusCode::OK);
  EXPECT_EQ(call_unary(connect(socket), kBridgeEcho, "x").reply(), "x");

  p->signal(SIGTERM);
  ASSERT_TRUE(p->wait_for("stopping: no new work will be accepted"));
  ASSERT_TRUE(await_file(work.file("started")));
  // Polls for up to 1000 * 5 ms, about five seconds, as the socket goes some time after the
  // message is printed.
  for (int i = 0; i < 1000 && exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(exists(socket));
  EXPECT_TRUE(p->running());  // still waiting for the host work
  // Lets the held work end, and with it the process. A finished file together with status 0 shows
  // that the work was waited for and not cut off.
  std::ofstream(work.file("release")).put('x');
  Exit e = p->wait();
  EXPECT_EQ(e.status, 0);
  EXPECT_TRUE(exists(work.file("finished")));
}

TEST(Load, ThousandConcurrentCallsOverFiftyConnectionsAllGetTheirOwnReplies) {
  Daemon d;
  constexpr int kConnections = 50, kCalls = 1000;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < kConnections; ++i) channels.push_back(connect(d.socket));
  auto expected_info = call_unary(channels[0], kGetAgentInfo, "").reply();
  ASSERT_FALSE(expected_info.empty());

  grpc::CompletionQueue cq;
  // All that one call needs until its completion arrives. gRPC writes into reply and status later,
  // so the object must stay where it is; holding it by unique_ptr keeps its address fixed while
  // the vector grows.
  struct Pending {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
    grpc::ByteBuffer reply;
    grpc::Status status;
    std::string path, body;
  };
  std::vector<std::unique_ptr<Pending>> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto c = std::make_unique<Pending>();
    // Odd calls echo a body of their own and even ones ask for the agent info, so a mixed-up reply
    // shows. Call 137 goes out on connection 37 with "call-137" and must get exactly that back.
    // Each connection carries 20 calls.
    c->path = i % 2 ? kBridgeEcho : kGetAgentInfo;
    c->body = i % 2 ? "call-" + std::to_string(i) : "";
    grpc::GenericStub stub(channels[i % kConnections]);
    grpc::Slice slice(c->body);
    c->reader = stub.PrepareUnaryCall(&c->ctx, c->path, grpc::ByteBuffer(&slice, 1), &cq);
    c->reader->StartCall();
    // The object's own address is the tag, which is how a completion finds its way back to its
    // call.
    c->reader->Finish(&c->reply, &c->status, c.get());
    calls.push_back(std::move(c));
  }
  for (int i = 0; i < kCalls; ++i) {
    void* tag;
    bool ok;
    // Completions come in any order, so the loop counts them and does not expect call i at step i.
    ASSERT_TRUE(cq.Next(&tag, &ok));
    auto* c = static_cast<Pending*>(tag);
    ASSERT_TRUE(c->status.ok()) << c->status.error_message();
    std::vector<grpc::Slice> slices;
    (void)c->reply.Dump(&slices);
    std::string bytes;
    // A reply may be spread over several slices and is joined before the comparison.
    for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    EXPECT_EQ(bytes, c->path == kGetAgentInfo ? expected_info : c->body);
  }
  // By now one completion has been taken for each call started, so the queue is empty when it
  // shuts down.
  cq.Shutdown();
  channels.clear();
}

TEST(Load, SlowCallDoesNotHoldBackFastCallsOnOtherConnections) {
  Daemon d;
  TempDir work;
  auto slow_channel = connect(d.socket);
  // Forces a separate thread at once; with a deferred launch the call would not begin until get(),
  // and the wait for "started" below would be in vain.
  auto slow = std::async(std::launch::async,
                         [&] { return call_unary(slow_channel, kHold, work.path()); });
  // The fast calls count only once the slow one is known to occupy the host side.
  ASSERT_TRUE(await_file(work.file("started")));
  auto fast = connect(d.socket);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(call_unary(fast, kGetAgentInfo, "").code, grpc::StatusCode::OK);
    EXPECT_EQ(call_unary(fast, kBridgeEcho, std::to_string(i)).reply(), std::to_string(i));
  }
  EXPECT_FALSE(exists(work.file("finished")));  // the slow one is still held
  // Must come before get(), which would otherwise wait for work that nobody releases.
  std::ofstream(work.file("release")).put('x');
  EXPECT_EQ(slow.get().reply(), "done");
}

}  // namespace
}  // namespace qorin::e2e
