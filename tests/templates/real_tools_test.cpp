// The programs that load the rendered files must accept them: every nginx
// site variant under `nginx -t`, every pool under `php-fpm8.2 -t`, and the
// firewall files under `nft -c`. Runs inside the test sandbox, which has its
// own network namespace, users and /etc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "templates/nftables/nftables_bans_table.hpp"
#include "templates/nftables/nftables_ruleset.hpp"
#include "templates/nginx/php_site.hpp"
#include "templates/nginx/proxy_site.hpp"
#include "templates/nginx/site_body.hpp"
#include "templates/nginx/static_site.hpp"
#include "templates/nginx/suspended_site.hpp"
#include "templates/php_fpm/pool.hpp"

namespace qorin::templates {
namespace {

using test::ok;
using test::pool_fixture;
using test::run_tool;
using test::TempDir;
using test::write_file;

// Keeps the certificate, key, logs and site files in one temporary directory. GoogleTest builds a
// new fixture object for each test, so no test sees another's files. body() and ssl() put these
// paths into the template inputs, and expect_accepted() loads the rendered result.
class NginxAccepts : public ::testing::Test {
 protected:
  // Makes a real key pair because nginx -t loads the certificate and key that a site names;
  // made-up paths would fail for a reason unrelated to the template.
  void SetUp() override {
    key_ = dir_ / "privkey.pem";
    cert_ = dir_ / "fullchain.pem";
    // -nodes leaves the key unencrypted, so nginx can load it without a passphrase.
    auto made = run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_, "-out",
                          cert_, "-subj", "/CN=example.com", "-days", "2"});
    // A fatal failure in SetUp keeps the test body from running, so a missing certificate is not
    // reported as a rejected site.
    ASSERT_EQ(made.status, 0) << made.output;
    access_ = dir_ / "access.log";
    error_ = dir_ / "error.log";
    root_ = dir_ / "public";
  }

  // Loads `site` from a minimal main configuration, as the web server's own
  // configuration test would after a real write.
  void expect_accepted(const std::string& site) {
    // Each call overwrites the three files, so one directory serves all variants as long as they
    // are checked one after another.
    write_file(dir_ / "site.conf", site);
    // nginx resolves a relative include against the directory of its main configuration file, so
    // the parameters must lie beside nginx.conf.
    write_file(dir_ / "fastcgi_params", test::read_file("/etc/nginx/fastcgi_params"));
    // The events block is there, although empty, because nginx refuses a configuration without
    // one. The pid and error log are moved into the temporary directory.
    write_file(dir_ / "nginx.conf", "pid " + (dir_ / "nginx.pid") + ";\n" +
                                        "error_log " + (dir_ / "main-error.log") + ";\n" +
                                        "events {}\n"
                                        "http {\n"
                                        "    include " + (dir_ / "site.conf") + ";\n"
                                        "}\n");
    // -e names the log used before the configuration is read; without it nginx would first try its
    // built-in path.
    auto run = run_tool({"nginx", "-t", "-q", "-p", dir_.path(), "-e", dir_ / "main-error.log",
                         "-c", dir_ / "nginx.conf"});
    EXPECT_EQ(run.status, 0) << run.output << "\n--- site ---\n" << site;
  }

  // Both arguments absent gives a static body. The last value is 8 * 1048576 = 8388608.
  nginx::SiteBody body(std::optional<std::string_view> socket,
                       std::optional<std::string_view> upstream) const {
    return nginx::SiteBody{access_, error_, root_, socket, upstream, 8u << 20};
  }
  // The block always names example.com, the domain of every site in these tests and of the
  // certificate made in SetUp.
  nginx::SslBlock ssl(const std::vector<std::string_view>& aliases,
                      const std::string& body_text) const {
    return nginx::SslBlock{"example.com", aliases, cert_, key_, body_text};
  }

  TempDir dir_;
  std::string key_, cert_, access_, error_, root_;
};

// Loads eight files: four kinds of site, each without and with a certificate. The nested traces
// name the failing pair.
TEST_F(NginxAccepts, EveryKindWithAndWithoutCertificate) {
  const std::vector<std::string_view> aliases{"www.example.com", "static.example.com"};
  struct Kind {
    const char* name;
    std::optional<std::string_view> socket;
    std::optional<std::string_view> upstream;
  };
  // The IPv6 upstream is in brackets so that its port can be told from the address.
  const Kind kinds[] = {{"static", std::nullopt, std::nullopt},
                        {"php", "/run/php/php8.2-fpm-acct.sock", std::nullopt},
                        {"proxy ipv4", std::nullopt, "127.0.0.1:8080"},
                        {"proxy ipv6", std::nullopt, "[::1]:3000"}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::string b = ok(body(kind.socket, kind.upstream).render_config());
    for (bool tls : {false, true}) {
      SCOPED_TRACE(tls ? "with certificate" : "without certificate");
      // Created anew on each pass, so it is empty without a certificate and no block is left over
      // from another variant.
      std::optional<nginx::SslBlock> block;
      if (tls) block = ssl(aliases, b);
      // The upstream is tested before the socket, the same precedence the rendered body follows.
      if (kind.upstream) {
        expect_accepted(ok(nginx::ProxySite{"example.com", aliases, root_, b, block}.render_config()));
      } else if (kind.socket) {
        expect_accepted(ok(nginx::PhpSite{"example.com", aliases, root_, b, block}.render_config()));
      } else {
        // The static site itself gets no aliases, but with a certificate its TLS block still lists
        // both.
        expect_accepted(ok(nginx::StaticSite{"example.com", {}, root_, b, block}.render_config()));
      }
    }
  }
}

TEST_F(NginxAccepts, SuspendedSite) {
  expect_accepted(ok(nginx::SuspendedSite{"example.com", {"www.example.com"}, root_, access_, error_}
                         .render_config()));
}

TEST(PhpFpmAccepts, PoolsWithAndWithoutOverrides) {
  TempDir dir;
  // The pool runs as the account, which must exist for the test to pass.
  auto added = run_tool({"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "acct"});
  // useradd exits with 9 when the name is already in use, which is as good as having just created
  // it.
  ASSERT_TRUE(added.status == 0 || added.status == 9) << added.output;

  php_fpm::Pool pool = pool_fixture();

  // The first variant is the plain pool; the second adds three overrides, among them a switch
  // value beside the sizes.
  std::vector<std::vector<php_fpm::PoolOverride>> variants{
      {}, {{"memory_limit", "256M"}, {"upload_max_filesize", "64M"}, {"display_errors", "Off"}}};
  for (const auto& overrides : variants) {
    // The assignment replaces the whole list, so nothing carries over from the variant before.
    pool.overrides = overrides;
    const std::string text = ok(pool.render_config());
    write_file(dir / "pool.conf", text);
    // The main file has just the global section and the include, so the pool under test is the
    // only one php-fpm loads.
    write_file(dir / "php-fpm.conf", "[global]\npid = " + (dir / "php-fpm.pid") +
                                         "\nerror_log = " + (dir / "php-fpm.log") +
                                         "\ninclude = " + (dir / "pool.conf") + "\n");
    auto run = run_tool({"php-fpm8.2", "-t", "-p", dir.path(), "-y", dir / "php-fpm.conf"});
    EXPECT_EQ(run.status, 0) << run.output << "\n--- pool ---\n" << text;
  }
}

// Checks one rendered file with nft -c, which parses and validates it without changing the active
// ruleset. On failure the file's text is printed with the tool's output.
void expect_nft_accepts(const std::string& text) {
  TempDir dir;
  write_file(dir / "file.nft", text);
  auto run = run_tool({"nft", "-c", "-f", dir / "file.nft"});
  EXPECT_EQ(run.status, 0) << run.output << "\n--- file ---\n" << text;
}

TEST(NftAccepts, BansTable) { expect_nft_accepts(ok(nftables::NftablesBansTable{}.render_config())); }

TEST(NftAccepts, RulesetWithEveryLineShape) {
  using P = nftables::NftablesProtocol;
  nftables::NftablesRuleset r;
  // Port 22 has a rule for every source, one for an IPv4 network and one for an IPv6 network; port
  // 2222 has none.
  r.ssh_ports = {{22, {{P::Tcp, 22, std::nullopt, true, "ip", ""},
                       {P::Tcp, 22, std::nullopt, false, "ip", "10.0.0.0/8"},
                       {P::Tcp, 22, std::nullopt, false, "ip6", "2001:db8::/32"}}},
                 {2222, {}}};
  // The allows cover a range for every source, single ports with an IPv6 and an IPv4 source, and a
  // range with a source.
  r.allows = {{P::Udp, 5000, 5010, true, "ip", ""},
              {P::Tcp, 3306, std::nullopt, false, "ip6", "2001:db8::/32"},
              {P::Udp, 53, std::nullopt, false, "ip", "192.168.1.7/32"},
              {P::Tcp, 8000, 8100, false, "ip6", "::/0"}};
  r.panel_port = 8443;
  expect_nft_accepts(ok(r.render_config()));
}

}  // namespace
}  // namespace qorin::templates
