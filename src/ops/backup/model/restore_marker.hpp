// What a restore writes before it moves an account's live home aside: the
// account, the backup, and the owner, group and mode the swapped-in home
// must end with. The start-up recovery reads it to finish or undo a swap
// that a dying daemon left half done.
#pragma once

#include <cstdint>
#include <string>

namespace qorin::ops::backup {

struct RestoreMarker {
  // Always 1 when written; nothing else is accepted when read.
  std::uint32_t version = 1;
  // Plain texts here: whoever acts on a marker validates them first.
  std::string account;
  std::string backup_id;
  std::uint32_t owner_uid = 0;
  std::uint32_t home_gid = 0;
  std::uint32_t home_mode = 0;
  // The account had no home when the swap began: the staged tree went
  // straight to the home path, and nothing was parked. Written only when
  // true, so a marker of an ordinary swap keeps its six keys.
  bool home_was_absent = false;

  bool operator==(const RestoreMarker&) const = default;
};

}  // namespace qorin::ops::backup
