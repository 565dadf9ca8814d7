// Benchmark of the FTPS and SFTP logins over the real daemon's socket,
// against the same host work done by hand in the same run, inside the
// sandbox (it adds hundreds of users and mounts homes):
//  - CreateFtpsUser and CreateSftpUser on accounts whose jails are already
//    prepared, against a shell running useradd and chpasswd for such a
//    login (the same 13 arguments, the same "name:password" input);
//  - DeleteFtpsUser against `userdel --force`;
//  - a 300 MB upload over FTPS by a jailed login against the same upload to
//    a second vsftpd without chroot, on another port.
// The two sides alternate in blocks, so that load from elsewhere on the
// machine falls on both. Ends with `ratio <name> = <ours / baseline>` lines.
#include <fcntl.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/ftps.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "support/sandbox_guard.hpp"
#include "support/vsftpd_hook.hpp"
#include "../support/bench_daemon.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace v1 = qorin::agent::v1;

constexpr int kLogins = 120;  // per side and protocol
constexpr int kBlock = 20;    // the sides alternate block by block
constexpr int kUploadMiB = 300;
const std::string kWork = "/run/qorin-bench-logins";
const std::string kStandins = "/run/qorin-standins";

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_logins: %s\n", what.c_str());
  std::exit(1);
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a shell script to its end; its output goes to /dev/null.
void shell(const std::string& script) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl("/bin/bash", "bash", "-e", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("a shell step failed: " + script.substr(0, 300));
}

using Daemon = qorin::bench::BenchDaemon;

Daemon start_daemon() {
  return qorin::bench::start_bench_daemon(kWork + "/agent.sock");
}

template <class Resp>
void check(const grpc::Status& status, const Resp& reply, const std::string& what) {
  if (!status.ok()) die(what + ": status " + std::to_string(status.error_code()));
  if (!reply.has_ok()) die(what + ": " + reply.error().message());
}

class Client {
 public:
  explicit Client(const std::string& socket) {
    auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
    ftps_ = v1::FtpsService::NewStub(channel);
    sftp_ = v1::SftpService::NewStub(channel);
  }
  void create_ftps(const std::string& account, const std::string& suffix) {
    v1::CreateFtpsUserRequest req;
    req.set_account_username(account);
    req.set_ftps_username(suffix);
    req.set_password("Bench-Pass-1");
    v1::CreateFtpsUserResponse reply;
    grpc::ClientContext ctx;
    check(ftps_->CreateFtpsUser(&ctx, req, &reply), reply, "CreateFtpsUser " + suffix);
  }
  void create_sftp(const std::string& account, const std::string& suffix) {
    v1::CreateSftpUserRequest req;
    req.set_account_username(account);
    req.set_sftp_username(suffix);
    req.set_password("Bench-Pass-1");
    v1::CreateSftpUserResponse reply;
    grpc::ClientContext ctx;
    check(sftp_->CreateSftpUser(&ctx, req, &reply), reply, "CreateSftpUser " + suffix);
  }
  void delete_ftps(const std::string& account, const std::string& suffix) {
    v1::DeleteFtpsUserRequest req;
    req.set_account_username(account);
    req.set_ftps_username(suffix);
    v1::DeleteFtpsUserResponse reply;
    grpc::ClientContext ctx;
    check(ftps_->DeleteFtpsUser(&ctx, req, &reply), reply, "DeleteFtpsUser " + suffix);
  }
  v1::FtpsService::Stub& ftps() { return *ftps_; }

 private:
  std::unique_ptr<v1::FtpsService::Stub> ftps_;
  std::unique_ptr<v1::SftpService::Stub> sftp_;
};

std::string suffix(const char* prefix, int i) { return prefix + std::to_string(i); }

// The login the daemon makes, made by hand: the same 13 useradd arguments
// and the same chpasswd input.
std::string add_by_hand(const std::string& root, const std::string& group, const std::string& id,
                        const std::string& name) {
  return "useradd --home-dir " + root + " --no-create-home --shell /usr/sbin/nologin --groups " +
         group + " --non-unique --uid " + id + " --gid " + id + " " + name +
         "\necho '" + name + ":Bench-Pass-1' | chpasswd\n";
}

struct Pair {
  double ours = 0;
  double baseline = 0;
  double ratio() const { return ours / baseline; }
};

Pair creations(Client& client, const char* protocol, const std::string& id) {
  const bool ftps = std::string(protocol) == "ftps";
  const std::string root = std::string("/var/lib/qorin-") + protocol + "/bench";
  const std::string group = std::string("qorin-") + protocol;
  Pair p;
  for (int first = 0; first < kLogins; first += kBlock) {
    auto t0 = Clock::now();
    for (int i = first; i < first + kBlock; ++i) {
      if (ftps) {
        client.create_ftps("bench", suffix("f", i));
      } else {
        client.create_sftp("bench", suffix("s", i));
      }
    }
    p.ours += seconds_since(t0);
    std::string script;
    for (int i = first; i < first + kBlock; ++i) {
      script += add_by_hand(root, group, id, std::string("bench_") + (ftps ? "hf" : "hs") +
                                                 std::to_string(i));
    }
    t0 = Clock::now();
    shell(script);
    p.baseline += seconds_since(t0);
  }
  return p;
}

Pair deletions(Client& client) {
  Pair p;
  for (int first = 0; first < kLogins; first += kBlock) {
    auto t0 = Clock::now();
    for (int i = first; i < first + kBlock; ++i) client.delete_ftps("bench", suffix("f", i));
    p.ours += seconds_since(t0);
    std::string script;
    for (int i = first; i < first + kBlock; ++i) {
      script += "userdel --force bench_hf" + std::to_string(i) + "\n";
    }
    t0 = Clock::now();
    shell(script);
    p.baseline += seconds_since(t0);
  }
  return p;
}

// ---- the upload -----------------------------------------------------------

// qorin-ftps.service is a vsftpd on the agent's live file; the jail's mount
// units bind the home as the jail tests do.
void install_hook() {
  write_file(kStandins + "/systemctl.hook",
             "#!/bin/sh\n" + qorin::e2e::logins::vsftpd_hook_lines(kWork) +
             "unit=/etc/systemd/system/$3\n"
             "case \"$1 $2\" in\n"
             "  'enable --now')\n"
             "    what=$(sed -n 's/^What=//p' \"$unit\"); where=$(sed -n 's/^Where=//p' \"$unit\")\n"
             "    mountpoint -q \"$where\" && exit 0\n"
             "    exec mount --bind \"$what\" \"$where\";;\n"
             "  'disable --now')\n"
             "    where=$(sed -n 's/^Where=//p' \"$unit\")\n"
             "    mountpoint -q \"$where\" || exit 0\n"
             "    exec umount \"$where\";;\n"
             "esac\n"
             "exit 0\n",
             0755);
}

// A second vsftpd with the agent's own file, on port 2121, without chroot
// and without the FTPS group's PAM rule (the baseline).
pid_t start_plain_vsftpd() {
  std::string conf = read_file("/etc/qorin/vsftpd/vsftpd.conf");
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/sbin/vsftpd", "vsftpd", "/etc/qorin/vsftpd/vsftpd.conf", "-obackground=NO",
          "-oseccomp_sandbox=NO", "-olisten_port=2121", "-ochroot_local_user=NO",
          "-opasv_min_port=41000", "-opasv_max_port=41010", "-opam_service_name=qorin-bench-plain",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ::usleep(300 * 1000);
  return pid;
}

double upload(const std::string& url) {
  auto t0 = Clock::now();
  shell("curl -sS --ssl-reqd -k -T " + kWork + "/upload.bin '" + url + "'");
  return seconds_since(t0);
}

Pair uploads(Client& client, const std::string& id) {
  install_hook();
  std::filesystem::create_directories("/run/qorin-ftps/empty");
  std::filesystem::create_directories("/var/log/qorin");
  std::filesystem::create_directories("/etc/qorin/vsftpd");
  const std::string certs = "/etc/qorin/certificates/ftp.example.com";
  std::filesystem::create_directories(certs);
  write_file("/etc/pam.d/qorin-ftps",
             "auth required pam_succeed_if.so quiet user ingroup qorin-ftps\n"
             "@include common-auth\n@include common-account\n@include common-session\n");
  shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
        certs + "/privkey.pem -out " + certs + "/fullchain.pem -subj /CN=ftp.example.com -days 2 "
        "2>/dev/null");
  v1::EnableFtpsRequest enable;
  enable.set_hostname("ftp.example.com");
  enable.set_passive_port_min(40000);
  enable.set_passive_port_max(40010);
  enable.set_max_clients(20);
  v1::EnableFtpsResponse reply;
  grpc::ClientContext ctx;
  check(client.ftps().EnableFtps(&ctx, enable, &reply), reply, "EnableFtps");
  // Accounts of their own, so that the jail is freshly mounted.
  shell("useradd --create-home --home-dir /home/upl --shell /usr/sbin/nologin --user-group upl && "
        "chmod 0750 /home/upl");
  client.create_ftps("upl", "up");
  shell("useradd --create-home --home-dir /home/plain --shell /usr/sbin/nologin --user-group plain"
        " && echo 'plain:Bench-Pass-1' | chpasswd");
  // The same PAM stack without the group rule.
  write_file("/etc/pam.d/qorin-bench-plain",
             "@include common-auth\n@include common-account\n@include common-session\n");
  shell("head -c " + std::to_string(kUploadMiB) + "M /dev/urandom > " + kWork + "/upload.bin");
  const pid_t plain = start_plain_vsftpd();
  Pair p;
  for (int round = 0; round < 3; ++round) {
    p.ours += upload("ftp://upl_up:Bench-Pass-1@127.0.0.1/home/upload.bin");
    p.baseline += upload("ftp://plain:Bench-Pass-1@127.0.0.1:2121/upload.bin");
  }
  kill(plain, SIGTERM);
  waitpid(plain, nullptr, 0);
  struct stat st {};
  if (::stat("/home/upl/upload.bin", &st) != 0 ||
      st.st_size != static_cast<off_t>(kUploadMiB) * 1024 * 1024) {
    die("the jailed upload did not land in the home");
  }
  (void)id;
  return p;
}

}  // namespace

int main() {
  qorin::test::require_sandbox();
  std::filesystem::create_directories(kWork);
  std::filesystem::create_directories(kStandins);
  shell("groupadd -r qorin-ftps && groupadd -r qorin-sftp");
  shell("useradd --create-home --home-dir /home/bench --shell /usr/sbin/nologin --user-group "
        "--key UMASK=0027 bench && chmod 0750 /home/bench");
  const std::string id = [] {
    struct stat st {};
    ::stat("/home/bench", &st);
    return std::to_string(st.st_uid);
  }();
  const Daemon daemon = start_daemon();
  Client client(daemon.socket);
  // The jails are prepared once, outside the measurement.
  client.create_ftps("bench", "prep");
  client.create_sftp("bench", "sprep");

  const Pair ftps = creations(client, "ftps", id);
  const Pair sftp = creations(client, "sftp", id);
  const Pair del = deletions(client);
  const Pair up = uploads(client, id);

  kill(daemon.pid, SIGTERM);
  waitpid(daemon.pid, nullptr, 0);
  shell("[ -f " + kWork + "/vsftpd.pid ] && kill $(cat " + kWork + "/vsftpd.pid) || true");

  std::printf("logins benchmark: the real daemon over its socket, inside the sandbox\n");
  std::printf("CreateFtpsUser x %d          %8.3f s  %7.2f ms/login\n", kLogins, ftps.ours,
              1000 * ftps.ours / kLogins);
  std::printf("CreateSftpUser x %d          %8.3f s  %7.2f ms/login\n", kLogins, sftp.ours,
              1000 * sftp.ours / kLogins);
  std::printf("useradd+chpasswd x %d (each)  %8.3f s  %7.2f ms/login (ftps group)\n", kLogins,
              ftps.baseline, 1000 * ftps.baseline / kLogins);
  std::printf("useradd+chpasswd x %d (each)  %8.3f s  %7.2f ms/login (sftp group)\n", kLogins,
              sftp.baseline, 1000 * sftp.baseline / kLogins);
  std::printf("DeleteFtpsUser x %d          %8.3f s  %7.2f ms/login\n", kLogins, del.ours,
              1000 * del.ours / kLogins);
  std::printf("userdel --force x %d         %8.3f s  %7.2f ms/login\n", kLogins, del.baseline,
              1000 * del.baseline / kLogins);
  std::printf("upload %d MiB x 3, jailed     %8.3f s  %7.1f MiB/s\n", kUploadMiB, up.ours,
              3 * kUploadMiB / up.ours);
  std::printf("upload %d MiB x 3, no chroot  %8.3f s  %7.1f MiB/s\n", kUploadMiB, up.baseline,
              3 * kUploadMiB / up.baseline);
  std::printf("ratio ftps_login_create = %.3f\n", ftps.ratio());
  std::printf("ratio sftp_login_create = %.3f\n", sftp.ratio());
  std::printf("ratio login_delete = %.3f\n", del.ratio());
  std::printf("ratio jail_upload = %.3f\n", up.ratio());
  return 0;
}
