// The real FTPS host on what needs no sandbox: reading files, the loopback
// sockets, the password database, the transactional write's error mapping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/process/unique_fd.hpp"
#include "ops/ftps/process_ftps_host.hpp"

namespace {

using namespace qorin::ops::ftps;
using qorin::core::UniqueFd;
using K = FtpsError::Kind;

// Each test gets its own directory under /tmp and a real host, declared const because the host's
// operations are const methods.
class ProcessHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/qorin-ftps-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& body) {
    // The name may contain subdirectories, but they must exist already, as opening an ofstream
    // doesn't create them.
    auto path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }
  std::string dir_;
  const ProcessFtpsHost host_;
};

TEST_F(ProcessHost, ReadConfig) {
  EXPECT_EQ(*host_.read_config(file("ok.conf", "listen=YES\n")), "listen=YES\n");
  // A missing file is a success that holds no value, which lets callers tell "not configured yet"
  // from "can't be read".
  EXPECT_EQ(*host_.read_config(dir_ + "/missing.conf"), std::nullopt);
  // The byte 0xff can't occur in UTF-8, so the whole file is refused rather than repaired.
  EXPECT_EQ(host_.read_config(file("bad.conf", "pasv_address=\xff\n")).error(),
            FtpsError(K::ConfigUnreadable));
  // A directory exists but can't be read as a file, so it is an error and not a missing
  // configuration.
  EXPECT_EQ(host_.read_config(dir_).error(), FtpsError(K::ConfigUnreadable));
}

// A listener on a free loopback port; `reply` is what it sends to the first
// client (nothing at all when empty), then it holds the connection.
class Server {
 public:
  explicit Server(std::string reply) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero from the initialisation, so the kernel picks a free one, and getsockname
    // then tells which.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Listening starts before the thread does, so a client can connect at once and wait in the
    // queue until accept runs.
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    // The reply is captured by value because the constructor's parameter is gone before the thread
    // may use it.
    thread_ = std::thread([this, reply] {
      UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) return;
      if (!reply.empty()) (void)!::write(client.get(), reply.data(), reply.size());
      char b;
      (void)!::read(client.get(), &b, 1);  // until the host closes its end
    });
  }
  // The shutdown wakes an accept that no client ever reached; otherwise the join would wait
  // forever. The join must come before the members go, since destroying a joinable std::thread
  // ends the program.
  ~Server() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(ProcessHost, GreetingIsTheFirstReadOfAtMost256Bytes) {
  {
    Server server("220 (vsFTPd 3.0.3)\r\n");
    EXPECT_EQ(host_.control_port_greeting(server.port()), "220 (vsFTPd 3.0.3)\r\n");
  }
  {
    // With 300 bytes on offer the greeting must stop at 256. The test allows fewer because a
    // single read from a socket may return less than was sent.
    Server server(std::string(300, 'x'));
    auto greeting = host_.control_port_greeting(server.port());
    ASSERT_TRUE(greeting.has_value());
    EXPECT_LE(greeting->size(), 256u);
  }
  {
    // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8. A greeting is repaired this
    // way, while a configuration file with the same byte is refused.
    Server server("220 \xff\r\n");
    EXPECT_EQ(host_.control_port_greeting(server.port()), "220 \xEF\xBF\xBD\r\n");
  }
}

TEST_F(ProcessHost, NoGreetingFromAClosedPortOrASilentServer) {
  // Nothing listens on the returned port any more, so connecting to it is refused.
  auto port = host_.ephemeral_port();
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, 0);
  EXPECT_EQ(host_.control_port_greeting(*port), std::nullopt);
  // This server accepts, sends nothing and holds the connection until the client closes it, so the
  // host has to give up waiting by itself.
  Server silent("");
  EXPECT_EQ(host_.control_port_greeting(silent.port()), std::nullopt);
}

TEST_F(ProcessHost, TransactionalWriteFailuresMapToTheirKinds) {
  const std::string target = dir_ + "/vsftpd.conf";
  // The two commands passed to write_config are the validation and the reload, in that order; here
  // the exit status of true and false decides each.
  const Command ok{"/bin/true", {}};
  const Command refuses{"/bin/false", {}};
  const Command missing{dir_ + "/no-such-program", {}};
  EXPECT_TRUE(host_.write_config(target, "a=1\n", ok, ok).has_value());
  EXPECT_EQ(host_.write_config(target, "a=2\n", refuses, ok).error(),
            FtpsError::service_manager_refused("qorin-ftps.service"));
  // The validation passes and the reload fails, which gives the same error as a refused
  // validation. The new text must be undone in this case too.
  EXPECT_EQ(host_.write_config(target, "a=2\n", ok, refuses).error(),
            FtpsError::service_manager_refused("qorin-ftps.service"));
  // A program that can't be started is told apart from one that ran and refused.
  EXPECT_EQ(host_.write_config(target, "a=2\n", missing, ok).error(), FtpsError::tool_failed(-1));
  // Three attempts to write a=2 have failed by now, and the file still holds the text of the last
  // successful write.
  EXPECT_EQ(*host_.read_config(target), "a=1\n");
  auto unwritable = host_.write_config(dir_ + "/no-dir/vsftpd.conf", "a=1\n", ok, ok);
  ASSERT_FALSE(unwritable.has_value());
  // Only the kind and the presence of a text are checked, because the wording comes from the
  // system.
  EXPECT_EQ(unwritable.error().kind(), K::ConfigNotWritten);
  EXPECT_FALSE(unwritable.error().text().empty());
}

TEST_F(ProcessHost, RunAndRunWithStdin) {
  auto echoed = host_.run_with_stdin("/bin/cat", {}, "alice:secret\n");
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->stdout, "alice:secret\n");
  // Standard output and standard error are kept apart, and exit status 3 arrives as a value: a
  // program that ran counts as a success of run itself.
  auto status = host_.run("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->stdout, "out\n");
  EXPECT_EQ(status->stderr, "err\n");
  EXPECT_EQ(status->exit_status, 3);
  // Only a failure to start is an error, with -1 in place of an exit status.
  EXPECT_EQ(host_.run(dir_ + "/none", {}).error(), FtpsError::tool_failed(-1));
  EXPECT_EQ(host_.run_with_stdin(dir_ + "/none", {}, "x").error(), FtpsError::tool_failed(-1));
}

TEST_F(ProcessHost, AccountLoginsKeepOnlyTheAccountsNamesInItsJail) {
  auto account = qorin::core::validation::AccountName::parse("acme");
  ASSERT_TRUE(account.has_value());
  const std::string jail = "/var/lib/qorin-ftps/jails/acme";
  // An entry needs both the account's prefix and the jail as its home. acme_bob has the prefix but
  // lives in /home/acme, acmex_a has the home but belongs to another prefix, and acme_a appears
  // twice.
  const std::string passwd = file("passwd",
                                  "root:x:0:0:root:/root:/bin/bash\n"
                                  "acme_web:x:1001:1001::" + jail + ":/usr/sbin/nologin\n"
                                  "acme_bob:x:1001:1001::/home/acme:/usr/sbin/nologin\n"
                                  "acmex_a:x:1002:1002::" + jail + ":/usr/sbin/nologin\n"
                                  "acme_a:x:1001:1001::" + jail + ":/usr/sbin/nologin\n"
                                  "acme_a:x:1001:1001::" + jail + ":/usr/sbin/nologin\n");
  auto logins = host_.account_logins(passwd, *account, jail);
  ASSERT_TRUE(logins.has_value());
  std::vector<std::string> names;
  for (const auto& l : *logins) names.push_back(l.str());
  // The result is sorted and free of duplicates: acme_a comes once, and before acme_web although
  // it stands later in the file.
  EXPECT_EQ(names, (std::vector<std::string>{"acme_a", "acme_web"}));
  EXPECT_EQ(host_.account_logins(dir_ + "/none", *account, jail).error(),
            FtpsError(K::AccountMissing));
}

TEST_F(ProcessHost, DirectoriesAndFiles) {
  // The parents a and b don't exist yet, so creating the jail must create them as well.
  const std::string jail = dir_ + "/a/b/jail";
  ASSERT_TRUE(host_.create_directory(jail, 0755).has_value());
  EXPECT_EQ(std::filesystem::status(jail).permissions(), std::filesystem::perms(0755));
  // Creating a directory that exists succeeds and sets its mode anew. That is why the jail
  // operation must not call this for a home that is already there.
  ASSERT_TRUE(host_.create_directory(jail, 0711).has_value());
  EXPECT_EQ(std::filesystem::status(jail).permissions(), std::filesystem::perms(0711));
  EXPECT_TRUE(host_.path_exists(jail));
  const std::string f = file("a/b/jail/f", "x");
  // The directory still holds a file, and the removal is not recursive, so it fails and leaves the
  // content alone.
  EXPECT_EQ(host_.remove_directory(jail).error(), FtpsError(K::JailFailed));
  EXPECT_TRUE(host_.remove_file(f).has_value());
  // Removing something already gone succeeds, for files here and for directories below. The
  // repeated account removal relies on this.
  EXPECT_TRUE(host_.remove_file(f).has_value());
  EXPECT_TRUE(host_.remove_directory(jail).has_value());
  EXPECT_TRUE(host_.remove_directory(jail).has_value());
  EXPECT_FALSE(host_.path_exists(jail));
  const std::string plain = file("plain", "x");
  // A plain file stands where a parent directory is needed, so the path can't be created.
  EXPECT_EQ(host_.create_directory(plain + "/under-a-file", 0755).error(),
            FtpsError(K::JailFailed));
}

}  // namespace
