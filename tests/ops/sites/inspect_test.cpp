// The inspection of an account's sites against the in-memory host.
#include <gtest/gtest.h>

#include <algorithm>

#include "ops/sites/fake_host.hpp"
#include "ops/sites/inspect_account_sites.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/retire_account_sites.hpp"
#include "ops/sites/site_values.hpp"
#include "distro/distro.hpp"

namespace qorin::ops::sites {
namespace {

using testing::FakeSiteHost;
using test::site;
using test::static_backend;

std::string vhost_of(const std::string& domain) { return "/etc/qorin/nginx/sites/" + domain + ".conf"; }

class Inspect : public ::testing::Test {
 protected:
  CreateSiteInput example = site("alice", "example.com", static_backend(), {"shop.example.com"});
  std::string normal = render_vhost(example, test::paths_of(example)).value();
  std::string suspended =
      render_suspended_vhost("example.com", {"shop.example.com"}, test::paths_of(example)).value();
  FakeSiteHost host;
};

TEST_F(Inspect, SuspendedAndNormalSitesOfTheAccountOnly) {
  auto with_cert = site("alice", "tls.example.com", static_backend(), {}, true);
  auto bobs = site("bob", "bob.example.com", static_backend());
  auto alice2 = site("alice2", "a2.example.com", static_backend());
  host.files[vhost_of("example.com")] = suspended;
  host.files[vhost_of("tls.example.com")] = render_vhost(with_cert, test::paths_of(with_cert)).value();
  host.files[vhost_of("bob.example.com")] = render_vhost(bobs, test::paths_of(bobs)).value();
  host.files[vhost_of("a2.example.com")] = render_vhost(alice2, test::paths_of(alice2)).value();
  auto got = inspect_account_sites(host, test::account("alice"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (SiteInspection{{{"example.com", true}, {"tls.example.com", false}}, true}));
  host.files[vhost_of("example.com")] = normal;
  EXPECT_EQ(inspect_account_sites(host, test::account("alice"))->sites[0],
            (SiteSuspensionFact{"example.com", false}));
  EXPECT_EQ(*inspect_account_sites(host, test::account("carol")), (SiteInspection{{}, true}));
}

TEST_F(Inspect, ARootThatLeftTheHomeStillReadsAsSuspended) {
  host.files[vhost_of("example.com")] = suspended;
  host.resolutions.emplace("alice/sites/example.com",
                           core::Err{SitesOpError(SitesOpError::OutsideHome{"path not found"})});
  EXPECT_EQ(inspect_account_sites(host, test::account("alice"))->sites[0],
            (SiteSuspensionFact{"example.com", true}));
  host.files[vhost_of("example.com")] = normal;
  EXPECT_EQ(inspect_account_sites(host, test::account("alice"))->sites[0],
            (SiteSuspensionFact{"example.com", false}));
}

// A file nobody can read (larger than the agent reads, say) is another
// account's as likely as this one's: the rest are still judged.
TEST_F(Inspect, AnUnreadableVhostIsPassedOver) {
  host.files[vhost_of("example.com")] = suspended;
  host.files[vhost_of("huge.example.com")] = "";
  host.unreadable.insert(vhost_of("huge.example.com"));
  auto got = inspect_account_sites(host, test::account("alice"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (SiteInspection{{{"example.com", true}}, true}));
}

// bob points his document root at a path below his home that spells alice's
// log directory: alice's suspension state must not list his site.
TEST_F(Inspect, ARootNamingAnotherAccountsLogDirectoryIsNotTheirs) {
  auto bobs = site("bob", "bob.example.com", static_backend());
  auto paths = test::paths_of(bobs);
  paths.document_root = "/home/bob/var/log/qorin/sites/alice/site";
  host.files[vhost_of("bob.example.com")] =
      render_suspended_vhost("bob.example.com", {}, paths).value();
  EXPECT_EQ(*inspect_account_sites(host, test::account("alice")), (SiteInspection{{}, true}));
  EXPECT_EQ(inspect_account_sites(host, test::account("bob"))->sites.size(), 1u);
}

TEST_F(Inspect, HelpersReadNamesAndStems) {
  EXPECT_EQ(server_names(normal), "example.com shop.example.com");
  EXPECT_EQ(server_names("  server_name x;\n"), std::nullopt);
  EXPECT_EQ(server_names("    server_name a b;\r\n"), "a b");
  EXPECT_EQ(file_stem("/etc/qorin/nginx/sites/example.com.conf"), "example.com");
  EXPECT_EQ(file_stem("/etc/qorin/nginx/sites/"), "/etc/qorin/nginx/sites/");
}

// A deleted account's sites keep their names but stop serving: each is
// written as its suspended vhost (aliases kept, no certificate named);
// another account's and an already suspended one stay untouched.
TEST_F(Inspect, RetiringAnAccountsSitesSuspendsOnlyItsServingOnes) {
  const distro::DebianAdapter debian;
  auto with_cert = site("alice", "tls.example.com", static_backend(), {"www.tls.example.com"}, true);
  auto bobs = site("bob", "bob.example.com", static_backend());
  const std::string bob_text = render_vhost(bobs, test::paths_of(bobs)).value();
  host.files[vhost_of("example.com")] = suspended;
  host.files[vhost_of("tls.example.com")] = render_vhost(with_cert, test::paths_of(with_cert)).value();
  host.files[vhost_of("bob.example.com")] = bob_text;
  auto shop = site("alice", "shop.example.com", static_backend());
  host.files[vhost_of("shop.example.com")] = render_vhost(shop, test::paths_of(shop)).value();
  ASSERT_TRUE(retire_account_sites(host, debian, test::account("alice")));
  EXPECT_TRUE(is_suspended_vhost(*host.file(vhost_of("shop.example.com"))));
  // Both serving sites in one validation and one reload.
  const auto calls = host.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("run ", 0) == 0; }),
            2)
      << ::testing::PrintToString(calls);
  EXPECT_EQ(host.file(vhost_of("tls.example.com")),
            render_suspended_vhost("tls.example.com", {"www.tls.example.com"},
                                   test::paths_of(with_cert))
                .value());
  EXPECT_EQ(host.file(vhost_of("example.com")), suspended);
  EXPECT_EQ(host.file(vhost_of("bob.example.com")), bob_text);
  EXPECT_EQ(host.count("write "), 2u);
  // A refused write ends the retirement with nginx's error and leaves the
  // vhost as nginx last accepted it; the repeat finishes it.
  const std::string serving = render_vhost(with_cert, test::paths_of(with_cert)).value();
  host.files[vhost_of("tls.example.com")] = serving;
  host.validate_status = 1;
  auto refused = retire_account_sites(host, debian, test::account("alice"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<SitesOpError::Validation>()) << refused.error().message();
  EXPECT_EQ(host.file(vhost_of("tls.example.com")), serving);
  host.validate_status = 0;
  ASSERT_TRUE(retire_account_sites(host, debian, test::account("alice")));
  EXPECT_TRUE(is_suspended_vhost(*host.file(vhost_of("tls.example.com"))));
}

}  // namespace
}  // namespace qorin::ops::sites
