// Refuses an archive that holds anything outside the backup layout, before
// any part of it is extracted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ops/backup/backup_host.hpp"

namespace qorin::ops::backup {

// The longest refused member name a MemberOutsideLayout carries.
inline constexpr std::size_t kShownMemberChars = 96;

// Lists the members through the host. A member lies inside the layout when,
// without its trailing slashes, it is "home", "databases" or
// "manifest.json", or begins with "home/" or "databases/", and none of its
// slash-separated pieces is "..". The first member outside ends the scan
// with MemberOutsideLayout carrying its name escaped (see
// escape_member_name). Gives the member list.
BackupResult<std::vector<std::string>> scan_members(const BackupHost& host,
                                                    const std::filesystem::path& archive);

// Whether one member name lies inside the layout.
bool inside_layout(std::string_view member);

// The name for display: tab, carriage return and line feed as "\t", "\r",
// "\n"; quote, double quote and backslash behind a backslash; other
// printable ASCII as itself; every other character (NUL and non-ASCII
// included) as "\u{hex}" of its code point; cut after kShownMemberChars
// characters.
std::string escape_member_name(std::string_view member);

}  // namespace qorin::ops::backup
