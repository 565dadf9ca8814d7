// Every rendering the site operations write must load in Debian's own nginx
// configuration once the installer's include line is in place: the three
// backends with and without a certificate, and the suspended site.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ops/sites/render_vhost.hpp"
#include "ops/sites/site_values.hpp"
#include "templates/support/golden.hpp"

namespace qorin::ops::sites {
namespace {

namespace fs = std::filesystem;
using test::run_tool;

// Checks configurations by running the installed nginx on the machine's real /etc tree, so the
// process needs write access to /etc and /var/log. SetUp hooks the vhost directory into
// nginx.conf, then each test passes its texts one by one to expect_accepted, which writes the
// file, runs nginx over the whole configuration and removes it. Where a text names a certificate,
// make_certificate must run first, because nginx loads the certificate and key while testing.
class DebianNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string conf = test::read_file("/etc/nginx/nginx.conf");
    const std::string anchor = "\tinclude /etc/nginx/sites-enabled/*;\n";
    auto at = conf.find(anchor);
    // Going on with npos would wrap the offset below to a small number and put the include near
    // the top of the file. A fatal failure here also keeps the test body from running.
    ASSERT_NE(at, std::string::npos);
    conf.insert(at + anchor.size(), "\tinclude /etc/qorin/nginx/sites/*.conf;\n");
    test::write_file("/etc/nginx/nginx.conf", conf);
    fs::create_directories(kVhostDirectory);
    // nginx opens its log files even under -t and does not create missing directories.
    fs::create_directories("/var/log/qorin/sites/alice");
  }

  void make_certificate(const CreateSiteInput& in) {
    auto cert = SiteCertificate::for_domain(in.domain);
    fs::create_directories(cert.certificate.parent_path());
    // The key is left unencrypted by -nodes, so nginx can load it without asking for a passphrase.
    auto made = run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                          cert.private_key.string(), "-out", cert.certificate.string(), "-subj",
                          "/CN=" + in.domain.str(), "-days", "2"});
    ASSERT_EQ(made.status, 0) << made.output;
  }

  void expect_accepted(const std::string& path, const std::string& text) {
    test::write_file(path, text);
    auto run = run_tool({"nginx", "-t", "-q"});
    // A non-fatal check, so the remove below still runs; a rejected file left behind would fail
    // every later check too.
    EXPECT_EQ(run.status, 0) << run.output << "\n--- " << path << " ---\n" << text;
    fs::remove(path);
  }
};

TEST_F(DebianNginx, AcceptsEveryRendering) {
  int n = 0;
  for (bool cert : {false, true}) {
    for (const auto& backend :
         {test::static_backend(), test::php_backend("8.2"), test::proxy_backend("127.0.0.1:8080")}) {
      // The counter gives s0 to s2 without a certificate and s3 to s5 with one, so no two
      // renderings share a domain.
      auto in = test::site("alice", "s" + std::to_string(n++) + ".example.com", backend,
                           {"www.example.com"}, cert);
      if (cert) make_certificate(in);
      auto paths = test::paths_of(in);
      expect_accepted(paths.vhost, render_vhost(in, paths).value());
    }
  }
  auto in = test::site("alice", "example.com", test::static_backend(), {"www.example.com"});
  auto paths = test::paths_of(in);
  expect_accepted(paths.vhost,
                  render_suspended_vhost("example.com", {"www.example.com"}, paths).value());
}

// The hand-written golden files themselves, each alone in the tree.
TEST_F(DebianNginx, AcceptsEveryGoldenFile) {
  struct Row {
    std::string golden;
    std::string certified;  // the domain whose certificate the file names
  };
  const Row rows[] = {
      {"static_plain.conf", ""},
      {"static_tls.conf", "static.example.com"},
      {"php_plain.conf", ""},
      {"php_tls.conf", "shop.example.org"},
      {"proxy_plain.conf", ""},
      {"proxy_tls.conf", "app.example.net"},
      {"suspended.conf", ""},
  };
  for (const auto& r : rows) {
    if (!r.certified.empty()) {
      // Only the domain matters here; make_certificate reads neither the account nor the backend.
      make_certificate(test::site("alice", r.certified, test::static_backend()));
    }
    // The golden name keeps its .conf ending, which the include's *.conf pattern needs to load it.
    expect_accepted(std::string(kVhostDirectory) + "/" + r.golden,
                    test::read_file(std::string(QORIN_SOURCE_DIR) + "/tests/ops/sites/golden/" + r.golden));
  }
}

}  // namespace
}  // namespace qorin::ops::sites
