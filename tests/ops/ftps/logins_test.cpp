// The FTPS login and jail operations on a scripted host: which programs run,
// with which arguments, input and order, and what each status means.
#include <gtest/gtest.h>

#include "ops/accounts/account_lock.hpp"
#include "ops/ftps/ftps_logins.hpp"
#include "ops/ftps/model/ftps_jail.hpp"
#include "ops/logins/jail_login_checks.hpp"
#include "login_host.hpp"
#include "templates/systemd/unit.hpp"

namespace qorin::ops::ftps {
namespace {

using testing::account;
using testing::exited;
using testing::kDebian;
using testing::login;
using testing::password;
using testing::LoginFtpsHost;
using Calls = std::vector<std::string>;
using K = FtpsError::Kind;

const std::string kBase = "/var/lib/qorin-ftps";
const std::string kRoot = "/var/lib/qorin-ftps/shop";
const std::string kHome = "/var/lib/qorin-ftps/shop/home";
const std::string kUnitName = "var-lib-qorin\\x2dftps-shop-home.mount";
const std::string kUnit = "/etc/systemd/system/" + kUnitName;
// The ids 1001 are the account's own, and --non-unique is needed because useradd otherwise rejects
// a uid already in use.
const std::string kUseradd =
    "useradd --home-dir /var/lib/qorin-ftps/shop --no-create-home --shell /usr/sbin/nologin "
    "--groups qorin-ftps --non-unique --uid 1001 --gid 1001 shop_ftp";
// The scripted host records a configuration write as one entry: the target, then the validate
// command, then the reload command. The systemctl calls inside it therefore don't appear as calls
// of their own.
const std::string kWrite =
    "write " + kUnit + " | systemctl daemon-reload | systemctl enable --now " + kUnitName;
const std::string kEnable = "systemctl enable --now " + kUnitName;

model::FtpsUserRequest creation(std::string_view suffix = "ftp") {
  return {account("shop"), login("shop", suffix), password("Secret-1")};
}

// The expected text comes from the same template as the operation uses, so these tests check that
// the unit is written or recognised as unchanged, not how it is worded.
std::string rendered_unit() {
  return templates::systemd::MountUnit{"shop", "/home/shop", kHome}.render_config().value();
}

using logins::scripted::shadow;

// ---- the jail ---------------------------------------------------------------------

TEST(EnsureAccountJail, AFreshJailIsBuiltAndItsUnitWritten) {
  LoginFtpsHost host;
  ASSERT_TRUE(create_ftps_user(host, kDebian, creation()));
  // The ids are read twice: first before the jail is built, then right before useradd, which is
  // when a change of the account would matter. The password reaches chpasswd on standard input,
  // which keeps it out of the process list.
  EXPECT_EQ(host.calls, (Calls{"ids", "mkdir " + kBase + " 0711", "mkdir " + kRoot + " 0755",
                               "mkdir " + kHome + " 0755", "read " + kUnit, kWrite, "ids", kUseradd,
                               "chpasswd <<shop_ftp:Secret-1\n"}));
  EXPECT_EQ(host.files[kUnit], rendered_unit());
}

TEST(EnsureAccountJail, AnUnchangedUnitIsOnlyEnabledAndTheHomeKeepsItsMode) {
  LoginFtpsHost host;
  // The existing paths and the matching unit text together steer the operation away from both the
  // home's mkdir and the write.
  host.existing = {kBase, kRoot, kHome, kUnit};
  host.files[kUnit] = rendered_unit();
  const auto jail = model::FtpsJail::for_account(account("shop"), "/etc/systemd/system");
  // Calling the jail step directly keeps the id reads and the user tools out of the recorded
  // calls.
  ASSERT_TRUE(ensure_account_jail(host, kDebian, jail));
  // The base and root directories get their modes again on each run, but an existing home doesn't:
  // it may already be the mounted home, whose mode belongs to the account. The enable still runs,
  // since an unchanged unit may not be mounted.
  EXPECT_EQ(host.calls, (Calls{"mkdir " + kBase + " 0711", "mkdir " + kRoot + " 0755",
                               "read " + kUnit, kEnable}));
}

// Write errors from systemctl, whether it refused or didn't start, both end as JailFailed. A
// separate enable that can't start keeps its tool_failed(-1), and only its refusal becomes
// JailFailed.
TEST(EnsureAccountJail, FailuresAndTheirErrors) {
  struct Case {
    const char* name;
    std::function<void(LoginFtpsHost&)> arrange;
    FtpsError want;
  };
  const Case cases[] = {
      {"directory", [](LoginFtpsHost& h) { h.directory_error = FtpsError(K::JailFailed); },
       K::JailFailed},
      {"unit unreadable", [](LoginFtpsHost& h) { h.config_unreadable = true; },
       K::ConfigUnreadable},
      {"write refused by systemctl",
       [](LoginFtpsHost& h) { h.write_error = FtpsError::service_manager_refused("x"); },
       K::JailFailed},
      {"write: systemctl not started",
       [](LoginFtpsHost& h) { h.write_error = FtpsError::tool_failed(-1); }, K::JailFailed},
      {"enable refused",
       [](LoginFtpsHost& h) {
         // A unit that already matches skips the write, so the scripted systemctl answer goes to
         // the separate enable. Without this line the enable would be part of the write and the
         // case would test something else.
         h.files[kUnit] = rendered_unit();
         h.answer("systemctl", exited(1));
       },
       K::JailFailed},
      {"enable not started",
       [](LoginFtpsHost& h) {
         h.files[kUnit] = rendered_unit();
         h.answers("systemctl", {core::Err{FtpsError::tool_failed(-1)}});
       },
       FtpsError::tool_failed(-1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginFtpsHost host;
    c.arrange(host);
    auto r = create_ftps_user(host, kDebian, creation());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    // The second id read comes after the jail step, so a count of one proves that creation stopped
    // before useradd.
    EXPECT_EQ(host.ids_read, 1u);  // nothing after the jail ran
  }
}

// ---- creation ---------------------------------------------------------------------

TEST(CreateFtpsUser, StatusesIdentityAndAccount) {
  struct Case {
    const char* name;
    std::function<void(LoginFtpsHost&)> arrange;
    FtpsError want;
  };
  const Case cases[] = {
      {"name in use", [](LoginFtpsHost& h) { h.answer("useradd", exited(9)); }, K::LoginExists},
      {"useradd fails", [](LoginFtpsHost& h) { h.answer("useradd", exited(12)); },
       FtpsError::tool_failed(12)},
      {"chpasswd refuses", [](LoginFtpsHost& h) { h.answer("chpasswd", exited(1)); },
       K::PasswordRefused},
      {"no account",
       [](LoginFtpsHost& h) { h.ids = {core::Err{FtpsError(K::AccountMissing)}}; },
       K::AccountMissing},
      {"uid changed",
       [](LoginFtpsHost& h) {
         // Each entry answers one read: 1001:1001 before the jail is built, 1003:1001 after. The
         // difference must stop creation, or the login would be made with ids that no longer
         // belong to the account.
         h.ids = {core::privs::AccountIds{1001, 1001}, core::privs::AccountIds{1003, 1001}};
       },
       K::IdentityChanged},
      {"gid changed",
       [](LoginFtpsHost& h) {
         // The gid is changed alone here, so a comparison of uids only would fail this case.
         h.ids = {core::privs::AccountIds{1001, 1001}, core::privs::AccountIds{1001, 1003}};
       },
       K::IdentityChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginFtpsHost host;
    c.arrange(host);
    auto r = create_ftps_user(host, kDebian, creation());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(FtpsLogins, ABusyAccountIsRefusedBeforeAnythingRuns) {
  // The lock stays held until the end of the test. It also shuts out calls from the same process,
  // which is why the operations below see the account as busy.
  auto held = accounts::take_account_lock(account("shop"));
  ASSERT_TRUE(held);
  LoginFtpsHost host;
  EXPECT_EQ(create_ftps_user(host, kDebian, creation()).error(), FtpsError(K::Busy));
  EXPECT_EQ(set_ftps_password(host, kDebian, account("shop"), login("shop", "web"), password("x"))
                .error(),
            FtpsError(K::Busy));
  EXPECT_EQ(delete_ftps_user(host, kDebian, account("shop"), login("shop", "web")).error(),
            FtpsError(K::Busy));
  // Not even the ids or the passwd file were read, so the lock is taken before any look at the
  // system.
  EXPECT_TRUE(host.calls.empty());
}

// ---- password change --------------------------------------------------------------

TEST(SetFtpsPassword, EachStoredClassKeepsItsSuspension) {
  // The shared check supplies the host and the password; the lambda only ties them to the FTPS
  // operation and the login shop_web.
  logins::scripted::expect_each_stored_class_keeps_its_suspension<LoginFtpsHost>(
      kRoot, [](LoginFtpsHost& h, const core::validation::Password& pw) {
        return set_ftps_password(h, kDebian, account("shop"), login("shop", "web"), pw);
      });
}

TEST(SetFtpsPassword, FailuresOfTheReadsAndTheLockedWrite) {
  struct Case {
    const char* name;
    // The answers are used in order: the first getent shows the stored password before the change,
    // the second shows it afterwards.
    std::vector<FtpsResult<CommandOutcome>> getent;
    std::optional<CommandOutcome> chpasswd;
    FtpsError want;
  };
  // getent's status 2 means no such entry, so it becomes LoginNotFound, while status 1 is a
  // failure of the tool. The entry for shop_webx must be rejected although it begins with
  // shop_web. In "usable again" the field goes from "!" (locked) to "$y$new" (unlocked), so the
  // change would have lifted the suspension and must be reported.
  const Case cases[] = {
      {"no entry", {exited(2)}, std::nullopt, K::LoginNotFound},
      {"getent fails", {exited(1)}, std::nullopt, FtpsError::tool_failed(1)},
      {"another name", {exited(0, "shop_webx:!:1::::::\n")}, std::nullopt,
       K::PasswordStateUnreadable},
      {"usable again", {exited(0, shadow("!")), exited(0, shadow("$y$new"))}, std::nullopt,
       K::SuspensionNotRestored},
      {"chpasswd refuses the locked hash", {exited(0, shadow("!$y$old"))}, exited(1),
       K::PasswordRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginFtpsHost host;
    host.answers("getent", c.getent);
    // Without a scripted status, chpasswd gives the host's default answer.
    if (c.chpasswd) host.answer("chpasswd", *c.chpasswd);
    auto r = set_ftps_password(host, kDebian, account("shop"), login("shop", "web"), password("N"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(FtpsLogins, AUserHomedElsewhereIsNotFoundAndUntouched) {
  LoginFtpsHost host;
  // The name and the ids fit the account, but the home is /home/shop and not the jail root, so
  // this user isn't an FTPS login.
  host.passwd = "shop_old:x:1001:1001::/home/shop:/usr/sbin/nologin\n";
  EXPECT_EQ(set_ftps_password(host, kDebian, account("shop"), login("shop", "old"), password("N"))
                .error(),
            FtpsError(K::LoginNotFound));
  EXPECT_EQ(delete_ftps_user(host, kDebian, account("shop"), login("shop", "old")).error(),
            FtpsError(K::LoginNotFound));
  // Each operation does one lookup and stops, with no getent, chpasswd or userdel after it.
  EXPECT_EQ(host.calls, (Calls{"logins /etc/passwd " + kRoot, "logins /etc/passwd " + kRoot}));
}

// ---- deletion and removal ---------------------------------------------------------

TEST(DeleteFtpsUser, UserdelIsForcedAndItsStatusesMapped) {
  struct Case {
    int status;
    std::optional<FtpsError> want;
  };
  // userdel's status 6 means the user doesn't exist, so it reads as LoginNotFound even though the
  // lookup had just found the login. Status 8 keeps its number.
  const Case cases[] = {{0, std::nullopt}, {6, K::LoginNotFound}, {8, FtpsError::tool_failed(8)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LoginFtpsHost host;
    host.answer("userdel", exited(c.status));
    auto r = delete_ftps_user(host, kDebian, account("shop"), login("shop", "web"));
    // The lookup in the jail comes before userdel, so a name alone is never enough to delete a
    // user.
    EXPECT_EQ(host.calls, (Calls{"logins /etc/passwd " + kRoot, "userdel --force shop_web"}));
    if (c.want) {
      EXPECT_EQ(r.error(), *c.want);
    } else {
      EXPECT_TRUE(r);
    }
  }
}

TEST(RemoveAccountFtps, SkipsAVanishedLoginAndTearsTheJailDown) {
  logins::scripted::expect_removal_skips_a_vanished_login<LoginFtpsHost>(
      kRoot, kUnitName, [](LoginFtpsHost& h) { return remove_account_ftps(h, kDebian, account("shop")); });
}

TEST(RemoveAccountFtps, WithoutAUnitFileNeitherDisablesNorReloads) {
  LoginFtpsHost host;
  // An empty passwd file yields no logins, so userdel isn't called, and no unit path is marked as
  // existing.
  host.passwd = "";
  ASSERT_TRUE(remove_account_ftps(host, kDebian, account("shop")));
  // The directories are still removed, the home before the root, because rmdir works only on an
  // empty directory. This is the path a rerun takes when an earlier removal died after deleting
  // the unit file.
  EXPECT_EQ(host.calls, (Calls{"logins /etc/passwd " + kRoot, "rmdir " + kHome, "rmdir " + kRoot}));
}

TEST(RemoveAccountFtps, TheFirstFailureStopsWhatFollows) {
  struct Case {
    const char* name;
    std::function<void(LoginFtpsHost&)> arrange;
    FtpsError want;
    // The last recorded call shows where the removal stopped. Read together, the cases give the
    // order: lookup, userdel, disable, rmdir of the home, and daemon-reload after that.
    std::string last_call;
  };
  // For "reload refused" systemctl answers 0 to the disable and 1 to the daemon-reload, so the
  // failure falls on the second call. An unreadable passwd file stops the removal at its first
  // step, since the logins to delete can't be known.
  const Case cases[] = {
      {"userdel fails", [](LoginFtpsHost& h) { h.answer("userdel", exited(1)); },
       FtpsError::tool_failed(1), "userdel --force shop_web"},
      {"disable refused", [](LoginFtpsHost& h) { h.answer("systemctl", exited(1)); },
       K::JailFailed, "systemctl disable --now " + kUnitName},
      {"home still mounted", [](LoginFtpsHost& h) { h.remove_error = FtpsError(K::JailFailed); },
       K::JailFailed, "rmdir " + kHome},
      {"reload refused",
       [](LoginFtpsHost& h) { h.answers("systemctl", {exited(0), exited(1)}); }, K::JailFailed,
       "systemctl daemon-reload"},
      {"passwd unreadable", [](LoginFtpsHost& h) { h.passwd_unreadable = true; },
       K::AccountMissing, "logins /etc/passwd " + kRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginFtpsHost host;
    // The jail and its unit are marked as existing so that the later stages are reachable; without
    // the unit neither systemctl call would run.
    host.existing = {kRoot, kHome, kUnit};
    c.arrange(host);
    auto r = remove_account_ftps(host, kDebian, account("shop"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(host.calls.back(), c.last_call);
  }
}

}  // namespace
}  // namespace qorin::ops::ftps
