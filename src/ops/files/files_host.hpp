// The host interface of the file area, and the two operations on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "core/validation/fs.hpp"
#include "core/validation/name.hpp"
#include "ops/files/files_op_error.hpp"
#include "ops/files/model.hpp"

namespace qorin::ops::files {

// Shared by the service for the life of the process; implementations hold
// no state, so calls may run concurrently.
class FilesHost {
 public:
  virtual ~FilesHost() = default;

  // Creates the missing directories of `path` (all but its last component)
  // as the account, each new one with mode 0755.
  virtual core::Result<void, FilesOpError> create_parents_as_account(
      const core::validation::AccountName& account, const core::validation::RelativePath& path) = 0;
  // Replaces the file at `path` as the account with `content` and exactly
  // `mode`, through a temporary entry and a rename.
  virtual core::Result<void, FilesOpError> write_as_account(
      const core::validation::AccountName& account, const core::validation::RelativePath& path,
      std::string_view content, std::uint32_t mode) = 0;
  // Removes the regular file at `path` as the account.
  virtual core::Result<void, FilesOpError> remove_as_account(
      const core::validation::AccountName& account, const core::validation::RelativePath& path) = 0;
  // The canonical location of `path` inside the account's home (as root,
  // following links, reading nothing).
  virtual core::Result<std::filesystem::path, FilesOpError> resolve_in_account_home(
      const core::validation::AccountName& account, std::string_view path) = 0;
};

// Creates the parents, then writes the file. Gives the content's length.
core::Result<std::uint64_t, FilesOpError> write_file(FilesHost& host, const WriteFileInput& input);

// Checks that the path exists inside the home, then removes the file.
core::Result<void, FilesOpError> delete_entry(FilesHost& host, const DeleteEntryInput& input);

}  // namespace qorin::ops::files
