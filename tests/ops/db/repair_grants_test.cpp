// The grant repair on a scripted server: how each row of mysql.db is
// classified, what runs for it, and the helpers it is built from. In the
// texts below, "\\\\" in C++ is the client's escaped backslash and "\\" a
// real one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "core/log.hpp"
#include "fake_host.hpp"
#include "ops/db/grant_pattern.hpp"
#include "ops/db/repair_grants.hpp"

namespace qorin::ops::db {
namespace {

using testing::FakeDbHost;
using R = GrantRepairRefusal;
using Statements = std::vector<std::string>;

// The fake host looks answers up by statement text and records what was run, so these constants
// must match the repair's statements character for character.
const std::string kRows = "SELECT Host, Db, User FROM mysql.db";
const std::string kGrantsAliceApp = "SHOW GRANTS FOR 'alice_app'@'localhost'";
// What the server prints for the user: a USAGE line comes first, so the repair has to find the
// database's own line among several. Names are in backticks here, while the repair's own
// statements put the user in single quotes.
const std::string kAllOnShop =
    "GRANT USAGE ON *.* TO `alice_app`@`localhost` IDENTIFIED BY PASSWORD '*AB12'\n"
    "GRANT ALL PRIVILEGES ON `alice_shop`.* TO `alice_app`@`localhost`\n";
// An unescaped underscore in a grant's database name is a wildcard for any one character, so
// `alice_shop` also covers alicexshop. The escaped form covers the one database only.
const std::string kRepairGrant =
    "GRANT ALL PRIVILEGES ON `alice\\_shop`.* TO 'alice_app'@'localhost'";
const std::string kRepairRevoke = "REVOKE ALL PRIVILEGES ON `alice_shop`.* FROM 'alice_app'@'localhost'";

using qorin::test::LogCapture;

// ---- helpers --------------------------------------------------------------------------

TEST(GrantPattern, EscapesEveryUnderscoreAndBack) {
  EXPECT_EQ(grant_pattern_for("alice_shop"), "alice\\_shop");
  EXPECT_EQ(grant_pattern_for("a_b_c"), "a\\_b\\_c");
  EXPECT_EQ(grant_pattern_for("plain"), "plain");
  // Only a backslash directly before an underscore is dropped. One before a percent sign or at the
  // end of the text stays, and of two backslashes before an underscore only the second goes.
  EXPECT_EQ(unescaped_grant_pattern("a\\_b\\_c"), "a_b_c");
  EXPECT_EQ(unescaped_grant_pattern("a\\%b\\"), "a\\%b\\");
  EXPECT_EQ(unescaped_grant_pattern("a\\\\_b"), "a\\_b");
}

TEST(UndoBatchEscaping, EachEscape) {
  // The length is given because the expected text holds a NUL, at which a plain literal would be
  // cut to "a".
  EXPECT_EQ(undo_batch_escaping("a\\0b"), std::string("a\0b", 3));
  EXPECT_EQ(undo_batch_escaping("a\\nb\\tc"), "a\nb\tc");
  EXPECT_EQ(undo_batch_escaping("alice\\\\_shop"), "alice\\_shop");
  // A backslash before a character with no special meaning is dropped and the character kept; a
  // lone one at the end has nothing to escape and stays.
  EXPECT_EQ(undo_batch_escaping("\\x\\%"), "x%");
  EXPECT_EQ(undo_batch_escaping("end\\"), "end\\");
  EXPECT_EQ(undo_batch_escaping(""), "");
}

TEST(AlsoMatchedBy, SameLengthEqualWhereTheNameHoldsNoUnderscore) {
  // Each underscore in the name stands for exactly one character and every other position must be
  // equal. So alice_shop2 fails on length and alicexshoq on its last letter, while alice-shop
  // matches. The name itself is left out of the result.
  EXPECT_EQ(also_matched_by({"alice_shop", "alicexshop", "alice_shop2", "alicexshoq", "alice-shop"},
                            "alice_shop"),
            (std::vector<std::string>{"alicexshop", "alice-shop"}));
  EXPECT_TRUE(also_matched_by({"alice_shop"}, "alice_shop").empty());
}

// A database and a user form a pair only when both carry the same account prefix. A name without
// an underscore has no prefix to compare, and an account name may itself contain underscores.
TEST(DecodedPair, OneAccountsDatabaseAndUser) {
  auto pair = decoded_pair("alice_shop", "alice_app");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first.str(), "alice_shop");
  EXPECT_EQ(pair->second.str(), "alice_app");
  EXPECT_FALSE(decoded_pair("alice_shop", "bob_app"));
  EXPECT_FALSE(decoded_pair("alice_shop", ""));
  EXPECT_FALSE(decoded_pair("aliceshop", "alice_app"));
  EXPECT_FALSE(decoded_pair("Al_shop", "Al_app"));     // not an account name
  EXPECT_TRUE(decoded_pair("alice_b_shop", "alice_b_app"));
}

TEST(Unquoted, DropsBothQuoteKinds) {
  EXPECT_EQ(unquoted("GRANT ON `a`.* TO 'u'@`h`"), "GRANT ON a.* TO u@h");
}

// ---- rows -----------------------------------------------------------------------------

TEST(GrantRows, FieldsSplitAtTabsUntrimmedAndUnescaped) {
  FakeDbHost host;
  // Fields are split at real tabs before escapes are undone, so the escaped tab in the last row
  // ends up inside the user name instead of starting a new field. A carriage return at the line
  // end is dropped, a line of blanks is skipped, the space after the percent sign is kept and a
  // fourth field is ignored.
  host.answer(kRows,
              "\talice_shop\tr1\n"                  // a role: empty host
              "localhost\talice_shop\t\r\n"         // the anonymous user: empty user
              "  \n"
              "% \talice\\\\_x\tu\\tv\textra\n");
  auto rows = grant_rows(host);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<GrantRow>{{"", "alice_shop", "r1"},
                                          {"localhost", "alice_shop", ""},
                                          {"% ", "alice\\_x", "u\tv"}}));
}

TEST(GrantRows, LineWithTwoFieldsIsUnreadable) {
  FakeDbHost host;
  host.answer(kRows, "localhost\talice_shop\talice_app\nlocalhost\talice_shop\n");
  auto report = repair_grants(host, false);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), DbError::Kind::OutputUnreadable);
  // One bad line fails the whole read even though the line before it is good, and the repair stops
  // before it asks for the databases.
  EXPECT_EQ(host.statements, Statements{kRows});
}

// ---- classification -------------------------------------------------------------------

TEST(RepairGrants, EmptyServerGivesAnEmptyReportAfterTwoRuns) {
  FakeDbHost host;
  auto report = repair_grants(host, false);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, GrantRepairReport{});
  EXPECT_EQ(host.statements, (Statements{kRows, "SHOW DATABASES"}));
}

TEST(RepairGrants, LegacyGrantIsReissuedEscapedAndTheOldOneRevoked) {
  FakeDbHost host;
  host.answer(kRows, "localhost\talice_shop\talice_app\n");
  host.databases({"alice_shop", "alicexshop", "alice_shop2"});
  host.answer(kGrantsAliceApp, kAllOnShop);
  auto report = repair_grants(host, false);
  ASSERT_TRUE(report);
  // The whole report is compared, so the lists not filled in here must come back empty.
  GrantRepairReport expected;
  expected.rows_examined = 1;
  expected.repaired = {{"alice_shop", "alice_app", {"alicexshop"}}};
  EXPECT_EQ(*report, expected);
  // The escaped grant is issued before the old one is revoked, so the user is never without access
  // between the two statements.
  EXPECT_EQ(host.statements,
            (Statements{kRows, "SHOW DATABASES", kGrantsAliceApp, kRepairGrant, kRepairRevoke}));
}

TEST(RepairGrants, ReportOnlyPlansAndRunsOnlyReads) {
  FakeDbHost host;
  host.answer(kRows, "localhost\talice_shop\talice_app\n");
  host.databases({"alice_shop", "alicexshop"});
  host.answer(kGrantsAliceApp, kAllOnShop);
  auto report = repair_grants(host, true);
  ASSERT_TRUE(report);
  GrantRepairReport expected;
  expected.rows_examined = 1;
  expected.planned = {{"alice_shop", "alice_app", {"alicexshop"}}};
  EXPECT_EQ(*report, expected);
  EXPECT_EQ(host.statements, (Statements{kRows, "SHOW DATABASES", kGrantsAliceApp}));
}

TEST(RepairGrants, EachRowLandsWhereItBelongs) {
  struct Case {
    const char* name;
    std::string row;                    // one line of the client's output
    std::optional<R> refused;           // nothing: already correct
  };
  // A pattern without an unescaped wildcard underscore is settled first, whatever its host or
  // user: aliceshop for bob at any host counts as correct. In alice\_b_shop only one of two
  // underscores is escaped; undone it pairs with alice_b_app, but it differs from alice\_b\_shop,
  // the form the panel would write, so it is foreign. A backslash before a percent sign survives
  // the undoing and is foreign too once the name also has an underscore.
  const std::vector<Case> cases = {
      {"no underscore, any host", "%\taliceshop\tbob\n", std::nullopt},
      {"not localhost", "127.0.0.1\talice_shop\talice_app\n", R::NotLocalhost},
      {"a role", "\talice_shop\tr1\n", R::NotLocalhost},
      {"another account's user", "localhost\talice_shop\tbob_app\n", R::NotAPair},
      {"the anonymous user", "localhost\talice_shop\t\n", R::NotAPair},
      {"escaped, another account's user", "localhost\talice\\\\_shop\tbob_app\n", R::NotAPair},
      {"escaped, the panel's own", "localhost\talice\\\\_shop\talice_app\n", std::nullopt},
      {"a backslash that survives", "localhost\talice\\\\%_shop\talice_app\n", R::ForeignEscaping},
      {"one of two escaped", "localhost\talice\\\\_b_shop\talice_b_app\n", R::ForeignEscaping},
      {"a backslash without underscore", "localhost\talice\\\\%shop\talice_app\n", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeDbHost host;
    host.answer(kRows, c.row);
    LogCapture log;
    auto report = repair_grants(host, false);
    const std::string logged = log.text();
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(report->rows_examined, 1u) << c.name;
    EXPECT_TRUE(report->repaired.empty()) << c.name;
    // These rows are decided from their own three fields, so the user's grants are never asked for
    // and nothing is changed.
    EXPECT_EQ(host.statements, (Statements{kRows, "SHOW DATABASES"})) << c.name;
    if (!c.refused) {
      EXPECT_EQ(report->already_correct, 1u) << c.name;
      EXPECT_TRUE(report->refused.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(report->already_correct, 0u) << c.name;
    ASSERT_EQ(report->refused.size(), 1u) << c.name;
    EXPECT_EQ(report->refused[0].reason, *c.refused) << c.name;
    EXPECT_NE(logged.find(" WARN qorin_ops::db::repair_grants: grant repair refused a row it "
                          "cannot classify: " + std::string(to_string(*c.refused))),
              std::string::npos)
        << c.name << ": " << logged;
  }
}

TEST(RepairGrants, RefusedRowKeepsItsValuesAndIsLoggedWithThem) {
  FakeDbHost host;
  host.answer(kRows, "127.0.0.1\talice_shop\talice_app\n");
  LogCapture log;
  auto report = repair_grants(host, false);
  const std::string logged = log.text();
  ASSERT_TRUE(report);
  const std::vector<RefusedGrant> expected = {
      {"127.0.0.1", "alice_shop", "alice_app", R::NotLocalhost}};
  EXPECT_EQ(report->refused, expected);
  EXPECT_NE(logged.find("the grant is not for 'localhost', so this panel did not issue it "
                        "grant_host=127.0.0.1 database=alice_shop user=alice_app"),
            std::string::npos)
      << logged;
}

TEST(RepairGrants, OnlyTheExactAllPrivilegesGrantIsRepaired) {
  // Reissuing as ALL PRIVILEGES would widen a SELECT-only grant, so the line must match in full:
  // even a trailing WITH GRANT OPTION makes it differ. In the third case the row names alice_shop
  // but the grants hold only the escaped pattern, so there is no old grant to replace.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"select only", "GRANT SELECT ON `alice_shop`.* TO `alice_app`@`localhost`\n"},
      {"with grant option",
       "GRANT ALL PRIVILEGES ON `alice_shop`.* TO `alice_app`@`localhost` WITH GRANT OPTION\n"},
      {"on the escaped pattern only",
       "GRANT ALL PRIVILEGES ON `alice\\\\_shop`.* TO `alice_app`@`localhost`\n"},
      {"no grants", ""},
  };
  for (const auto& [name, grants] : cases) {
    FakeDbHost host;
    host.answer(kRows, "localhost\talice_shop\talice_app\n");
    host.answer(kGrantsAliceApp, grants);
    LogCapture log;
    auto report = repair_grants(host, false);
    log.text();
    ASSERT_TRUE(report) << name;
    ASSERT_EQ(report->refused.size(), 1u) << name;
    EXPECT_EQ(report->refused[0].reason, R::NotExactlyAllPrivileges) << name;
    // The refusal comes after the grants are read and before any GRANT or REVOKE.
    EXPECT_EQ(host.statements, (Statements{kRows, "SHOW DATABASES", kGrantsAliceApp})) << name;
  }
}

TEST(RepairGrants, TwoRowsOfOneUserAskForItsGrantsOnce) {
  FakeDbHost host;
  host.answer(kRows, "localhost\talice_shop\talice_app\nlocalhost\talice_web\talice_app\n");
  host.answer(kGrantsAliceApp,
              kAllOnShop + "GRANT ALL PRIVILEGES ON `alice_web`.* TO `alice_app`@`localhost`\n");
  auto report = repair_grants(host, true);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->planned.size(), 2u);
  EXPECT_EQ(report->rows_examined, 2u);
  // The answer for a user is reused for its later rows: two rows are planned from a single SHOW
  // GRANTS.
  EXPECT_EQ(host.statements, (Statements{kRows, "SHOW DATABASES", kGrantsAliceApp}));
}

TEST(RepairGrants, FailedRevokeEndsTheRepairWithItsError) {
  FakeDbHost host;
  host.answer(kRows, "localhost\talice_shop\talice_app\nlocalhost\talice_web\talice_app\n");
  host.answer(kGrantsAliceApp, kAllOnShop);
  // By this point the escaped grant has already been issued, so a failed revoke leaves both grants
  // in place; the user keeps access and the old wildcard still applies.
  host.fail(kRepairRevoke, DbError::client_failed(2013));
  auto report = repair_grants(host, false);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), DbError::client_failed(2013));
  // The second row is not reached: an error from the server ends the run, unlike a refusal, which
  // only marks its row.
  EXPECT_EQ(host.statements.back(), kRepairRevoke);
}

TEST(RepairGrants, FailedReadsEndTheRepair) {
  // The three reads in the order they run. Each failure must be the last statement recorded and
  // its error must come back unchanged, so a failed SHOW GRANTS is not turned into a refused row.
  for (const std::string& failing : {kRows, std::string("SHOW DATABASES"), kGrantsAliceApp}) {
    FakeDbHost host;
    host.answer(kRows, "localhost\talice_shop\talice_app\n");
    host.fail(failing, DbError::Kind::ConnectionRefused);
    auto report = repair_grants(host, true);
    ASSERT_FALSE(report) << failing;
    EXPECT_EQ(report.error(), DbError::Kind::ConnectionRefused) << failing;
    EXPECT_EQ(host.statements.back(), failing);
  }
}

}  // namespace
}  // namespace qorin::ops::db
