// The certificate operations with the real host: openssl 3 proves and
// generates material, Debian's nginx validates every change, the systemctl
// stand-in answers the reloads. nginx's messages carry a timestamp, so they
// are matched by substring.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>

#include "core/log.hpp"
#include "ops/php/process_php_host.hpp"
#include "ops/ssl/certificate_state.hpp"
#include "ops/ssl/process_ssl_host.hpp"
#include "ops/ssl/sandbox_site.hpp"
#include "ops/ssl/ssl_operations.hpp"

namespace qorin::ops::ssl {
namespace {

using namespace testing;  // NOLINT: the sandbox site's names

class LogCapture {
 public:
  LogCapture() {
    log::configure({{"", log::Level::Trace}}, false);
    ::testing::internal::CaptureStdout();
  }
  std::string text() {
    log::flush();
    return ::testing::internal::GetCapturedStdout();
  }
};

class RealSsl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prepare_host();
    dir_ = new test::TempDir;
    rsa_ = new Made(make_pair(dir_->path(), "rsa", "-newkey rsa:2048"));
    other_ = new Made(make_pair(dir_->path(), "other", "-newkey rsa:2048"));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete rsa_;
    delete dir_;
  }
  void SetUp() override { reset_site(); }

  // The expiry as `date` reads openssl's own end date.
  static std::int64_t expected_expiry(const std::string& certificate_path) {
    return std::stoll(
        sh_out("date -u -d \"$(openssl x509 -noout -enddate -in " + certificate_path +
               " | cut -d= -f2)\" +%s"));
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline Made* rsa_ = nullptr;
  static inline Made* other_ = nullptr;
  ProcessSslHost host_;
};

TEST_F(RealSsl, InstallsEveryKindOfPairRootOnlyWhateverTheUmask) {
  const std::string d = dir_->path();
  sh("openssl genrsa -traditional -out " + d + "/trad.key 2048 2>/dev/null && openssl req -x509 "
     "-key " + d + "/trad.key -out " + d + "/trad.crt -subj /CN=shop.test -days 30");
  const Made traditional{test::read_file(d + "/trad.crt"), test::read_file(d + "/trad.key")};
  ASSERT_NE(traditional.key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  const Made ec = make_pair(d, "ec", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // A chain far beyond a pipe's buffer: openssl x509 reads the first
  // certificate and exits while the rest is still being fed.
  std::string chain = rsa_->certificate;
  while (chain.size() < 700 * 1024) chain += other_->certificate;

  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    mode_t umask;
  } cases[] = {
      {"rsa", rsa_->certificate, rsa_->key, 0022},
      {"ec", ec.certificate, ec.key, 0077},
      {"traditional rsa key", traditional.certificate, traditional.key, 0000},
      {"crlf", crlf(rsa_->certificate), crlf(rsa_->key), 0027},
      {"700 KB chain", chain, rsa_->key, 0022},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_site();
    const mode_t old = ::umask(c.umask);
    auto expiry = install_certificate(kAdapter, host_, shop(), CertificateMaterial(c.certificate, c.key));
    ::umask(old);
    ASSERT_TRUE(expiry) << expiry.error().message();
    EXPECT_EQ(*expiry, expected_expiry(kCert));
    EXPECT_EQ(test::read_file(kCert), CertificateMaterial(c.certificate, c.key).certificate_pem());
    EXPECT_EQ(test::read_file(kKey), CertificateMaterial(c.certificate, c.key).private_key_pem());
    EXPECT_EQ(mode_of(kCertDir), 0700u);
    EXPECT_EQ(mode_of("/etc/qorin/certificates") & 0022, 0u);  // made here, never writable to others
    EXPECT_EQ(mode_of(kKey), 0600u);
    EXPECT_EQ(mode_of(kCert), 0644u);
    for (const auto& p : {kCertDir, kKey, kCert}) EXPECT_TRUE(root_owned(p)) << p;
    EXPECT_EQ(test::read_file(kVhost), tls_vhost());
    EXPECT_TRUE(nginx_accepts());
    EXPECT_NE(calls_log().find("systemctl\treload\tnginx"), std::string::npos);
  }
}

TEST_F(RealSsl, ExpiryIsOpensslsEndDateWithAOneDigitDay) {
  using namespace std::chrono;
  const auto today = floor<days>(system_clock::now());
  const int until = (sys_days{year{2036} / December / 9} - today).count();
  const Made late = make_pair(dir_->path(), "late", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1",
                              until);
  test::write_file(dir_->path() + "/late-only.crt", late.certificate);
  ASSERT_NE(sh_out("openssl x509 -noout -enddate -in " + dir_->path() + "/late-only.crt")
                .find("notAfter=Dec  9 "),
            std::string::npos);
  auto expiry = certificate_expiry(kAdapter, host_, late.material());
  ASSERT_TRUE(expiry) << expiry.error().message();
  EXPECT_EQ(*expiry, expected_expiry(dir_->path() + "/late-only.crt"));
}

TEST_F(RealSsl, RefusedMaterialWritesNothingAndRunsNoNginx) {
  const std::string d = dir_->path();
  sh("openssl pkey -in " + d + "/rsa.key -aes256 -passout pass:secret -out " + d + "/enc.key");
  const std::string encrypted = test::read_file(d + "/enc.key");
  struct Case {
    const char* name;
    CertificateMaterial material;
    std::size_t code_index;
    std::string text;
  } cases[] = {
      {"another certificate's key", CertificateMaterial(rsa_->certificate, other_->key), 0,
       "the private key does not match the certificate"},
      {"not PEM", CertificateMaterial("hello", rsa_->key), 1, "Could not read certificate"},
      {"encrypted key", CertificateMaterial(rsa_->certificate, encrypted), 2,
       "the private key could not be parsed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_site();
    std::string logged;
    SslResult<std::int64_t> expiry = std::int64_t{0};
    {
      LogCapture capture;
      expiry = install_certificate(kAdapter, host_, shop(), c.material);
      logged = capture.text();
    }
    ASSERT_FALSE(expiry);
    EXPECT_EQ(expiry.error().index(), c.code_index);
    EXPECT_NE(expiry.error().message().find(c.text), std::string::npos) << expiry.error().message();
    EXPECT_FALSE(fs::exists(kCertDir));
    EXPECT_EQ(calls_log(), "");
    EXPECT_EQ(test::read_file(kVhost), plain_vhost());
    // What the key tool said about the key is never passed on.
    for (const char* secret : {"bad decrypt", "pass phrase", "password", "unable to load key"}) {
      EXPECT_EQ(expiry.error().message().find(secret), std::string::npos) << secret;
      EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }
  }
}

// The key tool's standard error holds nothing for the caller even when
// the tool fails loudly.
TEST_F(RealSsl, KeyToolErrorIsDropped) {
  auto ran = host_.run_with_private_key("/usr/bin/openssl", {"pkey", "-pubout", "-passin", "pass:"},
                                        "-----BEGIN PRIVATE KEY-----\nnot base64\n");
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->success);
  EXPECT_EQ(ran->stdout, "");
}

TEST_F(RealSsl, RefusedPairBringsBothOldFilesBackWithTheirModes) {
  ASSERT_TRUE(install_certificate(kAdapter, host_, shop(), rsa_->material()));
  const std::string old_cert = test::read_file(kCert), old_key = test::read_file(kKey);
  // An empty pass phrase passes the key check, but nginx asks for none.
  const std::string d = dir_->path();
  sh("openssl pkey -in " + d + "/other.key -aes256 -passout pass: -out " + d + "/empty.key");
  auto refused = install_certificate(kAdapter, host_, shop(),
                                     CertificateMaterial(other_->certificate,
                                                         test::read_file(d + "/empty.key")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<SslOpError::Validation>()) << refused.error().message();
  EXPECT_NE(refused.error().text().find("PEM_read_bio_PrivateKey"), std::string::npos);

  // A mismatched pair written straight through the host: nginx's own check.
  auto mismatched = host_.write_material(sites::SiteCertificate::for_domain(shop().domain),
                                         CertificateMaterial(other_->certificate, rsa_->key),
                                         {"/usr/sbin/nginx", {"-t"}},
                                         {"/usr/bin/systemctl", {"reload", "nginx"}}, false);
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().is<SslOpError::Validation>());
  EXPECT_NE(mismatched.error().text().find("key values mismatch"), std::string::npos)
      << mismatched.error().text();

  test::write_file(kStandins + "/systemctl.rc", "1");
  test::write_file(kStandins + "/systemctl.err", "nginx.service is not active\n");
  auto reload = install_certificate(kAdapter, host_, shop(), other_->material());
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error(), SslOpError(SslOpError::Reload{"nginx.service is not active\n"}));

  EXPECT_EQ(test::read_file(kCert), old_cert);
  EXPECT_EQ(test::read_file(kKey), old_key);
  EXPECT_EQ(mode_of(kKey), 0600u);
  EXPECT_EQ(mode_of(kCert), 0644u);
  fs::remove(kStandins + "/systemctl.rc");
  EXPECT_TRUE(nginx_accepts());
}

TEST_F(RealSsl, SameMaterialTwiceWritesNothing) {
  auto first = install_certificate(kAdapter, host_, shop(), rsa_->material());
  ASSERT_TRUE(first);
  struct stat before {};
  ASSERT_EQ(::stat(kCert.c_str(), &before), 0);
  fs::remove(kStandins + "/calls.log");
  auto again = install_certificate(kAdapter, host_, shop(),
                                   CertificateMaterial(rsa_->certificate + "\n\n", rsa_->key));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  struct stat after {};
  ASSERT_EQ(::stat(kCert.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // never renamed over
  EXPECT_EQ(calls_log(), "");
}

TEST_F(RealSsl, SuspendedSiteGetsTheMaterialAndKeepsItsVhost) {
  reset_site(suspended_vhost());
  ASSERT_TRUE(install_certificate(kAdapter, host_, shop(), rsa_->material()));
  EXPECT_EQ(test::read_file(kCert), rsa_->material().certificate_pem());
  EXPECT_EQ(test::read_file(kVhost), suspended_vhost());
}

TEST_F(RealSsl, SelfSignedPlaceholder) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto expiry = generate_self_signed(kAdapter, host_, shop());
  ASSERT_TRUE(expiry) << expiry.error().message();
  EXPECT_NEAR(static_cast<double>(*expiry - now), 3650.0 * 86400, 2 * 86400);
  const std::string shown = sh_out("openssl x509 -noout -subject -ext subjectAltName -in " + kCert);
  for (const char* part : {"CN = shop.test", "OU = qorin-self-signed", "DNS:shop.test",
                           "DNS:a.shop.test"}) {
    EXPECT_NE(shown.find(part), std::string::npos) << part << " in " << shown;
  }
  EXPECT_EQ(test::read_file(kMarker).size(), 78u);
  EXPECT_EQ(mode_of(kMarker), 0644u);
  EXPECT_EQ(mode_of(kKey), 0600u);
  EXPECT_EQ(test::read_file(kVhost), tls_vhost());
  EXPECT_TRUE(nginx_accepts());

  const std::string first = test::read_file(kCert);
  ASSERT_TRUE(generate_self_signed(kAdapter, host_, shop()));
  EXPECT_NE(test::read_file(kCert), first);
  EXPECT_TRUE(fs::exists(kMarker));
  auto state = certificate_state(host_, shop().domain);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (CertificateState{kCert, kKey, true, true}));
}

TEST_F(RealSsl, SelfSignedNeverReplacesAnInstalledCertificate) {
  // Also a self-issued one: the installation removed the marker.
  for (const Made* made : {rsa_, other_}) {
    reset_site();
    ASSERT_TRUE(install_certificate(kAdapter, host_, shop(), made->material()));
    auto refused = generate_self_signed(kAdapter, host_, shop());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SslOpError(SslOpError::AlreadyInstalled{"shop.test"}));
    EXPECT_EQ(test::read_file(kCert), made->material().certificate_pem());
  }
}

TEST_F(RealSsl, NoWorkingDirectoryRemains) {
  auto leftovers = [] {
    return sh_out("ls -a /etc/qorin/certificates | grep -c '^\\.qorin-self-signed-' || true");
  };
  ASSERT_TRUE(generate_self_signed(kAdapter, host_, shop()));
  EXPECT_EQ(leftovers(), "0\n");
  // openssl fails after it wrote the key.
  SelfSignedRequest bad{"/CN=shop.test", "subjectAltName=BOGUS:shop.test", "rsa:2048", 1};
  auto failed = host_.generate_material("/usr/bin/openssl", bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<SslOpError::CertificateUnparsable>()) << failed.error().message();
  EXPECT_EQ(leftovers(), "0\n");
  auto unstarted = host_.generate_material("/nonexistent/openssl", self_signed_request(shop()));
  ASSERT_FALSE(unstarted);
  EXPECT_TRUE(unstarted.error().is<SslOpError::ToolFailed>()) << unstarted.error().message();
  EXPECT_EQ(leftovers(), "0\n");
  EXPECT_EQ(mode_of("/etc/qorin/certificates"), 0700u);
}

// openssl refuses a common name over 64 bytes: a longer domain's
// placeholder is made all the same, named by its subjectAltName.
TEST_F(RealSsl, APlaceholderForADomainLongerThanACommonName) {
  const std::string domain = std::string(63, 'l') + "." + std::string(63, 'm') + ".test";
  auto made = host_.generate_material(
      "/usr/bin/openssl", self_signed_request(test::site("alice", domain, test::static_backend(), {})));
  ASSERT_TRUE(made) << made.error().message();
  test::write_file("/tmp/qorin-long-placeholder.pem", made->certificate_pem());
  const std::string names =
      sh_out("openssl x509 -noout -ext subjectAltName -in /tmp/qorin-long-placeholder.pem");
  // A placeholder is a leaf: no authority that could vouch for others.
  const std::string constraints =
      sh_out("openssl x509 -noout -ext basicConstraints,extendedKeyUsage -in "
             "/tmp/qorin-long-placeholder.pem");
  fs::remove("/tmp/qorin-long-placeholder.pem");
  EXPECT_NE(names.find("DNS:" + domain), std::string::npos) << names;
  EXPECT_NE(constraints.find("CA:FALSE"), std::string::npos) << constraints;
  EXPECT_NE(constraints.find("TLS Web Server Authentication"), std::string::npos) << constraints;
}

TEST_F(RealSsl, RemovalTakesTheVhostBackToPlainHttpFirst) {
  ASSERT_TRUE(generate_self_signed(kAdapter, host_, shop()));
  ASSERT_TRUE(remove_certificate(kAdapter, host_, shop()));
  EXPECT_EQ(test::read_file(kVhost), plain_vhost());
  EXPECT_FALSE(fs::exists(kCertDir));
  EXPECT_TRUE(nginx_accepts());

  auto none = remove_certificate(kAdapter, host_, shop());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), SslOpError(SslOpError::NoCertificate{"shop.test"}));
}

TEST_F(RealSsl, RemovalCases) {
  struct Case {
    const char* name;
    std::string vhost;
    bool lone_key;
    bool foreign_file;
  } cases[] = {
      {"suspended", suspended_vhost(), false, false},
      {"lone key", plain_vhost(), true, false},
      {"foreign file", plain_vhost(), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_site(c.vhost);
    ASSERT_TRUE(install_certificate(kAdapter, host_, shop(), rsa_->material()));
    if (c.lone_key) fs::remove(kCert);
    if (c.foreign_file) test::write_file(kCertDir + "/notes.txt", "mine\n");
    auto removed = remove_certificate(kAdapter, host_, shop());
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(test::read_file(kVhost), c.vhost);
    EXPECT_FALSE(fs::exists(kCert));
    EXPECT_FALSE(fs::exists(kKey));
    EXPECT_EQ(fs::exists(kCertDir), c.foreign_file);
  }
}

TEST_F(RealSsl, DeleteSiteWithAnUnremovableDirectoryWarns) {
  ASSERT_TRUE(install_certificate(kAdapter, host_, shop(), rsa_->material()));
  // The site is deleted while its vhost names the pair, so nginx -t still
  // passes after the vhost goes; then the pair cannot be removed.
  ASSERT_EQ(sh("mount --bind " + kCertDir + " " + kCertDir + " && mount -o remount,bind,ro " +
               kCertDir),
            0);
  php::ProcessPhpHost php_host;
  std::string logged;
  sites::SitesResult<void> deleted = core::Unit{};
  {
    LogCapture capture;
    deleted = delete_site_with_certificate(host_, php_host, kAdapter, shop().account,
                                           shop().domain, std::nullopt);
    logged = capture.text();
  }
  sh("umount " + kCertDir);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_FALSE(fs::exists(kVhost));
  EXPECT_TRUE(fs::exists(kKey));
  EXPECT_NE(logged.find("a private key for a site that no longer exists is still on disk"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("domain=shop.test"), std::string::npos) << logged;
  EXPECT_NE(logged.find("reason="), std::string::npos) << logged;
}

TEST_F(RealSsl, CertificateStateOfEachLayout) {
  fs::create_directories(kCertDir);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool present, self_signed;
  } cases[] = {
      {"pair", {{kCert, "c\n"}, {kKey, "k\n"}}, true, false},
      {"pair with marker", {{kCert, "c\n"}, {kKey, "k\n"}, {kMarker, "m\n"}}, true, true},
      {"marker only", {{kMarker, "m\n"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : {kCert, kKey, kMarker}) fs::remove(f);
    for (const auto& [path, text] : c.files) test::write_file(path, text);
    auto state = certificate_state(host_, shop().domain);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, (CertificateState{kCert, kKey, c.present, c.self_signed}));
  }
  test::write_file(kCert, "caf\xe9\n");
  test::write_file(kKey, "k\n");
  auto state = certificate_state(host_, shop().domain);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), SslOpError(SslOpError::WriteMaterial{"could not read " + kCert}));
}

}  // namespace
}  // namespace qorin::ops::ssl
