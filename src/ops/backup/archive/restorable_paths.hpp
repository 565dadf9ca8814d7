// Refuses a backup whose archive a restore could not extract whole.
//
// The restore's tar opens each member relative to the staging top by its
// whole path, and the kernel refuses a path of PATH_MAX (4096) bytes or
// more: such a member fails every restore of the archive, which the archiver
// wrote without complaint. The archive is listed once written, so what is
// checked is exactly what it holds, whatever the tenant changed in the home
// meanwhile.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "ops/backup/backup_host.hpp"

namespace qorin::ops::backup {

// The longest path below the home, in bytes, a restore's extraction opens.
inline constexpr std::size_t kLongestRestorablePath = 4095;

// The bytes of a name as the archiver lists it: its escapes (a backslash and
// one of "abfnrtv\\", or a backslash and three octal digits) stand for one
// byte each.
std::size_t listed_name_bytes(std::string_view listed);

// Lists the archive through the host; PathTooLong naming the first member
// under "home/" whose path below the home (trailing slashes dropped) is
// longer than kLongestRestorablePath. Listing failures as list_members.
BackupResult<void> require_restorable_paths(const BackupHost& host, const std::filesystem::path& archive);

}  // namespace qorin::ops::backup
