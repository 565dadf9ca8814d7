// Sites of two accounts side by side on one host, through the real binary,
// a private nginx and php-fpm8.2 with Debian's configuration and real
// openssl:
//  - a name one site serves is never given to another, whichever way the
//    request names it, and its owner's page stays served;
//  - HTTPS shaken hands under one site's name but asking for a Host no TLS
//    site serves gets no answer at all, neither a tenant's page nor nginx's;
//  - a suspension answered while an earlier call on the same site was still
//    inside its pool or material write stands once both have answered;
//  - the longest domain the host can name files after is served;
//  - a suspended site stays suspended through every change but enabling,
//    whatever the request lists and wherever the account relinks its root.
// The systemctl stand-in turns the reloads into the real ones, and holds one
// reload at a gate when the test asks for it, so the race is certain rather
// than likely.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/sites.grpc.pb.h"
#include "agent/v1/ssl.grpc.pb.h"
#include "e2e_services/daemon.hpp"
#include "e2e_services/sites_host.hpp"
#include "support/private_services.hpp"
#include "templates/support/golden.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;

const std::string kStandins = "/run/qorin-standins";
const std::string kSites = "/etc/qorin/nginx/sites/";
const std::string kSuspendedPage = "This site has been suspended.";

// "hold" names the unit whose next reload waits: the first such reload
// renames it to "held" and waits for "release" (bounded, so a broken test
// cannot hang the suite).
const std::string kSystemctlHook = reloading_systemctl_hook(R"sh(S=/run/qorin-standins
if [[ "$1" == reload && -f $S/hold && "$(cat $S/hold)" == "$2" ]] && mv $S/hold $S/held 2>/dev/null; then
  for _ in $(seq 600); do [[ -f $S/release ]] && break; sleep 0.05; done
  rm -f $S/release $S/held
fi
)sh");

std::string run(const std::string& command) {
  const std::string out = "/tmp/qorin-tenants-out";
  sh(command + " > " + out + " 2>&1");
  return read_file(out);
}

// curl itself, without a shell around it: the pages are asked after every
// change, and polled while a reload takes.
std::string curl(std::vector<std::string> args) {
  args.insert(args.begin(), "curl");
  return test::run_tool(args).output;
}

std::string page(const std::string& host) {
  return curl({"-s", "--max-time", "5", "-H", "Host: " + host, "http://127.0.0.1/"});
}

std::string vhost_of(const std::string& domain) { return kSites + domain + ".conf"; }

// What HTTPS shows for the name: nothing when the handshake is refused.
std::string https_page(const std::string& host) {
  return curl({"-sk", "--max-time", "5", "--resolve", host + ":443:127.0.0.1",
               "https://" + host + "/"});
}

class Tenants : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(prepare_sites_host(kSystemctlHook));
    // The include as the installer leaves it: its server-name hash holds the
    // longest names.
    fs::copy_file(std::string(QORIN_SOURCE_DIR) + "/scripts/host-files/nginx-qorin.conf",
                  "/etc/nginx/conf.d/qorin.conf", fs::copy_options::overwrite_existing);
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
    accounts_ = v1::AccountsService::NewStub(daemon_.channel);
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
  // A served static site whose page is `body`.
  void served_site(const std::string& account, const std::string& domain,
                   const std::vector<std::string>& aliases, const std::string& body) {
    auto created = create(account, domain, aliases);
    ASSERT_TRUE(created.has_ok()) << created.DebugString();
    ASSERT_EQ(sh("su -s /bin/sh " + account + " -c 'echo " + body + " > /home/" + account +
                 "/sites/" + domain + "/index.html'"),
              0);
    ASSERT_TRUE(eventually([&] { return page(domain) == body + "\n"; })) << page(domain);
  }
  // The request fields every call on the example site carries.
  template <class Req>
  Req on_site(const std::string& domain) {
    Req r;
    r.set_account_username("alice");
    r.set_domain(domain);
    r.mutable_site()->set_backend_type(1);
    r.mutable_site()->add_aliases("www." + domain);
    return r;
  }

  static inline test::PrivateService* fpm_ = nullptr;
  static inline test::PrivateService* nginx_ = nullptr;
  Daemon daemon_;
  std::unique_ptr<v1::SitesService::Stub> sites_;
  std::unique_ptr<v1::SslService::Stub> ssl_;
  std::unique_ptr<v1::AccountsService::Stub> accounts_;
};

TEST_F(Tenants, ANameAnotherSiteServesIsNeverGivenToASecond) {
  ASSERT_NO_FATAL_FAILURE(served_site("alice", "alice-shop.test", {"www.alice-shop.test"}, "alice"));
  // A server the agent did not write lists a name too: only nginx knows.
  write_file("/etc/nginx/conf.d/by-hand.conf",
             "server {\n    listen 80;\n    server_name by-hand.test;\n    return 200 \"hand\";\n}\n");
  ASSERT_EQ(sh("nginx -s reload"), 0);
  struct Case {
    const char* name;
    std::string domain;
    std::vector<std::string> aliases;
    std::string taken;
  };
  const std::vector<Case> cases = {
      {"alias is another site's domain", "b-site.test", {"alice-shop.test"}, "alice-shop.test"},
      {"domain is another site's alias", "www.alice-shop.test", {}, "www.alice-shop.test"},
      {"a server outside the agent's vhosts lists it", "b-hand.test", {"by-hand.test"},
       "by-hand.test"},
  };
  for (const auto& c : cases) {
    auto refused = create("bob", c.domain, c.aliases);
    ASSERT_TRUE(refused.has_error()) << c.name;
    EXPECT_EQ(refused.error().code(), 2) << c.name;
    EXPECT_EQ(refused.error().message(), "site '" + c.taken + "' already exists") << c.name;
    EXPECT_FALSE(fs::exists(vhost_of(c.domain))) << c.name;
    EXPECT_EQ(page("alice-shop.test"), "alice\n") << c.name;
    EXPECT_EQ(page("www.alice-shop.test"), "alice\n") << c.name;
  }
  fs::remove("/etc/nginx/conf.d/by-hand.conf");
  ASSERT_EQ(sh("nginx -s reload"), 0);

  // Two accounts naming one alias at once: one site gets it.
  v1::CreateSiteResponse a, b;
  std::thread ta([&] { a = create("alice", "a-one.test", {"shared.test"}); });
  std::thread tb([&] { b = create("bob", "b-one.test", {"shared.test"}); });
  ta.join();
  tb.join();
  ASSERT_NE(a.has_ok(), b.has_ok()) << a.DebugString() << b.DebugString();
  const auto& loser = a.has_ok() ? b : a;
  EXPECT_EQ(loser.error().code(), 2);
  EXPECT_EQ(loser.error().message(), "site 'shared.test' already exists");
  EXPECT_NE(fs::exists(vhost_of("a-one.test")), fs::exists(vhost_of("b-one.test")));
  EXPECT_EQ(page("alice-shop.test"), "alice\n");
}

// A handshake under alice's TLS site, then a request whose Host no TLS site
// serves: nginx picks the server again by Host and lands on the include's
// default TLS server, which closes the connection as its HTTP server does.
// alice's own Host is the control: the same connection serves her page.
TEST_F(Tenants, HttpsForAHostNoTlsSiteServesGetsNoAnswer) {
  const std::string tls_site = "sni-alice.test";
  ASSERT_NO_FATAL_FAILURE(served_site("alice", tls_site, {"www." + tls_site}, "alice-tls"));
  ASSERT_NO_FATAL_FAILURE(served_site("bob", "sni-bob-plain.test", {}, "bob-plain"));
  {
    grpc::ClientContext ctx;
    v1::GenerateSelfSignedResponse reply;
    ASSERT_TRUE(ssl_->GenerateSelfSigned(&ctx, on_site<v1::GenerateSelfSignedRequest>(tls_site),
                                         &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  ASSERT_TRUE(eventually([&] { return https_page(tls_site) == "alice-tls\n"; }))
      << https_page(tls_site);
  struct Row {
    const char* what;
    std::string host;    // the Host header; the SNI is always alice's site
    std::string answer;  // the body, then curl's status code
  };
  const std::vector<Row> rows = {
      {"alice's own name", tls_site, "alice-tls\n\n200"},
      {"a name no site has", "nobody-at-all.test", "\n000"},
      {"another tenant's plain-HTTP site", "sni-bob-plain.test", "\n000"},
  };
  for (const auto& row : rows) {
    const std::string out =
        curl({"-sk", "--max-time", "5", "--resolve", tls_site + ":443:127.0.0.1", "-H",
              "Host: " + row.host, "-w", "\\n%{http_code}", "https://" + tls_site + "/"});
    EXPECT_EQ(out, row.answer) << row.what;
  }
  EXPECT_EQ(page("sni-bob-plain.test"), "bob-plain\n");
}

// The host's own address and name, and a name the request itself lists
// twice, as the domain or among the aliases: an invalid argument that says
// what is wrong and writes nothing.
TEST_F(Tenants, TheHostsOwnNamesAndRepeatedNamesAreRefusedAndWriteNothing) {
  // The sandbox's copy of /etc/hosts as a Debian host has it: the loopback
  // names and a line for the host's own name.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string own = host;
  write_file("/etc/hosts", read_file("/etc/hosts") +
                               "127.0.0.1 localhost.localdomain\n"
                               "::1 ip6-localhost ip6-loopback\n"
                               "10.20.30.40 " + own + ".qorin-host.test " + own + " # the host\n"
                               "10.20.30.50 b-neighbour.test\n");
  const std::string host_name = "one of the host's own names";
  struct Case {
    const char* name;
    std::string domain;
    std::vector<std::string> aliases;
    std::string message;  // a part of it
  };
  const std::vector<Case> cases = {
      {"IPv4 loopback as the domain", "127.0.0.1", {}, "is an IP address"},
      {"a private IPv4 as the domain", "10.0.0.5", {}, "is an IP address"},
      {"IPv6 loopback as the domain", "::1", {}, "is an IP address"},
      {"localhost as the domain", "localhost", {}, "names the host itself"},
      {"IPv4 loopback as an alias", "b-ip.test", {"127.0.0.1"}, "is an IP address"},
      {"a private IPv4 as an alias", "b-ip.test", {"www.b-ip.test", "10.0.0.5"},
       "is an IP address"},
      {"IPv6 loopback as an alias", "b-ip.test", {"::1"}, "is an IP address"},
      {"localhost as an alias", "b-ip.test", {"localhost"}, "names the host itself"},
      {"an alias listed twice", "b-twice.test", {"www.b-twice.test", "www.b-twice.test"},
       "`www.b-twice.test` is named twice among the site's domain and aliases"},
      {"the domain as its own alias", "b-own.test", {"B-Own.test"},
       "`b-own.test` is named twice among the site's domain and aliases"},
      {"the host name as the domain", own, {}, host_name},
      {"the host name in capitals as an alias", "b-host.test", {"WWW.X.test", own}, host_name},
      {"the host's full name from /etc/hosts", own + ".qorin-host.test", {}, host_name},
      {"ip6-localhost as the domain", "ip6-localhost", {}, host_name},
      {"ip6-loopback as an alias", "b-host.test", {"ip6-loopback"}, host_name},
      {"localhost.localdomain as the domain", "localhost.localdomain", {}, host_name},
  };
  for (const auto& c : cases) {
    auto refused = create("bob", c.domain, c.aliases);
    ASSERT_TRUE(refused.has_error()) << c.name;
    EXPECT_EQ(refused.error().code(), 1) << c.name;
    EXPECT_NE(refused.error().message().find(c.message), std::string::npos)
        << c.name << ": " << refused.error().message();
    EXPECT_FALSE(fs::exists(vhost_of(c.domain))) << c.name;
    EXPECT_FALSE(fs::exists("/home/bob/sites/" + c.domain)) << c.name;
  }
  EXPECT_EQ(run("ls /etc/qorin/nginx/sites | grep -c -e 127.0.0.1 -e 10.0.0.5 -e localhost -e "
                "b-ip -e b-twice -e b-own -e b-host -e ip6- -e qorin-host"),
            "0\n");
  // A name /etc/hosts gives to another machine stays a tenant's to take.
  auto elsewhere = create("bob", "b-neighbour.test");
  EXPECT_TRUE(elsewhere.has_ok()) << elsewhere.DebugString();
}

// nginx's server-name hash has no secret: anyone can craft names of the
// key of a domain another account will ask for ("an" and "c0" add the same
// to the key at the same place). One account serves one name of a key, and
// a bucket holds the names of several, so the chosen domain is still
// created and served.
TEST_F(Tenants, NamesCraftedForADomainsHashKeyNeverBlockIt) {
  const std::vector<std::string> crafted = {"bc0ana.test", "banc0a.test", "bc0c0a.test"};
  auto refused = create("alice", "crafter.test", crafted);
  ASSERT_TRUE(refused.has_error()) << refused.DebugString();
  EXPECT_EQ(refused.error().code(), 1);
  EXPECT_NE(refused.error().message().find("the same key in nginx's server-name hash"),
            std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(fs::exists(vhost_of("crafter.test")));
  ASSERT_NO_FATAL_FAILURE(served_site("alice", "crafter.test", {crafted[0]}, "crafter"));
  auto another = create("alice", "crafter-two.test", {crafted[1]});
  ASSERT_TRUE(another.has_error()) << another.DebugString();
  EXPECT_EQ(another.error().code(), 1);
  EXPECT_FALSE(fs::exists(vhost_of("crafter-two.test")));

  ASSERT_NO_FATAL_FAILURE(served_site("bob", "banana.test", {}, "bob"));
  EXPECT_EQ(page(crafted[0]), "crafter\n");
}

// A suspension whose write nginx refused and whose undo then failed (the
// vhost could not be replaced for a moment, as after an I/O error) leaves a
// file nginx never ran. A retry must not answer from that file, and no
// later start may revert what was answered after it.
TEST_F(Tenants, ASuspensionWhoseUndoFailedHoldsOnRetryAndAfterARestart) {
  const std::string domain = "undo-fails.test";
  ASSERT_NO_FATAL_FAILURE(served_site("alice", domain, {"www." + domain}, "live"));
  // nginx -t, once, refuses, with the vhost made a mount point of its own
  // text, which no rename can replace (the agent works through a descriptor
  // of the directory, so a read-only mount over the directory would not
  // reach it).
  const std::string s = kStandins;
  ASSERT_EQ(sh("cp /usr/sbin/nginx " + s + "/nginx.real"), 0);
  write_file(s + "/nginx", R"sh(#!/bin/bash
S=/run/qorin-standins
if [[ "$1" == -t && -f $S/pin-once ]]; then
  rm -f $S/pin-once
  V=/etc/qorin/nginx/sites/undo-fails.test.conf
  cp $V $S/pinned.conf && mount --bind $S/pinned.conf $V
  echo "nginx: [emerg] refused while the disk failed" >&2
  exit 1
fi
exec $S/nginx.real "$@"
)sh");
  fs::permissions(s + "/nginx", fs::perms(0755));
  ASSERT_EQ(sh("mount --bind " + s + "/nginx /usr/sbin/nginx"), 0);
  struct Unmount {
    ~Unmount() {
      sh("umount " + vhost_of("undo-fails.test") + " 2>/dev/null; umount /usr/sbin/nginx");
    }
  } unmount;
  const auto disable = [&] {
    grpc::ClientContext ctx;
    v1::DisableSiteResponse reply;
    EXPECT_TRUE(sites_->DisableSite(&ctx, on_site<v1::DisableSiteRequest>(domain), &reply).ok());
    return reply;
  };
  const auto enable = [&] {
    grpc::ClientContext ctx;
    v1::EnableSiteResponse reply;
    EXPECT_TRUE(sites_->EnableSite(&ctx, on_site<v1::EnableSiteRequest>(domain), &reply).ok());
    return reply;
  };

  write_file(s + "/pin-once", "");
  auto failed = disable();
  ASSERT_TRUE(failed.has_error()) << failed.DebugString();
  EXPECT_EQ(run("ls -A " + kSites + " | grep -c '^.qorin-pending-'"), "1\n");
  ASSERT_EQ(sh("umount " + vhost_of(domain)), 0);
  EXPECT_EQ(page(domain), "live\n");

  auto retried = disable();
  ASSERT_TRUE(retried.has_ok()) << retried.DebugString();
  EXPECT_TRUE(eventually([&] { return page(domain) == kSuspendedPage; })) << page(domain);
  EXPECT_EQ(run("ls -A " + kSites + " | grep -c '^.qorin-pending-'"), "0\n");

  ASSERT_TRUE(enable().has_ok());
  EXPECT_TRUE(eventually([&] { return page(domain) == "live\n"; })) << page(domain);
  ASSERT_TRUE(disable().has_ok());
  EXPECT_TRUE(eventually([&] { return page(domain) == kSuspendedPage; })) << page(domain);

  daemon_.stop();
  daemon_.start();
  ASSERT_TRUE(daemon_.listening);
  sites_ = v1::SitesService::NewStub(daemon_.channel);
  EXPECT_EQ(page(domain), kSuspendedPage);
  EXPECT_NE(read_file(vhost_of(domain)).find("This site has been suspended."), std::string::npos);
}

// A site with the most aliases the agent allows lives its whole life (a
// placeholder for all its names included); one alias more is an invalid
// argument. A vhost made larger by hand than the agent reads stops only its
// own site's operations: every other account's sites are still created and
// suspended.
TEST_F(Tenants, TheMostAliasesWorkAndOneOversizedVhostStopsOnlyItsOwnSite) {
  std::vector<std::string> aliases;
  for (int i = 0; i < 1000; ++i) aliases.push_back("n" + std::to_string(i) + ".many.test");
  const auto with_aliases = [&](auto r, bool certificate) {
    for (const auto& a : aliases) r.mutable_site()->add_aliases(a);
    r.mutable_site()->set_has_certificate(certificate);
    return r;
  };
  const auto on = [&](const std::string& account, const std::string& domain, auto r) {
    r.set_account_username(account);
    r.set_domain(domain);
    r.mutable_site()->set_backend_type(1);
    return r;
  };
  ASSERT_NO_FATAL_FAILURE(served_site("alice", "many.test", aliases, "many"));
  EXPECT_EQ(page("n999.many.test"), "many\n");
  {
    grpc::ClientContext ctx;
    v1::DisableSiteResponse reply;
    ASSERT_TRUE(sites_->DisableSite(&ctx, with_aliases(on("alice", "many.test",
                                                          v1::DisableSiteRequest{}), false),
                                    &reply).ok());
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  EXPECT_TRUE(eventually(
      [&] { return page("n500.many.test").find(kSuspendedPage) != std::string::npos; }));
  {
    grpc::ClientContext ctx;
    v1::GenerateSelfSignedResponse reply;
    ASSERT_TRUE(ssl_->GenerateSelfSigned(&ctx, with_aliases(on("alice", "many.test",
                                                               v1::GenerateSelfSignedRequest{}),
                                                            false),
                                         &reply).ok());
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  EXPECT_EQ(run("openssl x509 -noout -ext subjectAltName -in "
                "/etc/qorin/certificates/many.test/fullchain.pem | grep -o 'DNS:' | wc -l"),
            "1001\n");
  {
    grpc::ClientContext ctx;
    v1::EnableSiteResponse reply;
    ASSERT_TRUE(sites_->EnableSite(&ctx, with_aliases(on("alice", "many.test",
                                                        v1::EnableSiteRequest{}), true),
                                   &reply).ok());
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  EXPECT_TRUE(eventually([] {
    return curl({"-sk", "--max-time", "5", "--resolve", "n999.many.test:443:127.0.0.1",
                 "https://n999.many.test/"}) == "many\n";
  }));
  {
    grpc::ClientContext ctx;
    v1::DeleteSiteResponse reply;
    v1::DeleteSiteRequest r;
    r.set_account_username("alice");
    r.set_domain("many.test");
    ASSERT_TRUE(sites_->DeleteSite(&ctx, r, &reply).ok());
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  EXPECT_FALSE(fs::exists(vhost_of("many.test")));
  EXPECT_FALSE(fs::exists("/etc/qorin/certificates/many.test"));

  aliases.push_back("one-more.many.test");
  auto refused = create("alice", "many.test", aliases);
  ASSERT_TRUE(refused.has_error()) << refused.DebugString();
  EXPECT_EQ(refused.error().code(), 1);
  EXPECT_NE(refused.error().message().find("at most 1000 aliases"), std::string::npos);
  EXPECT_FALSE(fs::exists(vhost_of("many.test")));

  // alice's vhost grows past what the agent reads, still a vhost nginx takes.
  ASSERT_NO_FATAL_FAILURE(served_site("alice", "huge.test", {}, "huge"));
  ASSERT_EQ(sh("yes '# padding written by hand' | head -c 1200000 >> " + vhost_of("huge.test") +
               " && echo >> " + vhost_of("huge.test") + " && nginx -t -q"),
            0);
  {
    grpc::ClientContext ctx;
    v1::DisableSiteResponse reply;
    ASSERT_TRUE(sites_->DisableSite(&ctx, on("alice", "huge.test", v1::DisableSiteRequest{}),
                                    &reply).ok());
    ASSERT_TRUE(reply.has_error()) << reply.DebugString();
    EXPECT_EQ(reply.error().code(), 5);
  }
  ASSERT_NO_FATAL_FAILURE(served_site("bob", "bob-after.test", {"www.bob-after.test"}, "bob"));
  {
    grpc::ClientContext ctx;
    v1::DisableSiteResponse reply;
    auto r = on("bob", "bob-after.test", v1::DisableSiteRequest{});
    r.mutable_site()->add_aliases("www.bob-after.test");
    ASSERT_TRUE(sites_->DisableSite(&ctx, r, &reply).ok());
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  EXPECT_TRUE(eventually(
      [&] { return page("www.bob-after.test").find(kSuspendedPage) != std::string::npos; }));
  EXPECT_EQ(page("huge.test"), "huge\n");
  fs::remove(vhost_of("huge.test"));
  ASSERT_EQ(sh("nginx -s reload"), 0);
}

// The longest domain whose files the host can name (244 bytes: its access
// log is "<domain>.access.log") with an alias of the longest valid length:
// created and served under both names. One byte more is an invalid argument
// that makes nothing.
TEST_F(Tenants, TheLongestStorableDomainIsServedWithTheLongestAlias) {
  const std::string labels = std::string(63, 'l') + "." + std::string(63, 'o') + "." +
                             std::string(63, 'n') + ".";
  const std::string domain = labels + std::string(52, 'g');
  const std::string alias = labels + std::string(61, 'a');
  ASSERT_NO_FATAL_FAILURE(served_site("alice", domain, {alias}, "longest"));
  EXPECT_EQ(page(alias), "longest\n");
  EXPECT_EQ(run("nginx -t 2>&1 | grep -c 'test is successful'"), "1\n");

  const std::string longer = labels + std::string(53, 'g');
  auto refused = create("alice", longer);
  ASSERT_TRUE(refused.has_error()) << refused.DebugString();
  EXPECT_EQ(refused.error().code(), 1);
  EXPECT_FALSE(fs::exists("/home/alice/sites/" + longer));
}

// The earlier call is held at the reload of its pool or material write; the
// suspension is issued meanwhile. Once both answered OK the site serves the
// suspended page. QORIN_SUSPENSION_ROUNDS runs more rounds of each pair.
TEST_F(Tenants, ASuspensionIssuedDuringAnEarlierCallStands) {
  const std::string dir = "/tmp/qorin-tenants";
  fs::create_directories(dir);
  ASSERT_EQ(sh("openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout " +
               dir + "/k.pem -out " + dir + "/c.pem -subj /CN=race.test -days 30 2>/dev/null"),
            0);
  const std::string cert = read_file(dir + "/c.pem");
  const std::string key = read_file(dir + "/k.pem");
  const std::string domain = "race.test";

  auto install = [&] {
    grpc::ClientContext ctx;
    auto r = on_site<v1::InstallCertificateRequest>(domain);
    r.set_certificate_pem(cert);
    r.set_private_key_pem(key);
    v1::InstallCertificateResponse reply;
    EXPECT_TRUE(ssl_->InstallCertificate(&ctx, r, &reply).ok());
    return reply.has_ok() ? std::string("ok") : reply.error().message();
  };
  struct Case {
    const char* name;
    std::string held_unit;
    bool with_certificate;
    std::function<std::string()> first;
  };
  const std::vector<Case> cases = {
      {"UpdateSitePhpVersion", "php8.2-fpm", false,
       [&] {
         grpc::ClientContext ctx;
         auto r = on_site<v1::UpdateSitePhpVersionRequest>(domain);
         r.set_php_version("8.2");
         r.set_max_children(2);
         v1::UpdateSitePhpVersionResponse reply;
         EXPECT_TRUE(sites_->UpdateSitePhpVersion(&ctx, r, &reply).ok());
         return reply.has_ok() ? std::string("ok") : reply.error().message();
       }},
      {"InstallCertificate", "nginx", false, install},
      {"RemoveCertificate", "nginx", true,
       [&] {
         grpc::ClientContext ctx;
         v1::RemoveCertificateResponse reply;
         EXPECT_TRUE(ssl_->RemoveCertificate(&ctx, on_site<v1::RemoveCertificateRequest>(domain),
                                             &reply)
                         .ok());
         return reply.has_ok() ? std::string("ok") : reply.error().message();
       }},
  };
  auto disable = [&] {
    grpc::ClientContext ctx;
    v1::DisableSiteResponse reply;
    EXPECT_TRUE(
        sites_->DisableSite(&ctx, on_site<v1::DisableSiteRequest>(domain), &reply).ok());
    return reply.has_ok() ? std::string("ok") : reply.error().message();
  };
  auto enable = [&] {
    grpc::ClientContext ctx;
    v1::EnableSiteResponse reply;
    EXPECT_TRUE(sites_->EnableSite(&ctx, on_site<v1::EnableSiteRequest>(domain), &reply).ok());
    return reply.has_ok() ? std::string("ok") : reply.error().message();
  };

  ASSERT_NO_FATAL_FAILURE(served_site("alice", domain, {"www." + domain}, "open"));
  const char* more = std::getenv("QORIN_SUSPENSION_ROUNDS");
  const int rounds = more != nullptr ? std::max(1, std::atoi(more)) : 1;
  int unsuspended = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      // The site starts served, with or without its certificate.
      ASSERT_EQ(enable(), "ok");
      if (c.with_certificate) {
        ASSERT_EQ(install(), "ok");
      } else {
        grpc::ClientContext ctx;
        v1::RemoveCertificateResponse reply;
        ASSERT_TRUE(ssl_->RemoveCertificate(&ctx, on_site<v1::RemoveCertificateRequest>(domain),
                                            &reply)
                        .ok());
      }
      ASSERT_TRUE(eventually([&] { return page(domain) == "open\n" || c.with_certificate; }));
      write_file(kStandins + "/hold", c.held_unit);
      auto first = std::async(std::launch::async, c.first);
      ASSERT_TRUE(eventually([&] { return fs::exists(kStandins + "/held"); }))
          << "the earlier call never reached its reload";
      auto second = std::async(std::launch::async, disable);
      // An unlocked suspension would answer while the earlier call is held;
      // give it the chance, then let the earlier call go on.
      (void)second.wait_for(std::chrono::milliseconds(300));
      write_file(kStandins + "/release", "");
      EXPECT_EQ(first.get(), "ok");
      EXPECT_EQ(second.get(), "ok");
      const std::string vhost = read_file(vhost_of(domain));
      const bool suspended = vhost.find("return 403 \"" + kSuspendedPage + "\";") != std::string::npos &&
                             vhost.find("listen 443") == std::string::npos;
      unsuspended += suspended ? 0 : 1;
      EXPECT_TRUE(suspended) << vhost;
      EXPECT_TRUE(eventually([&] { return page(domain) == kSuspendedPage; })) << page(domain);
    }
  }
  EXPECT_EQ(unsuspended, 0);
  EXPECT_EQ(run("nginx -t 2>&1 | grep -c 'test is successful'"), "1\n");
}

// A suspended site, with a certificate and without, whose account then
// points its site directory elsewhere in its home. Every certificate change
// and a PHP switch, asked with the site's own aliases, with them reordered
// and with none, answers OK and leaves the site suspended: HTTP answers the
// suspension page under every name, HTTPS serves nothing, and the account's
// suspension state says so. Only EnableSite serves the site again.
TEST_F(Tenants, OnlyEnablingLiftsASuspension) {
  const std::string dir = "/tmp/qorin-tenants-suspended";
  fs::create_directories(dir);
  ASSERT_EQ(sh("openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
               "-keyout " + dir + "/k.pem -out " + dir + "/c.pem -subj /CN=held.test -days 30 "
               "2>/dev/null"),
            0);
  const std::string cert = read_file(dir + "/c.pem");
  const std::string key = read_file(dir + "/k.pem");

  auto reported_suspended = [&](const std::string& domain) -> std::optional<bool> {
    grpc::ClientContext ctx;
    v1::GetAccountSuspensionStateRequest r;
    r.set_username("alice");
    v1::GetAccountSuspensionStateResponse reply;
    EXPECT_TRUE(accounts_->GetAccountSuspensionState(&ctx, r, &reply).ok());
    if (!reply.has_ok()) return std::nullopt;
    for (const auto& fact : reply.ok().sites()) {
      if (fact.domain() == domain) return fact.suspended();
    }
    return std::nullopt;
  };
  auto suspended = [&](const std::string& domain) {
    for (const std::string& name : {domain, "www." + domain}) {
      EXPECT_TRUE(eventually([&] { return page(name) == kSuspendedPage; }))
          << name << ": " << page(name);
      EXPECT_TRUE(eventually([&] { return https_page(name).empty(); }))
          << name << ": " << https_page(name);
    }
    EXPECT_EQ(reported_suspended(domain), true);
  };
  auto fill_spec = [](v1::SiteSpec* spec, const std::vector<std::string>& aliases) {
    spec->set_backend_type(1);
    for (const auto& a : aliases) spec->add_aliases(a);
  };
  auto answer = [](const auto& reply) {
    return reply.has_ok() ? std::string("ok") : reply.error().message();
  };

  for (bool with_certificate : {true, false}) {
    const std::string domain = with_certificate ? "held-tls.test" : "held.test";
    SCOPED_TRACE(domain);
    const std::vector<std::string> own = {"www." + domain, "m." + domain};
    ASSERT_NO_FATAL_FAILURE(served_site("alice", domain, own, "open"));
    auto request = [&](auto r, const std::vector<std::string>& aliases) {
      r.set_account_username("alice");
      r.set_domain(domain);
      fill_spec(r.mutable_site(), aliases);
      return r;
    };
    if (with_certificate) {
      grpc::ClientContext ctx;
      v1::GenerateSelfSignedResponse reply;
      ASSERT_TRUE(ssl_->GenerateSelfSigned(&ctx, request(v1::GenerateSelfSignedRequest(), own),
                                           &reply).ok());
      ASSERT_EQ(answer(reply), "ok");
      ASSERT_TRUE(eventually([&] { return https_page(domain) == "open\n"; }))
          << https_page(domain);
    }
    {
      grpc::ClientContext ctx;
      v1::DisableSiteResponse reply;
      ASSERT_TRUE(sites_->DisableSite(&ctx, request(v1::DisableSiteRequest(), own), &reply).ok());
      ASSERT_EQ(answer(reply), "ok");
    }
    ASSERT_NO_FATAL_FAILURE(suspended(domain));
    // The account points its site directory at other content of its own.
    const std::string home = "/home/alice";
    ASSERT_EQ(sh("su -s /bin/sh alice -c 'mkdir -p " + home + "/elsewhere-" + domain +
                 " && echo elsewhere > " + home + "/elsewhere-" + domain + "/index.html && mv " +
                 home + "/sites/" + domain + " " + home + "/sites/old-" + domain + " && ln -s " +
                 home + "/elsewhere-" + domain + " " + home + "/sites/" + domain + "'"),
              0);

    const std::vector<std::pair<const char*, std::vector<std::string>>> variants = {
        {"the same aliases", own},
        {"the aliases reordered", {own[1], own[0]}},
        {"no aliases", {}},
    };
    for (const auto& [variant, aliases] : variants) {
      SCOPED_TRACE(variant);
      {
        grpc::ClientContext ctx;
        auto r = request(v1::InstallCertificateRequest(), aliases);
        r.set_certificate_pem(cert);
        r.set_private_key_pem(key);
        v1::InstallCertificateResponse reply;
        ASSERT_TRUE(ssl_->InstallCertificate(&ctx, r, &reply).ok());
        EXPECT_EQ(answer(reply), "ok");
        ASSERT_NO_FATAL_FAILURE(suspended(domain));
      }
      {
        grpc::ClientContext ctx;
        v1::RemoveCertificateResponse reply;
        ASSERT_TRUE(ssl_->RemoveCertificate(&ctx, request(v1::RemoveCertificateRequest(), aliases),
                                            &reply).ok());
        EXPECT_EQ(answer(reply), "ok");
        ASSERT_NO_FATAL_FAILURE(suspended(domain));
      }
      {
        grpc::ClientContext ctx;
        v1::GenerateSelfSignedResponse reply;
        ASSERT_TRUE(ssl_->GenerateSelfSigned(
                             &ctx, request(v1::GenerateSelfSignedRequest(), aliases), &reply)
                        .ok());
        EXPECT_EQ(answer(reply), "ok");
        ASSERT_NO_FATAL_FAILURE(suspended(domain));
      }
      {
        grpc::ClientContext ctx;
        auto r = request(v1::UpdateSitePhpVersionRequest(), aliases);
        r.set_php_version("8.2");
        r.set_max_children(2);
        v1::UpdateSitePhpVersionResponse reply;
        ASSERT_TRUE(sites_->UpdateSitePhpVersion(&ctx, r, &reply).ok());
        EXPECT_EQ(answer(reply), "ok");
        ASSERT_NO_FATAL_FAILURE(suspended(domain));
      }
    }
    EXPECT_TRUE(fs::exists("/etc/qorin/certificates/" + domain + "/fullchain.pem"));

    grpc::ClientContext ctx;
    v1::EnableSiteResponse reply;
    ASSERT_TRUE(sites_->EnableSite(&ctx, request(v1::EnableSiteRequest(), own), &reply).ok());
    ASSERT_EQ(answer(reply), "ok");
    EXPECT_TRUE(eventually([&] { return page(domain) == "elsewhere\n"; })) << page(domain);
    EXPECT_EQ(reported_suspended(domain), false);
  }
}

}  // namespace
}  // namespace qorin::e2e
