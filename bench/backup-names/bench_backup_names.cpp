// The daemon's memory for a backup whose home holds many names and few
// bytes: 300,000 empty files with names of 250 bytes, four directories of
// 250-byte names down (paths of about 1,250 bytes, 375 MB of them in an
// archive's listing; they cost the quota nothing). Through the Release daemon's socket:
// CreateBackup, then RestoreBackup of it, with the daemon's peak (VmHWM)
// and resident (VmRSS) memory before and after each. Inside the sandbox.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "agent/v1/backup.grpc.pb.h"
#include "support/bench_daemon.hpp"
#include "support/private_services.hpp"
#include "support/sandbox_guard.hpp"

namespace {

namespace v1 = qorin::agent::v1;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 300000;
// A single name must stay within Linux's 255-byte limit, hence 250. With kDepth at 4, a file's
// path below the home is 4 * 251 + 250 = 1,254 bytes, well under the 4,096 of PATH_MAX.
constexpr std::size_t kNameBytes = 250;
constexpr int kDepth = 4;
const std::string kAccount = "manynames";
// Both requests carry this id, so the restore asks for the very backup that the first call made.
const std::string kId = "5d0c1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_backup_names: %s\n", what.c_str());
  std::exit(1);
}

// A field of /proc/<pid>/status, in MB.
double status_mb(pid_t pid, const std::string& field) {
  // The kernel writes these fields in kB, so the division by 1024 gives MB: "VmRSS:    20480 kB"
  // becomes 20.0, since atof skips the blanks and stops at the unit. The colon in the prefix keeps
  // a field from matching a longer name that begins the same way.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  die("no " + field + " for the daemon");
}

// VmHWM is the highest resident size since the process started and is not reset between the calls.
// The peak after RestoreBackup therefore rises only if the restore needed more than CreateBackup
// did.
void report(pid_t pid, const char* when) {
  std::printf("%-22s peak %7.1f MB  resident %7.1f MB\n", when, status_mb(pid, "VmHWM"), status_mb(pid, "VmRSS"));
  std::fflush(stdout);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Works one name at a time relative to an open directory. It needs root, as it gives what it makes
// to the account.
void fill_home(const std::string& home, uid_t uid, gid_t gid) {
  int dir = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) die("cannot open " + home);
  for (int level = 0; level < kDepth; ++level) {
    const std::string name(kNameBytes, static_cast<char>('a' + level));
    if (::mkdirat(dir, name.c_str(), 0755) != 0 || ::fchownat(dir, name.c_str(), uid, gid, 0) != 0) {
      die("cannot make a directory");
    }
    // The child is looked up relative to its parent, so the parent is closed only after this open.
    // At the loop's end `dir` is the deepest directory, where the files go.
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) die("cannot open a directory");
    dir = next;
  }
  for (int i = 0; i < kFiles; ++i) {
    // The number comes first and the padding is a letter, so names stay distinct at equal length:
    // 4 gives "4nnn...", 42 gives "42nn...".
    std::string name = std::to_string(i);
    name.resize(kNameBytes, 'n');
    // O_EXCL makes an existing name an error, so a completed loop has made exactly kFiles new
    // files.
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::fchown(fd, uid, gid) != 0) die("cannot make " + name);
    ::close(fd);
  }
  ::close(dir);
}

// Reads a progress stream to its end, handing its outcome to `ok`; an error
// ends the benchmark.
template <class Item, class Ok>
void read_to_end(grpc::ClientReader<Item>& reader, const std::string& what, Ok ok) {
  Item item;
  bool done = false;
  while (reader.Read(&item)) {
    // An operation's failure arrives as a message inside the stream, apart from the gRPC status
    // checked after the loop.
    if (item.has_error()) die(what + ": " + item.error().message());
    if (item.has_ok()) {
      ok(item.ok());
      done = true;
    }
  }
  // Finish comes once Read has returned false and gives the call's own status. A stream can close
  // with an OK status and no outcome, which is why `done` is tested as well.
  if (const auto status = reader.Finish(); !status.ok()) die(what + ": " + status.error_message());
  if (!done) die(what + " gave no outcome");
}

v1::BackupDestination local() {
  v1::BackupDestination d;
  d.set_kind(1);
  return d;
}

}  // namespace

int main() {
  qorin::test::require_sandbox();
  std::printf("backup-names benchmark: the daemon's memory for a home of %d empty files with %zu-byte names, "
              "%d directories down\n",
              kFiles, kNameBytes, kDepth);
  auto mariadb = qorin::test::start_mariadb();
  if (!mariadb) die("MariaDB: " + mariadb.error());
  for (const char* dir : {"/var/backups/qorin", "/var/lib/qorin-scratch"}) {
    std::system((std::string("mkdir -p ") + dir + " && chmod 0700 " + dir).c_str());
  }
  if (std::system(("useradd -m -U -s /usr/sbin/nologin " + kAccount).c_str()) != 0) die("useradd");
  const std::string home = "/home/" + kAccount;
  ::chmod(home.c_str(), 0750);
  const passwd* pw = ::getpwnam(kAccount.c_str());
  if (pw == nullptr) die("no account");
  const auto t_fill = Clock::now();
  fill_home(home, pw->pw_uid, pw->pw_gid);
  std::printf("home filled in %.1f s\n", seconds_since(t_fill));

  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char socket_dir[] = "/tmp/qorin-bench-names.XXXXXX";
  if (::mkdtemp(socket_dir) == nullptr) die("mkdtemp");
  const auto daemon = qorin::bench::start_bench_daemon(std::string(socket_dir) + "/agent.sock");
  auto channel = grpc::CreateChannel("unix:" + daemon.socket, grpc::InsecureChannelCredentials());
  auto stub = v1::BackupService::NewStub(channel);
  report(daemon.pid, "idle");

  // Filled by the callback of CreateBackup and handed to RestoreBackup as the expected checksum,
  // so it outlives both blocks.
  std::string sha;
  {
    v1::CreateBackupRequest request;
    request.set_account_username(kAccount);
    request.set_backup_id(kId);
    *request.mutable_destination() = local();
    // A ClientContext serves one call only, so each call has its own.
    grpc::ClientContext ctx;
    const auto t0 = Clock::now();
    read_to_end(*stub->CreateBackup(&ctx, request), "CreateBackup", [&](const v1::CreateBackupOk& ok) {
      sha = ok.artifact_sha256();
      std::printf("CreateBackup: %.1f MB archive in %.1f s\n", ok.artifact_bytes() / 1e6, seconds_since(t0));
    });
  }
  report(daemon.pid, "after CreateBackup");

  {
    v1::RestoreBackupRequest request;
    request.set_account_username(kAccount);
    request.set_backup_id(kId);
    *request.mutable_destination() = local();
    request.set_expected_sha256(sha);
    grpc::ClientContext ctx;
    const auto t0 = Clock::now();
    read_to_end(*stub->RestoreBackup(&ctx, request), "RestoreBackup", [&](const v1::RestoreBackupOk& ok) {
      // Without a restored home, the memory figures below would not be those of the work being
      // measured.
      if (!ok.home_restored()) die("RestoreBackup restored no home");
      std::printf("RestoreBackup: %.1f s\n", seconds_since(t0));
    });
  }
  report(daemon.pid, "after RestoreBackup");

  ::kill(daemon.pid, SIGTERM);
  // Waiting here lets the daemon exit before its database server and its socket's directory go
  // away.
  int status = 0;
  ::waitpid(daemon.pid, &status, 0);
  mariadb->stop();
  std::system((std::string("rm -rf ") + socket_dir).c_str());
  return 0;
}
