// Benchmark of a backup's creation against the same archive made by hand,
// inside the sandbox (it adds an account and fills its home):
//  - create_backup of a generated home (about 20,000 files and 700 MB:
//    code-like text and incompressible media, no database) against
//    `tar -cf - -C HOME . | gzip -6 > out`, five rounds, the two sides
//    interleaved so that load from elsewhere falls on both; medians;
//  - checksum_file of the archive against `openssl dgst -sha256`.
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
#include "support/sandbox_guard.hpp"
#include "../support/backup_home.hpp"

using namespace qorin::bench::backup_home;  // NOLINT: the benchmark's own vocabulary

int main() {
  // It adds an account and fills /home: only inside the sandbox.
  qorin::test::require_sandbox();
  std::printf("backup-create benchmark: create_backup against tar | gzip -6, inside the sandbox\n");

  sh("useradd -m -U -s /usr/sbin/nologin " + kAccount);
  ::chmod(kHome.c_str(), 0750);
  for (const auto& dir : {kBackupRoot, fs::path("/var/lib/qorin-scratch")}) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  }
  const auto t_gen = Clock::now();
  const std::uint64_t bytes = generate_home();
  std::printf("home: %d files, %.1f MB, generated in %.1f s\n",
              kDirectories * kTextFilesPerDirectory + kMediaFiles, bytes / 1e6, seconds_since(t_gen));

  const backup::ProcessBackupHost host{qorin::distro::adapter_for(qorin::distro::DistroFamily::Debian)};
  const auto account = qorin::core::validation::AccountName::parse(kAccount).value();
  const auto root = qorin::core::validation::LocalBackupRoot::resolve(kBackupRoot).value();
  const std::string baseline = "tar -cf - -C " + kHome.string() + " . | gzip -6 > " + kBaselineOut.string();

  std::vector<double> ours, theirs, sum_ours, sum_theirs;
  std::uint64_t artifact_bytes = 0, baseline_bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Alternate which side goes first.
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (round % 2 == 0)) {
        const auto id = qorin::core::validation::BackupId::parse(id_for(round)).value();
        NoProgress sink;
        const auto t0 = Clock::now();
        auto created = backup::create_backup(host, NoDatabases(), account, id, root, sink);
        ours.push_back(seconds_since(t0));
        if (!created) die("create_backup: " + created.error().to_string());
        artifact_bytes = created->state.readable_backup().artifact_bytes;
      } else {
        const auto t0 = Clock::now();
        sh(baseline);
        theirs.push_back(seconds_since(t0));
        baseline_bytes = fs::file_size(kBaselineOut);
      }
    }
    // The checksum, on the archive just made, against openssl's.
    const fs::path artifact = kBackupRoot / kAccount / (id_for(round) + ".tar.gz");
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (round % 2 == 0)) {
        const auto t0 = Clock::now();
        auto sum = backup::checksum_file(artifact);
        sum_ours.push_back(seconds_since(t0));
        if (!sum) die("checksum_file failed");
      } else {
        const auto t0 = Clock::now();
        sh("openssl dgst -sha256 " + artifact.string() + " > /dev/null");
        sum_theirs.push_back(seconds_since(t0));
      }
    }
    (void)backup::delete_backup(root, account,
                                qorin::core::validation::BackupId::parse(id_for(round)).value());
    fs::remove(kBaselineOut);
    std::printf("round %d: create_backup %.2f s, tar | gzip %.2f s, checksum_file %.3f s, openssl %.3f s\n",
                round + 1, ours.back(), theirs.back(), sum_ours.back(), sum_theirs.back());
    std::fflush(stdout);
  }
  std::printf("archive: %.1f MB (tar | gzip: %.1f MB)\n", artifact_bytes / 1e6, baseline_bytes / 1e6);
  std::printf("create_backup        (median of %d) %7.2f s\n", kRounds, median(ours));
  std::printf("tar -cf - | gzip -6  (median of %d) %7.2f s\n", kRounds, median(theirs));
  std::printf("checksum_file        (median of %d) %7.3f s\n", kRounds, median(sum_ours));
  std::printf("openssl dgst -sha256 (median of %d) %7.3f s\n", kRounds, median(sum_theirs));
  std::printf("ratio backup_create = %.3f\n", median(ours) / median(theirs));
  std::printf("ratio backup_checksum = %.3f\n", median(sum_ours) / median(sum_theirs));
  return 0;
}
