// Benchmark of a restore against extracting the same archive by hand,
// inside the sandbox (it adds an account, fills its home and replaces it):
// the generated home of the creation benchmark (about 20,000 files and
// 700 MB, no database) is backed up once; then restore_backup of that
// backup against `tar -xzf - -C DIR < ARCHIVE` run as the account, five rounds,
// the two sides interleaved; medians. restore_backup reads the whole
// archive three times before it extracts the home (checksum, member scan,
// manifest; a fourth pass for the dumps only when databases are selected),
// so the ratio is well above 1 by design.
// Ends with `ratio <name> = <ours / baseline>` lines.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/validation/backup.hpp"
#include "core/validation/name.hpp"
#include "distro/distro.hpp"
#include "ops/backup/backup.hpp"
#include "core/priv/privs.hpp"
#include "support/sandbox_guard.hpp"
#include "../support/backup_home.hpp"

namespace {

using namespace qorin::bench::backup_home;  // NOLINT: the benchmark's own vocabulary

class NoRestoreProgress : public backup::RestoreSink {
 public:
  void report(backup::RestoreStage, std::uint32_t) override {}
};

}  // namespace

int main() {
  // It adds an account and fills and replaces its home: only inside the sandbox.
  qorin::test::require_sandbox();
  std::printf("backup-restore benchmark: restore_backup against tar -xzf as the account, inside the sandbox\n");

  sh("useradd -m -U -s /usr/sbin/nologin " + kAccount);
  ::chmod(kHome.c_str(), 0750);
  for (const auto& dir : {kBackupRoot, fs::path("/var/lib/qorin-scratch")}) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  }
  fs::create_directories("/home/.qorin-restore");
  ::chmod("/home/.qorin-restore", 0711);
  const auto t_gen = Clock::now();
  const std::uint64_t bytes = generate_home();
  std::printf("home: %d files, %.1f MB, generated in %.1f s\n",
              kDirectories * kTextFilesPerDirectory + kMediaFiles, bytes / 1e6, seconds_since(t_gen));

  const backup::ProcessBackupHost host{qorin::distro::adapter_for(qorin::distro::DistroFamily::Debian)};
  const auto account = qorin::core::validation::AccountName::parse(kAccount).value();
  const auto root = qorin::core::validation::LocalBackupRoot::resolve(kBackupRoot).value();
  const auto id = qorin::core::validation::BackupId::parse(id_for(0)).value();
  NoProgress progress;
  auto created = backup::create_backup(host, NoDatabases(), account, id, root, progress);
  if (!created) die("create_backup: " + created.error().to_string());
  const std::string sha = created->state.readable_backup().artifact_sha256;
  const fs::path artifact = kBackupRoot / kAccount / (id_for(0) + ".tar.gz");
  std::printf("archive: %.1f MB\n", created->state.readable_backup().artifact_bytes / 1e6);
  const std::uint32_t web_gid = qorin::core::privs::GroupId::resolve("www-data").value().value();

  const fs::path by_hand = "/home/benchsite-by-hand";
  std::vector<double> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (round % 2 == 0)) {
        NoRestoreProgress sink;
        const auto t0 = Clock::now();
        auto restored = backup::restore_backup(host, account, id, root, {}, sha, web_gid, sink);
        ours.push_back(seconds_since(t0));
        if (!restored) die("restore_backup: " + restored.error().to_string());
      } else {
        fs::remove_all(by_hand);
        fs::create_directories(by_hand);
        sh("chown " + kAccount + ": " + by_hand.string());
        const auto t0 = Clock::now();
        // Root opens the archive (only root can read it), the account's tar
        // reads it on its standard input, as the restore's own extraction does.
        sh("setpriv --reuid=" + kAccount + " --regid=" + kAccount + " --init-groups tar -xzf - -C " +
           by_hand.string() + " < " + artifact.string());
        theirs.push_back(seconds_since(t0));
      }
    }
    std::printf("round %d: restore_backup %.2f s, tar -xzf %.2f s\n", round + 1, ours.back(), theirs.back());
    std::fflush(stdout);
  }
  fs::remove_all(by_hand);
  std::printf("restore_backup (median of %d) %7.2f s\n", kRounds, median(ours));
  std::printf("tar -xzf       (median of %d) %7.2f s\n", kRounds, median(theirs));
  std::printf("ratio backup_restore = %.3f\n", median(ours) / median(theirs));
  return 0;
}
