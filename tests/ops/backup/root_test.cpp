// The backup root, the account directories below it, the root-only chain up
// to the scratch and the free-space rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "core/process/host_data.hpp"
#include "ops/backup/backup_root.hpp"
#include "ops/backup/list_backups.hpp"
#include "ops/backup/require_scratch_room.hpp"
#include "ops/backup/root_only_chain.hpp"
#include "ops/backup/scratch_dump_ceiling.hpp"
#include "tree.hpp"

namespace qorin::ops::backup {
namespace {

using namespace testing;
using K = BackupError::Kind;

// The stat is filled by hand, so the rule is tested without touching a disk: a directory, owned by
// the uid passed in, with no mode bit outside the owner's three. Fewer owner bits still pass
// (0500, 0000); a single bit for group or others, a sticky or set-id bit, another owner, or a link
// or plain file fails.
TEST(RootOnly, ModesAndOwners) {
  struct Case {
    mode_t mode;
    uid_t uid;
    bool root_only;
  };
  const std::vector<Case> cases = {
      {S_IFDIR | 0700, 0, true},  {S_IFDIR | 0500, 0, true},  {S_IFDIR | 0000, 0, true},
      {S_IFDIR | 0710, 0, false}, {S_IFDIR | 0750, 0, false}, {S_IFDIR | 01700, 0, false},
      {S_IFDIR | 04700, 0, false}, {S_IFDIR | 0701, 0, false}, {S_IFDIR | 0700, 1000, false},
      {S_IFLNK | 0700, 0, false}, {S_IFREG | 0600, 0, false},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.uid;
    EXPECT_EQ(is_root_only(st, 0), c.root_only) << std::oct << c.mode << " uid " << c.uid;
  }
}

// Each case spoils one thing and then asks both prepare_account_directory and list_backups, which
// must refuse with the same kind: creating and listing hold the root and the account directory to
// the same rule.
TEST(BackupRoot, RefusesRootsOthersCouldReach) {
  const auto alice = account_named("alice");
  struct Case {
    const char* what;
    std::function<void(BackupTree&)> arrange;
    K want;
  };
  const std::vector<Case> cases = {
      {"root of mode 0755", [](BackupTree& t) { ::chmod(t.backups().c_str(), 0755); }, K::RootNotRootOnly},
      {"root owned by another user",
       [](BackupTree& t) { ASSERT_EQ(::chown(t.backups().c_str(), 1000, 0), 0); }, K::RootNotRootOnly},
      {"account directory of mode 0750",
       [](BackupTree& t) {
         fs::create_directory(t.account_dir());
         ::chmod(t.account_dir().c_str(), 0750);
       },
       K::RootNotRootOnly},
      {"account directory that is a file",
       [](BackupTree& t) { std::ofstream(t.account_dir()) << "x"; }, K::RootNotRootOnly},
  };
  for (const auto& c : cases) {
    BackupTree tree;
    // Resolved while the tree is still as BackupTree made it; the damage comes after, so the
    // refusal has to come from the two calls below.
    const auto root = tree.root();
    c.arrange(tree);
    auto prepared = prepare_account_directory(root, alice);
    ASSERT_FALSE(prepared) << c.what;
    EXPECT_EQ(prepared.error().kind(), c.want) << c.what;
    auto listed = list_backups(root, alice);
    ASSERT_FALSE(listed) << c.what;
    EXPECT_EQ(listed.error().kind(), c.want) << c.what;
  }
}

TEST(BackupRoot, ARootThatDoesNotResolveIsNotRootOnly) {
  BackupTree tree;
  const auto alice = account_named("alice");
  // Resolved once, then changed: a root that has gone, or that a link now
  // stands in for, no longer resolves to itself.
  const auto root = tree.root();
  fs::rename(tree.backups(), tree.top() / "elsewhere");
  EXPECT_EQ(prepare_account_directory(root, alice).error().kind(), K::RootNotRootOnly);
  // The link leads to the very directory that was the root before, so its mode and owner are
  // unchanged; being reached through a link is what gets it refused.
  fs::create_directory_symlink(tree.top() / "elsewhere", tree.backups());
  EXPECT_EQ(prepare_account_directory(root, alice).error().kind(), K::RootNotRootOnly);
  EXPECT_EQ(list_backups(root, alice).error().kind(), K::RootNotRootOnly);
}

TEST(BackupRoot, MissingAccountDirectoryIsMadeForCreationAndEmptyForListing) {
  BackupTree tree;
  const auto alice = account_named("alice");
  // With no umask to take bits away, the 0700 expected further down has to come from the code that
  // makes the directory. The umask belongs to the whole process, so it is put back right after
  // that call.
  const mode_t old = ::umask(0);
  auto listed = list_backups(tree.root(), alice);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(present(tree.account_dir()));
  // The result has three outcomes: an error, success with nothing when the directory is missing,
  // and success with its path. Hence the double dereference once it exists.
  auto owned = open_account_directory_owned_by(tree.backups(), alice, 0);
  ASSERT_TRUE(owned);
  EXPECT_FALSE(owned->has_value());

  auto prepared = prepare_account_directory(tree.root(), alice);
  ::umask(old);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(*prepared, tree.account_dir());
  EXPECT_EQ(mode_of(tree.account_dir()), 0700u);
  auto again = open_account_directory_owned_by(tree.backups(), alice, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, tree.account_dir());
  // Checked for another owner, root's directories are not root-only.
  EXPECT_EQ(open_account_directory_owned_by(tree.backups(), alice, 1000).error().kind(),
            K::RootNotRootOnly);
}

TEST(RootOnlyChain, EveryDirectoryFromTheStopDown) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> arrange;  // given the stop
    bool must_exist;
    bool passes;
  };
  // stop/var/lib/scratch/backup/x: stop to lib only writable by root,
  // scratch and below root-only.
  const auto build = [](const fs::path& t) {
    // create_directories obeys the umask, so the modes are then set outright.
    fs::create_directories(t / "var/lib/scratch/backup/x");
    for (const char* d : {"var", "var/lib"}) ::chmod((t / d).c_str(), 0755);
    for (const char* d : {"var/lib/scratch", "var/lib/scratch/backup", "var/lib/scratch/backup/x"}) {
      ::chmod((t / d).c_str(), 0700);
    }
  };
  // Apart from the first, each case starts from the good tree and changes one directory, so a
  // refusal can be put down to that change. The last two differ only in must_exist.
  const std::vector<Case> cases = {
      {"all as an installation makes them", build, true, true},
      {"an ancestor writable by its group",
       [&](const fs::path& t) { build(t); ::chmod((t / "var/lib").c_str(), 0775); }, true, false},
      {"an ancestor writable by others",
       [&](const fs::path& t) { build(t); ::chmod((t / "var").c_str(), 0757); }, true, false},
      {"the stop itself writable by others", [&](const fs::path& t) { build(t); ::chmod(t.c_str(), 0777); },
       true, false},
      {"the scratch root readable by others",
       [&](const fs::path& t) { build(t); ::chmod((t / "var/lib/scratch").c_str(), 0755); }, true, false},
      {"a sticky directory below the scratch root",
       [&](const fs::path& t) { build(t); ::chmod((t / "var/lib/scratch/backup").c_str(), 01700); }, true,
       false},
      {"an ancestor owned by another user",
       [&](const fs::path& t) { build(t); ASSERT_EQ(::chown((t / "var").c_str(), 1000, 1000), 0); }, true,
       false},
      {"a link in the chain",
       [&](const fs::path& t) {
         build(t);
         // The real directory keeps its mode and owner, and x can still be reached through the
         // link, so only the link itself can be the reason for refusing.
         fs::rename(t / "var/lib/scratch/backup", t / "var/lib/scratch/real");
         fs::create_directory_symlink(t / "var/lib/scratch/real", t / "var/lib/scratch/backup");
       },
       true, false},
      {"a missing directory, not required",
       [&](const fs::path& t) { build(t); fs::remove(t / "var/lib/scratch/backup/x"); }, false, true},
      {"a missing directory, required",
       [&](const fs::path& t) { build(t); fs::remove(t / "var/lib/scratch/backup/x"); }, true, false},
  };
  for (const auto& c : cases) {
    BackupTree tree;
    const fs::path stop = tree.top();
    c.arrange(stop);
    // The stop is the topmost directory judged, the second path is where root-only begins, the
    // third is the deepest directory, and 0 is the uid that has to own them.
    auto r = require_root_only_chain(stop, stop / "var/lib/scratch", stop / "var/lib/scratch/backup/x", 0,
                                     c.must_exist);
    EXPECT_EQ(r.has_value(), c.passes) << c.what;
    if (!r) { EXPECT_EQ(r.error().kind(), K::ScratchUnusable) << c.what; }
  }
  // A path outside the stop is refused before anything is read.
  EXPECT_FALSE(require_root_only_chain("/var/lib", "/var/lib", "/etc", 0, false));
  // Repeated and trailing slashes make no difference, and the comparison goes by whole components:
  // /var/library begins with the text /var/lib but is not below it.
  EXPECT_TRUE(at_or_below("/var/lib/", "/var//lib"));
  EXPECT_FALSE(at_or_below("/var/library", "/var/lib"));
}

TEST(ScratchRoom, DumpCeilingRule) {
  struct Case {
    std::uint64_t free, cap;
    std::optional<std::uint64_t> ceiling;
  };
  // The ceiling is a tenth of the free space, rounded down, times nine, and at most the cap: 19
  // free gives 1 * 9 = 9, not 17. Under 10 bytes the tenth is 0, which is an error rather than a
  // ceiling of 0.
  const std::vector<Case> cases = {
      {9, 1000, std::nullopt}, {10, 1000, 9},  {19, 1000, 9},
      {1000, 1000, 900},       {0, 1000, std::nullopt},
      {100ull << 30, Placement::kDumpCap, Placement::kDumpCap},
  };
  for (const auto& c : cases) {
    auto r = dump_ceiling_for(c.free, c.cap);
    if (c.ceiling) {
      ASSERT_TRUE(r) << c.free;
      EXPECT_EQ(*r, *c.ceiling) << c.free;
    } else {
      ASSERT_FALSE(r) << c.free;
      // 10 is the least free space that yields a ceiling, so the error reports it as the need.
      EXPECT_EQ(r.error(), BackupError::scratch_too_small(c.free, 10));
    }
  }
  EXPECT_EQ(scratch_dump_ceiling("/nonexistent/dir", 10).error().kind(), K::ScratchSpaceUnmeasured);
}

TEST(ScratchRoom, RoomFarBelowTheFreeSpacePassesAndFarAboveFails) {
  auto free = core::process::available_bytes("/tmp");
  ASSERT_TRUE(free);
  // The free space moves while the test runs; a need far below and far
  // above it decides either way.
  EXPECT_TRUE(require_scratch_room("/tmp", 0));
  auto too_much = require_scratch_room("/tmp", UINT64_MAX);
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error().kind(), K::ScratchTooSmall);
  // The second count in the error is the room asked for; the first is the room found.
  EXPECT_EQ(too_much.error().second_count(), UINT64_MAX);
  EXPECT_EQ(require_scratch_room("/nonexistent/dir", 1).error().kind(), K::ScratchSpaceUnmeasured);
}

}  // namespace
}  // namespace qorin::ops::backup
