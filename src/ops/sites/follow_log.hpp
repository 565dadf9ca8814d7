// Following a site's log: the last lines, then every complete line appended,
// read by offset with bounded memory and a fresh open on every poll. The
// logs belong to root in the root-owned site-log tree, so anything but a
// plain root-owned file with one link there is refused: an account must not
// get another file's bytes streamed by planting a link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/process/unique_fd.hpp"
#include "ops/sites/log_sink.hpp"
#include "ops/sites/sites_op_error.hpp"

namespace qorin::ops::sites {

struct OpenLog {
  core::UniqueFd fd;
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// The log `name` in the directory `dir_fd`: nothing when it does not exist;
// ReadLog with the name for any other failure, or anything but a regular
// file owned by root with exactly one link.
SitesResult<std::optional<OpenLog>> open_log(int dir_fd, const std::string& name);

// Exactly `length` bytes at `offset` into `out`: true when full, false when
// the file ended before; ReadLog with the name on a read failure.
SitesResult<bool> read_exact_at(int fd, std::uint64_t offset, std::uint64_t length,
                                const std::string& name, std::string& out);

// The whole tail (history, then follow) on the clock given; the directory
// must be a directory owned by root, else ReadLog with its path. A rotated
// log (smaller than the position, or another file by device and inode) is
// read again from its start.
SitesResult<TailEnd> follow_log(const LogTailRequest& request, LogSink& sink, SinkClock& clock);

}  // namespace qorin::ops::sites
