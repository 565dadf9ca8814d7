// The account's cron directory ("/home/A/.qorin/cron"), opened as root for
// reading: the home, ".qorin" and "cron" one at a time, each relative to the
// one before, never through a link, each a directory owned by the account
// (the shared home walk of the file area, whose per-step check is the
// directory check here).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/process/unique_fd.hpp"
#include "ops/cron/cron_host.hpp"

namespace qorin::ops::cron {

// The components below the home, in walking order.
inline const std::string kCronDirNames[2] = {".qorin", "cron"};

// The directory's descriptor (O_PATH), or nothing when the home, ".qorin" or
// "cron" does not exist (ENOENT, and only that). FilesUnreadable for a
// link, something other than a directory, a directory another user owns, or
// any other failure.
CronResult<std::optional<core::UniqueFd>> open_cron_directory(const std::string& home, uid_t uid);

}  // namespace qorin::ops::cron
