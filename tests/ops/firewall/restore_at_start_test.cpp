// The firewall's start-up step with a fake host: the ruleset file is loaded
// whenever it exists and nft can list, the ban table is made
// only when nft says it is missing, and a host whose firewall the agent does
// not manage sees no nft at all.
#include <gtest/gtest.h>

#include "ops/firewall/fake_host.hpp"
#include "ops/firewall/render_commands.hpp"
#include "ops/firewall/restore_at_start.hpp"
#include "ops/firewall/rules.hpp"

namespace qorin::ops::firewall {
namespace {

using namespace testing;

const std::string kRulesetFile = "/etc/qorin/firewall.nft";
const std::string kBansFile = "/etc/qorin/firewall-bans.nft";
const std::vector<std::string> kListRules{"list", "table", "inet", "qorin"};
const std::vector<std::string> kListBans{"list", "table", "inet", "qorin_bans"};
const std::string kMissingRules =
    "Error: No such file or directory\nlist table inet qorin\n                ^^^^^\n";

TEST(FirewallAtStart, LoadsTheFileAndMakesTheBanTableTheKernelLacks) {
  const struct {
    const char* name;
    bool ruleset_file;
    bool bans_file;
    std::optional<CommandOutcome> rules_listed;  // nothing: the table is there
    std::optional<CommandOutcome> bans_listed;
    std::optional<CommandOutcome> load;          // nothing: the load succeeds
    std::vector<std::string> nft;                // the nft runs, in order
    bool ruleset_loaded;
    bool ruleset_failed;
    bool bans_created;
  } cases[] = {
      {"no firewall file: not the agent's firewall", false, false, exited(1, kMissingRules),
       exited(1, kMissingTable), std::nullopt, {}, false, false, false},
      // A change cut between the file's rename and its load left the
      // kernel's table a change behind the file.
      {"both tables there: the file is loaded over the table", true, true, std::nullopt,
       std::nullopt, std::nullopt,
       {"nft list table inet qorin", "nft -f /etc/qorin/firewall.nft",
        "nft list table inet qorin_bans"},
       false, false, false},
      {"the rules flushed: the file is loaded as it stands", true, true, exited(1, kMissingRules),
       std::nullopt, std::nullopt,
       {"nft list table inet qorin", "nft -f /etc/qorin/firewall.nft",
        "nft list table inet qorin_bans"},
       true, false, false},
      {"the file does not load", true, true, exited(1, kMissingRules), std::nullopt,
       exited(1, "Error: syntax error\n"),
       {"nft list table inet qorin", "nft -f /etc/qorin/firewall.nft",
        "nft list table inet qorin_bans"},
       false, true, false},
      {"nft may not look: nothing is loaded over what may be there", true, true,
       exited(1, kNotPermitted), exited(1, kNotPermitted), std::nullopt,
       {"nft list table inet qorin", "nft list table inet qorin_bans",
        "nft list table inet qorin_bans"},
       false, true, false},
      {"everything flushed: rules loaded, ban table made empty", true, true,
       exited(1, kMissingRules), exited(1, kMissingTable), std::nullopt,
       {"nft list table inet qorin", "nft -f /etc/qorin/firewall.nft",
        "nft list table inet qorin_bans", "nft list table inet qorin_bans",
        "nft --check -f /etc/qorin/.qorin-firewall-1", "nft -f /etc/qorin/firewall-bans.nft"},
       true, false, true},
      {"only the bans file: the ban table alone", false, true, exited(1, kMissingRules),
       exited(1, kMissingTable), std::nullopt,
       {"nft list table inet qorin_bans", "nft list table inet qorin_bans",
        "nft --check -f /etc/qorin/.qorin-firewall-1", "nft -f /etc/qorin/firewall-bans.nft"},
       false, false, true},
  };
  const std::string rules_text = seed_ruleset(ports({22}, 8443)).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirewallHost host;
    if (c.ruleset_file) host.files[kRulesetFile] = rules_text;
    if (c.bans_file) host.files[kBansFile] = render_bans_file().value();
    if (c.rules_listed) host.answer(kListRules, *c.rules_listed);
    if (c.bans_listed) host.answer(kListBans, *c.bans_listed);
    if (c.load) host.answer({"-f", kRulesetFile}, *c.load);

    const FirewallAtStart report = restore_firewall_at_start(host, kDebian);
    EXPECT_EQ(host.nft_calls(), c.nft);
    EXPECT_EQ(report.unmanaged, !c.ruleset_file && !c.bans_file);
    EXPECT_EQ(report.ruleset_loaded, c.ruleset_loaded);
    EXPECT_EQ(report.ruleset_failure.has_value(), c.ruleset_failed);
    EXPECT_EQ(report.bans_created, c.bans_created);
    // The rules file is only ever loaded, never rewritten.
    if (c.ruleset_file) {
      EXPECT_EQ(host.files.at(kRulesetFile), rules_text);
    }
  }
}

}  // namespace
}  // namespace qorin::ops::firewall
