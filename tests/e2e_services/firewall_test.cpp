// The six Firewall methods through the real binary, inside the sandbox: the
// daemon runs the real nft in the sandbox's own network namespace and
// writes /etc/qorin of the sandbox.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/v1/firewall.grpc.pb.h"
#include "e2e_services/daemon.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;

class Firewall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    ASSERT_EQ(sh("nft flush ruleset"), 0);
    fs::create_directories("/etc/qorin");
    for (const auto& e : fs::directory_iterator("/etc/qorin")) fs::remove(e.path());
    stub_ = v1::FirewallService::NewStub(daemon_.channel);
  }

  template <class Req, class Resp>
  Resp call(grpc::Status (v1::FirewallService::Stub::*method)(grpc::ClientContext*, const Req&,
                                                              Resp*),
            const Req& request) {
    grpc::ClientContext ctx;
    Resp reply;
    grpc::Status status = ((*stub_).*method)(&ctx, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_NE(reply.result_case(), Resp::RESULT_NOT_SET);
    return reply;
  }

  static std::string loaded(const char* table) {
    const std::string out = "/tmp/qorin-nft-listing";
    EXPECT_EQ(sh(std::string("nft list table inet ") + table + " > " + out), 0);
    return read_file(out);
  }

  Daemon daemon_;
  std::unique_ptr<v1::FirewallService::Stub> stub_;
};

template <class Req>
Req rule_request(std::uint32_t port) {
  Req r;
  r.set_port(port);
  r.set_protocol(1);
  r.set_source_cidr("0.0.0.0/0");
  r.add_ssh_ports(22);
  r.set_panel_port(8443);
  return r;
}

TEST_F(Firewall, RulesAreAllowedListedAndDenied) {
  v1::ListRulesRequest list;
  list.add_ssh_ports(22);
  list.set_panel_port(8443);
  auto none = call(&v1::FirewallService::Stub::ListRules, list);
  ASSERT_TRUE(none.has_ok()) << none.DebugString();
  EXPECT_EQ(none.ok().rules_size(), 0);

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
  EXPECT_EQ(loaded("qorin").find("8080"), std::string::npos);
  auto again = call(&v1::FirewallService::Stub::DenyPort, rule_request<v1::DenyPortRequest>(8080));
  ASSERT_TRUE(again.has_error());
  EXPECT_EQ(again.error().code(), 3);
  EXPECT_EQ(again.error().message(), "the firewall holds no such rule or ban");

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

}  // namespace
}  // namespace qorin::e2e
