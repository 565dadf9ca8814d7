// Sixteen threads allow, deny, ban, unban and list at once with the real
// nft: the changes take turns (the final ruleset file is what replaying
// them one by one in their order gives), nft never fails, and no listing
// sees a partial file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "ops/firewall/fake_host.hpp"
#include "ops/firewall/firewall.hpp"
#include "ops/firewall/rules.hpp"
#include "ops/firewall/steered_host.hpp"
#include "templates/support/golden.hpp"

namespace qorin::ops::firewall {
namespace {

namespace fs = std::filesystem;
using namespace testing;

struct Change {
  bool allow;
  FirewallRule rule;
};

// The change a thread is making, read when its file is renamed into place:
// renames happen under the firewall lock, so their order is the order in
// which the changes took effect.
thread_local std::optional<Change> t_change;

TEST(FirewallConcurrency, ChangesTakeTurnsAndListingsSeeWholeFiles) {
  ASSERT_EQ(test::run_tool({"nft", "flush", "ruleset"}).status, 0);
  fs::create_directories("/etc/qorin");
  for (const auto& e : fs::directory_iterator("/etc/qorin")) fs::remove(e.path());

  const RulesetPorts ports_22 = ports({22}, 8443);
  std::mutex order_mutex;
  std::vector<Change> order;
  SteeredHost host;
  host.at = [&](const std::string& step) {
    if (step != "renamed" || !t_change) return;
    std::lock_guard<std::mutex> lock(order_mutex);
    order.push_back(*t_change);
  };

  constexpr int kThreads = 16;
  constexpr int kSteps = 8;
  std::vector<std::string> failures[kThreads];
  // The last ban or unban of each thread's address: nothing once unbanned.
  std::map<std::string, std::optional<std::uint32_t>> last_ban[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(1000 + t);
      const std::string a = t % 2 == 0 ? "192.0.2." + std::to_string(t + 1)
                                       : "2001:db8::" + std::to_string(t + 1);
      for (int step = 0; step < kSteps; ++step) {
        const FirewallRule r = tcp(10000 + 10 * t + random() % 3, t % 3 == 0 ? "10.0.0.0/8" : "0.0.0.0/0");
        auto expect = [&](const char* what, const FirewallResult<void>& result) {
          if (result) return;
          const auto kind = result.error().kind();
          if (kind != FirewallError::Kind::AlreadyExists && kind != FirewallError::Kind::NotFound)
            failures[t].push_back(std::string(what) + ": " + result.error().debug());
        };
        switch (random() % 6) {
          case 0:
            t_change = Change{true, r};
            expect("allow", allow_port(host, kDebian, ports_22, r));
            break;
          case 1:
            t_change = Change{false, r};
            expect("deny", deny_port(host, kDebian, ports_22, r));
            break;
          case 2: {
            const std::uint32_t seconds = random() % 2 == 0 ? 0 : 3600;
            expect("ban", ban_address(host, kDebian, address(a.c_str()), seconds));
            last_ban[t][a] = seconds;
            break;
          }
          case 3: {
            auto r2 = unban_address(host, kDebian, address(a.c_str()));
            expect("unban", r2);
            if (r2) last_ban[t].erase(a);
            break;
          }
          case 4:
            if (auto listed = list_rules(host, ports_22); !listed)
              failures[t].push_back("list rules: " + listed.error().debug());
            break;
          case 5:
            if (auto listed = list_bans(host, kDebian); !listed)
              failures[t].push_back("list bans: " + listed.error().debug());
            break;
        }
        t_change.reset();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t)
    for (const std::string& f : failures[t]) ADD_FAILURE() << "thread " << t << ": " << f;
  ASSERT_FALSE(order.empty());

  // The same changes, one by one, in memory.
  FakeFirewallHost replay;
  for (const Change& c : order) {
    auto r = c.allow ? allow_port(replay, kDebian, ports_22, c.rule)
                     : deny_port(replay, kDebian, ports_22, c.rule);
    ASSERT_TRUE(r) << r.error().debug();
  }
  const std::string on_disk = test::read_file(std::string(kRulesetPath));
  EXPECT_EQ(on_disk, replay.files.at(std::string(kRulesetPath)));

  std::map<std::string, std::optional<std::uint32_t>> expected;
  for (const auto& per_thread : last_ban) expected.insert(per_thread.begin(), per_thread.end());
  auto listed = list_bans(host, kDebian);
  ASSERT_TRUE(listed) << listed.error().debug();
  std::map<std::string, bool> permanent;
  for (const ActiveBan& b : *listed) permanent[b.address.to_string()] = !b.expires;
  ASSERT_EQ(permanent.size(), expected.size());
  for (const auto& [a, seconds] : expected) {
    ASSERT_EQ(permanent.count(a), 1u) << a;
    EXPECT_EQ(permanent[a], seconds == 0u) << a;
  }
}

}  // namespace
}  // namespace qorin::ops::firewall
