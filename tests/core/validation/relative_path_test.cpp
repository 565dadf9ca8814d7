/*
 * Checks RelativePath::parse by table, where a row gives a text and either the joined path or the
 * exact refusal message, so a change of wording fails as well as a change of rule. A second test
 * takes accepted paths apart into parent components and file name. The last one pins the message
 * of FileModeError.
 */
#include "core/validation/fs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorin::core::validation {
namespace {

TEST(RelativePath, ParsesByTable) {
  struct Case {
    std::string text;
    std::string outcome;  // the joined path when accepted, else the message
  };
  const std::string c255(255, 'x');
  // The limits are tested from both sides: 255 bytes in a component pass and 256 fail, eight
  // components pass and nine fail. The last row has nine components too, yet must report the `..`,
  // so the count must not be judged ahead of the components. The row with a NUL passes its length,
  // 3, because a plain literal would end at "a".
  const std::vector<Case> cases = {
      {"a", "a"},
      {"a/b", "a/b"},
      {"a/b/c/d/e/f/g/h", "a/b/c/d/e/f/g/h"},
      {"public_html/index.php", "public_html/index.php"},
      {".htaccess", ".htaccess"},
      {"...", "..."},
      {"a b/\xc3\xa9t\xc3\xa9", "a b/\xc3\xa9t\xc3\xa9"},
      {c255, c255},
      {"", "path is empty"},
      {"/a", "path is absolute"},
      {"/", "path is absolute"},
      {"a//b", "path has an empty component"},
      {"a/", "path has an empty component"},
      {"a/../b", "path component traverses the tree"},
      {"..", "path component traverses the tree"},
      {"./a", "path component traverses the tree"},
      {"a/.", "path component traverses the tree"},
      {"a\tb", "path component holds a control character"},
      {"a\nb", "path component holds a control character"},
      {std::string("a\0b", 3), "path component holds a control character"},
      {"a\x7f", "path component holds a control character"},
      {"a\xff", "path component holds a control character"},
      {std::string(256, 'x'), "path component is too long"},
      {"a/b/c/d/e/f/g/h/i", "path has too many components"},
      // The first failing component decides, in the order of the checks.
      {"a/../" + std::string(300, 'x'), "path component traverses the tree"},
      {std::string(300, 'x') + "/..", "path component is too long"},
      {"a/b/c/d/e/f/g/h/..", "path component traverses the tree"},
  };
  for (const auto& c : cases) {
    auto r = RelativePath::parse(c.text);
    EXPECT_EQ(r ? r->as_path() : r.error().message(), c.outcome) << c.text.substr(0, 40);
  }
}

TEST(RelativePath, SplitsIntoParentsAndFileName) {
  auto p = RelativePath::parse("a/b/c").value();
  EXPECT_EQ(p.parent_components(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.file_name(), "c");
  EXPECT_EQ(p.as_path(), "a/b/c");
  // A lone name is all file name, which leaves the parent list empty.
  auto single = RelativePath::parse("f").value();
  EXPECT_TRUE(single.parent_components().empty());
  EXPECT_EQ(single.file_name(), "f");
}

TEST(FileModeError, HasItsText) {
  EXPECT_EQ(FileModeError{}.message(), "the mode is not a plain permission mode");
}

}  // namespace
}  // namespace qorin::core::validation
