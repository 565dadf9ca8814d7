// What the start-up version checks read from the tools' own --version
// lines, as the releases of both families print them, and what they refuse.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "distro/distro.hpp"

namespace qorin::distro::adapter {
namespace {

using Parse = std::optional<ToolVersion> (*)(std::string_view);

TEST(ToolVersions, WhatEachReleaseShipsIsReadAndJudged) {
  // Ties a tool's requirement to the parser for that tool's output; the two must be changed
  // together, or a version would be judged against another tool's minimum.
  struct Row {
    const char* release;
    const VersionNeed* need;
    Parse parse;
    std::string output;
    std::optional<std::string> refusal;  // nothing: fit
  };
  // The rows sit on both sides of each limit: 2.33 passes and 2.32.1 does not, 10.4.2 passes and
  // 10.4.1 does not. Parts are compared as numbers, since 10.11.6 is accepted although as text it
  // sorts before 10.4.2. The mysql lines carry other versions as well, such as Ver 15.1, client
  // 15.2 and readline 5.1; taking 15.1 would let the 10.3.39 host through.
  const Row rows[] = {
      {"Debian 12", &kSetprivNeed, &setpriv_version, "setpriv from util-linux 2.38.1\n", std::nullopt},
      {"EL9", &kSetprivNeed, &setpriv_version, "setpriv from util-linux 2.37.4\n", std::nullopt},
      {"the first with --pdeathsig", &kSetprivNeed, &setpriv_version, "setpriv from util-linux 2.33\n",
       std::nullopt},
      {"EL8", &kSetprivNeed, &setpriv_version, "setpriv from util-linux 2.32.1\n",
       "util-linux's setpriv 2.33 or later is needed (--pdeathsig); this host has 2.32.1"},
      {"Debian 12", &kMariadbNeed, &mariadb_version,
       "mysql  Ver 15.1 Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64) using  EditLine wrapper\n",
       std::nullopt},
      {"EL9", &kMariadbNeed, &mariadb_version,
       "mysql  Ver 15.1 Distrib 10.5.22-MariaDB, for Linux (x86_64) using  EditLine wrapper\n", std::nullopt},
      {"MariaDB 11", &kMariadbNeed, &mariadb_version,
       "mysql from 11.4.2-MariaDB, client 15.2 for debian-linux-gnu (x86_64) using  EditLine wrapper\n",
       std::nullopt},
      {"the first with ACCOUNT LOCK", &kMariadbNeed, &mariadb_version,
       "mysql  Ver 15.1 Distrib 10.4.2-MariaDB, for Linux (x86_64)\n", std::nullopt},
      {"EL8", &kMariadbNeed, &mariadb_version,
       "mysql  Ver 15.1 Distrib 10.3.39-MariaDB, for Linux (x86_64) using readline 5.1\n",
       "MariaDB 10.4.2 or later is needed (ALTER USER ... ACCOUNT LOCK); this host has 10.3.39"},
      {"10.4 before ACCOUNT LOCK", &kMariadbNeed, &mariadb_version,
       "mysql  Ver 15.1 Distrib 10.4.1-MariaDB, for Linux (x86_64)\n",
       "MariaDB 10.4.2 or later is needed (ALTER USER ... ACCOUNT LOCK); this host has 10.4.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.release) + ": " + row.output);
    const auto found = row.parse(row.output);
    // Must be fatal, as the next line dereferences the result.
    ASSERT_TRUE(found.has_value());
    // An empty optional on both sides means fit. Otherwise the whole sentence is compared,
    // including the version as the tool printed it.
    EXPECT_EQ(check_version(*row.need, *found), row.refusal);
  }
}

// Output that names no version of the tool asked for is no version at all:
// the check then warns instead of judging.
TEST(ToolVersions, OutputWithoutTheVersionIsNone) {
  // The name of the package is not enough, and neither is a lone major number: "2" gives none,
  // whereas "2.33" is read.
  for (const char* output : {"", "setpriv from util-linux\n", "setpriv from util-linux x.y\n",
                             "setpriv from util-linux 2\n"}) {
    EXPECT_FALSE(setpriv_version(output).has_value()) << output;
  }
  // The MySQL line does hold a well-formed 8.0.36, but it is not MariaDB's and must not be judged
  // as such. In the last line the number before -MariaDB is absent, and 15.1 must not step in for
  // it.
  for (const char* output : {"", "mysql  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)\n",
                             "mysql  Ver 15.1 Distrib -MariaDB\n"}) {
    EXPECT_FALSE(mariadb_version(output).has_value()) << output;
  }
}

}  // namespace
}  // namespace qorin::distro::adapter
