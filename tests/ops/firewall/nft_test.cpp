// The firewall with the real nft, in the sandbox's own network namespace
// only: the checks and the loads never reach the machine's firewall. Each
// test starts from an empty ruleset and no firewall files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "ops/firewall/fake_host.hpp"
#include "ops/firewall/firewall.hpp"
#include "ops/firewall/render_commands.hpp"
#include "ops/firewall/rules.hpp"
#include "ops/firewall/steered_host.hpp"
#include "templates/support/golden.hpp"

namespace qorin::ops::firewall {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using core::validation::SourceCidr;
using test::run_tool;
using test::TempDir;
using test::write_file;

const std::string kRuleset(kRulesetPath);
const std::string kBansFile(kBansPath);
// Two SSH ports, so that tests can put rules on 22 while 2222 keeps its plain line.
const RulesetPorts kPorts = ports({22, 2222}, 8443);

// One rule of each shape for nft to judge: an SSH port restricted in both families, a UDP range,
// an IPv6 network, ::/0 and a single address. Port 3306 also serves as a marker in
// ReplaceIdiomLoadsOverAnExistingTable, as the seed does not contain it.
std::string rendered_state() {
  auto source = [](const char* s) { return SourceCidr::parse(s).value(); };
  return RulesetState()
      .with({Protocol::Tcp, port(22), std::nullopt, source("10.0.0.0/8")})
      .with({Protocol::Tcp, port(22), std::nullopt, source("2001:db8::/32")})
      .with({Protocol::Udp, port(5000), port(5010), source("0.0.0.0/0")})
      .with({Protocol::Tcp, port(3306), std::nullopt, source("2001:db8::/32")})
      .with({Protocol::Tcp, port(8080), std::nullopt, source("::/0")})
      .with({Protocol::Udp, port(53), std::nullopt, source("192.168.1.7/32")})
      .render(kPorts)
      .value();
}

// The staged files left in a directory.
std::vector<std::string> staged_in(const std::string& dir) {
  std::vector<std::string> out;
  // Comparing rfind from position 0 tests for a prefix. The iterator throws if the directory does
  // not exist, so this is for tests that leave it in place.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".qorin-firewall-", 0) == 0) out.push_back(e.path());
  return out;
}

// Kernel state and the files in /etc/qorin outlive a test, so SetUp clears both. The tests share
// these fixed paths and one network namespace and must not run at the same time within it.
class Nft : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps gtest from running the test body, so no test starts on top of
    // rules left by another.
    ASSERT_EQ(run_tool({"nft", "flush", "ruleset"}).status, 0);
    // Makes the directory again after WithoutEtcQorinNothingIsWrittenOrLoaded, which removes it.
    fs::create_directories("/etc/qorin");
    for (const auto& e : fs::directory_iterator("/etc/qorin")) fs::remove(e.path());
  }

  // The file path is added as the last argument, so args must end in -f. {"-c", "-f"} only checks
  // the text, while {"-f"} loads it into the kernel. Each call overwrites the same file.
  test::ToolRun nft(const std::vector<std::string>& args, const std::string& file_text) {
    write_file(dir_ / "file.nft", file_text);
    std::vector<std::string> argv{"nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir_ / "file.nft");
    return run_tool(argv);
  }

  // The rule lines nft lists for table inet qorin, as nft prints them.
  static std::vector<std::string> loaded_rules() {
    auto listed = run_tool({"nft", "list", "table", "inet", "qorin"});
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::vector<std::string> out;
    // Picks lines by their first words and not with parse_rule, because nft prints some rules in a
    // form the renderer does not use, such as an address without /32.
    for (std::string_view line : effective_lines(listed.output))
      if (line.rfind("tcp dport", 0) == 0 || line.rfind("udp dport", 0) == 0) out.emplace_back(line);
    return out;
  }

  // The rule lines of the ruleset file, as nft prints them back: a single
  // address without its /32 or /128.
  static std::vector<std::string> file_rules() {
    auto text = test::read_file(kRuleset);
    std::vector<std::string> out;
    for (std::string_view line : effective_lines(text)) {
      // Leaves out the header and the braces, so that the list can be compared line for line with
      // loaded_rules.
      if (!parse_rule(line)) continue;
      std::string l(line);
      for (const char* single : {"/32 accept", "/128 accept"}) {
        auto at = l.find(single);
        if (at != std::string::npos) l.erase(at, l.find(' ', at) - at);
      }
      out.push_back(l);
    }
    return out;
  }

  // Static, so it makes a host of its own instead of using host_. If listing fails, the empty
  // result might look like no bans, but the EXPECT has already failed the test.
  static std::vector<ActiveBan> bans() {
    auto listed = list_bans(ProcessFirewallHost(), kDebian);
    EXPECT_TRUE(listed) << listed.error().debug();
    return listed ? *listed : std::vector<ActiveBan>{};
  }

  ProcessFirewallHost host_;
  TempDir dir_;
};

TEST_F(Nft, ChecksEveryRenderedFile) {
  const std::vector<std::pair<const char*, std::string>> files{
      {"seed for one SSH port", seed_ruleset(ports({22}, 8443)).value()},
      {"seed for two SSH ports", seed_ruleset(kPorts).value()},
      {"managed rules of every shape", rendered_state()},
      {"bans table", render_bans_file().value()},
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    // With -c nft parses and checks the text without loading it, so the files do not build on each
    // other.
    auto run = nft({"-c", "-f"}, text);
    EXPECT_EQ(run.status, 0) << run.output;
  }
}

TEST_F(Nft, ReplaceIdiomLoadsOverAnExistingTable) {
  // Loaded for real, twice each: the second load must replace, not append.
  const std::string bans = render_bans_file().value();
  const std::string seed = seed_ruleset(ports({22}, 8443)).value();
  for (int round = 0; round < 2; ++round) {
    auto b = nft({"-f"}, bans);
    ASSERT_EQ(b.status, 0) << b.output;
    // Loads the managed rules first and the seed second. Had the seed been appended, the rule for
    // 3306 would still be listed.
    auto r = nft({"-f"}, round == 0 ? rendered_state() : seed);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  auto listed = run_tool({"nft", "list", "table", "inet", "qorin"});
  ASSERT_EQ(listed.status, 0) << listed.output;
  // The first round's rules are gone after the second load.
  EXPECT_EQ(listed.output.find("3306"), std::string::npos) << listed.output;
  // Port 443 is in the seed but not in rendered_state, so finding it shows that the second load
  // took effect and did not merely empty the table.
  EXPECT_NE(listed.output.find("tcp dport 443 accept"), std::string::npos) << listed.output;
  auto bans_listed = run_tool({"nft", "list", "table", "inet", "qorin_bans"});
  EXPECT_EQ(bans_listed.status, 0) << bans_listed.output;
}

// --- apply_ruleset -------------------------------------------------------

TEST_F(Nft, ARefusedTextLeavesTheTargetAsItWas) {
  const std::string old_text = seed_ruleset(kPorts).value();
  write_file(kRuleset, old_text);
  // Port 99999 is above 65535, so nft refuses the text in the check, before the target is
  // replaced.
  const std::string bad = "table inet qorin {\n    chain input {\n        tcp dport 99999 accept\n    }\n}\n";
  auto r = apply_ruleset(host_, kDebian, kRuleset, bad);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), FirewallError::Kind::RuleRefusedByNft);
  // The error carries nft's own explanation, which is what tells the operator which line was
  // refused.
  EXPECT_NE(r.error().stderr_text().find("Error:"), std::string::npos) << r.error().stderr_text();
  EXPECT_EQ(r.error().message(), "nft refused the ruleset: " + r.error().stderr_text());
  EXPECT_EQ(test::read_file(kRuleset), old_text);
  // The staged copy must be removed on the failing path too, or refused texts would pile up beside
  // the ruleset.
  EXPECT_TRUE(staged_in("/etc/qorin").empty());
}

TEST_F(Nft, AppliedFileIsRootsAndPrivateWhateverItWasBefore) {
  write_file(kRuleset, "old\n");
  // Sets a mode and owner that writing into the existing file would have kept. The result below
  // can only hold if the file is replaced or its owner and mode are set anew.
  ASSERT_EQ(::chmod(kRuleset.c_str(), 0644), 0);
  ASSERT_EQ(::chown(kRuleset.c_str(), 1234, 1234), 0);
  const std::string text = seed_ruleset(kPorts).value();
  ASSERT_TRUE(apply_ruleset(host_, kDebian, kRuleset, text));
  struct stat st {};
  ASSERT_EQ(::stat(kRuleset.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits as well, so none of those may be
  // set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(test::read_file(kRuleset), text);
  EXPECT_EQ(loaded_rules(), file_rules());
  EXPECT_TRUE(staged_in("/etc/qorin").empty());
}

TEST_F(Nft, ALoadThatFailsAfterTheCheckLeavesTheNewFile) {
  SteeredHost host;
  host.on_run = [](const std::string&, const std::vector<std::string>& args)
      -> std::optional<SteeredHost::Outcome> {
    // Answers only the command that starts with -f, the load, with a failure. The check starts
    // with another argument and gets nullopt, so it is not failed here.
    if (args[0] == "-f") return SteeredHost::Outcome(exited(1, "netlink: Error: Could not process rule: No buffer space available\n"));
    return std::nullopt;
  };
  write_file(kRuleset, "old\n");
  const std::string text = seed_ruleset(kPorts).value();
  auto r = apply_ruleset(host, kDebian, kRuleset, text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FirewallError::nft_failed(
                           "netlink: Error: Could not process rule: No buffer space available\n"));
  // The file is put in place before the load and is not rolled back when the load fails. After
  // such an error the file can be ahead of what the kernel holds.
  EXPECT_EQ(test::read_file(kRuleset), text);
}

TEST_F(Nft, WithoutEtcQorinNothingIsWrittenOrLoaded) {
  fs::remove_all("/etc/qorin");
  // The new text is staged in the same directory as the ruleset, so a missing directory fails the
  // request at the first write. It must not be created on the way, and nft must not be asked to
  // load anything.
  auto r = allow_port(host_, kDebian, kPorts, tcp(8080));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FirewallError::Kind::StagingFailed);
  EXPECT_EQ(r.error().message(), "the firewall file could not be staged");
  EXPECT_FALSE(fs::exists("/etc/qorin"));
  EXPECT_NE(run_tool({"nft", "list", "table", "inet", "qorin"}).status, 0);
}

TEST_F(Nft, AProgramThatCannotStart) {
  // Failure to start is reported as the same kind as a failed nft run, with the system's reason in
  // place of stderr. Error 2 is ENOENT.
  auto r = host_.run("/usr/sbin/nft-absent", {"list", "ruleset"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FirewallError::nft_failed(
                           "could not run /usr/sbin/nft-absent: No such file or directory (os error 2)"));
  EXPECT_EQ(r.error().message(),
            "an nft command failed: could not run /usr/sbin/nft-absent: No such file or directory "
            "(os error 2)");
}

TEST_F(Nft, ReadingTheFiles) {
  auto missing = host_.read_file(kRuleset);
  // A missing file is a success holding nullopt. Callers can thus tell a host without a ruleset
  // from one whose ruleset cannot be read.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // The bytes c3 a9 are a valid two-byte UTF-8 character and must come back unchanged. The bytes
  // ff and fe do not occur in UTF-8 at all, so the second text is refused.
  write_file(kRuleset, "caf\xc3\xa9\n");
  EXPECT_EQ(host_.read_file(kRuleset).value(), std::optional<std::string>("caf\xc3\xa9\n"));
  write_file(kRuleset, "\xff\xfe\n");
  auto not_utf8 = host_.read_file(kRuleset);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind(), FirewallError::Kind::RulesetUnreadable);
  // A FIFO where the ruleset belongs is refused, not waited on.
  fs::remove(kRuleset);
  // Opening a FIFO for reading in the usual blocking way waits for a writer, and none comes here.
  // The regular file had to be removed first, since mkfifo does not replace an existing name.
  ASSERT_EQ(::mkfifo(kRuleset.c_str(), 0600), 0);
  auto fifo = host_.read_file(kRuleset);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind(), FirewallError::Kind::RulesetUnreadable);
}

// --- port rules ----------------------------------------------------------

TEST_F(Nft, PortRulesLoadExactlyWhatTheFileSays) {
  // Every step is a real check and load; after each, nft holds the file's
  // rules, line for line.
  struct Step {
    const char* name;
    bool allow;
    FirewallRule rule;
    std::optional<FirewallError::Kind> error;
  };
  // The steps depend on each other, as each starts from the file the previous one left. Port 22
  // shows this best: its plain line already allows tcp(22), the restriction takes that line's
  // place, and the open rule can then be added beside it. Once the restriction is denied, the open
  // rule stands alone and reads as the plain line again, so denying it finds nothing. Plain SSH
  // lines cannot be denied.
  const std::vector<Step> steps{
      {"the first allow seeds the web ports", true, tcp(3306, "10.0.0.0/8"), std::nullopt},
      {"a range", true, rule(Protocol::Udp, 60000, "0.0.0.0/0", 61000), std::nullopt},
      {"an IPv6-only rule", true, tcp(8080, "::/0"), std::nullopt},
      {"a single address", true, udp(53, "192.0.2.1/32"), std::nullopt},
      {"the same rule again", true, udp(53, "192.0.2.1/32"), FirewallError::Kind::AlreadyExists},
      {"an open SSH port", true, tcp(22), FirewallError::Kind::AlreadyExists},
      {"restricting SSH port 22", true, tcp(22, "10.0.0.0/8"), std::nullopt},
      {"and opening it again beside", true, tcp(22), std::nullopt},
      {"the plain line of 2222", false, tcp(2222), FirewallError::Kind::NotFound},
      {"a rule that is not there", false, tcp(9999), FirewallError::Kind::NotFound},
      {"the restriction", false, tcp(22, "10.0.0.0/8"), std::nullopt},
      // Alone on its port, the open rule is the plain line again.
      {"the open line", false, tcp(22), FirewallError::Kind::NotFound},
      {"a web port", false, tcp(80), std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = s.allow ? allow_port(host_, kDebian, kPorts, s.rule)
                     : deny_port(host_, kDebian, kPorts, s.rule);
    if (s.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *s.error);
    } else {
      ASSERT_TRUE(r) << r.error().debug();
    }
    // Runs after refused steps too: a refusal must leave the file and the kernel in agreement just
    // as a change does.
    EXPECT_EQ(loaded_rules(), file_rules());
  }
  // Port 443 remains from the seed, while 80 was denied in the last step. The plain SSH lines and
  // the panel line are not listed, because they come from the ports and not from requests.
  EXPECT_EQ(list_rules(host_, kPorts).value(),
            (std::vector<FirewallRule>{tcp(443), tcp(3306, "10.0.0.0/8"),
                                       rule(Protocol::Udp, 60000, "0.0.0.0/0", 61000),
                                       tcp(8080, "::/0"), udp(53, "192.0.2.1/32")}));
  // The file does hold those three implied lines, in front of the managed rules.
  EXPECT_EQ(file_rules(), (std::vector<std::string>{
                              "tcp dport 22 accept", "tcp dport 2222 accept", "tcp dport 8443 accept",
                              "tcp dport 443 accept", "tcp dport 3306 ip saddr 10.0.0.0/8 accept",
                              "udp dport 60000-61000 accept", "tcp dport 8080 ip6 saddr ::/0 accept",
                              "udp dport 53 ip saddr 192.0.2.1 accept"}));
  EXPECT_TRUE(staged_in("/etc/qorin").empty());
}

TEST_F(Nft, FilesThisAgentCannotReadAreNeverRewritten) {
  std::string hand_edited = seed_ruleset(kPorts).value();
  // 19 is the length of "tcp dport 80 accept". The added counter is valid nft syntax but not
  // something the renderer writes, so the file counts as edited by hand.
  hand_edited.replace(hand_edited.find("tcp dport 80 accept"), 19, "tcp dport 80 counter accept");
  const std::string other_ports = seed_ruleset(ports({22}, 9443)).value();
  // The hand-edited file must come first: the loop leaves the one for other ports in place, and
  // the check for PortsDisagree after it relies on that.
  for (const std::string& file : {hand_edited, other_ports}) {
    write_file(kRuleset, file);
    EXPECT_FALSE(allow_port(host_, kDebian, kPorts, tcp(9000)));
    EXPECT_FALSE(deny_port(host_, kDebian, kPorts, tcp(80)));
    EXPECT_EQ(test::read_file(kRuleset), file);
  }
  EXPECT_EQ(allow_port(host_, kDebian, kPorts, tcp(9000)).error().kind(),
            FirewallError::Kind::PortsDisagree);
  write_file(kRuleset, hand_edited);
  EXPECT_EQ(allow_port(host_, kDebian, kPorts, tcp(9000)).error().kind(),
            FirewallError::Kind::ForeignRuleset);
  // SetUp removed every table, so a failing list shows that none of the refused requests reached a
  // load.
  auto listed = run_tool({"nft", "list", "table", "inet", "qorin"});
  EXPECT_NE(listed.status, 0) << "nothing was loaded";
}

// The bans live in their own table, inet qorin_bans. Loading the ruleset replaces only table inet
// qorin, so both a permanent ban (0) and a timed one outlast an allow and a deny.
TEST_F(Nft, LoadingTheRulesetKeepsEveryBan) {
  ASSERT_TRUE(ban_address(host_, kDebian, address("192.0.2.7"), 0));
  ASSERT_TRUE(ban_address(host_, kDebian, address("2001:db8::7"), 3600));
  ASSERT_TRUE(allow_port(host_, kDebian, kPorts, tcp(8080)));
  ASSERT_TRUE(deny_port(host_, kDebian, kPorts, tcp(8080)));
  auto now = bans();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].address, address("192.0.2.7"));
  EXPECT_EQ(now[1].address, address("2001:db8::7"));
}

// --- bans ----------------------------------------------------------------

// The kernel's own view of a set, through nft's JSON.
nlohmann::json set_elements(const char* set) {
  auto listed = run_tool({"nft", "-j", "list", "set", "inet", "qorin_bans", set});
  EXPECT_EQ(listed.status, 0) << listed.output;
  // Kept in a named variable because the loop below walks a reference into it. Looping over at()
  // on a temporary would, before C++23, leave that reference dangling.
  const auto root = nlohmann::json::parse(listed.output);
  // The array holds other objects besides the set, so the loop looks for the one with a set key.
  // An empty set has no elem key, which the default turns into an empty array.
  for (const auto& item : root.at("nftables"))
    if (item.contains("set")) return item["set"].value("elem", nlohmann::json::array());
  return nlohmann::json::array();
}

TEST_F(Nft, EachFamilyGoesToItsOwnSet) {
  EXPECT_TRUE(bans().empty()) << "no table lists as no bans";
  ASSERT_TRUE(ban_address(host_, kDebian, address("192.0.2.7"), 0));
  ASSERT_TRUE(ban_address(host_, kDebian, address("2001:db8::1"), 86400));
  // An element without a timeout is a bare string in nft's JSON, while a timed one is an object
  // with val and timeout under elem. The ban reader has to handle both forms.
  EXPECT_EQ(set_elements("banned_v4"), nlohmann::json::parse(R"(["192.0.2.7"])"));
  auto v6 = set_elements("banned_v6");
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0]["elem"]["val"], "2001:db8::1");
  auto listed = bans();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (ActiveBan{address("192.0.2.7"), std::nullopt}));
  EXPECT_EQ(listed[1].address, address("2001:db8::1"));
  ASSERT_TRUE(listed[1].expires);
  // Time has already run off when the list is made, so of 86400 seconds at most 86399 whole ones
  // are left. The lower bound allows a slow machine nearly 400 seconds.
  EXPECT_LE(*listed[1].expires, 86399u);
  EXPECT_GT(*listed[1].expires, 86000u);
  // The file holds the table with empty sets and no bans. Bans exist in the kernel only.
  EXPECT_EQ(test::read_file(kBansFile), render_bans_file().value());
}

TEST_F(Nft, TheLatestBanOfAnAddressWins) {
  // The outer optional says whether the address is banned at all, the inner one whether the ban
  // runs out. An empty inner value is a permanent ban.
  auto expiry_of = [&](const char* a) -> std::optional<std::optional<std::uint64_t>> {
    for (const ActiveBan& b : bans())
      if (b.address == address(a)) return b.expires;
    return std::nullopt;
  };
  // Timed, then permanent: the timeout is gone.
  ASSERT_TRUE(ban_address(host_, kDebian, address("192.0.2.7"), 3600));
  ASSERT_TRUE(ban_address(host_, kDebian, address("192.0.2.7"), 0));
  // Builds a present outer value around an empty inner one. Plain nullopt would instead mean that
  // the address is not banned.
  EXPECT_EQ(expiry_of("192.0.2.7"), std::make_optional(std::optional<std::uint64_t>()));
  // Permanent, then 60 seconds.
  ASSERT_TRUE(ban_address(host_, kDebian, address("2001:db8::7"), 0));
  ASSERT_TRUE(ban_address(host_, kDebian, address("2001:db8::7"), 60));
  auto v6 = expiry_of("2001:db8::7");
  ASSERT_TRUE(v6 && *v6);
  EXPECT_LE(**v6, 60u);
  // Long, then short.
  ASSERT_TRUE(ban_address(host_, kDebian, address("192.0.2.8"), 86400));
  ASSERT_TRUE(ban_address(host_, kDebian, address("192.0.2.8"), 30));
  auto shorter = expiry_of("192.0.2.8");
  ASSERT_TRUE(shorter && *shorter);
  EXPECT_LE(**shorter, 30u);
  // Six bans on three addresses leave three entries, so a new ban replaces the old one instead of
  // adding to it.
  EXPECT_EQ(bans().size(), 3u);
}

TEST_F(Nft, LongestDurations) {
  // The last value is the largest a 32-bit unsigned integer holds, and in milliseconds it no
  // longer fits in 32 bits. The same address is banned each time, so every round also replaces the
  // ban before it and the list stays at one entry.
  for (std::uint32_t seconds : {99'999'999u, 100'000'000u, 4'294'967'295u}) {
    SCOPED_TRACE(seconds);
    ASSERT_TRUE(ban_address(host_, kDebian, address("198.51.100.9"), seconds));
    auto listed = bans();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(listed[0].expires);
    EXPECT_LE(*listed[0].expires, seconds);
    EXPECT_GT(*listed[0].expires, seconds - 60);
    auto element = set_elements("banned_v4").at(0);
    // The timeout is the full length as requested and does not count down, unlike expires.
    // Equality shows that the value was neither capped nor rounded.
    EXPECT_EQ(element["elem"]["timeout"], seconds);
  }
}

TEST_F(Nft, UnbanOfWhatIsNotBanned) {
  auto no_table = unban_address(host_, kDebian, address("192.0.2.7"));
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error().kind(), FirewallError::Kind::NotFound);
  ASSERT_TRUE(ban_address(host_, kDebian, address("192.0.2.8"), 0));
  auto no_element = unban_address(host_, kDebian, address("192.0.2.7"));
  ASSERT_FALSE(no_element);
  EXPECT_EQ(no_element.error().kind(), FirewallError::Kind::NotFound);
  ASSERT_TRUE(unban_address(host_, kDebian, address("192.0.2.8")));
  EXPECT_TRUE(bans().empty());
}

TEST_F(Nft, WithoutNetAdminNothingReadsAsAbsentAndNoBanIsLost) {
  ASSERT_TRUE(ban_address(host_, kDebian, address("192.0.2.7"), 0));
  ASSERT_TRUE(ban_address(host_, kDebian, address("2001:db8::7"), 3600));
  const SteeredHost weak = without_net_admin();
  // Takes the result type of calls that return nothing, so the list_bans result is checked
  // separately below. The lambda returns void, which ASSERT needs.
  auto expect_nft_failed = [](const FirewallResult<void>& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), FirewallError::Kind::NftFailed) << r.error().debug();
    EXPECT_NE(r.error().stderr_text().find("Operation not permitted"), std::string::npos);
  };
  auto listed = list_bans(weak, kDebian);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), FirewallError::Kind::NftFailed);
  expect_nft_failed(unban_address(weak, kDebian, address("192.0.2.7")));
  {
    // ensure_bans_table_under_lock expects its caller to hold this mutex. The inner block releases
    // it again before the ban_address call that follows.
    std::lock_guard<std::mutex> lock(FIREWALL_MUTATIONS);
    expect_nft_failed(ensure_bans_table_under_lock(weak, kDebian));
  }
  expect_nft_failed(ban_address(weak, kDebian, address("192.0.2.9"), 0));
  // Loading the bans file replaces the table with empty sets. If missing permission were taken for
  // a missing table, the agent would go on to apply that file, so only a table known to be absent
  // may lead there.
  EXPECT_EQ(bans().size(), 2u) << "the bans file was never applied";
}

TEST_F(Nft, AfterTheRulesetIsFlushedTheNextBanRemakesTheTable) {
  ASSERT_TRUE(ban_address(host_, kDebian, address("192.0.2.7"), 0));
  ASSERT_EQ(run_tool({"nft", "flush", "ruleset"}).status, 0);
  EXPECT_TRUE(bans().empty());
  ASSERT_TRUE(ban_address(host_, kDebian, address("192.0.2.8"), 600));
  auto listed = bans();
  // The ban from before the flush does not come back, as the bans file does not record it. Only
  // the new one is in the table.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].address, address("192.0.2.8"));
  auto table = run_tool({"nft", "list", "table", "inet", "qorin_bans"});
  // The sets alone block nothing. The rule that drops their members has to be made again with
  // them.
  EXPECT_NE(table.output.find("ip saddr @banned_v4 drop"), std::string::npos) << table.output;
}

TEST_F(Nft, ListingReadsWhatTheKernelHolds) {
  // Added by hand in one batch, in nft's own forms: permanent, timed, and a
  // loopback address that a ban request would refuse.
  auto loaded = nft({"-f"}, render_bans_file().value() +
                                "add element inet qorin_bans banned_v4 { 192.0.2.1, 127.0.0.1, "
                                "192.0.2.2 timeout 1h }\n"
                                "add element inet qorin_bans banned_v6 { 2001:db8::2 timeout 2m }\n");
  ASSERT_EQ(loaded.status, 0) << loaded.output;
  auto listed = bans();
  ASSERT_EQ(listed.size(), 4u);
  // Looks entries up by address because the order within one set is not something to rely on. Only
  // the order of the families is checked, at the end.
  std::map<std::string, std::optional<std::uint64_t>> by_address;
  for (const ActiveBan& b : listed) by_address[b.address.to_string()] = b.expires;
  EXPECT_EQ(by_address.at("192.0.2.1"), std::nullopt);
  EXPECT_EQ(by_address.at("127.0.0.1"), std::nullopt);
  // nft's 1h and 2m must arrive as seconds, at most 3600 and 120. value() throws if a timed
  // element was read as permanent.
  EXPECT_LE(by_address.at("192.0.2.2").value(), 3600u);
  EXPECT_LE(by_address.at("2001:db8::2").value(), 120u);
  EXPECT_EQ(listed.back().address, address("2001:db8::2")) << "IPv6 comes after IPv4";
}

}  // namespace
}  // namespace qorin::ops::firewall
