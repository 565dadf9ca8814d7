// apply_ruleset killed at each of its durable steps leaves the target with
// its complete old or complete new bytes, and the next apply works. A forked
// child applies with the real host and nft and SIGKILLs itself at the step;
// the parent reads what is on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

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

// Runs apply_ruleset in a child that kills itself at `step`; true when it
// was killed there.
bool killed_at(const std::string& step, const std::string& target, const std::string& text) {
  pid_t pid = ::fork();
  if (pid == 0) {
    SteeredHost host;
    host.at = [step](const std::string& reached) {
      if (reached == step) ::raise(SIGKILL);
    };
    (void)apply_ruleset(host, kDebian, target, text);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(FirewallCrash, KilledAtEveryStepLeavesTheOldOrTheNewFileWhole) {
  const std::string target(kRulesetPath);
  const std::string old_text = seed_ruleset(ports({22}, 8443)).value();
  // Larger than a page, so a torn write would show.
  RulesetState big;
  for (std::uint32_t p = 1000; p < 1400; ++p) big = big.with(tcp(p, "10.0.0.0/8"));
  const std::string new_text = big.render(ports({22, 2222}, 8443)).value();

  struct Case {
    const char* step;
    bool expect_new;
  };
  for (const Case& c : {Case{"staged", false}, Case{"checked", false}, Case{"renamed", true},
                        Case{"loading", true}}) {
    SCOPED_TRACE(c.step);
    ASSERT_EQ(test::run_tool({"nft", "flush", "ruleset"}).status, 0);
    fs::create_directories("/etc/qorin");
    for (const auto& e : fs::directory_iterator("/etc/qorin")) fs::remove(e.path());
    test::write_file(target, old_text);

    ASSERT_TRUE(killed_at(c.step, target, new_text)) << "the child was not stopped at its step";
    EXPECT_TRUE(test::read_file(target) == (c.expect_new ? new_text : old_text));
    // The killed load never ran: the kernel holds no firewall yet.
    EXPECT_NE(test::run_tool({"nft", "list", "table", "inet", "qorin"}).status, 0);

    // What a crash leaves (at most a staged file beside the target) does not
    // stand in the way of the next apply, which loads the file.
    ProcessFirewallHost host;
    ASSERT_TRUE(apply_ruleset(host, kDebian, target, new_text));
    EXPECT_EQ(test::read_file(target), new_text);
    EXPECT_EQ(test::run_tool({"nft", "list", "table", "inet", "qorin"}).status, 0);
  }
}

}  // namespace
}  // namespace qorin::ops::firewall
