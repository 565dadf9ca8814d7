// The certificate model: normalised material, the error texts and
// conversions, and what certificate_state reports for each file layout.
#include <gtest/gtest.h>

#include "ops/sites/site_values.hpp"
#include "ops/ssl/certificate_state.hpp"
#include "ops/ssl/fake_host.hpp"
#include "ops/ssl/sites_named_by_nginx.hpp"
#include "ops/ssl/ssl_op_error.hpp"

namespace qorin::ops::ssl {
namespace {

TEST(CertificateMaterial, TrailingWhitespaceBecomesOneLineFeedAndLeadingStays) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"PEM", "PEM\n"},
      {"PEM\n", "PEM\n"},
      {"PEM\r\n\r\n  \t\n", "PEM\n"},
      {"\n  PEM \n", "\n  PEM\n"},
      {"", "\n"},
      {"A\r\nB\r\n", "A\r\nB\n"},  // CRLF inside stays for openssl to read
  };
  for (const auto& c : cases) {
    CertificateMaterial m(c.in, c.in);
    EXPECT_EQ(m.certificate_pem(), c.out) << c.in;
    EXPECT_EQ(m.private_key_pem(), c.out) << c.in;
  }
  EXPECT_EQ(CertificateMaterial("C", "K"), CertificateMaterial("C\n\n", "K \n"));
  EXPECT_NE(CertificateMaterial("C", "K"), CertificateMaterial("C", "K2"));
}

TEST(SslOpError, MessagesFillTheCarriedText) {
  struct Case {
    SslOpError error;
    std::string message;
  } cases[] = {
      {SslOpError::KeyMismatch{}, "the private key does not match the certificate"},
      {SslOpError::CertificateUnparsable{"bad"}, "the certificate could not be parsed: bad"},
      {SslOpError::KeyUnparsable{}, "the private key could not be parsed"},
      {SslOpError::ExpiryUnreadable{"x"}, "the certificate's expiry could not be read: x"},
      {SslOpError::ToolFailed{"x"}, "could not run the certificate tool: x"},
      {SslOpError::SiteNotFound{"a.test"}, "site 'a.test' was not found"},
      {SslOpError::NoCertificate{"a.test"}, "no certificate is installed for 'a.test'"},
      {SslOpError::AlreadyInstalled{"a.test"}, "a certificate is already installed for 'a.test'"},
      {SslOpError::WriteMaterial{"x"}, "failed to write the certificate material: x"},
      {SslOpError::Validation{"out"}, "nginx validation failed: out"},
      {SslOpError::Reload{"out"}, "nginx reload failed: out"},
      {SslOpError::Render{"x"}, "failed to render the site configuration: x"},
      {SslOpError::WriteSite{"x"}, "failed to write the site configuration: x"},
      {SslOpError::NameTaken{"b.test"}, "site 'b.test' already exists"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(SslOpError, ConvertsWriteAndSiteErrors) {
  using W = safe_write::SafeWriteError;
  using S = sites::SitesOpError;
  EXPECT_EQ(SslOpError::from_safe_write(W::Validation{"emerg"}),
            SslOpError(SslOpError::Validation{"emerg"}));
  EXPECT_EQ(SslOpError::from_safe_write(W::Reload{"r"}), SslOpError(SslOpError::Reload{"r"}));
  const W swap = W::Swap{};
  EXPECT_EQ(SslOpError::from_safe_write(swap),
            SslOpError(SslOpError::WriteMaterial{swap.message()}));

  EXPECT_EQ(SslOpError::from_sites(S::NotFound{"d"}), SslOpError(SslOpError::SiteNotFound{"d"}));
  EXPECT_EQ(SslOpError::from_sites(S::Validation{"v"}), SslOpError(SslOpError::Validation{"v"}));
  EXPECT_EQ(SslOpError::from_sites(S::Reload{"r"}), SslOpError(SslOpError::Reload{"r"}));
  EXPECT_EQ(SslOpError::from_sites(S::Render{"x"}), SslOpError(SslOpError::Render{"x"}));
  EXPECT_EQ(SslOpError::from_sites(S::AlreadyExists{"n"}), SslOpError(SslOpError::NameTaken{"n"}));
  const S outside = S::OutsideHome{"path not found"};
  EXPECT_EQ(SslOpError::from_sites(outside), SslOpError(SslOpError::WriteSite{outside.message()}));
}

TEST(CertificateState, ReportsEachLayout) {
  const auto domain = test::domain("shop.test");
  const std::string dir = "/etc/qorin/certificates/shop.test/";
  const std::string cert = dir + "fullchain.pem", key = dir + "privkey.pem",
                    marker = dir + "self-signed.marker";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool present;
    bool self_signed;
  } cases[] = {
      {"nothing", {}, false, false},
      {"pair", {cert, key}, true, false},
      {"pair with marker", {cert, key, marker}, true, true},
      {"marker only", {marker}, false, false},
      {"certificate and marker", {cert, marker}, false, false},
      {"key only", {key}, false, false},
  };
  for (const auto& c : cases) {
    testing::FakeSslHost host;
    for (const auto& f : c.files) host.put(f, "text\n");
    auto state = certificate_state(host, domain);
    ASSERT_TRUE(state) << c.name;
    EXPECT_EQ(*state, (CertificateState{cert, key, c.present, c.self_signed})) << c.name;
  }
}

TEST(CertificateState, AnUnreadableFileIsAnErrorNotAnAbsence) {
  const auto domain = test::domain("shop.test");
  const std::string dir = "/etc/qorin/certificates/shop.test/";
  for (const std::string bad : {"fullchain.pem", "privkey.pem", "self-signed.marker"}) {
    testing::FakeSslHost host;
    for (const std::string f : {"fullchain.pem", "privkey.pem", "self-signed.marker"}) {
      host.put(dir + f, "text\n");
    }
    host.unreadable.insert(dir + bad);
    auto state = certificate_state(host, domain);
    ASSERT_FALSE(state) << bad;
    EXPECT_EQ(state.error(), SslOpError(SslOpError::WriteMaterial{"could not read " + dir + bad}));
  }
}

TEST(SitesNamedByNginx, TheDomainsOfTheFilesNginxRefused) {
  struct Case {
    const char* output;
    std::vector<std::string> sites;
  } cases[] = {
      {"nginx: [emerg] SSL_CTX_use_PrivateKey(\"/etc/qorin/certificates/shop.test/privkey.pem\") "
       "failed (SSL: error:05800074:x509 certificate routines::key values mismatch)\n"
       "nginx: configuration file /etc/nginx/nginx.conf test failed\n",
       {"shop.test"}},
      {"nginx: [emerg] unknown directive \"x\" in /etc/qorin/nginx/sites/a-b.example.com.conf:3\n"
       "nginx: [emerg] cannot load certificate \"/etc/qorin/certificates/c.test/fullchain.pem\"\n"
       "in /etc/qorin/nginx/sites/a-b.example.com.conf:9\n",
       {"a-b.example.com", "c.test"}},
      // Neither a site's file nor a name: nothing.
      {"nginx: [emerg] unexpected end of file in /etc/nginx/conf.d/qorin.conf:1\n", {}},
      {"/etc/qorin/certificates/.qorin-pair-Ab12/privkey.pem /etc/qorin/nginx/sites/.conf "
       "/etc/qorin/certificates/shop.test", {}},
      {"/etc/qorin/nginx/sites/shop.test.conf.bak /etc/qorin/certificates/x;y/privkey.pem", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sites_named_by_nginx(c.output), c.sites) << c.output;
  }
}

}  // namespace
}  // namespace qorin::ops::ssl
