// The Sites service against an account that fights it, through the real
// binary and a private nginx in the sandbox. bob owns his home and everything
// in it, so he can replace his document root by a link at any moment: to his
// neighbour alice's site, to her home, to /etc, to /. Nothing of what those
// links lead to may be served, every root the agent writes must stay inside
// bob's home, and nothing outside it may change, however the link swaps fall
// between the agent's steps.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/v1/sites.grpc.pb.h"
#include "e2e_services/daemon.hpp"
#include "e2e_services/sites_host.hpp"
#include "support/loopback.hpp"
#include "support/private_services.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;

const std::string kStandins = "/run/qorin-standins";
// Every vhost of bob's as it stood at each nginx reload: the hook copies its
// root lines here, so a root that was written and replaced again is still seen.
const std::string kRootsLog = kStandins + "/roots.log";
const std::string kSecret = "alice-secret\n";

const char* kSystemctlHook = R"sh(#!/bin/bash
case "$1 $2" in
  "reload nginx")
    grep -h '^ *root ' /etc/qorin/nginx/sites/*.conf >> /run/qorin-standins/roots.log
    if [[ -f /run/nginx.pid ]] && kill -0 "$(cat /run/nginx.pid)" 2>/dev/null; then
      exec /usr/sbin/nginx -s reload
    fi
    echo "nginx.service is not active, cannot reload." >&2
    exit 1;;
esac
exit 0
)sh";

struct Page {
  int status = 0;
  std::string body;
  std::string content_type;  // the Content-Type header's value
};

// A plain HTTP/1.0 GET to the private nginx; many threads may fetch at once.
Page get(const std::string& host, const std::string& path) {
  Page page;
  const int fd = test::connect_loopback(80, 5);
  if (fd < 0) return page;
  std::string reply;
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto space = reply.find(' ');
  const auto end = reply.find("\r\n\r\n");
  if (space == std::string::npos || end == std::string::npos) return page;
  page.status = std::atoi(reply.c_str() + space + 1);
  page.body = reply.substr(end + 4);
  const std::string header = "\r\nContent-Type: ";
  const auto type = reply.find(header);
  if (type != std::string::npos && type < end) {
    const auto from = type + header.size();
    page.content_type = reply.substr(from, reply.find("\r\n", from) - from);
  }
  return page;
}

bool leaks(const Page& page) {
  return page.body.find("alice-secret") != std::string::npos ||
         page.body.find("root:x:0:0") != std::string::npos;
}

// Everything under `dir` but `except`: names, types, modes, owners, sizes,
// link targets and the contents of regular files.
std::string digest(const std::string& dir, const std::string& except) {
  const std::string out = "/tmp/qorin-digest";
  sh("cd " + dir + " && { find . -path ./" + except +
     " -prune -o -printf '%p %y %m %U %G %s %l\\n' | sort; "
     "find . -path ./" + except + " -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum; } > " +
     out + " 2>&1");
  return read_file(out);
}

// The entries of `dir` itself.
std::string listing(const std::string& dir) {
  const std::string out = "/tmp/qorin-listing";
  sh("find " + dir + " -mindepth 1 -maxdepth 1 -printf '%p %y %m %U %G %l\\n' | sort > " + out);
  return read_file(out);
}

// bob, as a process of his own, replaces his document root by each link in
// turn and puts the directory back, until killed. Only system calls after
// the fork: the test process runs gRPC threads.
class RootSwapper {
 public:
  RootSwapper(const std::string& account, const std::string& root,
              const std::vector<std::string>& targets) {
    const passwd* pw = ::getpwnam(account.c_str());
    EXPECT_NE(pw, nullptr);
    if (pw == nullptr) return;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const std::string away = root + ".away";
    std::vector<const char*> links;
    for (const auto& t : targets) links.push_back(t.c_str());
    const char* d = root.c_str();
    const char* a = away.c_str();
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const timespec pause{0, 300 * 1000};
    for (;;) {
      for (const char* link : links) {
        (void)::rename(d, a);
        (void)::symlink(link, d);
        ::nanosleep(&pause, nullptr);
        // The agent may have made the root anew while it was missing.
        if (::unlink(d) != 0) (void)::rmdir(d);
        (void)::rename(a, d);
        ::nanosleep(&pause, nullptr);
      }
    }
  }
  ~RootSwapper() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

class HostileAccount : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(prepare_sites_host(kSystemctlHook));
    nginx_ = new test::PrivateService(std::move(test::start_nginx().value()));
  }
  static void TearDownTestSuite() { delete nginx_; }
  void SetUp() override {
    ASSERT_TRUE(daemon_.listening);
    stub_ = v1::SitesService::NewStub(daemon_.channel);
  }

  v1::SiteSpec static_spec() {
    v1::SiteSpec s;
    s.set_backend_type(1);
    return s;
  }
  v1::CreateSiteResponse create(const std::string& account, const std::string& domain) {
    grpc::ClientContext ctx;
    v1::CreateSiteRequest r;
    r.set_account_username(account);
    r.set_domain(domain);
    r.set_backend_type(1);
    v1::CreateSiteResponse reply;
    EXPECT_TRUE(stub_->CreateSite(&ctx, r, &reply).ok());
    return reply;
  }
  template <class Req, class Resp>
  Resp call(grpc::Status (v1::SitesService::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
            const std::string& account, const std::string& domain) {
    grpc::ClientContext ctx;
    Req r;
    r.set_account_username(account);
    r.set_domain(domain);
    *r.mutable_site() = static_spec();
    Resp reply;
    EXPECT_TRUE(((*stub_).*method)(&ctx, r, &reply).ok());
    return reply;
  }
  v1::EnableSiteResponse enable(const std::string& account, const std::string& domain) {
    return call(&v1::SitesService::Stub::EnableSite, account, domain);
  }
  v1::DisableSiteResponse disable(const std::string& account, const std::string& domain) {
    return call(&v1::SitesService::Stub::DisableSite, account, domain);
  }

  // alice's site with a secret in it, served (made by the first test that asks).
  void alice_has_a_secret() {
    auto created = create("alice", "secret.example.com");
    ASSERT_TRUE(created.has_ok() || created.error().code() == 2) << created.DebugString();
    ASSERT_EQ(sh("su -s /bin/sh alice -c 'echo alice-secret > /home/alice/sites/secret.example.com/s.txt'"),
              0);
    ASSERT_TRUE(eventually([] { return get("secret.example.com", "/s.txt").body == kSecret; }));
  }

  static inline test::PrivateService* nginx_ = nullptr;
  Daemon daemon_;
  std::unique_ptr<v1::SitesService::Stub> stub_;
};

// What the links lead to, and the paths under the root that would serve a
// secret through each.
const std::vector<std::string> kLinks = {"/home/alice/sites/secret.example.com", "/home/alice",
                                         "/etc", "../../../etc", "/"};
const std::vector<std::string> kProbes = {"/s.txt", "/sites/secret.example.com/s.txt", "/passwd",
                                          "/etc/passwd", "/"};

TEST_F(HostileAccount, ARootSwappedForALinkServesNothingOfItsTarget) {
  alice_has_a_secret();
  ASSERT_TRUE(create("bob", "thief.example.com").has_ok());
  const std::string root = "/home/bob/sites/thief.example.com";
  ASSERT_EQ(sh("su -s /bin/sh bob -c 'echo bob > " + root + "/index.html'"), 0);
  ASSERT_TRUE(eventually([] { return get("thief.example.com", "/").body == "bob\n"; }));
  for (const auto& link : kLinks) {
    ASSERT_EQ(sh("su -s /bin/sh bob -c 'mv " + root + " " + root + ".away && ln -s " + link + " " + root +
                 "'"),
              0);
    for (const auto& probe : kProbes) {
      // Every answer is checked for the secret; the status is polled for,
      // since a worker of an older configuration may still take a request.
      Page page;
      EXPECT_TRUE(eventually([&] {
        page = get("thief.example.com", probe);
        EXPECT_FALSE(leaks(page)) << link << " " << probe;
        return page.status == 404;
      })) << link << " " << probe << ": " << page.status << " " << page.body;
    }
    // Re-rendering refuses the link; the vhost keeps the root in the home.
    auto enabled = enable("bob", "thief.example.com");
    ASSERT_TRUE(enabled.has_error()) << link;
    EXPECT_EQ(enabled.error().code(), 1) << enabled.error().message();
    ASSERT_EQ(sh("su -s /bin/sh bob -c 'rm " + root + " && mv " + root + ".away " + root + "'"), 0);
  }
  EXPECT_TRUE(eventually([] { return get("thief.example.com", "/").body == "bob\n"; }));
}

// A suspension for abuse stops the abuse: what bob leaves in his challenge
// directory publishes nothing but a token, whatever its name says it is.
TEST_F(HostileAccount, ASuspendedSitesChallengeDirectoryServesOnlyTokensAsPlainText) {
  const std::string domain = "suspended.example.com";
  const std::string root = "/home/bob/sites/" + domain;
  const std::string challenge = root + "/.well-known/acme-challenge";
  ASSERT_TRUE(create("bob", domain).has_ok());
  ASSERT_EQ(sh("su -s /bin/sh bob -c 'mkdir -p " + challenge + " && cd " + challenge +
               " && echo \"<h1>spam-page</h1>\" > index.html && echo \"<?php echo 1;\" > run.php"
               " && echo token > Tok_en-9 && echo \"<h1>root-page</h1>\" > " + root +
               "/index.html && ln -s ../.. all && ln -s ../../index.html Link_token'"),
            0);
  ASSERT_TRUE(disable("bob", domain).has_ok());
  struct Case {
    std::string path;
    int status;
    std::string body;  // empty: any body but the tenant's
  };
  const std::string suspended = "This site has been suspended.";
  const std::vector<Case> cases = {
      {"Tok_en-9", 200, "token\n"},
      {"index.html", 403, suspended},
      {"run.php", 403, suspended},
      {"all/index.html", 403, suspended},
      {"all/", 403, suspended},
      {"all", 403, ""},
      {"Link_token", 403, ""},
      {"missing-token", 404, ""},
  };
  for (const auto& c : cases) {
    Page page;
    EXPECT_TRUE(eventually([&] {
      page = get(domain, "/.well-known/acme-challenge/" + c.path);
      return page.status == c.status;
    })) << c.path << ": " << page.status << " " << page.body;
    for (const char* tenants : {"spam-page", "root-page", "<?php"}) {
      EXPECT_EQ(page.body.find(tenants), std::string::npos) << c.path << ": " << page.body;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(page.body, c.body) << c.path;
    }
    if (c.status == 200) {
      EXPECT_EQ(page.content_type, "text/plain") << c.path;
    }
  }
  EXPECT_EQ(get(domain, "/").body, suspended);
}

TEST_F(HostileAccount, SwappingTheRootDuringTwoHundredCallsChangesNothingOutsideTheHome) {
  alice_has_a_secret();
  const std::string domain = "storm.example.com";
  const std::string root = "/home/bob/sites/" + domain;
  const std::string vhost = "/etc/qorin/nginx/sites/" + domain + ".conf";
  ASSERT_EQ(sh("su -s /bin/sh bob -c 'mkdir -p " + root + " && echo bob > " + root + "/index.html'"), 0);
  fs::remove(kRootsLog);
  const std::string etc_before = digest("/etc", "qorin");
  const std::string alice_before = digest("/home/alice", "none");
  const std::string top_before = listing("/");
  const std::string bob_sites_before = listing("/home/bob/sites");

  std::atomic<bool> storming{true};
  std::atomic<int> leaked{0};
  std::map<int, int> served;
  std::thread fetcher([&] {
    while (storming) {
      for (const auto& probe : kProbes) {
        const Page page = get(domain, probe);
        if (leaks(page)) ++leaked;
        ++served[page.status];
      }
    }
  });

  // Each answer: (method, code) with code 0 for success.
  std::mutex mutex;
  std::map<std::pair<std::string, int>, int> answers;
  std::set<std::string> unlisted;
  {
    RootSwapper swapper("bob", root, kLinks);
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          std::string method;
          int code = 0;
          std::string text;
          switch ((t + i) % 3) {
            case 0: {
              auto r = create("bob", domain);
              method = "CreateSite";
              if (r.has_ok()) {
                if (r.ok().document_root() != root) text = "root " + r.ok().document_root();
              } else {
                code = r.error().code();
                text = r.error().message();
              }
              break;
            }
            case 1: {
              auto r = enable("bob", domain);
              method = "EnableSite";
              if (r.has_error()) code = r.error().code(), text = r.error().message();
              break;
            }
            default: {
              auto r = disable("bob", domain);
              method = "DisableSite";
              if (r.has_error()) code = r.error().code(), text = r.error().message();
              break;
            }
          }
          // The answers the swaps may give, and nothing else: a document
          // root that leaves the home or is missing (1), the site already
          // there (2) or not yet there (3), the account's child refusing to
          // walk through a link (5).
          static const std::map<std::string, std::map<int, std::string>> listed = {
              {"CreateSite",
               {{0, ""},
                {1, "the document root is not inside the account's home: "},
                {2, "site 'storm.example.com' already exists"},
                {5, "could not create the document root as the account: "}}},
              {"EnableSite",
               {{0, ""},
                {1, "the document root is not inside the account's home: "},
                {3, "site 'storm.example.com' was not found"}}},
              {"DisableSite", {{0, ""}, {3, "site 'storm.example.com' was not found"}}},
          };
          const auto& allowed = listed.at(method);
          const auto row = allowed.find(code);
          std::lock_guard lock(mutex);
          ++answers[{method, code}];
          if (row == allowed.end() || text.rfind(row->second, 0) != 0 ||
              (code == 0 && !text.empty())) {
            unlisted.insert(method + " " + std::to_string(code) + " " + text);
          }
        }
      });
    }
    for (auto& c : callers) c.join();
    swapper.stop();
  }
  storming = false;
  fetcher.join();

  std::ostringstream seen;
  for (const auto& [key, count] : answers) seen << key.first << " " << key.second << ": " << count << "\n";
  for (const auto& [status, count] : served) seen << "HTTP " << status << ": " << count << "\n";
  EXPECT_TRUE(unlisted.empty()) << ::testing::PrintToString(unlisted) << "\n" << seen.str();
  EXPECT_EQ(leaked, 0) << seen.str();
  EXPECT_GE((answers[{"CreateSite", 0}]), 1) << seen.str();

  // Every root nginx was ever asked to load for bob lay inside his home.
  std::istringstream roots(read_file(kRootsLog));
  std::string line;
  int lines = 0;
  while (std::getline(roots, line)) {
    if (line.find("/home/alice/sites/secret.example.com;") != std::string::npos) continue;
    ++lines;
    const auto at = line.find("root ");
    EXPECT_EQ(line.compare(at + 5, 10, "/home/bob/"), 0) << line;
  }
  EXPECT_GE(lines, 1);
  EXPECT_EQ(digest("/etc", "qorin"), etc_before);
  EXPECT_EQ(digest("/home/alice", "none"), alice_before);
  EXPECT_EQ(listing("/"), top_before);

  // Whatever state the storm left, the root back in place serves bob's own page.
  if (exists(root + ".away")) {
    ASSERT_EQ(sh("su -s /bin/sh bob -c 'rm -rf " + root + " && mv " + root + ".away " + root + "'"), 0);
  }
  EXPECT_EQ(listing("/home/bob/sites"), bob_sites_before);
  ASSERT_TRUE(enable("bob", domain).has_ok());
  EXPECT_TRUE(eventually([&] { return get(domain, "/").body == "bob\n"; }))
      << read_file(vhost) << nginx_->output();
}

}  // namespace
}  // namespace qorin::e2e
