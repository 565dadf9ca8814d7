// End-to-end harness: runs the built qorin-agent (or its test build) as a
// child process on a temporary socket, talks to it over gRPC, stops it with a
// signal and collects its output and exit status.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qorin::e2e {

// The shipped binary and the test build that adds test-only routes. The
// sanitizer tier runs the optimised tree's tests against its own daemons:
// QORIN_AGENT_TREE names the build tree they are taken from (by default
// this binary's own).
std::string agent_binary();
std::string testbed_binary();
std::string client_binary();

// Whether the daemons those give are instrumented by the sanitizers: their
// resident size then says nothing of the daemon's own.
bool daemon_sanitized();

// A directory under /tmp, searchable by everyone, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

struct Exit {
  int status = -1;  // the exit status, or 128 + signal
  std::string output;
};

// Environment changes for a child: "NAME=value" sets, "NAME" alone unsets.
using EnvChanges = std::vector<std::string>;

class AgentProcess {
 public:
  static std::unique_ptr<AgentProcess> start(const std::string& binary,
                                             const std::vector<std::string>& args,
                                             const EnvChanges& env = {});
  ~AgentProcess();

  // Waits until `needle` appears in the output; false if the process ended first.
  bool wait_for(std::string_view needle);
  // Starts and waits for "agent listening".
  bool wait_listening() { return wait_for("agent listening"); }
  void signal(int signo);
  // True while the process has not ended (does not reap).
  bool running();
  Exit wait();
  std::string output();
  pid_t pid() const { return pid_; }

 private:
  AgentProcess() = default;
  void reader();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
  std::optional<int> status_;
};

// Runs the binary to its end (the command-line forms).
Exit run(const std::string& binary, const std::vector<std::string>& args,
         const EnvChanges& env = {});

// Output lines without the colour escapes.
std::string strip_escapes(std::string_view text);

struct CallResult {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  std::vector<std::string> replies;
  std::string reply() const { return replies.empty() ? std::string() : replies.front(); }
};

std::shared_ptr<grpc::Channel> connect(const std::string& socket);

// One unary call with raw message bytes.
CallResult call_unary(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                      const std::string& body,
                      std::optional<std::chrono::milliseconds> deadline = std::nullopt);
// A call of any shape: sends `requests` (then half-closes), reads every reply.
CallResult call_stream(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                       const std::vector<std::string>& requests);
// The same, but the client never closes its side: it stops sending once a
// write fails (the server has answered) and waits for the call's end. The
// guard deadline turns a server that waits for the close into a failed call
// (DEADLINE_EXCEEDED) instead of a hung test.
CallResult call_stream_open(const std::shared_ptr<grpc::Channel>& channel,
                            const std::string& path, const std::vector<std::string>& requests,
                            std::chrono::milliseconds guard = std::chrono::seconds(30));

// The same unary calls from a process that runs as `uid` (and group `uid`)
// before it connects; one result per path, in order.
std::vector<CallResult> call_as_uid(uid_t uid, const std::string& socket,
                                    const std::vector<std::string>& paths,
                                    const std::string& body = {});

// True when a plain connect() to the socket succeeds.
bool connectable(const std::string& socket);

// Files the tests and the daemon leave for each other.
// True when anything, a dangling link included, is at `path`.
bool exists(const std::string& path);
// Waits, bounded by the harness's patience, for a file the daemon creates.
bool await_file(const std::string& path);
void touch(const std::string& path);

std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);

}  // namespace qorin::e2e
