// What each visitor of the one tree walker does when a directory it has
// closed (to stay within its descriptors) cannot be reopened as the same
// directory: its owner moved it meanwhile. A budget of two descriptors
// reaches the reopening on a tree of a few dozen entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/fs/disarm_set_id_files.hpp"
#include "core/fs/hand_over_tree.hpp"
#include "core/fs/remove_tree.hpp"
#include "core/fs/tree_size.hpp"
#include "core/fs/tree_walker.hpp"

namespace qorin::core::fs {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kNewOwner = 4242;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qorin-walk-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A full binary tree: 1a/1b, each with 2a/2b, each with 3a/3b, each with two
// files of 10 bytes. Every directory the walk enters first still has a
// sibling to visit, so no chain of single subdirectories folds away and the
// walk holds more directories than its budget of two descriptors.
void make_tree(const fs::path& root) {
  for (const char* one : {"1a", "1b"}) {
    for (const char* two : {"2a", "2b"}) {
      for (const char* three : {"3a", "3b"}) {
        const fs::path dir = root / one / two / three;
        fs::create_directories(dir);
        for (const char* file : {"4a", "4b"}) {
          const int fd = ::open((dir / file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(::write(fd, "0123456789", 10), 10);
          ::close(fd);
        }
      }
    }
  }
}

// Forwards to the visitor under test; at the first file it is shown (inside
// a third-level directory), the first-level directory above it, which the
// walk has closed by then, is moved out of the tree, as its owner could.
class MovesAClosedDirectory final : public TreeVisitor {
 public:
  MovesAClosedDirectory(TreeVisitor& inner, fs::path aside, bool move)
      : inner_(inner), aside_(std::move(aside)), move_(move) {}

  void started(const struct stat& root) override { inner_.started(root); }
  Visit entry(int dir, const char* name, unsigned char type) override {
    if (move_ && !moved_ && name[0] == '4') {
      const fs::path here = fs::read_symlink("/proc/self/fd/" + std::to_string(dir));
      fs::rename(here.parent_path().parent_path(), aside_);
      moved_ = true;
    }
    return inner_.entry(dir, name, type);
  }
  Visit not_entered(int dir, const char* name, int error) override { return inner_.not_entered(dir, name, error); }
  void left(int parent, const char* name) override { inner_.left(parent, name); }
  bool fault(WalkFault what, int error) override {
    faults.push_back(what);
    return inner_.fault(what, error);
  }

  std::vector<WalkFault> faults;

 private:
  TreeVisitor& inner_;
  fs::path aside_;
  bool move_;
  bool moved_ = false;
};

bool walk(const fs::path& root, MovesAClosedDirectory& visitor, WalkOptions options) {
  options.open_directories = 2;
  UniqueFd fd(::open(root.c_str(), kWalkDirectoryFlags));
  EXPECT_TRUE(fd.valid());
  return walk_tree(std::move(fd), visitor, options);
}

// Every entry below `root` (the root itself left out) and whether all of
// them belong to the new owner.
bool all_handed_over(const fs::path& root, std::size_t& entries) {
  entries = 0;
  bool all = true;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    all = all && st.st_uid == kNewOwner && st.st_gid == kNewOwner;
    ++entries;
  }
  return all;
}

TEST(TreeWalker, AHandOverThatCannotReopenADirectoryFails) {
  struct Row {
    bool move;
    bool completes;
  };
  for (const Row row : {Row{false, true}, Row{true, false}}) {
    SCOPED_TRACE(row.move ? "moved during the walk" : "left alone");
    TempDir tmp;
    const fs::path root = tmp.path() / "tree";
    make_tree(root);
    TreeHandOver hand_over(kNewOwner, kNewOwner);
    MovesAClosedDirectory visitor(hand_over, tmp.path() / "aside", row.move);
    EXPECT_EQ(walk(root, visitor, hand_over.options()), row.completes);
    std::size_t entries = 0;
    if (row.completes) {
      // Left alone, the small budget still reaches every entry.
      EXPECT_FALSE(hand_over.failure());
      EXPECT_TRUE(all_handed_over(root, entries));
      EXPECT_EQ(entries, 2u + 4u + 8u + 16u);
      EXPECT_TRUE(visitor.faults.empty());
    } else {
      // The part left below the moved directory is never handed over, and
      // the walk says so instead of passing for whole.
      ASSERT_TRUE(hand_over.failure());
      EXPECT_EQ(hand_over.failure()->kind(), IoError::Kind::NotFound);
      EXPECT_EQ(visitor.faults, std::vector<WalkFault>{WalkFault::DirectoryLost});
    }
  }
}

// The other visitors' rules for the same fault: the removal goes on and
// reports that something stayed, the measure and the disarming leave the
// moved directory out and go on.
TEST(TreeWalker, OtherVisitorsGoOnPastADirectoryThatCannotBeReopened) {
  TempDir tmp;
  const fs::path root = tmp.path() / "tree";
  struct Row {
    const char* name;
    bool reports_it;                                 // whether the visitor keeps an error
    std::function<bool(const fs::path& aside)> run;  // the visitor's own verdict
  };
  const Row rows[] = {
      {"removal", true,
       [&](const fs::path& aside) {
         TreeRemoval removal;
         MovesAClosedDirectory visitor(removal, aside, true);
         EXPECT_TRUE(walk(root, visitor, removal.options()));
         EXPECT_EQ(visitor.faults, std::vector<WalkFault>{WalkFault::DirectoryLost});
         // Everything still in the tree went; only the root is left.
         EXPECT_TRUE(fs::is_empty(root));
         return removal.error().has_value();
       }},
      {"strict measure", false,
       [&](const fs::path& aside) {
         TreeMeasure how;
         how.strict = true;
         TreeSize size(how);
         MovesAClosedDirectory visitor(size, aside, true);
         EXPECT_TRUE(walk(root, visitor, size.options()));
         EXPECT_EQ(visitor.faults, std::vector<WalkFault>{WalkFault::DirectoryLost});
         // What the walk reached below the moved directory before it was
         // moved may count; the other first-level directory counts whole.
         EXPECT_GE(size.total(), 80u);
         EXPECT_LT(size.total(), 160u);
         return size.failure().has_value();
       }},
      {"disarming", false,
       [&](const fs::path& aside) {
         SetIdDisarm disarm(kNewOwner, kNewOwner);
         MovesAClosedDirectory visitor(disarm, aside, true);
         EXPECT_TRUE(walk(root, visitor, disarm.options()));
         EXPECT_EQ(visitor.faults, std::vector<WalkFault>{WalkFault::DirectoryLost});
         return false;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    fs::remove_all(tmp.path() / "aside");
    make_tree(root);
    EXPECT_EQ(row.run(tmp.path() / "aside"), row.reports_it);
  }
}

}  // namespace
}  // namespace qorin::core::fs
