// A creation whose process group is killed at any step, or while tar is
// writing, never leaves a half-written archive under its final name: the
// artifact is either absent or whole, a sidecar only ever describes it
// truly, and the next creation with the same id either succeeds or finds
// the whole artifact already there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "distro/distro.hpp"
#include "ops/backup/archive/checksum_file.hpp"
#include "ops/backup/create_backup.hpp"
#include "ops/backup/list_backups.hpp"
#include "ops/backup/process_backup_host.hpp"
#include "ops/backup/read_sidecar.hpp"
#include "ops/backup/step_hook.hpp"
#include "sandbox_setup.hpp"

namespace qorin::ops::backup {
namespace {

using namespace testing;
using core::validation::DatabaseName;
using testing::Step;

const std::string kId = "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

// Read by the hook and the host in the child; set before fork.
std::optional<Step> g_kill_step;
bool g_kill_while_archiving = false;

void kill_group_at(Step step, const std::string&) {
  if (g_kill_step && step == *g_kill_step) ::kill(0, SIGKILL);
}

// The real archiver; dumps are written by hand (no server here). While
// archiving it may kill its own process group once tar has written a part.
class CrashingHost : public BackupHost {
 public:
  std::int64_t now_unix() const override { return real_.now_unix(); }
  BackupResult<core::privs::AccountIds> account_identity(
      const core::validation::AccountName& account) const override {
    return real_.account_identity(account);
  }
  BackupResult<std::uint64_t> dump_database(const DatabaseName& db, const fs::path& path) const override {
    std::ofstream(path) << "-- dump of " << db.str() << "\n";
    return 20;
  }
  BackupResult<std::uint64_t> create_archive(const ArchiveSpec& spec, MemberNames& written) const override {
    if (g_kill_while_archiving) {
      std::thread([archive = spec.archive] {
        for (;;) {
          struct stat st {};
          if (::stat(archive.c_str(), &st) == 0 && st.st_size >= (1 << 20)) ::kill(0, SIGKILL);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }).detach();
    }
    return real_.create_archive(spec, written);
  }
  BackupResult<void> list_members(const fs::path& archive, MemberNames& to) const override {
    return real_.list_members(archive, to);
  }
  BackupResult<void> extract(const ExtractSpec& spec) const override { return real_.extract(spec); }
  BackupResult<void> drop_database(const DatabaseName& db) const override { return real_.drop_database(db); }
  std::optional<std::uint64_t> statement_limit() const override { return real_.statement_limit(); }
  std::optional<bool> end_running_drop(const DatabaseName& d) const override { return real_.end_running_drop(d); }
  std::optional<bool> database_exists(const DatabaseName& db) const override { return real_.database_exists(db); }
  BackupResult<void> load_dump(const DatabaseName& db, const fs::path& path, const std::string& mark) const override {
    return real_.load_dump(db, path, mark);
  }
  std::optional<std::string> database_mark(const DatabaseName& db) const override { return real_.database_mark(db); }
  std::optional<QuotaRoom> quota_room(const core::validation::AccountName& a) const override {
    return real_.quota_room(a);
  }

 private:
  ProcessBackupHost real_{distro::adapter_for(distro::DistroFamily::Debian)};
};

class OneDatabase : public DatabaseCatalog {
 public:
  core::Result<std::vector<DatabaseName>, BackupError> databases_of(
      const core::validation::AccountName& account) const override {
    return std::vector<DatabaseName>{DatabaseName::for_account(account, "shop").value()};
  }
};

BackupResult<BackupSummary> run_creation(const BackupTree& tree) {
  CrashingHost host;
  RecordingSink sink;
  return create_backup(host, OneDatabase(), account_named("alice"), backup_id(kId), tree.root(), sink,
                       tree.placement(backup_id(kId)));
}

struct CreationCase {
  const char* what;
  std::optional<Step> step;
  bool while_archiving;
  bool artifact;  // whether the artifact has its final name after the kill
};

TEST(CreationCrash, KilledAnywhereLeavesNoHalfArtifactUnderItsName) {
  const std::vector<CreationCase> cases = {
      {"scratch ready", Step::ScratchReady, false, false},
      {"dumped", Step::Dumped, false, false},
      {"while tar writes", std::nullopt, true, false},
      {"archived", Step::Archived, false, false},
      {"checksummed", Step::Checksummed, false, false},
      {"partial synced", Step::PartialSynced, false, false},
      {"renamed", Step::Renamed, false, true},
      {"sidecar written", Step::SidecarWritten, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BackupTree tree;
    // Enough incompressible bytes that tar is still writing when it is
    // killed.
    std::mt19937 rng(1);
    std::string noise(8 << 20, '\0');
    for (auto& ch : noise) ch = static_cast<char>(rng());
    std::ofstream(tree.home() / "noise.bin", std::ios::binary) << noise;

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group to kill: this child, tar and gzip, never the test runner's.
      if (::setpgid(0, 0) != 0) ::_exit(127);
      g_kill_step = c.step;
      g_kill_while_archiving = c.while_archiving;
      set_step_hook(kill_group_at);
      (void)run_creation(tree);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the creation was not stopped";

    const fs::path artifact = tree.account_dir() / (kId + ".tar.gz");
    const fs::path sidecar = tree.account_dir() / (kId + ".meta.json");
    ASSERT_EQ(present(artifact), c.artifact);
    if (c.artifact) {
      EXPECT_EQ(sh("gzip -t '" + artifact.string() + "'"), 0);
      EXPECT_NE(out_of("tar -tzf '" + artifact.string() + "'").find("\nmanifest.json\n"), std::string::npos);
    }
    // A sidecar, when there is one, is whole and true.
    if (present(sidecar)) {
      const BackupState state = read_sidecar(sidecar);
      ASSERT_TRUE(state.readable());
      EXPECT_EQ(state.readable_backup().artifact_sha256, checksum_file(artifact)->sha256);
    }
    auto listed = list_backups(tree.root(), account_named("alice"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), c.artifact ? 1u : 0u);

    // What was left never blocks the next creation, which never replaces a
    // published artifact.
    auto again = run_creation(tree);
    if (c.artifact) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind(), BackupError::Kind::AlreadyExists);
    } else {
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_TRUE(read_sidecar(sidecar).readable());
    }
  }
}

}  // namespace
}  // namespace qorin::ops::backup
