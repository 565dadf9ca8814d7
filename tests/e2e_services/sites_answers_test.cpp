// What a site change's answer promises, through the real binary and a
// private nginx with the installer's include: the page fetched the moment
// an OK arrives is the new state (no polling here), also right after
// another account's names of one hash key were written at once or in turn.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "agent/v1/sites.grpc.pb.h"
#include "agent/v1/ssl.grpc.pb.h"
#include "e2e_services/daemon.hpp"
#include "e2e_services/sites_host.hpp"
#include "support/private_services.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;
using Clock = std::chrono::steady_clock;

const std::string kSuspended = "This site has been suspended.";
const std::vector<std::string> kTenants = {"tenanta", "tenantb", "tenantc", "tenantd",
                                           "tenante", "tenantf", "tenantg", "tenanth"};

std::string run(const std::string& command) {
  const std::string out = "/tmp/qorin-answers-out";
  sh(command + " > " + out + " 2>&1");
  return read_file(out);
}

std::string page(const std::string& host, const std::string& path = "/") {
  return run("curl -s --max-time 5 -H 'Host: " + host + "' http://127.0.0.1" + path);
}

std::string https_page(const std::string& host, const std::string& path) {
  return run("curl -sk --max-time 5 --resolve " + host + ":443:127.0.0.1 https://" + host + path);
}

// The page over HTTPS and what curl says of the handshake.
std::string https_view(const std::string& host) {
  return run("curl -skv --max-time 5 --resolve " + host + ":443:127.0.0.1 https://" + host + "/");
}

// Names of one key in nginx's server-name hash and of one length for a
// suffix (at most 244 bytes, the longest a domain may be): "an" and "c0" add
// the same to the key at the same place, so name `n` spells n in its first
// blocks and ends like every other.
std::string name_of_key(unsigned n, const std::string& suffix) {
  std::string name;
  for (int bit = 0; bit < 8; ++bit) name += (n >> bit & 1U) != 0 ? "c0" : "an";
  for (std::size_t label_end : {62U, 125U, 188U}) {
    while (name.size() < label_end) name += "an";
    name += '.';
  }
  while (name.size() + 2 + suffix.size() <= 244) name += "an";
  return name + suffix;
}

// php-fpm's master re-executes itself on a reload and opens a new pool's
// socket only then, which under load takes longer than nginx takes to serve
// a tree. Here the master is told half a second after the command has
// answered, so a pool change is served at its OK only if the daemon waited
// for the pool's socket, however fast the machine.
const std::string kLatePhpFpmReload = R"sh(if [[ "$1 $2" == "reload php8.2-fpm" ]]; then
  late=; read -r late 2>/dev/null < /run/php/php8.2-fpm.pid
  if [[ -n $late ]] && kill -0 "$late" 2>/dev/null; then
    (sleep 0.5; kill -USR2 "$late") </dev/null >/dev/null 2>&1 &
    exit 0
  fi
fi
)sh";

class Answers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(prepare_sites_host(reloading_systemctl_hook(kLatePhpFpmReload)));
    fs::copy_file(std::string(QORIN_SOURCE_DIR) + "/scripts/host-files/nginx-qorin.conf",
                  "/etc/nginx/conf.d/qorin.conf", fs::copy_options::overwrite_existing);
    for (const auto& user : kTenants) {
      ASSERT_EQ(sh("useradd -m -s /usr/sbin/nologin " + user + " && chgrp www-data /home/" + user +
                   " && chmod 0750 /home/" + user),
                0);
    }
    fpm_ = new test::PrivateService(std::move(test::start_php_fpm().value()));
    nginx_ = new test::PrivateService(std::move(test::start_nginx().value()));
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete fpm_;
  }
  void SetUp() override {
    ASSERT_TRUE(daemon_.listening);
    sites_ = v1::SitesService::NewStub(daemon_.channel);
    ssl_ = v1::SslService::NewStub(daemon_.channel);
  }

  // The site's document root made by its account with a page, before the
  // site exists, so its first answer can be checked at once.
  static void page_ready(const std::string& account, const std::string& domain,
                         const std::string& body) {
    const std::string root = "/home/" + account + "/sites/" + domain;
    ASSERT_EQ(sh("su -s /bin/sh " + account + " -c 'mkdir -p " + root + " && echo " + body + " > " +
                 root + "/index.html'"),
              0);
  }

  v1::CreateSiteResponse create(const std::string& account, const std::string& domain,
                                const std::vector<std::string>& aliases = {}) {
    grpc::ClientContext ctx;
    v1::CreateSiteRequest r;
    r.set_account_username(account);
    r.set_domain(domain);
    r.set_backend_type(1);
    for (const auto& a : aliases) r.add_aliases(a);
    v1::CreateSiteResponse reply;
    EXPECT_TRUE(sites_->CreateSite(&ctx, r, &reply).ok());
    return reply;
  }
  template <class Req>
  static Req on_site(const std::string& account, const std::string& domain, int backend = 1,
                     const std::string& php = "") {
    Req r;
    r.set_account_username(account);
    r.set_domain(domain);
    r.mutable_site()->set_backend_type(backend);
    r.mutable_site()->set_php_version(php);
    return r;
  }
  v1::DisableSiteResponse disable(const std::string& account, const std::string& domain) {
    grpc::ClientContext ctx;
    v1::DisableSiteResponse reply;
    EXPECT_TRUE(
        sites_->DisableSite(&ctx, on_site<v1::DisableSiteRequest>(account, domain), &reply).ok());
    return reply;
  }
  v1::EnableSiteResponse enable(const std::string& account, const std::string& domain) {
    grpc::ClientContext ctx;
    v1::EnableSiteResponse reply;
    EXPECT_TRUE(
        sites_->EnableSite(&ctx, on_site<v1::EnableSiteRequest>(account, domain), &reply).ok());
    return reply;
  }

  // Another account's site created, suspended and enabled, each served
  // the moment it is answered, each answered well within a normal nginx -t.
  void neighbour_served_as_answered(const std::string& account, const std::string& domain) {
    ASSERT_NO_FATAL_FAILURE(page_ready(account, domain, "neighbour"));
    const auto started = Clock::now();
    auto created = create(account, domain);
    ASSERT_TRUE(created.has_ok()) << created.DebugString();
    EXPECT_EQ(page(domain), "neighbour\n");
    ASSERT_TRUE(disable(account, domain).has_ok());
    EXPECT_EQ(page(domain), kSuspended);
    ASSERT_TRUE(enable(account, domain).has_ok());
    EXPECT_EQ(page(domain), "neighbour\n");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(90));
  }

  static inline test::PrivateService* fpm_ = nullptr;
  static inline test::PrivateService* nginx_ = nullptr;
  Daemon daemon_;
  std::unique_ptr<v1::SitesService::Stub> sites_;
  std::unique_ptr<v1::SslService::Stub> ssl_;
};

TEST_F(Answers, EveryChangeIsServedWhenItsOkArrives) {
  const std::string domain = "now.test";
  ASSERT_NO_FATAL_FAILURE(page_ready("alice", domain, "answered"));
  const std::string source = "<?php echo 'php ', posix_getpwuid(posix_geteuid())['name'];\n";
  write_file("/tmp/qorin-answers.php", source);
  ASSERT_EQ(sh("su -s /bin/sh alice -c 'cat /tmp/qorin-answers.php > /home/alice/sites/" + domain +
               "/index.php'"),
            0);
  ASSERT_NE(page(domain), "answered\n");

  auto created = create("alice", domain);
  ASSERT_TRUE(created.has_ok()) << created.DebugString();
  EXPECT_EQ(page(domain), "answered\n") << "CreateSite";
  ASSERT_TRUE(disable("alice", domain).has_ok());
  EXPECT_EQ(page(domain), kSuspended) << "DisableSite";
  ASSERT_TRUE(enable("alice", domain).has_ok());
  EXPECT_EQ(page(domain), "answered\n") << "EnableSite";

  {
    grpc::ClientContext ctx;
    v1::GenerateSelfSignedResponse reply;
    ASSERT_TRUE(ssl_->GenerateSelfSigned(
                        &ctx, on_site<v1::GenerateSelfSignedRequest>("alice", domain), &reply)
                    .ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
    const std::string view = https_view(domain);
    EXPECT_NE(view.find("OU=qorin-self-signed"), std::string::npos) << "GenerateSelfSigned" << view;
    EXPECT_NE(view.find("answered"), std::string::npos) << view;
  }
  {
    const std::string d = "/tmp/qorin-answers-cert";
    fs::create_directories(d);
    ASSERT_EQ(sh("openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                 "-keyout " + d + "/k.pem -out " + d + "/c.pem -subj '/CN=" + domain +
                 "/O=Answered Shop' -days 30 2>/dev/null"),
              0);
    grpc::ClientContext ctx;
    auto r = on_site<v1::InstallCertificateRequest>("alice", domain);
    r.set_certificate_pem(read_file(d + "/c.pem"));
    r.set_private_key_pem(read_file(d + "/k.pem"));
    v1::InstallCertificateResponse reply;
    ASSERT_TRUE(ssl_->InstallCertificate(&ctx, r, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
    const std::string view = https_view(domain);
    EXPECT_NE(view.find("O=Answered Shop"), std::string::npos) << "InstallCertificate" << view;
  }
  {
    // TLS now: plain HTTP is sent there.
    ASSERT_EQ(https_page(domain, "/index.php"), source);
    grpc::ClientContext ctx;
    auto r = on_site<v1::UpdateSitePhpVersionRequest>("alice", domain);
    r.mutable_site()->set_has_certificate(true);
    r.set_php_version("8.2");
    r.set_max_children(2);
    v1::UpdateSitePhpVersionResponse reply;
    ASSERT_TRUE(sites_->UpdateSitePhpVersion(&ctx, r, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
    EXPECT_EQ(https_page(domain, "/index.php"), "php alice") << "UpdateSitePhpVersion"
                                                               << fpm_->output();
  }
}

// An old worker stuck in uninterruptible I/O hears no word from its master
// and keeps its serving title; a stopped one does the same. Once the new
// generation serves, each change answers after a short grace instead of
// waiting out its whole limit and failing, and is served as answered.
TEST_F(Answers, AnOldWorkerThatKeepsItsTitleHoldsNoChangeBack) {
  const std::string domain = "stuckworker.test";
  ASSERT_NO_FATAL_FAILURE(page_ready("alice", domain, "unstuck"));
  std::string stuck;
  std::istringstream children(
      read_file("/proc/" + std::to_string(nginx_->pid()) + "/task/" + std::to_string(nginx_->pid()) +
                "/children"));
  for (std::string child; children >> child;) {
    const std::string title = read_file("/proc/" + child + "/cmdline");
    if (title.rfind("nginx: worker process", 0) == 0) stuck = child;
  }
  ASSERT_FALSE(stuck.empty()) << "no worker of the private nginx";
  ASSERT_EQ(::kill(std::stoi(stuck), SIGSTOP), 0);

  auto created = create("alice", domain);
  EXPECT_TRUE(created.has_ok()) << created.DebugString();
  EXPECT_EQ(page(domain), "unstuck\n");
  auto disabled = disable("alice", domain);
  EXPECT_TRUE(disabled.has_ok()) << disabled.DebugString();
  EXPECT_EQ(page(domain), kSuspended);
  EXPECT_EQ(read_file("/proc/" + stuck + "/cmdline").rfind("nginx: worker process", 0), 0u)
      << "the stopped worker kept its title throughout";

  ASSERT_EQ(::kill(std::stoi(stuck), SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return read_file("/proc/" + stuck + "/cmdline").empty(); }));
}

// Eight calls of one account at once, each naming a name of the key of the
// domain another account then asks for.
TEST_F(Answers, EightConcurrentChangesOfOneAccountThenAnotherAccountsAreServedAsAnswered) {
  std::vector<std::future<std::pair<v1::CreateSiteResponse, Clock::duration>>> calls;
  for (unsigned i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      const auto started = Clock::now();
      auto reply = create("alice", "crowd" + std::to_string(i) + ".test",
                          {name_of_key(i + 1, ".test")});
      return std::make_pair(reply, Clock::now() - started);
    }));
  }
  int created = 0;
  for (auto& call : calls) {
    auto [reply, took] = call.get();
    if (reply.has_ok()) ++created;
    if (reply.has_error()) {
      EXPECT_NE(reply.error().message().find("same key in nginx's server-name hash"),
                std::string::npos)
          << reply.error().message();
    }
    EXPECT_LT(took, std::chrono::seconds(60));
  }
  EXPECT_EQ(created, 1) << "an account serves one name of a key";
  ASSERT_NO_FATAL_FAILURE(neighbour_served_as_answered("bob", name_of_key(0, ".test")));
}

// Eight accounts in turn, each naming the longest name of one key: the
// domain a ninth asks for still fits its bucket.
TEST_F(Answers, EightAccountsInTurnNeverKeepAnotherAccountsDomainOut) {
  for (unsigned i = 0; i < kTenants.size(); ++i) {
    const auto started = Clock::now();
    auto reply = create(kTenants[i], kTenants[i] + ".test", {name_of_key(i + 1, ".example")});
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
  }
  ASSERT_NO_FATAL_FAILURE(neighbour_served_as_answered("bob", name_of_key(0, ".example")));
}

}  // namespace
}  // namespace qorin::e2e
