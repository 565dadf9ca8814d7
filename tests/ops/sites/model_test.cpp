// The site model: the fixed paths, the error texts and the two conversions,
// and the vhost renderings against golden files written by hand.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "ops/sites/host_own_names.hpp"
#include "ops/sites/php_body_limits.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/server_name_hash.hpp"
#include "ops/sites/sites_op_error.hpp"
#include "ops/sites/site_values.hpp"

namespace qorin::ops::sites {
namespace {

using safe_write::SafeWriteError;
using test::php_backend;
using test::proxy_backend;
using test::site;
using test::static_backend;

// Read in binary, so the comparison covers every byte, line ends included. A file that cannot be
// opened gives an empty string, which shows up as a mismatch and not as an exception.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QORIN_SOURCE_DIR) + "/tests/ops/sites/golden/" + name,
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The vhost and certificate paths depend on the domain alone, so a domain has one vhost on the
// host whichever account asks for it. The document root and the logs also carry the account's
// name. The form without the home is what gets resolved inside the account's home.
TEST(SitePaths, FixedPlaces) {
  auto p = SitePaths::for_site(test::account("alice"), test::domain("example.com"));
  EXPECT_EQ(p.document_root, "/home/alice/sites/example.com");
  EXPECT_EQ(p.log_directory, "/var/log/qorin/sites/alice");
  EXPECT_EQ(p.access_log, "/var/log/qorin/sites/alice/example.com.access.log");
  EXPECT_EQ(p.error_log, "/var/log/qorin/sites/alice/example.com.error.log");
  EXPECT_EQ(p.vhost, "/etc/qorin/nginx/sites/example.com.conf");
  EXPECT_EQ(SitePaths::document_root_in_home(test::domain("example.com")), "sites/example.com");
  auto c = SiteCertificate::for_domain(test::domain("example.com"));
  EXPECT_EQ(c.certificate, "/etc/qorin/certificates/example.com/fullchain.pem");
  EXPECT_EQ(c.private_key, "/etc/qorin/certificates/example.com/privkey.pem");
}

// Pins the position of each kind as well as its text, so a kind put in the middle or moved fails
// here. Output from nginx is passed on as it came: "bad\n" keeps its newline in the message.
TEST(SitesOpError, MessagesAndIndices) {
  struct Row {
    SitesOpError error;
    std::size_t index;
    std::string message;
  };
  const Row rows[] = {
      {SitesOpError::AlreadyExists{"a.com"}, 0, "site 'a.com' already exists"},
      {SitesOpError::NotFound{"a.com"}, 1, "site 'a.com' was not found"},
      {SitesOpError::Validation{"bad\n"}, 2, "nginx validation failed: bad\n"},
      {SitesOpError::Reload{"x"}, 3, "nginx reload failed: x"},
      {SitesOpError::Render{"r"}, 4, "failed to render the site configuration: r"},
      {SitesOpError::Write{"w"}, 5, "failed to write the site configuration: w"},
      {SitesOpError::DocumentRoot{"d"}, 6, "could not create the document root as the account: d"},
      {SitesOpError::LogDirectory{"/l: e"}, 7, "could not create the site log directory: /l: e"},
      {SitesOpError::OutsideHome{"path not found"}, 8,
       "the document root is not inside the account's home: path not found"},
      {SitesOpError::PhpNotInstalled{"8.3"}, 9, "PHP 8.3 is not installed on this host"},
      {SitesOpError::ReadConfig{"/p"}, 10, "could not read the site configuration at /p"},
      {SitesOpError::ReadLog{"a.log"}, 11, "could not read the site log at a.log"},
      {SitesOpError::NameTable{"why"}, 12,
       "nginx's server-name table cannot take this site's names: why"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.error.index(), r.index);
    EXPECT_EQ(r.error.message(), r.message);
  }
}

TEST(SitesOpError, FromSafeWrite) {
  // The output keeps its blanks and newline; nothing is trimmed on the way.
  EXPECT_EQ(SitesOpError::from_safe_write(SafeWriteError::Validation{" out \n"}),
            SitesOpError(SitesOpError::Validation{" out \n"}));
  EXPECT_EQ(SitesOpError::from_safe_write(SafeWriteError::Reload{"r"}),
            SitesOpError(SitesOpError::Reload{"r"}));
  // Kinds without a counterpart among the site errors become Write and carry their own message, so
  // the cause is not lost.
  for (const SafeWriteError& e :
       {SafeWriteError(SafeWriteError::Swap{}), SafeWriteError(SafeWriteError::WriteTemp{}),
        SafeWriteError(SafeWriteError::Spawn{"/usr/sbin/nginx", "gone"}),
        SafeWriteError(SafeWriteError::LinkTarget{"/x"})}) {
    EXPECT_EQ(SitesOpError::from_safe_write(e), SitesOpError(SitesOpError::Write{e.message()}));
  }
}

TEST(SitesOpError, FromPhp) {
  using php::PhpOpError;
  EXPECT_EQ(SitesOpError::from_php(PhpOpError::NotInstalled{"8.3"}),
            SitesOpError(SitesOpError::PhpNotInstalled{"8.3"}));
  // A failed reload stays a reload error, so its text gets the same prefix as a failed reload of
  // nginx.
  auto reload = SitesOpError::from_php(PhpOpError::Reload{"fpm down"});
  EXPECT_EQ(reload.message(), "nginx reload failed: fpm down");
  // Everything else becomes Write with the PHP message after the prefix. That includes a PHP
  // validation failure, which does not turn into the site's Validation kind.
  for (const PhpOpError& e : {PhpOpError(PhpOpError::Busy{"alice"}),
                              PhpOpError(PhpOpError::WorkerBudget{0, 1, 256}),
                              PhpOpError(PhpOpError::UnsupportedVersion{"9.9"}),
                              PhpOpError(PhpOpError::Validation{"v"})}) {
    EXPECT_EQ(SitesOpError::from_php(e).message(),
              "failed to write the site configuration: " + e.message());
  }
}

// nginx's own key (ngx_hash_key_lc) and bucket footprint (NGX_HASH_ELT_SIZE):
// the agent's bounds are only as good as this agreement. The keys were
// worked out apart from this code; the 253-byte name wraps the word.
TEST(ServerNameHash, KeysAndBucketBytesAreNginxs) {
  struct Row {
    std::string name;
    std::uint64_t key;
    std::size_t bytes;
  };
  // The key takes each lower-cased character as key * 31 + c: "a" is 97, "an" is 97 * 31 + 110 =
  // 3117, and "c0" is 99 * 31 + 48 = 3117 as well. Swapping one pair for the other inside a longer
  // name therefore keeps its key, as banana.test and bc0ana.test show. The bytes are a pointer of
  // 8 plus the length and 2, rounded up to 8: six characters give 8 + 8 = 16, seven give 8 + 16 =
  // 24, and 253 give 8 + 256 = 264.
  const std::vector<Row> rows = {
      {"a", 97u, 16u},
      {"an", 3117u, 16u},
      {"c0", 3117u, 16u},
      {"abcdef", 2870581347u, 16u},
      {"abcdefg", 88988021860u, 24u},
      {"example.com", 86041043537016573u, 24u},
      {"Example.COM", 86041043537016573u, 24u},
      {"banana.test", 82984802659861883u, 24u},
      {"bc0ana.test", 82984802659861883u, 24u},
      {std::string(253, 'x'), 11926115027983277688u, 264u},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(server_name_hash_key(r.name), r.key) << r.name;
    EXPECT_EQ(server_name_bucket_bytes(r.name), r.bytes) << r.name;
  }
}

// The host's own names: its name, and every name of an /etc/hosts line
// whose address is a loopback one or that lists the host's name.
TEST(HostOwnNames, TheHostNameAndItsLoopbackAndOwnLines) {
  const std::string hosts =
      "127.0.0.1\tlocalhost Localhost.Localdomain\n"
      "127.0.1.1 web1.example.net web1   # this machine\n"
      "::1     localhost ip6-localhost ip6-loopback\n"
      "fe00::0 ip6-localnet\n"
      "ff02::1 ip6-allnodes\n"
      "10.0.0.7 db.internal\n"
      "10.0.0.8 mail.example.net WEB1-alias WEB1\n"
      "# 127.0.0.1 commented.example\n"
      "not-an-address other.example\n";
  // Names come back in lower case and once each, though localhost stands on two lines and the
  // host's name is given in capitals.
  const std::set<std::string> expected = {
      "web1",          "localhost",      "localhost.localdomain", "web1.example.net",
      "ip6-localhost", "ip6-loopback",   "mail.example.net",      "web1-alias"};
  EXPECT_EQ(host_own_names("WEB1", hosts), expected);
  // An empty host name is neither added to the set nor matched against a line.
  EXPECT_EQ(host_own_names("", "10.0.0.7 db.internal\n"), std::set<std::string>{});
}

TEST(RenderVhost, GoldenFiles) {
  struct Row {
    CreateSiteInput site;
    std::string golden;
    std::uint64_t php_body_limit = php::kDefaultPostMaxBytes;  // a pool that sets none
  };
  // Each backend is rendered with and without a certificate. Only the TLS row for PHP sets a
  // limit, 64u << 20 = 67108864 bytes, so its golden file also fixes how a limit other than the
  // default is written.
  const Row rows[] = {
      {site("alice", "example.com", static_backend()), "static_plain.conf"},
      {site("alice", "static.example.com", static_backend(), {"www.static.example.com"}, true),
       "static_tls.conf"},
      {site("alice", "blog.example.com", php_backend("8.2")), "php_plain.conf"},
      {site("alice", "shop.example.org", php_backend("8.3"),
            {"www.shop.example.org", "cdn.shop.example.org"}, true),
       "php_tls.conf", 64u << 20},
      {site("alice", "api.example.net", proxy_backend("127.0.0.1:3000"), {"edge.example.net"}),
       "proxy_plain.conf"},
      {site("alice", "app.example.net", proxy_backend("127.0.0.1:8080"), {}, true), "proxy_tls.conf"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(render_vhost(r.site, test::paths_of(r.site), r.php_body_limit).value(), golden(r.golden))
        << r.golden;
  }
  // Taken by position: this must stay the shop.example.org row, so new rows belong after it. Only
  // its paths are used; the names are passed separately.
  const auto& shop = rows[3].site;
  EXPECT_EQ(render_suspended_vhost("shop.example.org",
                                   {"www.shop.example.org", "cdn.shop.example.org"},
                                   test::paths_of(shop))
                .value(),
            golden("suspended.conf"));
}

TEST(RenderVhost, EveryServerBlockRefusesForeignLinks) {
  // Runs all six pairs of certificate and backend, since each can bring its own server block into
  // the text.
  for (bool cert : {false, true}) {
    for (const auto& backend : {static_backend(), php_backend("8.2"), proxy_backend("10.0.0.2:80")}) {
      auto in = site("alice", "example.com", backend, {"www.example.com"}, cert);
      std::string text = render_vhost(in, test::paths_of(in)).value();
      std::size_t servers = 0, lines = 0;
      // Searching on from at + 1 finds every occurrence. The space and brace in the pattern keep
      // server_name lines out of the count.
      for (auto at = text.find("server {"); at != std::string::npos;
           at = text.find("server {", at + 1)) {
        ++servers;
      }
      // The two lines are searched as one text, so the directive must directly follow the names,
      // at the level of the server block. With if_not_owner nginx refuses a link whose owner
      // differs from the owner of what it points to.
      const std::string mend = "    server_name example.com www.example.com;\n"
                               "    disable_symlinks if_not_owner;\n";
      for (auto at = text.find(mend); at != std::string::npos; at = text.find(mend, at + 1)) {
        ++lines;
      }
      // A certificate adds a second server block. Finding the pair as often as there are blocks
      // shows that the second one is covered too.
      EXPECT_EQ(servers, cert ? 2u : 1u);
      EXPECT_EQ(lines, servers);
    }
  }
}

TEST(RenderVhost, BackendsAndSuspension) {
  auto php = site("alice", "example.com", php_backend("8.3"), {"a.example.com", "b.example.com"});
  auto paths = test::paths_of(php);
  std::string text = render_vhost(php, paths).value();
  // The socket is named after the account and the PHP version, so a site reaches its own account's
  // pool.
  EXPECT_NE(text.find("fastcgi_pass unix:/run/qorin/php/alice-8.3.sock;"), std::string::npos);
  // The same input must give the same bytes, because other code and tests compare rendered text as
  // a whole.
  EXPECT_EQ(render_vhost(php, paths).value(), text);

  auto st = site("alice", "example.com", static_backend());
  std::string st_text = render_vhost(st, paths).value();
  EXPECT_EQ(st_text.find("fastcgi_pass"), std::string::npos);
  EXPECT_EQ(st_text.find("proxy_pass"), std::string::npos);

  // In a live vhost the order of the aliases shows in the text. The suspension check further down
  // must not depend on it.
  auto swapped = site("alice", "example.com", php_backend("8.3"), {"b.example.com", "a.example.com"});
  EXPECT_NE(render_vhost(swapped, paths).value(), text);
  auto with_cert = php;
  with_cert.certificate = SiteCertificate::for_domain(php.domain);
  EXPECT_NE(render_vhost(with_cert, paths).value(), text);

  // The suspension is read from the file alone: the aliases it was
  // rendered with, their order and the paths play no part.
  std::string suspended =
      render_suspended_vhost("example.com", {"a.example.com", "b.example.com"}, paths).value();
  auto elsewhere = paths;
  elsewhere.document_root = "/home/alice/elsewhere";
  // The variants add a newline at the end, swap the aliases, or drop them and move the document
  // root; each must still be recognised.
  for (const std::string& any_suspended :
       {suspended, suspended + "\n",
        render_suspended_vhost("example.com", {"b.example.com", "a.example.com"}, paths).value(),
        render_suspended_vhost("example.com", {}, elsewhere).value()}) {
    EXPECT_TRUE(is_suspended_vhost(any_suspended));
  }
  // Live vhosts of several forms, and also an empty text and a lone newline: a file without
  // content does not count as suspended.
  for (const std::string& live :
       {text, st_text, render_vhost(with_cert, paths).value(), render_vhost(swapped, paths).value(),
        std::string(), std::string("\n")}) {
    EXPECT_FALSE(is_suspended_vhost(live));
  }
}

TEST(RenderVhost, OwnershipMarkerIsTheAccountsLogDirectory) {
  auto alice = site("alice", "example.com", static_backend());
  std::string text = render_vhost(alice, test::paths_of(alice)).value();
  EXPECT_TRUE(vhost_belongs_to(text, test::paths_of(alice)));
  // The near names guard the ends of the match: "alic" would be found in alice's path if the
  // search left out the closing slash, and "alicex" begins with her whole name.
  for (const char* other : {"bob", "alic", "alicex"}) {
    auto theirs = site(other, "example.com", static_backend());
    EXPECT_FALSE(vhost_belongs_to(text, test::paths_of(theirs))) << other;
  }
}

// The document root is the account's choice (a link below its home): a root
// whose path holds another account's log directory does not make the site
// that account's. Only the log lines carry the marker.
TEST(RenderVhost, OwnershipMarkerCountsOnlyOnTheLogLines) {
  const auto alice = test::paths_of(site("alice", "example.com", static_backend()));
  for (bool suspended : {false, true}) {
    auto bob = site("bob", "bob.example.com", static_backend());
    auto paths = test::paths_of(bob);
    // Below bob's home this path spells alice's log directory in full, slash included, so a search
    // over the whole text would find her marker.
    paths.document_root = "/home/bob/var/log/qorin/sites/alice/x";
    const std::string text =
        suspended ? render_suspended_vhost("bob.example.com", {}, paths).value()
                  : render_vhost(bob, paths).value();
    // Makes sure the misleading path really is in the text; without it the next check would pass
    // without testing anything.
    ASSERT_NE(text.find("/var/log/qorin/sites/alice/"), std::string::npos);
    EXPECT_FALSE(vhost_belongs_to(text, alice)) << suspended;
    // bob's log lines are unchanged by the odd root, so the site must still be recognised as his.
    EXPECT_TRUE(vhost_belongs_to(text, paths)) << suspended;
  }
}

// A PHP vhost brought to another limit of its pool is what the template
// renders with that limit, whether it had one (the pool changed) or was
// written before sites had one (start-up); no other vhost is touched.
TEST(WithPhpBodyLimit, GivesWhatTheTemplateRendersWithTheLimit) {
  // Names the one pool whose limit changed. A vhost is rewritten only if it passes its requests to
  // this socket, so the same account's 8.3 site must be left alone.
  const std::string socket = "/run/qorin/php/alice-8.2.sock";
  const auto render = [](const CreateSiteInput& in, std::uint64_t limit) {
    return render_vhost(in, test::paths_of(in), limit).value();
  };
  // The same vhost as written before the limit lines existed.
  const auto without_limit = [](std::string text) {
    // The number is 8u << 20 written out, so this works only on text rendered with that limit;
    // with another one the lines are not found.
    const std::string lines = "    # nginx stores a request's whole body before PHP reads any of it: no\n"
                              "    # more of it than the pool's post_max_size lets PHP take.\n"
                              "    client_max_body_size 8388608;\n";
    const std::size_t at = text.find(lines);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda must return a
    // string. If the lines are not found, the erase throws, so the test cannot go on with an
    // unchanged text.
    EXPECT_NE(at, std::string::npos);
    return text.erase(at, lines.size());
  };
  const auto plain = site("alice", "blog.example.com", php_backend("8.2"));
  const auto tls = site("alice", "shop.example.org", php_backend("8.2"), {"www.shop.example.org"}, true);
  struct Row {
    const char* what;
    std::string text;
    std::uint64_t limit;
    // The whole expected text, or nullopt when the vhost needs no change. That lets a caller write
    // only the files that differ.
    std::optional<std::string> want;
  };
  const std::uint64_t big = 64u << 20;
  // The changed rows expect exactly what a fresh rendering gives, so a limit that is replaced and
  // one that is inserted must end in the same bytes. The tls row goes down from 67108864 to
  // 1048576, showing that the limit follows the pool in both directions. Text already at the limit
  // gives nullopt like the sites of other pools and backends, so a repeated run has nothing to
  // write.
  const Row rows[] = {
      {"a larger pool limit", render(plain, 8u << 20), big, render(plain, big)},
      {"a smaller pool limit", render(tls, big), 1u << 20, render(tls, 1u << 20)},
      {"written before the limit", without_limit(render(plain, 8u << 20)), big, render(plain, big)},
      {"with TLS, written before the limit", without_limit(render(tls, 8u << 20)), big, render(tls, big)},
      {"already at the limit", render(plain, big), big, std::nullopt},
      {"another pool's site", render(site("alice", "x.example.com", php_backend("8.3")), 8u << 20), big,
       std::nullopt},
      {"a static site", render(site("alice", "s.example.com", static_backend()), 8u << 20), big, std::nullopt},
      {"a proxy site", render(site("alice", "p.example.com", proxy_backend("127.0.0.1:3000")), 8u << 20), big,
       std::nullopt},
      {"a suspended site", render_suspended_vhost("blog.example.com", {}, test::paths_of(plain)).value(), big,
       std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(with_php_body_limit(row.text, socket, row.limit), row.want)
        << row.what;
  }
}

}  // namespace
}  // namespace qorin::ops::sites
