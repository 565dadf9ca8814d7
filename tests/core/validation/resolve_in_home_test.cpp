// Runs in the sandbox: /home is a private tmpfs, so the account homes below
// are made for the test alone.
#include "core/validation/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qorin::core::validation {
namespace {

namespace fs = std::filesystem;

// Builds the same tree of homes, links and awkward names before each test and removes it
// afterwards. Creating a symlink throws when the name is taken, so a link left over from one test
// would stop the next one in SetUp.
class ResolveInHome : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories("/home/shop/public_html/sub");
    fs::create_directories("/home/other/secret");
    // A sibling whose path starts with the same characters as /home/shop. Containment judged by
    // comparing plain string prefixes would let /home/shopx through; the `to_shopx` and `../shopx`
    // rows catch that.
    fs::create_directories("/home/shopx");
    fs::create_directories("/tmp/qorin-elsewhere");
    fs::create_directory_symlink("/etc", "/home/shop/to_etc");
    fs::create_directory_symlink("public_html", "/home/shop/alias");
    fs::create_directory_symlink("/home/shop/public_html/sub", "/home/shop/abs_inside");
    fs::create_directory_symlink("/home/shopx", "/home/shop/to_shopx");
    // A link to itself can never be resolved; the table expects the plain "path not found" for it.
    fs::create_directory_symlink("/home/shop/loop", "/home/shop/loop");
    // Directory names that the account may make and that must never reach
    // an unquoted configuration line.
    for (const char* name : {"semi;colon", "brace{", "brace}", "hash#", "dq\"", "sq'",
                             "dollar$", "back\\slash", "sp ace", "tab\tbed", "new\nline",
                             "nbsp\xc2\xa0", "bad\xff", "c1\xc2\x85"}) {
      fs::create_directories(fs::path("/home/shop/public_html") / name);
    }
    // The accepted counterpart of the names above: dash, underscore, dot, digits and tilde pass,
    // and so do the valid UTF-8 letters of the next directory.
    fs::create_directories("/home/shop/public_html/ok-name_1.2~x");
    fs::create_directories("/home/shop/public_html/\xc3\xa9t\xc3\xa9");
    // The link's own name is harmless but its target holds a space, so the rule on names has to
    // look at the resolved path to refuse it.
    fs::create_directory_symlink("public_html/sp ace", "/home/shop/clean_link");
    { std::ofstream("/home/shop/public_html/index.html") << "x"; }
    fs::create_symlink("public_html/index.html", "/home/shop/file_link");
    // This link climbs only to /home and comes straight back, which is accepted. The next one ends
    // in the same directory but goes through /home/other on the way, which is refused.
    fs::create_directory_symlink("../shop/public_html", "/home/shop/out_and_back");
    fs::create_directory_symlink("../other/secret/../../shop/public_html", "/home/shop/via_other");
    fs::create_directory_symlink("/tmp/qorin-elsewhere", "/home/shop/to_existing");
    // The target is never created. Together with `to_existing` it shows that a link out of the
    // home gets the same answer whether or not its target exists, while `dangling_inside` stays
    // within the home and may say "path not found".
    fs::create_directory_symlink("/tmp/qorin-nowhere", "/home/shop/to_missing");
    fs::create_symlink("public_html/gone", "/home/shop/dangling_inside");
  }
  void TearDown() override {
    std::error_code ec;
    // remove_all deletes a symlink itself and does not follow it, so clearing /home/shop leaves
    // /etc alone. The error code overload keeps a failed removal from throwing. A path made by a
    // single test outside these four trees has to be removed by that test.
    for (const char* dir : {"/home/shop", "/home/other", "/home/shopx", "/tmp/qorin-elsewhere"}) {
      fs::remove_all(dir, ec);
    }
  }
  static AccountName shop() { return AccountName::parse("shop").value(); }
};

TEST_F(ResolveInHome, ResolvesByTable) {
  struct Case {
    std::string text;
    std::string outcome;  // the canonical path when accepted, else the message
  };
  // Dots are resolved by walking the tree, not by editing the text: `public_html/missing/..` and
  // `public_html/index.html/..` are not found, although folding the `..` away would leave an
  // existing directory. Five `..` from public_html pass /home and stop at the root, and
  // `home/shop` then leads back in, which is accepted. Names unfit for configuration share the
  // message of real escapes. The length 14 in the NUL row keeps the text after the NUL in the
  // input.
  const std::vector<Case> cases = {
      {"public_html", "/home/shop/public_html"},
      {"public_html/", "/home/shop/public_html"},
      {"./public_html/./sub/..", "/home/shop/public_html"},
      {"", "/home/shop"},
      {".", "/home/shop"},
      {"alias/sub", "/home/shop/public_html/sub"},
      {"abs_inside", "/home/shop/public_html/sub"},
      {"/home/shop/public_html", "/home/shop/public_html"},
      {"/home/shop/public_html/sub/../../public_html", "/home/shop/public_html"},
      {"../shop/public_html", "/home/shop/public_html"},
      {"public_html/../../../../../home/shop", "/home/shop"},
      {"out_and_back", "/home/shop/public_html"},
      {"public_html/index.html", "/home/shop/public_html/index.html"},
      {"file_link", "/home/shop/public_html/index.html"},
      {"public_html//sub//", "/home/shop/public_html/sub"},
      {"public_html/index.html/", "path not found"},
      {"public_html/index.html/.", "path not found"},
      {"public_html/index.html/..", "path not found"},
      {"file_link/", "path not found"},
      {"public_html/ok-name_1.2~x", "/home/shop/public_html/ok-name_1.2~x"},
      {"public_html/\xc3\xa9t\xc3\xa9", "/home/shop/public_html/\xc3\xa9t\xc3\xa9"},
      {"missing", "path not found"},
      {"public_html/missing/..", "path not found"},
      {"loop", "path not found"},
      {"dangling_inside", "path not found"},
      {std::string("public_html\0/x", 14), "path not found"},
      {"../other", "path escapes account home"},
      {"../other/secret", "path escapes account home"},
      {"..", "path escapes account home"},
      {"to_etc", "path escapes account home"},
      {"to_shopx", "path escapes account home"},
      {"../shopx", "path escapes account home"},
      {"/etc", "path escapes account home"},
      {"/tmp/qorin-elsewhere", "path escapes account home"},
      {"/", "path escapes account home"},
      // Passing through another account's tree is refused even when the
      // path would come back in.
      {"../other/secret/../../shop/public_html", "path escapes account home"},
      {"via_other", "path escapes account home"},
      {"public_html/semi;colon", "path escapes account home"},
      {"public_html/brace{", "path escapes account home"},
      {"public_html/brace}", "path escapes account home"},
      {"public_html/hash#", "path escapes account home"},
      {"public_html/dq\"", "path escapes account home"},
      {"public_html/sq'", "path escapes account home"},
      {"public_html/dollar$", "path escapes account home"},
      {"public_html/back\\slash", "path escapes account home"},
      {"public_html/sp ace", "path escapes account home"},
      {"public_html/tab\tbed", "path escapes account home"},
      {"public_html/new\nline", "path escapes account home"},
      {"public_html/nbsp\xc2\xa0", "path escapes account home"},
      {"public_html/bad\xff", "path escapes account home"},
      {"public_html/c1\xc2\x85", "path escapes account home"},
      // The check is on where the path leads, not on how it was written.
      {"clean_link", "path escapes account home"},
  };
  for (const auto& c : cases) {
    auto r = resolve_in_home(shop(), c.text);
    EXPECT_EQ(r ? r->string() : r.error().message(), c.outcome) << c.text;
  }
}

// Containment alone (used where nothing is written into configuration) takes
// the names that the configuration rule refuses, and still refuses escapes.
TEST_F(ResolveInHome, LocateChecksContainmentOnly) {
  // The first four rows are refused by resolve_in_home in the table above and accepted here on the
  // same tree. The other three must give the same answer from both functions.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"public_html/sp ace", "/home/shop/public_html/sp ace"},
      {"public_html/semi;colon", "/home/shop/public_html/semi;colon"},
      {"public_html/dq\"", "/home/shop/public_html/dq\""},
      {"clean_link", "/home/shop/public_html/sp ace"},
      {"to_etc", "path escapes account home"},
      {"../other/secret", "path escapes account home"},
      {"missing", "path not found"},
  };
  for (const auto& [text, outcome] : cases) {
    auto r = locate_in_home(shop(), text);
    EXPECT_EQ(r ? r->string() : r.error().message(), outcome) << text;
  }
}

// Whether something exists outside the home must not show in the answer:
// the resolution runs as root, so it would tell an account what exists in
// other accounts' trees or in root's own directories.
TEST_F(ResolveInHome, OutsideTheHomeExistenceIsNotRevealed) {
  struct Pair {
    std::string existing;
    std::string missing;
  };
  // In each pair the left path exists and the right one does not, and both must be refused alike.
  // The last pair would end at the home itself, so it is the detour through a foreign or absent
  // directory that has to decide.
  const std::vector<Pair> pairs = {
      {"/tmp/qorin-elsewhere", "/tmp/qorin-nowhere"},
      {"/etc", "/etc/qorin-no-such-file"},
      {"../other/secret", "../other/no-such-dir"},
      {"../other", "../nosuchaccount"},
      {"to_existing", "to_missing"},
      {"../other/secret/../../shop", "../nosuchaccount/../shop"},
  };
  for (const auto& p : pairs) {
    auto existing = resolve_in_home(shop(), p.existing);
    auto missing = resolve_in_home(shop(), p.missing);
    // The assertions end the test before error() is read from a result that was accepted.
    ASSERT_FALSE(existing) << p.existing;
    ASSERT_FALSE(missing) << p.missing;
    EXPECT_EQ(existing.error().kind, PathError::Kind::EscapesHome) << p.existing;
    EXPECT_EQ(missing.error().kind, PathError::Kind::EscapesHome) << p.missing;
  }
}

TEST_F(ResolveInHome, MissingHomeIsNotFound) {
  // The empty path stands for the home itself, so the account name is well formed and only its
  // missing directory can cause the refusal.
  auto r = resolve_in_home(AccountName::parse("nobodyhere").value(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PathError::Kind::NotFound);
}

// The home's own link is part of the setup and does not count as an escape. Paths are contained in
// the directory it leads to, and the result is spelled with that real location.
TEST_F(ResolveInHome, HomeThatIsALinkIsFollowed) {
  fs::create_directories("/tmp/qorin-elsewhere/realhome/www");
  fs::create_directory_symlink("/tmp/qorin-elsewhere/realhome", "/home/linked");
  const auto linked = AccountName::parse("linked").value();
  auto r = resolve_in_home(linked, "www");
  // An absolute path written with the link's name must work too, although its text does not start
  // with the real home, /tmp/qorin-elsewhere/realhome.
  auto absolute = resolve_in_home(linked, "/home/linked/www");
  auto escaped = resolve_in_home(linked, "../../etc");
  // The link goes before the assertions, since a failed ASSERT returns at once and TearDown does
  // not list /home/linked. The three results are already held, so nothing below needs the link.
  fs::remove("/home/linked");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->string(), "/tmp/qorin-elsewhere/realhome/www");
  ASSERT_TRUE(absolute) << absolute.error().message();
  EXPECT_EQ(absolute->string(), "/tmp/qorin-elsewhere/realhome/www");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().kind, PathError::Kind::EscapesHome);
}

}  // namespace
}  // namespace qorin::core::validation

#include "core/validation/backup.hpp"

namespace qorin::core::validation {
namespace {

TEST(LocalBackupRootInSandbox, DoubledAndTrailingSlashesResolveToTheDefault) {
  // The sandbox starts without the agent's trees: the backup root is made
  // here, private to root.
  std::filesystem::create_directories("/var/backups");
  // Unlike create_directories, mkdir fails on an existing directory, so this also asserts that the
  // backup root was absent at the start.
  ASSERT_EQ(::mkdir("/var/backups/qorin", 0700), 0);
  auto r = LocalBackupRoot::resolve("/var/backups//qorin/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path(), "/var/backups/qorin");
  EXPECT_EQ(r->as_str(), "/var/backups/qorin");
}

}  // namespace
}  // namespace qorin::core::validation
