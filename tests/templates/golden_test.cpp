// Every template against files transcribed by hand, byte for byte.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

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
#include "templates/systemd/unit.hpp"
#include "templates/vsftpd/vsftpd_daemon_config.hpp"

namespace qorin::templates {
namespace {

using test::golden;
using test::ok;
using test::pool_fixture;

// Builds the body input for one domain of the account acct. The three paths are written into the
// caller's strings, which outlive the returned body, so it does not matter whether the body copies
// them or only refers to them. The caller also needs root again for the site record.
nginx::SiteBody body_for(const std::string& domain, std::optional<std::string_view> socket,
                         std::optional<std::string_view> upstream, std::string& a,
                         std::string& e, std::string& root) {
  a = "/var/log/qorin/sites/acct/" + domain + ".access.log";
  e = "/var/log/qorin/sites/acct/" + domain + ".error.log";
  root = "/home/acct/sites/" + domain + "/public";
  // The last value is 64 * 1048576 = 67108864. Tests that build a SiteBody without it get the
  // field's default.
  return nginx::SiteBody{a, e, root, socket, upstream, 64u << 20};
}

// The body is rendered first because the site record takes its finished text, not the SiteBody.
// The same two steps recur in the PHP and proxy tests.
TEST(NginxGolden, StaticSiteWithoutAliasesOrCertificate) {
  std::string a, e, root;
  std::string body = ok(body_for("example.com", std::nullopt, std::nullopt, a, e, root).render_config());
  nginx::StaticSite site{"example.com", {}, root, body, std::nullopt};
  EXPECT_EQ(ok(site.render_config()), golden("static_site_plain.conf"));
}

// The socket is present and the upstream is not, so this body takes the PHP path. Two aliases show
// how a list is written and in which order.
TEST(NginxGolden, PhpSiteWithTwoAliasesAndCertificate) {
  std::string a, e, root;
  std::string body = ok(body_for("shop.example.org", "/run/php/php8.2-fpm-acct.sock",
                                 std::nullopt, a, e, root)
                            .render_config());
  std::vector<std::string_view> aliases{"www.shop.example.org", "cdn.shop.example.org"};
  // The TLS block gets the same aliases and the same body text as the site itself, so both servers
  // of the file describe one site.
  nginx::SslBlock ssl{"shop.example.org", aliases,
                      "/etc/qorin/ssl/shop.example.org/fullchain.pem",
                      "/etc/qorin/ssl/shop.example.org/privkey.pem", body};
  nginx::PhpSite site{"shop.example.org", aliases, root, body, ssl};
  EXPECT_EQ(ok(site.render_config()), golden("php_site_tls.conf"));
}

TEST(NginxGolden, ProxySiteWinsOverPhpSocket) {
  std::string a, e, root;
  // Both present: the upstream decides and the socket is ignored.
  std::string body = ok(body_for("app.example.net", "/run/php/ignored.sock", "127.0.0.1:8080",
                                 a, e, root)
                            .render_config());
  // One alias and no certificate, a combination the static and PHP golden files do not cover.
  nginx::ProxySite site{"app.example.net", {"www.app.example.net"}, root, body, std::nullopt};
  EXPECT_EQ(ok(site.render_config()), golden("proxy_site_alias.conf"));
}

// A suspended site needs no rendered body: it takes the root and the two log paths directly, in
// the order root, access log, error log.
TEST(NginxGolden, SuspendedSite) {
  nginx::SuspendedSite site{"shop.example.org",
                            {"www.shop.example.org", "cdn.shop.example.org"},
                            "/home/acct/sites/shop.example.org/public",
                            "/var/log/qorin/sites/acct/shop.example.org.access.log",
                            "/var/log/qorin/sites/acct/shop.example.org.error.log"};
  EXPECT_EQ(ok(site.render_config()), golden("suspended_site.conf"));
}

// Runs all four combinations of socket and upstream, because each may end the body through a
// different branch of the template. The body must stop right at its brace, since the site template
// writes what follows it.
TEST(NginxTemplates, BodyEndsWithClosingBraceAndNoWhitespace) {
  for (auto socket : {std::optional<std::string_view>{}, std::optional<std::string_view>{"/s"}}) {
    for (auto upstream :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"10.0.0.1:80"}}) {
      nginx::SiteBody body{"/a.log", "/e.log", "/root", socket, upstream};
      std::string text = ok(body.render_config());
      // With fewer than five characters the subtraction below would wrap around and substr would
      // throw, so this check stops the test first.
      ASSERT_GE(text.size(), 5u);
      EXPECT_EQ(text.substr(text.size() - 5), "    }");
    }
  }
}

TEST(NginxTemplates, TlsServerEndsWithOneLineFeedAndHoldsTheLogs) {
  nginx::SiteBody b{"/var/log/a.log", "/var/log/e.log", "/srv/www", std::nullopt, std::nullopt};
  std::string body = ok(b.render_config());
  // The body goes to the site and to its TLS block, although only one server of the finished file
  // may show it.
  nginx::StaticSite site{"example.com", {}, "/srv/www", body,
                         nginx::SslBlock{"example.com", {}, "/c.pem", "/k.pem", body}};
  std::string text = ok(site.render_config());
  // The eight characters are the body's indented brace with its line feed, then the server's brace
  // with its own. A further empty line at the end would shift them and fail.
  EXPECT_EQ(text.substr(text.size() - 8), "    }\n}\n");
  auto tls = text.find("listen 443 ssl;");
  ASSERT_NE(tls, std::string::npos);
  EXPECT_GT(text.find("access_log /var/log/a.log;"), tls);
  // Equal first and last positions mean the text does not occur twice, so the plain server does
  // not repeat the logs of the TLS server.
  EXPECT_EQ(text.find("access_log"), text.rfind("access_log"));
}

TEST(NginxTemplates, ValuesAreCopiedUnchanged) {
  // No escaping: the caller validates. A semicolon, brace or line feed goes
  // into the file exactly as given.
  nginx::SuspendedSite site{"a;b{c}\nd", {}, "/r", "/a", "/e"};
  // The expected text spans two lines because the name itself holds a line feed; the semicolon
  // after d is the template's own.
  EXPECT_NE(ok(site.render_config()).find("    server_name a;b{c}\nd;\n"), std::string::npos);
}

// The suspension is read back from the marker line alone: every suspended
// rendering has it, no other template's file does, and a file that holds
// the marker text anywhere but as its second line is not suspended.
TEST(NginxTemplates, OnlyTheSuspendedFileCarriesTheMarker) {
  // Checks the golden file and a fresh rendering with minimal values, so recognition cannot depend
  // on particular names or paths.
  EXPECT_TRUE(nginx::is_suspended_rendering(golden("suspended_site.conf")));
  EXPECT_TRUE(nginx::is_suspended_rendering(
      ok(nginx::SuspendedSite{"x.example", {}, "/r", "/a", "/e"}.render_config())));
  for (const char* other : {"static_site_plain.conf", "php_site_tls.conf", "proxy_site_alias.conf"}) {
    EXPECT_FALSE(nginx::is_suspended_rendering(golden(other))) << other;
  }
  const std::string marker(nginx::kSuspendedMarker);
  // Each text misses the rule in one way: the marker is the first line, lacks its line feed, is
  // followed by more words, stands on the third line, or has a space before it.
  for (const std::string& text :
       {marker + "\n", "first\n" + marker, "first\n" + marker + " more\n",
        "first\nsecond\n" + marker + "\n", "first\n " + marker + "\n"}) {
    EXPECT_FALSE(nginx::is_suspended_rendering(text)) << text;
  }
}

// A site suspended by an agent that did not yet write the marker stays
// suspended: its file has the fixed refusal line and no marker.
TEST(NginxTemplates, AFileSuspendedBeforeTheMarkerIsStillSuspended) {
  std::string old = golden("suspended_site.conf");
  const std::string marker_line = std::string(nginx::kSuspendedMarker) + "\n";
  // If the golden file had no marker line, find would return npos and erase would throw, so the
  // test cannot pass without really removing it.
  old.erase(old.find(marker_line), marker_line.size());
  EXPECT_TRUE(nginx::is_suspended_rendering(old));
  // The refusal text inside a live file's path or name cannot carry its
  // quotes; the same words without them are not a suspension.
  std::string live = golden("static_site_plain.conf");
  // The added line has the words of the refusal but not its quotes, and the file has no marker, so
  // neither way of recognising a suspension applies.
  live += "#        return 403 This site has been suspended.;\n";
  EXPECT_FALSE(nginx::is_suspended_rendering(live));
}

TEST(NginxTemplates, SuspendedFileIgnoresTheCertificate) {
  // The record has no TLS input at all: the same file whatever the site has.
  nginx::SuspendedSite site{"x.example", {}, "/r", "/a", "/e"};
  // Searches the whole file for the digits, so none of the values given above may contain 443.
  EXPECT_EQ(ok(site.render_config()).find("443"), std::string::npos);
}

// The unchanged fixture is the baseline: the tests below alter a copy of it, so a change to the
// fixture reaches their expected texts too.
TEST(PoolGolden, WithoutOverrides) {
  EXPECT_EQ(ok(pool_fixture().render_config()), golden("pool_plain.conf"));
}

TEST(PoolGolden, WithTwoOverridesInOrder) {
  php_fpm::Pool pool = pool_fixture();
  // The byte comparison fixes the order of the overrides as well as their form: memory_limit must
  // come before upload_max_filesize.
  pool.overrides = {{"memory_limit", "256M"}, {"upload_max_filesize", "64M"}};
  EXPECT_EQ(ok(pool.render_config()), golden("pool_overrides.conf"));
}

TEST(PoolTemplate, IntegersAreWrittenInPlainDecimal) {
  php_fpm::Pool pool = pool_fixture();
  // The largest 32-bit unsigned value, 2^32 - 1, would show up as -1 if it were written as signed,
  // and with separators if it were grouped.
  pool.max_children = 4294967295u;
  // Zero must be written as 0s and not treated as an unset value that leaves the line out.
  pool.request_terminate_timeout = 0;
  std::string text = ok(pool.render_config());
  // The line feeds at both ends pin the whole line, so a longer number or a longer key ending in
  // the same text does not match.
  EXPECT_NE(text.find("\npm.max_children = 4294967295\n"), std::string::npos);
  EXPECT_NE(text.find("\nrequest_terminate_timeout = 0s\n"), std::string::npos);
}

// The base for the vsftpd tests. It leaves the three TLS key names, ipv4_only and pasv_address at
// their defaults, so each test sets just what it is about.
vsftpd::VsftpdDaemonConfig vsftpd_fixture() {
  vsftpd::VsftpdDaemonConfig c;
  c.certificate_file = "/etc/qorin/ssl/ftp.example.com/fullchain.pem";
  c.private_key_file = "/etc/qorin/ssl/ftp.example.com/privkey.pem";
  c.log_file = "/var/log/qorin/ftps.log";
  c.max_clients = 50;
  c.pasv_min_port = 40000;
  c.pasv_max_port = 40100;
  return c;
}

// The names of the TLS options are input, because vsftpd builds spell them differently: here
// ssl_tlsv11, in the next test ssl_tlsv1_1.
TEST(VsftpdGolden, DualStackWithoutPassiveAddress) {
  vsftpd::VsftpdDaemonConfig c = vsftpd_fixture();
  c.tls10_key = "ssl_tlsv1";
  c.tls11_key = "ssl_tlsv11";
  c.tls12_key = "ssl_tlsv12";
  EXPECT_EQ(ok(c.render_config()), golden("vsftpd_dual_debian.conf"));
}

// Covers the other side of both choices: IPv4 alone instead of dual stack, and a passive address
// instead of none.
TEST(VsftpdGolden, Ipv4OnlyWithPassiveAddress) {
  vsftpd::VsftpdDaemonConfig c = vsftpd_fixture();
  c.tls10_key = "ssl_tlsv1";
  c.tls11_key = "ssl_tlsv1_1";
  c.tls12_key = "ssl_tlsv1_2";
  c.ipv4_only = true;
  c.pasv_address = "203.0.113.5";
  EXPECT_EQ(ok(c.render_config()), golden("vsftpd_ipv4_pasv_rhel.conf"));
}

TEST(VsftpdGolden, OptionsTheHostDoesNotKnowAreLeftOut) {
  // Debian 12's vsftpd knows ssl_tlsv1 but neither ssl_tlsv11 nor
  // ssl_tlsv12; the enable passes those two as empty names.
  vsftpd::VsftpdDaemonConfig c = vsftpd_fixture();
  c.tls10_key = "ssl_tlsv1";
  EXPECT_EQ(ok(c.render_config()), golden("vsftpd_dual_debian12_known_keys.conf"));
}

TEST(VsftpdTemplate, NoKeyIsWrittenTwice) {
  // The file is read back by key, last line winning; a repeated key would
  // silently override the rendered one.
  vsftpd::VsftpdDaemonConfig c = vsftpd_fixture();
  c.tls10_key = "ssl_tlsv1";
  c.tls11_key = "ssl_tlsv11";
  c.tls12_key = "ssl_tlsv12";
  // The address and all three TLS names are set so that the optional lines are in the file and
  // take part in the check.
  c.pasv_address = "203.0.113.5";
  std::set<std::string> keys;
  std::istringstream in(ok(c.render_config()));
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#') continue;
    auto eq = l.find('=');
    // Every remaining line must be an assignment; without an equals sign the substr below would
    // take the whole line as its key.
    ASSERT_NE(eq, std::string::npos) << l;
    // insert reports false for a key already in the set, so with a=1 followed by a=2 the second
    // line fails and is printed.
    EXPECT_TRUE(keys.insert(l.substr(0, eq)).second) << l;
  }
}

TEST(MountUnitGolden, FtpsJail) {
  systemd::MountUnit unit{"acct", "/home/acct", "/var/lib/qorin-ftps/acct/home"};
  EXPECT_EQ(ok(unit.render_config()), golden("mount_unit.mount"));
}

// An allow rule for every source: the flag is true and the source is empty. The family still needs
// a value and gets ip, even where the rule stands beside IPv6 ones.
nftables::NftablesAllow any(nftables::NftablesProtocol p, std::uint16_t port,
                            std::optional<std::uint16_t> end = std::nullopt) {
  return {p, port, end, true, "ip", ""};
}
// An allow rule for one source, with the flag false. It takes no range end, so a test that needs a
// range sets port_end on the result.
nftables::NftablesAllow from(nftables::NftablesProtocol p, std::uint16_t port,
                             std::string family, std::string source) {
  return {p, port, std::nullopt, false, std::move(family), std::move(source)};
}

TEST(NftablesGolden, EmptyRuleset) {
  // One SSH port without rules of its own, no allows, and panel port 8443: the smallest ruleset
  // tested here.
  nftables::NftablesRuleset r{{{22, {}}}, {}, 8443};
  EXPECT_EQ(ok(r.render_config()), golden("ruleset_empty_22_8443.nft"));
}

TEST(NftablesGolden, SshRulesRangesAndSources) {
  using P = nftables::NftablesProtocol;
  nftables::NftablesRuleset r;
  // The rule's own protocol and port are not written on an SSH port line.
  r.ssh_ports = {{22, {any(P::Udp, 9), from(P::Udp, 9, "ip", "10.0.0.0/8")}}, {2222, {}}};
  // A range for every source, then single ports limited to an IPv6 and to an IPv4 source.
  r.allows = {any(P::Udp, 5000, 5010), from(P::Tcp, 3306, "ip6", "2001:db8::/32"),
              from(P::Tcp, 80, "ip", "192.168.1.7/32")};
  r.panel_port = 8443;
  EXPECT_EQ(ok(r.render_config()), golden("ruleset_mixed.nft"));
}

TEST(NftablesGolden, RangesWithSourcesAndAnSshPortWithTwoRules) {
  using P = nftables::NftablesProtocol;
  nftables::NftablesRuleset r;
  // The rule with a source comes before the one for every source, and the golden file keeps that
  // order.
  r.ssh_ports = {{2222, {from(P::Tcp, 2222, "ip6", "2001:db8::/32"), any(P::Tcp, 2222)}}};
  // Built as the single port 8000 and widened to 8000-8100 on the next line, since from() cannot
  // take an end.
  nftables::NftablesAllow v6_range = from(P::Tcp, 8000, "ip6", "::/0");
  v6_range.port_end = 8100;
  nftables::NftablesAllow v4_range = from(P::Udp, 60000, "ip", "198.51.100.0/24");
  v4_range.port_end = 61000;
  r.allows = {v6_range, v4_range, any(P::Udp, 53)};
  r.panel_port = 443;
  EXPECT_EQ(ok(r.render_config()), golden("ruleset_ranges_with_sources.nft"));
}

TEST(NftablesGolden, SshPortsKeepTheirOrder) {
  // The ports are given in descending order, so a template that sorted them would fail.
  nftables::NftablesRuleset r{{{2222, {}}, {22, {}}}, {}, 8443};
  std::string text = ok(r.render_config());
  auto first = text.find("tcp dport 2222 accept");
  // The space after 22 matters: without it the search would already match inside the line for
  // 2222.
  auto second = text.find("tcp dport 22 accept");
  auto panel = text.find("tcp dport 8443 accept");
  EXPECT_LT(first, second);
  EXPECT_LT(second, panel);

  // The template writes every entry it is given; folding a repeated SSH
  // port is the firewall model's business, not the template's.
  nftables::NftablesRuleset repeated{{{22, {}}, {22, {}}}, {}, 8443};
  // The three lines are searched as one text, so the repeated port must give two adjacent lines
  // with the panel's line directly after them.
  EXPECT_NE(ok(repeated.render_config())
                .find("        tcp dport 22 accept\n        tcp dport 22 accept\n        tcp dport 8443 accept\n"),
            std::string::npos);
}

// The bans table is rendered from no input, so one golden file covers it.
TEST(NftablesGolden, BansTable) {
  EXPECT_EQ(ok(nftables::NftablesBansTable{}.render_config()), golden("bans_table.nft"));
}

TEST(RenderErrorText, NestedAndFormattingTexts) {
  RenderError inner = RenderError::formatting();
  EXPECT_EQ(inner.message(),
            "failed to render the template: formatting error: an error occurred when "
            "formatting an argument");
  EXPECT_EQ(inner.nested_error(), nullptr);
  RenderError outer = RenderError::nested(inner);
  // The outer message puts the prefix before the complete inner message, which has its own, so the
  // prefix appears twice in the result.
  EXPECT_EQ(outer.message(), "failed to render the template: " + inner.message());
  ASSERT_NE(outer.nested_error(), nullptr);
  // The source message is the inner error's full text, with one prefix, not the doubled text of
  // the outer error.
  EXPECT_EQ(outer.source_message(), inner.message());
}

}  // namespace
}  // namespace qorin::templates
