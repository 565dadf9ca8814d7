/*
 * Turns the home walk's outcome into three answers, so that a caller can tell an account with no
 * cron directory yet from a directory that could not be opened.
 */
#include "ops/cron/open_cron_directory.hpp"

#include "ops/files/home_walk.hpp"

namespace qorin::ops::cron {

CronResult<std::optional<core::UniqueFd>> open_cron_directory(const std::string& home, uid_t uid) {
  auto walked = files::walk_directories(home, kCronDirNames, uid, files::WalkOptions{});
  if (walked) return std::optional<core::UniqueFd>(std::move(*walked));
  if (walked.error().kind == files::WalkStop::Kind::Missing) return std::optional<core::UniqueFd>();
  return core::Err{CronError(CronError::Kind::FilesUnreadable)};
}

}  // namespace qorin::ops::cron
