// The Sites service's field checks and its error table.
#include <gtest/gtest.h>

#include "agent/services/sites/site_status.hpp"
#include "agent/services/sites/site_validation.hpp"
#include "agent/services/sites/stream_log_sink.hpp"
#include "ops/sites/model/alias_bounds.hpp"
#include "ops/sites/model/site_paths.hpp"

namespace qorin::agent::services {
namespace {

using ops::sites::SitesOpError;

// Each row goes through to_agent_error and is compared on code, message and detail. The message is
// expected to be the error's own message() in every row. Only Validation and Reload hand their
// text on as the detail; Render{"r"} and Write{"w"} share code 5 with Reload, yet expect an empty
// one.
TEST(SiteStatus, EveryRow) {
  struct Row {
    SitesOpError error;
    int code;
    std::string detail;
  };
  const Row rows[] = {
      {SitesOpError::AlreadyExists{"a.com"}, 2, ""},
      {SitesOpError::NotFound{"a.com"}, 3, ""},
      {SitesOpError::Validation{"emerg\n"}, 4, "emerg\n"},
      {SitesOpError::Reload{"down"}, 5, "down"},
      {SitesOpError::Render{"r"}, 5, ""},
      {SitesOpError::Write{"w"}, 5, ""},
      {SitesOpError::DocumentRoot{"d"}, 5, ""},
      {SitesOpError::LogDirectory{"l"}, 5, ""},
      {SitesOpError::OutsideHome{"path not found"}, 1, ""},
      {SitesOpError::PhpNotInstalled{"8.3"}, 4, ""},
      {SitesOpError::ReadConfig{"/p"}, 5, ""},
      {SitesOpError::ReadLog{"x.log"}, 5, ""},
  };
  for (const auto& r : rows) {
    auto e = site_status::to_agent_error(r.error);
    // Rows have no name of their own, so the error's message is printed to tell which one failed.
    EXPECT_EQ(e.code(), r.code) << r.error.message();
    EXPECT_EQ(e.message(), r.error.message());
    EXPECT_EQ(e.detail(), r.detail) << r.error.message();
  }
}

// The backend type is a plain int, so a test can also send numbers that stand for no backend, such
// as 0 and 7.
v1::SiteSpec spec(int backend, std::string php = "", std::string upstream = "") {
  v1::SiteSpec s;
  s.set_backend_type(backend);
  s.set_php_version(php);
  s.set_proxy_upstream(upstream);
  return s;
}

// The first table pins the exact message of each refusal, while the loop after it checks only that
// the request is refused with code 1.
TEST(SiteValidation, Refusals) {
  struct Row {
    std::string account, domain;
    std::optional<v1::SiteSpec> spec;
    std::string message;
  };
  // The first alias is valid and the second holds a space, so the refusal shows that checking goes
  // on past the first alias.
  auto bad_alias = spec(1);
  bad_alias.add_aliases("www.example.com");
  bad_alias.add_aliases("bad domain");
  const Row rows[] = {
      {"Alice!", "example.com", spec(1), "invalid account name"},
      {"alice", "example.com", std::nullopt,
       "the site description is required: this rpc re-renders the vhost"},
      {"alice", "example.com", spec(0), "unknown site backend type 0"},
      {"alice", "example.com", spec(7), "unknown site backend type 7"},
  };
  for (const auto& r : rows) {
    // A null pointer stands for a request that came without a site description. Otherwise the
    // pointer leads into the row's own optional, which outlives the call.
    auto got = validated_site(r.account, r.domain, r.spec ? &*r.spec : nullptr);
    ASSERT_FALSE(got) << r.message;
    EXPECT_EQ(got.error().code(), 1);
    EXPECT_EQ(got.error().message(), r.message);
    EXPECT_EQ(got.error().detail(), "");
  }
  for (const auto& s : {bad_alias, spec(2, ""), spec(3, "8.8.8.8:80")}) {
    auto got = validated_site("alice", "example.com", &s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), 1);
  }
}

// Each backend reads only its own field: the PHP spec carries "not read" as its upstream and the
// proxy spec "not a version" as its PHP version, and both are accepted.
TEST(SiteValidation, BackendsAndCertificate) {
  auto php = spec(2, "8.3", "not read");
  // The request carries only this flag. The certificate's path is derived from the domain, as the
  // expected path below shows.
  php.set_has_certificate(true);
  php.add_aliases("WWW.Example.com");
  auto got = validated_site("alice", "example.com", &php);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->backend.php());
  EXPECT_EQ(got->backend.php()->version.str(), "8.3");
  ASSERT_TRUE(got->certificate);
  EXPECT_EQ(got->certificate->certificate, "/etc/qorin/certificates/example.com/fullchain.pem");
  ASSERT_EQ(got->aliases.size(), 1u);
  EXPECT_EQ(got->aliases[0].str(), "www.example.com");
  auto proxy = spec(3, "not a version", "127.0.0.1:8080");
  ASSERT_TRUE(validated_site("alice", "example.com", &proxy)->backend.proxy());
}

// A site's files are named "<domain>.access.log" and the like, and a file
// name holds 255 bytes: the longest domain a site may have is 244 bytes,
// refused as an argument above that rather than by a write once half the
// site is made. Its aliases name no file and may be any valid name.
TEST(SiteValidation, TheLongestDomainIsTheLongestItsFilesCanBeNamedAfter) {
  // Three labels of 63 bytes, the most DNS allows, each with its dot, make 3 * 64 = 192 bytes. A
  // last label of n bytes then gives a name of 192 + n.
  const std::string labels = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                             std::string(63, 'c') + ".";
  // 192 + 61 = 253 bytes, the longest name DNS allows.
  const std::string alias253 = labels + std::string(61, 'd');
  const std::string refusal =
      "a site's domain cannot exceed 244 characters: the host names the site's files after it "
      "(`<domain>.access.log`) and a file name holds at most 255 bytes";
  struct Row {
    std::string domain;
    std::string refused;  // empty: accepted
  };
  // The lengths are 192 + 52 = 244, then 245, 253 and 254. The last is also too long for any DNS
  // name, yet it must get the same message as the others.
  const Row rows[] = {
      {labels + std::string(52, 'e'), ""},
      {labels + std::string(53, 'e'), refusal},
      {labels + std::string(61, 'e'), refusal},
      {labels + std::string(62, 'e'), refusal},
  };
  // Every row carries the 253-byte alias, so the accepted row also proves that the limit of 244
  // does not reach the aliases.
  auto with_alias = spec(1);
  with_alias.add_aliases(alias253);
  for (const auto& r : rows) {
    // The account and domain can be checked with or without a site description, and both ways must
    // draw the line at the same length.
    auto identity = validated_identity("alice", r.domain);
    auto site = validated_site("alice", r.domain, &with_alias);
    if (r.refused.empty()) {
      ASSERT_TRUE(identity) << r.domain.size() << ": " << identity.error().message();
      ASSERT_TRUE(site) << r.domain.size() << ": " << site.error().message();
      EXPECT_EQ(site->aliases.at(0).str(), alias253);
      const auto paths = ops::sites::SitePaths::for_site(site->account, site->domain);
      // 244 bytes of domain and the 11 of ".access.log" come to exactly 255, which ties the limit
      // to the file names really built.
      EXPECT_EQ(paths.access_log.filename().string().size(), 255u);
      continue;
    }
    ASSERT_FALSE(identity) << r.domain.size();
    ASSERT_FALSE(site) << r.domain.size();
    for (const auto& error : {identity.error(), site.error()}) {
      EXPECT_EQ(error.code(), 1) << r.domain.size();
      EXPECT_EQ(error.message(), r.refused) << r.domain.size();
    }
  }
}

// Names that reach the host itself, a name listed twice, and the bounds on
// the aliases, as the domain or among the aliases: each refused with code 1
// and a message that says what is wrong.
TEST(SiteValidation, HostNamesRepeatsAndAliasBounds) {
  using ops::sites::kMaxSiteAliasBytes;
  using ops::sites::kMaxSiteAliases;
  // Makes `count` different names of `length` bytes each. The running number keeps them apart,
  // which matters because a repeated name is refused for that reason instead. Padding stops 5
  // bytes short to leave room for ".test".
  const auto many = [](std::size_t count, std::size_t length) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
      // Labels of at most 61 bytes.
      std::string name = "a" + std::to_string(i);
      while (name.size() + 5 < length) name += name.size() % 62 == 61 ? '.' : 'x';
      // Padding may end on a dot, which would leave an empty label before ".test". This happens at
      // length 253: the last byte is added at size 247, and 247 % 62 is 61.
      if (name.back() == '.') name.back() = 'x';
      names.push_back(name + ".test");
    }
    return names;
  };
  struct Row {
    std::string what;
    std::string domain;
    std::vector<std::string> aliases;
    std::string refused;  // a part of the message; empty: accepted
  };
  // 1000 names of 20 bytes are 20000 bytes together, well below the byte bound, so only the count
  // is tested here.
  const std::vector<std::string> at_count = many(kMaxSiteAliases, 20);
  std::vector<std::string> over_count = at_count;
  over_count.push_back("one-more.test");
  // As many 253-byte aliases as fit, then one that fills the bound exactly;
  // a byte more passes it.
  std::vector<std::string> at_bytes = many(kMaxSiteAliasBytes / 253, 253);
  // With a bound of 65536, 259 aliases of 253 bytes use 65527 and leave 9.
  const std::size_t used = (kMaxSiteAliasBytes / 253) * 253;
  // The 9 bytes left become "yyyy.test". The remainder must be more than 5 for this to work: a
  // smaller one would wrap around in unsigned arithmetic, and exactly 5 would leave an empty
  // label.
  at_bytes.push_back(std::string(kMaxSiteAliasBytes - used - 5, 'y') + ".test");
  std::vector<std::string> over_bytes = at_bytes;
  // One byte in front gives "zyyyy.test" and a sum of 65537. The number of aliases stays at 260,
  // so the count bound cannot be what refuses it.
  over_bytes.back() = "z" + over_bytes.back();
  const Row rows[] = {
      {"IPv4 loopback as the domain", "127.0.0.1", {}, "is an IP address"},
      {"a private IPv4 as the domain", "10.0.0.5", {}, "is an IP address"},
      {"a short IPv4 form", "127.1", {}, "is an IP address"},
      {"a hexadecimal IPv4 form", "0x7f.0.0.1", {}, "is an IP address"},
      {"a bare number", "2130706433", {}, "is an IP address"},
      {"IPv6 loopback as the domain", "::1", {}, "`::1` is an IP address"},
      {"IPv6 in brackets as the domain", "[2001:db8::1]", {}, "is an IP address"},
      {"localhost as the domain", "localhost", {}, "names the host itself"},
      {"localhost in capitals", "LocalHost", {}, "names the host itself"},
      {"a name below localhost", "shop.localhost", {}, "names the host itself"},
      {"IPv4 loopback as an alias", "shop.test", {"www.shop.test", "127.0.0.1"}, "is an IP address"},
      {"a private IPv4 as an alias", "shop.test", {"10.0.0.5"}, "is an IP address"},
      {"IPv6 as an alias", "shop.test", {"::1"}, "is an IP address"},
      {"localhost as an alias", "shop.test", {"localhost"}, "names the host itself"},
      {"an alias twice", "shop.test", {"www.shop.test", "a.test", "WWW.shop.test"},
       "`www.shop.test` is named twice among the site's domain and aliases"},
      {"the domain as an alias", "shop.test", {"shop.test"},
       "`shop.test` is named twice among the site's domain and aliases"},
      {"a label that only starts with digits", "1.2.3.4.nip.test", {"10-0-0-5.test"}, ""},
      {"the most aliases", "shop.test", at_count, ""},
      {"one alias more", "shop.test", over_count,
       "a site can have at most 1000 aliases; this request names 1001"},
      {"the longest aliases together", "shop.test", at_bytes, ""},
      {"a byte more", "shop.test", over_bytes,
       "a site's aliases can hold at most 65536 bytes together; these hold 65537"},
  };
  for (const auto& r : rows) {
    auto s = spec(1);
    for (const auto& alias : r.aliases) s.add_aliases(alias);
    auto got = validated_site("alice", r.domain, &s);
    if (r.refused.empty()) {
      EXPECT_TRUE(got) << r.what << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().code(), 1) << r.what;
    // Only a part of the message is looked for, since many rows share one wording around different
    // names.
    EXPECT_NE(got.error().message().find(r.refused), std::string::npos)
        << r.what << ": " << got.error().message();
  }
}

// The same list is checked twice, first with one allowed setting and then with a forbidden one
// added: a single bad entry refuses the whole list.
TEST(SiteValidation, Overrides) {
  google::protobuf::RepeatedPtrField<v1::PhpSetting> settings;
  auto* s = settings.Add();
  s->set_name("memory_limit");
  s->set_value("64M");
  ASSERT_EQ(validated_overrides(settings)->size(), 1u);
  s = settings.Add();
  s->set_name("disable_functions");
  s->set_value("");
  auto refused = validated_overrides(settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 1);
  EXPECT_EQ(refused.error().message(), "`disable_functions` is not a setting a customer may change");
}

// Time moves only when the sink waits, so half a minute of patience passes at once. The counter
// belongs to the test, because the sink takes ownership of the clock, and it must outlive the
// sink.
class FakeClock final : public SinkClock {
 public:
  explicit FakeClock(std::chrono::milliseconds* waited) : waited_(waited) {}
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point{} + *waited_;
  }
  void wait(std::chrono::milliseconds d) override { *waited_ += d; }

 private:
  std::chrono::milliseconds* waited_;
};

TEST(StreamLogSink, AClientThatStopsReadingIsDroppedAfterThePatience) {
  std::chrono::milliseconds waited{0};
  std::vector<v1::TailSiteLogResponse> sent;
  server::TryWrite answer = server::TryWrite::Queued;
  bool listening = true;
  // The callbacks capture by reference, so changing `answer` or `listening` later changes what the
  // same sink sees.
  StreamLogSink sink(
      [&](const v1::TailSiteLogResponse& item) {
        if (answer == server::TryWrite::Queued) sent.push_back(item);
        return answer;
      },
      [&] { return listening; }, std::make_unique<FakeClock>(&waited));
  // An empty result means that the tail goes on.
  EXPECT_EQ(sink.line("GET /", true), std::nullopt);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].log_line().line(), "GET /");
  EXPECT_TRUE(sent[0].log_line().from_history());

  answer = server::TryWrite::Dropped;
  EXPECT_EQ(sink.line("x", false), TailEnd::ClientStalled);
  // The sink keeps waiting on a dropped write until exactly 30 seconds have passed on the fake
  // clock, and only then gives the client up.
  EXPECT_EQ(waited, std::chrono::seconds(30));
  // A stall alone does not make the sink deaf: is_listening still follows the callback.
  EXPECT_TRUE(sink.is_listening());
  listening = false;
  EXPECT_FALSE(sink.is_listening());

  // The callback says true again, so the false at the end can come only from the sink remembering
  // that the write was closed.
  listening = true;
  answer = server::TryWrite::Closed;
  EXPECT_EQ(sink.line("x", false), TailEnd::ClientGone);
  EXPECT_FALSE(sink.is_listening());
}

TEST(StreamLogSink, TerminalItems) {
  // A client that has gone can receive nothing, so there is no last item to send.
  EXPECT_EQ(tail_terminal(TailEnd::ClientGone), std::nullopt);
  auto stalled = tail_terminal(TailEnd::ClientStalled);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->code(), 6);
  EXPECT_EQ(stalled->message(), "the log stream was dropped: the client stopped reading it");
  auto idle = tail_terminal(TailEnd::Idle);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->code(), 7);
  EXPECT_EQ(idle->message(),
            "the log stream was closed: nothing was written to the log for the agent's maximum "
            "idle time");
  // An error that ended the tail keeps its own code and message instead of getting one of the
  // stream's codes.
  auto failed = tail_terminal(core::Err{site_status::to_agent_error(SitesOpError::ReadLog{"a.log"})});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code(), 5);
  EXPECT_EQ(failed->message(), "could not read the site log at a.log");
}

}  // namespace
}  // namespace qorin::agent::services
