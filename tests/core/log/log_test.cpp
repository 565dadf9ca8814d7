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
  configure(*parse_filter("warn,qorin_agent=info,qorin_agent::server=error"), false);
  EXPECT_TRUE(enabled(Level::Info, "qorin_agent"));
  EXPECT_TRUE(enabled(Level::Info, "qorin_agent::shutdown"));
  EXPECT_FALSE(enabled(Level::Warn, "qorin_agent::server"));
  EXPECT_TRUE(enabled(Level::Error, "qorin_agent::server::x"));
  // "qorin_agent" does not cover "qorin_agentx".
  EXPECT_FALSE(enabled(Level::Info, "qorin_agentx"));
  EXPECT_TRUE(enabled(Level::Warn, "qorin_agentx"));
  configure(*parse_filter("qorin_agent=debug"), false);
  EXPECT_FALSE(enabled(Level::Error, "other"));  // no default directive: off
}

TEST(LogLine, PlainAndColouredForms) {
  Field fields[] = {{"socket", "/run/qorin/agent.sock"}, {"distro", "debian"}};
  std::string plain = format_line(Level::Info, "qorin_agent::server", "agent listening", fields, 2, false);
  EXPECT_EQ(plain.substr(27), "  INFO qorin_agent::server: agent listening socket=/run/qorin/agent.sock distro=debian\n");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  std::string coloured = format_line(Level::Warn, "t", "m", fields, 1, true);
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
  EXPECT_EQ(coloured.back(), '\n');
}

}  // namespace
}  // namespace qorin::log
