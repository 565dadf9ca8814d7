/*
 * Lists a directory through a second descriptor, so that the caller's own is neither read from nor
 * closed.
 */
#include "core/process/directory_names.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "core/process/unique_fd.hpp"

namespace qorin::core {

Result<std::vector<std::string>, IoError> directory_names(int dir) {
  UniqueFd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return Err{IoError::last()};
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(own.get()), ::closedir);
  if (!stream) return Err{IoError::last()};
  (void)own.release();  // the stream's now
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // only a cleared errno tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return Err{IoError::last()};
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

}  // namespace qorin::core
