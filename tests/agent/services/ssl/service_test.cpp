// The SSL service's error table, and its three methods over an in-memory
// host: checks before any work, the material as sent, the codes and
// details the panel reads.
#include <gtest/gtest.h>

#include "agent/services/call_method.hpp"
#include "agent/services/ssl/ssl_service.hpp"
#include "agent/services/ssl/ssl_status.hpp"
#include "ops/php/fake_host.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/site_values.hpp"
#include "ops/ssl/fake_host.hpp"

namespace qorin::agent::services {
namespace {

using E = ops::ssl::SslOpError;
using testing::call_method;
using CommandOutcome = core::command_outcome::CommandOutcome;

// Validation and Reload are the only rows whose text reaches the detail. ToolFailed and
// WriteMaterial carry text too, but expect an empty detail.
TEST(SslStatus, EveryRow) {
  struct Row {
    E error;
    int code;
    std::string detail;
  };
  const Row rows[] = {
      {E::KeyMismatch{}, 1, ""},
      {E::CertificateUnparsable{"Could not read certificate"}, 1, ""},
      {E::KeyUnparsable{}, 1, ""},
      {E::ExpiryUnreadable{"x"}, 5, ""},
      {E::ToolFailed{"x"}, 5, ""},
      {E::SiteNotFound{"a.test"}, 3, ""},
      {E::NoCertificate{"a.test"}, 3, ""},
      {E::AlreadyInstalled{"a.test"}, 2, ""},
      {E::WriteMaterial{"x"}, 5, ""},
      {E::Validation{"key values mismatch\n"}, 4, "key values mismatch\n"},
      {E::Reload{"down"}, 5, "down"},
      {E::Render{"r"}, 5, ""},
      {E::WriteSite{"w"}, 5, ""},
      {E::NameTaken{"b.test"}, 2, ""},
  };
  // Ties the table to the error's variant: an alternative added without a row here stops the test
  // before the loop.
  ASSERT_EQ(std::size(rows), std::variant_size_v<E::Variant>);
  for (const auto& r : rows) {
    auto e = ssl_status::to_agent_error(r.error);
    EXPECT_EQ(e.code(), r.code) << r.error.message();
    EXPECT_EQ(e.message(), r.error.message());
    EXPECT_EQ(e.detail(), r.detail) << r.error.message();
  }
}

// The key of the vhost in the fake host's file map. It has to be the path the service works out
// for shop.test, or the site would not be found.
const std::string kVhost = "/etc/qorin/nginx/sites/shop.test.conf";

// The service runs over a fake host that holds one site, shop.test of alice, without a
// certificate. The fixture and the service share that host, so a test can change its tools and
// results after the service is built and read its files and calls afterwards.
class SslServiceOverFake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto in = test::site("alice", "shop.test", test::static_backend());
    host->site.files[kVhost] = ops::sites::render_vhost(in, test::paths_of(in)).value();
    // The tool is told what to print by its third argument. The "public key" is the certificate's
    // own text behind "PUB ", and the key tool below answers in the same way, so a certificate and
    // a key match exactly when their texts do.
    host->certificate_tool = [](const std::vector<std::string>& args,
                                const std::string& certificate) -> ops::ssl::SslResult<CommandOutcome> {
      CommandOutcome o;
      if (args[2] == "-pubkey") o.stdout = "PUB " + certificate;
      // One day after the Unix epoch, so the expiry expected in the replies is 86400.
      if (args[2] == "-enddate") o.stdout = "notAfter=Jan  2 00:00:00 1970 GMT\n";
      return o;
    };
    host->key_tool = [](const std::vector<std::string>&,
                        const std::string& key) -> ops::ssl::SslResult<ops::ssl::KeyToolOutput> {
      return ops::ssl::KeyToolOutput{"PUB " + key, true};
    };
  }
  // Works for the install, remove and generate requests alike, since all three have these fields.
  // Backend type 1 agrees with the static site that SetUp stores.
  template <class Req>
  Req request(const std::string& account = "alice") {
    Req r;
    r.set_account_username(account);
    r.set_domain("shop.test");
    r.mutable_site()->set_backend_type(1);
    return r;
  }

  // Must stay above `impl`: members are initialised in the order they are declared, and the
  // service is built from this pointer.
  std::shared_ptr<ops::ssl::testing::FakeSslHost> host =
      std::make_shared<ops::ssl::testing::FakeSslHost>();
  SslServiceImpl impl{host, ops::php::testing::kDebian};
};

TEST_F(SslServiceOverFake, InstallAnswersTheExpiry) {
  auto r = request<v1::InstallCertificateRequest>();
  r.set_certificate_pem("SAME");
  // The key is sent with two newlines at its end and the certificate with none. They must still
  // match, and the stored key must end in exactly one.
  r.set_private_key_pem("SAME\n\n");
  auto reply = call_method(impl, &SslServiceImpl::install_certificate, r);
  ASSERT_TRUE(reply.has_ok()) << reply.error().message();
  EXPECT_EQ(reply.ok().expires_at_unix(), 86400);
  EXPECT_EQ(host->file("/etc/qorin/certificates/shop.test/privkey.pem"), "SAME\n");
}

// The tools answer "PUB ONE" and "PUB TWO", so the comparison fails although each half can be
// read.
TEST_F(SslServiceOverFake, MismatchIsCodeOneWithAnEmptyDetail) {
  auto r = request<v1::InstallCertificateRequest>();
  r.set_certificate_pem("ONE");
  r.set_private_key_pem("TWO");
  auto reply = call_method(impl, &SslServiceImpl::install_certificate, r);
  ASSERT_TRUE(reply.has_error());
  EXPECT_EQ(reply.error().code(), 1);
  EXPECT_EQ(reply.error().message(), "the private key does not match the certificate");
  EXPECT_EQ(reply.error().detail(), "");
}

TEST_F(SslServiceOverFake, NginxRefusalIsCodeFourWithItsOutput) {
  // A non-zero status makes the configuration check fail after the material itself has passed, and
  // the output must reach the detail unchanged, with its newline.
  host->site.validate_status = 1;
  host->site.validate_stderr = "nginx: [emerg] key values mismatch\n";
  auto r = request<v1::InstallCertificateRequest>();
  r.set_certificate_pem("SAME");
  r.set_private_key_pem("SAME");
  auto reply = call_method(impl, &SslServiceImpl::install_certificate, r);
  ASSERT_TRUE(reply.has_error());
  EXPECT_EQ(reply.error().code(), 4);
  EXPECT_EQ(reply.error().detail(), "nginx: [emerg] key values mismatch\n");
}

// Each request has one fault: the account, the missing site description or the domain. The two
// call logs at the end, of the host and of the site host inside it, must be empty, which shows
// that refusal comes before the host is touched.
TEST_F(SslServiceOverFake, InvalidRequestsAnswerCodeOneBeforeAnyWork) {
  auto bad_account = request<v1::RemoveCertificateRequest>("Alice!");
  auto no_site = request<v1::GenerateSelfSignedRequest>();
  no_site.clear_site();
  auto bad_domain = request<v1::InstallCertificateRequest>();
  bad_domain.set_domain("not a domain");
  EXPECT_EQ(call_method(impl, &SslServiceImpl::remove_certificate, bad_account).error().code(), 1);
  EXPECT_EQ(call_method(impl, &SslServiceImpl::generate_self_signed, no_site).error().code(), 1);
  EXPECT_EQ(call_method(impl, &SslServiceImpl::install_certificate, bad_domain).error().code(), 1);
  EXPECT_TRUE(host->calls().empty());
  EXPECT_TRUE(host->site.calls().empty());
}

// The order matters: the first removal needs a site without a certificate, and the second succeeds
// only because one was generated in between.
TEST_F(SslServiceOverFake, RemoveAndGenerateAnswer) {
  auto removed = call_method(impl, &SslServiceImpl::remove_certificate,
                             request<v1::RemoveCertificateRequest>());
  ASSERT_TRUE(removed.has_error());
  EXPECT_EQ(removed.error().code(), 3);
  EXPECT_EQ(removed.error().message(), "no certificate is installed for 'shop.test'");

  // Both halves are "GEN", so they pass the same key comparison as an installed pair, and the fake
  // certificate tool supplies the expiry.
  host->generator = [](const ops::ssl::SelfSignedRequest&) {
    return ops::ssl::SslResult<ops::ssl::CertificateMaterial>(
        ops::ssl::CertificateMaterial("GEN", "GEN"));
  };
  auto generated = call_method(impl, &SslServiceImpl::generate_self_signed,
                               request<v1::GenerateSelfSignedRequest>());
  ASSERT_TRUE(generated.has_ok()) << generated.error().message();
  EXPECT_EQ(generated.ok().expires_at_unix(), 86400);
  ASSERT_TRUE(call_method(impl, &SslServiceImpl::remove_certificate,
                          request<v1::RemoveCertificateRequest>())
                  .has_ok());
  // The stored vhost was rendered for alice. Asking as bob gives the plain not-found answer, which
  // does not tell him that another account has the site.
  auto foreign = call_method(impl, &SslServiceImpl::generate_self_signed,
                             request<v1::GenerateSelfSignedRequest>("bob"));
  ASSERT_TRUE(foreign.has_error());
  EXPECT_EQ(foreign.error().code(), 3);
  EXPECT_EQ(foreign.error().message(), "site 'shop.test' was not found");
}

}  // namespace
}  // namespace qorin::agent::services
