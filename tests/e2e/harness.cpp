#include "e2e/harness.hpp"

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qorin::e2e {

namespace {

// A hang guard only: a broken daemon fails the test instead of stalling CI.
constexpr auto kPatience = std::chrono::seconds(120);

std::vector<std::string> build_env(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& change : changes) {
    auto eq = change.find('=');
    if (eq == std::string::npos) {
      env.erase(change);
    } else {
      env[change.substr(0, eq)] = change.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(const std::string& binary, const std::vector<std::string>& args,
            const EnvChanges& env_changes, int out_fd) {
  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = build_env(env_changes);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

std::string agent_tree() {
  const char* tree = std::getenv("QORIN_AGENT_TREE");
  return tree && *tree ? tree : QORIN_BINARY_DIR;
}

}  // namespace

std::string agent_binary() { return agent_tree() + "/src/agent/qorin-agent"; }
std::string testbed_binary() { return agent_tree() + "/tests/e2e/qorin-agent-testbed"; }
std::string client_binary() { return std::string(QORIN_BINARY_DIR) + "/tests/e2e/qorin-e2e-client"; }

bool daemon_sanitized() {
#if defined(QORIN_DAEMON_SANITIZED)
  return true;
#else
  const char* sanitized = std::getenv("QORIN_DAEMON_SANITIZED");
  return sanitized && *sanitized && std::string_view(sanitized) != "0";
#endif
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/qorin-e2e.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::unique_ptr<AgentProcess> AgentProcess::start(const std::string& binary,
                                                  const std::vector<std::string>& args,
                                                  const EnvChanges& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::unique_ptr<AgentProcess> p(new AgentProcess());
  // The child gets the write end through dup2, which clears close-on-exec.
  p->pid_ = spawn(binary, args, env, fds[1]);
  ::close(fds[1]);
  p->out_fd_ = fds[0];
  p->reader_ = std::thread([raw = p.get()] { raw->reader(); });
  return p;
}

AgentProcess::~AgentProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
  }
  if (!status_) {
    int raw = 0;
    if (::waitpid(pid_, &raw, 0) == pid_) status_ = decode_status(raw);
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

void AgentProcess::reader() {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(out_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      return;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
}

bool AgentProcess::wait_for(std::string_view needle) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, kPatience, [&] {
    return output_.find(needle) != std::string::npos || eof_;
  }) && output_.find(needle) != std::string::npos;
}

void AgentProcess::signal(int signo) { ::kill(pid_, signo); }

bool AgentProcess::running() {
  if (status_) return false;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(raw);
    return false;
  }
  return r == 0;
}

Exit AgentProcess::wait() {
  if (!status_) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = decode_status(raw);
  }
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mutex_);
  return {*status_, output_};
}

std::string AgentProcess::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

Exit run(const std::string& binary, const std::vector<std::string>& args, const EnvChanges& env) {
  auto p = AgentProcess::start(binary, args, env);
  return p->wait();
}

std::string strip_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::shared_ptr<grpc::Channel> connect(const std::string& socket) {
  grpc::ChannelArguments args;
  // Each test channel gets its own connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, -1);
  args.SetInt(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1);
  return grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), args);
}

namespace {

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  (void)buffer.Dump(&slices);
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

bool next(grpc::CompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok)) return false;
  return ok;
}

}  // namespace

CallResult call_unary(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                      const std::string& body, std::optional<std::chrono::milliseconds> deadline) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  if (deadline) ctx.set_deadline(std::chrono::system_clock::now() + *deadline);
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(&ctx, path, to_buffer(body), &cq);
  call->StartCall();
  grpc::ByteBuffer response;
  grpc::Status status;
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  next(cq);
  cq.Shutdown();
  while (next(cq)) {
  }
  CallResult out;
  out.code = status.error_code();
  out.message = status.error_message();
  if (status.ok()) out.replies.push_back(to_bytes(response));
  return out;
}

namespace {

CallResult stream_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                       const std::vector<std::string>& requests, bool half_close,
                       std::optional<std::chrono::milliseconds> deadline) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  if (deadline) ctx.set_deadline(std::chrono::system_clock::now() + *deadline);
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, path, &cq);
  call->StartCall(reinterpret_cast<void*>(1));
  CallResult out;
  bool alive = next(cq);
  for (const auto& r : requests) {
    if (!alive) break;
    auto buf = to_buffer(r);
    call->Write(buf, reinterpret_cast<void*>(2));
    alive = next(cq);
  }
  if (alive && half_close) {
    call->WritesDone(reinterpret_cast<void*>(3));
    next(cq);
  }
  while (true) {
    grpc::ByteBuffer reply;
    call->Read(&reply, reinterpret_cast<void*>(4));
    if (!next(cq)) break;
    out.replies.push_back(to_bytes(reply));
  }
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(5));
  next(cq);
  cq.Shutdown();
  while (next(cq)) {
  }
  out.code = status.error_code();
  out.message = status.error_message();
  return out;
}

}  // namespace

CallResult call_stream(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                       const std::vector<std::string>& requests) {
  return stream_call(channel, path, requests, true, std::nullopt);
}

CallResult call_stream_open(const std::shared_ptr<grpc::Channel>& channel,
                            const std::string& path, const std::vector<std::string>& requests,
                            std::chrono::milliseconds guard) {
  return stream_call(channel, path, requests, false, guard);
}

std::vector<CallResult> call_as_uid(uid_t uid, const std::string& socket,
                                    const std::vector<std::string>& paths,
                                    const std::string& body) {
  std::vector<std::string> args{"--uid", std::to_string(uid), "--socket", socket, "--body-hex",
                                to_hex(body)};
  for (const auto& p : paths) {
    args.push_back("--path");
    args.push_back(p);
  }
  Exit e = run(client_binary(), args);
  std::vector<CallResult> out;
  std::istringstream lines(e.output);
  std::string line;
  while (std::getline(lines, line)) {
    auto t1 = line.find('\t');
    auto t2 = line.find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    CallResult r;
    r.code = static_cast<grpc::StatusCode>(std::stoi(line.substr(0, t1)));
    r.message = from_hex(line.substr(t1 + 1, t2 - t1 - 1));
    std::string reply = from_hex(line.substr(t2 + 1));
    if (r.code == grpc::StatusCode::OK) r.replies.push_back(reply);
    out.push_back(r);
  }
  return out;
}

bool connectable(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool await_file(const std::string& path) {
  for (int i = 0; i < 24000; ++i) {
    if (exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void touch(const std::string& path) { std::ofstream(path).put('x'); }

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace qorin::e2e
