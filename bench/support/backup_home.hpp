// What the backup benchmarks share: a generated account home (about 20,000
// files and 700 MB: code-like text and incompressible media, no database),
// the catalogue and sinks that leave databases and progress out, and the
// round arithmetic.
#pragma once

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

#include "core/validation/name.hpp"
#include "ops/backup/backup.hpp"

namespace qorin::bench::backup_home {

namespace fs = std::filesystem;
namespace backup = qorin::ops::backup;
using Clock = std::chrono::steady_clock;

// The median of five rounds is the third value in sorted order.
inline constexpr int kRounds = 5;
inline constexpr int kDirectories = 200;
// Together with the 200 media files this makes exactly 20,000 files.
inline constexpr int kTextFilesPerDirectory = 99;  // 19,800 text files
inline constexpr int kMediaFiles = 200;
// Must stay a multiple of 4, because generate_home fills the buffer in four-byte steps.
inline constexpr std::size_t kMediaBytes = 2 << 20;  // 400 MB of media
inline const std::string kAccount = "benchsite";
inline const fs::path kHome = "/home/benchsite";
inline const fs::path kBackupRoot = "/var/backups/qorin";
inline const fs::path kBaselineOut = "/var/backups/baseline.tar.gz";

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes the vector by value, so sorting leaves the caller's round order alone. It must not be
// empty; an even count gives the upper of the two middle values.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Source-like text: keywords, identifiers and punctuation in lines of
// varying length, which gzip packs about as it packs a site's code.
inline std::string code_text(std::mt19937& rng, std::size_t bytes) {
  static const char* const kWords[] = {
      "function", "return", "if", "else", "for", "while", "const", "let", "var", "class",
      "public", "private", "static", "new", "this", "null", "true", "false", "import", "export",
      "=>", "{", "}", "(", ")", ";", "=", "==", "+", "$", "->", "echo", "array", "string"};
  std::string out;
  out.reserve(bytes + 128);
  std::uniform_int_distribution<int> word(0, static_cast<int>(std::size(kWords)) - 1);
  // The distribution is over int because the standard does not allow char as its type; the result
  // is cast back when appended.
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> per_line(3, 14);
  // The size is checked only between lines, so the text ends on a whole line and may run somewhat
  // past `bytes`. Callers must count the returned size, not the requested one.
  while (out.size() < bytes) {
    out.append(static_cast<std::size_t>(rng() % 4) * 2, ' ');
    for (int w = per_line(rng); w > 0; --w) {
      // About a third of the words are random identifiers of 3 to 10 letters, which keeps the text
      // from being a mere repetition of the word table.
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

// Fills the home and returns the sum of the file contents in bytes, without directories or disk
// blocks. Text averages 15,000 bytes over 19,800 files, about 297 MB, and media adds 419 MB. The
// account must already exist, since the last step gives it the files.
inline std::uint64_t generate_home() {
  // A fixed seed, so repeated runs with the same standard library measure the same tree.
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
    // The buffer is refilled for each file, so no two media files share content that a compressor
    // or a deduplicating store could exploit.
    for (std::size_t i = 0; i < media.size(); i += 4) {
      const std::uint32_t r = rng();
      std::memcpy(media.data() + i, &r, 4);
    }
    std::ofstream(kHome / "public_html/media" / ("photo" + std::to_string(m) + ".jpg"), std::ios::binary) << media;
    total += media.size();
  }
  // Comes last so that it covers the directories and files created above, which belong to the user
  // running the benchmark until then.
  sh("chown -R " + kAccount + ":" + kAccount + " " + kHome.string());
  return total;
}

// Answers with a successful empty list rather than an error, so a backup sees an account that
// simply has no databases.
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

// Puts the round in the first group of a UUID-shaped id, so each round gets its own: round 3 gives
// 00000003-0000-4000-8000-000000000000. The buffer holds those 36 characters and the terminating
// zero.
inline std::string id_for(int round) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", round);
  return text;
}

}  // namespace qorin::bench::backup_home
