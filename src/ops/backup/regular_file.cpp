/*
 * Opens a path and checks what was opened before a byte is read, reporting each refusal without
 * its cause.
 */
#include "ops/backup/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/process/read_whole.hpp"

namespace qorin::ops::backup {

core::UniqueFd open_regular_file(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat st {};
  // fstat asks the descriptor, not the path: a file swapped in after the open cannot change the
  // answer.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return core::UniqueFd();
  return fd;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t cap) {
  core::UniqueFd fd = open_regular_file(path);
  if (!fd.valid()) return std::nullopt;
  return core::read_whole(fd.get(), cap);
}

}  // namespace qorin::ops::backup
