// The ban table with a fake host: the arguments nft gets, the table made
// only when nft says it is missing, and failures that never read as "no
// bans" or "not banned".
#include <gtest/gtest.h>

#include "ops/firewall/ban_address.hpp"
#include "ops/firewall/ensure_bans_table.hpp"
#include "ops/firewall/fake_host.hpp"
#include "ops/firewall/list_bans.hpp"
#include "ops/firewall/render_commands.hpp"
#include "ops/firewall/rules.hpp"
#include "ops/firewall/unban_address.hpp"

namespace qorin::ops::firewall {
namespace {

using namespace testing;

// Each test scripts a FakeFirewallHost, runs a ban, unban or listing against it, and compares both
// the result and the recorded call lines. Answers must be registered before the operation runs,
// and every case builds its own host so that no script or call carries over. A ban normally sends
// one transaction. If nft reports the table missing, the ban lists the table, writes and loads the
// bans file, then sends the transaction again. The duration and JSON reader tests call their
// functions directly, with no host.
const std::string kBans = "/etc/qorin/firewall-bans.nft";

// Puts one space between words, as the fake host does when it records a call, so "nft " plus this
// text can be compared with calls(). The separator is left out while the output is still empty.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(Bans, ABanIsOneTransactionInWhichTheLatestRequestWins) {
  struct Case {
    const char* address;
    std::uint32_t seconds;
    const char* transaction;
  };
  // The address family picks banned_v4 or banned_v6, and 0 seconds leaves out the timeout, which
  // makes the ban permanent. The first add guarantees that the delete finds an element, since
  // deleting an absent one would fail the whole transaction. The delete drops any earlier timeout,
  // so the last add alone decides how long the ban lasts.
  const std::vector<Case> cases{
      {"192.0.2.7", 3600,
       "add element inet qorin_bans banned_v4 { 192.0.2.7 } ; "
       "delete element inet qorin_bans banned_v4 { 192.0.2.7 } ; "
       "add element inet qorin_bans banned_v4 { 192.0.2.7 timeout 3600s }"},
      {"2001:db8::1", 0,
       "add element inet qorin_bans banned_v6 { 2001:db8::1 } ; "
       "delete element inet qorin_bans banned_v6 { 2001:db8::1 } ; "
       "add element inet qorin_bans banned_v6 { 2001:db8::1 }"},
      {"198.51.100.4", 60,
       "add element inet qorin_bans banned_v4 { 198.51.100.4 } ; "
       "delete element inet qorin_bans banned_v4 { 198.51.100.4 } ; "
       "add element inet qorin_bans banned_v4 { 198.51.100.4 timeout 60s }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    FakeFirewallHost host;
    ASSERT_TRUE(ban_address(host, kDebian, address(c.address), c.seconds));
    // The unscripted fake exits 0, so a ban that succeeds at once must not list the table or touch
    // a file.
    EXPECT_EQ(host.calls(), std::vector<std::string>{std::string("nft ") + c.transaction});
    // Each word is one argument: no shell and no splitting.
    auto words = ban_transaction(address(c.address), c.seconds);
    EXPECT_EQ(joined(words), c.transaction);
    // The joined text would look the same if several words were glued into one argument. Counting
    // the elements that are exactly ";" shows that both separators stand alone.
    EXPECT_EQ(std::count(words.begin(), words.end(), ";"), 2);
  }
}

TEST(Bans, DurationsAsNftReadsThem) {
  // Up to eight digits the duration stays in plain seconds; from 100,000,000 it is split into
  // units. That value is 1157 days (99,964,800 s) with 35,200 s left, which gives 9h, 46m and 40s.
  // 100,051,200 is exactly 1158 days and still prints its zero units. The last case is the largest
  // 32-bit value.
  const std::vector<std::pair<std::uint32_t, const char*>> cases{
      {1, "1s"},
      {86400, "86400s"},
      {99'999'999, "99999999s"},
      {100'000'000, "1157d9h46m40s"},
      {100'051'200, "1158d0h0m0s"},
      {4'294'967'295u, "49710d6h28m15s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(nft_duration(seconds), text) << seconds;
}

TEST(Bans, TheFirstBanMakesTheMissingTableThenRetries) {
  FakeFirewallHost host;
  int transactions = 0;
  // The prefix "add" matches both runs of the transaction, so the counter tells them apart: the
  // first fails for want of a table, the second succeeds.
  host.answer({"add"}, [&](const std::vector<std::string>&) -> FirewallResult<CommandOutcome> {
    return ++transactions == 1 ? exited(1, kMissingTable) : exited(0);
  });
  // The failed add is not proof enough on its own: the table's own listing must also report it
  // missing before anything is written.
  host.answer({"list", "table"}, exited(1, kMissingTable));
  ASSERT_TRUE(ban_address(host, kDebian, address("192.0.2.7"), 0));
  const std::string transaction = "nft " + joined(ban_transaction(address("192.0.2.7"), 0));
  // The order protects the file in place. nft checks the staged copy before it can replace the
  // target, its bytes are synced before the rename, and the directory sync makes the rename itself
  // durable. Only then is the file loaded from its final path. The staged name ends in 1 because
  // the fake counts its staged files from there.
  EXPECT_EQ(host.calls(), (std::vector<std::string>{
                              transaction,
                              "nft list table inet qorin_bans",
                              "stage " + kBans,
                              "nft --check -f /etc/qorin/.qorin-firewall-1",
                              "sync /etc/qorin/.qorin-firewall-1",
                              "commit /etc/qorin/.qorin-firewall-1 " + kBans,
                              "sync-dir " + kBans,
                              "nft -f " + kBans,
                              transaction,
                          }));
  EXPECT_EQ(host.files.at(kBans), render_bans_file().value());
}

TEST(Bans, OnlyAMissingTableIsMade) {
  // Applying the bans file deletes and redeclares the table, emptying both
  // sets: any other failure must stop before it.
  struct Case {
    const char* name;
    CommandOutcome transaction;
    std::optional<CommandOutcome> listing;  // of the table, when it runs
    std::optional<CommandOutcome> retry;    // the transaction again
    // Set in every case, as the loop dereferences it without asking.
    std::optional<FirewallError> error;
    std::vector<std::string> runs;          // nft's first arguments, in order
  };
  // The first two cases stop after the failed add, because its error does not speak of a missing
  // table. The next two stop at the listing, whose own error is returned. In the last one the
  // listing succeeds, so the table is left alone, the transaction is tried once more, and that
  // second failure is what the caller gets.
  const std::vector<Case> cases{
      {"no CAP_NET_ADMIN", exited(1, kNotPermitted), std::nullopt, std::nullopt,
       FirewallError::nft_failed(kNotPermitted), {"add"}},
      {"nft killed", exited(-1), std::nullopt, std::nullopt, FirewallError::nft_failed(""), {"add"}},
      {"the table's listing fails otherwise", exited(1, kMissingTable), exited(1, kNotPermitted),
       std::nullopt, FirewallError::nft_failed(kNotPermitted), {"add", "list"}},
      {"the table's listing is killed", exited(1, kMissingTable), exited(-1), std::nullopt,
       FirewallError::nft_failed(""), {"add", "list"}},
      {"the table exists but a set is gone", exited(1, kMissingTable), exited(0),
       exited(1, kMissingTable), FirewallError::nft_failed(kMissingTable), {"add", "list", "add"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirewallHost host;
    int transactions = 0;
    host.answer({"add"}, [&](const std::vector<std::string>&) -> FirewallResult<CommandOutcome> {
      // A second add is expected only in the last case, the one that sets a retry.
      return ++transactions == 1 ? c.transaction : *c.retry;
    });
    // Where no listing is scripted, none is expected: the fake would answer it with exit 0, but
    // the extra "list" would show up in the runs compared below.
    if (c.listing) host.answer({"list", "table"}, *c.listing);
    auto r = ban_address(host, kDebian, address("192.0.2.7"), 3600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.error) << r.error().debug();
    std::vector<std::string> runs;
    for (const auto& call : host.calls()) {
      ASSERT_EQ(call.rfind("nft ", 0), 0u) << "nothing is staged or written: " << call;
      // Offset 4 skips "nft ", and the next space ends the first argument. In "nft add element
      // ..." that space is at 7, so 7 - 4 = 3 characters give "add".
      runs.push_back(call.substr(4, call.find(' ', 4) - 4));
    }
    EXPECT_EQ(runs, c.runs);
  }
}

TEST(Bans, EnsuringAnExistingTableOnlyListsIt) {
  FakeFirewallHost host;
  // The fake's default exit 0 counts as the table being there, so nothing is staged or loaded and
  // the sets keep their elements.
  ASSERT_TRUE(ensure_bans_table_under_lock(host, kDebian));
  EXPECT_EQ(host.calls(), std::vector<std::string>{"nft list table inet qorin_bans"});
}

TEST(Bans, UnbanSaysNotFoundOnlyWhenNftSaysSo) {
  struct Case {
    const char* name;
    CommandOutcome outcome;
    std::optional<FirewallError> error;
  };
  // Three of these failures share exit status 1, so only the error text separates "not banned"
  // from a real failure. A missing table counts as NotFound too, since without it no address can
  // be banned.
  const std::vector<Case> cases{
      {"deleted", exited(0), std::nullopt},
      {"no such element", exited(1, kMissingElement), FirewallError(FirewallError::Kind::NotFound)},
      {"no table", exited(1, kMissingTable), FirewallError(FirewallError::Kind::NotFound)},
      {"no CAP_NET_ADMIN", exited(1, kNotPermitted), FirewallError::nft_failed(kNotPermitted)},
      {"nft killed", exited(-1), FirewallError::nft_failed("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirewallHost host;
    // An empty prefix matches every run, whatever its arguments.
    host.answer({}, c.outcome);
    auto r = unban_address(host, kDebian, address("2001:db8::9"));
    // Checked for every outcome: a failed unban is neither retried nor followed by creating the
    // table.
    EXPECT_EQ(host.calls(), std::vector<std::string>{
                                "nft delete element inet qorin_bans banned_v6 { 2001:db8::9 }"});
    if (!c.error) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.error) << r.error().debug();
  }
}

// Builds nft's JSON answer for one set. The elements go in as raw JSON, already separated by
// commas, and an empty string leaves out the "elem" member altogether rather than writing an empty
// array. The type stays ipv4_addr for either set name.
std::string listing(const std::string& set, const std::string& elements) {
  return R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", )"
         R"("json_schema_version": 1}}, {"set": {"family": "inet", "name": ")" +
         set + R"(", "table": "qorin_bans", "type": "ipv4_addr", "handle": 2, "flags": ["timeout"])" +
         (elements.empty() ? "" : ", \"elem\": [" + elements + "]") + "}}]}";
}

TEST(Bans, ListingReadsBothSetsInOrder) {
  FakeFirewallHost host;
  host.answer({"-j", "list", "set", "inet", "qorin_bans", "banned_v4"},
              exited(0, "", listing("banned_v4", R"("192.0.2.7", {"elem": {"val": "198.51.100.4", "timeout": 600, "expires": 120}})")));
  host.answer({"-j", "list", "set", "inet", "qorin_bans", "banned_v6"},
              exited(0, "", listing("banned_v6", R"("2001:db8::1")")));
  auto bans = list_bans(host, kDebian);
  ASSERT_TRUE(bans) << bans.error().debug();
  // The v4 bans come first, then the v6 ones, each in nft's order. The time left is taken from
  // "expires" (120), not from "timeout" (600), and a bare address has none.
  EXPECT_EQ(*bans, (std::vector<ActiveBan>{{address("192.0.2.7"), std::nullopt},
                                           {address("198.51.100.4"), 120},
                                           {address("2001:db8::1"), std::nullopt}}));
  EXPECT_EQ(host.calls(), (std::vector<std::string>{"nft -j list set inet qorin_bans banned_v4",
                                                    "nft -j list set inet qorin_bans banned_v6"}));
}

TEST(Bans, ListingFailsRatherThanReportNoBans) {
  struct Case {
    const char* name;
    CommandOutcome v4;
    std::optional<FirewallError> error;  // nothing: an empty list
  };
  const std::vector<Case> cases{
      {"no table", exited(1, kMissingTable), std::nullopt},
      {"no CAP_NET_ADMIN", exited(1, kNotPermitted), FirewallError::nft_failed(kNotPermitted)},
      {"nft killed", exited(-1), FirewallError::nft_failed("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirewallHost host;
    host.answer({"-j", "list", "set", "inet", "qorin_bans", "banned_v4"}, c.v4);
    // The v6 set always reports a missing table, which alone reads as no bans. A failure of the v4
    // set must therefore still come through and not be hidden by it.
    host.answer({"-j", "list", "set", "inet", "qorin_bans", "banned_v6"}, exited(1, kMissingTable));
    auto bans = list_bans(host, kDebian);
    if (!c.error) {
      ASSERT_TRUE(bans);
      EXPECT_TRUE(bans->empty());
      continue;
    }
    ASSERT_FALSE(bans);
    EXPECT_EQ(bans.error(), *c.error);
  }
}

TEST(Bans, ListingReader) {
  const std::string meta =
      R"({"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}})";
  auto set_with = [&](const std::string& elements) { return listing("banned_v4", elements); };
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::vector<ActiveBan>> bans;  // nothing: UnreadableNftOutput
  };
  // Expiry must be a whole number that fits 64 bits: 18446744073709551615 is read, one more is
  // refused. An element that is not a single, canonically written address makes the whole listing
  // fail instead of being skipped, as a skipped one would hide a ban. The truncated case is cut at
  // 60 characters, still inside the metainfo object.
  const std::vector<Case> cases{
      {"a set without elements", set_with(""), std::vector<ActiveBan>{}},
      {"expires 0 and extra members",
       set_with(R"({"elem": {"val": "192.0.2.1", "timeout": 1, "expires": 0, "comment": "x"}})"),
       std::vector<ActiveBan>{{address("192.0.2.1"), 0}}},
      {"an element without expiry", set_with(R"({"elem": {"val": "192.0.2.1", "timeout": 5}})"),
       std::vector<ActiveBan>{{address("192.0.2.1"), std::nullopt}}},
      {"a loopback address added by hand", set_with(R"("127.0.0.1")"),
       std::vector<ActiveBan>{{address("127.0.0.1"), std::nullopt}}},
      {"more than a set's worth of expiry",
       set_with(R"({"elem": {"val": "192.0.2.1", "expires": 18446744073709551615}})"),
       std::vector<ActiveBan>{{address("192.0.2.1"), 18446744073709551615u}}},
      {"not JSON", "Error: something", std::nullopt},
      {"truncated", set_with(R"("192.0.2.1")").substr(0, 60), std::nullopt},
      {"a root that is an array", "[]", std::nullopt},
      {"no nftables member", R"({"other": []})", std::nullopt},
      {"an empty nftables array", R"({"nftables": []})", std::nullopt},
      {"metainfo only", R"({"nftables": [)" + meta + "]}", std::nullopt},
      {"a set that is not an object", R"({"nftables": [{"set": []}]})", std::nullopt},
      {"elem that is not an array", R"({"nftables": [{"set": {"elem": {}}}]})", std::nullopt},
      {"a fractional expiry", set_with(R"({"elem": {"val": "192.0.2.1", "expires": 1.5}})"),
       std::nullopt},
      {"a negative expiry", set_with(R"({"elem": {"val": "192.0.2.1", "expires": -1}})"),
       std::nullopt},
      {"a text expiry", set_with(R"({"elem": {"val": "192.0.2.1", "expires": "60"}})"),
       std::nullopt},
      {"an expiry past 64 bits",
       set_with(R"({"elem": {"val": "192.0.2.1", "expires": 18446744073709551616}})"), std::nullopt},
      {"a range", set_with(R"({"elem": {"val": {"range": ["192.0.2.1", "192.0.2.9"]}}})"),
       std::nullopt},
      {"a bare range", set_with(R"({"range": ["192.0.2.1", "192.0.2.9"]})"), std::nullopt},
      {"a prefix",
       set_with(R"({"elem": {"val": {"prefix": {"addr": "192.0.2.0", "len": 24}}}})"), std::nullopt},
      {"an element without val", set_with(R"({"elem": {"expires": 5}})"), std::nullopt},
      {"an element that is a number", set_with("3221225985"), std::nullopt},
      {"an address not written canonically", set_with(R"("2001:DB8::1")"), std::nullopt},
      {"not an address", set_with(R"("example.com")"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_set_listing(c.json);
    if (!c.bans) {
      // The message is evaluated only when the assertion fails, which means a value is there and
      // size() can be called.
      ASSERT_FALSE(read) << "read " << read->size() << " bans";
      EXPECT_EQ(read.error().kind(), FirewallError::Kind::UnreadableNftOutput);
      // The text is the same for every kind of unreadable answer.
      EXPECT_EQ(read.error().message(), "nft answered with json this agent could not read");
      continue;
    }
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(*read, *c.bans);
  }
}

}  // namespace
}  // namespace qorin::ops::firewall
