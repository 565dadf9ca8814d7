/*
 * Walks a proc directory entry by entry and hands the numeric names to a visitor, without
 * gathering them first.
 */
#include "core/proc/pids.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/process/unique_fd.hpp"

namespace qorin::core::proc {

bool is_pid_name(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

Result<void, IoError> for_each_pid(int proc_dir, const std::function<Visit(pid_t pid, const char* name)>& visit) {
  // Opened anew because a duplicate of proc_dir would share its offset, and reading here would
  // move the caller's.
  UniqueFd own(::openat(proc_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return Err{IoError::last()};
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(own.get()), ::closedir);
  if (!stream) return Err{IoError::last()};
  (void)own.release();  // the stream's now
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared before each call to
    // tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return Err{IoError::last()};
      return Unit{};
    }
    if (!is_pid_name(entry->d_name)) continue;
    const long pid = std::strtol(entry->d_name, nullptr, 10);
    if (visit(static_cast<pid_t>(pid), entry->d_name) == Visit::Stop) return Unit{};
  }
}

}  // namespace qorin::core::proc
