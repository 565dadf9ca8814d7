/*
 * Puts the manifest on disk in the scratch directory, then hands over to the host's archiver.
 * Archiving does not start unless the manifest was written, flushed and closed.
 */
#include "ops/backup/archive/archive_home.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/process/unique_fd.hpp"
#include "core/process/write_whole.hpp"
#include "ops/backup/model/backup_json.hpp"

namespace qorin::ops::backup {

BackupResult<std::uint64_t> archive_home(const BackupHost& host, const BackupManifest& manifest,
                                         const ArchiveSpec& spec, MemberNames& written) {
  const std::string bytes = to_pretty_json(manifest);
  const std::filesystem::path path = spec.scratch / "manifest.json";
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The steps stop at the first failure. `release` gives up ownership before the close, so `fd`
  // does not close the descriptor a second time.
  if (!fd.valid() || !core::write_whole(fd.get(), bytes) || ::fsync(fd.get()) != 0 ||
      ::close(fd.release()) != 0) {
    return core::Err{BackupError(BackupError::Kind::ManifestFailed)};
  }
  return host.create_archive(spec, written);
}

}  // namespace qorin::ops::backup
