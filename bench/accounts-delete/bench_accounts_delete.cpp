// Benchmark of account deletion, the suspension state and login locking over
// the real daemon's socket, against the same host work done by hand in the
// same run, inside the sandbox (it adds a hundred accounts with logins,
// databases and homes of 10,000 files, and a private MariaDB server):
//  - DeleteAccount of 50 accounts (10,000 files, an SFTP and an FTPS login,
//    a crontab, two databases and a database user) against the same
//    removals by hand on 50 twins: one client run per DROP, userdel of each
//    login, the jails' units disabled and their directories and unit files
//    removed, crontab -r, the set-id bits taken off the account's files in
//    its home and the shared temporary directories, pkill and userdel
//    --remove, the database user locked and its sessions ended before the
//    drops;
//  - GetAccountSuspensionState of an account with 20 sites and 10 logins
//    against passwd -S (the account and each login), getent shadow and
//    passwd, crontab -l and grep over the site files by hand;
//  - SetAccountLoginsLocked (lock, then unlock) of an account with 10 logins
//    against the same work by hand: the logins' states read with passwd -S
//    before and after each change (as the operation reads them), usermod
//    --lock for each, the set-id bits taken off as above, pkill, and
//    usermod --unlock for each;
//  - DeleteAccount of 10 accounts (furnished as above) each running eight
//    fork-and-exit chains against DeleteAccount of 10 quiet twins.
// The two sides alternate in blocks, so that load from elsewhere falls on
// both. Ends with `ratio <name> = <ours / baseline>` lines.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "agent/v1/sites.grpc.pb.h"
#include "core/priv/uid_processes.hpp"
#include "distro/distro.hpp"
#include "ops/ftps/create_ftps_user.hpp"
#include "ops/ftps/process_ftps_host.hpp"
#include "ops/logins/jail_sandbox.hpp"
#include "ops/sftp/create_sftp_user.hpp"
#include "ops/sftp/process_sftp_host.hpp"
#include "support/private_services.hpp"
#include "support/sandbox_guard.hpp"
#include "../support/bench_daemon.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace v1 = qorin::agent::v1;
namespace fs = std::filesystem;

constexpr int kAccounts = 50;
constexpr int kBlock = 10;  // accounts per block; the sides alternate block by block
constexpr int kFiles = 10000;
constexpr int kStateRuns = 50;
constexpr int kLoginRuns = 20;
constexpr int kHostile = 10;
constexpr int kHostileBlock = 5;
const qorin::distro::DebianAdapter kDebian;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_accounts_delete: %s\n", what.c_str());
  std::exit(1);
}

// Runs a shell script to its end; its output goes to /dev/null.
void shell(const std::string& script) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/bin/bash", "bash", "-e", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("a shell step failed: " + script.substr(0, 300));
}

// ---- the daemon -----------------------------------------------------------

using Daemon = qorin::bench::BenchDaemon;

Daemon start_daemon(const std::string& dir) {
  return qorin::bench::start_bench_daemon(dir + "/agent.sock", {{"QORIN_AGENT_LOG", "warn,qorin_agent::server=info"}});
}

void stop_daemon(const Daemon& d) {
  kill(d.pid, SIGTERM);
  int st;
  waitpid(d.pid, &st, 0);
}

template <class Resp>
void check(const grpc::Status& status, const Resp& reply, const std::string& what) {
  if (!status.ok()) die(what + ": status " + std::to_string(status.error_code()));
  if (!reply.has_ok()) die(what + ": " + reply.error().message());
}

class Client {
 public:
  explicit Client(const std::string& socket)
      : channel_(grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials())),
        accounts_(v1::AccountsService::NewStub(channel_)),
        sftp_(v1::SftpService::NewStub(channel_)),
        sites_(v1::SitesService::NewStub(channel_)) {}

  void create(const std::string& name) {
    v1::CreateAccountRequest req;
    req.set_username(name);
    v1::CreateAccountResponse reply;
    grpc::ClientContext ctx;
    check(accounts_->CreateAccount(&ctx, req, &reply), reply, "CreateAccount " + name);
  }
  std::uint64_t remove(const std::string& name) {
    v1::DeleteAccountRequest req;
    req.set_username(name);
    v1::DeleteAccountResponse reply;
    grpc::ClientContext ctx;
    check(accounts_->DeleteAccount(&ctx, req, &reply), reply, "DeleteAccount " + name);
    return reply.ok().home_bytes();
  }
  v1::GetAccountSuspensionStateOk state(const std::string& name) {
    v1::GetAccountSuspensionStateRequest req;
    req.set_username(name);
    v1::GetAccountSuspensionStateResponse reply;
    grpc::ClientContext ctx;
    check(accounts_->GetAccountSuspensionState(&ctx, req, &reply), reply,
          "GetAccountSuspensionState " + name);
    return reply.ok();
  }
  void lock(const std::string& name, bool locked) {
    v1::SetAccountLoginsLockedRequest req;
    req.set_account_username(name);
    req.set_locked(locked);
    v1::SetAccountLoginsLockedResponse reply;
    grpc::ClientContext ctx;
    check(sftp_->SetAccountLoginsLocked(&ctx, req, &reply), reply, "SetAccountLoginsLocked " + name);
  }
  void site(const std::string& account, const std::string& domain) {
    v1::CreateSiteRequest req;
    req.set_account_username(account);
    req.set_domain(domain);
    req.set_backend_type(1);
    v1::CreateSiteResponse reply;
    grpc::ClientContext ctx;
    check(sites_->CreateSite(&ctx, req, &reply), reply, "CreateSite " + domain);
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::AccountsService::Stub> accounts_;
  std::unique_ptr<v1::SftpService::Stub> sftp_;
  std::unique_ptr<v1::SitesService::Stub> sites_;
};

// ---- accounts to delete -----------------------------------------------------

std::string name_of(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%03d", prefix, i);
  return buf;
}

qorin::core::validation::AccountName account(const std::string& name) {
  return qorin::core::validation::AccountName::parse(name).value();
}

// The account's logins, made by their areas: SFTP NAME_sN and FTPS NAME_fN.
void add_logins(const std::string& name, int sftp, int ftps) {
  const auto a = account(name);
  const auto password = qorin::core::validation::Password::parse("Secret-1").value();
  qorin::ops::sftp::ProcessSftpHost sftp_host;
  const qorin::ops::ftps::ProcessFtpsHost ftps_host;
  for (int i = 0; i < sftp; ++i) {
    auto login = qorin::core::validation::SftpUserName::for_account(a, "s" + std::to_string(i)).value();
    auto r = qorin::ops::sftp::create_sftp_user(sftp_host, kDebian, {a, login, password});
    if (!r) die("create_sftp_user: " + r.error().to_string());
  }
  for (int i = 0; i < ftps; ++i) {
    auto login = qorin::core::validation::FtpsUserName::for_account(a, "f" + std::to_string(i)).value();
    auto r = qorin::ops::ftps::create_ftps_user(ftps_host, kDebian, {a, login, password});
    if (!r) die("create_ftps_user: " + r.error().message());
  }
}

// 100 directories of 100 files of 0 to 1023 bytes, owned by the account.
void fill_home(const std::string& name) {
  struct stat home {};
  if (::stat(("/home/" + name).c_str(), &home) != 0) die("stat home");
  std::string buf(1024, 'x');
  unsigned seed = 12345;
  for (int d = 0; d < kFiles / 100; ++d) {
    const std::string dir = "/home/" + name + "/d" + std::to_string(d);
    if (::mkdir(dir.c_str(), 0750) != 0 || ::chown(dir.c_str(), home.st_uid, home.st_uid) != 0) {
      die("mkdir " + dir);
    }
    for (int f = 0; f < 100; ++f) {
      seed = seed * 1103515245u + 12345u;
      const std::string path = dir + "/f" + std::to_string(f);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
      if (fd < 0) die("open " + path);
      const std::size_t size = (seed >> 16) % 1024;
      if (::write(fd, buf.data(), size) != static_cast<ssize_t>(size) ||
          ::fchown(fd, home.st_uid, home.st_uid) != 0) {
        die("write " + path);
      }
      ::close(fd);
    }
  }
}

// Everything a deletion removes: a full home, two logins, a crontab, two
// databases and a database user.
void furnish(Client& client, const std::string& name) {
  client.create(name);
  fill_home(name);
  add_logins(name, 1, 1);
  shell("printf '* * * * * true\\n' | crontab -u " + name + " -");
  shell("mysql -e \"CREATE DATABASE \\`" + name + "_a\\`; CREATE DATABASE \\`" + name +
        "_b\\`; CREATE USER '" + name + "_u'@'localhost' IDENTIFIED BY 'Secret-1'; GRANT ALL ON \\`" +
        name + "\\\\_a\\`.* TO '" + name + "_u'@'localhost'\"");
}

// What any sound ending of an account's processes does first: the set-id
// bits go from its files in its home and in the directories every user may
// write, or another user could start holders of its ids faster than kills
// end them. Entries that vanish while it walks (the database server's
// temporary files) fail it no more than they fail the daemon's walk.
std::string disarm_by_hand(const std::string& n) {
  return "find /home/" + n + " /tmp /var/tmp /dev/shm -xdev -type f \\( -user " + n + " -o -group " + n +
         " \\) -perm /6000 -exec chmod ug-s {} + 2>/dev/null || true\n";
}

// The removals of one account by hand, one client run per statement, as an
// administrator would type them. Before its databases go, its database
// user is locked out and its sessions ended: a session left running would
// hold the DROP.
std::string delete_by_hand(const std::string& n) {
  std::string s;
  s += "mysql -e \"ALTER USER IF EXISTS '" + n + "_u'@'localhost' ACCOUNT LOCK\"\n";
  s += "mysql -e \"KILL HARD CONNECTION USER '" + n + "_u'@'localhost'\"\n";
  s += "mysql -e 'DROP DATABASE `" + n + "_a`'\n";
  s += "mysql -e 'DROP DATABASE `" + n + "_b`'\n";
  s += "mysql -e \"DROP USER IF EXISTS '" + n + "_u'@'localhost'\"\n";
  for (const std::string kind : {"sftp", "ftps"}) {
    const std::string login = n + (kind == "sftp" ? "_s0" : "_f0");
    const std::string unit = "var-lib-qorin\\x2d" + kind + "-" + n + "-home.mount";
    s += "userdel --force " + login + "\n";
    s += "systemctl disable --now '" + unit + "'\n";
    s += "rmdir /var/lib/qorin-" + kind + "/" + n + "/home /var/lib/qorin-" + kind + "/" + n + "\n";
    s += "rm -f '/etc/systemd/system/" + unit + "'\n";
    s += "systemctl daemon-reload\n";
  }
  s += "crontab -u " + n + " -r\n";
  s += disarm_by_hand(n);
  s += "pkill --signal KILL --count --uid $(id -u " + n + ") || true\n";
  s += "userdel --remove " + n + " 2>/dev/null\n";
  return s;
}

struct Pair {
  double ours = 0;
  double baseline = 0;
};

Pair bench_delete(Client& client) {
  Pair t;
  std::uint64_t bytes = 0;
  for (int b = 0; b < kAccounts; b += kBlock) {
    for (int i = b; i < b + kBlock; ++i) {
      furnish(client, name_of("svc", i));
      furnish(client, name_of("hand", i));
    }
    auto t0 = Clock::now();
    for (int i = b; i < b + kBlock; ++i) bytes += client.remove(name_of("svc", i));
    t.ours += seconds_since(t0);
    std::string script;
    for (int i = b; i < b + kBlock; ++i) script += delete_by_hand(name_of("hand", i));
    t0 = Clock::now();
    shell(script);
    t.baseline += seconds_since(t0);
  }
  if (bytes == 0) die("the deleted homes measured 0 bytes");
  // Both sides left nothing.
  for (int i = 0; i < kAccounts; ++i) {
    for (const char* prefix : {"svc", "hand"}) {
      if (fs::exists("/home/" + name_of(prefix, i))) die("a home is left: " + name_of(prefix, i));
    }
  }
  return t;
}

// ---- deletion of an account that keeps forking -------------------------------

std::uint32_t uid_of(const std::string& name) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("id -u " + name).c_str(), "r"), ::pclose);
  unsigned uid = 0;
  if (!p || std::fscanf(p.get(), "%u", &uid) != 1) die("id -u " + name);
  return uid;
}

// Eight fork-and-exit chains under the account's uid, running before the
// deletion starts.
void start_fork_chains(const std::string& name) {
  const std::string id = std::to_string(uid_of(name));
  shell("for i in 1 2 3 4 5 6 7 8; do setpriv --reuid " + id + " --regid " + id +
        " --clear-groups -- perl -e 'while(1){ my $p = fork; exit 0 if defined $p && $p; }' "
        ">/dev/null 2>&1 </dev/null & done");
  const std::uint32_t uid = uid_of(name);
  for (int i = 0; i < 1000; ++i) {
    auto n = qorin::core::privs::count_processes_of(uid);
    if (n && *n >= 8) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("the fork chains of " + name + " did not start");
}

// Each forking account is deleted while only its own chains run, then its
// quiet twin, so that the chains' load falls on no other deletion.
Pair bench_delete_hostile(Client& client) {
  Pair t;
  for (int b = 0; b < kHostile; b += kHostileBlock) {
    for (int i = b; i < b + kHostileBlock; ++i) {
      furnish(client, name_of("fork", i));
      furnish(client, name_of("calm", i));
    }
    for (int i = b; i < b + kHostileBlock; ++i) {
      const std::string forking = name_of("fork", i);
      const std::uint32_t uid = uid_of(forking);
      start_fork_chains(forking);
      auto t0 = Clock::now();
      client.remove(forking);
      t.ours += seconds_since(t0);
      auto n = qorin::core::privs::count_processes_of(uid);
      if (!n || *n != 0) die("a deleted account's processes still run");
      t0 = Clock::now();
      client.remove(name_of("calm", i));
      t.baseline += seconds_since(t0);
    }
  }
  return t;
}

// ---- suspension state and login locking -------------------------------------

std::string state_by_hand(const std::string& n) {
  std::string s = "passwd -S " + n + "\ngetent shadow " + n + "\ngetent passwd >/dev/null\n";
  for (int i = 0; i < 5; ++i) {
    s += "passwd -S " + n + "_s" + std::to_string(i) + "\npasswd -S " + n + "_f" + std::to_string(i) + "\n";
  }
  s += "crontab -u " + n + " -l || true\n";
  s += "grep -l -r -F /var/log/qorin/sites/" + n + "/ /etc/qorin/nginx/sites >/dev/null || true\n";
  return s;
}

// `tool` run for each of the account's ten logins.
std::string for_each_login(const std::string& tool, const std::string& n) {
  std::string s;
  for (int i = 0; i < 5; ++i) s += tool + " " + n + "_s" + std::to_string(i) + "\n";
  for (int i = 0; i < 5; ++i) s += tool + " " + n + "_f" + std::to_string(i) + "\n";
  return s;
}

// The lock and the unlock, each between two readings of the logins' states.
std::string lock_by_hand(const std::string& n) {
  const std::string states = for_each_login("passwd -S", n);
  std::string s = states + for_each_login("usermod --lock", n);
  s += disarm_by_hand(n);
  s += "pkill --signal KILL --count --uid $(id -u " + n + ") || true\n";
  s += states + states + for_each_login("usermod --unlock", n) + states;
  return s;
}

Pair bench_state(Client& client, const std::string& name) {
  Pair t;
  for (int r = 0; r < kStateRuns; r += 10) {
    auto t0 = Clock::now();
    for (int i = 0; i < 10; ++i) {
      auto s = client.state(name);
      if (s.sites_size() != 20 || s.logins_size() != 10) die("the state is missing sites or logins");
    }
    t.ours += seconds_since(t0);
    std::string script;
    for (int i = 0; i < 10; ++i) script += state_by_hand(name);
    t0 = Clock::now();
    shell(script);
    t.baseline += seconds_since(t0);
  }
  return t;
}

Pair bench_lock(Client& client, const std::string& name) {
  Pair t;
  for (int r = 0; r < kLoginRuns; r += 5) {
    auto t0 = Clock::now();
    for (int i = 0; i < 5; ++i) {
      client.lock(name, true);
      client.lock(name, false);
    }
    t.ours += seconds_since(t0);
    std::string script;
    for (int i = 0; i < 5; ++i) script += lock_by_hand(name);
    t0 = Clock::now();
    shell(script);
    t.baseline += seconds_since(t0);
  }
  return t;
}

}  // namespace

int main() {
  // It adds users, logins and databases: only inside the sandbox.
  qorin::test::require_sandbox();
  signal(SIGPIPE, SIG_IGN);

  auto mariadb = qorin::test::start_mariadb();
  if (!mariadb) die("mariadb: " + mariadb.error());
  qorin::test::jails::add_login_groups();
  qorin::test::jails::install_mount_hook();
  fs::create_directories("/etc/qorin/nginx/sites");

  char dir_tmpl[] = "/tmp/qorin-bench-accounts-delete.XXXXXX";
  const std::string dir = mkdtemp(dir_tmpl);
  Daemon daemon = start_daemon(dir);
  Client client(daemon.socket);

  std::printf("accounts-delete benchmark: the real daemon over its socket, inside the sandbox\n");

  const Pair del = bench_delete(client);
  std::printf("DeleteAccount x %d                  %8.3f s  %7.2f ms/account\n", kAccounts, del.ours,
              del.ours * 1000 / kAccounts);
  std::printf("the same removals by hand x %d      %8.3f s  %7.2f ms/account\n", kAccounts,
              del.baseline, del.baseline * 1000 / kAccounts);

  const Pair hostile = bench_delete_hostile(client);
  std::printf("DeleteAccount x %d, eight fork chains  %8.3f s  %7.2f ms/account\n", kHostile,
              hostile.ours, hostile.ours * 1000 / kHostile);
  std::printf("DeleteAccount x %d, quiet              %8.3f s  %7.2f ms/account\n", kHostile,
              hostile.baseline, hostile.baseline * 1000 / kHostile);

  const std::string stater = "stater";
  client.create(stater);
  add_logins(stater, 5, 5);
  shell("printf '* * * * * true\\n' | crontab -u " + stater + " -");
  for (int i = 0; i < 20; ++i) client.site(stater, "site" + std::to_string(i) + ".stater.example");
  const Pair state = bench_state(client, stater);
  std::printf("GetAccountSuspensionState x %d     %8.3f s  %7.2f ms/call\n", kStateRuns, state.ours,
              state.ours * 1000 / kStateRuns);
  std::printf("passwd -S, getent, crontab, grep x %d %7.3f s  %7.2f ms/call\n", kStateRuns,
              state.baseline, state.baseline * 1000 / kStateRuns);

  const Pair lock = bench_lock(client, stater);
  std::printf("SetAccountLoginsLocked x %d (lock+unlock) %6.3f s  %7.2f ms/pair\n", kLoginRuns,
              lock.ours, lock.ours * 1000 / kLoginRuns);
  std::printf("the same by hand x %d                  %6.3f s  %7.2f ms/pair\n", kLoginRuns,
              lock.baseline, lock.baseline * 1000 / kLoginRuns);

  stop_daemon(daemon);
  std::printf("ratio accounts_delete = %.3f\n", del.ours / del.baseline);
  std::printf("ratio suspension_state = %.3f\n", state.ours / state.baseline);
  std::printf("ratio logins_lock = %.3f\n", lock.ours / lock.baseline);
  std::printf("ratio delete_hostile = %.3f\n", hostile.ours / hostile.baseline);
  return 0;
}
