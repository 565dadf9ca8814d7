/*
 * Checks two halves of logging: filter text is parsed, installed with configure and queried
 * through enabled, while format_line turns a level, target, message and fields into one line of
 * text. The installed filter is shared state, so each expectation depends on the latest configure
 * call. Line checks skip the leading timestamp and compare the rest exactly.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"

namespace qorin::log {
namespace {

TEST(LogFilter, ParsesLevelsAndTargetDirectives) {
  auto f = parse_filter(" info , qorin_agent::server=DEBUG,qorin_agent=off ");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 3u);
  EXPECT_EQ((*f)[0].target, "");
  EXPECT_EQ((*f)[0].level, Level::Info);
  EXPECT_EQ((*f)[1].target, "qorin_agent::server");
  EXPECT_EQ((*f)[1].level, Level::Debug);
  EXPECT_EQ((*f)[2].level, Level::Off);
}

TEST(LogFilter, RefusesWhatDoesNotParse) {
  for (const char* bad : {"", ",", "=info", "x=", "x=loud", "a b", "x=info=y", "[span]=info"}) {
    EXPECT_FALSE(parse_filter(bad)) << bad;
  }
}

TEST(LogFilter, MostSpecificTargetDecidesAndCoversOnlyWholeModules) {
  // The longest matching target wins even when it is stricter: Warn passes under qorin_agent=info,
  // yet is refused for qorin_agent::server, whose own directive is error.
  configure(*parse_filter("warn,qorin_agent=info,qorin_agent::server=error"), false);
  EXPECT_TRUE(enabled(Level::Info, "qorin_agent"));
  EXPECT_TRUE(enabled(Level::Info, "qorin_agent::shutdown"));
  EXPECT_FALSE(enabled(Level::Warn, "qorin_agent::server"));
  EXPECT_TRUE(enabled(Level::Error, "qorin_agent::server::x"));
  // "qorin_agent" does not cover "qorin_agentx".
  EXPECT_FALSE(enabled(Level::Info, "qorin_agentx"));
  EXPECT_TRUE(enabled(Level::Warn, "qorin_agentx"));
  // This replaces the earlier filter entirely; had its "warn" default survived, Error for "other"
  // would pass.
  configure(*parse_filter("qorin_agent=debug"), false);
  EXPECT_FALSE(enabled(Level::Error, "other"));  // no default directive: off
}

TEST(LogLine, PlainAndColouredForms) {
  Field fields[] = {{"socket", "/run/qorin/agent.sock"}, {"distro", "debian"}};
  std::string plain = format_line(Level::Info, "qorin_agent::server", "agent listening", fields, 2, false);
  // The timestamp takes 27 characters, as in 2026-01-01T00:00:00.000000Z. What follows is a space
  // and the level padded to five.
  EXPECT_EQ(plain.substr(27), "  INFO qorin_agent::server: agent listening socket=/run/qorin/agent.sock distro=debian\n");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  std::string coloured = format_line(Level::Warn, "t", "m", fields, 1, true);
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
  EXPECT_EQ(coloured.back(), '\n');
}

TEST(LogLine, ControlCharactersInMessagesAndValuesCannotStartAnotherLine) {
  struct Case {
    std::string value;
    std::string shown;
  };
  // Control characters and invalid bytes become visible escapes, while valid printable UTF-8 and
  // backslashes pass unchanged. The NUL case gives its length, 7, since a plain literal would end
  // at "nul".
  const Case cases[] = {
      {"plain text, 100% ascii ~", "plain text, 100% ascii ~"},
      {"bad\n2026-01-01T00:00:00.000000Z ERROR forged: x", "bad\\n2026-01-01T00:00:00.000000Z ERROR forged: x"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"csi \xc2\x9b here", "csi \\u{9b} here"},         // C1 control in UTF-8
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},  // printable UTF-8 stays
      {"bad \xff\xc3 bytes", "bad \\xff\\xc3 bytes"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) {
    Field field{"error", c.value};
    std::string line = format_line(Level::Error, "t", c.value, &field, 1, false);
    EXPECT_EQ(line.substr(27), " ERROR t: " + c.shown + " error=" + c.shown + "\n") << c.shown;
    // The first newline must also be the last character, so one call yields exactly one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    std::string coloured = format_line(Level::Error, "t", c.value, &field, 1, true);
    EXPECT_EQ(coloured.find('\n'), coloured.size() - 1);
    EXPECT_NE(coloured.find(" " + c.shown + " "), std::string::npos) << c.shown;
  }
}

}  // namespace
}  // namespace qorin::log
