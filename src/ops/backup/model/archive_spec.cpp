/*
 * Builds tar's argument list for one archive as separate strings, with no shell quoting in them.
 */
#include "ops/backup/model/archive_spec.hpp"

#include "core/text/utf8.hpp"

namespace qorin::ops::backup {

std::vector<std::string> ArchiveSpec::arguments(const ArchiveSpec& spec, const std::string& gzip) {
  using core::text::utf8_lossy;
  // Order matters: a "-C" applies to the names after it, so "." is the home and the last two names
  // are looked up in the scratch directory. The transform turns "./a" into "home/a" and leaves
  // "databases" alone.
  return {"--create",
          "--use-compress-program=" + gzip,
          "--numeric-owner",
          "--one-file-system",
          "--sparse",
          "--transform",
          "s|^\\.|home|S",
          "--file",
          utf8_lossy(spec.archive.native()),
          "-C",
          utf8_lossy(spec.home.native()),
          ".",
          "-C",
          utf8_lossy(spec.scratch.native()),
          "databases",
          "manifest.json"};
}

}  // namespace qorin::ops::backup
