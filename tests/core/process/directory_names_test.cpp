// The one directory listing of the daemon's own trees and of /proc.
#include "core/process/directory_names.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process/unique_fd.hpp"

namespace qorin::core {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path path;
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "qorin-names-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Dir() { fs::remove_all(path); }
};

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A descriptor only walked through (O_PATH) lists as well as a readable one,
// and stays usable after: each listing reads through a descriptor of its own.
TEST(DirectoryNames, ListsEveryNameButTheDotsThroughADescriptorThatStaysUsable) {
  Dir dir;
  std::ofstream(dir.path / "a.conf") << "x";
  std::ofstream(dir.path / ".hidden") << "x";
  fs::create_directory(dir.path / "sub");
  fs::create_symlink("/nowhere", dir.path / "link");
  const std::vector<std::string> want = {".hidden", "a.conf", "link", "sub"};
  for (const int flags : {O_RDONLY | O_DIRECTORY, O_PATH | O_DIRECTORY}) {
    UniqueFd fd(::open(dir.path.c_str(), flags | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto first = directory_names(fd.get());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(sorted(*first), want);
    auto again = directory_names(fd.get());
    ASSERT_TRUE(again);
    EXPECT_EQ(sorted(*again), want);
  }
  UniqueFd empty(::open((dir.path / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto none = directory_names(empty.get());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(DirectoryNames, WhatIsNoDirectoryIsAnError) {
  Dir dir;
  std::ofstream(dir.path / "file") << "x";
  UniqueFd file(::open((dir.path / "file").c_str(), O_RDONLY | O_CLOEXEC));
  auto listed = directory_names(file.get());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().raw_os_error(), ENOTDIR);
  EXPECT_FALSE(directory_names(-1));
}

}  // namespace
}  // namespace qorin::core
