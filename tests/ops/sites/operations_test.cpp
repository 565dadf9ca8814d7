// The site operations against in-memory hosts: step order, what is left
// untouched on each refusal, the ownership check, the per-domain lock and
// the suspension of a site whose document root left the home.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "ops/php/fake_host.hpp"
#include "ops/php/write_pool.hpp"
#include "ops/sites/fake_host.hpp"
#include "ops/sites/php_body_limits.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/server_name_hash.hpp"
#include "ops/sites/site_operations.hpp"
#include "ops/sites/site_values.hpp"

namespace qorin::ops::sites {
namespace {

using php::testing::FakePhpHost;
using php::testing::kDebian;
using testing::FakeSiteHost;
using test::php_backend;
using test::site;
using test::static_backend;

const std::string kVhost = "/etc/qorin/nginx/sites/example.com.conf";
const std::string kRoot = "/home/alice/sites/example.com";

class SiteOps : public ::testing::Test {
 protected:
  void SetUp() override {
    php_host.install("8.2");
    php_host.install("8.3");
  }
  CreateSiteInput alice(SiteBackend backend = static_backend()) {
    return site("alice", "example.com", std::move(backend), {"www.example.com"});
  }
  std::string rendered(const CreateSiteInput& in) {
    return render_vhost(in, test::paths_of(in)).value();
  }
  std::string suspended(const CreateSiteInput& in) {
    return render_suspended_vhost("example.com", {"www.example.com"}, test::paths_of(in)).value();
  }
  FakeSiteHost host;
  FakePhpHost php_host;
};

TEST_F(SiteOps, CreateRunsItsStepsInOrder) {
  auto created = create_site(host, php_host, kDebian, alice(), 0, {});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, (CreatedSite{kRoot, kVhost}));
  const std::vector<std::string> expected = {
      "read " + kVhost,
      "list",
      "mkdir-as alice " + kRoot,
      "resolve alice sites/example.com",
      "logdir alice",
      // The names proved free again with every other write of names held
      // off until this one is served.
      "list",
      "write " + kVhost,
      "run /usr/sbin/nginx -t",
      "run /usr/bin/systemctl reload nginx",
  };
  EXPECT_EQ(host.calls(), expected);
  EXPECT_EQ(host.file(kVhost), rendered(alice()));
}

TEST_F(SiteOps, CreateOfAnExistingSiteTouchesNothing) {
  host.files[kVhost] = "anything";
  auto created = create_site(host, php_host, kDebian, alice(), 0, {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "site 'example.com' already exists");
  EXPECT_EQ(host.calls(), std::vector<std::string>{"read " + kVhost});
  EXPECT_TRUE(php_host.calls().empty());
}

TEST_F(SiteOps, RefusedVhostLeavesNoFile) {
  host.validate_status = 1;
  host.validate_stderr = "nginx: [emerg] bad\n";
  auto created = create_site(host, php_host, kDebian, alice(), 0, {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), SitesOpError(SitesOpError::Validation{"nginx: [emerg] bad\n"}));
  EXPECT_FALSE(host.file(kVhost));
  EXPECT_EQ(host.count("run /usr/bin/systemctl"), 0u);
}

TEST_F(SiteOps, CreatePhpSiteWritesThePoolFirst) {
  auto in = alice(php_backend("8.2"));
  ASSERT_TRUE(create_site(host, php_host, kDebian, in, 4, {}));
  EXPECT_TRUE(php_host.files.count("/etc/php/8.2/fpm/pool.d/alice.conf"));
  EXPECT_EQ(host.file(kVhost), rendered(in));
}

// The pool on disk is what PHP takes of a body, and so what nginx may
// store of one: a vhost rendered again later (enabled, given a certificate)
// reads it back.
TEST_F(SiteOps, APhpSitesVhostTakesTheBodiesItsPoolTakes) {
  auto in = alice(php_backend("8.2"));
  const std::string pool = "/etc/php/8.2/fpm/pool.d/alice.conf";
  ASSERT_TRUE(create_site(host, php_host, kDebian, in, 4, {php::PhpOverride{"post_max_size", "64M"}}));
  host.files[pool] = php_host.files.at(pool);  // one file system under both hosts
  ASSERT_TRUE(disable_site(host, kDebian, in));
  ASSERT_TRUE(enable_site(host, kDebian, in));
  EXPECT_EQ(host.file(kVhost), render_vhost(in, test::paths_of(in), 64u << 20).value());
  EXPECT_NE(host.file(kVhost).value_or("").find("    client_max_body_size 67108864;\n"), std::string::npos);
}

// The pool is the account's for all its sites of the version: once its
// limit changes, every live vhost passing requests to it follows, in one
// write each; a suspended site, another version's and another account's
// are left as they are.
TEST_F(SiteOps, ThePoolsOtherSitesFollowItsLimit) {
  const std::string pool = "/etc/php/8.2/fpm/pool.d/alice.conf";
  const auto blog = site("alice", "blog.example.com", php_backend("8.2"));
  const auto shop = site("alice", "shop.example.com", php_backend("8.2"), {}, true);
  const auto held = site("alice", "held.example.com", php_backend("8.2"));
  const auto other = site("alice", "other.example.com", php_backend("8.3"));
  const auto bobs = site("bob", "bob.example.com", php_backend("8.2"));
  for (const auto* in : {&blog, &shop, &other, &bobs}) host.files[test::paths_of(*in).vhost.string()] = rendered(*in);
  host.files[test::paths_of(held).vhost.string()] =
      render_suspended_vhost("held.example.com", {}, test::paths_of(held)).value();
  const auto untouched = host.files;
  ASSERT_TRUE(php::write_pool(kDebian, php_host, {php::testing::account("alice"), php::testing::version("8.2"),
                                                  {php::PhpOverride{"post_max_size", "64M"}}, 4}));
  host.files[pool] = php_host.files.at(pool);  // one file system under both hosts

  EXPECT_EQ(refresh_php_body_limits(host, kDebian, blog.account, php::testing::version("8.2")), 2u);
  for (const auto* in : {&blog, &shop}) {
    EXPECT_EQ(host.file(test::paths_of(*in).vhost.string()), render_vhost(*in, test::paths_of(*in), 64u << 20).value())
        << in->domain.str();
  }
  for (const auto* in : {&held, &other, &bobs}) {
    const std::string path = test::paths_of(*in).vhost.string();
    EXPECT_EQ(host.file(path), untouched.at(path)) << in->domain.str();
  }
  EXPECT_EQ(host.count("write "), 2u);

  // At start-up, every vhost that lags its pool (the model test shows those
  // written before sites had a limit): one set, one reload, and a second
  // start finds nothing to do.
  host.files[test::paths_of(blog).vhost.string()] = rendered(blog);
  host.files[test::paths_of(shop).vhost.string()] = rendered(shop);
  const auto reloads = host.count("run /usr/bin/systemctl reload nginx");
  const auto writes = host.count("write ");
  EXPECT_EQ(refresh_every_php_body_limit(host, kDebian).value(), 2u);
  EXPECT_EQ(host.count("write "), writes + 2);
  EXPECT_EQ(host.count("run /usr/bin/systemctl reload nginx"), reloads + 1);
  EXPECT_EQ(host.file(test::paths_of(shop).vhost.string()),
            render_vhost(shop, test::paths_of(shop), 64u << 20).value());
  EXPECT_EQ(refresh_every_php_body_limit(host, kDebian).value(), 0u);
}

TEST_F(SiteOps, CreatePhpSiteOfAMissingVersionWritesNoVhost) {
  FakePhpHost bare;
  auto created = create_site(host, bare, kDebian, alice(php_backend("8.3")), 4, {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "PHP 8.3 is not installed on this host");
  EXPECT_EQ(host.count("mkdir-as"), 1u);
  EXPECT_EQ(host.count("logdir"), 1u);
  EXPECT_EQ(host.count("write"), 0u);
}

TEST_F(SiteOps, CreateWithAWorkerBudgetOfZeroIsAWriteError) {
  auto created = create_site(host, php_host, kDebian, alice(php_backend("8.2")), 0, {});
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().is<SitesOpError::Write>());
  EXPECT_EQ(created.error().message().rfind("failed to write the site configuration: ", 0), 0u);
}

TEST_F(SiteOps, ConcurrentCreationsOfOneDomainGiveOneSite) {
  host.mkdir_delay = std::chrono::milliseconds(50);
  auto bob = site("bob", "example.com", static_backend());
  SitesResult<CreatedSite> a = core::Err{SitesOpError(SitesOpError::NotFound{""})};
  SitesResult<CreatedSite> b = a;
  std::thread ta([&] { a = create_site(host, php_host, kDebian, alice(), 0, {}); });
  std::thread tb([&] { b = create_site(host, php_host, kDebian, bob, 0, {}); });
  ta.join();
  tb.join();
  ASSERT_NE(a.has_value(), b.has_value());
  const auto& loser = a ? b : a;
  EXPECT_TRUE(loser.error().is<SitesOpError::AlreadyExists>());
  EXPECT_EQ(host.file(kVhost), a ? rendered(alice()) : rendered(bob));
  EXPECT_EQ(host.count("write"), 1u);
}

// One name is served by one site: a request naming a name another vhost
// already lists (or listing one name twice) is AlreadyExists with that name,
// and nothing of it is made.
TEST_F(SiteOps, ANameAnotherSiteServesIsNeverGivenOut) {
  const std::string alice_vhost = rendered(alice());
  const std::string nginx_warning =
      "nginx: [warn] conflicting server name \"b.example.net\" on 0.0.0.0:80, ignored\n";
  struct Case {
    const char* name;
    std::string domain;
    std::vector<std::string> aliases;
    std::string validator_stderr;  // what nginx -t says, exiting 0
    std::string taken;
  };
  const std::vector<Case> cases = {
      {"alias is another site's domain", "b.example.net", {"example.com"}, "", "example.com"},
      {"domain is another site's alias", "www.example.com", {}, "", "www.example.com"},
      {"alias among others", "b.example.net", {"x.example.net", "www.example.com"}, "",
       "www.example.com"},
      {"alias is the request's own domain", "b.example.net", {"b.example.net"}, "",
       "b.example.net"},
      {"one alias twice", "b.example.net", {"x.example.net", "x.example.net"}, "",
       "x.example.net"},
      {"nginx warns of a server outside the agent's vhosts", "b.example.net", {},
       nginx_warning, "b.example.net"},
  };
  for (const auto& c : cases) {
    FakeSiteHost fresh;
    fresh.files[kVhost] = alice_vhost;
    fresh.validate_stderr = c.validator_stderr;
    auto bob = site("bob", c.domain, static_backend(), c.aliases);
    auto created = create_site(fresh, php_host, kDebian, bob, 0, {});
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error(), SitesOpError(SitesOpError::AlreadyExists{c.taken})) << c.name;
    EXPECT_EQ(fresh.file(kVhost), alice_vhost) << c.name;
    EXPECT_EQ(fresh.files.size(), 1u) << c.name;
    EXPECT_EQ(fresh.count("run /usr/bin/systemctl"), 0u) << c.name;
  }
}

// Names of one key in nginx's server-name hash share a bucket at every
// table size. A request is refused (before anything is written) when an
// account would serve two names of one key, or when the names other sites
// serve with its key leave no room in a bucket; one name of a key per
// account always fits, so a neighbour's crafted name never blocks a domain.
TEST_F(SiteOps, NamesOfOneHashKeyAreBoundedPerAccountAndPerBucket) {
  // "an" and "c0" add the same to a key at the same place: each variant
  // below is the same key as the base, at the longest length.
  const auto variant = [](std::size_t i) {
    std::string first;
    for (std::size_t b = 0; b < 31; ++b) first += (i >> b & 1U) != 0 ? "c0" : "an";
    const std::string rest = "." + std::string(62, 'a') + "." + std::string(60, 'b') + "." +
                             std::string(60, 'c') + ".test";
    return first + rest;
  };
  const auto vhost_of = [](const std::string& account, const std::string& names) {
    return "server {\n    server_name " + names + ";\n    access_log /var/log/qorin/sites/" +
           account + "/x.access.log;\n}\n";
  };
  // `count` accounts, each serving one name of the key.
  const auto accounts_naming = [&](std::size_t count) {
    std::map<std::string, std::string> others;
    for (std::size_t i = 1; i <= count; ++i) {
      others["n" + std::to_string(i)] = "a" + std::to_string(i) + " " + variant(i);
    }
    return others;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> others;  // vhost file name -> account and its names
    std::string account;
    std::string domain;
    std::vector<std::string> aliases;
    std::string refused;  // a part of the NameTable text; empty: created
  };
  const std::vector<Case> cases = {
      {"a neighbour's name of the domain's key", {{"n1", "alice " + variant(1)}}, "bob",
       variant(0), {}, ""},
      {"two names of one key in one request", {}, "bob", "b.example.net",
       {variant(1), variant(2)}, "which this account serves too"},
      {"a name of a key another of the account's sites serves", {{"n1", "bob " + variant(1)}},
       "bob", "b.example.net", {variant(2)}, "which this account serves too"},
      // A bucket of the include's size holds 247 of the longest names.
      {"247 accounts' names of the key fill its bucket", accounts_naming(247), "bob", variant(0),
       {}, "which they fill"},
      {"246 accounts' names of the key leave room", accounts_naming(246), "bob", variant(0), {},
       ""},
  };
  for (const auto& c : cases) {
    FakeSiteHost fresh;
    for (const auto& [file, owner_and_names] : c.others) {
      const auto space = owner_and_names.find(' ');
      fresh.files["/etc/qorin/nginx/sites/" + file + ".conf"] =
          vhost_of(owner_and_names.substr(0, space), owner_and_names.substr(space + 1));
    }
    const std::size_t before = fresh.files.size();
    auto created = create_site(fresh, php_host, kDebian,
                               site(c.account, c.domain, static_backend(), c.aliases), 0, {});
    if (c.refused.empty()) {
      EXPECT_TRUE(created) << c.name << ": " << created.error().message();
      continue;
    }
    ASSERT_FALSE(created) << c.name;
    EXPECT_TRUE(created.error().is<SitesOpError::NameTable>()) << c.name;
    EXPECT_NE(created.error().message().find(c.refused), std::string::npos)
        << c.name << ": " << created.error().message();
    EXPECT_EQ(fresh.files.size(), before) << c.name;
    EXPECT_EQ(fresh.count("run /usr/bin/systemctl"), 0u) << c.name;
  }
  // A site that already serves two names of one key (written before these
  // bounds) is still suspended and enabled: listing its own names adds none.
  FakeSiteHost legacy;
  const auto old = site("bob", "example.com", static_backend(), {variant(1), variant(2)});
  legacy.files[kVhost] = rendered(old);
  auto suspended = disable_site(legacy, kDebian, old);
  EXPECT_TRUE(suspended) << suspended.error().message();
  auto enabled = enable_site(legacy, kDebian, old);
  EXPECT_TRUE(enabled) << enabled.error().message();
}

// nginx puts names of its own in the hash beside the sites': the empty
// name of the include's two servers (key 0) and Debian's "_" (key 95), 16
// bytes of a bucket each. A name of one of those keys is refused once the
// sites' names with nginx's own fill the bucket, although the sites' names
// alone would leave it room; the same names of key 96, which nginx holds no
// name of, still fit.
TEST_F(SiteOps, NginxsOwnNamesCountInTheBucketsOfTheirKeys) {
  // The key wraps at 64 bits, so a label can have key 0 (found by lattice
  // reduction); names made of such labels take the key of their last label.
  const std::string zero_label = "lrdobhhkltkjta.";
  // 1024 first labels of key 0: "an" and "c0" add the same at the same place.
  const auto first_label = [](std::size_t i) {
    std::string label;
    for (std::size_t b = 0; b < 10; ++b) label += (i >> b & 1U) != 0 ? "c0" : "an";
    return label + "ktlljornskkepfppolro.";
  };
  // Name `i` of the last label's key: 232 bytes (248 in a bucket), or
  // 247 with one more label of key 0 in front (264 in a bucket).
  const auto name_of = [&](const std::string& last_label, std::size_t i, bool longer) {
    std::string name = longer ? zero_label : "";
    name += first_label(i);
    for (int l = 0; l < 11; ++l) name += zero_label;
    return name + last_label;
  };
  const std::string key0 = "nginxownkeyhdtjblsllwdbidl";
  const std::string key95 = "nginxownnamekfeebxqxvilabj";
  const std::string key96 = "nginxownnamekfeebxqxvilabk";
  for (const auto& [last, key] : {std::pair{key0, 0U}, {key95, 95U}, {key96, 96U}}) {
    ASSERT_EQ(server_name_hash_key(name_of(last, 0, false)), key);
    ASSERT_EQ(server_name_hash_key(name_of(last, 1, true)), key);
  }
  ASSERT_EQ(server_name_bucket_bytes(name_of(key0, 0, false)), 248u);
  ASSERT_EQ(server_name_bucket_bytes(name_of(key0, 0, true)), 264u);

  struct Case {
    const char* name;
    std::string last_label;
    // Other accounts' names of the key, one each: 264 and 248 bytes.
    std::size_t longer;
    std::size_t shorter;
    bool created;
  };
  // A bucket holds 65464 bytes of names. 30 * 264 + 231 * 248 + 248 of the
  // request is 65456; 14 * 264 + 248 * 248 + 248 is 65448.
  const std::vector<Case> cases = {
      {"key 0: with the empty name 8 bytes over", key0, 30, 231, false},
      {"key 0: with the empty name exactly full", key0, 14, 248, true},
      {"key 95: with \"_\" 8 bytes over", key95, 30, 231, false},
      {"key 95: with \"_\" exactly full", key95, 14, 248, true},
      {"key 96: none of nginx's names, 8 bytes left", key96, 30, 231, true},
  };
  for (const auto& c : cases) {
    FakeSiteHost fresh;
    for (std::size_t i = 1; i <= c.longer + c.shorter; ++i) {
      const std::string account = "a" + std::to_string(i);
      fresh.files["/etc/qorin/nginx/sites/n" + std::to_string(i) + ".conf"] =
          "server {\n    server_name " + name_of(c.last_label, i, i <= c.longer) +
          ";\n    access_log /var/log/qorin/sites/" + account + "/x.access.log;\n}\n";
    }
    const std::size_t before = fresh.files.size();
    auto created = create_site(fresh, php_host, kDebian,
                               site("bob", name_of(c.last_label, 0, false), static_backend()), 0,
                               {});
    if (c.created) {
      EXPECT_TRUE(created) << c.name << ": " << created.error().message();
      continue;
    }
    EXPECT_FALSE(created) << c.name;
    if (created) continue;
    EXPECT_TRUE(created.error().is<SitesOpError::NameTable>()) << c.name;
    EXPECT_NE(created.error().message().find("which they fill"), std::string::npos)
        << c.name << ": " << created.error().message();
    EXPECT_EQ(fresh.files.size(), before) << c.name;
  }
}

// An existing site's request carries its aliases too: an enable, a
// suspension or a PHP switch naming a neighbour's name is refused like a
// creation, before its pool or vhost changes; the site's own names are its
// to list again.
TEST_F(SiteOps, AnExistingSiteNeverTakesANeighboursName) {
  const std::string bob_vhost = "/etc/qorin/nginx/sites/b.example.net.conf";
  const std::string nginx_warning =
      "nginx: [warn] conflicting server name \"x.example.net\" on 0.0.0.0:80, ignored\n";
  enum class Op { Enable, Disable, SwitchPhp };
  struct Case {
    const char* name;
    Op op;
    std::vector<std::string> aliases;
    std::string validator_stderr;  // what nginx -t says, exiting 0
    std::optional<std::string> taken;
  };
  const std::vector<Case> cases = {
      {"enable naming the neighbour's domain", Op::Enable, {"example.com"}, "", "example.com"},
      {"enable naming the neighbour's alias", Op::Enable, {"shop.example.net", "www.example.com"},
       "", "www.example.com"},
      {"PHP switch naming the neighbour's domain", Op::SwitchPhp, {"example.com"}, "",
       "example.com"},
      {"enable of a name nginx warns is served twice", Op::Enable, {"x.example.net"},
       nginx_warning, "x.example.net"},
      {"enable listing its own alias again", Op::Enable, {"shop.example.net"}, "", std::nullopt},
      {"PHP switch listing its own alias again", Op::SwitchPhp, {"shop.example.net"}, "",
       std::nullopt},
      {"suspension naming the neighbour's domain", Op::Disable, {"example.com"}, "",
       "example.com"},
      {"suspension naming the neighbour's alias", Op::Disable,
       {"shop.example.net", "www.example.com"}, "", "www.example.com"},
      {"suspension of a name nginx warns is served twice", Op::Disable, {"x.example.net"},
       nginx_warning, "x.example.net"},
      {"suspension listing its own alias again", Op::Disable, {"shop.example.net"}, "",
       std::nullopt},
  };
  const auto bob = site("bob", "b.example.net", php_backend("8.2"), {"shop.example.net"});
  for (const auto& c : cases) {
    FakeSiteHost fresh;
    FakePhpHost pools;
    pools.install("8.2");
    pools.install("8.3");
    fresh.files[kVhost] = rendered(alice());
    const std::string before =
        c.op == Op::Enable
            ? render_suspended_vhost("b.example.net", {"shop.example.net"}, test::paths_of(bob))
                  .value()
            : rendered(bob);
    fresh.files[bob_vhost] = before;
    fresh.validate_stderr = c.validator_stderr;
    auto request = site("bob", "b.example.net", php_backend("8.2"), c.aliases);
    const auto pool_files = pools.files;
    auto result = c.op == Op::Enable    ? enable_site(fresh, kDebian, request)
                  : c.op == Op::Disable ? disable_site(fresh, kDebian, request)
                                        : update_site_php_version(
                                              fresh, pools, kDebian, request,
                                              {php::testing::version("8.3"), {}, 4, false});
    if (c.taken) {
      if (result) {
        ADD_FAILURE() << c.name << ": accepted";
        continue;
      }
      EXPECT_EQ(result.error(), SitesOpError(SitesOpError::AlreadyExists{*c.taken})) << c.name;
      EXPECT_EQ(fresh.file(bob_vhost), before) << c.name;
      EXPECT_EQ(pools.files, pool_files) << c.name;
      EXPECT_EQ(fresh.count("run /usr/bin/systemctl"), 0u) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      if (c.op == Op::SwitchPhp) request.backend = php_backend("8.3");
      const std::string after =
          c.op == Op::Disable
              ? render_suspended_vhost("b.example.net", c.aliases, test::paths_of(bob)).value()
              : rendered(request);
      EXPECT_EQ(fresh.file(bob_vhost), after) << c.name;
    }
    EXPECT_EQ(fresh.file(kVhost), rendered(alice())) << c.name;
  }
}

// A warning about a name the request does not carry is not its business.
TEST_F(SiteOps, AnotherNamesConflictWarningDoesNotRefuse) {
  host.validate_stderr =
      "nginx: [warn] conflicting server name \"old.example.org\" on 0.0.0.0:80, ignored\n";
  ASSERT_TRUE(create_site(host, php_host, kDebian, alice(), 0, {}));
  EXPECT_EQ(host.file(kVhost), rendered(alice()));
}

TEST_F(SiteOps, ConcurrentCreationsNamingOneAliasGiveItToOne) {
  host.mkdir_delay = std::chrono::milliseconds(50);
  auto a = site("alice", "a.example.com", static_backend(), {"shared.example.com"});
  auto b = site("bob", "b.example.com", static_backend(), {"shared.example.com"});
  SitesResult<CreatedSite> ra = core::Err{SitesOpError(SitesOpError::NotFound{""})};
  SitesResult<CreatedSite> rb = ra;
  std::thread ta([&] { ra = create_site(host, php_host, kDebian, a, 0, {}); });
  std::thread tb([&] { rb = create_site(host, php_host, kDebian, b, 0, {}); });
  ta.join();
  tb.join();
  ASSERT_NE(ra.has_value(), rb.has_value());
  const auto& loser = ra ? rb : ra;
  EXPECT_EQ(loser.error(), SitesOpError(SitesOpError::AlreadyExists{"shared.example.com"}));
  EXPECT_EQ(host.files.size(), 1u);
  EXPECT_EQ(host.count("write"), 1u);
}

TEST_F(SiteOps, UnchangedEnableAndDisableNeitherWriteNorReload) {
  host.files[kVhost] = rendered(alice());
  ASSERT_TRUE(enable_site(host, kDebian, alice()));
  host.files[kVhost] = suspended(alice());
  ASSERT_TRUE(disable_site(host, kDebian, alice()));
  EXPECT_EQ(host.count("write"), 0u);
  EXPECT_EQ(host.count("run"), 0u);
}

TEST_F(SiteOps, DisableThenEnableRestoresTheRendering) {
  host.files[kVhost] = rendered(alice());
  ASSERT_TRUE(disable_site(host, kDebian, alice()));
  EXPECT_EQ(host.file(kVhost), suspended(alice()));
  auto php = alice(php_backend("8.3"));
  ASSERT_TRUE(enable_site(host, kDebian, php));
  EXPECT_EQ(host.file(kVhost), rendered(php));
  EXPECT_EQ(host.count("run /usr/bin/systemctl reload nginx"), 2u);
}

TEST_F(SiteOps, EnableRefusesADocumentRootOutsideTheHome) {
  host.files[kVhost] = suspended(alice());
  host.resolutions.emplace("alice/sites/example.com",
                           core::Err{SitesOpError(SitesOpError::OutsideHome{"path escapes account home"})});
  auto enabled = enable_site(host, kDebian, alice());
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().is<SitesOpError::OutsideHome>());
  EXPECT_EQ(host.file(kVhost), suspended(alice()));
}

TEST_F(SiteOps, DisableSuspendsASiteWhoseRootLeftTheHome) {
  // The root now leads to /tmp: the site must not keep serving.
  for (const char* why : {"path escapes account home", "path not found"}) {
    host.files[kVhost] = rendered(alice());
    host.resolutions.insert_or_assign("alice/sites/example.com",
                                      core::Err{SitesOpError(SitesOpError::OutsideHome{why})});
    auto disabled = disable_site(host, kDebian, alice());
    ASSERT_TRUE(disabled) << disabled.error().message();
    EXPECT_EQ(host.file(kVhost), suspended(alice())) << why;
  }
  EXPECT_GE(host.count("logdir alice"), 2u);
}

TEST_F(SiteOps, MissingSiteIsNotFound) {
  auto in = alice();
  for (auto result : {enable_site(host, kDebian, in), disable_site(host, kDebian, in),
                      delete_site(host, php_host, kDebian, {in.account, in.domain}, std::nullopt),
                      update_site_php_version(host, php_host, kDebian, in,
                                              {php::testing::version("8.3"), {}, 4, false})}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "site 'example.com' was not found");
  }
}

TEST_F(SiteOps, AnotherAccountsSiteIsNotFoundAndUnchanged) {
  auto theirs = alice(php_backend("8.2"));
  const std::string original = rendered(theirs);
  for (std::string text : {original, suspended(theirs)}) {
    host.files[kVhost] = text;
    auto bob = site("bob", "example.com", static_backend(), {"www.example.com"});
    for (auto result : {enable_site(host, kDebian, bob), disable_site(host, kDebian, bob),
                        delete_site(host, php_host, kDebian, {bob.account, bob.domain},
                                    php::testing::version("8.2")),
                        update_site_php_version(host, php_host, kDebian, bob,
                                                {php::testing::version("8.3"), {}, 4, true})}) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is<SitesOpError::NotFound>());
    }
    EXPECT_EQ(host.file(kVhost), text);
  }
  EXPECT_EQ(host.count("write"), 0u);
  EXPECT_EQ(host.count("remove"), 0u);
  EXPECT_EQ(host.count("logdir"), 0u);
  EXPECT_TRUE(php_host.calls().empty());
}

TEST_F(SiteOps, DeleteRemovesTheVhostThenTheRetiredPool) {
  host.files[kVhost] = rendered(alice());
  auto deleted = delete_site(host, php_host, kDebian, {test::account("alice"), test::domain("example.com")},
                             php::testing::version("9.9"));
  ASSERT_FALSE(deleted);
  EXPECT_FALSE(host.file(kVhost));
  EXPECT_EQ(deleted.error().message(),
            "failed to write the site configuration: PHP 9.9 is not a supported version");
}

TEST_F(SiteOps, DeleteRefusedByNginxPutsTheVhostBack) {
  host.files[kVhost] = rendered(alice());
  host.validate_status = 1;
  ASSERT_FALSE(delete_site(host, php_host, kDebian,
                           {test::account("alice"), test::domain("example.com")}, std::nullopt));
  EXPECT_EQ(host.file(kVhost), rendered(alice()));
}

TEST_F(SiteOps, SwitchingThePhpVersion) {
  auto v82 = alice(php_backend("8.2"));
  auto v83 = alice(php_backend("8.3"));
  const std::string pool82 = "/etc/php/8.2/fpm/pool.d/alice.conf";
  const std::string pool83 = "/etc/php/8.3/fpm/pool.d/alice.conf";
  ASSERT_TRUE(create_site(host, php_host, kDebian, v82, 4, {}));
  auto writes = php_host.calls().size();

  ASSERT_TRUE(update_site_php_version(host, php_host, kDebian, v82,
                                      {php::testing::version("8.2"), {}, 8, true}));
  EXPECT_EQ(php_host.calls().size(), writes);  // the same version does nothing

  ASSERT_TRUE(update_site_php_version(host, php_host, kDebian, v82,
                                      {php::testing::version("8.3"), {}, 4, false}));
  EXPECT_EQ(host.file(kVhost), rendered(v83));
  EXPECT_TRUE(php_host.files.count(pool82));
  EXPECT_TRUE(php_host.files.count(pool83));

  ASSERT_TRUE(update_site_php_version(host, php_host, kDebian, v83,
                                      {php::testing::version("8.2"), {}, 4, true}));
  EXPECT_EQ(host.file(kVhost), rendered(v82));
  EXPECT_FALSE(php_host.files.count(pool83));

  auto missing = update_site_php_version(host, php_host, kDebian, v82,
                                         {php::testing::version("8.4"), {}, 4, true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "PHP 8.4 is not installed on this host");
}

// The suspension is the file's own: whatever aliases the request lists, in
// whatever order, and wherever the account's document root leads now, the
// switch writes the pool and leaves the suspended vhost as it is.
TEST_F(SiteOps, SwitchingASuspendedSiteKeepsItSuspended) {
  struct Case {
    const char* name;
    std::vector<std::string> aliases;
    std::optional<SitesResult<std::filesystem::path>> root;
  };
  const std::vector<Case> cases = {
      {"the same spec", {"www.example.com"}, std::nullopt},
      {"aliases reordered", {"shop.example.com", "www.example.com"}, std::nullopt},
      {"no aliases", {}, std::nullopt},
      {"root relinked in the home", {"www.example.com"},
       std::filesystem::path("/home/alice/elsewhere")},
      {"root relinked out of the home", {"www.example.com"},
       core::Err{SitesOpError(SitesOpError::OutsideHome{"path escapes account home"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSiteHost fresh;
    FakePhpHost php;
    php.install("8.2");
    php.install("8.3");
    auto v82 = site("alice", "example.com", php_backend("8.2"), c.aliases);
    fresh.files[kVhost] = suspended(alice(php_backend("8.2")));
    if (c.root) fresh.resolutions.emplace("alice/sites/example.com", *c.root);
    auto switched = update_site_php_version(fresh, php, kDebian, v82,
                                            {php::testing::version("8.3"), {}, 4, false});
    ASSERT_TRUE(switched) << switched.error().message();
    EXPECT_EQ(fresh.file(kVhost), suspended(alice(php_backend("8.2"))));
    EXPECT_EQ(fresh.count("write"), 0u);
    EXPECT_TRUE(php.files.count("/etc/php/8.3/fpm/pool.d/alice.conf"));
  }
}

TEST_F(SiteOps, ReloadWebServerRefusedDoesNotReload) {
  host.validate_status = 1;
  host.validate_stderr = "emerg";
  auto reloaded = reload_web_server(host, kDebian);
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().message(), "nginx validation failed: emerg");
  EXPECT_EQ(host.calls(), std::vector<std::string>{"run /usr/sbin/nginx -t"});
}

}  // namespace
}  // namespace qorin::ops::sites
