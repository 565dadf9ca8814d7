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
  std::fprintf(stderr, "bench_backup_create: %s\n", what.c_str());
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

}  // namespace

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

  const backup::ProcessBackupHost host{qorin::distro::DebianAdapter()};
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
