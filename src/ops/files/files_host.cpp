/*
 * Puts the host's steps for a write and a removal in order, stopping at the first error.
 */
#include "ops/files/files_host.hpp"

namespace qorin::ops::files {

core::Result<std::uint64_t, FilesOpError> write_file(FilesHost& host, const WriteFileInput& input) {
  QORIN_TRY_VOID(host.create_parents_as_account(input.account, input.path));
  QORIN_TRY_VOID(host.write_as_account(input.account, input.path, input.content, input.mode));
  return static_cast<std::uint64_t>(input.content.size());
}

core::Result<void, FilesOpError> delete_entry(FilesHost& host, const DeleteEntryInput& input) {
  // Only the success of this lookup counts; the removal is given the account-relative path, not
  // the location found.
  auto located = host.resolve_in_account_home(input.account, input.path.as_path());
  if (!located) return core::Err{located.error()};
  return host.remove_as_account(input.account, input.path);
}

}  // namespace qorin::ops::files
