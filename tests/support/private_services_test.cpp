// Every private service proven the way a user sees it: pages fetched with
// curl through nginx (static, and PHP through php-fpm8.2), a MariaDB user
// logging in with its password through the mariadb client, an upload over
// FTPS with curl, an SSH key login, and a job from an account's crontab run
// by cron. Also "systemctl reload nginx" through the stand-in's hook reaching
// the private nginx. Runs in the sandbox: it adds users and starts servers.
#include "support/private_services.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox_guard.hpp"
#include "templates/support/golden.hpp"

namespace qorin::test {
namespace {

namespace fs = std::filesystem;

#define ASSERT_STARTED(service, start)                   \
  auto service##_started = (start);                      \
  ASSERT_TRUE(service##_started) << service##_started.error(); \
  PrivateService service = std::move(*service##_started)

std::uint16_t free_port() {
  auto port = free_loopback_port();
  EXPECT_TRUE(port) << port.error();
  return port.value_or(0);
}

void sh(const std::string& command) {
  auto run = run_tool({"sh", "-c", command});
  ASSERT_EQ(run.status, 0) << command << "\n" << run.output;
}

std::string url(std::uint16_t port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

ToolRun fetch(const std::string& address) {
  return run_tool({"curl", "-sS", "--max-time", "10", address});
}

// Polls `fetch` until the answer holds `want`, within a bound: a reload
// takes effect when the old workers have handed over.
bool served_within_bound(const std::string& address, const std::string& want) {
  for (int i = 0; i < 500; ++i) {
    if (fetch(address).output == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A site in Debian's sites-enabled for the length of one test, so that a
// later test's nginx never meets it on a port that is free again.
class Site {
 public:
  explicit Site(std::string name) : path_("/etc/nginx/sites-enabled/" + std::move(name)) {}
  ~Site() { std::remove(path_.c_str()); }
  void put(const std::string& text) const { write_file(path_, text); }

 private:
  std::string path_;
};

std::string static_site(std::uint16_t port, const std::string& root, const std::string& extra = "") {
  return "server {\n"
         "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
         "    root " + root + ";\n" + extra +
         "    location / { try_files $uri =404; }\n"
         "}\n";
}

TEST(PrivateNginx, ServesAPageUntilItIsStopped) {
  const auto port = free_port();
  fs::create_directories("/var/www/qorin-static");
  write_file("/var/www/qorin-static/index.html", "a page of the private nginx\n");
  Site site("qorin-static");
  site.put(static_site(port, "/var/www/qorin-static"));
  ASSERT_STARTED(nginx, start_nginx());

  auto page = fetch(url(port, "/index.html"));
  EXPECT_EQ(page.status, 0);
  EXPECT_EQ(page.output, "a page of the private nginx\n");

  EXPECT_EQ(nginx.stop(), "exit status 0") << nginx.output();
  EXPECT_EQ(nginx.pid(), 0);
  auto after = fetch(url(port, "/index.html"));
  EXPECT_EQ(after.status, 7) << after.output;  // could not connect
}

TEST(PrivateNginx, ServesPhpThroughPhpFpm) {
  const auto port = free_port();
  fs::create_directories("/var/www/qorin-php");
  write_file("/var/www/qorin-php/index.php", "<?php echo PHP_SAPI, ' ', 6 * 7, \"\\n\";\n");
  Site site("qorin-php");
  site.put("server {\n"
           "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
           "    root /var/www/qorin-php;\n"
           "    location ~ \\.php$ {\n"
           "        include snippets/fastcgi-php.conf;\n"
           "        fastcgi_pass unix:" + kPhpFpmSocket + ";\n"
           "    }\n"
           "}\n");
  ASSERT_STARTED(fpm, start_php_fpm());
  ASSERT_STARTED(nginx, start_nginx());

  auto page = fetch(url(port, "/index.php"));
  EXPECT_EQ(page.output, "fpm-fcgi 42\n") << nginx.output() << fpm.output();
}

TEST(PrivateMariadb, UserLogsInWithItsPasswordOnly) {
  ASSERT_STARTED(mariadb, start_mariadb());
  // root through the socket, as the agent's database client logs in.
  auto created = run_tool({"mariadb", "-e", "CREATE USER 'shop'@'localhost' IDENTIFIED BY 'Sh0p-pass'"});
  ASSERT_EQ(created.status, 0) << created.output;

  auto login = run_tool({"mariadb", "-u", "shop", "-pSh0p-pass", "-N", "-B", "-e",
                         "SELECT CURRENT_USER(), @@socket, @@skip_networking"});
  EXPECT_EQ(login.status, 0) << login.output;
  EXPECT_EQ(login.output, "shop@localhost\t/run/mysqld/mysqld.sock\t1\n");

  auto wrong = run_tool({"mariadb", "-u", "shop", "-pnot-it", "-e", "SELECT 1"});
  EXPECT_NE(wrong.status, 0);
  EXPECT_NE(wrong.output.find("Access denied for user 'shop'@'localhost'"), std::string::npos)
      << wrong.output;
}

TEST(PrivateVsftpd, UploadsOverFtpsIntoTheHome) {
  sh("useradd -m -s /bin/bash ftpshop && echo 'ftpshop:Ftp-pass-1' | chpasswd");
  const auto port = free_port();
  const auto passive = free_port();
  ASSERT_STARTED(vsftpd, start_vsftpd(port, passive));
  TempDir local;
  write_file(local / "report.txt", "sent over FTPS\n");
  const std::string address = "ftp://127.0.0.1:" + std::to_string(port) + "/";

  // The server's own certificate is the only one trusted: the TLS is real.
  auto upload = run_tool({"curl", "-sS", "--max-time", "10", "--ssl-reqd", "--cacert",
                          vsftpd.dir() + "/cert.pem", "--user", "ftpshop:Ftp-pass-1", "-T",
                          local / "report.txt", address});
  EXPECT_EQ(upload.status, 0) << upload.output << vsftpd.output();
  EXPECT_EQ(read_file("/home/ftpshop/report.txt"), "sent over FTPS\n");
  struct stat st {};
  ASSERT_EQ(::stat("/home/ftpshop/report.txt", &st), 0);
  EXPECT_EQ(st.st_uid, ::getpwnam("ftpshop")->pw_uid);

  // Without TLS the same login is refused.
  auto plain = run_tool({"curl", "-sS", "--max-time", "10", "--user", "ftpshop:Ftp-pass-1", address});
  EXPECT_EQ(plain.status, 67) << plain.output;  // login denied
}

TEST(PrivateSshd, AccountLogsInWithItsKeyOnly) {
  sh("useradd -m -s /bin/bash sshshop");
  TempDir keys;
  sh("ssh-keygen -q -t ed25519 -N '' -f " + keys / "id" + " && ssh-keygen -q -t ed25519 -N '' -f " +
     keys / "other");
  sh("install -d -o sshshop -g sshshop -m 0700 /home/sshshop/.ssh && install -o sshshop -g sshshop "
     "-m 0600 " + keys / "id.pub" + " /home/sshshop/.ssh/authorized_keys");
  const auto port = free_port();
  ASSERT_STARTED(sshd, start_sshd(port));
  // Only the private server's host key is known, and strictly checked.
  write_file(keys / "known_hosts",
             "[127.0.0.1]:" + std::to_string(port) + " " + read_file(sshd.dir() + "/host_key.pub"));
  auto ssh = [&](const std::string& key) {
    return run_tool({"ssh", "-F", "/dev/null", "-i", keys / key, "-o", "IdentitiesOnly=yes", "-o",
                     "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                     "UserKnownHostsFile=" + keys / "known_hosts", "-p", std::to_string(port),
                     "sshshop@127.0.0.1", "id -un"});
  };

  auto login = ssh("id");
  EXPECT_EQ(login.status, 0) << login.output << sshd.output();
  EXPECT_EQ(login.output, "sshshop\n");

  auto other = ssh("other");
  EXPECT_EQ(other.status, 255);
  EXPECT_NE(other.output.find("Permission denied (publickey)"), std::string::npos) << other.output;
}

// Jobs on a minute schedule would keep the test waiting up to a minute, so
// the job is an @reboot one: cron runs those once when it starts on a fresh
// /run, which the sandbox gives it. It still comes from the account's crontab
// installed with crontab(1), and runs as the account.
TEST(PrivateCron, RunsAJobFromAnAccountsCrontab) {
  sh("useradd -m -s /bin/sh cronshop");
  write_file("/tmp/qorin-crontab", "@reboot id -un > /home/cronshop/ran\n");
  sh("crontab -u cronshop /tmp/qorin-crontab");
  ASSERT_STARTED(cron, start_cron());

  bool ran = false;
  for (int i = 0; i < 500 && !ran; ++i) {
    ran = fs::exists("/home/cronshop/ran") && read_file("/home/cronshop/ran") == "cronshop\n";
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ran) << cron.output();
}

TEST(StandinHook, SystemctlReloadReachesThePrivateNginx) {
  const auto port = free_port();
  fs::create_directories("/var/www/qorin-reload");
  Site site("qorin-reload");
  site.put(static_site(port, "/var/www/qorin-reload",
                       "    location = /state { return 200 \"before\\n\"; }\n"));
  ASSERT_STARTED(nginx, start_nginx());
  ASSERT_EQ(fetch(url(port, "/state")).output, "before\n");

  const std::string standins = "/run/qorin-standins";
  write_file(standins + "/systemctl.hook",
             "#!/bin/sh\n"
             "[ \"$*\" = 'reload nginx.service' ] && exec nginx -s reload\n"
             "echo \"unexpected: $*\" >&2; exit 1\n");
  ::chmod((standins + "/systemctl.hook").c_str(), 0755);
  site.put(static_site(port, "/var/www/qorin-reload",
                       "    location = /state { return 200 \"after\\n\"; }\n"));
  // Not yet reloaded: the running configuration still answers.
  EXPECT_EQ(fetch(url(port, "/state")).output, "before\n");

  auto reload = run_tool({"/usr/bin/systemctl", "reload", "nginx.service"});
  EXPECT_EQ(reload.status, 0) << reload.output;
  EXPECT_TRUE(served_within_bound(url(port, "/state"), "after\n")) << nginx.output();
  EXPECT_NE(read_file(standins + "/calls.log").find("systemctl\treload\tnginx.service\n"),
            std::string::npos);
  std::remove((standins + "/systemctl.hook").c_str());
}

// The same check that guards the test binaries guards every start: here a
// child moves to a network namespace of its own, which the sandbox's marker
// does not name, and tries to start cron there.
TEST(PrivateServices, RefuseToStartOutsideTheSandbox) {
  ASSERT_TRUE(in_sandbox());
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
    auto cron = start_cron();
    const bool refused =
        !cron && cron.error().rfind("refusing to start cron outside the test sandbox: ", 0) == 0;
    ::_exit(refused ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
}

}  // namespace
}  // namespace qorin::test
