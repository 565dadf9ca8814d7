// No sequence of allows and denies shuts the operator out: 20,000 random
// steps against the in-memory host, each written file checked for the panel
// line and a line per SSH port, read back, and a sample checked by the real
// nft (in the sandbox's own network namespace).
#include <gtest/gtest.h>

#include <random>

#include "ops/firewall/allow_port.hpp"
#include "ops/firewall/deny_port.hpp"
#include "ops/firewall/fake_host.hpp"
#include "ops/firewall/rules.hpp"
#include "templates/support/golden.hpp"

namespace qorin::ops::firewall {
namespace {

using namespace testing;

// Drives allow_port and deny_port with seeded random rules against the in-memory host, where each
// change starts from the ruleset file the previous one left. The first test checks every written
// file for the operator's lines, requires refused changes to leave the file alone, and gives
// samples to the real nft. The second passes ports where the panel and SSH collide and requires
// that nothing is written.
const std::string kRuleset = "/etc/qorin/firewall.nft";

// Draws on the protected ports as well as ordinary ones, so many rules target the very lines that
// must survive. One rule in five is a range ending 1 or 100 above its start, such as 22-122, which
// covers SSH. The highest possible end is 60100, still a valid port.
FirewallRule random_rule(std::mt19937& random) {
  static const std::vector<std::uint32_t> kPorts{22, 2222, 8443, 80, 443, 3306, 53, 60000};
  static const std::vector<const char*> kSources{"0.0.0.0/0", "10.0.0.0/8", "::/0", "2001:db8::/32",
                                                 "192.0.2.1/32"};
  // The distribution includes both bounds, hence n - 1; n must not be 0.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const Protocol protocol = pick(2) == 0 ? Protocol::Tcp : Protocol::Udp;
  const std::uint32_t start = kPorts[pick(kPorts.size())];
  std::optional<std::uint32_t> end;
  // A small space of rules, so denies find what allows added.
  if (pick(5) == 0) end = start + (pick(2) == 0 ? 1 : 100);
  return rule(protocol, start, kSources[pick(kSources.size())], end);
}

// What no written file may lack: the panel port open to every source, and
// a line for each SSH port.
void expect_operator_can_reach(const std::string& text) {
  bool panel = false, ssh22 = false, ssh2222 = false;
  for (std::string_view line : effective_lines(text)) {
    // An exact match, so a panel line limited to one source does not count.
    panel |= line == "tcp dport 8443 accept";
    // The trailing space keeps port 22 from matching "tcp dport 2222" or a range such as 22-122.
    // What follows it is left open.
    ssh22 |= line.rfind("tcp dport 22 ", 0) == 0;
    ssh2222 |= line.rfind("tcp dport 2222 ", 0) == 0;
  }
  EXPECT_TRUE(panel && ssh22 && ssh2222) << text;
}

TEST(FirewallLockout, RandomChangesKeepThePanelAndSshReachable) {
  const RulesetPorts ports_22_2222 = ports({22, 2222}, 8443);
  const unsigned seed = 20240519;
  std::mt19937 random(seed);
  FakeFirewallHost host;
  std::vector<std::string> sample;
  int writes = 0;
  for (int step = 0; step < 20000; ++step) {
    const FirewallRule r = random_rule(random);
    const bool allow = std::uniform_int_distribution<int>(0, 1)(random) == 0;
    // An absent file is treated as empty text, so a refusal on the first steps is checked too.
    const std::string before = host.files.count(kRuleset) ? host.files[kRuleset] : "";
    auto result = allow ? allow_port(host, kDebian, ports_22_2222, r)
                        : deny_port(host, kDebian, ports_22_2222, r);
    // Calls are not examined here, and keeping them would grow the record over all 20,000 steps.
    host.clear_calls();
    if (!result) {
      const auto kind = result.error().kind();
      ASSERT_TRUE(kind == FirewallError::Kind::AlreadyExists || kind == FirewallError::Kind::NotFound)
          << "seed " << seed << " step " << step << ": " << result.error().debug();
      ASSERT_EQ(host.files.count(kRuleset) ? host.files[kRuleset] : "", before);
      continue;
    }
    const std::string& written = host.files.at(kRuleset);
    ++writes;
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    expect_operator_can_reach(written);
    // The next change has to read this file back, so it must parse under the same ports.
    ASSERT_TRUE(RulesetState::parse(written, ports_22_2222)) << written;
    // Keeps the 1st, 251st, 501st write and so on; more than 5,000 writes give at least 21
    // samples.
    if (writes % 250 == 1) sample.push_back(written);
  }
  // Guards against a run where nearly every step is refused and the checks above hardly happen.
  EXPECT_GT(writes, 5000);

  test::TempDir dir;
  for (const std::string& text : sample) {
    test::write_file(dir / "sample.nft", text);
    // With -c nft only checks the file and loads nothing.
    auto checked = test::run_tool({"nft", "-c", "-f", dir / "sample.nft"});
    ASSERT_EQ(checked.status, 0) << checked.output << text;
  }
}

TEST(FirewallLockout, APanelPortThatIsAnSshPortIsNeverWritten) {
  std::mt19937 random(7);
  FakeFirewallHost fresh;
  FakeFirewallHost existing;
  // Rendered with ports that do not clash, so this host starts from a valid file.
  existing.files[kRuleset] = RulesetState().render(ports({22}, 8443)).value();
  const std::string kept = existing.files[kRuleset];
  for (int step = 0; step < 200; ++step) {
    const FirewallRule r = random_rule(random);
    for (FakeFirewallHost* host : {&fresh, &existing}) {
      for (const RulesetPorts& clash : {ports({22, 8443}, 8443), ports({8443}, 8443)}) {
        auto allowed = allow_port(*host, kDebian, clash, r);
        auto denied = deny_port(*host, kDebian, clash, r);
        // A change may be refused for its rule as well as for the ports, so three kinds are
        // accepted; success is not.
        for (const auto* result : {&allowed, &denied}) {
          if (*result) ADD_FAILURE() << "step " << step << " was written";
          else if (result->error().kind() != FirewallError::Kind::PortsDisagree &&
                   result->error().kind() != FirewallError::Kind::AlreadyExists &&
                   result->error().kind() != FirewallError::Kind::NotFound)
            ADD_FAILURE() << result->error().debug();
        }
      }
    }
  }
  EXPECT_EQ(fresh.files.count(kRuleset), 0u);
  EXPECT_EQ(existing.files.at(kRuleset), kept);
  // Not even a staged file or an nft run is allowed.
  for (const std::string& call : fresh.calls()) EXPECT_EQ(call, "read " + kRuleset);
}

}  // namespace
}  // namespace qorin::ops::firewall
