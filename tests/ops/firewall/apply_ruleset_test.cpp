// apply_ruleset with a fake host: the order of its steps, and what each
// failure leaves behind.
#include <gtest/gtest.h>

#include "ops/firewall/apply_ruleset.hpp"
#include "ops/firewall/fake_host.hpp"

namespace qorin::ops::firewall {
namespace {

using namespace testing;

// The names the fake host works with: the staged file lies in the target's directory, and its
// number is 1 for the first staging on a new host, so each test that expects kStaged needs a fresh
// one.
const std::string kTarget = "/etc/qorin/firewall.nft";
const std::string kStaged = "/etc/qorin/.qorin-firewall-1";

// The order is the point. nft checks the staged copy while the target is still whole; the copy is
// flushed before the rename, so the target's name never stands for unflushed bytes; the directory
// is flushed to make the rename last; and only then does nft load the target.
TEST(ApplyRuleset, ChecksTheStagedFileThenReplacesAndLoadsTheTarget) {
  FakeFirewallHost host;
  host.files[kTarget] = "old";
  ASSERT_TRUE(apply_ruleset(host, kDebian, kTarget, "new"));
  EXPECT_EQ(host.calls(), (std::vector<std::string>{
                              "stage " + kTarget,
                              "nft --check -f " + kStaged,
                              "sync " + kStaged,
                              "commit " + kStaged + " " + kTarget,
                              "sync-dir " + kTarget,
                              "nft -f " + kTarget,
                          }));
  // The target is the only file left: the commit moved the staged one and did not copy it.
  EXPECT_EQ(host.files, (std::map<std::string, std::string>{{kTarget, "new"}}));
}

TEST(ApplyRuleset, EachFailureAndWhatItLeaves) {
  const FirewallError staging(FirewallError::Kind::StagingFailed);
  const std::string not_started = "could not run /usr/sbin/nft: No such file or directory (os error 2)";
  // One fault and its full outcome. `last_calls` leaves out the staging call, which the loop
  // checks separately because it is the same in all cases.
  struct Case {
    const char* name;
    std::function<void(FakeFirewallHost&)> fault;
    FirewallError error;
    std::string message;
    std::string target_after;  // the target's bytes afterwards
    std::vector<std::string> last_calls;  // the calls after staging
  };
  // The cases follow the steps, so the call lists grow. The rename divides them: before it
  // succeeds, the target stays "old" and the staged file is discarded; afterwards the target stays
  // "new", even when the flush or the load fails, and there is nothing to discard. A killed check
  // counts as a refusal with empty text.
  const std::vector<Case> cases{
      {"nft refuses the staged text",
       [](FakeFirewallHost& h) { h.answer({"--check"}, exited(1, "Error: syntax error\n  ^^\n")); },
       FirewallError::rule_refused_by_nft("Error: syntax error\n  ^^\n"),
       "nft refused the ruleset: Error: syntax error\n  ^^\n", "old",
       {"nft --check -f " + kStaged, "discard " + kStaged}},
      {"the check is killed",
       [](FakeFirewallHost& h) { h.answer({"--check"}, exited(-1)); },
       FirewallError::rule_refused_by_nft(""), "nft refused the ruleset: ", "old",
       {"nft --check -f " + kStaged, "discard " + kStaged}},
      {"nft is missing",
       [&](FakeFirewallHost& h) {
         // Replaces the whole nft call, because a program that never started gives an error and
         // not an outcome with an exit code. That separates nft_failed here from the refusal
         // above.
         h.nft = [&](const std::vector<std::string>&) -> FirewallResult<CommandOutcome> {
           return core::Err{FirewallError::nft_failed(not_started)};
         };
       },
       FirewallError::nft_failed(not_started), "an nft command failed: " + not_started, "old",
       {"nft --check -f " + kStaged, "discard " + kStaged}},
      {"the staged file cannot be flushed",
       [&](FakeFirewallHost& h) { h.sync_error = staging; }, staging,
       "the firewall file could not be staged", "old",
       {"nft --check -f " + kStaged, "sync " + kStaged, "discard " + kStaged}},
      {"the rename fails", [&](FakeFirewallHost& h) { h.commit_error = staging; }, staging,
       "the firewall file could not be staged", "old",
       {"nft --check -f " + kStaged, "sync " + kStaged, "commit " + kStaged + " " + kTarget,
        "discard " + kStaged}},
      {"the directory cannot be flushed after the rename",
       [&](FakeFirewallHost& h) { h.sync_directory_error = staging; }, staging,
       "the firewall file could not be staged", "new",
       {"nft --check -f " + kStaged, "sync " + kStaged, "commit " + kStaged + " " + kTarget,
        "sync-dir " + kTarget}},
      {"the check passes and the load fails",
       [](FakeFirewallHost& h) { h.answer({"-f"}, exited(1, "netlink: Error: Could not process rule\n")); },
       FirewallError::nft_failed("netlink: Error: Could not process rule\n"),
       "an nft command failed: netlink: Error: Could not process rule\n", "new",
       {"nft --check -f " + kStaged, "sync " + kStaged, "commit " + kStaged + " " + kTarget,
        "sync-dir " + kTarget, "nft -f " + kTarget}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host per case clears the earlier fault and starts the staging number at 1 again.
    FakeFirewallHost host;
    host.files[kTarget] = "old";
    c.fault(host);
    auto r = apply_ruleset(host, kDebian, kTarget, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << r.error().debug();
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(host.files, (std::map<std::string, std::string>{{kTarget, c.target_after}}))
        << "no staged file is left, and the target is whole";
    auto calls = host.calls();
    // Guards front() and begin() + 1 below, which need at least one call.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "stage " + kTarget);
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()), c.last_calls);
  }
}

TEST(ApplyRuleset, NothingIsWrittenWhenStagingFails) {
  // A missing /etc/qorin fails here, before nft runs.
  FakeFirewallHost host;
  host.stage_error = FirewallError(FirewallError::Kind::StagingFailed);
  auto r = apply_ruleset(host, kDebian, kTarget, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FirewallError::Kind::StagingFailed);
  // A failed staging leaves no file behind, so no discard may follow, and nft must not run at all.
  EXPECT_EQ(host.calls(), std::vector<std::string>{"stage " + kTarget});
  EXPECT_TRUE(host.files.empty());
}

TEST(ApplyRuleset, PathsThatAreNotUtf8AreRefusedBeforeNftSeesThem) {
  FakeFirewallHost host;
  // The byte 0xff occurs nowhere in valid UTF-8. The target is known from the start, so it is
  // refused before anything is staged and the call list stays empty.
  auto bad_target = apply_ruleset(host, kDebian, "/etc/qorin/\xff.nft", "new");
  ASSERT_FALSE(bad_target);
  EXPECT_EQ(bad_target.error().kind(), FirewallError::Kind::StagingFailed);
  EXPECT_TRUE(host.calls().empty());

  // Now the target is valid and only the staged name is bad. That name is known only after
  // staging, so the refusal comes one step later and the staged file has to be discarded.
  host.stage_prefix = "\xfe";
  auto bad_staged = apply_ruleset(host, kDebian, kTarget, "new");
  ASSERT_FALSE(bad_staged);
  EXPECT_EQ(bad_staged.error().kind(), FirewallError::Kind::StagingFailed);
  // The literal is split because a hex escape takes all the hex digits that follow: "\xfe1" would
  // be read as one escape instead of the byte 0xfe and the digit 1.
  EXPECT_EQ(host.calls(), (std::vector<std::string>{"stage " + kTarget,
                                                    "discard /etc/qorin/\xfe" "1"}));
  EXPECT_TRUE(host.files.empty());
}

}  // namespace
}  // namespace qorin::ops::firewall
