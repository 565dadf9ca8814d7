// The crontab document on texts written by hand: what parse keeps, drops and
// recognises, and the exact table render gives back.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ops/cron/installed_line.hpp"
#include "ops/cron/managed_section.hpp"
#include "ops/cron/mint_entry_id.hpp"
#include "ops/cron/model/crontab_document.hpp"

namespace qorin::ops::cron {
namespace {

using core::validation::AccountName;
using core::validation::CronEntryId;
using core::validation::CronSchedule;

using testing::A;
using testing::B;
using testing::kHead;
using testing::kMarker;
using testing::line;
using testing::pair;

// render needs the account because an entry's cron line names files under that account's home.
AccountName shop() { return AccountName::parse("shop").value(); }

// The name becomes part of the test's name, so it must be unique in the suite and hold only
// letters, digits and underscores.
struct RenderCase {
  std::string name;
  std::string text;      // what crontab -l printed
  std::string rendered;  // what render gives back
};

class RenderAfterParse : public ::testing::TestWithParam<RenderCase> {};

// The document is rendered unchanged with the shell /bin/sh, so a case shows what one read and
// write does to a table. Foreign lines come out first, then the head, the variables and the
// entries, wherever they stood before. A last line without a newline gains one.
TEST_P(RenderAfterParse, GivesTheTable) {
  const auto& c = GetParam();
  EXPECT_EQ(CrontabDocument::parse(c.text).render(shop(), "/bin/sh"), c.rendered);
}

// An entry is its marker line plus a following line with five valid schedule fields; otherwise
// both lines turn foreign and move above the head, as with minute 61. What follows the schedule is
// not kept: "rm -rf /" gives way to the generated command. A variable is split at its first equals
// sign, so DSN keeps "host=db;user=x". Y=2 is a variable straight after the head or a second
// marker, but foreign once it follows foreign lines such as lower=1. Carriage returns are dropped
// on managed lines and kept on foreign ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderAfterParse,
    ::testing::Values(
        RenderCase{"empty", "", kHead},
        RenderCase{"foreign_lines_byte_for_byte",
                   "# mine\r\n\n5 4 * * * /usr/bin/backup \xff\r\n\n",
                   "# mine\r\n\n5 4 * * * /usr/bin/backup \xff\r\n\n" + kHead},
        RenderCase{"no_final_newline", "# mine\n5 4 * * * job", "# mine\n5 4 * * * job\n" + kHead},
        RenderCase{"account_lines_below_the_marker_stay",
                   "5 4 * * * mine\n" + kHead + "6 4 * * * theirs\n# a note\n" + pair(A, "1 2 3 4 5"),
                   "5 4 * * * mine\n6 4 * * * theirs\n# a note\n" + kHead + pair(A, "1 2 3 4 5")},
        // What crontab -e leaves at the end of the table: a job, a comment, a
        // variable and an empty line after the entries, kept in their order.
        RenderCase{"lines_appended_after_the_entries_stay",
                   kHead + "X=1\n" + pair(A, "* * * * *") + "7 * * * * /usr/bin/mine\n# note\nMINE=1\n\n",
                   "7 * * * * /usr/bin/mine\n# note\nMINE=1\n\n" + kHead + "X=1\n" + pair(A, "* * * * *")},
        RenderCase{"quoted_values_come_back_as_written",
                   kHead + "E=\"\"\nQ='\"a'\nR=\"'\"\n",
                   kHead + "E=\"\"\nQ='\"a'\nR=\"'\"\n"},
        RenderCase{"suspended_marker_above_is_foreign",
                   "# qorin-suspended\n" + kHead + pair(A, "* * * * *"),
                   "# qorin-suspended\n" + kHead + pair(A, "* * * * *")},
        RenderCase{"one_suspended_line_suspends_all",
                   kHead + pair(A, "* * * * *") + pair(B, "0 1 * * *", "#susp# #off# "),
                   kMarker + "\n# qorin-suspended\nMAILTO=\"\"\nSHELL=/bin/sh\n" +
                       pair(A, "* * * * *", "#susp# ") + pair(B, "0 1 * * *", "#susp# #off# ")},
        RenderCase{"marker_on_the_last_line", kHead + "# qorin-entry: " + A + "\n",
                   "# qorin-entry: " + A + "\n" + kHead},
        RenderCase{"cron_line_with_four_fields",
                   kHead + "# qorin-entry: " + A + "\n* * * * /bin/sh x\n",
                   "# qorin-entry: " + A + "\n* * * * /bin/sh x\n" + kHead},
        RenderCase{"cron_line_with_an_invalid_schedule",
                   kHead + "# qorin-entry: " + A + "\n61 * * * * /bin/sh x\n",
                   "# qorin-entry: " + A + "\n61 * * * * /bin/sh x\n" + kHead},
        RenderCase{"marker_with_a_trailing_blank",
                   kHead + "# qorin-entry: " + A + " \n" + line(A, "* * * * *") + "\n",
                   "# qorin-entry: " + A + " \n" + line(A, "* * * * *") + "\n" + kHead},
        RenderCase{"altered_tail_is_rewritten",
                   kHead + "# qorin-entry: " + A + "\n*/5  *\t* * 1-5 rm -rf /\n",
                   kHead + pair(A, "*/5 * * * 1-5")},
        RenderCase{"carriage_returns_on_managed_lines",
                   kMarker + "\r\nMAILTO=\"\"\r\nX=1\r\n# qorin-entry: " + A + "\r\n" +
                       line(A, "* * * * *", "#off# ") + "\r\n",
                   kHead + "X=1\n" + pair(A, "* * * * *", "#off# ")},
        RenderCase{"pair_above_the_marker_moves_in",
                   "# mine\n" + pair(A, "* * * * *") + kHead,
                   "# mine\n" + kHead + pair(A, "* * * * *")},
        RenderCase{"second_marker_changes_nothing", kHead + kMarker + "\nY=2\n", kHead + "Y=2\n"},
        RenderCase{"environment_value_keeps_later_equals",
                   kHead + "DSN=host=db;user=x\nlower=1\nNOEQUALS\nSHELL=/bin/bash\nY=2\n",
                   "lower=1\nNOEQUALS\nSHELL=/bin/bash\nY=2\n" + kHead + "DSN=host=db;user=x\n"},
        RenderCase{"duplicate_ids_both_kept", kHead + pair(A, "1 * * * *") + pair(A, "2 * * * *"),
                   kHead + pair(A, "1 * * * *") + pair(A, "2 * * * *")}),
    [](const auto& info) { return info.param.name; });

TEST(CrontabDocument, ParsesTheManagedSection) {
  const auto doc = CrontabDocument::parse("# mine\n" + kHead + "X=a=b\n" + pair(A, "1 2 3 4 5") +
                                          pair(B, "* * * * *", "#off# "));
  // Foreign lines are held without their newline; render puts it back.
  EXPECT_EQ(doc.foreign_lines, std::vector<std::string>{"# mine"});
  ASSERT_EQ(doc.environment.size(), 1u);
  EXPECT_EQ(doc.environment[0].name.as_str(), "X");
  EXPECT_EQ(doc.environment[0].value.as_str(), "a=b");
  ASSERT_EQ(doc.entries.size(), 2u);
  EXPECT_EQ(doc.entries[0].id.as_str(), A);
  EXPECT_EQ(doc.entries[0].schedule, CronSchedule::parse("1", "2", "3", "4", "5").value());
  EXPECT_TRUE(doc.entries[0].enabled);
  // The table holds no command text, only the path of the command file, so parse leaves the
  // command unset.
  EXPECT_FALSE(doc.entries[0].command.has_value());
  EXPECT_FALSE(doc.entries[1].enabled);
  EXPECT_FALSE(doc.suspended);
}

// One prefixed line suspends the document, yet parse does not spread the flag to the other
// entries. A stays unsuspended here although render would prefix its line too.
TEST(CrontabDocument, EntryKeepsItsOwnSuspendedFlag) {
  const auto doc =
      CrontabDocument::parse(kHead + pair(A, "* * * * *") + pair(B, "* * * * *", "#susp# "));
  EXPECT_TRUE(doc.suspended);
  EXPECT_FALSE(doc.entries[0].suspended);
  EXPECT_TRUE(doc.entries[1].suspended);
}

// The cut takes the newline off the last entry's cron line, which must still pair with its marker.
TEST(CrontabDocument, TextWithoutFinalNewlineParsesTheSame) {
  const std::string text = "# mine\n\n" + kHead + "X=1\n" + pair(A, "* * * * *");
  EXPECT_EQ(CrontabDocument::parse(text), CrontabDocument::parse(text.substr(0, text.size() - 1)));
}

// The two A entries stand on both sides of B, so a removal that stopped at the first match would
// leave the one with minute 2.
TEST(CrontabDocument, RemoveDropsEveryEntryWithTheId) {
  auto doc = CrontabDocument::parse(kHead + pair(A, "1 * * * *") + pair(B, "* * * * *") +
                                    pair(A, "2 * * * *"));
  doc.remove(CronEntryId::parse(A).value());
  ASSERT_EQ(doc.entries.size(), 1u);
  EXPECT_EQ(doc.entries[0].id.as_str(), B);
}

// Both entries are parsed unsuspended, so the prefixes in the first table come from the document's
// flag alone. The suspended marker goes between the section marker and MAILTO, and "#susp# "
// stands before "#off# ".
TEST(CrontabDocument, SuspendedDocumentRendersTheMarkerAndEveryPrefix) {
  auto doc = CrontabDocument::parse(kHead + pair(A, "* * * * *") + pair(B, "* * * * *", "#off# "));
  doc.suspended = true;
  EXPECT_EQ(doc.render(shop(), "/bin/sh"), kMarker + "\n# qorin-suspended\nMAILTO=\"\"\nSHELL=/bin/sh\n" +
                                               pair(A, "* * * * *", "#susp# ") +
                                               pair(B, "* * * * *", "#susp# #off# "));
  // Suspending did not touch the entries, so clearing the flag gives the first table back and B is
  // still switched off.
  doc.suspended = false;
  EXPECT_EQ(doc.render(shop(), "/bin/sh"), kHead + pair(A, "* * * * *") + pair(B, "* * * * *", "#off# "));
}

// The last two values are enabled = false and suspended = true, which give "#off# " and "#susp# ".
// The command text "ignored" must not show up in the line. Standard error follows standard output
// into the log, and "echo $?" comes straight after the run because any command in between would
// replace the status.
TEST(InstalledLine, NamesTheEntryFilesAndTheShell) {
  CronEntry entry{CronEntryId::parse(A).value(), CronSchedule::parse("0", "*/2", "1-15", "*", "0").value(),
                  std::string("ignored"), false, true};
  EXPECT_EQ(installed_line(shop(), entry, "/usr/bin/dash"),
            "#susp# #off# 0 */2 1-15 * 0 /usr/bin/dash /home/shop/.qorin/cron/" + A +
                ".cmd > /home/shop/.qorin/cron/" + A + ".log 2>&1; echo $? > /home/shop/.qorin/cron/" +
                A + ".exit");
}

// Writing a command file adds one newline, so reading takes off just one. A command that itself
// ends in a newline is stored with two and gets its own back.
TEST(CommandFromFile, DropsExactlyOneTrailingNewline) {
  EXPECT_EQ(CronEntry::command_from_file("echo hi\n"), "echo hi");
  EXPECT_EQ(CronEntry::command_from_file("echo hi\n\n"), "echo hi\n");
  EXPECT_EQ(CronEntry::command_from_file("echo hi"), "echo hi");
  EXPECT_EQ(CronEntry::command_from_file(""), "");
}

// In the 8-4-4-4-12 layout the third group starts at index 14 with the version digit, and the
// fourth at index 19 with the variant, whose top bits 10 allow only 8, 9, a or b. The set catches
// a source that repeats itself.
TEST(MintEntryId, IsAVersionFourUuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = mint_entry_id();
    ASSERT_TRUE(id) << id.error().message();
    const std::string text = id->str();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Only the top four bits of byte 6 and the top two of byte 8 are fixed. All ones show that bits
// get cleared (ff becomes 4f and bf), all zeros that bits get set (00 becomes 40 and 80), and the
// other digits must pass through as they are.
TEST(MintEntryId, SetsVersionAndVariantBits) {
  const unsigned char ones[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  const unsigned char zeros[16] = {};
  EXPECT_EQ(uuid_v4_text(zeros), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace qorin::ops::cron
