// nft accepts the rendered firewall files. Runs in the sandbox's own network
// namespace only: the checks, and the loads that prove the replace idiom,
// never reach the machine's firewall.
#include <gtest/gtest.h>

#include "ops/firewall/render_commands.hpp"
#include "templates/support/golden.hpp"

namespace qorin::ops::firewall {
namespace {

using core::validation::Port;
using core::validation::SourceCidr;
using test::run_tool;
using test::TempDir;
using test::write_file;

RulesetPorts ports(std::vector<std::uint32_t> ssh, std::uint32_t panel) {
  RulesetPorts r{{}, Port::parse(panel).value()};
  for (auto p : ssh) r.ssh_ports.push_back(Port::parse(p).value());
  return r;
}

std::string rendered_state() {
  auto source = [](const char* s) { return SourceCidr::parse(s).value(); };
  auto p = [](std::uint32_t n) { return Port::parse(n).value(); };
  return RulesetState()
      .with({Protocol::Tcp, p(22), std::nullopt, source("10.0.0.0/8")})
      .with({Protocol::Tcp, p(22), std::nullopt, source("2001:db8::/32")})
      .with({Protocol::Udp, p(5000), p(5010), source("0.0.0.0/0")})
      .with({Protocol::Tcp, p(3306), std::nullopt, source("2001:db8::/32")})
      .with({Protocol::Tcp, p(8080), std::nullopt, source("::/0")})
      .with({Protocol::Udp, p(53), std::nullopt, source("192.168.1.7/32")})
      .render(ports({22, 2222}, 8443))
      .value();
}

class Nft : public ::testing::Test {
 protected:
  test::ToolRun nft(const std::vector<std::string>& args, const std::string& file_text) {
    write_file(dir_ / "file.nft", file_text);
    std::vector<std::string> argv{"nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir_ / "file.nft");
    return run_tool(argv);
  }
  TempDir dir_;
};

TEST_F(Nft, ChecksEveryRenderedFile) {
  const std::vector<std::pair<const char*, std::string>> files{
      {"seed for one SSH port", seed_ruleset(ports({22}, 8443)).value()},
      {"seed for two SSH ports", seed_ruleset(ports({22, 2222}, 8443)).value()},
      {"managed rules of every shape", rendered_state()},
      {"bans table", render_bans_file().value()},
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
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
    auto r = nft({"-f"}, round == 0 ? rendered_state() : seed);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  auto listed = run_tool({"nft", "list", "table", "inet", "qorin"});
  ASSERT_EQ(listed.status, 0) << listed.output;
  // The first round's rules are gone after the second load.
  EXPECT_EQ(listed.output.find("3306"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("tcp dport 443 accept"), std::string::npos) << listed.output;
  auto bans_listed = run_tool({"nft", "list", "table", "inet", "qorin_bans"});
  EXPECT_EQ(bans_listed.status, 0) << bans_listed.output;
}

}  // namespace
}  // namespace qorin::ops::firewall
