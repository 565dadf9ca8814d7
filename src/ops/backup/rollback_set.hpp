// A backup id's scratch directory whose "rollback" directory holds entries
// belongs to a restore that was killed or could not roll back: its
// pre-restore dumps may be the only copy of databases' earlier contents.
// Before a new creation or restore of the same id clears the scratch
// directory, such a set is moved aside, never removed; the start-up reaping
// and its retention then treat it like any other rollback set.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qorin::ops::backup {

// Renames `scratch` to `scratch`.kept-<t> when its rollback directory holds
// entries, t being the first of now_unix, now_unix + 1, ... that names
// nothing yet (an earlier set is never replaced). False only when there was such a set and it could not be
// moved (the caller must then not clear the scratch directory).
bool set_aside_rollback_set(const std::filesystem::path& scratch, std::int64_t now_unix);

// Whether a dump file ends with the dump client's closing comment: only a
// dump that ran to its end is ever loaded back on its own.
bool dump_completed(const std::filesystem::path& dump);

// Removes a dump that is no longer the only copy of its database's earlier
// contents (the database holds them again). A rollback set therefore holds
// only dumps that are still needed, and one whose every database was
// rolled back is empty: the start-up reaping never keeps it in place of a
// set that holds an only copy.
void retire_dump(const std::filesystem::path& dump);

}  // namespace qorin::ops::backup
