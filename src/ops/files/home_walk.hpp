// The walks that run inside a child forked as the account: every directory
// is reached from the home one component at a time, relative to its parent's
// descriptor, without following links, and must belong to the account.
//
// Existing directories and the entry to remove are opened with O_PATH: that
// needs no read permission, so an account that set its own directory to
// 0300 or 0311, or its own file to 0 or 0200, can still write below that
// directory or remove that file. Type, owner and link count are checked with
// fstat on that descriptor.
//
// Async-signal-safe: no allocation, no locks, no logging.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/process/unique_fd.hpp"
#include "core/result.hpp"
#include "core/validation/fs.hpp"
#include "ops/files/files_op_error.hpp"

namespace qorin::ops::files {

// The directory holding the path's last component. With `existing_only` off,
// missing directories on the way are made (0700 while empty, then 0755).
core::Result<core::UniqueFd, FilesOpError> open_parent_directory(
    const std::string& home, const core::validation::RelativePath& path, uid_t uid,
    bool existing_only) noexcept;

// Writes `content` to the temporary entry `temp_name` beside the target,
// sets exactly `mode`, syncs, and renames it over the target. On failure the
// temporary entry is removed.
core::Result<void, FilesOpError> write_in_home(const std::string& home,
                                               const core::validation::RelativePath& path,
                                               std::string_view temp_name, std::string_view content,
                                               std::uint32_t mode, uid_t uid) noexcept;

// Removes the path's last component when it is a regular file with a single
// link, owned by the account.
core::Result<void, FilesOpError> remove_in_home(const std::string& home,
                                                const core::validation::RelativePath& path,
                                                uid_t uid) noexcept;

}  // namespace qorin::ops::files
