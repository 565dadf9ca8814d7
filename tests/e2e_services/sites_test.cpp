// The Sites service through the real binary, served for real: a private
// nginx and php-fpm8.2 with Debian's own configuration (plus the installer's
// include line), the systemctl stand-in turning "reload nginx" into
// `nginx -s reload` and "reload php8.2-fpm" into SIGUSR2. Reloads are
// asynchronous, so every page is polled for, with a bound.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/v1/sites.grpc.pb.h"
#include "e2e_services/daemon.hpp"
#include "e2e_services/sites_host.hpp"
#include "support/private_services.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;

const std::string kStandins = "/run/qorin-standins";
const std::string kVhost = "/etc/qorin/nginx/sites/example.com.conf";

// Kept as a constant because it is needed twice: to prepare the host, and to put the working hook
// back after the test that replaces it with a failing one.
const std::string kSystemctlHook = reloading_systemctl_hook();

// One HTTP answer. Equality covers status and body together, so the right text under the wrong
// status is still a mismatch. Status 0 stands for a request that gave no usable answer.
struct Page {
  int status = 0;
  std::string body;
  bool operator==(const Page&) const = default;
};

Page fetch(const std::string& host, const std::string& path = "/") {
  const std::string out = "/tmp/qorin-site-page";
  const std::string code = "/tmp/qorin-site-code";
  // A request that fails may leave the output file unwritten; without this removal the body of the
  // previous fetch would be read as the answer to this one.
  fs::remove(out);
  sh("curl -s --max-time 5 -o " + out + " -w '%{http_code}' -H 'Host: " + host +
     "' http://127.0.0.1" + path + " > " + code);
  Page page;
  try {
    // curl writes 000 when it got no HTTP answer, which becomes 0 here, and text that is no number
    // throws and ends as 0 too. A failed request is therefore just a page that does not match yet,
    // and polling goes on.
    page.status = std::stoi(read_file(code));
  } catch (...) {
    page.status = 0;
  }
  page.body = read_file(out);
  return page;
}

// Describes a site as the rpcs expect it. In these tests backend 1 is a static site and 2 a PHP
// site, which also needs a version such as "8.2".
v1::SiteSpec spec(int backend, const std::string& php_version = "") {
  v1::SiteSpec s;
  s.set_backend_type(backend);
  s.set_php_version(php_version);
  return s;
}

// The prepared host, php-fpm and nginx are set up once and shared by the whole suite, while each
// test gets its own daemon and stub. Sites made by one test stay on the host for the next, so the
// tests keep to different domain names; a new test should bring its own.
class SitesServed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A fatal failure in the preparation ends the set-up here, before either server is started;
    // both pointers then stay null.
    ASSERT_NO_FATAL_FAILURE(prepare_sites_host(kSystemctlHook));
    fpm_ = new test::PrivateService(std::move(test::start_php_fpm().value()));
    nginx_ = new test::PrivateService(std::move(test::start_nginx().value()));
  }
  // Stops the servers in the reverse of their starting order. After a set-up that ended early the
  // pointers are null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete nginx_;
    delete fpm_;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a daemon
    // that is not listening.
    ASSERT_TRUE(daemon_.listening);
    stub_ = v1::SitesService::NewStub(daemon_.channel);
  }

  // Sends CreateSite and hands back the reply, whether it holds ok or error. A refusal by the
  // service travels inside the reply with an OK gRPC status, so the check here fails on transport
  // trouble and not on a refused site; callers look at has_ok() or error() themselves.
  v1::CreateSiteResponse create(const std::string& account, const std::string& domain,
                                int backend, const std::string& php_version = "") {
    grpc::ClientContext ctx;
    v1::CreateSiteRequest r;
    r.set_account_username(account);
    r.set_domain(domain);
    r.set_backend_type(backend);
    r.set_php_version(php_version);
    r.set_max_children(2);
    v1::CreateSiteResponse reply;
    EXPECT_TRUE(stub_->CreateSite(&ctx, r, &reply).ok());
    return reply;
  }
  // Shared body of the rpcs that take a site description. Req and Resp are deduced from the stub
  // method passed in, so one template serves EnableSite and DisableSite alike.
  template <class Req, class Resp>
  Resp call(grpc::Status (v1::SitesService::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
            const std::string& account, const std::string& domain, const v1::SiteSpec* site) {
    grpc::ClientContext ctx;
    Req r;
    r.set_account_username(account);
    r.set_domain(domain);
    // A null pointer leaves the field unset, which is different from sending an empty description;
    // RequestsThatDoNotCheckOutTouchNothing relies on that.
    if (site) *r.mutable_site() = *site;
    Resp reply;
    EXPECT_TRUE(((*stub_).*method)(&ctx, r, &reply).ok());
    return reply;
  }
  // Describes the site as static, as enable() does too. For a PHP site the tests go through call()
  // with a PHP description instead.
  v1::DisableSiteResponse disable(const std::string& account, const std::string& domain) {
    auto s = spec(1);
    return call(&v1::SitesService::Stub::DisableSite, account, domain, &s);
  }
  v1::EnableSiteResponse enable(const std::string& account, const std::string& domain) {
    auto s = spec(1);
    return call(&v1::SitesService::Stub::EnableSite, account, domain, &s);
  }
  v1::DeleteSiteResponse remove(const std::string& account, const std::string& domain) {
    grpc::ClientContext ctx;
    v1::DeleteSiteRequest r;
    r.set_account_username(account);
    r.set_domain(domain);
    v1::DeleteSiteResponse reply;
    EXPECT_TRUE(stub_->DeleteSite(&ctx, r, &reply).ok());
    return reply;
  }

  static inline test::PrivateService* fpm_ = nullptr;
  static inline test::PrivateService* nginx_ = nullptr;
  // Built anew for each test. Tests that need to watch a start-up stop this one first and then run
  // a Daemon of their own on the same host.
  Daemon daemon_;
  std::unique_ptr<v1::SitesService::Stub> stub_;
};

// Follows one static site through its life: created, served, protected from another account,
// suspended, enabled again and deleted. Each step starts from the state the one before it left, so
// the order matters.
TEST_F(SitesServed, AStaticSiteIsServedSuspendedRestoredAndDeleted) {
  auto created = create("alice", "example.com", 1);
  ASSERT_TRUE(created.has_ok()) << created.DebugString();
  const std::string root = "/home/alice/sites/example.com";
  EXPECT_EQ(created.ok().document_root(), root);
  // The files are written as alice and not as the test's own user, so nginx has to serve them with
  // the ownership and permissions a real account would give them.
  EXPECT_EQ(sh("su -s /bin/sh alice -c 'echo hello from alice > " + root +
               "/index.html && mkdir -p " + root + "/.well-known/acme-challenge && echo tok > " +
               root + "/.well-known/acme-challenge/tok'"),
            0);
  const Page hello{200, "hello from alice\n"};
  EXPECT_TRUE(eventually([&] { return fetch("example.com") == hello; }))
      << fetch("example.com").body << nginx_->output();

  // A domain belongs to one account across the whole host: bob is refused with code 2 although he
  // has no site of that name himself.
  auto again = create("bob", "example.com", 1);
  ASSERT_TRUE(again.has_error());
  EXPECT_EQ(again.error().code(), 2);

  // Another account's domain: not found, alice's vhost byte for byte kept.
  const std::string vhost = read_file(kVhost);
  EXPECT_EQ(enable("bob", "example.com").error().code(), 3);
  EXPECT_EQ(disable("bob", "example.com").error().code(), 3);
  EXPECT_EQ(remove("bob", "example.com").error().code(), 3);
  EXPECT_EQ(read_file(kVhost), vhost);

  ASSERT_TRUE(disable("alice", "example.com").has_ok());
  const Page suspended{403, "This site has been suspended."};
  EXPECT_TRUE(eventually([&] { return fetch("example.com") == suspended; }))
      << fetch("example.com").body;
  // ACME challenges stay reachable while the site is suspended, so a certificate can still be
  // validated over HTTP. The rest of the site answers 403 at this point.
  EXPECT_EQ(fetch("example.com", "/.well-known/acme-challenge/tok"), (Page{200, "tok\n"}));

  ASSERT_TRUE(enable("alice", "example.com").has_ok());
  EXPECT_TRUE(eventually([&] { return fetch("example.com") == hello; }));

  ASSERT_TRUE(remove("alice", "example.com").has_ok());
  // With the vhost gone no server block matches the name any more, and nginx's default server
  // answers with its welcome page.
  EXPECT_TRUE(eventually([&] {
    return fetch("example.com").body.find("Welcome to nginx") != std::string::npos;
  })) << fetch("example.com").body;
  // Deleting a site takes away its vhost but leaves the account's own files. The domain then
  // counts as unknown, so enabling it gives code 3.
  EXPECT_TRUE(fs::exists(root + "/index.html"));
  EXPECT_FALSE(fs::exists(kVhost));
  EXPECT_EQ(enable("alice", "example.com").error().code(), 3);
}

TEST_F(SitesServed, APhpSiteRunsAsItsAccount) {
  auto created = create("alice", "php.example.com", 2, "8.2");
  ASSERT_TRUE(created.has_ok()) << created.DebugString();
  // The quotes pass through three layers. C++ turns \\\" into \", the outer shell's double quotes
  // turn that into a plain ", and the inner single quotes keep the PHP brackets and semicolon from
  // alice's shell. The file ends up with ["name"] in it.
  EXPECT_EQ(sh("su -s /bin/sh alice -c \"echo '<?php echo posix_getpwuid(posix_geteuid())[\\\"name\\\"];' > "
               "/home/alice/sites/php.example.com/index.php\""),
            0);
  // The script prints the name behind its effective user id, so the body "alice" shows that the
  // pool's worker runs as the account and not as a shared web user.
  EXPECT_TRUE(eventually([&] { return fetch("php.example.com") == Page{200, "alice"}; }))
      << fetch("php.example.com").body << nginx_->output();
}

// A static site turned into a PHP 8.2 site while suspended: the pool is
// written and loaded by the real php-fpm, the suspended vhost stays until the
// site is enabled as PHP, and then its pages run as the account with the
// overrides given.
TEST_F(SitesServed, UpdateSitePhpVersionMovesASiteOntoPhp) {
  const std::string domain = "switch.example.com";
  const std::string vhost = "/etc/qorin/nginx/sites/" + domain + ".conf";
  const std::string pool = "/etc/php/8.2/fpm/pool.d/alice.conf";
  // Sends the same pool settings each time: three workers, a memory_limit of 77M and the request
  // to remove the previous pool. The site argument describes what the site is now, the version
  // what it should move to.
  auto update = [&](const std::string& account, const v1::SiteSpec& site, const std::string& version) {
    grpc::ClientContext ctx;
    v1::UpdateSitePhpVersionRequest r;
    r.set_account_username(account);
    r.set_domain(domain);
    *r.mutable_site() = site;
    r.set_php_version(version);
    r.set_max_children(3);
    auto* setting = r.add_overrides();
    setting->set_name("memory_limit");
    setting->set_value("77M");
    r.set_remove_previous_pool(true);
    v1::UpdateSitePhpVersionResponse reply;
    EXPECT_TRUE(stub_->UpdateSitePhpVersion(&ctx, r, &reply).ok());
    return reply;
  };
  const auto static_site = spec(1);
  const auto php_site = spec(2, "8.2");

  ASSERT_TRUE(create("alice", domain, 1).has_ok());
  const std::string source =
      "<?php echo posix_getpwuid(posix_geteuid())[\"name\"], \" \", ini_get(\"memory_limit\");\n";
  // The script holds both kinds of quotes' worth of trouble for a nested shell, so it goes to /tmp
  // first and alice copies it with cat. The redirection runs as alice, which makes the file hers.
  write_file("/tmp/qorin-switch.php", source);
  ASSERT_EQ(sh("su -s /bin/sh alice -c 'cat /tmp/qorin-switch.php > /home/alice/sites/" + domain +
               "/index.php'"),
            0);
  // As a static site the script is sent out as plain text. Comparing with the source, final
  // newline included, shows that PHP did not run it.
  EXPECT_TRUE(eventually([&] { return fetch(domain, "/index.php") == Page{200, source}; }))
      << fetch(domain, "/index.php").body;
  ASSERT_TRUE(disable("alice", domain).has_ok());
  const Page suspended{403, "This site has been suspended."};
  EXPECT_TRUE(eventually([&] { return fetch(domain, "/index.php") == suspended; }));
  const std::string suspended_vhost = read_file(vhost);

  // Refusals first: another account's domain, a version not installed here.
  const std::string pool_before = read_file(pool);  // alice's other PHP site may have one
  auto foreign = update("bob", static_site, "8.2");
  ASSERT_TRUE(foreign.has_error());
  EXPECT_EQ(foreign.error().code(), 3);
  // Bob has no PHP site in this suite, so a pool file under his name could come only from the
  // refused request.
  EXPECT_FALSE(fs::exists("/etc/php/8.2/fpm/pool.d/bob.conf"));
  auto missing = update("alice", static_site, "8.3");
  ASSERT_TRUE(missing.has_error());
  EXPECT_EQ(missing.error().code(), 4);
  EXPECT_EQ(missing.error().message(), "PHP 8.3 is not installed on this host");
  EXPECT_EQ(missing.error().detail(), "");
  EXPECT_EQ(read_file(pool), pool_before);
  EXPECT_EQ(read_file(vhost), suspended_vhost);

  auto moved = update("alice", static_site, "8.2");
  ASSERT_TRUE(moved.has_ok()) << moved.DebugString();
  // The pool already carries the new worker count while the vhost is still the suspended one:
  // changing the version does not bring a suspended site back.
  EXPECT_NE(read_file(pool).find("pm.max_children = 3"), std::string::npos) << read_file(pool);
  EXPECT_EQ(read_file(vhost), suspended_vhost);
  // (Polled: a worker of an older configuration may still take a request.)
  EXPECT_TRUE(eventually([&] { return fetch(domain, "/index.php") == suspended; }));

  ASSERT_TRUE(enable("alice", domain).has_ok());  // as the static site it was
  // Enabling renders the vhost again from the description sent along, so the same domain goes from
  // static to PHP by being enabled once more with php_site.
  auto as_php = call(&v1::SitesService::Stub::EnableSite, std::string("alice"), domain, &php_site);
  ASSERT_TRUE(as_php.has_ok()) << as_php.DebugString();
  // The body has no final newline: the script has no closing PHP tag, so its newline is part of
  // the code and is not printed. The 77M comes from the override in the pool.
  EXPECT_TRUE(eventually([&] { return fetch(domain, "/index.php") == Page{200, "alice 77M"}; }))
      << fetch(domain, "/index.php").body << nginx_->output() << fpm_->output();

  // The version it already runs: nothing is written, not even with the flag.
  const std::string pool_text = read_file(pool);
  const std::string php_vhost = read_file(vhost);
  // The site runs on 8.2 and is asked to move to 8.2 with the removal flag set. Acting on the flag
  // here would remove the very pool that serves the site.
  ASSERT_TRUE(update("alice", php_site, "8.2").has_ok());
  EXPECT_EQ(read_file(pool), pool_text);
  EXPECT_EQ(read_file(vhost), php_vhost);
  EXPECT_TRUE(eventually([&] { return fetch(domain, "/index.php") == Page{200, "alice 77M"}; }));
}

TEST_F(SitesServed, ALinkToANeighboursFileIsNotServed) {
  ASSERT_TRUE(create("alice", "secret.example.com", 1).has_ok());
  ASSERT_TRUE(create("bob", "thief.example.com", 1).has_ok());
  ASSERT_EQ(sh("su -s /bin/sh alice -c 'echo alice-secret > /home/alice/sites/secret.example.com/s.txt'"),
            0);
  ASSERT_EQ(sh("su -s /bin/sh bob -c 'ln -s /home/alice/sites/secret.example.com/s.txt "
               "/home/bob/sites/thief.example.com/s.txt'"),
            0);
  // The owner's own site must serve the file first; without that, a refusal on bob's site would
  // say nothing about the link.
  EXPECT_TRUE(eventually([&] { return fetch("secret.example.com", "/s.txt").status == 200; }));
  const Page stolen = fetch("thief.example.com", "/s.txt");
  EXPECT_NE(stolen.body, "alice-secret\n");
  EXPECT_EQ(stolen.status, 404);
}

TEST_F(SitesServed, ARootLinkedOutOfTheHomeCanStillBeSuspended) {
  ASSERT_TRUE(create("bob", "away.example.com", 1).has_ok());
  // Bob swaps his document root for a link that leads out of his home, which he can do because the
  // directory is in his own tree.
  ASSERT_EQ(sh("su -s /bin/sh bob -c 'mkdir -p /tmp/bob-root && echo away > /tmp/bob-root/index.html && "
               "rm -rf /home/bob/sites/away.example.com && "
               "ln -s /tmp/bob-root /home/bob/sites/away.example.com'"),
            0);
  // Suspending must work whatever the account did to its root, or the account could keep its site
  // from being suspended. Enabling would serve from that root again, and it is refused with code
  // 1.
  auto disabled = disable("bob", "away.example.com");
  ASSERT_TRUE(disabled.has_ok()) << disabled.DebugString();
  EXPECT_TRUE(eventually([&] { return fetch("away.example.com").status == 403; }));
  auto enabled = enable("bob", "away.example.com");
  ASSERT_TRUE(enabled.has_error());
  EXPECT_EQ(enabled.error().code(), 1);
}

TEST_F(SitesServed, RequestsThatDoNotCheckOutTouchNothing) {
  auto unknown = create("alice", "x.example.com", 0);
  ASSERT_TRUE(unknown.has_error());
  EXPECT_EQ(unknown.error().code(), 1);
  EXPECT_EQ(unknown.error().message(), "unknown site backend type 0");
  // This domain was not created, yet the answer is about the missing description and not code 3,
  // so the request is checked before the site is looked up.
  auto missing = call(&v1::SitesService::Stub::EnableSite, std::string("alice"),
                      std::string("x.example.com"), static_cast<const v1::SiteSpec*>(nullptr));
  EXPECT_EQ(missing.error().message(),
            "the site description is required: this rpc re-renders the vhost");
  EXPECT_FALSE(fs::exists("/home/alice/sites/x.example.com"));
}

// Fields that do not check out are refused before any host work, whatever
// the backend; a vhost nginx refuses is answered with nginx's own words and
// the file stays as it was.
TEST_F(SitesServed, RefusalsLeaveTheSiteAsItWas) {
  const std::string domain = "kept.example.com";
  const std::string vhost = "/etc/qorin/nginx/sites/" + domain + ".conf";
  ASSERT_TRUE(create("alice", domain, 1).has_ok());
  const std::string before = read_file(vhost);

  auto certified = spec(1);
  certified.set_has_certificate(true);  // there is no certificate on disk
  auto enabled = call(&v1::SitesService::Stub::EnableSite, std::string("alice"), domain, &certified);
  ASSERT_TRUE(enabled.has_error()) << enabled.DebugString();
  EXPECT_EQ(enabled.error().code(), 4);
  const std::string prefix = "nginx validation failed: ";
  // The message is the fixed prefix followed by the detail, character for character. Cutting off
  // the prefix must therefore leave exactly what nginx said, which names the certificate file it
  // could not load.
  EXPECT_EQ(enabled.error().message().substr(0, prefix.size()), prefix);
  EXPECT_EQ(enabled.error().message().substr(prefix.size()), enabled.error().detail());
  EXPECT_NE(enabled.error().detail().find("/etc/qorin/certificates/" + domain + "/fullchain.pem"),
            std::string::npos)
      << enabled.error().detail();
  EXPECT_EQ(read_file(vhost), before);

  grpc::ClientContext ctx;
  v1::DeleteSiteRequest r;
  r.set_account_username("alice");
  r.set_domain(domain);
  // The site exists and belongs to alice, so the malformed version is the one thing left to
  // refuse. The vhost must survive, which shows the check comes before the deletion.
  r.set_retired_php_version("8.x");
  v1::DeleteSiteResponse deleted;
  ASSERT_TRUE(stub_->DeleteSite(&ctx, r, &deleted).ok());
  ASSERT_TRUE(deleted.has_error());
  EXPECT_EQ(deleted.error().code(), 1);
  EXPECT_EQ(read_file(vhost), before);

  // A static site with an override it would never use, a PHP site
  // without a version, and one with more workers than a database user of
  // the account is assured connections for: refused, nothing made.
  for (int backend : {1, 2, 3}) {
    grpc::ClientContext c;
    v1::CreateSiteRequest create_request;
    create_request.set_account_username("alice");
    create_request.set_domain("refused.example.com");
    create_request.set_backend_type(backend == 3 ? 2 : backend);
    create_request.set_max_children(backend == 3 ? 33 : 2);
    if (backend == 3) create_request.set_php_version("8.2");
    if (backend == 1) {
      auto* setting = create_request.add_overrides();
      setting->set_name("memory_limit");
      setting->set_value("lots");
    }
    v1::CreateSiteResponse reply;
    ASSERT_TRUE(stub_->CreateSite(&c, create_request, &reply).ok());
    ASSERT_TRUE(reply.has_error()) << backend;
    EXPECT_EQ(reply.error().code(), 1) << reply.error().message();
    if (backend == 3) {
      EXPECT_EQ(reply.error().message(),
                "a worker budget of 33 is more than the 32 database connections each database user of the account "
                "is assured of");
    }
  }
  EXPECT_FALSE(fs::exists("/home/alice/sites/refused.example.com"));
  EXPECT_FALSE(fs::exists("/etc/qorin/nginx/sites/refused.example.com.conf"));
}

TEST_F(SitesServed, TwoAccountsCreatingOneDomainAtOnceGiveOneSite) {
  v1::CreateSiteResponse a, b;
  // Each thread writes its own reply, and neither is read before both joins, so the results need
  // no lock. The stub is shared, which gRPC allows, and create() makes a separate ClientContext
  // for each call.
  std::thread ta([&] { a = create("alice", "race.example.com", 1); });
  std::thread tb([&] { b = create("bob", "race.example.com", 1); });
  ta.join();
  tb.join();
  // Two booleans that differ mean exactly one success; both accounts winning fails here just as
  // both losing does.
  ASSERT_NE(a.has_ok(), b.has_ok()) << a.DebugString() << b.DebugString();
  const auto& loser = a.has_ok() ? b : a;
  EXPECT_EQ(loser.error().code(), 2);
  const std::string winner = a.has_ok() ? "alice" : "bob";
  // The log path in the vhost names the owning account, so this shows that the refused request did
  // not overwrite the winner's file.
  EXPECT_NE(read_file("/etc/qorin/nginx/sites/race.example.com.conf")
                .find("/var/log/qorin/sites/" + winner + "/"),
            std::string::npos);
}

TEST_F(SitesServed, TailSiteLogStreamsTheSitesRequests) {
  ASSERT_TRUE(create("alice", "tail.example.com", 1).has_ok());
  // Until the reload took, the default server answers (and logs elsewhere).
  const std::string log = "/var/log/qorin/sites/alice/tail.example.com.access.log";
  ASSERT_TRUE(eventually([&] {
    (void)fetch("tail.example.com", "/first");
    return read_file(log).find("GET /first") != std::string::npos;
  }));
  {
    grpc::ClientContext ctx;
    // Read blocks until a line arrives or the call ends. The deadline makes a stream that never
    // delivers the expected line fail the test after 30 seconds rather than hang it.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v1::TailSiteLogRequest r;
    r.set_account_username("alice");
    r.set_domain("tail.example.com");
    r.set_kind(1);
    r.set_history_lines(10);
    auto reader = stub_->TailSiteLog(&ctx, r);
    v1::TailSiteLogResponse item;
    // The log already holds a request for /first, so the first item has to be one of the stored
    // lines and be marked as history.
    ASSERT_TRUE(reader->Read(&item));
    ASSERT_TRUE(item.has_log_line()) << item.DebugString();
    EXPECT_TRUE(item.log_line().from_history());
    EXPECT_NE(item.log_line().line().find("GET /first"), std::string::npos);
    std::string followed;
    // Polled like the first: a worker of the configuration before the site
    // existed may still take a request and log it elsewhere.
    ASSERT_TRUE(eventually([&] {
      (void)fetch("tail.example.com", "/second");
      return read_file(log).find("GET /second") != std::string::npos;
    }));
    // Further lines for /first may come before the new one, as the polling above can log several;
    // they are passed over until /second appears, which must be marked as followed and not as
    // history.
    while (reader->Read(&item)) {
      ASSERT_TRUE(item.has_log_line()) << item.DebugString();
      if (item.log_line().line().find("GET /second") != std::string::npos) {
        EXPECT_FALSE(item.log_line().from_history());
        followed = item.log_line().line();
        break;
      }
    }
    EXPECT_FALSE(followed.empty());
    // The stream follows the log without an end of its own, so it is cancelled. The remaining
    // messages are then read off before Finish, whose status is ignored because a cancelled call
    // does not end with OK.
    ctx.TryCancel();
    while (reader->Read(&item)) {
    }
    (void)reader->Finish();
  }
  // The values on either side of the known kinds. The refusal comes as a single error item in the
  // stream, and the call itself still finishes with OK.
  for (int kind : {0, 3}) {
    grpc::ClientContext ctx;
    v1::TailSiteLogRequest r;
    r.set_account_username("alice");
    r.set_domain("tail.example.com");
    r.set_kind(kind);
    auto reader = stub_->TailSiteLog(&ctx, r);
    std::vector<v1::TailSiteLogResponse> items;
    v1::TailSiteLogResponse item;
    while (reader->Read(&item)) items.push_back(item);
    EXPECT_TRUE(reader->Finish().ok());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].error().code(), 1);
    EXPECT_EQ(items[0].error().message(), "unknown site log kind " + std::to_string(kind));
  }
}

// The start-up reload of the web tree, when it takes and when nginx is not
// running to take it.
TEST_F(SitesServed, ADaemonSaysHowItsStartUpReloadWent) {
  EXPECT_TRUE(eventually([&] {
    return daemon_.process->output().find(
               "the web configuration tree on disk validated and the running server was reloaded") !=
           std::string::npos;
  })) << daemon_.process->output();
  // From here on every reload fails with this text on stderr. The daemon is expected to pass the
  // text on in its own output, next to its own statement that the tree validated.
  write_file(kStandins + "/systemctl.hook",
             "#!/bin/bash\necho 'nginx.service is not active, cannot reload.' >&2\nexit 1\n");
  daemon_.stop();
  {
    Daemon started;
    ASSERT_TRUE(started.listening);
    EXPECT_TRUE(eventually([&] {
      const std::string out = started.process->output();
      return out.find("the web configuration tree validated but the reload did not take") !=
                 std::string::npos &&
             out.find("nginx.service is not active, cannot reload.") != std::string::npos;
    })) << started.process->output();
  }
  // The hook is shared by the whole suite, so the working one has to come back or later reloads
  // would fail as well.
  write_file(kStandins + "/systemctl.hook", kSystemctlHook);
}

// A vhost change the daemon was killed in, before nginx accepted it, as it
// leaves the directory: the candidate (here one nginx refuses) in place, the
// previous vhost kept beside it and the note naming both. The next start
// puts the previous vhost back before nginx checks the tree: the tree
// validates and the daemon's own reload goes through.
TEST_F(SitesServed, ADaemonStartedOverAnInterruptedVhostChangePutsThePreviousBack) {
  ASSERT_TRUE(create("alice", "cut.example.com", 1).has_ok());
  const std::string dir = "/etc/qorin/nginx/sites/";
  const std::string vhost = dir + "cut.example.com.conf";
  const std::string before = read_file(vhost);
  // A hard link gives the accepted vhost a second name for the same file, so its content outlives
  // the replacement of the first name below.
  ASSERT_EQ(sh("ln " + vhost + " " + dir + ".qorin-previous-Cut123"), 0);
  // The note has the vhost's file name on its first line and the name of the kept copy on its
  // second; both are relative to the sites directory.
  write_file(dir + ".qorin-pending-Cut123", "cut.example.com.conf\n.qorin-previous-Cut123\n");
  // The refused candidate is written under another name and renamed over the vhost. Writing it in
  // place would go through the hard link and spoil the kept copy too, leaving nothing to put back.
  write_file(vhost + ".tmp", "server { this is not nginx\n");
  fs::rename(vhost + ".tmp", vhost);
  daemon_.stop();
  {
    Daemon started;
    ASSERT_TRUE(started.listening);
    EXPECT_TRUE(eventually([&] {
      return started.process->output().find(
                 "the web configuration tree on disk validated") != std::string::npos;
    })) << started.process->output();
    EXPECT_NE(started.process->output().find(
                  "the vhost nginx last accepted was put back site=cut.example.com"),
              std::string::npos)
        << started.process->output();
    EXPECT_EQ(started.process->output().find("REJECTED"), std::string::npos)
        << started.process->output();
    grpc::ClientContext ctx;
    v1::ReloadWebServerResponse reply;
    ASSERT_TRUE(v1::SitesService::NewStub(started.channel)
                    ->ReloadWebServer(&ctx, v1::ReloadWebServerRequest(), &reply)
                    .ok());
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  EXPECT_EQ(read_file(vhost), before);
  // Both the kept copy and the note must be gone after the recovery; a note left behind would
  // describe a change that is already settled.
  EXPECT_FALSE(fs::exists(dir + ".qorin-previous-Cut123"));
  EXPECT_FALSE(fs::exists(dir + ".qorin-pending-Cut123"));
  // The fixture's daemon was stopped for this test, so it is started again and given a new stub on
  // its current channel before the site is deleted through it.
  daemon_.start();
  ASSERT_TRUE(daemon_.listening);
  stub_ = v1::SitesService::NewStub(daemon_.channel);
  EXPECT_TRUE(remove("alice", "cut.example.com").has_ok());
}

// A vhost broken by hand has no note: nothing can undo it, and start-up
// says so while it still serves.
TEST_F(SitesServed, ADaemonStartedOverABrokenVhostSaysSoAndServes) {
  const std::string broken = "/etc/qorin/nginx/sites/broken.example.com.conf";
  write_file(broken, "server { this is not nginx\n");
  daemon_.stop();
  {
    Daemon started;
    ASSERT_TRUE(started.listening);
    // Validation failing at start-up is reported in the output but does not end the daemon, so the
    // reload rpc below still gets an answer.
    EXPECT_TRUE(eventually([&] {
      return started.process->output().find(
                 "the web configuration tree on disk is REJECTED by its own validator") !=
             std::string::npos;
    })) << started.process->output();
    grpc::ClientContext ctx;
    v1::ReloadWebServerResponse reply;
    ASSERT_TRUE(v1::SitesService::NewStub(started.channel)
                    ->ReloadWebServer(&ctx, v1::ReloadWebServerRequest(), &reply)
                    .ok());
    ASSERT_TRUE(reply.has_error());
    // Code 4 is also what a vhost refused by nginx gives in RefusalsLeaveTheSiteAsItWas. The
    // detail names the broken file, which tells the operator where to look.
    EXPECT_EQ(reply.error().code(), 4);
    EXPECT_NE(reply.error().detail().find("broken.example.com.conf"), std::string::npos)
        << reply.error().detail();
  }
  // The file was written by hand, so no rpc is used to delete it. With it gone a newly started
  // daemon reloads normally, and later tests find a tree that validates.
  fs::remove(broken);
  Daemon repaired;
  ASSERT_TRUE(repaired.listening);
  grpc::ClientContext ctx;
  v1::ReloadWebServerResponse reply;
  ASSERT_TRUE(v1::SitesService::NewStub(repaired.channel)
                  ->ReloadWebServer(&ctx, v1::ReloadWebServerRequest(), &reply)
                  .ok());
  EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
}

}  // namespace
}  // namespace qorin::e2e
