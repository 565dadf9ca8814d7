// The file area's host over the real file system: every step inside a home
// runs in a child forked as the account.
#pragma once

#include "ops/files/files_host.hpp"

namespace qorin::ops::files {

class ProcessFilesHost final : public FilesHost {
 public:
  core::Result<void, FilesOpError> create_parents_as_account(
      const core::validation::AccountName& account,
      const core::validation::RelativePath& path) override;
  core::Result<void, FilesOpError> write_as_account(const core::validation::AccountName& account,
                                                    const core::validation::RelativePath& path,
                                                    std::string_view content,
                                                    std::uint32_t mode) override;
  core::Result<void, FilesOpError> remove_as_account(
      const core::validation::AccountName& account,
      const core::validation::RelativePath& path) override;
  core::Result<std::filesystem::path, FilesOpError> resolve_in_account_home(
      const core::validation::AccountName& account, std::string_view path) override;
};

// The account's home: "/home/" followed by its name, never looked up.
std::string account_home(const core::validation::AccountName& account);

// ".qorin-write-{agent pid}-{nanoseconds since the epoch}".
std::string temporary_entry_name();

}  // namespace qorin::ops::files
