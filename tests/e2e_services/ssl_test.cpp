// The SSL service through the real binary on a site the Sites service made,
// served by a private nginx with Debian's configuration: the placeholder and
// then the customer's certificate are what curl is shown on port 443, and
// after removal port 80 serves the page again. The systemctl stand-in turns
// "reload nginx" into `nginx -s reload`; reloads are asynchronous, so every
// look is polled for, with a bound.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "agent/v1/sites.grpc.pb.h"
#include "agent/v1/ssl.grpc.pb.h"
#include "e2e_services/daemon.hpp"
#include "e2e_services/sites_host.hpp"
#include "support/private_services.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;

const std::string kCertDir = "/etc/qorin/certificates/shop.test";

const char* kSystemctlHook = R"sh(#!/bin/bash
if [[ "$1 $2" == "reload nginx" ]]; then
  if [[ -f /run/nginx.pid ]] && kill -0 "$(cat /run/nginx.pid)" 2>/dev/null; then
    exec /usr/sbin/nginx -s reload
  fi
  echo "nginx.service is not active, cannot reload." >&2
  exit 1
fi
exit 0
)sh";

std::string run(const std::string& command) {
  const std::string out = "/tmp/qorin-ssl-e2e-out";
  sh(command + " > " + out + " 2>&1");
  return read_file(out);
}

// What curl shows of the TLS server on port 443 for shop.test, and the page.
std::string https_view() {
  return run("curl -skv --max-time 5 --resolve shop.test:443:127.0.0.1 https://shop.test/");
}
std::string http_page() {
  return run("curl -s --max-time 5 -H 'Host: shop.test' http://127.0.0.1/");
}

class SslServed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(prepare_sites_host(kSystemctlHook));
    nginx_ = new test::PrivateService(std::move(test::start_nginx().value()));
    const std::string d = "/tmp/qorin-ssl-e2e";
    fs::create_directories(d);
    ASSERT_EQ(sh("openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                 "-keyout " + d + "/c.key -out " + d + "/c.crt -subj '/CN=shop.test/O=Customer "
                 "Shop' -days 90 2>/dev/null && openssl req -x509 -nodes -newkey rsa:2048 -keyout " +
                 d + "/o.key -out " + d + "/o.crt -subj /CN=other.test -days 90 2>/dev/null"),
              0);
    cert_ = read_file(d + "/c.crt");
    key_ = read_file(d + "/c.key");
    other_key_ = read_file(d + "/o.key");
    other_cert_ = read_file(d + "/o.crt");
    expiry_ = std::stoll(run("date -u -d \"$(openssl x509 -noout -enddate -in " + d +
                             "/c.crt | cut -d= -f2)\" +%s"));
  }
  static void TearDownTestSuite() { delete nginx_; }
  void SetUp() override {
    ASSERT_TRUE(daemon_.listening);
    sites_ = v1::SitesService::NewStub(daemon_.channel);
    ssl_ = v1::SslService::NewStub(daemon_.channel);
  }

  template <class Req>
  Req req(const std::string& account) {
    Req r;
    r.set_account_username(account);
    r.set_domain("shop.test");
    r.mutable_site()->set_backend_type(1);
    return r;
  }
  // alice's site shop.test, served plain.
  void create_shop() {
    grpc::ClientContext ctx;
    v1::CreateSiteRequest r;
    r.set_account_username("alice");
    r.set_domain("shop.test");
    r.set_backend_type(1);
    v1::CreateSiteResponse reply;
    ASSERT_TRUE(sites_->CreateSite(&ctx, r, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  void delete_shop() {
    grpc::ClientContext ctx;
    v1::DeleteSiteRequest r;
    r.set_account_username("alice");
    r.set_domain("shop.test");
    v1::DeleteSiteResponse reply;
    ASSERT_TRUE(sites_->DeleteSite(&ctx, r, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  v1::InstallCertificateResponse install(const std::string& account, const std::string& cert,
                                         const std::string& key) {
    grpc::ClientContext ctx;
    auto r = req<v1::InstallCertificateRequest>(account);
    r.set_certificate_pem(cert);
    r.set_private_key_pem(key);
    v1::InstallCertificateResponse reply;
    EXPECT_TRUE(ssl_->InstallCertificate(&ctx, r, &reply).ok());
    return reply;
  }
  v1::GenerateSelfSignedResponse generate(const std::string& account) {
    grpc::ClientContext ctx;
    v1::GenerateSelfSignedResponse reply;
    EXPECT_TRUE(ssl_->GenerateSelfSigned(&ctx, req<v1::GenerateSelfSignedRequest>(account), &reply)
                    .ok());
    return reply;
  }
  v1::RemoveCertificateResponse remove(const std::string& account) {
    grpc::ClientContext ctx;
    v1::RemoveCertificateResponse reply;
    EXPECT_TRUE(
        ssl_->RemoveCertificate(&ctx, req<v1::RemoveCertificateRequest>(account), &reply).ok());
    return reply;
  }

  static inline test::PrivateService* nginx_ = nullptr;
  static inline std::string cert_, key_, other_key_, other_cert_;
  static inline std::int64_t expiry_ = 0;
  Daemon daemon_;
  std::unique_ptr<v1::SitesService::Stub> sites_;
  std::unique_ptr<v1::SslService::Stub> ssl_;
};

TEST_F(SslServed, PlaceholderThenCustomerCertificateThenPlainHttpAgain) {
  ASSERT_NO_FATAL_FAILURE(create_shop());
  ASSERT_EQ(sh("su -s /bin/sh alice -c 'echo hello shop > /home/alice/sites/shop.test/index.html'"),
            0);
  ASSERT_TRUE(eventually([] { return http_page() == "hello shop\n"; })) << http_page();

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto placeholder = generate("alice");
  ASSERT_TRUE(placeholder.has_ok()) << placeholder.DebugString();
  EXPECT_NEAR(static_cast<double>(placeholder.ok().expires_at_unix() - now), 3650.0 * 86400,
              2 * 86400);
  EXPECT_TRUE(eventually([] {
    const std::string v = https_view();
    return v.find("OU=qorin-self-signed") != std::string::npos &&
           v.find("hello shop") != std::string::npos;
  })) << https_view() << nginx_->output();

  // Another account's domain: not found, nothing changed.
  EXPECT_EQ(install("bob", cert_, key_).error().code(), 3);
  EXPECT_EQ(remove("bob").error().code(), 3);
  EXPECT_EQ(generate("bob").error().code(), 3);

  auto mismatch = install("alice", cert_, other_key_);
  ASSERT_TRUE(mismatch.has_error());
  EXPECT_EQ(mismatch.error().code(), 1);
  EXPECT_EQ(mismatch.error().message(), "the private key does not match the certificate");
  EXPECT_EQ(mismatch.error().detail(), "");

  auto installed = install("alice", cert_, key_);
  ASSERT_TRUE(installed.has_ok()) << installed.DebugString();
  EXPECT_EQ(installed.ok().expires_at_unix(), expiry_);
  EXPECT_TRUE(eventually([] {
    const std::string v = https_view();
    return v.find("O=Customer Shop") != std::string::npos &&
           v.find("hello shop") != std::string::npos;
  })) << https_view();
  EXPECT_FALSE(fs::exists(kCertDir + "/self-signed.marker"));

  auto over = generate("alice");
  ASSERT_TRUE(over.has_error());
  EXPECT_EQ(over.error().code(), 2);

  ASSERT_TRUE(remove("alice").has_ok());
  EXPECT_TRUE(eventually([] { return http_page() == "hello shop\n"; })) << http_page();
  EXPECT_TRUE(eventually([] {
    return https_view().find("O=Customer Shop") == std::string::npos;
  }));
  EXPECT_FALSE(fs::exists(kCertDir));
  auto again = remove("alice");
  ASSERT_TRUE(again.has_error());
  EXPECT_EQ(again.error().code(), 3);
  EXPECT_EQ(again.error().message(), "no certificate is installed for 'shop.test'");

  // Deleting the site takes its material with it.
  ASSERT_TRUE(generate("alice").has_ok());
  ASSERT_NO_FATAL_FAILURE(delete_shop());
  EXPECT_FALSE(fs::exists(kCertDir));
  EXPECT_FALSE(fs::exists("/etc/qorin/nginx/sites/shop.test.conf"));
}

// The line of a daemon's output that holds `text`, empty when none does.
std::string line_with(const std::string& output, const std::string& text) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) return line;
  }
  return "";
}

// A daemon killed in the middle of a certificate change leaves the new
// directory live with its note and the previous one beside it; the next
// start puts the previous pair back before nginx is asked. A pair broken
// by hand cannot be mended, but the refusal names the site.
TEST_F(SslServed, ARestartUndoesAnInterruptedChangeAndNamesASiteNginxRefuses) {
  ASSERT_NO_FATAL_FAILURE(create_shop());
  ASSERT_TRUE(install("alice", cert_, key_).has_ok());
  const std::string previous = "/etc/qorin/certificates/.qorin-pair-Interrupt";
  ASSERT_EQ(sh("mv " + kCertDir + " " + previous + " && install -d -m 0700 " + kCertDir), 0);
  write_file(kCertDir + "/fullchain.pem", other_cert_);
  write_file(kCertDir + "/privkey.pem", key_);
  write_file(kCertDir + "/.qorin-switch-pending", ".qorin-pair-Interrupt");
  daemon_.stop();
  {
    Daemon restarted;
    ASSERT_TRUE(restarted.listening);
    EXPECT_TRUE(eventually([&] {
      return restarted.process->output().find(
                 "the web configuration tree on disk validated") != std::string::npos;
    })) << restarted.process->output();
    const std::string undone = line_with(restarted.process->output(), "was interrupted");
    EXPECT_NE(undone.find("the site's previous key and certificate were put back site=shop.test"),
              std::string::npos)
        << restarted.process->output();
  }
  EXPECT_EQ(read_file(kCertDir + "/fullchain.pem"), cert_);
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_FALSE(fs::exists(kCertDir + "/.qorin-switch-pending"));
  EXPECT_TRUE(eventually([] { return https_view().find("O=Customer Shop") != std::string::npos; }))
      << https_view();

  // A certificate of the key's own type, or OpenSSL keeps both in
  // separate slots and nginx sees no mismatch.
  ASSERT_EQ(sh("openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
               "-keyout /tmp/qorin-ssl-e2e/e.key -out /tmp/qorin-ssl-e2e/e.crt -subj /CN=e.test "
               "-days 9 2>/dev/null"),
            0);
  write_file(kCertDir + "/fullchain.pem", read_file("/tmp/qorin-ssl-e2e/e.crt"));
  {
    Daemon restarted;
    ASSERT_TRUE(restarted.listening);
    EXPECT_TRUE(eventually([&] {
      return !line_with(restarted.process->output(), "REJECTED").empty();
    })) << restarted.process->output();
    EXPECT_NE(line_with(restarted.process->output(), "REJECTED").find(" site=shop.test"),
              std::string::npos)
        << restarted.process->output();
  }
  write_file(kCertDir + "/fullchain.pem", cert_);
  daemon_.start();
  ASSERT_TRUE(daemon_.listening);
  sites_ = v1::SitesService::NewStub(daemon_.channel);
  ssl_ = v1::SslService::NewStub(daemon_.channel);
  ASSERT_TRUE(remove("alice").has_ok());
  ASSERT_NO_FATAL_FAILURE(delete_shop());
}

// What a deleted site leaves of its material never reaches the name's next
// owner: a deletion whose purge was refused leaves the pair without a
// vhost, and another account's creation of the name clears it before the
// site exists; a removal a crash cut short (noted by an older agent, which
// did not record the kind) and material with no vhost at all are finished
// at the next start. The placeholder the new owner asks for is served,
// never the old certificate.
TEST_F(SslServed, ADeletedSitesKeyIsNeverHandedToTheNameSNextOwner) {
  ASSERT_NO_FATAL_FAILURE(create_shop());
  ASSERT_TRUE(install("alice", cert_, key_).has_ok());
  const std::string kept = "/tmp/qorin-ssl-e2e/kept";
  ASSERT_EQ(sh("rm -rf " + kept + " && cp -a " + kCertDir + " " + kept), 0);
  ASSERT_NO_FATAL_FAILURE(delete_shop());
  ASSERT_EQ(sh("cp -a " + kept + " " + kCertDir), 0);

  {
    grpc::ClientContext ctx;
    v1::CreateSiteRequest r;
    r.set_account_username("bob");
    r.set_domain("shop.test");
    r.set_backend_type(1);
    v1::CreateSiteResponse reply;
    ASSERT_TRUE(sites_->CreateSite(&ctx, r, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  EXPECT_FALSE(fs::exists(kCertDir));
  auto placeholder = generate("bob");
  ASSERT_TRUE(placeholder.has_ok()) << placeholder.DebugString();
  EXPECT_TRUE(eventually([] {
    return https_view().find("OU=qorin-self-signed") != std::string::npos;
  })) << https_view();
  EXPECT_EQ(https_view().find("Customer Shop"), std::string::npos);

  // bob's site is deleted while the agent is down, its purge cut after the
  // swap; and another name's material has no vhost at all.
  daemon_.stop();
  const std::string previous = "/etc/qorin/certificates/.qorin-pair-CutShort";
  const std::string orphan = "/etc/qorin/certificates/orphan.test";
  ASSERT_EQ(sh("rm /etc/qorin/nginx/sites/shop.test.conf && mv " + kCertDir + " " + previous +
               " && install -d -m 0700 " + kCertDir + " && cp -a " + kept + " " + orphan),
            0);
  write_file(kCertDir + "/.qorin-switch-pending", ".qorin-pair-CutShort");
  {
    Daemon restarted;
    ASSERT_TRUE(restarted.listening);
    EXPECT_TRUE(eventually([&] {
      return restarted.process->output().find(
                 "the web configuration tree on disk validated") != std::string::npos;
    })) << restarted.process->output();
    EXPECT_NE(line_with(restarted.process->output(), "removal was interrupted")
                  .find("site=shop.test"),
              std::string::npos)
        << restarted.process->output();
    EXPECT_NE(line_with(restarted.process->output(), "no longer exists").find("site=orphan.test"),
              std::string::npos)
        << restarted.process->output();
  }
  EXPECT_FALSE(fs::exists(kCertDir));
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_FALSE(fs::exists(orphan));
  daemon_.start();
  ASSERT_TRUE(daemon_.listening);
  sites_ = v1::SitesService::NewStub(daemon_.channel);
  ssl_ = v1::SslService::NewStub(daemon_.channel);
}

}  // namespace
}  // namespace qorin::e2e
