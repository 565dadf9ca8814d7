// An FTPS login's creation or an account's removal killed (SIGKILL) right
// after each durable step: the repeated request succeeds or answers
// LoginExists, and the next removal takes everything down. Real tools and
// mounts, inside the sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "distro/distro.hpp"
#include "ops/ftps/ftps_logins.hpp"
#include "ops/ftps/process_ftps_host.hpp"
#include "ops/logins/jail_fixture.hpp"

namespace qorin::ops::ftps {
namespace {

using namespace qorin::test::jails;
using K = FtpsError::Kind;

const distro::DebianAdapter kDebian;
// The jail root is the login's home directory, and the home directory below it is the mount point
// for the account's real files.
const std::string kRoot = "/var/lib/qorin-ftps/shop";
const std::string kHome = kRoot + "/home";
// A mount unit must be named after its mount point: slashes become dashes and a literal dash
// becomes \x2d. So /var/lib/qorin-ftps/shop/home gives var-lib-qorin\x2dftps-shop-home.mount, and
// the C++ literal doubles the backslash to keep one.
const std::string kUnit = "/etc/systemd/system/var-lib-qorin\\x2dftps-shop-home.mount";

// The real host, which kills its own process right after the call whose
// description ("mkdir PATH", "write", "run useradd ...", "rm PATH") starts
// with the fatal step.
class KillingHost final : public FtpsHost {
 public:
  explicit KillingHost(std::string step) : step_(std::move(step)) {}

  // The real call returns before the check, so its effect is already in place when the process
  // dies, and the code under test never sees the result. The other overrides that call after()
  // keep the same order.
  FtpsResult<CommandOutcome> run(const std::string& program,
                                 const std::vector<std::string>& args) const override {
    auto r = real_.run(program, args);
    // Only the base name and the first argument are described, so a useradd call becomes "run
    // useradd --home-dir" and the step "run useradd" matches it. For a program without a slash,
    // rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
    after("run " + program.substr(program.rfind('/') + 1) + (args.empty() ? "" : " " + args[0]));
    return r;
  }
  FtpsResult<CommandOutcome> run_with_stdin(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& input) const override {
    auto r = real_.run_with_stdin(program, args, input);
    // The arguments and the input are left out here, so a fatal step can name only the program.
    after("run " + program.substr(program.rfind('/') + 1));
    return r;
  }
  FtpsResult<std::optional<std::string>> read_config(const std::string& path) const override {
    return real_.read_config(path);
  }
  FtpsResult<void> write_config(const std::string& path, const std::string& text,
                                const Command& validate, const Command& reload) const override {
    auto r = real_.write_config(path, text, validate, reload);
    // No path is given, so the step "write" matches the first configuration write, whatever its
    // target. It comes after the validate and reload commands have had their turn, not between
    // them.
    after("write");
    return r;
  }
  FtpsResult<std::optional<std::string>> run_candidate(
      const std::string& program, const std::string& text, const std::vector<std::string>& args,
      std::chrono::nanoseconds survival) const override {
    return real_.run_candidate(program, text, args, survival);
  }
  FtpsResult<std::uint16_t> ephemeral_port() const override { return real_.ephemeral_port(); }
  core::Result<void, int> bind_ipv6_listener() const override { return real_.bind_ipv6_listener(); }
  std::optional<std::string> control_port_greeting(std::uint16_t port) const override {
    return real_.control_port_greeting(port);
  }
  FtpsResult<ssl::CertificateState> certificate_state(
      const core::validation::Domain& domain) const override {
    return real_.certificate_state(domain);
  }
  FtpsResult<core::privs::AccountIds> account_ownership(
      const core::validation::AccountName& account) const override {
    return real_.account_ownership(account);
  }
  FtpsResult<void> create_directory(const std::string& path, std::uint32_t mode) const override {
    auto r = real_.create_directory(path, mode);
    after("mkdir " + path);
    return r;
  }
  FtpsResult<std::vector<core::validation::FtpsUserName>> account_logins(
      const std::string& passwd_path, const core::validation::AccountName& account,
      const std::string& jail_root) const override {
    return real_.account_logins(passwd_path, account, jail_root);
  }
  bool path_exists(const std::string& path) const override { return real_.path_exists(path); }
  FtpsResult<void> remove_file(const std::string& path) const override {
    auto r = real_.remove_file(path);
    after("rm " + path);
    return r;
  }
  FtpsResult<void> remove_directory(const std::string& path) const override {
    auto r = real_.remove_directory(path);
    after("rmdir " + path);
    return r;
  }
  FtpsResult<void> record_disabled(bool disabled) const override {
    return real_.record_disabled(disabled);
  }

 private:
  // rfind with position 0 is a prefix test, so the first call whose description begins with the
  // step is fatal. SIGKILL can't be caught, so no destructor or error path gets to tidy up, just
  // as in a sudden death of the agent.
  void after(const std::string& what) const {
    if (what.rfind(step_, 0) == 0) ::raise(SIGKILL);
  }
  ProcessFtpsHost real_;
  std::string step_;
};

core::validation::AccountName shop() { return core::validation::AccountName::parse("shop").value(); }
model::FtpsUserRequest creation() {
  return {shop(), core::validation::FtpsUserName::for_account(shop(), "web").value(),
          core::validation::Password::parse("Secret-1").value()};
}

// Runs `work` with a host that dies after `step`; true when it was killed
// there.
bool killed_at(const std::string& step, const std::function<void(const FtpsHost&)>& work) {
  // The host is built inside the callback so that the signal hits the child and not the test
  // runner. A step that matches no call lets the work finish, and the caller's ASSERT_TRUE then
  // fails, so a misspelt step can't pass unnoticed.
  return killed_in_child([&] {
    KillingHost host(step);
    work(host);
  });
}

// The parameter is the fatal step. The fixture's own host_ never kills, so it serves for the
// repeated request and the removal.
class FtpsCrash : public JailFixture<ProcessFtpsHost, ::testing::TestWithParam<std::string>> {
 protected:
  void expect_clean() { expect_jail_gone(kRoot, kUnit); }
};

TEST_P(FtpsCrash, ACreationKilledAfterAStepIsRepeatedThenRemoved) {
  // The result is discarded because the call isn't expected to return.
  ASSERT_TRUE(
      killed_at(GetParam(), [](const FtpsHost& h) { (void)create_ftps_user(h, kDebian, creation()); }));
  // What the repeat answers depends on how far the first try got. After a kill at the directory or
  // the write there is no login yet, so creation can finish. After a kill at useradd the name is
  // taken, though chpasswd never ran, and LoginExists is the accepted answer.
  auto again = create_ftps_user(host_, kDebian, creation());
  if (!again) {
    EXPECT_EQ(again.error(), FtpsError(K::LoginExists));
  }
  // Removal has to cope with both outcomes above, including a login that never got its password.
  auto removed = remove_account_ftps(host_, kDebian, shop());
  ASSERT_TRUE(removed) << removed.error().message();
  expect_clean();
}

// The steps follow the order of creation: the mount point, the unit file, then the user.
INSTANTIATE_TEST_SUITE_P(Steps, FtpsCrash,
                         ::testing::Values(std::string("mkdir ") + kHome, "write", "run useradd"));

class FtpsRemovalCrash : public FtpsCrash {};

// The login must exist in full first, so that each fatal step is really reached. The second
// removal then starts from a half-dismantled jail and has to finish it without an error for the
// parts already gone.
TEST_P(FtpsRemovalCrash, ARemovalKilledAfterAStepCompletesNextTime) {
  auto created = create_ftps_user(host_, kDebian, creation());
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(
      killed_at(GetParam(), [](const FtpsHost& h) { (void)remove_account_ftps(h, kDebian, shop()); }));
  auto removed = remove_account_ftps(host_, kDebian, shop());
  ASSERT_TRUE(removed) << removed.error().message();
  expect_clean();
}

// A kill after the disable leaves the unit file behind, so the rerun goes through the disable
// again. A kill after the unit file's removal comes before the daemon-reload, and the rerun finds
// no unit to disable.
INSTANTIATE_TEST_SUITE_P(Steps, FtpsRemovalCrash,
                         ::testing::Values("run systemctl disable", "rm " + kUnit));

}  // namespace
}  // namespace qorin::ops::ftps
