// Refuses an archive that holds anything outside the backup layout, before
// any part of it is extracted. The listing is read as it comes and each
// name checked as it comes in: an archive of any size, or a member name of
// any length, costs a few kilobytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "ops/backup/backup_host.hpp"

namespace qorin::ops::backup {

// The longest refused member name a MemberOutsideLayout carries.
inline constexpr std::size_t kShownMemberChars = 96;

// Lists the members through the host. A member lies inside the layout when,
// without its trailing slashes, it is "home", "databases" or
// "manifest.json", or begins with "home/" or "databases/", and none of its
// slash-separated pieces is "..". The first member outside ends the scan
// (and the listing) with MemberOutsideLayout carrying its name escaped (see
// escape_member_name). Listing failures as list_members.
BackupResult<void> scan_members(const BackupHost& host, const std::filesystem::path& archive);

// The same check, on names as the host hands them over.
class LayoutScan final : public MemberNames {
 public:
  void piece(std::string_view bytes) override;
  BackupResult<void> name_end() override;

 private:
  // Enough of a name to show it (kShownMemberChars characters, each of at
  // most four bytes).
  static constexpr std::size_t kKept = 1024;

  std::string kept_;         // the name's first kKept bytes
  std::size_t length_ = 0;   // all of its bytes
  std::size_t slashes_ = 0;  // the slashes it ends with
  std::size_t part_ = 0;     // bytes of its current slash-separated piece, up to 3
  bool dots_ = true;         // that piece is dots only so far
  bool climbs_ = false;      // a finished piece was ".."
};

// Whether one member name lies inside the layout.
bool inside_layout(std::string_view member);

// The name for display: tab, carriage return and line feed as "\t", "\r",
// "\n"; quote, double quote and backslash behind a backslash; other
// printable ASCII as itself; every other character (NUL and non-ASCII
// included) as "\u{hex}" of its code point; cut after kShownMemberChars
// characters.
std::string escape_member_name(std::string_view member);

}  // namespace qorin::ops::backup
