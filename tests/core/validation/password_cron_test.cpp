/*
 * Checks passwords and everything that goes into a cron entry: the five schedule fields, the
 * command, environment variable names and values, and the entry id. Tables pair an input with the
 * accepted text or the exact refusal, and several inputs break two rules at once to fix which one
 * is reported. The environment tests go one step further: a parsed name and value are written as a
 * crontab line, and that line is read back to show that the value survives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table.hpp"
#include "core/validation/cron.hpp"
#include "core/validation/password.hpp"

namespace qorin::core::validation {
namespace {

// The outcome is the accepted text or the refusal message, as outcome returns it.
struct TextCase {
  std::string text;
  std::string outcome;
};

// Length comes before content: 200 spaces are reported as too long and not as unexpected
// characters. A byte that is not UTF-8 appears in the message as U+FFFD.
TEST(Password, ParsesByTable) {
  const std::vector<TextCase> cases = {
      {std::string(128, 'a'), std::string(128, 'a')},
      {"a-b_c.d=e+f", "a-b_c.d=e+f"},
      {"Z9", "Z9"},
      {"", "password is empty"},
      {std::string(129, 'a'), "password is 129 bytes, over the 128-byte maximum"},
      {std::string(200, ' '), "password is 200 bytes, over the 128-byte maximum"},
      {"pa ss", "password contains an unexpected character: ' '"},
      {"p\xc3\xa4ssword", "password contains an unexpected character: '\xc3\xa4'"},
      {"a'b", "password contains an unexpected character: '\\''"},
      {"a\"b", "password contains an unexpected character: '\"'"},
      {"a\nb", "password contains an unexpected character: '\\n'"},
      {"a$b", "password contains an unexpected character: '$'"},
      {"a\xff", "password contains an unexpected character: '\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(Password::parse(c.text)), c.outcome) << c.text;
}

// The messages carry the field's name, so a case picks its field by index: 0 minute, 1 hour, 2 day
// of month, 3 month, 4 day of week.
struct FieldCase {
  std::size_t field;  // index into kCronFields
  std::string text;
  std::string error;  // "" for accepted
};

// A field is a comma-separated list of items. An item is `*`, a number or a range, and a step may
// follow `*` or a range but not a single number, which is why `5/10` is refused. The largest step
// is the width of the field's range: 59 - 0 = 59 for minutes, 31 - 1 = 30 for days of the month.
TEST(CronSchedule, FieldsByTable) {
  const std::vector<FieldCase> cases = {
      {0, "*", ""},
      {0, "*/15", ""},
      {0, "0-59/5", ""},
      {0, "1,15,30", ""},
      {0, "1-5", ""},
      {0, "0", ""},
      {0, "59", ""},
      {0, "*/59", ""},
      {0, "5-5", ""},
      {2, "1-31", ""},
      {2, "*/30", ""},
      {3, "1-12/11", ""},
      {4, "0-6", ""},
      {1, "23", ""},
      {0, "60", "`60` is outside the 0-59 range the minute field allows"},
      {1, "24", "`24` is outside the 0-23 range the hour field allows"},
      {4, "7", "`7` is outside the 0-6 range the day of week field allows"},
      {2, "0", "`0` is outside the 1-31 range the day of month field allows"},
      {3, "0", "`0` is outside the 1-12 range the month field allows"},
      {3, "13", "`13` is outside the 1-12 range the month field allows"},
      {0, "256", "`256` is outside the 0-59 range the minute field allows"},
      {0, "999", "`999` is outside the 0-59 range the minute field allows"},
      {0, "1-60", "`60` is outside the 0-59 range the minute field allows"},
      {0, "05", "the minute field cannot pad `05` with a leading zero"},
      {0, "00", "the minute field cannot pad `00` with a leading zero"},
      {0, "0x", "the minute field cannot pad `0x` with a leading zero"},
      {0, "*/05", "the minute field cannot pad `05` with a leading zero"},
      {0, "1000", "`1000` is not a valid minute item"},
      {0, "0005", "`0005` is not a valid minute item"},
      {4, "mon", "`mon` is not a valid day of week item"},
      {3, "jan", "`jan` is not a valid month item"},
      {0, "@daily", "`@daily` is not a valid minute item"},
      {0, "5/10", "`5/10` is not a valid minute item"},
      {0, "10-5", "the minute range `10-5` runs backwards"},
      {0, "*/0", "the minute step must be at least 1"},
      {0, "*/60", "the minute step cannot exceed 59"},
      {2, "1-5/31", "the day of month step cannot exceed 30"},
      {0, "1,,2", "the minute field cannot be empty"},
      {0, "5,", "the minute field cannot be empty"},
      {0, ",5", "the minute field cannot be empty"},
      {0, "", "the minute field cannot be empty"},
      {0, "1\t2", "the minute field cannot contain `'\\t'`"},
      {0, "1 2", "the minute field cannot contain whitespace"},
      {0, " \n", "the minute field cannot contain `'\\n'`"},  // control wins over space
      {0, "1\xc2\xa0", "the minute field cannot contain whitespace"},
      {0, "1\xc2\x85", "the minute field cannot contain `'\\u{85}'`"},
      {0, std::string(257, '1'), "the minute field cannot exceed 256 characters"},
      {0, "-5", "`` is not a valid minute item"},
      {0, "1-2-3", "`2-3` is not a valid minute item"},
      {0, "*/5/2", "`5/2` is not a valid minute item"},
      {0, "*/", "`` is not a valid minute item"},
      {0, "*-5", "`*` is not a valid minute item"},
      {0, "**", "`**` is not a valid minute item"},
      {0, "?", "`?` is not a valid minute item"},
      {0, "\xd9\xa3", "`\xd9\xa3` is not a valid minute item"},  // Arabic-Indic three
      {0, "5\xff", "`5\xef\xbf\xbd` is not a valid minute item"},
      {4, "L", "`L` is not a valid day of week item"},
  };
  // An accepted field compares as an empty string, which is how the table marks success. The input
  // is cut in the failure text because one case is 257 characters long.
  for (const auto& c : cases) {
    auto r = parse_cron_field(kCronFields[c.field], c.text);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error)
        << kCronFields[c.field].name << " " << c.text.substr(0, 30);
  }
}

// Both the minute and the hour are out of range here, and the error names the minute, the earlier
// of the two.
TEST(CronSchedule, FirstFailingFieldDecidesAndTextIsKept) {
  auto bad = CronSchedule::parse("60", "24", "*", "*", "*");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().field, "minute");
  EXPECT_EQ(CronSchedule::parse("*", "*", "*", "*", "7").error().message(),
            "`7` is outside the 0-6 range the day of week field allows");
  auto ok = CronSchedule::parse("*/15", "0-23/2", "1,15", "1-12", "0-6").value();
  // The schedule gives back the text it was given and does not rewrite it: `0-23/2` is not
  // expanded into a list of hours.
  EXPECT_EQ(ok.to_string(), "*/15 0-23/2 1,15 1-12 0-6");
  EXPECT_EQ(ok.hour(), "0-23/2");
  EXPECT_EQ(ok, CronSchedule::parse("*/15", "0-23/2", "1,15", "1-12", "0-6").value());
}

// Control characters are looked for before white space at the ends, so ` a\nb` is reported for its
// newline and not for its leading space. White space here goes beyond ASCII: the ideographic space
// at the end of `ls` is refused too. A percent sign is allowed in a command, though not in a
// variable's value.
TEST(CronCommand, ParsesByTable) {
  // C0 8A is a two-byte spelling of a newline that a lenient decoder would accept. Here it counts
  // as invalid bytes, so the message shows U+FFFD and not `\n`.
  const std::vector<TextCase> cases = {
      {std::string(4096, 'x'), std::string(4096, 'x')},
      {"echo 50% > /dev/null", "echo 50% > /dev/null"},
      {"php \xc3\xa9t\xc3\xa9.php", "php \xc3\xa9t\xc3\xa9.php"},
      {"", "a cron command cannot be empty"},
      {std::string(4097, 'x'), "a cron command cannot exceed 4096 bytes"},
      {" ls", "a cron command cannot begin or end with whitespace"},
      {"ls ", "a cron command cannot begin or end with whitespace"},
      {"ls\xe3\x80\x80", "a cron command cannot begin or end with whitespace"},
      {"a\tb", "a cron command cannot contain `'\\t'`"},
      {" a\nb", "a cron command cannot contain `'\\n'`"},
      {std::string("a\0b", 3), "a cron command cannot contain `'\\0'`"},
      {"a\x7f", "a cron command cannot contain `'\\u{7f}'`"},
      {"a\xc2\x9b", "a cron command cannot contain `'\\u{9b}'`"},
      {"a\xc0\x8a", "a cron command cannot contain `'\xef\xbf\xbd'`"},  // overlong newline
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(CronCommand::parse(c.text)), c.outcome) << c.text.substr(0, 30);
  }
}

// Reserved names are compared whole, so `SHELLX` is allowed. A digit is refused only in first
// place, and with its own message.
TEST(EnvVar, NamesByTable) {
  const std::vector<TextCase> cases = {
      {"PATH", "PATH"},
      {"MY_VAR", "MY_VAR"},
      {"_X", "_X"},
      {std::string(64, 'A'), std::string(64, 'A')},
      {"", "an environment variable name cannot be empty"},
      {std::string(65, 'A'), "an environment variable name cannot exceed 64 characters"},
      {"path", "an environment variable name cannot contain `'p'`"},
      {"A-B", "an environment variable name cannot contain `'-'`"},
      {"A=B", "an environment variable name cannot contain `'='`"},
      {"1X", "an environment variable name cannot begin with a digit"},
      {"SHELL", "`SHELL` is reserved by the agent and cannot be set"},
      {"MAILTO", "`MAILTO` is reserved by the agent and cannot be set"},
      {"SHELLX", "SHELLX"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(EnvVarName::parse(c.text)), c.outcome);
}

// A value counts as wrapped when it has at least two bytes and the same quote at both ends. A lone
// quote therefore passes, `''` does not, and `'x"` passes because its quotes differ.
TEST(EnvVar, ValuesByTable) {
  // `% \n` breaks three rules and is reported for the newline, so the control check comes before
  // those for the percent sign and for white space at the ends.
  const std::vector<TextCase> cases = {
      {"", ""},
      {"'", "'"},
      {"\"", "\""},
      {"'x\"", "'x\""},
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {std::string(934, 'v'), std::string(934, 'v')},
      {std::string(935, 'v'), "an environment variable value cannot exceed 934 bytes"},
      {"\"x\"", "an environment variable value cannot be wrapped in `\"`, which cron strips"},
      {"'x'", "an environment variable value cannot be wrapped in `'`, which cron strips"},
      {"''", "an environment variable value cannot be wrapped in `'`, which cron strips"},
      {"50%", "an environment variable value cannot contain `%`, which cron rewrites into a "
              "newline"},
      {"x ", "an environment variable value cannot begin or end with whitespace"},
      {" x", "an environment variable value cannot begin or end with whitespace"},
      {" ", "an environment variable value cannot begin or end with whitespace"},
      {"a\nb", "an environment variable value cannot contain `'\\n'`"},
      {"% \n", "an environment variable value cannot contain `'\\n'`"},
      {"a\xff", "an environment variable value cannot contain `'\xef\xbf\xbd'`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(EnvVarValue::parse(c.text)), c.outcome);
}

// What Debian's crontab and cron were seen to read: a value that begins
// with a quote must end with it and hold no other one of it, a bare "E=" is
// refused, and a line over 998 bytes is cut or refused.
TEST(EnvVar, LinesCronReadsBackByTable) {
  // The longest name allowed, so that the cases using it reach the limit on the whole line with
  // values that are valid by themselves.
  const std::string v64(64, 'V');
  const auto v64name = EnvVarName::parse(v64).value();
  struct Case {
    std::string name, value, outcome;  // the line, or the refusal
  };
  // A value is written bare unless it is empty or begins with a quote; then it is wrapped in the
  // other kind of quote, or in double quotes when empty. A quote further in, as in `it's`, needs
  // no wrapping. If the value begins with one kind and also holds the other, neither can wrap it
  // and the line is refused. The limit counts the wrapping: 64 + 1 + 2 + 931 = 998 bytes pass, and
  // one more byte gives 999.
  const std::vector<Case> cases = {
      {"E", "", "E=\"\""},
      {"E", "\"", "E='\"'"},
      {"E", "'", "E=\"'\""},
      {"E", "\"a", "E='\"a'"},
      {"E", "\"a\" b", "E='\"a\" b'"},
      {"E", "'a", "E=\"'a\""},
      {"E", "a\"", "E=a\""},
      {"E", "it's", "E=it's"},
      {"E", "a=b", "E=a=b"},
      {"E", "\"it's", "the value of `E` begins with `\"` and also holds `'`, so cron cannot read it back"},
      {"E", "'a\"", "the value of `E` begins with `'` and also holds `\"`, so cron cannot read it back"},
      {v64, std::string(933, 'v'), v64 + "=" + std::string(933, 'v')},
      {v64, std::string(934, 'v'), "the line of `" + v64 + "` would be 999 bytes, over the 998 bytes cron reads back"},
      {v64, "'" + std::string(930, 'v'), v64 + "=\"'" + std::string(930, 'v') + "\""},
      {v64, "'" + std::string(931, 'v'), "the line of `" + v64 + "` would be 999 bytes, over the 998 bytes cron reads back"},
  };
  for (const auto& c : cases) {
    // Names and values in this table are valid by themselves, so a refusal can only come from
    // putting them together.
    const auto name = EnvVarName::parse(c.name).value();
    const auto value = EnvVarValue::parse(c.value).value();
    auto line = cron_variable_line(name, value);
    EXPECT_EQ(line ? *line : line.error().message(), c.outcome) << c.value;
    // A refused line has no text to read back.
    if (!line) continue;
    // What parse reads back from the written line is the value itself.
    auto back = written_variable_value(std::string_view(*line).substr(c.name.size() + 1));
    // The text handed over starts after the name and the equals sign. The check has to be fatal
    // because the next line dereferences the result.
    ASSERT_TRUE(back) << *line;
    EXPECT_EQ(*back, value) << *line;
  }
}

// Follows the same layout as a backup id, with its own wording. Length comes first, then the
// earliest bad position decides: the path-like text is exactly 36 bytes and is reported for the
// dot at position 0, not for the missing hyphen at position 8.
TEST(CronEntryId, ParsesByTable) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The é starts at position 7 and its second byte sits where the hyphen belongs at 8, so the
  // character is reported before the misplaced hyphen.
  const std::vector<TextCase> cases = {
      {id, id},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E",
       "a cron entry id holds only lowercase hexadecimal digits, not `'F'`"},
      {id.substr(1), "a cron entry id is exactly 36 bytes, not 35"},
      {id + "0", "a cron entry id is exactly 36 bytes, not 37"},
      {"", "a cron entry id is exactly 36 bytes, not 0"},
      {"0f8fad5bd-9cb-469f-a165-70867728950e",
       "a cron entry id has hyphens only at positions 8, 13, 18 and 23"},
      {"0f8fad5b-d9cb-469f-a165-7086772895-e",
       "a cron entry id has hyphens only at positions 8, 13, 18 and 23"},
      {"0f8fad5g-d9cb-469f-a165-70867728950e",
       "a cron entry id holds only lowercase hexadecimal digits, not `'g'`"},
      {"0f8fad5\xc3\xa9-d9cb-469f-a165-70867728950",
       "a cron entry id holds only lowercase hexadecimal digits, not `'\xc3\xa9'`"},
      {"../../../../../../../../../../etc/pa",
       "a cron entry id holds only lowercase hexadecimal digits, not `'.'`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(CronEntryId::parse(c.text)), c.outcome) << c.text;
}

}  // namespace
}  // namespace qorin::core::validation
