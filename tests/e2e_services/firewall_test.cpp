// The six Firewall methods through the real binary, inside the sandbox: the
// daemon runs the real nft in the sandbox's own network namespace and
// writes /etc/qorin of the sandbox.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "agent/v1/firewall.grpc.pb.h"
#include "e2e_services/daemon.hpp"
#include "e2e_services/firewall_requests.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;

// Each test drives the daemon over gRPC and then checks the result twice: in the daemon's own
// listing and in what nft reports from the kernel. The fixture's members are built anew for each
// test, and daemon_ exists before SetUp runs, so SetUp clears the kernel ruleset and /etc/qorin
// under it. The tests share those two places and must not run in parallel. Calls go through stub_,
// which is tied to daemon_.channel and has to be rebuilt whenever the daemon is restarted.
class Firewall : public ::testing::Test {
 protected:
  // The sandbox check comes first because the next steps wipe the firewall and delete
  // configuration; a failed ASSERT here leaves SetUp and gtest skips the test body.
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    ASSERT_EQ(sh("nft flush ruleset"), 0);
    fs::create_directories("/etc/qorin");
    // Removes direct entries only: fs::remove throws on a directory that is not empty.
    for (const auto& e : fs::directory_iterator("/etc/qorin")) fs::remove(e.path());
    stub_ = v1::FirewallService::NewStub(daemon_.channel);
  }

  // Req and Resp are deduced from the method pointer, so one helper serves all the calls. A
  // refusal by the daemon arrives as an error inside the reply with an OK gRPC status, which is
  // why tests that expect an error can use it too. The checks are EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  template <class Req, class Resp>
  Resp call(grpc::Status (v1::FirewallService::Stub::*method)(grpc::ClientContext*, const Req&,
                                                              Resp*),
            const Req& request) {
    // A ClientContext serves one call only, so it is made here and not kept in the fixture.
    grpc::ClientContext ctx;
    Resp reply;
    grpc::Status status = ((*stub_).*method)(&ctx, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_NE(reply.result_case(), Resp::RESULT_NOT_SET);
    return reply;
  }

  // Reads the table back from the kernel, independently of the daemon's replies. A missing table
  // makes nft exit non-zero and fails the test, so absence has to be checked with sh directly.
  static std::string loaded(const char* table) {
    const std::string out = "/tmp/qorin-nft-listing";
    EXPECT_EQ(sh(std::string("nft list table inet ") + table + " > " + out), 0);
    return read_file(out);
  }

  // Stops the daemon and starts it again on the same socket; returns what
  // the new one logged until it listened.
  std::string restart() {
    // The stub also holds the channel, so both are dropped to let go of the old connection before
    // the process stops.
    stub_.reset();
    daemon_.channel.reset();
    daemon_.process->signal(SIGTERM);
    // Waiting does two jobs: it checks that SIGTERM ends in exit status 0, and it makes sure the
    // old process is gone before a new one takes the same socket path.
    EXPECT_EQ(daemon_.process->wait().status, 0);
    // NO_COLOR keeps colour codes out of the log, so tests can match whole lines as plain text.
    daemon_.process =
        AgentProcess::start(agent_binary(), {"--socket", daemon_.socket}, {"NO_COLOR=1"});
    EXPECT_TRUE(daemon_.process->wait_listening()) << daemon_.process->output();
    daemon_.channel = connect(daemon_.socket);
    stub_ = v1::FirewallService::NewStub(daemon_.channel);
    return daemon_.process->output();
  }

  // Keeps the order of the reply, so comparisons against a vector check order as well as content.
  std::vector<std::uint32_t> listed_ports() {
    v1::ListRulesRequest list;
    list.add_ssh_ports(22);
    list.set_panel_port(8443);
    auto listed = call(&v1::FirewallService::Stub::ListRules, list);
    EXPECT_TRUE(listed.has_ok()) << listed.DebugString();
    std::vector<std::uint32_t> ports;
    for (const auto& r : listed.ok().rules()) ports.push_back(r.port());
    return ports;
  }

  Daemon daemon_;
  std::unique_ptr<v1::FirewallService::Stub> stub_;
};

// The search moves on by one character, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(Firewall, RulesAreAllowedListedAndDenied) {
  v1::ListRulesRequest list;
  list.add_ssh_ports(22);
  list.set_panel_port(8443);
  auto seeded = call(&v1::FirewallService::Stub::ListRules, list);
  ASSERT_TRUE(seeded.has_ok()) << seeded.DebugString();
  EXPECT_EQ(seeded.ok().rules_size(), 2);

  auto allowed = call(&v1::FirewallService::Stub::AllowPort, rule_request<v1::AllowPortRequest>(8080));
  ASSERT_TRUE(allowed.has_ok()) << allowed.DebugString();
  EXPECT_NE(loaded("qorin").find("tcp dport 8080 accept"), std::string::npos);

  auto listed = call(&v1::FirewallService::Stub::ListRules, list);
  ASSERT_TRUE(listed.has_ok());
  std::vector<std::uint32_t> rule_ports;
  for (const auto& r : listed.ok().rules()) {
    rule_ports.push_back(r.port());
    EXPECT_EQ(r.protocol(), 1);
    EXPECT_EQ(r.source_cidr(), "0.0.0.0/0");
    EXPECT_FALSE(r.has_port_to());
  }
  EXPECT_EQ(rule_ports, (std::vector<std::uint32_t>{80, 443, 8080}));

  auto denied = call(&v1::FirewallService::Stub::DenyPort, rule_request<v1::DenyPortRequest>(8080));
  ASSERT_TRUE(denied.has_ok()) << denied.DebugString();
  // Looks for the bare number, so the port may not linger in any form of rule.
  EXPECT_EQ(loaded("qorin").find("8080"), std::string::npos);
  auto again = call(&v1::FirewallService::Stub::DenyPort, rule_request<v1::DenyPortRequest>(8080));
  ASSERT_TRUE(again.has_error());
  EXPECT_EQ(again.error().code(), 3);
  EXPECT_EQ(again.error().message(), "the firewall holds no such rule or ban");

  // Port 8080 was denied just above, so this refusal cannot be the duplicate error, code 2; the
  // missing SSH ports alone give code 1.
  auto no_ssh = rule_request<v1::AllowPortRequest>(8080);
  no_ssh.clear_ssh_ports();
  auto refused = call(&v1::FirewallService::Stub::AllowPort, no_ssh);
  ASSERT_TRUE(refused.has_error());
  EXPECT_EQ(refused.error().code(), 1);
}

TEST_F(Firewall, AddressesAreBannedListedAndUnbanned) {
  auto empty = call(&v1::FirewallService::Stub::ListBans, v1::ListBansRequest());
  ASSERT_TRUE(empty.has_ok()) << empty.DebugString();
  EXPECT_EQ(empty.ok().bans_size(), 0);

  v1::BanAddressRequest ban;
  ban.set_address("192.0.2.7");
  ban.set_duration_seconds(86400);
  auto banned = call(&v1::FirewallService::Stub::BanAddress, ban);
  ASSERT_TRUE(banned.has_ok()) << banned.DebugString();
  EXPECT_NE(loaded("qorin_bans").find("192.0.2.7"), std::string::npos);

  auto listed = call(&v1::FirewallService::Stub::ListBans, v1::ListBansRequest());
  ASSERT_TRUE(listed.has_ok());
  ASSERT_EQ(listed.ok().bans_size(), 1);
  EXPECT_EQ(listed.ok().bans(0).address(), "192.0.2.7");
  ASSERT_TRUE(listed.ok().bans(0).has_expires_in_seconds());
  // A reply that merely echoed the requested 86400 would fail here; a slow run only lowers the
  // value.
  EXPECT_LE(listed.ok().bans(0).expires_in_seconds(), 86399u);

  v1::UnbanAddressRequest unban;
  unban.set_address("192.0.2.7");
  auto unbanned = call(&v1::FirewallService::Stub::UnbanAddress, unban);
  ASSERT_TRUE(unbanned.has_ok()) << unbanned.DebugString();
  auto missing = call(&v1::FirewallService::Stub::UnbanAddress, unban);
  ASSERT_TRUE(missing.has_error());
  EXPECT_EQ(missing.error().code(), 3);
  EXPECT_EQ(call(&v1::FirewallService::Stub::ListBans, v1::ListBansRequest()).ok().bans_size(), 0);
}

// Before the first change there is no ruleset file: the list, the allow
// and the deny must all speak of the rules that change will start from.
TEST_F(Firewall, AFreshHostListsAllowsAndDeniesTheSameSeedRules) {
  ASSERT_FALSE(fs::exists("/etc/qorin/firewall.nft"));
  EXPECT_EQ(listed_ports(), (std::vector<std::uint32_t>{80, 443}));
  for (std::uint32_t web : {80u, 443u}) {
    auto again = call(&v1::FirewallService::Stub::AllowPort, rule_request<v1::AllowPortRequest>(web));
    ASSERT_TRUE(again.has_error()) << again.DebugString();
    EXPECT_EQ(again.error().code(), 2);
  }
  // A refused duplicate must not write the seed rules to disk either.
  EXPECT_FALSE(fs::exists("/etc/qorin/firewall.nft"));

  // The first successful change starts from the seeds 80 and 443, so removing 80 leaves 443 loaded
  // in the kernel under a drop policy.
  auto denied = call(&v1::FirewallService::Stub::DenyPort, rule_request<v1::DenyPortRequest>(80));
  ASSERT_TRUE(denied.has_ok()) << denied.DebugString();
  EXPECT_EQ(listed_ports(), (std::vector<std::uint32_t>{443}));
  const std::string kernel = loaded("qorin");
  EXPECT_NE(kernel.find("policy drop;"), std::string::npos) << kernel;
  EXPECT_NE(kernel.find("tcp dport 443 accept"), std::string::npos) << kernel;
  EXPECT_EQ(kernel.find("tcp dport 80 accept"), std::string::npos) << kernel;
}

// A reboot, or a flush, empties the kernel while the file keeps the rules:
// the daemon's next start puts them back, and the ban table, empty.
TEST_F(Firewall, ARestartAfterAFlushBringsTheRulesAndAnEmptyBanTableBack) {
  auto allowed = call(&v1::FirewallService::Stub::AllowPort, rule_request<v1::AllowPortRequest>(8080));
  ASSERT_TRUE(allowed.has_ok()) << allowed.DebugString();
  v1::BanAddressRequest ban;
  ban.set_address("192.0.2.7");
  ASSERT_TRUE(call(&v1::FirewallService::Stub::BanAddress, ban).has_ok());
  // The whole listing is kept so that the reloaded table can be compared text for text, not just
  // by port.
  const std::string rules_before = loaded("qorin");

  ASSERT_EQ(sh("nft flush ruleset"), 0);
  // Proves the table is really gone while the old daemon still runs, so its return can be credited
  // to the restart.
  ASSERT_NE(sh("nft list table inet qorin >/dev/null 2>&1"), 0);
  const std::string started = restart();
  EXPECT_EQ(occurrences(started, " WARN qorin_agent::server: the kernel held no firewall rules of "
                                 "the agent, so the host ran open; the ruleset file was loaded "
                                 "path=/etc/qorin/firewall.nft\n"),
            1u)
      << started;
  EXPECT_EQ(occurrences(started, "INFO qorin_agent::server: the kernel held no ban table; it was "
                                 "created empty"),
            1u)
      << started;
  EXPECT_EQ(loaded("qorin"), rules_before);
  // Rules come back from the file, but the ban made before the flush does not.
  EXPECT_EQ(occurrences(loaded("qorin_bans"), "192.0.2.7"), 0u);
  EXPECT_EQ(call(&v1::FirewallService::Stub::ListBans, v1::ListBansRequest()).ok().bans_size(), 0);
  EXPECT_EQ(listed_ports(), (std::vector<std::uint32_t>{80, 443, 8080}));

  // With both tables in the kernel, a start leaves them alone and says nothing.
  ASSERT_TRUE(call(&v1::FirewallService::Stub::BanAddress, ban).has_ok());
  const std::string quiet = restart();
  // This fragment is common to both start-up messages checked above, so a count of zero rules out
  // either one.
  EXPECT_EQ(occurrences(quiet, "the kernel held no"), 0u) << quiet;
  EXPECT_EQ(occurrences(loaded("qorin_bans"), "192.0.2.7"), 1u);
}

}  // namespace
}  // namespace qorin::e2e
