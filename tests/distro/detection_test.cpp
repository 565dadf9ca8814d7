/*
 * Checks how the text of an os-release file becomes a distro id, version and family, and which
 * failures come out instead. The parser and its unquoting step are driven by tables of strings,
 * without touching the disk. The fixture then writes real files into a fresh temporary directory
 * and passes their paths to detect(), which adds the failures that only reading can cause. Two
 * kinds of error are kept apart throughout: a file that cannot be read, and one that was read but
 * names no supported id.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "distro/distro.hpp"

namespace {

using qorin::distro::DetectError;
using qorin::distro::DistroFamily;
using qorin::distro::detection::parse;
using qorin::distro::detection::unquote;

// An empty family means that the text must be refused as unsupported. In that case version_id is
// not compared, since the error carries just the id.
struct ParseCase {
  const char* name;
  std::string text;
  // Set when the text is accepted.
  std::optional<DistroFamily> family;
  std::string id;  // the accepted id, or the id carried by Unsupported
  std::string version_id;
};

// The rows fix the order of the steps: white space around the value goes first, then the double
// quotes, and nothing is trimmed after that. So ID=" ubuntu" keeps its inner blank and is refused,
// while ID="debian with no closing quote is accepted. A missing ID gives the empty id. Some
// literals are split, as in "\x80" "debian", because a hex escape takes in all hex digits that
// follow and would swallow the d and the e.
const ParseCase kParseCases[] = {
    {"quoted rocky", "ID=\"rocky\"\nVERSION_ID=\"9.3\"\n", DistroFamily::Rhel, "rocky", "9.3"},
    {"bare ubuntu", "ID=ubuntu\n", DistroFamily::Debian, "ubuntu", ""},
    {"blanks around bare value", "ID=  ubuntu \t\n", DistroFamily::Debian, "ubuntu", ""},
    {"single quotes are kept", "ID='debian'\n", std::nullopt, "'debian'", ""},
    {"comparison is case-sensitive", "ID=Ubuntu\n", std::nullopt, "Ubuntu", ""},
    {"blank inside quotes stays", "ID=\" ubuntu\"\n", std::nullopt, " ubuntu", ""},
    {"doubled quotes on both sides", "ID=\"\"debian\"\"\n", DistroFamily::Debian, "debian", ""},
    {"unbalanced quotes", "ID=\"debian\n", DistroFamily::Debian, "debian", ""},
    {"lone quote gives empty id", "ID=\"\n", std::nullopt, "", ""},
    {"comment is part of the value", "ID=debian # the id\n", std::nullopt, "debian # the id", ""},
    {"last ID and VERSION_ID win",
     "ID=debian\nVERSION_ID=12\nID=almalinux\nVERSION_ID=\"9.4\"\n", DistroFamily::Rhel, "almalinux",
     "9.4"},
    {"indented key and ID_LIKE are ignored", " ID=debian\nID_LIKE=debian\n", std::nullopt, "", ""},
    {"keys are case-sensitive", "id=debian\n", std::nullopt, "", ""},
    {"empty file", "", std::nullopt, "", ""},
    {"CRLF line ends", "ID=debian\r\nVERSION_ID=\"12\"\r\n", DistroFamily::Debian, "debian", "12"},
    {"last line without line feed", "NAME=x\nVERSION_ID=22.04\nID=ubuntu", DistroFamily::Debian,
     "ubuntu", "22.04"},
    {"no VERSION_ID", "NAME=\"Rocky Linux\"\nID=\"rocky\"\n", DistroFamily::Rhel, "rocky", ""},
    {"unicode white space is trimmed", "ID=\xC2\xA0\xE3\x80\x80" "debian\xE2\x80\xA8\xC2\x85\n",
     DistroFamily::Debian, "debian", ""},
    {"zero-width space is not white space", "ID=debian\xE2\x80\x8B\n", std::nullopt,
     "debian\xE2\x80\x8B", ""},
    {"file separator is not white space", "ID=\x1c" "debian\n", std::nullopt, "\x1c" "debian", ""},
    {"VERSION_ID is not read as ID", "VERSION_ID=debian\n", std::nullopt, "", ""},
    {"Debian 12",
     "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
     "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n"
     "HOME_URL=\"https://www.debian.org/\"\n",
     DistroFamily::Debian, "debian", "12"},
    {"Ubuntu 22.04",
     "PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n"
     "VERSION=\"22.04.4 LTS (Jammy Jellyfish)\"\nID=ubuntu\nID_LIKE=debian\n",
     DistroFamily::Debian, "ubuntu", "22.04"},
    {"AlmaLinux 9",
     "NAME=\"AlmaLinux\"\nVERSION=\"9.4 (Seafoam Ocelot)\"\nID=\"almalinux\"\n"
     "ID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.4\"\nPLATFORM_ID=\"platform:el9\"\n",
     DistroFamily::Rhel, "almalinux", "9.4"},
    {"CentOS is not supported", "NAME=\"CentOS Stream\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\n",
     std::nullopt, "centos", ""},
};

TEST(Parse, Table) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.text);
    if (c.family) {
      // The streamed error is evaluated only if the assertion fails, so error() is not asked for
      // on a success. The refused branch treats r->id the same way.
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->id, c.id);
      EXPECT_EQ(r->version_id, c.version_id);
      EXPECT_EQ(r->family, *c.family);
    } else {
      ASSERT_FALSE(r.has_value()) << r->id;
      ASSERT_TRUE(r.error().is_unsupported());
      EXPECT_EQ(r.error().unsupported_id(), c.id);
      EXPECT_EQ(r.error().to_string(), "unsupported distro: " + c.id);
    }
  }
}

TEST(DetectErrorText, BothVariants) {
  EXPECT_EQ(DetectError(DetectError::Unreadable{}).to_string(), "cannot read /etc/os-release");
  // An empty id leaves the text ending in a colon and a blank, which is what a file without an ID
  // line produces.
  EXPECT_EQ(DetectError(DetectError::Unsupported{""}).to_string(), "unsupported distro: ");
  EXPECT_EQ(DetectError(DetectError::Unsupported{"arch"}).to_string(), "unsupported distro: arch");
}

// Runs of double quotes go from both ends, however long or uneven, while those in the middle stay:
// "a"b" becomes a"b. A backslash does not protect a quote, so a\" loses its quote and keeps the
// backslash. Single quotes are ordinary characters.
TEST(Unquote, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"\"\"", ""},
      {"\"\"\"", ""},
      {" \t\"a b\"\r", "a b"},
      {"\"a\"b\"", "a\"b"},
      {"\"'x'\"", "'x'"},
      {"a\\\"", "a\\"},
      {"\xE2\x80\x8A" "x" "\xE2\x81\x9F", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unquote(c.in), c.out);
  }
}

// Gives each test its own directory, so file names can repeat between tests.
class DetectFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place. A failure here is fatal in
    // SetUp, so the test body does not run without a directory.
    char tmpl[] = "/tmp/qorin-detect-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& body) {
    auto path = dir_ + "/" + name;
    // Binary mode keeps the bytes exactly as given, and the temporary stream is closed before the
    // path is returned.
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }
  std::string dir_;
};

TEST_F(DetectFile, ReadsAndParsesTheFile) {
  // The name contains C3 A9, a valid two-byte UTF-8 character, so non-ASCII text alone does not
  // make a file unreadable.
  auto r = qorin::distro::detect(write("os-release", "NAME=\"D\xC3\xA9" "bian\"\nID=debian\nVERSION_ID=\"12\"\n"));
  ASSERT_TRUE(r.has_value());
  // The extra parentheses keep the commas of the braced list from being taken as separate macro
  // arguments.
  EXPECT_EQ(*r, (qorin::distro::DistroInfo{"debian", "12", DistroFamily::Debian}));
}

// Each path must come back as unreadable, and promptly: several of them would hang or exhaust a
// reader that simply read to the end.
TEST_F(DetectFile, UnreadableCases) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A valid os-release followed by a hole of a gigabyte: never read whole.
  const std::string huge = write("huge", "ID=debian\n");
  // Grows the file to 1 << 30 = 1073741824 bytes without writing them. The added bytes read as
  // zeros, which are valid UTF-8, so the encoding does not explain the refusal.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 30), 0);
  const std::string paths[] = {
      dir_ + "/missing",
      dir_,  // a directory
      fifo,  // would block a plain open
      "/dev/zero",  // would never end
      huge,
      write("latin1", "NAME=\"D\xE9" "bian\"\nID=debian\n"),
      write("overlong", "ID=debian\n\xC0\xAF\n"),
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    auto r = qorin::distro::detect(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_unreadable());
    // The text names the standard path whichever path was passed in.
    EXPECT_EQ(r.error().to_string(), "cannot read /etc/os-release");
  }
}

TEST_F(DetectFile, UnsupportedIdFromFile) {
  auto r = qorin::distro::detect(write("os-release", "ID=arch\n"));
  ASSERT_FALSE(r.has_value());
  // Compares whole errors, so both the kind and the id it carries must match.
  EXPECT_EQ(r.error(), DetectError(DetectError::Unsupported{"arch"}));
}

}  // namespace
