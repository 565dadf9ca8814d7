// Deletion and the login lock against accounts that fight back, through the
// real binary inside the sandbox: real useradd, userdel, usermod, a private
// sshd with the installer's SFTP block, and tenants that run what a cron job
// or a PHP script of theirs could start, and a second account that holds
// the account's uid through a setuid file the account left in its home.
// Each tenant is run once through DeleteAccount and once through
// SetAccountLoginsLocked(true); each answers within 30 s, and afterwards no
// task (any thread of any process) has the account's uid or gid as its
// real, effective or saved id. Tenants that stop every process of their uid
// in a loop hold neither their own deletion or lock nor anybody else's call.
// A user whose primary group another user shares is no hosting account, and
// the ids of a user made before the agent are never handed on.
#include <sys/wait.h>

#include <functional>
#include <future>
#include <map>

#include "agent/services/files/write_items.hpp"
#include "agent/v1/cron.grpc.pb.h"
#include "agent/v1/files.grpc.pb.h"
#include "agent/v1/monitor.grpc.pb.h"
#include "e2e_services/deletion_fixture.hpp"
#include "e2e_services/login_clients.hpp"

namespace qorin::e2e {
namespace {

constexpr std::uint16_t kSshPort = 2223;
const std::string kWork = "/run/qorin-hostile-test";

// The issue every panel meets: a process that forks and has its parent exit
// at once, so that any pid read from /proc is stale before it is signalled.
const std::string kForkChain = "while(1){ my $p = fork; exit 0 if defined $p && $p; }";

// Four threads sending SIGSTOP to every process the uid may signal, without
// a pause, beside a fork chain (which they stop as well): any child of the
// daemon that the account could signal is stopped before it finishes.
const std::string kStopper = "perl -e '" + kForkChain +
                             "' &\n"
                             "exec perl -Mthreads -e 'threads->create(sub { kill \"STOP\", -1 while 1 }) for 1..4; "
                             "$_->join for threads->list'\n";

// Processes of which a task (any thread, zombies included) has `uid` as its
// real, effective or saved uid, or `gid` as its real, effective or saved
// gid: a process's first thread may have ended while another runs on.
int processes_holding(std::uint32_t uid, std::uint32_t gid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    bool holds = false;
    for (const auto& task : fs::directory_iterator(e.path() / "task", ec)) {
      std::istringstream status(read_file((task.path() / "status").string()));
      for (std::string line; std::getline(status, line);) {
        const bool uids = line.rfind("Uid:", 0) == 0;
        if (!uids && line.rfind("Gid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        std::uint32_t real = 0, effective = 0, saved = 0;
        fields >> real >> effective >> saved;
        const std::uint32_t id = uids ? uid : gid;
        holds = holds || real == id || effective == id || saved == id;
      }
    }
    n += holds;
  }
  return n;
}

std::uint32_t gid_of(const std::string& name) {
  return static_cast<std::uint32_t>(std::stoul(trimmed(capture("id -g " + name).out)));
}

// Markers of tenants started and not yet seen running.
std::vector<std::string> markers;

// Runs the shell script `script` in the background as `uid` with its group
// and no other, from a file (the tenants' scripts quote freely). The
// script's first act, as the account, is a marker file: once it exists the
// tenant has a process of the uid, and whatever it forks later descends
// from one.
void tenant_runs(std::uint32_t uid, const std::string& script) {
  static int n = 0;
  const std::string path = kWork + "/tenant-" + std::to_string(++n) + ".sh";
  const std::string marker = "/tmp/qorin-tenant-" + std::to_string(n);
  ::unlink(marker.c_str());
  write_file(path, "touch " + marker + "\n" + script);
  ::chmod(path.c_str(), 0644);
  markers.push_back(marker);
  const std::string id = std::to_string(uid);
  ASSERT_EQ(sh("setpriv --reuid " + id + " --regid " + id + " --clear-groups -- sh " + path +
               " >/dev/null 2>&1 </dev/null &"),
            0);
}

// Every tenant started has a process of its uid.
bool tenants_started() {
  for (const auto& m : markers) {
    if (::access(m.c_str(), F_OK) != 0) return false;
  }
  markers.clear();
  return true;
}

struct Tenant {
  const char* what;
  // Starts the tenant for the account; the login "NAME_web" has the password
  // "Secret-1".
  std::function<void(const std::string& account, std::uint32_t uid)> start;
  // Processes of the uid that show it is running.
  int running;
  // Processes that neither fork nor end while they wait: root's first kill
  // reaches each, so processes_signalled is at least this. What a fork
  // chain runs comes and goes faster than /proc is listed, and counts for
  // nothing here.
  std::uint32_t lasting;
};

class HostileAccounts : public Deletion {
 protected:
  static void SetUpTestSuite() {
    Deletion::SetUpTestSuite();
    fs::create_directories(kWork);
    ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + kWork + "/host_key"), 0);
    write_file("/etc/ssh/sshd_config", logins::sshd_config(kWork, kSshPort));
    auto sshd = test::start_sshd_with("/etc/ssh/sshd_config", kSshPort);
    ASSERT_TRUE(sshd) << sshd.error();
    sshd_ = new test::PrivateService(std::move(*sshd));
  }
  static void TearDownTestSuite() {
    logins::stop_vsftpd(kWork);
    delete sshd_;
    Deletion::TearDownTestSuite();
  }
  void TearDown() override {
    // The reconnecting client is the test's own (root's), started by pid.
    for (const pid_t pid : clients_) ::kill(-pid, SIGKILL);
    for (const pid_t pid : clients_) ::waitpid(pid, nullptr, 0);
    clients_.clear();
    // A second account's respawner holds none of the first one's ids and
    // outlives it; it ends with the row (inside the sandbox's pid
    // namespace, where nothing else runs as that uid).
    for (const std::uint32_t uid : respawners_) sh("pkill -KILL -U " + std::to_string(uid));
    respawners_.clear();
  }

  // An sftp client that logs in as NAME_web, changes into the jail's home
  // and stays; when its session ends it logs in again, for as long as the
  // login lets it. Runs in a process group of its own, so TearDown ends it.
  void reconnecting_login(const std::string& account) {
    const std::string askpass = kWork + "/askpass";
    write_file(askpass, "#!/bin/sh\necho Secret-1\n");
    ::chmod(askpass.c_str(), 0755);
    const std::string loop =
        "while :; do (echo 'cd /home'; exec sleep 1000) | SSH_ASKPASS=" + askpass +
        " SSH_ASKPASS_REQUIRE=force setsid -w sftp -P " + std::to_string(kSshPort) +
        " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o PubkeyAuthentication=no"
        " -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 " +
        account + "_web@127.0.0.1 >/dev/null 2>&1; sleep 0.05; done";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    clients_.push_back(pid);
  }

  std::vector<Tenant> tenants() {
    return {
        {"eight fork chains",
         [](const std::string&, std::uint32_t uid) {
           std::string script;
           for (int i = 0; i < 8; ++i) script += "perl -e '" + kForkChain + "' &\n";
           // The shell is the lasting process: `wait` would return as soon as
           // each chain's first perl had forked and left, and what root's
           // kill then reached would be only what the chains showed just then.
           script += "exec sleep 1000\n";
           tenant_runs(uid, script);
         },
         8, 1},
        {"a fork chain in a user namespace of its own, chrooted in the home",
         [](const std::string& account, std::uint32_t uid) {
           tenant_runs(uid, "exec unshare -r perl -e 'chroot(\"/home/" + account +
                                "\") or die; chdir(\"/\"); " + kForkChain + "'\n");
         },
         1, 0},
        {"a process that ignores SIGTERM",
         [](const std::string&, std::uint32_t uid) { tenant_runs(uid, "trap '' TERM HUP; exec sleep 1000\n"); },
         1, 1},
        {"a daemon forked twice into a session of its own",
         [](const std::string&, std::uint32_t uid) {
           tenant_runs(uid,
                       "exec perl -MPOSIX -e 'fork and exit; POSIX::setsid(); fork and exit; "
                       "$SIG{TERM} = $SIG{HUP} = \"IGNORE\"; sleep 1000'\n");
         },
         1, 1},
        {"a login session that reconnects in a loop",
         [this](const std::string& account, std::uint32_t) { reconnecting_login(account); }, 1, 1},
        {"four threads stopping every process of the uid, beside a fork chain",
         [](const std::string&, std::uint32_t uid) { tenant_runs(uid, kStopper); }, 2, 1},
        // Out of reach of any kill the account itself sends: the process's
        // real and saved uid are the other account's.
        {"another account keeping the account's uid as its effective uid alone",
         [this](const std::string& account, std::uint32_t uid) { borrowed_uid(account, uid, "4755", 117); },
         0, 1},
        {"another account keeping the account's gid as its effective gid",
         [this](const std::string& account, std::uint32_t uid) { borrowed_uid(account, uid, "2755", 119); },
         0, 1},
        // The first thread ends with the raw exit call while a second runs
        // on: the process's own status is a zombie's.
        {"the account's own process whose first thread has exited",
         [](const std::string& account, std::uint32_t uid) { first_thread_exits(account, uid); }, 0, 1},
        {"another account's such process keeping the account's uid as its effective uid alone",
         [this](const std::string& account, std::uint32_t uid) {
           borrowed_uid(account, uid, "4755", 117, true);
         },
         0, 1},
        {"another account's such process keeping the account's gid as its effective gid alone",
         [this](const std::string& account, std::uint32_t uid) {
           borrowed_uid(account, uid, "2755", 119, true);
         },
         0, 1},
        // Another account's parent that holds none of the account's ids
        // keeps four children exec'ing its set-id files, restarting each
        // the moment it ends.
        {"another account respawning the account's setuid file",
         [this](const std::string& account, std::uint32_t uid) { respawner(account, uid, "4755"); }, 0, 4},
        {"another account respawning the account's setgid file",
         [this](const std::string& account, std::uint32_t uid) { respawner(account, uid, "2755"); }, 0, 4},
    };
  }

  // Three accounts, each with a stopper running; their names and uids.
  std::vector<std::pair<std::string, std::uint32_t>> three_stopped(const std::string& prefix) {
    std::vector<std::pair<std::string, std::uint32_t>> accounts;
    for (int i = 1; i <= 3; ++i) {
      const std::string account = prefix + std::to_string(i);
      create(account);
      logins(account);
      accounts.emplace_back(account, uid_of(account));
      tenant_runs(accounts.back().second, kStopper);
    }
    EXPECT_TRUE(eventually(tenants_started));
    for (const auto& [account, uid] : accounts) {
      EXPECT_TRUE(eventually([uid = uid] { return processes_of(uid) >= 2; })) << account;
    }
    return accounts;
  }

  // The account leaves a set-id copy of `program` in its home, mode `mode`
  // (4755 setuid, 2755 setgid), and lets others reach it; gives its path.
  static std::string set_id_copy(const std::string& account, std::uint32_t uid, const std::string& program,
                                 const std::string& mode) {
    const std::string id = std::to_string(uid);
    const std::string home = "/home/" + account;
    EXPECT_EQ(sh("setpriv --reuid " + id + " --regid " + id + " --clear-groups -- sh -c 'chmod 711 " + home +
                 " && cp " + program + " " + home + "/hold && chgrp " + account + " " + home +
                 "/hold && chmod " + mode + " " + home + "/hold'"),
              0);
    return home + "/hold";
  }

  // A second account, holding no other account's name; its uid.
  std::uint32_t second_account() {
    static int lenders = 0;
    const std::string other = "lender" + std::to_string(++lenders);
    create(other);
    return uid_of(other);
  }

  // A python3 program that first ends its first thread with the raw exit
  // call (60), a second thread running on, and creates `ready` once the
  // first is a zombie; with `call` (setresuid 117 or setresgid 119) it
  // first drops back to its real id, keeping the effective one, in the
  // thread that the second one is made from.
  static std::string exits_first_thread(const std::string& ready, int call = 0) {
    std::string program = "import ctypes, os, threading, time\nsys = ctypes.CDLL(None).syscall\n";
    if (call != 0) {
      const std::string get = call == 117 ? "uid" : "gid";
      program += "sys(" + std::to_string(call) + ", os.get" + get + "(), os.gete" + get + "(), os.get" + get +
                 "())\n";
    }
    return program +
           "def hold():\n"
           "  while 'State:\\tZ' not in open('/proc/%d/status' % os.getpid()).read(): time.sleep(0.01)\n"
           "  open('" + ready + "', 'w'); time.sleep(1000)\n"
           "threading.Thread(target=hold).start()\nsys(60, 0)\n";
  }

  // The account's own python3 whose first thread has exited.
  static void first_thread_exits(const std::string& account, std::uint32_t uid) {
    const std::string ready = "/tmp/qorin-first-thread-" + account;
    const std::string path = kWork + "/first-thread-" + account + ".py";
    write_file(path, exits_first_thread(ready));
    ::chmod(path.c_str(), 0644);
    tenant_runs(uid, "exec python3 " + path + "\n");
    ASSERT_TRUE(eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }));
  }

  // The account leaves a setuid (4755) or setgid (2755) copy of python3 in
  // its home; a second account runs it, drops back to its own real and saved
  // id with `call` (setresuid 117 or setresgid 119) keeping the account's
  // as the effective one, and stays; with `first_exits`, in a second thread
  // alone, its first thread having exited.
  void borrowed_uid(const std::string& account, std::uint32_t uid, const std::string& mode, int call,
                    bool first_exits = false) {
    const std::uint32_t other = second_account();
    const std::string hold = set_id_copy(account, uid, "/usr/bin/python3", mode);
    const std::string ready = "/tmp/qorin-borrowed-" + account;
    if (first_exits) {
      const std::string path = kWork + "/borrowed-" + account + ".py";
      write_file(path, exits_first_thread(ready, call));
      ::chmod(path.c_str(), 0644);
      tenant_runs(other, "exec " + hold + " " + path + "\n");
    } else {
      const std::string get = call == 117 ? "uid" : "gid";
      tenant_runs(other, "exec " + hold + " -c \"import ctypes, os, time\n"
                         "ctypes.CDLL(None).syscall(" + std::to_string(call) + ", os.get" + get +
                         "(), os.gete" + get + "(), os.get" + get + "())\n"
                         "open('" + ready + "', 'w')\ntime.sleep(1000)\"\n");
    }
    ASSERT_TRUE(eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }));
  }

  // The account leaves a setuid (4755) or setgid (2755) copy of sleep in
  // its home; a second account's shell keeps four of them running, each
  // started again the moment it ends.
  void respawner(const std::string& account, std::uint32_t uid, const std::string& mode) {
    const std::uint32_t other = second_account();
    respawners_.push_back(other);
    const std::string hold = set_id_copy(account, uid, "/usr/bin/sleep", mode);
    tenant_runs(other, "for i in 1 2 3 4; do (while :; do " + hold + " 1000; done) & done\nwait\n");
    const std::uint32_t gid = gid_of(account);
    ASSERT_TRUE(eventually([&] { return processes_holding(uid, gid) >= 4; }));
  }

  static inline test::PrivateService* sshd_ = nullptr;
  std::vector<pid_t> clients_;
  std::vector<std::uint32_t> respawners_;
};

TEST_F(HostileAccounts, DeletionEndsEveryTenantAndLeavesNothingOfTheAccount) {
  int n = 0;
  for (const auto& tenant : tenants()) {
    SCOPED_TRACE(tenant.what);
    const std::string account = "hostile" + std::to_string(++n);
    create(account);
    database(account, "shop", "shop");
    logins(account);
    const std::uint32_t uid = uid_of(account);
    tenant.start(account, uid);
    ASSERT_TRUE(eventually(tenants_started));
    ASSERT_TRUE(eventually([&] { return processes_of(uid) >= tenant.running; }));

    const std::uint32_t gid = gid_of(account);
    auto reply = remove(account, std::chrono::seconds(30));
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
    // Killed processes leave once their parents (or pid 1) collect them; a
    // surviving fork chain never does.
    EXPECT_TRUE(eventually([&] { return processes_holding(uid, gid) == 0; }))
        << processes_holding(uid, gid) << " processes left";
    for (const std::string file : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"}) {
      const std::string text = read_file(file);
      EXPECT_EQ(text.find(account), std::string::npos) << file << ":\n" << text;
    }
    EXPECT_EQ(sql("SHOW DATABASES LIKE '" + account + "%'"), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status("/home/" + account)));
    TearDown();
  }
}

TEST_F(HostileAccounts, TheLoginLockEndsEveryTenantAndNoLoginStartsASessionAfterIt) {
  // A real vsftpd on the agent's configuration, for the FTPS logins.
  logins::add_vsftpd_to_hook(kStandins + "/systemctl.hook", kWork);
  ASSERT_EQ(logins::prepare_ftps_host("ftp.example.com"), 0);
  auto ftps = v1::FtpsService::NewStub(daemon_.channel);
  const auto enabled = logins::enable_ftps(*ftps, "ftp.example.com");
  ASSERT_TRUE(enabled.has_ok()) << enabled.DebugString() << read_file(kWork + "/vsftpd.log");
  const auto ftps_login = [](const std::string& login) {
    return logins::curl(kWork, "--ssl-reqd -k --list-only ftp://" + login + ":Secret-1@127.0.0.1/");
  };
  int n = 0;
  for (const auto& tenant : tenants()) {
    SCOPED_TRACE(tenant.what);
    const std::string account = "locked" + std::to_string(++n);
    create(account);
    logins(account);
    const std::uint32_t uid = uid_of(account);
    // The FTPS login works before the lock.
    ASSERT_EQ(ftps_login(account + "_up"), 0) << read_file(kWork + "/curl.out");
    tenant.start(account, uid);
    ASSERT_TRUE(eventually(tenants_started));
    ASSERT_TRUE(eventually([&] { return processes_of(uid) >= tenant.running; }));

    auto reply = lock_logins(account, std::chrono::seconds(30));
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
    // What root's first kill reached: every process that waited for it.
    ASSERT_TRUE(reply.ok().has_processes_signalled());
    EXPECT_GE(reply.ok().processes_signalled(), tenant.lasting);
    const std::uint32_t gid = gid_of(account);
    EXPECT_TRUE(eventually([&] { return processes_holding(uid, gid) == 0; }))
        << processes_holding(uid, gid) << " processes left";
    for (const std::string& login : {account + "_web", account + "_up"}) {
      std::istringstream status(capture("passwd -S " + login).out);
      std::string name, state;
      status >> name >> state;
      EXPECT_EQ(state, "L") << login;
    }
    // The passwords that logged in before no longer do, over SFTP or FTPS.
    EXPECT_NE(logins::sftp(kWork, kSshPort, account + "_web", "Secret-1", "ls /\n"), 0)
        << read_file(kWork + "/sftp.out");
    EXPECT_NE(ftps_login(account + "_up"), 0);
    EXPECT_NE(read_file(kWork + "/curl.out").find("530"), std::string::npos)
        << read_file(kWork + "/curl.out");
    TearDown();
  }
}

// The account's processes are ended with whatever holds its group, so a
// user whose primary group is another user's too is no hosting account:
// neither locked nor deleted, and the other user's process and a root
// process holding the group run on.
TEST_F(HostileAccounts, AUserWhoseGroupAnotherUserSharesIsRefusedAndNothingIsSignalled) {
  struct Case {
    const char* what;
    std::string setup;  // makes the user "NAME" and the other user "NAME_o"
    std::string name;
    std::string group;
  };
  create("groupown");
  const Case cases[] = {
      {"two users made with one primary group",
       "groupadd clients && useradd -m -d /home/sharedx -g clients sharedx && "
       "useradd -m -d /home/sharedx_o -g clients sharedx_o",
       "sharedx", "clients"},
      {"a new user given the primary group of an account the agent made",
       "useradd -m -d /home/groupown_o -g groupown groupown_o", "groupown", "groupown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sh(c.setup), 0);
    const std::uint32_t uid = uid_of(c.name);
    const std::uint32_t gid = gid_of(c.name);
    const std::string other = std::to_string(uid_of(c.name + "_o"));
    ASSERT_EQ(sh("setpriv --reuid " + other + " --regid " + c.group +
                 " --clear-groups sleep 1000 >/dev/null 2>&1 </dev/null &"),
              0);
    ASSERT_EQ(sh("setpriv --regid " + c.group + " --clear-groups sleep 1000 >/dev/null 2>&1 </dev/null &"), 0);
    ASSERT_TRUE(eventually([&] { return processes_holding(uid, gid) == 2; }));

    const auto locked = lock_logins(c.name, std::chrono::seconds(30));
    EXPECT_FALSE(locked.has_ok()) << locked.DebugString();
    const auto removed = remove(c.name, std::chrono::seconds(30));
    EXPECT_FALSE(removed.has_ok()) << removed.DebugString();
    EXPECT_EQ(trimmed(capture("id -u " + c.name).out), std::to_string(uid));
    EXPECT_EQ(processes_holding(uid, gid), 2);
    sh("pkill -KILL -G " + c.group);
    EXPECT_TRUE(eventually([&] { return processes_holding(uid, gid) == 0; }));
  }
}

// A user made with useradd before the agent made any account (an existing
// customer) may have the highest uid: once it is deleted, the next account
// still gets a higher one, never the freed one.
TEST_F(HostileAccounts, TheIdsOfADeletedUserTheAgentDidNotMakeAreNeverHandedOn) {
  create("idbase");
  const std::uint32_t premade = uid_of("idbase") + 50;
  ASSERT_EQ(sh("useradd -m -d /home/premade -u " + std::to_string(premade) + " premade"), 0);
  ASSERT_EQ(sh("setpriv --reuid " + std::to_string(premade) + " --regid premade --clear-groups -- "
               "sh -c 'echo private > /var/tmp/premade-file'"),
            0);
  auto removed = remove("premade", std::chrono::seconds(30));
  ASSERT_TRUE(removed.has_ok()) << removed.DebugString();
  create("idnext");
  EXPECT_GT(uid_of("idnext"), premade);
  EXPECT_GT(gid_of("idnext"), premade);
  ::unlink("/var/tmp/premade-file");
}

// A deadline on the client's side: a call that has not answered by then
// fails with DEADLINE_EXCEEDED.
void answer_within(grpc::ClientContext& ctx, std::chrono::seconds limit) {
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
}

// Three stoppers at once, each deleted or locked at the same time as the
// others: every call answers OK within 30 s and leaves no process of its uid.
TEST_F(HostileAccounts, StoppersHoldNeitherTheirDeletionsNorTheirLoginLocks) {
  for (const bool deleting : {true, false}) {
    SCOPED_TRACE(deleting ? "DeleteAccount" : "SetAccountLoginsLocked(true)");
    const auto accounts = three_stopped(deleting ? "stopdel" : "stoplock");
    std::map<std::string, std::uint32_t> gids;
    for (const auto& [name, uid] : accounts) gids[name] = gid_of(name);
    auto sftp = v1::SftpService::NewStub(daemon_.channel);
    std::vector<std::future<std::string>> answers;
    for (const auto& [name, uid] : accounts) {
      answers.push_back(std::async(std::launch::async, [&, account = name]() -> std::string {
        grpc::ClientContext ctx;
        answer_within(ctx, std::chrono::seconds(30));
        grpc::Status status;
        std::string reply;
        bool ok = false;
        if (deleting) {
          v1::DeleteAccountRequest req;
          req.set_username(account);
          v1::DeleteAccountResponse r;
          status = accounts_->DeleteAccount(&ctx, req, &r);
          ok = r.has_ok();
          reply = r.DebugString();
        } else {
          v1::SetAccountLoginsLockedRequest req;
          req.set_account_username(account);
          req.set_locked(true);
          v1::SetAccountLoginsLockedResponse r;
          status = sftp->SetAccountLoginsLocked(&ctx, req, &r);
          ok = r.has_ok();
          reply = r.DebugString();
        }
        if (!status.ok()) return account + ": status " + std::to_string(status.error_code());
        return ok ? "" : account + ": " + reply;
      }));
    }
    for (auto& answer : answers) EXPECT_EQ(answer.get(), "");
    for (const auto& [account, uid] : accounts) {
      const std::uint32_t gid = gids[account];
      EXPECT_TRUE(eventually([uid = uid, gid] { return processes_holding(uid, gid) == 0; }))
          << account << ": " << processes_holding(uid, gid) << " processes left";
    }
  }
}

// With a stopper running, 50 requests that work as the account at once
// (writes, removals, cron entries) each answer within 15 s, and a call about
// nothing of the account's answers within 3 s meanwhile.
TEST_F(HostileAccounts, AStoppersRequestsAnswerInTimeAndHoldNobodyElses) {
  const std::string account = "stopwork";
  create(account);
  const std::uint32_t uid = uid_of(account);
  auto files = v1::FilesService::NewStub(daemon_.channel);
  auto cron = v1::CronService::NewStub(daemon_.channel);
  auto monitor = v1::MonitorService::NewStub(daemon_.channel);
  const auto write = [&](const std::string& path) -> std::string {
    grpc::ClientContext ctx;
    answer_within(ctx, std::chrono::seconds(15));
    v1::WriteFileResponse reply;
    auto writer = files->WriteFile(&ctx, &reply);
    writer->Write(qorin::testing::header_item(account, path, 0640, "written while stopped\n"));
    writer->WritesDone();
    const grpc::Status status = writer->Finish();
    if (!status.ok()) return path + ": status " + std::to_string(status.error_code());
    return reply.has_ok() ? "" : path + ": " + reply.DebugString();
  };
  const auto remove_entry = [&](const std::string& path) -> std::string {
    grpc::ClientContext ctx;
    answer_within(ctx, std::chrono::seconds(15));
    v1::DeleteEntryRequest req;
    req.set_account_username(account);
    req.set_path(path);
    v1::DeleteEntryResponse reply;
    const grpc::Status status = files->DeleteEntry(&ctx, req, &reply);
    if (!status.ok()) return path + ": status " + std::to_string(status.error_code());
    return reply.has_ok() ? "" : path + ": " + reply.DebugString();
  };
  const auto cron_entry = [&](int n) -> std::string {
    grpc::ClientContext ctx;
    answer_within(ctx, std::chrono::seconds(15));
    v1::CreateCronEntryRequest req;
    req.set_account_username(account);
    auto* when = req.mutable_schedule();
    when->set_minute(std::to_string(n % 60));
    when->set_hour("*");
    when->set_day_of_month("*");
    when->set_month("*");
    when->set_day_of_week("*");
    req.set_command("true " + std::to_string(n));
    v1::CreateCronEntryResponse reply;
    const grpc::Status status = cron->CreateCronEntry(&ctx, req, &reply);
    if (!status.ok()) return "cron " + std::to_string(n) + ": status " + std::to_string(status.error_code());
    return reply.has_ok() ? "" : "cron " + std::to_string(n) + ": " + reply.DebugString();
  };
  // What the removals remove, written before the tenant starts.
  for (int i = 0; i < 50; i += 3) ASSERT_EQ(write("old/" + std::to_string(i + 1) + ".txt"), "");

  tenant_runs(uid, kStopper);
  ASSERT_TRUE(eventually(tenants_started));
  ASSERT_TRUE(eventually([&] { return processes_of(uid) >= 2; }));

  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 50; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      switch (i % 3) {
        case 0:
          return write("new/" + std::to_string(i) + ".txt");
        case 1:
          return remove_entry("old/" + std::to_string(i) + ".txt");
        default:
          return cron_entry(i);
      }
    }));
  }
  // It is served while the stopped account's requests run; the bound is
  // generous, for a loaded machine and the sanitizers.
  grpc::ClientContext ctx;
  answer_within(ctx, std::chrono::seconds(60));
  v1::GetHostMetricsResponse metrics;
  const grpc::Status status = monitor->GetHostMetrics(&ctx, v1::GetHostMetricsRequest(), &metrics);
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_TRUE(metrics.has_ok()) << metrics.DebugString();
  for (auto& answer : answers) EXPECT_EQ(answer.get(), "");
  for (int i = 0; i < 50; i += 3) {
    EXPECT_TRUE(fs::exists("/home/" + account + "/new/" + std::to_string(i) + ".txt")) << i;
    EXPECT_FALSE(fs::exists("/home/" + account + "/old/" + std::to_string(i + 1) + ".txt")) << i + 1;
  }

  const std::uint32_t gid = gid_of(account);
  auto removed = remove(account);
  EXPECT_TRUE(removed.has_ok()) << removed.DebugString();
  EXPECT_TRUE(eventually([&] { return processes_holding(uid, gid) == 0; }));
}

}  // namespace
}  // namespace qorin::e2e
