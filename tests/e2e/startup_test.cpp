// Start-up through the real binary inside the sandbox: it changes
// /etc/os-release and binds under /run/qorin.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace qorin::e2e {
namespace {

// Runs the agent binary as a separate process and checks what its start-up does to the host: the
// directories and socket it makes, the errors it ends with, and its refusal to run beside another
// daemon. A successful start is followed by waiting for the listening state, probing the socket or
// the file system, then signalling and reading the exit. A start that must fail is run to its end
// and judged by exit status, log line and what was not created. The tests share real host state,
// namely the os-release file, tools under /usr and /run/qorin, so whatever one of them moves or
// rewrites has to be put back before the next begins.
constexpr const char* kOsRelease = "/etc/os-release";

// Saves the os-release text before a test and writes it back afterwards. GoogleTest calls TearDown
// even when an ASSERT has ended the test body early, so a test may overwrite or delete the file
// without cleaning up itself.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(kOsRelease, std::ios::binary);
    saved_.assign(std::istreambuf_iterator<char>(in), {});
  }
  void TearDown() override { write_os_release(saved_); }

  // Unlinking first makes the stream create a new regular file instead of writing through a link
  // into the file it points to. TearDown comes through here too, so after a test the path is a
  // plain file holding the saved text, even if it began as a link.
  static void write_os_release(const std::string& text) {
    ::unlink(kOsRelease);  // often a link into /usr/lib
    std::ofstream(kOsRelease, std::ios::binary) << text;
  }

  std::string saved_;
};

TEST_F(Startup, DefaultSocketDirectoryIsCreatedAndServed) {
  // The sandbox starts without /run/qorin, as a fresh host does: the daemon
  // must make it. Without a PHP version installed, since the start-up reload
  // of the pool trees makes it searchable for the web server first.
  ASSERT_FALSE(exists("/run/qorin"));
  // The rename has to come before the agent starts, because it is the start-up that must find no
  // PHP version.
  ASSERT_EQ(std::rename("/usr/sbin/php-fpm8.2", "/usr/sbin/php-fpm8.2.hidden"), 0);
  // Puts the PHP binary back on every way out of the test, including the early return of a failed
  // ASSERT. It is declared only after the rename succeeded, so there is something to move back.
  struct Restore {
    ~Restore() { std::rename("/usr/sbin/php-fpm8.2.hidden", "/usr/sbin/php-fpm8.2"); }
  } restore;
  // No --socket argument is given, which is what makes the agent use its default path under
  // /run/qorin.
  auto p = AgentProcess::start(agent_binary(), {}, {"NO_COLOR=1"});
  ASSERT_TRUE(p->wait_listening()) << p->output();
  struct stat dir{}, sock{};
  ASSERT_EQ(::stat("/run/qorin", &dir), 0);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  // Masking with ~0750 leaves just the bits that must not be set. A mode of 0700 gives 0 and
  // passes, while 0755 leaves 0005 and fails.
  EXPECT_EQ(dir.st_mode & 0777 & ~0750u, 0u);  // 0750, narrowed only by the umask
  ASSERT_EQ(::stat("/run/qorin/agent.sock", &sock), 0);
  EXPECT_EQ(sock.st_mode & 07777, 0660u);
  auto r = call_unary(connect("/run/qorin/agent.sock"), "/qorin.agent.v1.AccountsService/X", "");
  EXPECT_EQ(r.code, grpc::StatusCode::UNIMPLEMENTED);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait().status, 0);
  EXPECT_FALSE(exists("/run/qorin/agent.sock"));
}

TEST_F(Startup, MissingAncestorsAreMadeWithTheDirectoryModeAndExistingOnesKeepTheirs) {
  TempDir dir;
  // 0711 differs from the 0750 expected of new directories, so a daemon that reset the mode of an
  // existing ancestor would be noticed.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  std::string socket = dir.file("a/b/agent.sock");
  // A child inherits the umask, so it is fixed before the start to make exact modes comparable.
  // 022 takes nothing from 0750, but it would turn 0660 into 0640, so the socket's expected 0660
  // cannot come from a creation mode that the umask has narrowed.
  mode_t old_mask = ::umask(022);
  auto p = AgentProcess::start(agent_binary(), {"--socket", socket}, {"NO_COLOR=1"});
  ::umask(old_mask);
  ASSERT_TRUE(p->wait_listening()) << p->output();
  for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
           {dir.path(), 0711}, {dir.file("a"), 0750}, {dir.file("a/b"), 0750}, {socket, 0660}}) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait().status, 0);
  // The stop removes the socket only; the directories it made stay.
  EXPECT_FALSE(exists(socket));
  EXPECT_TRUE(exists(dir.file("a/b")));
}

TEST_F(Startup, StaleSocketFileIsReplaced) {
  TempDir dir;
  std::string path = dir.file("agent.sock");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);  // a killed daemon's leftover: the file stays, nobody listens
  }
  // Checks the starting condition: the leftover file is there, but a connection to it is refused.
  ASSERT_FALSE(connectable(path));
  auto p = AgentProcess::start(agent_binary(), {"--socket", path}, {"NO_COLOR=1"});
  ASSERT_TRUE(p->wait_listening()) << p->output();
  EXPECT_TRUE(connectable(path));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait().status, 0);
}

TEST_F(Startup, LinkToAnExistingFileIsRemovedItselfNeverItsTarget) {
  TempDir dir;
  std::string target = dir.file("precious"), path = dir.file("agent.sock");
  std::ofstream(target) << "keep me";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  auto p = AgentProcess::start(agent_binary(), {"--socket", path}, {"NO_COLOR=1"});
  ASSERT_TRUE(p->wait_listening()) << p->output();
  struct stat st{};
  // lstat looks at the path itself. A plain stat would follow a link that was still there and
  // report on its target instead.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep me");
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait().status, 0);
}

// Covers paths the agent must give up on: exit status 1, the precise error in the log and no
// listening event. The dangling link is the counterpart of the link to an existing file, which is
// replaced; here the bind meets the link and fails with "Address already in use".
TEST_F(Startup, SocketPathThatCannotBeBoundEndsStartUp) {
  struct Case {
    std::string name;
    // Receives the full socket path and puts the obstacle there, or at its parent, before the
    // agent runs.
    std::function<void(const std::string&)> prepare;
    std::string error;
  };
  std::vector<Case> cases = {
      {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0755); },
       "cannot prepare the agent socket: Is a directory (os error 21)"},
      {"dangling link", [](const std::string& p) { (void)!::symlink("/nonexistent/target", p.c_str()); },
       "cannot prepare the agent socket: Address already in use (os error 98)"},
      {"file as parent", [](const std::string& p) {
         std::ofstream(p.substr(0, p.rfind('/')));
       },
       "cannot prepare the agent socket: File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Only the parent case needs a further path level. For "f/agent.sock" its prepare step cuts
    // the path at the last slash and creates "f" as a regular file, so no directory can be made
    // there.
    std::string path = c.name == "file as parent" ? dir.file("f/agent.sock") : dir.file("agent.sock");
    c.prepare(path);
    Exit e = run(agent_binary(), {"--socket", path}, {"NO_COLOR=1"});
    EXPECT_EQ(e.status, 1) << c.name;
    EXPECT_NE(e.output.find(" ERROR qorin_agent: agent failed error=" + c.error + "\n"),
              std::string::npos)
        << c.name << ": " << e.output;
    EXPECT_EQ(e.output.find("agent listening"), std::string::npos);
  }
  // These paths need no preparation. The long one is 5 + 120 = 125 bytes, above the 107 that fit
  // in sun_path beside the terminating zero.
  for (const auto& [path, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "No such file or directory (os error 2)"},
           {"/tmp/" + std::string(120, 'x'), "path must be shorter than 108 bytes"}}) {
    Exit e = run(agent_binary(), {"--socket", path}, {"NO_COLOR=1"});
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.output.find("agent failed error=cannot prepare the agent socket: " + error + "\n"),
              std::string::npos)
        << e.output;
  }
  // The dangling link is left as it was.
  TempDir dir;
  std::string link = dir.file("agent.sock");
  ASSERT_EQ(::symlink("/nonexistent/target", link.c_str()), 0);
  (void)run(agent_binary(), {"--socket", link});
  char target[64] = {};
  // readlink succeeds only on a symbolic link, so a positive length shows that the path was not
  // replaced by a socket or removed.
  EXPECT_GT(::readlink(link.c_str(), target, sizeof(target) - 1), 0);
}

TEST_F(Startup, UndetectableDistributionEndsStartUpAndTouchesNothing) {
  struct Case {
    std::optional<std::string> os_release;  // nothing: the file is missing
    std::string error;
  };
  // The second case has no ID line, so the message ends right after the colon. The newline
  // appended in the search below pins that down, as a name printed there would break the match.
  for (const auto& c : {Case{"ID=arch\nVERSION_ID=1\n", "unsupported distro: arch"},
                        Case{"NAME=x\n", "unsupported distro: "},
                        Case{std::nullopt, "cannot read /etc/os-release"}}) {
    if (c.os_release) {
      write_os_release(*c.os_release);
    } else {
      ::unlink(kOsRelease);
    }
    TempDir dir;
    // The parent "sub" does not exist yet. If it is still missing after the run, the start-up
    // ended before it began preparing the socket path.
    std::string socket = dir.file("sub/agent.sock");
    Exit e = run(agent_binary(), {"--socket", socket}, {"NO_COLOR=1"});
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.output.find(" ERROR qorin_agent: agent failed error=cannot detect the host "
                            "distribution: " + c.error + "\n"),
              std::string::npos)
        << e.output;
    EXPECT_FALSE(exists(dir.file("sub")));
  }
}

// A host whose tools are older than the agent needs (EL8 ships setpriv of
// util-linux 2.32 and MariaDB 10.3) is refused at start with the versions
// named, before its socket exists. The tools are stand-ins that print those
// releases' version lines.
TEST_F(Startup, ToolsTooOldEndStartUpNamingTheirVersions) {
  const std::string setpriv_old = "echo 'setpriv from util-linux 2.32.1'";
  const std::string mysql_old = "echo 'mysql  Ver 15.1 Distrib 10.3.39-MariaDB, for Linux (x86_64)'";
  const std::string setpriv_refusal = "util-linux's setpriv 2.33 or later is needed (--pdeathsig); this host has 2.32.1";
  const std::string mysql_refusal =
      "MariaDB 10.4.2 or later is needed (ALTER USER ... ACCOUNT LOCK); this host has 10.3.39";
  struct Row {
    std::string setpriv;  // the stand-in's script; empty: the real one
    std::string mysql;
    std::string error;
  };
  // The last row makes both tools too old at once and expects both refusals in one message,
  // setpriv first, joined by "; ". A check that stopped at the first old tool would fail it.
  const Row rows[] = {
      {setpriv_old, "", setpriv_refusal},
      {"", mysql_old, mysql_refusal},
      {setpriv_old, mysql_old, setpriv_refusal + "; " + mysql_refusal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    std::vector<std::string> aside;
    for (const auto& [path, script] : {std::pair{std::string("/usr/bin/setpriv"), row.setpriv},
                                       std::pair{std::string("/usr/bin/mysql"), row.mysql}}) {
      if (script.empty()) continue;
      ASSERT_EQ(::rename(path.c_str(), (path + ".aside").c_str()), 0) << path;
      // Recorded only after the rename succeeded, so the loop that puts tools back touches just
      // those that were moved.
      aside.push_back(path);
      std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    TempDir dir;
    const std::string socket = dir.file("sub/agent.sock");
    Exit e = run(agent_binary(), {"--socket", socket}, {"NO_COLOR=1"});
    for (const auto& path : aside) ::rename((path + ".aside").c_str(), path.c_str());
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.output.find(" ERROR qorin_agent: agent failed error=this host's tools are too old for the "
                            "agent: " + row.error + "\n"),
              std::string::npos)
        << e.output;
    EXPECT_FALSE(exists(dir.file("sub")));
  }
}

// The shell receives the agent's path as $0 and replaces itself with it once the empty file system
// covers /proc. Private propagation keeps that mount from spreading to the rest of the system. The
// missing usage text shows that the uid is read before --help is answered.
TEST_F(Startup, WithoutProcEvenHelpFailsOnTheOwnUid) {
  // A private mount namespace with an empty /proc: the owner of /proc/self cannot be read.
  Exit e = run("/usr/bin/unshare",
               {"--mount", "--propagation", "private", "/bin/sh", "-c",
                "mount -t tmpfs none /proc && exec \"$0\" --help", agent_binary()},
               {"NO_COLOR=1"});
  EXPECT_EQ(e.status, 1);
  EXPECT_NE(e.output.find(" ERROR qorin_agent: cannot read this process's uid error="),
            std::string::npos)
      << e.output;
  EXPECT_EQ(e.output.find("Usage:"), std::string::npos);
}

TEST_F(Startup, ListeningEventCarriesTheDetectedDistribution) {
  // ID and VERSION_ID are quoted here while the expected event has distro=rocky version=9.3, so
  // the quotes must be stripped when the file is parsed.
  write_os_release("NAME=\"Rocky Linux\"\nID=\"rocky\"\nVERSION_ID=\"9.3\"\n");
  TempDir dir;
  auto p = AgentProcess::start(agent_binary(), {"--socket", dir.file("a.sock")}, {"NO_COLOR=1"});
  ASSERT_TRUE(p->wait_listening());
  p->signal(SIGTERM);
  Exit e = p->wait();
  EXPECT_NE(e.output.find("agent listening socket=" + dir.file("a.sock") +
                          " distro=rocky version=9.3\n"),
            std::string::npos)
      << e.output;
}

// Processes of other uids that keep abstract socket names bound, listening
// or not, until the object goes.
class NameSquatters {
 public:
  // Forks one child per call, which takes the uid, binds the names and then sleeps with its
  // descriptors open; an abstract name lasts as long as its socket does. The child reports '1' or
  // '0' through the pipe, so when this returns without a failure all names are held. A failed
  // assertion here does not end the calling test, which has to check for failures itself.
  void bind(uid_t uid, const std::vector<std::string>& names) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      char c = '1';
      // The group is changed first, because after setuid to an ordinary uid the process may no
      // longer change it.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) c = '0';
      for (std::size_t i = 0; i < names.size() && c == '1'; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying starts at the second byte, and the zero left in the first is what puts the name
        // in the abstract namespace instead of the file system.
        std::memcpy(address.sun_path + 1, names[i].data(), names[i].size());
        // The length must end exactly at the last character, since in an abstract name trailing
        // zeros count as part of it. For "qorin" that is 2 + 1 + 5 = 8 bytes.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + names[i].size());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) c = '0';
        // Names at even positions listen and those at odd positions are merely bound, so both
        // kinds of holder occur in a list of two or more.
        if (i % 2 == 0) (void)::listen(fd, 1);
      }
      (void)!::write(ready[1], &c, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // With the parent's copy of the write end closed, a child that died before reporting gives end
    // of file here, so read returns 0 instead of blocking.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(c, '1');
    pids_.push_back(pid);
  }
  // The children sleep until they are killed. Waiting for each one reaps it and ensures that it
  // has exited, and its names are free, before the destructor returns.
  ~NameSquatters() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

// An abstract name has no owner: nobody and a hosting account's uid bind
// every name of the daemon's first, and the daemon, stopped and started,
// still serves (it says who holds its name); a second daemon is still
// refused.
TEST_F(Startup, NamesOtherUidsBindKeepNoDaemonFromStarting) {
  TempDir dir;
  const std::string socket = dir.file("agent.sock");
  {
    // A first run with the names still free shows that this socket path works, so a later failure
    // can be put down to the squatters. It must have exited before they bind.
    auto before = AgentProcess::start(agent_binary(), {"--socket", socket}, {"NO_COLOR=1"});
    ASSERT_TRUE(before->wait_listening()) << before->output();
    before->signal(SIGTERM);
    EXPECT_EQ(before->wait().status, 0);
  }
  NameSquatters squatters;
  squatters.bind(65534, {"qorin-agent-host-lock:/run/qorin", "qorin", "qorin-agent"});
  squatters.bind(2345, {"qorin-agent-host-lock:/run/qorin/", "qorin-agent-host-lock", "qorin-agent.lock",
                        "/run/qorin/agent.sock"});
  // Stops the test if a name could not be bound, since the rest would then prove nothing about
  // squatted names.
  ASSERT_FALSE(HasFailure());

  auto p = AgentProcess::start(agent_binary(), {"--socket", socket}, {"NO_COLOR=1"});
  ASSERT_TRUE(p->wait_listening()) << p->output();
  EXPECT_EQ(call_unary(connect(socket), "/qorin.agent.v1.SystemService/GetAgentInfo", "").code,
            grpc::StatusCode::OK);
  EXPECT_NE(p->output().find("a process that is not root's holds the host lock's socket name"), std::string::npos)
      << p->output();
  EXPECT_NE(p->output().find("holder_uid=65534"), std::string::npos) << p->output();

  // The second daemon gets a socket path of its own, so the refusal cannot come from a clash over
  // the path. The holder it names must be the first daemon's pid, not that of a squatter.
  Exit second = run(agent_binary(), {"--socket", dir.file("second.sock")}, {"NO_COLOR=1"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find("another qorin-agent daemon holds this host"), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("holder_pid=" + std::to_string(p->pid())), std::string::npos) << second.output;

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait().status, 0);
}

// A second daemon, whatever socket it was given, must not run start-up
// recovery over the first one's work: its reaping would take a running
// backup's dumps. It ends before any step, with one line, also once an
// operator has removed the pid file beside the lock as a stale lock.
TEST_F(Startup, ASecondDaemonExitsBeforeChangingAnything) {
  TempDir dir;
  const std::string first_socket = dir.file("first.sock");
  auto first = AgentProcess::start(agent_binary(), {"--socket", first_socket}, {"NO_COLOR=1"});
  ASSERT_TRUE(first->wait_listening()) << first->output();
  struct stat pid_file {};
  // The pid file is in /run/qorin although the socket is in a temporary directory, so its place
  // does not depend on --socket.
  ASSERT_EQ(::stat("/run/qorin/agent.lock", &pid_file), 0);
  EXPECT_EQ(pid_file.st_mode & 07777, 0600u);
  EXPECT_EQ(pid_file.st_uid, 0u);
  // What the first daemon's running backup has in the scratch tree now.
  const std::string dump = "/var/lib/qorin-scratch/backup/20260101-000000-running/databases/shop.sql";
  // Each level is named because install -d applies the mode only to the directories it is given,
  // not to parents it makes on the way.
  ASSERT_EQ(std::system("install -d -m 0700 /var/lib/qorin-scratch /var/lib/qorin-scratch/backup "
                        "/var/lib/qorin-scratch/backup/20260101-000000-running "
                        "/var/lib/qorin-scratch/backup/20260101-000000-running/databases"),
            0);
  std::ofstream(dump) << "-- dump in progress\n";

  const struct {
    const char* name;
    std::string socket;
    bool pid_file_removed;
  } cases[] = {
      {"the same socket path", first_socket, false},
      {"another socket path", dir.file("second/agent.sock"), false},
      {"the default socket path", "/run/qorin/agent.sock", false},
      {"another socket path, the pid file removed", dir.file("second/agent.sock"), true},
  };
  // The case that removes the pid file has to stay last: the file is not put back, and the cases
  // before it expect a holder_pid that is logged only while the file is there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pid_file_removed) {
      ASSERT_EQ(::unlink("/run/qorin/agent.lock"), 0);
    }
    Exit e = run(agent_binary(), {"--socket", c.socket}, {"NO_COLOR=1"});
    EXPECT_EQ(e.status, 1);
    const std::string line =
        " ERROR qorin_agent: another qorin-agent daemon holds this host; this one exits without "
        "changing anything lock=/run/qorin" +
        (c.pid_file_removed ? std::string() : " holder_pid=" + std::to_string(first->pid())) + "\n";
    EXPECT_NE(e.output.find(line), std::string::npos) << e.output;
    // Exactly one newline in the whole output means that the refusal is the only line logged, so
    // no earlier step reported anything.
    EXPECT_EQ(std::count(e.output.begin(), e.output.end(), '\n'), 1) << e.output;
    EXPECT_TRUE(exists(dump));
    EXPECT_FALSE(exists(dir.file("second")));
    // The first daemon's own socket is rightly still there, so absence is checked only for the
    // other paths.
    if (c.socket != first_socket) {
      EXPECT_FALSE(exists(c.socket));
    }
    EXPECT_EQ(call_unary(connect(first_socket), "/qorin.agent.v1.SystemService/GetAgentInfo", "").code,
              grpc::StatusCode::OK);
  }

  // A daemon killed outright leaves no lock behind: the next one starts.
  first->signal(SIGKILL);
  // Waits for the killed process to be gone before the next start. SIGKILL leaves no chance to
  // remove the socket file, so the next daemon also has to replace that leftover at the same path.
  first->wait();
  auto next = AgentProcess::start(agent_binary(), {"--socket", first_socket}, {"NO_COLOR=1"});
  ASSERT_TRUE(next->wait_listening()) << next->output();
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait().status, 0);
}

}  // namespace
}  // namespace qorin::e2e
