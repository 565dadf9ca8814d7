// The command line through the real binary: errors, the usage text, and the
// logging set-up that every form shares.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/harness.hpp"
#include "ops/firewall/render_commands.hpp"

namespace qorin::e2e {
namespace {

std::string usage_from_source() {
  // The usage text as the operator's manual shows it, kept next to the tests.
  std::ifstream in(std::string(QORIN_SOURCE_DIR) + "/tests/e2e/usage.txt", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Refusal {
  std::vector<std::string> args;
  std::string error;
};

class CommandLineRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CommandLineRefusal, LogsTheErrorAndExitsOne) {
  const auto& c = GetParam();
  Exit e = run(agent_binary(), c.args, {"NO_COLOR=1", "QORIN_AGENT_LOG"});
  EXPECT_EQ(e.status, 1);
  // One line, at level error, target qorin_agent, and no usage text.
  EXPECT_NE(e.output.find(" ERROR qorin_agent: invalid command line error=" + c.error + "\n"),
            std::string::npos)
      << e.output;
  EXPECT_EQ(std::count(e.output.begin(), e.output.end(), '\n'), 1) << e.output;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineRefusal,
    ::testing::Values(
        Refusal{{"serve"}, "unknown argument 'serve'"},
        Refusal{{"--socket=/x"}, "unknown argument '--socket=/x'"},
        Refusal{{"--socket"}, "--socket requires a value"},
        Refusal{{"--allow-uid"}, "--allow-uid requires a value"},
        Refusal{{"--allow-uid", "-1"}, "--allow-uid expects a number, got '-1'"},
        Refusal{{"--allow-uid", "1e3"}, "--allow-uid expects a number, got '1e3'"},
        Refusal{{"--allow-uid", "4294967296"}, "--allow-uid expects a number, got '4294967296'"},
        Refusal{{"--allow-uid", "+"}, "--allow-uid expects a number, got '+'"},
        Refusal{{"--allow-uid", " 1"}, "--allow-uid expects a number, got ' 1'"},
        Refusal{{"--socket", "/tmp/a", "--bogus"}, "unknown argument '--bogus'"},
        Refusal{{"render-firewall-ruleset"}, "--ssh-port requires a value"},
        Refusal{{"render-firewall-ruleset", "--ssh-port", "22"}, "--panel-port requires a value"},
        Refusal{{"render-firewall-ruleset", "--panel-port", "443"}, "--ssh-port requires a value"},
        Refusal{{"render-firewall-ruleset", "--ssh-port"}, "--ssh-port requires a value"},
        Refusal{{"render-firewall-ruleset", "--ssh-port", "0"},
                "--ssh-port expects a port between 1 and 65535, got '0'"},
        Refusal{{"render-firewall-ruleset", "--ssh-port", "65536"},
                "--ssh-port expects a port between 1 and 65535, got '65536'"},
        Refusal{{"render-firewall-ruleset", "--ssh-port", ""},
                "--ssh-port expects a port between 1 and 65535, got ''"},
        Refusal{{"render-firewall-ruleset", "--ssh-port", "22", "--panel-port", "+"},
                "--panel-port expects a port between 1 and 65535, got '+'"},
        Refusal{{"render-firewall-ruleset", "--ssh-port", "22", "--panel-port", "1",
                 "--panel-port", "2"},
                "--panel-port was given more than once, and names only one value"},
        Refusal{{"render-firewall-ruleset", "--ssh-port", "22", "--panel-port", "1",
                 "--panel-port", "x"},
                "--panel-port expects a port between 1 and 65535, got 'x'"},
        Refusal{{"render-firewall-ruleset", "--ssh-port", "22", "extra"},
                "unknown argument 'extra'"},
        Refusal{{"render-firewall-bans", "--now"}, "unknown argument '--now'"}));

TEST(CommandLine, HelpAnywherePrintsTheUsageTextByteForByte) {
  const std::string usage = usage_from_source();
  ASSERT_EQ(usage.size(), 1480u);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"},
           {"-h"},
           {"--bogus", "--help"},
           {"--socket", "--help"},
           {"render-firewall-ruleset", "--ssh-port", "0", "-h"},
           {"render-firewall-bans", "--help"}}) {
    Exit e = run(agent_binary(), args);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.output, usage) << args.front();
  }
}

TEST(CommandLine, RenderCommandsPrintTheirFileExactlyAndNothingElse) {
  auto port = [](std::uint32_t n) { return *core::validation::Port::parse(n); };
  ops::firewall::RulesetPorts ports{{port(22), port(2222), port(22)}, port(8443)};
  auto ruleset = ops::firewall::seed_ruleset(ports);
  ASSERT_TRUE(ruleset);
  Exit printed = run(agent_binary(), {"render-firewall-ruleset", "--ssh-port", "22", "--ssh-port",
                                      "+2222", "--panel-port", "8443", "--ssh-port", "0022"});
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.output, *ruleset);
  for (const char* line : {"tcp dport 22 accept", "tcp dport 2222 accept", "tcp dport 8443 accept",
                           "tcp dport 80 accept", "tcp dport 443 accept"}) {
    EXPECT_NE(printed.output.find(line), std::string::npos) << line;
  }

  auto bans = ops::firewall::render_bans_file();
  ASSERT_TRUE(bans);
  Exit printed_bans = run(agent_binary(), {"render-firewall-bans"});
  EXPECT_EQ(printed_bans.status, 0);
  EXPECT_EQ(printed_bans.output, *bans);
}

TEST(Logging, ColourUnlessNoColorIsNonEmpty) {
  struct Case {
    EnvChanges env;
    bool escapes;
  };
  for (const auto& c : {Case{{"NO_COLOR"}, true}, Case{{"NO_COLOR="}, true},
                        Case{{"NO_COLOR=1"}, false}, Case{{"NO_COLOR=anything"}, false}}) {
    Exit e = run(agent_binary(), {"serve"}, c.env);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.output.find('\x1b') != std::string::npos, c.escapes) << e.output;
    EXPECT_NE(strip_escapes(e.output).find("qorin_agent: invalid command line"), std::string::npos);
  }
}

TEST(Logging, LineFormatIsTimestampLevelTargetMessageFields) {
  Exit e = run(agent_binary(), {"bogus"}, {"NO_COLOR=1"});
  // 2026-01-31T12:00:00.123456Z ERROR qorin_agent: invalid command line error=...
  const std::string& line = e.output;
  ASSERT_GT(line.size(), 28u);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[26], 'Z');
  EXPECT_EQ(line.substr(27), " ERROR qorin_agent: invalid command line error=unknown argument 'bogus'\n");
}

TEST(Logging, FilterDirectives) {
  struct Case {
    std::string filter;
    bool shown;
  };
  // An error event of target qorin_agent under each filter.
  for (const auto& c : {Case{"off", false}, Case{"error", true}, Case{"qorin_agent=off", false},
                        Case{"info,qorin_agent=off", false},
                        Case{"off,qorin_agent=error", true},
                        Case{"qorin_agent::server=off,error", true},
                        // Values that do not parse fall back to "info".
                        Case{"loud!", true}, Case{"=info", true}, Case{"qorin_agent=loud", true},
                        Case{"", true}}) {
    Exit e = run(agent_binary(), {"bogus"}, {"NO_COLOR=1", "QORIN_AGENT_LOG=" + c.filter});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.output.find("invalid command line") != std::string::npos, c.shown) << c.filter;
  }
}

}  // namespace
}  // namespace qorin::e2e
