// The streamed reading of mount tables and the scan of /proc: lines come
// whole whatever chunk they straddle, and nothing is read past the bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/proc/mount_table.hpp"
#include "core/proc/pids.hpp"
#include "core/process/unique_fd.hpp"

namespace qorin::core::proc {
namespace {

namespace fs = std::filesystem;

class MountTable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qorin-mounttable-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_path_ = tmpl;
    dir_ = UniqueFd(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_.valid());
  }
  void TearDown() override { fs::remove_all(dir_path_); }

  void put(const std::string& text) { std::ofstream(dir_path_ / "mountinfo", std::ios::binary) << text; }

  // Every line handed over, until `stop_at` (if any) is seen.
  TableRead read(ReadBudget& budget, std::vector<std::string>& lines, const std::string& stop_at = {}) {
    return stream_mount_table(dir_.get(), "mountinfo", budget, [&](std::string_view line) {
      lines.emplace_back(line);
      return !stop_at.empty() && line == stop_at ? Visit::Stop : Visit::Next;
    });
  }

  fs::path dir_path_;
  UniqueFd dir_;
};

TEST_F(MountTable, HandsOverEveryLineWholeWhateverChunkItStraddles) {
  // Lines of every length around the reader's chunk, so that some end just
  // before a chunk's end, some just after, and one spans two chunks.
  std::vector<std::string> want;
  std::string text;
  for (std::size_t i = 0; text.size() < 300000; ++i) {
    want.push_back(std::string(1 + (i * 7919) % 9000, static_cast<char>('a' + i % 26)));
    text += want.back() + "\n";
  }
  want.push_back("last line without a line feed");
  text += want.back();
  put(text);
  ReadBudget budget(text.size());
  std::vector<std::string> got;
  EXPECT_EQ(read(budget, got), TableRead::Whole);
  EXPECT_EQ(got, want);
  EXPECT_EQ(budget.left(), 0u);
}

TEST_F(MountTable, StopsAtTheBoundTheVisitorOrALineTooLongToTrust) {
  const std::string small = "1 2 0:40 / /tmp rw,nosuid\n2 3 0:41 / /run rw\n";
  struct Row {
    const char* what;
    std::string text;
    std::size_t budget;
    std::string stop_at;
    TableRead want;
    std::size_t lines;  // handed over before the outcome
  };
  const Row rows[] = {
      {"a table within the bound", small, small.size(), "", TableRead::Whole, 2},
      {"one byte short of the bound", small, small.size() - 1, "", TableRead::OverBudget, 0},
      {"the visitor stops", small, 1u << 20, "1 2 0:40 / /tmp rw,nosuid", TableRead::Stopped, 1},
      {"a line past the longest", small + std::string(kLongestMountLine + 1, 'x') + "\nafter\n", 1u << 20, "",
       TableRead::Unreadable, 2},
  };
  for (const Row& row : rows) {
    put(row.text);
    ReadBudget budget(row.budget);
    std::vector<std::string> got;
    EXPECT_EQ(read(budget, got, row.stop_at), row.want) << row.what;
    EXPECT_EQ(got.size(), row.lines) << row.what;
  }
  // One budget serves every table of a check.
  put(small);
  ReadBudget shared(small.size() * 2);
  std::vector<std::string> got;
  EXPECT_EQ(read(shared, got), TableRead::Whole);
  EXPECT_EQ(read(shared, got), TableRead::Whole);
  EXPECT_EQ(read(shared, got), TableRead::OverBudget);

  ReadBudget budget(1u << 20);
  EXPECT_EQ(stream_mount_table(dir_.get(), "missing", budget, [](std::string_view) { return Visit::Next; }),
            TableRead::Gone);
}

TEST(Pids, TheScanSeesThisProcessAndStopsWhenAsked) {
  UniqueFd proc_dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(proc_dir.valid());
  bool seen = false;
  int visited = 0;
  ASSERT_TRUE(for_each_pid(proc_dir.get(), [&](pid_t pid, const char* name) {
    ++visited;
    EXPECT_EQ(std::to_string(pid), name);
    seen = seen || pid == ::getpid();
    return Visit::Next;
  }));
  EXPECT_TRUE(seen);
  int stopped_after = 0;
  ASSERT_TRUE(for_each_pid(proc_dir.get(), [&](pid_t, const char*) {
    ++stopped_after;
    return Visit::Stop;
  }));
  EXPECT_EQ(stopped_after, 1);
  EXPECT_GE(visited, 1);
}

}  // namespace
}  // namespace qorin::core::proc
