// One sandboxed host with every real service a hosting day needs, started
// privately: nginx and php-fpm8.2 on Debian's configuration (plus the
// installer's include line), MariaDB, sshd on the installer's SFTP block,
// vsftpd as qorin-ftps.service on the agent's own configuration, and the
// daemon itself on a temporary socket, which a test can stop with SIGTERM
// or SIGKILL and start again. The systemctl stand-in turns the reloads into
// signals to the private masters, the jails' mount units into bind mounts,
// and qorin-ftps.service into a vsftpd in the background.
//
// Also the clients a user would run: curl through the private nginx, an
// sftp client, curl over FTPS, the database client with a user's password.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "e2e_services/daemon.hpp"
#include "e2e_services/login_clients.hpp"
#include "e2e_services/sites_host.hpp"
#include "ops/logins/jail_sandbox.hpp"
#include "support/mariadb_batch.hpp"
#include "support/private_services.hpp"

namespace qorin::e2e::hosting {

namespace fs = std::filesystem;
namespace jails = qorin::test::jails;

inline const std::string kWork = "/run/qorin-hosting-day";
constexpr std::uint16_t kSshPort = 2222;

// A shell command's standard output and error together.
inline std::string run(const std::string& command) {
  const std::string out = kWork + "/run.out";
  sh(command + " > " + out + " 2>&1");
  return read_file(out);
}

// The page at `path` of `host` over HTTP, or over HTTPS with the
// certificate's subject in front ("subject: ..." lines of curl -v).
inline std::string http(const std::string& host, const std::string& path = "/") {
  return run("curl -s --max-time 5 -H 'Host: " + host + "' http://127.0.0.1" + path);
}
inline std::string https(const std::string& host, const std::string& path = "/") {
  return run("curl -s --max-time 5 -k --resolve " + host + ":443:127.0.0.1 https://" + host + path);
}
// The status and target of a redirect.
inline std::string redirect(const std::string& host, const std::string& path) {
  return run("curl -s --max-time 5 -o /dev/null -w '%{http_code} %{redirect_url}' -H 'Host: " + host +
             "' http://127.0.0.1" + path);
}
inline std::string https_subject(const std::string& host) {
  const std::string v =
      run("curl -skv --max-time 5 -o /dev/null --resolve " + host + ":443:127.0.0.1 https://" + host + "/");
  const auto at = v.find("subject: ");
  return at == std::string::npos ? v : v.substr(at, v.find('\n', at) - at);
}

inline int sftp(const std::string& login, const std::string& password, const std::string& commands) {
  return logins::sftp(kWork, kSshPort, login, password, commands);
}

// curl over explicit FTPS to the local vsftpd; its status.
inline int ftps(const std::string& args) {
  return jails::sh("curl -sS --max-time 20 --ssl-reqd -k " + args + " > " + kWork + "/ftps.out 2>&1");
}

// The database client as a user with its password; output, or "" on failure.
inline std::optional<std::string> sql_as(const std::string& user, const std::string& password,
                                         const std::string& statement) {
  jails::put(kWork + "/my.cnf", "[client]\nuser=" + user + "\npassword=" + password + "\n", 0600);
  const std::string out = kWork + "/sql.out";
  const int st = sh("mysql --defaults-extra-file=" + kWork + "/my.cnf --batch --skip-column-names -e \"" +
                    statement + "\" > " + out + " 2>&1");
  if (st != 0) return std::nullopt;
  return read_file(out);
}
// The test's own statements as the server's root (support/mariadb_batch.hpp).
inline std::string sql(const std::string& statement) { return test::root_sql(statement); }

// Writes `text` into `path` as the account, the way its own tools would.
inline void put_as(const std::string& account, const std::string& path, const std::string& text) {
  jails::put(kWork + "/put.src", text);
  ASSERT_EQ(sh("setpriv --reuid " + account + " --regid " + account + " --init-groups -- sh -c 'cat " +
               kWork + "/put.src > " + path + "'"),
            0)
      << path;
}

// Every entry below `root` (the root included): type, mode, owner, group,
// and the bytes of files and the targets of links.
inline std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  auto describe = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string("vanished");
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode)) d += " " + read_file(p);
    if (S_ISLNK(st.st_mode)) d += " -> " + fs::read_symlink(p).string();
    return d;
  };
  out["."] = describe(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out[fs::relative(it->path(), root).string()] = describe(it->path());
  }
  return out;
}

// How the hook reloads nginx. The crash tests wrap /usr/sbin/nginx and cut
// the daemon at each of its runs, `nginx -s reload` from the hook among
// them, so by default the hook runs that command. A test that counts no
// runs may send the master the SIGHUP that command sends, without a second
// nginx parsing the whole tree only to find the master; no refusal is lost,
// as the daemon runs `nginx -t` before every reload and its wait on the
// master tells a refused tree from a taken one.
enum class NginxReload { Command, Signal };

// reload nginx / php8.2-fpm: signals to the private masters; the jails'
// mount units: bind mounts (active while mounted; a restart mounts the path
// afresh); qorin-ftps.service: vsftpd on the agent's live
// configuration, in the foreground of a background shell (without the
// seccomp filter this vsftpd cannot run under here). The pid files are read
// by the shell itself: the hook runs at every reload.
inline std::string systemctl_hook(const std::string& prologue = "",
                                  NginxReload nginx = NginxReload::Command) {
  const std::string reload_nginx = nginx == NginxReload::Signal
                                       ? "kill -HUP \"$pid\" 2>/dev/null && exit 0"
                                       : "kill -0 \"$pid\" 2>/dev/null && exec /usr/sbin/nginx -s reload";
  return "#!/bin/bash\n" + prologue +
         "unit=/etc/systemd/system/$3\n" + logins::vsftpd_hook_lines(kWork) +
         "if [[ $2 == *.mount ]]; then\n"
         "  what=$(sed -n 's/^What=//p' \"/etc/systemd/system/$2\"); where=$(sed -n 's/^Where=//p' \"/etc/systemd/system/$2\")\n"
         "  case $1 in\n"
         "    is-active) mountpoint -q \"$where\"; exit $?;;\n"
         "    restart) mountpoint -q \"$where\" && { umount \"$where\" || exit 1; }\n"
         "      exec mount --bind \"$what\" \"$where\";;\n"
         "  esac\n"
         "fi\n"
         "case \"$1 $2\" in\n"
         "  'reload nginx')\n"
         "    pid=; read -r pid 2>/dev/null < /run/nginx.pid\n"
         "    [[ -n $pid ]] && " + reload_nginx + "\n"
         "    echo 'nginx.service is not active, cannot reload.' >&2; exit 1;;\n"
         "  'reload php8.2-fpm')\n"
         "    # No newline ends php-fpm's pid file: read fails, p is set.\n"
         "    p=; read -r p 2>/dev/null < /run/php/php8.2-fpm.pid\n"
         "    [[ -n $p ]] && kill -USR2 \"$p\" 2>/dev/null && exit 0\n"
         "    echo 'php8.2-fpm.service is not active, cannot reload.' >&2; exit 1;;\n"
         "  'enable --now')\n"
         "    what=$(sed -n 's/^What=//p' \"$unit\"); where=$(sed -n 's/^Where=//p' \"$unit\")\n"
         "    mountpoint -q \"$where\" && exit 0\n"
         "    exec mount --bind \"$what\" \"$where\";;\n"
         "  'disable --now')\n"
         "    where=$(sed -n 's/^Where=//p' \"$unit\")\n"
         "    mountpoint -q \"$where\" || exit 0\n"
         "    exec umount \"$where\";;\n"
         "esac\n"
         "exit 0\n";
}

// What the installer prepares, then every private service but cron (which a
// test starts for the minute it needs).
struct Host {
  std::optional<test::PrivateService> mariadb, fpm, nginx, sshd;
  // Shell lines the systemctl hook runs first.
  std::string hook_prologue;
  NginxReload nginx_reload = NginxReload::Command;

  // Empty when everything is up, else what failed.
  std::string start() {
    jails::add_login_groups();
    fs::create_directories(kWork);
    fs::create_directories(jails::kStandins);
    jails::put(jails::kStandins + "/systemctl.hook", systemctl_hook(hook_prologue, nginx_reload), 0755);
    write_file("/etc/nginx/conf.d/qorin.conf", "include /etc/qorin/nginx/sites/*.conf;\n");
    fs::create_directories("/etc/qorin/nginx/sites");
    jails::put("/etc/pam.d/qorin-ftps",
               "auth required pam_succeed_if.so quiet user ingroup qorin-ftps\n"
               "@include common-auth\n@include common-account\n@include common-session\n");
    for (const char* d : {"/run/qorin-ftps/empty", "/var/log/qorin", "/etc/qorin/vsftpd"}) {
      fs::create_directories(d);
    }
    for (const char* d : {"/var/backups/qorin", "/var/lib/qorin-scratch"}) {
      fs::create_directories(d);
      ::chmod(d, 0700);
    }
    if (sh("nft flush ruleset") != 0) return "nft flush ruleset failed";
    fs::remove(kWork + "/host_key");
    fs::remove(kWork + "/host_key.pub");
    if (jails::sh("ssh-keygen -q -t ed25519 -N '' -f " + kWork + "/host_key") != 0) return "ssh-keygen failed";
    jails::put("/etc/ssh/sshd_config", logins::sshd_config(kWork, kSshPort));
    auto db = test::start_mariadb();
    if (!db) return db.error();
    mariadb.emplace(std::move(*db));
    auto f = test::start_php_fpm();
    if (!f) return f.error();
    fpm.emplace(std::move(*f));
    auto n = test::start_nginx();
    if (!n) return n.error();
    nginx.emplace(std::move(*n));
    auto s = test::start_sshd_with("/etc/ssh/sshd_config", kSshPort);
    if (!s) return s.error();
    sshd.emplace(std::move(*s));
    return "";
  }
  ~Host() { jails::sh("[ -f " + kWork + "/vsftpd.pid ] && kill $(cat " + kWork + "/vsftpd.pid)"); }
};

// One unary call; the reply must carry a result.
template <class Stub, class Req, class Resp>
Resp call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
  grpc::ClientContext ctx;
  Resp reply;
  const grpc::Status status = (stub.*method)(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_NE(reply.result_case(), Resp::RESULT_NOT_SET);
  return reply;
}

// Every item of a server stream.
template <class Stub, class Req, class Item>
std::vector<Item> stream(Stub& stub,
                         std::unique_ptr<grpc::ClientReader<Item>> (Stub::*method)(grpc::ClientContext*, const Req&),
                         const Req& req) {
  grpc::ClientContext ctx;
  auto reader = (stub.*method)(&ctx, req);
  std::vector<Item> items;
  for (Item item; reader->Read(&item);) items.push_back(item);
  const grpc::Status status = reader->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  return items;
}

#define EXPECT_OK(reply) EXPECT_TRUE((reply).has_ok()) << (reply).DebugString()
#define ASSERT_OK(reply) ASSERT_TRUE((reply).has_ok()) << (reply).DebugString()

// The shipped binary on a temporary socket, stopped and started again at
// will; the channel is new after each start.
struct Agent {
  TempDir dir;
  std::string socket = dir.file("agent.sock");
  std::unique_ptr<AgentProcess> process;
  std::shared_ptr<grpc::Channel> channel;

  bool start() {
    process = AgentProcess::start(agent_binary(), {"--socket", socket}, {"NO_COLOR=1"});
    const bool listening = process->wait_listening();
    channel = connect(socket);
    return listening;
  }
  Exit stop(int signo = SIGTERM) {
    channel.reset();
    process->signal(signo);
    return process->wait();
  }
  ~Agent() {
    if (process && process->running()) stop();
  }
};

}  // namespace qorin::e2e::hosting
