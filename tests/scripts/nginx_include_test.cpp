// The nginx include scripts/prepare-host installs (scripts/host-files/
// nginx-qorin.conf, copied here byte for byte) under Debian's nginx.conf,
// with the agent's rendered vhosts, served by a private nginx in the
// sandbox: long names beside many sites, and HTTPS for a name that has no
// TLS server of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ops/sites/render_vhost.hpp"
#include "ops/sites/site_values.hpp"
#include "support/private_services.hpp"
#include "support/read_back.hpp"
#include "support/sandbox_guard.hpp"
#include "templates/support/golden.hpp"

namespace qorin::ops::sites {
namespace {

namespace fs = std::filesystem;
using test::run_tool;
using test::tools::out_of;

const std::string kWork = "/run/qorin-nginx-include-test";

// One static site of `account`, its vhost rendered as the agent renders it,
// its page naming its domain. File names longer than a file system allows
// (a 253-byte domain plus ".conf") get short ones: what is tried here is
// nginx's view of the names, not the site area's file naming.
void add_site(const std::string& account, const std::string& name, bool tls = false,
              bool rsa = false) {
  auto in = test::site(account, name, test::static_backend(), {}, tls);
  auto paths = test::paths_of(in);
  if (name.size() > 200) {
    paths.vhost = fs::path(kVhostDirectory) / "long-name.conf";
    paths.access_log = paths.log_directory / "long-name.access.log";
    paths.error_log = paths.log_directory / "long-name.error.log";
    paths.document_root = fs::path("/home") / account / "sites" / "long-name";
  }
  fs::create_directories(paths.document_root);
  fs::create_directories(paths.log_directory);
  test::write_file(paths.document_root / "index.html", name + "\n");
  if (tls) {
    auto cert = SiteCertificate::for_domain(in.domain);
    fs::create_directories(cert.certificate.parent_path());
    std::vector<std::string> command = {"openssl", "req", "-x509", "-nodes", "-keyout",
                                        cert.private_key.string(), "-out", cert.certificate.string(),
                                        "-subj", "/CN=" + name, "-days", "2"};
    const std::vector<std::string> key =
        rsa ? std::vector<std::string>{"-newkey", "rsa:2048"}
            : std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
    command.insert(command.begin() + 3, key.begin(), key.end());
    auto made = run_tool(command);
    ASSERT_EQ(made.status, 0) << made.output;
  }
  test::write_file(paths.vhost, render_vhost(in, paths).value());
}

void add_suspended_site(const std::string& account, const std::string& name) {
  auto in = test::site(account, name, test::static_backend());
  auto paths = test::paths_of(in);
  fs::create_directories(paths.log_directory);
  test::write_file(paths.vhost, render_suspended_vhost(name, {}, paths).value());
}

// The page nginx serves on port 80 for `host`.
std::string page(const std::string& host) {
  return out_of("curl -s --max-time 10 -H 'Host: " + host + "' http://127.0.0.1/ 2>&1");
}

class NginxInclude : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::in_sandbox()) << "runs only in the sandbox";
    fs::remove_all(kVhostDirectory);
    fs::remove_all("/etc/qorin/certificates");
    fs::create_directories(kVhostDirectory);
    fs::create_directories(kWork);
    fs::copy_file(std::string(QORIN_SOURCE_DIR) + "/scripts/host-files/nginx-qorin.conf",
                  "/etc/nginx/conf.d/qorin.conf", fs::copy_options::overwrite_existing);
  }

  // nginx -t passes, then a private nginx serves the tree.
  void start() {
    auto checked = run_tool({"nginx", "-t", "-q"});
    ASSERT_EQ(checked.status, 0) << checked.output;
    auto started = test::start_nginx();
    ASSERT_TRUE(started.has_value()) << started.error();
    nginx_.emplace(std::move(started).value());
  }

  void TearDown() override {
    if (nginx_) nginx_->stop();
  }

  std::optional<test::PrivateService> nginx_;
};

// The longest valid domain (four labels, three of 63 bytes) among 50 sites
// whose names are 60 bytes long: each is accepted and served its own page.
TEST_F(NginxInclude, TheLongestNameIsServedBesideFiftyLongNames) {
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::string head = "site-" + std::to_string(100 + i) + "-";
    const std::string tail = ".example.test";
    names.push_back(head + std::string(60 - head.size() - tail.size(), 'n') + tail);
  }
  const std::string label(63, 'a');
  names.push_back(label + "." + label + "." + label + "." + std::string(61, 'b'));
  for (const auto& name : names) ASSERT_EQ(name.size(), name == names.back() ? 253u : 60u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(add_site(i % 2 ? "alice" : "bob", names[i]));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& name : names) EXPECT_EQ(page(name), name + "\n") << name;
}

// HTTPS to a name that no TLS server of the include holds never completes a
// handshake, so it can never show the certificate (and then the page) of the
// one tenant site that has TLS. That site itself still shakes hands.
TEST_F(NginxInclude, HttpsWithoutAServerOfItsOwnIsRefusedTheHandshake) {
  ASSERT_NO_FATAL_FAILURE(add_site("alice", "alice-shop.test", true));
  ASSERT_NO_FATAL_FAILURE(add_site("bob", "bob-plain.test"));
  ASSERT_NO_FATAL_FAILURE(add_suspended_site("bob", "bob-shop.test"));
  ASSERT_NO_FATAL_FAILURE(start());

  struct Row {
    std::string what;
    std::string address;
    std::string server_name;  // empty: no SNI at all
    bool handshake;
  };
  const Row rows[] = {
      {"the TLS site itself", "127.0.0.1:443", "alice-shop.test", true},
      {"the TLS site over IPv6", "[::1]:443", "alice-shop.test", true},
      {"a suspended site that had TLS", "127.0.0.1:443", "bob-shop.test", false},
      {"a suspended site over IPv6", "[::1]:443", "bob-shop.test", false},
      {"a site without TLS", "127.0.0.1:443", "bob-plain.test", false},
      {"a name no site has", "127.0.0.1:443", "nobody.test", false},
      {"no server name", "127.0.0.1:443", "", false},
      {"no server name over IPv6", "[::1]:443", "", false},
  };
  for (const Row& row : rows) {
    const std::string sni = row.server_name.empty() ? "-noservername" : "-servername " + row.server_name;
    const std::string out = out_of("openssl s_client -connect '" + row.address + "' " + sni +
                                   " </dev/null 2>&1; echo \"exit $?\"");
    const bool shook = out.find("\nexit 0\n") != std::string::npos;
    EXPECT_EQ(shook, row.handshake) << row.what << "\n" << out;
    if (!row.handshake) {
      EXPECT_EQ(out.find("alice-shop.test"), std::string::npos) << row.what << "\n" << out;
    } else {
      EXPECT_NE(out.find("subject=CN = alice-shop.test"), std::string::npos) << row.what << "\n" << out;
    }
  }
}

// With Debian's default site gone, HTTP for a name no site serves (a
// deleted site's name, the host's own address, no Host at all), over IPv4
// and IPv6, reaches the include's own server and never a tenant's page:
// nginx closes the connection without an answer. The sites themselves are
// still served.
TEST_F(NginxInclude, HttpWithoutASiteOfItsOwnReachesNoTenant) {
  const std::string debian_site = "/etc/nginx/sites-enabled/default";
  const std::string aside = kWork + "/debian-default-site";
  ASSERT_EQ(run_tool({"mv", debian_site, aside}).status, 0);
  struct PutBack {
    std::string from, to;
    ~PutBack() { (void)run_tool({"mv", from, to}); }
  } put_back{aside, debian_site};
  // Named so that the include reads them first of all the tenant sites.
  ASSERT_NO_FATAL_FAILURE(add_site("alice", "aaa-first.test"));
  ASSERT_NO_FATAL_FAILURE(add_site("alice", "alice-shop.test", true));
  ASSERT_NO_FATAL_FAILURE(add_site("bob", "bob-plain.test"));
  ASSERT_NO_FATAL_FAILURE(start());

  struct Row {
    std::string what;
    std::string request;  // curl's arguments
  };
  const Row rows[] = {
      {"a name no site has", "-H 'Host: deleted-site.test' http://127.0.0.1/"},
      {"a name no site has, over IPv6", "-H 'Host: deleted-site.test' 'http://[::1]/'"},
      {"the host's own address", "http://127.0.0.1/"},
      {"the host's own IPv6 address", "'http://[::1]/'"},
      {"localhost", "-H 'Host: localhost' http://127.0.0.1/"},
      {"no Host at all", "-0 -H 'Host:' http://127.0.0.1/"},
  };
  for (const Row& row : rows) {
    const std::string out =
        out_of("curl -s -S --max-time 10 " + row.request + " 2>&1; echo \"exit $?\"");
    // 52: the server closed the connection without a reply (444).
    EXPECT_NE(out.find("exit 52"), std::string::npos) << row.what << "\n" << out;
    for (const char* site : {"aaa-first.test", "alice-shop.test", "bob-plain.test"}) {
      EXPECT_EQ(out.find(site), std::string::npos) << row.what << "\n" << out;
    }
  }
  for (const char* site : {"aaa-first.test", "bob-plain.test"}) {
    EXPECT_EQ(page(site), std::string(site) + "\n") << site;
  }
  EXPECT_NE(page("alice-shop.test").find("301 Moved Permanently"), std::string::npos);
}

// TLS 1.2 agrees only on forward secrecy with an AEAD cipher, for an ECDSA
// and an RSA certificate alike; a client that offers nothing else gets no
// handshake. TLS 1.3 is unchanged.
TEST_F(NginxInclude, TlsOffersForwardSecrecyWithAeadCiphersAlone) {
  ASSERT_NO_FATAL_FAILURE(add_site("alice", "alice-ec.test", true));
  ASSERT_NO_FATAL_FAILURE(add_site("bob", "bob-rsa.test", true, true));
  ASSERT_NO_FATAL_FAILURE(start());

  struct Row {
    std::string site;
    std::string offer;  // s_client's protocol and cipher arguments
    bool handshake;
  };
  const Row rows[] = {
      {"alice-ec.test", "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"alice-ec.test", "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"alice-ec.test", "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"alice-ec.test", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", false},
      {"alice-ec.test", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", false},
      {"alice-ec.test", "-tls1_2 -cipher ECDHE-ECDSA-AES128-CCM8", false},
      {"alice-ec.test", "-tls1_2 -cipher ECDHE-ECDSA-CAMELLIA128-SHA256", false},
      {"alice-ec.test", "-tls1_2 -cipher ECDHE-ECDSA-ARIA128-GCM-SHA256", false},
      {"alice-ec.test", "-tls1_3", true},
      {"bob-rsa.test", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
      {"bob-rsa.test", "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true},
      {"bob-rsa.test", "-tls1_2 -cipher AES128-GCM-SHA256", false},
      {"bob-rsa.test", "-tls1_2 -cipher AES256-SHA", false},
      {"bob-rsa.test", "-tls1_2 -cipher ECDHE-RSA-AES256-SHA", false},
      {"bob-rsa.test", "-tls1_2 -cipher ECDHE-RSA-ARIA256-GCM-SHA384", false},
      {"bob-rsa.test", "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", false},
      {"bob-rsa.test", "-tls1_3", true},
  };
  for (const Row& row : rows) {
    const std::string out = out_of("openssl s_client -connect 127.0.0.1:443 -servername " + row.site +
                                   " " + row.offer + " </dev/null 2>&1; echo \"exit $?\"");
    const bool shook = out.find("\nexit 0\n") != std::string::npos;
    EXPECT_EQ(shook, row.handshake) << row.site << " " << row.offer << "\n" << out;
  }
}

// Whatever a suspended site answers is sent as text with nosniff: the
// refusal at any path (an extension nginx knows included) and an ACME token.
TEST_F(NginxInclude, ASuspendedSiteServesTextBrowsersDoNotSniff) {
  ASSERT_NO_FATAL_FAILURE(add_suspended_site("bob", "bob-shop.test"));
  const auto paths = test::paths_of(test::site("bob", "bob-shop.test", test::static_backend()));
  fs::create_directories(paths.document_root / ".well-known" / "acme-challenge");
  test::write_file(paths.document_root / ".well-known" / "acme-challenge" / "token-1", "token-1.key\n");
  ASSERT_NO_FATAL_FAILURE(start());

  struct Row {
    std::string path;
    std::string status;
    std::string body;
  };
  const Row rows[] = {
      {"/", "403", "This site has been suspended."},
      {"/index.html", "403", "This site has been suspended."},
      {"/photo.jpg", "403", "This site has been suspended."},
      {"/download.zip", "403", "This site has been suspended."},
      {"/.well-known/acme-challenge/token-1", "200", "token-1.key\n"},
      {"/.well-known/acme-challenge/page.html", "403", "This site has been suspended."},
  };
  for (const Row& row : rows) {
    const std::string head = out_of("curl -s --max-time 10 -o /dev/null -D - -H 'Host: bob-shop.test' "
                                    "http://127.0.0.1" + row.path);
    const std::string body =
        out_of("curl -s --max-time 10 -H 'Host: bob-shop.test' http://127.0.0.1" + row.path);
    EXPECT_EQ(head.rfind("HTTP/1.1 " + row.status + " ", 0), 0u) << row.path << "\n" << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << row.path << "\n" << head;
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos)
        << row.path << "\n" << head;
    EXPECT_EQ(body, row.body) << row.path;
  }
}

}  // namespace
}  // namespace qorin::ops::sites
