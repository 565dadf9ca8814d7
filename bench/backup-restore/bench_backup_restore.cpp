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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/validation/backup.hpp"
#include "core/validation/name.hpp"
#include "distro/distro.hpp"
#include "ops/backup/backup.hpp"
#include "core/priv/privs.hpp"
#include "support/sandbox_guard.hpp"

namespace {

namespace fs = std::filesystem;
namespace backup = qorin::ops::backup;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr int kDirectories = 200;
constexpr int kTextFilesPerDirectory = 99;  // 19,800 text files
constexpr int kMediaFiles = 200;
constexpr std::size_t kMediaBytes = 2 << 20;  // 400 MB of media
const std::string kAccount = "benchsite";
const fs::path kHome = "/home/benchsite";
const fs::path kBackupRoot = "/var/backups/qorin";
const fs::path kBaselineOut = "/var/backups/baseline.tar.gz";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_backup_restore: %s\n", what.c_str());
  std::exit(1);
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Source-like text: keywords, identifiers and punctuation in lines of
// varying length, which gzip packs about as it packs a site's code.
std::string code_text(std::mt19937& rng, std::size_t bytes) {
  static const char* const kWords[] = {
      "function", "return", "if", "else", "for", "while", "const", "let", "var", "class",
      "public", "private", "static", "new", "this", "null", "true", "false", "import", "export",
      "=>", "{", "}", "(", ")", ";", "=", "==", "+", "$", "->", "echo", "array", "string"};
  std::string out;
  out.reserve(bytes + 128);
  std::uniform_int_distribution<int> word(0, static_cast<int>(std::size(kWords)) - 1);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> per_line(3, 14);
  while (out.size() < bytes) {
    out.append(static_cast<std::size_t>(rng() % 4) * 2, ' ');
    for (int w = per_line(rng); w > 0; --w) {
      if (rng() % 3 == 0) {
        for (int n = 3 + static_cast<int>(rng() % 8); n > 0; --n) out += static_cast<char>(letter(rng));
      } else {
        out += kWords[word(rng)];
      }
      out += ' ';
    }
    out += '\n';
  }
  return out;
}

std::uint64_t generate_home() {
  std::mt19937 rng(20240611);
  std::uint64_t total = 0;
  std::uniform_int_distribution<std::size_t> text_size(2000, 28000);
  for (int d = 0; d < kDirectories; ++d) {
    const fs::path dir = kHome / "public_html" / ("module" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kTextFilesPerDirectory; ++f) {
      const std::string text = code_text(rng, text_size(rng));
      std::ofstream(dir / ("file" + std::to_string(f) + ".php"), std::ios::binary) << text;
      total += text.size();
    }
  }
  fs::create_directories(kHome / "public_html/media");
  std::string media(kMediaBytes, '\0');
  for (int m = 0; m < kMediaFiles; ++m) {
    for (std::size_t i = 0; i < media.size(); i += 4) {
      const std::uint32_t r = rng();
      std::memcpy(media.data() + i, &r, 4);
    }
    std::ofstream(kHome / "public_html/media" / ("photo" + std::to_string(m) + ".jpg"), std::ios::binary) << media;
    total += media.size();
  }
  sh("chown -R " + kAccount + ":" + kAccount + " " + kHome.string());
  return total;
}

class NoDatabases : public backup::DatabaseCatalog {
 public:
  qorin::core::Result<std::vector<qorin::core::validation::DatabaseName>, backup::BackupError> databases_of(
      const qorin::core::validation::AccountName&) const override {
    return std::vector<qorin::core::validation::DatabaseName>{};
  }
};

class NoProgress : public backup::ProgressSink {
 public:
  void report(backup::BackupStage, std::uint32_t) override {}
};

std::string id_for(int round) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", round);
  return text;
}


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

  const backup::ProcessBackupHost host{qorin::distro::DebianAdapter()};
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
