// Settings of the kernel that hosting depends on but the daemon does not own.
// They are only reported at start-up: changing the host's kernel settings is
// the operator's decision.
#pragma once

#include <string>
#include <string_view>

namespace qorin::agent::server {

inline constexpr std::string_view kProtectedHardlinksPath = "/proc/sys/fs/protected_hardlinks";

enum class HardlinkProtection { On, Off, Unknown };

// What the file at `path` (the kernel's fs.protected_hardlinks) says: "0" is
// Off, any other number On; a file that cannot be read or holds no number
// is Unknown.
HardlinkProtection read_hardlink_protection(const std::string& path);

// Logs a warning when the protection is Off (an account can link a file it
// cannot read into its home, and root's backups would archive that file's
// content), and a lesser warning when it cannot be read. Returns what was read.
HardlinkProtection warn_about_hardlink_protection(
    const std::string& path = std::string(kProtectedHardlinksPath));

}  // namespace qorin::agent::server
