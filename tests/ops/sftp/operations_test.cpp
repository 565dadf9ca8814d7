// The SFTP login operations on a scripted host: which programs run, with
// which arguments, input and order, and what each status means.
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/logins/jail_login_checks.hpp"
#include "ops/sftp/sftp.hpp"

namespace qorin::ops::sftp {
namespace {

using testing::account;
using testing::exited;
using testing::FakeSftpHost;
using testing::kDebian;
using testing::login;
using testing::password;
using Calls = std::vector<std::string>;
using K = SftpError::Kind;

// Drives creation, password change, deletion and account-wide removal against a FakeSftpHost and
// compares its recorded calls with literal command lines. A test arranges answers first, runs one
// operation, then checks the returned error and the record, whose last entry shows where the
// operation stopped. The constants below spell out the paths and commands for the account shop, so
// a change in argument order or in a path shows up as a mismatch. The account lock is the one
// piece of shared state outside the host, and one test holds it to provoke a refusal.
const std::string kRoot = "/var/lib/qorin-sftp/shop";
const std::string kHome = "/var/lib/qorin-sftp/shop/home";
// systemd derives a mount unit's name from its mount point: slashes become dashes and a real dash
// becomes \x2d, so qorin-sftp turns into qorin\x2dsftp. The name has to match the Where= path in
// the unit text, or systemd refuses the unit. The backslash is doubled here for C++ alone.
const std::string kUnitName = "var-lib-qorin\\x2dsftp-shop-home.mount";
const std::string kUnit = "/etc/systemd/system/" + kUnitName;
// --non-unique is needed because uid 1001 already belongs to shop. The home is the jail root, not
// the mounted directory inside it, and --no-create-home leaves that root to the earlier mkdir.
const std::string kUseradd =
    "useradd --home-dir /var/lib/qorin-sftp/shop --no-create-home --shell /usr/sbin/nologin "
    "--groups qorin-sftp --non-unique --uid 1001 --gid 1001 shop_ftp";
// The write and the two commands handed over with it make one record, so they count as a single
// step in the expected order.
const std::string kWrite =
    "write " + kUnit + " | systemctl daemon-reload | systemctl enable --now " + kUnitName;

// The default suffix gives shop_ftp, which the fake's user database does not contain.
model::SftpUserRequest creation(std::string_view suffix = "ftp") {
  return {account("shop"), login("shop", suffix), password("Secret-1")};
}

using logins::scripted::shadow;

// ---- creation ---------------------------------------------------------------------

TEST(CreateSftpUser, PreparesTheJailThenAddsTheUserAndFeedsChpasswd) {
  FakeSftpHost host;
  ASSERT_TRUE(create_sftp_user(host, kDebian, creation()));
  // The ids are read twice: before the jail is built, and again right before useradd, which is
  // given the numbers. The password goes to chpasswd as input, shown after <<, and so stays out of
  // the argument list.
  EXPECT_EQ(host.calls, (Calls{"ids", "mkdir " + kRoot + " 0755", "mkdir " + kHome + " 0755", kWrite,
                               "ids", kUseradd, "chpasswd <<shop_ftp:Secret-1\n"}));
  // What= is the account's real home and Where= the directory in the jail, so swapping the two
  // would fail here.
  EXPECT_NE(host.written.find("What=/home/shop\nWhere=" + kHome + "\n"), std::string::npos);
}

TEST(CreateSftpUser, UseraddGetsThirteenArgumentsInOrder) {
  FakeSftpHost host;
  std::vector<std::string> seen;
  // Captures the argument vector itself. The recorded call is one joined string, in which a single
  // argument holding a space would look like two.
  host.programs["useradd"] = [&](const std::vector<std::string>& args) {
    seen = args;
    return SftpResult<core::process::CommandOutcome>(exited(0));
  };
  ASSERT_TRUE(create_sftp_user(host, kDebian, creation()));
  EXPECT_EQ(seen, (std::vector<std::string>{"--home-dir", kRoot, "--no-create-home", "--shell",
                                            "/usr/sbin/nologin", "--groups", "qorin-sftp",
                                            "--non-unique", "--uid", "1001", "--gid", "1001",
                                            "shop_ftp"}));
}

TEST(CreateSftpUser, AnExistingHomeKeepsItsModeWhileTheRootIsSetEveryRun) {
  // Once mounted, the jail's home is the account's real home (0750): a
  // second login's creation must not widen it.
  FakeSftpHost host;
  // With both directories and the unit already present, the mkdir of the home is the one step that
  // drops out. The root's mkdir and the unit write are repeated.
  host.existing = {kRoot, kHome, kUnit};
  ASSERT_TRUE(create_sftp_user(host, kDebian, creation()));
  EXPECT_EQ(host.calls, (Calls{"ids", "mkdir " + kRoot + " 0755", kWrite, "ids", kUseradd,
                               "chpasswd <<shop_ftp:Secret-1\n"}));
}

TEST(CreateSftpUser, UseraddAndChpasswdStatuses) {
  struct Case {
    const char* name;
    const char* tool;
    // A result rather than a plain outcome, so a row can hold either an exit status or a program
    // that did not start, which appears as tool_failed(-1).
    SftpResult<core::process::CommandOutcome> outcome;
    SftpError want;
  };
  // useradd exits with 9 when the name is taken, and that becomes UserExists; status 1 is passed
  // on as tool_failed(1). For chpasswd, status 1 means PasswordRefused instead, while a failed
  // start keeps its own error for both tools.
  const Case cases[] = {
      {"name in use", "useradd", exited(9), K::UserExists},
      {"useradd fails", "useradd", exited(1), SftpError::tool_failed(1)},
      {"useradd not started", "useradd", core::Err{SftpError::tool_failed(-1)},
       SftpError::tool_failed(-1)},
      {"chpasswd refuses", "chpasswd", exited(1), K::PasswordRefused},
      {"chpasswd not fed", "chpasswd", core::Err{SftpError::tool_failed(-1)},
       SftpError::tool_failed(-1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSftpHost host;
    // Just the tool under test is scripted. In the chpasswd rows useradd keeps its default answer,
    // a success, so the operation gets as far as the password.
    host.answers(c.tool, {c.outcome});
    auto r = create_sftp_user(host, kDebian, creation());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(CreateSftpUser, FailuresBeforeUseraddRunNoAccountTool) {
  struct Case {
    const char* name;
    std::function<void(FakeSftpHost&)> arrange;
    SftpError want;
  };
  // The rows follow the order of the steps: first id reading, directory, unit write, second id
  // reading. In the last three the jail is already in place when the second reading disagrees or
  // fails.
  const Case cases[] = {
      {"no account", [](FakeSftpHost& h) { h.ids = {core::Err{SftpError(K::AccountMissing)}}; },
       K::AccountMissing},
      {"directory", [](FakeSftpHost& h) { h.directory_error = SftpError(K::JailFailed); },
       K::JailFailed},
      {"unit write", [](FakeSftpHost& h) { h.write_error = SftpError(K::JailFailed); },
       K::JailFailed},
      {"uid changed",
       [](FakeSftpHost& h) {
         // The first reading gives 1001:1001 and the second 1002:1001. Going on would create a
         // login with a uid that is no longer the account's. The next row changes the gid alone,
         // so both numbers have to be compared.
         h.ids = {core::privs::AccountIds{1001, 1001}, core::privs::AccountIds{1002, 1001}};
       },
       K::IdentityChanged},
      {"gid changed",
       [](FakeSftpHost& h) {
         h.ids = {core::privs::AccountIds{1001, 1001}, core::privs::AccountIds{1001, 1002}};
       },
       K::IdentityChanged},
      {"account gone after the jail",
       [](FakeSftpHost& h) {
         h.ids = {core::privs::AccountIds{1001, 1001}, core::Err{SftpError(K::AccountMissing)}};
       },
       K::AccountMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSftpHost host;
    c.arrange(host);
    auto r = create_sftp_user(host, kDebian, creation());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    // Searches the whole record, not just its end, so an account tool started at an earlier point
    // would be caught too.
    for (const auto& call : host.calls) {
      EXPECT_EQ(call.find("useradd"), std::string::npos);
      EXPECT_EQ(call.find("chpasswd"), std::string::npos);
    }
  }
}

// ---- the lock ---------------------------------------------------------------------

TEST(SftpLogins, ABusyAccountIsRefusedBeforeAnythingRuns) {
  // `held` has to stay alive until the end of the test, since the lock is tied to it. The
  // operations run in this same process and still get Busy, so the lock cannot be taken twice by
  // one process.
  auto held = accounts::take_account_lock(account("shop"));
  ASSERT_TRUE(held);
  FakeSftpHost host;
  const std::vector<std::pair<const char*, std::function<SftpResult<void>()>>> calls = {
      {"create", [&] { return create_sftp_user(host, kDebian, creation()); }},
      {"password", [&] {
         return set_sftp_password(host, kDebian, account("shop"), login("shop", "web"),
                                  password("x"));
       }},
      {"delete", [&] { return delete_sftp_user(host, kDebian, account("shop"), login("shop", "web")); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SftpError(K::Busy));
  }
  // The three operations share this host, so an empty record shows that none of them reached even
  // the id or login lookup.
  EXPECT_TRUE(host.calls.empty());
  // Another account is not blocked.
  FakeSftpHost other;
  // shop is still locked at this point, so success for blog shows that the lock is per account.
  EXPECT_TRUE(create_sftp_user(other, kDebian, {account("blog"), login("blog", "a"), password("x")}));
}

// ---- password change --------------------------------------------------------------

TEST(SetSftpPassword, EachStoredClassKeepsItsSuspension) {
  // The check itself is shared with other jail hosts; this test supplies the fake host type, the
  // jail root and the operation to call.
  logins::scripted::expect_each_stored_class_keeps_its_suspension<FakeSftpHost>(
      kRoot, [](FakeSftpHost& h, const core::validation::Password& pw) {
        return set_sftp_password(h, kDebian, account("shop"), login("shop", "web"), pw);
      });
}

TEST(SetSftpPassword, ALockedWriteThatDoesNotHoldFails) {
  struct Case {
    const char* name;
    // Answers to getent in the order they are used: the first reading finds the stored state, the
    // second confirms the lock after the write.
    std::vector<SftpResult<core::process::CommandOutcome>> getent;
    std::optional<core::process::CommandOutcome> chpasswd;
    SftpError want;
  };
  // In the first row "!" is stored before the change and "$y$new" after it, so the login has
  // become usable and the result is LockNotRestored. A failed second reading counts the same,
  // because the lock is then unproven. The last row needs one getent answer, since a refused
  // chpasswd ends the change before the confirmation.
  const Case cases[] = {
      {"usable again", {exited(0, shadow("!")), exited(0, shadow("$y$new"))}, std::nullopt,
       K::LockNotRestored},
      {"unreadable again", {exited(0, shadow("!")), exited(1)}, std::nullopt, K::LockNotRestored},
      {"chpasswd refuses the locked hash", {exited(0, shadow("!$y$old"))}, exited(1),
       K::PasswordRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSftpHost host;
    host.answers("getent", c.getent);
    if (c.chpasswd) host.answer("chpasswd", *c.chpasswd);
    auto r = set_sftp_password(host, kDebian, account("shop"), login("shop", "web"), password("N"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(SetSftpPassword, ShadowReadings) {
  struct Case {
    const char* name;
    core::process::CommandOutcome getent;
    SftpError want;
  };
  // getent exits with 2 when the key is not found, hence UserNotFound. Status 1 is reported as
  // tool_failed(1) on this first reading, unlike on the confirming one. shop_webx begins with
  // shop_web, so the name has to match up to the colon and not just as a prefix. A line without a
  // colon has no password field to judge, and is an error rather than a login without a password.
  const Case cases[] = {
      {"no entry", exited(2), K::UserNotFound},
      {"getent fails", exited(1), SftpError::tool_failed(1)},
      {"another name", exited(0, "shop_webx:$y$h:1::::::\n"), K::PasswordStatusUnreadable},
      {"no second field", exited(0, "shop_web\n"), K::PasswordStatusUnreadable},
      {"empty output", exited(0, ""), K::PasswordStatusUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSftpHost host;
    host.answer("getent", c.getent);
    auto r = set_sftp_password(host, kDebian, account("shop"), login("shop", "web"), password("N"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(host.calls.back(), "getent shadow shop_web");  // nothing written
  }
  // A "\r" before the line end belongs to no field.
  FakeSftpHost host;
  // The value has to read as "!" and not "!\r" to be classed as NoPassword. No second colon
  // follows, so the field ends with the line.
  host.answer("getent", exited(0, "shop_web:!\r\n"));
  EXPECT_EQ(stored_password(host, kDebian, login("shop", "web")).value(),
            accounts::StoredPassword::NoPassword);
}

TEST(SftpLogins, AUserThatIsNotAJailLoginIsNotFoundAndUntouched) {
  // shop_old shares the prefix but is homed elsewhere; a user of another
  // account homed in this jail is not listed either.
  FakeSftpHost host;
  host.passwd =
      "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n"
      "shop_old:x:1001:1001::/home/shop:/usr/sbin/nologin\n"
      "blog_web:x:1002:1002::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n";
  auto changed = set_sftp_password(host, kDebian, account("shop"), login("shop", "old"), password("N"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), SftpError(K::UserNotFound));
  auto deleted = delete_sftp_user(host, kDebian, account("shop"), login("shop", "old"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), SftpError(K::UserNotFound));
  // One lookup per request and nothing else: getent, chpasswd and userdel do not run for a name
  // missing from the account's jail logins.
  EXPECT_EQ(host.calls, (Calls{"logins /etc/passwd " + kRoot, "logins /etc/passwd " + kRoot}));
}

// ---- deletion ---------------------------------------------------------------------

TEST(DeleteSftpUser, UserdelIsForcedAndItsStatusesMapped) {
  struct Case {
    const char* name;
    SftpResult<core::process::CommandOutcome> userdel;
    std::optional<SftpError> want;
  };
  // userdel exits with 6 when the user does not exist. The lookup has just listed shop_web, so
  // this row is a login that vanished between the two calls. Other failures keep their status, as
  // 8 does here.
  const Case cases[] = {
      {"deleted", exited(0), std::nullopt},
      {"already gone", exited(6), K::UserNotFound},
      {"in use (cannot happen with --force)", exited(8), SftpError::tool_failed(8)},
      {"not started", core::Err{SftpError::tool_failed(-1)}, SftpError::tool_failed(-1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSftpHost host;
    host.answers("userdel", {c.userdel});
    auto r = delete_sftp_user(host, kDebian, account("shop"), login("shop", "web"));
    // The record is the same in the four rows, so a failed userdel is neither retried nor followed
    // by another step.
    EXPECT_EQ(host.calls, (Calls{"logins /etc/passwd " + kRoot, "userdel --force shop_web"}));
    if (!c.want) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.want);
    }
  }
}

// ---- account-wide removal ---------------------------------------------------------

TEST(RemoveAccountSftp, DeletesEveryLoginThenTearsTheJailDown) {
  // kUnitName is passed along with the root because removal also has to disable the mount unit.
  logins::scripted::expect_removal_skips_a_vanished_login<FakeSftpHost>(
      kRoot, kUnitName, [](FakeSftpHost& h) { return remove_account_sftp(h, kDebian, account("shop")); });
}

TEST(RemoveAccountSftp, WithoutAUnitFileNeitherDisablesNorReloads) {
  FakeSftpHost host;
  // Lists no jail login, and `existing` stays empty, so neither userdel nor systemctl has work.
  // Both rmdir calls are still made, the home first because it lies inside the root.
  host.passwd = "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n";
  ASSERT_TRUE(remove_account_sftp(host, kDebian, account("shop")));
  EXPECT_EQ(host.calls,
            (Calls{"logins /etc/passwd " + kRoot, "rmdir " + kHome, "rmdir " + kRoot}));
}

TEST(RemoveAccountSftp, TheFirstFailureStopsWhatFollows) {
  struct Case {
    const char* name;
    std::function<void(FakeSftpHost&)> arrange;
    SftpError want;
    std::string last_call;
  };
  // A systemctl that runs and exits with 1 becomes JailFailed, while one that does not start keeps
  // tool_failed(-1). A failure on the home directory must leave the root alone, so the record ends
  // at the home's rmdir.
  const Case cases[] = {
      {"userdel fails", [](FakeSftpHost& h) { h.answer("userdel", exited(1)); },
       SftpError::tool_failed(1), "userdel --force shop_web"},
      {"disable refused", [](FakeSftpHost& h) { h.answer("systemctl", exited(1)); }, K::JailFailed,
       "systemctl disable --now " + kUnitName},
      {"systemctl not started",
       [](FakeSftpHost& h) { h.answers("systemctl", {core::Err{SftpError::tool_failed(-1)}}); },
       SftpError::tool_failed(-1), "systemctl disable --now " + kUnitName},
      {"home still mounted", [](FakeSftpHost& h) { h.remove_error = SftpError(K::JailFailed); },
       K::JailFailed, "rmdir " + kHome},
      {"passwd unreadable", [](FakeSftpHost& h) { h.passwd_unreadable = true; }, K::AccountMissing,
       "logins /etc/passwd " + kRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSftpHost host;
    // The unit has to exist here, or removal would skip systemctl and the two disable rows would
    // not fail where they should.
    host.existing = {kRoot, kHome, kUnit};
    c.arrange(host);
    auto r = remove_account_sftp(host, kDebian, account("shop"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    // Comparing the last call shows both that the failing step was reached and that nothing ran
    // after it.
    EXPECT_EQ(host.calls.back(), c.last_call);
  }
}

TEST(SftpError, EveryVariantHasItsText) {
  // Plain kinds convert to SftpError, while tool_failed also carries a status that appears in its
  // text, here -1. The table is kept by hand, so a new kind is checked once it has a row here.
  const std::pair<SftpError, const char*> cases[] = {
      {K::UserExists, "the sftp user already exists"},
      {K::UserNotFound, "the sftp user was not found"},
      {SftpError::tool_failed(-1), "an sftp user tool failed with status -1"},
      {K::PasswordRefused, "the password was refused"},
      {K::PasswordStatusUnreadable, "the password status could not be read"},
      {K::AccountMissing, "the hosting account does not exist on this host"},
      {K::LockNotRestored, "the login's lock could not be restored after the password was set"},
      {K::JailFailed, "the sftp jail could not be prepared"},
      {K::Busy, "another operation is already running for the hosting account"},
      {K::IdentityChanged,
       "the hosting account's identity changed while the login was being created"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace qorin::ops::sftp
