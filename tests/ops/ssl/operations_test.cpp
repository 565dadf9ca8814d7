// The certificate operations against in-memory hosts: step order, what each
// refusal leaves untouched, the ownership check, the domain lock, and the
// parsing of openssl's answers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "support/log_capture.hpp"
#include "core/log.hpp"
#include "core/text/white_space.hpp"
#include "ops/php/fake_host.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/site_operations.hpp"
#include "ops/sites/site_values.hpp"
#include "ops/ssl/fake_host.hpp"
#include "ops/ssl/ssl_operations.hpp"

namespace qorin::ops::ssl {
namespace {

using php::testing::kDebian;
using test::site;
using test::static_backend;
using CommandOutcome = core::command_outcome::CommandOutcome;

const std::string kVhost = "/etc/qorin/nginx/sites/shop.test.conf";
const std::string kDir = "/etc/qorin/certificates/shop.test/";
const std::string kCert = kDir + "fullchain.pem";
const std::string kKey = kDir + "privkey.pem";
const std::string kMarker = kDir + "self-signed.marker";
// notAfter=Dec  9 11:59:10 2036 GMT
constexpr std::int64_t kExpiry = 2112436750;

// Material whose key matches when both carry the same id.
CertificateMaterial pair(const std::string& cert_id, const std::string& key_id) {
  return CertificateMaterial("CERT " + cert_id, "KEY " + key_id);
}

class SslOps : public ::testing::Test {
 protected:
  void SetUp() override {
    host.certificate_tool = [this](const std::vector<std::string>& args,
                                   const std::string& certificate) -> SslResult<CommandOutcome> {
      CommandOutcome o;
      if (certificate.rfind("CERT ", 0) != 0) {
        o.exit_status = 1;
        o.stderr = "Could not read certificate from <stdin>";
      } else if (args[2] == "-pubkey") {
        o.stdout = "PUB " + certificate.substr(5);
      } else if (args[2] == "-enddate") {
        o.stdout = enddate;
      } else {
        o.stdout = subject_and_issuer;
      }
      return o;
    };
    host.key_tool = [](const std::vector<std::string>&,
                       const std::string& key) -> SslResult<KeyToolOutput> {
      if (key.rfind("KEY ", 0) != 0) return KeyToolOutput{"", false};
      return KeyToolOutput{"\n PUB " + key.substr(4) + " \n", true};
    };
  }
  sites::CreateSiteInput alice(const std::string& account = "alice") {
    return site(account, "shop.test", static_backend(), {"a.shop.test"});
  }
  std::string plain_vhost() {
    auto in = alice();
    return sites::render_vhost(in, test::paths_of(in)).value();
  }
  std::string tls_vhost() {
    auto in = alice();
    in.certificate = sites::SiteCertificate::for_domain(in.domain);
    return sites::render_vhost(in, test::paths_of(in)).value();
  }
  std::string suspended_vhost() {
    auto in = alice();
    return sites::render_suspended_vhost("shop.test", {"a.shop.test"}, test::paths_of(in)).value();
  }
  void put_material(const CertificateMaterial& m) {
    host.put(kCert, m.certificate_pem());
    host.put(kKey, m.private_key_pem());
  }

  testing::FakeSslHost host;
  php::testing::FakePhpHost php_host;
  std::string enddate = "notAfter=Dec  9 11:59:10 2036 GMT\n";
  std::string subject_and_issuer =
      "subject=CN = shop.test, OU = qorin-self-signed\nissuer=CN = shop.test, OU = "
      "qorin-self-signed\n";
};

TEST_F(SslOps, InstallProvesWritesUnmarksAndSwitchesTheVhost) {
  host.site.files[kVhost] = plain_vhost();
  host.put(kMarker, "placeholder");
  auto expiry = install_certificate(kDebian, host, alice(), pair("1", "1"));
  ASSERT_TRUE(expiry) << expiry.error().message();
  EXPECT_EQ(*expiry, kExpiry);
  const std::vector<std::string> expected = {
      "read-material " + kCert,
      "read-material " + kKey,
      "certificate-tool x509 -noout -pubkey",
      "key-tool pkey -pubout -passin pass:",
      "certificate-tool x509 -noout -enddate",
      "write-material " + kKey + " " + kCert,
      "unmark " + kMarker,
  };
  EXPECT_EQ(host.calls(), expected);
  EXPECT_EQ(host.file(kCert), "CERT 1\n");
  EXPECT_EQ(host.file(kKey), "KEY 1\n");
  EXPECT_FALSE(host.file(kMarker));
  EXPECT_EQ(host.site.file(kVhost), tls_vhost());
}

TEST_F(SslOps, RefusedMaterialWritesNothing) {
  host.site.files[kVhost] = plain_vhost();
  struct Case {
    CertificateMaterial material;
    SslOpError error;
  } cases[] = {
      {pair("1", "2"), SslOpError::KeyMismatch{}},
      {CertificateMaterial("junk", "KEY 1"),
       SslOpError::CertificateUnparsable{"Could not read certificate from <stdin>"}},
      {CertificateMaterial("CERT 1", "encrypted"), SslOpError::KeyUnparsable{}},
  };
  for (const auto& c : cases) {
    auto expiry = install_certificate(kDebian, host, alice(), c.material);
    ASSERT_FALSE(expiry);
    EXPECT_EQ(expiry.error(), c.error);
  }
  EXPECT_EQ(host.count("write-material"), 0u);
  EXPECT_EQ(host.site.count("write"), 0u);
  EXPECT_EQ(host.site.count("run"), 0u);
  EXPECT_EQ(host.site.file(kVhost), plain_vhost());
}

TEST_F(SslOps, SameMaterialAgainIsNeitherCheckedNorWrittenButUnmarks) {
  host.site.files[kVhost] = tls_vhost();
  put_material(pair("1", "1"));
  host.put(kMarker, "placeholder");
  // Without the final line feed: the same material once normalised.
  auto expiry = install_certificate(kDebian, host, alice(), CertificateMaterial("CERT 1", "KEY 1"));
  ASSERT_TRUE(expiry) << expiry.error().message();
  EXPECT_EQ(*expiry, kExpiry);
  EXPECT_EQ(host.count("key-tool"), 0u);
  EXPECT_EQ(host.count("certificate-tool x509 -noout -pubkey"), 0u);
  EXPECT_EQ(host.count("write-material"), 0u);
  EXPECT_EQ(host.count("unmark"), 1u);
  EXPECT_EQ(host.site.count("run"), 0u);  // the vhost already names the pair
}

TEST_F(SslOps, SuspendedSiteGetsTheMaterialAndKeepsItsVhost) {
  host.site.files[kVhost] = suspended_vhost();
  ASSERT_TRUE(install_certificate(kDebian, host, alice(), pair("1", "1")));
  EXPECT_EQ(host.file(kCert), "CERT 1\n");
  EXPECT_EQ(host.site.file(kVhost), suspended_vhost());
  EXPECT_EQ(host.site.count("write"), 0u);
}

// Installation, generation and removal on a suspended site change only the
// material, whatever aliases the request lists and wherever the account's
// document root leads now: the suspension is read from the vhost alone.
TEST_F(SslOps, NoCertificateChangeLiftsASuspension) {
  enum class Op { Install, Generate, Remove };
  struct Request {
    const char* name;
    std::vector<std::string> aliases;
    std::optional<sites::SitesResult<std::filesystem::path>> root;
  };
  const std::vector<Request> requests = {
      {"the same spec", {"a.shop.test"}, std::nullopt},
      {"aliases reordered", {"b.shop.test", "a.shop.test"}, std::nullopt},
      {"no aliases", {}, std::nullopt},
      {"root relinked in the home", {"a.shop.test"}, std::filesystem::path("/home/alice/x")},
      {"root relinked out of the home", {"a.shop.test"},
       core::Err{sites::SitesOpError(sites::SitesOpError::OutsideHome{"path escapes home"})}},
  };
  for (Op op : {Op::Install, Op::Generate, Op::Remove}) {
    for (const Request& r : requests) {
      SCOPED_TRACE(r.name + std::string(op == Op::Install    ? " install"
                                        : op == Op::Generate ? " generate"
                                                             : " remove"));
      testing::FakeSslHost fresh;
      fresh.certificate_tool = host.certificate_tool;
      fresh.key_tool = host.key_tool;
      fresh.generator = [](const SelfSignedRequest&) -> SslResult<CertificateMaterial> {
        return pair("gen", "gen");
      };
      fresh.site.files[kVhost] = suspended_vhost();
      if (op == Op::Remove) {
        fresh.put(kCert, "CERT old\n");
        fresh.put(kKey, "KEY old\n");
      }
      if (r.root) fresh.site.resolutions.emplace("alice/sites/shop.test", *r.root);
      const auto request = site("alice", "shop.test", static_backend(), r.aliases);
      std::optional<std::string> failed;
      auto keep = [&](const auto& result) {
        if (!result) failed = result.error().message();
      };
      switch (op) {
        case Op::Install: keep(install_certificate(kDebian, fresh, request, pair("1", "1"))); break;
        case Op::Generate: keep(generate_self_signed(kDebian, fresh, request)); break;
        case Op::Remove: keep(remove_certificate(kDebian, fresh, request)); break;
      }
      EXPECT_EQ(failed, std::nullopt);
      EXPECT_EQ(fresh.site.file(kVhost), suspended_vhost());
      EXPECT_EQ(fresh.site.count("write"), 0u);
      EXPECT_EQ(fresh.file(kCert).has_value(), op != Op::Remove);
    }
  }
}

TEST_F(SslOps, NginxRefusalKeepsTheOldPair) {
  host.site.files[kVhost] = tls_vhost();
  put_material(pair("old", "old"));
  host.site.validate_status = 1;
  host.site.validate_stderr = "key values mismatch";
  auto expiry = install_certificate(kDebian, host, alice(), pair("1", "1"));
  ASSERT_FALSE(expiry);
  EXPECT_EQ(expiry.error(), SslOpError(SslOpError::Validation{"key values mismatch"}));
  EXPECT_EQ(host.file(kCert), "CERT old\n");
  EXPECT_EQ(host.file(kKey), "KEY old\n");
}

// Another account's site, or none: each operation answers as for a missing
// site before it reads any material, runs openssl or writes anything.
TEST_F(SslOps, ForeignOrMissingSiteIsNotFoundAndUntouched) {
  for (bool foreign : {true, false}) {
    testing::FakeSslHost fresh;
    if (foreign) {
      auto bob = alice("bob");
      fresh.site.files[kVhost] = sites::render_vhost(bob, test::paths_of(bob)).value();
    }
    fresh.put(kCert, "CERT bob\n");
    fresh.put(kKey, "KEY bob\n");
    const SslOpError not_found = SslOpError::SiteNotFound{"shop.test"};
    auto installed = install_certificate(kDebian, fresh, alice(), pair("1", "1"));
    auto generated = generate_self_signed(kDebian, fresh, alice());
    auto removed = remove_certificate(kDebian, fresh, alice());
    ASSERT_FALSE(installed);
    ASSERT_FALSE(generated);
    ASSERT_FALSE(removed);
    EXPECT_EQ(installed.error(), not_found);
    EXPECT_EQ(generated.error(), not_found);
    EXPECT_EQ(removed.error(), not_found);
    EXPECT_TRUE(fresh.calls().empty()) << foreign;
    EXPECT_EQ(fresh.file(kCert), "CERT bob\n");
    EXPECT_EQ(fresh.site.count("logdir"), 0u);
  }
}

TEST_F(SslOps, ExpiryParsing) {
  host.site.files[kVhost] = plain_vhost();
  struct Case {
    std::string printed;
    std::optional<std::int64_t> expiry;
  } cases[] = {
      {"notAfter=Dec  9 11:59:10 2036 GMT", kExpiry},
      {"  notAfter=Jan 1 00:00:00 1970 GMT\n", 0},
      {"notAfter=Dec 31 23:59:60 2016 GMT", 1483228800},  // a leap second
      {"notAfter=Feb 29 12:00:00 2000 GMT", 951825600},
      {"notAfter=Feb 30 12:00:00 2030 GMT", std::nullopt},
      {"notAfter=Feb 29 12:00:00 2100 GMT", std::nullopt},
      {"notAfter=Dec 9 11:59:10 2036 UTC", std::nullopt},
      {"notAfter=Dec 9 11:59:10 2036 GMT extra", std::nullopt},
      {"notAfter=Dec 9 11:59:10 2036", std::nullopt},
      {"notAfter=dec 9 11:59:10 2036 GMT", std::nullopt},
      {"notAfter=Dec 9 24:00:00 2036 GMT", std::nullopt},
      {"notAfter=Dec 9 11:60:00 2036 GMT", std::nullopt},
      {"notAfter=Dec 9 11:59:10:01 2036 GMT", std::nullopt},
      {"notAfter=Dec 9 11:59 2036 GMT", std::nullopt},
      {"notAfter:Dec 9 11:59:10 2036 GMT", std::nullopt},
      {"notAfter=", std::nullopt},
  };
  for (const auto& c : cases) {
    enddate = c.printed;
    auto expiry = certificate_expiry(kDebian, host, pair("1", "1"));
    if (c.expiry) {
      ASSERT_TRUE(expiry) << c.printed << ": " << expiry.error().message();
      EXPECT_EQ(*expiry, *c.expiry) << c.printed;
    } else {
      ASSERT_FALSE(expiry) << c.printed;
      EXPECT_TRUE(expiry.error().is<SslOpError::ExpiryUnreadable>()) << c.printed;
      EXPECT_EQ(expiry.error().text(),
                "openssl printed `" + std::string(core::text::trim(c.printed)) + "`");
    }
  }
}

TEST(DaysFromCivil, MatchesTheCalendar) {
  struct Case {
    std::int64_t y;
    unsigned m, d;
    std::optional<std::int64_t> days;
  } cases[] = {
      {1970, 1, 1, 0},          {1969, 12, 31, -1},       {2000, 3, 1, 11017},
      {2000, 2, 29, 11016},     {1900, 2, 29, std::nullopt}, {2024, 2, 29, 19782},
      {2023, 2, 29, std::nullopt}, {2036, 12, 9, 24449},  {2036, 4, 31, std::nullopt},
      {2036, 13, 1, std::nullopt}, {2036, 1, 0, std::nullopt}, {1, 1, 1, -719162},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(Placeholder, SubjectMustNameItselfAsIssuer) {
  struct Case {
    std::string printed;
    bool replaceable;
  } cases[] = {
      {"subject=CN = a\nissuer=CN = a\n", true},
      {"  subject= CN = a \r\n\tissuer=CN = a\r\n", true},
      {"issuer=CN = a\nsubject=CN = a", true},
      {"subject=CN = a\nissuer=CN = ca\n", false},
      {"subject=CN = a\n", false},
      {"issuer=CN = a\n", false},
      {"", false},
      {"subject=CN = a\nissuer=CN = a\nissuer=CN = b\n", true},  // the first line counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_replaceable_placeholder(c.printed), c.replaceable) << c.printed;
  }
}

TEST_F(SslOps, SelfSignedRequestNamesTheDomainAndItsAliases) {
  auto in = site("alice", "shop.test", static_backend(), {"a.shop.test", "b.shop.test"});
  EXPECT_EQ(self_signed_request(in),
            (SelfSignedRequest{"/CN=shop.test/OU=qorin-self-signed",
                               "subjectAltName=DNS:shop.test,DNS:a.shop.test,DNS:b.shop.test",
                               "rsa:2048", 3650}));
  // The longest common name openssl takes, and one byte more.
  const std::string at_most(60, 'a');
  for (const auto& [domain, subject] :
       std::vector<std::pair<std::string, std::string>>{
           {at_most + ".com", "/CN=" + at_most + ".com/OU=qorin-self-signed"},
           {at_most + "a.com", "/OU=qorin-self-signed"}}) {
    EXPECT_EQ(self_signed_request(site("alice", domain, static_backend(), {})).subject, subject)
        << domain;
  }
}

TEST_F(SslOps, GenerateRefusesARealCertificate) {
  host.site.files[kVhost] = tls_vhost();
  struct Case {
    const char* name;
    bool marker;
    std::string names;
    bool refused;
  } cases[] = {
      {"installed, no marker", false, "subject=CN = a\nissuer=CN = a\n", true},
      {"marker, issued by a CA", true, "subject=CN = a\nissuer=CN = ca\n", true},
      {"placeholder", true, "subject=CN = a\nissuer=CN = a\n", false},
  };
  for (const auto& c : cases) {
    put_material(pair("old", "old"));
    if (c.marker) host.put(kMarker, "placeholder");
    subject_and_issuer = c.names;
    host.generator = [](const SelfSignedRequest&) -> SslResult<CertificateMaterial> {
      return pair("gen", "gen");
    };
    auto expiry = generate_self_signed(kDebian, host, alice());
    if (c.refused) {
      ASSERT_FALSE(expiry) << c.name;
      EXPECT_EQ(expiry.error(), SslOpError(SslOpError::AlreadyInstalled{"shop.test"})) << c.name;
      EXPECT_EQ(host.file(kCert), "CERT old\n") << c.name;
    } else {
      ASSERT_TRUE(expiry) << c.name << ": " << expiry.error().message();
      EXPECT_EQ(host.file(kCert), "CERT gen\n");
      EXPECT_EQ(host.file(kMarker), std::string(kSelfSignedMarkerText));
    }
  }
  EXPECT_EQ(host.count("generate"), 1u);
}

// A generation that found a placeholder holds the domain until its own
// installation is done, so an installation that started meanwhile lands
// after it and its pair stays: the customer's key is never overwritten by a
// placeholder.
TEST_F(SslOps, InstallDuringAGenerationLandsAfterIt) {
  host.site.files[kVhost] = plain_vhost();
  std::promise<void> generating;
  std::promise<void> release;
  auto released = release.get_future().share();
  host.generator = [&](const SelfSignedRequest&) -> SslResult<CertificateMaterial> {
    generating.set_value();
    released.wait();
    return pair("gen", "gen");
  };
  auto generation = std::async(std::launch::async, [&] {
    return generate_self_signed(kDebian, host, alice());
  });
  generating.get_future().wait();
  std::atomic<bool> installed{false};
  auto installation = std::async(std::launch::async, [&] {
    auto r = install_certificate(kDebian, host, alice(), pair("cust", "cust"));
    installed = true;
    return r;
  });
  // Give an unlocked installation every chance to finish first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const bool installed_during_generation = installed;
  release.set_value();
  ASSERT_TRUE(generation.get());
  auto install = installation.get();
  ASSERT_TRUE(install) << install.error().message();
  EXPECT_FALSE(installed_during_generation);
  EXPECT_EQ(host.file(kCert), "CERT cust\n");
  EXPECT_EQ(host.file(kKey), "KEY cust\n");
  EXPECT_FALSE(host.file(kMarker));
}

// A certificate operation renders the request's aliases into the vhost, and
// a self-signed certificate names them: a neighbour's name is refused before
// a key is made or material changes; the site's own names may be listed
// again.
TEST_F(SslOps, ACertificateNeverTakesANeighboursName) {
  const std::string neighbour_vhost = "/etc/qorin/nginx/sites/other.test.conf";
  const auto neighbour = site("bob", "other.test", static_backend(), {"www.other.test"});
  enum class Op { Install, Generate, Remove };
  struct Case {
    const char* name;
    Op op;
    std::vector<std::string> aliases;
    std::optional<std::string> taken;
  };
  const std::vector<Case> cases = {
      {"install naming the neighbour's domain", Op::Install, {"other.test"}, "other.test"},
      {"install naming the neighbour's alias", Op::Install, {"a.shop.test", "www.other.test"},
       "www.other.test"},
      {"self-signed naming the neighbour's alias", Op::Generate, {"www.other.test"},
       "www.other.test"},
      {"removal naming the neighbour's domain", Op::Remove, {"other.test"}, "other.test"},
      {"install listing its own alias again", Op::Install, {"a.shop.test"}, std::nullopt},
      {"self-signed listing its own alias again", Op::Generate, {"a.shop.test"}, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::FakeSslHost fresh;
    fresh.certificate_tool = host.certificate_tool;
    fresh.key_tool = host.key_tool;
    int generated = 0;
    fresh.generator = [&](const SelfSignedRequest&) -> SslResult<CertificateMaterial> {
      ++generated;
      return pair("gen", "gen");
    };
    const std::string before = c.op == Op::Remove ? tls_vhost() : plain_vhost();
    fresh.site.files[kVhost] = before;
    fresh.site.files[neighbour_vhost] =
        sites::render_vhost(neighbour, test::paths_of(neighbour)).value();
    if (c.op == Op::Remove) {
      fresh.put(kCert, "CERT old\n");
      fresh.put(kKey, "KEY old\n");
    }
    const auto material = fresh.material;
    auto request = site("alice", "shop.test", static_backend(), c.aliases);
    std::optional<SslOpError> error;
    auto keep = [&](const auto& result) {
      if (!result) error = result.error();
    };
    switch (c.op) {
      case Op::Install: keep(install_certificate(kDebian, fresh, request, pair("1", "1"))); break;
      case Op::Generate: keep(generate_self_signed(kDebian, fresh, request)); break;
      case Op::Remove: keep(remove_certificate(kDebian, fresh, request)); break;
    }
    if (c.taken) {
      if (!error) {
        ADD_FAILURE() << c.name << ": accepted";
        continue;
      }
      EXPECT_EQ(*error, SslOpError(SslOpError::NameTaken{*c.taken})) << c.name;
      EXPECT_EQ(error->message(), "site '" + *c.taken + "' already exists") << c.name;
      EXPECT_EQ(fresh.site.file(kVhost), before) << c.name;
      EXPECT_EQ(fresh.material, material) << c.name;
      EXPECT_EQ(generated, 0) << c.name;
      EXPECT_EQ(fresh.site.count("run"), 0u) << c.name;
    } else {
      ASSERT_FALSE(error) << c.name << ": " << error->message();
      request.certificate = sites::SiteCertificate::for_domain(request.domain);
      EXPECT_EQ(fresh.site.file(kVhost), sites::render_vhost(request, test::paths_of(request)).value())
          << c.name;
    }
    EXPECT_EQ(fresh.site.file(neighbour_vhost),
              sites::render_vhost(neighbour, test::paths_of(neighbour)).value())
        << c.name;
  }
}

TEST_F(SslOps, RemoveSwitchesTheVhostToPlainHttpBeforeTheFilesGo) {
  host.site.files[kVhost] = tls_vhost();
  put_material(pair("1", "1"));
  ASSERT_TRUE(remove_certificate(kDebian, host, alice()));
  EXPECT_EQ(host.site.file(kVhost), plain_vhost());
  EXPECT_FALSE(host.file(kCert));
  EXPECT_FALSE(host.file(kKey));
  // The vhost write ran nginx before remove-material started.
  const auto site_calls = host.site.calls();
  EXPECT_EQ(site_calls[site_calls.size() - 1], "run /usr/bin/systemctl reload nginx");
  EXPECT_EQ(host.calls().back(), "remove-material " + kKey + " " + kCert);
  EXPECT_EQ(host.site.count("write " + kVhost), 1u);
}

TEST_F(SslOps, RemoveCases) {
  struct Case {
    const char* name;
    std::string vhost;
    std::vector<std::string> files;
    std::optional<SslOpError> error;
  } cases[] = {
      {"suspended", suspended_vhost(), {kCert, kKey}, std::nullopt},
      {"lone key", plain_vhost(), {kKey}, std::nullopt},
      {"nothing", tls_vhost(), {kMarker}, SslOpError::NoCertificate{"shop.test"}},
  };
  for (const auto& c : cases) {
    testing::FakeSslHost fresh;
    fresh.site.files[kVhost] = c.vhost;
    for (const auto& f : c.files) fresh.put(f, "x\n");
    auto removed = remove_certificate(kDebian, fresh, alice());
    if (c.error) {
      ASSERT_FALSE(removed) << c.name;
      EXPECT_EQ(removed.error(), *c.error) << c.name;
      EXPECT_EQ(fresh.count("remove-material"), 0u) << c.name;
    } else {
      ASSERT_TRUE(removed) << c.name << ": " << removed.error().message();
      EXPECT_TRUE(fresh.material.empty()) << c.name;
    }
    EXPECT_EQ(fresh.site.file(kVhost), c.vhost) << c.name;
    EXPECT_EQ(fresh.site.count("write"), 0u) << c.name;
  }
}

using qorin::test::LogCapture;

TEST_F(SslOps, DeleteSitePurgesAndAFailedPurgeOnlyWarns) {
  host.site.files[kVhost] = tls_vhost();
  put_material(pair("1", "1"));
  ASSERT_TRUE(delete_site_with_certificate(host, php_host, kDebian, test::account("alice"),
                                           test::domain("shop.test"), std::nullopt));
  EXPECT_FALSE(host.site.file(kVhost));
  EXPECT_TRUE(host.material.empty());

  host.site.files[kVhost] = tls_vhost();
  put_material(pair("1", "1"));
  host.remove_material_error = SslOpError::WriteMaterial{"could not remove it"};
  std::string logged;
  {
    log::configure({{"", log::Level::Info}}, false);
    LogCapture capture;
    ASSERT_TRUE(delete_site_with_certificate(host, php_host, kDebian, test::account("alice"),
                                             test::domain("shop.test"), std::nullopt));
    logged = capture.text();
  }
  EXPECT_FALSE(host.site.file(kVhost));
  EXPECT_NE(logged.find("a private key for a site that no longer exists is still on disk"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("domain=shop.test"), std::string::npos) << logged;
  EXPECT_NE(logged.find("reason="), std::string::npos) << logged;
  EXPECT_NE(logged.find("could not remove it"), std::string::npos) << logged;
}

TEST_F(SslOps, DeleteSiteThatFailsPurgesNothing) {
  put_material(pair("1", "1"));
  auto deleted = delete_site_with_certificate(host, php_host, kDebian, test::account("alice"),
                                              test::domain("shop.test"), std::nullopt);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().is<sites::SitesOpError::NotFound>());
  EXPECT_EQ(host.count("remove-material"), 0u);
  EXPECT_EQ(host.file(kCert), "CERT 1\n");
}

// Holds the first call that reaches it until released; later calls pass.
struct Gate {
  std::atomic<bool> armed{true};
  std::promise<void> reached;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void pass() {
    if (!armed.exchange(false)) return;
    reached.set_value();
    opened.wait();
  }
};

// The hosts of the certificate and PHP operations, each holding one step at
// a gate: "read-material", "write-material", "remove-vhost" (the vhost's
// removal) or "php-fpm -t" (the pool's validation).
class HeldSslHost : public testing::FakeSslHost {
 public:
  HeldSslHost(std::string step, Gate& gate) : step_(std::move(step)), gate_(gate) {}
  SslResult<std::optional<std::string>> read_material(const std::filesystem::path& p) override {
    if (step_ == "read-material") gate_.pass();
    return FakeSslHost::read_material(p);
  }
  SslResult<void> write_material(const SiteCertificate& paths, const CertificateMaterial& m,
                                 const Command& validate, const Command& reload,
                                 bool placeholder) override {
    if (step_ == "write-material") gate_.pass();
    return FakeSslHost::write_material(paths, m, validate, reload, placeholder);
  }
  sites::SitesResult<void> remove_config(const std::string& path, const Command& validate,
                                         const Command& reload) override {
    if (step_ == "remove-vhost") gate_.pass();
    return FakeSslHost::remove_config(path, validate, reload);
  }

 private:
  std::string step_;
  Gate& gate_;
};

class HeldPhpHost : public php::testing::FakePhpHost {
 public:
  HeldPhpHost(std::string step, Gate& gate) : step_(std::move(step)), gate_(gate) {}
  Ran run(const std::string& program, const std::vector<std::string>& args) override {
    if (step_ == "php-fpm -t" && program.find("php-fpm") != std::string::npos) gate_.pass();
    return FakePhpHost::run(program, args);
  }

 private:
  std::string step_;
  Gate& gate_;
};

// An operation on a site held inside its longest step, and a second one on
// the same site issued meanwhile: the second waits for the domain, so the
// end state is what the two answers say in the order they were given. An
// operation answered OK is never undone by one that started earlier.
TEST_F(SslOps, AnOperationHeldInsideItsStepIsNeverOvertaken) {
  using Outcome = std::function<std::string(HeldSslHost&, HeldPhpHost&)>;
  const auto text = [](const auto& result) {
    return result ? std::string("ok") : result.error().message();
  };
  const Outcome disable = [&](HeldSslHost& h, HeldPhpHost&) {
    return text(sites::disable_site(h, kDebian, alice()));
  };
  const Outcome install = [&](HeldSslHost& h, HeldPhpHost&) {
    return text(install_certificate(kDebian, h, alice(), pair("new", "new")));
  };
  struct Case {
    const char* name;
    std::string step;
    bool tls;  // the site starts with a certificate (pair "old")
    Outcome first;
    Outcome second;
    std::string first_answer;
    std::string second_answer;
    std::function<void(HeldSslHost&)> check;
  };
  const auto suspended_now = [&](HeldSslHost& h) {
    EXPECT_EQ(h.site.file(kVhost), suspended_vhost());
  };
  const std::vector<Case> cases = {
      {"php switch, then a suspension", "php-fpm -t", false,
       [&](HeldSslHost& h, HeldPhpHost& p) {
         sites::PhpVersionChange change{php::testing::version("8.3"), {}, 4, false};
         return text(sites::update_site_php_version(h, p, kDebian, alice(), change));
       },
       disable, "ok", "ok", suspended_now},
      {"installation, then a suspension", "write-material", false, install, disable, "ok", "ok",
       [&](HeldSslHost& h) {
         suspended_now(h);
         EXPECT_EQ(h.file(kCert), "CERT new\n");
       }},
      {"removal, then a suspension", "read-material", true,
       [&](HeldSslHost& h, HeldPhpHost&) { return text(remove_certificate(kDebian, h, alice())); },
       disable, "ok", "ok",
       [&](HeldSslHost& h) {
         suspended_now(h);
         EXPECT_FALSE(h.file(kCert));
       }},
      {"removal, then an installation", "read-material", true,
       [&](HeldSslHost& h, HeldPhpHost&) { return text(remove_certificate(kDebian, h, alice())); },
       install, "ok", "ok",
       [&](HeldSslHost& h) {
         EXPECT_EQ(h.site.file(kVhost), tls_vhost());
         EXPECT_EQ(h.file(kCert), "CERT new\n");
         EXPECT_EQ(h.file(kKey), "KEY new\n");
       }},
      {"deletion, then an installation", "remove-vhost", true,
       [&](HeldSslHost& h, HeldPhpHost& p) {
         return text(delete_site_with_certificate(h, p, kDebian, test::account("alice"),
                                                  test::domain("shop.test"), std::nullopt));
       },
       install, "ok", "site 'shop.test' was not found",
       [&](HeldSslHost& h) {
         EXPECT_FALSE(h.site.file(kVhost));
         EXPECT_TRUE(h.material.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    HeldSslHost held(c.step, gate);
    held.certificate_tool = host.certificate_tool;
    held.key_tool = host.key_tool;
    HeldPhpHost held_php(c.step, gate);
    held_php.install("8.2");
    held_php.install("8.3");
    held.site.files[kVhost] = c.tls ? tls_vhost() : plain_vhost();
    if (c.tls) {
      held.put(kCert, "CERT old\n");
      held.put(kKey, "KEY old\n");
    }
    auto first = std::async(std::launch::async, [&] { return c.first(held, held_php); });
    gate.reached.get_future().wait();
    std::atomic<bool> second_answered{false};
    auto second = std::async(std::launch::async, [&] {
      auto answer = c.second(held, held_php);
      second_answered = true;
      return answer;
    });
    // Give an unlocked second call every chance to finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const bool overtook = second_answered;
    gate.open.set_value();
    EXPECT_EQ(first.get(), c.first_answer);
    EXPECT_EQ(second.get(), c.second_answer);
    EXPECT_FALSE(overtook);
    c.check(held);
  }
}

}  // namespace
}  // namespace qorin::ops::ssl
