// Load on GetAgentInfo over the daemon's Unix socket, against a bare gRPC
// callback server (a separate process of this same program) that answers
// every call with fixed bytes of the same size, on the same kind of socket.
//
// Prints calls per second and p50/p99 latency at 1, 8 and 64 concurrent
// callers (each on its own connection) for both servers, the daemon's
// resident memory when idle and after the load, and ends with
//   ratio rpc_time_c{N} = daemon time per call / bare time per call
//   idle_rss_mb = X
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The load calls this method by name through a generic stub, so no generated message types are
// needed. The bare server answers whatever method it is asked for, and both servers therefore get
// the same request.
constexpr const char* kPath = "/qorin.agent.v1.SystemService/GetAgentInfo";
// Calls made in this time run as usual but are not recorded, which keeps connection set-up out of
// the figures: a channel connects only when it is first used.
constexpr auto kWarmup = std::chrono::milliseconds(200);
constexpr auto kMeasure = std::chrono::milliseconds(700);
// Rounds alternate between the two servers and the best round of each counts,
// so a burst of other work on the machine does not land on one side only.
constexpr int kRounds = 3;

// ---- the bare server ------------------------------------------------------

class FixedReply final : public grpc::CallbackGenericService {
 public:
  explicit FixedReply(std::string bytes) : bytes_(std::move(bytes)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(const std::string& bytes) {
        // The slice copies the string, so each call has reply bytes of its own to send.
        grpc::Slice s(bytes);
        out_ = grpc::ByteBuffer(&s, 1);
        // Reading starts at once. The reply goes out only after the request has arrived, as in an
        // ordinary unary call.
        StartRead(&in_);
      }
      void OnReadDone(bool ok) override {
        // No message came before the client ended its side, so the call ends with an error, which
        // load() counts as a failure.
        if (!ok) {
          Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
          return;
        }
        // Message and final status go out in one operation. gRPC still uses out_ after this
        // returns, which is why it is a member and not a local.
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnCancel() override {}
      // gRPC calls this last, after every other callback of the call, so the object made by new in
      // CreateReactor can be freed here and nowhere earlier.
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer in_, out_;
    };
    return new Reactor(bytes_);
  }

 private:
  std::string bytes_;
};

// Serves until SIGTERM. The caller must have blocked SIGTERM before any gRPC thread exists, or the
// signal could kill the process instead of reaching sigwait.
int run_bare_server(const std::string& socket, std::size_t reply_size) {
  FixedReply service(std::string(reply_size, 'x'));
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(&service);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  std::printf("bare listening\n");
  // Standard output is a pipe here and so fully buffered. Without the flush the parent's wait_line
  // would never see the line.
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int sig;
  sigwait(&set, &sig);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}

// ---- processes ------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts a program with its standard output on a pipe and returns its pid and the pipe's read end.
// The first argument must be a path, because execv does not search PATH.
Child spawn(const std::vector<std::string>& argv_s) {
  int fds[2];
  // Both ends close on exec, so a child started later does not inherit the pipe of an earlier one.
  // The copy that dup2 puts on descriptor 1 does not carry the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) std::exit(2);
  std::vector<char*> argv;
  // execv wants writable strings. The pointers in argv point into this copy, so it must not change
  // before the exec.
  std::vector<std::string> copy = argv_s;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    // A signal mask survives exec, so it is emptied for the new program to be able to receive
    // SIGTERM from stop().
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With the parent's write end closed, a child that dies gives end of file, and wait_line returns
  // false instead of waiting for ever.
  close(fds[1]);
  return {pid, fds[0]};
}

// Collects output until the needle appears, so a line split over two reads is still found. Returns
// false on end of file or a read error.
bool wait_line(int fd, const std::string& needle) {
  std::string seen;
  char buf[512];
  while (seen.find(needle) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    seen.append(buf, n);
  }
  // Keep draining so the child never blocks on a full pipe.
  std::thread([fd] {
    char b[512];
    while (read(fd, b, sizeof(b)) > 0) {
    }
  }).detach();
  return true;
}

void stop(const Child& c) {
  kill(c.pid, SIGTERM);
  int st;
  waitpid(c.pid, &st, 0);
}

// The kernel gives VmRSS in kB: 20480 becomes 20.0. Returns -1 when the process or the line is not
// there.
double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream ss(line.substr(6));
      double kb;
      ss >> kb;
      return kb / 1024.0;
    }
  }
  return -1;
}

// ---- the load -------------------------------------------------------------

std::shared_ptr<grpc::Channel> connect(const std::string& socket) {
  grpc::ChannelArguments args;
  // Channels to one address with equal arguments would otherwise share a connection from the
  // global pool, and 64 callers would be measured on a single socket.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), args);
}

struct CallOutcome {
  bool ok;
  std::string reply;
};

// Makes one call and waits for it. The queue must have no other call under way, since the next
// event taken from it is assumed to be this one's.
CallOutcome call_once(grpc::GenericStub& stub, grpc::CompletionQueue& cq) {
  grpc::ClientContext ctx;
  // The request is a message of zero bytes, which is a valid empty protobuf message. A
  // default-constructed ByteBuffer would be no message at all.
  grpc::ByteBuffer request(nullptr, 0), reply;
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&ctx, kPath, request, &cq);
  call->StartCall();
  call->Finish(&reply, &status, nullptr);
  void* tag;
  bool ok;
  cq.Next(&tag, &ok);
  CallOutcome out{status.ok(), {}};
  std::vector<grpc::Slice> slices;
  (void)reply.Dump(&slices);
  for (auto& s : slices) out.reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

struct Figures {
  double calls_per_second = 0;
  double p50_us = 0, p99_us = 0;
  std::size_t failures = 0;
};

// Each caller is a thread that sends its next call only when the last one has returned, so the
// number of calls in flight never exceeds `callers`.
Figures load(const std::string& socket, int callers) {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < callers; ++i) channels.push_back(connect(socket));
  std::atomic<bool> measuring{false}, done{false};
  // Sized before the threads start and never resized, so each thread can write to its own slot
  // without a lock.
  std::vector<std::vector<double>> latencies(callers);
  std::vector<std::size_t> failures(callers, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      grpc::GenericStub stub(channels[i]);
      grpc::CompletionQueue cq;
      latencies[i].reserve(1 << 16);
      while (!done) {
        auto start = Clock::now();
        bool ok = call_once(stub, cq).ok;
        auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        // What counts is when a call ends: one begun in the warm-up and finished in the measured
        // time is recorded with its whole duration.
        if (measuring) {
          latencies[i].push_back(us);
          if (!ok) ++failures[i];
        }
      }
      // A completion queue must be shut down and emptied before it is destroyed.
      cq.Shutdown();
      void* tag;
      bool ok;
      while (cq.Next(&tag, &ok)) {
      }
    });
  }
  std::this_thread::sleep_for(kWarmup);
  measuring = true;
  auto start = Clock::now();
  std::this_thread::sleep_for(kMeasure);
  measuring = false;
  // The sleep can overrun, so the rate is taken over the time that really passed and not over
  // kMeasure.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  Figures f;
  for (int i = 0; i < callers; ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    f.failures += failures[i];
  }
  std::sort(all.begin(), all.end());
  f.calls_per_second = all.size() / seconds;
  if (!all.empty()) {
    f.p50_us = all[all.size() / 2];
    // For 1,000 calls this is index 990; for 10 calls it is index 9, the slowest.
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

void print(const char* who, int callers, const Figures& f) {
  std::printf("%-6s c=%-3d %10.0f calls/s   p50 %8.1f us   p99 %8.1f us   failures %zu\n", who,
              callers, f.calls_per_second, f.p50_us, f.p99_us, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--bare-server") {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // Threads inherit the mask, so blocking SIGTERM before gRPC starts any leaves it to sigwait
    // alone.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return run_bare_server(argv[2], std::stoul(argv[3]));
  }
  signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::string(argv[1]) == "--load") {
    // Load only, on a daemon started by hand (for profiling it).
    print("load", std::stoi(argv[3]), load(argv[2], std::stoi(argv[3])));
    return 0;
  }
  char dir_tmpl[] = "/tmp/qorin-bench-rpc.XXXXXX";
  std::string dir = mkdtemp(dir_tmpl);
  std::string agent_socket = dir + "/agent.sock", bare_socket = dir + "/bare.sock";

  std::string agent = std::string(QORIN_BINARY_DIR) + "/src/agent/qorin-agent";
  Child daemon = spawn({agent, "--socket", agent_socket});
  if (!wait_line(daemon.out, "agent listening")) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Read before the first call is made, so it shows a daemon that has served nothing yet.
  double idle_rss = rss_mb(daemon.pid);

  // The size comes from a real answer of the daemon, and the bare server is then told to send as
  // many bytes.
  std::size_t reply_size;
  {
    auto channel = connect(agent_socket);
    grpc::GenericStub stub(channel);
    grpc::CompletionQueue cq;
    auto first = call_once(stub, cq);
    cq.Shutdown();
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
    }
    if (!first.ok) {
      std::fprintf(stderr, "GetAgentInfo failed\n");
      return 1;
    }
    reply_size = first.reply.size();
  }

  Child bare = spawn({"/proc/self/exe", "--bare-server", bare_socket, std::to_string(reply_size)});
  if (!wait_line(bare.out, "bare listening")) {
    std::fprintf(stderr, "the bare server did not start\n");
    return 1;
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double bare_idle_rss = rss_mb(bare.pid);

  std::printf("GetAgentInfo over a Unix socket; reply %zu bytes; best of %d rounds of %lld ms\n",
              reply_size, kRounds, static_cast<long long>(kMeasure.count()));
  std::printf("idle rss: daemon %.1f MB, bare server %.1f MB\n", idle_rss, bare_idle_rss);
  std::vector<std::pair<int, double>> ratios;
  for (int callers : {1, 8, 64}) {
    Figures a, b;
    for (int round = 0; round < kRounds; ++round) {
      Figures ra = load(agent_socket, callers);
      Figures rb = load(bare_socket, callers);
      // The whole round is kept, so rate, percentiles and failures printed together belong to the
      // same 700 ms.
      if (ra.calls_per_second > a.calls_per_second) a = ra;
      if (rb.calls_per_second > b.calls_per_second) b = rb;
    }
    print("agent", callers, a);
    print("bare", callers, b);
    // With the same number of callers, time per call is the inverse of the rate, so the bare rate
    // goes on top: 10,000 against 8,000 calls per second gives 1.25. A daemon that completed no
    // call gives 0.
    double ratio = a.calls_per_second > 0 ? b.calls_per_second / a.calls_per_second : 0;
    ratios.emplace_back(callers, ratio);
  }
  double loaded_rss = rss_mb(daemon.pid);
  std::printf("daemon rss after load: %.1f MB\n", loaded_rss);

  stop(bare);
  stop(daemon);
  unlink(bare_socket.c_str());
  rmdir(dir.c_str());

  for (auto [callers, ratio] : ratios) std::printf("ratio rpc_time_c%d = %.3f\n", callers, ratio);
  std::printf("idle_rss_mb = %.1f\n", idle_rss);
  return 0;
}
