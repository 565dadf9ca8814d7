// Mounting a replaced home into the account's jails again: only active
// units are restarted, and the ones that fail to restart are named.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_host.hpp"
#include "ops/logins/rebind_account_jails.hpp"

namespace qorin::ops::logins {
namespace {

using testing::CommandOutcome;
using testing::exited;
using testing::FakeLoginsHost;
using testing::kDebian;

// systemd's name for the mount at /var/lib/qorin-sftp/shop/home: each slash becomes a dash, so the
// dash inside qorin-sftp has to be written \x2d. The doubled backslash is C++ escaping for a
// single one.
const std::string kSftpUnit = "var-lib-qorin\\x2dsftp-shop-home.mount";
const std::string kFtpsUnit = "var-lib-qorin\\x2dftps-shop-home.mount";

TEST(RebindAccountJails, RestartsTheActiveUnitsAndNamesTheOnesThatFail) {
  struct Case {
    const char* what;
    std::vector<std::string> active;
    std::vector<std::string> refusing;  // restart exits 1
    // Restarts attempted, in call order, so a unit that refuses is listed here as well as in
    // `failed`.
    std::vector<std::string> restarted;
    std::vector<std::string> failed;
  };
  const std::vector<Case> cases = {
      {"both kinds of logins", {kSftpUnit, kFtpsUnit}, {}, {kSftpUnit, kFtpsUnit}, {}},
      {"SFTP logins only", {kSftpUnit}, {}, {kSftpUnit}, {}},
      {"no logins", {}, {}, {}, {}},
      {"a busy mount", {kSftpUnit, kFtpsUnit}, {kFtpsUnit}, {kSftpUnit, kFtpsUnit}, {kFtpsUnit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLoginsHost host;
    // Both verbs carry the unit as their second argument. Capturing `c` by reference is sound
    // because the host is rebuilt for each case and dies before it.
    host.programs["systemctl"] = [&c](const std::vector<std::string>& args) {
      const auto in = [&](const std::vector<std::string>& units) {
        return std::find(units.begin(), units.end(), args.at(1)) != units.end();
      };
      // is-active exits 0 for an active unit and 3 for an inactive one; any other verb is answered
      // as a restart.
      if (args.at(0) == "is-active") return LoginsResult<CommandOutcome>(exited(in(c.active) ? 0 : 3));
      return LoginsResult<CommandOutcome>(exited(in(c.refusing) ? 1 : 0));
    };
    const auto failed = rebind_account_jails(host, kDebian, testing::account("shop"),
                                             {"/var/lib/qorin-sftp", "/var/lib/qorin-ftps"});
    EXPECT_EQ(failed, c.failed);
    std::vector<std::string> restarted;
    for (const std::string& call : host.calls) {
      // 18 is the length of "systemctl restart ", leaving just the unit name.
      if (call.rfind("systemctl restart ", 0) == 0) restarted.push_back(call.substr(18));
    }
    EXPECT_EQ(restarted, c.restarted);
  }
}

// systemctl that cannot start: nothing is known to be active, nothing runs.
TEST(RebindAccountJails, AServiceManagerThatCannotStartRestartsNothing) {
  FakeLoginsHost host;
  host.programs["systemctl"] = [](const std::vector<std::string>&) {
    return LoginsResult<CommandOutcome>(core::Err{LoginsError::tool_failed(-1)});
  };
  EXPECT_TRUE(rebind_account_jails(host, kDebian, testing::account("shop"), {"/var/lib/qorin-sftp"}).empty());
  // The exact list shows that the failed query is not retried and no restart follows it.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"systemctl is-active " + kSftpUnit}));
}

}  // namespace
}  // namespace qorin::ops::logins
