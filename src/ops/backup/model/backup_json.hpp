// The JSON forms of the manifest and the sidecar, and the one strict reader
// both are read back with.
//
// Writing: pretty JSON, two blanks of indentation per level, keys in their
// fixed order, "[]" for an empty list, no line break after the final brace.
// Serialising into memory cannot fail.
//
// Reading: the input must be one JSON value, optionally surrounded by white
// space. Every key of a record is required (but the sidecar's `backup_id`
// and `version`, which default to "" and 0); a key given twice, a number
// that does not fit its member (a sign on an unsigned member, "-0" included,
// a fraction, an exponent, a value out of range), a text that is not a JSON
// string, a byte-order mark, or bytes that are not UTF-8 make the whole
// document unreadable. Keys that are not part of a record are skipped,
// whatever their values. A state is an object with exactly one member,
// `readable` or `unreadable`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ops/backup/model/backup_manifest.hpp"
#include "ops/backup/model/backup_summary.hpp"
#include "ops/backup/model/restore_marker.hpp"
#include "ops/backup/model/rollback_ledger.hpp"

namespace qorin::ops::backup {

std::string to_pretty_json(const BackupManifest& manifest);
std::string to_pretty_json(const BackupSummary& summary);

// Nothing when the bytes break any rule above. Parser texts are dropped:
// callers fold every failure into their own error.
std::optional<BackupManifest> parse_manifest(std::string_view bytes);
std::optional<BackupSummary> parse_summary(std::string_view bytes);

// A restore marker: compact (no blank, no line break), keys in their fixed
// order, then `home_was_absent` only when true. The reader needs the six
// keys, takes `home_was_absent` (a boolean) when present, and skips others;
// it does not judge the version.
std::string to_compact_json(const RestoreMarker& marker);
std::optional<RestoreMarker> parse_restore_marker(std::string_view bytes);

// A rollback set's ledger: compact, keys `version`, `account`, `uid`,
// `databases` (each `name`, `state`, then `created` only when true), then
// `swap_pending` only when true. The reader needs every key but those two,
// version 1 and known state names, takes the two as booleans when present
// (absent: false), and skips other keys.
std::string to_compact_json(const RollbackLedger& ledger);
std::optional<RollbackLedger> parse_rollback_ledger(std::string_view bytes);

}  // namespace qorin::ops::backup
